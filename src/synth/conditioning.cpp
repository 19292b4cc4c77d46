/*
 * Turns a request's sources, text and codes into the inputs the synthesis steps read from
 * SynthJob. synth_encode_sources fills the cover and timbre latents, synth_fsq_roundtrip can
 * replace the cover by its quantised form, synth_encode_text combines prompts with the timbre, and
 * synth_build_context lays latents and masks out per frame. The timbre must therefore be ready
 * before the text, and the cover before the context. Each network is held by a StoreHandleGuard in
 * a scope that ends before another kind is required, because under STRICT a miss while another
 * network is held aborts the process.
 */
#include "synth/conditioning.h"

#include "bpe.h"
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "models/vae.h"
#include "store-networks.h"
#include "synth/synth-job.h"
#include "synth/tasks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Floats per latent frame. Context rows are twice as wide: the latent, then as many mask values.
static const int C = SYNTH_LATENT_CH;

// Only the caption prompt carries the instruction, so a second pass with another instruction
// changes the caption text and not the lyric text. Headings and line breaks are part of what gets
// tokenised, so editing them changes the encoder's input. The duration is cut to whole seconds:
// 12.9 is written as 12.
void synth_build_prompts(const Request & r, const std::string & instruction, float duration, std::string * caption,
                         std::string * lyric) {
    char bpm[16];
    if (r.bpm > 0) {
        snprintf(bpm, sizeof bpm, "%d", r.bpm);
    } else {
        snprintf(bpm, sizeof bpm, "N/A");
    }
    // snprintf stops at 511 characters, so an overlong timesignature or keyscale costs the end of
    // the block, the duration line first.
    char metas[512];
    snprintf(metas, sizeof metas, "- bpm: %s\n- timesignature: %s\n- keyscale: %s\n- duration: %d seconds\n", bpm,
             r.timesignature.empty() ? "N/A" : r.timesignature.c_str(), r.keyscale.empty() ? "N/A" : r.keyscale.c_str(),
             (int) duration);
    *caption = "# Instruction\n" + instruction + "\n\n# Caption\n" + r.caption + "\n\n# Metas\n" + metas +
               "<|endoftext|>\n";
    *lyric = "# Languages\n" + (r.vocal_language.empty() ? std::string("unknown") : r.vocal_language) +
             "\n\n# Lyric\n" + r.lyrics + "<|endoftext|>";
}

// The networks of one pipeline come from separate files, and each graph takes
// its input width from its own weights: rows of another width would be read
// past their end. False after one line.
static bool width_matches(const char * tag, const char * what, int64_t width, int64_t rows) {
    if (width == rows) return true;
    fprintf(stderr, "%s FATAL: %s takes rows of %lld values, the pipeline's are %lld\n", tag, what, (long long) width,
            (long long) rows);
    return false;
}

static void dump2(const SynthJob * job, const char * name, const float * data, int d0, int d1) {
    if (!job->dump.enabled) return;
    const int32_t dims[2] = { d0, d1 };
    debug_dump_tensor(&job->dump, name, data, dims, 2);
}

// Serves audio and latents alike: a non-null pointer with 0 frames counts as absent.
static bool has_audio(const float * p, int frames) { return p && frames > 0; }

