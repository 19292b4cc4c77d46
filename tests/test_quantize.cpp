/*
 * Checks how a quantised type is chosen for each tensor, and how the quantiser program behaves
 * when run as a child process on small GGUF files made here. The file tests build tensors with
 * make_tensor, lay them out with write_raw_gguf in one temporary directory, and start the program
 * through run_quantize, which hands back its exit code and text. The main test then reads the
 * output with ggml and works out the expected bytes from the same source tensors, asking
 * quantize_tensor_type for the wanted type. TypeTable holds that function to fixed answers, and
 * the remaining tests cover failures.
 */
#include "quantize-rules.h"

#include "file-limit.h"

#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A GGUF writer of its own (not ggml's), so that files with any alignment
// can be made and the quantiser is checked against an independent layout.
struct RawTensor {
    std::string          name;
    // Dimensions in ggml order: ne[0] is the row length, and the others multiply up to the number
    // of rows.
    std::vector<int64_t> ne;
    ggml_type            type;
    // The tensor's own bytes, without the padding that write_raw_gguf adds.
    std::vector<uint8_t> data;
};

struct RawKv {
    std::string key;
    uint32_t    type;  // GGUF_TYPE_STRING or GGUF_TYPE_UINT32
    std::string s;
    // Written for any type other than GGUF_TYPE_STRING, as four bytes, so a third key type would
    // need its own branch in write_raw_gguf.
    uint32_t    u = 0;
};

void put_bytes(std::vector<uint8_t> & out, const void * p, size_t n) {
    out.insert(out.end(), (const uint8_t *) p, (const uint8_t *) p + n);
}
// Copies the value as it lies in memory, so the host must be little-endian to give an ordinary
// GGUF file. Callers spell out T because its size decides how many bytes go into the file.
template <typename T> void put(std::vector<uint8_t> & out, T v) { put_bytes(out, &v, sizeof v); }
// A GGUF string is a 64-bit length followed by the bytes, with no closing zero.
void put_str(std::vector<uint8_t> & out, const std::string & s) {
    put<uint64_t>(out, s.size());
    put_bytes(out, s.data(), s.size());
}

void write_raw_gguf(const std::string & path, const std::vector<RawKv> & kvs, const std::vector<RawTensor> & ts,
                    size_t alignment) {
    std::vector<uint8_t> out;
    put_bytes(out, "GGUF", 4);
    put<uint32_t>(out, 3);
    put<int64_t>(out, (int64_t) ts.size());
    put<int64_t>(out, (int64_t) kvs.size());
    for (const RawKv & kv : kvs) {
        put_str(out, kv.key);
        put<uint32_t>(out, kv.type);
        if (kv.type == GGUF_TYPE_STRING) put_str(out, kv.s);
        else put<uint32_t>(out, kv.u);
    }
    // Offsets count from the start of the data section and not from the start of the file, so the
    // first tensor is at 0 however long the metadata is.
    uint64_t offset = 0;
    for (const RawTensor & t : ts) {
        put_str(out, t.name);
        put<uint32_t>(out, (uint32_t) t.ne.size());
        for (int64_t n : t.ne) put<int64_t>(out, n);
        put<uint32_t>(out, (uint32_t) t.type);
        put<uint64_t>(out, offset);
        // Rounds the size up to the alignment. A tensor of 33 F32 values has 132 bytes; at
        // alignment 32 that is (132 + 31) / 32 * 32 = 160, so the next tensor starts 160 bytes
        // further on.
        offset += (t.data.size() + alignment - 1) / alignment * alignment;
    }
    while (out.size() % alignment) out.push_back(0);
    // The data section begins at a multiple of the alignment, so padding the whole buffer after
    // each tensor adds exactly what the offsets above counted on. The order must be that of the
    // first loop, or the offsets would point at other tensors' data.
    for (const RawTensor & t : ts) {
        put_bytes(out, t.data.data(), t.data.size());
        while (out.size() % alignment) out.push_back(0);
    }
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
}

