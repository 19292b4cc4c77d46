/*
 * Loads the VAE encoder and decoder weights from a GGUF file, builds their ggml graphs and runs
 * them over a whole signal or in overlapping tiles. A load declares its tensors first, then
 * allocates them in one backend buffer, then fills them by name with values that are widened,
 * normalised and, for the direct kernels, packed. A run prepares a graph for its input length,
 * writes the input into planar staging, computes, and leaves the result in the cache's output
 * tensor for the caller to read before the next run. While a graph is built, the operations become
 * fused CPU nodes if the weights lie in host memory, and plain ggml nodes otherwise. The free
 * functions also take a record whose load stopped half-way, and the load functions rely on that.
 */
#include "models/vae.h"

#include "gguf-weights.h"
#include "models/vae-kernels.h"
#include "models/vae-tiles.h"

#include "gguf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---------------------------------------------------------------- layout

struct VaeBlockLayout {
    // The resampling kernel is not listed because both loads derive it as 2 * stride.
    int in_ch, out_ch, stride;
};

// The strides multiply to the hop of the network: 2 * 4 * 4 * 6 * 10 = 1920 samples per latent
// frame. Each out_ch has to equal the next in_ch, the first in_ch the 128 channels of conv1, and
// the last out_ch the 2048 of the closing Snake.
static const VaeBlockLayout k_enc_blocks[5] = {
    { 128, 128, 2 }, { 128, 256, 4 }, { 256, 512, 4 }, { 512, 1024, 6 }, { 1024, 2048, 10 },
};

// The encoder's table run backwards, so the upsampling product is again 1920. The first in_ch has
// to match the 2048 channels that the decoder's conv1 gives.
static const VaeBlockLayout k_dec_blocks[5] = {
    { 2048, 1024, 10 }, { 1024, 512, 6 }, { 512, 256, 4 }, { 256, 128, 4 }, { 128, 128, 2 },
};

// One residual unit per dilation. Seven taps at dilation d span 6 d steps, so the padding of 3 d
// per side (3, 9 and 27 here) keeps the length and lets the unit add its input back.
static const int k_dilations[3] = { 1, 3, 9 };

// Shape [1, ch] rather than [ch], so that ggml broadcasts one value per channel over the steps of
// a [T, C] signal. The Snake loaders read the channel count from ne[1] for the same reason.
static ggml_tensor * vae_new_snake(ggml_context * ctx, int ch) {
    return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, ch);
}

// Plain ggml order [K, IC, OC] for the strided convolutions, which go through im2col and a matrix
// product. vae_store narrows the values to F16 on upload.
static ggml_tensor * vae_new_conv(ggml_context * ctx, int kernel, int in_ch, int out_ch) {
    return ggml_new_tensor_3d(ctx, GGML_TYPE_F16, kernel, in_ch, out_ch);
}

// A stride-1 convolution's weights, packed for the direct kernel: panels of
// output channels [8, K, IC, panels], F32 holding F16 values.
static ggml_tensor * vae_new_conv_packed(ggml_context * ctx, int kernel, int in_ch, int out_ch) {
    // The panel count rounds up: 128 output channels give 16 panels, while 2 give (2 + 7) / 8 = 1
    // panel with six unused channels. The true channel count can't be read back from the tensor,
    // so the users of a packed weight pass it along.
    return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, VAE_CONV_PANEL, kernel, in_ch,
                              (out_ch + VAE_CONV_PANEL - 1) / VAE_CONV_PANEL);
}

static ggml_tensor * vae_new_bias(ggml_context * ctx, int ch) {
    return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ch);
}

// Declares eight tensors and no data. Both convolutions go from ch to ch channels, which the
// residual add needs and which vae_fill_res_unit relies on when it takes ne[2] as the output
// count.
static void vae_new_res_unit(ggml_context * ctx, VaeResUnit * u, int ch, int dilation) {
    u->snake1_alpha    = vae_new_snake(ctx, ch);
    u->snake1_inv_beta = vae_new_snake(ctx, ch);
    u->conv1_w         = vae_new_conv_packed(ctx, 7, ch, ch);
    u->conv1_b         = vae_new_bias(ctx, ch);
    u->snake2_alpha    = vae_new_snake(ctx, ch);
    u->snake2_inv_beta = vae_new_snake(ctx, ch);
    u->conv2_w         = vae_new_conv_packed(ctx, 1, ch, ch);
    u->conv2_b         = vae_new_bias(ctx, ch);
    u->dilation        = dilation;
}

// ---------------------------------------------------------------- reading the file

// A tensor of the open file, checked against the layout, or null after one
// FATAL line naming the tensor.
static const void * vae_file_tensor(GgufFile * gf, const char * tag, const std::string & name, ggml_type * type,
                                    int64_t * nelements, int64_t ne[4]) {
    int64_t idx = gguf_find_tensor(gf->gguf, name.c_str());
    // The gguf index locates the data and the meta context holds type and shape; a name that is
    // absent from either ends as a null desc.
    ggml_tensor * desc = idx < 0 ? NULL : ggml_get_tensor(gf->meta, name.c_str());
    if (!desc) {
        fprintf(stderr, "%s FATAL: tensor '%s' not found: not a VAE file of the expected layout\n", tag, name.c_str());
        return NULL;
    }
    // 1-D tensors of a re-quantised file are F32; anything else is not ours
    if (desc->type != GGML_TYPE_BF16 && desc->type != GGML_TYPE_F16 && desc->type != GGML_TYPE_F32) {
        fprintf(stderr, "%s FATAL: tensor '%s' has type %s, expected BF16, F16 or F32\n", tag, name.c_str(),
                ggml_type_name(desc->type));
        return NULL;
    }
    *type      = desc->type;
    *nelements = ggml_nelements(desc);
    // ggml fills unused dimensions with 1, so callers can compare four numbers even for a tensor
    // of fewer dimensions.
    for (int i = 0; i < 4; i++) {
        ne[i] = desc->ne[i];
    }
    // Points at values in the file's own type. The readers convert them into vectors while the
    // file is still open.
    return gf_tensor_data(gf, idx);
}

// The last branch takes src as F32 without a test, which holds because vae_file_tensor lets only
// BF16, F16 and F32 through.
static void vae_to_f32(ggml_type type, const void * src, float * dst, int64_t n) {
    if (type == GGML_TYPE_BF16) {
        ggml_bf16_to_fp32_row((const ggml_bf16_t *) src, dst, n);
    } else if (type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) src, dst, n);
    } else {
        memcpy(dst, src, (size_t) n * sizeof(float));
    }
}

// A tensor of exactly the given shape, widened to F32; false after its line.
static bool vae_read_shaped(GgufFile * gf, const char * tag, const std::string & name, const int64_t want[4],
                            std::vector<float> * out) {
    ggml_type type;
    int64_t   n, ne[4];
    const void * data = vae_file_tensor(gf, tag, name, &type, &n, ne);
    if (!data) {
        return false;
    }
    // The dimensions are compared one by one, since a count alone would accept swapped axes: [20,
    // 1024, 2048] and [20, 2048, 1024] hold equally many values.
    if (ne[0] != want[0] || ne[1] != want[1] || ne[2] != want[2] || ne[3] != want[3]) {
        fprintf(stderr, "%s FATAL: tensor '%s' has shape [%lld, %lld, %lld, %lld], expected [%lld, %lld, %lld, %lld]\n",
                tag, name.c_str(), (long long) ne[0], (long long) ne[1], (long long) ne[2], (long long) ne[3],
                (long long) want[0], (long long) want[1], (long long) want[2], (long long) want[3]);
        return false;
    }
    out->resize((size_t) n);
    vae_to_f32(type, data, out->data(), n);
    return true;
}

// A per-channel vector: only its element count is fixed (stored as [C],
// [1, C, 1] or [1, 1, C] depending on the tensor).
static bool vae_read_channels(GgufFile * gf, const char * tag, const std::string & name, int64_t ch,
                              std::vector<float> * out) {
    ggml_type type;
    int64_t   n, ne[4];
    const void * data = vae_file_tensor(gf, tag, name, &type, &n, ne);
    if (!data) {
        return false;
    }
    // The layout of the dimensions is free here, but a count that differs from ch would leave
    // channels without a value or write past the destination tensor.
    if (n != ch) {
        fprintf(stderr, "%s FATAL: tensor '%s' holds %lld values, expected %lld\n", tag, name.c_str(), (long long) n,
                (long long) ch);
        return false;
    }
    out->resize((size_t) n);
    vae_to_f32(type, data, out->data(), n);
    return true;
}

