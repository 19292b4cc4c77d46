#pragma once

// Merging fine-tuning adapters (LoRA, LoKr, DoRA on LoKr) into a network's
// queued weights before they are uploaded: each merged weight is computed on
// the backend, converted back to its stored type and its PendingCopy pointed
// at the merged bytes. Weights the merge does not reach keep the file's bytes.

#include "ggml-alloc.h"
#include "gguf-weights.h"
#include "safetensors.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

// Why adapter_apply merged nothing; lets the caller tell a broken adapter from
// one that does not fit the model.
enum AdapterResult {
    ADAPTER_MERGED,      // at least one weight merged
    ADAPTER_NO_MATCH,    // readable, but no weight of the model took it
    ADAPTER_UNREADABLE,  // missing, not an adapter layout, a broken file, or factors only of
                         // dtypes the merge cannot read (its line is printed)
};

// What one merge run did. Entries skipped for a factor dtype the merge cannot
// read are counted apart: an adapter skipped for nothing else is a format
// failure, not one made for another model.
struct AdapterCounts {
    int merged = 0;
    int skipped = 0;
    int bad_dtype = 0;  // of skipped
};

// Merges the adapter at `path` (a safetensors file or a PEFT directory).
// True when at least one weight was merged; `result` (may be null) says why not.
bool adapter_apply(WeightCtx * w, const GgufFile * f, const char * path, float scale, ggml_backend_t backend,
                   AdapterResult * result = nullptr);

// True when at least one weight was merged; `counts` (may be null) receives the tallies.
bool adapter_merge_lora(WeightCtx * w, const GgufFile * f, const SafetensorsFile * st, const std::string & config_dir,
                        float scale, ggml_backend_t backend, AdapterCounts * counts = nullptr);
bool adapter_merge_lokr(WeightCtx * w, const GgufFile * f, const SafetensorsFile * st, float scale, ggml_backend_t backend,
                        AdapterCounts * counts = nullptr);

// One weight's delta: `build` creates the factor tensors in a graph context and
// returns the delta, F32 [in, out]; `upload` fills the factors once they have
// backend memory.
struct AdapterDelta {
    std::function<ggml_tensor *(ggml_context *)> build;
    std::function<void()> upload;
};

// Pending entry index by source pointer (each stored tensor's bytes in the mapping).
using AdapterPendingIndex = std::unordered_map<const void *, size_t>;
AdapterPendingIndex adapter_pending_index(const WeightCtx * w);

// Merges one weight W [in, out] of stored `type` whose queued source is `source`:
// W + s * delta, or with DoRA magnitudes (out values) the renormalised rows
// blended by s. False leaves the weight's queued bytes as they were. `galloc`
// (on the backend's buffer type) holds the graph's memory across calls; null
// makes a temporary one.
bool adapter_merge_tensor(WeightCtx * w, const AdapterPendingIndex & index, const void * source, enum ggml_type type,
                          int64_t in, int64_t out, const float * magnitudes, float s, ggml_backend_t backend,
                          ggml_gallocr_t galloc, const char * name, const AdapterDelta & delta);

// "lora_alpha" (else "alpha") of <dir>/adapter_config.json; 0 when absent.
int adapter_read_alpha(const std::string & dir);

// __metadata__.lokr_config.linear_dim of the file's header; 0 when absent.
int adapter_lokr_linear_dim(const SafetensorsFile * st);

// GGUF weight name of a LoRA tensor name, or "" when it names none.
std::string adapter_lora_gguf_name(const std::string & name);

// LoKr module name ("lycoris_...") to GGUF weight name, for every decoder weight of the file.
std::map<std::string, std::string> adapter_lokr_module_map(const GgufFile * f);

// Splits "module.suffix" at the last '.'; false when there is none.
bool adapter_split_module(const std::string & name, std::string * module, std::string * suffix);

// count values of dtype "F32", "F16" or "BF16" to float (data may be unaligned); false for other dtypes.
bool adapter_factor_to_f32(const uint8_t * data, float * dst, int64_t count, const std::string & dtype);

// Tests: convert merged weights back to their stored type on the host even
// when the backend could.
void adapter_set_host_convert(bool force);
