#include "testmodel-understand.h"

#include "lm/prompt.h"
#include "testmodel-lm.h"
#include "tokenizer_fixture.h"

#include <cmath>
#include <cstdio>
#include <vector>

// Byte-level texts in the reference vocabulary: the prompt's last token (a
// line feed), the caption line the model writes, and its lyric " la".
static const char * const k_line_feed = "\xc4\x8a";
static const char * const k_caption_pieces[3] = { "caption", ":", "\xc4\xa0" "calm" };
// The byte-level text of " la" in the reference vocabulary.
static const char * const k_lyric_piece = "\xc4\xa0la";

struct TmuVocab {
    std::vector<std::string> tokens, merges;
    int32_t                  line_feed = -1, caption[3] = { -1, -1, -1 }, lyric_id = -1;
};

static const TmuVocab & tmu_vocab() {
    static TmuVocab v = [] {
        TmuVocab r;
        if (!tokfix_qwen3_arrays(tokfix_ref_dir(), &r.tokens, &r.merges)) return r;
        for (size_t i = 0; i < r.tokens.size(); i++) {
            if (r.tokens[i] == k_lyric_piece) r.lyric_id = (int32_t) i;
            if (r.tokens[i] == k_line_feed) r.line_feed = (int32_t) i;
            for (int k = 0; k < 3; k++)
                if (r.tokens[i] == k_caption_pieces[k]) r.caption[k] = (int32_t) i;
        }
        return r;
    }();
    return v;
}

int32_t tmu_lyric_token(void) { return tmu_vocab().lyric_id; }

static LmConfig tmu_small_config() {
    LmConfig c;
    c.hidden    = 64;
    c.ffn       = 128;
    c.n_head    = 2;
    c.n_kv_head = 1;
    c.head_dim  = 32;
    c.n_layer   = 2;
    return c;
}

// A bigram model in the embedding and the final norm (see TMU_SCRIPTED).
// With the head tied to the embedding, token b follows token a as far as
// row b scores against row a under the norm's weights. Each scripted token
// has a dimension of its own weighted -1, so that it scores below 0 against
// itself, and shares a link dimension weighted +1 with each successor; link
// products grow along the script, so that a token scores its successor
// above its predecessor. Every other row is 0 and scores 0. The layers'
// O(1) contributions are small beside rows of this size.
struct TmuScript {
    std::vector<float> embed, norm;
};

static TmuScript tmu_scripted(const LmConfig & c, const TmuVocab & v, TmuLmScript script) {
    const float U = 300.0f;
    TmuScript s;
    s.embed.assign((size_t) c.hidden * c.vocab_size, 0.0f);
    s.norm.assign((size_t) c.hidden, 1.0f);
    int next_dim = 0;
    auto own = [&](int32_t id) {
        const int d = next_dim++;
        s.norm[d] = -1.0f;
        s.embed[(size_t) id * c.hidden + d] = std::sqrt(12.0f) * U;
    };
    // A link a -> b of product p: sqrt(p) on a shared dimension in both rows.
    auto link = [&](int32_t a, int32_t b, float p) {
        const int d = next_dim++;
        s.embed[(size_t) a * c.hidden + d] = std::sqrt(p) * U;
        s.embed[(size_t) b * c.hidden + d] = std::sqrt(p) * U;
    };
    const int32_t cap = v.caption[0], colon = v.caption[1], calm = v.caption[2];
    for (int32_t id : { v.line_feed, cap, colon, calm, (int32_t) TOKEN_THINK_END, v.lyric_id, (int32_t) TOKEN_MSG_END })
        own(id);
    if (script == TMU_UNCAPTIONED) {
        link(v.line_feed, TOKEN_THINK_END, 2.5f);
    } else {
        link(v.line_feed, cap, 1.0f);
        link(cap, colon, 1.5f);
        link(colon, calm, 2.0f);
        link(calm, TOKEN_THINK_END, 2.5f);
    }
    link(TOKEN_THINK_END, v.lyric_id, 3.0f);
    link(v.lyric_id, TOKEN_MSG_END, 4.0f);
    // Every audio token is one more successor of "</think>", above the lyric.
    const int aud_own = next_dim++, aud_link = next_dim++;
    s.norm[aud_own] = -1.0f;
    s.embed[(size_t) TOKEN_THINK_END * c.hidden + aud_link] = std::sqrt(3.5f) * U;
    for (int32_t id = AUDIO_TOKEN_BASE; id < c.vocab_size; id++) {
        s.embed[(size_t) id * c.hidden + aud_own] = std::sqrt(12.0f) * U;
        s.embed[(size_t) id * c.hidden + aud_link] = std::sqrt(3.5f) * U;
    }
    if (script == TMU_NAN) s.embed[(size_t) v.line_feed * c.hidden] = NAN;
    return s;
}

static std::string tmu_write(const char * file, const LmConfig & c, ggml_type type, TmuLmScript script, uint64_t seed) {
    const TmuVocab & v = tmu_vocab();
    if (v.lyric_id < 0 || v.line_feed < 0 || v.caption[0] < 0 || v.caption[1] < 0 || v.caption[2] < 0) return "";
    TestModel * tm = tm_new(seed);
    if (script == TMU_RANDOM) {
        tm_lm(tm, c, qwen3_types(type));
    } else {
        const TmuScript script_rows = tmu_scripted(c, v, script);
        tm_lm(tm, c, qwen3_types(type), nullptr, GGML_TYPE_F16, &script_rows.embed, &script_rows.norm);
    }
    tm_lm_tokenizer(tm, v.tokens, v.merges);
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

std::string tmu_lm_path(TmuLmScript script) {
    static const char * const files[] = { "understand-lm-random.gguf", "understand-lm-scripted.gguf",
                                          "understand-lm-uncaptioned.gguf", "understand-lm-nan.gguf" };
    return tmu_write(files[script], tmu_small_config(), GGML_TYPE_F16, script, script == TMU_RANDOM ? 21 : 22);
}

std::string tmu_lm_full_path(ggml_type type, int n_layer) {
    LmConfig c;
    if (n_layer > 0) c.n_layer = n_layer;
    char file[96];
    // Depth and type are part of the name, for example "understand-lm-2l-q8_0.gguf", so variants
    // do not share one cached file.
    snprintf(file, sizeof(file), "understand-lm-%dl-%s.gguf", c.n_layer, ggml_type_name(type));
    return tmu_write(file, c, type, TMU_RANDOM, 23);
}
