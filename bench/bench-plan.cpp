// Planning at the 1.7B shape (random weights, the real vocabulary): one
// request at batch 1 and 4 with guidance through the phase-1 and phase-2
// loops. Each loop runs twice with different lengths, so that prompt
// processing and set-up cancel out of the per-step figures.
//
//   bench-plan [--quick] [--layers N]
//
// BENCH plan_phase<P>_b<N> entries=2N tokens_per_s=... overhead=<share of wall time outside the LM forwards>
//       peer_tokens_per_s=... ratio=<peer raw decode of 2N entries / our loop step> goal=0.85 overhead_goal=0.05
#include "bench-util.h"
#include "backend.h"
#include "bpe.h"
#include "lm/fsm.h"
#include "lm/phase1.h"
#include "lm/phase2.h"
#include "lm/prompt.h"
#include "models/lm.h"
#include "testmodel-lm.h"
#include "tokenizer_fixture.h"
#ifdef MELVANE_PEER
#include "peer-llama.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Times the phase-1 and phase-2 generation loops on one generated Q8_0 model. run_phase1 and
// run_phase2 return a LoopRun each; main subtracts a short run from a long one, divides by the
// difference in steps and takes the median over the rounds. With MELVANE_PEER defined, each round
// also times the peer decoding for the same number of steps. The runs share one LmModel, so its
// forward_ms is always used as a difference.
struct LoopRun {
    double wall_ms;
    double forward_ms;
    int    steps;
};

// Everything but the duration is fixed, so the sequences of a batch have equal prompts and
// sequence 0 can stand for all of them when steps are counted. Phase 1 passes 0; phase 2 uses the
// duration to set its length.
static LmItem bench_item(float duration) {
    LmItem it;
    it.caption = "upbeat electronic pop with bright synthesizers, punchy drums and a female vocal";
    it.lyrics = "[verse]\nThe city lights are shining\nWe are dancing in the rain";
    it.bpm = 120;
    it.duration = duration;
    it.keyscale = "C major";
    it.timesignature = "4";
    it.language = "en";
    return it;
}

// One phase-1 run of n sequences with guidance and the state machine.
static LoopRun run_phase1(LmModel * m, const BpeTokenizer * tok, const MetaFsm & fsm, int n, int max_new) {
    LmPrompts prompts, uncond;
    // Each sequence gets its own copy of the built machine, since resetting and forcing the item
    // change its state. The caller's fsm stays as built for the next run.
    std::vector<MetaFsm> fsms((size_t) n, fsm);
    std::vector<uint32_t> seeds;
    for (int i = 0; i < n; i++) {
        const LmItem it = bench_item(0.0f);
        prompts.push_back(prompt_build_phase1(tok, it));
        uncond.push_back(prompt_build_phase1_uncond(tok, it, ""));
        fsm_reset(&fsms[i]);
        fsm_force_item(&fsms[i], tok, it);
        seeds.push_back(100 + i);
    }
    // The arguments hold plain pointers to seeds, fsms and uncond, so these locals must live until
    // the generate call returns.
    Phase1Args a;
    a.max_new = max_new;
    a.seeds = seeds.data();
    a.fsms = &fsms;
    a.cfg_scale = 2.0f;
    a.uncond = &uncond;
    std::vector<std::string> texts;
    const double f0 = m->forward_ms, t0 = bench_now_ms();
    if (lm_phase1_generate(m, tok, prompts, a, &texts) != 0) exit(1);
    // Steps are the cache entries of sequence 0 beyond its prompt: a cache length of 215 after a
    // prompt of 200 tokens counts as 15.
    return {bench_now_ms() - t0, m->forward_ms - f0, m->kv_len[0] - (int) prompts[0].size()};
}

