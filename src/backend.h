#pragma once

// The compute backends shared by every loaded network, the scheduler each
// network creates on them, and the filter all of ggml's log output passes.

#include "ggml-backend.h"
#include "ggml.h"

// One pair per process while any network is loaded; each network keeps a copy.
struct BackendPair {
    ggml_backend_t main;  // runs the network's graphs
    ggml_backend_t cpu;   // computes what main cannot; == main when main is the CPU
    bool accel;           // main is not the CPU backend
};

// Loads ggml's backends (ggml_backend_load_all), or when MELVANE_CPU_VARIANT
// is set only the CPU variant it names ("haswell": libggml-cpu-haswell.so
// beside the program). A variant that cannot be loaded, or that this machine
// cannot run, prints a FATAL line and exits with status 1.
void backend_load_all(void);

// Takes a reference on the shared pair, creating it on the first call (or the
// first after the last release). Loads the backends and reads GGML_BACKEND
// when creating. `name` only labels the log line. Every failure prints a
// FATAL line and exits with status 1.
BackendPair backend_init(const char * name);

// Gives back one reference; the last one frees both backends.
void backend_release(BackendPair pair);

// Number of loaded networks sharing the current pair (0: no pair).
int backend_ref_count(void);

// A scheduler over [main, cpu] (or [main] when they are one backend) with
// operation offload on. Exits with status 1 when ggml gives none.
ggml_backend_sched_t backend_create_sched(const BackendPair & pair, int graph_size);

// A CPU backend with n_threads compute threads, or null.
ggml_backend_t backend_init_cpu(int n_threads);

// Compute threads for the CPU backend: half the hardware threads, at least 1.
int backend_cpu_threads(unsigned hw_threads);

// ggml log callback: collapses runs of one identical text into the text and a
// "[Dedup] Previous line repeated %d times total" line. Level and user data unused.
void log_dedup_callback(enum ggml_log_level level, const char * text, void * user_data);

// Whether the loaded CPU backend was built for an instruction-set feature
// ggml names ("AVX2", "AVX512", ...): our own kernels follow its variant. False before
// the backends are loaded.
bool backend_cpu_feature(const char * name);
