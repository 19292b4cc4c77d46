/*
 * Turns a recording into audio codes and lets a language model describe them as a Request.
 * understand_load checks the paths and prepares store keys; understand_run then takes latents as
 * given or encodes audio, tokenizes them, and decodes the description one token at a time before
 * parsing it. Without a language model the run stops after the codes. The stages write their times
 * into ctx->last, which each run clears at its start, so one context serves one run at a time.
 */
#include "lm/understand.h"

#include "audio/audio.h"
#include "bpe.h"
#include "dump.h"
#include "lm/cot.h"
#include "lm/fsm.h"
#include "lm/phase1.h"
#include "lm/prompt.h"
#include "lm/sampler.h"
#include "models/fsq.h"
#include "models/lm.h"
#include "models/vae.h"
#include "partial-file.h"
#include "store-networks.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

enum {
    // At the 48000 samples per second used in the log lines this makes 25 latent frames per
    // second.
    UNDERSTAND_HOP_SAMPLES = 1920,  // audio samples per latent frame
    // Floats per latent frame. Latent buffers here are T rows of this width, and the tokenizer's
    // weights are checked against it.
    UNDERSTAND_LATENT_DIM  = 64,
};

// A steady clock, so that setting the system time during a run cannot distort a stage's duration.
typedef std::chrono::steady_clock::time_point UnderstandTime;

static UnderstandTime understand_now() { return std::chrono::steady_clock::now(); }

static double understand_ms_since(UnderstandTime t0) {
    return std::chrono::duration<double, std::milli>(understand_now() - t0).count();
}

// The null paths are not usable as they stand: understand_load refuses them until the caller has
// filled in at least vae_path, dit_path and one of model_path and dump_dir.
void understand_params_default(UnderstandParams * p) {
    p->model_path  = nullptr;
    p->dit_path    = nullptr;
    p->vae_path    = nullptr;
    p->dump_dir    = nullptr;
    // Decoding reserves UNDERSTAND_MAX_STEPS (4096) positions, so 8192 leaves about 4096 for the
    // prompt: at one token per code and 5 codes per second, a little over 13 minutes of audio.
    p->max_seq     = 8192;
    p->max_batch   = 1;
    p->use_fsm     = true;
    p->use_fa      = true;
    p->vae_chunk   = 1024;
    p->vae_overlap = 64;
}

UnderstandContext * understand_load(Store * store, const UnderstandParams * params) {
    if (!store || !params) {
        fprintf(stderr, "[Understand-Load] ERROR: store and params are required\n");
        return nullptr;
    }
    if (!params->model_path && !params->dump_dir) {
        fprintf(stderr, "[Understand-Load] ERROR: model_path required (or dump_dir for tok-only)\n");
        return nullptr;
    }
    // Both are demanded up front, even though a run that is given latents does not use the
    // encoder.
    if (!params->vae_path || !params->dit_path) {
        fprintf(stderr, "[Understand-Load] ERROR: vae_path and dit_path are required\n");
        return nullptr;
    }
    UnderstandContext * ctx = new UnderstandContext();
    ctx->store  = store;
    // Copies the pointers, not the strings: runs read dit_path, model_path and dump_dir again, so
    // the caller must keep them alive as long as the context.
    ctx->params = *params;
    ctx->has_lm = params->model_path != nullptr;
    // Without a language model key_lm stays value-initialized; understand_run checks has_lm before
    // anything uses it.
    if (ctx->has_lm) {
        ctx->key_lm.kind    = MODEL_LM;
        ctx->key_lm.path    = params->model_path;
        ctx->key_lm.max_ctx = params->max_seq;
        ctx->key_lm.n_sets  = 2 * params->max_batch;
    }
    ctx->key_vae_enc.kind = MODEL_VAE_ENC;
    ctx->key_vae_enc.path = params->vae_path;
    ctx->key_fsq_tok.kind = MODEL_FSQ_TOK;
    ctx->key_fsq_tok.path = params->dit_path;
    fprintf(stderr, "[Understand-Load] Ready: lm=%s, fa=%s, fsm=%s\n", ctx->has_lm ? "yes" : "no",
            params->use_fa ? "yes" : "no", params->use_fsm ? "yes" : "no");
    return ctx;
}

void understand_free(UnderstandContext * ctx) { delete ctx; }

// Latents given or encoded must be finite: the tokenizer would turn NaN into
// codes that describe nothing. False after the count line.
static bool understand_latents_finite(const float * latents, int T) {
    // Widened before the multiplication, since T * 64 leaves the int range from about 33.5 million
    // frames on.
    const int64_t n = (int64_t) T * UNDERSTAND_LATENT_DIM;
    const int64_t bad = audio_count_nonfinite(latents, n);
    if (bad == 0) return true;
    fprintf(stderr, "[Understand-VAE] ERROR: %lld of %lld latent values are not finite\n", (long long) bad,
            (long long) n);
    return false;
}