// Fills a tensor with normally distributed values from a seeded generator, then converts them to
// the stored type. The same seed gives the same bytes on each run. For a block type, ne[0] has to
// be a multiple of the block size.
RawTensor make_tensor(const std::string & name, std::vector<int64_t> ne, ggml_type type, uint32_t seed) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    std::mt19937                    rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    std::vector<float>              f32((size_t) n);
    for (float & v : f32) v = dist(rng);
    RawTensor t{ name, ne, type, {} };
    // Row size times row count. For Q8_0 with { 256, 2 } a row is 256 / 32 blocks of 34 bytes, 272
    // bytes, and the tensor takes 544.
    t.data.resize(ggml_row_size(type, ne[0]) * (size_t) (n / ne[0]));
    if (type == GGML_TYPE_F32) memcpy(t.data.data(), f32.data(), t.data.size());
    else if (type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(f32.data(), (ggml_fp16_t *) t.data.data(), n);
    else if (type == GGML_TYPE_BF16) ggml_fp32_to_bf16_row_ref(f32.data(), (ggml_bf16_t *) t.data.data(), n);
    else ggml_quantize_chunk(type, f32.data(), t.data.data(), 0, n / ne[0], ne[0], nullptr);
    return t;
}

// Widens F32, F16 or BF16 data to floats. Anything that is not F32 or F16 is read as BF16, so
// callers must check the type first, as the output test does.
std::vector<float> to_f32(const RawTensor & t) {
    int64_t n = 1;
    for (int64_t d : t.ne) n *= d;
    std::vector<float> f((size_t) n);
    if (t.type == GGML_TYPE_F32) memcpy(f.data(), t.data.data(), f.size() * 4);
    else if (t.type == GGML_TYPE_F16) ggml_fp16_to_fp32_row((const ggml_fp16_t *) t.data.data(), f.data(), n);
    else ggml_bf16_to_fp32_row((const ggml_bf16_t *) t.data.data(), f.data(), n);
    return f;
}

std::string tmp_path(const char * name) {
    // The directory is made on the first call and kept for the whole process, so later calls with
    // the same name give the same path, and two test runs at once do not share files.
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/melvane-quant-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    return dir + "/" + name;
}

struct RunResult {
    int         status;
    std::string err;
};

