// vane-understand end to end. Command-line, request and registry errors run
// on model files that hold only their architecture key; the runs use the
// full-size random VAE and FSQ tokenizer and the scripted language model.

#include "audio-peers.h"
#include "audio/wav.h"
#include "program-run.h"
#include "special-files.h"
#include "stub-models.h"
#include "request-files.h"
#include "testmodel-lm.h"
#include "testmodel-synth.h"
#include "testmodel-understand.h"
#include "testmodel-vae.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The run's log also lands in dir as vane-understand.log, so the directory listing at the end of
// DescribesARecording has to count it.
ProgramRun run_understand(const std::string & dir, const std::string & args) {
    return run_program("vane-understand", dir, args);
}

// The usage text names the program by the path it was started with, so this must give the same
// directory that run_program starts it from. When the variable is unset it falls back to the
// relative path bin.
std::string bin_dir() {
    const char * bin = getenv("MELVANE_BIN_DIR");
    return bin ? bin : "bin";
}

// The text is written byte for byte, with no newline or terminator added. Returning the path lets
// a caller build a command-line argument around the call.
std::string write_text(const std::string & dir, const char * name, const std::string & text) {
    const std::string path = dir + "/" + name;
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
}


// Links to the test models: a DiT file (FSQ tokenizer, silence), the VAE
// and, when given, a language model.
std::string linked_models(const std::string & dir, const std::string & lm) {
    // The directory is emptied first because ln -s fails on a name that already exists, and
    // because a language model linked by an earlier call must not stay behind.
    // UnusableModelsAndRecordingsExitOne calls this with the same directory for each of its cases.
    // Removing the links leaves the model files they point to alone. The paths stand in single
    // quotes in the shell command, so none may contain a single quote.
    peer_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    const std::string dit = tm_synth_dit_path("synth-dit-small.gguf", tm_synth_small_dit());
    const std::string vae = tm_vae_default_path();
    peer_run("ln -s '" + dit + "' '" + dir + "/dit.gguf' && ln -s '" + vae + "' '" + dir + "/vae.gguf'");
    // An empty path leaves a directory with the DiT and VAE alone, which is what the dump test
    // wants. A caller that needs the language model must check the path itself, as
    // DescribesARecording does.
    if (!lm.empty()) peer_run("ln -s '" + lm + "' '" + dir + "/lm.gguf'");
    return dir;
}

// One second of a 44.1 kHz mono tone: the loader makes it 48 kHz stereo.
std::string mono_tone(const std::string & dir) {
    const std::string path = dir + "/tone.wav";
    // The length fixes numbers expected further down: one second becomes 48000 samples at 48 kHz,
    // which is 25 latent frames of 1920 samples, and the dump test expects 5 codes from them, one
    // for five frames.
    peer_run("sox -n -r 44100 -c 1 -b 16 '" + path + "' synth 1 sine 440 vol 0.5");
    return path;
}

}  // namespace

