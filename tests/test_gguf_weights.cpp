/*
 * Exercises the path a weight takes from a GGUF file into a backend buffer. Most tests build a
 * small TestModel, write it to disk, open it as a GgufFile, declare tensors on a WeightCtx, which
 * queues pending copies, and then upload them. Uploaded bytes are compared with the stored ones,
 * so the expected bytes must be copied out before the file is closed. Failures are judged by
 * return values and by the exact text on stderr. Metadata keys and the graph arena are tested
 * separately, without a backend.
 */
#include "backend.h"
#include "gguf-weights.h"
#include "testmodel.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Uses EXPECT because gtest's ASSERT macros need a void function. A failed write is therefore
// recorded but the path is still returned, and the caller's own open check is what stops the test.
static std::string write_model(TestModel * tm, const char * name) {
    std::string path = tm_data_path(name);
    EXPECT_TRUE(tm_write(tm, path.c_str()));
    return path;
}

// Returns 0 when stat fails, so a missing file and an empty one look the same to the caller.
static uint64_t file_size(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t) st.st_size : 0;
}

// Replaces *log with whatever the open printed, on success as well as failure. gtest allows one
// stderr capture at a time, so a caller must finish its own capture before calling this.
static bool open_quiet(GgufFile * f, const std::string & path, std::string * log) {
    testing::internal::CaptureStderr();
    bool ok = gf_open(f, path.c_str());
    *log = testing::internal::GetCapturedStderr();
    return ok;
}

// Gives each test a fresh CPU backend, a closed file and a zeroed weight context. Tests may close
// f_ early, and TearDown then closes it again.
class Weights : public testing::Test {
protected:
    void SetUp() override {
        // Backends built as loadable libraries have to be registered before one can be created.
        ggml_backend_load_all();
        cpu_ = backend_init_cpu(2);
        ASSERT_NE(cpu_, nullptr);
    }
    void TearDown() override {
        // The weight context goes first, because its buffer was allocated from cpu_ and must not
        // outlive that backend. This also runs when an ASSERT has ended the test early.
        wctx_free(&w_);
        gf_close(&f_);
        ggml_backend_free(cpu_);
    }
    // Copies the tensor out through the backend in its own type, with no conversion, so the result
    // can be compared byte for byte. The tensor needs its memory first, so call this after
    // wctx_upload.
    std::vector<uint8_t> read_back(const ggml_tensor * t) {
        std::vector<uint8_t> out(ggml_nbytes(t));
        ggml_backend_tensor_get(t, out.data(), 0, out.size());
        return out;
    }
    // Copies a tensor's bytes out of the open file. Call it before gf_close(&f_), and with a name
    // that is in the file, since the id is used unchecked.
    std::vector<uint8_t> stored_bytes(const char * name) {
        int64_t id = gguf_find_tensor(f_.gguf, name);
        const uint8_t * p = gf_tensor_data(&f_, id);
        return std::vector<uint8_t>(p, p + gguf_get_tensor_size(f_.gguf, id));
    }
    ggml_backend_t cpu_ = nullptr;
    GgufFile f_ = {};
    WeightCtx w_ = {};
};

