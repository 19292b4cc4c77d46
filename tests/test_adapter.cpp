/*
 * Merges small LoRA, LoKr and DoRA adapters into a generated GGUF model and compares the result
 * with a reference computed in doubles. The fixture declares weights as queued copies, snapshots
 * that queue, lets adapter_apply() redirect entries to merged bytes, then reads those bytes back
 * through the queue. Tests must call load() before apply(), because every check compares the queue
 * with the snapshot load() takes. Log text is checked as closely as the numbers, since skipped
 * modules show up only there. The last test covers name mapping alone and needs no model.
 */
#include "adapter.h"
#include "backend.h"
#include "gguf-weights.h"
#include "adapter-fixtures.h"
#include "safetensors-writer.h"
#include "testmodel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// A small DiT-like file: a fused Q+K+V, plain F32, BF16 and Q8_0 projections,
// a pre-permuted projection, a norm and an I32 table no conversion can write.
static const char * const k_q = "decoder.layers.0.self_attn.q_proj.weight";
static const char * const k_k = "decoder.layers.0.self_attn.k_proj.weight";
static const char * const k_v = "decoder.layers.0.self_attn.v_proj.weight";
static const char * const k_o = "decoder.layers.0.cross_attn.o_proj.weight";
static const char * const k_up = "decoder.layers.0.mlp.up_proj.weight";
static const char * const k_down = "decoder.layers.0.mlp.down_proj.weight";
static const char * const k_gate = "decoder.layers.0.mlp.gate_proj.weight";
static const char * const k_proj_in = "decoder.proj_in.1.weight";
static const char * const k_table = "decoder.layers.0.mlp.table.weight";
static const char * const k_conv = "decoder.layers.0.conv.weight";

// Shapes here are ggml's, innermost first, so {in, out}; the safetensors fixtures give theirs
// outermost first. A weight {64, 32} therefore takes a lora_A of [rank, 64] and a lora_B of [32,
// rank]. Changing a shape here means changing the matching lora_pair() and lokr_factors()
// arguments and the shapes quoted in expected log lines.
static std::string model_path() {
    TestModel * tm = tm_new(11);
    // Q, K and V share in = 64 and the F16 type, so they can be stacked along the output side: 32
    // + 16 + 16 rows. The unequal row counts make a wrong part offset visible.
    tm_tensor(tm, k_q, GGML_TYPE_F16, {64, 32}, 0.5f);
    tm_tensor(tm, k_k, GGML_TYPE_F16, {64, 16}, 0.5f);
    tm_tensor(tm, k_v, GGML_TYPE_F16, {64, 16}, 0.5f);
    tm_tensor(tm, k_o, GGML_TYPE_F32, {32, 64}, 0.5f);
    tm_tensor(tm, k_up, GGML_TYPE_Q8_0, {64, 48}, 0.5f);
    tm_tensor(tm, k_down, GGML_TYPE_F32, {24, 10}, 0.5f);  // LoKr: in = 3 x 8, out = 2 x 5
    tm_tensor(tm, k_gate, GGML_TYPE_BF16, {24, 10}, 0.5f);
    tm_tensor(tm, k_proj_in, GGML_TYPE_F32, {32, 64}, 0.5f);
    tm_tensor(tm, "decoder.norm.weight", GGML_TYPE_F32, {64}, 1.0f);
    tm_tensor(tm, k_table, GGML_TYPE_I32, {8, 4}, 100.0f);
    tm_tensor(tm, k_conv, GGML_TYPE_F32, {8, 4, 2}, 0.5f);
    tm_tensor(tm, "encoder.layers.0.fc.weight", GGML_TYPE_F32, {32, 64}, 0.5f);
    std::string path = tm_cached(tm, "adapter-model.gguf");
    tm_free(tm);
    return path;
}

