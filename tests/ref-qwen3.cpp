/*
 * Computes Qwen3-style networks with plain loops in double precision, straight from a
 * memory-mapped GGUF file. ref_open supplies the tensor descriptions and bytes; ref_linear,
 * ref_rms_norm and ref_layer read weights by name from them, and the text, condition and tokenizer
 * functions chain these into whole networks. The language model takes another path: ref_lm_load
 * expands its weights to floats once, and ref_lm_step then runs one token at a time against the
 * keys and values kept in a RefLmSeq. Both paths share the normalisation and rotary helpers.
 */
#include "ref-qwen3.h"

#include "gguf.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Overwrites *f without releasing it, so an open RefFile must go through ref_close first. After a
// failure f may hold part of its resources, which ref_close releases too.
bool ref_open(RefFile * f, const char * path) {
    *f = RefFile{};
    // no_alloc = true: meta gets only names, types and shapes, while the bytes come from the
    // mapping below.
    gguf_init_params params = {true, &f->meta};
    f->gguf = gguf_init_from_file(path, params);
    if (!f->gguf) return false;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    fstat(fd, &st);
    f->size = (size_t) st.st_size;
    void * p = mmap(nullptr, f->size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) return false;
    f->base = (const uint8_t *) p;
    f->data_offset = gguf_get_data_offset(f->gguf);
    return true;
}

// Frees only what is set, and the reset at the end makes a second call harmless.
void ref_close(RefFile * f) {
    if (f->base) munmap((void *) f->base, f->size);
    if (f->gguf) gguf_free(f->gguf);
    if (f->meta) ggml_free(f->meta);
    *f = RefFile{};
}

bool ref_has(const RefFile & f, const std::string & name) { return gguf_find_tensor(f.gguf, name.c_str()) >= 0; }

// Row r of a tensor as floats.
static const ggml_tensor * desc(const RefFile & f, const std::string & name) {
    return ggml_get_tensor(f.meta, name.c_str());
}

// Tensor offsets count from the start of the data section, hence the added data_offset. The name
// must exist in the file; ref_has can check that first.
static const uint8_t * data_of(const RefFile & f, const std::string & name) {
    int64_t id = gguf_find_tensor(f.gguf, name.c_str());
    return f.base + f.data_offset + gguf_get_tensor_offset(f.gguf, id);
}

// F32 is copied as it is because ggml's type traits offer no converter for it; other types,
// quantised ones included, are expanded by their to_float.
static void to_float(ggml_type type, const void * src, float * dst, int64_t n) {
    if (type == GGML_TYPE_F32) memcpy(dst, src, (size_t) n * sizeof(float));
    else ggml_get_type_traits(type)->to_float(src, dst, n);
}

std::vector<float> ref_tensor(const RefFile & f, const std::string & name) {
    const ggml_tensor * t = desc(f, name);
    std::vector<float> out((size_t) ggml_nelements(t));
    to_float(t->type, data_of(f, name), out.data(), ggml_nelements(t));
    return out;
}

// The masks return true where query i may attend key j. All three let a position attend itself
// (given window >= 0), so the softmax in ref_layer has at least one term to divide by.
bool ref_mask_open(int, int, int) { return true; }
bool ref_mask_causal(int i, int j, int) { return j <= i; }
bool ref_mask_window(int i, int j, int window) { return std::abs(i - j) <= window; }

// x holds T rows of ne[0] values and the result T rows of ne[1]. A null b means no bias.
RefMat ref_linear(const RefFile & f, const std::string & w, const char * b, const RefMat & x, int T) {
    const ggml_tensor * t = desc(f, w);
    const int64_t in = t->ne[0], out = t->ne[1];
    const uint8_t * data = data_of(f, w);
    // A quantised row's size isn't in * sizeof(float); ggml works it out from the type's block
    // size.
    const size_t row_bytes = ggml_row_size(t->type, in);
    std::vector<float> bias;
    if (b) bias = ref_tensor(f, b);
    RefMat y((size_t) T * out);
    std::vector<float> row(in);
    // Weight rows form the outer loop so that each is expanded once and used for all T positions,
    // with only one row of floats held at a time.
    for (int64_t o = 0; o < out; o++) {
        to_float(t->type, data + o * row_bytes, row.data(), in);
        for (int tk = 0; tk < T; tk++) {
            const double * xr = &x[(size_t) tk * in];
            double acc = 0;
            for (int64_t i = 0; i < in; i++) acc += (double) row[i] * xr[i];
            y[(size_t) tk * out + o] = acc + (b ? bias[o] : 0.0);
        }
    }
    return y;
}

