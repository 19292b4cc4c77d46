// vane-synth end to end. Command-line, request and registry errors run on
// model files that hold only their architecture key; the Slow tests
// synthesise with the random-weight models of make-test-models and check
// the audio files with sox, ffprobe and mpg123.

#include "adapter-fixtures.h"
#include "audio-peers.h"
#include "program-run.h"
#include "stub-models.h"
#include "testmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using SynthRun = ProgramRun;

// The usage check below expects the program's path as this directory plus the program name, so the
// fallback "bin" has to agree with the directory the program is started from.
std::string bin_dir() {
    const char * bin = getenv("MELVANE_BIN_DIR");
    return bin ? bin : "bin";
}

SynthRun run_synth(const std::string & dir, const std::string & args) { return run_program("vane-synth", dir, args); }

bool exists(const std::string & path) { return path_exists(path); }

// The text is written byte for byte without a check, so tests can pass broken JSON on purpose. The
// returned path goes straight into the argument string.
std::string write_request(const std::string & dir, const char * name, const std::string & json) {
    const std::string path = dir + "/" + name;
    write_bytes(path, std::vector<uint8_t>(json.begin(), json.end()));
    return path;
}


// Latent frames of the duration, rounded up to the DiT's patch of 2, at 1920 samples each.
int expected_samples(float duration) {
    // There are 25 latent frames per second, and 48000 / 25 gives the 1920 samples of each. The
    // cast drops a fraction before the rounding to even: 1.5 s is 37.5, then 37, then 38 frames.
    int T = (int) (duration * 25.0f);
    // Adds 1 to an odd count and 0 to an even one. 2 s stays at 50 frames, 96000 samples; 1 s goes
    // from 25 to 26 frames, 49920 samples.
    T += T % 2;
    return T * 1920;
}

// Removes the one newline that soxi prints, so callers compare bare values. The empty check comes
// first because back() on an empty string is undefined.
std::string soxi(const std::string & flag, const std::string & path) {
    std::string out = peer_text("soxi " + flag + " '" + path + "'");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A valid stereo 48000 Hz WAV of n samples with the given bits per sample.
void expect_wav(const std::string & path, int n, int bits) {
    // This helper is called in loops and from several tests; the trace adds the path to each
    // failure message.
    SCOPED_TRACE(path);
    // Without the file the remaining checks would just repeat the failure, so the helper returns
    // here. The calling test goes on.
    ASSERT_TRUE(exists(path));
    EXPECT_EQ(soxi("-t", path), "wav");
    EXPECT_EQ(soxi("-c", path), "2");
    EXPECT_EQ(soxi("-r", path), "48000");
    EXPECT_EQ(soxi("-b", path), std::to_string(bits));
    // soxi -s counts samples per channel, so n is not doubled for stereo.
    EXPECT_EQ(soxi("-s", path), std::to_string(n));
    // A second, independent reader has to agree with sox on the header. ffprobe prints the fields
    // in its own order, the rate before the channels, whatever order they are asked for.
    EXPECT_EQ(peer_text("ffprobe -v error -show_entries stream=channels,sample_rate -of csv=p=0 '" + path + "'"),
              "48000,2\n");
}

// The peak of a file as sox measures it (both channels).
double sox_peak(const std::string & path) {
    // sox writes its stat report to stderr, so 2>&1 is needed to capture it.
    const std::string out = peer_text("sox '" + path + "' -n stat 2>&1");
    size_t pos = out.find("Maximum amplitude:");
    // 18 is the length of "Maximum amplitude:" and of "Minimum amplitude:"; atof skips the blanks
    // that follow. A missing line gives 0.0, which fails a lower bound on the peak instead of
    // passing unnoticed.
    double peak = pos == std::string::npos ? 0.0 : atof(out.c_str() + pos + 18);
    pos = out.find("Minimum amplitude:");
    double low = pos == std::string::npos ? 0.0 : atof(out.c_str() + pos + 18);
    // The lowest sample is normally negative, so it is negated before the comparison: a maximum of
    // 0.80 and a minimum of -0.95 give a peak of 0.95.
    return std::max(peak, -low);
}

}  // namespace