// Holds the open file, the queue of copies declared from it and a snapshot of that queue. Entries
// point into the file's data, so neither the queue nor the snapshot may be read after unload()
// until load() has run again.
class Adapter : public testing::Test {
protected:
    void SetUp() override {
        ggml_backend_load_all();
        cpu_ = backend_init_cpu(2);
        ASSERT_NE(cpu_, nullptr);
        path_ = model_path();
        ASSERT_FALSE(path_.empty());
    }
    void TearDown() override {
        // The conversion switch is set by a free function and outlives the fixture, so it is put
        // back here; otherwise a test that chose the host path would change how the next one
        // converts.
        adapter_set_host_convert(false);
        unload();
        ggml_backend_free(cpu_);
    }
    void unload() {
        // The weight context goes first because its queued sources point into the file that
        // gf_close() releases. Resetting both structs lets load() run repeatedly in one test, and
        // it also calls this before anything was opened, so both release calls must accept zeroed
        // structs.
        wctx_free(&w_);
        gf_close(&f_);
        w_ = {};
        f_ = {};
    }
    // The DiT loader's part: open and declare, nothing uploaded.
    void load() {
        // Starting from a new queue matters in tests that loop over cases: without it a second
        // merge would add its delta on top of the first.
        unload();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(gf_open(&f_, path_.c_str()));
        testing::internal::GetCapturedStderr();
        wctx_init(&w_, 16);
        // Three queue entries come from this call, one for each part, all writing into a single
        // tensor at different offsets. That is why a merge can replace Q and leave K and V alone.
        ASSERT_NE(gf_load_fused_qkv(&w_, &f_, k_q, k_k, k_v), nullptr);
        for (const char * name : {k_o, k_up, k_down, k_gate, k_table, k_conv}) {
            gf_load_tensor(&w_, &f_, name);
        }
        gf_load_tensor_f32(&w_, &f_, "decoder.norm.weight");
        // Queued from a host copy, as a pre-permuted projection is.
        const ggml_tensor * desc = ggml_get_tensor(f_.meta, k_proj_in);
        // The entry queued for this tensor has the host copy as its source, not the address in the
        // file. Neither adapter_apply() nor pending() can then find it by the stored weight, which
        // is what the "no PendingCopy" case relies on. It must stay the last entry queued, as a
        // test reads it with back().
        ggml_tensor * t = ggml_new_tensor_2d(w_.ctx, GGML_TYPE_F32, desc->ne[0], desc->ne[1]);
        uint8_t * host = wctx_alloc_host(&w_, ggml_nbytes(desc));
        memcpy(host, stored(k_proj_in), ggml_nbytes(desc));
        wctx_queue(&w_, t, host, ggml_nbytes(desc), 0);
        // Taken once everything is queued and before any merge; entries queued later would be
        // missing from the comparison.
        before_ = w_.pending;
    }
    const uint8_t * stored(const char * name) const {
        return gf_tensor_data(&f_, gguf_find_tensor(f_.gguf, name));
    }
    const ggml_tensor * desc(const char * name) const {
        return ggml_get_tensor(f_.meta, name);
    }
    // The entry queued for a stored weight (found by its mapping address before any merge).
    const PendingCopy & pending(const char * name) const {
        // A merge changes an entry's source, so the weight is looked up in the snapshot and the
        // index is carried over to the live queue. This holds only while a merge replaces entries
        // in place, without adding, removing or reordering them.
        for (size_t i = 0; i < before_.size(); i++) {
            if (before_[i].source == stored(name)) {
                return w_.pending[i];
            }
        }
        ADD_FAILURE() << "no pending entry for " << name;
        // A reference has to be returned even after the failure is recorded; this needs a queue
        // with at least one entry.
        return w_.pending[0];
    }
    bool untouched(const char * name) const {
        // Compares addresses, not contents: a merge that wrote identical bytes to a new buffer
        // would still count as touched.
        return pending(name).source == stored(name);
    }
    // The stored weight as floats, row-major out x in.
    std::vector<double> weight_values(const char * name, const void * bytes = nullptr) const {
        // Type and element count come from the file's description even when other bytes are passed
        // in, so merged bytes are decoded as the stored type. ggml keeps ne[0] contiguous, which
        // makes the flat order row-major with the input side running fastest.
        const ggml_tensor * d = desc(name);
        std::vector<float> f(ggml_nelements(d));
        const void * src = bytes ? bytes : stored(name);
        if (d->type == GGML_TYPE_F32) {
            memcpy(f.data(), src, f.size() * sizeof(float));
        } else {
            ggml_get_type_traits(d->type)->to_float(src, f.data(), (int64_t) f.size());
        }
        return std::vector<double>(f.begin(), f.end());
    }
    std::vector<double> merged_values(const char * name) const {
        return weight_values(name, pending(name).source);
    }
    bool apply(const std::string & adapter, float scale, std::string * log, AdapterResult * result = nullptr) {
        // gtest allows one stderr capture at a time, so callers must not hold one here. The
        // capture ends before the result is returned, and a failed merge therefore still hands
        // over its log.
        testing::internal::CaptureStderr();
        bool ok = adapter_apply(&w_, &f_, adapter.c_str(), scale, cpu_, result);
        *log = testing::internal::GetCapturedStderr();
        return ok;
    }
    void expect_unchanged() const {
        // A size mismatch ends the check at once, since the loop indexes both lists by the
        // snapshot's length.
        ASSERT_EQ(w_.pending.size(), before_.size());
        for (size_t i = 0; i < before_.size(); i++) {
            EXPECT_EQ(w_.pending[i].source, before_[i].source) << ggml_get_name(before_[i].tensor);
            EXPECT_EQ(w_.pending[i].bytes, before_[i].bytes);
            EXPECT_EQ(w_.pending[i].offset, before_[i].offset);
            EXPECT_EQ(w_.pending[i].tensor, before_[i].tensor);
        }
    }
    // Merged weight against the reference; `delta` bounds the BF16 rounding of
    // the delta (one step either way), `rel` the stored type's rounding.
    void expect_weight(const char * name, const std::vector<double> & want, const std::vector<double> & delta, double rel) const {
        std::vector<double> got = merged_values(name);
        ASSERT_EQ(got.size(), want.size());
        int bad = 0;
        // Stops after five bad elements, so that a wholly wrong weight does not flood the output
        // with thousands of lines.
        for (size_t i = 0; i < got.size() && bad < 5; i++) {
            // BF16 keeps 8 significant bits, hence 1/128 of the delta. With delta 0.5, want 1.0
            // and rel 1/1024 the tolerance is 0.0039 + 0.00098 + 0.000001, about 0.0049. The
            // constant keeps elements near zero from demanding an exact match.
            double tol = std::fabs(delta[i]) * (1.0 / 128) + std::fabs(want[i]) * rel + 1e-6;
            if (std::fabs(got[i] - want[i]) > tol) {
                ADD_FAILURE() << name << " element " << i << ": got " << got[i] << " want " << want[i];
                bad++;
            }
        }
        // The upload copies this many bytes into the declared tensor, so a merged weight must keep
        // the stored size and type.
        EXPECT_EQ(pending(name).bytes, ggml_nbytes(desc(name)));
        EXPECT_EQ(pending(name).tensor->type, desc(name)->type);
    }

