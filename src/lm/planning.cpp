/*
 * Takes a batch of requests through metadata planning and audio code generation. The context holds
 * only settings and a store key; each generate call borrows the model from the store for its own
 * duration. Request 0 decides the route, and the others must have the same shape: phase 1 fills
 * the plan, phase 2 turns the plan into codes, and either may be skipped. Results are written in
 * one last loop, after everything that can fail.
 */
#include "lm/planning.h"

#include "bpe.h"
#include "lm/cot.h"
#include "lm/fsm.h"
#include "lm/phase1.h"
#include "lm/phase2.h"
#include "lm/prompt.h"
#include "models/lm.h"
#include "partial-file.h"
#include "store-networks.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// model_path stays null here and lm_load refuses that, so the caller has to set it in between.
void lm_params_default(LmParams * p) {
    p->model_path = nullptr;
    p->max_seq = 8192;
    p->max_batch = 1;
    p->use_fsm = true;
    p->use_fa = true;
    p->batch_cfg = true;
    p->clamp_fp16 = false;
}

LmContext * lm_load(Store * store, const LmParams * params) {
    if (!store || !params || !params->model_path) {
        fprintf(stderr, "[Vane-LM] ERROR: store and model_path are required\n");
        return nullptr;
    }
    LmContext * ctx = new LmContext();
    ctx->store = store;
    // Copies the struct but not the path text: lm_generate reads params.model_path again, so the
    // caller's string must outlive the context.
    ctx->params = *params;
    ctx->key.kind = MODEL_LM;
    ctx->key.path = params->model_path;
    ctx->key.max_ctx = params->max_seq;
    // Two KV sets per item, one for the conditional and one for the unconditional prompt: a
    // max_batch of 4 asks for 8 sets.
    ctx->key.n_sets = 2 * params->max_batch;
    ctx->key.adapter_path.clear();
    ctx->key.adapter_scale = 1.0f;
    fprintf(stderr, "[Vane-LM] Ready: path=%s, max_seq=%d, max_batch=%d, fa=%s, fsm=%s\n", params->model_path,
            params->max_seq, params->max_batch, params->use_fa ? "yes" : "no", params->use_fsm ? "yes" : "no");
    if (!params->batch_cfg) fprintf(stderr, "[Vane-LM] Batched CFG disabled (split N=1 forwards)\n");
    if (params->clamp_fp16) fprintf(stderr, "[Vane-LM] FP16 clamp enabled\n");
    return ctx;
}

void lm_free(LmContext * ctx) { delete ctx; }

int lm_mode_from_text(const char * text) {
    // The position in this list is the returned number, so the order must match the values of
    // LmMode.
    static const char * const names[] = {"generate", "inspire", "format"};
    for (int i = 0; i < 3; i++)
        if (text && strcmp(text, names[i]) == 0) return i;
    return -1;
}

// Lyrics are left out on purpose of this test; lm_generate looks at them separately. A NaN
// duration compares false and counts as missing.
static bool item_complete(const LmItem & it) {
    return it.bpm > 0 && it.duration > 0 && !it.keyscale.empty() && !it.timesignature.empty();
}

// The range every merged plan holds, kept on the routes that skip phase 1 too.
static void clamp_duration(LmItem & it) {
    // Negated so that NaN takes the default along with zero and negative values. A duration of 700
    // becomes 600, which bounds the phase-2 limit at 100 + 5 x 600 = 3100 steps.
    if (!(it.duration > 0.0f)) it.duration = 120.0f;
    else if (it.duration > 600.0f) it.duration = 600.0f;
}

