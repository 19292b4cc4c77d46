/*
 * Tests how a Store hands out networks and cached data read from GGUF files: repeated requests for
 * one key give the same pointer, holds are counted, and failed loads give null. The helpers write
 * small files through TestModel or gguf, and the tests pass the resulting paths to a store. Some
 * outcomes show up only in the log, so calls run inside a stderr capture whose text is then
 * searched. The backend reference count is read without naming a store, so a test must release
 * what it took before a later one can expect 0.
 */
#include "bpe.h"
#include "lm/fsm.h"
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "store-networks.h"
#include "testmodel-dit.h"
#include "testmodel-qwen3.h"
#include "testmodel-synth.h"
#include "testmodel-vae.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

// null_values: the values the file's null_condition_emb was made from.
std::string dit_file(const char * name, const std::function<void(DitTestSpec &)> & edit = nullptr,
                     std::vector<float> * null_values = nullptr) {
    DitTestSpec s;
    // The edit runs before tm_dit, so it changes the tensors and metadata that get built, not a
    // finished file.
    if (edit) edit(s);
    TestModel * tm = tm_new(3);
    tm_dit(tm, s);
    std::string path = tm_cached(tm, name);
    // GGML_TYPE_COUNT stands for "no such tensor", so there is nothing to read and the caller's
    // vector stays empty. The values have to be fetched before tm_free ends the model they come
    // from.
    if (null_values && s.null_cond_type != GGML_TYPE_COUNT) *null_values = tm_values(tm, "null_condition_emb");
    tm_free(tm);
    return path;
}

// A byte-level vocabulary with one merge, the two arrays a tokenizer needs.
std::string tokenizer_file() {
    std::string byte_chars[256];
    bpe_build_byte_table(byte_chars);
    std::vector<const char *> tokens;
    // The loop takes references because tokens keeps c_str() pointers into byte_chars. A copy per
    // iteration would leave those pointers dangling when gguf_set_arr_str reads them.
    for (const std::string & c : byte_chars) tokens.push_back(c.c_str());
    // Ids 0 to 255 are the single bytes, so this token gets id 256 and the vocabulary has 257
    // entries, the number the BPE log line is checked for.
    tokens.push_back("\xC4\x8A\xC4\x8A");  // two line feeds
    // The two halves of a merge are separated by one space, and joined they spell the token added
    // above.
    const char * merges[] = { "\xC4\x8A \xC4\x8A" };
    gguf_context * g = gguf_init_empty();
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokens.data(), tokens.size());
    gguf_set_arr_str(g, "tokenizer.ggml.merges", merges, 1);
    // One file per process: test processes run side by side.
    std::string path = tm_data_path(("store-tokenizer-" + std::to_string((long) getpid()) + ".gguf").c_str());
    // The last argument asks for metadata only, which is the whole content here since no tensor
    // was added.
    bool ok = gguf_write_to_file(g, path.c_str(), true);
    gguf_free(g);
    // An empty path reports a failed write, and the caller asserts on it before using the store.
    return ok ? path : "";
}

ModelKey dit_key(const std::string & path, float scale = 1.0f) {
    ModelKey k;
    k.kind          = MODEL_DIT;
    k.path          = path;
    k.adapter_scale = scale;
    return k;
}

// GoogleTest allows one stderr capture at a time, so fn must not call lines_of itself. Results
// leave fn through variables captured by reference.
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
    // Two successful requires made two holds, so this first release must leave the model loaded.
    // The unload line is expected from the second one.
    store_release(s, a);
    std::string out = lines_of([&] { store_release(s, a); });
    // Searching backwards from position 0 can match only at the very start, so the unload line
    // must be the first thing this release prints.
    EXPECT_EQ(out.rfind("[Store] Unload DiT (", 0), 0u) << out;
    // The backend pair follows the models.
    EXPECT_EQ(backend_ref_count(), 0);
    store_free(s);
}