static LoopRun run_phase2(LmModel * m, const BpeTokenizer * tok, int n, float duration) {
    std::vector<LmItem> items((size_t) n, bench_item(duration));
    std::vector<uint32_t> seeds;
    for (int i = 0; i < n; i++) seeds.push_back(200 + i);
    Phase2Args a;
    a.seeds = seeds.data();
    a.cfg_scale = 2.0f;
    std::vector<std::string> codes;
    // lm_phase2_generate takes items, not prompts, so the prompt is built here as well, just for
    // its length and before the clock starts.
    const int prompt = (int) prompt_build_phase2(tok, items[0], cot_write(items[0])).size();
    const double f0 = m->forward_ms, t0 = bench_now_ms();
    if (lm_phase2_generate(m, tok, items, a, &codes) != 0) exit(1);
    return {bench_now_ms() - t0, m->forward_ms - f0, m->kv_len[0] - prompt};
}

int main(int argc, char ** argv) {
    bool quick = false;
    int layers = 28;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) quick = true;
        else if (!strcmp(argv[i], "--layers") && i + 1 < argc) layers = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench-plan [--quick] [--layers N]\n");
            return 1;
        }
    }
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);
    // Comes after the argument loop, so --quick wins over --layers in either order.
    if (quick) layers = 4;
    std::vector<std::string> tokens, merges;
    if (!tokfix_qwen3_arrays(tokfix_ref_dir(), &tokens, &merges)) {
        fprintf(stderr, "bench-plan: no Qwen3 vocabulary (scripts/setup-deps fetches it)\n");
        return 1;
    }
    LmConfig c;
    c.hidden = 2048, c.ffn = 6144, c.n_head = 16, c.n_kv_head = 8, c.head_dim = 128, c.n_layer = layers;
    char file[96];
    // The layer count is part of the file name, so models of different depth do not share a file.
    snprintf(file, sizeof(file), "bench-plan-%dl-q8_0.gguf", layers);
    const std::string path = tm_lm_planning_path(file, c, GGML_TYPE_Q8_0, 1.0f, tokens, merges, 7);
    if (path.empty()) return 1;

    const int max_batch = 4, n_ctx = 1024;
    LmModel m{};
    // Guidance runs a conditional and an unconditional entry per request, so a batch of 4 needs 8
    // sequences.
    if (!lm_model_load(&m, path.c_str(), n_ctx, 2 * max_batch)) return 1;
    lm_partial_head(&m, TOKEN_MSG_END);
    BpeTokenizer tok;
    if (!bpe_load(&tok, path.c_str())) return 1;
    MetaFsm fsm;
    fsm_init(&fsm);
    // Needs the loaded tokenizer, so it follows bpe_load. run_phase1 copies the result rather than
    // building it again.
    fsm_build(&fsm, &tok, c.vocab_size);
#ifdef MELVANE_PEER
    const std::string peer_path = peer_qwen3_copy(path, tm_lm_qwen3(c));
    const int n_threads = backend_cpu_threads(std::thread::hardware_concurrency());
    // The peer gets the same context size and number of sequences as our model. If it cannot be
    // loaded, pm stays null, its rounds are skipped and the result line says peer=none.
    PeerModel * pm = peer_path.empty() ? nullptr : peer_load_lm(peer_path.c_str(), n_threads, n_ctx, 2 * max_batch, -1);
    if (!pm) fprintf(stderr, "bench-plan: peer failed to load %s\n", peer_path.c_str());
