#pragma once

// The type table and per-tensor type rule of vane-quantize.

#include "ggml.h"

// "Keep the tensor's type" in the table and as a rule's answer.
#define QUANT_KEEP GGML_TYPE_COUNT

struct QuantPreset {
    const char * name;
    ggml_type    base_type;
    ggml_type    bump_type;       // QUANT_KEEP: no bumping
    ggml_type    embedding_type;  // QUANT_KEEP: the base type
    int          bump_policy;     // 0 none, 1 first layers, 2 spread, 3 all candidates
    int          first_layers;
};

extern const QuantPreset k_quant_presets[];
extern const int         k_n_quant_presets;

// Table row by name, ignoring ASCII case; null when unknown.
const QuantPreset * quant_preset_find(const char * name);

// The number right after the first "layers." of a name, -1 without one.
int quantize_layer_of(const char * name);

// Target type of one tensor, or QUANT_KEEP.
ggml_type quantize_tensor_type(const char * name, int n_dims, const char * arch, const QuantPreset & preset,
                               int n_layers);