TEST(VaneSynth, CommandLineErrors) {
    const std::string dir = audio_scratch_dir("vane-synth-cli");
    // The empty list puts no model files in the directory. That is enough here, because each case
    // has to fail on its command line before models matter.
    const std::string models = stub_models(dir + "/models", {});
    const std::string req = write_request(dir, "r.json", "{\"caption\": \"x\"}");
    // An empty first means that the usage text opens the log with no error line before it.
    // --request takes several paths, and the case with -x pins that an argument starting with a
    // dash ends the list and is read as an option.
    const struct {
        const char * name;
        std::string  args;
        std::string  first;  // the line before the usage text
    } cases[] = {
        { "no arguments", "", "" },
        { "help", "--help", "[Vane-Synth] FATAL: unknown option --help\n" },
        { "unknown option", "--models '" + models + "' --request '" + req + "' --steps 4",
          "[Vane-Synth] FATAL: unknown option --steps\n" },
        { "request stops at a dash", "--request '" + req + "' -x --models '" + models + "'",
          "[Vane-Synth] FATAL: unknown option -x\n" },
        { "option without value", "--request '" + req + "' --models", "" },
        { "number without value", "--models '" + models + "' --request '" + req + "' --vae-chunk", "" },
        { "no models", "--request '" + req + "' --no-fa", "" },
        { "no request path", "--models '" + models + "' --request", "" },
    };
    for (const auto & c : cases) {
        SynthRun r = run_synth(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        // The error line and the start of the usage text are matched as one prefix, so nothing may
        // be printed before or between them.
        EXPECT_EQ(r.log.rfind(c.first + "melvanekit ", 0), 0u) << c.name << ": " << r.log;
        EXPECT_NE(r.log.find("Usage: " + bin_dir() + "/vane-synth --models <dir> --request <json...> [options]\n\n"),
                  std::string::npos)
            << c.name << ": " << r.log;
        // Several cases give a readable request before the faulty option. No [Request] line may
        // appear, so the whole command line has to be checked before a request is read.
        EXPECT_EQ(r.log.find("[Request]"), std::string::npos) << c.name;
    }
    SynthRun usage = run_synth(dir, "--help");
    EXPECT_NE(usage.log.find("  --vae-chunk <N>         Latent frames per tile (default: 1024)\n"
                             "  --vae-overlap <N>       Overlap frames per side (default: 64)\n\n"
                             "Debug:\n"),
              std::string::npos)
        << usage.log;
    EXPECT_NE(usage.log.find("  --dump <dir>            Dump intermediate tensors\n"), std::string::npos);
}

// Failures before any network is loaded: each is one line, status 1 and no audio file.
TEST(VaneSynth, RequestAndModelErrors) {
    const std::string dir = audio_scratch_dir("vane-synth-errors");
    const std::string all = stub_models(dir + "/all", { { "dit.gguf", "melvane-dit" },
                                                        { "text.gguf", "melvane-text-enc" },
                                                        { "vae.gguf", "melvane-vae" },
                                                        { "lm.gguf", "melvane-lm" } });
    // The same set without text.gguf, so the missing text encoder is the one difference from the
    // full directory.
    const std::string no_text = stub_models(dir + "/no-text", { { "dit.gguf", "melvane-dit" },
                                                                { "vae.gguf", "melvane-vae" },
                                                                { "lm.gguf", "melvane-lm" } });
    const std::string good = write_request(dir, "good.json", "{\"caption\": \"a song\"}");
    write_request(dir, "broken.json", "{\"caption\": ");
    write_request(dir, "array.json", "[{\"caption\": \"a\"}]");
    write_request(dir, "empty-caption.json", "{\"caption\": \"\", \"task_type\": \"text2music\"}");
    // Two conditions in one file: the empty caption has to pass for this task, and the run then
    // has to stop at the format. Seeing the format error proves that the caption check let it
    // through.
    write_request(dir, "extract.json", "{\"caption\": \"\", \"task_type\": \"extract\", \"output_format\": \"ogg\"}");
    // The registry knows the model by its file name dit.gguf, so the name without the suffix must
    // not match.
    write_request(dir, "dit.json", "{\"caption\": \"a\", \"synth_model\": \"dit\"}");
    write_request(dir, "vae.json", "{\"caption\": \"a\", \"vae\": \"other.gguf\"}");
    write_request(dir, "adapter.json", "{\"caption\": \"a\", \"adapter\": \"style.safetensors\"}");
    write_request(dir, "flac.json", "{\"caption\": \"a\", \"output_format\": \"flac\"}");
    // Both lambdas add the shell quotes, and the second also adds a leading space, so their
    // results can be joined directly into one argument string.
    auto req = [&](const char * name) { return "'" + dir + "/" + name + "'"; };
    auto with = [&](const std::string & models) { return " --models '" + models + "'"; };
    // The failures come from different stages: reading the requests, checking captions, scanning
    // the models, resolving names, checking the format and loading the pipeline. Each case is
    // valid up to the stage it tests, since an earlier error would end the run with another line.
    const struct {
        const char * name;
        std::string  args;
        std::string  expect;
    } cases[] = {
        { "missing file", "--request " + req("none.json") + with(all),
          "[Request] ERROR: cannot read " + dir + "/none.json\n[Vane-Synth] FATAL: failed to parse " + dir +
              "/none.json\n" },
        { "broken JSON", "--request " + req("good.json") + " " + req("broken.json") + with(all),
          "[Request] ERROR: malformed JSON in " + dir + "/broken.json\n[Vane-Synth] FATAL: failed to parse " + dir +
              "/broken.json\n" },
        { "array", "--request " + req("array.json") + with(all), "[Vane-Synth] FATAL: failed to parse " },
        { "second caption empty", "--request " + req("good.json") + " " + req("empty-caption.json") + with(all),
          "[Vane-Synth] FATAL: caption is empty in " + dir + "/empty-caption.json\n" },
        { "models cannot be listed", "--request " + req("good.json") + with(dir + "/nowhere"),
          "[Vane-Synth] FATAL: cannot scan --models " + dir + "/nowhere\n" },
        { "no text encoder", "--request " + req("good.json") + with(no_text),
          "[Vane-Synth] FATAL: registry needs DiT, text-encoder and VAE models\n" },
        { "DiT name without .gguf", "--request " + req("dit.json") + with(all),
          "[Vane-Synth] FATAL: synth_model 'dit' not found in registry\n" },
        { "unknown VAE", "--request " + req("vae.json") + with(all),
          "[Vane-Synth] FATAL: vae 'other.gguf' not found in registry\n" },
        { "adapter without --adapters", "--request " + req("adapter.json") + with(all),
          "[Vane-Synth] FATAL: adapter 'style.safetensors' not found (use --adapters <dir>)\n" },
        { "unknown output format", "--request " + req("flac.json") + " " + req("good.json") + with(all),
          "[Vane-Synth] FATAL: invalid output_format 'flac' (use: mp3, wav16, wav24, wav32)\n" },
        // Track tasks need no caption; the format of the first request decides.
        { "extract without caption", "--request " + req("extract.json") + with(all),
          "[Vane-Synth] FATAL: invalid output_format 'ogg' (use: mp3, wav16, wav24, wav32)\n" },
        // The stub DiT has no configuration: the pipeline cannot load.
        { "DiT without metadata", "--request " + req("good.json") + with(all),
          "[Synth-Load] FATAL: DiT metadata unavailable for " + all + "/dit.gguf\n" },
    };
    for (const auto & c : cases) {
        SynthRun r = run_synth(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << c.name << ": " << r.log;
        // "All done" is the closing line of a successful run, so it must not follow a failure.
        EXPECT_EQ(r.log.find("All done"), std::string::npos) << c.name;
    }
    // The good request comes first on purpose: a program that scanned the models after the first
    // valid file would print [Registry] lines before it reached the empty caption.
    SynthRun r = run_synth(dir, "--request " + req("good.json") + " " + req("empty-caption.json") + with(all));
    EXPECT_EQ(r.log.find("[Registry]"), std::string::npos) << "every request is checked before the scan";
    // This run still fails at the stub DiT, but by then it has printed the request, the batch size
    // and the registry, which the next checks read.
    r = run_synth(dir, "--request " + req("good.json") + with(all));
    EXPECT_NE(r.log.find("[Request] caption: a song\n"), std::string::npos) << r.log;
    // The text is matched in one piece, so the batch line has to come directly before the
    // registry. lm.gguf follows dit.gguf although it was the last stub listed above, so the order
    // is not that of creation.
    EXPECT_NE(r.log.find("[Vane-Synth] Batch: 1 request(s)\n[Registry] dit.gguf -> DiT\n[Registry] lm.gguf -> LM\n"),
              std::string::npos)
        << r.log;
    // The shell test succeeds when grep finds no name ending in .mp3 or .wav. It stands after the
    // last run and so covers all the runs of this test.
    peer_run("test -z \"$(ls '" + dir + "' | grep -E '\\.(mp3|wav)$')\"");
}

// One request with an adapter from --adapters and tensor dumps, as MP3.
TEST(VaneSynthSlow, OneRequestMp3WithAdapterAndDumps) {
    const std::string dir = audio_scratch_dir("vane-synth-mp3");
    const std::string models = random_models_dir();
    // An output or dump left by an earlier run would satisfy the existence checks below, so they
    // are removed first.
    peer_run("rm -rf '" + dir + "/dump' '" + dir + "/adapters' '" + dir + "/song0.mp3' && mkdir -p '" + dir +
             "/dump' '" + dir + "/adapters/voice'");
    // A LoRA on one projection of the random DiT (hidden 256, ffn 768); the PEFT directory is only listed.
    std::vector<StFixtureTensor> lora;
    // down_proj maps the ffn width 768 back to the hidden width 256, so the pair has to carry
    // these two sizes to fit the layer it is merged into.
    add_lora(lora, "base_model.model.layers.0.mlp.down_proj", lora_pair(4, 768, 256, 5));
    ASSERT_TRUE(st_fixture_write(dir + "/adapters/style.safetensors", st_fixture(lora)));
    // The same tensors in a subdirectory give the registry its second kind of adapter: it is
    // listed under the directory name "voice", while the single file keeps its suffix.
    ASSERT_TRUE(st_fixture_write(dir + "/adapters/voice/adapter_model.safetensors", st_fixture(lora)));
    // No output_format is given, so the .mp3 name expected below also pins the default format.
    const std::string req = write_request(
        dir, "song.json",
        "{\"caption\": \"bright pop\", \"lyrics\": \"[verse]\\nla la\", \"duration\": 2, \"inference_steps\": 2,"
        " \"seed\": 7, \"mp3_bitrate\": 192, \"adapter\": \"style.safetensors\", \"adapter_scale\": 0.5}");
    SynthRun r = run_synth(dir, "--models '" + models + "' --request '" + req + "' --dump '" + dir + "/dump' --adapters '" +
                                    dir + "/adapters'");
    ASSERT_EQ(r.status, 0) << r.log;
    const std::string mp3 = dir + "/song0.mp3";
    // With a single track the closing line has to follow its write line directly.
    EXPECT_NE(r.log.find("[MP3] Wrote " + mp3 + "\n[Vane-Synth] All done\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Registry] Adapter: style.safetensors (ComfyUI)\n[Registry] Adapter: voice (PEFT)\n"),
              std::string::npos);
    EXPECT_NE(r.log.find("[Synth-Load] Ready: turbo=no, fa=yes, batch_cfg=yes\n[Synth-Load] Adapter: " + dir +
                         "/adapters/style.safetensors (scale=0.50)\n"),
              std::string::npos);
    // One merged and none skipped shows that the tensor name, with its base_model.model prefix,
    // was matched to a DiT layer. Without this line an ignored adapter would go unnoticed, as the
    // audio checks do not depend on it.
    EXPECT_NE(r.log.find("[Adapter] LoRA merged 1 pairs (skipped 0), scale=0.50\n"), std::string::npos);
    EXPECT_TRUE(exists(dir + "/dump/text_hidden.bin"));
    EXPECT_TRUE(exists(dir + "/dump/enc_hidden.bin"));

    // The request gives 192 in kbps, while ffprobe reports bits per second.
    EXPECT_EQ(peer_text("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,bit_rate -of csv=p=0 '" +
                        mp3 + "'"),
              "mp3,48000,2,192000\n");
    EXPECT_EQ(peer_text("ffmpeg -nostdin -v error -i '" + mp3 + "' -f null - 2>&1"), "");
    // mpg123 decodes whole frames: the track plus at most the encoder's delay and the last frame.
    const size_t decoded = peer_output("mpg123 -q -s '" + mp3 + "'").size() / 4;
    const size_t n = (size_t) expected_samples(2.0f);
    EXPECT_GE(decoded, n);
    // An MP3 frame holds 1152 samples. For n = 96000 at least 84 frames are needed, which is 96768
    // samples, and the limit is 96000 + 3456 = 99456.
    EXPECT_LE(decoded, n + 3 * 1152);
    EXPECT_EQ(soxi("-c", mp3), "2");
    EXPECT_EQ(soxi("-r", mp3), "48000");
}

// Two request files, three tracks: the first request's format and duration
// apply to all; each file names its own outputs; each track has its own seed
// (the largest seed wraps to the smallest for the next track).
TEST(VaneSynthSlow, SeveralRequestFilesWav24) {
    const std::string dir = audio_scratch_dir("vane-synth-several");
    const std::string models = random_models_dir();
    // Old files would hide a missing output and could make the check for a2.wav fail.
    peer_run("rm -f '" + dir + "'/*.wav");
    const std::string a = write_request(dir, "a.json",
                                        "{\"caption\": \"calm piano\", \"duration\": 2, \"inference_steps\": 2,"
                                        " \"seed\": 9223372036854775807, \"synth_batch_size\": 2, \"output_format\": \"wav24\"}");
    // The name has two suffixes, and the track is still expected as b0.wav. Its duration of 5 and
    // its mp3 format differ from the first request, so the checks below show which file decides.
    const std::string b = write_request(dir, "b.json.txt",
                                        "{\"caption\": \"loud drums\", \"duration\": 5, \"synth_batch_size\": 1,"
                                        " \"output_format\": \"mp3\"}");
    // The second path needs no --request of its own; the list ends at --models. The small chunk of
    // 32 is less than the 50 latent frames of these tracks, so decoding needs more than one tile.
    SynthRun r = run_synth(dir, "--request '" + a + "' '" + b + "' --models '" + models +
                                    "' --no-batch-cfg --vae-chunk 32 --vae-overlap 8");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[Vane-Synth] Batch: 3 track(s) from 2 request(s)\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("batch_cfg=no\n"), std::string::npos);
    // The first copy takes the requested seed, the largest 64-bit value. Adding 1 for the second
    // copy wraps to the smallest, as the next check expects.
    EXPECT_NE(r.log.find("[Init-Noise Batch0] Philox noise seed=9223372036854775807,"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Init-Noise Batch1] Philox noise seed=-9223372036854775808,"), std::string::npos);
    // Two seconds give 96000 samples for all three tracks. If the second file's 5 s were used for
    // b0.wav, it would have 126 frames, 241920 samples.
    const int n = expected_samples(2.0f);
    for (const char * name : { "a0.wav", "a1.wav", "b0.wav" }) expect_wav(dir + "/" + name, n, 24);
    EXPECT_FALSE(exists(dir + "/a2.wav"));
    // Both tracks come from the same request and differ in their seed alone. Equal files would
    // mean that the batch shared one noise.
    EXPECT_NE(read_bytes(dir + "/a0.wav"), read_bytes(dir + "/a1.wav"));
}

// A track whose file cannot be created is reported, the others are still
// written, and the run ends with status 1.
TEST(VaneSynthSlow, UnwritableOutputFailsWav16) {
    const std::string dir = audio_scratch_dir("vane-synth-unwritable");
    const std::string models = random_models_dir();
    // A directory at the output path makes opening the file fail whatever rights the user has.
    // Plain mkdir refuses an existing directory, so the removal has to come first.
    peer_run("rm -rf '" + dir + "'/t0.wav '" + dir + "'/t1.wav && mkdir '" + dir + "/t0.wav'");
    const std::string req = write_request(dir, "t.json",
                                          "{\"caption\": \"folk\", \"duration\": 2, \"inference_steps\": 2,"
                                          " \"synth_batch_size\": 2, \"output_format\": \"wav16\"}");
    SynthRun r = run_synth(dir, "--models '" + models + "' --request '" + req + "'");
    // One failed track out of two is enough for status 1, even though the other is written.
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("[Audio] Cannot open " + dir + "/t0.wav for writing\n[Vane-Synth Batch0] FATAL: failed to write " +
                         dir + "/t0.wav\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[Vane-Synth] ERROR: 1 of 2 track(s) not written\n"), std::string::npos);
    EXPECT_EQ(r.log.find("All done"), std::string::npos);
    // The second track is written after the failure of the first, so this proves that the loop
    // over the tracks goes on.
    expect_wav(dir + "/t1.wav", expected_samples(2.0f), 16);
    // Normalised by the default peak_clip: the loudest samples reach full scale.
    EXPECT_GT(sox_peak(dir + "/t1.wav"), 0.99);
}

// Cover of a 44100 Hz recording with a timbre reference: the track has the
// resampled source's length in whole latent frames, as 32-bit floats.
TEST(VaneSynthSlow, SourceAudioCoverWav32) {
    const std::string dir = audio_scratch_dir("vane-synth-cover");
    const std::string models = random_models_dir();
    peer_run("rm -f '" + dir + "/cover0.wav'");
    // The source differs from the working rate of 48000 Hz, so it has to be resampled. The
    // reference below is already at that rate but mono, which covers the other conversion.
    peer_run("sox -n -r 44100 -c 2 -b 16 '" + dir + "/src.wav' synth 2 pluck 220 pluck 330 gain -3");
    peer_run("sox -n -r 48000 -c 1 -b 16 '" + dir + "/ref.wav' synth 1 sine 440 gain -6");
    // No duration is given: the length has to come from the source recording.
    const std::string req = write_request(dir, "cover.json",
                                          "{\"caption\": \"jazz\", \"task_type\": \"cover\", \"inference_steps\": 2,"
                                          " \"output_format\": \"wav32\"}");
    SynthRun r = run_synth(dir, "--models '" + models + "' --request '" + req + "' --src-audio '" + dir +
                                    "/src.wav' --ref-audio '" + dir + "/ref.wav'");
    ASSERT_EQ(r.status, 0) << r.log;
    // 2 s at 44100 Hz are 88200 samples, which become 96000 at 48000 Hz. Divided by 1920 that is
    // the 50 latent frames expected below.
    EXPECT_NE(r.log.find("[Vane-Synth] Source audio: 2.00s @ 48kHz\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Vane-Synth] Reference audio: 1.00s @ 48kHz\n"), std::string::npos);
    // The round trip reduces the frames five to one and restores them, so the frame count at the
    // end equals that at the start.
    EXPECT_NE(r.log.find("[FSQ-Roundtrip] 50->10->50 frames"), std::string::npos);
    expect_wav(dir + "/cover0.wav", 50 * 1920, 32);
    EXPECT_EQ(soxi("-e", dir + "/cover0.wav"), "Floating Point PCM");

    // Without its source recording the cover fails in the pipeline.
    r = run_synth(dir, "--models '" + models + "' --request '" + req + "'");
    EXPECT_EQ(r.status, 1);
    // The same request without the source option passes the request checks, since the recording is
    // not part of the JSON. The error comes when the pipeline runs, and the program then adds its
    // own line.
    EXPECT_NE(r.log.find("[Synth-Run] ERROR: task 'cover' requires source audio or latents\n"
                         "[Vane-Synth] ERROR: batch run failed\n"),
              std::string::npos)
        << r.log;
    // An unreadable recording is a different failure from an absent option: the line names the
    // path.
    r = run_synth(dir, "--models '" + models + "' --request '" + req + "' --src-audio '" + dir + "/none.wav'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find("[Vane-Synth] FATAL: cannot read --src-audio " + dir + "/none.wav\n"), std::string::npos);
}

// 6 + 6 tracks are cut to 9: all of the first file, three of the second.
TEST(VaneSynthSlow, BatchClampedToNine) {
    const std::string dir = audio_scratch_dir("vane-synth-nine");
    const std::string models = random_models_dir();
    // Files of a larger earlier batch would break the check that y3.wav does not exist.
    peer_run("rm -f '" + dir + "'/*.wav");
    const std::string json = "{\"caption\": \"x\", \"duration\": 1, \"inference_steps\": 1, \"synth_batch_size\": 6,"
                             " \"output_format\": \"wav16\"}";
    // Both files hold the same JSON, so the file name is what tells the outputs apart.
    const std::string x = write_request(dir, "x.json", json), y = write_request(dir, "y.json", json);
    SynthRun r = run_synth(dir, "--models '" + models + "' --request '" + x + "' '" + y + "'");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[Vane-Synth] Batch 12 exceeds DiT max 9, clamping\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Vane-Synth] Batch: 9 track(s) from 2 request(s)\n"), std::string::npos);
    // Tracks are taken in the order of the files: 6 from x leave 9 - 6 = 3 for y. Numbering
    // restarts at 0 for each file, so y3.wav is the first track cut off.
    for (int i = 0; i < 6; i++) EXPECT_TRUE(exists(dir + "/x" + std::to_string(i) + ".wav")) << i;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(exists(dir + "/y" + std::to_string(i) + ".wav")) << i;
    EXPECT_FALSE(exists(dir + "/y3.wav"));
    // The last track kept is checked in full, to show that the clamped batch still fills its final
    // place. One second is rounded up to 26 frames, 49920 samples.
    expect_wav(dir + "/y2.wav", expected_samples(1.0f), 16);
}

// Requests that parse but cannot make a true track: each fails with its own
// line and status 1, and leaves no file that would pass for one.
TEST(VaneSynthSlow, UnusableRequestsFailWithTheirLine) {
    const std::string dir = audio_scratch_dir("vane-synth-unusable");
    const std::string models = random_models_dir();
    std::string letters(5000, 'a');
    // The formula gives the same mixed letters on each run, starting "apeu": i = 3 gives 23757 + 1
    // = 23758, and 23758 % 26 = 20, which is 'u'. One repeated letter could be joined into few
    // long tokens and stay under the token bound. Plain letters also need no escaping in the JSON.
    for (size_t i = 0; i < letters.size(); i++) letters[i] = (char) ('a' + (i * 7919 + i / 3) % 26);
    // The numbers are chosen near the float limit of about 3.4e38: 3e38 can still be read, but
    // twice that overflows, while 1e39 is already too large to read. In "1,2,x,4" both x and the 4
    // after it count as unusable. In "70000,5,-3" the 5 is valid and the other two are out of
    // range. Some texts start after a count because that count may vary.
    const struct {
        const char * name;
        std::string  fields;
        std::string  expect;
    } cases[] = {
        // Overflowing guidance: finite latents that decode to infinities (the
        // VAE keeps F32 activations, so only near the float range; how many
        // samples overflow depends on the kernels).
        { "guidance", "\"guidance_scale\": 1e38", " decoded samples are not finite\n[VAE-Decode] ERROR: no track decoded\n" },
        // Post-processing past the float range: the latents themselves are not
        // finite (how many depends on the kernels).
        { "rescale", "\"latent_rescale\": 3e38, \"latent_shift\": 3e38", " latent values are not finite\n" },
        // 1e39 would read as an infinite float: the request is refused when read.
        { "rescale beyond the float range", "\"latent_rescale\": 1e39",
          "[Request] ERROR: latent_rescale 1e+39 is beyond the single-precision range in " },
        { "codes unparseable", "\"audio_codes\": \"1,2,x,4\"",
          "[Synth-Run Batch0] ERROR: audio_codes: 2 of 4 values unusable (2 not a decimal int32 or after one, 0 outside 0..63999)\n" },
        { "codes outside", "\"audio_codes\": \"70000,5,-3\"",
          "[Synth-Run Batch0] ERROR: audio_codes: 2 of 3 values unusable (0 not a decimal int32 or after one, 2 outside 0..63999)\n" },
        // Within the byte bound, past the token bound (about one token per letter here).
        { "lyrics tokens", "\"lyrics\": \"" + letters + "\"", "[Encode-Text Batch0] ERROR: lyrics is too long: " },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // All cases write to the same name, so a file left by one case would be blamed on the
        // next.
        peer_run("rm -f '" + dir + "'/u0.*");
        // The common fields make the shortest run, one second and one step. The case's own fields
        // come last and repeat none of them, so no key occurs twice.
        const std::string req = write_request(dir, "u.json", "{\"caption\": \"x\", \"duration\": 1, \"inference_steps\": 1, "
                                                             "\"output_format\": \"wav16\", " + c.fields + "}");
        SynthRun r = run_synth(dir, "--models '" + models + "' --request '" + req + "'");
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("All done"), std::string::npos);
        // The status alone is not enough: a file written before the error was noticed would look
        // like a finished track.
        EXPECT_FALSE(exists(dir + "/u0.wav"));
    }
}