// Fails on an overlong recording, an encoder that does not load, or a source that does not encode.
// A reference that fails to encode is no failure, since synth_encode_timbre falls back to silence.
// Without a source synth_encode_src is not called, and has_cover keeps the value the job came
// with.
bool synth_encode_sources(const SynthContext * ctx, const SynthSources * src, SynthJob * job) {
    const bool src_given = has_audio(src->src_audio, src->src_audio_frames) ||
                           has_audio(src->src_latents, src->src_latent_frames);
    const bool ref_given = has_audio(src->ref_audio, src->ref_audio_frames) ||
                           has_audio(src->ref_latents, src->ref_latent_frames);
    if (!src_given && !ref_given) {
        synth_encode_timbre(ctx, src, job);
        return true;
    }
    // A recording longer than the silence latent cannot be a track's source,
    // and encoding it would cost memory without bound.
    const int64_t max_samples = (int64_t) DIT_SILENCE_FRAMES * SYNTH_HOP_SAMPLES;
    const struct { const char * what; const float * audio; int frames; } recordings[] = {
        { "source", src->src_audio, src->src_audio_frames },
        { "reference", src->ref_audio, src->ref_audio_frames },
    };
    // Checked before the encoder is required, so a refused recording costs no load.
    for (const auto & r : recordings) {
        if (has_audio(r.audio, r.frames) && r.frames > max_samples) {
            fprintf(stderr, "[Pipeline-Synth] ERROR: %s audio is %.1f s long, the limit is %d s\n", r.what,
                    (double) r.frames / 48000.0, (int) (max_samples / 48000));
            return false;
        }
    }
    // One load of the encoder serves both encodings.
    void * pin = nullptr;
    // The extra reference matters under STRICT: synth_encode_src releases its own handle on
    // return, which would unload the encoder just before the timbre needs it. With the pin the
    // count goes 1, 2, 1, 2, 1 and drops to 0 only at the end. Latents alone need no encoder.
    if (has_audio(src->src_audio, src->src_audio_frames) || has_audio(src->ref_audio, src->ref_audio_frames)) {
        SynthTime t0 = synth_now();
        pin          = store_require_vae_enc(ctx->store, ctx->key_vae_enc);
        job->times.load_ms += synth_ms_since(t0);
        if (!pin) {
            fprintf(stderr, "[Pipeline-Synth] FATAL: store_require_vae_enc (pin) failed\n");
            return false;
        }
    }
    // Gives the pin back on both returns below; with a null pin it does nothing.
    StoreHandleGuard guard(ctx->store, pin);
    if (src_given && synth_encode_src(ctx, src, job) != 0) return false;
    synth_encode_timbre(ctx, src, job);
    return true;
}

// Encodes audio into frames of 64 floats; -1 on failure.
static int vae_encode(const SynthContext * ctx, VaeEncoder * vae, const float * audio, int frames,
                      std::vector<float> * out, SynthJob * job) {
    // Room for the whole hops plus 64 spare frames: 96000 samples at a hop of 1920 give 50 + 64 =
    // 114. The encoder is told this capacity, and the vector is cut to the real count afterwards.
    const int cap = frames / SYNTH_HOP_SAMPLES + 64;
    out->assign((size_t) cap * C, 0.0f);
    SynthTime t0 = synth_now();
    int T = vae_enc_encode_tiled(vae, audio, frames, out->data(), cap, ctx->params.vae_chunk, ctx->params.vae_overlap);
    job->times.vae_enc_ms += synth_ms_since(t0);
    // On failure the vector keeps its full padded size, so a caller must overwrite it or give up
    // on it.
    if (T >= 0) out->resize((size_t) T * C);
    return T;
}

// Ready latents win over audio. The result is 0 also when there is no source, so callers must look
// at has_cover, which is set only once cover_latents and T_cover are in place. -1 means that the
// encoder did not load or the encoding failed.
int synth_encode_src(const SynthContext * ctx, const SynthSources * src, SynthJob * job) {
    job->has_cover = false;
    job->T_cover   = 0;
    if (has_audio(src->src_latents, src->src_latent_frames)) {
        job->cover_latents.assign(src->src_latents, src->src_latents + (size_t) src->src_latent_frames * C);
        job->T_cover   = src->src_latent_frames;
        job->has_cover = true;
        // One frame lasts 1920 / 48000 = 0.04 s, so 250 frames are logged as 10.00s.
        fprintf(stderr, "[Encode-Src] Latents in: T_cover=%d (%.2fs), VAE encode skipped\n", job->T_cover,
                job->T_cover * 1920.0f / 48000.0f);
        return 0;
    }
    if (!has_audio(src->src_audio, src->src_audio_frames)) return 0;
    synth_clock_start(job);
    SynthTime    t0  = synth_now();
    VaeEncoder * vae = store_require_vae_enc(ctx->store, ctx->key_vae_enc);
    job->times.load_ms += synth_ms_since(t0);
    if (!vae) {
        fprintf(stderr, "[Encode-Src] FATAL: store_require_vae_enc failed\n");
        return -1;
    }
    StoreHandleGuard guard(ctx->store, vae);
    int              T = vae_encode(ctx, vae, src->src_audio, src->src_audio_frames, &job->cover_latents, job);
    if (T < 0) {
        fprintf(stderr, "[Encode-Src] FATAL: encode failed\n");
        return -1;
    }
    job->T_cover   = T;
    job->has_cover = true;
    fprintf(stderr, "[Encode-Src] Encoded: T_cover=%d (%.2fs), %.1f ms\n", T, T * 1920.0f / 48000.0f,
            synth_elapsed_ms(job));
    return 0;
}

