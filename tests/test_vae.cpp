/*
 * Checks the VAE encoder and decoder on a generated model, first against a separate reference
 * computed in doubles and then against themselves. The fixture loads both networks once and shares
 * them between its tests, so the decoder's cached graph and output carry over from one call to the
 * next. The tiling tests decode or encode each window again on its own and demand bit-equal
 * samples. The remaining tests cover cancelling, refused arguments, stored tensor types and files
 * that do not load, with the backend reference count showing that nothing stays held.
 */
#include "models/vae.h"
#include "models/vae-tiles.h"

#include "backend.h"
#include "testmodel-vae.h"
#include "tolerances.h"
#include "vae-ref.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// A linear congruential generator that wraps at 32 bits, so a seed gives the same values
// everywhere. The upper 24 bits are scaled to the range from -1 up to but not including 1: seed 1
// becomes 1015568748, shifted 3967065, which gives about -0.527.
static std::vector<float> test_latents(int T, uint32_t seed) {
    std::vector<float> v((size_t) T * 64);
    for (float & x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = (float) (seed >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

// Interleaved stereo: two tones plus a little noise.
static std::vector<float> test_audio(int n, uint32_t seed) {
    std::vector<float> a((size_t) 2 * n);
    for (int t = 0; t < n; t++) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = (float) (seed >> 8) / 8388608.0f - 1.0f;
        // The noise enters the two channels with opposite signs and the tones differ, so swapped
        // or mixed channels would not go unnoticed.
        a[2 * t]     = 0.5f * sinf(0.031f * t) + 0.1f * noise;
        a[2 * t + 1] = 0.4f * sinf(0.017f * t + 1.0f) - 0.1f * noise;
    }
    return a;
}

// Root-mean-square difference relative to the reference's RMS.
static double rel_rms(const std::vector<double> & ref, const float * got, size_t n) {
    double e = 0, r = 0;
    for (size_t i = 0; i < n; i++) {
        e += (got[i] - ref[i]) * (got[i] - ref[i]);
        r += ref[i] * ref[i];
    }
    // Both sums run over the same n values, so the count cancels out. For a reference of 3, 4 and
    // a result of 3, 5 this is sqrt(1 / 25) = 0.2. A silent reference divides by 1 instead of 0
    // and leaves the absolute error.
    return std::sqrt(e / (r > 0 ? r : 1));
}

// The networks are static and shared by the tests of this suite. A test that changes global state,
// such as the generic switch, must put it back, and a test that reads the decoder's cache must
// first make the call that fills it.
class VaeModel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        path = new std::string(tm_vae_default_path());
        ASSERT_FALSE(path->empty());
        enc = new VaeEncoder();
        dec = new VaeDecoder();
        ASSERT_TRUE(vae_enc_load(enc, path->c_str()));
        ASSERT_TRUE(vae_dec_load(dec, path->c_str()));
    }
    static void TearDownTestSuite() {
        vae_enc_free(enc);
        vae_dec_free(dec);
        delete enc;
        delete dec;
        delete path;
        // Both networks have been freed by now, so a count above zero would mean that one of them
        // kept its hold on the backend.
        EXPECT_EQ(backend_ref_count(), 0);
    }
    static std::string * path;
    static VaeEncoder *  enc;
    static VaeDecoder *  dec;
};

std::string * VaeModel::path = nullptr;
VaeEncoder *  VaeModel::enc  = nullptr;
VaeDecoder *  VaeModel::dec  = nullptr;

// Both ways of building the graphs: our CPU operations (direct
// convolutions on padded rows, fused epilogues) and ggml's generic ones.
static const bool k_generic_modes[] = { false, true };

