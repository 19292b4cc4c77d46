#pragma once

// The pipeline settings every job copies. The planning and understanding
// headers are used when the tree has them; until then the same records with
// the same defaults stand in, so the options and /props keep their meaning.

#include "synth/synth.h"

#include <cstdint>

#if __has_include("lm/planning.h")
#    include "lm/planning.h"
#else
struct LmParams {
    const char * model_path;
    int32_t      max_seq;
    int32_t      max_batch;
    bool         use_fsm;
    bool         use_fa;
    bool         batch_cfg;
    bool         clamp_fp16;
};

static inline void lm_params_default(LmParams * p) {
    *p = { nullptr, 8192, 1, true, true, true, false };
}
#endif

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