// Tries reference latents, then reference audio, then silence. It has no failure result: a
// reference that cannot be encoded only prints a warning.
void synth_encode_timbre(const SynthContext * ctx, const SynthSources * src, SynthJob * job) {
    const float * silence = ctx->meta->silence_latent.data();
    if (has_audio(src->ref_latents, src->ref_latent_frames)) {
        job->timbre_latents.assign(src->ref_latents, src->ref_latents + (size_t) src->ref_latent_frames * C);
        job->timbre_frames = src->ref_latent_frames;
        fprintf(stderr, "[Encode-Timbre] Latents in: %d frames (%.1fs), VAE encode skipped\n", job->timbre_frames,
                job->timbre_frames / 25.0f);
        return;
    }
    if (has_audio(src->ref_audio, src->ref_audio_frames)) {
        synth_clock_start(job);
        SynthTime    t0  = synth_now();
        VaeEncoder * vae = store_require_vae_enc(ctx->store, ctx->key_vae_enc);
        job->times.load_ms += synth_ms_since(t0);
        if (!vae) {
            fprintf(stderr, "[Encode-Timbre] WARNING: store_require_vae_enc failed, using silence\n");
        } else {
            StoreHandleGuard guard(ctx->store, vae);
            int T = vae_encode(ctx, vae, src->ref_audio, src->ref_audio_frames, &job->timbre_latents, job);
            if (T >= 0) {
                job->timbre_frames = T;
                fprintf(stderr, "[Encode-Timbre] ref_audio: %d frames (%.1fs), %.1f ms\n", T, T / 25.0f,
                        synth_elapsed_ms(job));
                return;
            }
            fprintf(stderr, "[Encode-Timbre] WARNING: ref_audio encode failed, using silence\n");
        }
    }
    // A single frame of silence stands in for the reference. The assign also discards whatever a
    // failed encode left in the vector.
    job->timbre_latents.assign(silence, silence + C);
    job->timbre_frames = 1;
}