TEST_F(VaeModel, DecoderMatchesReferenceSlow) {
    const int T = 3;
    std::vector<float> lat = test_latents(T, 1);
    VaeRef * ref = vae_ref_load(path->c_str());
    ASSERT_NE(ref, nullptr);
    std::vector<double> want = vae_ref_decode(ref, lat.data(), T);
    vae_ref_free(ref);
    double rms = 0;
    for (double x : want) {
        rms += x * x;
    }
    // The reference itself is checked first. If its output were nearly zero or huge, a small
    // relative error would prove little about the decoder.
    rms = std::sqrt(rms / want.size());
    EXPECT_GT(rms, 0.05) << "activations died out: the test model says nothing";
    EXPECT_LT(rms, 20.0) << "activations blew up";
    for (bool generic : k_generic_modes) {
        vae_set_generic_ops(generic);
        const int r = vae_ggml_decode(dec, lat.data(), T, 0);
        // The switch is global and is reset before any assertion, because a failed ASSERT returns
        // from the test at once and would leave it on for the tests that follow.
        vae_set_generic_ops(false);
        ASSERT_EQ(r, T * 1920);
        std::vector<float> got((size_t) 2 * T * 1920);
        // The output stays in the decoder's cache as a tensor. Its size is checked before copying,
        // so that a layout change fails here and does not lead to a wrong read.
        ASSERT_EQ(ggml_nbytes(dec->cache.output), got.size() * sizeof(float));
        ggml_backend_tensor_get(dec->cache.output, got.data(), 0, got.size() * sizeof(float));
        EXPECT_LT(rel_rms(want, got.data(), got.size()), k_tol_vae) << (generic ? "generic" : "fused");
    }
}

TEST_F(VaeModel, EncoderMatchesReferenceSlow) {
    // 4540 samples hold two whole frames and 700 samples more. The remainder makes no third frame,
    // so both sides must return 2 * 64 values.
    const int n = 2 * 1920 + 700;
    std::vector<float> audio = test_audio(n, 2);
    VaeRef * ref = vae_ref_load(path->c_str());
    ASSERT_NE(ref, nullptr);
    std::vector<double> want = vae_ref_encode(ref, audio.data(), n);
    vae_ref_free(ref);
    for (bool generic : k_generic_modes) {
        std::vector<float> got(2 * 64);
        vae_set_generic_ops(generic);
        const int r = vae_enc_encode(enc, audio.data(), n, got.data(), 2);
        vae_set_generic_ops(false);
        ASSERT_EQ(r, 2);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_LT(rel_rms(want, got.data(), got.size()), k_tol_vae) << (generic ? "generic" : "fused");
    }
}

// Each kept core of a tiled run must be exactly what a single window over the
// tile's window gives, and the cores together must hold every frame once.
TEST_F(VaeModel, TiledDecodeKeepsSingleWindowSegments) {
    const int T = 7;
    std::vector<float> lat = test_latents(T, 3);
    static const int cases[][2] = { { 4, 1 }, { 5, 2 }, { 1, 1 }, { 2, 5 } };
    for (const auto & c : cases) {
        // The buffer is larger than needed on purpose. The right channel must start directly after
        // the T * 1920 samples of the left one and not at max_T_audio, as the index of got below
        // shows.
        const int max_T_audio = T * 1920 + 4096;
        // NaN is equal to nothing, so a sample that no tile wrote fails the comparison.
        std::vector<float> out((size_t) 2 * max_T_audio, NAN);
        ASSERT_EQ(vae_ggml_decode_tiled(dec, lat.data(), T, out.data(), max_T_audio, c[0], c[1], nullptr, nullptr),
                  T * 1920);
        VaeTilePlan plan;
        ASSERT_TRUE(vae_tile_plan(&plan, T, c[0], c[1]));
        for (int i = 0; i < plan.n_tiles; i++) {
            VaeTile tile = vae_tile_at(&plan, i);
            const int W = tile.win_end - tile.win_start;
            ASSERT_EQ(vae_ggml_decode(dec, lat.data(), W, tile.win_start), W * 1920);
            std::vector<float> win((size_t) 2 * W * 1920);
            ggml_backend_tensor_get(dec->cache.output, win.data(), 0, win.size() * sizeof(float));
            // The number of samples in the window before its core starts. For a core that begins
            // one frame into its window it is 1920, and the comparison skips that many in each
            // channel.
            const int front = (tile.core_start - tile.win_start) * 1920;
            for (int ch = 0; ch < 2; ch++) {
                for (int s = 0; s < (tile.core_end - tile.core_start) * 1920; s++) {
                    const float want = win[(size_t) ch * W * 1920 + front + s];
                    const float got  = out[(size_t) ch * T * 1920 + tile.core_start * 1920 + s];
                    ASSERT_EQ(got, want) << "chunk " << c[0] << " overlap " << c[1] << " tile " << i << " ch " << ch;
                }
            }
        }
    }
}

