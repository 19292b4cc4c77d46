/*
 * Carries a batch of latents from noise to finished output along the time schedule.
 * synth_dit_generate loads the model and points SampleArgs at the job's buffers; dit_sample builds
 * one graph and wraps it as a SampleField; synth_sample loops over the steps, asks the field for a
 * velocity, applies guidance and lets the solver move the latents. DitField keeps the graph, masks
 * and positions between evaluations. The null embedding must be settled before the graph is built,
 * because it decides whether the graph batch is n or 2n. Latent shift and rescale come last.
 */
#include "synth/sampler.h"

#include "models/dit.h"
#include "store-networks.h"
#include "synth/dcw.h"
#include "synth/guidance.h"
#include "synth/solvers.h"
#include "synth/synth-job.h"
#include "synth/synth.h"

#include "ggml-backend.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// Callers pass batch-wide pointers, but just T x C values are written, so the dump shows the first
// item.
static void dump_item(const DumpDir * d, const char * name, const float * data, int T, int C) {
    if (!d || !d->enabled) return;
    const int32_t dims[2] = { T, C };
    debug_dump_tensor(d, name, data, dims, 2);
}

static void dump_step(const DumpDir * d, const char * fmt, int step, const float * data, int T, int C) {
    if (!d || !d->enabled) return;
    char name[64];
    snprintf(name, sizeof name, fmt, step);
    dump_item(d, name, data, T, C);
}

// Guidance needs a scale above 1 and a null embedding. The graph size and the sampling loop both
// ask this function, so they cannot disagree.
bool synth_sample_guided(const SampleArgs & a) { return a.guidance > 1.0f && a.null_emb; }

// Must match G in synth_sample, which sizes the field's buffers: 3 items give 6 with batched
// guidance and 3 otherwise.
int synth_sample_graph_batch(const SampleArgs & a) { return synth_sample_guided(a) && a.batch_cfg ? 2 * a.n : a.n; }

// Header lines of a run, before its graph is built.
static void sample_header(const SampleArgs & a, int S) {
    if (a.guidance > 1.0f && !a.null_emb) {
        fprintf(stderr, "[DiT] WARNING: guidance_scale=%.1f but null_condition_emb not found. Disabling CFG.\n",
                a.guidance);
    }
    const bool guided = synth_sample_guided(a);
    fprintf(stderr, "[DiT] Batch N=%d, T=%d, S=%d, enc_S=%d%s\n", a.n, a.T, S, a.enc_S,
            guided ? (a.batch_cfg ? ", CFG batched 2N" : ", CFG 2-pass") : "");
}

// Writes per-item blocks of width w into the channels at offset off of
// every frame of every graph item (twins repeat their item).
static void write_channels(float * input, const float * src, int G, int n, int T, int C_in, int off, int w) {
    for (int g = 0; g < G; g++) {
        // With n = 2 and G = 4, graph items 0 to 3 read blocks 0, 1, 0, 1.
        const float * s = src + (size_t) (g % n) * T * w;
        float *       d = input + (size_t) g * T * C_in + off;
        for (int f = 0; f < T; f++) memcpy(d + (size_t) f * C_in, s + (size_t) f * w, w * sizeof(float));
    }
}