#endif
    const int short_steps = quick ? 8 : 16, long_steps = quick ? 24 : 64;
    for (int phase : {1, 2}) {
        for (int n : {1, max_batch}) {
            // Phase 2 runs to its limit of 100 + 5 steps per second (negative durations go below 100).
            // A first short run builds the graphs and touches the weights.
            if (phase == 1) run_phase1(&m, &tok, fsm, n, short_steps);
            else run_phase2(&m, &tok, n, (short_steps - 100) / 5.0f);
            // Our loop and the peer's raw decode take turns, a round each, so that
            // drift of the machine's speed reaches both sides; medians of the rounds.
            const int rounds = quick ? 3 : 5;
            std::vector<double> ours_ms, peer_round_ms, overheads;
            int steps = 0;
            for (int r = 0; r < rounds; r++) {
                // For phase 2 the wanted step count is turned into a duration: 16 steps give (16 -
                // 100) / 5 = -16.8, and 100 + 5 * -16.8 is 16 again.
                const LoopRun a = phase == 1 ? run_phase1(&m, &tok, fsm, n, short_steps)
                                             : run_phase2(&m, &tok, n, (short_steps - 100) / 5.0f);
                const LoopRun b = phase == 1 ? run_phase1(&m, &tok, fsm, n, long_steps)
                                             : run_phase2(&m, &tok, n, (long_steps - 100) / 5.0f);
                steps = b.steps - a.steps;
                // A long run that stopped no later than the short one leaves nothing to divide by,
                // so the benchmark ends instead of printing a meaningless figure.
                if (steps <= 0) {
                    fprintf(stderr, "bench-plan: phase %d ended early (%d, %d steps)\n", phase, a.steps, b.steps);
                    return 1;
                }
                // Costs common to both runs drop out here: 500 ms for 16 steps and 1460 ms for 64
                // give 960 / 48 = 20 ms per step.
                ours_ms.push_back((b.wall_ms - a.wall_ms) / steps);
                overheads.push_back(1.0 - (b.forward_ms - a.forward_ms) / (b.wall_ms - a.wall_ms));
#ifdef MELVANE_PEER
                if (pm) {
                    // The peer's raw decode of the same 2N entries after the same prompt length.
                    const int entries = 2 * n, prompt = 128;
                    std::vector<int32_t> ids(prompt, 1000), seq(prompt), pos(prompt);
                    // Every round starts from an empty cache, because the positions below begin at
                    // 0 again.
                    peer_clear(pm);
                    for (int e = 0; e < entries; e++) {
                        for (int i = 0; i < prompt; i++) seq[i] = e, pos[i] = i;
                        // Prompts go in one sequence at a time and before t0, so the peer's figure
                        // holds single-token steps only.
                        peer_lm_step(pm, ids.data(), seq.data(), pos.data(), prompt, true);
                    }
                    std::vector<int32_t> tok_ids(entries, 151700), seqs(entries), ppos(entries);
                    for (int e = 0; e < entries; e++) seqs[e] = e;
                    const double t0 = bench_now_ms();
                    for (int k = 0; k < steps; k++) {
                        // All entries advance together, one token each, at positions 128, 129 and
                        // so on, right behind the prompt.
                        for (int e = 0; e < entries; e++) ppos[e] = prompt + k;
                        peer_lm_step(pm, tok_ids.data(), seqs.data(), ppos.data(), entries, false);
                    }
                    peer_round_ms.push_back((bench_now_ms() - t0) / steps);
                }
#endif
            }
            const double step_ms = bench_median(ours_ms);
            // Counts n tokens per step, not 2n, as the two guidance entries of a request yield one
            // token between them. At n = 4 and 20 ms a step that is 200 tokens per second.
            printf("BENCH plan_phase%d_b%d layers=%d entries=%d steps=%d tokens_per_s=%.2f overhead=%.3f", phase, n,
                   layers, 2 * n, steps, n * 1000.0 / step_ms, bench_median(overheads));
            // -1 marks that no peer round was timed. Otherwise the ratio is peer time over ours,
            // so 18 ms against our 20 ms gives 0.9, and above 1 our loop is the faster.
            const double peer_ms = peer_round_ms.empty() ? -1 : bench_median(peer_round_ms);
            if (peer_ms > 0) printf(" peer_tokens_per_s=%.2f ratio=%.3f", n * 1000.0 / peer_ms, peer_ms / step_ms);
            else printf(" peer=none");
            printf(" goal=0.85 overhead_goal=0.05\n");
            fflush(stdout);
        }
    }
#ifdef MELVANE_PEER
    peer_free(pm);
#endif
    lm_model_free(&m);
    return 0;
}