// Passes the cover through the tokenizer and back, so that cover_latents holds what survives
// quantisation. T_cover does not change, and without a cover nothing is loaded.
int synth_fsq_roundtrip(const SynthContext * ctx, SynthJob * job) {
    if (!job->has_cover) return 0;
    synth_clock_start(job);
    // One code stands for 5 frames, rounded up: 250 frames need 50 codes, 252 need 51.
    std::vector<int> codes((size_t) (job->T_cover + 4) / 5, 0);
    int              k = 0;
    {
        // The inner scope ends the tokenizer's guard before the detokenizer is required below;
        // only codes and k outlive it.
        SynthTime      t0  = synth_now();
        FsqTokenizer * tok = store_require_fsq_tok(ctx->store, ctx->key_fsq_tok);
        job->times.load_ms += synth_ms_since(t0);
        if (!tok) {
            fprintf(stderr, "[FSQ-Roundtrip] FATAL: store_require_fsq_tok failed\n");
            return -1;
        }
        StoreHandleGuard guard(ctx->store, tok);
        if (!width_matches("[FSQ-Roundtrip]", "FSQ tokenizer", tok->acoustic_proj_w->ne[0], C)) return -1;
        // The flag is only ever switched off here; otherwise the value from the load stands.
        if (!ctx->params.use_fa) tok->use_fa = false;
        t0 = synth_now();
        k  = fsq_tokenize(tok, job->cover_latents.data(), job->T_cover, codes.data(), ctx->meta->silence_latent.data());
        job->times.fsq_ms += synth_ms_since(t0);
    }
    // No codes at all is a failure too, since there would be nothing to decode.
    if (k <= 0) {
        fprintf(stderr, "[FSQ-Roundtrip] FATAL: tokenizer failed (%d)\n", k);
        return -1;
    }
    std::vector<float> frames((size_t) 5 * k * C);
    SynthTime          t0  = synth_now();
    FsqDetokenizer *   det = store_require_fsq_detok(ctx->store, ctx->key_fsq_detok);
    job->times.load_ms += synth_ms_since(t0);
    if (!det) {
        fprintf(stderr, "[FSQ-Roundtrip] FATAL: store_require_fsq_detok failed\n");
        return -1;
    }
    StoreHandleGuard guard(ctx->store, det);
    if (!width_matches("[FSQ-Roundtrip]", "FSQ detokenizer", det->proj_out_w->ne[1], C)) return -1;
    if (!ctx->params.use_fa) det->use_fa = false;
    t0           = synth_now();
    const int rd = fsq_detokenize(det, codes.data(), k, frames.data());
    job->times.fsq_ms += synth_ms_since(t0);
    if (rd < 0) {
        fprintf(stderr, "[FSQ-Roundtrip] FATAL: detokenizer failed\n");
        return -1;
    }
    // Rounding up can decode more frames than the cover has: 252 frames give 51 codes and 255
    // frames, of which 252 are copied. Were 5 * k smaller, the tail would keep its earlier
    // latents.
    const int m = std::min(5 * k, job->T_cover);
    memcpy(job->cover_latents.data(), frames.data(), (size_t) m * C * sizeof(float));
    fprintf(stderr, "[FSQ-Roundtrip] %d->%d->%d frames, %.1f ms\n", job->T_cover, k, m, synth_elapsed_ms(job));
    return 0;
}

// Asked by both synth_encode_text and synth_context_silence, so the second text encoding and the
// second context are made under the same condition. A strength of 1.0 or more means no switch.
bool synth_wants_non_cover(const SynthJob * job) {
    return job->use_source_context && !job->repaint && !job->lego_region && job->request.audio_cover_strength < 1.0f;
}

// Lays the sequences out one after another, each filled up to max_rows with copies of pad_row.
// With lengths 3 and 5 and max_rows 5, the first item gets two padding rows. No length may exceed
// max_rows, or its copy would run into the next item, and pad_row must hold at least width floats.
void synth_pack_rows(const std::vector<std::vector<float>> & seqs, const std::vector<int32_t> & lens, int max_rows,
                     const std::vector<float> & pad_row, int width, std::vector<float> * out) {
    const size_t n = seqs.size();
    out->resize(n * (size_t) max_rows * width);
    for (size_t i = 0; i < n; i++) {
        float * dst = out->data() + i * (size_t) max_rows * width;
        memcpy(dst, seqs[i].data(), (size_t) lens[i] * width * sizeof(float));
        for (int r = lens[i]; r < max_rows; r++) memcpy(dst + (size_t) r * width, pad_row.data(), width * sizeof(float));
    }
}

// Text states of every item under one instruction.
struct TextStates {
    // Item i holds n_caption[i] or n_lyric[i] rows of the text encoder's hidden width, back to
    // back.
    std::vector<std::vector<float>>   caption, lyric;
    std::vector<int32_t>              n_caption, n_lyric;
};

// The count includes the template around the user's words, so less than the full limit is left for
// them. A prompt of exactly the limit passes.
bool synth_check_prompt_tokens(int item, const char * field, size_t n_tokens) {
    if (n_tokens <= REQUEST_TEXT_MAX_TOKENS) return true;
    fprintf(stderr, "[Encode-Text Batch%d] ERROR: %s is too long: %zu tokens with its prompt, the limit is %d\n", item,
            field, n_tokens, (int) REQUEST_TEXT_MAX_TOKENS);
    return false;
}