TEST(VaneUnderstand, CommandLineErrors) {
    const std::string dir = audio_scratch_dir("vane-understand-cli");
    const struct {
        const char * name;
        std::string  args;
        std::string  first;  // the line before the usage text
    } cases[] = {
        { "no arguments", "", "" },
        { "unknown option", "--models m --src-audio a.wav --steps 4", "[Vane-Understand] FATAL: unknown option --steps\n" },
        { "option without value", "--src-audio a.wav --models", "" },
        { "-o without value", "--models m --src-audio a.wav -o", "" },
        { "no models", "--src-audio a.wav --no-fsm", "" },
        { "no audio", "--models m --no-fa", "" },
    };
    for (const auto & c : cases) {
        ProgramRun r = run_understand(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        // rfind with position 0 matches at the start of the log or not at all, so nothing may be
        // printed before the expected text. For the unknown option the log must open with the
        // FATAL line followed directly by "melvanekit "; where first is empty it must open with
        // "melvanekit " itself.
        EXPECT_EQ(r.log.rfind(c.first + "melvanekit ", 0), 0u) << c.name << ": " << r.log;
        EXPECT_NE(r.log.find("\n\nUsage: " + bin_dir() +
                             "/vane-understand --models <dir> --src-audio <path> [--request <json>] [options]\n"),
                  std::string::npos)
            << c.name << ": " << r.log;
    }
    // The loop looks at the synopsis line alone; this run checks the option list below it. The
    // defaults of 1024 and 64 printed there are also the ones vane-vae reports in its own
    // refusals.
    ProgramRun usage = run_understand(dir, "");
    EXPECT_NE(usage.log.find("  --vae-chunk <N>         Latent frames per tile (default: 1024)\n"
                             "  --vae-overlap <N>       Overlap frames per side (default: 64)\n\n"
                             "Debug:\n"
                             "  --max-seq <N>           KV cache size (default: 8192)\n"),
              std::string::npos)
        << usage.log;
    EXPECT_NE(usage.log.find("  --dump <dir>            Dump tok_latents + tok_codes (skip LM)\n"), std::string::npos);
}

// Failures before any network is loaded: each is its line and status 1.
TEST(VaneUnderstand, RequestAndModelErrors) {
    const std::string dir = audio_scratch_dir("vane-understand-errors");
    const std::string all = stub_models(dir + "/all", { { "dit.gguf", "melvane-dit" },
                                                        { "vae.gguf", "melvane-vae" },
                                                        { "lm.gguf", "melvane-lm" } });
    const std::string no_lm = stub_models(dir + "/no-lm", { { "dit.gguf", "melvane-dit" }, { "vae.gguf", "melvane-vae" } });
    const std::string no_vae = stub_models(dir + "/no-vae", { { "dit.gguf", "melvane-dit" }, { "lm.gguf", "melvane-lm" } });
    const std::string tone = mono_tone(dir);
    // Each call writes its file while the case table is being built, before the first run starts.
    // Two cases sharing a file name would therefore both run with the later text, so each name
    // must be unique. The leading space lets the result be appended directly to with().
    auto req = [&](const char * name, const char * json) { return " --request '" + write_text(dir, name, json) + "'"; };
    auto with = [&](const std::string & models) { return "--src-audio '" + tone + "' --models '" + models + "'"; };
    const struct {
        const char * name;
        std::string  args;
        std::string  expect;
    } cases[] = {
        { "missing request", with(all) + " --request '" + dir + "/none.json'",
          "[Request] ERROR: cannot read " + dir + "/none.json\n" },
        { "broken request", with(all) + req("broken.json", "{\"lm_model\": "), "[Request] ERROR: malformed JSON in " },
        { "models cannot be listed", with(dir + "/nowhere"),
          "[Vane-Understand] FATAL: cannot scan --models " + dir + "/nowhere\n" },
        { "no VAE", with(no_vae),
          "[Vane-Understand] FATAL: understand pipeline needs DiT and VAE models under " + no_vae + "\n" },
        { "no language model", with(no_lm),
          "[Vane-Understand] FATAL: understand pipeline needs an LM model under " + no_lm + "\n" },
        { "unknown language model", with(all) + req("lm.json", "{\"lm_model\": \"other.gguf\"}"),
          "[Vane-Understand] FATAL: lm_model 'other.gguf' not found in registry\n" },
        { "unknown DiT", with(all) + req("dit.json", "{\"synth_model\": \"dit\"}"),
          "[Vane-Understand] FATAL: synth_model 'dit' not found in registry\n" },
        // A name of a file that is there but is no VAE.
        { "unknown VAE", with(all) + req("vae.json", "{\"vae\": \"dit.gguf\"}"),
          "[Vane-Understand] FATAL: vae 'dit.gguf' not found in registry\n" },
        { "unreadable audio", "--src-audio '" + dir + "/none.wav' --models '" + all + "'",
          "[Vane-Understand] FATAL: cannot read " + dir + "/none.wav\n" },
    };
    // The expected line may stand anywhere in the log, and for the broken request it stops before
    // the path. That "Loaded" is absent shows the refusal came before a network was loaded, which
    // holds for the unreadable recording too.
    for (const auto & c : cases) {
        ProgramRun r = run_understand(dir, c.args + " -o '" + dir + "/out.json'");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << c.name << ": " << r.log;
        EXPECT_EQ(r.log.find("Loaded"), std::string::npos) << c.name << ": " << r.log;
        EXPECT_FALSE(path_exists(dir + "/out.json")) << c.name;
    }
    // Without --dump a language model is needed; with it the stub LM is never touched.
    ProgramRun r = run_understand(dir, with(no_lm) + " --dump '" + dir + "'");
    EXPECT_NE(r.log.find("[Understand-Load] Ready: lm=no, fa=yes, fsm=yes\n"), std::string::npos) << r.log;
}

// --dump: the tokenizer's input and output in the directory, no language
// model, and an output file of the defaults and the codes.
TEST(VaneUnderstand, DumpModeWritesCodesOnly) {
    const std::string dir    = audio_scratch_dir("vane-understand-dump");
    const std::string models = linked_models(dir + "/models", "");
    const std::string tone   = mono_tone(dir);
    const std::string out    = dir + "/out.json";
    ProgramRun r = run_understand(dir, "--models '" + models + "' --src-audio '" + tone + "' --dump '" + dir +
                                           "' -o '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[Vane-Understand] 1.00s @ 48kHz\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand] Dump-only mode, 5 codes\n"), std::string::npos) << r.log;
    EXPECT_TRUE(path_exists(dir + "/tok_latents.bin"));
    // Five codes of four bytes make 20 bytes, which leaves no room for a header.
    EXPECT_EQ(read_bytes(dir + "/tok_codes.bin").size(), 5u * 4);
    Request result;
    ASSERT_TRUE(request_read_file(result, out.c_str()));
    Request expect;
    request_defaults(expect);
    // Copying the codes across makes them the one field that cannot differ, so the comparison of
    // the JSON texts shows that all the others kept their defaults. The codes are checked by the
    // comma count instead: 4 commas separate 5 codes.
    expect.audio_codes = result.audio_codes;
    EXPECT_EQ(request_to_json(result, false), request_to_json(expect, false));
    EXPECT_EQ(std::count(result.audio_codes.begin(), result.audio_codes.end(), ','), 4) << result.audio_codes;

    // An output file that cannot be written fails the run, leaving nothing.
    const std::string bad = dir + "/missing/out.json";
    r = run_understand(dir, "--models '" + models + "' --src-audio '" + tone + "' --dump '" + dir + "' -o '" + bad + "'");
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("[Request] ERROR: cannot write " + bad + "\n"), std::string::npos) << r.log;

    // Devices as the output and as a dump fail their writes and stay devices.
    const std::string dumps = dir + "/device-dumps", device = dir + "/device.json";
    peer_run("mkdir -p '" + dumps + "'");
    ASSERT_TRUE(make_full_device(dumps + "/tok_latents.bin"));
    ASSERT_TRUE(make_full_device(device));
    r = run_understand(dir, "--models '" + models + "' --src-audio '" + tone + "' --dump '" + dumps + "' -o '" + device + "'");
    EXPECT_EQ(r.status, 1) << r.log;
    // Both error lines are expected from one run, so a dump that cannot be written must not stop
    // the run before it tries the output file.
    EXPECT_NE(r.log.find("[Debug] Cannot write " + dumps + "/tok_latents.bin\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Request] ERROR: cannot write " + device + "\n"), std::string::npos) << r.log;
    // This would fail if the program deleted the path after the failed write, or put an ordinary
    // file in its place.
    EXPECT_TRUE(is_full_device(dumps + "/tok_latents.bin"));
    EXPECT_TRUE(is_full_device(device));
}

