#pragma once

// GGUF files of seeded random weights for tests: no trained model exists here.
//
//   TestModel * tm = tm_new(42);
//   gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");  // any metadata, ggml's setters
//   tm_tensor(tm, "blk.0.attn_q.weight", GGML_TYPE_Q8_0, {2048, 2048}, 0.02f);
//   std::string path = tm_cached(tm, "dit-small.gguf");  // written once, reused while inputs are unchanged
//   tm_free(tm);
//
// Tensor contents are uniform in [-scale, scale), a pure function of the model
// seed, the tensor name and the element index, so they do not depend on the
// order of declaration and tm_values() recomputes them for comparisons.
// Quantised and half types are made from those values with ggml's converters.
// Files are streamed (header first, then tensor by tensor), so multi-GB models
// never sit in memory. Tensor names may be up to 127 bytes.

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

struct TestModel;

TestModel * tm_new(uint64_t seed);
void tm_free(TestModel * tm);

// The metadata of the file to be written: set keys with gguf_set_val_* / gguf_set_arr_*.
gguf_context * tm_kv(TestModel * tm);

// A tensor of random values in [-scale, scale), stored as `type`.
// ne in ggml order (ne0 fastest); ne0 must be a multiple of the type's block size.
void tm_tensor(TestModel * tm, const char * name, enum ggml_type type, const std::vector<int64_t> & ne, float scale = 1.0f);

// A tensor with the given float values (ggml_nelements of them), stored as `type`.
void tm_tensor_values(TestModel * tm, const char * name, enum ggml_type type, const std::vector<int64_t> & ne,
                      const std::vector<float> & values);

// The float values a tensor is made from (before conversion to its type).
std::vector<float> tm_values(const TestModel * tm, const char * name);

// Writes the file; false (with a line on stderr) when it cannot be written.
bool tm_write(const TestModel * tm, const char * path);

// Path of `file_name` under $MELVANE_TEST_DATA (created when needed); the file is
// written only when it is missing or its inputs changed (a hash kept beside it
// as <file>.inputs). Empty string when it cannot be written.
std::string tm_cached(const TestModel * tm, const char * file_name);

// $MELVANE_TEST_DATA (or "testdata"), created when missing, with `name` appended.
std::string tm_data_path(const char * name);
