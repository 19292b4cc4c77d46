// The language model: configuration text, loading, prefill and batched
// decode over KV sets, the partial head and the room checks.
#include "models/lm.h"
#include "ref-qwen3.h"
#include "store-networks.h"
#include "testmodel-lm.h"
#include "tolerances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Small enough for the scalar reference and for whole logit rows to be compared. The four heads of
// 32 span 128 values, twice the hidden width, so code that confuses hidden with n_head * head_dim
// fails here. Fields not set keep the defaults of LmConfig.
LmConfig tiny() {
    LmConfig c;
    c.vocab_size = 96;
    c.hidden = 64;
    c.ffn = 96;
    c.n_head = 4;
    c.n_kv_head = 2;
    c.head_dim = 32;
    c.n_layer = 2;
    return c;
}

// Runs fn and returns what it printed to stderr. Calls must not be nested, since gtest allows one
// stderr capture at a time.
std::string stderr_of(const std::function<void()> & fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Builds the file and returns its path. The tensors follow c; a json given here takes the place of
// the configuration text made from c, which lets the two disagree.
std::string write(const char * file, const LmConfig & c, const std::string * json = nullptr,
                  ggml_type type = GGML_TYPE_F16) {
    TestModel * tm = tm_new(5);
    tm_lm(tm, c, qwen3_types(type), json);
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

// A fixed sequence, the same in every run. For a vocabulary of 96 it starts 11, 48, 85, 26, and
// since 37 and 96 share no factor no id repeats within 96 tokens. The salt shifts the start by 5,
// so sets filled with different salts hold different rows.
std::vector<int32_t> tokens(int n, int vocab, int salt = 0) {
    std::vector<int32_t> ids(n);
    for (int i = 0; i < n; i++) ids[i] = (i * 37 + 11 + salt * 5) % vocab;
    return ids;
}

// Bytes of one set's K and V rows 0 .. rows - 1 of every layer.
std::vector<uint8_t> set_bytes(const LmModel & m, int set) {
    std::vector<uint8_t> out;
    for (int l = 0; l < m.config.n_layer; l++) {
        // The whole tensors are read, also the rows past the set's current length, so a stray
        // write anywhere in the set changes the result.
        for (ggml_tensor * t : {m.kv_k_set[set][l], m.kv_v_set[set][l]}) {
            const size_t n = ggml_nbytes(t), at = out.size();
            // The size is read before and the pointer is taken after the resize, which may move
            // the storage.
            out.resize(at + n);
            ggml_backend_tensor_get(t, out.data() + at, 0, n);
        }
    }
    return out;
}

// Each test gets a model of its own with four KV sets of up to 512 rows. If the load fails, gtest
// skips the test body but still calls TearDown, so the free has to cope with a record that was not
// fully loaded.
class LmTiny : public testing::Test {
protected:
    void SetUp() override {
        path = write("lm-tiny.gguf", tiny());
        ASSERT_TRUE(lm_model_load(&m, path.c_str(), 512, 4));
    }
    void TearDown() override { lm_model_free(&m); }

    // Appends ids to the set and returns the logits of the last token only, one row of vocab_size
    // values. The status is checked with EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    std::vector<float> prefill(const std::vector<int32_t> & ids, int set) {
        std::vector<float> out(m.config.vocab_size);
        EXPECT_EQ(lm_prefill(&m, ids.data(), (int) ids.size(), set, out.data()), 0);
        return out;
    }
    // Appends one token to each listed set: ids[i] goes to sets[i], and its logits are row i of
    // the result. With head_rows 0 a row covers the full vocabulary; otherwise it has head_rows
    // values starting at token head_first.
    std::vector<float> decode(const std::vector<int32_t> & ids, const std::vector<int32_t> & sets, int head_first = 0,
                              int head_rows = 0) {
        std::vector<float> out(ids.size() * lm_logit_rows(&m, head_rows));
        EXPECT_EQ(lm_decode_batch(&m, ids.data(), sets.data(), (int) ids.size(), out.data(), head_first, head_rows), 0);
        return out;
    }
    // Only the lengths go back to zero. The old K and V rows stay in memory, are not read past a
    // set's length and get overwritten by the next prefill.
    void reset() {
        for (int s = 0; s < m.n_sets; s++) m.kv_len[s] = 0;
    }

    std::string path;
    LmModel m{};
};

}  // namespace

