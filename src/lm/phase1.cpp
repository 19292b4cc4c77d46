/*
 * Generates text for a batch of prompts in step with one another. lm_phase1_generate prefills one
 * KV set per prompt, draws a first token from the prefill logits, then forwards all sequences
 * together until each has finished or max_new steps have run. With guidance, N more sets hold the
 * unconditional prompts, and lm_guide mixes both logit rows before the FSM mask and the sampler,
 * so forbidden entries stay unmixed. An error or a cancel ends the whole batch.
 */
#include "lm/phase1.h"

#include "lm/prompt.h"
#include "lm/sampler.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

// A single prompt, or an empty list, counts as identical, so one-prompt runs take the shared path.
bool lm_prompts_identical(const LmPrompts & prompts) {
    for (size_t i = 1; i < prompts.size(); i++)
        if (prompts[i] != prompts[0]) return false;
    return true;
}

// grow is the number of tokens each set may gain. The limit is inclusive: with max_seq 2048, a
// prompt of 500 tokens fits with grow 1548 but not with 1549.
bool lm_prompts_fit(const LmModel * model, const LmPrompts & prompts, int grow, const char * tag) {
    const int32_t vocab = model->config.vocab_size, max_seq = model->config.max_seq;
    for (size_t i = 0; i < prompts.size(); i++) {
        for (int32_t id : prompts[i]) {
            if (id < 0 || id >= vocab) {
                fprintf(stderr, "[%s] ERROR: prompt token %d outside vocab_size %d (batch %zu)\n", tag, id, vocab, i);
                return false;
            }
        }
        // 64-bit: grow comes from a request's duration.
        if (prompts[i].empty() || (int64_t) prompts[i].size() + grow > max_seq) {
            fprintf(stderr, "[%s] ERROR: prompt of %zu tokens + %d new > max_seq %d (batch %zu)\n", tag,
                    prompts[i].size(), grow, max_seq, i);
            return false;
        }
    }
    return true;
}

double lm_ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Index 0 runs on the calling thread, the others on one thread each. All are joined before the
// return, so fn may capture locals by reference, but its calls must not write to the same data.
void lm_for_each(int n, const std::function<void(int)> & fn) {
    if (n <= 1) {
        if (n == 1) fn(0);
        return;
    }
    std::vector<std::thread> threads;
    for (int i = 1; i < n; i++) threads.emplace_back(fn, i);
    fn(0);
    for (auto & t : threads) t.join();
}

// Pushes each logit away from its unconditional counterpart, in place: row 3, u 1 and scale 2 give
// (3 - 1) * 2 + 1 = 5.
void lm_guide(float * row, const float * u, int64_t n, float scale) {
    for (int64_t k = 0; k < n; k++) row[k] = (row[k] - u[k]) * scale + u[k];
}

// Prompt i goes into KV set base + i and its logits into row i of buffers. When shared, only
// prompt 0 is computed and its set copied, so buffers needs just one row of vocab_size floats.
int lm_prefill_prompts(LmModel * m, const LmPrompts & prompts, int base, bool shared, std::vector<float> & buffers) {
    const int N = (int) prompts.size();
    const size_t V = (size_t) m->config.vocab_size;
    for (int i = 0; i < N; i++) {
        if (shared && i > 0) {
            lm_kv_copy(m, base, base + i);
            continue;
        }
        if (lm_prefill(m, prompts[i].data(), (int) prompts[i].size(), base + i, buffers.data() + (size_t) i * V) != 0)
            return -1;
    }
    return 0;
}

namespace {
// Each sequence owns its generator and its FSM copy, so the decoding threads share nothing they
// write to. last is the id that the next step forwards.
struct Phase1Sequence {
    std::mt19937         rng;
    MetaFsm              fsm;
    bool                 has_fsm;
    std::vector<int32_t> ids;
    int32_t              last;
    bool                 think_ended;
    bool                 done;
    bool                 failed;
};
}  // namespace

// Records one sampled id; a sequence that could not draw fails with its line.
static void phase1_take(Phase1Sequence & s, int32_t id, bool stop_at_think_end, int index) {
    if (id < 0) {
        fprintf(stderr, "[LM-Phase1 Batch%d] ERROR: nothing sampled at token %zu: %s\n", index, s.ids.size(),
                lm_sample_error(id));
        s.failed = s.done = true;
        return;
    }
    // Every sequence, done ones too, is forwarded next step: the last id is
    // always a real one.
    s.last = id;
    // The end marker is neither recorded nor shown to the FSM.
    if (id == TOKEN_MSG_END) {
        s.done = true;
        return;
    }
    if (s.has_fsm && s.fsm.enabled && !s.think_ended) fsm_advance(&s.fsm, id);
    s.ids.push_back(id);
    if (id == TOKEN_THINK_END && !s.think_ended) {
        s.think_ended = true;
        if (stop_at_think_end) s.done = true;
    }
}

// Sequences not done, or -1 when one failed.
static int phase1_running(const std::vector<Phase1Sequence> & seqs) {
    int active = 0;
    for (const Phase1Sequence & s : seqs) {
        if (s.failed) return -1;
        active += s.done ? 0 : 1;
    }
    return active;
}

