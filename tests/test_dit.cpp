/*
 * Checks the ggml implementation of the model in models/dit.h against an independent
 * double-precision evaluation of the same GGUF file. A test writes a small model, loads it and
 * draws repeatable inputs; run_graph then builds, fills and computes the graph, while ref_sample
 * sends one sample of the batch through RefDit, which reads its weights through RefFile. The two
 * results meet in a relative error held under a tolerance. Other tests set the model's kernel
 * products beside ggml's own, compare intermediate tensors by name, or check the messages, wiring
 * and backend reference count that a load leaves behind. Flags such as use_fa and own_kernels are
 * set on a loaded model before run_graph, which builds a new graph at each call.
 */
#include "models/dit.h"
#include "testmodel-dit.h"
#include "tolerances.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// An independent reference: reads the same file with ggml's plain reader and
// evaluates the network in double precision, one token at a time.

using Vec = std::vector<double>;

// Owns both the GGUF header and the ggml context holding the tensor data, and frees them in its
// destructor. RefDit keeps a plain reference to it, so the RefFile must be declared first and
// outlive the RefDit.
struct RefFile {
    gguf_context *                        g   = nullptr;
    ggml_context *                        ctx = nullptr;
    // Weights already widened to double, by tensor name. It has to be a container whose elements
    // stay put on insertion: forward holds references such as win, bin and tab while further get
    // calls add entries. A std::map guarantees that; a vector or a rehashing table of inline
    // values would not.
    std::map<std::string, Vec>            cache;

    explicit RefFile(const std::string & path) {
        // With no_alloc false the call also creates the ggml context, stores it in ctx and reads
        // the tensor data into it, so t->data is usable in get without a backend.
        g = gguf_init_from_file(path.c_str(), { /*no_alloc =*/false, &ctx });
    }
    ~RefFile() {
        gguf_free(g);
        ggml_free(ctx);
    }
    bool has(const char * name) const { return ggml_get_tensor(ctx, name) != nullptr; }
    // Converts a tensor at its first request and answers from the cache afterwards. The layer
    // loops ask for the same weights once per token, so without the cache each token would pay for
    // a full conversion.
    const Vec & get(const std::string & name) {
        auto it = cache.find(name);
        if (it != cache.end()) return it->second;
        ggml_tensor * t = ggml_get_tensor(ctx, name.c_str());
        EXPECT_NE(t, nullptr) << name;
        std::vector<float> f((size_t) ggml_nelements(t));
        // F32 data is copied as it stands, 4 bytes a value; other stored types go through the
        // type's own to_float, so the reference sees exactly the rounded weights that the file
        // holds.
        if (t->type == GGML_TYPE_F32) memcpy(f.data(), t->data, f.size() * 4);
        else ggml_get_type_traits(t->type)->to_float(t->data, f.data(), ggml_nelements(t));
        return cache[name] = Vec(f.begin(), f.end());
    }
};

// W stored [in, out]: y[o] = sum_i W[i + in * o] x[i] + b[o].
Vec lin(const Vec & W, const Vec * b, const Vec & x) {
    // The output width is not passed but follows from the sizes: 12 weights and an x of 4 values
    // give 3 outputs, and output 2 reads W[8..11]. The size of x must therefore be the tensor's
    // first dimension.
    const size_t in = x.size(), out = W.size() / in;
    Vec          y(out);
    for (size_t o = 0; o < out; o++) {
        // A null b means a projection without bias, as in the attention and feed-forward layers.
        double s = b ? (*b)[o] : 0.0;
        for (size_t i = 0; i < in; i++) s += W[i + in * o] * x[i];
        y[o] = s;
    }
    return y;
}

// RMS norm over the slice [off, off + n) of x, where n = 0 stands for the whole vector. The weight
// is indexed from 0 whatever off is, so one weight of head_dim values serves each head in turn.
// For x = {3, 4}, unit weights and a negligible eps, the mean square is 12.5, r is about 0.283 and
// the result about {0.85, 1.13}.
Vec rms(const Vec & x, const Vec & w, double eps, size_t off = 0, size_t n = 0) {
    if (!n) n = x.size();
    double ss = 0;
    for (size_t i = 0; i < n; i++) ss += x[off + i] * x[off + i];
    const double r = 1.0 / std::sqrt(ss / (double) n + eps);
    Vec          y(n);
    for (size_t i = 0; i < n; i++) y[i] = x[off + i] * r * w[i];
    return y;
}

// SiLU, the value times its sigmoid: 0 stays 0 and 1 becomes about 0.731.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Named intermediate values of one sample, laid out as the graph's tensors
// (token after token).
using Probes = std::map<std::string, Vec>;

// Puts rows end to end, which is the memory order of a ggml tensor whose first dimension is the
// row, so the result can be compared index by index with data read from a backend.
Vec rows_flat(const std::vector<Vec> & rows) {
    Vec v;
    for (const Vec & r : rows) v.insert(v.end(), r.begin(), r.end());
    return v;
}

// The whole network for one sample, without batching, padding or fused weights, so that it shares
// none of the graph's shortcuts. It is built as an aggregate from the file and a copy of the spec;
// the spec must be the one the file was written with, since the shapes are taken from it and not
// from the file.
struct RefDit {
    RefFile &   f;
    DitTestSpec s;
    // Not owned. While it is set, each forward call overwrites the entries of the previous sample,
    // so a test comparing several samples points it to a new map for each.
    Probes *    probes = nullptr;  // filled by forward when set

    // Replaces an earlier value of the same name. Callers must probe at the moment the value is
    // final for that name, since x, Q and K are changed in place later on.
    void probe(const std::string & name, const Vec & v) {
        if (probes) (*probes)[name] = v;
    }
    void probe(const std::string & name, const std::vector<Vec> & rows) {
        if (probes) (*probes)[name] = rows_flat(rows);
    }

    // Returns the time embedding and, through tproj, its projection to the six modulation rows
    // used by the layers. The suffix keeps the probes of the two embedders, _t and _r, apart.
    Vec temb_of(const char * prefix, const std::string & suffix, double t, Vec * tproj) {
        const std::string p(prefix);
        Vec               sin_emb(256);
        // 128 frequencies fall geometrically from 1 towards 1/10000: j = 0 gives 1 and j = 64
        // gives 0.01. The cosines fill the first half and the sines the second, an order that the
        // first linear layer's weights depend on.
        for (int j = 0; j < 128; j++) {
            const double freq = std::exp(-std::log(10000.0) * j / 128.0);
            // The scaling by 1000 is done in float before widening, so the reference starts from
            // the same rounded time as a graph fed with float. At a frequency of 1 a tiny
            // difference in t would otherwise be magnified a thousandfold in the angle.
            const double arg  = (double) (float) (1000.0f * (float) t) * freq;
            sin_emb[j]        = std::cos(arg);
            sin_emb[j + 128]  = std::sin(arg);
        }
        probe("sinusoidal" + suffix, sin_emb);
        Vec h = lin(f.get(p + ".linear_1.weight"), &f.get(p + ".linear_1.bias"), sin_emb);
        probe("temb_lin1" + suffix, h);
        for (double & v : h) v = silu(v);
        Vec temb = lin(f.get(p + ".linear_2.weight"), &f.get(p + ".linear_2.bias"), h);
        probe("temb" + suffix, temb);
        // The activation works on a copy, because the caller needs temb before SiLU: it is added,
        // as it is, to the output layer's shift and scale.
        Vec a = temb;
        for (double & v : a) v = silu(v);
        *tproj = lin(f.get(p + ".time_proj.weight"), &f.get(p + ".time_proj.bias"), a);
        return temb;
    }

    // Rotary position embedding, applied in place to each head. Value i is paired with value i +
    // D/2, not with its neighbour: for a head of 16 values, 0 turns with 8 and 1 with 9. Pair i
    // turns by pos * theta^(-2i/D), so pair 4 uses theta^-0.5, and position 0 changes nothing.
    void rope(Vec & x, int n_heads, int pos) {
        const int D = s.head_dim, half = D / 2;
        for (int hh = 0; hh < n_heads; hh++) {
            for (int i = 0; i < half; i++) {
                const double th = pos * std::pow((double) s.rope_theta, -2.0 * i / D);
                double &     a = x[hh * D + i], &b = x[hh * D + i + half];
                // Both old values are kept because a and b refer into x: once a is written, the
                // line for b would read the rotated value.
                const double a0 = a, b0 = b;
                a = a0 * std::cos(th) - b0 * std::sin(th);
                b = a0 * std::sin(th) + b0 * std::cos(th);
            }
        }
    }

