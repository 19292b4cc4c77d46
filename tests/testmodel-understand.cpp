/*
 * Writes language-model files that pair the reference tokenizer arrays with a small or full-size
 * network. The vocabulary is loaded once and shared, and tmu_write returns an empty path when it
 * is not available. The scripted variant replaces the random embedding with one that fixes which
 * token follows which.
 */
#include "testmodel-understand.h"

#include "lm/prompt.h"
#include "testmodel-lm.h"
#include "tokenizer_fixture.h"

#include <cstdio>
#include <vector>

// The byte-level text of " la" in the reference vocabulary.
static const char * const k_lyric_piece = "\xc4\xa0la";

struct TmuVocab {
    std::vector<std::string> tokens, merges;
    // Stays -1 when the arrays cannot be loaded or hold no such piece; tmu_write takes either case
    // as "no vocabulary".
    int32_t                  lyric_id = -1;
};

static const TmuVocab & tmu_vocab() {
    // A function-level static runs the loader on first use only, so a failed load is not tried
    // again in the same process.
    static TmuVocab v = [] {
        TmuVocab r;
        if (!tokfix_qwen3_arrays(tokfix_ref_dir(), &r.tokens, &r.merges)) return r;
        for (size_t i = 0; i < r.tokens.size(); i++)
            if (r.tokens[i] == k_lyric_piece) r.lyric_id = (int32_t) i;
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

// Rows of [hidden, vocab] that make the network a bigram model: the layers'
// O(1) contributions are small beside rows of this size, so the last token's
// row decides the next one (see TMU_SCRIPTED).
static std::vector<float> tmu_scripted_embedding(const LmConfig & c, int32_t lyric) {
    // The largest entry, 40 * A = 40000, must stay below the F16 maximum of 65504, the type this
    // embedding is stored in.
    const float        A = 1000.0f;
    std::vector<float> e((size_t) c.hidden * c.vocab_size, 0.0f);
    auto row = [&](int32_t id) { return e.data() + (size_t) id * c.hidden; };
    for (int32_t id = 0; id < c.vocab_size; id++) {
        float * r = row(id);
        if (id >= AUDIO_TOKEN_BASE) r[1] = 20 * A;
        else r[0] = A;
    }
    // Scores are row products in units of A². After text (1, 0, 0), "</think>" gets 2 and other
    // text 1. After "</think>" (2, 10, 0), audio gets 200, the lyric token 120 and "</think>" 104,
    // so the lyric token wins once audio is barred.
    float * think_end = row(TOKEN_THINK_END);
    think_end[0] = 2 * A, think_end[1] = 10 * A;
    float * x = row(lyric);
    x[0] = 0, x[1] = 12 * A, x[2] = 30 * A;
    float * end = row(TOKEN_MSG_END);
    // After the lyric token (0, 12, 30) the message end gets 1200 against 1044 for the lyric token
    // itself. Clearing entry 0 removes the A that the loop gave every text row.
    end[0] = 0, end[2] = 40 * A;
    return e;
}

static std::string tmu_write(const char * file, const LmConfig & c, ggml_type type, TmuLmScript script, uint64_t seed) {
    const TmuVocab & v = tmu_vocab();
    // Checked before tm_new, so this early return has no model to free.
    if (v.lyric_id < 0) return "";
    TestModel * tm = tm_new(seed);
    if (script == TMU_RANDOM) {
        tm_lm(tm, c, qwen3_types(type));
    } else {
        const std::vector<float> embed = tmu_scripted_embedding(c, v.lyric_id);
        tm_lm(tm, c, qwen3_types(type), nullptr, GGML_TYPE_F16, &embed);
    }
    tm_lm_tokenizer(tm, v.tokens, v.merges);
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

std::string tmu_lm_path(TmuLmScript script) {
    return script == TMU_RANDOM ? tmu_write("understand-lm-random.gguf", tmu_small_config(), GGML_TYPE_F16, script, 21)
                                : tmu_write("understand-lm-scripted.gguf", tmu_small_config(), GGML_TYPE_F16, script, 22);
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
