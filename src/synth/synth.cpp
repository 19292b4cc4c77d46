/*
 * Takes a batch of requests from checked input to latents and audio, and owns the job record that
 * links the stages. synth_load checks the paths and fills a context whose keys name the networks.
 * synth_run picks the task from the first request, checks the batch, creates a SynthJob and leads
 * it through source preparation, conditioning, noise and sampling. The stages hand their results
 * on through the job's fields, so their order is binding. The latents stay in the job until
 * synth_decode turns them into audio; a failed run deletes its job and returns null.
 */
#include "synth/synth.h"

#include "gguf-weights.h"
#include "models/fsq.h"
#include "store-networks.h"
#include "synth/conditioning.h"
#include "synth/decode.h"
#include "synth/lists.h"
#include "synth/noise.h"
#include "synth/params.h"
#include "synth/sampler.h"
#include "synth/synth-job.h"
#include "synth/tasks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void synth_clock_start(SynthJob * job) { job->clock = std::chrono::steady_clock::now(); }

// Counts from the last synth_clock_start, which synth_job_create calls once for a new job. The
// steady clock keeps the difference from going negative when the system time is changed.
double synth_elapsed_ms(const SynthJob * job) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job->clock).count();
}

// Leaves the three model paths null, and synth_load refuses each of them while it is null, so a
// caller has to set them after this call. The adapter and the dump directory may stay null.
void synth_params_default(SynthParams * p) {
    p->text_encoder_path = nullptr;
    p->dit_path          = nullptr;
    p->vae_path          = nullptr;
    p->adapter_path      = nullptr;
    p->adapter_scale     = 1.0f;
    p->use_fa            = true;
    p->clamp_fp16        = false;
    p->batch_cfg         = true;
    p->vae_chunk         = 1024;
    p->vae_overlap       = 64;
    p->dump_dir          = nullptr;
}

// Sets only kind and path. The adapter fields matter to the DiT key alone, and synth_load fills
// them in there.
static ModelKey make_key(int32_t kind, const char * path) {
    ModelKey k;
    k.kind = kind;
    k.path = path;
    return k;
}

// The condition rows the pipeline packs are SYNTH_COND_WIDTH floats wide, and
// the DiT's graph takes the width of its condition embedder: a file of any
// other width would have its rows read past their end.
static bool synth_check_cond_width(const char * dit_path) {
    GgufFile f = {};
    if (!gf_open(&f, dit_path)) {
        fprintf(stderr, "[Synth-Load] FATAL: cannot load %s\n", dit_path);
        return false;
    }
    // The tensor belongs to the file's metadata, so its width is copied out before gf_close. A
    // file without this tensor yields -1, which fails the comparison below just as a wrong width
    // does.
    const ggml_tensor * t     = ggml_get_tensor(f.meta, "decoder.condition_embedder.weight");
    const int64_t       width = t ? t->ne[0] : -1;
    gf_close(&f);
    if (width != SYNTH_COND_WIDTH) {
        fprintf(stderr, "[Synth-Load] FATAL: DiT %s has condition width %lld, the pipeline's conditions are %d wide\n",
                dit_path, (long long) width, (int) SYNTH_COND_WIDTH);
        return false;
    }
    return true;
}

