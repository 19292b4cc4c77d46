// Language-model test files: "general.architecture" melvane-lm, the
// configuration as "melvane.config_json" and every tensor the loader reads.
#pragma once

#include "models/lm.h"
#include "testmodel-qwen3.h"

#include <string>
#include <vector>

// The JSON text the model's files carry for a configuration.
std::string tm_lm_config_json(const LmConfig & c);

// json: the configuration text to store instead (empty: none at all).
// embed: the embedding's type (GGML_TYPE_COUNT: that of the projections);
// embed_values: its values (null: random in [-1, 1)); norm_values: those of
// the final norm (null: random in [0.8, 1.2)).
void tm_lm(TestModel * tm, const LmConfig & c, const Qwen3Types & types, const std::string * json = nullptr,
           ggml_type embed = GGML_TYPE_COUNT, const std::vector<float> * embed_values = nullptr,
           const std::vector<float> * norm_values = nullptr);

Qwen3Config tm_lm_qwen3(const LmConfig & c);

// tokenizer.ggml.tokens and tokenizer.ggml.merges of the file.
void tm_lm_tokenizer(TestModel * tm, const std::vector<std::string> & tokens, const std::vector<std::string> & merges);

// A planning model: the given tokenizer arrays (the real vocabulary, so that
// prompts tokenize as with a trained model) and the message end's embedding
// row scaled by end_scale, so that with end_scale > 1 generations end after
// some tens of steps instead of running to their limits. Written (or reused)
// under the test data directory; empty when it cannot be written.
std::string tm_lm_planning_path(const char * file, const LmConfig & c, ggml_type type, float end_scale,
                                const std::vector<std::string> & tokens, const std::vector<std::string> & merges,
                                uint64_t seed = 5);

// Writes (or reuses) a file under the test data directory.
std::string tm_lm_cached(const char * file, const LmConfig & c, ggml_type type, uint64_t seed = 5);

// The demo's language model: every audio token has a row, the width is small.
LmConfig tm_lm_random_config(void);

// A small file whose configuration holds rms_norm_eps -1, which the loader refuses.
std::string tm_lm_negative_eps_path(void);
