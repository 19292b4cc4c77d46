// Bounds of the numeric comparisons, one per kind of comparison, each from
// the precision of what is compared. ggml picks other CPU kernels on other
// machines (AVX2, AVX-512, AVX512-BF16: other tile sizes, other places where
// activations are rounded, other accumulation orders), so a bound read off
// one machine's figures fails on the next.
#pragma once

// Unit roundoff (half a step at 1) of the stored types; Q8_0 stores a block
// of 32 values in steps of the block's largest value / 127, about 2^-8 of it.
constexpr double k_f16_unit  = 1.0 / 2048;
constexpr double k_bf16_unit = 1.0 / 256;
constexpr double k_q8_0_unit = 1.0 / 256;

// Relative RMS differences (|a - b| / |b| over the compared values) unless said.

// F32 weights, manual attention, against the double reference; or two
// products of the same F16-rounded inputs that differ only in width: float
// rounding (2^-24) over sums of at most a few hundred terms.
constexpr double k_tol_f32 = 1e-5;

// F16 activations in a shallow stack (up to 3 layers): every product rounds
// its input to F16 (flash attention also K and V), and kernels differ in
// where else they round. Holds one graph against the double reference, and
// two graphs of the same weights against each other (whole sequence against
// prefix, batch against single entries, flash against manual attention).
constexpr double k_tol_f16 = 10 * k_f16_unit;

// The same through full-size stacks (24 to 28 layers of width 1024 to 2048):
// the norms keep the relative error of each layer, their roundings add up.
constexpr double k_tol_f16_deep = 20 * k_f16_unit;

// Q8_0 or Q4_0 weights: the reference reads the same quantised weights, but
// the products quantise their activations to Q8_0 too.
constexpr double k_tol_q8_0      = 5 * k_q8_0_unit;
constexpr double k_tol_q8_0_deep = 10 * k_q8_0_unit;

// The DiT is compared by its largest error relative to the reference's
// largest magnitude, a norm some three times the RMS one: F16 activations
// over up to 8 layers.
constexpr double k_tol_dit_max = 10 * k_f16_unit;

// The same norm with BF16 weights, whose products round their activations to
// BF16: the same shallow stack, in BF16 units.
constexpr double k_tol_dit_bf16_max = 10 * k_bf16_unit;

// The VAE against the double reference: weights held as F16 and activations
// rounded to F16 before each of some forty weight-normalised convolutions
// (ggml's generic path; our direct convolutions keep F32 activations).
constexpr double k_tol_vae = 10 * k_f16_unit;

// The VAE on weights stored as BF16 against the same values stored as F16:
// each weight off by up to one BF16 unit (RMS a unit / sqrt(3)), growing as
// the square root of the forty convolutions (about 3.7 units).
constexpr double k_tol_vae_bf16_weights = 8 * k_bf16_unit;
