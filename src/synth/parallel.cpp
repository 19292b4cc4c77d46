/*
 * Picks the OpenMP thread count once, on the first call, and never returns less than one.
 */
#include "synth/parallel.h"

#include <omp.h>

#include <cstdlib>

int synth_threads() {
    static const int threads = [] {
        if (getenv("OMP_NUM_THREADS")) {
            return omp_get_max_threads();
        }
        const int half = omp_get_num_procs() / 2;
        return half > 1 ? half : 1;
    }();
    return threads;
}