    // Multi-head attention of queries q[i] over keys k[j] where allowed(i, j).
    std::vector<Vec> attention(const std::vector<Vec> & q, const std::vector<Vec> & k, const std::vector<Vec> & v,
                               const std::function<bool(int, int)> & allowed) {
        // Several query heads share one key and value head. With 4 query heads and 2 key heads,
        // group is 2, so heads 0 and 1 read key head 0 and heads 2 and 3 read key head 1. n_head
        // must be a multiple of n_kv_head.
        const int        D = s.head_dim, group = s.n_head / s.n_kv_head;
        std::vector<Vec> out(q.size(), Vec((size_t) s.n_head * D, 0.0));
        for (size_t i = 0; i < q.size(); i++) {
            for (int hh = 0; hh < s.n_head; hh++) {
                const int kvh = hh / group;
                // Minus infinity marks a pair that is not allowed. The two loops below test for it
                // and leave the pair out, both from the sum and from the output.
                Vec       score(k.size(), -INFINITY);
                double    mx = -INFINITY;
                for (size_t j = 0; j < k.size(); j++) {
                    if (!allowed((int) i, (int) j)) continue;
                    double d = 0;
                    for (int e = 0; e < D; e++) d += q[i][hh * D + e] * k[j][kvh * D + e];
                    score[j] = d / std::sqrt((double) D);
                    mx       = std::max(mx, score[j]);
                }
                double z = 0;
                // Subtracting the largest score before exp keeps the exponentials at 1 or below,
                // so large scores cannot overflow, and the softmax is unchanged by it. The largest
                // term is exactly 1, so z is at least 1 whenever some key is allowed; when none
                // is, the next loop skips each key and the output stays zero.
                for (size_t j = 0; j < k.size(); j++) z += std::isinf(score[j]) ? 0.0 : std::exp(score[j] - mx);
                for (size_t j = 0; j < k.size(); j++) {
                    if (std::isinf(score[j])) continue;
                    const double p = std::exp(score[j] - mx) / z;
                    for (int e = 0; e < D; e++) out[i][hh * D + e] += p * v[j][kvh * D + e];
                }
            }
        }
        return out;
    }

    // latents [T][in_channels], enc [enc_S][cond_width] -> velocity [T][out_channels].
    std::vector<Vec> forward(const std::vector<Vec> & lat, const std::vector<Vec> & enc, int cond_len, double t,
                             double t_r) {
        // A token covers P frames, so the frame count must be a multiple of the patch size: 16
        // frames in patches of 2 make 8 tokens.
        const int hid = s.hidden, P = s.patch_size, S = (int) lat.size() / P;
        Vec       tp_t, tp_r;
        Vec       temb   = temb_of("decoder.time_embed", "_t", t, &tp_t);
        // The second embedder sees the difference t - t_r, not t_r itself, and the subtraction is
        // done in float as the graph's inputs are floats. With equal times it embeds exactly 0.
        Vec       temb_r = temb_of("decoder.time_embed_r", "_r", (double) ((float) t - (float) t_r), &tp_r);
        Vec       tproj(tp_t.size());
        // From here on temb is the sum of both embeddings. The layers take their modulation from
        // tproj, and the output norm takes its own from temb.
        for (size_t i = 0; i < temb.size(); i++) temb[i] += temb_r[i];
        for (size_t i = 0; i < tproj.size(); i++) tproj[i] = tp_t[i] + tp_r[i];
        probe("temb", temb);
        probe("tproj", tproj);

        // Patch embedding straight from the stored convolution weight [P, C, hid].
        const Vec &      win = f.get("decoder.proj_in.1.weight");
        const Vec &      bin = f.get("decoder.proj_in.1.bias");
        std::vector<Vec> x(S, Vec(hid));
        // A convolution whose stride equals its kernel is one dot product per patch. The kernel
        // position runs fastest in the stored weight: with P = 2, frame k = 1 of channel c = 3 for
        // output 0 is at index 1 + 2 * 3 = 7. The loader rearranges this weight, so reading it in
        // stored order here checks that rearrangement too.
        for (int j = 0; j < S; j++) {
            for (int o = 0; o < hid; o++) {
                double acc = bin[o];
                for (int k = 0; k < P; k++) {
                    for (int c = 0; c < s.in_channels; c++) acc += win[k + P * (c + s.in_channels * o)] * lat[j * P + k][c];
                }
                x[j][o] = acc;
            }
        }
        probe("hidden_after_proj_in", x);
        std::vector<Vec> cond;
        // The condition is projected once, before the layers, and each layer's cross-attention
        // takes its keys and values from this same result.
        for (const Vec & e : enc) cond.push_back(lin(f.get("decoder.condition_embedder.weight"),
                                                     &f.get("decoder.condition_embedder.bias"), e));
        probe("enc_after_cond_emb", cond);

        for (int il = 0; il < s.n_layer; il++) {
            const std::string p = "decoder.layers." + std::to_string(il);
            const Vec &       tab = f.get(p + ".scale_shift_table");
            // Modulation value i of row which, the layer's learned table plus the time projection.
            // Rows 0, 1 and 2 are shift, scale and gate of the self-attention, rows 3, 4 and 5
            // those of the feed-forward. With hid = 64, mod(2, 5) reads index 133 of both vectors.
            auto              mod = [&](int which, int i) { return tab[which * hid + i] + tproj[which * hid + i]; };
            // Self-attention with modulation and gate.
            std::vector<Vec> Q(S), K(S), V(S), sa_in(S);
            for (int j = 0; j < S; j++) {
                Vec h = rms(x[j], f.get(p + ".self_attn_norm.weight"), s.rms_eps);
                // Scale is stored as a difference from 1, so a zero modulation leaves the
                // normalized token as it is.
                for (int i = 0; i < hid; i++) h[i] = h[i] * (1.0 + mod(1, i)) + mod(0, i);
                sa_in[j] = h;
                Q[j] = lin(f.get(p + ".self_attn.q_proj.weight"), nullptr, h);
                K[j] = lin(f.get(p + ".self_attn.k_proj.weight"), nullptr, h);
                V[j] = lin(f.get(p + ".self_attn.v_proj.weight"), nullptr, h);
                // Each head is normalized on its own, with the same head_dim weights. A norm over
                // the whole of Q[j] would mix the magnitudes of the heads.
                for (int hh = 0; hh < s.n_head; hh++) {
                    Vec n = rms(Q[j], f.get(p + ".self_attn.q_norm.weight"), s.rms_eps, hh * s.head_dim, s.head_dim);
                    std::copy(n.begin(), n.end(), Q[j].begin() + hh * s.head_dim);
                }
                for (int hh = 0; hh < s.n_kv_head; hh++) {
                    Vec n = rms(K[j], f.get(p + ".self_attn.k_norm.weight"), s.rms_eps, hh * s.head_dim, s.head_dim);
                    std::copy(n.begin(), n.end(), K[j].begin() + hh * s.head_dim);
                }
                // The rotation comes after the head norm. The norm's weight differs from value to
                // value, so exchanging the two steps would give other queries and keys.
                rope(Q[j], s.n_head, j);
                rope(K[j], s.n_kv_head, j);
            }
            const int  W    = s.sliding_window;
            // Odd layers attend to the whole sequence, even layers within the sliding window. The
            // window applies only when it is positive and smaller than the token count: with W = 2
            // and 8 tokens, token 4 sees tokens 2 to 6; with W = 64 and 4 tokens, each token sees
            // all four.
            const bool full = il & 1;
            auto       sa   = attention(Q, K, V, [&](int i, int j) {
                return full || !(W > 0 && W < S) || std::abs(i - j) <= W;
            });
            std::vector<Vec> sa_out(S);
            // The residual is added in a loop of its own, after attention has run for the whole
            // sequence. The gate scales the projected output and not the residual, so a gate of 0
            // passes x through.
            for (int j = 0; j < S; j++) {
                sa_out[j] = lin(f.get(p + ".self_attn.o_proj.weight"), nullptr, sa[j]);
                for (int i = 0; i < hid; i++) x[j][i] += sa_out[j][i] * mod(2, i);
            }
            // The values are taken here, where x holds the self-attention's result and not yet the
            // cross-attention's. Q and K are already normalized and rotated at this point, and
            // sa_in is the input after modulation.
            if (il == 0) {
                probe("layer0_sa_input", sa_in);
                probe("layer0_q_after_rope", Q);
                probe("layer0_k_after_rope", K);
                probe("layer0_attn_out", sa);
                probe("layer0_sa_output", sa_out);
                probe("layer0_after_self_attn", x);
            }
            // Cross-attention, no modulation.
            std::vector<Vec> CQ(S), CK(enc.size()), CV(enc.size());
            // The queries come from x as self-attention left it. They are normalized per head but
            // not rotated, and neither are the condition's keys, so the order of the condition
            // rows carries no position here.
            for (int j = 0; j < S; j++) {
                Vec h = rms(x[j], f.get(p + ".cross_attn_norm.weight"), s.rms_eps);
                CQ[j] = lin(f.get(p + ".cross_attn.q_proj.weight"), nullptr, h);
                for (int hh = 0; hh < s.n_head; hh++) {
                    Vec n = rms(CQ[j], f.get(p + ".cross_attn.q_norm.weight"), s.rms_eps, hh * s.head_dim, s.head_dim);
                    std::copy(n.begin(), n.end(), CQ[j].begin() + hh * s.head_dim);
                }
            }
            for (size_t e = 0; e < enc.size(); e++) {
                CK[e] = lin(f.get(p + ".cross_attn.k_proj.weight"), nullptr, cond[e]);
                CV[e] = lin(f.get(p + ".cross_attn.v_proj.weight"), nullptr, cond[e]);
                for (int hh = 0; hh < s.n_kv_head; hh++) {
                    Vec n = rms(CK[e], f.get(p + ".cross_attn.k_norm.weight"), s.rms_eps, hh * s.head_dim, s.head_dim);
                    std::copy(n.begin(), n.end(), CK[e].begin() + hh * s.head_dim);
                }
            }
            // The mask depends on the condition row alone: rows at or past cond_len are padding
            // for each query. With 5 rows and cond_len 3, rows 3 and 4 take no part.
            auto ca = attention(CQ, CK, CV, [&](int, int j) { return j < cond_len; });
            for (int j = 0; j < S; j++) {
                Vec o = lin(f.get(p + ".cross_attn.o_proj.weight"), nullptr, ca[j]);
                for (int i = 0; i < hid; i++) x[j][i] += o[i];
            }
            if (il == 0) probe("layer0_after_cross_attn", x);
            // Gated SwiGLU.
            for (int j = 0; j < S; j++) {
                Vec h = rms(x[j], f.get(p + ".mlp_norm.weight"), s.rms_eps);
                // Rows 3, 4 and 5 are used here in the same roles as 0, 1 and 2 above: shift,
                // scale, then the gate on the residual.
                for (int i = 0; i < hid; i++) h[i] = h[i] * (1.0 + mod(4, i)) + mod(3, i);
                Vec g = lin(f.get(p + ".mlp.gate_proj.weight"), nullptr, h);
                Vec u = lin(f.get(p + ".mlp.up_proj.weight"), nullptr, h);
                // The SiLU goes on the gate half and not on up. Exchanging the two would still
                // give the right shapes but another network, which matters where the loader fuses
                // gate and up into one tensor.
                for (size_t i = 0; i < g.size(); i++) g[i] = silu(g[i]) * u[i];
                Vec d = lin(f.get(p + ".mlp.down_proj.weight"), nullptr, g);
                for (int i = 0; i < hid; i++) x[j][i] += d[i] * mod(5, i);
            }
            // Layers 0, 6, 12 and so on are probed, and the last one. With 8 layers that gives 0,
            // 6 and 7, the names NamedProbesAndShapes asks for.
            if (il % 6 == 0 || il == s.n_layer - 1) probe("hidden_after_layer" + std::to_string(il), x);
        }
        // The output table has two rows, shift first and scale second. The summed temb is added to
        // both, in place of the separate slices of tproj that a layer uses.
        const Vec &      tab  = f.get("decoder.scale_shift_table");
        const Vec &      wout = f.get("decoder.proj_out.1.weight");
        const Vec &      bout = f.get("decoder.proj_out.1.bias");
        std::vector<Vec> vel(lat.size(), Vec(s.out_channels));
        for (int j = 0; j < S; j++) {
            Vec y = rms(x[j], f.get("decoder.norm_out.weight"), s.rms_eps);
            for (int i = 0; i < hid; i++) y[i] = y[i] * (1.0 + tab[hid + i] + temb[i]) + tab[i] + temb[i];
            // The inverse of the patch embedding: each token gives P frames, and kernel position k
            // selects the frame within the patch. Token 3 with P = 2 writes frames 6 and 7. The
            // stride equals the kernel, so patches do not overlap and a plain assignment is
            // enough.
            for (int k = 0; k < P; k++) {
                for (int c = 0; c < s.out_channels; c++) {
                    double acc = bout[c];
                    for (int o = 0; o < hid; o++) acc += wout[k + P * (c + s.out_channels * o)] * y[o];
                    vel[j * P + k][c] = acc;
                }
            }
        }
        return vel;
    }
};