// The caller owns the returned context and releases it with synth_free. Copying params copies the
// path pointers and not their text, so the strings must stay alive for as long as they are read
// through the context.
SynthContext * synth_load(Store * store, const SynthParams * params) {
    if (!store || !params) {
        fprintf(stderr, "[Synth-Load] ERROR: store and params are required\n");
        return nullptr;
    }
    if (!params->dit_path) {
        fprintf(stderr, "[Synth-Load] ERROR: dit_path is NULL\n");
        return nullptr;
    }
    if (!params->text_encoder_path) {
        fprintf(stderr, "[Synth-Load] ERROR: text_encoder_path is NULL\n");
        return nullptr;
    }
    if (!params->vae_path) {
        fprintf(stderr, "[Synth-Load] ERROR: vae_path is NULL\n");
        return nullptr;
    }
    SynthContext * ctx = new SynthContext();
    ctx->store         = store;
    ctx->params        = *params;
    // The directory is kept in ctx->dump_dir alone, so that there is one place to read it from.
    ctx->params.dump_dir = nullptr;
    ctx->dump_dir      = params->dump_dir;
    ctx->meta          = store_dit_meta(store, params->dit_path);
    if (!ctx->meta) {
        fprintf(stderr, "[Synth-Load] FATAL: DiT metadata unavailable for %s\n", params->dit_path);
        // Only the context is deleted on failure: the metadata belongs to the store.
        delete ctx;
        return nullptr;
    }
    if (!synth_check_cond_width(params->dit_path)) {
        delete ctx;
        return nullptr;
    }
    ctx->out_channels           = ctx->meta->config.out_channels;
    // The DiT's input is the noisy latents joined with the context, so the context gets the
    // channels that remain: with 192 in and 64 out it has 128.
    ctx->context_channels       = ctx->meta->config.in_channels - ctx->meta->config.out_channels;
    ctx->key_text_enc           = make_key(MODEL_TEXT_ENC, params->text_encoder_path);
    // The condition encoder, both FSQ halves and the DiT share one file, so only the kind tells
    // their keys apart.
    ctx->key_cond_enc           = make_key(MODEL_COND_ENC, params->dit_path);
    ctx->key_fsq_tok            = make_key(MODEL_FSQ_TOK, params->dit_path);
    ctx->key_fsq_detok          = make_key(MODEL_FSQ_DETOK, params->dit_path);
    ctx->key_dit                = make_key(MODEL_DIT, params->dit_path);
    ctx->key_dit.adapter_path   = params->adapter_path ? params->adapter_path : "";
    ctx->key_dit.adapter_scale  = params->adapter_scale;
    ctx->key_vae_enc            = make_key(MODEL_VAE_ENC, params->vae_path);
    ctx->key_vae_dec            = make_key(MODEL_VAE_DEC, params->vae_path);
    fprintf(stderr, "[Synth-Load] Ready: turbo=%s, fa=%s, batch_cfg=%s\n", ctx->meta->is_turbo ? "yes" : "no",
            params->use_fa ? "yes" : "no", params->batch_cfg ? "yes" : "no");
    if (params->clamp_fp16) fprintf(stderr, "[Synth-Load] FP16 clamp enabled\n");
    if (params->adapter_path) {
        fprintf(stderr, "[Synth-Load] Adapter: %s (scale=%.2f)\n", params->adapter_path, params->adapter_scale);
    }
    return ctx;
}

void synth_free(SynthContext * ctx) { delete ctx; }

// Expects n >= 1, since the job-wide settings are copied from requests[0]. The region copied here
// is still in the request's own seconds; synth_resolve_region later moves it onto the padded
// canvas.
static SynthJob * synth_job_create(const SynthContext * ctx, const Request * requests, int n) {
    // The empty parentheses matter: the job's plain numbers and flags have no initialisers, and
    // value-initialisation is what sets them to zero or false.
    SynthJob * job         = new SynthJob();
    job->n                 = n;
    job->out_channels      = ctx->out_channels;
    job->context_channels  = ctx->context_channels;
    job->request           = requests[0];
    job->region_start      = requests[0].repainting_start;
    job->region_end        = requests[0].repainting_end;
    // Negative means that no switch takes place. Zero would not do as the marker, because
    // synth_init_noise treats 0 as a real step.
    job->switch_step       = -1;
    dump_dir_set(&job->dump, ctx->dump_dir);
    synth_clock_start(job);
    return job;
}

