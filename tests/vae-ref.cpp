/*
 * Computes the VAE's encoder and decoder with plain loops in double precision, as a reference to
 * compare against. A model file is loaded whole, and each layer looks up its tensors by name,
 * widens them to double and rebuilds its weights on every call. Signals pass from layer to layer
 * as a Sig, one contiguous row per channel, and the convolutions spread their output channels over
 * threads. The layer sizes are fixed in the code, so a file with a missing tensor or another
 * storage type ends in abort.
 */
#include "vae-ref.h"

#include "ggml.h"
#include "gguf.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

struct VaeRef {
    gguf_context * gguf;
    ggml_context * data;
};

VaeRef * vae_ref_load(const char * path) {
    VaeRef * ref = new VaeRef();
    // no_alloc is false, so the tensor data is read into ref->data, where ref_tensor finds it.
    gguf_init_params params = { false, &ref->data };
    ref->gguf = gguf_init_from_file(path, params);
    if (!ref->gguf) {
        delete ref;
        return NULL;
    }
    return ref;
}

void vae_ref_free(VaeRef * ref) {
    if (!ref) {
        return;
    }
    gguf_free(ref->gguf);
    ggml_free(ref->data);
    delete ref;
}

// Values keep their storage order, ne0 fastest; the index arithmetic of the layers below relies on
// that.
static std::vector<double> ref_tensor(VaeRef * ref, const std::string & name) {
    ggml_tensor * t = ggml_get_tensor(ref->data, name.c_str());
    if (!t) {
        fprintf(stderr, "reference: no tensor %s\n", name.c_str());
        abort();
    }
    const int64_t n = ggml_nelements(t);
    std::vector<double> out((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        switch (t->type) {
            case GGML_TYPE_F32:  out[i] = ((const float *) t->data)[i]; break;
            case GGML_TYPE_F16:  out[i] = ggml_fp16_to_fp32(((const ggml_fp16_t *) t->data)[i]); break;
            case GGML_TYPE_BF16: out[i] = ggml_bf16_to_fp32(((const ggml_bf16_t *) t->data)[i]); break;
            default: abort();
        }
    }
    return out;
}

// Signal: channels of equal length, each contiguous.
struct Sig {
    int                 ch, len;
    std::vector<double> v;
    double * row(int c) { return v.data() + (size_t) c * len; }
};

static Sig sig_new(int ch, int len) {
    Sig s;
    s.ch  = ch;
    s.len = len;
    s.v.assign((size_t) ch * len, 0.0);
    return s;
}

// Splits [0, n) over the hardware threads.
template <typename F> static void par_for(int n, F f) {
    int nt = (int) std::thread::hardware_concurrency();
    // Never more threads than items, and none at all for n = 0.
    nt = nt < 1 ? 1 : (nt > n ? n : nt);
    std::vector<std::thread> th;
    for (int t = 0; t < nt; t++) {
        th.emplace_back([=]() {
            // Items are dealt out in turn: with 4 threads and n = 10, thread 0 takes 0, 4 and 8.
            // Calls of f run at the same time, so each may write only what belongs to its own i.
            // Callers can capture locals by reference because all threads are joined before the
            // return.
            for (int i = t; i < n; i += nt) {
                f(i);
            }
        });
    }
    for (auto & x : th) {
        x.join();
    }
}

// w = g * v / |v| per leading (PyTorch dim 0) slice of n values.
static std::vector<double> ref_weight(VaeRef * ref, const std::string & name, int64_t n) {
    std::vector<double> v = ref_tensor(ref, name + ".weight_v");
    std::vector<double> g = ref_tensor(ref, name + ".weight_g");
    // weight_g holds one value per slice, so its size gives the number of slices.
    for (size_t c = 0; c < g.size(); c++) {
        double s = 0;
        for (int64_t i = 0; i < n; i++) {
            s += v[c * n + i] * v[c * n + i];
        }
        // For v = (3, 4) and g = 10 the norm is 5 and k is 2, giving (6, 8). The small term keeps
        // an all-zero direction at zero instead of dividing 0 by 0.
        const double k = g[c] / (std::sqrt(s) + 1e-12);
        for (int64_t i = 0; i < n; i++) {
            v[c * n + i] *= k;
        }
    }
    return v;
}

// Applies x + sin(A x)^2 / B in place, with one A and B per channel. The file stores their
// logarithms, so stored zeros mean A = B = 1.
static void ref_snake(VaeRef * ref, Sig & x, const std::string & name) {
    std::vector<double> a = ref_tensor(ref, name + ".alpha");
    std::vector<double> b = ref_tensor(ref, name + ".beta");
    for (int c = 0; c < x.ch; c++) {
        const double al = std::exp(a[c]), ib = 1.0 / std::exp(b[c]);
        double * r = x.row(c);
        for (int t = 0; t < x.len; t++) {
            const double s = std::sin(al * r[t]);
            r[t] += ib * s * s;
        }
    }
}

// out[o][t] = b[o] + sum_c sum_k w[o][c][k] x[c][t*s - p + k*d]
static Sig ref_conv(VaeRef * ref, const Sig & x, const std::string & name, int out_ch, int K, int s, int p, int d,
                    bool bias) {
    // The leading dimension here is the output channel, so each one is normalised over all its
    // inputs and taps, K * x.ch values.
    std::vector<double> w = ref_weight(ref, name, (int64_t) K * x.ch);
    std::vector<double> b = bias ? ref_tensor(ref, name + ".bias") : std::vector<double>(out_ch, 0.0);
    // For length 1920 with K = 4, s = 2, p = 1 and d = 1 this gives (1920 + 2 - 3 - 1) / 2 + 1 =
    // 960.
    const int len = (x.len + 2 * p - d * (K - 1) - 1) / s + 1;
    Sig y = sig_new(out_ch, len);
    par_for(out_ch, [&](int o) {
        double * yr = y.row(o);
        for (int t = 0; t < len; t++) {
            yr[t] = b[o];
        }
        for (int c = 0; c < x.ch; c++) {
            const double * xr = x.v.data() + (size_t) c * x.len;
            const double * wr = w.data() + ((size_t) o * x.ch + c) * K;
            for (int k = 0; k < K; k++) {
                for (int t = 0; t < len; t++) {
                    const int i = t * s - p + k * d;
                    // Positions outside the input are skipped, which equals padding with zeros.
                    if (i >= 0 && i < x.len) {
                        yr[t] += wr[k] * xr[i];
                    }
                }
            }
        }
    });
    return y;
}

// Transposed convolution, kernel 2s, padding s/2: out[o][t*s + k - s/2] += w[c][o][k] x[c][t].
static Sig ref_conv_t(VaeRef * ref, const Sig & x, const std::string & name, int out_ch, int s) {
    const int K = 2 * s;
    // The leading dimension is now the input channel, so normalisation runs over K * out_ch
    // values, unlike in ref_conv.
    std::vector<double> w = ref_weight(ref, name, (int64_t) K * out_ch);
    std::vector<double> b = ref_tensor(ref, name + ".bias");
    // The full result would have (x.len + 1) * s samples; dropping s/2 at each end leaves x.len *
    // s. This needs an even s, which holds for every stride of the decoder.
    Sig y = sig_new(out_ch, x.len * s);
    // Looping over output channels outside keeps each thread on its own row of y, so no locking is
    // needed.
    par_for(out_ch, [&](int o) {
        double * yr = y.row(o);
        for (int t = 0; t < y.len; t++) {
            yr[t] = b[o];
        }
        for (int c = 0; c < x.ch; c++) {
            const double * xr = x.v.data() + (size_t) c * x.len;
            const double * wr = w.data() + ((size_t) c * out_ch + o) * K;
            for (int t = 0; t < x.len; t++) {
                for (int k = 0; k < K; k++) {
                    const int i = t * s + k - s / 2;
                    if (i >= 0 && i < y.len) {
                        yr[i] += wr[k] * xr[t];
                    }
                }
            }
        }
    });
    return y;
}

static void ref_res_unit(VaeRef * ref, Sig & x, const std::string & p, int d) {
    Sig y = x;
    ref_snake(ref, y, p + ".snake1");
    // Padding 3 * d matches kernel 7 at dilation d, so the length stays the same and y can be
    // added to x element by element.
    y = ref_conv(ref, y, p + ".conv1", x.ch, 7, 1, 3 * d, d, true);
    ref_snake(ref, y, p + ".snake2");
    y = ref_conv(ref, y, p + ".conv2", x.ch, 1, 1, 0, 1, true);
    for (size_t i = 0; i < x.v.size(); i++) {
        x.v[i] += y.v[i];
    }
}

// With kernel 7 these dilations span 7, 19 and 55 samples.
static const int k_dil[3] = { 1, 3, 9 };

std::vector<double> vae_ref_decode(VaeRef * ref, const float * latents, int T) {
    static const int out_ch[5] = { 1024, 512, 256, 128, 128 };
    // The strides multiply to 1920 samples per latent frame: T = 2 grows through 20, 120, 480 and
    // 1920 to 3840.
    static const int stride[5] = { 10, 6, 4, 4, 2 };
    Sig x = sig_new(64, T);
    for (int t = 0; t < T; t++) {
        for (int c = 0; c < 64; c++) {
            // Latents come frame by frame, 64 values each, and are turned into channel rows.
            x.row(c)[t] = latents[t * 64 + c];
        }
    }
    x = ref_conv(ref, x, "decoder.conv1", 2048, 7, 1, 3, 1, true);
    for (int b = 0; b < 5; b++) {
        const std::string p = "decoder.block." + std::to_string(b);
        ref_snake(ref, x, p + ".snake1");
        x = ref_conv_t(ref, x, p + ".conv_t1", out_ch[b], stride[b]);
        for (int k = 0; k < 3; k++) {
            ref_res_unit(ref, x, p + ".res_unit" + std::to_string(k + 1), k_dil[k]);
        }
    }
    ref_snake(ref, x, "decoder.snake1");
    // This layer is read without a bias; asking for one would abort if the file has no such
    // tensor.
    x = ref_conv(ref, x, "decoder.conv2", 2, 7, 1, 3, 1, false);
    // The result is planar, all samples of channel 0 and then all of channel 1, whereas
    // vae_ref_encode takes interleaved pairs.
    return x.v;
}

std::vector<double> vae_ref_encode(VaeRef * ref, const float * audio, int n) {
    static const int out_ch[5] = { 128, 256, 512, 1024, 2048 };
    static const int stride[5] = { 2, 4, 4, 6, 10 };
    Sig x = sig_new(2, n);
    for (int t = 0; t < n; t++) {
        x.row(0)[t] = audio[2 * t];
        x.row(1)[t] = audio[2 * t + 1];
    }
    x = ref_conv(ref, x, "encoder.conv1", 128, 7, 1, 3, 1, true);
    for (int b = 0; b < 5; b++) {
        const std::string p = "encoder.block." + std::to_string(b);
        // The order mirrors the decoder: residual units first, then the activation and the change
        // of rate.
        for (int k = 0; k < 3; k++) {
            ref_res_unit(ref, x, p + ".res_unit" + std::to_string(k + 1), k_dil[k]);
        }
        ref_snake(ref, x, p + ".snake1");
        // Kernel 2s with padding s/2 (the strides are even) divides the length by s, rounding
        // down: 3840 samples become 1920, 480, 120, 20 and finally 2 frames.
        x = ref_conv(ref, x, p + ".conv1", out_ch[b], 2 * stride[b], stride[b], (stride[b] + 1) / 2, 1, true);
    }
    ref_snake(ref, x, "encoder.snake1");
    x = ref_conv(ref, x, "encoder.conv2", 128, 3, 1, 1, 1, true);
    // The last convolution yields 128 channels, of which only the first 64 are returned, in the
    // frame-by-frame layout that vae_ref_decode reads.
    std::vector<double> out((size_t) x.len * 64);
    for (int t = 0; t < x.len; t++) {
        for (int c = 0; c < 64; c++) {
            out[(size_t) t * 64 + c] = x.row(c)[t];
        }
    }
    return out;
}