TEST_F(VaeModel, TiledEncodeKeepsSingleWindowSegments) {
    const int n = 7 * 1920 + 1234;
    std::vector<float> audio = test_audio(n, 4);
    // chunk 1 / overlap 1 must not tile in half frames (that would give 14 frames)
    static const int cases[][2] = { { 4, 1 }, { 1, 1 }, { 3, 1 }, { 7, 3 } };
    for (const auto & c : cases) {
        std::vector<float> lat(20 * 64, NAN);
        ASSERT_EQ(vae_enc_encode_tiled(enc, audio.data(), n, lat.data(), 20, c[0], c[1]), 7)
            << "chunk " << c[0] << " overlap " << c[1];
        VaeTilePlan plan;
        // The plan counts whole frames: 14674 / 1920 = 7, the same number the tiled encoder must
        // return. The 1234 samples left over add no frame.
        ASSERT_TRUE(vae_tile_plan(&plan, n / 1920, c[0], c[1]));
        for (int i = 0; i < plan.n_tiles; i++) {
            VaeTile tile = vae_tile_at(&plan, i);
            long long s0, s1;
            vae_tile_samples(&plan, &tile, n, &s0, &s1);
            const int frames = tile.win_end - tile.win_start;
            std::vector<float> win((size_t) frames * 64);
            // s0 and s1 count samples per channel while the audio is interleaved, so the pointer
            // moves by 2 * s0 and the length is passed without the factor.
            ASSERT_EQ(vae_enc_encode(enc, audio.data() + 2 * s0, (int) (s1 - s0), win.data(), frames), frames);
            const int front = tile.core_start - tile.win_start;
            for (int f = tile.core_start; f < tile.core_end; f++) {
                for (int ch = 0; ch < 64; ch++) {
                    ASSERT_EQ(lat[(size_t) f * 64 + ch], win[(size_t) (f - tile.core_start + front) * 64 + ch])
                        << "chunk " << c[0] << " overlap " << c[1] << " frame " << f;
                }
            }
        }
    }
}

struct CancelProbe {
    int calls;
    int cancel_at;   // answer true on this call (0 = the first)
};

static bool cancel_probe(void * user) {
    CancelProbe * p = (CancelProbe *) user;
    // The old count is compared and then raised. With cancel_at 2 the first two calls answer false
    // and the third true; -1 is not reached, so the run goes to its end.
    return p->calls++ == p->cancel_at;
}