// Init-Noise: every item's latents from its own seed, or part-way down the
// trajectory from the source for cover noise.
static void synth_init_noise(const Request * requests, int n, SynthJob * job) {
    const int     T    = job->T;
    // Floats per item: T = 1500 gives 96000, and a batch of 2 then needs 192000. The cast keeps
    // the product in 64 bits.
    const int64_t item = (int64_t) T * SYNTH_LATENT_CH;
    job->noise.resize((size_t) n * item);
    job->seeds.resize(n);
    for (int i = 0; i < n; i++) job->seeds[i] = requests[i].seed;
    synth_noise_fill(job->seeds.data(), n, item, job->noise.data());
    for (int i = 0; i < n; i++) {
        fprintf(stderr, "[Init-Noise Batch%d] Philox noise seed=%lld, [%d, %d] solver=%s\n", i,
                (long long) job->seeds[i], T, SYNTH_LATENT_CH, job->request.solver.c_str());
    }
    const float strength = job->request.cover_noise_strength;
    if (job->use_source_context && job->has_cover && strength > 0.0f) {
        // The raw latents are preferred because the FSQ round trip has altered cover_latents by
        // now. They are empty when no round trip took place, and then cover_latents is itself the
        // unaltered source.
        const std::vector<float> & src = job->cover_latents_raw.empty() ? job->cover_latents : job->cover_latents_raw;
        CoverNoise cn = synth_noise_cover(job->noise.data(), n, T, SYNTH_LATENT_CH, src.data(), job->T_cover, strength,
                                          job->schedule);
        // Starting part-way down leaves fewer steps, so the count is read again from the schedule.
        // A switch step set earlier was counted on the longer schedule and has to be scaled anew:
        // 5 remaining steps at strength 0.5 give 2.5, cut to 2. A negative value stays as it is.
        job->steps    = (int32_t) job->schedule.size();
        if (job->switch_step >= 0) job->switch_step = (int) ((float) job->steps * job->request.audio_cover_strength);
        fprintf(stderr, "[Init-Noise] cover_noise_strength=%.2f -> noise_level=%.4f, nearest_t=%.4f, remaining_steps=%d\n",
                strength, cn.level, cn.t_star, job->steps);
    }
    job->output.assign((size_t) n * item, 0.0f);
    if (job->dump.enabled) {
        // The shapes cover a single item, so of a larger batch only the first item's noise and
        // context are dumped.
        const int32_t d_noise[2] = { T, SYNTH_LATENT_CH }, d_ctx[2] = { T, 2 * SYNTH_LATENT_CH };
        debug_dump_tensor(&job->dump, "noise", job->noise.data(), d_noise, 2);
        debug_dump_tensor(&job->dump, "context", job->context.data(), d_ctx, 2);
    }
    fprintf(stderr, "[Init-Noise] Starting: T=%d, S=%d, enc_S=%d, steps=%d, batch=%d%s\n", T, job->S, job->enc_S,
            job->steps, n, job->use_source_context ? " (cover)" : "");
}

// Returns 0 on success. Each stage reads what earlier ones left in the job: the noise needs T for
// its size and the schedule for its starting point, and it dumps the context, so it comes after
// all three and right before sampling.
static int synth_run_stages(SynthContext * ctx, const Request * requests, int n, SynthJob * job, CancelFn cancel,
                            void * user) {
    if (synth_resolve_params(ctx, requests, n, job) != 0) return -1;
    if (synth_resolve_t(ctx, job) != 0) return -1;
    if (synth_build_schedule(job) != 0) return -1;
    if (synth_encode_text(ctx, requests, n, job) != 0) return -1;
    if (synth_build_context(ctx, requests, n, job) != 0) return -1;
    synth_context_silence(ctx, n, job);
    synth_init_noise(requests, n, job);
    return synth_dit_generate(ctx, n, job, cancel, user);
}

// A pointer with a zero count is no source, and either audio or latents is enough.
static bool source_given(const SynthSources * s) {
    return (s->src_audio && s->src_audio_frames > 0) || (s->src_latents && s->src_latent_frames > 0);
}

