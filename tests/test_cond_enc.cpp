/*
 * Runs the condition encoder on small generated models and compares its output with a separate
 * reference that reads the same file. Each test writes a GGUF through write_model, loads it into a
 * CondEncoder with the configurations it was written with, feeds seeded noise through run and
 * checks the result in rows of H floats. The output is packed as lyric rows, then one timbre row
 * when frames are given, then caption rows, and the index arithmetic below depends on that order.
 * Model file names are shared between tests, so a name must stand for one set of write_model
 * arguments.
 */
#include "models/cond-enc.h"
#include "ref-qwen3.h"
#include "testmodel-qwen3.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// Starts from the full lyric configuration, so what is not overridden keeps its full-size value.
// Four heads of 32 give 128 attention values for a hidden width of 64, and two key/value heads
// serve four query heads. The writer, the loader and the reference must all be given the same
// result of this function.
static Qwen3Config tiny(int n_layer) {
    Qwen3Config c = cond_enc_lyric_config();
    c.hidden = 64;
    c.ffn = 96;
    c.n_head = 4;
    c.n_kv_head = 2;
    c.head_dim = 32;
    c.n_layer = n_layer;
    return c;
}

// Row widths of the inputs: caption and lyric rows hold k_text floats, timbre frames k_latent. The
// full-size test passes 1024 and 64 to write_model instead.
static const int k_text = 32, k_latent = 32;

static std::string write_model(const char * file, const Qwen3Config & lc, const Qwen3Config & tc, bool special,
                               bool null_cond, int text = k_text, int latent = k_latent) {
    // The seed is fixed, so the weights depend on the shapes asked for and not on the test that
    // happens to write the file first.
    TestModel * tm = tm_new(23);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
    tm_cond_enc(tm, lc, tc, text, latent, special, null_cond, qwen3_types(GGML_TYPE_F16));
    std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

// Gives n values between -1 and 1 that are the same on each call with the same seed. The inputs of
// one test use different seeds, so rows taken from the wrong input would show up as an error.
static std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = u(rng);
    return v;
}

static std::vector<float> run(CondEncoder & ce, const std::vector<float> & caption, int S,
                              const std::vector<float> & lyric, int L, const std::vector<float> & timbre, int T,
                              int * rows) {
    std::vector<float> out;
    // The frame count decides whether timbre takes part: with T = 0 a null pointer is passed even
    // if the vector is full, which lets callers hand over either {} or their usual timbre data.
    cond_enc_forward(&ce, caption.data(), S, lyric.data(), L, T > 0 ? timbre.data() : nullptr, T, out, rows);
    return out;
}

