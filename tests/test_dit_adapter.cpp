// An adapter through the DiT loader: merged weights reach the backend, the
// pre-permuted patch projection is skipped, and a load that merges nothing
// tells a model mismatch from an unreadable adapter and gives its backend
// reference back when the record is freed.

#include "adapter-fixtures.h"
#include "models/dit.h"
#include "testmodel-dit.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

static std::string dit_path() {
    TestModel * tm = tm_new(21);
    tm_dit(tm, DitTestSpec());
    std::string path = tm_cached(tm, "dit-adapter.gguf");
    tm_free(tm);
    return path;
}

// Rows [row0, row0 + rows) of an F16 weight tensor on the backend, as doubles.
static std::vector<double> backend_rows(const ggml_tensor * t, int64_t row0, int64_t rows) {
    std::vector<ggml_fp16_t> h((size_t) (rows * t->ne[0]));
    ggml_backend_tensor_get(t, h.data(), (size_t) row0 * t->nb[1], h.size() * sizeof(ggml_fp16_t));
    std::vector<double> v(h.size());
    for (size_t i = 0; i < h.size(); i++) {
        v[i] = ggml_fp16_to_fp32(h[i]);
    }
    return v;
}

static std::vector<double> stored_values(const std::string & path, const char * name) {
    GgufFile f = {};
    testing::internal::CaptureStderr();
    bool ok = gf_open(&f, path.c_str());
    testing::internal::GetCapturedStderr();
    std::vector<double> v;
    if (ok) {
        int64_t id = gguf_find_tensor(f.gguf, name);
        const ggml_fp16_t * h = (const ggml_fp16_t *) gf_tensor_data(&f, id);
        for (int64_t i = 0; i < ggml_nelements(ggml_get_tensor(f.meta, name)); i++) {
            v.push_back(ggml_fp16_to_fp32(h[i]));
        }
    }
    gf_close(&f);
    return v;
}

static std::string load_log(DitModel * m, const std::string & path, const std::string & adapter, float scale, bool * ok) {
    testing::internal::CaptureStderr();
    *ok = dit_load(m, path.c_str(), adapter.c_str(), scale);
    return testing::internal::GetCapturedStderr();
}

TEST(DitAdapter, LoraReachesTheLoadedWeights) {
    const std::string path = dit_path();
    ASSERT_FALSE(path.empty());
    const DitTestSpec s;
    const int64_t q_rows = s.n_head * s.head_dim, kv_rows = s.n_kv_head * s.head_dim;
    const LoraPair down = lora_pair(4, s.ffn, s.hidden, 1);
    const LoraPair k = lora_pair(2, s.hidden, kv_rows, 2);
    std::vector<StFixtureTensor> ts;
    add_lora(ts, "base_model.model.layers.1.mlp.down_proj", down);
    add_lora(ts, "base_model.model.layers.0.self_attn.k_proj", k, "BF16");
    // Matches the stored [patch, channels, hidden] in its first two sizes, but is queued permuted.
    add_lora(ts, "base_model.model.proj_in.1", lora_pair(2, s.patch_size, s.in_channels, 3));
    std::string dir = st_fixture_dir("dit-adapter");
    ASSERT_TRUE(st_fixture_write(dir + "/adapter_model.safetensors", st_fixture(ts)));
    FILE * fp = fopen((dir + "/adapter_config.json").c_str(), "w");
    fputs("{\"r\": 4, \"lora_alpha\": 8}", fp);
    fclose(fp);

    DitModel * m = new DitModel();
    bool ok = false;
    const float scale = 0.5f;
    std::string log = load_log(m, path, dir, scale, &ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_NE(log.find("[Adapter] WARNING: no PendingCopy for decoder.proj_in.1.weight, skipping\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Adapter] LoRA merged 2 pairs (skipped 1), scale=0.50\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Adapter] Merge time: "), std::string::npos) << log;

    // down_proj: alpha 8 over rank 4; k_proj: no per-module alpha, so the config's 8 over rank 2.
    struct Check {
        const char * name;
        const LoraPair & pair;
        double factor;
        const char * dtype;
        const ggml_tensor * tensor;
        int64_t row0;
    } checks[] = {
        {"decoder.layers.1.mlp.down_proj.weight", down, 2.0 * scale, "F32", m->layers[1].down_proj, 0},
        {"decoder.layers.0.self_attn.k_proj.weight", k, 4.0 * scale, "BF16", m->layers[0].sa_qkv, q_rows},
    };
    for (const Check & c : checks) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.tensor, nullptr);
        std::vector<double> d = lora_delta(c.pair, c.factor, c.dtype);
        std::vector<double> want = plus(stored_values(path, c.name), d);
        std::vector<double> got = backend_rows(c.tensor, c.row0, c.pair.out);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            // One BF16 step of the delta (its products run in BF16), one F16 step of the merged weight.
            ASSERT_NEAR(got[i], want[i], 2 * k_bf16_unit * std::fabs(d[i]) + 2 * k_f16_unit * std::fabs(want[i]) + 1e-6)
                << i;
        }
    }
    // Q and V of the fused tensor are the file's.
    EXPECT_EQ(backend_rows(m->layers[0].sa_qkv, 0, q_rows), stored_values(path, "decoder.layers.0.self_attn.q_proj.weight"));
    EXPECT_EQ(backend_rows(m->layers[0].sa_qkv, q_rows + kv_rows, kv_rows),
              stored_values(path, "decoder.layers.0.self_attn.v_proj.weight"));
    dit_free(m);
    delete m;
}

TEST(DitAdapter, NothingMergedFailsTheLoad) {
    const std::string path = dit_path();
    ASSERT_FALSE(path.empty());
    std::string dir = st_fixture_dir("dit-adapter-fail");
    std::vector<StFixtureTensor> other;
    add_lora(other, "text_model.blocks.0.attn", lora_pair(2, 32, 64, 9));
    std::vector<uint8_t> cut = st_fixture(other);
    cut.resize(cut.size() - 8);
    ASSERT_TRUE(st_fixture_write(dir + "/other.safetensors", st_fixture(other)));
    ASSERT_TRUE(st_fixture_write(dir + "/cut.safetensors", cut));
    struct Case {
        const char * file;
        bool mismatch;
    } cases[] = {{"other.safetensors", true}, {"cut.safetensors", false}, {"missing.safetensors", false}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.file);
        const int refs = backend_ref_count();
        DitModel * m = new DitModel();
        bool ok = true;
        std::string log = load_log(m, path, dir + "/" + c.file, 1.0f, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.find("[Adapter] FATAL: no tensors merged (model mismatch)\n") != std::string::npos, c.mismatch) << log;
        // The failed record still holds its backend reference until it is freed.
        EXPECT_EQ(backend_ref_count(), refs + 1);
        dit_free(m);
        EXPECT_EQ(backend_ref_count(), refs);
        delete m;
    }
}
