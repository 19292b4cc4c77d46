// Understanding of a 60 s recording end to end on full-size random networks
// (VAE encoder, FSQ tokenizer, the language model at its default shape with
// the real vocabulary), with the time of every stage. A random model never
// ends its description, so the decode runs the full 4096 steps: the longest
// description there can be. overhead = the share of the run spent outside
// network graphs and model loads (goal 5 %): sampling, masks, the state
// machine, copies.
//
//   bench-understand [--quick] [--seconds N] [--layers N] [--type q8_0|f16] [--steps N]
//
// --steps N cancels the decode before step N (a shorter look at the same
// loop); the figures then cover the steps that ran.
// --quick: 10 s of audio, a small language model (hidden 64, 2 layers) and
// 512 decode steps, so the per-step host work weighs far more than at full size.
// Figures come from a shared, heavily loaded machine.

#include "bench-util.h"
#include "lm/understand.h"
#include "models/lm.h"
#include "testmodel-synth.h"
#include "testmodel-understand.h"
#include "testmodel-vae.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char ** argv) {
    bool        quick = false;
    int         seconds = 60, layers = 0, steps = 0;
    const char * type_name = "q8_0";
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) quick = true;
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--layers") && i + 1 < argc) layers = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--type") && i + 1 < argc) type_name = argv[++i];
        else if (!strcmp(argv[i], "--steps") && i + 1 < argc) steps = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--quick] [--seconds N] [--layers N] [--type q8_0|f16] [--steps N]\n", argv[0]);
            return 1;
        }
    }
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);
    if (quick) seconds = 10;
    if (quick && steps == 0) steps = 512;
    const ggml_type type = !strcmp(type_name, "f16") ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;

    const std::string dit = tm_synth_dit_path("synth-dit-small.gguf", tm_synth_small_dit());
    const std::string vae = tm_vae_default_path();
    const std::string lm  = quick ? tmu_lm_path(TMU_RANDOM) : tmu_lm_full_path(type, layers);
    if (dit.empty() || vae.empty() || lm.empty()) {
        fprintf(stderr, "bench-understand: cannot write the model files (the LM needs setup-deps --test-tools)\n");
        return 1;
    }

    const int          n_samples = seconds * 48000;
    std::vector<float> audio((size_t) n_samples * 2);
    for (int i = 0; i < n_samples; i++) {
        audio[2 * (size_t) i]     = 0.3f * std::sin(0.031f * (float) i) * std::sin(0.00007f * (float) i);
        audio[2 * (size_t) i + 1] = 0.2f * std::sin(0.017f * (float) i + 1.0f);
    }

    Store *          store = store_create(STORE_STRICT);
    UnderstandParams p;
    understand_params_default(&p);
    p.model_path = lm.c_str();
    p.dit_path   = dit.c_str();
    p.vae_path   = vae.c_str();
    UnderstandContext * ctx = understand_load(store, &p);
    if (!ctx) return 1;
    Request settings;
    request_defaults(settings);
    settings.lm_temperature = 0.3f;
    settings.lm_top_p       = 1.0f;
    settings.lm_seed        = 42;
    Request result;

    struct StepLimit {
        int polls, limit;
    } limit = { 0, steps };
    auto stop = [](void * user) {
        StepLimit * l = (StepLimit *) user;
        return l->limit > 0 && l->polls++ >= l->limit;
    };
    bench_reset_peak();
    const int rc = understand_run(ctx, audio.data(), n_samples, nullptr, 0, &settings, &result, nullptr, nullptr,
                                  stop, &limit);
    // A cut run ends with its last step: its figures stand, without the result.
    if (rc != 0 && !(steps > 0 && ctx->last.decode_steps == steps)) return 1;
    const UnderstandTimings & t = ctx->last;
    const double net_ms   = t.encode_ms + t.tokenize_ms + t.prefill_ms + t.decode_net_ms;
    const double other_ms = t.total_ms - net_ms - t.load_ms;
    const double overhead = other_ms / (t.total_ms - t.load_ms);
    const int lm_layers = quick ? 2 : (layers > 0 ? layers : LmConfig().n_layer);
    printf("BENCH understand seconds=%d lm=%s lm_layers=%d cut=%d total_ms=%.0f load_ms=%.0f encode_ms=%.0f "
           "tokenize_ms=%.0f prompt_tokens=%d prefill_ms=%.0f decode_steps=%d decode_ms=%.0f step_ms=%.2f "
           "other_ms=%.1f overhead=%.4f goal=0.05 ratio=%.3f peak_mb=%.0f\n",
           seconds, quick ? "small" : type_name, lm_layers, rc != 0, t.total_ms, t.load_ms, t.encode_ms,
           t.tokenize_ms, t.prompt_tokens, t.prefill_ms, t.decode_steps, t.decode_ms,
           t.decode_steps > 0 ? t.decode_ms / t.decode_steps : 0.0, other_ms, overhead, overhead / 0.05,
           bench_peak_mb());
    understand_free(ctx);
    store_free(store);
    return 0;
}
