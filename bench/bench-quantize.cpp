// vane-quantize on a 2 GB F16 test model (random weights) to Q8_0 and
// Q4_K_M: wall time, throughput and the program's peak resident memory, which
// must stay below the largest tensor's F32 copy plus its quantised form plus
// a small constant.
//
//   bench-quantize [--quick]
//
// BENCH quantize-<type> wall_s=... mb_s=... peak_mb=... limit_mb=... ratio=<peak/limit> goal=1

#include "testmodel.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char ** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && !quick) {
        fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
        return 1;
    }
    if (!getenv("MELVANE_TEST_DATA")) setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);

    // An LM-shaped file: per layer four 2048-wide projections and an FFN.
    const int     n_layers = quick ? 2 : 18;  // 18 layers: about 2 GB of F16
    const int64_t hidden = 2048, ffn = 6144;
    TestModel *   tm     = tm_new(5);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-lm");
    tm_tensor(tm, "embed_tokens.weight", GGML_TYPE_F16, { hidden, 16384 }, 0.05f);
    int64_t largest = hidden * 16384;
    for (int l = 0; l < n_layers; l++) {
        char name[96];
        const char * sq[] = { "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj" };
        for (const char * p : sq) {
            snprintf(name, sizeof name, "layers.%d.%s.weight", l, p);
            tm_tensor(tm, name, GGML_TYPE_F16, { hidden, hidden }, 0.05f);
        }
        const char * mlp[] = { "mlp.gate_proj", "mlp.up_proj" };
        for (const char * p : mlp) {
            snprintf(name, sizeof name, "layers.%d.%s.weight", l, p);
            tm_tensor(tm, name, GGML_TYPE_F16, { hidden, ffn }, 0.05f);
        }
        snprintf(name, sizeof name, "layers.%d.mlp.down_proj.weight", l);
        tm_tensor(tm, name, GGML_TYPE_F16, { ffn, hidden }, 0.05f);
        snprintf(name, sizeof name, "layers.%d.input_layernorm.weight", l);
        tm_tensor(tm, name, GGML_TYPE_F16, { hidden }, 1.0f);
    }
    std::string in = tm_cached(tm, quick ? "bench-quantize-small.gguf" : "bench-quantize-2gb.gguf");
    tm_free(tm);
    if (in.empty()) return 1;

    std::string bin = std::string(MELVANE_BIN_DIR) + "/vane-quantize";
    for (const char * type : { "Q8_0", "Q4_K_M" }) {
        std::string out = in + "." + type + ".gguf";
        auto        t0  = std::chrono::steady_clock::now();
        pid_t       pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", 1);
            dup2(devnull, 2);
            execl(bin.c_str(), bin.c_str(), in.c_str(), out.c_str(), type, (char *) nullptr);
            _exit(127);
        }
        int           status = 0;
        struct rusage ru;
        wait4(pid, &status, 0, &ru);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "bench-quantize: vane-quantize %s failed\n", type);
            return 1;
        }
        FILE * f = fopen(in.c_str(), "rb");
        fseek(f, 0, SEEK_END);
        const double in_mb = (double) ftell(f) / 1e6;
        fclose(f);
        const double peak_mb = (double) ru.ru_maxrss / 1024.0;
        // F32 copy of the largest tensor, its Q8_0 form (the larger of the
        // two outputs), and 64 MB for the program itself.
        const double limit_mb = (double) largest * (4.0 + 34.0 / 32.0) / 1048576.0 + 64.0;
        printf("BENCH quantize-%s in_mb=%.0f wall_s=%.2f mb_s=%.0f peak_mb=%.0f limit_mb=%.0f ratio=%.2f goal=1\n", type,
               in_mb, wall, in_mb / wall, peak_mb, limit_mb, peak_mb / limit_mb);
        fflush(stdout);
        unlink(out.c_str());
    }
    return 0;
}
