#pragma once

// Work items of one of our CPU operations handed out one at a time to
// whichever compute thread asks next, so that a thread slowed by the machine
// does not hold up the others. Every thread of the operation calls
// work_claim_next until it answers false; the last one out re-arms the
// claim for the graph's next run (which starts after ggml's barrier).

#include <atomic>
#include <cstdint>

struct WorkClaim {
    std::atomic<int64_t> next{0};
    std::atomic<int>     done{0};
};

inline bool work_claim_next(WorkClaim * c, int64_t total, int nth, int64_t * item) {
    *item = c->next.fetch_add(1, std::memory_order_relaxed);
    if (*item < total) {
        return true;
    }
    if (c->done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
        c->next.store(0, std::memory_order_relaxed);
        c->done.store(0, std::memory_order_release);
    }
    return false;
}
