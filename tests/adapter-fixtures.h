#pragma once

// Adapter fixtures for tests: random factors written as safetensors tensors,
// and the double-precision reference of a LoRA delta as the merge rounds it.

#include "safetensors-writer.h"

#include "ggml.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

static inline double bf16_round(double x) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16((float) x));
}

static inline std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(gen);
    }
    return v;
}

static inline StFixtureTensor fixture_tensor(const std::string & name, const std::string & dtype, std::vector<int64_t> shape,
                                             const std::vector<float> & values) {
    StFixtureTensor t{name, dtype, shape, {}};
    // F64 and I8 are for files the merge must refuse: well-formed, but of no dtype it reads.
    size_t elem = dtype == "F64" ? 8 : dtype == "F32" ? 4 : dtype == "I8" ? 1 : 2;
    t.bytes.resize(values.size() * elem);
    for (size_t i = 0; i < values.size(); i++) {
        if (dtype == "F64") {
            double d = values[i];
            memcpy(&t.bytes[8 * i], &d, 8);
        } else if (dtype == "I8") {
            t.bytes[i] = (uint8_t) (int8_t) std::lrint(std::max(-1.0f, std::min(1.0f, values[i])) * 127);
        } else if (dtype == "F32") {
            memcpy(&t.bytes[4 * i], &values[i], 4);
        } else if (dtype == "F16") {
            ggml_fp16_t h = ggml_fp32_to_fp16(values[i]);
            memcpy(&t.bytes[2 * i], &h, 2);
        } else {
            ggml_bf16_t b = ggml_fp32_to_bf16(values[i]);
            memcpy(&t.bytes[2 * i], &b, 2);
        }
    }
    return t;
}

// The values a factor holds once stored as dtype.
static inline std::vector<float> as_stored(const std::vector<float> & v, const std::string & dtype) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        out[i] = dtype == "F32" ? v[i] : dtype == "F16" ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(v[i])) : (float) bf16_round(v[i]);
    }
    return out;
}

// One LoRA pair for a weight of in x out, with its reference delta B . A (BF16 factors).
struct LoraPair {
    std::vector<float> a, b;  // [rank, in], [out, rank]
    int64_t rank, in, out;
};

static inline LoraPair lora_pair(int64_t rank, int64_t in, int64_t out, uint32_t seed) {
    return {random_values(rank * in, seed, 0.3f), random_values(out * rank, seed + 1, 0.3f), rank, in, out};
}

static inline void add_lora(std::vector<StFixtureTensor> & ts, const std::string & module, const LoraPair & p,
                            const std::string & dtype = "F32", const char * a_role = "lora_A", const char * b_role = "lora_B") {
    ts.push_back(fixture_tensor(module + "." + a_role + ".weight", dtype, {p.rank, p.in}, p.a));
    ts.push_back(fixture_tensor(module + "." + b_role + ".weight", dtype, {p.out, p.rank}, p.b));
}

// factor x (B . A) rounded as the merge rounds it, row-major out x in.
static inline std::vector<double> lora_delta(const LoraPair & p, double factor, const std::string & dtype) {
    std::vector<float> a = as_stored(p.a, dtype), b = as_stored(p.b, dtype);
    std::vector<double> d(p.out * p.in);
    for (int64_t o = 0; o < p.out; o++) {
        for (int64_t i = 0; i < p.in; i++) {
            double sum = 0;
            for (int64_t r = 0; r < p.rank; r++) {
                sum += bf16_round(b[o * p.rank + r]) * bf16_round(a[r * p.in + i]);
            }
            d[o * p.in + i] = bf16_round(factor * sum);
        }
    }
    return d;
}

static inline std::vector<double> plus(const std::vector<double> & w, const std::vector<double> & d, double s = 1.0) {
    std::vector<double> r(w.size());
    for (size_t i = 0; i < w.size(); i++) {
        r[i] = w[i] + s * d[i];
    }
    return r;
}