// Scales each row in place by 1 / sqrt(mean square + eps), then by the learned weights. With w = 1
// and a negligible eps, (3, 4) has mean square 12.5 and becomes about (0.849, 1.131). A positive
// eps keeps an all-zero row from dividing by zero.
static void rms_norm_rows(double * x, const std::vector<float> & w, int64_t width, int rows, float eps) {
    for (int r = 0; r < rows; r++) {
        double * v = x + (size_t) r * width;
        double ss = 0;
        for (int64_t i = 0; i < width; i++) ss += v[i] * v[i];
        const double s = 1.0 / std::sqrt(ss / width + eps);
        for (int64_t i = 0; i < width; i++) v[i] = v[i] * s * w[i];
    }
}

// The length of the weight sets the row width, so x must hold T rows of that length.
RefMat ref_rms_norm(const RefFile & f, const std::string & w, const RefMat & x, int T, float eps) {
    std::vector<float> wv = ref_tensor(f, w);
    RefMat y = x;
    rms_norm_rows(y.data(), wv, (int64_t) wv.size(), T, eps);
    return y;
}

// NEOX rotary: dimension i pairs with i + d/2.
static void rope_neox(double * v, int d, int pos, float theta) {
    // The angle shrinks as i grows. With d = 4, theta = 10000 and pos = 3, the pair (v[0], v[2])
    // turns by 3 radians and (v[1], v[3]) by 3 * 10000^-0.5 = 0.03.
    for (int i = 0; i < d / 2; i++) {
        const double a = pos * std::pow((double) theta, -2.0 * i / d);
        const double x0 = v[i], x1 = v[i + d / 2];
        v[i] = x0 * std::cos(a) - x1 * std::sin(a);
        v[i + d / 2] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

// One pre-norm block: attention on the normalised input is added to x, then the gated MLP on the
// normalised sum is added to that. Positions are the row numbers 0 to T - 1.
RefMat ref_layer(const RefFile & f, const Qwen3Config & c, const std::string & p, const RefMat & x, int T,
                 RefMaskFn mask, int window) {
    const int hd = c.head_dim, nh = c.n_head, nkv = c.n_kv_head, H = c.hidden;
    RefMat h = ref_rms_norm(f, p + ".input_layernorm.weight", x, T, c.rms_eps);
    RefMat q = ref_linear(f, p + ".self_attn.q_proj.weight", nullptr, h, T);
    RefMat k = ref_linear(f, p + ".self_attn.k_proj.weight", nullptr, h, T);
    RefMat v = ref_linear(f, p + ".self_attn.v_proj.weight", nullptr, h, T);
    std::vector<float> qn = ref_tensor(f, p + ".self_attn.q_norm.weight");
    std::vector<float> kn = ref_tensor(f, p + ".self_attn.k_norm.weight");
    // Queries and keys are normalised per head, so a row is hd wide and there are T * nh or T *
    // nkv of them. This has to precede the rotation, which mixes dimensions that carry different
    // weights.
    rms_norm_rows(q.data(), qn, hd, T * nh, c.rms_eps);
    rms_norm_rows(k.data(), kn, hd, T * nkv, c.rms_eps);
    for (int t = 0; t < T; t++) {
        for (int hh = 0; hh < nh; hh++) rope_neox(&q[((size_t) t * nh + hh) * hd], hd, t, c.rope_theta);
        for (int hh = 0; hh < nkv; hh++) rope_neox(&k[((size_t) t * nkv + hh) * hd], hd, t, c.rope_theta);
    }
    const double scale = 1.0 / std::sqrt((double) hd);
    RefMat o((size_t) T * nh * hd, 0.0);
    std::vector<double> s(T);
    for (int hh = 0; hh < nh; hh++) {
        // Consecutive query heads share a key/value head: with nh = 16 and nkv = 8, heads 0 and 1
        // use 0, and heads 14 and 15 use 7. nh must be a multiple of nkv.
        const int kvh = hh / (nh / nkv);
        for (int i = 0; i < T; i++) {
            const double * qi = &q[((size_t) i * nh + hh) * hd];
            double mx = -INFINITY;
            for (int j = 0; j < T; j++) {
                // Minus infinity marks a forbidden key; it leaves mx alone and turns into weight 0
                // below.
                if (!mask(i, j, window)) { s[j] = -INFINITY; continue; }
                const double * kj = &k[((size_t) j * nkv + kvh) * hd];
                double d = 0;
                for (int e = 0; e < hd; e++) d += qi[e] * kj[e];
                s[j] = d * scale;
                mx = std::max(mx, s[j]);
            }
            double sum = 0;
            // Subtracting the maximum makes the largest exponential 1, so none overflows. Scores
            // 2, 1 and a masked one give 1, 0.368 and 0, and after division by their sum the
            // weights 0.731, 0.269 and 0.
            for (int j = 0; j < T; j++) { s[j] = std::isinf(s[j]) ? 0.0 : std::exp(s[j] - mx); sum += s[j]; }
            double * oi = &o[((size_t) i * nh + hh) * hd];
            for (int j = 0; j < T; j++) {
                const double * vj = &v[((size_t) j * nkv + kvh) * hd];
                for (int e = 0; e < hd; e++) oi[e] += s[j] / sum * vj[e];
            }
        }
    }
    RefMat a = ref_linear(f, p + ".self_attn.o_proj.weight", nullptr, o, T);
    // The residual starts from the unnormalised x, not from h.
    RefMat y = x;
    for (size_t i = 0; i < y.size(); i++) y[i] += a[i];

    h = ref_rms_norm(f, p + ".post_attention_layernorm.weight", y, T, c.rms_eps);
    RefMat g = ref_linear(f, p + ".mlp.gate_proj.weight", nullptr, h, T);
    RefMat u = ref_linear(f, p + ".mlp.up_proj.weight", nullptr, h, T);
    // SiLU of the gate times the up projection: g = 2 and u = 3 give 2 / (1 + e^-2) * 3, about
    // 5.28.
    for (size_t i = 0; i < g.size(); i++) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    RefMat d = ref_linear(f, p + ".mlp.down_proj.weight", nullptr, g, T);
    for (size_t i = 0; i < y.size(); i++) y[i] += d[i];
    (void) H;
    return y;
}

// The default n, the largest size_t, stands for everything from off to the end.
static std::vector<float> to_floats(const RefMat & m, size_t off = 0, size_t n = (size_t) -1) {
    if (n == (size_t) -1) n = m.size() - off;
    return std::vector<float>(m.begin() + off, m.begin() + off + n);
}

// fmt must hold exactly one %d; a result beyond 127 characters would be cut.
static std::string layer_name(const char * fmt, int i) {
    char b[128];
    snprintf(b, sizeof(b), fmt, i);
    return b;
}

// Token ids select rows of the embedding matrix, the layers run under the causal mask, and the
// final norm gives T rows of c.hidden floats.
std::vector<float> ref_text_enc_forward(const RefFile & f, const Qwen3Config & c, const std::vector<int32_t> & ids) {
    const int T = (int) ids.size();
    const ggml_tensor * e = desc(f, "embed_tokens.weight");
    const size_t row_bytes = ggml_row_size(e->type, e->ne[0]);
    RefMat x((size_t) T * c.hidden);
    std::vector<float> row(c.hidden);
    for (int t = 0; t < T; t++) {
        // Only the row of this token is expanded; ids[t] must lie within the embedding's rows.
        to_float(e->type, data_of(f, "embed_tokens.weight") + ids[t] * row_bytes, row.data(), c.hidden);
        for (int i = 0; i < c.hidden; i++) x[(size_t) t * c.hidden + i] = row[i];
    }
    for (int l = 0; l < c.n_layer; l++) x = ref_layer(f, c, layer_name("layers.%d", l), x, T, ref_mask_causal, 0);
    return to_floats(ref_rms_norm(f, "norm.weight", x, T, c.rms_eps));
}

static RefMat widen(const std::vector<float> & v) { return RefMat(v.begin(), v.end()); }

// Even layers attend at most 128 positions to either side, odd layers the whole sequence.
static RefMat ref_window_encoder(const RefFile & f, const Qwen3Config & c, const char * fmt, RefMat x, int T) {
    for (int l = 0; l < c.n_layer; l++)
        x = ref_layer(f, c, layer_name(fmt, l), x, T, l % 2 == 0 ? ref_mask_window : ref_mask_open, 128);
    return x;
}

// Joins three parts row by row: L lyric rows, one timbre row if T > 0, and S caption rows. With L
// = 10, T = 750 and S = 4 that makes 15 rows. The caption is only projected and passes through no
// layers here.
std::vector<float> ref_cond_enc(const RefFile & f, const Qwen3Config & lc, const Qwen3Config & tc,
                                const std::vector<float> & caption, int S, const std::vector<float> & lyric_embed,
                                int L, const std::vector<float> & timbre, int T, bool has_special) {
    const int H = lc.hidden;
    RefMat x = ref_linear(f, "encoder.lyric_encoder.embed_tokens.weight", "encoder.lyric_encoder.embed_tokens.bias",
                          widen(lyric_embed), L);
    x = ref_window_encoder(f, lc, "encoder.lyric_encoder.layers.%d", x, L);
    std::vector<float> out = to_floats(ref_rms_norm(f, "encoder.lyric_encoder.norm.weight", x, L, lc.rms_eps));
    if (T > 0) {
        RefMat y = ref_linear(f, "encoder.timbre_encoder.embed_tokens.weight",
                              "encoder.timbre_encoder.embed_tokens.bias", widen(timbre), T);
        int Tt = T;
        // The special token goes in front, so it takes position 0 and shifts the frames by one;
        // the row count passed on must grow with it.
        if (has_special) {
            std::vector<float> sp = ref_tensor(f, "encoder.timbre_encoder.special_token");
            y.insert(y.begin(), sp.begin(), sp.end());
            Tt = T + 1;
        }
        y = ref_window_encoder(f, tc, "encoder.timbre_encoder.layers.%d", y, Tt);
        y = ref_rms_norm(f, "encoder.timbre_encoder.norm.weight", y, Tt, tc.rms_eps);
        // Only row 0 stands for the whole timbre sequence: the special token's output if there is
        // one, otherwise the first frame's. It is cut at the lyric encoder's width H, so both
        // encoders need the same hidden size.
        out.insert(out.end(), y.begin(), y.begin() + H);
    }
    RefMat p = ref_linear(f, "encoder.text_projector.weight", nullptr, widen(caption), S);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pools five frames into one row: they are projected twice, the special token is put in front, and
// all six rows attend each other freely.
std::vector<double> ref_fsq_project(const RefFile & f, const Qwen3Config & c, const float * frames) {
    const ggml_tensor * w = desc(f, "tokenizer.audio_acoustic_proj.weight");
    RefMat in(frames, frames + 5 * w->ne[0]);
    RefMat x = ref_linear(f, "tokenizer.audio_acoustic_proj.weight", "tokenizer.audio_acoustic_proj.bias", in, 5);
    x = ref_linear(f, "tokenizer.attention_pooler.embed_tokens.weight", "tokenizer.attention_pooler.embed_tokens.bias",
                   x, 5);
    std::vector<float> sp = ref_tensor(f, "tokenizer.attention_pooler.special_token");
    x.insert(x.begin(), sp.begin(), sp.end());
    for (int l = 0; l < c.n_layer; l++)
        x = ref_layer(f, c, layer_name("tokenizer.attention_pooler.layers.%d", l), x, 6, ref_mask_open, 0);
    x = ref_rms_norm(f, "tokenizer.attention_pooler.norm.weight", x, 6, c.rms_eps);
    // Keeps row 0 alone, the special token's output, which has gathered the five frames through
    // attention.
    x.resize(c.hidden);
    return ref_linear(f, "tokenizer.quantizer.project_in.weight", "tokenizer.quantizer.project_in.bias", x, 1);
}

// Turns one group's six values back into five frames: two projections give a single row, which is
// then spread over five positions.
std::vector<float> ref_fsq_detok(const RefFile & f, const Qwen3Config & c, const float z[6]) {
    RefMat x = ref_linear(f, "tokenizer.quantizer.project_out.weight", "tokenizer.quantizer.project_out.bias",
                          RefMat(z, z + 6), 1);
    x = ref_linear(f, "detokenizer.embed_tokens.weight", "detokenizer.embed_tokens.bias", x, 1);
    std::vector<float> sp = ref_tensor(f, "detokenizer.special_tokens");
    RefMat h((size_t) 5 * c.hidden);
    // Each position adds its own special token to the same row x. Without that the five rows would
    // start equal, and attention over equal values would keep them equal.
    for (int k = 0; k < 5; k++)
        for (int i = 0; i < c.hidden; i++) h[(size_t) k * c.hidden + i] = x[i] + sp[(size_t) k * c.hidden + i];
    for (int l = 0; l < c.n_layer; l++)
        h = ref_layer(f, c, layer_name("detokenizer.layers.%d", l), h, 5, ref_mask_open, 0);
    h = ref_rms_norm(f, "detokenizer.norm.weight", h, 5, c.rms_eps);
    return to_floats(ref_linear(f, "detokenizer.proj_out.weight", "detokenizer.proj_out.bias", h, 5));
}

// b is the reference that sets the scale: a = (1, 2) against b = (1, 1) gives sqrt(1 / 2), about
// 0.707. An all-zero b divides by 1 instead, which leaves the absolute error.
double ref_rel_err(const float * a, const float * b, size_t n) {
    double num = 0, den = 0;
    for (size_t i = 0; i < n; i++) {
        num += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
        den += (double) b[i] * b[i];
    }
    return std::sqrt(num / (den > 0 ? den : 1));
}

// Copies all weights out as floats, so steps need neither the file nor any further conversion.
// vocab must not exceed the embedding's rows, since ref_lm_step reads up to row vocab - 1.
void ref_lm_load(RefLm * lm, const RefFile & f, const Qwen3Config & cfg, int vocab) {
    lm->cfg = cfg;
    lm->vocab = vocab;
    lm->embed = ref_tensor(f, "model.embed_tokens.weight");
    lm->norm = ref_tensor(f, "model.norm.weight");
    lm->layers.resize(cfg.n_layer);
    for (int l = 0; l < cfg.n_layer; l++) {
        const std::string p = layer_name("model.layers.%d.", l);
        RefLmLayer & L = lm->layers[l];
        L.in_norm = ref_tensor(f, p + "input_layernorm.weight");
        L.post_norm = ref_tensor(f, p + "post_attention_layernorm.weight");
        L.q = ref_tensor(f, p + "self_attn.q_proj.weight");
        L.k = ref_tensor(f, p + "self_attn.k_proj.weight");
        L.v = ref_tensor(f, p + "self_attn.v_proj.weight");
        L.o = ref_tensor(f, p + "self_attn.o_proj.weight");
        L.q_norm = ref_tensor(f, p + "self_attn.q_norm.weight");
        L.k_norm = ref_tensor(f, p + "self_attn.k_norm.weight");
        L.gate = ref_tensor(f, p + "mlp.gate_proj.weight");
        L.up = ref_tensor(f, p + "mlp.up_proj.weight");
        L.down = ref_tensor(f, p + "mlp.down_proj.weight");
    }
}

// y = W x for a stored [in, out] weight.
static RefMat matvec(const std::vector<float> & w, const RefMat & x) {
    // The output width follows from the sizes: 12 weights and an x of 4 values give 3 outputs.
    const size_t in = x.size(), out = w.size() / in;
    RefMat y(out, 0.0);
    for (size_t o = 0; o < out; o++) {
        const float * row = &w[o * in];
        double acc = 0;
        for (size_t i = 0; i < in; i++) acc += (double) row[i] * x[i];
        y[o] = acc;
    }
    return y;
}

// Does the work of ref_layer for the newest position only, taking earlier keys and values from
// seq. Feed a sequence's tokens in order, with the same lm throughout; a null logits skips the
// head, which suits prompt tokens.
void ref_lm_step(const RefLm & lm, RefLmSeq & seq, int32_t token, int head_first, std::vector<double> * logits) {
    const Qwen3Config & c = lm.cfg;
    const int hd = c.head_dim, nh = c.n_head, nkv = c.n_kv_head, H = c.hidden, pos = seq.len;
    // The per-layer caches are created on a sequence's first token.
    if (seq.k.empty()) seq.k.resize(c.n_layer), seq.v.resize(c.n_layer);
    RefMat x(lm.embed.begin() + (size_t) token * H, lm.embed.begin() + (size_t) (token + 1) * H);
    for (int l = 0; l < c.n_layer; l++) {
        const RefLmLayer & L = lm.layers[l];
        RefMat h = x;
        rms_norm_rows(h.data(), L.in_norm, H, 1, c.rms_eps);
        RefMat q = matvec(L.q, h), k = matvec(L.k, h), v = matvec(L.v, h);
        rms_norm_rows(q.data(), L.q_norm, hd, nh, c.rms_eps);
        rms_norm_rows(k.data(), L.k_norm, hd, nkv, c.rms_eps);
        for (int hh = 0; hh < nh; hh++) rope_neox(&q[(size_t) hh * hd], hd, pos, c.rope_theta);
        for (int hh = 0; hh < nkv; hh++) rope_neox(&k[(size_t) hh * hd], hd, pos, c.rope_theta);
        // Keys are stored after normalisation and rotation, so each keeps the angle of its own
        // position and is never recomputed. Appending before the attention loop lets the token
        // attend itself.
        seq.k[l].insert(seq.k[l].end(), k.begin(), k.end());
        seq.v[l].insert(seq.v[l].end(), v.begin(), v.end());
        // The cache holds nothing later than pos, so attention is causal without a mask.
        const int T = pos + 1;
        const double scale = 1.0 / std::sqrt((double) hd);
        RefMat o((size_t) nh * hd, 0.0);
        std::vector<double> s(T);
        for (int hh = 0; hh < nh; hh++) {
            const int kvh = hh / (nh / nkv);
            double mx = -INFINITY, sum = 0;
            for (int j = 0; j < T; j++) {
                // Cache layout is position, then head, then dimension: with nkv = 8 and hd = 128,
                // position 2 and head 3 start at (2 * 8 + 3) * 128 = 2432.
                const double * kj = &seq.k[l][((size_t) j * nkv + kvh) * hd];
                double d = 0;
                for (int e = 0; e < hd; e++) d += q[(size_t) hh * hd + e] * kj[e];
                s[j] = d * scale;
                mx = std::max(mx, s[j]);
            }
            for (int j = 0; j < T; j++) sum += (s[j] = std::exp(s[j] - mx));
            for (int j = 0; j < T; j++) {
                const double * vj = &seq.v[l][((size_t) j * nkv + kvh) * hd];
                for (int e = 0; e < hd; e++) o[(size_t) hh * hd + e] += s[j] / sum * vj[e];
            }
        }
        RefMat a = matvec(L.o, o);
        for (int i = 0; i < H; i++) x[i] += a[i];
        h = x;
        rms_norm_rows(h.data(), L.post_norm, H, 1, c.rms_eps);
        RefMat g = matvec(L.gate, h), u = matvec(L.up, h);
        for (size_t i = 0; i < g.size(); i++) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        RefMat d = matvec(L.down, g);
        for (int i = 0; i < H; i++) x[i] += d[i];
    }
    // Counted before the early return, so a token without logits still moves the next one to a new
    // position.
    seq.len++;
    if (!logits) return;
    rms_norm_rows(x.data(), lm.norm, H, 1, c.rms_eps);
    logits->assign((size_t) (lm.vocab - head_first), 0.0);
    // The head is the embedding matrix itself, limited to the ids wanted: with head_first = 900
    // and vocab = 1000 there are 100 logits, and id 950 lands at index 50.
    for (int id = head_first; id < lm.vocab; id++) {
        const float * row = &lm.embed[(size_t) id * H];
        double acc = 0;
        for (int i = 0; i < H; i++) acc += (double) row[i] * x[i];
        (*logits)[id - head_first] = acc;
    }
}
