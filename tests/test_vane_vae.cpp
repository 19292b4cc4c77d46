// vane-vae end to end. The refusals come before any model is loaded, so they
// run with a VAE path that does not exist; the Slow tests code with the
// random-weight VAE of make-test-models.

#include "audio-peers.h"
#include "latent-files.h"
#include "program-run.h"
#include "special-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

ProgramRun run_vae(const std::string & dir, const std::string & args) { return run_program("vane-vae", dir, args); }

std::string q(const std::string & path) { return "'" + path + "'"; }

void expect_line(const ProgramRun & r, const std::string & line) {
    EXPECT_NE(r.log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << r.log;
}

// A stereo 48 kHz 16-bit WAV of n samples: two sines, so both channels carry signal.
// (sox takes a length of 0 as no end: n must be positive.)
void write_wav(const std::string & path, int n) {
    peer_run("sox -n -r 48000 -c 2 -b 16 " + q(path) + " synth " + std::to_string(n) + "s sine 220 sine 330 gain -6");
}

// A valid WAV header with no samples.
void write_empty_wav(const std::string & path) {
    const uint8_t head[44] = { 'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                               1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0 };
    write_bytes(path, std::vector<uint8_t>(head, head + sizeof head));
}

std::vector<float> read_latents(const std::string & path, int * T) {
    float * p = latent_read_file(path.c_str(), T);
    std::vector<float> v;
    if (p) v.assign(p, p + (size_t) *T * LATENT_CHANNELS);
    free(p);
    return v;
}

// The body of a 32-bit float WAV that our writer made (44-byte header).
std::vector<float> wav32_samples(const std::string & path) {
    std::vector<uint8_t> bytes = read_bytes(path);
    if (bytes.size() < 44) return {};
    return as_values<float>(std::vector<uint8_t>(bytes.begin() + 44, bytes.end()));
}

}  // namespace

// Usage errors and every refusal that must come before the model loads: the
// VAE path does not exist, so any of them reaching the loader would show.
TEST(VaneVae, RefusalsBeforeTheModelLoads) {
    const std::string dir = audio_scratch_dir("vane-vae-refusals");
    peer_run("rm -f " + q(dir) + "/*");
    write_wav(dir + "/song.wav", 4000);
    write_empty_wav(dir + "/empty.wav");
    write_wav(dir + "/short.wav", 1919);
    write_bytes(dir + "/empty.vae", {});
    write_bytes(dir + "/two.vae", std::vector<uint8_t>(512, 0));
    peer_run("ln -f " + q(dir + "/two.vae") + " " + q(dir + "/link.vae"));
    // A NAC4 header claiming more frames than the coder's sample count can
    // hold, its size matching the claim: a sparse file of 40 MB.
    {
        const int32_t T = 1200000;
        std::vector<uint8_t> head = { 'N', 'A', 'C', '4', 0, 0, 0, 0 };
        memcpy(head.data() + 4, &T, 4);
        write_bytes(dir + "/long.nac4", head);
        peer_run("truncate -s " + std::to_string(8 + 34LL * T) + " " + q(dir + "/long.nac4"));
    }
    const std::string vae = "--vae " + q(dir + "/missing.gguf") + " ";
    const std::string usage = "Usage: " + std::string(getenv("MELVANE_BIN_DIR")) +
                              "/vane-vae --vae <gguf> --encode|--decode -i <input> [-o <output>] [--q8|--q4]\n";
    struct Case {
        const char * name;
        std::string  args;
        std::string  line;
    };
    const Case cases[] = {
        { "no arguments", "", usage },
        { "unknown argument", vae + "--encode -i x.wav --fast", "Unknown option: --fast\nmelvanekit " },
        { "option without value", vae + "--encode -i", usage },
        { "no mode", vae + "-i x.wav", usage },
        { "no input", vae + "--decode", usage },
        { "no vae", "--decode -i x.vae", usage },
        { "unknown format", vae + "--decode -i x.vae --format flac", "Unknown format: flac\nmelvanekit " },
        { "chunk 0", vae + "--encode -i " + q(dir + "/song.wav") + " --vae-chunk 0",
          "[VAE] ERROR: --vae-chunk must be at least 1 and --vae-overlap at least 0 (got 0, 64)\n" },
        { "chunk not a number", vae + "--encode -i " + q(dir + "/song.wav") + " --vae-chunk many",
          "[VAE] ERROR: --vae-chunk must be at least 1 and --vae-overlap at least 0 (got 0, 64)\n" },
        { "negative overlap", vae + "--decode -i " + q(dir + "/two.vae") + " --vae-overlap -1",
          "[VAE] ERROR: --vae-chunk must be at least 1 and --vae-overlap at least 0 (got 1024, -1)\n" },
        { "empty audio", vae + "--encode -i " + q(dir + "/empty.wav") + " -o " + q(dir + "/e.vae"),
          "[VAE] ERROR: " + dir + "/empty.wav holds 0 samples, fewer than one latent frame (1920)\n" },
        { "shorter than a frame", vae + "--encode -i " + q(dir + "/short.wav") + " -o " + q(dir + "/s.vae"),
          "[VAE] ERROR: " + dir + "/short.wav holds 1919 samples, fewer than one latent frame (1920)\n" },
        { "no latent frames", vae + "--decode -i " + q(dir + "/empty.vae") + " -o " + q(dir + "/e.wav"),
          "[VAE] ERROR: " + dir + "/empty.vae holds no latent frames\n" },
        { "too long to decode", vae + "--decode -i " + q(dir + "/long.nac4") + " -o " + q(dir + "/l.wav"),
          "[VAE] ERROR: " + dir + "/long.nac4 holds 1200000 latent frames, more than can be decoded (1118478)\n" },
        { "output is the input", vae + "--decode -i " + q(dir + "/two.vae") + " -o " + q(dir + "/./two.vae"),
          "[VAE] ERROR: output " + dir + "/./two.vae is the input file " + dir + "/two.vae\n" },
        { "output is a hard link of the input", vae + "--decode -i " + q(dir + "/two.vae") + " -o " + q(dir + "/link.vae"),
          "[VAE] ERROR: output " + dir + "/link.vae is the input file " + dir + "/two.vae\n" },
        { "derived output is the input", vae + "--encode -i " + q(dir + "/two.vae"),
          "[VAE] ERROR: output " + dir + "/two.vae is the input file " + dir + "/two.vae\n" },
    };
    const std::string before = peer_text("md5sum " + q(dir + "/two.vae"));
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun r = run_vae(dir, c.args);
        EXPECT_EQ(r.status, 1) << r.log;
        expect_line(r, c.line);
        EXPECT_EQ(r.log.find("[VAE-"), std::string::npos) << "a model was loaded:\n" << r.log;
        EXPECT_EQ(r.log.find("[GGUF]"), std::string::npos) << r.log;
    }
    EXPECT_EQ(peer_text("md5sum " + q(dir + "/two.vae")), before);
    for (const char * out : { "/e.vae", "/s.vae", "/e.wav", "/l.wav" }) EXPECT_FALSE(path_exists(dir + out)) << out;
}