TEST(CondEncoder, SequenceMatchesReference) {
    // H has to equal the hidden width set by tiny, because it is the stride from one output row to
    // the next.
    const int S = 5, L = 7, T = 6, H = 64;
    const std::vector<float> caption = noise(S * k_text, 1), lyric = noise(L * k_text, 2), timbre = noise(T * k_latent, 3);
    for (bool special : {true, false}) {
        const std::string path = write_model(special ? "cond-enc-cls.gguf" : "cond-enc-plain.gguf", tiny(2), tiny(2),
                                             special, true);
        CondEncoder ce{};
        ASSERT_TRUE(cond_enc_load_config(&ce, path.c_str(), tiny(2), tiny(2)));
        EXPECT_EQ(ce.has_special, special);
        RefFile f;
        ASSERT_TRUE(ref_open(&f, path.c_str()));
        // The second round keeps the timbre vector and drops only the frame count, so it covers
        // the sequence without a timbre row: 7 + 5 = 12 rows instead of 13.
        for (int t : {T, 0}) {
            SCOPED_TRACE(testing::Message() << "special=" << special << " timbre frames=" << t);
            const std::vector<float> want = ref_cond_enc(f, tiny(2), tiny(2), caption, S, lyric, L, timbre, t, special);
            // Both attention paths run on the same loaded weights and are held to one reference
            // result, which is computed outside this loop.
            for (bool fa : {false, true}) {
                ce.use_fa = fa;
                int rows = 0;
                // The capture spans a single forward call, so the log checks below cannot be met
                // by a line from an earlier round.
                testing::internal::CaptureStderr();
                const std::vector<float> got = run(ce, caption, S, lyric, L, timbre, t, &rows);
                const std::string log = testing::internal::GetCapturedStderr();
                // lyric rows, then the timbre token when given, then caption rows
                ASSERT_EQ(rows, L + (t ? 1 : 0) + S);
                // The sizes are asserted before the row loop because that loop forms pointers from
                // rows; with a shorter result it would read past the end.
                ASSERT_EQ(got.size(), (size_t) rows * H);
                ASSERT_EQ(want.size(), got.size());
                // The error is taken row by row. Over the whole output, one wrong timbre row among
                // 13 could be hidden by twelve good ones.
                for (int r = 0; r < rows; r++)
                    EXPECT_LT(ref_rel_err(&got[r * H], &want[r * H], H), k_tol_f16) << "row " << r << " fa=" << fa;
                // The mask line must appear when timbre frames are given and must be absent
                // otherwise, so this compares two truth values instead of just searching for the
                // text.
                EXPECT_EQ(log.find("Timbre sliding mask") != std::string::npos, t > 0) << log;
                if (t > 0) {
                    // Adding the bool counts the special token as one more position: 6 frames give
                    // "7x7, window=128 (CLS)" with it and "6x6, window=128" without.
                    const std::string line = "[CondEnc] Timbre sliding mask: " + std::to_string(t + special) + "x" +
                                             std::to_string(t + special) + ", window=128" + (special ? " (CLS)" : "");
                    EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
                }
                const std::string packed = "[Encode] Packed: lyric=7 + timbre=" + std::to_string(t ? 1 : 0) +
                                           " + text=5 = " + std::to_string(rows) + " tokens\n";
                EXPECT_NE(log.find(packed), std::string::npos) << log;
            }
        }
        ref_close(&f);
        cond_enc_free(&ce);
    }
}

