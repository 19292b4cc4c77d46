/*
 * Compares the text encoder's hidden states with a reference that reads the same weight file.
 * Models are generated with a small vocabulary, loaded into a TextEncoder, switched to an
 * attention path and run through forward. Most tests share a three-layer fixture, and the last one
 * repeats the comparison at full size. Other tests check causality, the effect of position and the
 * clean-up after a failed load.
 */
#include "models/text-enc.h"
#include "ref-qwen3.h"
#include "test_text_enc_paths.h"
#include "testmodel-qwen3.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Four heads of 32 make the queries 128 wide while hidden is 64, so code that derives the head
// size as hidden / n_head = 16 would not match. Two key/value heads serve four query heads, which
// exercises the sharing between them. Fields not set here keep their full-size values.
static Qwen3Config tiny() {
    Qwen3Config c = text_enc_config();
    c.hidden = 64;
    c.ffn = 96;
    c.n_head = 4;
    c.n_kv_head = 2;
    c.head_dim = 32;
    c.n_layer = 3;
    return c;
}

// The seed is fixed, so equal arguments describe equal weights. A non-null skip names one tensor
// to leave out, and such a model needs a file name of its own.
static std::string write_model(const char * file, const Qwen3Config & c, ggml_type type, int vocab,
                               const char * skip = nullptr) {
    TestModel * tm = tm_new(11);
    tm_text_enc(tm, c, vocab, qwen3_types(type), skip);
    std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

// Returns one row of hidden floats per token, in token order: 9 ids on the tiny model give 9 * 64
// = 576 floats. The size comes from enc.config, so the encoder must be loaded first.
static std::vector<float> forward(TextEncoder & enc, const std::vector<int32_t> & ids) {
    std::vector<float> out(ids.size() * enc.config.hidden);
    text_enc_forward(&enc, ids.data(), (int) ids.size(), out.data());
    return out;
}

// Each test gets a newly loaded encoder, so a path chosen in one does not carry over to the next.
// TearDown also runs when the load assertion in SetUp fails.
class TextEncoderTiny : public testing::Test {
protected:
    void SetUp() override {
        path = write_model("text-enc-tiny.gguf", tiny(), GGML_TYPE_F16, 40);
        ASSERT_TRUE(text_enc_load_config(&enc, path.c_str(), tiny()));
        // SameIdAtOtherPositions picks no path itself and runs with this setting.
        enc.use_fa = false;
    }
    void TearDown() override { text_enc_free(&enc); }
    std::string path;
    TextEncoder enc{};
};

TEST_F(TextEncoderTiny, MatchesReference) {
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    // One token (open mask row) and a longer causal sequence.
    for (const std::vector<int32_t> & ids : {std::vector<int32_t>{7}, std::vector<int32_t>{1, 2, 3, 39, 0, 5, 5, 9, 12}}) {
        // One reference result serves all paths, since the path must not change the output. The
        // longer sequence includes 0 and 39, the first and last ids of the 40-entry vocabulary.
        const std::vector<float> want = ref_text_enc_forward(f, tiny(), ids);
        for (auto & path : k_text_enc_paths) {
            text_enc_use_path(enc, path.attn);
            const std::vector<float> got = forward(enc, ids);
            EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), k_tol_f16) << ids.size() << " tokens, " << path.name;
        }
    }
    ref_close(&f);
}

// A token may depend only on itself and those before it, so the first k rows of the full run must
// match a run on k tokens alone. A mask that let later tokens through would break this.
TEST_F(TextEncoderTiny, CausalPrefixInvariance) {
    const std::vector<int32_t> ids = {4, 8, 15, 16, 23, 42 % 40, 1, 2, 3, 5, 8, 13};
    for (auto & path : k_text_enc_paths) {
        text_enc_use_path(enc, path.attn);
        const std::vector<float> full = forward(enc, ids);
        for (int k : {1, 5, 11}) {
            const std::vector<float> prefix = forward(enc, std::vector<int32_t>(ids.begin(), ids.begin() + k));
            // The length is that of the prefix: k=5 compares 5 * 64 = 320 of the 768 floats in
            // full.
            EXPECT_LT(ref_rel_err(full.data(), prefix.data(), prefix.size()), k_tol_f16) << "k=" << k << " " << path.name;
        }
    }
}

// Id 6 at positions 0, 2 and 3: one embedding row, three hidden states (a
// sequence of one id only would give equal rows, as every V is the same).
TEST_F(TextEncoderTiny, SameIdAtOtherPositions) {
    const std::vector<int32_t> ids = {6, 2, 6, 6};
    const int H = enc.config.hidden;
    const std::vector<float> hidden = forward(enc, ids);
    std::vector<float> embed(ids.size() * H);
    text_enc_embed(&enc, ids.data(), (int) ids.size(), embed.data());
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    const std::vector<float> table = ref_tensor(f, "embed_tokens.weight");
    ref_close(&f);
    for (int t : {0, 2, 3}) {
        for (int i = 0; i < H; i++) {
            // Row 6 of the table starts at float 6 * 64 = 384. The match is exact because a lookup
            // does no arithmetic.
            ASSERT_EQ(embed[t * H + i], table[6 * H + i]);
        }
    }
    EXPECT_GT(ref_rel_err(&hidden[2 * H], &hidden[0], H), 1e-3);
    EXPECT_GT(ref_rel_err(&hidden[3 * H], &hidden[2 * H], H), 1e-3);
}

TEST(TextEncoder, MissingLastDownProjectionFailsTheLoad) {
    const std::string path = write_model("text-enc-no-down.gguf", tiny(), GGML_TYPE_F16, 40, "layers.2.mlp.down_proj.weight");
    // Taken before the load, so the last check shows whether a failed load followed by
    // text_enc_free gives back every backend reference it took.
    const int refs = backend_ref_count();
    TextEncoder enc{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(text_enc_load_config(&enc, path.c_str(), tiny()));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[GGUF] FATAL: tensor 'layers.2.mlp.down_proj.weight' not found\n"), std::string::npos) << out;
    text_enc_free(&enc);
    EXPECT_EQ(backend_ref_count(), refs);
}

// The real configuration, random weights: F16 and Q8_0 against the reference.
TEST(TextEncoderSlow, FullSizeMatchesReference) {
    const std::vector<int32_t> ids = {0, 511, 77, 300, 77, 12, 400, 1};
    const struct { const char * file; ggml_type type; double tol; } cases[] = {
        {"text-enc-full-f16.gguf", GGML_TYPE_F16, k_tol_f16_deep},
        {"text-enc-full-q8_0.gguf", GGML_TYPE_Q8_0, k_tol_q8_0_deep},
    };
    for (auto & tc : cases) {
        SCOPED_TRACE(tc.file);
        // Only the vocabulary is cut down, to 512 entries, so every id above must stay below 512.
        const std::string path = write_model(tc.file, text_enc_config(), tc.type, 512);
        TextEncoder enc{};
        ASSERT_TRUE(text_enc_load(&enc, path.c_str()));
        RefFile f;
        ASSERT_TRUE(ref_open(&f, path.c_str()));
        const std::vector<float> want = ref_text_enc_forward(f, text_enc_config(), ids);
        ref_close(&f);
        for (auto & path : k_text_enc_paths) {
            text_enc_use_path(enc, path.attn);
            const std::vector<float> got = forward(enc, ids);
            EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), tc.tol) << path.name;
        }
        text_enc_free(&enc);
    }
}
