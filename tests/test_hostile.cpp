// Careless and hostile input to vane-quantize, vane-codec and vane-synth:
// each case ends with status 1 and one clear line, never a signal, under a
// low address-space limit, with its input intact and no output left. Large
// cases are small files whose headers claim large sizes.

#include "audio-peers.h"
#include "gguf-patch.h"
#include "program-run.h"
#include "testmodel-dit.h"
#include "testmodel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// AddressSanitizer reserves terabytes of shadow memory: no limit applies there.
#if defined(__SANITIZE_ADDRESS__)
const long k_limit_kb = 0;
#else
// Far above what any of these refusals needs, far below what the faults took.
const long k_limit_kb = 1L << 20;
#endif

struct Hostile {
    const char * name;
    std::string  args;
    std::string  expect;                 // a line of the log
    std::vector<std::string> inputs;     // must be unchanged
    std::vector<std::string> outputs;    // must not exist afterwards
};

// Runs every case of one program and checks what every case must hold.
void run_table(const char * program, const std::string & dir, const std::vector<Hostile> & cases) {
    for (const Hostile & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> before;
        for (const std::string & in : c.inputs) before.push_back(read_bytes(in));
        for (const std::string & out : c.outputs) unlink(out.c_str());
        const ProgramRun r = run_program(program, dir, c.args, k_limit_kb);
        EXPECT_EQ(r.status, 1) << r.log;  // -1 would be a signal
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << r.log;
        for (size_t i = 0; i < c.inputs.size(); i++) EXPECT_TRUE(read_bytes(c.inputs[i]) == before[i]) << c.inputs[i];
        for (const std::string & out : c.outputs) EXPECT_FALSE(path_exists(out)) << out;
    }
}

std::string quoted(const std::string & s) { return "'" + s + "'"; }