// Uploads w from offset 0 in the tensor's own type. The length written comes from w, not from dst,
// so w has to hold exactly the tensor's elements.
static void vae_store(ggml_tensor * dst, const std::vector<float> & w) {
    if (dst->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(dst, w.data(), 0, w.size() * sizeof(float));
        return;
    }
    // Narrowed copy for the F16 weights of the strided convolutions; the upload copies out of it
    // before it goes out of scope.
    std::vector<ggml_fp16_t> h(w.size());
    ggml_fp32_to_fp16_row(w.data(), h.data(), (int64_t) w.size());
    ggml_backend_tensor_set(dst, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

// w = g / (|v_c| + 1e-12) * v for each normalised channel c of n contiguous values.
static void vae_weight_norm(std::vector<float> & v, const std::vector<float> & g, int64_t n) {
    // v has to hold g.size() * n values. With n = 2, v = (3, 4) and g = 10 the norm is 5 and the
    // scale 2, giving (6, 8). The small term in the divisor keeps an all-zero channel at zero
    // instead of turning it into NaN.
    for (size_t c = 0; c < g.size(); c++) {
        float * vc  = v.data() + c * n;
        float   sum = 0.0f;
        for (int64_t i = 0; i < n; i++) {
            sum += vc[i] * vc[i];
        }
        const float scale = g[c] / (sqrtf(sum) + 1e-12f);
        for (int64_t i = 0; i < n; i++) {
            vc[i] *= scale;
        }
    }
}

// A weight-normalised convolution of the given file shape, normalised over
// the last dimension's channels; false after its line.
static bool vae_read_wn(GgufFile * gf, const char * tag, const std::string & name, const int64_t want[4],
                        std::vector<float> * v) {
    std::vector<float> g;
    // want[2] is the normalised dimension and so the length of weight_g: output channels for an
    // ordinary convolution, input channels for a transposed one.
    if (!vae_read_shaped(gf, tag, name + ".weight_v", want, v) ||
        !vae_read_channels(gf, tag, name + ".weight_g", want[2], &g)) {
        return false;
    }
    vae_weight_norm(*v, g, want[0] * want[1]);
    return true;
}

// Packed F32 weights keep the values the F16 weights hold.
static void vae_round_f16(std::vector<float> & v) {
    // A round trip through F16, done after the normalisation and before packing: 0.1 comes back as
    // about 0.09998. Without it the packed convolutions would compute with other weights than an
    // F16 tensor gives.
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
    ggml_fp16_to_fp32_row(h.data(), v.data(), (int64_t) v.size());
}

static bool vae_load_conv_wn(ggml_tensor * dst, GgufFile * gf, const char * tag, const std::string & name) {
    // The declared tensor doubles as the expected file shape, so a change of layout in the load
    // function is checked against the file here too.
    const int64_t want[4] = { dst->ne[0], dst->ne[1], dst->ne[2], 1 };
    std::vector<float> v;
    if (!vae_read_wn(gf, tag, name, want, &v)) {
        return false;
    }
    vae_store(dst, v);
    return true;
}

// The same for a packed tensor of out_ch output channels.
static bool vae_load_conv_packed(ggml_tensor * dst, int64_t out_ch, GgufFile * gf, const char * tag,
                                 const std::string & name) {
    // dst has the shape [8, K, IC, panels]. Its last dimension counts padded channels, which is
    // why out_ch comes in separately: the decoder's conv2 has 2 channels in a panel of 8.
    const int64_t K = dst->ne[1], IC = dst->ne[2];
    const int64_t want[4] = { K, IC, out_ch, 1 };
    std::vector<float> v;
    if (!vae_read_wn(gf, tag, name, want, &v)) {
        return false;
    }
    vae_round_f16(v);
    // Sized by the tensor, so it includes the zero channels that fill the last panel.
    std::vector<float> packed((size_t) ggml_nelements(dst));
    vae_conv_pack(v.data(), out_ch, K * IC, packed.data());
    vae_store(dst, packed);
    return true;
}

// File v is [K, C_out, C_in], normalised per input channel; packed per phase.
static bool vae_load_conv_t_wn(ggml_tensor * dst, GgufFile * gf, const char * tag, const std::string & name,
                               int64_t out_ch, int stride) {
    // The packed tensor holds two taps per input channel in ne[1], so half of it is the channel
    // count.
    const int64_t in_ch   = dst->ne[1] / 2;
    // For stride 10 the file has to hold 20 taps. The output channels come before the input
    // channels here, the reverse of the ordinary convolutions.
    const int64_t want[4] = { 2 * stride, out_ch, in_ch, 1 };
    std::vector<float> v;
    if (!vae_read_wn(gf, tag, name, want, &v)) {
        return false;
    }
    vae_round_f16(v);
    std::vector<float> packed((size_t) ggml_nelements(dst));
    vae_conv_t_pack(v.data(), in_ch, out_ch, stride, packed.data());
    vae_store(dst, packed);
    return true;
}

static bool vae_load_bias(ggml_tensor * dst, GgufFile * gf, const char * tag, const std::string & name) {
    std::vector<float> b;
    if (!vae_read_channels(gf, tag, name, dst->ne[0], &b)) {
        return false;
    }
    vae_store(dst, b);
    return true;
}

// Snake parameters are stored in log scale; the graphs only multiply.
static bool vae_load_snake_alpha(ggml_tensor * dst, GgufFile * gf, const char * tag, const std::string & name) {
    std::vector<float> a;
    if (!vae_read_channels(gf, tag, name, dst->ne[1], &a)) {
        return false;
    }
    // A stored 0 becomes 1, and the exponential keeps alpha from going negative whatever the file
    // holds.
    for (float & x : a) {
        x = expf(x);
    }
    vae_store(dst, a);
    return true;
}

static bool vae_load_snake_beta(ggml_tensor * dst, GgufFile * gf, const char * tag, const std::string & name) {
    std::vector<float> b;
    if (!vae_read_channels(gf, tag, name, dst->ne[1], &b)) {
        return false;
    }
    // The reciprocal is taken once here, so the graph needs no division: a stored 0 gives 1, and a
    // stored ln 2 gives 0.5.
    for (float & x : b) {
        x = 1.0f / expf(x);
    }
    vae_store(dst, b);
    return true;
}

static bool vae_fill_res_unit(VaeResUnit * u, GgufFile * gf, const char * tag, const std::string & p) {
    // The chain stops at the first tensor that fails, so the log names one cause and the rest is
    // not read.
    return vae_load_snake_alpha(u->snake1_alpha, gf, tag, p + ".snake1.alpha") &&
           vae_load_snake_beta(u->snake1_inv_beta, gf, tag, p + ".snake1.beta") &&
           vae_load_conv_packed(u->conv1_w, u->conv1_w->ne[2], gf, tag, p + ".conv1") &&
           vae_load_bias(u->conv1_b, gf, tag, p + ".conv1.bias") &&
           vae_load_snake_alpha(u->snake2_alpha, gf, tag, p + ".snake2.alpha") &&
           vae_load_snake_beta(u->snake2_inv_beta, gf, tag, p + ".snake2.beta") &&
           vae_load_conv_packed(u->conv2_w, u->conv2_w->ne[2], gf, tag, p + ".conv2") &&
           vae_load_bias(u->conv2_b, gf, tag, p + ".conv2.bias");
}

// The file counts blocks from 0 but units from 1: block 0, unit 0 of the encoder is
// "encoder.block.0.res_unit1".
static std::string vae_unit_name(const char * prefix, int block, int unit) {
    return std::string(prefix) + std::to_string(block) + ".res_unit" + std::to_string(unit + 1);
}

// Opens the file and creates the weight context; the caller then declares
// its tensors and calls vae_alloc_weights. On failure the caller closes the
// file and frees the record.
static bool vae_open(GgufFile * gf, const char * tag, const char * path, ggml_context ** weight_ctx, int n_tensors) {
    if (!gf_open(gf, path)) {
        fprintf(stderr, "%s FATAL: cannot load %s\n", tag, path);
        return false;
    }
    // The last field is no_alloc: the context holds tensor headers, and the data comes later from
    // the backend. n_tensors is an upper bound on the declarations that follow; the encoder makes
    // 146 of its 256 and the decoder 145 of its 200. Raise the bound when tensors are added beyond
    // it.
    ggml_init_params params = { (size_t) n_tensors * ggml_tensor_overhead(), NULL, true };
    *weight_ctx = ggml_init(params);
    if (!*weight_ctx) {
        fprintf(stderr, "%s FATAL: cannot create weight context\n", tag);
        return false;
    }
    return true;
}

// Takes the backends (given back by the record's free, as is the buffer).
static bool vae_alloc_weights(const char * tag, const char * backend_name, ggml_context * weight_ctx,
                              BackendPair * backend, ggml_backend_sched_t * sched, ggml_backend_buffer_t * buffer) {
    *backend = backend_init(backend_name);
    *sched   = backend_create_sched(*backend, 8192);
    *buffer  = ggml_backend_alloc_ctx_tensors(weight_ctx, backend->main);
    // The allocation covers the tensors that exist in weight_ctx at this moment, so they must all
    // be declared before this function is called. On failure the backends and the scheduler are
    // already stored in the record, where vae_free_common finds them.
    if (!*buffer) {
        fprintf(stderr, "%s FATAL: failed to allocate weight buffer\n", tag);
        return false;
    }
    // Marks the buffer as weights, which the ggml scheduler uses to run an operation on the
    // backend that holds its weights.
    ggml_backend_buffer_set_usage(*buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    fprintf(stderr, "%s Backend: %s, Weight buffer: %.1f MB\n", tag, ggml_backend_name(backend->main),
            ggml_backend_buffer_get_size(*buffer) / 1048576.0);
    return true;
}

// Three passes in a fixed order: declare, allocate, fill. A false result leaves the record partly
// filled, and the caller has to hand it to vae_enc_free.
bool vae_enc_load(VaeEncoder * enc, const char * path) {
    static const char * tag = "[VAE-Enc]";
    GgufFile gf = {};
    if (!vae_open(&gf, tag, path, &enc->weight_ctx, 256)) {
        gf_close(&gf);
        return false;
    }
    ggml_context * ctx = enc->weight_ctx;

    // Two input channels: vae_enc_compute splits interleaved stereo into two planar rows.
    enc->conv1_w = vae_new_conv_packed(ctx, 7, 2, 128);
    enc->conv1_b = vae_new_bias(ctx, 128);
    for (int b = 0; b < 5; b++) {
        VaeEncBlock * blk = &enc->blocks[b];
        const VaeBlockLayout & l = k_enc_blocks[b];
        for (int k = 0; k < 3; k++) {
            // The units of an encoder block come before its downsampling, so they work on in_ch
            // channels.
            vae_new_res_unit(ctx, &blk->res[k], l.in_ch, k_dilations[k]);
        }
        blk->in_ch          = l.in_ch;
        blk->out_ch         = l.out_ch;
        blk->stride         = l.stride;
        blk->kernel         = 2 * l.stride;
        // For the even strides of the table this is stride / 2, and with 2 * stride taps the
        // output has T / stride steps, rounded down. Stride 10 has 20 taps and padding 5, so 1920
        // steps become 192. Tiled encoding needs this exact ratio to place its frames.
        blk->padding        = (l.stride + 1) / 2;
        blk->snake_alpha    = vae_new_snake(ctx, l.in_ch);
        blk->snake_inv_beta = vae_new_snake(ctx, l.in_ch);
        blk->conv_w         = vae_new_conv(ctx, blk->kernel, l.in_ch, l.out_ch);
        blk->conv_b         = vae_new_bias(ctx, l.out_ch);
    }
    enc->snake_alpha    = vae_new_snake(ctx, 2048);
    enc->snake_inv_beta = vae_new_snake(ctx, 2048);
    // Gives 128 channels, of which vae_enc_read hands on only the first VAE_LATENT_CH.
    enc->conv2_w        = vae_new_conv_packed(ctx, 3, 2048, 128);
    enc->conv2_b        = vae_new_bias(ctx, 128);

    // The first failure stops the load; the record's free gives back what it took.
    bool ok = vae_alloc_weights(tag, "VAE-Enc", ctx, &enc->backend, &enc->sched, &enc->weight_buffer) &&
              vae_load_conv_packed(enc->conv1_w, 128, &gf, tag, "encoder.conv1") &&
              vae_load_bias(enc->conv1_b, &gf, tag, "encoder.conv1.bias");
    // ok is part of the loop conditions, so a failure skips the remaining blocks and is not
    // overwritten by a later success.
    for (int b = 0; b < 5 && ok; b++) {
        VaeEncBlock * blk = &enc->blocks[b];
        for (int k = 0; k < 3 && ok; k++) {
            ok = vae_fill_res_unit(&blk->res[k], &gf, tag, vae_unit_name("encoder.block.", b, k));
        }
        const std::string p = "encoder.block." + std::to_string(b);
        ok = ok && vae_load_snake_alpha(blk->snake_alpha, &gf, tag, p + ".snake1.alpha") &&
             vae_load_snake_beta(blk->snake_inv_beta, &gf, tag, p + ".snake1.beta") &&
             vae_load_conv_wn(blk->conv_w, &gf, tag, p + ".conv1") &&
             vae_load_bias(blk->conv_b, &gf, tag, p + ".conv1.bias");
    }
    ok = ok && vae_load_snake_alpha(enc->snake_alpha, &gf, tag, "encoder.snake1.alpha") &&
         vae_load_snake_beta(enc->snake_inv_beta, &gf, tag, "encoder.snake1.beta") &&
         vae_load_conv_packed(enc->conv2_w, 128, &gf, tag, "encoder.conv2") &&
         vae_load_bias(enc->conv2_b, &gf, tag, "encoder.conv2.bias");

    if (ok) {
        fprintf(stderr, "%s Loaded: 5 blocks, downsample=1920x, F32 activations\n", tag);
    }
    // Reached on success and on failure alike. The weights were copied into the backend buffer, so
    // nothing loaded points into the file afterwards.
    gf_close(&gf);
    return ok;
}

// Works like vae_enc_load, with the order inside a block turned round: Snake, upsampling, then the
// residual units. A false result again leaves a record for vae_dec_free.
bool vae_dec_load(VaeDecoder * dec, const char * path) {
    static const char * tag = "[VAE]";
    GgufFile gf = {};
    if (!vae_open(&gf, tag, path, &dec->weight_ctx, 200)) {
        gf_close(&gf);
        return false;
    }
    ggml_context * ctx = dec->weight_ctx;

    // The 64 input channels have to agree with VAE_LATENT_CH, which sets the number of rows in the
    // graph's input.
    dec->conv1_w = vae_new_conv_packed(ctx, 7, 64, 2048);
    dec->conv1_b = vae_new_bias(ctx, 2048);
    for (int b = 0; b < 5; b++) {
        VaeDecBlock * blk = &dec->blocks[b];
        const VaeBlockLayout & l = k_dec_blocks[b];
        blk->in_ch          = l.in_ch;
        blk->out_ch         = l.out_ch;
        blk->stride         = l.stride;
        blk->kernel         = 2 * l.stride;
        blk->snake_alpha    = vae_new_snake(ctx, l.in_ch);
        blk->snake_inv_beta = vae_new_snake(ctx, l.in_ch);
        // packed per phase: [8, 2 * C_in, panels, stride]
        blk->conv_t_w       = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, VAE_CONV_PANEL, 2 * l.in_ch,
                                                 (l.out_ch + VAE_CONV_PANEL - 1) / VAE_CONV_PANEL, l.stride);
        blk->conv_t_b       = vae_new_bias(ctx, l.out_ch);
        for (int k = 0; k < 3; k++) {
            // These units run after the upsampling, so they take out_ch where the encoder's take
            // in_ch.
            vae_new_res_unit(ctx, &blk->res[k], l.out_ch, k_dilations[k]);
        }
    }
    dec->snake_alpha    = vae_new_snake(ctx, 128);
    dec->snake_inv_beta = vae_new_snake(ctx, 128);
    // Two output channels for stereo and no bias tensor, so vae_dec_build passes an empty
    // epilogue.
    dec->conv2_w        = vae_new_conv_packed(ctx, 7, 128, 2);

    bool ok = vae_alloc_weights(tag, "VAE", ctx, &dec->backend, &dec->sched, &dec->weight_buffer) &&
              vae_load_conv_packed(dec->conv1_w, 2048, &gf, tag, "decoder.conv1") &&
              vae_load_bias(dec->conv1_b, &gf, tag, "decoder.conv1.bias");
    for (int b = 0; b < 5 && ok; b++) {
        VaeDecBlock * blk = &dec->blocks[b];
        const std::string p = "decoder.block." + std::to_string(b);
        // Assigned without "ok &&" because the loop condition has just established that ok is
        // true.
        ok = vae_load_snake_alpha(blk->snake_alpha, &gf, tag, p + ".snake1.alpha") &&
             vae_load_snake_beta(blk->snake_inv_beta, &gf, tag, p + ".snake1.beta") &&
             vae_load_conv_t_wn(blk->conv_t_w, &gf, tag, p + ".conv_t1", blk->out_ch, blk->stride) &&
             vae_load_bias(blk->conv_t_b, &gf, tag, p + ".conv_t1.bias");
        for (int k = 0; k < 3 && ok; k++) {
            ok = vae_fill_res_unit(&blk->res[k], &gf, tag, vae_unit_name("decoder.block.", b, k));
        }
    }
    ok = ok && vae_load_snake_alpha(dec->snake_alpha, &gf, tag, "decoder.snake1.alpha") &&
         vae_load_snake_beta(dec->snake_inv_beta, &gf, tag, "decoder.snake1.beta") &&
         vae_load_conv_packed(dec->conv2_w, 2, &gf, tag, "decoder.conv2");

    if (ok) {
        fprintf(stderr, "%s Loaded: 5 blocks, upsample=1920x, F32 activations\n", tag);
    }
    gf_close(&gf);
    return ok;
}

// ---------------------------------------------------------------- graphs

// Weights in host memory: the CPU backend, where our fused operations run,
// unless the generic composition that every backend has was asked for.
static bool g_vae_generic = false;

// Takes effect on a cached host graph too: the switch changes vae_input_pad from 3 to 0 or back,
// and vae_cache_prepare rebuilds when the padding differs.
void vae_set_generic_ops(bool generic) {
    g_vae_generic = generic;
}

// What one of our operations keeps for the graph's life: its parameters and
// the claim its threads share. The graph cache owns them.
struct VaeOpState {
    // One claim per graph node, shared by the threads that run this node, never by two nodes.
    WorkClaim claim;
    // The meaning depends on the operation: four packed bytes for a direct convolution, the stride
    // for a transposed one, the dilation for a residual unit.
    int64_t  params;
};

// The encoder takes 17 states (2 convolutions, 15 units) and the decoder 22 (2 convolutions, 5
// transposed ones, 15 units). Snake and im2col carry their parameters in the user pointer and take
// none.
#define VAE_MAX_OPS 64

// The cache whose graph this thread is building: graphs built elsewhere have
// nowhere to keep the states, and get the generic composition.
static thread_local VaeGraphCache * g_building = NULL;

// The fused operations read the weights through their data pointer, which works only for host
// memory. A tensor without a buffer counts as not host.
static bool vae_host_ops(const ggml_tensor * w) {
    return !g_vae_generic && w->buffer && ggml_backend_buffer_is_host(w->buffer);
}

// Has to be true right before vae_op_state is called, as that function takes a slot without
// checking for a cache or for room.
static bool vae_fused(const ggml_tensor * w) {
    return vae_host_ops(w) && g_building && g_building->n_ops < VAE_MAX_OPS;
}

static VaeOpState * vae_op_state(int64_t params) {
    // The slots lie in an array of fixed size that doesn't move, so the pointer given to ggml
    // stays valid until vae_cache_drop.
    VaeOpState * s = &g_building->ops[g_building->n_ops++];
    s->params = params;
    return s;
}

// Channels [c0, c1) of a [T, C] tensor's C channels for thread ith of nth.
static void vae_split_rows(int64_t C, int ith, int nth, int64_t * c0, int64_t * c1) {
    // Rounds the share up and clamps both ends. For C = 128 and 6 threads the share is 22 and the
    // last thread gets 110 to 128; for C = 2 and 4 threads the last two get the empty range 2 to
    // 2.
    const int64_t per = (C + nth - 1) / nth;
    *c0 = per * ith < C ? per * ith : C;
    *c1 = *c0 + per < C ? *c0 + per : C;
}

// Runs once per thread, each on its own channels, so no two threads write the same row. The user
// pointer is not an address but the padding itself.
static void vae_snake_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const int64_t       pad = (intptr_t) user;
    const ggml_tensor * x   = dst->src[0];
    const float * alpha    = (const float *) dst->src[1]->data;
    const float * inv_beta = (const float *) dst->src[2]->data;
    // src[3] is null when the node was made with three sources.
    const float * bias     = dst->src[3] ? (const float *) dst->src[3]->data : NULL;
    const int64_t T = x->ne[0], T_dst = dst->ne[0];
    int64_t c0, c1;
    vae_split_rows(x->ne[1], ith, nth, &c0, &c1);
    for (int64_t c = c0; c < c1; c++) {
        float * y = (float *) dst->data + c * T_dst;
        // Output rows are longer than input rows by 2 * pad. With T = 4 and pad = 1 a row has 6
        // steps: zeros at 0 and 5, the signal at 1 to 4. The graph's memory is reused between
        // nodes, so the zeros must be written on each run.
        if (pad > 0) {
            memset(y, 0, (size_t) pad * sizeof(float));
            memset(y + pad + T, 0, (size_t) pad * sizeof(float));
        }
        // In the in-place case pad is 0 and y is the input row itself, which vae_snake_row
        // permits.
        vae_snake_row(y + pad, (const float *) x->data + c * T, T, bias ? bias[c] : 0.0f, alpha[c], inv_beta[c]);
    }
}

// Snake, per channel, of x plus an optional bias [C]. On the CPU one pass
// instead of six, written over x when nothing else reads x (in_place) and no
// padding is asked; with pad, every row gets pad zero steps on both sides,
// which the direct convolution reads as its padding. Other backends get the
// plain composition, unpadded.
static ggml_tensor * vae_snake(ggml_context * ctx, ggml_tensor * x, ggml_tensor * alpha, ggml_tensor * inv_beta,
                               ggml_tensor * bias, bool in_place, int pad) {
    // x must be contiguous because the op finds channel c at c * T.
    if (vae_fused(alpha) && ggml_is_contiguous(x)) {
        ggml_tensor * args[4] = { x, alpha, inv_beta, bias };
        // In place, x is passed on its own and args + 1 holds the rest; either way x ends up as
        // src[0] and alpha as src[1], as vae_snake_op expects. Padding rules out in-place work,
        // since the longer rows don't fit over x.
        const int     n_args  = bias ? 4 : 3;
        ggml_tensor * y = in_place && pad == 0
            ? ggml_custom_inplace(ctx, x, args + 1, n_args - 1, vae_snake_op, GGML_N_TASKS_MAX, NULL)
            : ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] + 2 * pad, x->ne[1], 1, 1, args, n_args, vae_snake_op,
                             GGML_N_TASKS_MAX, (void *) (intptr_t) pad);
        return ggml_set_name(y, "snake");
    }
    // The bias is reshaped to [1, C] to broadcast over the steps. It has to be added before the
    // sine, because Snake acts on the sum.
    if (bias) {
        x = ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    }
    ggml_tensor * s = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, alpha)));
    return ggml_add(ctx, x, ggml_mul(ctx, s, inv_beta));
}