// Encode and decode on the random VAE: frame counts from the sample count
// (whole frames, a partial last frame, one tile, several tiles), output names
// derived from the last path component only, every latent format written and
// read back, and a write that fails ends with status 1.
TEST(VaneVaeSlow, RoundTripsFormatsAndNames) {
    const std::string models = random_models_dir();
    const std::string vae = "--vae " + q(models + "/random-vae.gguf") + " ";
    const std::string dir = audio_scratch_dir("vane-vae-trip");
    peer_run("rm -rf " + q(dir) + " && mkdir -p " + q(dir + "/take.x"));

    struct Trip {
        const char * name;
        int          n_samples;
        const char * tiles;
    };
    const Trip trips[] = {
        { "whole frames, one tile", 40 * 1920, "" },
        { "partial last frame", 40 * 1920 + 1000, "" },
        { "several tiles", 70 * 1920 + 7, " --vae-chunk 16 --vae-overlap 4" },
    };
    for (const Trip & t : trips) {
        SCOPED_TRACE(t.name);
        const std::string wav = dir + "/take.x/song.wav";
        write_wav(wav, t.n_samples);
        const int T = t.n_samples / 1920;
        ProgramRun enc = run_vae(dir, vae + "--encode -i " + q(wav) + t.tiles);
        ASSERT_EQ(enc.status, 0) << enc.log;
        expect_line(enc, "\n[VAE] Mode: encode\n[VAE] Input:  " + wav + "\n[VAE] Output: " + dir + "/take.x/song.vae\n\n");
        expect_line(enc, "[Latent] Wrote " + dir + "/take.x/song.vae: f32, " + std::to_string(T) + " frames");
        int n_frames = -1;
        std::vector<float> f32 = read_latents(dir + "/take.x/song.vae", &n_frames);
        ASSERT_EQ(n_frames, T);

        ProgramRun dec = run_vae(dir, vae + "--decode -i " + q(dir + "/take.x/song.vae") + " -o " + q(dir + "/back.wav") + t.tiles);
        ASSERT_EQ(dec.status, 0) << dec.log;
        EXPECT_EQ(peer_text("soxi -s " + q(dir + "/back.wav")), std::to_string(T * 1920) + "\n");
        if (&t != &trips[0]) continue;

        // The quantised files hold the same frames within half a step of their per-frame scale.
        for (const char * fmt : { "q8", "q4" }) {
            SCOPED_TRACE(fmt);
            const bool q8 = fmt[1] == '8';
            ProgramRun r = run_vae(dir, vae + "--encode --" + fmt + " -i " + q(wav) + t.tiles);
            ASSERT_EQ(r.status, 0) << r.log;
            const std::string out = dir + "/take.x/song" + (q8 ? ".nac8" : ".nac4");
            expect_line(r, std::string("[VAE] Mode: encode ") + (q8 ? "(Q8)" : "(Q4)") + "\n");
            int nq = -1;
            std::vector<float> lat = read_latents(out, &nq);
            ASSERT_EQ(nq, T);
            for (int f = 0; f < T; f++) {
                float amax = 0.0f;
                for (int c = 0; c < 64; c++) amax = std::max(amax, std::fabs(f32[(size_t) f * 64 + c]));
                // Half a step, plus the half-precision rounding of the scale over all 127 (7) steps.
                const float step = amax / (q8 ? 127.0f : 7.0f);
                const float tol = 0.5f * step + amax * 1e-3f;
                for (int c = 0; c < 64; c++) ASSERT_NEAR(lat[(size_t) f * 64 + c], f32[(size_t) f * 64 + c], tol) << f;
            }
        }

        // Each format decodes to 1920 samples a frame; the name of a decode drops the last extension.
        for (const char * ext : { ".vae", ".nac8", ".nac4" }) {
            SCOPED_TRACE(ext);
            const std::string in = dir + "/take.x/song" + ext;
            const std::string out = dir + "/take.x/song.wav";
            ProgramRun r = run_vae(dir, vae + "--decode --q8 -i " + q(in) + t.tiles);
            ASSERT_EQ(r.status, 0) << r.log;
            expect_line(r, "\n[VAE] Mode: decode\n[VAE] Input:  " + in + "\n[VAE] Output: " + out + "\n\n");
            expect_line(r, "\n[VAE] Output: " + out + " (" + std::to_string(T * 1920) + " samples, ");
            EXPECT_EQ(peer_text("soxi -s " + q(out)), std::to_string(T * 1920) + "\n");
            EXPECT_EQ(peer_text("soxi -b " + q(out)), "16\n");
        }
    }

    // A name without an extension, in a directory whose name has one.
    peer_run("cp " + q(dir + "/take.x/song.wav") + " " + q(dir + "/take.x/plain"));
    ProgramRun r = run_vae(dir, vae + "--encode -i " + q(dir + "/take.x/plain"));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(path_exists(dir + "/take.x/plain.vae"));
    EXPECT_FALSE(path_exists(dir + "/take.vae"));

    // MP3 by the output name, at 128 kbit/s whatever --format says.
    r = run_vae(dir, vae + "--decode -i " + q(dir + "/take.x/plain.vae") + " -o " + q(dir + "/plain.mp3") + " --format mp3");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(peer_text("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,bit_rate -of csv=p=0 " +
                        q(dir + "/plain.mp3")),
              "mp3,48000,2,128000\n");

    // Failed writes: status 1, no "Done".
    ASSERT_TRUE(make_full_device(dir + "/full.wav"));
    for (const std::string & args : { "--encode -i " + q(dir + "/take.x/plain") + " -o " + q(dir + "/no/such/dir.vae"),
                                      "--decode -i " + q(dir + "/take.x/plain.vae") + " -o " + q(dir + "/full.wav") }) {
        SCOPED_TRACE(args);
        ProgramRun w = run_vae(dir, vae + args);
        EXPECT_EQ(w.status, 1) << w.log;
        EXPECT_NE(w.log.find("[VAE] FATAL: failed to write "), std::string::npos) << w.log;
        EXPECT_EQ(w.log.find("[VAE] Done."), std::string::npos) << w.log;
    }
}