    ggml_backend_t cpu_ = nullptr;
    std::string path_;
    GgufFile f_ = {};
    WeightCtx w_ = {};
    std::vector<PendingCopy> before_;
};

// Alpha precedence: per-module tensor, then the config file, then the rank.
TEST_F(Adapter, LoraAlphaPrecedence) {
    // Rank 4, in 32, out 64, which fits the o_proj weight. The factor is alpha / rank: lora_alpha
    // 8 gives 2, alpha 12 gives 3, and an alpha tensor of 2 gives 0.5 although the config says 32.
    const LoraPair p = lora_pair(4, 32, 64, 1);
    struct Case {
        const char * name;
        const char * config;  // adapter_config.json text, null for none
        float alpha_tensor;   // 0: none
        bool peft_dir;
        double factor_per_scale;
    };
    const Case cases[] = {
        {"no config: alpha = rank", nullptr, 0, false, 1.0},
        {"PEFT dir without config", nullptr, 0, true, 1.0},
        {"lora_alpha 8, rank 4", "{\"r\": 4, \"lora_alpha\": 8, \"alpha_pattern\": {}}", 0, true, 2.0},
        {"alpha key only", "{\"alpha\" : 12}", 0, false, 3.0},
        {"lora_alpha 0 falls to alpha", "{\"lora_alpha\": 0, \"alpha\": 4}", 0, true, 1.0},
        {"alpha tensor wins over config", "{\"lora_alpha\": 32}", 2.0f, true, 0.5},
    };
    const float scale = 0.75f;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is emptied for each case, so a config written by an earlier case cannot be
        // picked up by one that expects none.
        std::string dir = st_fixture_dir("adapter-alpha");
        std::vector<StFixtureTensor> ts;
        add_lora(ts, "base_model.model.layers.0.cross_attn.o_proj", p);
        if (c.alpha_tensor != 0) {
            ts.push_back(fixture_tensor("base_model.model.layers.0.cross_attn.o_proj.alpha", "F32", {}, {c.alpha_tensor}));
        }
        std::string file = dir + "/adapter_model.safetensors";
        ASSERT_TRUE(st_fixture_write(file, st_fixture(ts)));
        if (c.config) {
            FILE * fp = fopen((dir + "/adapter_config.json").c_str(), "w");
            fputs(c.config, fp);
            fclose(fp);
        }
        load();
        std::string log;
        // The case with the alpha key only passes the file itself, yet expects 12 / 4 = 3: a
        // config lying beside the file counts as well. The missing-config warning is expected only
        // when a directory was given.
        ASSERT_TRUE(apply(c.peft_dir ? dir : file, scale, &log)) << log;
        EXPECT_EQ(log.find("missing adapter_config.json") != std::string::npos, c.peft_dir && !c.config) << log;
        EXPECT_NE(log.find("[Adapter] LoRA merged 1 pairs (skipped 0), scale=0.75\n"), std::string::npos) << log;
        // The strength is folded into the factor before the reference delta is computed, for
        // example 2 x 0.75 = 1.5. The LoKr test instead hands it to plus() separately, after
        // lokr_delta() has rounded.
        std::vector<double> d = lora_delta(p, c.factor_per_scale * scale, "F32");
        expect_weight(k_o, plus(weight_values(k_o), d), d, 1e-6);
    }
}

