/*
 * Tests the quantiser arithmetic on its own, then the tokenizer and detokenizer networks against a
 * reference implementation reading the same model file. Five latent frames form a group, a group
 * is projected to six values, and those become the digits of one code below 64000; detokenizing
 * turns a code back into five frames. The networks run in F16, so codes may differ near a level
 * boundary and frames are compared by relative error. Small models cover the common cases with
 * use_fa off and on, and a full-size run has its own suite.
 */
#include "models/fsq.h"
#include "ref-qwen3.h"
#include "testmodel-qwen3.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

// Narrows the real configuration and keeps its other fields, such as the layer count. The heads
// span 4 * 32 = 128, wider than hidden, so code that derives the head size from hidden would fail.
static Qwen3Config tiny() {
    Qwen3Config c = fsq_config();
    c.hidden = 64;
    c.ffn = 96;
    c.n_head = 4;
    c.n_kv_head = 2;
    c.head_dim = 32;
    return c;
}

// Floats per latent frame; a group of five frames has 320.
static const int k_latent = 64;

// Several tests use the name fsq-tiny.gguf and pass the same config and type, so it does not
// matter which of them creates the file.
static std::string write_model(const char * file, const Qwen3Config & c, ggml_type type) {
    TestModel * tm = tm_new(31);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
    tm_fsq(tm, c, k_latent, qwen3_types(type));
    std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

// Fixed seeds make the inputs repeat from run to run, and different seeds keep latents and padding
// distinct.
static std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    std::vector<float> v(n);
    for (auto & x : v) x = u(rng);
    return v;
}

TEST(Fsq, CodeArithmetic) {
    const float zeros[6] = {0, 0, 0, 0, 0, 0};
    // Zero lies in the middle of the range: (0 + 1) * 7 / 2 + 0.5 = 4 for eight levels, and (0 +
    // 1) * 4 / 2 + 0.5 = 2.5, cut to 2, for five.
    EXPECT_EQ(fsq_quantize(zeros), 4 + 32 + 256 + 1024 + 5120 + 25600);   // digits 4,4,4,2,2,2
    // Large enough to saturate tanh, yet finite.
    const float big = 1e30f;
    const float lows[6] = {-big, -big, -big, -big, -big, -big}, highs[6] = {big, big, big, big, big, big};
    EXPECT_EQ(fsq_quantize(lows), 0);
    // The levels multiply to 8 * 8 * 8 * 5 * 5 * 5 = 64000, so the top code is one less.
    EXPECT_EQ(fsq_quantize(highs), 63999);
    const float mixed[6] = {big, -big, 0, big, -big, 0};   // digits 7, 0, 4, 4, 0, 2
    EXPECT_EQ(fsq_quantize(mixed), 7 + 64 * 4 + 512 * 4 + 12800 * 2);

    // A digit d of n levels becomes d / ((n - 1) / 2) - 1. Code 32036, the one for zero input,
    // therefore gives 4 / 3.5 - 1, about 0.143, in the eight-level digits and exactly 0 in the
    // others.
    const struct { int code; float want[6]; } cases[] = {
        {0, {-1, -1, -1, -1, -1, -1}},
        {63999, {1, 1, 1, 1, 1, 1}},
        {64000, {-1, -1, -1, -1, -1, -1}},                       // wraps to 0
        {32036, {4 / 3.5f - 1, 4 / 3.5f - 1, 4 / 3.5f - 1, 0, 0, 0}},
        {7 + 8 * 3 + 2560 * 1, {1, 3 / 3.5f - 1, -1, -1, -0.5f, -1}},
    };
    for (auto & tc : cases) {
        float z[6];
        fsq_dequantize(tc.code, z);
        for (int k = 0; k < 6; k++) EXPECT_FLOAT_EQ(z[k], tc.want[k]) << "code " << tc.code << " digit " << k;
    }
    // Every code survives dequantise -> quantise through atanh.
    for (int code = 0; code < 64000; code += 37) {
        // The step of 37 samples 1730 codes spread over the range.
        float z[6];
        fsq_dequantize(code, z);
        // The end levels are -1 and 1, where atanh is infinite. Clamped to 0.999 the value still
        // rounds to the end: 1.999 * 3.5 + 0.5 is about 7.5, digit 7.
        for (float & v : z) v = atanhf(std::max(-0.999f, std::min(0.999f, v)));
        EXPECT_EQ(fsq_quantize(z), code);
    }
}

