// Merging an adapter into DiT-sized weights (2048 x 2048, BF16 and Q8_0) on
// the CPU backend, against loading the same weights without one.
//
//   bench-adapter [--quick] [--runs N]
//
// BENCH adapter_<kind> weights=<n> ms_per_weight=<merge> load_ms_per_weight=<plain load> overhead=<merge / load>

#include "adapter.h"
#include "bench-util.h"
#include "backend.h"
#include "gguf-weights.h"
#include "safetensors-writer.h"
#include "testmodel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Times what merging an adapter adds to loading large square weights. main makes a cached model
// with alternating weight types and two random adapter files, then calls load again and again,
// keeping the fastest run. The plain loads come first because both adapter reports divide by their
// best time. Inside load, tensors are read from the file, optionally merged with the adapter and
// then uploaded to the backend, and two elapsed times go back through the pointers.
static StFixtureTensor bf16_tensor(const std::string & name, std::vector<int64_t> shape, uint32_t seed, float value = 0) {
    // Starting at 1 gives an empty shape one element, as the scalar .alpha tensors need.
    size_t n = 1;
    for (int64_t d : shape) {
        n *= (size_t) d;
    }
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    StFixtureTensor t{name, "BF16", shape, std::vector<uint8_t>(2 * n)};
    for (size_t i = 0; i < n; i++) {
        // A value of 0 selects random data, so an all-zero tensor cannot be asked for.
        ggml_bf16_t b = ggml_fp32_to_bf16(value != 0 ? value : dist(gen));
        memcpy(&t.bytes[2 * i], &b, 2);
    }
    return t;
}

static std::string weight_name(int i) {
    return "decoder.layers." + std::to_string(i) + ".self_attn.q_proj.weight";
}

// Load of n weights, with the adapter merged when one is given; milliseconds
// of the whole load and of the merge alone.
static void load(const std::string & model, int n, const std::string & adapter, ggml_backend_t backend, double * total_ms,
                 double * merge_ms) {
    double t0 = bench_now_ms();
    GgufFile f = {};
    WeightCtx w = {};
    if (!gf_open(&f, model.c_str())) {
        exit(1);
    }
    wctx_init(&w, n);
    for (int i = 0; i < n; i++) {
        gf_load_tensor(&w, &f, weight_name(i).c_str());
    }
    double t1 = bench_now_ms();
    // Must sit between reading and upload. With an empty path nothing is merged, and the merge
    // time is close to zero.
    if (!adapter.empty() && !adapter_apply(&w, &f, adapter.c_str(), 1.0f, backend)) {
        exit(1);
    }
    double t2 = bench_now_ms();
    if (!wctx_upload(&w, backend)) {
        exit(1);
    }
    gf_close(&f);
    *total_ms = bench_now_ms() - t0;
    *merge_ms = t2 - t1;
    // Freed after both times are taken, so the release is not counted.
    wctx_free(&w);
}

int main(int argc, char ** argv) {
    bool quick = false;
    int runs = 3;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
            // atoi gives 0 for text that is not a number; the floor of 1 makes sure best_plain is
            // measured.
            runs = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: bench-adapter [--quick] [--runs N]\n");
            return 1;
        }
    }
    if (!getenv("MELVANE_TEST_DATA")) {
        setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 0);
    }
    const int n = quick ? 4 : 16;
    const int64_t width = 2048, rank = 64;

    TestModel * tm = tm_new(5);
    for (int i = 0; i < n; i++) {
        tm_tensor(tm, weight_name(i).c_str(), i % 2 ? GGML_TYPE_Q8_0 : GGML_TYPE_BF16, {width, width}, 0.05f);
    }
    // The two sizes need separate names, or a cached 4-weight model could stand in for the
    // 16-weight one.
    std::string model = tm_cached(tm, quick ? "bench-adapter-quick.gguf" : "bench-adapter.gguf");
    tm_free(tm);
    if (model.empty()) {
        return 1;
    }
    std::vector<StFixtureTensor> lora, lokr;
    for (int i = 0; i < n; i++) {
        std::string m = "base_model.model.layers." + std::to_string(i) + ".self_attn.q_proj";
        // B (2048 x 64) times A (64 x 2048) spans the full weight. Seeds 2i and 2i + 1 never
        // repeat across layers.
        lora.push_back(bf16_tensor(m + ".lora_A.weight", {rank, width}, 2 * i));
        lora.push_back(bf16_tensor(m + ".lora_B.weight", {width, rank}, 2 * i + 1));
        std::string k = "lycoris_layers_" + std::to_string(i) + "_self_attn_q_proj";
        // The w2 pair multiplies to 512 x 512, and its Kronecker product with the 4 x 4 w1 gives
        // 2048 x 2048.
        lokr.push_back(bf16_tensor(k + ".lokr_w1", {4, 4}, 3 * i));
        lokr.push_back(bf16_tensor(k + ".lokr_w2_a", {width / 4, 16}, 3 * i + 1));
        lokr.push_back(bf16_tensor(k + ".lokr_w2_b", {16, width / 4}, 3 * i + 2));
        lokr.push_back(bf16_tensor(k + ".alpha", {}, 0, 16.0f));
        lokr.push_back(bf16_tensor(k + ".dora_scale", {width, 1}, 0, 1.0f));
    }
    std::string dir = st_fixture_dir("bench-adapter");
    const std::string lora_path = dir + "/lora.safetensors", lokr_path = dir + "/lokr.safetensors";
    // The empty check comes first, so a failed directory never leads to writing in the filesystem
    // root.
    if (dir.empty() || !st_fixture_write(lora_path, st_fixture(lora)) || !st_fixture_write(lokr_path, st_fixture(lokr))) {
        return 1;
    }

    ggml_backend_load_all();
    ggml_backend_t cpu = backend_init_cpu(backend_cpu_threads(std::thread::hardware_concurrency()));
    if (!cpu) {
        return 1;
    }
    double total, merge, best_plain = 1e30;
    for (int r = 0; r < runs; r++) {
        load(model, n, "", cpu, &total, &merge);
        best_plain = std::min(best_plain, total);
    }
    struct {
        const char * kind;
        const std::string & path;
    } kinds[] = {{"lora", lora_path}, {"lokr_dora", lokr_path}};
    for (const auto & k : kinds) {
        double best = 1e30;
        for (int r = 0; r < runs; r++) {
            load(model, n, k.path, cpu, &total, &merge);
            best = std::min(best, merge);
        }
        // With 16 weights, a best merge of 800 ms and a best plain load of 400 ms print 50.0, 25.0
        // and 2.00.
        printf("BENCH adapter_%s weights=%d ms_per_weight=%.1f load_ms_per_weight=%.1f overhead=%.2f\n", k.kind, n, best / n,
               best_plain / n, best / best_plain);
    }
    ggml_backend_free(cpu);
    return 0;
}