// What follows a direct convolution: its bias, then Snake or a residual add.
struct VaeEpilogue {
    ggml_tensor * bias;
    ggml_tensor * alpha;
    ggml_tensor * inv_beta;
    ggml_tensor * residual;
};

// Tell vae_conv_op which optional sources follow x and w. The sources are stored in the order
// bias, alpha, inv_beta, residual.
enum { VAE_CONV_BIAS = 1, VAE_CONV_SNAKE = 2, VAE_CONV_RESIDUAL = 4 };

static void vae_conv_op(ggml_tensor * dst, int ith, int nth, void * user) {
    VaeOpState *  state    = (VaeOpState *) user;
    const int64_t params   = state->params;
    // Byte 0 holds x_pad, byte 1 the padding, byte 2 the dilation and byte 3 the flags.
    // vae_conv_direct packs them in the same places.
    const int     x_pad    = (int) (params & 0xff);
    const int     padding  = (int) ((params >> 8) & 0xff);
    const int     flags    = (int) ((params >> 24) & 0xff);
    const ggml_tensor * x  = dst->src[0];
    const ggml_tensor * w  = dst->src[1];
    VaeConvArgs a = {};
    // Skips the zero steps that go beyond the padding asked for, so tap 0 of output step 0 lies
    // exactly padding steps before the signal. With x_pad 3 and padding 1 the start moves by 2,
    // and x_len shrinks by the same 2.
    a.x        = (const float *) x->data + (x_pad - padding);
    a.T_pad    = x->ne[0];
    a.x_len    = x->ne[0] - (x_pad - padding);
    a.IC       = x->ne[1];
    a.K        = (int) w->ne[1];
    a.dilation = (int) ((params >> 16) & 0xff);
    a.w        = (const float *) w->data;
    a.OC       = dst->ne[1];
    a.y        = (float *) dst->data;
    a.T_out    = dst->ne[0];
    // Walks the optional sources after x and w. The order of these tests has to stay that of the
    // pushes in vae_conv_direct, or a pointer lands in the wrong field.
    int s = 2;
    if (flags & VAE_CONV_BIAS) {
        a.bias = (const float *) dst->src[s++]->data;
    }
    if (flags & VAE_CONV_SNAKE) {
        a.alpha    = (const float *) dst->src[s++]->data;
        a.inv_beta = (const float *) dst->src[s++]->data;
    }
    if (flags & VAE_CONV_RESIDUAL) {
        a.residual = (const float *) dst->src[s++]->data;
    }
    vae_conv_run(&a, &state->claim, ith, nth);
}

