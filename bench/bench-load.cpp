// Loading an F16 model into the CPU backend, page cache warm, against a plain
// sequential read of the same file.
//
//   bench-load [--quick] [--runs N]
//
// BENCH load mb_s=<loader> read_mb_s=<plain read> ratio=<load time / read time> goal=1.5

#include "backend.h"
#include "gguf-weights.h"
#include "testmodel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// Builds an F16 test model, reads its file once untimed to fill the page cache, then alternates
// timed plain reads with timed loads and keeps the fastest of each. Both figures thus come from
// the same file and the same loop, and the printed ratio is best load over best read. File
// descriptor 2 points at /dev/null for each load and is restored right after it.
static double now_s(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What `cat file > /dev/null` does: read() into one reused buffer.
static double plain_read(const std::string & path, uint64_t * bytes) {
    // Static, so the 8 MiB buffer is allocated and zeroed once, in the warm-up call, and the timed
    // reads reuse it.
    static std::vector<char> buf(8u << 20);
    double t0 = now_s();
    int fd = open(path.c_str(), O_RDONLY);
    *bytes = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
        *bytes += (uint64_t) n;
    }
    close(fd);
    return now_s() - t0;
}

// The time covers opening, loading every named tensor, the upload and closing the file. It is
// taken before wctx_free, so releasing the weights is not counted. A failed open or upload ends
// the whole process.
static double load(const std::string & path, const char * const * names, int n_tensors, const BackendPair & pair) {
    double t0 = now_s();
    GgufFile f = {};
    WeightCtx w = {};
    if (!gf_open(&f, path.c_str())) {
        exit(1);
    }
    wctx_init(&w, n_tensors);
    for (int i = 0; i < n_tensors; i++) {
        gf_load_tensor(&w, &f, names[i]);
    }
    if (!wctx_upload(&w, pair.main)) {
        exit(1);
    }
    gf_close(&f);
    double t = now_s() - t0;
    wctx_free(&w);
    return t;
}

int main(int argc, char ** argv) {
    bool quick = false;
    int runs = 5;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // atoi gives 0 for text without a number; max lifts that and negative values to 1, so
            // both best times get at least one sample.
            runs = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: %s [--quick] [--runs N]\n", argv[0]);
            return 1;
        }
    }
    if (!getenv("MELVANE_TEST_DATA")) {
        setenv("MELVANE_TEST_DATA", MELVANE_DEFAULT_TEST_DATA, 1);
    }

    // 16 MiB F16 projections: 64 of them make 1 GiB.
    const int n_tensors = quick ? 16 : 64;
    std::vector<std::string> name_text;
    TestModel * tm = tm_new(2024);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
    for (int i = 0; i < n_tensors; i++) {
        name_text.push_back("blk." + std::to_string(i) + ".proj.weight");
        tm_tensor(tm, name_text.back().c_str(), GGML_TYPE_F16, {4096, 2048}, 0.02f);
    }
    // Filled after the last push_back on name_text: growth of that vector can move its strings and
    // leave earlier c_str() pointers dangling. name_text has to outlive names.
    std::vector<const char *> names;
    for (auto & n : name_text) {
        names.push_back(n.c_str());
    }
    std::string path = tm_cached(tm, quick ? "bench-load-256m.gguf" : "bench-load-1g.gguf");
    tm_free(tm);
    if (path.empty()) {
        return 1;
    }

    BackendPair pair = backend_init("Bench");
    // The loader's own lines would drown the figures.
    int saved_stderr = dup(2);
    int devnull = open("/dev/null", O_WRONLY);

    uint64_t bytes = 0;
    plain_read(path, &bytes);  // warms the page cache
    double best_read = 1e30, best_load = 1e30;
    for (int r = 0; r < runs; r++) {
        best_read = std::min(best_read, plain_read(path, &bytes));
        dup2(devnull, 2);
        best_load = std::min(best_load, load(path, names.data(), n_tensors, pair));
        dup2(saved_stderr, 2);
    }
    close(devnull);
    backend_release(pair);

    // bytes comes from the last plain read. The full model's 64 tensors of 4096 x 2048 two-byte
    // values give 1024 MiB, plus the file's header.
    double mb = (double) bytes / 1048576.0;
    printf("BENCH load%s mb=%.0f mb_s=%.0f read_mb_s=%.0f ratio=%.2f goal=1.5\n", quick ? "_quick" : "", mb, mb / best_load,
           mb / best_read, best_load / best_read);
    return 0;
}