TEST_F(VaeModel, DecodeCancelsBetweenTilesOnly) {
    const int T = 6;
    std::vector<float> lat = test_latents(T, 5);
    const int max_T_audio = T * 1920;
    std::vector<float> out((size_t) 2 * max_T_audio);

    // before tile 0: nothing is computed, so the cached graph stays the one it was
    ASSERT_EQ(vae_ggml_decode(dec, lat.data(), 1, 0), 1920);
    CancelProbe first = { 0, 0 };
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), T, out.data(), max_T_audio, 2, 0, cancel_probe, &first), -1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(dec->cache.cached_len, 1);

    CancelProbe third = { 0, 2 };
    // Six frames in chunks of 2 without overlap are three tiles, with one poll before each.
    // Cancelling on the third poll means that two tiles were already decoded, and the call still
    // returns -1.
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), T, out.data(), max_T_audio, 2, 0, cancel_probe, &third), -1);
    EXPECT_EQ(third.calls, 3);

    CancelProbe never = { 0, -1 };
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), T, out.data(), max_T_audio, 2, 0, cancel_probe, &never),
              T * 1920);
    EXPECT_EQ(never.calls, 3);

    // one window: no poll at all
    CancelProbe single = { 0, 0 };
    // This probe would cancel on its first call, yet the run succeeds: a chunk as long as the
    // input leaves one window, and that path does not poll.
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), T, out.data(), max_T_audio, T, 0, cancel_probe, &single),
              T * 1920);
    EXPECT_EQ(single.calls, 0);
}

TEST_F(VaeModel, RejectsBadArgumentsAndSmallOutputs) {
    std::vector<float> lat = test_latents(4, 6);
    std::vector<float> out(2 * 4 * 1920);
    std::vector<float> audio = test_audio(4 * 1920, 7);
    std::vector<float> frames(4 * 64);
    // In order: no input, a chunk of zero and a negative overlap. The buffers are large enough, so
    // the refusal has to come from these values.
    static const int bad[][3] = { { 0, 4, 0 }, { 4, 0, 0 }, { 4, 2, -1 } };
    for (const auto & b : bad) {
        EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), b[0], out.data(), 4 * 1920, b[1], b[2], nullptr, nullptr), -1);
        EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), b[0] * 1920, frames.data(), 4, b[1], b[2]), -1);
    }
    // output too small: single window and tiled, both directions
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), 4, out.data(), 4 * 1920 - 1, 4, 0, nullptr, nullptr), -1);
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), 4, out.data(), 4 * 1920 - 1, 2, 0, nullptr, nullptr), -1);
    EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), 4 * 1920, frames.data(), 3, 4, 0), -1);
    EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), 4 * 1920, frames.data(), 3, 2, 0), -1);
    // and the models still work afterwards
    EXPECT_EQ(vae_ggml_decode_tiled(dec, lat.data(), 4, out.data(), 4 * 1920, 2, 0, nullptr, nullptr), 4 * 1920);
    EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), 4 * 1920, frames.data(), 4, 2, 0), 4);
}

// A re-quantised file holds its biases as F32; other tensors may be F16. Both
// must be read as stored. A direction that is all zeros gives zero weights.
TEST_F(VaeModel, ReadsTensorsByStoredType) {
    TmVaeOptions o;
    o.encoder           = false;
    o.weight_type       = GGML_TYPE_F16;
    o.bias_type         = GGML_TYPE_F32;
    // Makes the weights behind the right output channel zero. Dividing a zero direction by its
    // length would give NaN, which the exact comparison with 0 at the end would catch.
    o.zero_right_output = true;
    TestModel * tm = tm_vae_model(o);
    std::string p = tm_cached(tm, "vae-f16-f32-dec.gguf");
    tm_free(tm);
    ASSERT_FALSE(p.empty());

    const int T = 2;
    std::vector<float> lat = test_latents(T, 8);
    std::vector<float> plain((size_t) 2 * T * 1920), mixed((size_t) 2 * T * 1920);
    ASSERT_EQ(vae_ggml_decode_tiled(dec, lat.data(), T, plain.data(), T * 1920, 4, 0, nullptr, nullptr), T * 1920);
    VaeDecoder * d2 = new VaeDecoder();
    ASSERT_TRUE(vae_dec_load(d2, p.c_str()));
    ASSERT_EQ(vae_ggml_decode_tiled(d2, lat.data(), T, mixed.data(), T * 1920, 4, 0, nullptr, nullptr), T * 1920);
    vae_dec_free(d2);
    delete d2;

    // The output is planar, so the first T * 1920 values are the left channel. It is compared
    // within a tolerance; the right channel has to be exactly zero.
    std::vector<double> left(plain.begin(), plain.begin() + T * 1920);
    EXPECT_LT(rel_rms(left, mixed.data(), left.size()), k_tol_vae_bf16_weights);
    for (int s = 0; s < T * 1920; s++) {
        ASSERT_EQ(mixed[(size_t) T * 1920 + s], 0.0f) << s;
    }
}