// Audio -> latents with the VAE encoder, which is released before returning.
// T frames, or -1 with its line.
static int understand_encode(UnderstandContext * ctx, const float * audio, int n_samples, std::vector<float> & latents) {
    UnderstandTimings & tm = ctx->last;
    // Fewer samples than one frame encode to nothing: there is nothing to describe.
    if (n_samples < UNDERSTAND_HOP_SAMPLES) {
        fprintf(stderr, "[Understand-VAE] ERROR: audio of %d samples is shorter than one latent frame (%d)\n",
                n_samples, (int) UNDERSTAND_HOP_SAMPLES);
        return -1;
    }
    // Capacity handed to the encoder, in frames: the whole frames of the input plus 64 spare. Ten
    // seconds are 480000 samples, hence 250 + 64 = 314.
    const int room = n_samples / UNDERSTAND_HOP_SAMPLES + 64;
    latents.assign((size_t) room * UNDERSTAND_LATENT_DIM, 0.0f);

    UnderstandTime t_load = understand_now();
    VaeEncoder * enc = store_require_vae_enc(ctx->store, ctx->key_vae_enc);
    // Added rather than assigned, because every load and release of the run goes into the same
    // total.
    tm.load_ms += understand_ms_since(t_load);
    if (!enc) {
        fprintf(stderr, "[Understand-VAE] FATAL: store_require_vae_enc failed\n");
        return -1;
    }
    UnderstandTime t0 = understand_now();
    const int T = vae_enc_encode_tiled(enc, audio, n_samples, latents.data(), room, ctx->params.vae_chunk,
                                       ctx->params.vae_overlap);
    tm.encode_ms = understand_ms_since(t0);
    t_load = understand_now();
    // Released before the result is looked at, so the failure returns below do not keep the
    // encoder held.
    store_release(ctx->store, enc);
    tm.load_ms += understand_ms_since(t_load);
    if (T <= 0) {
        fprintf(stderr, "[Understand-VAE] FATAL: encode failed\n");
        return -1;
    }
    if (!understand_latents_finite(latents.data(), T)) return -1;
    // Drops the spare frames, so the vector's size is exactly T rows when it is copied to
    // latents_out.
    latents.resize((size_t) T * UNDERSTAND_LATENT_DIM);
    fprintf(stderr, "[Understand-VAE] Encoded: %d latent frames (%.2fs), %.0fms\n", T,
            (double) T * UNDERSTAND_HOP_SAMPLES / 48000.0, tm.encode_ms);
    return T;
}

// Latents -> codes with the FSQ tokenizer, released before returning. False with its line.
static bool understand_tokenize(UnderstandContext * ctx, const float * latents, int T, std::vector<int32_t> & codes) {
    UnderstandTimings & tm = ctx->last;
    UnderstandTime t_load = understand_now();
    // Fetched before the tokenizer is required, so that a failure here has nothing to release.
    const float * silence = store_silence_latent(ctx->store, ctx->params.dit_path);
    tm.load_ms += understand_ms_since(t_load);
    if (!silence) {
        fprintf(stderr, "[Understand-Tok] FATAL: silence_latent unavailable\n");
        return false;
    }
    // Rounded up so that an incomplete last group still has a slot: one frame more than two full
    // groups gives three.
    std::vector<int> raw((size_t) (T + FSQ_GROUP_FRAMES - 1) / FSQ_GROUP_FRAMES);
    t_load = understand_now();
    FsqTokenizer * tok = store_require_fsq_tok(ctx->store, ctx->key_fsq_tok);
    tm.load_ms += understand_ms_since(t_load);
    if (!tok) {
        fprintf(stderr, "[Understand-Tok] FATAL: store_require_fsq_tok failed\n");
        return false;
    }
    // The tokenizer takes its input width from its weights: rows of another
    // width would be read past the latents' end.
    const int64_t width = tok->acoustic_proj_w->ne[0];
    if (width != UNDERSTAND_LATENT_DIM) {
        fprintf(stderr, "[Understand-Tok] FATAL: FSQ tokenizer takes rows of %lld values, the pipeline's are %d\n",
                (long long) width, (int) UNDERSTAND_LATENT_DIM);
        store_release(ctx->store, tok);
        return false;
    }
    UnderstandTime t0 = understand_now();
    const int n = fsq_tokenize(tok, latents, T, raw.data(), silence);
    tm.tokenize_ms = understand_ms_since(t0);
    t_load = understand_now();
    store_release(ctx->store, tok);
    tm.load_ms += understand_ms_since(t_load);
    // The tokenizer answers 0 when its graph memory cannot be had: from T >= 1
    // frames that is a failure too, not an empty recording.
    if (n <= 0) {
        fprintf(stderr, "[Understand-Tok] FATAL: tokenize failed\n");
        return false;
    }
    // raw was sized by the upper bound; the n codes the tokenizer reported are the ones kept.
    codes.assign(raw.begin(), raw.begin() + n);
    fprintf(stderr, "[Understand-Tok] %d codes (%.2fs @ 5Hz), %.0fms\n", n, n / 5.0, tm.tokenize_ms);
    return true;
}