TEST(LmConfigText, KeysFallBackOneByOne) {
    // The text mixes what the reader has to cope with: a tab after a colon, exponents with and
    // without a sign, and a key inside a nested object.
    const char * json = "{\"hidden_size\": 2048, \"num_hidden_layers\":\t7, \"rope_theta\": 5e5, "
                        "\"text_config\": {\"head_dim\": 64}, \"rms_norm_eps\": 1e-05}";
    EXPECT_EQ(lm_config_int(json, "hidden_size", 1), 2048);
    EXPECT_EQ(lm_config_int(json, "num_hidden_layers", 1), 7);
    // The key is absent, so the fallback passed by the caller comes back.
    EXPECT_EQ(lm_config_int(json, "vocab_size", 217204), 217204);
    EXPECT_FLOAT_EQ(lm_config_float(json, "rope_theta", 1.0f), 5e5f);
    EXPECT_FLOAT_EQ(lm_config_float(json, "rms_norm_eps", 1.0f), 1e-5f);
    EXPECT_FLOAT_EQ(lm_config_float(json, "missing", 0.25f), 0.25f);
    // Nesting is not understood: the first occurrence anywhere counts.
    EXPECT_EQ(lm_config_int(json, "head_dim", 128), 64);
    // Without a colon the key does not count as given: the answer is the fallback 9 and not the 5
    // that follows.
    EXPECT_EQ(lm_config_int("{\"hidden_size\" 5}", "hidden_size", 9), 9);
}

TEST(LmConfigText, TiedAndDefaultsReachTheLog) {
    // An empty json means that the key is left out of the file altogether. The other two cases
    // give the layer count, seen as 2L in the log, and leave the sizes to the defaults. A missing
    // tie_word_embeddings counts as tied, and only the explicit false gives tied=0.
    struct Case {
        const char * name;
        std::string json;
        const char * line;
    } cases[] = {
        {"no text", "", "[LM-Config] No melvane.config_json, using 0.6B defaults\n"},
        {"untied", "{\"num_hidden_layers\": 2, \"tie_word_embeddings\": false}",
         "[LM-Config] 2L, H=1024, V=217204, Nh=16, Nkv=8, D=128, tied=0\n"},
        {"tie missing", "{\"num_hidden_layers\": 2}", "[LM-Config] 2L, H=1024, V=217204, Nh=16, Nkv=8, D=128, tied=1\n"},
    };
    for (const Case & c : cases) {
        TestModel * tm = tm_new(1);
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-lm");
        if (!c.json.empty()) gguf_set_val_str(tm_kv(tm), "melvane.config_json", c.json.c_str());
        // Reading the configuration needs none of the network's weights, so one tensor of four
        // values is enough.
        tm_tensor(tm, "x", GGML_TYPE_F32, {4}, 1.0f);
        const std::string path = tm_cached(tm, "lm-config.gguf");
        tm_free(tm);
        GgufFile f{};
        ASSERT_TRUE(gf_open(&f, path.c_str()));
        LmConfig got;
        // The log must equal the line exactly, so nothing else may be printed, also when the text
        // is missing.
        EXPECT_EQ(stderr_of([&] { got = lm_config_read(&f); }), c.line) << c.name;
        // None of the three texts gives hidden_size, so this is the default each time.
        EXPECT_EQ(got.hidden, 1024) << c.name;
        gf_close(&f);
    }
}