// A stride-1 convolution of x with packed weights w into out_ch channels,
// then the epilogue. On the CPU one pass that reads its taps from x, whose
// rows carry x_pad >= padding zero steps on both sides; other backends get
// ggml's im2col and product on the unpadded signal.
static ggml_tensor * vae_conv_direct(ggml_context * ctx, ggml_tensor * w, int64_t out_ch, ggml_tensor * x, int x_pad,
                                     int padding, int dilation, const VaeEpilogue & e) {
    const int64_t K = w->ne[1], IC = w->ne[2];
    // The fused kernel takes its padding from the rows of x, so rows with too few zeros go to the
    // generic path, which pads by itself and expects x without padding.
    if (vae_fused(w) && x_pad >= padding && ggml_is_contiguous(x) && x->type == GGML_TYPE_F32) {
        // Takes off the zeros x carries, adds the padding wanted and subtracts the reach of the
        // taps. For 100 steps with x_pad 3, padding 3, K = 7 and dilation 1: 106 - 6 + 6 - 6 =
        // 100.
        const int64_t T_out = x->ne[0] - 2 * x_pad + 2 * padding - dilation * (K - 1);
        ggml_tensor * args[6] = { x, w };
        int           n_args  = 2;
        int64_t       flags   = 0;
        if (e.bias) {
            args[n_args++] = e.bias;
            flags |= VAE_CONV_BIAS;
        }
        if (e.alpha) {
            args[n_args++] = e.alpha;
            args[n_args++] = e.inv_beta;
            flags |= VAE_CONV_SNAKE;
        }
        if (e.residual) {
            args[n_args++] = e.residual;
            flags |= VAE_CONV_RESIDUAL;
        }
        // Each field has one byte, so x_pad, padding and dilation must stay below 256.
        const int64_t params = x_pad | (padding << 8) | (dilation << 16) | (flags << 24);
        // ggml keeps only the pointer to the state; the graph cache keeps the state itself alive.
        ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, T_out, out_ch, 1, 1, args, n_args, vae_conv_op,
                                         GGML_N_TASKS_MAX, vae_op_state(params));
        return ggml_set_name(y, "conv");
    }
    // the panels back in ggml's [K, IC, OC] order
    ggml_tensor * ws = ggml_cont(ctx, ggml_permute(ctx, w, 2, 0, 1, 3));
    // The permutation turned [8, K, IC, panels] into [K, IC, 8, panels]; merging the last two
    // dimensions gives one index over the padded output channels.
    ws = ggml_reshape_3d(ctx, ws, K, IC, ws->ne[2] * ws->ne[3]);
    // Cuts off the channels that only fill the last panel, such as six of eight in the decoder's
    // conv2.
    ws = ggml_view_3d(ctx, ws, K, IC, out_ch, ws->nb[1], ws->nb[2], 0);
    ggml_tensor * cols = ggml_im2col(ctx, ws, x, 1, 0, padding, 0, dilation, 0, false, GGML_TYPE_F16);
    cols = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
    // With the columns as first operand the product comes out as [T_out, out_ch], already planar,
    // so no transpose is needed.
    ggml_tensor * y = ggml_mul_mat(ctx, cols, ggml_reshape_2d(ctx, ws, K * IC, out_ch));
    // An epilogue holds Snake or a residual, never both, so this branch doesn't look at the
    // residual. Nothing else reads y, which is why Snake may overwrite it.
    if (e.alpha) {
        return vae_snake(ctx, y, e.alpha, e.inv_beta, e.bias, true, 0);
    }
    if (e.bias) {
        y = ggml_add(ctx, y, ggml_reshape_2d(ctx, e.bias, 1, out_ch));
    }
    return e.residual ? ggml_add(ctx, e.residual, y) : y;
}

