#include "testmodel-vae.h"

#include <cmath>
#include <string>

// A weight-normalised convolution: v uniform, g chosen so that a layer keeps
// the variance of its input (g^2 = gain for a plain convolution, whose
// normalised rows span the whole fan-in).
static void conv_wn(TestModel * tm, const TmVaeOptions & o, const std::string & name,
                    const std::vector<int64_t> & ne_v, int64_t channels, float g) {
    tm_tensor(tm, (name + ".weight_v").c_str(), o.weight_type, ne_v, 1.0f);
    tm_tensor_values(tm, (name + ".weight_g").c_str(), o.weight_type, { 1, 1, channels },
                     std::vector<float>((size_t) channels, g));
}

static void conv(TestModel * tm, const TmVaeOptions & o, const std::string & name, int K, int in_ch, int out_ch,
                 float g, bool bias) {
    conv_wn(tm, o, name, { K, in_ch, out_ch }, out_ch, g);
    if (bias) {
        tm_tensor(tm, (name + ".bias").c_str(), o.bias_type, { out_ch }, 0.05f);
    }
}

static void snake(TestModel * tm, const TmVaeOptions & o, const std::string & name, int ch) {
    // log-scale parameters near 0: alpha and 1 / beta near 1
    tm_tensor(tm, (name + ".alpha").c_str(), o.weight_type, { 1, ch, 1 }, 0.3f);
    tm_tensor(tm, (name + ".beta").c_str(), o.weight_type, { 1, ch, 1 }, 0.3f);
}

static void res_units(TestModel * tm, const TmVaeOptions & o, const std::string & block, int ch) {
    for (int k = 1; k <= 3; k++) {
        const std::string p = block + ".res_unit" + std::to_string(k);
        snake(tm, o, p + ".snake1", ch);
        conv(tm, o, p + ".conv1", 7, ch, ch, 1.0f, true);
        snake(tm, o, p + ".snake2", ch);
        // a small residual branch keeps the sum of fifteen units bounded
        conv(tm, o, p + ".conv2", 1, ch, ch, 0.3f, true);
    }
}

TestModel * tm_vae_model(const TmVaeOptions & o, uint64_t seed) {
    TestModel * tm = tm_new(seed);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae");
    if (o.encoder) {
        static const int in_ch[5]  = { 128, 128, 256, 512, 1024 };
        static const int out_ch[5] = { 128, 256, 512, 1024, 2048 };
        static const int stride[5] = { 2, 4, 4, 6, 10 };
        conv(tm, o, "encoder.conv1", 7, 2, 128, 1.0f, true);
        for (int b = 0; b < 5; b++) {
            const std::string p = "encoder.block." + std::to_string(b);
            res_units(tm, o, p, in_ch[b]);
            snake(tm, o, p + ".snake1", in_ch[b]);
            conv(tm, o, p + ".conv1", 2 * stride[b], in_ch[b], out_ch[b], 1.0f, true);
        }
        snake(tm, o, "encoder.snake1", 2048);
        conv(tm, o, "encoder.conv2", 3, 2048, 128, 1.0f, true);
    }
    if (o.decoder) {
        static const int in_ch[5]  = { 2048, 1024, 512, 256, 128 };
        static const int out_ch[5] = { 1024, 512, 256, 128, 128 };
        static const int stride[5] = { 10, 6, 4, 4, 2 };
        conv(tm, o, "decoder.conv1", 7, 64, 2048, 1.0f, true);
        for (int b = 0; b < 5; b++) {
            const std::string p = "decoder.block." + std::to_string(b);
            snake(tm, o, p + ".snake1", in_ch[b]);
            // each output sample sums 2 taps over C_in inputs of a row normalised
            // over K * C_out values: g^2 = s * C_out / C_in keeps the variance
            const float g = sqrtf((float) stride[b] * out_ch[b] / in_ch[b]);
            conv_wn(tm, o, p + ".conv_t1", { 2 * stride[b], out_ch[b], in_ch[b] }, in_ch[b], g);
            tm_tensor(tm, (p + ".conv_t1.bias").c_str(), o.bias_type, { out_ch[b] }, 0.05f);
            res_units(tm, o, p, out_ch[b]);
        }
        snake(tm, o, "decoder.snake1", 128);
        if (o.zero_right_output) {
            // the left channel as in the plain file (values depend on seed and
            // name only), the right one all zeros
            TestModel * plain = tm_new(seed);
            tm_tensor(plain, "decoder.conv2.weight_v", o.weight_type, { 7, 128, 2 }, 1.0f);
            std::vector<float> v = tm_values(plain, "decoder.conv2.weight_v");
            tm_free(plain);
            for (size_t i = v.size() / 2; i < v.size(); i++) {
                v[i] = 0.0f;
            }
            tm_tensor_values(tm, "decoder.conv2.weight_v", o.weight_type, { 7, 128, 2 }, v);
            tm_tensor_values(tm, "decoder.conv2.weight_g", o.weight_type, { 1, 1, 2 }, { 0.5f, 0.5f });
        } else {
            conv(tm, o, "decoder.conv2", 7, 128, 2, 0.5f, false);
        }
    }
    return tm;
}

std::string tm_vae_default_path(void) {
    TestModel * tm = tm_vae_model(TmVaeOptions());
    std::string path = tm_cached(tm, "vae-bf16.gguf");
    tm_free(tm);
    return path;
}
