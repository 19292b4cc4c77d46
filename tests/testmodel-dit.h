#pragma once

// The DiT's part of a DiT file for tests: its keys, every tensor its loader
// reads, the silence latent and the optional null-condition embedding.

#include "testmodel.h"

struct DitTestSpec {
    int       hidden         = 64;
    int       ffn            = 96;
    int       n_head         = 4;
    int       n_kv_head      = 2;
    int       head_dim       = 16;
    int       n_layer        = 3;
    int       in_channels    = 24;  // context channels, then out_channels of x_t
    int       out_channels   = 8;
    int       patch_size     = 2;
    int       sliding_window = 3;
    int       cond_width     = 32;
    float     rope_theta     = 10000.0f;
    float     rms_eps        = 1e-6f;
    ggml_type weight_type    = GGML_TYPE_F16;  // every projection
    ggml_type k_type         = GGML_TYPE_COUNT;  // COUNT: weight_type; K of both attentions, another type fuses neither
    ggml_type sa_v_type      = GGML_TYPE_COUNT;  // COUNT: weight_type; another type breaks the Q+K+V fusion
    ggml_type ca_q_type      = GGML_TYPE_COUNT;  // another type leaves cross-attention Q separate
    ggml_type up_type        = GGML_TYPE_COUNT;  // another type leaves gate and up separate
    ggml_type patch_type     = GGML_TYPE_BF16;   // proj_in / proj_out as stored
    ggml_type null_cond_type = GGML_TYPE_BF16;   // COUNT: no null_condition_emb
    int       null_cond_rows = 1;
    bool      is_turbo       = false;
    bool      silence        = true;  // F32 [64, 15000]
};

void tm_dit(TestModel * tm, const DitTestSpec & s);

// The realistic shape the benchmarks use (about 2e9 parameters at 24 layers).
DitTestSpec tm_dit_realistic(int n_layer);
