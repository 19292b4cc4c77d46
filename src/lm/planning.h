// Planning: a batch of requests in, enriched requests out. Phase 1 writes
// the missing metadata (and lyrics on demand), phase 2 the audio codes.
//
//   LmParams p;
//   lm_params_default(&p);
//   p.model_path = path;  // stays the caller's
//   LmContext * ctx = lm_load(store, &p);
//   if (lm_generate(ctx, reqs, n, results, nullptr, nullptr, nullptr, nullptr, LM_MODE_GENERATE) == 0) ...
//   lm_free(ctx);
#pragma once

#include "cancel.h"
#include "request.h"
#include "store.h"

#include <cstdint>

enum LmMode : int32_t {
    LM_MODE_GENERATE = 0,
    LM_MODE_INSPIRE  = 1,
    LM_MODE_FORMAT   = 2,
};

struct LmParams {
    const char * model_path;  // not owned
    int32_t      max_seq;
    int32_t      max_batch;
    bool         use_fsm;
    bool         use_fa;
    bool         batch_cfg;
    bool         clamp_fp16;
};

struct LmContext {
    Store *  store;  // not owned
    LmParams params;
    ModelKey key;
};

void lm_params_default(LmParams * params);

// Loads nothing: every lm_generate requires the model from the store and
// gives it back. Null (with its line) without a store or a model path.
LmContext * lm_load(Store * store, const LmParams * params);

// results: n records owned by the caller, written only when the call answers
// 0. The dump paths and cancel may be null. mode: an LmMode value.
int lm_generate(LmContext * ctx, const Request * requests, int n, Request * results, const char * logits_dump,
                const char * tokens_dump, CancelFn cancel, void * cancel_user, int mode);

// Accepts null.
void lm_free(LmContext * ctx);

// The mode number of an lm_mode text, or -1 for any other text.
int lm_mode_from_text(const char * text);