// With the language model: the description, the request's seeds, and
// without -o nothing on disk.
TEST(VaneUnderstand, DescribesARecording) {
    const std::string lm = tmu_lm_path(TMU_SCRIPTED);
    // Without this check linked_models would skip the link for an empty path, and the run would
    // fail later with a less helpful message.
    ASSERT_FALSE(lm.empty()) << "reference vocabulary missing (scripts/setup-deps --test-tools)";
    const std::string dir    = audio_scratch_dir("vane-understand-lm");
    const std::string models = linked_models(dir + "/models", lm);
    const std::string tone   = mono_tone(dir);
    // The two seeds differ from each other so that swapping them would show. The model is named by
    // its link in the models directory, not by the file behind it.
    const std::string req    = write_text(dir, "settings.json", "{\"lm_seed\": 7, \"seed\": 3, \"lm_model\": \"lm.gguf\"}");
    const std::string out    = dir + "/out.json";
    ProgramRun r = run_understand(dir, "--models '" + models + "' --src-audio '" + tone + "' --request '" + req +
                                           "' --no-fsm -o '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[Understand-Load] Ready: lm=yes, fa=yes, fsm=no\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand] Total "), std::string::npos) << r.log;
    Request result;
    ASSERT_TRUE(request_read_file(result, out.c_str()));
    EXPECT_EQ(result.lyrics, "la");
    EXPECT_EQ(result.lm_seed, 7);
    EXPECT_EQ(result.seed, 3);
    EXPECT_FALSE(result.audio_codes.empty());

    // The first run's output has to go, or the listing below could not show that a run without -o
    // writes none.
    peer_run("rm -f '" + out + "'");
    r = run_understand(dir, "--models '" + models + "' --src-audio '" + tone + "'");
    ASSERT_EQ(r.status, 0) << r.log;
    // The 2 characters are the scripted lyrics "la", the same text the first run stored in its
    // output file.
    EXPECT_NE(r.log.find("[Understand-Result] lyrics: 2 chars\n"), std::string::npos) << r.log;
    // The models, the settings and the tone come from the setup above and the log from the runs.
    // Any file the setup gains must be added to this list, in the sorted order ls prints.
    EXPECT_EQ(peer_text("ls '" + dir + "'"), "models\nsettings.json\ntone.wav\nvane-understand.log\n");
}

