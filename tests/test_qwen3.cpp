// The shared Qwen3 layer, driven through a tiny text encoder and checked
// against the scalar reference.
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "ref-qwen3.h"
#include "test_text_enc_paths.h"
#include "testmodel-qwen3.h"
#include "tolerances.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

// Shrinks the text encoder's configuration and leaves the other settings as they are. The head
// size is set on its own: 4 heads of 32 make 128 values, though the hidden size is 64.
static Qwen3Config tiny(int n_head, int n_kv_head, int n_layer = 2) {
    Qwen3Config c = text_enc_config();
    c.hidden = 64;
    c.ffn = 96;
    c.n_head = n_head;
    c.n_kv_head = n_kv_head;
    c.head_dim = 32;
    c.n_layer = n_layer;
    return c;
}

// Builds a test model file and returns its path as a string that outlives the model. Callers use a
// different file name for each configuration and set of types, so variants do not get in each
// other's way.
static std::string write_text_enc(const char * file, const Qwen3Config & c, const Qwen3Types & t, uint64_t seed = 7) {
    TestModel * tm = tm_new(seed);
    tm_text_enc(tm, c, 50, t);
    std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

// Returns one row of hidden-size floats per token, in token order.
static std::vector<float> forward(TextEncoder & enc, const std::vector<int32_t> & ids) {
    std::vector<float> out(ids.size() * enc.config.hidden);
    text_enc_forward(&enc, ids.data(), (int) ids.size(), out.data());
    return out;
}

// Computes the expected output from the very file the encoder loaded, so whatever was lost when
// the weights were stored is the same on both sides. The check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value.
static std::vector<float> reference(const std::string & path, const Qwen3Config & c, const std::vector<int32_t> & ids) {
    RefFile f;
    EXPECT_TRUE(ref_open(&f, path.c_str()));
    std::vector<float> y = ref_text_enc_forward(f, c, ids);
    ref_close(&f);
    return y;
}

static int count(const std::string & text, const std::string & what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// The ids stay below the 50 given to tm_text_enc, touch both 0 and 49, and repeat 8 in
// neighbouring places, where only the position tells the two apart.
static const std::vector<int32_t> k_ids = {3, 17, 42, 8, 8, 0, 49, 21, 5, 30, 11};

TEST(Qwen3Layer, FusionFollowsStoredTypes) {
    // Tensors are fused when their stored types agree. In v-f32 only Q and K match, so V stays
    // apart; in k-differs Q and V match but K does not, and nothing is fused. The tolerance
    // follows the coarsest type in the case, which is why k-differs uses the Q8_0 one.
    const ggml_type F16 = GGML_TYPE_F16, F32 = GGML_TYPE_F32, Q8 = GGML_TYPE_Q8_0;
    struct Case {
        const char * name;
        ggml_type q, k, v, gate, up;
        const char * attn_line;
        const char * mlp_line;
        double tol;
    } cases[] = {
        {"all-f16", F16, F16, F16, F16, F16, "Q+K+V fused", "gate+up fused", k_tol_f16},
        {"all-q8", Q8, Q8, Q8, Q8, Q8, "Q+K+V fused", "gate+up fused", k_tol_q8_0},
        {"v-f32", F16, F16, F32, F16, F32, "Q+K fused, V separate", "gate+up separate", k_tol_f16},
        {"k-differs", F16, F32, F16, Q8, Q8, "all separate", "gate+up fused", k_tol_q8_0},
    };
    const Qwen3Config c = tiny(4, 2);
    for (const Case & tc : cases) {
        SCOPED_TRACE(tc.name);
        // Only the five types named in the case are replaced; the other weights keep what
        // qwen3_types gives for F16.
        Qwen3Types t = qwen3_types(F16);
        t.q = tc.q, t.k = tc.k, t.v = tc.v, t.gate = tc.gate, t.up = tc.up;
        const std::string path = write_text_enc((std::string("qwen3-fusion-") + tc.name + ".gguf").c_str(), c, t);

        TextEncoder enc{};
        // The capture has to start before the load, as that is when the layers report how they
        // were fused.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(text_enc_load_config(&enc, path.c_str(), c));
        const std::string log = testing::internal::GetCapturedStderr();
        // Only layer 0 reports, once per block.
        EXPECT_EQ(count(log, "[Qwen3] Attn: "), 1) << log;
        EXPECT_EQ(count(log, std::string("[Qwen3] Attn: ") + tc.attn_line + "\n"), 1) << log;
        EXPECT_EQ(count(log, "[Qwen3] MLP: "), 1) << log;
        EXPECT_EQ(count(log, std::string("[Qwen3] MLP: ") + tc.mlp_line + "\n"), 1) << log;
        for (int i = 0; i < c.n_layer; i++) {
            const Qwen3Layer & l = enc.layers[i];
            // Counts which of the three arrangements the layer's pointers show: all fused, Q and K
            // fused with V apart, or all apart. The sum must be 1, so a layer holding both a fused
            // tensor and its separate parts would fail.
            const int forms = (l.qkv != nullptr) + (l.qk && l.v && !l.q) + (l.q && l.k && l.v && !l.qk);
            EXPECT_EQ(forms, 1);
            // Either the fused tensor is there and both parts are null, or there is no fused
            // tensor and at least one part is set.
            EXPECT_EQ(l.gate_up != nullptr, l.gate == nullptr && l.up == nullptr);
        }

        // Every wiring computes the same network: the split offsets matter.
        const std::vector<float> want = reference(path, c, k_ids);
        // The same loaded weights serve each attention path, so the encoder is switched and not
        // loaded again.
        for (auto & path : k_text_enc_paths) {
            text_enc_use_path(enc, path.attn);
            const std::vector<float> got = forward(enc, k_ids);
            EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), tc.tol) << path.name;
        }
        text_enc_free(&enc);
    }
}