// ------------------------------------------------------------------ load failures

// Files holding only the decoder's first layer, broken in one way each.
static std::string broken_file(const char * name, int variant) {
    TestModel * tm = tm_new(11);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae");
    // Variant 1 halves the last dimension. Its bias is missing too, but weight_v is checked
    // earlier, so the shape is what gets reported.
    const std::vector<int64_t> v_shape = variant == 1 ? std::vector<int64_t>{ 7, 64, 1024 }
                                                      : std::vector<int64_t>{ 7, 64, 2048 };
    tm_tensor(tm, "decoder.conv1.weight_v", GGML_TYPE_BF16, v_shape, 1.0f);
    tm_tensor(tm, "decoder.conv1.weight_g", GGML_TYPE_BF16, { 1, 1, 2048 }, 1.0f);
    if (variant == 2) {
        // The bias exists only in variant 2, in a block-quantised type that the loader must
        // refuse. Variant 0 goes without it and fails as a missing tensor.
        tm_tensor(tm, "decoder.conv1.bias", GGML_TYPE_Q8_0, { 2048 }, 0.1f);
    }
    std::string p = tm_cached(tm, name);
    tm_free(tm);
    return p;
}

TEST(VaeLoad, FileThatDoesNotMatchTheLayoutFailsWithOneLine) {
    const std::string missing = broken_file("vae-broken-missing.gguf", 0);
    const std::string shape   = broken_file("vae-broken-shape.gguf", 1);
    const std::string type    = broken_file("vae-broken-type.gguf", 2);
    // The path pointers refer to the three strings above, which outlive the table. The file
    // without a bias also serves the encoder row, since it holds no encoder tensors at all.
    const struct {
        const char * path;
        bool         encoder;
        std::string  line;
    } cases[] = {
        { missing.c_str(), false, "[VAE] FATAL: tensor 'decoder.conv1.bias' not found" },
        { shape.c_str(), false,
          "[VAE] FATAL: tensor 'decoder.conv1.weight_v' has shape [7, 64, 1024, 1], expected [7, 64, 2048, 1]" },
        { type.c_str(), false, "[VAE] FATAL: tensor 'decoder.conv1.bias' has type q8_0, expected BF16, F16 or F32" },
        { missing.c_str(), true, "[VAE-Enc] FATAL: tensor 'encoder.conv1.weight_v' not found" },
        { "no/such/vae.gguf", true, "[VAE-Enc] FATAL: cannot load no/such/vae.gguf" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.line);
        const int  refs = backend_ref_count();
        VaeEncoder e    = VaeEncoder();
        VaeDecoder d    = VaeDecoder();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.encoder ? vae_enc_load(&e, c.path) : vae_dec_load(&d, c.path));
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("Loaded:"), std::string::npos) << out;
        // Both records are freed although one failed to load and the other was not used. The count
        // must return to its value from before the attempt, so a failed load may not keep a
        // backend reference.
        vae_enc_free(&e);
        vae_dec_free(&d);
        EXPECT_EQ(backend_ref_count(), refs);
    }
}

TEST(VaeLoad, FreeOfAnEmptyRecordIsHarmless) {
    VaeEncoder e = VaeEncoder();
    VaeDecoder d = VaeDecoder();
    vae_enc_free(&e);
    vae_dec_free(&d);
    vae_enc_free(nullptr);
    vae_dec_free(nullptr);
    // Freeing records that were not loaded must not give back a reference they never took, so the
    // count stays at zero.
    EXPECT_EQ(backend_ref_count(), 0);
}
