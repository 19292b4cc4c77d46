/*
 * Samples audio codes for N planned items, with optional guidance against one negative prompt.
 * Each item's plan is written out as text and built into a prompt, and the longest item limit
 * becomes the step count for the batch. The first code is drawn from masked full-vocabulary rows;
 * later ones come from a compact row holding only the message end and the codes. Items that have
 * ended leave the batch, so rows are packed by running item while KV sets keep their fixed
 * numbers, i for the conditional and N + i for the unconditional context.
 */
#include "lm/phase2.h"

#include "lm/phase1.h"
#include "lm/prompt.h"
#include "lm/sampler.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

// Used on the first row only; later rows leave the unwanted ids out altogether.
static const float LM_FORBIDDEN = -1e9f;

bool lm_phase2_vocab_ok(const LmModel * m) {
    if (m->config.vocab_size >= LM_PHASE2_VOCAB) return true;
    fprintf(stderr, "[LM-Phase2] ERROR: vocab_size %d < %d, the audio codes do not fit\n", m->config.vocab_size,
            (int) LM_PHASE2_VOCAB);
    return false;
}

int32_t lm_phase2_limit(float duration) {
    // The product is negative for a positive duration, so the subtraction below adds to 100. The
    // magnitude test comes before the cast because converting an out-of-range float to an integer
    // is undefined. NaN fails the comparison and gives 100, a huge positive duration 100000000, a
    // huge negative one 0.
    const float product = duration * -5.0f;
    // Anything past the longest context is the same as no limit at all.
    if (!(std::fabs(product) < 1e8f)) return std::isnan(product) ? 100 : (product < 0 ? 100000000 : 0);
    // The cast drops the fraction toward zero: 120 seconds give 100 + 600 = 700, and 10.3 seconds
    // give 100 + 51 = 151.
    return 100 - (int32_t) product;
}

static double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

namespace {
// last holds a full token id for the next forward, while codes holds values already reduced by
// AUDIO_TOKEN_BASE.
struct Phase2Sequence {
    std::mt19937         rng;
    std::vector<int32_t> codes;
    int32_t              last;
    bool                 done;
};
}  // namespace

