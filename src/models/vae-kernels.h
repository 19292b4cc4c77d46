#pragma once

// CPU kernels of the VAE's convolutions on planar signals ([C][T] rows): a
// direct stride-1 convolution that reads its taps from the input rows (no
// im2col columns are written), and Snake.

#include "work-claim.h"

#include <cstdint>

// Output channels per packed weight panel.
#define VAE_CONV_PANEL 8

// Packed weights: panels of VAE_CONV_PANEL output channels, each [L][8] with
// l = ic * K + k, zero past OC; the count of floats for OC x L.
int64_t vae_conv_packed_size(int64_t OC, int64_t L);
void    vae_conv_pack(const float * w, int64_t OC, int64_t L, float * packed);

struct VaeConvArgs {
    const float * x;        // row ic at x + ic * T_pad; tap k of step t at [t + k * dilation]
    int64_t       T_pad;    // row stride
    int64_t       x_len;    // steps of each row readable from x
    int64_t       IC;
    int           K;
    int           dilation;
    const float * w;        // packed
    int64_t       OC;
    float *       y;        // planar [OC][T_out]
    int64_t       T_out;
    const float * bias;     // [OC] or null
    const float * alpha;    // with inv_beta: y = snake(conv + bias)
    const float * inv_beta;
    const float * residual; // planar [OC][T_out] or null: y = residual + (conv + bias)
};

// Thread ith of nth computes its share of the outputs. Each output is one
// ascending sum over l from zero whatever the split, so any thread count
// gives the same values.
// Tests: the portable tile kernel instead of the one for the CPU variant.
void vae_kernels_force_portable(bool portable);

// claim may be null: then a fixed share per thread. Each output is computed
// by one thread in one order either way, so the values do not depend on who
// takes what.
void vae_conv_run(const VaeConvArgs * a, WorkClaim * claim, int ith, int nth);

// A transposed convolution of stride s with 2 s taps and padding s / 2, as
// s interleaved two-tap convolutions: output t = u s + r - p takes tap r
// from input u and tap r + s from input u - 1. Weights from the file's
// [IC][OC][2 s] order, packed per phase r into panels [L = 2 IC][8] with
// l = 2 ic + j (j = 0: tap r + s, j = 1: tap r).
int64_t vae_conv_t_packed_size(int64_t IC, int64_t OC, int stride);
void    vae_conv_t_pack(const float * w, int64_t IC, int64_t OC, int stride, float * packed);

struct VaeConvTArgs {
    const float * x;       // planar [IC][T_in]
    int64_t       IC, T_in;
    const float * w;       // packed
    int64_t       OC;
    int           stride;
    float *       y;       // planar [OC][T_in * stride]
    const float * bias;    // [OC]
};

void vae_conv_t_run(const VaeConvTArgs * a, WorkClaim * claim, int ith, int nth);

// A residual unit on planar [C][T] signals: y = x + conv2(snake2(conv1(snake1(x))
// + b1)) + b2, conv1 with seven taps at dilation d (padding 3 d), conv2 with
// one. Time tiles go through all of it while in cache: no intermediate
// signal is written.
struct VaeResUnitArgs {
    const float * x;
    float *       y;
    int64_t       C, T;
    int           dilation;
    const float * alpha1, * inv_beta1;
    const float * w1, * b1;      // packed, seven taps
    const float * alpha2, * inv_beta2;
    const float * w2, * b2;      // packed, one tap
};

void vae_res_unit_run(const VaeResUnitArgs * a, WorkClaim * claim, int ith, int nth);

// y = z + inv_beta * sin^2(alpha * z) with z = x + bias over n values; y may be x.
void vae_snake_row(float * y, const float * x, int64_t n, float bias, float alpha, float inv_beta);