// Names, roles and skips in one adapter: a fused Q+K+V of which only Q is
// adapted, down/up roles under another prefix, a pre-permuted projection,
// names the file does not hold, and factors that do not fit.
TEST_F(Adapter, LoraTargetsAndSkips) {
    const LoraPair q = lora_pair(8, 64, 32, 10);
    const LoraPair o = lora_pair(2, 32, 64, 20);
    std::vector<StFixtureTensor> ts;
    add_lora(ts, "base_model.model.layers.0.self_attn.q_proj", q, "BF16");
    add_lora(ts, "diffusion_model.layers.0.cross_attn.o_proj", o, "F16", "lora_down", "lora_up");
    add_lora(ts, "base_model.model.proj_in.1", lora_pair(2, 32, 64, 30));
    add_lora(ts, "base_model.model.layers.9.self_attn.q_proj", lora_pair(2, 64, 32, 40));
    // This pair has in 10 and out 24 while down_proj has in 24 and out 10. The log prints out
    // before in, hence LoRA [24,10] against GGUF [10,24].
    add_lora(ts, "base_model.model.layers.0.mlp.down_proj", lora_pair(2, 10, 24, 50));   // in and out swapped
    // The outer sizes, 10 out and 24 in, fit gate_proj; only the inner ranks 2 and 3 disagree, so
    // the rank check is what must reject it. The lone lora_A for k_proj below makes the fifth
    // skip.
    ts.push_back(fixture_tensor("base_model.model.layers.0.mlp.gate_proj.lora_A.weight", "F32", {2, 24}, random_values(48, 60, 1)));
    ts.push_back(fixture_tensor("base_model.model.layers.0.mlp.gate_proj.lora_B.weight", "F32", {10, 3}, random_values(30, 61, 1)));
    ts.push_back(fixture_tensor("base_model.model.layers.0.self_attn.k_proj.lora_A.weight", "F32", {2, 64}, random_values(128, 70, 1)));
    std::string dir = st_fixture_dir("adapter-targets");
    std::string file = dir + "/lora.safetensors";
    ASSERT_TRUE(st_fixture_write(file, st_fixture(ts)));

    load();
    std::string log;
    ASSERT_TRUE(apply(file, 1.0f, &log)) << log;
    const char * lines[] = {
        "[Adapter] WARNING: no PendingCopy for decoder.proj_in.1.weight, skipping\n",
        "[Adapter] WARNING: tensor decoder.layers.9.self_attn.q_proj.weight not in GGUF, skipping\n",
        "[Adapter] WARNING: shape mismatch for decoder.layers.0.mlp.down_proj.weight: LoRA [24,10] vs GGUF [10,24]\n",
        "[Adapter] WARNING: rank mismatch A=2 vs B=3 for decoder.layers.0.mlp.gate_proj.weight\n",
        "[Adapter] WARNING: no lora_B for decoder.layers.0.self_attn.k_proj.weight, skipping\n",
        "[Adapter] LoRA merged 2 pairs (skipped 5), scale=1.00\n",
    };
    for (const char * line : lines) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    }
    std::vector<double> dq = lora_delta(q, 1.0, "BF16");
    // F16 has 11 significant bits, so neighbouring values lie at most 1/1024 apart relative to
    // their size. The reference delta is built with the dtype the factors were stored in, as the
    // merge sees them already rounded.
    expect_weight(k_q, plus(weight_values(k_q), dq), dq, 1.0 / 1024);
    std::vector<double> dout = lora_delta(o, 1.0, "F16");
    expect_weight(k_o, plus(weight_values(k_o), dout), dout, 1e-6);
    // Q's part of the fused tensor moved to merged bytes; K and V still come from the file.
    EXPECT_FALSE(untouched(k_q));
    EXPECT_TRUE(untouched(k_k));
    EXPECT_TRUE(untouched(k_v));
    // K begins right behind Q in the fused tensor: 64 x 32 values of 2 bytes put it at 4096. Had
    // the merge changed Q's byte count, Q would overlap K or leave a gap.
    EXPECT_EQ(pending(k_k).offset, pending(k_q).bytes);
    for (const char * name : {k_down, k_gate, k_up, k_table}) {
        EXPECT_TRUE(untouched(name)) << name;
    }
    // Read by position because pending() finds entries by file address, and this one never had
    // one.
    EXPECT_EQ(w_.pending.back().source, before_.back().source);  // the pre-permuted copy

    // The merged bytes are what the upload sends.
    ASSERT_TRUE(wctx_upload(&w_, cpu_));
    // The host copy made in load() stays in w_.owned until the upload, which must leave nothing
    // held.
    EXPECT_TRUE(w_.owned.empty());
}

// Q8_0 targets keep their type and size, whether the backend or the host re-quantises.
TEST_F(Adapter, LoraIntoQ8_0) {
    const LoraPair p = lora_pair(4, 64, 48, 80);
    std::string dir = st_fixture_dir("adapter-q8");
    std::string file = dir + "/lora.safetensors";
    std::vector<StFixtureTensor> ts;
    add_lora(ts, "layers.0.mlp.up_proj", p);
    ASSERT_TRUE(st_fixture_write(file, st_fixture(ts)));
    std::vector<std::vector<uint8_t>> results;
    for (bool host : {false, true}) {
        SCOPED_TRACE(host ? "host" : "backend");
        // Has to be set before apply(); the same adapter file then goes through both conversion
        // paths, each starting from a fresh load().
        adapter_set_host_convert(host);
        load();
        std::string log;
        ASSERT_TRUE(apply(file, 1.0f, &log)) << log;
        std::vector<double> d = lora_delta(p, 1.0, "F32");
        // The reference starts from the dequantised stored weight, so the rounding already in the
        // file is part of the expected value and only the new rounding needs a tolerance.
        std::vector<double> want = plus(weight_values(k_up), d);
        // One Q8_0 step of the block is the rounding allowed on top of the delta's.
        std::vector<double> got = merged_values(k_up);
        // Q8_0 stores 32 values per block with one shared scale, the largest magnitude divided by
        // 127. A block whose largest value is 1.27 has a step of 0.01, so the tolerance must be
        // worked out per block rather than per element.
        for (size_t blk = 0; blk < want.size(); blk += 32) {
            double amax = 0;
            for (size_t i = blk; i < blk + 32; i++) {
                amax = std::max(amax, std::fabs(want[i]));
            }
            for (size_t i = blk; i < blk + 32; i++) {
                ASSERT_NEAR(got[i], want[i], amax / 127 + std::fabs(d[i]) / 128) << i;
            }
        }
        EXPECT_EQ(pending(k_up).bytes, ggml_nbytes(desc(k_up)));
        EXPECT_EQ(pending(k_up).tensor->type, GGML_TYPE_Q8_0);
        const uint8_t * bytes = (const uint8_t *) pending(k_up).source;
        // Copied out because the next load() frees the context the merged bytes belong to.
        results.emplace_back(bytes, bytes + pending(k_up).bytes);
    }
    // Only the sizes are compared across the two paths; their values were each held to the
    // tolerance above, and identical bytes are not demanded.
    EXPECT_EQ(results[0].size(), results[1].size());
}

