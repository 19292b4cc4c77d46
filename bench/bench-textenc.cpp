// Text encoder forward at full size (F16 and Q8_0, 64 and 512 tokens) beside
// the peer engine's prompt processing on the same weights when it is built
// (MELVANE_PEER=ON); condition encoder and FSQ per 10 s of audio.
#include "bench-util.h"
#include "backend.h"
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "testmodel-qwen3.h"
#ifdef MELVANE_PEER
#include "peer-llama.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

// Measures the text encoder, the condition encoder and the FSQ pair on generated weights and
// inputs. model_file turns a fill callback into a model file on disk, which the loaders then open
// by path. bench_text_enc times several attention paths of one loaded encoder by switching its
// flags between runs. bench_cond_fsq loads its three networks one after another from a single
// file, and the codes from tokenizing become the input for detokenizing. Inputs come from fixed
// seeds or a formula, so repeated runs see the same data.
static std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = u(rng);
    return v;
}

// Builds the model in memory, lets fill add its contents and returns the path of the stored file.
// Failure exits the program, so callers need not check for an empty path.
static std::string model_file(const char * file, const std::function<void(TestModel *)> & fill) {
    TestModel * tm = tm_new(11);
    fill(tm);
    std::string path = tm_cached(tm, file);
    tm_free(tm);
    if (path.empty()) {
        fprintf(stderr, "bench-textenc: cannot write %s\n", file);
        exit(1);
    }
    return path;
}

static void bench_text_enc(bool quick) {
    const Qwen3Config c = text_enc_config();
    const int vocab = 4096;
    const int reps = quick ? 2 : 5;
    const struct { const char * name; ggml_type type; } types[] = {{"f16", GGML_TYPE_F16}, {"q8_0", GGML_TYPE_Q8_0}};
    for (auto & ty : types) {
        const std::string file = std::string("bench-text-enc-") + ty.name + ".gguf";
        const std::string path =
            model_file(file.c_str(), [&](TestModel * tm) { tm_text_enc(tm, c, vocab, qwen3_types(ty.type)); });
        TextEncoder enc{};
        if (!text_enc_load(&enc, path.c_str())) exit(1);
#ifdef MELVANE_PEER
        const std::string peer_path = peer_qwen3_copy(path, c);
        PeerModel * pm = peer_load(peer_path.c_str(), backend_cpu_threads(std::thread::hardware_concurrency()), 512,
                                   -1, false);
        // A failed peer load is only reported; pm stays null and the peer's run is left out below.
        if (!pm) fprintf(stderr, "bench-textenc: peer failed to load %s\n", peer_path.c_str());
#endif
        for (int n : {64, 512}) {
            std::vector<int32_t> ids(n);
            // Spreads the ids over the vocabulary while keeping them in 0 to 4095: i = 0 gives 13,
            // i = 1 gives 7932 % 4096 = 3836.
            for (int i = 0; i < n; i++) ids[i] = (i * 7919 + 13) % vocab;
            std::vector<float> out((size_t) n * c.hidden);
            // The figure is the loaded default path (the causal CPU kernel
            // here); flash attention and the explicit scores are printed
            // beside it. Ours and the peer's runs alternate, so that a change
            // of machine load during the run falls on all.
            const bool default_fa = enc.use_fa, default_host = enc.host_attn;
            auto path_run = [&](bool fa, bool host) {
                // fa and host are captured by value since they are gone once path_run returns; the
                // encoder and buffers outlive the closure and are taken by reference.
                return [&, fa, host] {
                    enc.use_fa = fa;
                    enc.host_attn = host;
                    text_enc_forward(&enc, ids.data(), n, out.data());
                };
            };
            // The order fixes the indexes into s: 0 explicit scores, 1 flash attention, 2 the host
            // kernel, and 3 the peer if present.
            std::vector<std::function<void()>> runs = {path_run(false, false), path_run(true, false),
                                                       path_run(true, true)};
#ifdef MELVANE_PEER
            if (pm) runs.push_back([&] { peer_prompt(pm, ids.data(), n); });
#endif
            const std::vector<double> s = seconds_median_each(reps, runs);
            // The last run leaves its own flags behind. Without restoring them, the 512-token pass
            // would take those for the loaded default.
            enc.use_fa = default_fa;
            enc.host_attn = default_host;
            // Picks the timing of the default path: without flash attention index 0, whatever
            // host_attn says; with it, 2 if host_attn is set and 1 otherwise.
            const double ours = s[!default_fa ? 0 : default_host ? 2 : 1];
            printf("BENCH textenc_%s_%d tokens_per_s=%.1f manual_tokens_per_s=%.1f fa_tokens_per_s=%.1f "
                   "host_tokens_per_s=%.1f",
                   ty.name, n, n / ours, n / s[0], n / s[1], n / s[2]);
            // Values in s are seconds, so peer over ours is a speedup: 0.5 s against 0.4 s gives
            // 1.25, and 1 or more meets the goal.
            if (s.size() > 3)
                printf(" peer_tokens_per_s=%.1f ratio=%.3f fa_ratio=%.3f goal=ratio>=1", n / s[3], s[3] / ours,
                       s[3] / s[1]);
            else printf(" peer=skipped(built without MELVANE_PEER) goal=ratio>=1");
            printf("\n");
            fflush(stdout);
        }
#ifdef MELVANE_PEER
        peer_free(pm);
#endif
        text_enc_free(&enc);
    }
}

