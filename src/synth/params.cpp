/*
 * Settles a batch's settings, latent length and time steps in the job before sampling.
 * synth_resolve_params goes first: it fills duration, steps, shift and the parsed audio codes.
 * synth_resolve_t then picks the length from the cover source, the codes or the duration, and
 * synth_build_schedule turns steps and shift into times. Failures are returned as -1 after a line
 * on stderr.
 */
#include "synth/params.h"

#include "store-networks.h"
#include "synth/lists.h"
#include "synth/schedule.h"
#include "synth/synth-job.h"
#include "synth/synth.h"

#include <cmath>
#include <cstdio>

int synth_resolve_params(const SynthContext * ctx, const Request * requests, int n, SynthJob * job) {
    // Settings come from the job's own request and hold for the whole batch; only the audio codes
    // are read per item from requests.
    const Request & r     = job->request;
    const bool      turbo = ctx->meta->is_turbo;
    job->duration         = r.duration > 0.0f ? r.duration : 30.0f;
    job->steps            = r.inference_steps;
    job->guidance         = r.guidance_scale;
    job->shift            = r.shift;
    if (job->steps <= 0) job->steps = turbo ? 8 : 50;
    if (job->steps > SYNTH_MAX_STEPS) {
        fprintf(stderr, "[Resolve-Params] WARNING: inference_steps %d clamped to 100\n", job->steps);
        job->steps = SYNTH_MAX_STEPS;
    }
    // A guidance of 1 leaves sampling unguided, since synth_sample_guided needs more than 1.
    if (job->guidance <= 0.0f) {
        job->guidance = 1.0f;
    } else if (turbo && job->guidance > 1.0f) {
        fprintf(stderr,
                "[Resolve-Params] WARNING: guidance_scale=%.1f on turbo model. Distilled turbo internalizes guidance; "
                "stacking CFG on top usually oversaturates. Use it only if you know what you do (typically a "
                "merge).\n",
                job->guidance);
    }
    if (job->shift <= 0.0f) job->shift = turbo ? 3.0f : 1.0f;

    job->codes.assign(n, {});
    job->max_codes = 0;
    job->has_codes = false;
    for (int j = 0; j < n; j++) {
        job->codes[j] = synth_parse_int_list(requests[j].audio_codes.c_str());
        if ((int) job->codes[j].size() > job->max_codes) job->max_codes = (int) job->codes[j].size();
        if (!job->codes[j].empty()) job->has_codes = true;
    }
    if (job->has_codes) {
        fprintf(stderr, "[Resolve-Params] max audio codes across batch: %d (%.1fs @ 5Hz)\n", job->max_codes,
                job->max_codes / 5.0f);
    }
    return 0;
}

int synth_resolve_t(const SynthContext * ctx, SynthJob * job) {
    int64_t T = 0;
    // The cover source outranks the codes, and duration is rewritten to match it: 500 frames at 25
    // per second become 20 s.
    if (job->use_source_context && job->has_cover) {
        T             = job->T_cover;
        job->duration = (float) job->T_cover / 25.0f;
    } else if (job->has_codes) {
        // Codes run at 5 per second and latents at 25, so 10 codes need 50 frames; the longest
        // list sets T for the batch.
        T = (int64_t) job->max_codes * 5;
    } else if (job->use_source_context) {
        fprintf(stderr, "[Resolve-T] FATAL: use_source_context but no cover_latents and no audio_codes\n");
        return -1;
    } else {
        const float frames = job->duration * 25.0f;
        // A duration past the silence latent is refused below; keep its truncation in range.
        T = frames < 1e9f ? (int64_t) frames : (int64_t) 1e9;
    }
    const int64_t P = ctx->meta->config.patch_size;
    // Rounds up to a whole number of patches: with P = 2, 751 becomes 752, while 0 stays 0 and is
    // refused below.
    T               = (T + P - 1) - ((T + P - 1) % P);
    job->T          = (int32_t) T;
    job->S          = (int32_t) (T / P);
    job->enc_S      = 0;
    fprintf(stderr, "[Resolve-T] T=%d, S=%d\n", job->T, job->S);
    fprintf(stderr, "[Resolve-T] seed=%lld, steps=%d, guidance=%.1f, shift=%.1f, duration=%.1fs\n",
            (long long) job->request.seed, job->steps, job->guidance, job->shift, job->duration);
    if (T > DIT_SILENCE_FRAMES) {
        fprintf(stderr, "[Resolve-T] ERROR: T=%d exceeds silence_latent max 15000, skipping\n", job->T);
        return -1;
    }
    // At 25 frames per second, 0.03 s truncates to 0 frames.
    if (T == 0) {
        fprintf(stderr, "[Resolve-T] ERROR: T=0, duration %.3fs is shorter than one latent frame\n", job->duration);
        return -1;
    }
    return 0;
}

int synth_build_schedule(SynthJob * job) {
    const std::string & custom = job->request.custom_timesteps;
    if (!custom.empty()) {
        // A time outside [0, 1] or a NaN would poison every later latent.
        std::vector<float> values = synth_parse_float_list(custom.c_str());
        for (size_t i = 0; values.size() >= 2 && i < values.size(); i++) {
            if (!(std::isfinite(values[i]) && values[i] >= 0.0f && values[i] <= 1.0f)) {
                fprintf(stderr, "[Build-Schedule] ERROR: custom_timesteps value %g is not a time in [0, 1]\n",
                        values[i]);
                return -1;
            }
        }
    }
    // steps is passed by address, so the builder can change the count the sampler later loops
    // over.
    job->schedule = synth_schedule_build(custom.c_str(), &job->steps, job->shift);
    return 0;
}
