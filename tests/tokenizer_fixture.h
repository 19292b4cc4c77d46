// Tokenizer fixtures: a GGUF written from the npm reference tokenizer's
// vocabulary and merges, a tiny hand-made tokenizer, and the reference run.
#pragma once

#include "bpe.h"

#include <cstdint>
#include <string>
#include <vector>

// Directory of the unpacked reference package (node_modules parent), or "".
std::string tokfix_ref_dir();
// The reference vocabulary (id order, gaps named "[PAD<id>]") and merges
// ("left right"); false when unavailable.
bool tokfix_qwen3_arrays(const std::string & dir, std::vector<std::string> * tokens,
                         std::vector<std::string> * merges);
// Writes (or reuses) a GGUF holding tokenizer.ggml.tokens/merges from the
// reference vocabulary under dir; returns its path or "" when unavailable.
std::string tokfix_qwen3_gguf(const std::string & dir);
// Writes a GGUF with the given arrays (null pointers leave an array out).
bool tokfix_write_gguf(const std::string & path, const std::vector<std::string> * tokens,
                       const std::vector<std::string> * merges);
// Every byte character plus the merges given in byte-level text ("Ċ Ċ").
void tokfix_tiny(BpeTokenizer * tok, const std::vector<std::string> & merges);
// Runs the reference tokenizer with node on each text; false when node or
// the package is missing. Results are cached in the test data directory.
bool tokfix_reference_ids(const std::vector<std::string> & texts, std::vector<std::vector<int32_t>> & ids);
// Test data directory (MELVANE_TEST_DATA, else the build tree's; created when missing).
std::string tokfix_data_dir();
// The reference tokenizer script (tests/tokenizer-ref.js).
const char * tokfix_ref_script();