// Every failed load goes through the store, which frees the half-filled
// record: the backend count shows that nothing stays held.
TEST(LmLoad, BadFilesFailWithOneLine) {
    LmConfig c = tiny();
    // Changes a copy of the configuration and returns only its text. The tensors in the file still
    // follow c, so a case can make text and tensors disagree.
    auto with = [&](const std::function<void(LmConfig &)> & set) {
        LmConfig x = c;
        set(x);
        return tm_lm_config_json(x);
    };
    // The order of the checks shows in the lines. 65 layers must hit the limit before any tensor
    // is looked up, or the message would name the first missing layer. With 3 layers the limit is
    // met, and the file, which has layers 0 and 1, fails at layer 2. The wider configuration finds
    // an embedding of [64, 96] where hidden 128 asks for [128, 96]. In the last case the text is
    // valid and only the number of sets is wrong.
    struct Case {
        const char * name;
        std::string json;
        int n_sets;
        const char * line;
    } cases[] = {
        {"zero layers", with([](LmConfig & x) { x.n_layer = 0; }), 2,
         "[LM-Load] FATAL: invalid n_layers=0 (max 64)\n"},
        {"65 layers", with([](LmConfig & x) { x.n_layer = 65; }), 2,
         "[LM-Load] FATAL: invalid n_layers=65 (max 64)\n"},
        {"wider config", with([](LmConfig & x) { x.hidden = 128; }), 2,
         "[LM-Load] FATAL: tensor model.embed_tokens.weight is [64, 96, 1], config wants [128, 96]\n"},
        {"more layers", with([](LmConfig & x) { x.n_layer = 3; }), 2,
         "[LM-Load] FATAL: tensor model.layers.2.input_layernorm.weight missing\n"},
        {"odd heads", with([](LmConfig & x) { x.n_kv_head = 3; }), 2,
         "[LM-Load] FATAL: invalid config: num_attention_heads 4 is not a multiple of num_key_value_heads 3\n"},
        // Values that would reach a ggml assertion or a division, refused before any graph.
        {"negative epsilon", with([](LmConfig & x) { x.rms_eps = -1.0f; }), 2,
         "[LM-Load] FATAL: invalid config: rms_norm_eps -1 is not a positive finite number\n"},
        {"zero epsilon", with([](LmConfig & x) { x.rms_eps = 0.0f; }), 2,
         "[LM-Load] FATAL: invalid config: rms_norm_eps 0 is not a positive finite number\n"},
        {"NaN epsilon", with([](LmConfig & x) { x.rms_eps = NAN; }), 2,
         "[LM-Load] FATAL: invalid config: rms_norm_eps nan is not a positive finite number\n"},
        {"negative rope base", with([](LmConfig & x) { x.rope_theta = -1.0f; }), 2,
         "[LM-Load] FATAL: invalid config: rope_theta -1 is not a positive finite number\n"},
        {"infinite rope base", with([](LmConfig & x) { x.rope_theta = INFINITY; }), 2,
         "[LM-Load] FATAL: invalid config: rope_theta inf is not a positive finite number\n"},
        {"odd head width", with([](LmConfig & x) { x.head_dim = 31; }), 2,
         "[LM-Load] FATAL: invalid config: head_dim 31 is odd: rotary positions turn pairs of values\n"},
        {"no key/value heads", with([](LmConfig & x) { x.n_kv_head = 0; }), 2,
         "[LM-Load] FATAL: invalid config: num_key_value_heads 0 is below 1\n"},
        {"no vocabulary", with([](LmConfig & x) { x.vocab_size = 0; }), 2,
         "[LM-Load] FATAL: invalid config: vocab_size 0 is below 1\n"},
        {"33 sets", tm_lm_config_json(c), 33, "[LM-Load] FATAL: invalid n_sets=33 (max 32)\n"},
    };
    // One store serves all the cases, so a failed load must also leave the store usable for the
    // next one.
    Store * s = store_create(STORE_STRICT);
    for (const Case & k : cases) {
        TestModel * tm = tm_new(5);
        // The third argument is the valid configuration's types and the last one the text under
        // test, which is stored in place of the text of c.
        tm_lm(tm, c, qwen3_types(GGML_TYPE_F16), &k.json);
        const std::string path = tm_cached(tm, "lm-bad.gguf");
        tm_free(tm);
        ModelKey key;
        key.kind = MODEL_LM;
        key.path = path;
        key.max_ctx = 256;
        key.n_sets = k.n_sets;
        LmModel * got = nullptr;
        const std::string err = stderr_of([&] { got = store_require_lm(s, key); });
        EXPECT_EQ(got, nullptr) << k.name;
        EXPECT_NE(err.find(k.line), std::string::npos) << k.name << ": " << err;
        // Checked against zero while the store still exists: a failed load may not wait for
        // store_free to give its backends back. This needs every earlier test in the process to
        // have released its own.
        EXPECT_EQ(backend_ref_count(), 0) << k.name;
    }
    store_free(s);
}