// ---------------------------------------------------------------------------

std::string write_model(const DitTestSpec & s, const char * name, uint64_t seed = 7) {
    // The seed has a default, so two calls with the same spec and name, such as those for
    // dit-batch.gguf, ask for the same weights. A different spec needs a name of its own.
    TestModel * tm = tm_new(seed);
    tm_dit(tm, s);
    std::string path = tm_cached(tm, name);
    tm_free(tm);
    return path;
}

// A batch as the graph takes it. The two times are single values shared by the batch, while
// cond_len has one entry per sample.
struct Inputs {
    int                            T, enc_S, N;
    std::vector<float>             latents;  // [N][T][in]
    std::vector<float>             enc;      // [N][enc_S][cw]
    std::vector<int>               cond_len;
    float                          t, t_r;
};

Inputs make_inputs(const DitTestSpec & s, int T, int enc_S, int N, uint32_t seed) {
    // Both times start out equal, which feeds 0 to the second embedder. A test that wants it to do
    // real work sets t_r itself.
    Inputs in{ T, enc_S, N, {}, {}, {}, 0.7f, 0.7f };
    uint32_t st = seed;
    // A small linear congruential generator in wrapping 32-bit arithmetic, so the inputs are the
    // same on each platform. The low 8 bits are dropped and the other 24 scaled to [-1, 1).
    // Latents and condition draw from one stream, so changing T also changes the condition values.
    auto     rnd = [&] {
        st = st * 1664525u + 1013904223u;
        return ((st >> 8) / 16777216.0f) * 2.0f - 1.0f;
    };
    in.latents.resize((size_t) N * T * s.in_channels);
    for (float & v : in.latents) v = rnd();
    in.enc.resize((size_t) N * enc_S * s.cond_width);
    for (float & v : in.enc) v = rnd();
    // Later samples get shorter conditions, so that a batch exercises the mask: 5 rows and 2
    // samples give lengths 5 and 3. At least one row stays, so the cross-attention has a key to
    // attend to.
    for (int n = 0; n < N; n++) in.cond_len.push_back(std::max(1, enc_S - 2 * n));
    return in;
}