// False when a prompt is longer than the encoders take (the line is printed).
static bool encode_prompts(TextEncoder * te, const BpeTokenizer * bpe, const Request * requests, int n,
                           const std::string & instruction, float duration, TextStates * out, double * net_ms) {
    const int H = te->config.hidden;
    out->caption.resize(n);
    out->lyric.resize(n);
    out->n_caption.resize(n);
    out->n_lyric.resize(n);
    for (int i = 0; i < n; i++) {
        std::string cap, lyr;
        synth_build_prompts(requests[i], instruction, duration, &cap, &lyr);
        std::vector<int32_t> cap_ids = bpe_encode(bpe, cap, true);
        std::vector<int32_t> lyr_ids = bpe_encode(bpe, lyr, true);
        // Both prompts are checked before the buffers are sized and the encoder runs. Items done
        // before a refusal stay in out, but the caller drops them all.
        if (!synth_check_prompt_tokens(i, "caption", cap_ids.size()) ||
            !synth_check_prompt_tokens(i, "lyrics", lyr_ids.size()))
            return false;
        out->n_caption[i]            = (int32_t) cap_ids.size();
        out->n_lyric[i]              = (int32_t) lyr_ids.size();
        // One row of H floats per token: the encoder calls below get a bare pointer and no
        // capacity, so the size must be right here.
        out->caption[i].resize(cap_ids.size() * H);
        out->lyric[i].resize(lyr_ids.size() * H);
        // Started after tokenising, so net_ms counts only the two encoder calls.
        SynthTime t0 = synth_now();
        // The caption goes through text_enc_forward, the lyrics only through text_enc_embed; the
        // condition encoder takes the two as separate inputs.
        text_enc_forward(te, cap_ids.data(), (int) cap_ids.size(), out->caption[i].data());
        text_enc_embed(te, lyr_ids.data(), (int) lyr_ids.size(), out->lyric[i].data());
        *net_ms += synth_ms_since(t0);
    }
    return true;
}

// Runs the items one at a time, as their token counts differ, and gives each the same timbre. The
// row count of every result goes into lens, for the packing later. Both the cover and the
// non-cover pass add to cond_ms.
static void encode_conditions(CondEncoder * ce, const TextStates & ts, SynthJob * job, int n, bool non_cover,
                              std::vector<std::vector<float>> * enc, std::vector<int32_t> * lens) {
    enc->resize(n);
    lens->resize(n);
    for (int i = 0; i < n; i++) {
        auto t0 = std::chrono::steady_clock::now();
        int  len = 0;
        cond_enc_forward(ce, ts.caption[i].data(), ts.n_caption[i], ts.lyric[i].data(), ts.n_lyric[i],
                         job->timbre_latents.data(), job->timbre_frames, (*enc)[i], &len);
        (*lens)[i] = len;
        double ms  = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        job->times.cond_ms += ms;
        if (non_cover) {
            fprintf(stderr, "[Encode-Text Batch%d] non-cover: %d+%d tokens -> enc_S=%d\n", i, ts.n_caption[i],
                    ts.n_lyric[i], len);
        } else {
            fprintf(stderr, "[Encode-Text Batch%d] %d+%d tokens -> enc_S=%d, %.1f ms\n", i, ts.n_caption[i],
                    ts.n_lyric[i], len, ms);
        }
    }
}

