#pragma once

// Element loops below this size stay on the calling thread: waking the
// OpenMP team costs more than it saves.

#include <cstdint>

constexpr int64_t SYNTH_PARALLEL_MIN = 32768;