// A WAV header and `data_bytes` of zeros; `rate` as given, however absurd.
void write_wav(const std::string & path, uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    std::vector<uint8_t> b(44 + (size_t) data_bytes, 0);
    auto u16 = [&](size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
    auto u32 = [&](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    memcpy(&b[0], "RIFF", 4);
    u32(4, 36 + data_bytes);
    memcpy(&b[8], "WAVEfmt ", 8);
    u32(16, 16);
    u16(20, 1);
    u16(22, channels);
    u32(24, rate);
    u32(28, rate * channels * 2);
    u16(32, (uint16_t) (channels * 2));
    u16(34, 16);
    memcpy(&b[36], "data", 4);
    u32(40, data_bytes);
    write_bytes(path, b);
}

void write_text(const std::string & path, const std::string & text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void write_model(const std::string & path, const std::function<void(TestModel *)> & fill) {
    TestModel * tm = tm_new(7);
    fill(tm);
    ASSERT_TRUE(tm_write(tm, path.c_str()));
    tm_free(tm);
}

}  // namespace

TEST(HostileInput, Quantize) {
    const std::string dir = audio_scratch_dir("hostile-quantize");
    const std::string in = dir + "/in.gguf";
    auto weights = [](TestModel * tm) {
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
        tm_tensor(tm, "decoder.layers.0.mlp.down_proj.weight", GGML_TYPE_F16, { 64, 32 });
        tm_tensor(tm, "decoder.layers.0.mlp_norm.weight", GGML_TYPE_F32, { 64 });
    };
    write_model(in, weights);
    unlink((dir + "/hard.gguf").c_str());
    unlink((dir + "/soft.gguf").c_str());
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.gguf").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), (dir + "/soft.gguf").c_str()), 0);
    // Zero rows and zero columns: nothing to quantise, once a division by zero.
    for (const char * shape : { "rows", "cols" }) {
        const std::string path = dir + "/zero-" + shape + ".gguf";
        write_model(path, [&](TestModel * tm) {
            weights(tm);
            tm_tensor(tm, "decoder.layers.0.mlp.up_proj.weight", GGML_TYPE_F16, { 64, 2 });
        });
        gguf_patch_shape(path, "decoder.layers.0.mlp.up_proj.weight",
                         shape[0] == 'r' ? std::vector<int64_t>{ 64, 0 } : std::vector<int64_t>{ 0, 64 });
    }
    const std::string same = "[Quantize] Output ";
    const std::string out = dir + "/out.gguf";
    run_table("vane-quantize", dir,
              {
                  { "same path", quoted(in) + " " + quoted(in) + " Q8_0", same + in + " is the input file", { in }, {} },
                  { "other spelling", quoted(in) + " " + quoted(dir + "/./in.gguf") + " Q4_K_M",
                    same + dir + "/./in.gguf is the input file", { in }, {} },
                  { "hard link", quoted(in) + " " + quoted(dir + "/hard.gguf") + " Q8_0", same + dir + "/hard.gguf is",
                    { in }, {} },
                  { "symbolic link", quoted(in) + " " + quoted(dir + "/soft.gguf") + " Q8_0",
                    same + dir + "/soft.gguf is", { in }, {} },
                  { "zero rows", quoted(dir + "/zero-rows.gguf") + " " + quoted(out) + " Q8_0",
                    "tensor decoder.layers.0.mlp.up_proj.weight has a zero dimension [64, 0, 1, 1]",
                    { dir + "/zero-rows.gguf" }, { out } },
                  { "zero columns", quoted(dir + "/zero-cols.gguf") + " " + quoted(out) + " Q8_0",
                    "tensor decoder.layers.0.mlp.up_proj.weight has a zero dimension [0, 64, 1, 1]",
                    { dir + "/zero-cols.gguf" }, { out } },
              });
    // The refusals leave a later run working.
    ASSERT_EQ(run_program("vane-quantize", dir, quoted(in) + " " + quoted(out) + " Q8_0").status, 0);
    EXPECT_TRUE(path_exists(out));
}

TEST(HostileInput, Codec) {
    const std::string dir = audio_scratch_dir("hostile-codec");
    // 80 KB at 1 Hz once became 882 million samples.
    write_wav(dir + "/1hz.wav", 1, 2, 80000);
    write_wav(dir + "/7999hz.wav", 7999, 2, 4000);
    write_wav(dir + "/400khz.wav", 400000, 2, 4000);
    write_wav(dir + "/empty.wav", 48000, 2, 0);
    const std::string mp3 = dir + "/out.mp3", wav = dir + "/out.wav";
    std::vector<Hostile> cases;
    for (const char * out : { "mp3", "wav" }) {
        const std::string o = std::string(out) == "mp3" ? mp3 : wav;
        cases.push_back({ "1 Hz", "-i " + quoted(dir + "/1hz.wav") + " -o " + quoted(o),
                          "[WAV] Unsupported sample rate 1 Hz (8000 to 384000 Hz)\n", { dir + "/1hz.wav" }, { o } });
        cases.push_back({ "below 8 kHz", "-i " + quoted(dir + "/7999hz.wav") + " -o " + quoted(o),
                          "[WAV] Unsupported sample rate 7999 Hz", { dir + "/7999hz.wav" }, { o } });
        cases.push_back({ "above 384 kHz", "-i " + quoted(dir + "/400khz.wav") + " -o " + quoted(o),
                          "[WAV] Unsupported sample rate 400000 Hz", { dir + "/400khz.wav" }, { o } });
    }
    cases.push_back({ "no samples to MP3", "-i " + quoted(dir + "/empty.wav") + " -o " + quoted(mp3),
                      "[MP3-Codec] No samples in " + dir + "/empty.wav: nothing to encode\n", { dir + "/empty.wav" },
                      { mp3 } });
    run_table("vane-codec", dir, cases);
    // The edges of the range and an empty WAV to WAV still convert.
    write_wav(dir + "/8khz.wav", 8000, 2, 4000);
    EXPECT_EQ(run_program("vane-codec", dir, "-i " + quoted(dir + "/8khz.wav") + " -o " + quoted(wav)).status, 0);
    EXPECT_EQ(run_program("vane-codec", dir, "-i " + quoted(dir + "/empty.wav") + " -o " + quoted(wav)).status, 0);
}

// Refusals before any network is loaded: stub models, except for the DiT
// whose condition width is read when the pipeline is set up.
TEST(HostileInput, Synth) {
    const std::string dir = audio_scratch_dir("hostile-synth");
    const std::string models = dir + "/models";
    peer_run("rm -rf " + quoted(models) + " && mkdir -p " + quoted(models));
    for (auto f : { std::make_pair("text.gguf", "melvane-text-enc"), std::make_pair("vae.gguf", "melvane-vae") }) {
        write_model(models + "/" + f.first,
                    [&](TestModel * tm) { gguf_set_val_str(tm_kv(tm), "general.architecture", f.second); });
    }
    // Every other test DiT is 32 wide; the pipeline packs 2048-wide rows.
    write_model(models + "/dit.gguf", [](TestModel * tm) { tm_dit(tm, DitTestSpec()); });

    const std::string req = dir + "/r.json";
    write_text(req, "{\"caption\": \"a song\", \"duration\": 1, \"output_format\": \"wav16\"}");
    const std::string caption = dir + "/caption.json", lyrics = dir + "/lyrics.json", lang = dir + "/lang.json";
    write_text(caption, "{\"caption\": \"" + std::string(3u << 20, 'a') + "\"}");
    write_text(lyrics, "{\"caption\": \"x\", \"lyrics\": \"" + std::string(40000, 'b') + "\"}");
    write_text(lang, "{\"caption\": \"x\", \"vocal_language\": \"" + std::string(300, 'c') + "\"}");
    write_wav(dir + "/1hz.wav", 1, 2, 80000);
    // Eleven minutes at the lowest rate taken: refused before it is resampled.
    write_wav(dir + "/long.wav", 8000, 1, 660 * 8000 * 2);

    const std::string m = "--models " + quoted(models) + " --request ";
    const std::vector<std::string> outs = { dir + "/r0.wav", dir + "/r0.mp3", dir + "/caption0.mp3",
                                            dir + "/lyrics0.mp3", dir + "/lang0.mp3" };
    run_table("vane-synth", dir,
              {
                  { "caption of 3 MB", m + quoted(caption),
                    "[Vane-Synth] FATAL: caption is 3145728 bytes long, the limit is 32768 bytes in " + caption + "\n",
                    { caption }, outs },
                  { "lyrics", m + quoted(lyrics), "FATAL: lyrics is 40000 bytes long, the limit is 32768 bytes",
                    { lyrics }, outs },
                  { "language", m + quoted(lang), "FATAL: vocal_language is 300 bytes long, the limit is 256 bytes",
                    { lang }, outs },
                  { "source at 1 Hz", m + quoted(req) + " --src-audio " + quoted(dir + "/1hz.wav"),
                    "[WAV] Unsupported sample rate 1 Hz (8000 to 384000 Hz)\n[Vane-Synth] FATAL: cannot read "
                    "--src-audio " + dir + "/1hz.wav\n",
                    { req, dir + "/1hz.wav" }, outs },
                  { "reference of 11 minutes", m + quoted(req) + " --ref-audio " + quoted(dir + "/long.wav"),
                    "[Audio] " + dir + "/long.wav is 660.0 s long, the limit is 600 s\n",
                    { req, dir + "/long.wav" }, outs },
                  { "DiT condition width", m + quoted(req),
                    "[Synth-Load] FATAL: DiT " + models + "/dit.gguf has condition width 32, the pipeline's "
                    "conditions are 2048 wide\n",
                    { req, models + "/dit.gguf" }, outs },
              });
    unlink((dir + "/long.wav").c_str());
}
