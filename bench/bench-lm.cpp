// The language model at the 1.7B shape (random weights): prompt processing
// of 512 tokens and decode tokens/s at batch 1, 2 and 8, beside the peer
// engine on the same weights when it is built (MELVANE_PEER=ON), and one
// batched decode of 2N entries against 2N single decodes.
//
//   bench-lm [--quick] [--types f16,q8_0,q4_k_m] [--layers N] [--fa 0|1]
//
// Our side runs the loaded default (flash attention on accelerators only)
// unless --fa says otherwise; the peer picks its own.
//
// BENCH lm_prefill_<type> tokens_per_s=... peer_tokens_per_s=... ratio=... goal=0.9
// BENCH lm_decode_<type>_b<N> tokens_per_s=... peer_tokens_per_s=... ratio=... goal=0.9
// BENCH lm_batch_<type> entries=2N batch_ms=... singles_ms=... ratio=<batch / singles> goal=0.5
#include "bench-util.h"
#include "backend.h"
#include "models/lm.h"
#include "testmodel-lm.h"
#ifdef MELVANE_PEER
#include "peer-llama.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Measures language model speed for each weight type in a list. For every type, main gets a
// random-weight model file, loads it, and times prompt processing, then decoding at several batch
// sizes, then one large batch against single calls. All three parts share one loaded model and its
// key-value sets, whose filled lengths are in m.kv_len, so each part starts by emptying set 0 and
// processing the prompt again. When a peer is compiled in and loads, it runs in turn with our side
// in the first two parts; otherwise they print peer=none.
struct TypeSpec {
    const char * name;
    Qwen3Types   types;
    ggml_type    embed;
};

// The usual mixes: Q4_K_M keeps V and down projections at Q6_K.
static TypeSpec type_spec(const char * name) {
    if (!strcmp(name, "f16")) return {name, qwen3_types(GGML_TYPE_F16), GGML_TYPE_F16};
    if (!strcmp(name, "q8_0")) return {name, qwen3_types(GGML_TYPE_Q8_0), GGML_TYPE_Q8_0};
    if (!strcmp(name, "q4_k_m")) {
        Qwen3Types t = qwen3_types(GGML_TYPE_Q4_K);
        t.v = t.down = GGML_TYPE_Q6_K;
        return {name, t, GGML_TYPE_Q6_K};
    }
    // Names are checked only when their turn comes, so a bad second name ends the program after
    // the first type has already reported.
    fprintf(stderr, "bench-lm: unknown type %s\n", name);
    exit(1);
}

static std::string model_file(const LmConfig & c, const TypeSpec & ts) {
    char file[96];
    // Layer count and type are both in the name, so runs with different --layers values do not
    // share a cached file.
    snprintf(file, sizeof(file), "bench-lm-%dl-%s.gguf", c.n_layer, ts.name);
    TestModel * tm = tm_new(7);
    tm_lm(tm, c, ts.types, nullptr, ts.embed);
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    if (path.empty()) {
        fprintf(stderr, "bench-lm: cannot write %s\n", file);
        exit(1);
    }
    return path;
}

static std::vector<int32_t> prompt(int n, int vocab, int salt) {
    std::vector<int32_t> ids(n);
    // The modulo keeps ids within the vocabulary, and the fixed formula gives every run the same
    // prompt. With salt 0 the values before the modulo are 13, 7932, 15851 and so on.
    for (int i = 0; i < n; i++) ids[i] = (int32_t) ((i * 7919 + 13 + salt * 104729) % vocab);
    return ids;
}