// A debugging aid whose failures are logged and do not stop the run. It is called before the
// language model starts, so the codes are on disk even when the description fails.
static void understand_dump(const UnderstandContext * ctx, const float * latents, int T,
                            const std::vector<int32_t> & codes) {
    DumpDir dump;
    if (!dump_dir_set(&dump, ctx->params.dump_dir)) return;
    const int32_t dims[2] = { T, UNDERSTAND_LATENT_DIM };
    debug_dump_tensor(&dump, "tok_latents", latents, dims, 2);

    char path[1024];
    const int len = snprintf(path, sizeof(path), "%s/tok_codes.bin", dump.path);
    // A cut path would name another file: skip the dump instead.
    PartialFile out = { nullptr, false };
    // snprintf returns the length it wanted to write, so a value of 1024 or more means the path
    // was cut. out.f then stays null and the error branch below reports it.
    if (len >= 0 && (size_t) len < sizeof(path)) out = partial_file_open(path, "wb");
    // int32 on every supported target is little-endian already.
    if (out.f && partial_file_close(&out, path, fwrite(codes.data(), sizeof(int32_t), codes.size(), out.f) == codes.size()))
        fprintf(stderr, "[Understand-Debug] tok_codes: [%d] int32\n", (int) codes.size());
    else
        fprintf(stderr, "[Debug] Cannot write %s/tok_codes.bin\n", dump.path);
}

// Logs the fields the description filled in; a zero number or an empty text counts as not given
// and prints nothing.
static void understand_print_item(const LmItem & item) {
    if (item.bpm > 0) fprintf(stderr, "[Understand-Result] bpm: %d\n", item.bpm);
    if (item.duration > 0) fprintf(stderr, "[Understand-Result] duration: %.0fs\n", item.duration);
    if (!item.keyscale.empty()) fprintf(stderr, "[Understand-Result] keyscale: %s\n", item.keyscale.c_str());
    if (!item.timesignature.empty()) fprintf(stderr, "[Understand-Result] timesig: %s\n", item.timesignature.c_str());
    if (!item.language.empty()) fprintf(stderr, "[Understand-Result] language: %s\n", item.language.c_str());
    if (!item.caption.empty())
        fprintf(stderr, "[Understand-Result] caption: %.80s%s\n", item.caption.c_str(),
                item.caption.size() > 80 ? "..." : "");
    if (!item.lyrics.empty()) fprintf(stderr, "[Understand-Result] lyrics: %zu chars\n", item.lyrics.size());
}

