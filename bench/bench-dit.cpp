// One DiT velocity evaluation at a realistic size (random weights): ms per
// step, and the share of the step that matrix products take, measured as
// graphs of the step's own products (same shapes, same weights) timed in turn
// with the step.
// Memory: the compute buffers the step graph needs (a scheduler of its own, so
// earlier runs do not inflate it), the process's peak resident size while the
// step runs (weights included), and one attention's F32 score matrix
// [S, S, heads, N] as the yardstick for how activations may grow with length.
// Beside it, the PyTorch peer (dit_torch.py from MELVANE_TORCH_PEERS, BF16, the
// same layers, length, batch and threads) when installed: ratio = peer ms /
// our ms, above 1 when ours is faster. ms_full_window is the same step with
// the sliding layers over the whole S x S mask (band_gain = that / ms_step).
//
//   bench-dit [--quick] [--profile] [--steps N] [--seconds S] [--layers L] [--type bf16|f16|q8_0]
//
// --profile prints one step node by node (PROFILE lines) after each case.
//
// BENCH dit-<type>-<seconds>s-b<N> layers=... ms_step=... matmul_ms=... matmul_fraction=... peer_ms=...
//       ratio=... goal=ratio>=1.2,matmul_fraction>=0.9 compute_mb=... peak_rss_mb=... scores_mb=...

#include "backend.h"
#include "bench-util.h"
#include "models/dit.h"
#include "testmodel-dit.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

ggml_context * graph_ctx() {
    const size_t mem = ggml_tensor_overhead() * DIT_GRAPH_NODES * 2 + ggml_graph_overhead_custom(DIT_GRAPH_NODES, false);
    return ggml_init({ mem, nullptr, true });
}

// Median of `steps` computations of an allocated graph.
double time_graph(ggml_backend_sched_t sched, ggml_cgraph * g, int steps) {
    std::vector<double> t;
    ggml_backend_sched_graph_compute(sched, g);  // warm-up
    for (int i = 0; i < steps; i++) {
        double t0 = bench_now_ms();
        ggml_backend_sched_graph_compute(sched, g);
        t.push_back(bench_now_ms() - t0);
    }
    return bench_median(t);
}

