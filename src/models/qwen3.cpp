/*
 * Validates a Qwen3 configuration, checks and loads the layer weights from a GGUF file, and adds
 * the nodes of the layers to a ggml graph. Loading prefers fused projections and leaves the
 * pointers of unused forms null; the graph functions read those pointers to pick the matching
 * products. Queries, keys and values then go through one of three attention forms: flash, manual
 * matrix products, or a causal host kernel that runs as a custom node and splits its work into
 * jobs claimed by the compute threads. The three return the same [head_dim, heads, T] layout, so
 * the output projection does not depend on the choice. The configuration has to be checked before
 * the shapes, and the shapes before loading, because the later steps divide by and multiply these
 * sizes unchecked.
 */
#include "models/qwen3.h"

#include "backend.h"
#include "gguf-weights.h"

#include "ggml-backend.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Returns the first fault found as text, or an empty string for a usable configuration. The names
// only change the wording, so a caller can report its own key names; null selects the field names.
std::string qwen3_config_fault(const Qwen3Config & c, const Qwen3ConfigNames * names) {
    static const Qwen3ConfigNames fields = {"hidden", "ffn", "n_head", "n_kv_head", "head_dim", "n_layer",
                                            "rope_theta", "rms_eps"};
    const Qwen3ConfigNames & n = names ? *names : fields;
    const struct { const char * name; int32_t value; } sizes[] = {
        {n.hidden, c.hidden}, {n.ffn, c.ffn}, {n.n_head, c.n_head}, {n.n_kv_head, c.n_kv_head},
        {n.head_dim, c.head_dim}, {n.n_layer, c.n_layer},
    };
    // Longer messages are cut to 159 characters by snprintf.
    char line[160];
    for (const auto & s : sizes) {
        if (s.value < 1) {
            snprintf(line, sizeof line, "%s %d is below 1", s.name, s.value);
            return line;
        }
    }
    // The size loop has already rejected n_kv_head below 1, so the remainder cannot divide by
    // zero. 16 query heads over 8 KV heads give groups of 2; 16 over 6 would leave 4 heads without
    // an even share.
    if (c.n_head % c.n_kv_head != 0) {
        snprintf(line, sizeof line, "%s %d is not a multiple of %s %d", n.n_head, c.n_head, n.n_kv_head, c.n_kv_head);
        return line;
    }
    if (c.head_dim % 2 != 0) {
        snprintf(line, sizeof line, "%s %d is odd: rotary positions turn pairs of values", n.head_dim, c.head_dim);
        return line;
    }
    const struct { const char * name; float value; } reals[] = {{n.rope_theta, c.rope_theta}, {n.rms_eps, c.rms_eps}};
    for (const auto & r : reals) {
        // isfinite rejects NaN and both infinities, the comparison rejects zero and negatives.
        if (!(std::isfinite(r.value) && r.value > 0.0f)) {
            snprintf(line, sizeof line, "%s %g is not a positive finite number", r.name, (double) r.value);
            return line;
        }
    }
    return std::string();
}

bool qwen3_config_check(const Qwen3Config & cfg, const char * tag, const char * network) {
    const std::string fault = qwen3_config_fault(cfg);
    if (fault.empty()) return true;
    fprintf(stderr, "%s FATAL: invalid %s config: %s\n", tag, network, fault.c_str());
    return false;
}

// Compares each tensor of one layer with the shape the configuration implies and stops at the
// first mismatch. Shapes are in ggml order, input width first: with hidden 1024, 16 query heads, 8
// KV heads and head_dim 128, q_proj is [1024, 2048], k_proj and v_proj are [1024, 1024], and
// o_proj is [2048, 1024].
bool qwen3_layer_check(const GgufFile * gf, const char * tag, const char * prefix, const Qwen3Config & c) {
    // Widened before multiplying, so that large header values do not overflow 32 bits.
    const int64_t H = c.hidden, q_dim = (int64_t) c.n_head * c.head_dim, kv_dim = (int64_t) c.n_kv_head * c.head_dim;
    const struct { const char * suffix; int64_t ne0, ne1; } shapes[] = {
        {".input_layernorm.weight", H, 1},
        {".post_attention_layernorm.weight", H, 1},
        {".self_attn.q_proj.weight", H, q_dim},
        {".self_attn.k_proj.weight", H, kv_dim},
        {".self_attn.v_proj.weight", H, kv_dim},
        {".self_attn.o_proj.weight", q_dim, H},
        {".self_attn.q_norm.weight", c.head_dim, 1},
        {".self_attn.k_norm.weight", c.head_dim, 1},
        {".mlp.gate_proj.weight", H, c.ffn},
        {".mlp.up_proj.weight", H, c.ffn},
        {".mlp.down_proj.weight", c.ffn, H},
    };
    for (const auto & s : shapes) {
        const std::string name = std::string(prefix) + s.suffix;
        if (!gf_check_shape(gf, tag, name.c_str(), s.ne0, s.ne1)) return false;
    }
    return true;
}

