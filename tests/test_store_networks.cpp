#include "store-networks.h"
#include "testmodel-dit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

std::string dit_file(const char * name, const std::function<void(DitTestSpec &)> & edit = nullptr) {
    DitTestSpec s;
    if (edit) edit(s);
    TestModel * tm = tm_new(3);
    tm_dit(tm, s);
    std::string path = tm_cached(tm, name);
    tm_free(tm);
    return path;
}

ModelKey dit_key(const std::string & path, float scale = 1.0f) {
    ModelKey k;
    k.kind          = MODEL_DIT;
    k.path          = path;
    k.adapter_scale = scale;
    return k;
}

std::string lines_of(const std::function<void()> & fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(StoreNetworks, DitLoadsSharesAndUnloads) {
    std::string path = dit_file("store-dit.gguf");
    Store *     s    = store_create(STORE_STRICT);
    DitModel *  a    = store_require_dit(s, dit_key(path));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(backend_ref_count(), 1);
    EXPECT_EQ(store_require_dit(s, dit_key(path)), a);
    store_release(s, a);
    std::string out = lines_of([&] { store_release(s, a); });
    EXPECT_EQ(out.rfind("[Store] Unload DiT (", 0), 0u) << out;
    // The backend pair follows the models.
    EXPECT_EQ(backend_ref_count(), 0);
    store_free(s);
}

TEST(StoreNetworks, FailedLoadLeavesBackendCountUnchanged) {
    std::string path = dit_file("store-dit-bad.gguf", [](DitTestSpec & s) { s.sliding_window = 0; });
    Store *     s    = store_create(STORE_STRICT);
    const int   refs = backend_ref_count();
    EXPECT_EQ(store_require_dit(s, dit_key(path)), nullptr);
    EXPECT_EQ(backend_ref_count(), refs);
    store_free(s);
}

TEST(StoreNetworks, DitMetaNullConditionCases) {
    struct Case {
        const char * name;
        ggml_type    type;
        bool         ok;
        size_t       n_values;
    } cases[] = {
        { "absent", GGML_TYPE_COUNT, true, 0 },
        { "bf16", GGML_TYPE_BF16, true, 32 },
        { "f32", GGML_TYPE_F32, true, 32 },
        { "f16", GGML_TYPE_F16, false, 0 },
    };
    Store * s = store_create(STORE_STRICT);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dit_file((std::string("store-meta-") + c.name + ".gguf").c_str(), [&](DitTestSpec & spec) {
            spec.null_cond_type = c.type;
            spec.is_turbo       = c.type == GGML_TYPE_F32;
        });
        DitMeta *   meta = nullptr;
        std::string out  = lines_of([&] { meta = store_dit_meta(s, path.c_str()); });
        if (!c.ok) {
            EXPECT_EQ(meta, nullptr);
            EXPECT_NE(out.find("[Store] FATAL: null_condition_emb unexpected type 1\n"), std::string::npos) << out;
            continue;
        }
        ASSERT_NE(meta, nullptr) << out;
        EXPECT_EQ(meta->null_condition_emb.size(), c.n_values);
        EXPECT_EQ(meta->silence_latent.size(), (size_t) DIT_SILENCE_VALUES);
        EXPECT_EQ(meta->config.hidden, 64);
        EXPECT_EQ(meta->is_turbo, c.type == GGML_TYPE_F32);
        EXPECT_EQ(store_dit_meta(s, path.c_str()), meta);  // cached
        // The silence cache is separate and holds the same values.
        const float * silence = store_silence_latent(s, path.c_str());
        ASSERT_NE(silence, nullptr);
        EXPECT_EQ(memcmp(silence, meta->silence_latent.data(), DIT_SILENCE_VALUES * sizeof(float)), 0);
    }
    store_free(s);
}

TEST(StoreNetworks, SilenceLatentMustBeWholeAndF32) {
    Store * s = store_create(STORE_STRICT);
    std::string none = dit_file("store-nosilence.gguf", [](DitTestSpec & spec) { spec.silence = false; });
    std::string out  = lines_of([&] {
        EXPECT_EQ(store_silence_latent(s, none.c_str()), nullptr);
        EXPECT_EQ(store_dit_meta(s, none.c_str()), nullptr);
    });
    EXPECT_NE(out.find("[Store] FATAL: silence_latent not found in " + none), std::string::npos) << out;

    // A short silence tensor is refused instead of read past its end.
    TestModel * tm = tm_new(4);
    DitTestSpec spec;
    spec.silence = false;
    tm_dit(tm, spec);
    tm_tensor(tm, "silence_latent", GGML_TYPE_F32, { 64, 100 }, 1.0f);
    std::string shorter = tm_cached(tm, "store-shortsilence.gguf");
    tm_free(tm);
    out = lines_of([&] { EXPECT_EQ(store_silence_latent(s, shorter.c_str()), nullptr); });
    EXPECT_NE(out.find("[Store] ERROR: silence_latent in " + shorter), std::string::npos) << out;

    out = lines_of([&] { EXPECT_EQ(store_silence_latent(s, "/nonexistent.gguf"), nullptr); });
    EXPECT_NE(out.find("[Store] FATAL: silence cannot open /nonexistent.gguf\n"), std::string::npos) << out;
    store_free(s);
}