// A code from ggml may differ from the reference's only in digits whose
// projected value lies on a level boundary within the F16 tolerance, and
// there by one level; every other digit must be the reference's.
static void expect_codes_match(const RefFile & f, const Qwen3Config & c, const std::vector<float> & frames,
                               const std::vector<int> & codes, double tol) {
    // Each place is the product of the levels before it, so code / place % levels gives one digit:
    // 2591 has 2591 / 2560 % 5 = 1 in the fifth.
    static const int levels[6] = {8, 8, 8, 5, 5, 5};
    static const int place[6] = {1, 8, 64, 512, 2560, 12800};
    for (size_t g = 0; g < codes.size(); g++) {
        // Range is checked first, since the digit arithmetic would hide a code that is negative or
        // too large.
        ASSERT_GE(codes[g], 0) << "group " << g;
        ASSERT_LT(codes[g], 64000) << "group " << g;
        const std::vector<double> z = ref_fsq_project(f, c, &frames[g * 5 * k_latent]);
        float zf[6];
        for (int k = 0; k < 6; k++) zf[k] = (float) z[k];
        const int want = fsq_quantize(zf);
        for (int k = 0; k < 6; k++) {
            const int got_digit = codes[g] / place[k] % levels[k], want_digit = want / place[k] % levels[k];
            if (got_digit == want_digit) continue;
            // Scales the projected value to 0 .. levels - 1 and adds a half, so that digits change
            // at whole numbers. A value of 0 with eight levels gives 4.0, right on the border of
            // digits 3 and 4, where either is accepted; with five levels it gives 2.5, as far from
            // a border as possible.
            const double pos = (std::tanh(z[k]) + 1) * (levels[k] - 1) * 0.5 + 0.5;
            EXPECT_LT(std::fabs(pos - std::round(pos)), tol) << "group " << g << " digit " << k;
            EXPECT_EQ(std::abs(got_digit - want_digit), 1) << "group " << g << " digit " << k;
        }
    }
}

TEST(Fsq, TokenizeMatchesReferenceAndPads) {
    const std::string path = write_model("fsq-tiny.gguf", tiny(), GGML_TYPE_F16);
    FsqTokenizer tok{};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fsq_tok_load_config(&tok, path.c_str(), tiny()));
    const std::string load_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(load_log.find("[Tok] Loaded: 2 layers, H=64, pool_window=5\n"), std::string::npos) << load_log;
    EXPECT_EQ(load_log.find("[Qwen3]"), std::string::npos) << load_log;   // layers load silently
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    // Four pad frames are the most a last group can need, as it holds at least one real frame.
    const std::vector<float> latents = noise(15 * k_latent, 1), pad = noise(4 * k_latent, 2);

    for (bool fa : {false, true}) {
        SCOPED_TRACE(testing::Message() << "fa=" << fa);
        // The flag is switched on the loaded tokenizer, so both passes use the same weights.
        tok.use_fa = fa;
        // 12 frames: the last group takes the first 3 pad frames.
        std::vector<int> codes12(3, -1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fsq_tokenize(&tok, latents.data(), 12, codes12.data(), pad.data()), 3);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[Tok] Tokenized: 12 frames -> 3 codes (0.6s @ 5Hz)\n"),
                  std::string::npos);
        // Builds the padded input by hand: 12 real frames and 3 pad frames make 15, which must
        // give the same codes as letting the tokenizer pad.
        std::vector<float> padded(latents.begin(), latents.begin() + 12 * k_latent);
        padded.insert(padded.end(), pad.begin(), pad.begin() + 3 * k_latent);
        std::vector<int> codes15(3, -1);
        EXPECT_EQ(fsq_tokenize(&tok, padded.data(), 15, codes15.data(), pad.data()), 3);
        EXPECT_EQ(codes12, codes15);
        expect_codes_match(f, tiny(), padded, codes12, 0.02);

        // A whole number of groups reads no pad frame.
        std::vector<int> a(3), b(3);
        // Two different pads with equal results show that the padding has no influence on 15
        // frames.
        const std::vector<float> other_pad = noise(4 * k_latent, 3);
        fsq_tokenize(&tok, latents.data(), 15, a.data(), pad.data());
        fsq_tokenize(&tok, latents.data(), 15, b.data(), other_pad.data());
        EXPECT_EQ(a, b);
        expect_codes_match(f, tiny(), latents, a, 0.02);
    }
    ref_close(&f);
    fsq_tok_free(&tok);
}

TEST(Fsq, DetokenizeMatchesReference) {
    const std::string path = write_model("fsq-tiny.gguf", tiny(), GGML_TYPE_F16);
    FsqDetokenizer det{};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fsq_detok_load_config(&det, path.c_str(), tiny()));
    const std::string load_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(load_log.find("[Load] Detokenizer: FSQ(6->2048) + 2L encoder(S=5, 2048->64)\n"), std::string::npos) << load_log;
    EXPECT_EQ(load_log.find("[Qwen3]"), std::string::npos) << load_log;
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    // The lowest code, the highest, the one for zero input, an ordinary one, and one past the end
    // that must wrap.
    const std::vector<int> codes = {0, 63999, 32036, 12345, 64000};
    const int frame_floats = 5 * k_latent;
    for (bool fa : {false, true}) {
        det.use_fa = fa;
        std::vector<float> out(codes.size() * frame_floats);
        EXPECT_EQ(fsq_detokenize(&det, codes.data(), (int) codes.size(), out.data()), 25);
        for (size_t i = 0; i < codes.size(); i++) {
            // The reference starts from the six dequantised values, so fsq_dequantize is shared by
            // both sides and checked separately in CodeArithmetic.
            float z[6];
            fsq_dequantize(codes[i], z);
            const std::vector<float> want = ref_fsq_detok(f, tiny(), z);
            EXPECT_LT(ref_rel_err(&out[i * frame_floats], want.data(), frame_floats), k_tol_f16) << "code " << codes[i];
        }
        // 64000 wraps to 0.
        for (int i = 0; i < frame_floats; i++) ASSERT_EQ(out[4 * frame_floats + i], out[i]);
    }
    ref_close(&f);
    fsq_detok_free(&det);
}

