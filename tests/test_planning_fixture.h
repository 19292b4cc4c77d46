// The planning tests' language model: the real Qwen3 vocabulary and merges,
// every audio token, a small width, F32 weights (so that only the F16 cache
// rounds), and a message end boosted so that generations end on their own.
#pragma once

#include "testmodel-lm.h"
#include "tokenizer_fixture.h"

#include <string>
#include <vector>

inline LmConfig planning_lm_config(void) {
    LmConfig c;
    c.vocab_size = 217204;
    c.hidden = 64;
    c.ffn = 128;
    c.n_head = 4;
    c.n_kv_head = 2;
    c.head_dim = 16;
    c.n_layer = 2;
    return c;
}

// A model of that message-end scale and weight type, or "" when the
// reference vocabulary is unavailable.
inline std::string planning_lm_write(const char * file, float end_scale, ggml_type type) {
    std::vector<std::string> tokens, merges;
    if (!tokfix_qwen3_arrays(tokfix_ref_dir(), &tokens, &merges)) return std::string();
    return tm_lm_planning_path(file, planning_lm_config(), type, end_scale, tokens, merges);
}

// The oracle's model: F32, generations of a few to some tens of codes.
inline const std::string & planning_lm_path(void) {
    static const std::string path = planning_lm_write("planning-lm.gguf", 4.0f, GGML_TYPE_F32);
    return path;
}

// The routes' model: the message end wins within a few steps of free text
// too, so that phase 1 ends long before its limit of 2048 steps.
inline const std::string & planning_lm_short_path(void) {
    static const std::string path = planning_lm_write("planning-lm-short.gguf", 8.0f, GGML_TYPE_F16);
    return path;
}