// The language model's description of the codes into item. False with its line.
static bool understand_describe(UnderstandContext * ctx, const std::vector<int32_t> & codes, const Request & request,
                                uint32_t seed, LmItem * item, CancelFn cancel, void * cancel_user) {
    UnderstandTimings & tm = ctx->last;
    const UnderstandParams & p = ctx->params;
    UnderstandTime t_load = understand_now();
    LmModel * model = store_require_lm(ctx->store, ctx->key_lm);
    tm.load_ms += understand_ms_since(t_load);
    if (!model) {
        fprintf(stderr, "[Understand] FATAL: store_require_lm failed\n");
        return false;
    }
    // Gives the model back on every return path below, including cancellation and failed steps,
    // and books the time as load time. It is created after the null check, so the destructor
    // always has a model to release.
    struct TimedRelease {
        UnderstandContext * ctx;
        LmModel *           model;
        ~TimedRelease() {
            UnderstandTime t0 = understand_now();
            store_release(ctx->store, model);
            ctx->last.load_ms += understand_ms_since(t0);
        }
    } release{ ctx, model };
    // The flag is only ever lowered here: use_fa = true leaves the model's own setting in place
    // instead of forcing it on.
    if (!p.use_fa) model->use_fa = false;
    model->clamp_fp16 = false;
    const int32_t vocab_size = model->config.vocab_size;

    t_load = understand_now();
    const BpeTokenizer * bpe = store_bpe(ctx->store, p.model_path);
    tm.load_ms += understand_ms_since(t_load);
    if (!bpe) {
        fprintf(stderr, "[Understand] FATAL: store_bpe failed\n");
        return false;
    }
    MetaFsm fsm;
    fsm_init(&fsm);
    if (p.use_fsm) {
        t_load = understand_now();
        const MetaFsm * shared = store_fsm(ctx->store, p.model_path, vocab_size);
        tm.load_ms += understand_ms_since(t_load);
        if (!shared) {
            fprintf(stderr, "[Understand] FATAL: store_fsm failed\n");
            return false;
        }
        // Works on a copy because fsm_advance moves the state with each token, while the store's
        // machine is shared and has to stay at its starting state.
        fsm = *shared;
    }

    const std::vector<int32_t> prompt = prompt_build_understand(bpe, codes.data(), codes.size());
    fprintf(stderr, "[Understand-Prompt] %zu tokens (%zu codes + framing)\n", prompt.size(), codes.size());
    tm.prompt_tokens = (int32_t) prompt.size();
    // Every recorded id is fed back, so the set must hold the prompt and all
    // steps; past max_seq a step could only fail half way through.
    if (!lm_prompts_fit(model, { prompt }, UNDERSTAND_MAX_STEPS, "Understand")) return false;

    UnderstandTime t_prefill = understand_now();
    std::vector<float> logits((size_t) vocab_size, 0.0f);
    // The store may hand out a model that has already run. Emptying set 0 makes the prompt start
    // at position 0 instead of following an earlier run's tokens.
    model->kv_len[0] = 0;
    // Leaves in logits the row that follows the last prompt token, which is what the first step
    // samples from.
    if (lm_prefill(model, prompt.data(), (int) prompt.size(), 0, logits.data()) != 0) return false;
    tm.prefill_ms = understand_ms_since(t_prefill);
    fprintf(stderr, "[Understand-Prefill] %.0fms, %zu tokens, seed=%u\n", tm.prefill_ms, prompt.size(), seed);
    std::mt19937 rng(seed);

    UnderstandTime       t_decode = understand_now();
    std::vector<int32_t> out;
    out.reserve(UNDERSTAND_MAX_STEPS);
    bool think_done = false;
    // Each step samples from the row the previous network call left, records the token and feeds
    // it back for the next row. Reaching the step limit is not an error: the tokens gathered so
    // far are parsed like a finished answer.
    for (int step = 0; step < UNDERSTAND_MAX_STEPS; step++) {
        // Polled once per step, so a cancel waits for at most the step in progress. The partial
        // timings are kept, and item is left as it was.
        if (cancel && cancel(cancel_user)) {
            fprintf(stderr, "[Understand] Cancelled at step %d\n", step);
            tm.decode_ms    = understand_ms_since(t_decode);
            tm.decode_steps = (int32_t) out.size();
            return false;
        }
        // The description after the metadata block is text: no audio codes.
        // Sampling below the audio ids draws exactly what masking them would
        // (their weights are 0) without the sampler passing over them.
        const int32_t count = think_done && vocab_size > AUDIO_TOKEN_BASE ? AUDIO_TOKEN_BASE : vocab_size;
        // The state machine governs the metadata block alone; once the closing think token has
        // been recorded, the description is free text.
        const bool constrained = p.use_fsm && fsm.enabled && !think_done;
        // Has to precede lm_sample, which leaves out the entries the mask forbids.
        if (constrained) fsm_mask(&fsm, logits.data());
        const int32_t id =
            lm_sample(logits.data(), count, request.lm_temperature, request.lm_top_p, request.lm_top_k, rng);
        // Negative values are the sampler's failure codes and must not reach the model as token
        // ids.
        if (id < 0) {
            fprintf(stderr, "[Understand] ERROR: nothing sampled at token %zu: %s\n", out.size(), lm_sample_error(id));
            return false;
        }
        // The end marker is neither recorded nor fed back, so it does not show up in the parsed
        // text.
        if (id == TOKEN_MSG_END) break;
        // Moves the machine past this token before the next step's mask is computed from it.
        if (constrained) fsm_advance(&fsm, id);
        out.push_back(id);
        UnderstandTime t_step = understand_now();
        // Also replaces the whole row, which lm_sample has overwritten with its scaled values or
        // weights.
        if (lm_prefill(model, &id, 1, 0, logits.data()) != 0) return false;
        tm.decode_net_ms += understand_ms_since(t_step);
        // Takes effect from the next step: the closing token itself was still drawn under the
        // block's rules.
        if (id == TOKEN_THINK_END) think_done = true;
    }
    tm.decode_ms    = understand_ms_since(t_decode);
    tm.decode_steps = (int32_t) out.size();
    // Counted from the start of the prefill, so the logged rate includes reading the prompt and is
    // lower than decode_steps over decode_ms.
    const double since_prefill_ms = understand_ms_since(t_prefill);
    fprintf(stderr, "[Understand-Decode] %zu tokens, %.0fms (%.1f tok/s)\n", out.size(), since_prefill_ms,
            since_prefill_ms > 0 ? out.size() * 1000.0 / since_prefill_ms : 0.0);

    const std::string text = lm_ids_to_text(bpe, out);
    cot_parse(text, item);
    return true;
}

