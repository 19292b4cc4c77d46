#pragma once

// The VAE test file: encoder and decoder of the fixed layout at full size,
// seeded random weights scaled so that activations stay O(1).

#include "testmodel.h"

struct TmVaeOptions {
    bool          encoder = true;
    bool          decoder = true;
    ggml_type     weight_type = GGML_TYPE_BF16;  // weight_v, weight_g and Snake parameters
    ggml_type     bias_type   = GGML_TYPE_BF16;  // the 1-D tensors (F32 after re-quantisation)
    bool          zero_right_output = false;     // decoder.conv2 direction of channel 1 all zeros
};

// The model to write (caller frees it).
TestModel * tm_vae_model(const TmVaeOptions & opt, uint64_t seed = 7);

// The default BF16 file with both networks, written once under the test data.
std::string tm_vae_default_path(void);