int lm_phase2_generate(LmModel * m, const BpeTokenizer * tok, const std::vector<LmItem> & items, const Phase2Args & a,
                       std::vector<std::string> * out) {
    const int N = (int) items.size();
    const int64_t V = m->config.vocab_size;
    const bool cfg = a.cfg_scale > 1.0f;
    // Guidance doubles the need: 3 items take 3 sets without it and 6 with it.
    if (N < 1 || (cfg ? 2 * N : N) > m->n_sets) {
        fprintf(stderr, "[LM-Phase2] ERROR: %d items for %d KV sets\n", N, m->n_sets);
        return -1;
    }
    if (!lm_phase2_vocab_ok(m)) return -1;

    LmPrompts prompts((size_t) N), uncond;
    int32_t max_tokens = 0;
    for (int i = 0; i < N; i++) {
        const std::string text = cot_write(items[i]);
        if (i == 0) fprintf(stderr, "[LM-Phase2] N=%d, CoT[0]:\n%s", N, text.c_str());
        prompts[i] = prompt_build_phase2(tok, items[i], text);
        const int32_t limit = lm_phase2_limit(items[i].duration);
        // Items of 60 and 120 seconds have limits 400 and 700, and both then run under 700.
        // Starting from 0 keeps a negative limit, from a negative duration, out of the result.
        if (limit > max_tokens) max_tokens = limit;
    }
    // Every item may run to the longest limit; the unconditional prompts
    // depend on the negative prompt alone, so one serves all.
    if (cfg) uncond.assign((size_t) N, prompt_build_phase2_uncond(tok, a.negative));
    const bool shared = lm_prompts_identical(prompts);
    fprintf(stderr, "[LM-Phase2] max_tokens: %d, CFG: %.2f, N=%d, prompts=%s\n", max_tokens, a.cfg_scale, N,
            shared ? "shared" : "independent");
    // The fit is tested against the batch-wide limit, so one long item can cause the whole batch
    // to be refused.
    if (!lm_prompts_fit(m, prompts, max_tokens, "LM-Phase2") || (cfg && !lm_prompts_fit(m, uncond, max_tokens, "LM-Phase2")))
        return -1;

    for (int i = 0; i < N; i++) m->kv_len[i] = 0;
    if (cfg)
        for (int i = 0; i < N; i++) m->kv_len[N + i] = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<float> cond((size_t) (shared ? 1 : N) * V), ubuf;
    if (lm_prefill_prompts(m, prompts, 0, shared, cond) != 0) return -1;
    if (cfg) {
        // One row is enough, as the unconditional prefill is shared and the remaining sets are
        // copies.
        ubuf.resize((size_t) V);
        if (lm_prefill_prompts(m, uncond, N, true, ubuf) != 0) return -1;
    }
    fprintf(stderr, "[LM-Phase2] Prefill %.0fms (%s)\n", ms_since(t0),
            shared ? "shared, 1 cond + 1 uncond" : "individual, N cond + N uncond");

    // First code from the full rows: only the message end and the audio tokens may win.
    std::vector<Phase2Sequence> seqs((size_t) N);
    std::vector<float> row((size_t) V);
    for (int i = 0; i < N; i++) {
        Phase2Sequence & s = seqs[i];
        s.rng.seed(a.seeds ? a.seeds[i] : 0u);
        s.done = false;
        memcpy(row.data(), cond.data() + (shared ? 0 : (size_t) i * V), (size_t) V * sizeof(float));
        if (cfg) lm_guide(row.data(), ubuf.data(), V, a.cfg_scale);
        // Masking follows guidance, so the scale cannot move a forbidden id back into range.
        for (int64_t id = 0; id < V; id++)
            if ((id < AUDIO_TOKEN_BASE && id != TOKEN_MSG_END) || id >= LM_PHASE2_VOCAB) row[id] = LM_FORBIDDEN;
        const int32_t id = lm_sample(row.data(), (int32_t) V, a.temperature, a.top_p, a.top_k, s.rng);
        s.last = id;
        // An item may end here without a single code; its text is then built from an empty list.
        if (id == TOKEN_MSG_END) s.done = true;
        else s.codes.push_back(id - AUDIO_TOKEN_BASE);
    }

    // Rows from the partial head start at the message end; full rows at id 0.
    const bool partial = m->lm_head_phase2 && m->head_first == TOKEN_MSG_END;
    // A head_rows of 0 asks for full rows. Otherwise the row runs from the message end to the end
    // of the vocabulary.
    const int head_first = partial ? TOKEN_MSG_END : 0, head_rows = partial ? (int) (V - TOKEN_MSG_END) : 0;
    const int64_t R = lm_logit_rows(m, head_rows);
    // Positions inside a row, not token ids. With the partial head at_end is 0; with full rows
    // both equal the token ids.
    const int64_t at_end = TOKEN_MSG_END - head_first, at_code0 = AUDIO_TOKEN_BASE - head_first;
    std::vector<int32_t> tokens((size_t) 2 * N), sets((size_t) 2 * N), items_at((size_t) N);
    // sample has its own numbering: slot 0 is the message end and slot 1 + c is code c.
    std::vector<float> logits((size_t) 2 * N * R), sample((size_t) LM_AUDIO_CODES + 1);
    auto t_decode = std::chrono::steady_clock::now();
    for (int step = 0; step < max_tokens; step++) {
        int Z = 0;
        // Packs the running items to the front. With N=3 and item 1 finished, items_at starts 0, 2
        // and Z is 2; with guidance the sets are then 0, 2, 3, 5.
        for (int i = 0; i < N; i++)
            if (!seqs[i].done) items_at[Z++] = i;
        if (Z == 0) break;
        if (a.cancel && a.cancel(a.cancel_user)) {
            fprintf(stderr, "[LM-Phase2] Cancelled at step %d\n", step);
            return -1;
        }
        for (int k = 0; k < Z; k++) {
            const int i = items_at[k];
            tokens[k] = seqs[i].last, sets[k] = i;
            if (cfg) tokens[Z + k] = seqs[i].last, sets[Z + k] = N + i;
        }
        int rc;
        // Both branches leave the same layout, Z conditional rows followed by Z unconditional
        // ones, so the sampling below does not depend on batch_cfg.
        if (cfg && a.batch_cfg) {
            rc = lm_decode_batch(m, tokens.data(), sets.data(), 2 * Z, logits.data(), head_first, head_rows);
        } else {
            rc = lm_decode_batch(m, tokens.data(), sets.data(), Z, logits.data(), head_first, head_rows);
            // The second forward is skipped after a failed first one, which keeps its error code
            // in rc.
            if (rc == 0 && cfg)
                rc = lm_decode_batch(m, tokens.data() + Z, sets.data() + Z, Z, logits.data() + (size_t) Z * R,
                                     head_first, head_rows);
        }
        if (rc != 0) return -1;
        for (int k = 0; k < Z; k++) {
            Phase2Sequence & s = seqs[items_at[k]];
            const float * c = logits.data() + (size_t) k * R;
            if (cfg) {
                // The offset uses Z, not N, because rows are packed anew each step.
                const float * u = logits.data() + (size_t) (Z + k) * R;
                sample[0] = (c[at_end] - u[at_end]) * a.cfg_scale + u[at_end];
                for (int64_t j = 0; j < LM_AUDIO_CODES; j++)
                    sample[1 + j] = (c[at_code0 + j] - u[at_code0 + j]) * a.cfg_scale + u[at_code0 + j];
            } else {
                sample[0] = c[at_end];
                memcpy(sample.data() + 1, c + at_code0, (size_t) LM_AUDIO_CODES * sizeof(float));
            }
            const int32_t j = lm_sample(sample.data(), LM_AUDIO_CODES + 1, a.temperature, a.top_p, a.top_k, s.rng);
            // Slot 8, for example, is code 7: the next forward gets AUDIO_TOKEN_BASE + 7 and codes
            // gets 7.
            if (j == 0) {
                s.last = TOKEN_MSG_END;
                s.done = true;
            } else {
                s.last = AUDIO_TOKEN_BASE + j - 1;
                s.codes.push_back(j - 1);
            }
        }
        if ((step + 1) % 50 == 0) {
            int active = 0, total = 0;
            for (auto & s : seqs) active += s.done ? 0 : 1, total += (int) s.codes.size();
            const double sec = ms_since(t_decode) / 1000.0;
            // The rate is based on all N items, including those that have already ended and are no
            // longer forwarded.
            fprintf(stderr, "[LM-Phase2] Step %d, %d active, %d total codes, %.1f tok/s\n", step + 1, active, total,
                    sec > 0 ? (step + 1) * (double) N / sec : 0.0);
        }
    }
    fprintf(stderr, "[LM-Phase2] Decode %.0fms\n", ms_since(t_decode));
    std::vector<std::string> texts((size_t) N);
    for (int i = 0; i < N; i++) {
        // An item that reached the step limit without a message end is kept with the codes it has.
        texts[i] = lm_codes_to_string(seqs[i].codes);
        fprintf(stderr, "[LM-Phase2 Batch%d] seed=%u, %zu codes\n", i, a.seeds ? a.seeds[i] : 0u, seqs[i].codes.size());
    }
    out->swap(texts);
    return 0;
}