// Product weights of a type the CPU has block kernels for are held
// repacked; fused ones are assembled before repacking.
TEST(Qwen3Layer, RepackedProductsMatchReference) {
    const Qwen3Config c = tiny(4, 2);
    const std::string path = write_text_enc("qwen3-q4_0.gguf", c, qwen3_types(GGML_TYPE_Q4_0));
    const std::vector<float> want = reference(path, c, k_ids);
    TextEncoder enc{};
    ASSERT_TRUE(text_enc_load_config(&enc, path.c_str(), c));
    // All products share one type here, so Q, K and V must have been fused, and the buffer checks
    // below can look at the fused tensor.
    ASSERT_NE(enc.layers[0].qkv, nullptr);
#if defined(__x86_64__)
    // Repacking is expected only where the processor has AVX2; on other machines the test still
    // compares the results.
    if (__builtin_cpu_supports("avx2")) {
        ASSERT_NE(enc.weights.packed, nullptr);
        EXPECT_STREQ(ggml_backend_buffer_name(enc.weights.packed), "CPU_REPACK");
        EXPECT_EQ(enc.layers[0].qkv->buffer, enc.weights.packed);
        // Only product weights belong in the repacked buffer. The norm weight is not used in a
        // matrix product and has to stay in ordinary layout.
        EXPECT_NE(enc.norm->buffer, enc.weights.packed);
    }
#endif
    for (auto & path : k_text_enc_paths) {
        text_enc_use_path(enc, path.attn);
        const std::vector<float> got = forward(enc, k_ids);
        EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), k_tol_q8_0) << path.name;
    }
    text_enc_free(&enc);
}