int synth_encode_text(const SynthContext * ctx, const Request * requests, int n, SynthJob * job) {
    if (job->instruction_str.empty()) {
        fprintf(stderr, "[Encode-Text] FATAL: instruction_str is empty (unknown task or orchestrator bug)\n");
        return -1;
    }
    // Decided before any encoding, because the second text pass, the second condition pass and the
    // packing all depend on it.
    job->has_non_cover = synth_wants_non_cover(job);
    // A cached object, not a counted handle: it needs no release and stays until store_free.
    const BpeTokenizer * bpe = store_bpe(ctx->store, ctx->params.text_encoder_path);
    if (!bpe) {
        fprintf(stderr, "[Encode-Text] FATAL: store_bpe failed\n");
        return -1;
    }
    // Keeps the text states in plain vectors, so the text encoder can be given back before the
    // condition encoder is required.
    TextStates ts, ts_nc;
    int        text_width = 0;
    {
        SynthTime     t0 = synth_now();
        TextEncoder * te = store_require_text_enc(ctx->store, ctx->key_text_enc);
        job->times.load_ms += synth_ms_since(t0);
        if (!te) {
            fprintf(stderr, "[Encode-Text] FATAL: store_require_text_enc failed\n");
            return -1;
        }
        StoreHandleGuard guard(ctx->store, te);
        if (!ctx->params.use_fa) te->use_fa = false;
        if (!encode_prompts(te, bpe, requests, n, job->instruction_str, job->duration, &ts, &job->times.text_ms))
            return -1;
        // The same requests under the fill instruction, done while the text encoder is still held
        // so that it need not be loaded twice.
        if (job->has_non_cover &&
            !encode_prompts(te, bpe, requests, n, SYNTH_INSTR_FILL, job->duration, &ts_nc, &job->times.text_ms))
            return -1;
        const int H = te->config.hidden;
        // Copied out because te may be freed as soon as the guard's scope ends.
        text_width  = H;
        // The dumps read item 0, so n must be at least 1.
        dump2(job, "text_hidden", ts.caption[0].data(), ts.n_caption[0], H);
        dump2(job, "lyric_embed", ts.lyric[0].data(), ts.n_lyric[0], H);
    }
    {
        SynthTime     t0 = synth_now();
        CondEncoder * ce = store_require_cond_enc(ctx->store, ctx->key_cond_enc);
        job->times.load_ms += synth_ms_since(t0);
        if (!ce) {
            fprintf(stderr, "[Encode-Text] FATAL: store_require_cond_enc failed\n");
            return -1;
        }
        StoreHandleGuard guard(ctx->store, ce);
        // In ggml ne[0] is the row length, here the width that each projection takes. Both are
        // compared before the first forward call: the text rows with the text encoder's hidden
        // width, the timbre rows with the latent width.
        if (!width_matches("[Encode-Text]", "condition encoder text input", ce->text_projector->ne[0], text_width) ||
            !width_matches("[Encode-Text]", "condition encoder timbre input", ce->timbre_embed_w->ne[0], C))
            return -1;
        if (!ctx->params.use_fa) ce->use_fa = false;
        // Assigned either way, unlike use_fa above, so the network follows the current parameters
        // even when it stayed loaded.
        ce->clamp_fp16 = ctx->params.clamp_fp16;
        // Padding is zero unless the DiT file has a null embedding. A shorter embedding leaves
        // zeros at the end and a longer one is cut to SYNTH_COND_WIDTH.
        job->pad_row.assign(SYNTH_COND_WIDTH, 0.0f);
        const std::vector<float> & null_emb = ctx->meta->null_condition_emb;
        if (!null_emb.empty()) {
            std::copy(null_emb.begin(), null_emb.begin() + std::min<size_t>(null_emb.size(), SYNTH_COND_WIDTH),
                      job->pad_row.begin());
        }
        encode_conditions(ce, ts, job, n, false, &job->enc, &job->enc_len);
        dump2(job, "enc_hidden", job->enc[0].data(), job->enc_len[0], SYNTH_COND_WIDTH);
        if (job->has_non_cover) encode_conditions(ce, ts_nc, job, n, true, &job->enc_nc, &job->enc_nc_len);
    }
    // The maximum runs over both passes, so the two packed buffers get the same shape. Cover
    // lengths 120 and 90 with non-cover lengths 100 and 95 give 120 rows per item everywhere.
    int max_S = 0;
    for (int i = 0; i < n; i++) {
        max_S = std::max(max_S, job->enc_len[i]);
        if (job->has_non_cover) max_S = std::max(max_S, job->enc_nc_len[i]);
    }
    job->max_enc_S = max_S;
    job->enc_S     = max_S;
    synth_pack_rows(job->enc, job->enc_len, max_S, job->pad_row, SYNTH_COND_WIDTH, &job->enc_packed);
    if (job->has_non_cover) {
        synth_pack_rows(job->enc_nc, job->enc_nc_len, max_S, job->pad_row, SYNTH_COND_WIDTH, &job->enc_nc_packed);
        job->enc_nc_len_packed = job->enc_nc_len;
    }
    if (n > 1) fprintf(stderr, "[Encode-Text] Per-batch encoding done: max_enc_S=%d\n", max_S);
    return 0;
}