TEST(LmLoad, SixtyFourLayersLoadThroughTheStore) {
    LmConfig c = tiny();
    // The highest count that is accepted; 65 is refused in the test above.
    c.n_layer = 64;
    const std::string path = write("lm-64.gguf", c);
    Store * s = store_create(STORE_STRICT);
    ModelKey key;
    key.kind = MODEL_LM;
    key.path = path;
    key.max_ctx = 256;
    // Zero asks for no particular number of sets and gives one, as checked below.
    key.n_sets = 0;
    LmModel * m = store_require_lm(s, key);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->config.n_layer, 64);
    EXPECT_EQ(m->config.max_seq, 256);
    EXPECT_EQ(m->n_sets, 1);
    // The release alone brings the backend count to zero; the check comes before store_free so
    // that the store's own cleanup cannot hide a model still held.
    store_release(s, m);
    EXPECT_EQ(backend_ref_count(), 0);
    store_free(s);
}

TEST(LmLoad, WindowRule) {
    // Each row is rows needed, maximum, expected window. The need is rounded up to a multiple of
    // 256 and then capped at the maximum: 256 stays 256, 257 becomes 512, 8000 would become 8192
    // but is capped at 8100, and a maximum of 100 wins over the smallest step.
    const int cases[][3] = {{1, 8192, 256}, {256, 8192, 256}, {257, 8192, 512}, {300, 8192, 512},
                            {8192, 8192, 8192}, {8000, 8100, 8100}, {10, 100, 100}};
    for (const auto & c : cases) EXPECT_EQ(lm_window(c[0], c[1]), c[2]) << c[0] << " of " << c[1];
}

TEST_F(LmTiny, PrefillMatchesScalarReference) {
    RefFile f;
    ASSERT_TRUE(ref_open(&f, path.c_str()));
    const LmConfig & c = m.config;
    const std::vector<int32_t> ids = tokens(9, c.vocab_size);
    // Used twice: its rows are the inputs of the first layer, and since the head is tied they are
    // also the output weights.
    const std::vector<float> embed = ref_tensor(f, "model.embed_tokens.weight");
    const int T = (int) ids.size();
    // One row of hidden values per token, row after row.
    RefMat x((size_t) T * c.hidden);
    for (int t = 0; t < T; t++)
        for (int i = 0; i < c.hidden; i++) x[(size_t) t * c.hidden + i] = embed[(size_t) ids[t] * c.hidden + i];
    const Qwen3Config q = tm_lm_qwen3(c);
    for (int l = 0; l < c.n_layer; l++)
        x = ref_layer(f, q, "model.layers." + std::to_string(l), x, T, ref_mask_causal, 0);
    x = ref_rms_norm(f, "model.norm.weight", x, T, c.rms_eps);
    std::vector<float> want(c.vocab_size);
    // Each logit is the product of the last token's normalised state with one embedding row. Only
    // row T - 1 is needed because the prefill returns logits for its last token alone.
    for (int v = 0; v < c.vocab_size; v++) {
        double acc = 0;
        for (int i = 0; i < c.hidden; i++) acc += embed[(size_t) v * c.hidden + i] * x[(size_t) (T - 1) * c.hidden + i];
        want[v] = (float) acc;
    }
    ref_close(&f);
    for (bool fa : {false, true}) {
        m.use_fa = fa;
        // Without it the second pass would append behind the nine rows of the first and compute
        // other positions than the reference.
        reset();
        const std::vector<float> got = prefill(ids, 1);
        EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), k_tol_f16) << "fa=" << fa;
    }
}