int main(int argc, char ** argv) {
    bool quick = false;
    std::string type_list = "f16,q8_0,q4_k_m";
    // An fa of -1 means the option was not given, and the model keeps the setting it was loaded
    // with.
    int layers = 28, fa = -1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) quick = true;
        else if (!strcmp(argv[i], "--types") && i + 1 < argc) type_list = argv[++i];
        else if (!strcmp(argv[i], "--layers") && i + 1 < argc) layers = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--fa") && i + 1 < argc) fa = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench-lm [--quick] [--types f16,q8_0,q4_k_m] [--layers N] [--fa 0|1]\n");
            return 1;
        }
    }
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);
    // Applied after all arguments are parsed, so --quick wins over --layers and --types in
    // whatever order they come.
    if (quick) {
        layers = 4;
        type_list = "q8_0";
    }
    LmConfig c;
    c.hidden = 2048, c.ffn = 6144, c.n_head = 16, c.n_kv_head = 8, c.head_dim = 128, c.n_layer = layers;
    const int n_prompt = 512, max_batch = 8, steps = quick ? 4 : 16, reps = quick ? 1 : 3;
    // Leaves room for the longest sequence: 512 prompt tokens, one first decode and 16 timed steps
    // make 529.
    const int n_ctx = 1024;

    // Walks the comma-separated list. A trailing comma is harmless because at then equals the
    // size, but an empty name between two commas reaches type_spec and ends the program.
    for (size_t at = 0; at < type_list.size();) {
        size_t end = type_list.find(',', at);
        if (end == std::string::npos) end = type_list.size();
        const std::string type_name = type_list.substr(at, end - at);
        const TypeSpec ts = type_spec(type_name.c_str());
        at = end + 1;
        const std::string path = model_file(c, ts);

        LmModel m{};
        // Reserves 16 sets, two per entry of the largest batch, so that the guidance part can put
        // its second half at set 8 and up.
        if (!lm_model_load(&m, path.c_str(), n_ctx, 2 * max_batch)) return 1;
        if (fa >= 0) m.use_fa = fa != 0;
#ifdef MELVANE_PEER
        const std::string peer_path = peer_qwen3_copy(path, tm_lm_qwen3(c));
        const int   n_threads = backend_cpu_threads(std::thread::hardware_concurrency());
        // A null pm is the mark for "no peer" from here on; our own measurements continue without
        // it.
        PeerModel * pm = peer_path.empty() ? nullptr : peer_load_lm(peer_path.c_str(), n_threads, n_ctx, max_batch, -1);
        if (!pm) fprintf(stderr, "bench-lm: peer failed to load %s\n", peer_path.c_str());
#endif
        // One row of scores per entry for the widest possible call. Every call overwrites it and
        // nothing reads it, since only time matters here.
        std::vector<float> logits((size_t) 2 * max_batch * c.vocab_size);
        const std::vector<int32_t> ids = prompt(n_prompt, c.vocab_size, 0);

        // Prompt processing: set 0 from empty each time, alternating with the peer.
        std::vector<std::function<void()>> prefills = {[&] {
            m.kv_len[0] = 0;
            lm_prefill(&m, ids.data(), n_prompt, 0, logits.data());
        }};
#ifdef MELVANE_PEER
        // Declared outside the if because the peer's lambda holds them by reference and runs
        // later, in seconds_median_each.
        std::vector<int32_t> pp_seq(n_prompt, 0), pp_pos(n_prompt);
        for (int i = 0; i < n_prompt; i++) pp_pos[i] = i;
        if (pm) {
            prefills.push_back([&] {
                peer_clear(pm);
                peer_lm_step(pm, ids.data(), pp_seq.data(), pp_pos.data(), n_prompt, true);
            });
        }
#endif
        // Times come back in the order of the list: ours at 0, the peer at 1 if it was added.
        const std::vector<double> pp_times = seconds_median_each(reps, prefills);
        const double pp = pp_times[0];
        printf("BENCH lm_prefill_%s layers=%d tokens=%d tokens_per_s=%.1f fa=%d", ts.name, layers, n_prompt,
               n_prompt / pp, m.use_fa ? 1 : 0);
        if (pp_times.size() > 1) {
            const double ps = pp_times[1];
            // Dividing the peer's time by ours equals our speed over the peer's: 0.5 s against its
            // 0.4 s is 1024 against 1280 tokens/s, a ratio of 0.8.
            printf(" peer_tokens_per_s=%.1f ratio=%.3f goal=0.9", n_prompt / ps, ps / pp);
        } else {
            printf(" peer=none goal=0.9");
        }
        printf("\n");
        fflush(stdout);

        // Decode after a 512-token prompt shared by every set. Our steps and
        // the peer's alternate, so that drift of the machine's speed hits both.
        for (int n : {1, 2, 8}) {
            std::vector<int32_t> tok(n), sets(n);
            for (int i = 0; i < n; i++) tok[i] = (int32_t) (1000 + i), sets[i] = i;
            m.kv_len[0] = 0;
            lm_prefill(&m, ids.data(), n_prompt, 0, logits.data());
            // Copying set 0 gives every entry the same prompt without processing it n times.
            for (int i = 1; i < n; i++) lm_kv_copy(&m, 0, i);
            auto t0 = std::chrono::steady_clock::now();
            lm_decode_batch(&m, tok.data(), sets.data(), n, logits.data(), 0, 0);  // builds the graph
            const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Stays empty without a peer, and the tests on peer_step below rely on that.
            std::function<void(int)> peer_step;
#ifdef MELVANE_PEER
            std::vector<int32_t> pseq(n), ppos(n, n_prompt);
            if (pm) {
                peer_clear(pm);
                std::vector<int32_t> seq(n_prompt), pos(n_prompt);
                for (int i = 0; i < n_prompt; i++) pos[i] = i;
                for (int i = 0; i < n; i++) {
                    std::fill(seq.begin(), seq.end(), i);
                    peer_lm_step(pm, ids.data(), seq.data(), pos.data(), n_prompt, true);
                }
                for (int i = 0; i < n; i++) pseq[i] = i;
                // Matches our untimed first decode, so both sides enter the timed loop with one
                // token after the prompt, at position 512.
                peer_lm_step(pm, tok.data(), pseq.data(), ppos.data(), n, false);
                peer_step = [&](int s) {
                    // Position 512 is already used, so timed step s goes to 513 + s.
                    for (int i = 0; i < n; i++) ppos[i] = n_prompt + 1 + s;
                    peer_lm_step(pm, tok.data(), pseq.data(), ppos.data(), n, false);
                };
            }
#endif
            std::vector<double> ours, theirs;
            for (int s = 0; s < steps; s++) {
                ours.push_back(bench_seconds([&] { lm_decode_batch(&m, tok.data(), sets.data(), n, logits.data(), 0, 0); }));
                if (peer_step) theirs.push_back(bench_seconds([&] { peer_step(s); }));
            }
            const double ds = bench_median(ours);
            // One call yields n tokens, so a median of 0.1 s at batch 8 is 80 tokens/s.
            printf("BENCH lm_decode_%s_b%d layers=%d tokens_per_s=%.2f first_ms=%.1f fa=%d", ts.name, n, layers, n / ds,
                   first * 1e3, m.use_fa ? 1 : 0);
            if (peer_step) {
                const double ps = bench_median(theirs);
                printf(" peer_tokens_per_s=%.2f ratio=%.3f goal=0.9", n / ps, ps / ds);
            } else {
                printf(" peer=none goal=0.9");
            }
            printf("\n");
            fflush(stdout);
        }

        // Guidance shape: 2N entries (conditional sets 0..N-1, unconditional N..2N-1) in one call
        // against the same entries one call each.
        {
            const int n2 = 2 * (quick ? 2 : 4);
            std::vector<int32_t> tok(n2, 1234), sets(n2);
            // With n2 = 8 this gives sets 0, 1, 2, 3, 8, 9, 10, 11.
            for (int i = 0; i < n2; i++) sets[i] = i < n2 / 2 ? i : max_batch + i - n2 / 2;
            m.kv_len[0] = 0;
            lm_prefill(&m, ids.data(), n_prompt, 0, logits.data());
            for (int i = 1; i < n2; i++) lm_kv_copy(&m, 0, sets[i]);
            const double batch = seconds_median(reps, [&] {
                // Rewinds each set to the end of the prompt, so repeated runs all decode at the
                // same length instead of growing the context.
                for (int i = 0; i < n2; i++) m.kv_len[sets[i]] = n_prompt;
                lm_decode_batch(&m, tok.data(), sets.data(), n2, logits.data(), 0, 0);
            });
            const double singles = seconds_median(reps, [&] {
                // Same tokens, sets and starting length as the batch, so the ratio reflects only
                // how the calls are grouped. At 0.5 the batch takes half the time.
                for (int i = 0; i < n2; i++) {
                    m.kv_len[sets[i]] = n_prompt;
                    lm_decode_batch(&m, &tok[i], &sets[i], 1, logits.data(), 0, 0);
                }
            });
            printf("BENCH lm_batch_%s layers=%d entries=%d batch_ms=%.1f singles_ms=%.1f ratio=%.3f goal=0.5\n",
                   ts.name, layers, n2, batch * 1e3, singles * 1e3, batch / singles);
            fflush(stdout);
        }
#ifdef MELVANE_PEER
        peer_free(pm);
#endif
        // Released inside the loop, so the next type's model is not loaded beside this one.
        lm_model_free(&m);
    }
    return 0;
}