// Item 0's phase-2 prompt as ids and, from a fresh set 0, its prefill logits.
static void write_dumps(LmModel * m, const BpeTokenizer * tok, const LmItem & item, const char * logits_path,
                        const char * tokens_path) {
    const std::vector<int32_t> ids = prompt_build_phase2(tok, item, cot_write(item));
    if (tokens_path) {
        std::string text;
        for (size_t i = 0; i < ids.size(); i++) text += (i ? "," : "") + std::to_string(ids[i]);
        text += '\n';
        PartialFile out = partial_file_open(tokens_path, "w");
        if (out.f && partial_file_close(&out, tokens_path, fwrite(text.data(), 1, text.size(), out.f) == text.size()))
            fprintf(stderr, "[LM-Debug] Tokens -> %s (%zu)\n", tokens_path, ids.size());
        else
            fprintf(stderr, "[LM-Debug] Tokens dump skipped: cannot write %s\n", tokens_path);
    }
    if (!logits_path) return;
    const int V = m->config.vocab_size;
    std::vector<float> logits((size_t) V);
    // Under a keep-loaded store set 0 may still hold an earlier call's context.
    m->kv_len[0] = 0;
    // No growth is asked for, since nothing is decoded after this prompt.
    const bool ok = lm_prompts_fit(m, {ids}, 0, "LM-Debug") && lm_prefill(m, ids.data(), (int) ids.size(), 0, logits.data()) == 0;
    // Empties set 0 again, whether or not the prefill worked, so the dump leaves no context
    // behind.
    m->kv_len[0] = 0;
    if (!ok) {
        fprintf(stderr, "[LM-Debug] Logits dump skipped: prefill failed\n");
        return;
    }
    int argmax = 0;
    // The strict comparison keeps the lowest id when several logits tie.
    for (int i = 1; i < V; i++)
        if (logits[i] > logits[argmax]) argmax = i;
    PartialFile out = partial_file_open(logits_path, "wb");
    if (!out.f || !partial_file_close(&out, logits_path, fwrite(logits.data(), sizeof(float), (size_t) V, out.f) == (size_t) V)) {
        fprintf(stderr, "[LM-Debug] Logits dump skipped: cannot write %s\n", logits_path);
        return;
    }
    fprintf(stderr, "[LM-Debug] Logits -> %s (%d floats, argmax=%d)\n", logits_path, V, argmax);
}

