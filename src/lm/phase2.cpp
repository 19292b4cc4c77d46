/*
 * Decodes the audio codes of all items side by side, one token per running item and step.
 * Conditional prompts are prefilled into sets 0 to N - 1 and, with guidance, unconditional ones
 * into sets N to 2N - 1; the prefill logits give each item its first entry. After that, each step
 * feeds back the last token of every unfinished item, cuts the logits down to a row of message end
 * plus codes, and draws from it. An item ends at the message end or at the step limit shared by
 * the batch, and one failed draw fails the whole call.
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

// A vocabulary of exactly 151669 + 65535 = 217204 entries passes. phase2_row relies on this for
// its reads, so it has to hold before any logits row is reduced.
bool lm_phase2_vocab_ok(const LmModel * m) {
    if (m->config.vocab_size >= LM_PHASE2_VOCAB) return true;
    fprintf(stderr, "[LM-Phase2] ERROR: vocab_size %d < %d, the audio codes do not fit\n", m->config.vocab_size,
            (int) LM_PHASE2_VOCAB);
    return false;
}

// A duration of 120 gives a product of -600 and a limit of 700; 10.5 gives -52.5, truncated to
// -52, and a limit of 152.
int32_t lm_phase2_limit(float duration) {
    const float product = duration * -5.0f;
    // Anything past the longest context is the same as no limit at all.
    if (!(std::fabs(product) < 1e8f)) return std::isnan(product) ? 100 : (product < 0 ? 100000000 : 0);
    return 100 - (int32_t) product;
}

namespace {
// What one item carries from step to step. `last` is the token id to feed next, while `codes`
// holds plain code numbers without the token offset. `failed` is set only together with `done`.
struct Phase2Sequence {
    // One generator per item, so its draws do not depend on when its neighbours finish.
    std::mt19937         rng;
    std::vector<int32_t> codes;
    int32_t              last;
    bool                 done;
    bool                 failed;
};
}  // namespace

// The sampling row from logits rows c and, with guidance, u, whose entry 0
// is the id `first`.
static void phase2_row(float * row, const float * c, const float * u, int64_t first, float scale) {
    // Positions within a row that starts at id `first`: the ids themselves when it is 0, and 0 for
    // the message end when it is TOKEN_MSG_END.
    const int64_t at_end = TOKEN_MSG_END - first, at_code0 = AUDIO_TOKEN_BASE - first;
    if (u) {
        // Guidance extrapolates from u through c: c = 2, u = 1 and scale 3 give 4. Only entries
        // that can be drawn are computed, not the whole vocabulary.
        row[0] = (c[at_end] - u[at_end]) * scale + u[at_end];
        for (int64_t j = 0; j < FSQ_CODE_COUNT; j++)
            row[1 + j] = (c[at_code0 + j] - u[at_code0 + j]) * scale + u[at_code0 + j];
    } else {
        row[0] = c[at_end];
        memcpy(row + 1, c + at_code0, (size_t) FSQ_CODE_COUNT * sizeof(float));
    }
}

// Draws the item's next entry from its row; an item that cannot draw fails
// with its line.
static void phase2_take(Phase2Sequence & s, float * row, const Phase2Args & a, int item) {
    const int32_t j = lm_sample(row, LM_PHASE2_ROW, a.temperature, a.top_p, a.top_k, s.rng);
    if (j < 0) {
        fprintf(stderr, "[LM-Phase2 Batch%d] ERROR: nothing sampled at code %zu: %s\n", item, s.codes.size(),
                lm_sample_error(j));
        s.failed = s.done = true;
    } else if (j == 0) {
        s.last = TOKEN_MSG_END;
        s.done = true;
    } else {
        // Entry 0 is the message end, so entry j means code j - 1: j = 1 stores code 0 and feeds
        // AUDIO_TOKEN_BASE next.
        s.last = AUDIO_TOKEN_BASE + j - 1;
        s.codes.push_back(j - 1);
    }
}

// phase2_take returns nothing and records an error in its sequence, so the caller asks here once a
// round of draws is over.
static bool phase2_failed(const std::vector<Phase2Sequence> & seqs) {
    for (const Phase2Sequence & s : seqs)
        if (s.failed) return true;
    return false;
}

int lm_phase2_generate(LmModel * m, const BpeTokenizer * tok, const std::vector<LmItem> & items, const Phase2Args & a,
                       std::vector<std::string> * out) {
    const int N = (int) items.size();
    const int64_t V = m->config.vocab_size;
    const bool cfg = a.cfg_scale > 1.0f;
    // Guidance doubles the need, as item i uses set i and set N + i: three guided items take six
    // sets. A scale of 1 or less counts as no guidance.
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
        if (limit > max_tokens) max_tokens = limit;
    }
    // Every item may run to the longest limit; the unconditional prompts
    // depend on the negative prompt alone, so one serves all.
    if (cfg) uncond.assign((size_t) N, prompt_build_phase2_uncond(tok, a.negative));
    const bool shared = lm_prompts_identical(prompts);
    fprintf(stderr, "[LM-Phase2] max_tokens: %d, CFG: %.2f, N=%d, prompts=%s\n", max_tokens, a.cfg_scale, N,
            shared ? "shared" : "independent");
    if (!lm_prompts_fit(m, prompts, max_tokens, "LM-Phase2") || (cfg && !lm_prompts_fit(m, uncond, max_tokens, "LM-Phase2")))
        return -1;

    // The prefills must start from empty sets, and an earlier call may have left context in them.
    for (int i = 0; i < N; i++) m->kv_len[i] = 0;
    if (cfg)
        for (int i = 0; i < N; i++) m->kv_len[N + i] = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<float> cond((size_t) (shared ? 1 : N) * V), ubuf;
    if (lm_prefill_prompts(m, prompts, 0, shared, cond) != 0) return -1;
    if (cfg) {
        ubuf.resize((size_t) V);
        if (lm_prefill_prompts(m, uncond, N, true, ubuf) != 0) return -1;
    }
    fprintf(stderr, "[LM-Phase2] Prefill %.0fms (%s)\n", lm_ms_since(t0),
            shared ? "shared, 1 cond + 1 uncond" : "individual, N cond + N uncond");

    // First code from the full rows: only the message end and the codes can be drawn.
    std::vector<Phase2Sequence> seqs((size_t) N);
    std::vector<float> sample((size_t) N * LM_PHASE2_ROW);
    for (int i = 0; i < N; i++) {
        Phase2Sequence & s = seqs[i];
        s.rng.seed(a.seeds ? a.seeds[i] : 0u);
        s.done = s.failed = false;
        // With a shared prefill there is one logits row for everybody; the items then part ways
        // through their seeds alone. Prefill rows cover the full vocabulary, hence the first id 0.
        phase2_row(sample.data(), cond.data() + (shared ? 0 : (size_t) i * V), cfg ? ubuf.data() : nullptr, 0,
                   a.cfg_scale);
        phase2_take(s, sample.data(), a, i);
    }
    if (phase2_failed(seqs)) return -1;

    // Rows from the partial head start at the message end; full rows at id 0.
    const bool partial = m->lm_head_phase2 && m->head_first == TOKEN_MSG_END;
    const int head_first = partial ? TOKEN_MSG_END : 0, head_rows = partial ? (int) (V - TOKEN_MSG_END) : 0;
    const int64_t R = lm_logit_rows(m, head_rows);
    std::vector<int32_t> tokens((size_t) 2 * N), sets((size_t) 2 * N), items_at((size_t) N);
    std::vector<float> logits((size_t) 2 * N * R);
    auto t_decode = std::chrono::steady_clock::now();
    for (int step = 0; step < max_tokens; step++) {
        int Z = 0;
        // Packs the running items to the front: with items 0, 2 and 3 of four still running,
        // items_at starts 0, 2, 3 and Z is 3.
        for (int i = 0; i < N; i++)
            if (!seqs[i].done) items_at[Z++] = i;
        if (Z == 0) break;
        if (a.cancel && a.cancel(a.cancel_user)) {
            fprintf(stderr, "[LM-Phase2] Cancelled at step %d\n", step);
            return -1;
        }
        for (int k = 0; k < Z; k++) {
            const int i = items_at[k];
            // Conditional entries fill 0 to Z - 1 and unconditional ones Z to 2Z - 1, whereas set
            // numbers stay tied to the item. With N = 4 and Z = 3, item 2 at k = 1 uses entry 1 on
            // set 2 and entry 4 on set 6.
            tokens[k] = seqs[i].last, sets[k] = i;
            if (cfg) tokens[Z + k] = seqs[i].last, sets[Z + k] = N + i;
        }
        int rc;
        // One forward of 2Z entries or two of Z; the second writes from row Z on, so both leave
        // the same layout for the sampling below.
        if (cfg && a.batch_cfg) {
            rc = lm_decode_batch(m, tokens.data(), sets.data(), 2 * Z, logits.data(), head_first, head_rows);
        } else {
            rc = lm_decode_batch(m, tokens.data(), sets.data(), Z, logits.data(), head_first, head_rows);
            if (rc == 0 && cfg)
                rc = lm_decode_batch(m, tokens.data() + Z, sets.data() + Z, Z, logits.data() + (size_t) Z * R,
                                     head_first, head_rows);
        }
        if (rc != 0) return -1;
        // Each k writes its own sample row and its own sequence, because items_at holds no item
        // twice; the order in which the calls run does not matter.
        lm_for_each(Z, [&](int k) {
            const float * c = logits.data() + (size_t) k * R;
            const float * u = cfg ? logits.data() + (size_t) (Z + k) * R : nullptr;
            float * row = sample.data() + (size_t) k * LM_PHASE2_ROW;
            phase2_row(row, c, u, head_first, a.cfg_scale);
            phase2_take(seqs[items_at[k]], row, a, items_at[k]);
        });
        if (phase2_failed(seqs)) return -1;
        if ((step + 1) % 50 == 0) {
            int active = 0, total = 0;
            for (auto & s : seqs) active += s.done ? 0 : 1, total += (int) s.codes.size();
            const double sec = lm_ms_since(t_decode) / 1000.0;
            fprintf(stderr, "[LM-Phase2] Step %d, %d active, %d total codes, %.1f tok/s\n", step + 1, active, total,
                    sec > 0 ? (step + 1) * (double) N / sec : 0.0);
        }
    }
    fprintf(stderr, "[LM-Phase2] Decode %.0fms\n", lm_ms_since(t_decode));
    // The texts are collected aside and swapped in last, which keeps `out` untouched on the error
    // returns above.
    std::vector<std::string> texts((size_t) N);
    for (int i = 0; i < N; i++) {
        texts[i] = lm_codes_to_string(seqs[i].codes);
        fprintf(stderr, "[LM-Phase2 Batch%d] seed=%u, %zu codes\n", i, a.seeds ? a.seeds[i] : 0u, seqs[i].codes.size());
    }
    out->swap(texts);
    return 0;
}