// fmt is a printf format that receives the layer index as an int; the resulting prefix is cut at
// 127 characters. With n_layer below 1 nothing is checked and the result is true.
bool qwen3_layers_check(const GgufFile * gf, const char * tag, const char * fmt, const Qwen3Config & cfg) {
    for (int i = 0; i < cfg.n_layer; i++) {
        char prefix[128];
        snprintf(prefix, sizeof(prefix), fmt, i);
        if (!qwen3_layer_check(gf, tag, prefix, cfg)) return false;
    }
    return true;
}

// Tries the widest fusion first and falls back when the loader returns null. The reset of the
// record matters: qwen3_qkv and qwen3_mlp recognise the chosen form by which pointers are set.
// Only layer 0 logs its form.
void qwen3_layer_load(WeightCtx * wctx, const GgufFile * gf, Qwen3Layer * layer, const char * prefix, int log_index) {
    const std::string p = prefix;
    auto name = [&](const char * suffix) { return p + suffix; };
    const bool log = log_index == 0;

    *layer = Qwen3Layer{};
    layer->input_norm          = gf_load_tensor_f32(wctx, gf, name(".input_layernorm.weight").c_str());
    layer->post_attention_norm = gf_load_tensor_f32(wctx, gf, name(".post_attention_layernorm.weight").c_str());

    const std::string q = name(".self_attn.q_proj.weight");
    const std::string k = name(".self_attn.k_proj.weight");
    const std::string v = name(".self_attn.v_proj.weight");
    // The order Q, K, V is fixed by qwen3_qkv, which reads the product at row offsets 0, q_dim and
    // q_dim + kv_dim.
    layer->qkv = gf_load_fused_qkv(wctx, gf, q.c_str(), k.c_str(), v.c_str());
    if (layer->qkv) {
        if (log) fprintf(stderr, "[Qwen3] Attn: Q+K+V fused\n");
    } else {
        layer->qk = gf_load_fused_pair(wctx, gf, q.c_str(), k.c_str());
        if (layer->qk) {
            layer->v = gf_load_tensor(wctx, gf, v.c_str());
            if (log) fprintf(stderr, "[Qwen3] Attn: Q+K fused, V separate\n");
        } else {
            layer->q = gf_load_tensor(wctx, gf, q.c_str());
            layer->k = gf_load_tensor(wctx, gf, k.c_str());
            layer->v = gf_load_tensor(wctx, gf, v.c_str());
            if (log) fprintf(stderr, "[Qwen3] Attn: all separate\n");
        }
    }
    layer->o_proj = gf_load_tensor(wctx, gf, name(".self_attn.o_proj.weight").c_str());
    layer->q_norm = gf_load_tensor_f32(wctx, gf, name(".self_attn.q_norm.weight").c_str());
    layer->k_norm = gf_load_tensor_f32(wctx, gf, name(".self_attn.k_norm.weight").c_str());

    const std::string gate = name(".mlp.gate_proj.weight");
    const std::string up   = name(".mlp.up_proj.weight");
    // Gate has to come first: ggml_swiglu applies SiLU to the first half of the product and
    // multiplies it by the second.
    layer->gate_up = gf_load_fused_pair(wctx, gf, gate.c_str(), up.c_str());
    if (layer->gate_up) {
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up fused\n");
    } else {
        layer->gate = gf_load_tensor(wctx, gf, gate.c_str());
        layer->up   = gf_load_tensor(wctx, gf, up.c_str());
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up separate\n");
    }
    layer->down_proj = gf_load_tensor(wctx, gf, name(".mlp.down_proj.weight").c_str());
    // These are the matrices used as the left side of ggml_mul_mat; the norm weights are
    // multiplied elementwise and stay out. Entries of the forms not chosen are null here.
    for (ggml_tensor * t : {layer->qkv, layer->qk, layer->q, layer->k, layer->v, layer->o_proj, layer->gate_up,
                            layer->gate, layer->up, layer->down_proj})
        wctx_mark_product(wctx, t);
}