// LoKr with non-square factors, monolithic and factorized w2, and the modules that must be skipped.
struct LokrFactors {
    // kron(w1, w2) has J x M output rows and K x L input columns; the defaults give 2 x 5 = 10 by
    // 3 x 8 = 24, the shape of down_proj and gate_proj. An empty w2a marks the monolithic form,
    // and add_lokr() and lokr_delta() both branch on it, so exactly one form may be filled.
    int64_t J, K, M, L, rank;
    std::vector<float> w1, w2, w2a, w2b;  // [J, K], [M, L] or [M, rank] . [rank, L]
};

static LokrFactors lokr_factors(bool factorized, uint32_t seed, int64_t J = 2, int64_t K = 3, int64_t M = 5, int64_t L = 8) {
    // The inner rank is fixed at 3 and is also set in the monolithic form, where nothing uses it.
    // Up to three consecutive seeds are consumed from the one given, so callers keep theirs
    // further apart.
    LokrFactors f{J, K, M, L, 3, {}, {}, {}, {}};
    f.w1 = random_values(f.J * f.K, seed, 0.5f);
    if (factorized) {
        f.w2a = random_values(f.M * f.rank, seed + 1, 0.5f);
        f.w2b = random_values(f.rank * f.L, seed + 2, 0.5f);
    } else {
        f.w2 = random_values(f.M * f.L, seed + 1, 0.5f);
    }
    return f;
}

// The dtype applies to the factors only. Alpha is a scalar with an empty shape and stays F32, so a
// module with I8 factors is rejected for its factors and not for its alpha.
static void add_lokr(std::vector<StFixtureTensor> & ts, const std::string & module, const LokrFactors & f, float alpha,
                     const std::string & dtype = "F32") {
    ts.push_back(fixture_tensor(module + ".lokr_w1", dtype, {f.J, f.K}, f.w1));
    if (f.w2a.empty()) {
        ts.push_back(fixture_tensor(module + ".lokr_w2", dtype, {f.M, f.L}, f.w2));
    } else {
        ts.push_back(fixture_tensor(module + ".lokr_w2_a", dtype, {f.M, f.rank}, f.w2a));
        ts.push_back(fixture_tensor(module + ".lokr_w2_b", dtype, {f.rank, f.L}, f.w2b));
    }
    ts.push_back(fixture_tensor(module + ".alpha", "F32", {}, {alpha}));
}

// factor x kron(w1, w2) rounded to BF16, row-major out (J*M) x in (K*L).
static std::vector<double> lokr_delta(const LokrFactors & f, double factor) {
    // Brings both forms down to one full w2 first, so the Kronecker loop below needs no second
    // branch.
    std::vector<double> w2(f.M * f.L);
    for (int64_t m = 0; m < f.M; m++) {
        for (int64_t l = 0; l < f.L; l++) {
            double v = 0;
            if (f.w2a.empty()) {
                v = f.w2[m * f.L + l];
            } else {
                for (int64_t r = 0; r < f.rank; r++) {
                    v += (double) f.w2a[m * f.rank + r] * f.w2b[r * f.L + l];
                }
            }
            w2[m * f.L + l] = v;
        }
    }
    const int64_t in = f.K * f.L;
    std::vector<double> d(f.J * f.M * in);
    for (int64_t j = 0; j < f.J; j++) {
        for (int64_t k = 0; k < f.K; k++) {
            for (int64_t m = 0; m < f.M; m++) {
                for (int64_t l = 0; l < f.L; l++) {
                    // With the default sizes, j=1, k=2, m=3, l=4 lands in row 1x5+3 = 8 and column
                    // 2x8+4 = 20, flat index 8x24+20 = 212, and multiplies w1[5] by w2[28].
                    // Rounding comes after the factor but before the strength, which callers apply
                    // themselves.
                    d[(j * f.M + m) * in + k * f.L + l] = bf16_round(factor * f.w1[j * f.K + k] * w2[m * f.L + l]);
                }
            }
        }
    }
    return d;
}