// A failed load answers null and keeps nothing, under either policy; the
// VAE's loads fail so too instead of ending the process.
TEST(StoreNetworks, FailedLoadLeavesBackendCountUnchanged) {
    // A sliding window of 0 is what makes this otherwise ordinary DiT file fail to load.
    std::string path = dit_file("store-dit-bad.gguf", [](DitTestSpec & s) { s.sliding_window = 0; });
    TestModel * tm   = tm_new(5);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae");
    // This is the file's one tensor. The encoder finds its weight_v and stops at weight_g, while
    // the decoder already stops at its own weight_v, so the two loads fail at different points.
    tm_tensor(tm, "encoder.conv1.weight_v", GGML_TYPE_BF16, { 7, 2, 128 }, 1.0f);
    const std::string vae = tm_cached(tm, "store-vae-bad.gguf");
    tm_free(tm);
    ModelKey enc, dec;
    enc.kind = MODEL_VAE_ENC;
    dec.kind = MODEL_VAE_DEC;
    // Both keys name the same file, so the kind alone tells encoder and decoder apart.
    enc.path = dec.path = vae;
    for (int32_t policy : { STORE_STRICT, STORE_NEVER }) {
        Store *     s    = store_create(policy);
        // The count is taken before the loads and compared afterwards, so the check does not
        // depend on it starting at 0.
        const int   refs = backend_ref_count();
        std::string out  = lines_of([&] {
            EXPECT_EQ(store_require_dit(s, dit_key(path)), nullptr);
            EXPECT_EQ(store_require_vae_enc(s, enc), nullptr);
            EXPECT_EQ(store_require_vae_dec(s, dec), nullptr);
            EXPECT_EQ(store_require_vae_enc(s, enc), nullptr);  // not remembered: tried again
        });
        EXPECT_NE(out.find("[VAE-Enc] FATAL: tensor 'encoder.conv1.weight_g' not found"), std::string::npos) << out;
        EXPECT_NE(out.find("[VAE] FATAL: tensor 'decoder.conv1.weight_v' not found"), std::string::npos) << out;
        EXPECT_EQ(out.find("[Store] Load"), std::string::npos) << out;
        EXPECT_EQ(backend_ref_count(), refs);
        store_free(s);
    }
}

