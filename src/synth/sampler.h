#pragma once

// The sampling loop: integrates the flow from the initial latents at t_0
// down to 0 for every item at once, with guidance, the solver, DCW and the
// cover switch. The network sits behind SampleField so that the loop's rules
// can be checked against any velocity field.

#include "cancel.h"
#include "dump.h"

#include <cstdint>

struct DitModel;
struct SynthContext;
struct SynthJob;

// One velocity evaluation of G items: input G x T x C_in (context channels,
// then x), enc G x enc_S x H, enc_len G row counts; writes G x T x C values.
// 0 or -1.
struct SampleField {
    int (*eval)(void * user, const float * input, const float * enc, const int32_t * enc_len, float t,
                float * velocity);
    void * user;
};

struct SampleArgs {
    const float *   noise;       // n x T x C
    const float *   context;     // n x T x C_ctx
    const float *   enc_packed;  // n x enc_S x H
    int             enc_S, T, n, steps;
    int             C, C_ctx, H;
    const float *   schedule;    // steps values
    float *         output;      // n x T x C
    float           guidance;
    const float *   null_emb;    // H values, or null: no guidance
    const DumpDir * dump;        // may be null
    const float *   context_nc;  // or null
    int             switch_step;
    CancelFn        cancel;
    void *          user;
    const int32_t * enc_len;     // or null: every item uses enc_S rows
    const float *   enc_nc_packed;
    const int32_t * enc_nc_len;
    const int64_t * seeds;
    bool            batch_cfg;
    float           dcw_scaler, dcw_high_scaler;
    const char *    dcw_mode;
    const char *    solver;
    int             stork_substeps;
    double *        eval_ms;  // or null: accumulates the network's time
};

// Items per evaluation: 2n for batched guidance (twins n .. 2n - 1).
bool synth_sample_guided(const SampleArgs & a);
int  synth_sample_graph_batch(const SampleArgs & a);

// The loop over a field of synth_sample_graph_batch items. 0, or -1 on
// cancellation or a failed evaluation.
int synth_sample(const SampleArgs & a, const SampleField & field);

// The loop on the DiT: one graph built and allocated for the whole run.
int dit_sample(DitModel * m, const SampleArgs & a);

// DiT-Generate: requires the DiT, samples, post-processes the latents.
int  synth_dit_generate(SynthContext * ctx, int n, SynthJob * job, CancelFn cancel, void * user);
void synth_latent_post(SynthJob * job);