// An F32 tensor is returned as it is, so no node is added for it.
ggml_tensor * qwen3_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Normalises along dimension 0; w is broadcast over the rest. The same code therefore serves
// [hidden, T] activations and, with a weight of head_dim values, each head separately.
ggml_tensor * qwen3_rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), qwen3_f32(ctx, w));
}

// b may be null, which leaves out the bias.
ggml_tensor * qwen3_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, qwen3_f32(ctx, b)) : y;
}

// Rows [row0, row0 + heads·head_dim) of a projection P [rows, T] as [head_dim, heads, T].
static ggml_tensor * head_view(ggml_context * ctx, ggml_tensor * p, int head_dim, int heads, int T, int row0) {
    // The stride between positions stays that of the full fused row, so each step in T skips the
    // other projections. The element-size offsets rely on P being an unquantised product.
    return ggml_view_3d(ctx, p, head_dim, heads, T, (size_t) head_dim * ggml_element_size(p), p->nb[1],
                        (size_t) row0 * ggml_element_size(p));
}

// Expects q as [head_dim, T, n_head], k as [head_dim, keys, n_kv_head] and vt as [keys, head_dim,
// n_kv_head]. The scores come out as [keys, T, n_head], with the keys in the dimension that the
// softmax runs over.
ggml_tensor * qwen3_attention_manual_vt(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * vt,
                                        ggml_tensor * mask, float scale) {
    // mul_mat broadcasts k over the query heads: head h reads kv head h / (n_head / n_kv_head).
    // A contiguous q lets the CPU take its tiled matrix product.
    ggml_tensor * s = ggml_mul_mat(ctx, k, ggml_is_contiguous(q) ? q : ggml_cont(ctx, q));
    // The scale is applied to the scores before the mask is added, so mask entries of 0 and
    // -infinity keep their meaning. The last argument turns the ALiBi bias off.
    ggml_tensor * p = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
    ggml_tensor * o = ggml_mul_mat(ctx, vt, p);
    // Puts the heads back next to head_dim, and copies so that callers can reshape the result to
    // [n_head · head_dim, T].
    return ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
}

ggml_tensor * qwen3_attention_manual(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                     ggml_tensor * mask, float scale) {
    // ggml_mul_mat refuses a transposed view as its left operand, hence the copy. A caller that
    // already holds V transposed saves it by calling the vt form directly.
    return qwen3_attention_manual_vt(ctx, q, k, ggml_cont(ctx, ggml_transpose(ctx, v)), mask, scale);
}

// Produces all three as [head_dim, heads, T]. Q and K are normalised per head and then rotated by
// position; V is only projected, and with the full fusion it remains a strided view into the
// shared product.
void qwen3_qkv(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer, ggml_tensor * x,
               ggml_tensor * positions, int T, ggml_tensor ** q_out, ggml_tensor ** k_out, ggml_tensor ** v_out) {
    const int hd = cfg.head_dim, nh = cfg.n_head, nkv = cfg.n_kv_head;
    const int q_dim = nh * hd, kv_dim = nkv * hd;

    // Q and K are read through views of the fused product: the head norm
    // below writes contiguous tensors, so no copy is needed for them.
    ggml_tensor *Q, *K, *V;
    if (layer.qkv) {
        ggml_tensor * p = ggml_mul_mat(ctx, layer.qkv, x);
        Q = head_view(ctx, p, hd, nh, T, 0);
        // With head_dim 128, 16 query heads and 8 KV heads, Q takes rows 0 to 2047 of the product,
        // K starts at 2048 and V at 3072.
        K = head_view(ctx, p, hd, nkv, T, q_dim);
        V = head_view(ctx, p, hd, nkv, T, q_dim + kv_dim);
    } else if (layer.qk) {
        ggml_tensor * p = ggml_mul_mat(ctx, layer.qk, x);
        Q = head_view(ctx, p, hd, nh, T, 0);
        K = head_view(ctx, p, hd, nkv, T, q_dim);
        V = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.v, x), hd, nkv, T);
    } else {
        Q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.q, x), hd, nh, T);
        K = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.k, x), hd, nkv, T);
        V = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.v, x), hd, nkv, T);
    }

    // The norm's threads share out the rows of its second dimension: with
    // more positions than heads it runs over [head_dim, T, heads] instead
    // (same rows, same values), and the rotation reads that back strided.
    if (T > nkv) {
        // The permutation swaps dimensions 1 and 2 and is its own inverse. The second one is
        // needed because ggml_rope_ext matches positions against dimension 2, which has to be T
        // again.
        Q = ggml_permute(ctx, qwen3_rms_norm(ctx, ggml_permute(ctx, Q, 0, 2, 1, 3), layer.q_norm, cfg.rms_eps), 0, 2, 1, 3);
        K = ggml_permute(ctx, qwen3_rms_norm(ctx, ggml_permute(ctx, K, 0, 2, 1, 3), layer.k_norm, cfg.rms_eps), 0, 2, 1, 3);
    } else {
        Q = qwen3_rms_norm(ctx, Q, layer.q_norm, cfg.rms_eps);
        K = qwen3_rms_norm(ctx, K, layer.k_norm, cfg.rms_eps);
    }
    *q_out = ggml_rope_ext(ctx, Q, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    *k_out = ggml_rope_ext(ctx, K, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    *v_out = V;
}

// Takes q, k and v as [head_dim, positions, heads]. Flash attention already returns [head_dim,
// heads, T], so it needs no closing permute as the manual path does.
ggml_tensor * qwen3_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale, bool use_fa) {
    if (!use_fa) return qwen3_attention_manual(ctx, q, k, v, mask, scale);
    // Only F32 is converted; keys and values of other types, such as those of an F16 cache, go in
    // unchanged.
    if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    ggml_tensor * o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    // Asks the backend to compute the attention in F32, since sums in half precision can overflow
    // or lose accuracy.
    ggml_prec_set_acc(o, GGML_PREC_F32);
    return o;
}

