// The text encoder's attention paths, for the tests that run each of them.
#pragma once

#include "models/text-enc.h"

static const struct { const char * name; Qwen3Attn attn; } k_text_enc_paths[] = {
    {"manual", QWEN3_ATTN_MANUAL},
    {"flash", QWEN3_ATTN_FLASH},
    {"host", QWEN3_ATTN_CAUSAL_HOST},
};

static inline void text_enc_use_path(TextEncoder & enc, Qwen3Attn attn) {
    enc.use_fa = attn != QWEN3_ATTN_MANUAL;
    enc.host_attn = attn == QWEN3_ATTN_CAUSAL_HOST;
}
