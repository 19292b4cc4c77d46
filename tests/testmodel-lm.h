// Language-model test files: "general.architecture" melvane-lm, the
// configuration as "melvane.config_json" and every tensor the loader reads.
#pragma once

#include "models/lm.h"
#include "testmodel-qwen3.h"

#include <string>

// The JSON text the model's files carry for a configuration.
std::string tm_lm_config_json(const LmConfig & c);

// json: the configuration text to store instead (empty: none at all).
void tm_lm(TestModel * tm, const LmConfig & c, const Qwen3Types & types, const std::string * json = nullptr);

Qwen3Config tm_lm_qwen3(const LmConfig & c);

// Writes (or reuses) a file under the test data directory.
std::string tm_lm_cached(const char * file, const LmConfig & c, ggml_type type, uint64_t seed = 5);