// Causal attention on the host. A job is one KV head and a block of query
// rows of every query head of its group; it reads keys only up to the
// block's last row. Scores are held key-major, so that the softmax over
// the keys runs down columns, eight query rows at a time.
enum { ATTN_RB = 16, ATTN_JB = 4, ATTN_MR = 4 };
// An output tile lies within one softmax group of eight rows, so that every
// weight it reads (keys up to the group's last row) has been written.
static_assert(8 % ATTN_MR == 0 && ATTN_RB % 8 == 0, "attention tiles");

// Eight floats with the alignment of one, so that a vector can be read or written at any float
// address in the scratch buffer or a tensor row.
typedef float   attn_v8 __attribute__((vector_size(32), aligned(4)));
typedef int32_t attn_i8 __attribute__((vector_size(32), aligned(4)));

// e^x for x <= 0, a few ulp from expf (about 1e-38 below -87). Pointers,
// not values: the vector type's argument passing differs between targets.
static inline __attribute__((always_inline)) void attn_exp(const attn_v8 * in, attn_v8 * out) {
    // At the floor of -87, n is -126 and the biased exponent below becomes 1, the smallest of a
    // normal float. A lower n would run out of the exponent field and give a meaningless value.
    const attn_v8 lo = attn_v8{} - 87.0f;
    const attn_v8 x = *in < lo ? lo : *in;
    // Round to nearest by the float format itself (2^23 + 2^22).
    const attn_v8 n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
    // Subtracts n · ln 2 in two parts, a short constant first, to keep the rounding error of r
    // small. For x = -1, n is -1 and r about -0.3069; the polynomial gives e^r = 0.7358, and the
    // factor 2^-1 makes it 0.3679.
    const attn_v8 r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
    attn_v8 p = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // Builds 2^n directly as a float: 127 is the exponent bias and 23 the width of the mantissa.
    const attn_i8 bits = (__builtin_convertvector(n, attn_i8) + 127) << 23;
    *out = p * (attn_v8) bits;
}

// Two different jobs never write the same output row, because each covers its own pair of KV head
// and position range. That lets threads share dst without locking.
struct AttnJob {
    const ggml_tensor * q, * k, * v;
    ggml_tensor * dst;
    int g, i0, i1;  // KV head, query positions [i0, i1)
};