// Grouped-query attention: query head h reads key/value head h / (n_head / n_kv_head).
TEST(Qwen3Layer, GroupedHeadsMatchReference) {
    // From one head per key/value head to all eight sharing a single one. With 4 and 2 the group
    // size is 2, so query heads 0 and 1 read key/value head 0, and heads 2 and 3 read head 1.
    const struct { int n_head, n_kv_head; } cases[] = {{2, 2}, {4, 2}, {16, 8}, {8, 1}};
    for (auto hc : cases) {
        SCOPED_TRACE(testing::Message() << hc.n_head << "/" << hc.n_kv_head);
        const Qwen3Config c = tiny(hc.n_head, hc.n_kv_head);
        const std::string name = "qwen3-gqa-" + std::to_string(hc.n_head) + "-" + std::to_string(hc.n_kv_head) + ".gguf";
        const std::string path = write_text_enc(name.c_str(), c, qwen3_types(GGML_TYPE_F32));
        const std::vector<float> want = reference(path, c, k_ids);
        TextEncoder enc{};
        ASSERT_TRUE(text_enc_load_config(&enc, path.c_str(), c));
        // F32 weights: the manual path and the causal kernel are float-exact,
        // flash attention rounds K and V to F16.
        const struct { Qwen3Attn attn; double tol; } paths[] = {
            {QWEN3_ATTN_MANUAL, k_tol_f32}, {QWEN3_ATTN_FLASH, k_tol_f16}, {QWEN3_ATTN_CAUSAL_HOST, k_tol_f32}};
        // The outputs are kept in the order of paths, so index 0 is the manual path and 1 is flash
        // attention for the direct comparison after the loop.
        std::vector<float> outs[3];
        for (int p = 0; p < 3; p++) {
            text_enc_use_path(enc, paths[p].attn);
            outs[p] = forward(enc, k_ids);
            EXPECT_LT(ref_rel_err(outs[p].data(), want.data(), want.size()), paths[p].tol) << "path " << paths[p].attn;
        }
        EXPECT_LT(ref_rel_err(outs[1].data(), outs[0].data(), want.size()), k_tol_f16);
        text_enc_free(&enc);
    }
}

// One token with an open mask: attention returns o_proj · V of that token.
TEST(Qwen3Layer, SingleTokenAttentionIsProjectedValue) {
    // With a single token the softmax has one entry and its weight is 1 whatever Q and K are. The
    // result then depends on V and o_proj alone and can be written down directly.
    const Qwen3Config c = tiny(4, 2, 1);
    const std::string path = write_text_enc("qwen3-single.gguf", c, qwen3_types(GGML_TYPE_F32));
    TextEncoder enc{};
    ASSERT_TRUE(text_enc_load_config(&enc, path.c_str(), c));
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    const std::vector<float> xf = ref_tensor(f, "embed_tokens.weight");
    // Takes the embedding row of token 9, floats 576 to 639 at a hidden size of 64.
    RefMat h(xf.begin() + 9 * c.hidden, xf.begin() + 10 * c.hidden);   // token 9
    // The attention function is called without the layer around it, so the input norm must be
    // applied here; the same normed row feeds both the expected value and the graph.
    h = ref_rms_norm(f, "layers.0.input_layernorm.weight", h, 1, c.rms_eps);
    RefMat v = ref_linear(f, "layers.0.self_attn.v_proj.weight", nullptr, h, 1);
    // head h of V for query head h reads kv head h / 2: expand before o_proj.
    RefMat vq((size_t) c.n_head * c.head_dim);
    // V has 2 heads of 32 values and o_proj takes 4 heads, so each key/value head is copied twice,
    // giving 128 values. The divisor 2 is n_head / n_kv_head for this configuration.
    for (int hh = 0; hh < c.n_head; hh++)
        for (int e = 0; e < c.head_dim; e++) vq[hh * c.head_dim + e] = v[(hh / 2) * c.head_dim + e];
    const RefMat want = ref_linear(f, "layers.0.self_attn.o_proj.weight", nullptr, vq, 1);
    ref_close(&f);

    for (bool fa : {false, true}) {
        // The context holds only tensor descriptions, since its last argument turns off data
        // allocation; the scheduler supplies the memory.
        ggml_init_params params = {256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(params);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hidden, 1);
        ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_input(x);
        ggml_set_input(pos);
        ggml_tensor * y = qwen3_enc_attention(ctx, c, enc.layers[0], x, pos, nullptr, 1, fa);
        // Marking the result as an output keeps its memory from being reused before it is read
        // back.
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);
        // Inputs can be filled only after this call, because x and pos have no memory before it.
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(enc.sched, gf));
        std::vector<float> hf(h.begin(), h.end());
        ggml_backend_tensor_set(x, hf.data(), 0, hf.size() * sizeof(float));
        const int32_t p0 = 0;
        ggml_backend_tensor_set(pos, &p0, 0, sizeof(p0));
        ggml_backend_sched_graph_compute(enc.sched, gf);
        std::vector<float> got(c.hidden);
        ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
        std::vector<float> wantf(want.begin(), want.end());
        EXPECT_LT(ref_rel_err(got.data(), wantf.data(), got.size()), fa ? k_tol_f16 : k_tol_f32) << "use_fa=" << fa;
        // The scheduler still refers to tensors in ctx, so it is reset before the context is
        // freed, and it must be clear for the second pass of the loop.
        ggml_backend_sched_reset(enc.sched);
        ggml_free(ctx);
    }
    text_enc_free(&enc);
}