// Runs the ggml graph on the model's scheduler; answers the velocity and the
// named probes asked for.
std::vector<float> run_graph(DitModel * m, const Inputs & in, std::map<std::string, std::vector<float>> * probes = nullptr) {
    const DitConfig & c      = m->config;
    const int         S      = in.T / c.patch_size;
    // The context is created with no_alloc set, so it holds tensor records and the graph but no
    // tensor data; the size follows from the graph's node limit and not from the input's size.
    size_t            mem    = ggml_tensor_overhead() * DIT_GRAPH_NODES + ggml_graph_overhead_custom(DIT_GRAPH_NODES, false);
    ggml_context *    ctx    = ggml_init({ mem, nullptr, true });
    DitGraph          g;
    EXPECT_TRUE(dit_build_graph(ctx, m, in.T, in.enc_S, in.N, &g));
    // The same scheduler serves several runs on one model, so the assignments of the previous
    // graph must be cleared before the next is allocated. Input tensors have no memory until that
    // allocation, which is why the uploads follow it.
    ggml_backend_sched_reset(m->sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(m->sched, g.graph));
    ggml_backend_tensor_set(g.latents, in.latents.data(), 0, in.latents.size() * 4);
    ggml_backend_tensor_set(g.enc_hidden, in.enc.data(), 0, in.enc.size() * 4);
    ggml_backend_tensor_set(g.t, &in.t, 0, 4);
    ggml_backend_tensor_set(g.t_r, &in.t_r, 0, 4);
    // Positions restart at 0 for each sample: two samples of 3 tokens give 0 1 2 0 1 2. RefDit
    // uses the token index within the sample in the same way.
    std::vector<int32_t> pos((size_t) in.N * S);
    for (int n = 0; n < in.N; n++)
        for (int j = 0; j < S; j++) pos[(size_t) n * S + j] = j;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    // The masks are F16, hence the 2 bytes per value in the uploads. The self-attention mask has S
    // * S values per sample, the cross-attention mask enc_S * S.
    std::vector<ggml_fp16_t> sa((size_t) S * S * in.N), ca((size_t) in.enc_S * S * in.N);
    dit_fill_sa_mask(sa.data(), S, in.N, c.sliding_window);
    dit_fill_ca_mask(ca.data(), in.enc_S, S, in.cond_len.data(), in.N);
    ggml_backend_tensor_set(g.sa_mask, sa.data(), 0, sa.size() * 2);
    ggml_backend_tensor_set(g.ca_mask, ca.data(), 0, ca.size() * 2);
    EXPECT_EQ(ggml_backend_sched_graph_compute(m->sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> vel((size_t) ggml_nelements(g.velocity));
    ggml_backend_tensor_get(g.velocity, vel.data(), 0, vel.size() * 4);
    // The keys of the map are the request and the values the answer. This has to happen before
    // ggml_free, because the graph and its tensor records live in ctx.
    if (probes) {
        for (auto & kv : *probes) {
            ggml_tensor * t = ggml_graph_get_tensor(g.graph, kv.first.c_str());
            EXPECT_NE(t, nullptr) << kv.first;
            // A name the graph lacks leaves its vector empty, so the remaining probes are still
            // read and the caller's size check reports the name again.
            if (!t) continue;
            kv.second.resize((size_t) ggml_nelements(t));
            ggml_backend_tensor_get(t, kv.second.data(), 0, kv.second.size() * 4);
        }
    }
    ggml_free(ctx);
    return vel;
}

// Largest error relative to the reference's largest magnitude.
double rel_err(const std::vector<float> & got, const std::vector<double> & want) {
    // A maximum over a maximum, not a ratio per element, so values near zero do not blow it up:
    // got {1.01, -2} against {1, -2} gives 0.01 / 2 = 0.005. The floor in the divisor avoids a
    // division by zero for an all-zero reference, where even a tiny error then counts as large.
    double err = 0, mag = 0;
    for (size_t i = 0; i < want.size(); i++) {
        err = std::max(err, std::fabs(got[i] - want[i]));
        mag = std::max(mag, std::fabs(want[i]));
    }
    return err / std::max(mag, 1e-12);
}

std::string lines_of(const std::function<void()> & fn) {
    // gtest allows one stderr capture at a time, so fn must not start another. An ASSERT inside fn
    // returns from fn alone, so the capture is still ended; the calling test goes on after such a
    // failure.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Sample n of the inputs through the reference: its velocity, frame after frame.
Vec ref_sample(RefDit & ref, const Inputs & in, int n) {
    const DitTestSpec & s = ref.s;
    // Cuts one sample out of the flat batch: frame j of sample n starts at (n * T + j) *
    // in_channels. With T = 8, frame 2 of sample 1 is row 10. Condition rows past cond_len are
    // passed along as well, and forward leaves them out through its mask.
    std::vector<Vec>    lat(in.T, Vec(s.in_channels)), enc(in.enc_S, Vec(s.cond_width));
    for (int j = 0; j < in.T; j++)
        for (int ch = 0; ch < s.in_channels; ch++) lat[j][ch] = in.latents[((size_t) n * in.T + j) * s.in_channels + ch];
    for (int e = 0; e < in.enc_S; e++)
        for (int ch = 0; ch < s.cond_width; ch++) enc[e][ch] = in.enc[((size_t) n * in.enc_S + e) * s.cond_width + ch];
    return rows_flat(ref.forward(lat, enc, in.cond_len[n], in.t, in.t_r));
}

// Sample n's part of a tensor laid out sample after sample.
std::vector<float> sample_of(const std::vector<float> & v, int n, int N) {
    // The length must be a multiple of N: 16 values for 2 samples give sample 1 the range [8, 16).
    const size_t k = v.size() / N;
    return std::vector<float>(v.begin() + (ptrdiff_t) (n * k), v.begin() + (ptrdiff_t) ((n + 1) * k));
}

// Largest rel_err over the samples of a batched velocity.
double worst_err(const std::vector<float> & vel, const std::vector<Vec> & want) {
    // The batch size is taken from want, so it needs one reference vector per sample. Each sample
    // is scaled by its own largest value, so a small sample cannot hide its error behind a larger
    // one.
    double worst = 0;
    for (size_t n = 0; n < want.size(); n++) {
        std::vector<float> got = sample_of(vel, (int) n, (int) want.size());
        EXPECT_EQ(got.size(), want[n].size());
        worst = std::max(worst, rel_err(got, want[n]));
    }
    return worst;
}

// F16 weights, activations rounded to F16 for the products, F32 accumulation.
// Flash attention also rounds K and V to F16 and keeps its softmax in F32; it
// is held to the same bound.
constexpr double k_tol = k_tol_dit_max;
// Tests loop over both settings of use_fa, since the explicit and the flash attention path build
// different graphs for the same network.
constexpr bool   k_fa_paths[] = { false, true };

}  // namespace

// The main comparison, over patch sizes 1, 2 and 3 and windows below and above the token count.
// The default times are replaced by another equal pair, so the second embedder sees 0 here;
// FusionReportsAndStoredTypes covers unequal times.
TEST(Dit, VelocityMatchesReferenceForPatchSizesAndWindows) {
    struct Case {
        // T counts frames and must divide by the patch size. In tokens the rows are 12, 8, 4, 150
        // and 110 long, so the window of 64 in the third row exceeds its 4 tokens and leaves each
        // layer with full attention.
        const char * name;
        int          patch, window, T, N;
    } cases[] = {
        { "patch1_window_small", 1, 3, 12, 1 },
        { "patch2_window_small_batch2", 2, 2, 16, 2 },
        { "patch3_window_wide", 3, 64, 12, 1 },
        // long enough that the window's band is computed alone, in blocks
        // of which the last is padded
        { "patch1_window_banded", 1, 4, 150, 1 },
        { "patch2_window_banded_batch2", 2, 3, 220, 2 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        DitTestSpec s;
        s.patch_size     = c.patch;
        s.sliding_window = c.window;
        std::string path = write_model(s, (std::string("dit-ref-") + c.name + ".gguf").c_str());
        DitModel *  m    = new DitModel();
        ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
        Inputs in = make_inputs(s, c.T, 5, c.N, 11);
        in.t      = 0.6f;
        in.t_r    = 0.6f;

        RefFile          ref_file(path);
        RefDit           ref{ ref_file, s };
        std::vector<Vec> want;
        // The reference is slow and does not depend on the attention path, so it is computed once
        // per case and used for both settings of use_fa.
        for (int n = 0; n < c.N; n++) want.push_back(ref_sample(ref, in, n));
        for (bool fa : k_fa_paths) {
            m->use_fa = fa;
            EXPECT_LT(worst_err(run_graph(m, in), want), k_tol) << "use_fa=" << fa;
        }
        dit_free(m);
        delete m;
    }
}

TEST(Dit, MaskedConditionRowsAndBatchIndependence) {
    DitTestSpec s;
    std::string path = write_model(s, "dit-batch.gguf");
    DitModel *  m    = new DitModel();
    ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
    Inputs two = make_inputs(s, 8, 6, 2, 3);
    // Sample 0 has two padded rows and sample 1 none, so the two cannot share one mask row by
    // accident.
    two.cond_len = { 4, 6 };
    std::vector<float> v2 = run_graph(m, two);

    // Sample 0 alone gives the same velocity.
    Inputs one   = two;
    one.N        = 1;
    // Samples lie one after the other, so cutting the vectors in half keeps exactly sample 0. T
    // and enc_S stay as they are; only the batch size shrinks.
    one.latents.resize(one.latents.size() / 2);
    one.enc.resize(one.enc.size() / 2);
    one.cond_len = { 4 };
    std::vector<float> v1 = run_graph(m, one);
    // The batched result serves as the reference here. A tolerance is used rather than equality,
    // as another batch size may lead to other shapes and another order of sums.
    EXPECT_LT(rel_err(v1, std::vector<double>(v2.begin(), v2.begin() + (ptrdiff_t) v1.size())), k_tol);

    // Rows past the sample's length do not matter.
    for (size_t i = 4 * s.cond_width; i < one.enc.size(); i++) one.enc[i] = 100.0f;
    // Exact equality is asked for, because the shape and the graph are the same as in the previous
    // run. The 100.0 written into rows 4 and 5 is far outside the usual range of [-1, 1), so even
    // a small leak through the mask would show.
    std::vector<float> v1b = run_graph(m, one);
    EXPECT_EQ(v1, v1b);
    dit_free(m);
    delete m;
}

// Every named intermediate agrees with the reference's value, sample by
// sample, within the velocity's tolerance.
TEST(Dit, NamedProbesAndShapes) {
    DitTestSpec s;
    // Eight layers are needed for the probes of layers 6 and 7; the kind of attention alternates
    // by the parity of the index, beginning with a windowed layer.
    s.n_layer = 8;
    std::string path = write_model(s, "dit-8layers.gguf");
    DitModel *  m    = new DitModel();
    ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
    for (int i = 0; i < 8; i++) EXPECT_EQ(m->layers[i].full_attention, i & 1);
    // One value for the whole batch, and one slice per sample.
    const char * batch_wide[] = { "sinusoidal_t", "sinusoidal_r", "temb_lin1_t", "temb_lin1_r", "temb_t",
                                  "temb_r",       "temb",         "tproj" };
    // These carry one slice per sample, so their size is N times the reference's; the names above
    // depend on the time alone and have no batch dimension.
    const char * per_sample[] = { "hidden_after_proj_in",   "enc_after_cond_emb",      "layer0_sa_input",
                                  "layer0_q_after_rope",    "layer0_k_after_rope",     "layer0_attn_out",
                                  "layer0_sa_output",       "layer0_after_self_attn",  "layer0_after_cross_attn",
                                  "hidden_after_layer0",    "hidden_after_layer6",     "hidden_after_layer7" };
    std::map<std::string, std::vector<float>> probes;
    // Indexing a std::map inserts an empty vector, and that insertion is how a probe is requested
    // from run_graph.
    for (const char * n : batch_wide) probes[n];
    for (const char * n : per_sample) probes[n];
    probes["proj_in_input"];
    const int N  = 2;
    Inputs    in = make_inputs(s, 8, 3, N, 5);
    in.t = in.t_r = 0.25f;
    std::vector<float> vel = run_graph(m, in, &probes);
    EXPECT_EQ(vel.size(), (size_t) 8 * s.out_channels * N);
    // t_r = t: the second embedding is that of time 0: cos 1, sin 0.
    const std::vector<float> & r = probes["sinusoidal_r"];
    // The size is asserted before the loop, since the loop indexes up to 255.
    ASSERT_EQ(r.size(), 256u);
    for (int j = 0; j < 128; j++) {
        EXPECT_FLOAT_EQ(r[j], 1.0f);
        EXPECT_FLOAT_EQ(r[128 + j], 0.0f);
    }
    // The patch projection's input must be the latents value for value, so this is compared
    // exactly and without the reference.
    EXPECT_EQ(probes["proj_in_input"], in.latents);
    // 8 frames in patches of 2 are 4 tokens per sample, hence hidden * 4 * N values.
    EXPECT_EQ(probes["hidden_after_proj_in"].size(), (size_t) s.hidden * 4 * N);

    RefFile ref_file(path);
    RefDit  ref{ ref_file, s };
    for (int n = 0; n < N; n++) {
        SCOPED_TRACE("sample " + std::to_string(n));
        Probes want;
        // The map is local to the loop body, so the pointer must be set again in each round before
        // ref_sample runs; the one from the previous round refers to a destroyed map.
        ref.probes = &want;
        Vec v      = ref_sample(ref, in, n);
        EXPECT_LT(rel_err(sample_of(vel, n, N), v), k_tol);
        for (const char * name : per_sample) {
            const std::vector<float> & got = probes[name];
            ASSERT_EQ(got.size(), want[name].size() * N) << name;
            EXPECT_LT(rel_err(sample_of(got, n, N), want[name]), k_tol) << name;
        }
        for (const char * name : batch_wide) {
            ASSERT_EQ(probes[name].size(), want[name].size()) << name;
            EXPECT_LT(rel_err(probes[name], want[name]), k_tol) << name;
        }
    }
    dit_free(m);
    delete m;
}

// Each wiring the loader picks from the stored types reports itself once and
// computes the same network: the split offsets and the separate products matter.
TEST(Dit, FusionReportsAndStoredTypes) {
    struct Case {
        const char * name;
        const char * file;
        // The stored types that decide the wiring. GGML_TYPE_COUNT gives a tensor no type of its
        // own, and the first row, with it throughout, expects everything fused. An F32
        // self-attention V still lets Q and K fuse, and an F32 cross-attention Q leaves K and V
        // fused. An F32 K splits both blocks completely, since Q and V alone are not a form the
        // layers have.
        ggml_type    k, sa_v, ca_q, up;
        const char * lines[3];
        const char * wiring;
    } cases[] = {
        { "all fused", "a", GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_COUNT,
          { "[DiT] Self-attn: Q+K+V fused\n", "[DiT] Cross-attn: Q+K+V fused\n", "[DiT] MLP: gate+up fused\n" },
          "qkv qkv gate_up" },
        { "v and up apart", "b", GGML_TYPE_COUNT, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32,
          { "[DiT] Self-attn: Q+K fused, V separate\n", "[DiT] Cross-attn: Q separate, K+V fused\n",
            "[DiT] MLP: gate+up separate (types differ)\n" },
          "qk,v q,kv gate,up" },
        { "k apart", "c", GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_COUNT,
          { "[DiT] Self-attn: all separate (3 types differ)\n", "[DiT] Cross-attn: all separate\n",
            "[DiT] MLP: gate+up fused\n" },
          "q,k,v q,k,v gate_up" },
    };
    // Which allowed form each block of a layer holds; "?" for any other mix.
    auto wiring = [](const DitLayer & L) {
        // Each form also requires the fields of the other forms to be null, so a layer that kept
        // both a fused tensor and its separate parts would show as "?" and fail.
        std::string sa = (L.sa_qkv && !L.sa_qk && !L.sa_q && !L.sa_k && !L.sa_v)   ? "qkv"
                         : (!L.sa_qkv && L.sa_qk && !L.sa_q && !L.sa_k && L.sa_v)  ? "qk,v"
                         : (!L.sa_qkv && !L.sa_qk && L.sa_q && L.sa_k && L.sa_v)   ? "q,k,v"
                                                                                   : "?";
        std::string ca = (L.ca_qkv && !L.ca_q && !L.ca_kv && !L.ca_k && !L.ca_v)   ? "qkv"
                         : (!L.ca_qkv && L.ca_q && L.ca_kv && !L.ca_k && !L.ca_v)  ? "q,kv"
                         : (!L.ca_qkv && L.ca_q && !L.ca_kv && L.ca_k && L.ca_v)   ? "q,k,v"
                                                                                   : "?";
        std::string mlp = (L.gate_up && !L.gate && !L.up) ? "gate_up" : (!L.gate_up && L.gate && L.up) ? "gate,up" : "?";
        return sa + " " + ca + " " + mlp;
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        DitTestSpec s;
        s.k_type    = c.k;
        s.sa_v_type = c.sa_v;
        s.ca_q_type = c.ca_q;
        s.up_type   = c.up;
        std::string path = write_model(s, (std::string("dit-fusion-") + c.file + ".gguf").c_str());
        DitModel *  m    = new DitModel();
        // The ASSERT sits in a lambda, so a failed load ends the lambda and not the test.
        std::string out  = lines_of([&] { ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f)); });
        for (const char * l : c.lines) {
            EXPECT_NE(out.find(l), std::string::npos) << out;
            // Reported once per load, not per layer.
            EXPECT_EQ(out.find(l), out.rfind(l));
        }
        EXPECT_NE(out.find("[Load] null_condition_emb found (CFG available)\n"), std::string::npos);
        // The numbers are those of the default spec: 4 query heads over 2 key heads, 16 values
        // each, and 4 * 16 = 64 is the hidden size.
        EXPECT_NE(out.find("[Load] DiT: 3 layers, H=64, Nh=4/2, D=16\n"), std::string::npos) << out;
        // The log lines appear once per load, so they cannot show a layer that was wired
        // differently; this checks each layer's tensors.
        for (int i = 0; i < s.n_layer; i++) EXPECT_EQ(wiring(m->layers[i]), c.wiring) << "layer " << i;

        Inputs in = make_inputs(s, 12, 5, 2, 13);
        // With t at 0.7 the second embedder gets a difference of about 0.3, so an error in the use
        // of t_r shows here, where equal times would hide it.
        in.t_r    = 0.4f;
        RefFile          ref_file(path);
        RefDit           ref{ ref_file, s };
        std::vector<Vec> want = { ref_sample(ref, in, 0), ref_sample(ref, in, 1) };
        for (bool fa : k_fa_paths) {
            m->use_fa = fa;
            EXPECT_LT(worst_err(run_graph(m, in), want), k_tol) << "use_fa=" << fa;
        }
        dit_free(m);
        delete m;
    }
}

// The model's own kernel products against ggml's product of the same BF16 or
// F16 weights and F32 activations: both round the activations to the weights'
// type and sum in F32, so only the order of the sums may differ. Tails of
// every tile edge, batched and strided activations and a weight that is a
// view of rows.
TEST(Dit, KernelProductsMatchGgml) {
    DitTestSpec s;
    s.weight_type    = GGML_TYPE_BF16;
    std::string path = write_model(s, "dit-bf16.gguf");
    DitModel *  m    = new DitModel();
    ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
    // own_kernels is set by the load when the CPU backend offers the needed operation. GTEST_SKIP
    // returns from the test, so the model is released before it.
    if (!m->own_kernels) {
        dit_free(m);
        delete m;
        GTEST_SKIP() << "the CPU backend has no BF16 dot: ggml computes every product";
    }
    struct Case {
        const char * name;
        ggml_type    type;
        // K is the length of a row, N the number of weight rows (the output width), rows the
        // number of activation rows in each batch.
        int          K, N, rows, batch;
        int          row0;        // the weight is rows [row0, row0 + N) of a larger one
        int          x_pad;       // floats between activation rows
        // The last row is false for another reason: its rows number 14 as in one_tile, but a K of
        // 45 is odd, which the BF16 kernel does not take. The F16 row with the same K of 45 is
        // expected to use the kernel.
        bool         kernel;      // false: too few rows, ggml's product
    } cases[] = {
        { "one_tile", GGML_TYPE_BF16, 64, 32, 14, 1, 0, 0, true },
        { "tails_of_every_edge", GGML_TYPE_BF16, 46, 45, 31, 1, 0, 0, true },
        { "wide_reduction", GGML_TYPE_BF16, 518, 40, 20, 1, 0, 0, true },
        { "batched", GGML_TYPE_BF16, 64, 64, 15, 2, 0, 0, true },
        { "weight_row_view", GGML_TYPE_BF16, 64, 64, 16, 1, 32, 0, true },
        { "strided_rows", GGML_TYPE_BF16, 48, 33, 29, 1, 0, 8, true },
        { "below_a_block", GGML_TYPE_BF16, 64, 32, 5, 1, 0, 0, false },
        { "f16_tails_of_every_edge", GGML_TYPE_F16, 45, 45, 31, 1, 0, 0, true },
        { "f16_weight_row_view", GGML_TYPE_F16, 64, 64, 16, 2, 32, 8, true },
        { "odd_width_bf16", GGML_TYPE_BF16, 45, 32, 14, 1, 0, 0, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const size_t   mem = ggml_tensor_overhead() * 16 + ggml_graph_overhead();
        ggml_context * wctx = ggml_init({ mem, nullptr, true });
        ggml_tensor *  w_all = ggml_new_tensor_2d(wctx, c.type, c.K, c.row0 + c.N);
        ggml_tensor *  x_all = ggml_new_tensor_3d(wctx, GGML_TYPE_F32, c.K + c.x_pad, c.rows, c.batch);
        // Weights and activations get a buffer of their own, apart from the graph's allocation, so
        // they can be filled before the graph exists and are not overwritten while it runs.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, m->pair.cpu);
        ASSERT_NE(buf, nullptr);
        std::vector<float>    wf((size_t) ggml_nelements(w_all)), xv((size_t) ggml_nelements(x_all));
        // BF16 and F16 are both 16 bits wide, so one buffer serves either; the conversion below
        // decides what the bits mean.
        std::vector<uint16_t> wv(wf.size());
        // Repeatable values from -1 to 1 in steps of 0.001: index 1 gives 2654435761 % 2001 = 1207
        // and so 0.207.
        for (size_t i = 0; i < wf.size(); i++) wf[i] = (float) ((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
        for (size_t i = 0; i < xv.size(); i++) xv[i] = (float) ((i * 40503u) % 2001) / 1000.0f - 1.0f;
        if (c.type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(wf.data(), (ggml_fp16_t *) wv.data(), (int64_t) wf.size());
        else ggml_fp32_to_bf16_row(wf.data(), (ggml_bf16_t *) wv.data(), (int64_t) wf.size());
        ggml_backend_tensor_set(w_all, wv.data(), 0, wv.size() * sizeof(uint16_t));
        ggml_backend_tensor_set(x_all, xv.data(), 0, xv.size() * sizeof(float));

        ggml_context * ctx = ggml_init({ mem * 4, nullptr, true });
        // A view that starts row0 rows into the larger weight. For K = 64 and row0 = 32 a row is
        // 128 bytes, so the view begins at byte 4096; a kernel that took the parent's start would
        // read the wrong rows.
        ggml_tensor *  w   = ggml_view_2d(ctx, w_all, c.K, c.N, w_all->nb[1], (size_t) c.row0 * w_all->nb[1]);
        // The view keeps the parent's strides. With K = 48 and a pad of 8, rows are 56 floats or
        // 224 bytes apart, and the 8 floats between them hold nonzero values that would spoil the
        // sums if read.
        ggml_tensor *  x   = ggml_view_3d(ctx, x_all, c.K, c.rows, c.batch, x_all->nb[1], x_all->nb[2], 0);
        ggml_tensor *  ours = dit_product(ctx, m, w, x), *theirs = ggml_mul_mat(ctx, w, x);
        // Checks which way the product was taken. Without it, a silent return to ggml's product
        // would compare ggml with itself and pass.
        EXPECT_EQ(dit_is_product(ours), c.kernel);
        ASSERT_EQ(ggml_nelements(ours), ggml_nelements(theirs));
        EXPECT_EQ(ours->ne[1], c.rows);
        EXPECT_EQ(ours->ne[2], c.batch);
        // Both products go into one graph and read the same tensors, so a difference can come from
        // the computation alone.
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, theirs);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m->pair.cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
        ASSERT_EQ(ggml_backend_graph_compute(m->pair.cpu, g), GGML_STATUS_SUCCESS);
        std::vector<float> a((size_t) ggml_nelements(ours)), b(a.size());
        ggml_backend_tensor_get(ours, a.data(), 0, a.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, b.data(), 0, b.size() * sizeof(float));
        // The error is the root of the summed squares relative to that of ggml's result, so one
        // larger deviation counts by its share. The sums run in double, as do the squares.
        double err = 0, mag = 0;
        for (size_t i = 0; i < a.size(); i++) {
            err += (a[i] - b[i]) * (double) (a[i] - b[i]);
            mag += b[i] * (double) b[i];
        }
        EXPECT_LT(std::sqrt(err / mag), k_tol_f32);
        // The allocator and the graph's context go first, as the views in ctx refer to the tensors
        // in wctx and their buffer.
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
        ggml_backend_buffer_free(buf);
        ggml_free(wctx);
    }
    dit_free(m);
    delete m;
}

// The attention's F32 products against ggml's: a broadcast over query heads,
// tails of every tile edge, and the band's overlapping views of one tensor.
TEST(Dit, AttentionProductsMatchGgml) {
    DitTestSpec s;
    // The weights play no part in this test; the model is loaded for its CPU backend and its
    // own_kernels flag.
    std::string path = write_model(s, "dit-batch.gguf");
    DitModel *  m    = new DitModel();
    ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
    if (!m->own_kernels) {
        dit_free(m);
        delete m;
        GTEST_SKIP() << "the CPU backend has no BF16 dot: ggml computes every product";
    }
    struct Case {
        const char * name;
        // a has a2 batches of N rows, b has b2 * b3 batches of M rows. b2 must be a multiple of
        // a2, since the batches of a are repeated over those of b, as ggml_mul_mat requires too.
        int          K, N, M, a2, b2, b3;
        int          shift;  // > 0: a's batches are views `shift` rows apart in one tensor
    } cases[] = {
        { "heads_share_keys", 16, 40, 30, 2, 4, 1, 0 },
        { "tails", 37, 33, 15, 1, 3, 2, 0 },
        { "overlapping_blocks", 16, 48, 16, 3, 6, 1, 16 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const size_t   mem     = ggml_tensor_overhead() * 16 + ggml_graph_overhead();
        ggml_context * dctx    = ggml_init({ mem, nullptr, true });
        // Overlapping views need fewer rows than separate ones: for shift 16, 3 batches and N = 48
        // the tensor has 16 * 2 + 48 = 80 rows, where separate batches would take 144.
        const int64_t  a_rows  = c.shift ? (int64_t) c.shift * (c.a2 - 1) + c.N : (int64_t) c.N * c.a2;
        ggml_tensor *  a_all   = ggml_new_tensor_2d(dctx, GGML_TYPE_F32, c.K, a_rows);
        ggml_tensor *  b_t     = ggml_new_tensor_4d(dctx, GGML_TYPE_F32, c.K, c.M, c.b2, c.b3);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(dctx, m->pair.cpu);
        ASSERT_NE(buf, nullptr);
        for (ggml_tensor * t : { a_all, b_t }) {
            std::vector<float> v((size_t) ggml_nelements(t));
            // The row count shifts the sequence, so that a and b do not start with the same
            // values; in each case here their row counts differ.
            for (size_t i = 0; i < v.size(); i++) v[i] = (float) (((i + 7 * t->ne[1]) * 2654435761u) % 2001) / 1000.0f - 1.0f;
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
        ggml_context * ctx = ggml_init({ mem * 4, nullptr, true });
        // The distance between batches in bytes. With a shift of 16 and N = 48, batch 1 starts at
        // row 16 and shares 32 rows with batch 0, so a kernel must go by the view's stride and not
        // by the size of a batch.
        const size_t   step = (size_t) (c.shift ? c.shift : c.N) * a_all->nb[1];
        ggml_tensor *  a    = ggml_view_4d(ctx, a_all, c.K, c.N, c.a2, 1, a_all->nb[1], step, step * c.a2, 0);
        ggml_tensor *  ours = dit_attn_product(ctx, m, a, b_t), *theirs = ggml_mul_mat(ctx, a, b_t);
        // Makes sure that the model's own operation was built, so the comparison below is not
        // between two ggml products.
        EXPECT_TRUE(dit_is_attn_product(ours));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, theirs);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m->pair.cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
        ASSERT_EQ(ggml_backend_graph_compute(m->pair.cpu, g), GGML_STATUS_SUCCESS);
        std::vector<float> x((size_t) ggml_nelements(ours)), y(x.size());
        ASSERT_EQ(ggml_nelements(ours), ggml_nelements(theirs));
        ggml_backend_tensor_get(ours, x.data(), 0, x.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, y.data(), 0, y.size() * sizeof(float));
        double err = 0, mag = 0;
        for (size_t i = 0; i < x.size(); i++) {
            err += (x[i] - y[i]) * (double) (x[i] - y[i]);
            mag += y[i] * (double) y[i];
        }
        EXPECT_LT(std::sqrt(err / mag), k_tol_f32);
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
        ggml_backend_buffer_free(buf);
        ggml_free(dctx);
    }
    dit_free(m);
    delete m;
}

// BF16 weights through the whole network, with the model's kernel products
// and with ggml's: widths, rows and reductions that leave partial tiles, and
// a feed-forward width whose swiglu the packing computes.
TEST(Dit, Bf16WeightsMatchReference) {
    struct Case {
        const char * name;
        // hidden must equal the number of heads times head_dim: with the default 4 heads, 4 * 20 =
        // 80 and 4 * 16 = 64.
        int          hidden, ffn, head_dim, cond_width;
    } cases[] = {
        { "tails", 80, 100, 20, 36 },
        { "swiglu_in_packing", 64, 96, 16, 32 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        DitTestSpec s;
        s.weight_type = GGML_TYPE_BF16;
        s.hidden      = c.hidden;
        s.ffn         = c.ffn;
        s.head_dim    = c.head_dim;
        s.cond_width  = c.cond_width;
        std::string path = write_model(s, (std::string("dit-bf16-") + c.name + ".gguf").c_str());
        DitModel *  m    = new DitModel();
        ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
        // 46 frames in patches of 2 give 23 tokens, and the condition has 17 rows for the first
        // sample and 15 for the second, so token and row counts are odd.
        Inputs           in = make_inputs(s, 46, 17, 2, 21);
        RefFile          ref_file(path);
        RefDit           ref{ ref_file, s };
        std::vector<Vec> want    = { ref_sample(ref, in, 0), ref_sample(ref, in, 1) };
        // The load's decision is saved because the loop overwrites the field. Without kernels the
        // round with own = true is skipped and ggml's products are still checked.
        const bool       kernels = m->own_kernels;
        // the kernels first: a row they leave unwritten holds no value of the other run
        for (bool own : { true, false }) {
            if (own && !kernels) continue;
            m->own_kernels = own;
            EXPECT_LT(worst_err(run_graph(m, in), want), k_tol_dit_bf16_max) << "own kernels=" << own;
        }
        dit_free(m);
        delete m;
    }
}

// With F32 weights the projections are ggml's: the model's head norms,
// rotary table, softmax and F32 attention products must leave the values as
// ggml's own operations give them, up to float rounding.
TEST(Dit, OwnKernelsKeepF32Values) {
    DitTestSpec s;
    s.weight_type    = GGML_TYPE_F32;
    // A window of 5 lies far below the 80 tokens, so the even layers are truly windowed.
    s.sliding_window = 5;
    std::string path = write_model(s, "dit-f32.gguf");
    DitModel *  m    = new DitModel();
    ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
    if (!m->own_kernels) {
        dit_free(m);
        delete m;
        GTEST_SKIP() << "the CPU backend has no BF16 dot: ggml computes every operation";
    }
    // 80 tokens: the even layers take the band, in blocks of which the last is padded
    Inputs             in  = make_inputs(s, 160, 7, 2, 31);
    std::vector<float> own = run_graph(m, in);
    // Clearing the flag on the loaded model makes the second run_graph build its graph from ggml's
    // operations, with the same weights and inputs. No RefDit is used: the two runs are compared
    // with each other.
    m->own_kernels         = false;
    std::vector<float> ggml_ops = run_graph(m, in);
    double             err = 0, mag = 0;
    for (size_t i = 0; i < own.size(); i++) {
        err += (own[i] - ggml_ops[i]) * (double) (own[i] - ggml_ops[i]);
        mag += ggml_ops[i] * (double) ggml_ops[i];
    }
    EXPECT_LT(std::sqrt(err / mag), k_tol_f32);
    dit_free(m);
    delete m;
}

// A patch projection the loader cannot permute fails the load with its line.
TEST(Dit, UnusablePatchProjection) {
    const DitTestSpec d;
    // The number of values in a patch projection with the given channels. It is computed from the
    // default spec, so the expected messages follow if those defaults change.
    const auto        count = [&](int channels) { return std::to_string((long long) d.patch_size * channels * d.hidden); };
    // A row breaks the model in one of two ways: spec changes the tensors before they are made,
    // while edit changes the header afterwards. An edited channel count therefore disagrees with a
    // tensor of the original size, which is the mismatch the loader must report.
    struct Case {
        const char *                        name;
        std::function<void(DitTestSpec &)>  spec;
        std::function<void(gguf_context *)> edit;
        std::string                         line;
    } cases[] = {
        // Q8_0 needs rows of 32 values: the kernel positions are the rows.
        { "q8", [](DitTestSpec & s) { s.patch_size = 32; s.patch_type = GGML_TYPE_Q8_0; }, nullptr,
          "[GGUF] FATAL: unsupported type " + std::to_string((int) GGML_TYPE_Q8_0) +
              " for 'decoder.proj_in.1.weight' in proj_in pre-permute\n" },
        { "in-count", nullptr,
          [&](gguf_context * g) { gguf_set_val_u32(g, "melvane.in_channels", (uint32_t) d.in_channels - 4); },
          "[GGUF] FATAL: 'decoder.proj_in.1.weight' holds " + count(d.in_channels) + " values, " +
              count(d.in_channels - 4) + " expected for proj_in\n" },
        { "out-count", nullptr,
          [&](gguf_context * g) { gguf_set_val_u32(g, "melvane.audio_acoustic_hidden_dim", (uint32_t) d.out_channels / 2); },
          "[GGUF] FATAL: 'decoder.proj_out.1.weight' holds " + count(d.out_channels) + " values, " +
              count(d.out_channels / 2) + " expected for proj_out\n" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        DitTestSpec s;
        s.silence = false;
        // The hooks are optional: a std::function made from nullptr is empty and tests false, and
        // calling it would throw.
        if (c.spec) c.spec(s);
        TestModel * tm = tm_new(1);
        tm_dit(tm, s);
        if (c.edit) c.edit(tm_kv(tm));
        std::string path = tm_data_path((std::string("dit-bad-patch-") + c.name + ".gguf").c_str());
        ASSERT_TRUE(tm_write(tm, path.c_str()));
        tm_free(tm);
        // Taken before the load and compared after dit_free, so the test does not depend on the
        // count left by other tests.
        const int  refs = backend_ref_count();
        DitModel * m    = new DitModel();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dit_load(m, path.c_str(), nullptr, 1.0f));
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // A failed load leaves a record that still has to be freed: dit_free gives back what the
        // load had acquired, and delete releases only the record itself.
        dit_free(m);
        delete m;
        EXPECT_EQ(backend_ref_count(), refs);
    }
}

TEST(Dit, PatchProjectionStoredTypesAgree) {
    // The same values stored as F32 and as BF16 give the same matrices up to BF16 precision.
    std::vector<float> outs[2];
    ggml_type          types[2] = { GGML_TYPE_F32, GGML_TYPE_BF16 };
    for (int i = 0; i < 2; i++) {
        DitTestSpec s;
        s.patch_type = types[i];
        // Both files come from the same seed and differ in the patch type alone, so their
        // unrounded values are the same.
        std::string path = write_model(s, i ? "dit-patch-bf16.gguf" : "dit-patch-f32.gguf");
        DitModel *  m    = new DitModel();
        ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f));
        // Reads the matrix as the loader left it after rearranging the patch weight, so the
        // rearrangement is covered for both stored types.
        outs[i].resize((size_t) ggml_nelements(m->proj_in_w));
        ggml_backend_tensor_get(m->proj_in_w, outs[i].data(), 0, outs[i].size() * 4);
        dit_free(m);
        delete m;
    }
    // The allowance grows with the value, because the rounding of a short float is relative to its
    // size; the small constant covers values at or near zero.
    for (size_t i = 0; i < outs[0].size(); i++)
        EXPECT_NEAR(outs[0][i], outs[1][i], (k_bf16_unit + k_f16_unit) * std::fabs(outs[0][i]) + 1e-6);
}

// Each row spoils one header field of an otherwise complete model. The configuration must be
// refused in both ways of reading it, by dit_read_config alone and by a full dit_load.
TEST(Dit, InvalidConfigurations) {
    struct Case {
        const char *                          name;
        std::function<void(gguf_context *)> edit;
    } cases[] = {
        { "no-sliding-window", [](gguf_context * g) { gguf_remove_key(g, "melvane.sliding_window"); } },
        { "33-layers", [](gguf_context * g) { gguf_set_val_u32(g, "melvane-dit.block_count", 33); } },
        { "zero-eps", [](gguf_context * g) { gguf_set_val_f32(g, "melvane-dit.attention.layer_norm_rms_epsilon", 0.0f); } },
        { "negative-theta", [](gguf_context * g) { gguf_set_val_f32(g, "melvane-dit.rope.freq_base", -1.0f); } },
        { "infinite-theta", [](gguf_context * g) { gguf_set_val_f32(g, "melvane-dit.rope.freq_base", INFINITY); } },
        { "infinite-eps", [](gguf_context * g) { gguf_set_val_f32(g, "melvane-dit.attention.layer_norm_rms_epsilon", INFINITY); } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TestModel * tm = tm_new(1);
        DitTestSpec s;
        s.silence = false;
        tm_dit(tm, s);
        // The edit must come after tm_dit, which fills in the header, and before tm_write, which
        // puts it into the file.
        c.edit(tm_kv(tm));
        std::string path = tm_data_path((std::string("dit-bad-") + c.name + ".gguf").c_str());
        ASSERT_TRUE(tm_write(tm, path.c_str()));
        tm_free(tm);
        DitConfig cfg;
        // dit_read_config names the path in its message, while dit_load below reports the same
        // fault without it, so each has its own expected line.
        std::string out = lines_of([&] { EXPECT_FALSE(dit_read_config(&cfg, path.c_str())); });
        EXPECT_NE(out.find("[Load] FATAL: invalid DiT config in " + path + "\n"), std::string::npos) << out;
        int         refs = backend_ref_count();
        DitModel *  m    = new DitModel();
        out              = lines_of([&] { EXPECT_FALSE(dit_load(m, path.c_str(), nullptr, 1.0f)); });
        EXPECT_NE(out.find("[Load] FATAL: invalid DiT config in GGUF\n"), std::string::npos);
        // The record's free gives back the backend reference the load took.
        dit_free(m);
        EXPECT_EQ(backend_ref_count(), refs);
        delete m;
    }
}

TEST(Dit, LoadWithoutNullConditionAndMissingFile) {
    DitTestSpec s;
    // For the null condition, GGML_TYPE_COUNT leaves the tensor out of the file. It is optional:
    // the load must succeed, leave the pointer null and not print the line announcing it.
    s.null_cond_type = GGML_TYPE_COUNT;
    std::string path = write_model(s, "dit-nonull.gguf");
    DitModel *  m    = new DitModel();
    std::string out  = lines_of([&] { ASSERT_TRUE(dit_load(m, path.c_str(), nullptr, 1.0f)); });
    EXPECT_EQ(m->null_condition_emb, nullptr);
    EXPECT_EQ(out.find("null_condition_emb found"), std::string::npos);
    dit_free(m);

    // The same record is loaded again after dit_free, so this also checks that a freed record can
    // be used once more and that a failed open leaves it fit to be freed.
    out = lines_of([&] { EXPECT_FALSE(dit_load(m, "/nonexistent/dit.gguf", nullptr, 1.0f)); });
    EXPECT_NE(out.find("[Load] FATAL: cannot load /nonexistent/dit.gguf\n"), std::string::npos) << out;
    dit_free(m);
    // An absolute zero and not a comparison with an earlier count, so it also relies on the tests
    // run before it in the same process having freed their models.
    EXPECT_EQ(backend_ref_count(), 0);
    delete m;
}