// Forced inline so that its body is compiled once more inside each attn_job_* wrapper, with that
// wrapper's instruction set. The steps are: pack the inputs, compute the scores, turn them into
// unnormalised weights, then sum the values.
static inline __attribute__((always_inline)) void attn_causal_job(const AttnJob & jb, std::vector<float> & scratch) {
    const int D = (int) jb.q->ne[0], r = (int) (jb.q->ne[1] / jb.k->ne[1]);
    const float scale = 1.0f / sqrtf((float) D);
    // Row m is query head g*r + m / nq at position i0 + m % nq; padding rows
    // (up to Rp, and the product tiles' overhang) repeat the last position.
    const int nq = jb.i1 - jb.i0, R = r * nq, Rp = (R + ATTN_RB - 1) / ATTN_RB * ATTN_RB;
    // For i0 = 32, i1 = 41 and r = 2: nq is 9, R 18, Rp 32 and kvp 44. Row 10 is then the group's
    // second head at position 33, and rows 18 to 31 are padding at position 40.
    const int kv_len = jb.i1, kvp = (kv_len + ATTN_JB - 1) / ATTN_JB * ATTN_JB;
    const size_t over = ATTN_MR + ATTN_RB;
    // The section pointers are taken after this call because resize may move the buffer. It can
    // also keep values of the previous job, so each section has to be written before it is read.
    scratch.resize((size_t) D * Rp + 2 * (size_t) kvp * D + (size_t) kvp * Rp + 2 * (Rp + over));
    float * Qt = scratch.data();                 // [D][Rp]
    float * Ks = Qt + (size_t) D * Rp;           // [kvp][D]
    float * Vs = Ks + (size_t) kvp * D;          // [kvp][D]
    float * St = Vs + (size_t) kvp * D;          // [kvp][Rp]
    float * inv = St + (size_t) kvp * Rp;        // [Rp + over]
    // Positions are stored as 32-bit integers in the tail of the float buffer; the doubled last
    // term of the size makes room for them after inv.
    int32_t * pos = (int32_t *) (inv + Rp + over);
    for (size_t m = 0; m < Rp + over; m++) pos[m] = jb.i0 + ((int) m < R ? (int) m % nq : nq - 1);

    for (int m = 0; m < Rp; m++) {
        const float * qr = (const float *) ((const char *) jb.q->data + (size_t) pos[m] * jb.q->nb[2] +
                                            (size_t) (jb.g * r + m / nq) * jb.q->nb[1]);
        // Stored by dimension, so that one dimension of 16 query rows loads as two adjacent
        // vectors. Padding rows are zero: their scores are 0, the softmax stays finite, and their
        // outputs are never stored.
        for (int d = 0; d < D; d++) Qt[(size_t) d * Rp + m] = m < R ? qr[d] : 0.0f;
    }
    // Packs the keys and values of one KV head densely, whatever strides the tensors have. The
    // zero rows past kv_len exist for the score tiles, which take four keys at a time: 41 keys are
    // padded to 44.
    for (int j = 0; j < kvp; j++) {
        float * ks = Ks + (size_t) j * D, * vs = Vs + (size_t) j * D;
        if (j < kv_len) {
            memcpy(ks, (const char *) jb.k->data + (size_t) j * jb.k->nb[2] + (size_t) jb.g * jb.k->nb[1], D * sizeof(float));
            memcpy(vs, (const char *) jb.v->data + (size_t) j * jb.v->nb[2] + (size_t) jb.g * jb.v->nb[1], D * sizeof(float));
        } else {
            memset(ks, 0, D * sizeof(float));
            memset(vs, 0, D * sizeof(float));
        }
    }

    // St[j][m] = q_m . k_j for the keys some row of the tile sees.
    for (int m0 = 0; m0 < Rp; m0 += ATTN_RB) {
        // The maximum has to be searched for, as positions start again with each head. With i0 =
        // 32 and nq = 9, the first 16 rows hold positions 32 to 40 and then 32 to 38, so the
        // largest is in the middle.
        int last = 0;
        for (int m = m0; m < m0 + ATTN_RB; m++) last = pos[m] > last ? pos[m] : last;
        for (int j0 = 0; j0 <= last; j0 += ATTN_JB) {
            attn_v8 acc[ATTN_JB][2] = {};
            for (int d = 0; d < D; d++) {
                const attn_v8 q0 = *(const attn_v8 *) (Qt + (size_t) d * Rp + m0);
                const attn_v8 q1 = *(const attn_v8 *) (Qt + (size_t) d * Rp + m0 + 8);
                for (int jj = 0; jj < ATTN_JB; jj++) {
                    const float kv = Ks[(size_t) (j0 + jj) * D + d];
                    acc[jj][0] += kv * q0;
                    acc[jj][1] += kv * q1;
                }
            }
            for (int jj = 0; jj < ATTN_JB; jj++) {
                *(attn_v8 *) (St + (size_t) (j0 + jj) * Rp + m0) = acc[jj][0];
                *(attn_v8 *) (St + (size_t) (j0 + jj) * Rp + m0 + 8) = acc[jj][1];
            }
        }
    }

    // Softmax down each column over keys 0..pos; the keys after get weight 0.
    for (int m0 = 0; m0 < Rp; m0 += 8) {
        // One causal limit per column. Comparing j with p gives a mask for each lane, which is why
        // this path needs no mask tensor.
        const attn_i8 p = *(const attn_i8 *) (pos + m0);
        int last = 0;
        for (int m = m0; m < m0 + 8; m++) last = pos[m] > last ? pos[m] : last;
        // Key 0 is visible to every row, as positions are not negative, so finite scores always
        // replace this start value.
        attn_v8 mx = attn_v8{} - INFINITY;
        for (int j = 0; j <= last; j++) {
            attn_v8 * s = (attn_v8 *) (St + (size_t) j * Rp + m0);
            *s *= scale;
            // Only visible keys may raise the maximum; a later key with a higher score would
            // otherwise push the visible weights towards zero.
            mx = ((j <= p) & (*s > mx)) ? *s : mx;
        }
        attn_v8 sum = {};
        for (int j = 0; j <= last; j++) {
            attn_v8 * s = (attn_v8 *) (St + (size_t) j * Rp + m0);
            // With the maximum subtracted, visible keys have x <= 0, as attn_exp requires, and the
            // best one gets weight 1, so the sum is at least 1. Keys after p may lie above mx;
            // their result is replaced by 0 below.
            const attn_v8 x = *s - mx;
            attn_v8 e;
            attn_exp(&x, &e);
            *s = j <= p ? e : attn_v8{};
            // The weights stay unnormalised in St and the reciprocal of the sum goes to inv, to be
            // applied once per output row instead of once per key. Scaled scores 2 and 1 give
            // weights 1 and 0.3679, a sum of 1.3679 and a factor of 0.7311.
            sum += *s;
        }
        *(attn_v8 *) (inv + m0) = 1.0f / sum;
    }

    // Outputs: weighted sums of the values, ATTN_MR rows by 16 columns a tile.
    for (int m0 = 0; m0 < R; m0 += ATTN_MR) {
        int last = 0;
        for (int m = m0; m < m0 + ATTN_MR; m++) last = pos[m] > last ? pos[m] : last;
        // Each step loads and stores 16 columns, which is why the graph builder insists on a
        // head_dim divisible by 16.
        for (int d0 = 0; d0 < D; d0 += 16) {
            attn_v8 acc[ATTN_MR][2] = {};
            for (int j = 0; j <= last; j++) {
                const attn_v8 v0 = *(const attn_v8 *) (Vs + (size_t) j * D + d0);
                const attn_v8 v1 = *(const attn_v8 *) (Vs + (size_t) j * D + d0 + 8);
                for (int m = 0; m < ATTN_MR; m++) {
                    // Rows of a tile can end at different positions. Those that end before last
                    // have weight 0 here from the softmax, so the loop needs no test of its own.
                    const float w = St[(size_t) j * Rp + m0 + m];
                    acc[m][0] += w * v0;
                    acc[m][1] += w * v1;
                }
            }
            // The last tile can reach into padding rows; they are summed with the others but must
            // not be written, since their head index would lie outside the group.
            for (int m = m0; m < m0 + ATTN_MR && m < R; m++) {
                float * o = (float *) ((char *) jb.dst->data + (size_t) pos[m] * jb.dst->nb[2] +
                                       (size_t) (jb.g * r + m / nq) * jb.dst->nb[1]) + d0;
                *(attn_v8 *) o = acc[m - m0][0] * inv[m];
                *(attn_v8 *) (o + 8) = acc[m - m0][1] * inv[m];
            }
        }
    }
}