// A model whose configuration reaches a ggml assertion, a model that gives
// NaN or writes no caption, and a recording too loud for the encoder: status
// 1 (no signal), the line that says why, the recording unchanged and no
// request written.
TEST(VaneUnderstand, UnusableModelsAndRecordingsExitOne) {
    const std::string dir = audio_scratch_dir("vane-understand-unusable");
    const std::string tone = mono_tone(dir);
    // One second of two channels, one after the other, swinging between -100000 and 100000 where
    // full scale is 1. It is stored as 32-bit float because 16-bit samples cannot hold values
    // beyond full scale.
    std::vector<float> planar(2 * 48000);
    for (size_t i = 0; i < planar.size(); i++) planar[i] = (i % 2 ? 1e5f : -1e5f);
    const std::vector<uint8_t> loud_bytes = wav_encode_f32(planar.data(), 48000, 48000);
    const std::string loud = dir + "/loud.wav";
    write_bytes(loud, loud_bytes);
    const struct {
        const char * name;
        std::string  lm, audio;
        const char * line;
    } cases[] = {
        { "negative epsilon", tm_lm_negative_eps_path(), tone,
          "[LM-Load] FATAL: invalid config: rms_norm_eps -1 is not a positive finite number\n" },
        { "NaN weight", tmu_lm_path(TMU_NAN), tone,
          "[Understand] ERROR: nothing sampled at token 0: non-finite logits\n" },
        { "no caption", tmu_lm_path(TMU_UNCAPTIONED), tone, "[Understand] ERROR: the description has no caption\n" },
        { "recording too loud", tmu_lm_path(TMU_SCRIPTED), loud, " latent values are not finite\n" },
    };
    for (const auto & c : cases) {
        const std::string models = linked_models(dir + "/models", c.lm);
        // The bytes are taken before the run so that the comparison at the end covers the whole
        // file, header included.
        const std::vector<uint8_t> before = read_bytes(c.audio);
        ProgramRun r = run_understand(dir, "--models '" + models + "' --src-audio '" + c.audio + "' --no-fsm -o '" +
                                               dir + "/out.json'");
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << ": " << r.log;
        // The cases share this path and nothing removes it between them, so a file written by one
        // case would make the later ones fail as well.
        EXPECT_FALSE(path_exists(dir + "/out.json")) << c.name;
        EXPECT_EQ(read_bytes(c.audio), before) << c.name;
    }
}