// Prefill of T tokens against T - k followed by k single decodes, also
// across the 256-row window step.
TEST_F(LmTiny, PrefillEqualsShorterPrefillAndDecodes) {
    // The paths differ in where activations are rounded to F16 (batched
    // products, tiled flash attention).
    for (auto tk : {std::pair<int, int>{20, 3}, {260, 8}}) {
    // With T 260 and k 8 the shorter prefill leaves 252 rows in a window of 256. The fifth decode
    // needs row 257, so the window grows to 512 in the middle of the sequence. The case of 20 and
    // 3 stays inside the first window.
    const int T = tk.first, k = tk.second;
    const std::vector<int32_t> ids = tokens(T, m.config.vocab_size);
    for (bool fa : {false, true}) {
        m.use_fa = fa;
        reset();
        const std::vector<float> whole = prefill(ids, 0);
        // Goes to another set than the whole prefill, so neither run can read the other's rows.
        prefill(std::vector<int32_t>(ids.begin(), ids.end() - k), 2);
        std::vector<float> step;
        // Each step overwrites the last; only the logits after token T - 1 can be compared with
        // the prefill.
        for (int i = T - k; i < T; i++) step = decode({ids[i]}, {2});
        EXPECT_EQ(m.kv_len[2], T);
        EXPECT_LT(ref_rel_err(step.data(), whole.data(), whole.size()), k_tol_f16) << "fa=" << fa << " T=" << T;
    }
    }
}

// A batch of entries over sets with gaps equals the entries decoded one by
// one; the untouched sets keep their bytes; other ids reuse the graph.
TEST_F(LmTiny, BatchEqualsSinglesAndTouchesOnlyItsSets) {
    const int V = m.config.vocab_size;
    std::vector<float> by_path[2];
    for (bool fa : {false, true}) {
        m.use_fa = fa;
        reset();
        // The sets get 5, 8, 11 and 14 rows, all different, so an entry that used the length or
        // the mask of another set would give wrong logits.
        for (int s = 0; s < 4; s++) prefill(tokens(5 + 3 * s, V, s), s);
        const std::vector<uint8_t> before0 = set_bytes(m, 0), before2 = set_bytes(m, 2);

        // The sets are given in descending order with a gap, so row 0 belongs to set 3 and row 1
        // to set 1. Afterwards their lengths are 15 and 9, while sets 0 and 2 stay as they were.
        const std::vector<float> batch = decode({7, 9}, {3, 1});
        ggml_cgraph * graph = m.batch.graph;
        EXPECT_EQ(set_bytes(m, 0), before0);
        EXPECT_EQ(set_bytes(m, 2), before2);
        EXPECT_EQ(m.kv_len[0], 5);
        EXPECT_EQ(m.kv_len[1], 9);
        EXPECT_EQ(m.kv_len[3], 15);
        // Same entry count and window, other sets: the cached graph serves them.
        const std::vector<float> other = decode({4, 4}, {0, 2});
        EXPECT_EQ(m.batch.graph, graph);

        // The batches have already appended to all four sets. They are filled again so that the
        // single decodes start from the same lengths and contents.
        reset();
        for (int s = 0; s < 4; s++) prefill(tokens(5 + 3 * s, V, s), s);
        const std::vector<float> one3 = decode({7}, {3});
        const std::vector<float> one1 = decode({9}, {1});
        const std::vector<float> one0 = decode({4}, {0});
        const std::vector<float> one2 = decode({4}, {2});
        // One column and two may take different CPU product kernels: rounding
        // differs, a wrong set would differ by whole logits.
        EXPECT_LT(ref_rel_err(batch.data(), one3.data(), V), k_tol_f16) << "fa=" << fa;
        EXPECT_LT(ref_rel_err(batch.data() + V, one1.data(), V), k_tol_f16) << "fa=" << fa;
        EXPECT_LT(ref_rel_err(other.data(), one0.data(), V), k_tol_f16) << "fa=" << fa;
        EXPECT_LT(ref_rel_err(other.data() + V, one2.data(), V), k_tol_f16) << "fa=" << fa;
        by_path[fa] = batch;
    }
    // Both attention paths read the same sets.
    EXPECT_LT(ref_rel_err(by_path[0].data(), by_path[1].data(), by_path[1].size()), k_tol_f16);
}