typedef void (*AttnJobFn)(const AttnJob & jb, std::vector<float> & scratch);

static void attn_job_base(const AttnJob & jb, std::vector<float> & scratch) { attn_causal_job(jb, scratch); }
#if defined(__x86_64__)
// May run only where attn_job_fn has confirmed the instruction set; elsewhere it could stop on an
// illegal instruction. The same holds for the v4 form.
__attribute__((target("arch=x86-64-v3"))) static void attn_job_v3(const AttnJob & jb, std::vector<float> & scratch) {
    attn_causal_job(jb, scratch);
}
__attribute__((target("arch=x86-64-v4"))) static void attn_job_v4(const AttnJob & jb, std::vector<float> & scratch) {
    attn_causal_job(jb, scratch);
}
#endif

// The widest form the loaded CPU backend uses itself: a variant chosen by
// name (MELVANE_CPU_VARIANT) holds ours to its instruction set too.
static AttnJobFn attn_job_fn() {
    // Initialised once, on the first call, and fixed for the rest of the process.
    static const AttnJobFn fn = [] {
#if defined(__x86_64__)
        // Both tests are needed: the first follows the backend's choice, the second confirms that
        // the processor has the whole level, which includes more than the features named here.
        if (backend_cpu_feature("AVX512") && __builtin_cpu_supports("x86-64-v4")) return (AttnJobFn) attn_job_v4;
        if (backend_cpu_feature("AVX2") && backend_cpu_feature("FMA") && __builtin_cpu_supports("x86-64-v3")) {
            return (AttnJobFn) attn_job_v3;
        }
#endif
        return (AttnJobFn) attn_job_base;
    }();
    return fn;
}

