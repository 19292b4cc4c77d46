// Phase 2: audio codes of N planned items with guidance against the
// negative prompt, only the running items forwarded each step.
#pragma once

#include "bpe.h"
#include "cancel.h"
#include "lm/cot.h"
#include "models/fsq.h"
#include "models/lm.h"

#include <cstdint>
#include <string>
#include <vector>

// The vocabulary holds audio tokens for codes 0..65534, the codebook only
// 64000 codes (the detokenizer would wrap the others): the sampling row is
// the message end, then codes 0..63999.
enum { LM_AUDIO_CODES = 65535, LM_PHASE2_VOCAB = 151669 + 65535, LM_PHASE2_ROW = 1 + FSQ_CODE_COUNT };

// False (with its ERROR line) when the vocabulary cannot hold every audio token.
bool lm_phase2_vocab_ok(const LmModel * model);

// Step limit of one item: 100 + 5 tokens per second, the product taken in
// float and truncated; no integer overflow for any duration.
int32_t lm_phase2_limit(float duration);

struct Phase2Args {
    float            temperature = 0.85f;
    float            top_p = 0.9f;
    int32_t          top_k = 0;
    const uint32_t * seeds = nullptr;  // one per item
    float            cfg_scale = 1.0f;
    const char *     negative = "";
    bool             batch_cfg = true;
    CancelFn         cancel = nullptr;
    void *           cancel_user = nullptr;
};

// 0 with one code text per item in out, or -1 (out untouched).
int lm_phase2_generate(LmModel * model, const BpeTokenizer * tok, const std::vector<LmItem> & items,
                       const Phase2Args & args, std::vector<std::string> * out);