// Masked layers: tokens 128 apart see each other, 129 apart do not; the
// unmasked odd layer lets everything through again.
TEST(CondEncoder, SlidingWindowReach) {
    // With 300 lyric tokens the query at 150 has keys on either side at distances of both 128 and
    // 129, and the two end tokens can be tested against the far end.
    const int S = 1, L = 300, H = 64;
    const std::vector<float> caption = noise(S * k_text, 4), base = noise(L * k_text, 5);
    // Only the lyric stack differs between the two files. The timbre stack keeps one layer and
    // receives no frames in this test.
    const std::string path1 = write_model("cond-enc-1layer.gguf", tiny(1), tiny(1), true, true);
    const std::string path2 = write_model("cond-enc-2layer.gguf", tiny(2), tiny(1), true, true);
    // Each pair sits on one side of the window's edge: 299 - 171 and 150 - 22 are 128 and must be
    // seen, 299 - 170 and 279 - 150 are 129 and must not. With two layers the distances 129 and
    // 299 become visible through the unmasked second layer.
    const struct { const std::string * path; int layers; int query, key; bool sees; } cases[] = {
        {&path1, 1, 0, 128, true},    {&path1, 1, 0, 129, false},  {&path1, 1, 299, 171, true},
        {&path1, 1, 299, 170, false}, {&path1, 1, 150, 22, true},  {&path1, 1, 150, 279, false},
        {&path2, 2, 0, 129, true},    {&path2, 2, 0, 299, true},
    };
    for (auto & tc : cases) {
        CondEncoder ce{};
        ASSERT_TRUE(cond_enc_load_config(&ce, tc.path->c_str(), tiny(tc.layers), tiny(1)));
        for (bool fa : {false, true}) {
            SCOPED_TRACE(testing::Message() << tc.layers << " layers, query " << tc.query << ", key " << tc.key
                                            << ", fa=" << fa);
            ce.use_fa = fa;
            int rows;
            // The baseline is computed again for each attention path, so that the difference below
            // comes from the changed token and not from the path.
            const std::vector<float> a = run(ce, caption, S, base, L, {}, 0, &rows);
            std::vector<float> lyric = base;
            // Shifts all values of a single lyric token. The query is a different token, so its
            // row can change only through attention.
            for (int i = 0; i < k_text; i++) lyric[tc.key * k_text + i] += 1.0f;
            const std::vector<float> b = run(ce, caption, S, lyric, L, {}, 0, &rows);
            const double d = ref_rel_err(&b[tc.query * H], &a[tc.query * H], H);
            // The two bounds lie a factor of 100 apart: a visible key must move the row by more
            // than 1e-4, a hidden one by less than 1e-6, which leaves room for rounding noise.
            if (tc.sees) EXPECT_GT(d, 1e-4);
            else EXPECT_LT(d, 1e-6);
        }
        cond_enc_free(&ce);
    }

    // Across the window edge the result is still the reference's.
    CondEncoder ce{};
    ASSERT_TRUE(cond_enc_load_config(&ce, path2.c_str(), tiny(2), tiny(1)));
    ce.use_fa = false;
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path2.c_str()));
    // Only the first 140 rows of base are used. That is still longer than the reach of 128, so in
    // the masked layer token 0 cannot see tokens 129 to 139.
    const int L2 = 140;
    const std::vector<float> want = ref_cond_enc(f, tiny(2), tiny(1), caption, S, base, L2, {}, 0, true);
    ref_close(&f);
    int rows;
    const std::vector<float> got = run(ce, caption, S, base, L2, {}, 0, &rows);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), k_tol_f16);
    cond_enc_free(&ce);
}

// A DiT file without a null-condition embedding still gives a working encoder.
TEST(CondEncoder, LoadsWithoutNullCondition) {
    const std::string path = write_model("cond-enc-no-null.gguf", tiny(2), tiny(2), false, false);
    CondEncoder ce{};
    ASSERT_TRUE(cond_enc_load_config(&ce, path.c_str(), tiny(2), tiny(2)));
    EXPECT_EQ(ce.null_condition_emb, nullptr);
    const std::vector<float> caption = noise(2 * k_text, 6), lyric = noise(3 * k_text, 7);
    int rows = 0;
    const std::vector<float> out = run(ce, caption, 2, lyric, 3, {}, 0, &rows);
    EXPECT_EQ(rows, 5);
    // The same record is loaded a second time below, so what the first load holds has to be
    // released before that.
    cond_enc_free(&ce);

    const std::string with = write_model("cond-enc-cls.gguf", tiny(2), tiny(2), true, true);
    ASSERT_TRUE(cond_enc_load_config(&ce, with.c_str(), tiny(2), tiny(2)));
    EXPECT_NE(ce.null_condition_emb, nullptr);
    cond_enc_free(&ce);
}

TEST(CondEncoderSlow, FullSizeMatchesReference) {
    // These sizes must agree with the file: H is the lyric configuration's hidden width, and the
    // 1024 and 64 used for the inputs are the widths given to write_model. cond_enc_load takes no
    // configurations, so the model has to be written with the full ones.
    const int S = 5, L = 6, T = 4, H = 2048;
    const Qwen3Config lc = cond_enc_lyric_config(), tc = cond_enc_timbre_config();
    const std::string path = write_model("cond-enc-full-f16.gguf", lc, tc, true, true, 1024, 64);
    const std::vector<float> caption = noise(S * 1024, 8), lyric = noise(L * 1024, 9), timbre = noise(T * 64, 10);
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    const std::vector<float> want = ref_cond_enc(f, lc, tc, caption, S, lyric, L, timbre, T, true);
    ref_close(&f);
    CondEncoder ce{};
    ASSERT_TRUE(cond_enc_load(&ce, path.c_str()));
    for (bool fa : {false, true}) {
        ce.use_fa = fa;
        int rows = 0;
        const std::vector<float> got = run(ce, caption, S, lyric, L, timbre, T, &rows);
        ASSERT_EQ(rows, L + 1 + S);
        for (int r = 0; r < rows; r++) EXPECT_LT(ref_rel_err(&got[r * H], &want[r * H], H), k_tol_f16_deep) << "row " << r;
    }
    cond_enc_free(&ce);
}

