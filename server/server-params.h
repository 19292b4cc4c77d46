#pragma once

// The pipeline settings every job copies. The understanding header is used
// when the tree has it; until then the same record with the same defaults
// stands in, so that the options keep their meaning.

#include "lm/planning.h"
#include "synth/synth.h"

#include <cstdint>

#if __has_include("lm/understand.h")
#    include "lm/understand.h"
#else
struct UnderstandParams {
    const char * model_path;
    const char * dit_path;
    const char * vae_path;
    const char * dump_dir;
    int32_t      max_seq;
    int32_t      max_batch;
    bool         use_fsm;
    bool         use_fa;
    int32_t      vae_chunk;
    int32_t      vae_overlap;
};

static inline void understand_params_default(UnderstandParams * p) {
    *p = { nullptr, nullptr, nullptr, nullptr, 8192, 1, true, true, 1024, 64 };
}
#endif
