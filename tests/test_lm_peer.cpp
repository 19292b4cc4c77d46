// The language model against an established Qwen3 engine on the same weights.
#include "backend.h"
#include "models/lm.h"
#include "peer-llama.h"
#include "ref-qwen3.h"
#include "testmodel-lm.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

// Runs the same weights and prompts through a peer engine and through this model, then compares
// prompt logits within a tolerance and greedy continuations id by id. The peer runs first and its
// results are kept as the expected values. The model then repeats the run on both attention paths,
// feeding each chosen id back in, and the two tests differ only in model size and tolerance.
static int argmax(const float * v, int n) { return (int) (std::max_element(v, v + n) - v); }

static void compare_with_peer(const char * file, const LmConfig & c, ggml_type type, double tol) {
    const std::string path = tm_lm_cached(file, c, type);
    const std::string peer_path = peer_qwen3_copy(path, tm_lm_qwen3(c));
    ASSERT_FALSE(peer_path.empty());
    // A sequence takes at most 40 + 31 = 71 rows, well inside the 256 both sides are loaded with,
    // as the last generated id is never fed back.
    const int V = c.vocab_size, n_prompt = 40, n_gen = 32, n_seq = 2;

    // Two prompts, greedy continuations in one batched decode per step.
    std::vector<std::vector<int32_t>> prompts(n_seq);
    for (int s = 0; s < n_seq; s++)
        for (int i = 0; i < n_prompt; i++) prompts[s].push_back((i * 37 + 5 + 11 * s) % V);

    PeerModel * pm = peer_load_lm(peer_path.c_str(), backend_cpu_threads(std::thread::hardware_concurrency()), 256,
                                  n_seq, -1);
    ASSERT_NE(pm, nullptr);
    std::vector<std::vector<float>> want_logits(n_seq);
    std::vector<std::vector<int32_t>> want(n_seq);
    for (int s = 0; s < n_seq; s++) {
        std::vector<int32_t> seq(n_prompt, s), pos(n_prompt);
        for (int i = 0; i < n_prompt; i++) pos[i] = i;
        ASSERT_TRUE(peer_lm_step(pm, prompts[s].data(), seq.data(), pos.data(), n_prompt, true));
        const float * l = peer_logits(pm, -1);
        // The logits are copied, as the peer is freed before they are compared.
        want_logits[s].assign(l, l + V);
        want[s].push_back(argmax(l, V));
    }
    for (int t = 1; t < n_gen; t++) {
        int32_t ids[n_seq], seqs[n_seq], pos[n_seq];
        // The first generated id follows prompt positions 0 to 39, so at t = 1 it goes in at
        // position 40.
        for (int s = 0; s < n_seq; s++) ids[s] = want[s].back(), seqs[s] = s, pos[s] = n_prompt + t - 1;
        ASSERT_TRUE(peer_lm_step(pm, ids, seqs, pos, n_seq, false));
        for (int s = 0; s < n_seq; s++) want[s].push_back(argmax(peer_logits(pm, s), V));
    }
    peer_free(pm);

    LmModel m{};
    ASSERT_TRUE(lm_model_load(&m, path.c_str(), 256, 4));
    for (bool fa : {false, true}) {
        m.use_fa = fa;
        std::vector<std::vector<int32_t>> got(n_seq);
        // Sets 3 and 1: the peer's sequence numbers need not match ours.
        const int32_t sets[n_seq] = {3, 1};
        std::vector<float> logits((size_t) n_seq * V);
        for (int s = 0; s < n_seq; s++) {
            // Starts the set over, since the previous attention path left its rows and length
            // behind.
            m.kv_len[sets[s]] = 0;
            ASSERT_EQ(lm_prefill(&m, prompts[s].data(), n_prompt, sets[s], logits.data()), 0);
            EXPECT_LT(ref_rel_err(logits.data(), want_logits[s].data(), V), tol) << "prompt " << s << " fa=" << fa;
            got[s].push_back(argmax(logits.data(), V));
        }
        for (int t = 1; t < n_gen; t++) {
            int32_t ids[n_seq];
            // The model continues from its own choices, not the peer's, so one differing id
            // changes the context of all later steps.
            for (int s = 0; s < n_seq; s++) ids[s] = got[s].back();
            ASSERT_EQ(lm_decode_batch(&m, ids, sets, n_seq, logits.data(), 0, 0), 0);
            for (int s = 0; s < n_seq; s++) got[s].push_back(argmax(logits.data() + (size_t) s * V, V));
        }
        for (int s = 0; s < n_seq; s++) EXPECT_EQ(got[s], want[s]) << "sequence " << s << " fa=" << fa;
    }
    lm_model_free(&m);
}

TEST(LmPeer, TinyMatchesPeerLogitsAndGreedyText) {
    LmConfig c;
    c.vocab_size = 512, c.hidden = 128, c.ffn = 256, c.n_head = 4, c.n_kv_head = 2, c.head_dim = 32, c.n_layer = 3;
    compare_with_peer("lm-peer-tiny.gguf", c, GGML_TYPE_F16, k_tol_f16);
}

TEST(LmPeerSlow, FullSizeMatchesPeerLogitsAndGreedyText) {
    // The default configuration is the full-size model; it has its own tolerance, separate from
    // the tiny model's.
    compare_with_peer("lm-full-f16.gguf", LmConfig{}, GGML_TYPE_F16, k_tol_f16_deep);
}