static void vae_conv_t_op(ggml_tensor * dst, int ith, int nth, void * user) {
    VaeOpState * state = (VaeOpState *) user;
    // Starts uninitialised, so a field added to VaeConvTArgs has to be set here as well.
    VaeConvTArgs a;
    a.x      = (const float *) dst->src[0]->data;
    a.IC     = dst->src[0]->ne[1];
    a.T_in   = dst->src[0]->ne[0];
    a.w      = (const float *) dst->src[1]->data;
    a.OC     = dst->ne[1];
    a.stride = (int) state->params;
    a.y      = (float *) dst->data;
    a.bias   = (const float *) dst->src[2]->data;
    vae_conv_t_run(&a, &state->claim, ith, nth);
}

// The transposed convolution (2 s taps, padding s / 2) of x into out_ch
// channels, plus its bias. On the CPU one pass over the s phases; elsewhere
// ggml's two-tap im2col and one product for all phases, whose [s, T_in + 1]
// steps per channel are the output's steps from -p on.
static ggml_tensor * vae_conv_t(ggml_context * ctx, ggml_tensor * w, ggml_tensor * bias, ggml_tensor * x, int stride,
                                int64_t out_ch) {
    // The full transposed result has (T_in + 1) * s steps; s / 2 of them go at either end, which
    // leaves T_in * s for the even strides used here.
    const int64_t T_in = x->ne[0], IC = x->ne[1], T_out = T_in * stride;
    if (vae_fused(w) && ggml_is_contiguous(x) && x->type == GGML_TYPE_F32) {
        ggml_tensor * args[3] = { x, w, bias };
        ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, T_out, out_ch, 1, 1, args, 3, vae_conv_t_op,
                                         GGML_N_TASKS_MAX, vae_op_state(stride));
        return ggml_set_name(y, "conv_t");
    }
    const int64_t L   = 2 * IC;
    // Output channels including those that fill the last panel. They go through the product too
    // and are dropped by the last view.
    const int64_t OCp = w->ne[0] * w->ne[2];
    // [L, s * OCp]: column r + s * oc
    ggml_tensor * wt = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, w, 2, 0, 3, 1)), L, stride * OCp);
    // Two taps per input channel. With padding 1, column u holds input u - 1 and then input u for
    // each channel, zero outside the signal. That is the j = 0, j = 1 order of the packed weights,
    // and it yields T_in + 1 columns.
    ggml_tensor * shape = ggml_view_2d(ctx, w, 2, IC, 2 * sizeof(float), 0);   // im2col reads only its shape
    ggml_tensor * cols  = ggml_im2col(ctx, shape, x, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F16);
    cols = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
    ggml_tensor * y = ggml_mul_mat(ctx, cols, wt);   // [T_in + 1, s * OCp]
    // The product holds the phases as separate rows. Moving the stride dimension to the front
    // interleaves them, so that step u * s + r comes from column u and phase r.
    y = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, T_in + 1, stride, OCp), 1, 0, 2, 3));
    y = ggml_reshape_2d(ctx, y, stride * (T_in + 1), OCp);
    // Starts s / 2 steps into each row and keeps T_out of them. For s = 10 and T_in = 3 there are
    // 40 steps; 5 are skipped, 30 kept and 5 left over. The row stride stays that of the uncut
    // tensor.
    y = ggml_cont(ctx, ggml_view_2d(ctx, y, T_out, out_ch, y->nb[1], (size_t) (stride / 2) * sizeof(float)));
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, out_ch));
}

// im2col of a planar [T, IC] F32 signal into F16 rows [IC * K, OL], one row
// per output step, rows split over the threads in contiguous ranges (every
// thread writes whole cache lines of its own rows).
__attribute__((target_clones("arch=x86-64-v3", "default")))
static void vae_im2col_rows(_Float16 * dst, const float * x, int64_t T, int64_t IC, int K, int s, int p, int d,
                            int64_t o0, int64_t o1) {
    const int64_t row = IC * K;
    const int64_t B   = 16;
    // Works through 16 output steps at a time, with channels and taps inside, so the inner loop
    // writes down one column of at most 16 rows before moving on. o is a global step index, so o0
    // needs no alignment to 16.
    for (int64_t b0 = o0; b0 < o1; b0 += B) {
        const int64_t b1 = b0 + B < o1 ? b0 + B : o1;
        for (int64_t c = 0; c < IC; c++) {
            const float * xr = x + c * T;
            for (int k = 0; k < K; k++) {
                // Offset of tap k from the scaled output step. With stride 2, padding 1 and k = 0,
                // step 0 reads input -1, which is padding.
                const int64_t off = (int64_t) k * d - p;
                // Position c * K + k within a row matches the [K, IC] order in which vae_conv
                // flattens the weights; the product depends on both agreeing.
                _Float16 *    out = dst + c * K + k;
                for (int64_t o = b0; o < b1; o++) {
                    const int64_t i = o * s + off;
                    out[o * row] = (_Float16) (i >= 0 && i < T ? xr[i] : 0.0f);
                }
            }
        }
    }
}