// Returns -1 on cancellation or a failed evaluation, in which case a.output is left unwritten,
// since it is filled in the last step alone. a.steps counts the schedule entries used, and no
// final 0 is needed after them.
int synth_sample(const SampleArgs & a, const SampleField & field) {
    const int    n = a.n, T = a.T, C = a.C, C_ctx = a.C_ctx, C_in = C + C_ctx, H = a.H, enc_S = a.enc_S;
    const bool   guided  = synth_sample_guided(a);
    const bool   batched = guided && a.batch_cfg;
    const int    G       = batched ? 2 * n : n;
    const size_t item_x = (size_t) T * C, item_enc = (size_t) enc_S * H;
    const int64_t total = (int64_t) n * item_x;

    std::vector<float> x(a.noise, a.noise + total);
    // In batched guidance the first n blocks of vel are conditional and the next n unconditional.
    std::vector<float> vel((size_t) G * item_x), vel_uncond, v_guided;
    std::vector<float> input((size_t) G * T * C_in, 0.0f);
    // Each input frame holds C_ctx context channels, then C latent channels. The context is
    // written once here and again only at the cover switch.
    write_channels(input.data(), a.context, G, n, T, C_in, 0, C_ctx);

    std::vector<float> enc((size_t) G * item_enc);
    memcpy(enc.data(), a.enc_packed, (size_t) n * item_enc * sizeof(float));
    std::vector<int32_t> lens(G);
    // Twins take their item's length, so null rows are masked like the conditional ones; without
    // enc_len every row counts as valid.
    for (int g = 0; g < G; g++) lens[g] = a.enc_len ? a.enc_len[g % n] : enc_S;

    std::vector<float>       null_enc;  // n blocks for two passes, else unused
    std::vector<ApgMomentum> momentum;
    if (guided) {
        // One record per item, carried across all steps; sharing one would mix the velocity
        // differences of different tracks.
        momentum.resize(n);
        fprintf(stderr, "[DiT] CFG enabled: guidance_scale=%.1f, %s, N_graph=%d\n", a.guidance,
                batched ? "batched" : "2-pass", G);
        if (a.dump && a.dump->enabled) {
            const int32_t dims[1] = { H };
            debug_dump_tensor(a.dump, "null_condition_emb", a.null_emb, dims, 1);
        }
        std::vector<float> block(item_enc);
        // The one null embedding row is repeated for all enc_S positions, so the unconditional
        // input has the shape of the conditional one.
        for (int r = 0; r < enc_S; r++) memcpy(block.data() + (size_t) r * H, a.null_emb, H * sizeof(float));
        dump_item(a.dump, "null_enc_hidden", block.data(), enc_S, H);
        // Batched guidance stores the null rows in the second half of enc; two passes keep them in
        // null_enc instead, with the graph staying at n items.
        float * dst = batched ? enc.data() + (size_t) n * item_enc : nullptr;
        if (!batched) {
            null_enc.resize((size_t) n * item_enc);
            dst = null_enc.data();
            vel_uncond.resize(total);
        }
        for (int i = 0; i < n; i++) memcpy(dst + i * item_enc, block.data(), item_enc * sizeof(float));
        v_guided.resize(total);
    }

    const SolverInfo * row = solver_find(a.solver);
    if (!row) {
        fprintf(stderr, "[DiT] WARNING: unknown solver '%s', falling back to euler\n", a.solver);
        row = solver_find("euler");
    }
    fprintf(stderr, "[DiT] Solver: %s (%d NFE/step, order %d)\n", row->display_name, row->nfe, row->order);
    SolverState state;
    state.stork_substeps = a.stork_substeps;
    state.seeds          = a.seeds;
    state.n_items        = n;
    state.item_size      = (int32_t) item_x;
    // Either scaler above 0 enables the correction, but a stochastic solver rules it out.
    const bool dcw       = (a.dcw_scaler > 0.0f || a.dcw_high_scaler > 0.0f) && !row->stochastic;

    bool switched = false;
    for (int i = 0; i < a.steps; i++) {
        // Polled once per step, before the model runs, so a cancel request waits for the step in
        // progress.
        if (a.cancel && a.cancel(a.user)) {
            fprintf(stderr, "[DiT] Cancelled at step %d/%d\n", i, a.steps);
            return -1;
        }
        const float t_curr = a.schedule[i];
        // Fires once, at the first step that reaches switch_step; a negative value or missing
        // context_nc disables it, and 0 switches before the first evaluation.
        if (a.context_nc && a.switch_step >= 0 && i >= a.switch_step && !switched) {
            switched = true;
            write_channels(input.data(), a.context_nc, G, n, T, C_in, 0, C_ctx);
            // The twins keep their null rows and masks.
            if (a.enc_nc_packed) memcpy(enc.data(), a.enc_nc_packed, (size_t) n * item_enc * sizeof(float));
            // Only the first n lengths change. dit_field_eval compares lengths with the last call
            // and rebuilds its mask when they differ.
            if (a.enc_nc_len) memcpy(lens.data(), a.enc_nc_len, n * sizeof(int32_t));
            fprintf(stderr, "[DiT] Cover: switched to non-cover context at step %d/%d\n", i, a.steps);
        }
        // The solver changes x between steps, so the latent channels are written again; the
        // context beside them stays.
        write_channels(input.data(), x.data(), G, n, T, C_in, C_ctx, C);
        if (field.eval(field.user, input.data(), enc.data(), lens.data(), t_curr, vel.data()) != 0) return -1;

        const float * v = vel.data();
        if (guided) {
            const float * v_cond   = vel.data();
            const float * v_uncond = vel.data() + total;
            if (!batched) {
                // Same input, lengths and time as the conditional pass, with just the encoder rows
                // exchanged for null rows.
                if (field.eval(field.user, input.data(), null_enc.data(), lens.data(), t_curr, vel_uncond.data()) != 0)
                    return -1;
                v_uncond = vel_uncond.data();
            }
            dump_step(a.dump, "dit_step%d_vt_cond", i, v_cond, T, C);
            dump_step(a.dump, "dit_step%d_vt_uncond", i, v_uncond, T, C);
            for (int k = 0; k < n; k++) {
                // The guided result needs its own buffer, since apg_guide's output may not alias
                // its inputs. 2.5 is the per-channel norm limit.
                apg_guide(v_cond + k * item_x, v_uncond + k * item_x, a.guidance, &momentum[k],
                          v_guided.data() + k * item_x, C, T, 2.5f);
            }
            v = v_guided.data();
        }
        dump_step(a.dump, "dit_step%d_vt", i, v, T, C);

        if (i == a.steps - 1) {
            // The last step goes straight to time 0 instead of calling the solver. With x = (1 -
            // t) * clean + t * noise and v = noise - clean, x - t * v is clean: x = 0.5, t = 0.25,
            // v = 0.8 give 0.3.
            for (int64_t k = 0; k < total; k++) a.output[k] = x[k] - t_curr * v[k];
            dump_item(a.dump, "dit_x0", a.output, T, C);
        } else {
            const float t_next = a.schedule[i + 1];
            state.step         = i;
            row->step(x.data(), v, t_curr, t_next, total, &state);
            if (dcw) {
                for (int k = 0; k < n; k++) {
                    dcw_correct_step(x.data() + k * item_x, v + k * item_x, t_next, T, C, a.dcw_mode, a.dcw_scaler,
                                     a.dcw_high_scaler, t_curr);
                }
                fprintf(stderr, "[DiT] DCW step %d/%d mode=%s (t_curr=%.3f)\n", i + 1, a.steps, a.dcw_mode, t_curr);
            }
            dump_step(a.dump, "dit_step%d_xt", i, x.data(), T, C);
        }
        fprintf(stderr, "[DiT] Step %d/%d t=%.3f\n", i + 1, a.steps, t_curr);
    }

    if (n > 1) {
        for (int k = 0; k < n; k++) {
            const float * o  = a.output + k * item_x;
            float         mn = INFINITY, mx = -INFINITY;
            double        sum = 0.0;
            int           nan = 0;
            for (size_t j = 0; j < item_x; j++) {
                if (std::isnan(o[j])) {
                    nan++;
                    continue;
                }
                mn = std::fmin(mn, o[j]);
                mx = std::fmax(mx, o[j]);
                sum += o[j];
            }
            fprintf(stderr, "[DiT] Batch%d output: min=%.4f max=%.4f mean=%.6f nan=%d\n", k, mn, mx,
                    sum / (double) item_x, nan);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- the DiT as the field

struct DitField {
    DitModel *               m;
    DitGraph                 g;
    int                      G, T, S, enc_S;
    std::vector<int32_t>     positions;
    std::vector<ggml_fp16_t> sa_mask, ca_mask;
    std::vector<int32_t>     ca_lens;  // the lengths ca_mask was filled for
    const DumpDir *          dump;
    bool                     first;
    double *                 eval_ms;  // or null
};

// Dumps the first item's first two dimensions of a named graph tensor.
static void dit_dump_graph_tensor(ggml_cgraph * graph, const DumpDir * d, const char * name) {
    ggml_tensor * t = ggml_graph_get_tensor(graph, name);
    if (!t || t->type != GGML_TYPE_F32) return;
    std::vector<float> host((size_t) t->ne[0] * t->ne[1]);
    ggml_backend_tensor_get(t, host.data(), 0, host.size() * sizeof(float));
    const int32_t dims[2] = { (int32_t) t->ne[0], (int32_t) t->ne[1] };
    debug_dump_tensor(d, name, host.data(), dims, t->ne[1] == 1 ? 1 : 2);
}

static void dit_dump_probes(DitField * f) {
    static const char * const names[] = {
        "tproj", "temb", "temb_t", "temb_r", "sinusoidal_t", "sinusoidal_r", "temb_lin1_t", "temb_lin1_r",
        "hidden_after_proj_in", "proj_in_input", "enc_after_cond_emb", "layer0_sa_input", "layer0_q_after_rope",
        "layer0_k_after_rope", "layer0_sa_output", "layer0_attn_out", "layer0_after_self_attn",
        "layer0_after_cross_attn", "hidden_after_layer0", "hidden_after_layer6", "hidden_after_layer12",
        "hidden_after_layer18",
    };
    for (const char * name : names) dit_dump_graph_tensor(f->g.graph, f->dump, name);
    char last[48];
    // The depth depends on the model: with n_layer 24 this names hidden_after_layer23.
    snprintf(last, sizeof last, "hidden_after_layer%d", f->m->config.n_layer - 1);
    dit_dump_graph_tensor(f->g.graph, f->dump, last);
}

// Callback behind SampleField; user is the DitField. input and velocity span G items, and velocity
// stays unwritten when the compute fails.
static int dit_field_eval(void * user, const float * input, const float * enc, const int32_t * enc_len, float t,
                          float * velocity) {
    DitField *      f  = (DitField *) user;
    const SynthTime t0 = synth_now();
    // Filling the cross mask is needed on the first call and after a length change, such as the
    // cover switch; other steps reuse it. The empty test also keeps memcmp from reading an
    // unfilled vector.
    if (f->ca_lens.empty() || memcmp(f->ca_lens.data(), enc_len, f->G * sizeof(int32_t)) != 0) {
        f->ca_lens.assign(enc_len, enc_len + f->G);
        dit_fill_ca_mask(f->ca_mask.data(), f->enc_S, f->S, f->ca_lens.data(), f->G);
    }
    const DitConfig & c = f->m->config;
    // Every input goes up before every computation: the scheduler may reuse
    // input memory between runs, and the transfers are small next to a step.
    ggml_backend_tensor_set(f->g.latents, input, 0, (size_t) f->G * f->T * c.in_channels * sizeof(float));
    ggml_backend_tensor_set(f->g.enc_hidden, enc, 0, ggml_nbytes(f->g.enc_hidden));
    // The graph has two time inputs, and sampling feeds the same t to both.
    ggml_backend_tensor_set(f->g.t, &t, 0, sizeof(float));
    ggml_backend_tensor_set(f->g.t_r, &t, 0, sizeof(float));
    ggml_backend_tensor_set(f->g.positions, f->positions.data(), 0, ggml_nbytes(f->g.positions));
    ggml_backend_tensor_set(f->g.sa_mask, f->sa_mask.data(), 0, ggml_nbytes(f->g.sa_mask));
    ggml_backend_tensor_set(f->g.ca_mask, f->ca_mask.data(), 0, ggml_nbytes(f->g.ca_mask));
    if (ggml_backend_sched_graph_compute(f->m->sched, f->g.graph) != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "[DiT] ERROR: graph compute failed\n");
        return -1;
    }
    // The first evaluation is step 0's conditional or batched pass, so the probes never show the
    // null pass of a two-pass run.
    if (f->first && f->dump && f->dump->enabled) dit_dump_probes(f);
    f->first = false;
    ggml_backend_tensor_get(f->g.velocity, velocity, 0, (size_t) f->G * f->T * c.out_channels * sizeof(float));
    if (f->eval_ms) *f->eval_ms += synth_ms_since(t0);
    return 0;
}

// The null-condition embedding as floats (stored as BF16 or F32); empty when absent.
static std::vector<float> dit_null_embedding(const DitModel * m) {
    std::vector<float> out;
    const ggml_tensor * t = m->null_condition_emb;
    if (!t) return out;
    const int64_t n = ggml_nelements(t);
    out.resize(n);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    } else if (t->type == GGML_TYPE_BF16) {
        std::vector<ggml_bf16_t> raw(n);
        ggml_backend_tensor_get(t, raw.data(), 0, n * sizeof(ggml_bf16_t));
        ggml_bf16_to_fp32_row(raw.data(), out.data(), n);
    } else {
        // Any other stored type counts as absent, which disables guidance in dit_sample.
        out.clear();
    }
    return out;
}

int dit_sample(DitModel * m, const SampleArgs & args) {
    // A copy, because null_emb is filled in here. The vector below must outlive synth_sample,
    // which reads it through the pointer.
    SampleArgs         a        = args;
    std::vector<float> null_emb = dit_null_embedding(m);
    a.null_emb                  = null_emb.size() >= (size_t) a.H ? null_emb.data() : nullptr;
    sample_header(a, a.T / m->config.patch_size);

    DitField f = {};
    f.m        = m;
    // Needs a.null_emb already set, or batched guided runs would get a graph for n items instead
    // of 2n.
    f.G        = synth_sample_graph_batch(a);
    f.T        = a.T;
    f.S        = a.T / m->config.patch_size;
    f.enc_S    = a.enc_S;
    f.dump     = a.dump;
    f.first    = true;
    f.eval_ms  = a.eval_ms;

    // Holds tensor and graph headers only: the context is created with no_alloc, and the scheduler
    // places the data.
    const size_t   mem = ggml_tensor_overhead() * DIT_GRAPH_NODES + ggml_graph_overhead_custom(DIT_GRAPH_NODES, false);
    ggml_context * ctx = ggml_init({ mem, nullptr, true });
    if (!ctx || !dit_build_graph(ctx, m, a.T, a.enc_S, f.G, &f.g)) {
        fprintf(stderr, "[DiT] FATAL: failed to allocate graph\n");
        if (ctx) ggml_free(ctx);
        return -1;
    }
    fprintf(stderr, "[DiT] Graph: %d nodes\n", ggml_graph_n_nodes(f.g.graph));
    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, f.g.graph)) {
        fprintf(stderr, "[DiT] FATAL: failed to allocate graph\n");
        ggml_free(ctx);
        return -1;
    }
    f.positions.resize((size_t) f.G * f.S);
    for (int g = 0; g < f.G; g++) {
        for (int s = 0; s < f.S; s++) f.positions[(size_t) g * f.S + s] = s;
    }
    f.sa_mask.resize((size_t) f.G * f.S * f.S);
    // Only sized here; the first evaluation fills it, as ca_lens is still empty.
    f.ca_mask.resize((size_t) f.G * f.S * f.enc_S);
    dit_fill_sa_mask(f.sa_mask.data(), f.S, f.G, m->config.sliding_window);

    const SampleField field = { dit_field_eval, &f };
    const int         rc    = synth_sample(a, field);
    // Reset before the context is freed, so the scheduler lets go of tensors whose headers live
    // there.
    ggml_backend_sched_reset(m->sched);
    ggml_free(ctx);
    return rc;
}