// Writes one context row of 2 * C floats: the latent first, then the mask value repeated C times.
static void fill_row(float * row, const float * latent, float mask) {
    memcpy(row, latent, C * sizeof(float));
    for (int c = 0; c < C; c++) row[C + c] = mask;
}

// Frames past the end of the cover take silence at their own index, so the silence must reach T
// frames. Without a region the mask is 1 throughout; with one it is 1 inside and 0 outside.
// Example for repaint with T=100, T_cover=80 and region [20, 40): frames 20 to 39 are silence with
// mask 1, the other frames below 80 are cover with mask 0, and 80 to 99 are silence with mask 0.
void synth_context_source_block(const SynthJob * job, const float * silence, float * block) {
    const bool region = job->repaint || job->lego_region;
    for (int f = 0; f < job->T; f++) {
        const bool    inside = region && f >= job->region_frame_start && f < job->region_frame_end;
        const float * src    = f < job->T_cover ? job->cover_latents.data() + (size_t) f * C : silence + (size_t) f * C;
        // Repaint hides the source inside its region; lego keeps it and only marks it.
        if (job->repaint && inside) src = silence + (size_t) f * C;
        fill_row(block + (size_t) f * 2 * C, src, (!region || inside) ? 1.0f : 0.0f);
    }
}

// The mask is 1 on every row. With dec=50 and T=60, rows 50 to 59 take silence frames 0 to 9. With
// dec=0 the decoded pointer is not read and may be null.
void synth_context_codes_block(const float * decoded, int dec, const float * silence, int T, float * block) {
    // After decoded codes the silence starts again at its own frame 0.
    for (int f = 0; f < T; f++) {
        const float * src = f < dec ? decoded + (size_t) f * C : silence + (size_t) (f - dec) * C;
        fill_row(block + (size_t) f * 2 * C, src, 1.0f);
    }
}

