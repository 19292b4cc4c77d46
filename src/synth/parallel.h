#pragma once

// Threads of the compute-bound element loops (Philox noise, the ROCK4
// stages): the OpenMP team that ggml's CPU backend also uses, sized like its
// compute threads (half the hardware threads) unless OMP_NUM_THREADS says
// otherwise. Single passes over memory (solver updates, guidance, DCW) stay
// on the calling thread: they take milliseconds per step, a team would save
// little of that and loses far more whenever the machine is oversubscribed.
// Loops below SYNTH_PARALLEL_MIN elements stay on the calling thread too.

#include <cstdint>

constexpr int64_t SYNTH_PARALLEL_MIN = 32768;

int synth_threads();