void synth_latent_post(SynthJob * job) {
    const float shift = job->request.latent_shift, rescale = job->request.latent_rescale;
    // A NaN setting compares unequal, so it counts as a change.
    if (rescale == 1.0f && shift == 0.0f) return;
    fprintf(stderr, "[DiT-Generate] Latent post: shift=%.3f rescale=%.3f\n", shift, rescale);
    // Scale first, then shift: 2 with rescale 0.5 and shift 0.1 becomes 1.1.
    for (float & y : job->output) y = y * rescale + shift;
}

int synth_dit_generate(SynthContext * ctx, int n, SynthJob * job, CancelFn cancel, void * user) {
    SynthTime  t0 = synth_now();
    DitModel * m  = store_require_dit(ctx->store, ctx->key_dit);
    job->times.load_ms += synth_ms_since(t0);
    if (!m) {
        fprintf(stderr, "[DiT-Generate] FATAL: store_require_dit failed\n");
        return -1;
    }
    StoreHandleGuard guard(ctx->store, m);
    if (!ctx->params.use_fa) m->use_fa = false;
    synth_clock_start(job);
    SampleArgs a      = {};
    // The buffer pointers borrow from the job, so its vectors must not be resized until dit_sample
    // returns.
    a.noise           = job->noise.data();
    a.context         = job->context.data();
    a.enc_packed      = job->enc_packed.data();
    a.enc_S           = job->enc_S;
    a.T               = job->T;
    a.n               = n;
    a.steps           = job->steps;
    a.C               = job->out_channels;
    a.C_ctx           = job->context_channels;
    a.H               = SYNTH_COND_WIDTH;
    a.schedule        = job->schedule.data();
    a.output          = job->output.data();
    a.guidance        = job->guidance;
    a.dump            = &job->dump;
    // An empty vector becomes null, which is how synth_sample tells that there is nothing to
    // switch to.
    a.context_nc      = job->context_nc.empty() ? nullptr : job->context_nc.data();
    a.switch_step     = job->switch_step;
    a.cancel          = cancel;
    a.user            = user;
    a.enc_len         = job->enc_len.data();
    a.enc_nc_packed   = job->enc_nc_packed.empty() ? nullptr : job->enc_nc_packed.data();
    a.enc_nc_len      = job->enc_nc_len_packed.empty() ? nullptr : job->enc_nc_len_packed.data();
    a.seeds           = job->seeds.data();
    a.batch_cfg       = ctx->params.batch_cfg;
    a.dcw_scaler      = job->request.dcw_scaler;
    a.dcw_high_scaler = job->request.dcw_high_scaler;
    a.dcw_mode        = job->request.dcw_mode.c_str();
    a.solver          = job->request.solver.c_str();
    a.stork_substeps  = job->request.stork_substeps;
    a.eval_ms         = &job->times.dit_ms;
    if (dit_sample(m, a) != 0) return -1;
    const double ms = synth_elapsed_ms(job);
    fprintf(stderr, "[DiT-Generate] Total: %.1f ms (%.1f ms/sample)\n", ms, ms / n);
    synth_latent_post(job);
    // Taken after latent post, so it can differ from dit_x0.
    dump_item(&job->dump, "dit_output", job->output.data(), job->T, SYNTH_LATENT_CH);
    return 0;
}
