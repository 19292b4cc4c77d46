#pragma once

// Peak resident memory of this process, per benchmark run.

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