// clamp_fp16 limits the encoders' residual streams to ±65504 before their
// final norms; the caption projection and ordinary values are untouched.
TEST(CondEncoder, ClampOnlyWhenSet) {
    const int S = 2, L = 4, T = 3, H = 64;
    const std::string path = write_model("cond-enc-cls.gguf", tiny(2), tiny(2), true, true);
    CondEncoder ce{};
    ASSERT_TRUE(cond_enc_load_config(&ce, path.c_str(), tiny(2), tiny(2)));
    const std::vector<float> caption = noise(S * k_text, 11), timbre = noise(T * k_latent, 12);
    std::vector<float> lyric = noise(L * k_text, 13);
    std::vector<float> huge = lyric;
    // Noise of at most 1 in magnitude becomes at most 60000, below the F16 limit of 65504, so no
    // input turns into infinity before it reaches the encoder.
    for (float & v : huge) v *= 6e4f;   // still finite as F16 inputs of the embedding products
    std::vector<float> plain[2], big[2], loud_timbre[2];
    std::vector<float> timbre_big = timbre;
    for (float & v : timbre_big) v *= 6e4f;
    int rows;
    // Index 0 holds the results without the clamp and index 1 those with it, all from the same
    // loaded model.
    for (int clamp = 0; clamp < 2; clamp++) {
        ce.clamp_fp16 = clamp;
        plain[clamp] = run(ce, caption, S, lyric, L, timbre, T, &rows);
        big[clamp] = run(ce, caption, S, huge, L, timbre, T, &rows);
        loud_timbre[clamp] = run(ce, caption, S, lyric, L, timbre_big, T, &rows);
    }
    // Exact equality is meant: for values inside the limits the clamp must return its input bit
    // for bit.
    EXPECT_EQ(plain[0], plain[1]);
    // Compares just the first L rows, where the huge lyric ends up. A difference above 1e-2 shows
    // that the clamp did take effect there.
    EXPECT_GT(ref_rel_err(big[1].data(), big[0].data(), (size_t) L * H), 1e-2);   // lyric rows
    // The special token's own stream stays small; its row barely moves.
    EXPECT_LT(ref_rel_err(&loud_timbre[1][L * H], &loud_timbre[0][L * H], H), 1e-2);
    // caption rows never pass a clamp
    EXPECT_EQ(std::vector<float>(big[0].begin() + (L + 1) * H, big[0].end()),
              std::vector<float>(big[1].begin() + (L + 1) * H, big[1].end()));
    cond_enc_free(&ce);

    // Without a special token the timbre row is the first frame's own stream.
    const std::string plain_path = write_model("cond-enc-plain.gguf", tiny(2), tiny(2), false, true);
    ASSERT_TRUE(cond_enc_load_config(&ce, plain_path.c_str(), tiny(2), tiny(2)));
    for (int clamp = 0; clamp < 2; clamp++) {
        ce.clamp_fp16 = clamp;
        // Overwrites the results of the first model, so the comparison below concerns only the
        // model without a special token. Row L is again the timbre row, after the four lyric rows.
        loud_timbre[clamp] = run(ce, caption, S, lyric, L, timbre_big, T, &rows);
    }
    EXPECT_GT(ref_rel_err(&loud_timbre[1][L * H], &loud_timbre[0][L * H], H), 1e-2);
    cond_enc_free(&ce);
}