// Task set-up and the stage chain; false after the failing step's line.
static bool synth_run_task(SynthContext * ctx, const SynthTaskInfo * info, const Request * requests,
                           const SynthSources * src, int n, SynthJob * job, CancelFn cancel, void * user) {
    const Request & r0  = requests[0];
    // A working copy that may be cleared or pointed at padded data, while src keeps describing the
    // caller's recording.
    SynthSources    use = *src;
    // False only for text2music without audio codes; codes supply a source context even though no
    // recording is used.
    job->use_source_context = info->task != SYNTH_TASK_TEXT2MUSIC || !r0.audio_codes.empty();
    if (info->instruction) job->instruction_str = info->instruction;
    switch (info->task) {
        case SYNTH_TASK_TEXT2MUSIC:
            job->instruction_str = r0.audio_codes.empty() ? SYNTH_INSTR_FILL : SYNTH_INSTR_CODES;
            // Only the timbre reference is used.
            use.src_audio = nullptr;
            use.src_latents = nullptr;
            use.src_audio_frames = use.src_latent_frames = 0;
            break;
        case SYNTH_TASK_REPAINT: job->repaint = true; break;
        // A lego request from 10 to 20 regenerates that region. With equal or reversed ends the
        // flag stays false, and both the padding and the region step are skipped.
        case SYNTH_TASK_LEGO: job->lego_region = r0.repainting_end > r0.repainting_start; break;
        default: break;
    }
    if (info->track_task) {
        const char * tag = info->task == SYNTH_TASK_LEGO ? "Lego" : info->task == SYNTH_TASK_EXTRACT ? "Extract" : "Complete";
        std::string  up  = synth_track_upper(r0.track, tag);
        // Replaces any sentence taken from the table, because this one has to name the track.
        // Track tasks other than lego and extract get the complete wording.
        job->instruction_str = info->task == SYNTH_TASK_LEGO    ? synth_instruction_lego(up)
                               : info->task == SYNTH_TASK_EXTRACT ? synth_instruction_extract(up)
                                                                  : synth_instruction_complete(up);
        fprintf(stderr, "[Synth-Run] task=%s\n", r0.task_type.c_str());
        if (ctx->meta->is_turbo) {
            fprintf(stderr, "[Synth-Run] WARNING: %s requires base model, turbo output incoherent\n", info->name);
        }
    }
    const bool region = job->repaint || job->lego_region;
    // Padding comes before encoding, so that the latents already span the enlarged canvas.
    if (region && !synth_outpaint(ctx, job, src, &use)) return false;
    if (!synth_encode_sources(ctx, &use, job)) return false;
    if (info->task == SYNTH_TASK_COVER) {
        // The copy has to be taken before the round trip overwrites cover_latents;
        // synth_init_noise starts cover noise from it.
        job->cover_latents_raw = job->cover_latents;
        if (synth_fsq_roundtrip(ctx, job) != 0) return false;
    }
    // Measured on src and not on use, so the duration is that of the recording before padding.
    if (region && !synth_resolve_region(job, synth_source_seconds(src))) return false;
    return synth_run_stages(ctx, requests, n, job, cancel, user) == 0;
}

// Text fields past their bounds, and audio codes the detokenizer cannot
// follow. False after one line per failing item.
static bool synth_check_requests(const Request * requests, int n) {
    bool ok = true;
    for (int i = 0; i < n; i++) {
        // Text bounds by bytes, so that a text of megabytes is never tokenised.
        std::string refused = request_check_lengths(requests[i]);
        if (refused.empty()) refused = synth_check_audio_codes(requests[i].audio_codes, FSQ_CODE_COUNT);
        if (!refused.empty()) {
            fprintf(stderr, "[Synth-Run Batch%d] ERROR: %s\n", i, refused.c_str());
            ok = false;
        }
    }
    return ok;
}