// The causal CPU kernel against softmax(q k^T / sqrt(d)) v in double, on
// random inputs: block remainders, one token, wide groups, and V read as
// a view of a wider projection (rows strided as in the fused product).
TEST(Qwen3Layer, CausalHostAttentionMatchesDirectSoftmax) {
    const struct { int T, n_head, n_kv, hd, threads; } cases[] = {
        {1, 4, 2, 32, 3}, {11, 4, 2, 32, 3}, {37, 16, 8, 128, 4}, {300, 2, 1, 64, 7}, {70, 8, 1, 16, 2},
    };
    backend_load_all();
    for (auto tc : cases) {
        SCOPED_TRACE(testing::Message() << "T=" << tc.T << " heads " << tc.n_head << "/" << tc.n_kv << " d=" << tc.hd);
        const int T = tc.T, D = tc.hd, kv_rows = 3 * tc.n_kv;   // V takes every third KV-sized row block
        ggml_backend_t cpu = backend_init_cpu(tc.threads);
        ASSERT_NE(cpu, nullptr);
        ggml_init_params params = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(params);
        ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, tc.n_head, T);
        ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, tc.n_kv, T);
        ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D * kv_rows, T);
        // Each row of wide holds three blocks of n_kv heads, and the view takes the middle one.
        // With 2 heads of 32 a row has 192 floats and V is floats 64 to 127, while the step from
        // token to token stays that of the wide row.
        ggml_tensor * v = ggml_view_3d(ctx, wide, D, tc.n_kv, T, D * sizeof(float), wide->nb[1], D * tc.n_kv * sizeof(float));
        // The operation is given the address of this counter, so it must stay alive until the last
        // compute.
        WorkClaim jobs;
        ggml_tensor * o = qwen3_attention_causal_host(ctx, q, k, v, &jobs);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, o);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ASSERT_NE(buf, nullptr);

        std::mt19937 rng(T);
        // Scores of a few units: the softmax neither flat nor one-hot.
        std::normal_distribution<float> nd(0.0f, 1.5f);
        auto fill = [&](ggml_tensor * t) {
            std::vector<float> x(ggml_nelements(t));
            for (float & e : x) e = nd(rng) / sqrtf(sqrtf((float) D));
            ggml_backend_tensor_set(t, x.data(), 0, x.size() * sizeof(float));
            return x;
        };
        // The whole wide tensor is filled, blocks outside the view included, so a wrong offset or
        // stride would read plausible numbers and fail the comparison. The three fills draw from
        // one generator, so their order fixes the data.
        const std::vector<float> qv = fill(q), kv = fill(k), wv = fill(wide);
        // Twice: the job counter must come back armed.
        std::vector<float> got(ggml_nelements(o)), again(got.size());
        ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(o, got.data(), 0, got.size() * sizeof(float));
        // Overwrites the result with zeros, so the second run cannot pass on values left by the
        // first.
        ggml_backend_tensor_set(o, again.data(), 0, again.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(o, again.data(), 0, again.size() * sizeof(float));
        // Exact equality is asked for: the way threads share out the work must not change a single
        // bit.
        EXPECT_EQ(got, again);
        EXPECT_EQ(jobs.next.load(), 0);

        std::vector<float> want(got.size());
        std::vector<double> p(T);
        for (int i = 0; i < T; i++) {
            for (int h = 0; h < tc.n_head; h++) {
                // With 16 query heads and 8 key/value heads the group size is 2, so head 5 reads
                // key/value head 2.
                const int g = h / (tc.n_head / tc.n_kv);
                double mx = -INFINITY, sum = 0;
                // Stopping at j = i is the causal mask: a token sees itself and those before it.
                // Entries of p beyond i are left over from other heads and must not be read.
                for (int j = 0; j <= i; j++) {
                    double s = 0;
                    for (int d = 0; d < D; d++) s += (double) qv[((size_t) i * tc.n_head + h) * D + d] * kv[((size_t) j * tc.n_kv + g) * D + d];
                    p[j] = s / sqrt((double) D);
                    mx = std::max(mx, p[j]);
                }
                // Subtracting the largest score first makes the biggest term exp(0) = 1, so
                // nothing overflows and the sum is at least 1; the common factor drops out in the
                // division below.
                for (int j = 0; j <= i; j++) sum += (p[j] = exp(p[j] - mx));
                for (int d = 0; d < D; d++) {
                    double acc = 0;
                    // Adding n_kv to the head skips the first block of the wide row, the same
                    // offset as in the view. With n_kv 2, head 1 and D 32 it starts at float 96.
                    for (int j = 0; j <= i; j++) acc += p[j] * wv[(size_t) j * D * kv_rows + (size_t) (tc.n_kv + g) * D + d];
                    want[((size_t) i * tc.n_head + h) * D + d] = (float) (acc / sum);
                }
            }
        }
        EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), k_tol_f32);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }
}