// Runs the program through the shell and gathers its output. The status is the exit code, or -1
// when the pipe could not be opened or the process did not exit normally. The arguments are split
// by the shell, so a path with a space would fall apart.
RunResult run_quantize(const std::string & args) {
    const char * bin = getenv("MELVANE_BIN_DIR");
    std::string  cmd = std::string(bin ? bin : "bin") + "/vane-quantize " + args + " 2>&1";
    FILE *       p   = popen(cmd.c_str(), "r");
    RunResult    r{ -1, "" };
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.err.append(buf, n);
    // The output has been read to its end by now; closing the pipe earlier could cut the program
    // off while it was still writing.
    int st   = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(QuantizeRules, TypeTable) {
    // Preset names are matched without regard to case, while the stored name keeps its capitals.
    const QuantPreset * q4km = quant_preset_find("q4_k_m");
    ASSERT_NE(q4km, nullptr);
    EXPECT_STREQ(q4km->name, "Q4_K_M");
    EXPECT_EQ(quant_preset_find("Q4_K"), nullptr);
    const QuantPreset & q3kl = *quant_preset_find("Q3_K_L");
    const QuantPreset & q8   = *quant_preset_find("Q8_0");
    const QuantPreset & q2k  = *quant_preset_find("Q2_K");

    // Each row gives a tensor and the type expected for it. With Q4_K_M and 28 layers, v_proj gets
    // Q6_K in layers 0, 6, 24 and 27 but Q4_K in layer 23, so the layer index counts as well as
    // the name. A name without a layer number, such as output.v_proj.weight, gets the plain type.
    struct {
        const char *        name;
        int                 n_dims;
        const char *        arch;
        const QuantPreset * preset;
        int                 n_layers;
        ggml_type           want;
    } cases[] = {
        { "decoder.layers.3.self_attn.q_proj.weight", 2, "melvane-vae", q4km, 28, QUANT_KEEP },
        { "norm.weight", 1, "melvane-lm", q4km, 28, QUANT_KEEP },
        { "embed_tokens.weight", 2, "melvane-text-enc", q4km, 28, QUANT_KEEP },
        { "embed_tokens.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q6_K },
        { "embed_tokens.weight", 2, "melvane-lm", &q8, 28, GGML_TYPE_Q8_0 },
        { "silence_latent", 2, "melvane-dit", q4km, 24, QUANT_KEEP },
        { "decoder.scale_shift_table", 3, "melvane-dit", q4km, 24, QUANT_KEEP },
        { "null_condition_emb", 3, "melvane-dit", q4km, 24, QUANT_KEEP },
        { "layers.0.self_attn.v_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q6_K },
        { "layers.2.mlp.down_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q6_K },
        { "layers.4.mlp.down_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q4_K },
        { "layers.6.self_attn.v_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q6_K },
        { "layers.23.self_attn.v_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q4_K },
        { "layers.24.self_attn.v_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q6_K },
        { "layers.27.self_attn.v_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q6_K },
        { "layers.0.self_attn.o_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q4_K },
        { "layers.0.self_attn.q_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q4_K },
        { "output.v_proj.weight", 2, "melvane-lm", q4km, 28, GGML_TYPE_Q4_K },
        { "layers.13.self_attn.o_proj.weight", 2, "melvane-lm", &q3kl, 28, GGML_TYPE_Q5_K },
        { "attn.o_proj.weight", 2, "melvane-lm", &q3kl, 28, GGML_TYPE_Q5_K },
        { "layers.3.mlp.down_proj.weight", 2, "melvane-lm", &q2k, 28, GGML_TYPE_Q4_K },
        { "layers.4.mlp.down_proj.weight", 2, "melvane-lm", &q2k, 28, GGML_TYPE_Q2_K },
        { "layers.4.mlp.down_proj.weight", 2, "melvane-lm", &q8, 28, GGML_TYPE_Q8_0 },
    };
    for (auto & c : cases) {
        EXPECT_EQ(quantize_tensor_type(c.name, c.n_dims, c.arch, *c.preset, c.n_layers), c.want)
            << c.name << " " << c.arch << " " << c.preset->name;
    }
}

// Quantises a small file of each architecture and opens the result with
// ggml's own reader, data included; every tensor must equal what ggml's
// quantiser makes of the source directly.
TEST(Quantize, OutputsOpenInGgmlAndMatchDirectQuantisation) {
    // The alignments differ so that a layout fixed at 32 would show up, and the first preset is in
    // lower case to pass through the same lookup as a user's argument.
    struct Arch {
        const char * arch;
        const char * type;
        size_t       alignment;
    } archs[] = {
        { "melvane-lm", "q4_k_m", 32 },
        { "melvane-dit", "Q8_0", 64 },
        { "melvane-text-enc", "Q6_K", 32 },
        { "melvane-vae", "Q8_0", 128 },
    };
    for (const Arch & a : archs) {
        SCOPED_TRACE(a.arch);
        // The list mixes sources that are to be quantised, widened or copied. A row of 96 fits
        // Q8_0, with blocks of 32, but not the K types, with blocks of 256, so odd.weight can take
        // a different way depending on the preset.
        std::vector<RawTensor> ts = {
            make_tensor("embed_tokens.weight", { 256, 6 }, GGML_TYPE_BF16, 1),
            make_tensor("layers.0.self_attn.v_proj.weight", { 256, 4 }, GGML_TYPE_F16, 2),
            make_tensor("layers.1.mlp.down_proj.weight", { 512, 3 }, GGML_TYPE_F32, 3),
            make_tensor("layers.1.input_layernorm.weight", { 64 }, GGML_TYPE_F16, 4),
            make_tensor("layers.1.bias", { 48 }, GGML_TYPE_F32, 5),
            make_tensor("odd.weight", { 96, 5 }, GGML_TYPE_F16, 6),
            make_tensor("silence_latent", { 64, 10 }, GGML_TYPE_F32, 7),
            make_tensor("already.weight", { 256, 2 }, GGML_TYPE_Q8_0, 8),
            make_tensor("norm.weight", { 33 }, GGML_TYPE_BF16, 9),
            // Large enough to be quantised on several threads.
            make_tensor("layers.1.self_attn.q_proj.weight", { 512, 1024 }, GGML_TYPE_F16, 10),
            // Ends off the alignment: ggml's reader needs the final padding.
            make_tensor("tail.bias", { 33 }, GGML_TYPE_F32, 11),
        };
        // The alignment key must agree with the value given to write_raw_gguf, since a reader
        // finds the data section from it. The file type goes in as a number and is expected back
        // as a string, while the tokenizer key must pass through untouched.
        std::vector<RawKv> kvs = {
            { "general.architecture", GGUF_TYPE_STRING, a.arch },
            { "general.alignment", GGUF_TYPE_UINT32, "", (uint32_t) a.alignment },
            { "general.file_type", GGUF_TYPE_UINT32, "", 1 },
            { "tokenizer.ggml.model", GGUF_TYPE_STRING, "gpt2" },
        };
        std::string in  = tmp_path((std::string(a.arch) + ".in.gguf").c_str());
        std::string out = tmp_path((std::string(a.arch) + ".out.gguf").c_str());
        write_raw_gguf(in, kvs, ts, a.alignment);

        RunResult r = run_quantize(in + " " + out + " " + a.type);
        ASSERT_EQ(r.status, 0) << r.err;
        const QuantPreset * preset = quant_preset_find(a.type);
        EXPECT_NE(r.err.find(std::string("(") + preset->name + ")"), std::string::npos) << r.err;
        // No key in the input gives a layer count; the 2 can only come from the names layers.0 and
        // layers.1.
        EXPECT_NE(r.err.find(std::string("[Quantize] Arch=") + a.arch + " Layers=2\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[Quantize] Wrote " + out), std::string::npos);

        // With no_alloc false, ggml also loads the tensor data, into a context that it creates and
        // stores in data_ctx. That context is separate from g, so both are freed at the end.
        ggml_context * data_ctx = nullptr;
        gguf_context * g        = gguf_init_from_file(out.c_str(), { /*no_alloc =*/false, &data_ctx });
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(gguf_get_alignment(g), a.alignment);
        // The input had no such key, so the program must have added it.
        int64_t k = gguf_find_key(g, "general.quantization_version");
        ASSERT_GE(k, 0);
        EXPECT_EQ(gguf_get_kv_type(g, k), GGUF_TYPE_UINT32);
        EXPECT_EQ(gguf_get_val_u32(g, k), 2u);
        k = gguf_find_key(g, "general.file_type");
        ASSERT_GE(k, 0);
        ASSERT_EQ(gguf_get_kv_type(g, k), GGUF_TYPE_STRING);
        EXPECT_STREQ(gguf_get_val_str(g, k), preset->name);
        k = gguf_find_key(g, "tokenizer.ggml.model");
        ASSERT_GE(k, 0);
        EXPECT_STREQ(gguf_get_val_str(g, k), "gpt2");

        int n_quant = 0, n_promote = 0;
        for (const RawTensor & t : ts) {
            SCOPED_TRACE(t.name);
            ggml_tensor * got = ggml_get_tensor(data_ctx, t.name.c_str());
            ASSERT_NE(got, nullptr);
            int       nd   = (int) t.ne.size();
            // The expectation uses the rule function itself, so this test shows that the rule is
            // applied to the file; whether the rule gives the right types is left to TypeTable.
            ggml_type want = quantize_tensor_type(t.name.c_str(), nd, a.arch, *preset, 2);
            bool      half = t.type == GGML_TYPE_F16 || t.type == GGML_TYPE_BF16;
            std::vector<uint8_t> expect;
            if (want == QUANT_KEEP && nd <= 1 && half) {
                // One-dimensional half-precision tensors that the rule keeps are stored as F32,
                // twice or more exactly what their bytes were: 33 BF16 values grow from 66 to 132
                // bytes.
                std::vector<float> f = to_f32(t);
                expect.assign((uint8_t *) f.data(), (uint8_t *) (f.data() + f.size()));
                EXPECT_EQ(got->type, GGML_TYPE_F32);
                n_promote++;
            } else if (want != QUANT_KEEP && (half || t.type == GGML_TYPE_F32) && t.ne[0] % ggml_blck_size(want) == 0) {
                // The whole tensor is quantised here in one call, so equal bytes also show that
                // splitting the rows between threads changes nothing.
                std::vector<float> f = to_f32(t);
                int64_t            rows = (int64_t) f.size() / t.ne[0];
                expect.resize(ggml_row_size(want, t.ne[0]) * (size_t) rows);
                ggml_quantize_chunk(want, f.data(), expect.data(), 0, rows, t.ne[0], nullptr);
                EXPECT_EQ(got->type, want);
                n_quant++;
            } else {
                // Everything else is copied byte for byte: tensors already quantised, F32 tensors
                // that the rule keeps, and rows that do not divide into whole blocks.
                expect = t.data;
                EXPECT_EQ(got->type, t.type);
            }
            // The sizes must agree before the comparison, or memcmp could read past the shorter
            // buffer.
            ASSERT_EQ(ggml_nbytes(got), expect.size());
            EXPECT_EQ(memcmp(got->data, expect.data(), expect.size()), 0);
        }
        char line[128];
        // The counts are those gathered by the loop above, so the summary line has to agree with
        // what was really stored.
        snprintf(line, sizeof line, "[Quantize] Quantized %d/%d tensors, promoted %d to F32\n", n_quant,
                 (int) ts.size(), n_promote);
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        if (strstr(a.arch, "vae")) {
            EXPECT_EQ(n_quant, 0);
        }
        gguf_free(g);
        ggml_free(data_ctx);
    }
}

// A write that fails after the metadata went out leaves no output file.
TEST(Quantize, ShortWriteRemovesOutput) {
    // As Q8_0 this is 512 rows of 544 bytes, 278528 bytes in all, far over the limit of 65536,
    // while the metadata fits easily. The write therefore fails in the tensor data.
    std::vector<RawTensor> ts = { make_tensor("layers.0.mlp.up_proj.weight", { 512, 512 }, GGML_TYPE_F16, 1) };
    std::vector<RawKv>     kvs = { { "general.architecture", GGUF_TYPE_STRING, "melvane-lm" } };
    const std::string      in = tmp_path("short.in.gguf"), out = tmp_path("short.out.gguf");
    write_raw_gguf(in, kvs, ts, 32);
    RunResult r;
    // Only the program's run is under the limit; the input, at 512 KiB of data, could not have
    // been written under it.
    with_file_size_limit(64 * 1024, [&] { r = run_quantize(in + " " + out + " Q8_0"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[Quantize] Failed to write " + out + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(fopen(out.c_str(), "rb"), nullptr);
}

TEST(Quantize, CommandLineFailures) {
    RunResult usage = run_quantize("only-one-arg");
    EXPECT_EQ(usage.status, 1);
    // A find from the right that starts at position 0 can only match there, so this asks whether
    // the text begins with the program's banner.
    EXPECT_EQ(usage.err.rfind("melvanekit ", 0), 0u) << usage.err;
    EXPECT_NE(usage.err.find("Usage: "), std::string::npos);
    EXPECT_NE(usage.err.find("Types: Q2_K Q3_K_S Q3_K_M Q3_K_L Q4_K_S Q4_K_M Q5_K_S Q5_K_M Q6_K Q8_0\n"),
              std::string::npos)
        << usage.err;

    RunResult unknown = run_quantize("a b Q4_K");
    EXPECT_EQ(unknown.status, 1);
    // The whole output is compared, so the type name is refused without a word about the files a
    // and b.
    EXPECT_EQ(unknown.err, "[Quantize] Unknown type: Q4_K\n");

    RunResult missing = run_quantize(tmp_path("none.gguf") + " " + tmp_path("x.gguf") + " Q8_0");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("[Quantize] Failed to open " + tmp_path("none.gguf")), std::string::npos);

    // Not GGUF, and GGUF whose data is cut off: refused, no output left behind.
    std::string junk = tmp_path("junk.gguf");
    FILE *      f    = fopen(junk.c_str(), "wb");
    fputs("definitely not a model", f);
    fclose(f);
    RunResult bad = run_quantize(junk + " " + tmp_path("junk.out") + " Q8_0");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("[Quantize] Failed to read " + junk), std::string::npos) << bad.err;

    std::string cut = tmp_path("cut.gguf");
    write_raw_gguf(cut, { { "general.architecture", GGUF_TYPE_STRING, "melvane-lm" } },
                   { make_tensor("layers.0.w.weight", { 256, 64 }, GGML_TYPE_F16, 1) }, 32);
    // The metadata and its padding take 160 bytes and the data 32768, so cutting at 4000 leaves a
    // readable header whose tensor runs past the end of the file.
    ASSERT_EQ(truncate(cut.c_str(), 4000), 0);
    RunResult trunc = run_quantize(cut + " " + tmp_path("cut.out") + " Q8_0");
    EXPECT_EQ(trunc.status, 1);
    EXPECT_NE(trunc.err.find("[Quantize] Failed to read " + cut), std::string::npos) << trunc.err;
    EXPECT_NE(access(tmp_path("cut.out").c_str(), F_OK), 0);

    // An output that cannot be written leaves nothing behind and fails.
    std::string ok_in = tmp_path("ok.gguf");
    // This input has no keys at all and is still accepted; the failure comes only when the output
    // cannot be created, and is reported as a metadata write.
    write_raw_gguf(ok_in, {}, { make_tensor("w.weight", { 256, 2 }, GGML_TYPE_F16, 2) }, 32);
    RunResult noout = run_quantize(ok_in + " /nonexistent-dir/out.gguf Q8_0");
    EXPECT_EQ(noout.status, 1);
    EXPECT_NE(noout.err.find("[Quantize] Failed to write metadata /nonexistent-dir/out.gguf"), std::string::npos)
        << noout.err;
}
