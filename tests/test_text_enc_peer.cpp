// The text encoder against an established Qwen3 engine on the same weights.
#include "backend.h"
#include "models/text-enc.h"
#include "peer-llama.h"
#include "testmodel-qwen3.h"
#include "ref-qwen3.h"
#include "test_text_enc_paths.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <thread>

// Runs the same ids through the peer and through each attention path of the encoder, both from the
// same generated weights. It returns void because the ASSERT macros leave the function with a
// plain return.
static void compare_with_peer(const char * file, const Qwen3Config & c, ggml_type type, int vocab, double tol) {
    TestModel * tm = tm_new(11);
    tm_text_enc(tm, c, vocab, qwen3_types(type));
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    const std::string peer_path = peer_qwen3_copy(path, c);
    ASSERT_FALSE(peer_path.empty());

    std::vector<int32_t> ids;
    // With vocab 64 this gives 5, 42, 15, 52 and so on. As 37 is odd and both vocabularies are
    // powers of two, the 24 ids are all different.
    for (int i = 0; i < 24; i++) ids.push_back((i * 37 + 5) % vocab);
    PeerModel * pm = peer_load(peer_path.c_str(), backend_cpu_threads(std::thread::hardware_concurrency()), 256, -1);
    ASSERT_NE(pm, nullptr);
    std::vector<float> want(ids.size() * c.hidden);
    ASSERT_TRUE(peer_embed(pm, ids.data(), (int) ids.size(), want.data()));
    // The results are already in want, so the peer is released before the encoder loads its own
    // weights.
    peer_free(pm);

    TextEncoder enc{};
    ASSERT_TRUE(text_enc_load_config(&enc, path.c_str(), c));
    for (auto & p : k_text_enc_paths) {
        text_enc_use_path(enc, p.attn);
        std::vector<float> got(ids.size() * c.hidden);
        text_enc_forward(&enc, ids.data(), (int) ids.size(), got.data());
        // Each token is judged alone, so a large error at one position is not diluted by the other
        // 23.
        for (size_t t = 0; t < ids.size(); t++)
            EXPECT_LT(ref_rel_err(&got[t * c.hidden], &want[t * c.hidden], c.hidden), tol) << "token " << t << " " << p.name;
    }
    text_enc_free(&enc);
}

TEST(TextEncoderPeer, TinyMatchesPeerEmbeddings) {
    Qwen3Config c = text_enc_config();
    c.hidden = 128, c.ffn = 256, c.n_head = 4, c.n_kv_head = 2, c.head_dim = 32, c.n_layer = 3;
    compare_with_peer("text-enc-peer-tiny.gguf", c, GGML_TYPE_F16, 64, k_tol_f16);
}

TEST(TextEncoderPeerSlow, FullSizeMatchesPeerEmbeddings) {
    // File name, seed, type and vocabulary equal those of the F16 case in TextEncoderSlow, so both
    // tests can use one cached file.
    compare_with_peer("text-enc-full-f16.gguf", text_enc_config(), GGML_TYPE_F16, 512, k_tol_f16_deep);
}