TEST_F(Adapter, LokrKroneckerAndSkips) {
    // The divisor of alpha depends on the form. The factorized module shows its own rank, 1.5 / 3
    // = 0.5; the monolithic one has no rank to read and takes linear_dim from the metadata, 6 / 4
    // = 1.5, so without that entry it must be skipped.
    const LokrFactors mono = lokr_factors(false, 100);
    const LokrFactors fact = lokr_factors(true, 200);
    std::vector<StFixtureTensor> ts;
    add_lokr(ts, "lycoris_layers_0_mlp_down_proj", mono, 6.0f);
    add_lokr(ts, "lycoris_layers_0_mlp_gate_proj", fact, 1.5f);
    // w2 beside w2_a and w2_b: ambiguous; only w2_a: incomplete.
    add_lokr(ts, "lycoris_layers_0_cross_attn_o_proj", lokr_factors(true, 300), 1.0f);
    ts.push_back(fixture_tensor("lycoris_layers_0_cross_attn_o_proj.lokr_w2", "F32", {5, 8}, random_values(40, 301, 1)));
    ts.push_back(fixture_tensor("lycoris_layers_0_self_attn_q_proj.lokr_w1", "F32", {2, 3}, random_values(6, 400, 1)));
    ts.push_back(fixture_tensor("lycoris_layers_0_self_attn_q_proj.lokr_w2_a", "F32", {5, 3}, random_values(15, 401, 1)));
    ts.push_back(fixture_tensor("lycoris_layers_0_self_attn_q_proj.alpha", "F32", {}, {1.0f}));
    add_lokr(ts, "lycoris_layers_7_mlp_up_proj", lokr_factors(false, 500), 1.0f);
    // Transposed factors: kron(3x2, 8x5) does not give the weight's shape.
    add_lokr(ts, "lycoris_layers_0_mlp_up_proj", lokr_factors(true, 600, 3, 2, 8, 5), 1.0f);

    std::string dir = st_fixture_dir("adapter-lokr");
    for (bool with_dim : {true, false}) {
        SCOPED_TRACE(with_dim ? "linear_dim given" : "no lokr_config");
        std::string file = dir + "/lokr.safetensors";
        // The value of lokr_config is itself JSON packed into a string, so its quotes are escaped
        // once more inside the header. The other branch still writes metadata, just without that
        // key, and the reader must then report 0. The factor entry plays no part in the expected
        // delta.
        std::string meta = with_dim ? "\"lokr_config\":\"{\\\"linear_dim\\\": 4, \\\"factor\\\": -1}\"" : "\"format\":\"pt\"";
        ASSERT_TRUE(st_fixture_write(file, st_fixture(ts, meta)));
        SafetensorsFile st;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(st_open(&st, file.c_str()));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(adapter_lokr_linear_dim(&st), with_dim ? 4 : 0);
        st_close(&st);

        load();
        std::string log;
        const float scale = 0.5f;
        ASSERT_TRUE(apply(file, scale, &log)) << log;
        std::vector<std::string> lines = {
            "[Adapter] WARNING: incomplete or ambiguous LoKr module lycoris_layers_0_cross_attn_o_proj, skipping\n",
            "[Adapter] WARNING: incomplete or ambiguous LoKr module lycoris_layers_0_self_attn_q_proj, skipping\n",
            "[Adapter] WARNING: no GGUF tensor for lycoris_layers_7_mlp_up_proj, skipping\n",
            "[Adapter] WARNING: LoKr shape mismatch for decoder.layers.0.mlp.up_proj.weight: kron(3x2, 8x5) = 24x10 vs GGUF out=48 in=64\n",
        };
        if (with_dim) {
            // The four skips are the ambiguous module, the incomplete one, the one for layer 7 and
            // the transposed one. Without linear_dim the monolithic module joins them, making five
            // skipped and one merged.
            lines.push_back("[Adapter] LoKr merged 2 modules (1 factorized, 1 monolithic, 0 with DoRA, skipped 4), scale=0.50\n");
        } else {
            lines.push_back("[Adapter] WARNING: monolithic LoKr lycoris_layers_0_mlp_down_proj needs __metadata__.lokr_config.linear_dim, skipping\n");
            lines.push_back("[Adapter] LoKr merged 1 modules (1 factorized, 0 monolithic, 0 with DoRA, skipped 5), scale=0.50\n");
        }
        for (const std::string & line : lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
        }
        std::vector<double> dg = lokr_delta(fact, 1.5 / 3);
        // BF16's coarser steps need a wider rel than the F32 weight below. The delta passed as the
        // bound is not multiplied by the 0.5 strength, so the tolerance is that of the full delta.
        expect_weight(k_gate, plus(weight_values(k_gate), dg, scale), dg, 1.0 / 256);
        if (with_dim) {
            std::vector<double> dd = lokr_delta(mono, 6.0 / 4);
            expect_weight(k_down, plus(weight_values(k_down), dd, scale), dd, 1e-6);
        } else {
            EXPECT_TRUE(untouched(k_down));
        }
        for (const char * name : {k_q, k_o, k_up}) {
            EXPECT_TRUE(untouched(name)) << name;
        }
    }
}