static void vae_im2col_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ggml_tensor * x = dst->src[0];
    const ggml_tensor * w = dst->src[1];
    const intptr_t      params = (intptr_t) user;
    const int64_t       OL  = dst->ne[1];
    const int64_t       per = (OL + nth - 1) / nth;
    // o0 is not clamped and can lie past OL when there are more threads than rows; the test below
    // then leaves that thread without work. For OL = 10 and 4 threads the share is 3 and the last
    // thread gets row 9 alone.
    const int64_t       o0  = per * ith;
    const int64_t       o1  = o0 + per < OL ? o0 + per : OL;
    if (o0 < o1) {
        vae_im2col_rows((_Float16 *) dst->data, (const float *) x->data, x->ne[0], x->ne[1], (int) w->ne[0],
                        (int) (params & 0xff), (int) ((params >> 8) & 0xff), (int) ((params >> 16) & 0xff), o0, o1);
    }
}

// ggml's one-dimensional convolution (im2col to F16, one product) without its
// final copy, which only moves a batch dimension of 1. On the CPU the im2col
// is ours: ggml's interleaves channels over threads and shares cache lines.
static ggml_tensor * vae_conv(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x, int stride,
                              int padding, int dilation) {
    ggml_tensor * cols;
    const int64_t K  = w->ne[0];
    // Rounds down, so input steps that don't fill a whole stride are dropped. For 1920 steps, K =
    // 4, stride 2 and padding 1: (1920 + 2 - 3 - 1) / 2 + 1 = 960.
    const int64_t OL = (x->ne[0] + 2 * padding - dilation * (K - 1) - 1) / stride + 1;
    if (vae_fused(w) && ggml_is_contiguous(x) && x->type == GGML_TYPE_F32) {
        ggml_tensor * args[2] = { x, w };
        // One byte each for stride, padding and dilation, in the order vae_im2col_op unpacks them.
        // They travel in the user pointer, so no state slot is taken.
        const intptr_t params = stride | (padding << 8) | (dilation << 16);
        cols = ggml_custom_4d(ctx, GGML_TYPE_F16, K * x->ne[1], OL, 1, 1, args, 2, vae_im2col_op, GGML_N_TASKS_MAX,
                              (void *) params);
        ggml_set_name(cols, "im2col");
    } else {
        cols = ggml_im2col(ctx, w, x, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F16);
        cols = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
    }
    // Columns of either origin have the shape [K * IC, OL], so the same product serves both and
    // gives a planar [OL, OC] signal.
    ggml_tensor * y = ggml_mul_mat(ctx, cols, ggml_reshape_2d(ctx, w, K * w->ne[1], w->ne[2]));
    if (b) {
        y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    }
    return y;
}

// The source indices repeat the order of args in vae_res_unit. Change both together.
static void vae_res_unit_op(ggml_tensor * dst, int ith, int nth, void * user) {
    VaeResUnitArgs a;
    a.x         = (const float *) dst->src[0]->data;
    a.y         = (float *) dst->data;
    a.C         = dst->ne[1];
    a.T         = dst->ne[0];
    VaeOpState * state = (VaeOpState *) user;
    a.dilation  = (int) state->params;
    a.alpha1    = (const float *) dst->src[1]->data;
    a.inv_beta1 = (const float *) dst->src[2]->data;
    a.w1        = (const float *) dst->src[3]->data;
    a.b1        = (const float *) dst->src[4]->data;
    a.alpha2    = (const float *) dst->src[5]->data;
    a.inv_beta2 = (const float *) dst->src[6]->data;
    a.w2        = (const float *) dst->src[7]->data;
    a.b2        = (const float *) dst->src[8]->data;
    vae_res_unit_run(&a, &state->claim, ith, nth);
}

// On the CPU the whole unit is one node with nine sources, written to a new tensor because x is
// still needed for the residual add. Elsewhere it becomes Snake, the dilated convolution with the
// second Snake as its epilogue, and the one-tap convolution that adds x.
ggml_tensor * vae_res_unit(ggml_context * ctx, const VaeResUnit * u, ggml_tensor * x) {
    const int     d  = u->dilation;
    const int64_t ch = x->ne[1];
    if (vae_fused(u->conv1_w) && ggml_is_contiguous(x) && x->type == GGML_TYPE_F32) {
        ggml_tensor * args[9] = { x, u->snake1_alpha, u->snake1_inv_beta, u->conv1_w, u->conv1_b,
                                  u->snake2_alpha, u->snake2_inv_beta, u->conv2_w, u->conv2_b };
        ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], ch, 1, 1, args, 9, vae_res_unit_op,
                                         GGML_N_TASKS_MAX, vae_op_state(d));
        return ggml_set_name(y, "res_unit");
    }
    ggml_tensor * y = vae_snake(ctx, x, u->snake1_alpha, u->snake1_inv_beta, NULL, false, 0);   // x feeds the skip
    // x_pad is 0 because the generic Snake adds no padding; since 3 d is larger, the convolution
    // takes its generic path and pads by itself.
    y = vae_conv_direct(ctx, u->conv1_w, ch, y, 0, 3 * d, d, { u->conv1_b, u->snake2_alpha, u->snake2_inv_beta, NULL });
    return vae_conv_direct(ctx, u->conv2_w, ch, y, 0, 0, 1, { u->conv2_b, NULL, NULL, x });
}

// Both networks open with a seven-tap convolution: the input carries its
// padding on the CPU.
static int vae_input_pad(const ggml_tensor * conv1_w) {
    // Half the reach of seven taps, (7 - 1) / 2. The value sizes the input tensor and shifts the
    // staged rows, so both must use the same one.
    return vae_host_ops(conv1_w) ? 3 : 0;
}

// Maps [T, 2] audio, plus padding on the CPU, to [T / 1920, 128]. The 3 passed as x_pad counts
// only when the first convolution is fused. Called outside vae_cache_prepare the generic path is
// taken, and the input must then carry no padding.
ggml_tensor * vae_enc_build(ggml_context * ctx, const VaeEncoder * enc, ggml_tensor * input) {
    ggml_tensor * x = vae_conv_direct(ctx, enc->conv1_w, 128, input, 3, 3, 1, { enc->conv1_b, NULL, NULL, NULL });
    for (const VaeEncBlock & blk : enc->blocks) {
        for (const VaeResUnit & u : blk.res) {
            x = vae_res_unit(ctx, &u, x);
        }
        // May overwrite x, as the output of the last unit has no other reader.
        x = vae_snake(ctx, x, blk.snake_alpha, blk.snake_inv_beta, NULL, true, 0);
        x = vae_conv(ctx, blk.conv_w, blk.conv_b, x, blk.stride, blk.padding, 1);
    }
    // One zero step per side for the three taps of conv2. The Snake and the convolution test
    // tensors of the same weight buffer, so they agree on whether the rows carry it.
    x = vae_snake(ctx, x, enc->snake_alpha, enc->snake_inv_beta, NULL, true, 1);
    return vae_conv_direct(ctx, enc->conv2_w, 128, x, 1, 1, 1, { enc->conv2_b, NULL, NULL, NULL });
}

// Maps [T, VAE_LATENT_CH] latents to [1920 T, 2] audio. The rule about input padding is the same
// as for vae_enc_build.
ggml_tensor * vae_dec_build(ggml_context * ctx, const VaeDecoder * dec, ggml_tensor * input) {
    ggml_tensor * x = vae_conv_direct(ctx, dec->conv1_w, 2048, input, 3, 3, 1, { dec->conv1_b, NULL, NULL, NULL });
    for (const VaeDecBlock & blk : dec->blocks) {
        x = vae_snake(ctx, x, blk.snake_alpha, blk.snake_inv_beta, NULL, true, 0);
        x = vae_conv_t(ctx, blk.conv_t_w, blk.conv_t_b, x, blk.stride, blk.out_ch);
        for (const VaeResUnit & u : blk.res) {
            x = vae_res_unit(ctx, &u, x);
        }
    }
    // Three zero steps per side for the seven taps of conv2.
    x = vae_snake(ctx, x, dec->snake_alpha, dec->snake_inv_beta, NULL, true, 3);
    return vae_conv_direct(ctx, dec->conv2_w, 2, x, 3, 3, 1, { NULL, NULL, NULL, NULL });
}

// ---------------------------------------------------------------- graph cache

static void vae_cache_drop(VaeGraphCache * c, ggml_backend_sched_t sched) {
    // Also cleans up a half-built cache, since free and delete[] accept null. The scheduler is
    // reset first because it refers to the graph's tensors, and the context goes before the memory
    // it was placed in. The staging vector stays for the next graph.
    if (sched) {
        ggml_backend_sched_reset(sched);
    }
    if (c->graph_ctx) {
        ggml_free(c->graph_ctx);
    }
    free(c->graph_mem);
    delete[] c->ops;
    c->ops   = NULL;
    c->n_ops = 0;
    c->graph_ctx  = NULL;
    c->graph_mem  = NULL;
    c->graph      = NULL;
    c->input      = NULL;
    c->output     = NULL;
    // Zero marks the cache as empty, so the next positive length builds a new graph.
    c->cached_len = 0;
}

typedef ggml_tensor * (*VaeBuildFn)(ggml_context * ctx, const void * model, ggml_tensor * input);

