/*
 * Decides which ggml type each tensor of a model gets under a named preset. A caller looks up a
 * table row by name, then asks for each tensor's type with that row and the layer count.
 * Exclusions are tested first, then embeddings, then the projections that may be bumped to a finer
 * type; whatever is left gets the base type.
 */
#include "quantize-rules.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

const QuantPreset k_quant_presets[] = {
    { "Q2_K", GGML_TYPE_Q2_K, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, 1, 4 },
    { "Q3_K_S", GGML_TYPE_Q3_K, QUANT_KEEP, GGML_TYPE_Q6_K, 0, 0 },
    { "Q3_K_M", GGML_TYPE_Q3_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, 2, 0 },
    { "Q3_K_L", GGML_TYPE_Q3_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, 3, 0 },
    { "Q4_K_S", GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, 1, 4 },
    { "Q4_K_M", GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, 2, 0 },
    { "Q5_K_S", GGML_TYPE_Q5_K, QUANT_KEEP, GGML_TYPE_Q6_K, 0, 0 },
    { "Q5_K_M", GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, 2, 0 },
    { "Q6_K", GGML_TYPE_Q6_K, QUANT_KEEP, GGML_TYPE_Q6_K, 0, 0 },
    { "Q8_0", GGML_TYPE_Q8_0, QUANT_KEEP, GGML_TYPE_Q8_0, 0, 0 },
};
const int k_n_quant_presets = (int) (sizeof(k_quant_presets) / sizeof(k_quant_presets[0]));

const QuantPreset * quant_preset_find(const char * name) {
    for (const QuantPreset & p : k_quant_presets) {
        if (strcasecmp(p.name, name) == 0) return &p;
    }
    return nullptr;
}

int quantize_layer_of(const char * name) {
    const char * at = strstr(name, "layers.");
    // 7 is the length of "layers."; atoi stops at the first non-digit, so "layers.12.mlp" gives
    // 12.
    return at ? atoi(at + 7) : -1;
}

ggml_type quantize_tensor_type(const char * name, int n_dims, const char * arch, const QuantPreset & preset,
                               int n_layers) {
    if (strstr(arch, "vae") || n_dims < 2) return QUANT_KEEP;
    const bool text_enc = strstr(arch, "text-enc") != nullptr;
    // Must come before the general embed_tokens rule below, which would otherwise give a text
    // encoder's embedding a new type.
    if (text_enc && strstr(name, "embed_tokens")) return QUANT_KEEP;
    if (strstr(name, "silence_latent") || strstr(name, "scale_shift_table") || strstr(name, "null_condition_emb")) {
        return QUANT_KEEP;
    }
    if (strstr(name, "embed_tokens.weight")) {
        return preset.embedding_type == QUANT_KEEP ? preset.base_type : preset.embedding_type;
    }
    const bool candidate = strstr(name, "v_proj.weight") || strstr(name, "down_proj.weight") ||
                           (preset.bump_policy == 3 && strstr(name, "o_proj.weight"));
    if (candidate && preset.bump_type != QUANT_KEEP) {
        const int layer = quantize_layer_of(name);
        const int L     = n_layers;
        bool      bump  = false;
        switch (preset.bump_policy) {
            case 1: bump = layer >= 0 && layer < preset.first_layers; break;
            // Integer division sets the bounds. With L = 36 it bumps layers 0 to 3, 31 to 35, and
            // the multiples of 3 between them.
            case 2: bump = layer >= 0 && (layer < L / 9 || layer >= L - L / 7 || layer % 3 == 0); break;
            case 3: bump = true; break;
            default: break;
        }
        if (bump) return preset.bump_type;
    }
    return preset.base_type;
}