TEST(StoreNetworks, FsmIsBuiltOncePerPathOverItsTokenizer) {
    const std::string path = tokenizer_file();
    ASSERT_FALSE(path.empty());
    Store *     s   = store_create(STORE_STRICT);
    MetaFsm *   fsm = nullptr;
    // The vocabulary size passed here, 1000, is larger than the tokenizer's 257 entries, and the
    // machine is still built.
    std::string out = lines_of([&] { fsm = store_fsm(s, path.c_str(), 1000); });
    ASSERT_NE(fsm, nullptr) << out;
    EXPECT_NE(out.find("[BPE] Loaded from GGUF: 257 vocab, 1 merges\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[FSM] Prefix trees: "), std::string::npos) << out;
    // Pointer equality shows that the machine refers to the store's own cached tokenizer for this
    // path and not to a second copy.
    EXPECT_EQ(fsm->tokenizer, store_bpe(s, path.c_str()));
    EXPECT_EQ(fsm->state, FSM_BPM_KEY);
    // A second call, even with another vocabulary size, builds nothing.
    out = lines_of([&] { EXPECT_EQ(store_fsm(s, path.c_str(), 2000), fsm); });
    // Silence proves that neither the tokenizer nor the prefix trees were built again.
    EXPECT_EQ(out, "");
    EXPECT_EQ(fsm->vocab_size, 1000);

    // No tokenizer, no machine: a missing file, a file without the arrays.
    out = lines_of([&] { EXPECT_EQ(store_fsm(s, "/nonexistent.gguf", 1000), nullptr); });
    EXPECT_NE(out.find("[BPE] Failed to open /nonexistent.gguf\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[FSM]"), std::string::npos) << out;
    // This is a GGUF file that opens but has no tokenizer arrays, so it reaches a later check than
    // the nonexistent path does.
    const std::string dit = dit_file("store-dit.gguf");
    out = lines_of([&] { EXPECT_EQ(store_fsm(s, dit.c_str(), 1000), nullptr); });
    EXPECT_NE(out.find("[BPE] Tokenizer not found in " + dit + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[FSM]"), std::string::npos) << out;
    store_free(s);
    remove(path.c_str());
}

TEST(StoreNetworks, DitMetaNullConditionCases) {
    struct Case {
        const char * name;
        // GGML_TYPE_COUNT leaves the tensor out of the file. That is a valid case with an empty
        // result, unlike a tensor of an unaccepted type.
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
        std::vector<float> expected;
        std::string        path = dit_file(
            (std::string("store-meta-") + c.name + ".gguf").c_str(),
            [&](DitTestSpec & spec) {
                spec.null_cond_type = c.type;
                // Tying the flag to one case lets the loop see is_turbo both true and false.
                spec.is_turbo       = c.type == GGML_TYPE_F32;
            },
            &expected);
        // The file holds BF16 values rounded to nearest; F32 values exactly.
        if (c.type == GGML_TYPE_BF16)
            for (float & v : expected) v = ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
        DitMeta *   meta = nullptr;
        std::string out  = lines_of([&] { meta = store_dit_meta(s, path.c_str()); });
        if (!c.ok) {
            EXPECT_EQ(meta, nullptr);
            // The 1 in the line is the numeric value of GGML_TYPE_F16.
            EXPECT_NE(out.find("[Store] FATAL: null_condition_emb unexpected type 1\n"), std::string::npos) << out;
            // The checks below dereference meta, which is null for a refused type.
            continue;
        }
        ASSERT_NE(meta, nullptr) << out;
        EXPECT_EQ(meta->null_condition_emb.size(), c.n_values);
        EXPECT_EQ(meta->null_condition_emb, expected);
        EXPECT_EQ(meta->silence_latent.size(), (size_t) DIT_SILENCE_VALUES);
        EXPECT_EQ(meta->config.hidden, 64);
        EXPECT_EQ(meta->is_turbo, c.type == GGML_TYPE_F32);
        EXPECT_EQ(store_dit_meta(s, path.c_str()), meta);  // cached
        // The silence cache is separate and holds the same values.
        const float * silence = store_silence_latent(s, path.c_str());
        ASSERT_NE(silence, nullptr);
        // The comparison is bytewise over DIT_SILENCE_VALUES floats, so both buffers must hold at
        // least that many.
        EXPECT_EQ(memcmp(silence, meta->silence_latent.data(), DIT_SILENCE_VALUES * sizeof(float)), 0);
    }
    store_free(s);
}

TEST(StoreNetworks, SilenceLatentMustBeWholeAndF32) {
    Store * s = store_create(STORE_STRICT);
    std::string none = dit_file("store-nosilence.gguf", [](DitTestSpec & spec) { spec.silence = false; });
    std::string out  = lines_of([&] {
        EXPECT_EQ(store_silence_latent(s, none.c_str()), nullptr);
        // The metadata loader needs the silence latent too, so its absence fails both calls.
        EXPECT_EQ(store_dit_meta(s, none.c_str()), nullptr);
    });
    EXPECT_NE(out.find("[Store] FATAL: silence_latent not found in " + none), std::string::npos) << out;

    // A short silence tensor is refused instead of read past its end, and one
    // of another type instead of read as F32. Nothing is cached: each call
    // tries again and says so again.
    struct Bad {
        const char * file;
        ggml_type    type;
        int64_t      frames;
        // This is the end of the expected line. 64 * 100 = 6400 values are too few, while 64 *
        // 15000 = 960000 are exactly enough, so in the second case the type alone is the reason
        // for the refusal.
        const char * what;
    } bads[] = {
        { "store-shortsilence.gguf", GGML_TYPE_F32, 100, "(type 0, 6400 values)\n" },
        { "store-f16silence.gguf", GGML_TYPE_F16, 15000, "(type 1, 960000 values)\n" },
    };
    for (const Bad & b : bads) {
        SCOPED_TRACE(b.file);
        TestModel * tm = tm_new(4);
        DitTestSpec spec;
        // The spec's own silence tensor is switched off so that the one added below is the file's
        // single tensor of that name.
        spec.silence = false;
        tm_dit(tm, spec);
        tm_tensor(tm, "silence_latent", b.type, { 64, b.frames }, 1.0f);
        std::string bad = tm_cached(tm, b.file);
        tm_free(tm);
        const std::string line = "[Store] ERROR: silence_latent in " + bad + " must be F32 with at least 960000 values " + b.what;
        // If the first failure were cached, the second call would not print the line again.
        for (int call = 0; call < 2; call++) {
            out = lines_of([&] { EXPECT_EQ(store_silence_latent(s, bad.c_str()), nullptr); });
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        out = lines_of([&] { EXPECT_EQ(store_dit_meta(s, bad.c_str()), nullptr); });
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }

    out = lines_of([&] { EXPECT_EQ(store_silence_latent(s, "/nonexistent.gguf"), nullptr); });
    EXPECT_NE(out.find("[Store] FATAL: silence cannot open /nonexistent.gguf\n"), std::string::npos) << out;
    store_free(s);
}

// Every fixed-size network through the store at full size (random weights):
// it loads once, is shared, unloads at the last release, and the backend
// pair goes with it.
TEST(StoreNetworksSlow, EveryKindLoadsSharesAndUnloads) {
    // The synthesis tests' files: written once for both.
    const std::string text_path = tm_synth_text_enc_path();
    // One DiT file carries the DiT, the condition encoder and both FSQ models.
    const std::string dit_path = tm_synth_dit_path("synth-dit-small.gguf", tm_synth_small_dit());
    const std::string vae_path = tm_vae_default_path();
    ASSERT_FALSE(text_path.empty() || dit_path.empty() || vae_path.empty());

    struct Kind {
        int32_t      kind;
        const char * name;
        std::string  path;
        // Lambdas without captures convert to a plain function pointer, and returning void * lets
        // one table hold functions that return different model types.
        void * (*require)(Store *, const ModelKey &);
    } kinds[] = {
        { MODEL_TEXT_ENC, "TextEnc", text_path, [](Store * s, const ModelKey & k) -> void * { return store_require_text_enc(s, k); } },
        { MODEL_COND_ENC, "CondEnc", dit_path, [](Store * s, const ModelKey & k) -> void * { return store_require_cond_enc(s, k); } },
        { MODEL_DIT, "DiT", dit_path, [](Store * s, const ModelKey & k) -> void * { return store_require_dit(s, k); } },
        { MODEL_FSQ_TOK, "FSQ-Tok", dit_path, [](Store * s, const ModelKey & k) -> void * { return store_require_fsq_tok(s, k); } },
        { MODEL_FSQ_DETOK, "FSQ-Detok", dit_path, [](Store * s, const ModelKey & k) -> void * { return store_require_fsq_detok(s, k); } },
        { MODEL_VAE_ENC, "VAE-Enc", vae_path, [](Store * s, const ModelKey & k) -> void * { return store_require_vae_enc(s, k); } },
        { MODEL_VAE_DEC, "VAE-Dec", vae_path, [](Store * s, const ModelKey & k) -> void * { return store_require_vae_dec(s, k); } },
    };
    Store * s = store_create(STORE_STRICT);
    // Each kind is released completely before the next one loads. That is why the backend count
    // can be expected to be 0 at the end of every pass.
    for (const Kind & k : kinds) {
        SCOPED_TRACE(k.name);
        ModelKey key;
        // Four of the kinds share dit_path, so the path alone would not say which network is
        // meant.
        key.kind = k.kind;
        key.path = k.path;
        void *      a   = nullptr;
        std::string out = lines_of([&] { a = k.require(s, key); });
        ASSERT_NE(a, nullptr) << out;
        EXPECT_NE(out.find(std::string("[Store] Load ") + k.name + ": "), std::string::npos) << out;
        // This request takes a second hold, which is why two releases follow.
        EXPECT_EQ(k.require(s, key), a);
        store_release(s, a);
        out = lines_of([&] { store_release(s, a); });
        EXPECT_EQ(out.rfind(std::string("[Store] Unload ") + k.name + " (", 0), 0u) << out;
        EXPECT_EQ(backend_ref_count(), 0);
    }
    store_free(s);
}