TEST(GgufOpen, FailuresPrintTheirLine) {
    std::string empty = tm_data_path("gw-empty.gguf");
    // O_TRUNC empties any file left by an earlier run, so the length is zero each time.
    close(open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    std::string garbage = tm_data_path("gw-garbage.gguf");
    FILE * fp = fopen(garbage.c_str(), "wb");
    fputs("this is not a gguf file at all, just some text\n", fp);
    fclose(fp);
    std::string missing = tm_data_path("gw-does-not-exist.gguf");
    // A leftover file of this name would turn the missing case into a different one.
    unlink(missing.c_str());
    std::string dir = tm_data_path("gw-dir.gguf");
    // The result is ignored, so a directory that already exists from an earlier run serves equally
    // well.
    mkdir(dir.c_str(), 0755);

    // Pairs each path with the step that must reject it. The empty file and the directory both get
    // past opening and fail at mapping, while the text file maps and fails in the parser.
    struct {
        std::string path;
        std::string line;
    } cases[] = {
        {missing, "[GGUF] Cannot open " + missing + "\n"},
        {empty, "[GGUF] CreateFileMapping failed " + empty + "\n"},
        {dir, "[GGUF] CreateFileMapping failed " + dir + "\n"},
        {garbage, "[GGUF] Failed to parse " + garbage + "\n"},
    };
    for (auto & c : cases) {
        GgufFile f = {};
        std::string log;
        EXPECT_FALSE(open_quiet(&f, c.path, &log)) << c.path;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(f.gguf, nullptr);
        EXPECT_EQ(f.base, nullptr);
        // Closing after a failed open, and closing twice, must both be harmless.
        gf_close(&f);
        gf_close(&f);
    }
}

TEST(GgufOpen, ZeroTensors) {
    // A file holding metadata and no tensors is valid, and must open with its full size recorded.
    TestModel * tm = tm_new(1);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae");
    std::string path = write_model(tm, "gw-zero.gguf");
    tm_free(tm);

    GgufFile f = {};
    std::string log;
    ASSERT_TRUE(open_quiet(&f, path, &log));
    EXPECT_EQ(gguf_get_n_tensors(f.gguf), 0);
    // The search text stops before the offset, so the test doesn't depend on how long the header
    // is.
    EXPECT_NE(log.find("[GGUF] " + path + ": 0 tensors, data at offset "), std::string::npos) << log;
    EXPECT_EQ(f.size, file_size(path));
    gf_close(&f);
    gf_close(&f);
    EXPECT_EQ(f.gguf, nullptr);
}

TEST(GgufOpen, ExactEndOpensOneByteLessIsTruncated) {
    // 24 floats = 96 bytes, a multiple of the alignment: the file ends exactly with the tensor.
    TestModel * tm = tm_new(2);
    tm_tensor(tm, "first", GGML_TYPE_F32, {8});
    tm_tensor(tm, "last", GGML_TYPE_F32, {24});
    std::string path = write_model(tm, "gw-trunc.gguf");
    tm_free(tm);

    GgufFile f = {};
    std::string log;
    ASSERT_TRUE(open_quiet(&f, path, &log)) << log;
    uint64_t size = f.size;
    // GGUF tensor offsets count from the start of the data section, so data_offset is added to get
    // a position in the file.
    uint64_t last_start = f.data_offset + gguf_get_tensor_offset(f.gguf, gguf_find_tensor(f.gguf, "last"));
    ASSERT_EQ(last_start + 96, size);
    gf_close(&f);

    // Removes one byte of 'last' and leaves the header whole, so parsing succeeds and the bounds
    // check has to catch it.
    ASSERT_EQ(truncate(path.c_str(), (off_t) size - 1), 0);
    EXPECT_FALSE(open_quiet(&f, path, &log));
    // The range is half open: its end is the old file size, one more than the bytes now present.
    std::string expected = "[GGUF] FATAL: '" + path + "' is truncated or corrupt.\n" +
                           "       tensor 'last' needs bytes [" + std::to_string(last_start) + ".." + std::to_string(size) +
                           ") but file is only " + std::to_string(size - 1) + " bytes.\n" +
                           "       Re-download the file and verify its size or checksum.\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(f.gguf, nullptr);
    gf_close(&f);

    // Cut inside the header: the reader refuses it.
    ASSERT_EQ(truncate(path.c_str(), 20), 0);
    // The fixed GGUF header takes 24 bytes: magic 4, version 4, tensor count 8, key count 8. At 20
    // bytes the file ends inside the key count, so parsing fails before there is a tensor to
    // check.
    EXPECT_FALSE(open_quiet(&f, path, &log));
    EXPECT_NE(log.find("[GGUF] Failed to parse " + path + "\n"), std::string::npos) << log;
}

TEST_F(Weights, WideningToF32) {
    TestModel * tm = tm_new(3);
    tm_tensor(tm, "norm.f32", GGML_TYPE_F32, {64}, 2.0f);
    tm_tensor(tm, "norm.f16", GGML_TYPE_F16, {64, 3}, 2.0f);
    tm_tensor(tm, "norm.bf16", GGML_TYPE_BF16, {96}, 300.0f);
    tm_tensor(tm, "proj.q8", GGML_TYPE_Q8_0, {64}, 1.0f);
    std::string path = write_model(tm, "gw-widen.gguf");
    std::string log;
    ASSERT_TRUE(open_quiet(&f_, path, &log));
    wctx_init(&w_, 8);

    ggml_tensor * t32 = gf_load_tensor_f32(&w_, &f_, "norm.f32");
    // F32 data needs no conversion, so no converted buffer is created for it.
    EXPECT_EQ(w_.owned.size(), 0u);
    ggml_tensor * t16 = gf_load_tensor_f32(&w_, &f_, "norm.f16");
    ASSERT_EQ(w_.owned.size(), 1u);
    // 64 * 3 values at 4 bytes make 768, the widened size; the stored F16 data is half that.
    EXPECT_EQ(w_.pending.back().bytes, 64u * 3 * 4);
    // The pending copy reads from the converted buffer, not the file, so that buffer has to live
    // until the upload.
    EXPECT_EQ(w_.pending.back().source, (const void *) w_.owned.back().get());
    ggml_tensor * tbf = gf_load_tensor_f32(&w_, &f_, "norm.bf16");
    EXPECT_EQ(w_.owned.size(), 2u);
    testing::internal::CaptureStderr();
    ggml_tensor * tq = gf_load_tensor_f32(&w_, &f_, "proj.q8");
    log = testing::internal::GetCapturedStderr();
    // Type 8 is the enum value of GGML_TYPE_Q8_0. A quantised tensor isn't widened: it keeps its
    // type, and this warning must be the whole output.
    EXPECT_EQ(log, "[GGUF] WARNING: gf_load_tensor_f32 unsupported type 8 for 'proj.q8', loading as-is\n");

    EXPECT_EQ(t32->type, GGML_TYPE_F32);
    EXPECT_EQ(t16->type, GGML_TYPE_F32);
    EXPECT_EQ(t16->ne[0], 64);
    EXPECT_EQ(t16->ne[1], 3);
    EXPECT_STREQ(t16->name, "norm.f16");
    EXPECT_EQ(tbf->type, GGML_TYPE_F32);
    EXPECT_EQ(tq->type, GGML_TYPE_Q8_0);

    ASSERT_TRUE(wctx_upload(&w_, cpu_));
    // The upload uses up the queue and releases the converted buffers, which have no reader left.
    EXPECT_TRUE(w_.pending.empty());
    EXPECT_TRUE(w_.owned.empty());
    std::vector<uint8_t> q_stored = stored_bytes("proj.q8");
    gf_close(&f_);  // the weights live in the backend buffer from now on

    // Reads 4 bytes per element, so it fits F32 tensors and must not be used on the quantised one.
    auto floats = [&](const ggml_tensor * t) {
        std::vector<float> v(ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        return v;
    };
    std::vector<float> src32 = tm_values(tm, "norm.f32"), got32 = floats(t32);
    EXPECT_EQ(got32, src32);
    std::vector<float> src16 = tm_values(tm, "norm.f16"), got16 = floats(t16);
    for (size_t i = 0; i < src16.size(); i++) {
        // The expected value is the source rounded to F16 and back, so the loader may add no error
        // beyond what storage cost.
        ASSERT_EQ(got16[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(src16[i]))) << i;
        // Guards against both conversions being wrong in the same way. Below magnitude 8 the F16
        // step is at most 2^-8, so rounding errs by at most 0.00195, just inside 2e-3.
        ASSERT_NEAR(got16[i], src16[i], 2e-3f) << i;
    }
    std::vector<float> srcbf = tm_values(tm, "norm.bf16"), gotbf = floats(tbf);
    for (size_t i = 0; i < srcbf.size(); i++) {
        ASSERT_EQ(gotbf[i], ggml_bf16_to_fp32(ggml_fp32_to_bf16(srcbf[i]))) << i;
        // BF16 keeps 8 significant bits, so the error grows with the value and the bound is
        // relative. Near 300 the step is 2 and rounding errs by at most 1, against a bound of
        // about 2.3.
        ASSERT_NEAR(gotbf[i], srcbf[i], std::fabs(srcbf[i]) / 128.0f) << i;
    }
    EXPECT_EQ(read_back(tq), q_stored);
    // The model is kept this long because tm_values supplies the expected numbers.
    tm_free(tm);
}

TEST_F(Weights, FusedQkvAndPairOrderAfterUpload) {
    TestModel * tm = tm_new(4);
    // The parts share the width ne[0] = 64 and are stacked along ne[1]: 32 + 16 + 16 = 64 rows for
    // q, k, v and 8 + 24 = 32 for gate, up.
    tm_tensor(tm, "q", GGML_TYPE_F16, {64, 32});
    tm_tensor(tm, "k", GGML_TYPE_F16, {64, 16});
    tm_tensor(tm, "v", GGML_TYPE_F16, {64, 16});
    tm_tensor(tm, "gate", GGML_TYPE_Q8_0, {64, 8});
    tm_tensor(tm, "up", GGML_TYPE_Q8_0, {64, 24});
    std::string path = write_model(tm, "gw-fused.gguf");
    tm_free(tm);
    std::string log;
    ASSERT_TRUE(open_quiet(&f_, path, &log));
    wctx_init(&w_, 2);

    ggml_tensor * qkv = gf_load_fused_qkv(&w_, &f_, "q", "k", "v");
    ASSERT_NE(qkv, nullptr);
    EXPECT_EQ(qkv->type, GGML_TYPE_F16);
    EXPECT_EQ(qkv->ne[0], 64);
    EXPECT_EQ(qkv->ne[1], 64);
    // One fused tensor is fed by three pending copies, one for each stored part.
    ASSERT_EQ(w_.pending.size(), 3u);
    ggml_tensor * gate_up = gf_load_fused_pair(&w_, &f_, "gate", "up");
    ASSERT_NE(gate_up, nullptr);
    EXPECT_EQ(gate_up->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(gate_up->ne[1], 32);

    // The merger finds a stored weight's entry by its source: one per stored tensor.
    EXPECT_EQ(w_.pending[1].source, (const void *) gf_tensor_data(&f_, gguf_find_tensor(f_.gguf, "k")));
    // k starts after q's 32 rows of 64 values at 2 bytes each, at byte 4096.
    EXPECT_EQ(w_.pending[1].offset, 32u * 64 * 2);

    // Rows are contiguous, so stacking along ne[1] is plain joining of bytes in argument order.
    // This holds for Q8_0 too, as 64 values fill two whole blocks of 32.
    std::vector<uint8_t> expect_qkv, expect_gu;
    for (const char * n : {"q", "k", "v"}) {
        std::vector<uint8_t> b = stored_bytes(n);
        expect_qkv.insert(expect_qkv.end(), b.begin(), b.end());
    }
    for (const char * n : {"gate", "up"}) {
        std::vector<uint8_t> b = stored_bytes(n);
        expect_gu.insert(expect_gu.end(), b.begin(), b.end());
    }

    testing::internal::CaptureStderr();
    ASSERT_TRUE(wctx_upload(&w_, cpu_));
    log = testing::internal::GetCapturedStderr();
    // The count is of stored parts, 3 + 2, not of the two fused tensors. The total is 10368 bytes,
    // which prints as 0.0 MB.
    EXPECT_NE(log.find("[WeightCtx] Loaded 5 tensors, 0.0 MB into backend\n"), std::string::npos) << log;
    gf_close(&f_);
    EXPECT_EQ(read_back(qkv), expect_qkv);
    EXPECT_EQ(read_back(gate_up), expect_gu);
}

TEST_F(Weights, QuantisedVBreaksTheTriple) {
    TestModel * tm = tm_new(5);
    tm_tensor(tm, "q", GGML_TYPE_F16, {64, 32});
    tm_tensor(tm, "k", GGML_TYPE_F16, {64, 16});
    tm_tensor(tm, "v", GGML_TYPE_Q8_0, {64, 16});
    tm_tensor(tm, "wide", GGML_TYPE_F16, {128, 16});
    tm_tensor(tm, "cube", GGML_TYPE_F16, {64, 4, 2});
    std::string path = write_model(tm, "gw-mixed.gguf");
    tm_free(tm);
    std::string log;
    ASSERT_TRUE(open_quiet(&f_, path, &log));
    wctx_init(&w_, 8);

    // Mixed types are refused with null, but unlike a missing tensor this leaves the context
    // usable, so a caller can fall back to loading the parts in another grouping.
    EXPECT_EQ(gf_load_fused_qkv(&w_, &f_, "q", "k", "v"), nullptr);
    EXPECT_TRUE(w_.pending.empty());
    // Every refusal of a pair is silent and declares nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_load_fused_pair(&w_, &f_, "k", "v"), nullptr);        // types differ
    EXPECT_EQ(gf_load_fused_pair(&w_, &f_, "q", "wide"), nullptr);     // widths differ
    EXPECT_EQ(gf_load_fused_pair(&w_, &f_, "q", "missing"), nullptr);  // not in the file
    EXPECT_EQ(gf_load_fused_pair(&w_, &f_, "q", "cube"), nullptr);     // not a matrix
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(w_.pending.empty());

    // This load and the upload below succeed only if none of the refusals above marked the context
    // as failed.
    ggml_tensor * qk = gf_load_fused_pair(&w_, &f_, "q", "k");
    ASSERT_NE(qk, nullptr);
    ggml_tensor * v = gf_load_tensor(&w_, &f_, "v");
    EXPECT_EQ(v->type, GGML_TYPE_Q8_0);
    EXPECT_STREQ(v->name, "v");
    std::vector<uint8_t> expect_qk = stored_bytes("q"), k = stored_bytes("k"), expect_v = stored_bytes("v");
    expect_qk.insert(expect_qk.end(), k.begin(), k.end());
    ASSERT_TRUE(wctx_upload(&w_, cpu_));
    gf_close(&f_);
    EXPECT_EQ(read_back(qk), expect_qk);
    EXPECT_EQ(read_back(v), expect_v);
}

// A broken declaration fails the whole context once: its line, null, then
// silence for every later declaration and an upload that refuses.
TEST_F(Weights, MissingOrMisshapedTensorsFailTheContext) {
    TestModel * tm = tm_new(6);
    tm_tensor(tm, "q", GGML_TYPE_F16, {64, 32});
    tm_tensor(tm, "k", GGML_TYPE_F16, {64, 16});
    tm_tensor(tm, "v_narrow", GGML_TYPE_F16, {32, 16});
    tm_tensor(tm, "v", GGML_TYPE_F16, {64, 16});
    std::string path = write_model(tm, "gw-fail.gguf");
    tm_free(tm);
    std::string log;
    ASSERT_TRUE(open_quiet(&f_, path, &log)) << log;

    // The lambdas capture nothing, so they convert to plain function pointers and take the context
    // as an argument.
    struct Case {
        const char * name;
        ggml_tensor * (*declare)(WeightCtx *, const GgufFile *);
        const char * line;
    } cases[] = {
        {"plain", [](WeightCtx * w, const GgufFile * f) { return gf_load_tensor(w, f, "absent"); },
         "[GGUF] FATAL: tensor 'absent' not found\n"},
        {"f32", [](WeightCtx * w, const GgufFile * f) { return gf_load_tensor_f32(w, f, "absent"); },
         "[GGUF] FATAL: tensor 'absent' not found\n"},
        {"qkv-missing", [](WeightCtx * w, const GgufFile * f) { return gf_load_fused_qkv(w, f, "q", "k", "absent"); },
         "[GGUF] FATAL: QKV tensor not found: q / k / absent\n"},
        {"qkv-widths", [](WeightCtx * w, const GgufFile * f) { return gf_load_fused_qkv(w, f, "q", "k", "v_narrow"); },
         "[GGUF] FATAL: QKV input widths differ: q [64] / k [64] / v_narrow [32]\n"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        WeightCtx w = {};
        wctx_init(&w, 8);
        // A valid declaration comes first, so the upload below has something queued and must still
        // refuse because of the later failure.
        ASSERT_NE(gf_load_tensor(&w, &f_, "q"), nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.declare(&w, &f_), nullptr);
        EXPECT_EQ(gf_load_tensor(&w, &f_, "k"), nullptr);
        // On a healthy context this name would print a line of its own; here it must stay silent.
        EXPECT_EQ(gf_load_tensor_f32(&w, &f_, "absent_too"), nullptr);
        EXPECT_EQ(gf_load_fused_pair(&w, &f_, "q", "k"), nullptr);
        EXPECT_EQ(gf_load_fused_qkv(&w, &f_, "q", "k", "v"), nullptr);
        EXPECT_FALSE(wctx_upload(&w, cpu_));
        // Compares the entire output, so the six calls above may print the first failure's line
        // and nothing else.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // The refusal must come before any backend memory is allocated.
        EXPECT_EQ(w.buffer, nullptr);
        wctx_free(&w);
        // A freed context starts clean.
        wctx_init(&w, 8);
        // The same context accepts the same tensor again, which shows that freeing and
        // initialising clear the failed state.
        EXPECT_NE(gf_load_tensor(&w, &f_, "q"), nullptr);
        EXPECT_TRUE(wctx_upload(&w, cpu_));
        wctx_free(&w);
    }
}

TEST(GgufKeys, WrongTypesReadAsAbsentWithWarning) {
    TestModel * tm = tm_new(7);
    gguf_context * kv = tm_kv(tm);
    gguf_set_val_u32(kv, "general.architecture", 7);
    gguf_set_val_str(kv, "name", "melvane-dit");
    gguf_set_val_u32(kv, "n_layer", 24);
    // Serves twice: as a mismatch when read as bool, and further down as a correct i32 read.
    gguf_set_val_i32(kv, "flag", 1);
    gguf_set_val_bool(kv, "real_flag", true);
    gguf_set_val_f32(kv, "eps", 1e-6f);
    int32_t ids[3] = {1, 2, 3};
    gguf_set_arr_data(kv, "tokens", GGUF_TYPE_INT32, ids, 3);
    const char * words[2] = {"a", "b"};
    gguf_set_arr_str(kv, "words", words, 2);
    std::string path = write_model(tm, "gw-keys.gguf");
    tm_free(tm);

    GgufFile f = {};
    std::string log;
    ASSERT_TRUE(open_quiet(&f, path, &log));
    const gguf_context * g = f.gguf;

    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_get_str(g, "general.architecture"), nullptr);
    bool flag = false;
    EXPECT_FALSE(gf_get_bool(g, "flag", &flag));
    // Arrays are checked for element type as well as for being arrays, and -1 stands for both a
    // mismatch and a plain value such as 'name'.
    EXPECT_EQ(gf_find_arr(g, "tokens", GGUF_TYPE_STRING), -1);
    EXPECT_EQ(gf_get_str(g, "words"), nullptr);
    EXPECT_EQ(gf_find_arr(g, "name", GGUF_TYPE_STRING), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[GGUF] WARNING: key 'general.architecture' is u32, expected str; ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[GGUF] WARNING: key 'flag' is i32, expected bool; ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[GGUF] WARNING: key 'tokens' is an array of i32, expected an array of str; ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[GGUF] WARNING: key 'words' is an array of str, expected str; ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[GGUF] WARNING: key 'name' is str, expected an array of str; ignored\n"), std::string::npos) << log;

    // Right types read as usual, and an absent key is silent.
    testing::internal::CaptureStderr();
    EXPECT_STREQ(gf_get_str(g, "name"), "melvane-dit");
    uint32_t n_layer = 0;
    EXPECT_TRUE(gf_get_u32(g, "n_layer", &n_layer));
    EXPECT_EQ(n_layer, 24u);
    EXPECT_TRUE(gf_get_bool(g, "real_flag", &flag));
    EXPECT_TRUE(flag);
    float eps = 0;
    EXPECT_TRUE(gf_get_f32(g, "eps", &eps));
    EXPECT_FLOAT_EQ(eps, 1e-6f);
    int32_t i32 = 0;
    // The earlier refusal as bool doesn't spoil the key, and it still reads under its real type.
    EXPECT_TRUE(gf_get_i32(g, "flag", &i32));
    int64_t words_id = gf_find_arr(g, "words", GGUF_TYPE_STRING);
    // Must be fatal, because a negative id would go straight into gguf_get_arr_str.
    ASSERT_GE(words_id, 0);
    EXPECT_STREQ(gguf_get_arr_str(g, words_id, 1), "b");
    EXPECT_EQ(gf_get_str(g, "absent"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    gf_close(&f);
}

TEST(GraphArena, InitAndFree) {
    GraphArena arena = {};
    ASSERT_TRUE(graph_arena_init(&arena, 16384));
    // Room for the graph's own structure without gradients, plus one tensor header for each of the
    // 16384 nodes.
    EXPECT_EQ(arena.size_bytes, ggml_graph_overhead_custom(16384, false) + 16384 * ggml_tensor_overhead());
    ggml_cgraph * gf = ggml_new_graph_custom(arena.ctx, 16384, false);
    EXPECT_NE(gf, nullptr);
    graph_arena_free(&arena);
    // A second free must do nothing, so cleanup paths may overlap.
    graph_arena_free(&arena);
    EXPECT_EQ(arena.ctx, nullptr);
}

// Large enough for the threaded copy into host memory.
TEST_F(Weights, SlowLargeUploadMatchesFile) {
    TestModel * tm = tm_new(8);
    // 4096 * 6000 * 2 is 49,152,000 bytes and big.b adds 24,576,000, so the fused tensor holds
    // about 73.7 MB and its second part starts far from the beginning.
    tm_tensor(tm, "big.a", GGML_TYPE_F16, {4096, 6000});
    tm_tensor(tm, "big.b", GGML_TYPE_F16, {4096, 3000});
    tm_tensor(tm, "small", GGML_TYPE_F32, {100});
    std::string path = tm_cached(tm, "gw-large.gguf");
    tm_free(tm);
    ASSERT_FALSE(path.empty());
    std::string log;
    ASSERT_TRUE(open_quiet(&f_, path, &log));
    wctx_init(&w_, 3);
    ggml_tensor * ab = gf_load_fused_pair(&w_, &f_, "big.a", "big.b");
    // A small tensor queued behind the large ones checks that it lands correctly in the same
    // upload.
    ggml_tensor * small = gf_load_tensor(&w_, &f_, "small");
    ASSERT_NE(ab, nullptr);
    std::vector<uint8_t> expect = stored_bytes("big.a"), b = stored_bytes("big.b");
    expect.insert(expect.end(), b.begin(), b.end());
    std::vector<uint8_t> expect_small = stored_bytes("small");
    ASSERT_TRUE(wctx_upload(&w_, cpu_));
    gf_close(&f_);
    EXPECT_TRUE(read_back(ab) == expect);
    EXPECT_EQ(read_back(small), expect_small);
}

// The uploaded weights alone carry the network: compute with the fused
// projection after the file is closed and compare with the stored parts.
TEST_F(Weights, ComputesAfterClose) {
    TestModel * tm = tm_new(9);
    tm_tensor(tm, "a", GGML_TYPE_F32, {16, 8});
    tm_tensor(tm, "b", GGML_TYPE_F32, {16, 4});
    tm_tensor(tm, "x", GGML_TYPE_F32, {16});
    std::string path = write_model(tm, "gw-compute.gguf");
    std::string log;
    ASSERT_TRUE(open_quiet(&f_, path, &log));
    wctx_init(&w_, 2);
    ggml_tensor * ab = gf_load_fused_pair(&w_, &f_, "a", "b");
    ggml_tensor * x = gf_load_tensor(&w_, &f_, "x");
    ASSERT_NE(ab, nullptr);
    ASSERT_TRUE(wctx_upload(&w_, cpu_));
    gf_close(&f_);

    GraphArena arena = {};
    ASSERT_TRUE(graph_arena_init(&arena, 16));
    // Takes the dot product of x with each row of ab, giving 8 + 4 = 12 values, the rows of a
    // first.
    ggml_tensor * y = ggml_mul_mat(arena.ctx, ab, x);
    ggml_cgraph * gf = ggml_new_graph_custom(arena.ctx, 16, false);
    ggml_build_forward_expand(gf, y);
    // The allocator finds memory for the result y. The weights already have theirs from the upload
    // and are left where they are.
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    ASSERT_EQ(ggml_backend_graph_compute(cpu_, gf), GGML_STATUS_SUCCESS);
    std::vector<float> got(12);
    ggml_backend_tensor_get(y, got.data(), 0, sizeof(float) * got.size());

    std::vector<float> va = tm_values(tm, "a"), vb = tm_values(tm, "b"), vx = tm_values(tm, "x");
    for (int r = 0; r < 12; r++) {
        // Picks the unfused row behind output r. For r = 9 that is row 1 of b, starting at vb[16],
        // so swapped parts would show up as wrong sums.
        const float * row = r < 8 ? &va[r * 16] : &vb[(r - 8) * 16];
        double want = 0;
        for (int c = 0; c < 16; c++) {
            want += (double) row[c] * vx[c];
        }
        // The reference sums in double while the tensors are F32, so the comparison allows for
        // rounding.
        EXPECT_NEAR(got[r], want, 1e-4) << r;
    }
    ggml_gallocr_free(galloc);
    graph_arena_free(&arena);
    tm_free(tm);
}