int lm_generate(LmContext * ctx, const Request * reqs, int n, Request * results, const char * logits_dump,
                const char * tokens_dump, CancelFn cancel, void * cancel_user, int mode) {
    if (!ctx || !reqs || !results || n < 1) return -1;
    const LmParams & P = ctx->params;
    if (n > P.max_batch) {
        fprintf(stderr, "[Vane-LM] ERROR: n_req %d > max_batch %d\n", n, P.max_batch);
        return -1;
    }
    if (mode < LM_MODE_GENERATE || mode > LM_MODE_FORMAT) {
        fprintf(stderr, "[Vane-LM] ERROR: unknown mode %d\n", mode);
        return -1;
    }
    // Checked before the store is asked for the model, so a bad request costs no load.
    for (int i = 0; i < n; i++) {
        if (reqs[i].caption.empty()) {
            fprintf(stderr, "[Vane-LM] ERROR: caption is empty (batch %d)\n", i);
            return -1;
        }
    }
    LmModel * m = store_require_lm(ctx->store, ctx->key);
    if (!m) {
        fprintf(stderr, "[Vane-LM] ERROR: store_require_lm failed\n");
        return -1;
    }
    // Has to follow the null check directly: from here on, every early return gives the model back
    // through the guard.
    StoreHandleGuard guard(ctx->store, m);
    // Only ever switches the flag off; a model that arrives with it off is not forced on by the
    // parameter.
    if (!P.use_fa) m->use_fa = false;
    m->clamp_fp16 = P.clamp_fp16;
    // Built once per model and kept on it. If no partial head results, phase 2 reads full logits
    // rows instead.
    if (!m->lm_head_phase2) lm_partial_head(m, TOKEN_MSG_END);

    const BpeTokenizer * tok = store_bpe(ctx->store, P.model_path);
    if (!tok) {
        fprintf(stderr, "[Vane-LM] ERROR: store_bpe failed\n");
        return -1;
    }
    const MetaFsm * fsm = nullptr;
    if (P.use_fsm) {
        fsm = store_fsm(ctx->store, P.model_path, m->config.vocab_size);
        if (!fsm) {
            fprintf(stderr, "[Vane-LM] ERROR: store_fsm failed\n");
            return -1;
        }
    }

    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint32_t> seeds((size_t) n);
    std::vector<LmItem> items((size_t) n);
    for (int i = 0; i < n; i++) {
        // Keeps the low 32 bits: -1 becomes 4294967295, and 4294967298 becomes 2.
        seeds[i] = (uint32_t) (uint64_t) reqs[i].lm_seed;
        items[i] = lm_item_from_request(reqs[i]);
    }
    // Sampling settings, guidance scale and negative prompt come from request 0 for the whole
    // batch; caption, lyrics, metadata and seed stay per item.
    const Request & r0 = reqs[0];
    const bool has_codes = !r0.audio_codes.empty(), has_lyrics = !items[0].lyrics.empty();
    const bool complete = item_complete(items[0]);
    for (int j = 1; j < n; j++) {
        const bool lyrics_j = !items[j].lyrics.empty();
        // Completeness counts only when there are lyrics, because without them phase 1 runs in any
        // case. Two items without lyrics may differ in their metadata; two with lyrics, one of
        // them lacking a bpm, are refused.
        if (!reqs[j].audio_codes.empty() != has_codes || lyrics_j != has_lyrics ||
            (lyrics_j && item_complete(items[j])) != (has_lyrics && complete) ||
            reqs[j].use_cot_caption != r0.use_cot_caption) {
            fprintf(stderr, "[Vane-LM] ERROR: incompatible request shape (batch %d)\n", j);
            return -1;
        }
    }

    const bool generate = mode == LM_MODE_GENERATE;
    const bool phase2 = generate && !has_codes;
    // Generate mode skips phase 1 when codes are given, or when lyrics and all metadata are.
    // Inspire and format always run it and never reach phase 2.
    const bool phase1 = !(generate && (has_codes || (has_lyrics && complete)));
    // Refused before any work when the codes cannot be sampled.
    if (phase2 && !lm_phase2_vocab_ok(m)) return -1;
    // Starts as a copy of the items, so a route without phase 1 already has its plan.
    std::vector<LmItem> plan = items;
    if (generate && has_codes) fprintf(stderr, "[LM-Generate] audio_codes present, skip LM\n");
    if (phase1) {
        const bool lyrics_generate = !has_lyrics || mode != LM_MODE_GENERATE;
        // Guidance applies only while filling metadata around given lyrics, with the caption kept;
        // writing lyrics or a new caption runs at scale 1.
        const float cfg1 = lyrics_generate || r0.use_cot_caption ? 1.0f : r0.lm_cfg_scale;
        LmPrompts prompts((size_t) n), uncond;
        for (int i = 0; i < n; i++) {
            if (mode == LM_MODE_FORMAT) prompts[i] = prompt_build_format(tok, items[i]);
            else if (mode == LM_MODE_INSPIRE || !has_lyrics) prompts[i] = prompt_build_expand(tok, items[i]);
            else prompts[i] = prompt_build_phase1(tok, items[i]);
            // One per item, unlike in phase 2, because this unconditional prompt contains the
            // item's lyrics.
            if (cfg1 > 1.0f) uncond.push_back(prompt_build_phase1_uncond(tok, items[i], r0.lm_negative_prompt.c_str()));
        }
        std::vector<MetaFsm> fsms;
        if (fsm) {
            // The machine advances with its sequence and is forced to that item's values, so each
            // item needs its own copy; the store's stays unchanged.
            fsms.assign((size_t) n, *fsm);
            for (int i = 0; i < n; i++) {
                fsm_reset(&fsms[i]);
                fsms[i].skip_caption = !r0.use_cot_caption && mode != LM_MODE_INSPIRE;
                fsm_force_item(&fsms[i], tok, items[i]);
            }
        }
        static const char * const words[] = {"fill", "inspire", "format"};
        fprintf(stderr, "[LM-Generate] mode=%s lyrics=%s metas=%s | %zu tokens, CFG: %.2f, N=%d\n", words[mode],
                lyrics_generate ? "generate" : "keep", complete ? "complete" : "fill gaps", prompts[0].size(), cfg1, n);
        Phase1Args a;
        a.max_new = 2048;
        a.temperature = r0.lm_temperature, a.top_p = r0.lm_top_p, a.top_k = r0.lm_top_k;
        a.seeds = seeds.data();
        a.fsms = fsm ? &fsms : nullptr;
        a.cfg_scale = cfg1;
        a.uncond = cfg1 > 1.0f ? &uncond : nullptr;
        // With the lyrics kept, the metadata block is all that is needed and decoding ends there;
        // otherwise it runs on into the lyrics.
        a.stop_at_think_end = !lyrics_generate;
        a.cancel = cancel, a.cancel_user = cancel_user;
        std::vector<std::string> texts;
        if (lm_phase1_generate(m, tok, prompts, a, &texts) != 0) return -1;
        // Inspire merges onto blank items instead of the user's. The loop after the merge puts the
        // user's caption back wherever the plan ends up without one.
        std::vector<LmItem> base = mode == LM_MODE_INSPIRE ? std::vector<LmItem>((size_t) n) : items;
        cot_merge_batch(texts, base, plan, seeds.data(), words[mode], lyrics_generate,
                        mode == LM_MODE_INSPIRE || r0.use_cot_caption);
        for (int i = 0; i < n; i++)
            if (plan[i].caption.empty()) plan[i].caption = items[i].caption;
        // Empties the sets phase 1 could have filled: two guided items use sets 0 to 3.
        const int used = cfg1 > 1.0f ? 2 * n : n;
        for (int s = 0; s < used; s++) m->kv_len[s] = 0;
    } else if (phase2) {
        for (LmItem & it : plan) clamp_duration(it);
    }

    std::vector<std::string> codes;
    if (!has_codes) {
        // Needs the final plan, and runs ahead of phase 2, which clears set 0 itself before
        // prefilling.
        if (logits_dump || tokens_dump) write_dumps(m, tok, plan[0], logits_dump, tokens_dump);
        if (phase2) {
            Phase2Args a;
            a.temperature = r0.lm_temperature, a.top_p = r0.lm_top_p, a.top_k = r0.lm_top_k;
            a.seeds = seeds.data();
            a.cfg_scale = r0.lm_cfg_scale;
            a.negative = r0.lm_negative_prompt.c_str();
            a.batch_cfg = P.batch_cfg;
            a.cancel = cancel, a.cancel_user = cancel_user;
            if (lm_phase2_generate(m, tok, plan, a, &codes) != 0) return -1;
        }
    }

    if (generate && has_codes) fprintf(stderr, "[LM-Generate] User audio_codes present, no code generation\n");
    if (!generate) fprintf(stderr, "[LM-Generate] %s mode, no audio code generation\n", mode == LM_MODE_INSPIRE ? "Inspire" : "Format");
    for (int i = 0; i < n; i++) {
        Request & out = results[i];
        // Starts from the request so that fields the plan does not cover carry over. `codes` is
        // empty when phase 2 did not run, and the request's own audio_codes then survive.
        out = reqs[i];
        lm_item_to_request(plan[i], out);
        if (i < (int) codes.size() && !codes[i].empty()) out.audio_codes = codes[i];
        out.lm_batch_size = 1;
        if (mode == LM_MODE_INSPIRE) out.use_cot_caption = true;
    }
    fprintf(stderr, "[Vane-LM] Total %.0fms | N=%d seed=%lld\n", lm_ms_since(t0), n, (long long) r0.seed);
    return 0;
}