// The copy takes over the length and the contents. Both sets are then decoded in one batch by the
// same products, so the two logit rows can be compared byte for byte and need no tolerance.
TEST_F(LmTiny, CopiedSetDecodesLikeItsSource) {
    prefill(tokens(12, m.config.vocab_size), 0);
    lm_kv_copy(&m, 0, 3);
    EXPECT_EQ(m.kv_len[3], 12);
    EXPECT_EQ(set_bytes(m, 3), set_bytes(m, 0));
    const std::vector<float> both = decode({5, 5}, {0, 3});
    EXPECT_EQ(0, memcmp(both.data(), both.data() + m.config.vocab_size, m.config.vocab_size * sizeof(float)));
}

// The two attention paths keep V in different layouts: sets filled on one
// path decode on the other as if filled there.
TEST_F(LmTiny, SetsFilledOnOnePathDecodeOnTheOther) {
    const int V = m.config.vocab_size;
    for (bool fa_first : {false, true}) {
        // Fills two sets of different length on the given path, then always decodes on the path
        // opposite to fa_first. The call with !fa_first thus stays on one path and is the
        // reference, and the call with fa_first switches between filling and decoding.
        auto run = [&](bool fill_fa) {
            reset();
            m.use_fa = fill_fa;
            prefill(tokens(30, V, 0), 0);
            prefill(tokens(17, V, 2), 2);
            m.use_fa = !fa_first;
            return decode({5, 6}, {0, 2});
        };
        const std::vector<float> want = run(!fa_first), got = run(fa_first);
        EXPECT_LT(ref_rel_err(got.data(), want.data(), want.size()), k_tol_f16) << "filled with fa=" << fa_first;
    }
}

TEST_F(LmTiny, PartialHeadRowsEqualFullRows) {
    const int V = m.config.vocab_size, first = 40;
    // A head starting at V would have no rows and one starting at 0 would be the full head. Both
    // are refused, and the first is shown to print nothing.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(lm_partial_head(&m, V)); }), "");
    EXPECT_FALSE(lm_partial_head(&m, 0));
    ASSERT_TRUE(lm_partial_head(&m, first));
    // Token ids 40 to 95, so 56 rows; logit j of the partial head belongs to token 40 + j.
    const int rows = V - first;
    EXPECT_EQ(lm_logit_rows(&m, rows), rows);
    for (int s = 0; s < 2; s++) prefill(tokens(6 + s, V, s), s);
    const std::vector<float> part = decode({1, 2}, {0, 1}, first, rows);
    // Takes back the row each set just gained, so the next decode puts the same token at the same
    // position and must reach the same hidden state.
    m.kv_len[0]--, m.kv_len[1]--;
    const std::vector<float> full = decode({1, 2}, {0, 1});
    // The same hidden state and head rows: only the product's width differs.
    for (int i = 0; i < 2; i++)
        EXPECT_LT(ref_rel_err(part.data() + (size_t) i * rows, full.data() + (size_t) i * V + first, rows), k_tol_f32);

    // A second head replaces the first, also in the cached batch graph.
    m.kv_len[0]--, m.kv_len[1]--;
    // The new head starts at 48 and has 48 rows, so both the offset and the width change. Reading
    // through the old head would shift each logit by 8 tokens.
    ASSERT_TRUE(lm_partial_head(&m, first + 8));
    const std::vector<float> again = decode({1, 2}, {0, 1}, first + 8, rows - 8);
    for (int i = 0; i < 2; i++)
        EXPECT_LT(ref_rel_err(again.data() + (size_t) i * (rows - 8), full.data() + (size_t) i * V + first + 8,
                              rows - 8),
                  k_tol_f32);
}