// Fills one block of T rows per item from the first source that applies: the cover latents, then
// decoded codes, then plain silence. -1 means that a source context was asked for with neither
// cover nor codes, or that the detokenizer failed.
int synth_build_context(const SynthContext * ctx, const Request * requests, int n, SynthJob * job) {
    (void) requests;
    const int T             = job->T;
    const size_t block_size = (size_t) T * 2 * C;
    const float * silence   = ctx->meta->silence_latent.data();
    // Cleared first, so a job without a region does not carry old bounds.
    job->region_frame_start = job->region_frame_end = 0;
    if (job->repaint || job->lego_region) {
        // Seconds become frames at 48000 / 1920 = 25 per second, so 10 s is frame 250.
        const float fs = job->region_start * 48000.0f / 1920.0f, fe = job->region_end * 48000.0f / 1920.0f;
        // Clamp in float before truncating: the region is in range only after it.
        int start = fs < 0.0f ? 0 : fs > (float) T ? T : (int) fs;
        // With T=250 a region from 4 s to 20 s becomes [100, 250). An end at or before the start
        // gives an empty region, in which no frame counts as inside.
        int end   = fe > (float) T ? T : fe < 0.0f ? 0 : (int) fe;
        job->region_frame_start = start;
        job->region_frame_end   = end;
        fprintf(stderr, "[Build-Context] Latent frames: [%d, %d) / %d\n", start, end, T);
    }
    job->context.resize((size_t) n * block_size);
    if (job->use_source_context && job->has_cover) {
        synth_context_source_block(job, silence, job->context.data());
        // All items share the one cover, so the first block is copied to the others. block_size
        // counts floats, hence the factor 4 for bytes.
        for (int i = 1; i < n; i++) memcpy(job->context.data() + i * block_size, job->context.data(), block_size * 4);
        return 0;
    }
    if (job->use_source_context && !job->has_codes) {
        fprintf(stderr, "[Build-Context] FATAL: use_source_context but no cover_latents and no audio_codes\n");
        return -1;
    }
    std::vector<std::vector<float>> decoded(n);
    // An item without codes keeps 0 here and ends up with a block of pure silence.
    std::vector<int>                dec(n, 0);
    if (job->has_codes) {
        SynthTime        t0  = synth_now();
        FsqDetokenizer * det = store_require_fsq_detok(ctx->store, ctx->key_fsq_detok);
        job->times.load_ms += synth_ms_since(t0);
        if (!det) {
            fprintf(stderr, "[Build-Context] FATAL: store_require_fsq_detok failed\n");
            return -1;
        }
        StoreHandleGuard guard(ctx->store, det);
        if (!width_matches("[Build-Context]", "FSQ detokenizer", det->proj_out_w->ne[1], C)) return -1;
        if (!ctx->params.use_fa) det->use_fa = false;
        // One hold of the detokenizer serves all items; job->codes must have an entry for each of
        // the n items, even if it is empty.
        for (int i = 0; i < n; i++) {
            const std::vector<int32_t> & codes = job->codes[i];
            if (codes.empty()) continue;
            synth_clock_start(job);
            const int k = (int) codes.size();
            decoded[i].resize((size_t) 5 * k * C);
            t0           = synth_now();
            const int rd = fsq_detokenize(det, codes.data(), k, decoded[i].data());
            job->times.fsq_ms += synth_ms_since(t0);
            if (rd < 0) {
                fprintf(stderr, "[Build-Context Batch%d] FATAL: detokenizer decode failed\n", i);
                return -1;
            }
            fprintf(stderr, "[Build-Context Batch%d] Detokenizer: %.1f ms, %d codes\n", i, synth_elapsed_ms(job), k);
            // Frames beyond the track are dropped: 60 codes decode to 300 frames, of which T=250
            // uses 250. The dump below still shows all of them.
            dec[i] = std::min(5 * k, T);
            if (i == 0) dump2(job, "detok_output", decoded[0].data(), 5 * k, C);
        }
    }
    for (int i = 0; i < n; i++) {
        synth_context_codes_block(decoded[i].data(), dec[i], silence, T, job->context.data() + i * block_size);
    }
    return 0;
}

void synth_context_silence(const SynthContext * ctx, int n, SynthJob * job) {
    // -1 stands for no switch and is what remains when the job needs no second context.
    job->switch_step = -1;
    if (!synth_wants_non_cover(job)) return;
    const size_t block_size = (size_t) job->T * 2 * C;
    job->context_nc.resize((size_t) n * block_size);
    // No decoded frames at all, so each row is silence with mask 1. The block is the same for
    // every item and is built once, then copied.
    synth_context_codes_block(nullptr, 0, ctx->meta->silence_latent.data(), job->T, job->context_nc.data());
    for (int i = 1; i < n; i++) {
        memcpy(job->context_nc.data() + i * block_size, job->context_nc.data(), block_size * sizeof(float));
    }
    const float strength = job->request.audio_cover_strength;
    // Truncated toward zero: 50 steps at strength 0.5 switch at step 25, 8 steps at 0.7 at step 5,
    // and strength 0 at step 0. job->steps must be set before this call.
    job->switch_step     = (int) ((float) job->steps * strength);
    fprintf(stderr, "[Context-Silence] audio_cover_strength=%.2f -> switch at step %d/%d\n", strength,
            job->switch_step, job->steps);
}