// The first request decides the task for the whole batch. All checks come before the job is
// created, so a refused batch costs no network work. The caller owns the returned job and frees it
// with synth_job_free.
SynthJob * synth_run(SynthContext * ctx, const Request * requests, const SynthSources * src, int n, CancelFn cancel,
                     void * user) {
    if (!ctx || !requests || n < 1 || n > SYNTH_MAX_BATCH) return nullptr;
    static const SynthSources none;
    if (!src) src = &none;
    const SynthTaskInfo * info = synth_task_find(requests[0].task_type);
    if (!info) {
        fprintf(stderr, "[Synth-Run] ERROR: unknown task_type '%s'\n", requests[0].task_type.c_str());
        return nullptr;
    }
    if (info->needs_source && !source_given(src)) {
        fprintf(stderr, "[Synth-Run] ERROR: task '%s' requires %s\n", info->name, info->source_inputs);
        return nullptr;
    }
    if (!synth_check_requests(requests, n)) return nullptr;
    SynthJob * job = synth_job_create(ctx, requests, n);
    if (!synth_run_task(ctx, info, requests, src, n, job, cancel, user)) {
        delete job;
        return nullptr;
    }
    return job;
}

// Items lie one after another in output: with T = 1500, item 1 starts at float 96000. The pointer
// is valid until the job is freed, and i must be in 0 .. n - 1, as nothing here checks it.
const float * synth_job_latents(const SynthJob * job, int i, int * T) {
    *T = job->T;
    return job->output.data() + (size_t) i * job->T * SYNTH_LATENT_CH;
}

int synth_decode(SynthContext * ctx, SynthJob * job, SynthAudio * audio, CancelFn cancel, void * user) {
    if (!ctx || !job || !audio) return -1;
    return synth_vae_decode(ctx, job->n, audio, job, cancel, user);
}

void synth_job_free(SynthJob * job) { delete job; }

// The samples are released with free, so they must come from malloc. Clearing the pointer lets the
// same record be passed again without harm; the record itself stays the caller's.
void synth_audio_free(SynthAudio * audio) {
    if (!audio) return;
    free(audio->data);
    audio->data      = nullptr;
    audio->n_samples = 0;
}

int synth_run_groups(SynthContext * ctx, const std::vector<std::vector<Request>> & groups, const SynthSources * src,
                     SynthAudio * audio, std::vector<std::vector<float>> * latents_out, CancelFn cancel, void * user) {
    std::vector<SynthJob *> jobs;
    // Index of each group's first track in audio and latents_out: groups of 2, 3 and 1 requests
    // start at 0, 2 and 5, with a total of 6.
    std::vector<size_t>     offset;
    size_t                  total = 0;
    // Frees the jobs from index g to the end, for the early exits.
    auto                    free_from = [&](size_t g) {
        for (; g < jobs.size(); g++) synth_job_free(jobs[g]);
    };
    for (const std::vector<Request> & group : groups) {
        SynthJob * job = synth_run(ctx, group.data(), src, (int) group.size(), cancel, user);
        // An empty group also ends here, since synth_run refuses n < 1. No group has been decoded
        // yet, so audio and latents_out are untouched.
        if (!job) {
            free_from(0);
            return -1;
        }
        jobs.push_back(job);
        offset.push_back(total);
        total += group.size();
    }
    // Copied before the decode loop, because that loop frees the jobs that hold the latents. The
    // copies therefore survive a failed decode.
    if (latents_out) {
        latents_out->assign(total, {});
        for (size_t g = 0; g < jobs.size(); g++) {
            for (int j = 0; j < jobs[g]->n; j++) {
                int           T   = 0;
                const float * lat = synth_job_latents(jobs[g], j, &T);
                (*latents_out)[offset[g] + j].assign(lat, lat + (size_t) T * SYNTH_LATENT_CH);
            }
        }
    }
    for (size_t g = 0; g < jobs.size(); g++) {
        const int r = synth_decode(ctx, jobs[g], audio + offset[g], cancel, user);
        // Each job is freed as soon as it is decoded, whether or not that succeeded, so its
        // buffers don't wait for the later groups.
        synth_job_free(jobs[g]);
        jobs[g] = nullptr;
        if (r != 0) {
            // Jobs up to g are already gone, so only the later ones are left to free. Records
            // filled by earlier groups keep their samples, and the caller still has to release
            // them.
            free_from(g + 1);
            return -1;
        }
    }
    return 0;
}
