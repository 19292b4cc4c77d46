#pragma once

// Threads of the element loops: the OpenMP team that ggml's CPU backend also
// uses, sized like its compute threads (half the hardware threads) unless
// OMP_NUM_THREADS says otherwise. Loops below SYNTH_PARALLEL_MIN elements
// stay on the calling thread: waking the team costs more than it saves.

#include <cstdint>

constexpr int64_t SYNTH_PARALLEL_MIN = 32768;

int synth_threads();