void fill_inputs(const DitModel * m, const DitGraph & g, int T, int enc_S, int N) {
    const DitConfig &  c = m->config;
    const int          S = T / c.patch_size;
    std::vector<float> lat((size_t) c.in_channels * T * N), enc((size_t) g.enc_hidden->ne[0] * enc_S * N);
    for (size_t i = 0; i < lat.size(); i++) lat[i] = (float) ((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    for (size_t i = 0; i < enc.size(); i++) enc[i] = (float) ((i * 40503u) % 2001) / 1000.0f - 1.0f;
    ggml_backend_tensor_set(g.latents, lat.data(), 0, lat.size() * 4);
    ggml_backend_tensor_set(g.enc_hidden, enc.data(), 0, enc.size() * 4);
    const float t = 0.5f;
    ggml_backend_tensor_set(g.t, &t, 0, 4);
    ggml_backend_tensor_set(g.t_r, &t, 0, 4);
    std::vector<int32_t> pos((size_t) S * N);
    for (size_t i = 0; i < pos.size(); i++) pos[i] = (int32_t) (i % S);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    std::vector<ggml_fp16_t> sa((size_t) S * S * N), ca((size_t) enc_S * S * N);
    std::vector<int>         len(N, enc_S);
    dit_fill_sa_mask(sa.data(), S, N, c.sliding_window);
    dit_fill_ca_mask(ca.data(), enc_S, S, len.data(), N);
    ggml_backend_tensor_set(g.sa_mask, sa.data(), 0, sa.size() * 2);
    ggml_backend_tensor_set(g.ca_mask, ca.data(), 0, ca.size() * 2);
}

// The step graph's matrix products alone (ggml's and the model's own, of
// weights and of the attention), in
// groups of `group` so that the results (which nothing consumes, so nothing
// frees) do not all sit in memory at once: same operand shapes and types,
// the model's own weights, fresh activations. Each group is timed in turn
// with the whole step (on its own scheduler, still allocated), so that a
// change of machine load falls on both; answers the summed median times,
// and the step's median over all those runs in *ms_step.
double time_matmuls(const DitModel * m, ggml_backend_sched_t sched, ggml_backend_sched_t step_sched,
                    ggml_cgraph * step, int steps, int group, double * ms_step) {
    std::vector<ggml_tensor *> mms;
    for (int i = 0; i < ggml_graph_n_nodes(step); i++) {
        ggml_tensor * t = ggml_graph_node(step, i);
        if (t->op == GGML_OP_MUL_MAT || dit_is_product(t) || dit_is_attn_product(t)) mms.push_back(t);
    }
    double              total = 0;
    std::vector<double> step_ms;
    for (size_t at = 0; at < mms.size(); at += group) {
        ggml_context * ctx = graph_ctx();
        ggml_cgraph *  g   = ggml_new_graph_custom(ctx, DIT_GRAPH_NODES, false);
        for (size_t i = at; i < std::min(mms.size(), at + group); i++) {
            auto operand = [&](ggml_tensor * src) {
                if (src->buffer && ggml_backend_buffer_get_usage(src->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
                    return src;
                }
                return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
            };
            ggml_tensor * w = mms[i]->src[0], *y;
            if (dit_is_product(mms[i])) {
                // plain F32 activations of the product's width and rows
                const ggml_tensor * d = mms[i];
                y = dit_product(ctx, m, operand(w),
                                ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w->ne[0], d->ne[1], d->ne[2], d->ne[3]));
            } else if (dit_is_attn_product(mms[i])) {
                y = dit_attn_product(ctx, m, operand(w), operand(mms[i]->src[1]));
            } else {
                y = ggml_mul_mat(ctx, operand(w), operand(mms[i]->src[1]));
            }
            ggml_build_forward_expand(g, y);
        }
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g)) {
            ggml_free(ctx);
            return -1;
        }
        const std::vector<double> t = seconds_median_each(steps, {
            [&] { ggml_backend_sched_graph_compute(sched, g); },
            [&] { ggml_backend_sched_graph_compute(step_sched, step); } });
        total += t[0] * 1000;
        step_ms.push_back(t[1] * 1000);
        ggml_free(ctx);
    }
    *ms_step = bench_median(step_ms);
    return total;
}

// Node-by-node time of one step, by operation; products also by shape and
// types, where the time against the peer is won or lost.
struct NodeProfile {
    double                        last;
    std::map<std::string, double> ms;
};

bool profile_cb(ggml_tensor * t, bool ask, void * user) {
    NodeProfile * p = (NodeProfile *) user;
    if (ask) {
        p->last = bench_now_ms();
        return true;
    }
    char key[160];
    if (t->op == GGML_OP_MUL_MAT) {
        snprintf(key, sizeof key, "MUL_MAT[%s %lldx%lld x %s %lldx%lldx%lld]", ggml_type_name(t->src[0]->type),
                 (long long) t->src[0]->ne[0], (long long) t->src[0]->ne[1], ggml_type_name(t->src[1]->type),
                 (long long) t->src[1]->ne[1], (long long) t->src[1]->ne[2], (long long) t->src[1]->ne[3]);
    } else if (t->op == GGML_OP_CUSTOM) {
        snprintf(key, sizeof key, "CUSTOM[%s]", t->name);
    } else {
        snprintf(key, sizeof key, "%s", ggml_op_desc(t));
    }
    if (dit_is_attn_product(t)) {
        snprintf(key, sizeof key, "ATTN_PRODUCT[%lldx%lld x %lldx%lldx%lld]", (long long) t->src[0]->ne[0],
                 (long long) t->src[0]->ne[1], (long long) t->src[1]->ne[1], (long long) t->src[1]->ne[2],
                 (long long) t->src[1]->ne[3]);
    }
    if (dit_is_product(t)) {
        snprintf(key, sizeof key, "PRODUCT[%s %lldx%lld x %lldx%lldx%lld]", ggml_type_name(t->src[0]->type),
                 (long long) t->src[0]->ne[0], (long long) t->src[0]->ne[1], (long long) t->ne[1],
                 (long long) t->ne[2], (long long) t->ne[3]);
    }
    p->ms[key] += bench_now_ms() - p->last;
    return true;
}