// DoRA rescales each output row of W + dW to its magnitude; the strength
// blends that rescaling only.
TEST_F(Adapter, DoraRowNorms) {
    const LokrFactors f = lokr_factors(true, 700);
    std::vector<float> magnitudes = random_values(10, 701, 1.0f);
    for (float & m : magnitudes) {
        // Keeps each magnitude at 0.5 or more, so it is a valid positive row length and the
        // relative check on row norms further down never shrinks to nothing.
        m = 0.5f + std::fabs(m);
    }
    std::vector<StFixtureTensor> ts;
    add_lokr(ts, "lycoris_layers_0_mlp_down_proj", f, 3.0f, "BF16");
    // One magnitude per output row, hence [10, 1] for a weight with out = 10.
    ts.push_back(fixture_tensor("lycoris_layers_0_mlp_down_proj.dora_scale", "F32", {10, 1}, magnitudes));
    std::string dir = st_fixture_dir("adapter-dora");
    std::string file = dir + "/dora.safetensors";
    ASSERT_TRUE(st_fixture_write(file, st_fixture(ts)));

    LokrFactors stored = f;
    // The merge reads factors already rounded to BF16, so the reference has to multiply the
    // rounded values too; rounding only the product would give a different delta. Alpha 3 over
    // rank 3 makes the factor 1.
    stored.w1 = as_stored(f.w1, "BF16");
    stored.w2a = as_stored(f.w2a, "BF16");
    stored.w2b = as_stored(f.w2b, "BF16");
    const std::vector<double> d = lokr_delta(stored, 3.0 / 3);
    const int64_t in = 24, out = 10;
    for (float scale : {1.0f, 0.0f, 0.4f}) {
        SCOPED_TRACE(scale);
        load();
        std::string log;
        ASSERT_TRUE(apply(file, scale, &log)) << log;
        EXPECT_NE(log.find("(1 factorized, 0 monolithic, 1 with DoRA, skipped 0)"), std::string::npos) << log;
        // No strength is passed: the delta goes in whole for each scale, even 0, where the result
        // is plain W + dW.
        std::vector<double> v = plus(weight_values(k_down), d);
        std::vector<double> want(v.size()), dscaled(v.size());
        for (int64_t o = 0; o < out; o++) {
            double norm = 0;
            for (int64_t i = 0; i < in; i++) {
                norm += v[o * in + i] * v[o * in + i];
            }
            norm = std::sqrt(norm);
            double q = magnitudes[o] / (norm + 1.0 / 128);
            // Blends between the full rescale and none. A ratio of 2 at strength 0.4 becomes 0.8 +
            // 0.6 = 1.4; strength 0 gives exactly 1. The 1/128 added to the norm keeps the
            // division defined for a zero row and must match the merge's own term.
            q = q * scale + (1 - scale);
            for (int64_t i = 0; i < in; i++) {
                want[o * in + i] = v[o * in + i] * q;
                // The delta's rounding error is stretched by the same row ratio, so the bound is
                // scaled along with it.
                dscaled[o * in + i] = d[o * in + i] * q;
            }
        }
        expect_weight(k_down, want, dscaled, 1e-5);
        // Checks the row lengths directly, apart from the element comparison. It applies only at
        // full strength, since a blended row no longer has the stored magnitude. The small
        // shortfall from the 1/128 term is included: a row of norm 1 ends at about 0.992 of its
        // magnitude.
        if (scale == 1.0f) {
            std::vector<double> got = merged_values(k_down);
            for (int64_t o = 0; o < out; o++) {
                double vn = 0, gn = 0;
                for (int64_t i = 0; i < in; i++) {
                    vn += v[o * in + i] * v[o * in + i];
                    gn += got[o * in + i] * got[o * in + i];
                }
                vn = std::sqrt(vn);
                EXPECT_NEAR(std::sqrt(gn), magnitudes[o] * vn / (vn + 1.0 / 128), 2e-3 * magnitudes[o]) << "row " << o;
            }
        }
    }
}