// What differs between encoder and decoder for the cache functions. The model travels as a void
// pointer, which the build function casts back to its own type.
struct VaeNet {
    const char *  tag;
    const char *  len_name;      // in the graph line
    const char *  input_name;
    const char *  output_name;
    int           in_ch;
    VaeBuildFn    build;
};

static ggml_tensor * vae_enc_build_any(ggml_context * ctx, const void * m, ggml_tensor * in) {
    return vae_enc_build(ctx, (const VaeEncoder *) m, in);
}

static ggml_tensor * vae_dec_build_any(ggml_context * ctx, const void * m, ggml_tensor * in) {
    return vae_dec_build(ctx, (const VaeDecoder *) m, in);
}

// in_ch has to equal the channel count that the compute function stages: 2 for audio,
// VAE_LATENT_CH for latents.
static const VaeNet k_enc_net = { "[VAE-Enc]", "T_audio", "enc_input", "enc_output", 2, vae_enc_build_any };
static const VaeNet k_dec_net = { "[VAE]", "T_latent", "vae_input", "vae_output", VAE_LATENT_CH, vae_dec_build_any };

// Makes sure a graph for length T is cached; false after printing the failure.
static bool vae_cache_prepare(const VaeNet * net, const void * model, VaeGraphCache * c, ggml_backend_sched_t sched,
                              int T, int pad) {
    // Tiles of equal window length share one graph; another length drops it and builds anew. The
    // padding is part of the key because it changes the size of the input tensor.
    if (c->cached_len == T && c->input_pad == pad) {
        return true;
    }
    vae_cache_drop(c, sched);
    // Room for headers and graph nodes only, as the context is opened with no_alloc; the scheduler
    // provides memory for the signals.
    const size_t size = 1024 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false);
    c->graph_mem = malloc(size);
    ggml_init_params params = { size, c->graph_mem, true };
    // Tested before the call because ggml_init given a null buffer would allocate one of its own.
    c->graph_ctx = c->graph_mem ? ggml_init(params) : NULL;
    if (!c->graph_ctx) {
        fprintf(stderr, "%s FATAL: OOM allocating graph context (%zu bytes) for T=%d\n", net->tag, size, T);
        vae_cache_drop(c, sched);
        return false;
    }
    c->input = ggml_new_tensor_2d(c->graph_ctx, GGML_TYPE_F32, T + 2 * pad, net->in_ch);
    ggml_set_name(c->input, net->input_name);
    // Keeps the allocator from giving the input's memory to another tensor before the data is set.
    ggml_set_input(c->input);
    // the graph's fused operations take their states while it is built
    c->ops     = new VaeOpState[VAE_MAX_OPS];
    // Set only around the build, which is what lets vae_fused choose the fused operations. The
    // variable is per thread, so two threads can build graphs for different caches.
    g_building = c;
    c->output  = net->build(c->graph_ctx, model, c->input);
    g_building = NULL;
    ggml_set_name(c->output, net->output_name);
    // Keeps the result from being overwritten by later nodes, since callers read it after the
    // computation.
    ggml_set_output(c->output);
    c->graph = ggml_new_graph_custom(c->graph_ctx, 8192, false);
    ggml_build_forward_expand(c->graph, c->output);
    if (!ggml_backend_sched_alloc_graph(sched, c->graph)) {
        fprintf(stderr, "%s FATAL: graph alloc failed for T=%d\n", net->tag, T);
        vae_cache_drop(c, sched);
        return false;
    }
    // Recorded only after the allocation succeeded, so a failed build is not mistaken for a usable
    // graph.
    c->cached_len = T;
    c->input_pad  = pad;
    fprintf(stderr, "%s Graph: %d nodes, %s=%d\n", net->tag, ggml_graph_n_nodes(c->graph), net->len_name, T);
    return true;
}

static int vae_cache_run(const VaeNet * net, VaeGraphCache * c, ggml_backend_sched_t sched) {
    // Copies exactly the tensor's size. Staging may be longer from an earlier run, but vae_stage
    // must have filled at least this much for the current graph.
    ggml_backend_tensor_set(c->input, c->staging.data(), 0, ggml_nbytes(c->input));
    if (ggml_backend_sched_graph_compute(sched, c->graph) != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "%s FATAL: graph compute failed for T=%d\n", net->tag, c->cached_len);
        return -1;
    }
    // Steps per output channel: latent frames for the encoder, audio samples for the decoder.
    return (int) c->output->ne[0];
}

static void vae_grow(std::vector<float> & v, size_t n) {
    // Never shrinks, so a run of shorter tiles after a longer one doesn't allocate again.
    if (v.size() < n) {
        v.resize(n);
    }
}

// Planar staging of n steps of ch channels with pad zero steps around each
// row; at(t, c) gives the value.
template <typename At>
static float * vae_stage(VaeGraphCache * c, int n, int ch, int pad, At at) {
    // Same layout as the input tensor [n + 2 * pad, ch]. For n = 4 and pad = 3 a row takes 10
    // floats, and row k holds its signal from 10 k + 3 to 10 k + 6.
    const size_t row = (size_t) n + 2 * pad;
    vae_grow(c->staging, row * ch);
    float * s = c->staging.data();
    for (int k = 0; k < ch; k++) {
        float * r = s + row * k;
        for (int i = 0; i < pad; i++) {
            // Written on every call, since the buffer is reused and another row length may have
            // left signal values here.
            r[i] = r[pad + n + i] = 0.0f;
        }
        for (int t = 0; t < n; t++) {
            r[pad + t] = at(t, k);
        }
    }
    return s;
}

// Takes interleaved stereo, two floats per sample, and returns the number of latent frames or -1.
// The frames stay in cache.output until the next call.
int vae_enc_compute(VaeEncoder * enc, const float * audio, int T_audio) {
    VaeGraphCache * c   = &enc->cache;
    const int       pad = vae_input_pad(enc->conv1_w);
    if (!vae_cache_prepare(&k_enc_net, enc, c, enc->sched, T_audio, pad)) {
        return -1;
    }
    vae_stage(c, T_audio, 2, pad, [audio](int t, int k) { return audio[2 * (size_t) t + k]; });
    return vae_cache_run(&k_enc_net, c, enc->sched);
}

int vae_ggml_decode(VaeDecoder * dec, const float * latents, int T, int start) {
    VaeGraphCache * c   = &dec->cache;
    const int       pad = vae_input_pad(dec->conv1_w);
    if (!vae_cache_prepare(&k_dec_net, dec, c, dec->sched, T, pad)) {
        return -1;
    }
    // start counts frames, and the latents are frame-major, so a window begins start *
    // VAE_LATENT_CH floats in.
    const float * src = latents + (size_t) start * VAE_LATENT_CH;
    vae_stage(c, T, VAE_LATENT_CH, pad, [src](int t, int k) { return src[(size_t) t * VAE_LATENT_CH + k]; });
    return vae_cache_run(&k_dec_net, c, dec->sched);
}

// Frames front .. front + keep - 1 of the encoder output (r frames), channels
// 0 .. 63, written frame-major at dst.
static void vae_enc_read(VaeEncoder * enc, int r, int front, int keep, float * dst) {
    std::vector<float> planar((size_t) VAE_LATENT_CH * keep);
    for (int ch = 0; ch < VAE_LATENT_CH; ch++) {
        // Row ch of the output begins at ch * r. For r = 10, front = 2 and keep = 6, channel 3 is
        // read from float 32 on. front + keep must not exceed r, or the read runs into the next
        // channel.
        ggml_backend_tensor_get(enc->cache.output, planar.data() + (size_t) ch * keep,
                                ((size_t) ch * r + front) * sizeof(float), (size_t) keep * sizeof(float));
    }
    for (int f = 0; f < keep; f++) {
        for (int ch = 0; ch < VAE_LATENT_CH; ch++) {
            dst[(size_t) f * VAE_LATENT_CH + ch] = planar[(size_t) ch * keep + f];
        }
    }
}

int vae_enc_encode(VaeEncoder * enc, const float * audio, int T_audio, float * latents, int max_T_latent) {
    const int t = vae_enc_compute(enc, audio, T_audio);
    if (t < 0) {
        return -1;
    }
    // The length is tested before anything is written, so latents is untouched on failure.
    if (t > max_T_latent) {
        fprintf(stderr, "[VAE-Enc] T_latent %d exceeds max %d\n", t, max_T_latent);
        return -1;
    }
    vae_enc_read(enc, t, 0, t, latents);
    fprintf(stderr, "[VAE-Enc] Encode: T_audio=%d -> T_latent=%d (%.2fs @ 48kHz)\n", T_audio, t, T_audio / 48000.0);
    return t;
}

