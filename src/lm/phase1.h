// Phase 1: N sequences decoded side by side, each constrained by its own
// copy of the metadata state machine until its "</think>".
#pragma once

#include "bpe.h"
#include "cancel.h"
#include "lm/fsm.h"
#include "models/lm.h"

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<std::vector<int32_t>> LmPrompts;

// True for at most one list, or when every list equals the first.
bool lm_prompts_identical(const LmPrompts & prompts);

// False (with an ERROR line under tag) when a prompt holds an id outside
// the model's vocabulary, or a prompt plus `grow` more positions does not fit a set.
bool lm_prompts_fit(const LmModel * model, const LmPrompts & prompts, int grow, const char * tag);

// row = (row - u) x scale + u over n values.
void lm_guide(float * row, const float * u, int64_t n, float scale);

// Prefills prompt i into set base + i with logits into buffer i (vocab_size
// floats each), or, when shared, prompt 0 once and copies of its set (only
// buffer 0 written). -1 when a prefill fails.
int lm_prefill_prompts(LmModel * model, const LmPrompts & prompts, int base, bool shared, std::vector<float> & buffers);

struct Phase1Args {
    int32_t                      max_new = 2048;
    float                        temperature = 0.85f;
    float                        top_p = 0.9f;
    int32_t                      top_k = 0;
    const uint32_t *             seeds = nullptr;  // one per prompt
    const std::vector<MetaFsm> * fsms = nullptr;   // one per prompt, reset and forced; null: no constraint
    float                        cfg_scale = 1.0f;
    const LmPrompts *            uncond = nullptr;  // null or empty: no guidance
    bool                         stop_at_think_end = false;
    CancelFn                     cancel = nullptr;
    void *                       cancel_user = nullptr;
};

// 0 with one text per prompt in out, or -1 (cancelled, or a prompt that
// does not fit, or a failed forward; out untouched).
int lm_phase1_generate(LmModel * model, const BpeTokenizer * tok, const LmPrompts & prompts, const Phase1Args & args,
                       std::vector<std::string> * out);
