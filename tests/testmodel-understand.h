#pragma once

// Language-model files for the understanding tests and benchmark: the real
// tokenizer arrays (from the reference vocabulary) around a network of
// seeded weights, small or full size.

#include "models/lm.h"

#include <cstdint>
#include <string>

// How the small network behaves.
enum TmuLmScript {
    TMU_RANDOM,  // random weights: in practice it never ends a message
    // A bigram model held by its embedding and final norm: after the
    // prompt it writes "caption: calm", then "</think>", after that an audio
    // token when one may be sampled, else tmu_lyric_token(), and then the
    // message end.
    TMU_SCRIPTED,
    TMU_UNCAPTIONED,  // as TMU_SCRIPTED without the caption: "</think>" right after the prompt
    TMU_NAN,          // as TMU_SCRIPTED with a NaN in the prompt's last row: every logit is NaN
};

// The file, or "" when the reference vocabulary is not installed.
std::string tmu_lm_path(TmuLmScript script);

// A full-size network (the default LmConfig; n_layer > 0 replaces its depth)
// of random weights of `type`.
std::string tmu_lm_full_path(ggml_type type, int n_layer = 0);

// The text token the scripted model writes after "</think>": " la".
int32_t tmu_lyric_token(void);