// Query positions per job: enough jobs for the threads at short prompts.
static int attn_block_rows(int T) { return T >= 256 ? 32 : 16; }

// Runs on each compute thread of the node. Work is not divided by thread index: every thread
// claims jobs from the shared counter until none is left.
static void attn_causal_op(ggml_tensor * dst, int ith, int nth, void * user) {
    (void) ith;
    WorkClaim * jobs = (WorkClaim *) user;
    std::vector<float> scratch;   // per call: ggml's worker threads may outlive the process's leak check
    const ggml_tensor * q = dst->src[0], * k = dst->src[1], * v = dst->src[2];
    // For T = 300 and 8 KV heads, qb is 32 and nb is 10, which makes 80 jobs.
    const int T = (int) q->ne[2], n_kv = (int) k->ne[1], qb = attn_block_rows(T), nb = (T + qb - 1) / qb;
    const AttnJobFn run = attn_job_fn();
    AttnJob jb = {q, k, v, dst, 0, 0, 0};
    // Longest blocks first, taken as threads come free: the shares of the
    // triangle even out, also when a thread is held up.
    int64_t job;
    while (work_claim_next(jobs, (int64_t) n_kv * nb, nth, &job)) {
        // Continuing that example, job 0 is block 9, positions 288 to 299, of KV head 0; jobs 1 to
        // 7 are the same block of the other heads, and job 79 is block 0 of head 7.
        const int b = nb - 1 - (int) (job / n_kv);
        jb.g = (int) (job % n_kv);
        jb.i0 = b * qb;
        jb.i1 = jb.i0 + qb < T ? jb.i0 + qb : T;
        run(jb, scratch);
    }
}

// Takes [head_dim, heads, T] directly, without the permutes of the other paths. The node keeps the
// jobs pointer, so the object has to outlive the computation of the graph.
ggml_tensor * qwen3_attention_causal_host(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                          WorkClaim * jobs) {
    // The kernel reads raw floats through the strides, so these conditions replace any conversion.
    // Dimensions 1 and 2 may be strided, as after the permuted norm or in a view of a fused
    // product, but the values of one row must be adjacent.
    GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32);
    GGML_ASSERT(q->ne[0] % 16 == 0 && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && q->ne[1] % k->ne[1] == 0);
    GGML_ASSERT(q->nb[0] == sizeof(float) && k->nb[0] == sizeof(float) && v->nb[0] == sizeof(float));
    attn_job_fn();  // chosen here, before the compute threads ask
    ggml_tensor * args[3] = {q, k, v};
    ggml_tensor * o = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[1], q->ne[2], 1, args, 3, attn_causal_op,
                                     GGML_N_TASKS_MAX, jobs);
    return ggml_set_name(o, "attn_causal");
}

// mask is not read on the causal host path, which is causal by construction, and jobs is read only
// there.
ggml_tensor * qwen3_enc_attention_path(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                                       ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T,
                                       Qwen3Attn attn, WorkClaim * jobs) {
    const int hd = cfg.head_dim, q_dim = cfg.n_head * hd;
    ggml_tensor *Q, *K, *V;
    qwen3_qkv(ctx, cfg, layer, x, positions, T, &Q, &K, &V);

    ggml_tensor * o;
    if (attn == QWEN3_ATTN_CAUSAL_HOST) {
        o = qwen3_attention_causal_host(ctx, Q, K, V, jobs);
    } else {
        // The matrix-product paths want the heads in dimension 2, as a batch; the host kernel
        // takes the layout of qwen3_qkv as it is.
        Q = ggml_permute(ctx, Q, 0, 2, 1, 3);
        K = ggml_permute(ctx, K, 0, 2, 1, 3);
        V = ggml_permute(ctx, V, 0, 2, 1, 3);
        o = qwen3_attention(ctx, Q, K, V, mask, 1.0f / sqrtf((float) hd), attn == QWEN3_ATTN_FLASH);
    }
    // Joins the heads of each position into one row. q_dim need not equal hidden: 16 heads of 128
    // make 2048 values, which o_proj maps back to 1024.
    return ggml_mul_mat(ctx, layer.o_proj, ggml_reshape_2d(ctx, o, q_dim, T));
}