TEST(LmRoom, PastMaxSeqFailsAndChangesNothing) {
    LmModel m{};
    const std::string path = write("lm-tiny.gguf", tiny());
    ASSERT_TRUE(lm_model_load(&m, path.c_str(), 256, 2));
    const int V = m.config.vocab_size;
    const std::vector<int32_t> ids = tokens(256, V);
    // Room for two full rows, filled with a marker value: a call that is refused must leave it in
    // place.
    std::vector<float> logits(2 * V, 42.0f);

    // Set by hand to make the room one row short: 1 + 256 = 257 against a maximum of 256.
    m.kv_len[0] = 1;
    std::string err = stderr_of([&] { EXPECT_EQ(lm_prefill(&m, ids.data(), 256, 0, logits.data()), -1); });
    EXPECT_EQ(err, "[LM-Forward] ERROR: kv_len 257 > max_seq 256\n");
    EXPECT_EQ(m.kv_len[0], 1);
    EXPECT_EQ(logits[0], 42.0f);

    m.kv_len[0] = 0;
    // The same 256 tokens fill an empty set exactly, which is allowed, and leave set 0 full for
    // the batch below.
    ASSERT_EQ(lm_prefill(&m, ids.data(), 256, 0, logits.data()), 0);
    EXPECT_EQ(m.kv_len[0], 256);
    // Set 1 has room and comes first, set 0 is full. The batch must be refused as a whole, and the
    // length of set 1 staying 0 shows that entries are checked before any set is advanced.
    const int32_t tok[2] = {1, 2}, sets[2] = {1, 0};
    err = stderr_of([&] { EXPECT_EQ(lm_decode_batch(&m, tok, sets, 2, logits.data(), 0, 0), -1); });
    EXPECT_EQ(err, "[LM-Batch] ERROR: kv_len 257 > max_seq 256 (set 0)\n");
    EXPECT_EQ(m.kv_len[1], 0);
    // The model has two sets, so 2 is the first number out of range.
    const int32_t bad[1] = {2};
    err = stderr_of([&] { EXPECT_EQ(lm_decode_batch(&m, tok, bad, 1, logits.data(), 0, 0), -1); });
    EXPECT_EQ(err, "[LM-Batch] ERROR: set 2 out of range (n_sets 2)\n");
    // An entry appends one row at its set's current length, so two entries for one set would claim
    // the same row.
    const int32_t twice[2] = {1, 1};
    err = stderr_of([&] { EXPECT_EQ(lm_decode_batch(&m, tok, twice, 2, logits.data(), 0, 0), -1); });
    EXPECT_EQ(err, "[LM-Batch] ERROR: set 1 given twice\n");
    EXPECT_EQ(m.kv_len[1], 0);
    err = stderr_of([&] { EXPECT_EQ(lm_prefill(&m, ids.data(), 1, 2, logits.data()), -1); });
    EXPECT_EQ(err, "[LM-Forward] ERROR: set 2 out of range (n_sets 2)\n");
    lm_model_free(&m);
}