int lm_phase1_generate(LmModel * m, const BpeTokenizer * tok, const LmPrompts & prompts, const Phase1Args & a,
                       std::vector<std::string> * out) {
    const int N = (int) prompts.size();
    const int64_t V = m->config.vocab_size;
    const bool cfg = a.cfg_scale > 1.0f && a.uncond && !a.uncond->empty();
    // Guidance doubles the need: N = 4 takes sets 0 to 3 for the prompts and 4 to 7 for the
    // unconditional ones.
    if (N < 1 || (cfg && (int) a.uncond->size() != N) || (cfg ? 2 * N : N) > m->n_sets) {
        fprintf(stderr, "[LM-Phase1] ERROR: %d sequences for %d KV sets\n", N, m->n_sets);
        return -1;
    }
    // Done sequences keep being forwarded: every set grows by max_new.
    if (!lm_prompts_fit(m, prompts, a.max_new, "LM-Phase1") || (cfg && !lm_prompts_fit(m, *a.uncond, a.max_new, "LM-Phase1")))
        return -1;

    for (int i = 0; i < N; i++) m->kv_len[i] = 0;
    if (cfg)
        for (int i = 0; i < N; i++) m->kv_len[N + i] = 0;
    const bool shared = lm_prompts_identical(prompts);
    const bool shared_u = cfg && lm_prompts_identical(*a.uncond);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<float> cond((size_t) (shared ? 1 : N) * V, 0.0f), uncond;
    if (lm_prefill_prompts(m, prompts, 0, shared, cond) != 0) return -1;
    if (cfg) {
        uncond.assign((size_t) (shared_u ? 1 : N) * V, 0.0f);
        if (lm_prefill_prompts(m, *a.uncond, N, shared_u, uncond) != 0) return -1;
    }
    fprintf(stderr, "[LM-Phase1] Prefill %.0fms, %zu tokens, N=%d, CFG=%.2f, prompts=%s\n", lm_ms_since(t0),
            prompts[0].size(), N, a.cfg_scale, shared ? "shared" : "independent");

    std::vector<Phase1Sequence> seqs((size_t) N);
    std::vector<float> row((size_t) V);
    for (int i = 0; i < N; i++) {
        Phase1Sequence & s = seqs[i];
        s.rng.seed(a.seeds ? a.seeds[i] : 0u);
        s.has_fsm = a.fsms != nullptr;
        if (s.has_fsm) s.fsm = (*a.fsms)[i];
        s.last = TOKEN_MSG_END;
        s.think_ended = s.done = s.failed = false;
        // Works on a copy because guidance and mask write in place, and sequences with a shared
        // prompt all start from the same logits.
        memcpy(row.data(), cond.data() + (shared ? 0 : (size_t) i * V), (size_t) V * sizeof(float));
        if (cfg) lm_guide(row.data(), uncond.data() + (shared_u ? 0 : (size_t) i * V), V, a.cfg_scale);
        if (s.has_fsm && s.fsm.enabled) fsm_mask(&s.fsm, row.data());
        phase1_take(s, lm_sample(row.data(), (int32_t) V, a.temperature, a.top_p, a.top_k, s.rng), a.stop_at_think_end,
                    i);
    }

    const int entries = cfg ? 2 * N : N;
    std::vector<int32_t> tokens((size_t) entries), sets((size_t) entries);
    for (int k = 0; k < entries; k++) sets[k] = k;
    std::vector<float> logits((size_t) entries * V);
    auto t_decode = std::chrono::steady_clock::now();
    int active = phase1_running(seqs);
    if (active < 0) return -1;
    for (int step = 0; active > 0 && step < a.max_new; step++) {
        if (a.cancel && a.cancel(a.cancel_user)) {
            fprintf(stderr, "[LM-Phase1] Cancelled at step %d\n", step);
            return -1;
        }
        for (int i = 0; i < N; i++) {
            // Both halves get the same token, so the two contexts differ only in their prompts.
            tokens[i] = seqs[i].last;
            if (cfg) tokens[N + i] = seqs[i].last;
        }
        if (lm_decode_batch(m, tokens.data(), sets.data(), entries, logits.data(), 0, 0) != 0) return -1;
        // Call i writes only row i and sequence i, and reads row N + i, so no lock is needed.
        lm_for_each(N, [&](int i) {
            Phase1Sequence & s = seqs[i];
            if (s.done) return;
            float * r = logits.data() + (size_t) i * V;
            if (cfg) lm_guide(r, logits.data() + (size_t) (N + i) * V, V, a.cfg_scale);
            if (s.has_fsm && s.fsm.enabled && !s.think_ended) fsm_mask(&s.fsm, r);
            phase1_take(s, lm_sample(r, (int32_t) V, a.temperature, a.top_p, a.top_k, s.rng), a.stop_at_think_end, i);
        });
        active = phase1_running(seqs);
        if (active < 0) return -1;
        if ((step + 1) % 100 == 0) {
            const double sec = lm_ms_since(t_decode) / 1000.0;
            // The rate counts done sequences too, since they are still forwarded: 100 steps with N
            // = 2 in 4 seconds print 50.0.
            fprintf(stderr, "[LM-Phase1] Step %d, %d active, %.1f tok/s\n", step + 1, active,
                    sec > 0 ? (step + 1) * (double) N / sec : 0.0);
        }
    }
    fprintf(stderr, "[LM-Phase1] Decode %.0fms\n", lm_ms_since(t_decode));
    std::vector<std::string> texts((size_t) N);
    for (int i = 0; i < N; i++) {
        texts[i] = lm_ids_to_text(tok, seqs[i].ids);
        fprintf(stderr, "[LM-Phase1 Batch%d] seed=%u, %zu tokens\n", i, a.seeds ? a.seeds[i] : 0u, seqs[i].ids.size());
    }
    // out is replaced only here, so a failed or cancelled run leaves it untouched. Reaching
    // max_new is not a failure: the text so far is returned.
    out->swap(texts);
    return 0;
}
