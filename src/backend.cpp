#include "backend.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Process-wide: every load and free runs under the store's mutex (or on the
// single thread of a tool without a store), so nothing here is locked.
static BackendPair g_pair = {nullptr, nullptr, false};
static int g_refs = 0;
static bool g_log_installed = false;

// Memory of the log filter: the last text printed (its first 255 bytes) and
// how often it has been seen in a row.
static char g_last_text[256];
static bool g_last_cut = false;  // a cut text never equals a later one
static int g_repeats = 0;

void log_dedup_callback(enum ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    if (!text) {
        return;
    }
    if (g_repeats > 0 && !g_last_cut && strcmp(text, g_last_text) == 0) {
        g_repeats++;
        return;
    }
    if (g_repeats > 1) {
        fprintf(stderr, "[Dedup] Previous line repeated %d times total\n", g_repeats);
    }
    fputs(text, stderr);
    size_t len = strlen(text);
    g_last_cut = len >= sizeof(g_last_text);
    memcpy(g_last_text, text, g_last_cut ? sizeof(g_last_text) - 1 : len);
    g_last_text[g_last_cut ? sizeof(g_last_text) - 1 : len] = '\0';
    g_repeats = 1;
    fflush(stderr);
}

int backend_cpu_threads(unsigned hw_threads) {
    int n = (int) (hw_threads / 2);
    return n < 1 ? 1 : n;
}

ggml_backend_t backend_init_cpu(int n_threads) {
    ggml_backend_t cpu = nullptr;
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev) {
        cpu = ggml_backend_dev_init(dev, nullptr);
    }
    if (!cpu) {
        cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    if (!cpu) {
        return nullptr;
    }
    // The CPU backend is a loadable module: its thread setter is reached
    // through the registry, not linked.
    ggml_backend_dev_t cpu_dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = cpu_dev ? ggml_backend_dev_backend_reg(cpu_dev) : nullptr;
    if (reg) {
        auto set_n_threads = (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
        if (set_n_threads) {
            set_n_threads(cpu, n_threads);
        }
    }
    return cpu;
}

// MELVANE_CPU_VARIANT=<name> loads only ggml's CPU variant of that name in
// place of ggml's own choice of the best one for the machine, so that one
// machine can check the kernels of another kind (the test run uses it for
// the AVX2 baseline, haswell).
void backend_load_all(void) {
    const char * variant = getenv("MELVANE_CPU_VARIANT");
    if (!variant) {
        ggml_backend_load_all();
        return;
    }
    // A name, not a path: only libraries of this build's directory are loaded.
    bool valid = variant[0] != '\0';
    for (const char * c = variant; *c; c++) {
        valid = valid && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_');
    }
    char exe[PATH_MAX];
    ssize_t len = valid ? readlink("/proc/self/exe", exe, sizeof(exe) - 1) : -1;
    std::string path;
    if (len > 0) {
        exe[len] = '\0';
        const char * slash = strrchr(exe, '/');
        path = std::string(exe, slash ? (size_t) (slash - exe) : 0) + "/libggml-cpu-" + variant + ".so";
    }
    // ggml refuses a variant whose instructions this machine lacks.
    if (path.empty() || !ggml_backend_load(path.c_str())) {
        fprintf(stderr, "[Load] FATAL: MELVANE_CPU_VARIANT=%s cannot be loaded%s%s\n", variant, path.empty() ? "" : " from ",
                path.c_str());
        exit(1);
    }
}

BackendPair backend_init(const char * name) {
    if (!g_log_installed) {
        ggml_log_set(log_dedup_callback, nullptr);
        g_log_installed = true;
    }
    if (g_refs > 0) {
        g_refs++;
        fprintf(stderr, "[Load] %s backend: %s (shared)\n", name, ggml_backend_name(g_pair.main));
        return g_pair;
    }

    backend_load_all();

    ggml_backend_t main_backend = nullptr;
    const char * wanted = getenv("GGML_BACKEND");
    if (wanted) {
        main_backend = ggml_backend_init_by_name(wanted, nullptr);
        if (!main_backend) {
            fprintf(stderr, "[Load] FATAL: GGML_BACKEND=%s not found. Available:", wanted);
            for (size_t i = 0; i < ggml_backend_dev_count(); i++) {
                fprintf(stderr, " %s", ggml_backend_dev_name(ggml_backend_dev_get(i)));
            }
            fprintf(stderr, "\n");
            exit(1);
        }
    } else {
        main_backend = ggml_backend_init_best();
        if (!main_backend) {
            fprintf(stderr, "[Load] FATAL: no backend available\n");
            exit(1);
        }
    }

    int n_threads = backend_cpu_threads(std::thread::hardware_concurrency());

    BackendPair pair = {nullptr, nullptr, false};
    if (strcmp(ggml_backend_name(main_backend), "CPU") == 0) {
        // Recreate it so that it carries our thread count.
        ggml_backend_free(main_backend);
        pair.cpu = backend_init_cpu(n_threads);
        pair.main = pair.cpu;
    } else {
        pair.main = main_backend;
        pair.cpu = backend_init_cpu(n_threads);
        pair.accel = true;
    }
    if (!pair.cpu) {
        fprintf(stderr, "[Load] FATAL: failed to init CPU backend\n");
        exit(1);
    }

    fprintf(stderr, "[Load] %s backend: %s (CPU threads: %d)\n", name, ggml_backend_name(pair.main), n_threads);
    g_refs = 1;
    g_pair = pair;
    return pair;
}

void backend_release(BackendPair pair) {
    (void) pair;
    if (g_refs <= 0) {
        return;
    }
    if (--g_refs > 0) {
        return;
    }
    if (g_pair.main != g_pair.cpu) {
        ggml_backend_free(g_pair.main);
    }
    ggml_backend_free(g_pair.cpu);
    g_pair = {nullptr, nullptr, false};
}

int backend_ref_count(void) {
    return g_refs;
}

ggml_backend_sched_t backend_create_sched(const BackendPair & pair, int graph_size) {
    ggml_backend_t backends[2] = {pair.main, pair.cpu};
    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_get_default_buffer_type(pair.main), nullptr};
    int n = 1;
    if (pair.cpu && pair.cpu != pair.main) {
        // Host-pinned memory of the accelerator makes its transfers faster.
        ggml_backend_dev_t dev = ggml_backend_get_device(pair.main);
        ggml_backend_buffer_type_t host = dev ? ggml_backend_dev_host_buffer_type(dev) : nullptr;
        bufts[1] = host ? host : ggml_backend_get_default_buffer_type(pair.cpu);
        n = 2;
    }
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, bufts, n, (size_t) graph_size, false, true);
    if (!sched) {
        fprintf(stderr, "[Load] FATAL: failed to create scheduler\n");
        exit(1);
    }
    return sched;
}

bool backend_cpu_feature(const char * name) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : NULL;
    auto get_features = reg ? (ggml_backend_get_features_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features")
                            : NULL;
    if (!get_features) {
        return false;
    }
    for (const ggml_backend_feature * f = get_features(reg); f && f->name; f++) {
        if (strcmp(f->name, name) == 0) {
            return strcmp(f->value, "0") != 0;
        }
    }
    return false;
}
