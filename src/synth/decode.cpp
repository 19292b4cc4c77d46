/*
 * Turns a batch's latents into stereo tracks, one malloc'd planar buffer per item.
 * synth_vae_decode takes the decoder from the store, puts the source frames back into the job's
 * latents outside the region, then decodes the items in turn through one work buffer. Each decoded
 * track then gets the source's own samples outside the same region. An item that fails is skipped
 * and the others go on, while a cancellation ends the batch.
 */
#include "synth/decode.h"

#include "audio/audio.h"
#include "models/vae.h"
#include "store-networks.h"
#include "synth/synth-job.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static bool splices(const SynthJob * job) { return job->repaint || job->lego_region; }

void synth_latent_splice(SynthJob * job) {
    if (!splices(job) || !job->has_cover || job->T_cover <= 0) return;
    const int    C   = SYNTH_LATENT_CH;
    // Frames past the end of the source have nothing to copy and stay generated. With T = 100,
    // T_cover = 80 and region [20, 50), frames 0 to 19 and 50 to 79 are restored.
    const int    end = std::min(job->T_cover, job->T);
    for (int i = 0; i < job->n; i++) {
        float * out = job->output.data() + (size_t) i * job->T * C;
        for (int f = 0; f < end; f++) {
            if (f >= job->region_frame_start && f < job->region_frame_end) continue;
            memcpy(out + (size_t) f * C, job->cover_latents.data() + (size_t) f * C, C * sizeof(float));
        }
    }
    fprintf(stderr, "[Latent-Splice] kept generated frames [%d, %d) / %d, source elsewhere\n", job->region_frame_start,
            job->region_frame_end, job->T);
}

// The latent splice alone would give the source after a trip through the decoder; copying samples
// makes the track equal to the source there, with no crossfade at the two edges.
void synth_wave_splice(const SynthJob * job, int i, SynthAudio * audio) {
    if (!splices(job) || !audio->data || job->source_audio.empty()) return;
    const int64_t m = audio->n_samples;
    const int64_t a = (int64_t) job->region_frame_start * SYNTH_HOP_SAMPLES;
    const int64_t b = (int64_t) job->region_frame_end * SYNTH_HOP_SAMPLES;
    // Samples per channel present in both source and track; beyond L the decoded audio stays.
    const int64_t L = std::min((int64_t) job->source_audio.size() / 2, m);
    const float * src = job->source_audio.data();
    for (int c = 0; c < 2; c++) {
        // The track is planar, the source interleaved.
        float * dst = audio->data + c * m;
        for (int64_t k = 0; k < std::min(a, L); k++) dst[k] = src[2 * k + c];
        for (int64_t k = b; k < L; k++) dst[k] = src[2 * k + c];
    }
    fprintf(stderr, "[WAV-Splice Batch%d] hard splice samples [%lld, %lld) / %lld\n", i, (long long) a, (long long) b,
            (long long) L);
}

int synth_vae_decode(SynthContext * ctx, int n, SynthAudio * audio, SynthJob * job, CancelFn cancel, void * user) {
    SynthTime    t0  = synth_now();
    VaeDecoder * dec = store_require_vae_dec(ctx->store, ctx->key_vae_dec);
    job->times.load_ms += synth_ms_since(t0);
    if (!dec) {
        fprintf(stderr, "[VAE-Decode] FATAL: store_require_vae_dec failed\n");
        return -1;
    }
    StoreHandleGuard guard(ctx->store, dec);
    // One call covers all items and overwrites job->output, so it has to come before the first
    // decode.
    synth_latent_splice(job);
    const int          T   = job->T;
    const int64_t      cap = (int64_t) T * SYNTH_HOP_SAMPLES;
    // Every item overwrites this buffer, so a finished track is copied out before the next decode.
    std::vector<float> buf((size_t) cap * 2);
    int                decoded = 0;
    for (int i = 0; i < n; i++) {
        // Cleared before the first continue, so that a skipped item is left with null data and no
        // samples.
        audio[i].data        = nullptr;
        audio[i].n_samples   = 0;
        audio[i].sample_rate = 48000;
        const float *  latents    = job->output.data() + (size_t) i * T * SYNTH_LATENT_CH;
        const int64_t  n_latent   = (int64_t) T * SYNTH_LATENT_CH;
        // A guidance scale or rescale that overflows leaves infinities or NaNs,
        // which the writers would turn into a silent file reported as written.
        const int64_t  bad_latent = audio_count_nonfinite(latents, n_latent);
        if (bad_latent > 0) {
            fprintf(stderr, "[VAE-Decode Batch%d] ERROR: %lld of %lld latent values are not finite\n", i,
                    (long long) bad_latent, (long long) n_latent);
            continue;
        }
        synth_clock_start(job);
        const int m = vae_ggml_decode_tiled(dec, latents, T, buf.data(), (int) cap, ctx->params.vae_chunk,
                                            ctx->params.vae_overlap, cancel, user);
        job->times.vae_dec_ms += synth_elapsed_ms(job);
        // A negative result stands for cancellation as well as failure, so the callback is asked
        // again to tell them apart.
        if (m < 0) {
            if (cancel && cancel(user)) {
                fprintf(stderr, "[VAE-Decode Batch%d] Cancelled\n", i);
                return -1;
            }
            fprintf(stderr, "[VAE-Decode Batch%d] ERROR: decode failed\n", i);
            continue;
        }
        const int64_t bad_audio = audio_count_nonfinite(buf.data(), 2 * (int64_t) m);
        if (bad_audio > 0) {
            fprintf(stderr, "[VAE-Decode Batch%d] ERROR: %lld of %lld decoded samples are not finite\n", i,
                    (long long) bad_audio, 2 * (long long) m);
            continue;
        }
        fprintf(stderr, "[VAE-Decode Batch%d] Decode: %.1f ms\n", i, synth_elapsed_ms(job));
        // The dump holds the decoder's own output, taken before the source samples are put back.
        if (i == 0 && job->dump.enabled) {
            const int32_t dims[2] = { 2, m };
            debug_dump_tensor(&job->dump, "vae_audio", buf.data(), dims, 2);
        }
        float * data = (float *) malloc((size_t) m * 2 * sizeof(float));
        if (!data) {
            fprintf(stderr, "[VAE-Decode Batch%d] ERROR: OOM allocating output (%d samples)\n", i, 2 * m);
            continue;
        }
        memcpy(data, buf.data(), (size_t) m * 2 * sizeof(float));  // planar: right block follows at m
        audio[i].data      = data;
        audio[i].n_samples = m;
        synth_wave_splice(job, i, &audio[i]);
        decoded++;
    }
    // One good track is enough for 0, so callers must look at each item's data to find those that
    // failed.
    if (decoded == 0) {
        fprintf(stderr, "[VAE-Decode] ERROR: no track decoded\n");
        return -1;
    }
    return 0;
}
