// A whole synthesis (text encoding, conditioning, DiT steps, VAE decode) of
// 30 s and 120 s at batch 1 and 2 on full-size random networks, with the time
// of every stage. overhead = the share of the run spent outside network
// graphs and model loads (goal 5 %); load_ms is the store's loading.
//
//   bench-synth [--quick] [--steps N] [--seconds N] [--batch N]
//
// peak_mb is the process's peak resident memory during that run alone.
// Figures come from a shared, heavily loaded machine.

#include "store-networks.h"
#include "synth/synth-job.h"
#include "synth/synth.h"
#include "testmodel-synth.h"
#include "testmodel-vae.h"
#include "bench-util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Times complete synthesis runs and works out how much of each was spent outside the networks. The
// options choose the runs, and the model files are prepared once and shared by them. Each run then
// builds its own store and context, passes a batch of requests to synth_run and hands the
// resulting job to synth_decode. The stage times are read from the job after decoding, so they
// must be used before the job is freed. Any failure ends the program with 1.
int main(int argc, char ** argv) {
    bool quick = false;
    int  steps = 8, only_seconds = 0, only_batch = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else if (!strcmp(argv[i], "--steps") && i + 1 < argc) {
            steps = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            only_seconds = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--batch") && i + 1 < argc) {
            only_batch = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--quick] [--steps N] [--seconds N] [--batch N]\n", argv[0]);
            return 1;
        }
    }
    // Applied after parsing, so --quick overrides --steps wherever it stands on the command line.
    if (quick) steps = 2;
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);

    DitTestSpec spec = tm_dit_realistic(quick ? 2 : 24);
    const std::string text_enc = tm_synth_text_enc_path();
    // The two layer counts use different file names, so a 2-layer model is not mistaken for the
    // 24-layer one.
    const std::string dit      = tm_synth_dit_path(quick ? "bench-synth-dit-2l.gguf" : "bench-synth-dit-24l.gguf", spec);
    const std::string vae      = tm_vae_default_path();
    if (text_enc.empty() || dit.empty() || vae.empty()) {
        fprintf(stderr, "bench-synth: cannot write the model files\n");
        return 1;
    }

    struct Run {
        int seconds, batch;
    };
    std::vector<Run> runs;
    if (quick) {
        runs.push_back({ 1, 1 });
    } else {
        for (int sec : { 30, 120 })
            for (int b : { 1, 2 })
                if ((!only_seconds || sec == only_seconds) && (!only_batch || b == only_batch)) runs.push_back({ sec, b });
    }

    for (const Run & run : runs) {
        Store *     store = store_create(STORE_STRICT);
        SynthParams p;
        synth_params_default(&p);
        // The parameters hold bare pointers into these strings, which live until main returns.
        p.text_encoder_path = text_enc.c_str();
        p.dit_path          = dit.c_str();
        p.vae_path          = vae.c_str();
        SynthContext * ctx  = synth_load(store, &p);
        if (!ctx) return 1;
        std::vector<Request> reqs(run.batch);
        for (int i = 0; i < run.batch; i++) {
            reqs[i].caption         = "an upbeat pop song with bright synths, punchy drums and a warm bass line";
            reqs[i].lyrics          = "[verse]\nwalking down the empty street\n[chorus]\nsing it loud, sing it clear";
            reqs[i].duration        = (float) run.seconds;
            reqs[i].inference_steps = steps;
            // Items of a batch differ only in their seed: 100, then 101.
            reqs[i].seed            = 100 + i;
        }
        // Reset after synth_load, so an earlier, larger run does not set the peak reported for
        // this one.
        bench_reset_peak();
        const SynthTime t0  = synth_now();
        SynthJob *      job = synth_run(ctx, reqs.data(), nullptr, run.batch, nullptr, nullptr);
        if (!job) return 1;
        std::vector<SynthAudio> audio(run.batch, SynthAudio{});
        if (synth_decode(ctx, job, audio.data(), nullptr, nullptr) != 0) return 1;
        const double      total_ms = synth_ms_since(t0);
        const SynthTimes & t        = job->times;
        const double      net_ms   = t.text_ms + t.cond_ms + t.fsq_ms + t.vae_enc_ms + t.dit_ms + t.vae_dec_ms;
        const double      other_ms = total_ms - net_ms - t.load_ms;
        // Loading is taken out of both sides. With total 10000, load 1000 and networks 8700 ms,
        // other is 300 ms, overhead 300 / 9000 = 0.033 and the printed ratio 0.67, where anything
        // up to 1 meets the goal.
        const double      overhead = other_ms / (total_ms - t.load_ms);
        printf("BENCH synth seconds=%d batch=%d steps=%d dit_layers=%d total_ms=%.0f text_ms=%.0f cond_ms=%.0f "
               "dit_ms=%.0f dit_step_ms=%.0f decode_ms=%.0f load_ms=%.0f other_ms=%.1f overhead=%.4f goal=0.05 "
               "ratio=%.3f peak_mb=%.0f\n",
               run.seconds, run.batch, steps, spec.n_layer, total_ms, t.text_ms, t.cond_ms, t.dit_ms,
               t.dit_ms / steps, t.vae_dec_ms, t.load_ms, other_ms, overhead, overhead / 0.05,
               bench_peak_mb());
        fflush(stdout);
        // Released in reverse order of creation: audio, job, context, and last the store the
        // context was loaded from.
        for (SynthAudio & a : audio) synth_audio_free(&a);
        synth_job_free(job);
        synth_free(ctx);
        store_free(store);
    }
    return 0;
}