// The latents vane-synth generated, decoded by vane-vae, are vane-synth's own
// track sample for sample (both unnormalised 32-bit float WAVs).
TEST(VaneVaeSlow, DecodeEqualsTheSynthesisDecode) {
    const std::string models = random_models_dir();
    const std::string dir = audio_scratch_dir("vane-vae-synth");
    peer_run("rm -rf " + q(dir) + " && mkdir -p " + q(dir + "/dump"));
    const std::string req = dir + "/song.json";
    const std::string json = "{\"caption\": \"warm piano\", \"duration\": 2, \"inference_steps\": 2, \"seed\": 11,"
                             " \"output_format\": \"wav32\"}";
    write_bytes(req, std::vector<uint8_t>(json.begin(), json.end()));
    ProgramRun s = run_program("vane-synth", dir,
                               "--models " + q(models) + " --request " + q(req) + " --dump " + q(dir + "/dump") +
                                   " --vae-chunk 16 --vae-overlap 4");
    ASSERT_EQ(s.status, 0) << s.log;

    // The dump: int32 rank, int32 dims, then the frames.
    std::vector<uint8_t> dump = read_bytes(dir + "/dump/dit_output.bin");
    ASSERT_GE(dump.size(), 12u);
    int32_t rank = 0;
    memcpy(&rank, dump.data(), 4);
    ASSERT_EQ(rank, 2);
    const size_t head = 4 + 4 * (size_t) rank;
    ASSERT_EQ((dump.size() - head) % 256, 0u);
    write_bytes(dir + "/song.vae", std::vector<uint8_t>(dump.begin() + (long) head, dump.end()));

    ProgramRun d = run_vae(dir, "--vae " + q(models + "/random-vae.gguf") + " --decode -i " + q(dir + "/song.vae") +
                                    " --format wav32 --vae-chunk 16 --vae-overlap 4");
    ASSERT_EQ(d.status, 0) << d.log;
    const std::vector<float> ours = wav32_samples(dir + "/song.wav");
    const std::vector<float> synth = wav32_samples(dir + "/song0.wav");
    ASSERT_FALSE(synth.empty());
    ASSERT_EQ(ours.size(), synth.size());
    EXPECT_EQ(memcmp(ours.data(), synth.data(), ours.size() * sizeof(float)), 0);
}
