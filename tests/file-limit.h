#pragma once

// Runs `body` with the file size limit lowered to `bytes` (and SIGXFSZ
// ignored, so a write past it fails instead of ending the process). Child
// processes started inside inherit both; a short write is made without root
// being able to bypass it, unlike permissions.

#include <signal.h>
#include <sys/resource.h>

template <class Body> void with_file_size_limit(rlim_t bytes, Body body) {
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    small.rlim_cur      = bytes;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    body();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
}