// Adapters that cannot be read and adapters that do not fit: nothing merged,
// every queued copy exactly as declared, and the two told apart.
TEST_F(Adapter, FailuresLeaveWeightsAsTheyWere) {
    std::string dir = st_fixture_dir("adapter-fail");
    // Returns the path so that files can be written while the case table is being built; all of
    // them exist before the first case runs. EXPECT is used because gtest's ASSERT macros cannot
    // appear in a function that returns a value.
    auto write = [&](const char * name, const std::vector<uint8_t> & bytes) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(st_fixture_write(path, bytes));
        return path;
    };
    std::vector<StFixtureTensor> other;
    add_lora(other, "text_model.blocks.0.attn", lora_pair(2, 32, 64, 900));
    std::vector<StFixtureTensor> wrong_shapes;
    // Both pairs have in and out swapped against the weights they name, so names resolve and only
    // the shapes reject them.
    add_lora(wrong_shapes, "layers.0.cross_attn.o_proj", lora_pair(2, 64, 32, 901));
    add_lora(wrong_shapes, "layers.0.self_attn.q_proj", lora_pair(2, 32, 64, 902));
    std::vector<StFixtureTensor> table;
    // In 8 and out 4 fit the table weight, which lets the pair pass the name and shape checks and
    // reach the conversion back to I32, the step meant to fail.
    add_lora(table, "layers.0.mlp.table", lora_pair(2, 8, 4, 903));
    std::vector<uint8_t> good = st_fixture(table);
    std::vector<StFixtureTensor> conv;
    // The sizes match the first two dimensions of the {8, 4, 2} weight, so only its third
    // dimension can be the reason for the skip.
    add_lora(conv, "layers.0.conv", lora_pair(2, 8, 4, 904));
    // Drops the last 4 bytes, one F32 value, so the header is intact but the final tensor's range
    // runs past the end of the data.
    std::vector<uint8_t> cut(good.begin(), good.begin() + (long) good.size() - 4);
    // Shape and range agree, 2 x 2 x 4 = 16 bytes, but the file is written with no data at all;
    // the range check is what has to catch it.
    std::string bad_range = "{\"layers.0.x.lora_A.weight\":{\"dtype\":\"F32\",\"shape\":[2,2],\"data_offsets\":[0,16]}}";
    // Factors that fit the model but come in dtypes the merge does not read.
    std::vector<StFixtureTensor> f64_i8;
    add_lora(f64_i8, "layers.0.cross_attn.o_proj", lora_pair(2, 32, 64, 905), "F64");
    add_lora(f64_i8, "layers.0.self_attn.q_proj", lora_pair(2, 64, 32, 906), "I8");
    std::vector<StFixtureTensor> lokr_i8;
    add_lokr(lokr_i8, "lycoris_layers_0_mlp_down_proj", lokr_factors(true, 907), 1.0f, "I8");
    // One such pair beside one of the wrong shape: that adapter does not fit.
    std::vector<StFixtureTensor> f64_and_shape;
    // A readable pair of the wrong shape is enough to turn the outcome from unreadable into no
    // match, even though the other pair's dtype cannot be read.
    add_lora(f64_and_shape, "layers.0.cross_attn.o_proj", lora_pair(2, 32, 64, 908), "F64");
    add_lora(f64_and_shape, "layers.0.self_attn.q_proj", lora_pair(2, 32, 64, 909));
    mkdir((dir + "/not-peft").c_str(), 0755);

    struct Case {
        const char * name;
        std::string path;
        bool host_convert;
        AdapterResult result;
        const char * line;
        int lines;  // lines printed in all, 0: not checked
    };
    const Case cases[] = {
        {"missing path", dir + "/nothing.safetensors", false, ADAPTER_UNREADABLE, "[Adapter] path does not exist: ", 1},
        {"directory without adapter_model", dir + "/not-peft", false, ADAPTER_UNREADABLE, "is not a PEFT layout", 1},
        {"data cut off", write("cut.safetensors", cut), false, ADAPTER_UNREADABLE, "[Safetensors] Bad tensor", 1},
        {"header past the end", write("header.safetensors", st_fixture_raw(1 << 20, "{}")), false, ADAPTER_UNREADABLE,
         "[Safetensors] Header overflows file", 1},
        {"range past the end", write("range.safetensors", st_fixture_raw(bad_range.size(), bad_range)), false,
         ADAPTER_UNREADABLE, "[Safetensors] Bad tensor", 1},
        // The file's line, a warning per pair or module, the summary and the format line.
        {"LoRA factors of F64 and I8", write("f64.safetensors", st_fixture(f64_i8)), false, ADAPTER_UNREADABLE,
         "f64.safetensors: no factor of a dtype the merge reads (F32, F16, BF16)\n", 5},
        {"LoKr factors of I8", write("lokr-i8.safetensors", st_fixture(lokr_i8)), false, ADAPTER_UNREADABLE,
         "[Adapter] WARNING: unsupported dtype I8 for lokr_w1 lycoris_layers_0_mlp_down_proj\n", 4},
        {"an F64 pair beside a shape mismatch", write("f64-shape.safetensors", st_fixture(f64_and_shape)), false,
         ADAPTER_NO_MATCH, "[Adapter] WARNING: unsupported dtype F64 for lora_A\n", 0},
        {"another model's adapter", write("other.safetensors", st_fixture(other)), false, ADAPTER_NO_MATCH,
         "[Adapter] WARNING: tensor decoder.text_model.blocks.0.attn.weight not in GGUF, skipping\n", 0},
        {"every shape differs", write("shapes.safetensors", st_fixture(wrong_shapes)), false, ADAPTER_NO_MATCH,
         "[Adapter] LoRA merged 0 pairs (skipped 2)", 0},
        {"no conversion back to the stored type", write("table.safetensors", good), true, ADAPTER_NO_MATCH,
         "[Adapter] WARNING: no requant for type 26\n", 0},
        {"a weight of three dimensions", write("conv.safetensors", st_fixture(conv)), false, ADAPTER_NO_MATCH,
         "[Adapter] WARNING: decoder.layers.0.conv.weight is not a [8, 4] matrix, skipping\n", 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        adapter_set_host_convert(c.host_convert);
        load();
        std::string log;
        // Preset to success, so a failing call that forgets to set the result is noticed.
        AdapterResult result = ADAPTER_MERGED;
        EXPECT_FALSE(apply(c.path, 1.0f, &log, &result));
        EXPECT_EQ(result, c.result);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The exact count catches extra or repeated messages. Two rejected LoRA pairs give 1 + 2 +
        // 1 + 1 = 5 lines, a single LoKr module gives 4.
        if (c.lines) {
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.lines) << log;
        }
        if (c.result == ADAPTER_NO_MATCH) {
            // The dtype message belongs to unreadable adapters alone; printing it here would blame
            // the file format for an adapter that simply does not fit.
            EXPECT_EQ(log.find("a dtype the merge reads"), std::string::npos) << log;
        }
        expect_unchanged();
        // A failed merge must not leave its own buffers behind in the context.
        EXPECT_EQ(w_.owned.size(), 1u);  // only the pre-permuted copy
    }
}

// Expected names show the rules: one leading prefix is removed, not two in a row; "decoder." is
// added only where it is not already there; and a part such as "default" after the role is
// dropped. An empty result stands for a name that is no LoRA factor or has no module left.
TEST(AdapterNames, LoraAndLokrMapping) {
    struct Case {
        const char * adapter, * gguf;
    };
    const Case cases[] = {
        {"base_model.model.layers.3.cross_attn.k_proj.lora_A.weight", "decoder.layers.3.cross_attn.k_proj.weight"},
        {"diffusion_model.decoder.layers.1.mlp.up.lora_up.weight", "decoder.layers.1.mlp.up.weight"},
        {"layers.0.q.lora_B.default.weight", "decoder.layers.0.q.weight"},
        {"base_model.model.diffusion_model.x.lora_A.weight", "decoder.diffusion_model.x.weight"},
        {"layers.0.q.weight", ""},
        {".lora", ""},
        {"base_model.model.lora_A", ""},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(adapter_lora_gguf_name(c.adapter), c.gguf) << c.adapter;
    }
    std::string module, suffix;
    ASSERT_TRUE(adapter_split_module("lycoris_layers_3_attn.lokr_w2_a", &module, &suffix));
    EXPECT_EQ(module, "lycoris_layers_3_attn");
    EXPECT_EQ(suffix, "lokr_w2_a");
    // Without a dot there is no module part to split off, so a bare "alpha" must be refused.
    EXPECT_FALSE(adapter_split_module("alpha", &module, &suffix));
}