void print_profile(const char * name, ggml_backend_sched_t sched, ggml_cgraph * g) {
    NodeProfile p = {};
    ggml_backend_sched_set_eval_callback(sched, profile_cb, &p);
    ggml_backend_sched_graph_compute(sched, g);
    ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    std::vector<std::pair<double, std::string>> rows;
    double                                      total = 0;
    for (const auto & kv : p.ms) {
        rows.push_back({ kv.second, kv.first });
        total += kv.second;
    }
    std::sort(rows.rbegin(), rows.rend());
    printf("PROFILE %s total_ms=%.1f (node by node)\n", name, total);
    for (const auto & r : rows) printf("  %8.2f ms %5.1f%%  %s\n", r.first, 100 * r.first / total, r.second.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char ** argv) {
    bool quick = false;
    bool profile = false;
    int  steps = 3;
    int  only_seconds = 0;
    int  n_layer = 2;   // the peer's default: the per-layer cost is what compares
    const char * only_type = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) quick = true;
        else if (strcmp(argv[i], "--profile") == 0) profile = true;
        else if (strcmp(argv[i], "--steps") == 0 && i + 1 < argc) steps = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) only_seconds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--layers") == 0 && i + 1 < argc) n_layer = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--type") == 0 && i + 1 < argc) only_type = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--quick] [--profile] [--steps N] [--seconds S] [--layers L] [--type bf16|f16|q8_0]\n", argv[0]);
            return 1;
        }
    }
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);

    DitTestSpec spec = tm_dit_realistic(n_layer);
    const int   threads = backend_cpu_threads(std::thread::hardware_concurrency());

    struct Run {
        ggml_type type;
        int       seconds, batch;
    };
    std::vector<Run> runs;
    std::vector<ggml_type> types = quick ? std::vector<ggml_type>{ GGML_TYPE_BF16 }
                                         : std::vector<ggml_type>{ GGML_TYPE_BF16, GGML_TYPE_F16, GGML_TYPE_Q8_0 };
    if (only_type) {
        types.erase(std::remove_if(types.begin(), types.end(),
                                   [&](ggml_type t) { return strcmp(ggml_type_name(t), only_type) != 0; }),
                    types.end());
    }
    for (ggml_type t : types) {
        for (int sec : quick ? std::vector<int>{ 30 } : std::vector<int>{ 30, 120, 240 }) {
            if (only_seconds && sec != only_seconds) continue;
            for (int b : { 1, 2 }) runs.push_back({ t, sec, b });
        }
    }
    if (only_seconds && runs.empty()) {
        for (ggml_type t : types) {
            for (int b : { 1, 2 }) runs.push_back({ t, only_seconds, b });
        }
    }
    // the peer's times, one per length and batch, taken once
    std::vector<double> peer_ms(runs.size(), -1);
    const char *        why = nullptr;
    for (size_t i = 0; i < runs.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (runs[j].seconds == runs[i].seconds && runs[j].batch == runs[i].batch) peer_ms[i] = peer_ms[j];
        }
        if (peer_ms[i] >= 0 || why) continue;
        char args[256];
        snprintf(args, sizeof args, "--layers %d --seconds %d --batch %d --dtype bf16 --threads %d --steps %d",
                 n_layer, runs[i].seconds, runs[i].batch, threads, steps);
        peer_ms[i] = bench_torch_peer("dit_torch.py", args, "ms_step", &why);
    }
    if (why) printf("BENCH dit-peer skipped=1 reason=\"%s\"\n", why);
    const int enc_S = 256;
    for (ggml_type type : types) {
        spec.weight_type = type;
        TestModel * tm   = tm_new(99);
        tm_dit(tm, spec);
        char name[96];
        snprintf(name, sizeof name, "bench-dit-%s-%dl.gguf", ggml_type_name(type), spec.n_layer);
        std::string path = tm_cached(tm, name);
        tm_free(tm);
        if (path.empty()) return 1;

        DitModel * m = new DitModel();
        if (!dit_load(m, path.c_str(), nullptr, 1.0f)) return 1;
        for (const Run & r : runs) {
            if (r.type != type) continue;
            const int T = r.seconds * 25;  // latent frames
            const int S = T / spec.patch_size;
            bench_reset_peak();
            ggml_backend_sched_t sched = backend_create_sched(m->pair, DIT_GRAPH_NODES);
            ggml_context *       ctx   = graph_ctx();
            DitGraph             g;
            if (!dit_build_graph(ctx, m, T, enc_S, r.batch, &g)) return 1;
            if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
                fprintf(stderr, "bench-dit: cannot allocate the step graph\n");
                return 1;
            }
            size_t compute = 0;
            for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); i++) {
                compute += ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
            }
            fill_inputs(m, g, T, enc_S, r.batch);
            double       ms_step = time_graph(sched, g.graph, steps);
            const double peak_mb = bench_peak_mb();

            // the same step with the sliding layers over the whole S x S
            // mask, the two taken in turn: what computing the band saves
            char full[64] = "";
            if (spec.sliding_window > 0 && spec.sliding_window < S) {
                m->full_window               = true;
                ggml_backend_sched_t sched_f = backend_create_sched(m->pair, DIT_GRAPH_NODES);
                ggml_context *       ctx_f   = graph_ctx();
                DitGraph             gf;
                const bool ok = dit_build_graph(ctx_f, m, T, enc_S, r.batch, &gf) &&
                                ggml_backend_sched_alloc_graph(sched_f, gf.graph);
                m->full_window = false;
                if (!ok) {
                    fprintf(stderr, "bench-dit: cannot allocate the full-window step graph\n");
                    return 1;
                }
                fill_inputs(m, gf, T, enc_S, r.batch);
                const std::vector<double> t = seconds_median_each(
                    steps, { [&] { ggml_backend_sched_graph_compute(sched, g.graph); },
                             [&] { ggml_backend_sched_graph_compute(sched_f, gf.graph); } });
                ms_step = t[0] * 1000;
                snprintf(full, sizeof full, " ms_full_window=%.1f band_gain=%.3f", t[1] * 1000, t[1] / t[0]);
                ggml_free(ctx_f);
                ggml_backend_sched_free(sched_f);
            }

            ggml_backend_sched_t sched_mm = backend_create_sched(m->pair, DIT_GRAPH_NODES);
            double               ms_step_mm = 0;
            const double         ms_mm = time_matmuls(m, sched_mm, sched, g.graph, steps, 8, &ms_step_mm);
            ggml_backend_sched_free(sched_mm);
            if (ms_mm < 0) return 1;
            const double scores_mb = (double) S * S * spec.n_head * r.batch * sizeof(float) / 1048576.0;
            const double peer = peer_ms[&r - runs.data()];
            char         ratio[64] = "peer_ms=skipped";
            if (peer > 0) snprintf(ratio, sizeof ratio, "peer_ms=%.1f ratio=%.3f", peer, peer / ms_step);
            printf("BENCH dit-%s-%ds-b%d layers=%d ms_step=%.1f matmul_ms=%.1f matmul_fraction=%.3f %s "
                   "goal=ratio>=1.2,matmul_fraction>=0.9 compute_mb=%.1f peak_rss_mb=%.1f scores_mb=%.1f%s\n",
                   ggml_type_name(type), r.seconds, r.batch, spec.n_layer, ms_step, ms_mm, ms_mm / ms_step_mm, ratio,
                   compute / 1048576.0, peak_mb, scores_mb, full);
            fflush(stdout);
            if (profile) {
                char pname[64];
                snprintf(pname, sizeof pname, "dit-%s-%ds-b%d", ggml_type_name(type), r.seconds, r.batch);
                print_profile(pname, sched, g.graph);
            }
            ggml_free(ctx);
            ggml_backend_sched_free(sched);
        }
        dit_free(m);
        delete m;
    }
    return 0;
}