int understand_run(UnderstandContext * ctx, const float * audio, int n_samples, const float * latents, int n_frames,
                   const Request * request, Request * result, std::vector<float> * latents_out, int * frames_out,
                   CancelFn cancel, void * cancel_user) {
    if (!ctx || !request || !result) return -1;
    // The optional outputs are emptied before the input checks, so a run that fails there does not
    // leave an earlier run's latents in them.
    if (latents_out) latents_out->clear();
    if (frames_out) *frames_out = 0;
    ctx->last = UnderstandTimings{};
    UnderstandTime t_total = understand_now();
    // Keeps the low 32 bits, which is what the generator takes: an lm_seed of -1 becomes
    // 4294967295. The result still carries the request's own value.
    const uint32_t seed = (uint32_t) request->lm_seed;

    const bool have_latents = latents && n_frames > 0;
    const bool have_audio   = audio && n_samples > 0;
    if (!have_latents && !have_audio) {
        fprintf(stderr, "[Understand] ERROR: src_audio or src_latents is required\n");
        return -1;
    }

    std::vector<float> lat;
    int                T = 0;
    if (have_latents) {
        T = n_frames;
        if (!understand_latents_finite(latents, T)) return -1;
        // Copied so that both kinds of input continue from the same buffer below.
        lat.assign(latents, latents + (size_t) T * UNDERSTAND_LATENT_DIM);
        fprintf(stderr, "[Understand-VAE] Latents in: %d frames (%.2fs), VAE encode skipped\n", T,
                (double) T * UNDERSTAND_HOP_SAMPLES / 48000.0);
    } else {
        T = understand_encode(ctx, audio, n_samples, lat);
        if (T < 0) return -1;
        // Handed out before tokenizing, so the caller keeps the encoded latents even if a later
        // stage fails, and can pass them back in to skip the encoder.
        if (latents_out) *latents_out = lat;
        if (frames_out) *frames_out = T;
    }

    std::vector<int32_t> codes;
    if (!understand_tokenize(ctx, lat.data(), T, codes)) return -1;
    if (ctx->params.dump_dir) understand_dump(ctx, lat.data(), T, codes);

    // Tokenizer-only mode: the result is a default request plus the codes, with no caption and
    // without the seeds of the incoming request.
    if (!ctx->has_lm) {
        request_defaults(*result);
        result->audio_codes = lm_codes_to_string(codes);
        fprintf(stderr, "[Understand] Dump-only mode, %zu codes\n", codes.size());
        ctx->last.total_ms = understand_ms_since(t_total);
        return 0;
    }

    LmItem item;
    const bool described = understand_describe(ctx, codes, *request, seed, &item, cancel, cancel_user);
    // Taken before the failure check so that a failed or cancelled run has a total too; a
    // successful one measures again at the end.
    ctx->last.total_ms = understand_ms_since(t_total);
    if (!described) return -1;
    understand_print_item(item);
    // A request without a caption is one that synthesis refuses.
    if (item.caption.empty()) {
        fprintf(stderr, "[Understand] ERROR: the description has no caption\n");
        return -1;
    }

    // Assembled in a local and assigned in one go after the last check, which keeps result
    // untouched on failure. request is read before that assignment, so both pointers may name the
    // same object.
    Request out;
    request_defaults(out);
    lm_item_to_request(item, out);
    // Seeds and codes are written after the defaults and the parsed item, so neither of those can
    // replace them.
    out.seed        = request->seed;
    out.lm_seed     = request->lm_seed;
    out.audio_codes = lm_codes_to_string(codes);
    *result         = out;
    ctx->last.total_ms = understand_ms_since(t_total);
    fprintf(stderr, "[Understand-Result] audio_codes: %zu codes\n", codes.size());
    fprintf(stderr, "[Understand] Total %.0fms | seed=%u\n", ctx->last.total_ms, seed);
    return 0;
}