ggml_tensor * qwen3_enc_attention(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                                  ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, bool use_fa) {
    return qwen3_enc_attention_path(ctx, cfg, layer, x, positions, mask, T, use_fa ? QWEN3_ATTN_FLASH : QWEN3_ATTN_MANUAL,
                                    nullptr);
}

ggml_tensor * qwen3_mlp(ggml_context * ctx, const Qwen3Layer & layer, ggml_tensor * x) {
    // Both forms compute SiLU(gate) · up with ffn values per position. The fused product is 2 ·
    // ffn wide and is split in half by ggml_swiglu.
    ggml_tensor * h = layer.gate_up
        ? ggml_swiglu(ctx, ggml_mul_mat(ctx, layer.gate_up, x))
        : ggml_swiglu_split(ctx, ggml_mul_mat(ctx, layer.gate, x), ggml_mul_mat(ctx, layer.up, x));
    return ggml_mul_mat(ctx, layer.down_proj, h);
}

static ggml_tensor * enc_layer(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                               ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, Qwen3Attn attn,
                               WorkClaim * jobs) {
    // Only the branch input is normalised; the residual x is carried on as it is. The second norm
    // must read x after the attention output has been added.
    ggml_tensor * h = qwen3_rms_norm(ctx, x, layer.input_norm, cfg.rms_eps);
    x = ggml_add(ctx, x, qwen3_enc_attention_path(ctx, cfg, layer, h, positions, mask, T, attn, jobs));
    h = qwen3_rms_norm(ctx, x, layer.post_attention_norm, cfg.rms_eps);
    return ggml_add(ctx, x, qwen3_mlp(ctx, layer, h));
}

ggml_tensor * qwen3_enc_layer(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer & layer,
                              ggml_tensor * x, ggml_tensor * positions, ggml_tensor * mask, int T, bool use_fa) {
    return enc_layer(ctx, cfg, layer, x, positions, mask, T, use_fa ? QWEN3_ATTN_FLASH : QWEN3_ATTN_MANUAL, nullptr);
}

// The layers array must hold at least n_layer loaded records. One jobs object is handed to the
// attention nodes of all layers.
ggml_tensor * qwen3_enc_stack_path(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer * layers,
                                   ggml_tensor * final_norm, ggml_tensor * x, ggml_tensor * positions,
                                   ggml_tensor * mask, int T, Qwen3Attn attn, WorkClaim * jobs) {
    for (int i = 0; i < cfg.n_layer; i++) x = enc_layer(ctx, cfg, layers[i], x, positions, mask, T, attn, jobs);
    return qwen3_rms_norm(ctx, x, final_norm, cfg.rms_eps);
}

ggml_tensor * qwen3_enc_stack(ggml_context * ctx, const Qwen3Config & cfg, const Qwen3Layer * layers,
                              ggml_tensor * final_norm, ggml_tensor * x, ggml_tensor * positions,
                              ggml_tensor * mask, int T, bool use_fa) {
    return qwen3_enc_stack_path(ctx, cfg, layers, final_norm, x, positions, mask, T,
                                use_fa ? QWEN3_ATTN_FLASH : QWEN3_ATTN_MANUAL, nullptr);
}

// Writes n · n entries, one row per query. A negative window means no distance limit; otherwise
// both conditions must hold. With window 1, query 2 of 4 sees keys 1 and 2 when causal, and key 3
// as well when not. A query always sees itself, so no row is entirely -infinity, which would turn
// the softmax into NaN.
void qwen3_fill_mask(ggml_fp16_t * mask, int n, int window, bool causal) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < n; i++) {          // query
        for (int j = 0; j < n; j++) {      // key
            bool ok = !(causal && j > i) && (window < 0 || std::abs(i - j) <= window);
            // The index is widened before the multiplication, as i · n passes the 32-bit range
            // once n exceeds about 46,000.
            mask[(size_t) i * n + j] = ok ? open : shut;
        }
    }
}
