// Network files with one tensor stored in another shape of the same size (a
// transposed or reshaped weight, which passes every size check): every
// loader refuses them with one
// line naming the tensor and both shapes, instead of asserting inside the
// first product of its graph.

#include "gguf-patch.h"
#include "models/cond-enc.h"
#include "models/dit.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "testmodel-dit.h"
#include "testmodel-qwen3.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

Qwen3Config tiny_qwen3(int n_layer) {
    Qwen3Config c = cond_enc_lyric_config();
    c.hidden      = 64;
    c.ffn         = 96;
    c.n_head      = 4;
    c.n_kv_head   = 2;
    c.head_dim    = 16;
    c.n_layer     = n_layer;
    return c;
}

struct LoaderCase {
    const char *                               name;
    std::function<void(TestModel *)>           write;
    const char *                               tensor;  // stored with the shape below instead
    std::vector<int64_t>                       stored;
    std::function<bool(const std::string &)>   load;    // loads and frees; the load's answer
    std::string                                expect;
};

}  // namespace

TEST(HostileLoaders, ShapeOfEveryNetworkChecked) {
    const Qwen3Config q = tiny_qwen3(2);
    const Qwen3Types  t = qwen3_types(GGML_TYPE_F16);
    DitTestSpec       dit;
    dit.silence = false;
    auto text_enc   = [&](TestModel * tm) { tm_text_enc(tm, q, 100, t); };
    auto cond_enc   = [&](TestModel * tm) { tm_cond_enc(tm, q, tiny_qwen3(1), 32, 16, true, false, t); };
    auto fsq        = [&](TestModel * tm) { tm_fsq(tm, q, 16, t); };
    auto load_text  = [&](const std::string & p) {
        TextEncoder enc{};
        const bool  ok = text_enc_load_config(&enc, p.c_str(), q);
        text_enc_free(&enc);
        return ok;
    };
    auto load_cond  = [&](const std::string & p) {
        CondEncoder ce{};
        const bool  ok = cond_enc_load_config(&ce, p.c_str(), q, tiny_qwen3(1));
        cond_enc_free(&ce);
        return ok;
    };
    auto load_tok   = [&](const std::string & p) {
        FsqTokenizer tok{};
        const bool   ok = fsq_tok_load_config(&tok, p.c_str(), q);
        fsq_tok_free(&tok);
        return ok;
    };
    auto load_detok = [&](const std::string & p) {
        FsqDetokenizer det{};
        const bool     ok = fsq_detok_load_config(&det, p.c_str(), q);
        fsq_detok_free(&det);
        return ok;
    };
    auto load_dit   = [&](const std::string & p) {
        DitModel   m{};
        const bool ok = dit_load(&m, p.c_str(), nullptr, 1.0f);
        dit_free(&m);
        return ok;
    };
    auto write_dit = [&](TestModel * tm) { tm_dit(tm, dit); };
    const LoaderCase cases[] = {
        { "text encoder, transposed gate", text_enc, "layers.1.mlp.gate_proj.weight", { 96, 64 }, load_text,
          "[Load] FATAL: tensor 'layers.1.mlp.gate_proj.weight' has shape [96, 64, 1, 1], expected [64, 96, 1, 1]\n" },
        { "text encoder, transposed key", text_enc, "layers.0.self_attn.k_proj.weight", { 32, 64 }, load_text,
          "[Load] FATAL: tensor 'layers.0.self_attn.k_proj.weight' has shape [32, 64, 1, 1], expected [64, 32, 1, 1]\n" },
        { "condition encoder, transposed timbre key", cond_enc,
          "encoder.timbre_encoder.layers.0.self_attn.k_proj.weight", { 32, 64 }, load_cond,
          "[Load] FATAL: tensor 'encoder.timbre_encoder.layers.0.self_attn.k_proj.weight' has shape [32, 64, 1, 1], "
          "expected [64, 32, 1, 1]\n" },
        { "condition encoder, lyric width not the text width", cond_enc,
          "encoder.lyric_encoder.embed_tokens.weight", { 16, 128 }, load_cond,
          "[Load] FATAL: tensor 'encoder.lyric_encoder.embed_tokens.weight' has shape [16, 128, 1, 1], expected "
          "[32, 64, 1, 1]\n" },
        { "FSQ tokenizer, transposed quantizer input", fsq, "tokenizer.quantizer.project_in.weight", { 6, 64 },
          load_tok,
          "[Tok] FATAL: tensor 'tokenizer.quantizer.project_in.weight' has shape [6, 64, 1, 1], expected "
          "[64, 6, 1, 1]\n" },
        { "FSQ detokenizer, transposed output projection", fsq, "detokenizer.proj_out.weight", { 16, 64 },
          load_detok,
          "[Load] FATAL: tensor 'detokenizer.proj_out.weight' has shape [16, 64, 1, 1], expected [64, 64, 1, 1]\n" },
        { "DiT, transposed down projection", write_dit, "decoder.layers.2.mlp.down_proj.weight", { 64, 96 },
          load_dit,
          "[Load] FATAL: tensor 'decoder.layers.2.mlp.down_proj.weight' has shape [64, 96, 1, 1], expected "
          "[96, 64, 1, 1]\n" },
        { "DiT, transposed time projection", write_dit, "decoder.time_embed_r.time_proj.weight", { 384, 64 },
          load_dit,
          "[Load] FATAL: tensor 'decoder.time_embed_r.time_proj.weight' has shape [384, 64, 1, 1], expected "
          "[64, 384, 1, 1]\n" },
        { "DiT, condition embedder of another hidden width", write_dit, "decoder.condition_embedder.weight",
          { 64, 32 }, load_dit,
          "[Load] FATAL: tensor 'decoder.condition_embedder.weight' has shape [64, 32, 1, 1], expected "
          "[any, 64, 1, 1]\n" },
    };
    for (const LoaderCase & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tm_data_path((std::string("hostile-") + c.tensor + ".gguf").c_str());
        TestModel *       tm   = tm_new(5);
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
        c.write(tm);
        ASSERT_TRUE(tm_write(tm, path.c_str()));
        tm_free(tm);
        // The file as written loads; only the one shape makes it fail.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.load(path));
        testing::internal::GetCapturedStderr();
        gguf_patch_shape(path, c.tensor, c.stored);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.load(path));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.expect), std::string::npos) << log;
    }
}