// 10 s of audio: 250 latent frames (25 Hz), 50 codes (5 Hz); the condition
// encoder with a 64-token caption, 64 lyric tokens and 250 timbre frames.
static void bench_cond_fsq(bool quick) {
    const int reps = quick ? 1 : 3;
    const int frames = 250, codes_n = 50, S = 64, L = 64;
    // Both the condition encoder and the FSQ weights go into this one file, so the three loads
    // below share its path.
    const std::string dit = model_file("bench-dit-qwen3-f16.gguf", [&](TestModel * tm) {
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
        tm_cond_enc(tm, cond_enc_lyric_config(), cond_enc_timbre_config(), 1024, 64, true, true,
                    qwen3_types(GGML_TYPE_F16));
        tm_fsq(tm, fsq_config(), 64, qwen3_types(GGML_TYPE_F16));
    });
    const std::vector<float> caption = noise((size_t) S * 1024, 1), lyric = noise((size_t) L * 1024, 2),
                             latents = noise((size_t) frames * 64, 3);

    CondEncoder ce{};
    if (!cond_enc_load(&ce, dit.c_str())) exit(1);
    std::vector<float> seq;
    int rows = 0;
    double s = seconds_median(reps, [&] {
        cond_enc_forward(&ce, caption.data(), S, lyric.data(), L, latents.data(), frames, seq, &rows);
    });
    // rtf is seconds of work per second of audio: 50 ms for the 10 s clip gives 0.005.
    printf("BENCH condenc_10s ms=%.1f rtf=%.4f\n", s * 1e3, s / 10.0);
    cond_enc_free(&ce);

    FsqTokenizer tok{};
    if (!fsq_tok_load(&tok, dit.c_str())) exit(1);
    std::vector<int> codes(codes_n);
    // Must run before the detokenizer timing, which reads the codes filled in here. 250 frames
    // become 50 codes, five frames to a code.
    s = seconds_median(reps, [&] { fsq_tokenize(&tok, latents.data(), frames, codes.data(), latents.data()); });
    printf("BENCH fsq_tokenize_10s ms=%.1f rtf=%.4f\n", s * 1e3, s / 10.0);
    fsq_tok_free(&tok);

    FsqDetokenizer det{};
    if (!fsq_detok_load(&det, dit.c_str())) exit(1);
    // Sized for the way back: 50 codes expand to 250 frames of 64 values.
    std::vector<float> out((size_t) frames * 64);
    s = seconds_median(reps, [&] { fsq_detokenize(&det, codes.data(), codes_n, out.data()); });
    printf("BENCH fsq_detokenize_10s ms=%.1f rtf=%.4f\n", s * 1e3, s / 10.0);
    fsq_detok_free(&det);
}

int main(int argc, char ** argv) {
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) quick = true;
        else {
            fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 1;
        }
    }
    // The random-weight models are written once into the build tree and reused.
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);
    bench_text_enc(quick);
    bench_cond_fsq(quick);
    return 0;
}
