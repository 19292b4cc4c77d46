#pragma once

// Peak resident memory of this process, per benchmark run.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// A "Vm...:" field of /proc/self/status in kB, or -1.
static inline long bench_status_kb(const char * key) {
    FILE * f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char         line[256];
    long         value = -1;
    const size_t n     = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, n) == 0) {
            value = atol(line + n);
            break;
        }
    }
    fclose(f);
    return value;
}

// Starts a new peak: the kernel sets the high-water mark to the current size.
static inline void bench_reset_peak(void) {
    FILE * f = fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    fputs("5", f);
    fclose(f);
}

static inline double bench_peak_mb(void) { return bench_status_kb("VmHWM:") / 1024.0; }

static inline double bench_now_ms(void) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static inline double bench_seconds(const std::function<void()> & fn) {
    auto a = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

static inline double bench_median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Median seconds of `reps` runs after one warm-up run (first touch of the
// weights and of the graph allocator).
static inline double seconds_median(int reps, const std::function<void()> & fn) {
    fn();
    std::vector<double> t;
    for (int i = 0; i < reps; i++) t.push_back(bench_seconds(fn));
    return bench_median(t);
}

// Median seconds of each run after one warm-up each, the runs taken in turn
// rep by rep, so that drift of the machine's speed hits them alike.
static inline std::vector<double> seconds_median_each(int reps, const std::vector<std::function<void()>> & runs) {
    std::vector<std::vector<double>> t(runs.size());
    for (auto & run : runs) run();
    for (int r = 0; r < reps; r++) {
        for (size_t i = 0; i < runs.size(); i++) t[i].push_back(bench_seconds(runs[i]));
    }
    std::vector<double> med;
    for (auto & v : t) med.push_back(bench_median(v));
    return med;
}

// The PyTorch peers are outside programs (a user's clone does not have
// them): `script` in the directory named by MELVANE_TORCH_PEERS, run with
// the system python. Answers the number after " key=" on the peer's output,
// or -1 after setting *why (script absent, torch missing, run failed).
static inline double bench_torch_peer(const char * script, const char * args, const char * key, const char ** why) {
    const char * dir = getenv("MELVANE_TORCH_PEERS");
    if (!dir || !*dir) {
        *why = "MELVANE_TORCH_PEERS not set";
        return -1;
    }
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, script);
    FILE * f = fopen(path, "r");
    if (!f) {
        *why = "script not found";
        return -1;
    }
    fclose(f);
    char cmd[2048];
    snprintf(cmd, sizeof cmd, "/usr/bin/python3 '%s' %s 2>/dev/null", path, args);
    FILE * p = popen(cmd, "r");
    if (!p) {
        *why = "cannot run python";
        return -1;
    }
    char   line[512];
    char   pat[64];
    double value = -1;
    snprintf(pat, sizeof pat, " %s=", key);
    while (fgets(line, sizeof line, p)) {
        const char * at = strstr(line, pat);
        if (at) value = atof(at + strlen(pat));
    }
    const int rc = pclose(p);
    if (value < 0 || rc != 0) {
        *why = "torch not installed or the peer failed";
        return -1;
    }
    return value;
}