// Every loader of the family fails, with its own line, on a file it cannot open.
TEST(Qwen3Networks, UnreadableFileFailsLoad) {
    const char * path = "/nonexistent/model.gguf";
    // Each entry loads into a zeroed record and frees it even though the load failed, so the free
    // functions must cope with a partly filled record. The lambdas capture nothing, which lets
    // them stand as plain function pointers.
    const struct { const char * line; bool (*load)(const char *); } cases[] = {
        {"[Load] FATAL: cannot load %s\n", [](const char * p) {
             TextEncoder m{};
             bool ok = text_enc_load(&m, p);
             text_enc_free(&m);
             return ok;
         }},
        {"[Load] FATAL: cannot load %s\n", [](const char * p) {
             CondEncoder m{};
             bool ok = cond_enc_load(&m, p);
             cond_enc_free(&m);
             return ok;
         }},
        {"[Tok] FATAL: cannot load %s\n", [](const char * p) {
             FsqTokenizer m{};
             bool ok = fsq_tok_load(&m, p);
             fsq_tok_free(&m);
             return ok;
         }},
        {"[Load] FATAL: cannot load %s\n", [](const char * p) {
             FsqDetokenizer m{};
             bool ok = fsq_detok_load(&m, p);
             fsq_detok_free(&m);
             return ok;
         }},
    };
    for (auto & tc : cases) {
        char line[256];
        // The table's text is the format, and the path fills its %s, so the log must name the file
        // that failed.
        snprintf(line, sizeof(line), tc.line, path);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tc.load(path));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(backend_ref_count(), 0);   // the partly loaded record gave its pair back
    }
}