TEST(FsqSlow, FullSizeMatchesReference) {
    const std::string path = write_model("fsq-full-f16.gguf", fsq_config(), GGML_TYPE_F16);
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    FsqTokenizer tok{};
    ASSERT_TRUE(fsq_tok_load(&tok, path.c_str()));
    // Ten frames are two whole groups, so the pad is passed but does not enter the codes.
    const std::vector<float> latents = noise(10 * k_latent, 4), pad = noise(4 * k_latent, 5);
    std::vector<int> codes(2);
    ASSERT_EQ(fsq_tokenize(&tok, latents.data(), 10, codes.data(), pad.data()), 2);
    // The boundary tolerance is 0.05 of a level here, against 0.02 for the small model.
    expect_codes_match(f, fsq_config(), latents, codes, 0.05);
    fsq_tok_free(&tok);

    FsqDetokenizer det{};
    ASSERT_TRUE(fsq_detok_load(&det, path.c_str()));
    std::vector<float> out(codes.size() * 5 * k_latent);
    // Feeds the tokenizer's own codes on, so the full-size pair runs from latents to codes to
    // frames.
    ASSERT_EQ(fsq_detokenize(&det, codes.data(), 2, out.data()), 10);
    for (int i = 0; i < 2; i++) {
        float z[6];
        fsq_dequantize(codes[i], z);
        const std::vector<float> want = ref_fsq_detok(f, fsq_config(), z);
        EXPECT_LT(ref_rel_err(&out[i * 5 * k_latent], want.data(), 5 * k_latent), k_tol_f16_deep);
    }
    ref_close(&f);
    fsq_detok_free(&det);
}

// Groups computed together (one chunk of 64 and a rest of 6) give what one
// group at a time gives: the block mask keeps groups apart.
TEST(Fsq, BatchedGroupsMatchSingleGroups) {
    const std::string path = write_model("fsq-tiny.gguf", tiny(), GGML_TYPE_F16);
    // Just over one chunk, so a second, partly filled one has to run too.
    const int n = FSQ_BATCH_GROUPS + 6;
    // Both ends of each chunk and a group inside each.
    const int k_probe[] = {0, 1, 30, FSQ_BATCH_GROUPS - 1, FSQ_BATCH_GROUPS, FSQ_BATCH_GROUPS + 2, n - 1};
    const std::vector<float> latents = noise((size_t) n * 5 * k_latent, 7);
    for (bool fa : {false, true}) {
        SCOPED_TRACE(testing::Message() << "fa=" << fa);
        FsqTokenizer tok{};
        ASSERT_TRUE(fsq_tok_load_config(&tok, path.c_str(), tiny()));
        tok.use_fa = fa;
        std::vector<int> all(n);
        // Whole groups need no padding, so the latents can stand in as the pad argument.
        ASSERT_EQ(fsq_tokenize(&tok, latents.data(), n * 5, all.data(), latents.data()), n);
        int differ = 0;
        for (int g : k_probe) {
            // -1 is no valid code, so a call that writes nothing counts as a difference.
            int one = -1;
            fsq_tokenize(&tok, &latents[(size_t) g * 5 * k_latent], 5, &one, latents.data());
            differ += all[g] != one;
        }
        EXPECT_LE(differ, 1);   // a value on a level boundary may round either way
        fsq_tok_free(&tok);

        FsqDetokenizer det{};
        ASSERT_TRUE(fsq_detok_load_config(&det, path.c_str(), tiny()));
        det.use_fa = fa;
        std::vector<float> frames_all((size_t) n * 5 * k_latent), frames_one(5 * k_latent);
        ASSERT_EQ(fsq_detokenize(&det, all.data(), n, frames_all.data()), 5 * n);
        // Both sides decode the codes in all, so a tokenizer mismatch tolerated above cannot
        // affect this comparison.
        for (int g : k_probe) {
            fsq_detokenize(&det, &all[g], 1, frames_one.data());
            // other product widths take other kernels: agreement to F16 rounding
            EXPECT_LT(ref_rel_err(&frames_all[(size_t) g * 5 * k_latent], frames_one.data(), 5 * k_latent), k_tol_f16)
                << "code " << g;
        }
        fsq_detok_free(&det);
    }
}