int vae_enc_encode_tiled(VaeEncoder * enc, const float * audio, int T_audio, float * latents, int max_T_latent,
                         int chunk, int overlap, CancelFn cancel, void * user) {
    if (T_audio < 1 || chunk < 1 || overlap < 0) {
        fprintf(stderr, "[VAE-Enc] FATAL: cannot tile T_audio=%d with chunk=%d, overlap=%d\n", T_audio, chunk, overlap);
        return -1;
    }
    // Widened to long long because chunk times the hop can exceed an int.
    if ((long long) T_audio <= (long long) chunk * VAE_HOP_SAMPLES) {
        return vae_enc_encode(enc, audio, T_audio, latents, max_T_latent);
    }
    // Rounded down. The input is longer than chunk hops here, so n_frames is at least chunk and
    // the plan's conditions are met.
    const int n_frames = T_audio / VAE_HOP_SAMPLES;
    VaeTilePlan plan;
    vae_tile_plan(&plan, n_frames, chunk, overlap);
    fprintf(stderr, "[VAE-Enc] Tiled encode: %d tiles (chunk=%lld, overlap=%lld, stride=%lld audio samples)\n",
            plan.n_tiles, (long long) chunk * VAE_HOP_SAMPLES, (long long) plan.overlap * VAE_HOP_SAMPLES,
            (long long) plan.stride * VAE_HOP_SAMPLES);
    int total = 0;
    for (int i = 0; i < plan.n_tiles; i++) {
        // Asked once before each tile; a tile already running is finished. After a cancel, latents
        // still holds the frames of the earlier tiles, but the return value is -1.
        if (cancel && cancel(user)) {
            fprintf(stderr, "[VAE-Enc] Cancelled at tile %d/%d\n", i, plan.n_tiles);
            return -1;
        }
        const VaeTile tile = vae_tile_at(&plan, i);
        long long s0, s1;
        vae_tile_samples(&plan, &tile, T_audio, &s0, &s1);
        const int W = (int) (s1 - s0);
        // s0 counts stereo samples, hence two floats each.
        const int r = vae_enc_compute(enc, audio + 2 * s0, W);
        // Catches the -1 of a failed run and also a frame count other than planned, which would
        // shift the core and all frames after it.
        if (r != tile.win_end - tile.win_start) {
            fprintf(stderr, "[VAE-Enc] FATAL: tile %d encode failed\n", i);
            return -1;
        }
        if (i == 0) {
            fprintf(stderr, "[VAE-Enc] Downsample factor: %.6f (expected ~1/1920)\n", (float) r / (float) W);
        }
        // Context frames before the core, to be discarded. A window of 10 to 40 with a core of 14
        // to 36 gives front = 4 and keep = 22.
        const int front = tile.core_start - tile.win_start;
        const int keep  = tile.core_end - tile.core_start;
        if (total + keep > max_T_latent) {
            fprintf(stderr, "[VAE-Enc] FATAL: tiled output exceeds max_T_latent\n");
            return -1;
        }
        vae_enc_read(enc, r, front, keep, latents + (size_t) total * VAE_LATENT_CH);
        total += keep;
    }
    fprintf(stderr, "[VAE-Enc] Tiled encode done: %d tiles -> T_latent=%d (%.2fs @ 48kHz)\n", plan.n_tiles, total,
            T_audio / 48000.0);
    return total;
}

// Writes planar stereo: the first channel from out, the second right behind it at the returned
// length. The tiled path needs room for 2 * max_T_audio floats, as it parks the second channel at
// max_T_audio.
int vae_ggml_decode_tiled(VaeDecoder * dec, const float * latents, int T_latent, float * out, int max_T_audio,
                          int chunk, int overlap, CancelFn cancel, void * user) {
    if (T_latent < 1 || chunk < 1 || overlap < 0) {
        fprintf(stderr, "[VAE] FATAL: cannot tile T_latent=%d with chunk=%d, overlap=%d\n", T_latent, chunk, overlap);
        return -1;
    }
    ggml_tensor * output = NULL;
    if (T_latent <= chunk) {
        const long long T_audio = (long long) T_latent * VAE_HOP_SAMPLES;
        if (T_audio > max_T_audio) {
            fprintf(stderr, "[VAE] T_audio %lld exceeds max %d\n", T_audio, max_T_audio);
            return -1;
        }
        if (vae_ggml_decode(dec, latents, T_latent, 0) < 0) {
            return -1;
        }
        output = dec->cache.output;
        // Both channel rows lie back to back in the output tensor, so one read fetches them.
        ggml_backend_tensor_get(output, out, 0, (size_t) 2 * T_audio * sizeof(float));
        fprintf(stderr, "[VAE] Decoded: T_latent=%d -> T_audio=%lld (%.2fs @ 48kHz)\n", T_latent, T_audio,
                T_audio / 48000.0);
        return (int) T_audio;
    }
    VaeTilePlan plan;
    vae_tile_plan(&plan, T_latent, chunk, overlap);
    fprintf(stderr, "[VAE] Tiled decode: %d tiles (chunk=%d, overlap=%d, stride=%d)\n", plan.n_tiles, chunk,
            plan.overlap, plan.stride);
    long long total = 0;
    for (int i = 0; i < plan.n_tiles; i++) {
        if (cancel && cancel(user)) {
            fprintf(stderr, "[VAE] Cancelled at tile %d/%d\n", i, plan.n_tiles);
            return -1;
        }
        const VaeTile tile = vae_tile_at(&plan, i);
        const int     W    = tile.win_end - tile.win_start;
        const int     r    = vae_ggml_decode(dec, latents, W, tile.win_start);
        if (r < 0) {
            fprintf(stderr, "[VAE] FATAL: tile %d decode failed\n", i);
            return -1;
        }
        if (i == 0) {
            fprintf(stderr, "[VAE] Upsample factor: %.2f (expected ~1920)\n", (float) r / (float) W);
        }
        // The plan counts frames, and the output counts samples, so both figures are scaled by the
        // hop.
        const long long front = (long long) (tile.core_start - tile.win_start) * VAE_HOP_SAMPLES;
        const long long keep  = (long long) (tile.core_end - tile.core_start) * VAE_HOP_SAMPLES;
        if (total + keep > max_T_audio) {
            fprintf(stderr, "[VAE] FATAL: tiled output exceeds max_T_audio\n");
            return -1;
        }
        output = dec->cache.output;
        ggml_backend_tensor_get(output, out + total, front * sizeof(float), keep * sizeof(float));
        // The second channel's row starts at r, the length of the decoded window. It is collected
        // from max_T_audio on, so both channels can grow tile by tile without meeting.
        ggml_backend_tensor_get(output, out + max_T_audio + total, (r + front) * sizeof(float), keep * sizeof(float));
        total += keep;
    }
    // Closes the gap between the channels. The ranges overlap when max_T_audio is less than twice
    // total, so memcpy won't do: with total = 5 and max_T_audio = 7, floats 7 to 11 move to 5 to
    // 9.
    memmove(out + total, out + max_T_audio, total * sizeof(float));
    fprintf(stderr, "[VAE] Tiled decode done: %d tiles -> T_audio=%lld (%.2fs @ 48kHz)\n", plan.n_tiles, total,
            total / 48000.0);
    return (int) total;
}

// ---------------------------------------------------------------- free

static void vae_free_common(VaeGraphCache * c, ggml_backend_sched_t * sched, ggml_backend_buffer_t * buffer,
                            ggml_context ** weight_ctx, BackendPair * backend) {
    // The cache goes first because dropping it still needs the scheduler.
    vae_cache_drop(c, *sched);
    // Assigning an empty vector gives the memory back, which clear() would not.
    c->staging = std::vector<float>();
    // Noted before the pointer is cleared. A scheduler exists only if vae_alloc_weights got as far
    // as taking the backends, so it tells whether there are any to release.
    const bool held = *sched != NULL;
    if (*sched) {
        ggml_backend_sched_free(*sched);
        *sched = NULL;
    }
    if (*buffer) {
        ggml_backend_buffer_free(*buffer);
        *buffer = NULL;
    }
    if (*weight_ctx) {
        ggml_free(*weight_ctx);
        *weight_ctx = NULL;
    }
    // the backends go last: the buffer above belongs to one of them
    if (held) {
        backend_release(*backend);
    }
}

// Accepts null and a record whose load failed, because handles that were not taken are skipped.
// The record is then reset to its initial state.
void vae_enc_free(VaeEncoder * enc) {
    if (!enc) {
        return;
    }
    vae_free_common(&enc->cache, &enc->sched, &enc->weight_buffer, &enc->weight_ctx, &enc->backend);
    *enc = VaeEncoder();
}

void vae_dec_free(VaeDecoder * dec) {
    if (!dec) {
        return;
    }
    vae_free_common(&dec->cache, &dec->sched, &dec->weight_buffer, &dec->weight_ctx, &dec->backend);
    *dec = VaeDecoder();
}
