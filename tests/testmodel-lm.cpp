/*
 * Builds language-model files in memory from a configuration and hands them to the test-model
 * cache, which yields a path. tm_lm does the central work: it sets the metadata, then adds the
 * embedding, the final norm and each layer's weights. The path functions wrap it in the same
 * sequence of new model, fill, tm_cached, free, so the model must outlive the caching call. A seed
 * fixes the random weights, which lets the planning variant reproduce an embedding and alter one
 * row of it.
 */
#include "testmodel-lm.h"

#include <cstdio>

std::string tm_lm_config_json(const LmConfig & c) {
    char text[512];
    // The formats round: rope_theta keeps one decimal and rms_eps six significant digits, so 1e-6
    // is stored as 1e-06.
    snprintf(text, sizeof(text),
             "{\"architectures\": [\"Qwen3ForCausalLM\"], \"vocab_size\": %d, \"hidden_size\": %d, "
             "\"intermediate_size\": %d, \"num_attention_heads\": %d, \"num_key_value_heads\": %d, "
             "\"head_dim\": %d, \"num_hidden_layers\": %d, \"rope_theta\": %.1f, \"rms_norm_eps\": %g, "
             "\"tie_word_embeddings\": %s}",
             c.vocab_size, c.hidden, c.ffn, c.n_head, c.n_kv_head, c.head_dim, c.n_layer, c.rope_theta, c.rms_eps,
             c.tied ? "true" : "false");
    return text;
}

Qwen3Config tm_lm_qwen3(const LmConfig & c) {
    Qwen3Config q{};
    q.hidden = c.hidden, q.ffn = c.ffn, q.n_head = c.n_head, q.n_kv_head = c.n_kv_head;
    q.head_dim = c.head_dim, q.n_layer = c.n_layer, q.rope_theta = c.rope_theta, q.rms_eps = c.rms_eps;
    q.causal = true;
    return q;
}

void tm_lm(TestModel * tm, const LmConfig & c, const Qwen3Types & t, const std::string * json, ggml_type embed,
           const std::vector<float> * embed_values, const std::vector<float> * norm_values) {
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-lm");
    const std::string text = json ? *json : tm_lm_config_json(c);
    if (!text.empty()) gguf_set_val_str(tm_kv(tm), "melvane.config_json", text.c_str());
    // Embedding values of ±1 give logits of O(sqrt(hidden)): greedy choices are clear-cut.
    const ggml_type et = embed == GGML_TYPE_COUNT ? t.o : embed;
    if (embed_values) tm_tensor_values(tm, "model.embed_tokens.weight", et, {c.hidden, c.vocab_size}, *embed_values);
    else tm_tensor(tm, "model.embed_tokens.weight", et, {c.hidden, c.vocab_size}, 1.0f);
    if (norm_values) tm_tensor_values(tm, "model.norm.weight", t.norm, {c.hidden}, *norm_values);
    else tm_norm(tm, "model.norm.weight", t.norm, c.hidden);
    // Layer shapes come from c even when json replaces the stored text, so a caller can make the
    // two disagree.
    const Qwen3Config q = tm_lm_qwen3(c);
    for (int i = 0; i < c.n_layer; i++) {
        char prefix[64];
        snprintf(prefix, sizeof(prefix), "model.layers.%d", i);
        tm_qwen3_layer(tm, prefix, q, t);
    }
}

std::string tm_lm_cached(const char * file, const LmConfig & c, ggml_type type, uint64_t seed) {
    TestModel * tm = tm_new(seed);
    tm_lm(tm, c, qwen3_types(type));
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

void tm_lm_tokenizer(TestModel * tm, const std::vector<std::string> & tokens, const std::vector<std::string> & merges) {
    // The loop walks the addresses of the two parameters, so comparing arr with &tokens below
    // selects the key.
    for (auto * arr : {&tokens, &merges}) {
        // These pointers borrow from the caller's strings, which must stay unchanged until the
        // array is set.
        std::vector<const char *> ptrs;
        for (const std::string & s : *arr) ptrs.push_back(s.c_str());
        const char * key = arr == &tokens ? "tokenizer.ggml.tokens" : "tokenizer.ggml.merges";
        gguf_set_arr_str(tm_kv(tm), key, ptrs.data(), ptrs.size());
    }
}

std::string tm_lm_planning_path(const char * file, const LmConfig & c, ggml_type type, float end_scale,
                                const std::vector<std::string> & tokens, const std::vector<std::string> & merges,
                                uint64_t seed) {
    static const char * const embed_name = "model.embed_tokens.weight";
    const int end_id = 151645;
    std::vector<float> values;
    // Row 151645 exists only from a vocabulary of 151646 up; a smaller one, or a scale of 1,
    // leaves values empty and the embedding purely random.
    if (end_scale != 1.0f && c.vocab_size > end_id) {
        // The random values of a model of the same seed, one row scaled.
        TestModel * scratch = tm_new(seed);
        // Name, seed and range must match the embedding call in tm_lm, or the unscaled rows would
        // differ from the plain model's.
        tm_tensor(scratch, embed_name, GGML_TYPE_F32, {c.hidden, c.vocab_size}, 1.0f);
        values = tm_values(scratch, embed_name);
        tm_free(scratch);
        // Rows are contiguous: at hidden 256 this one starts at 151645 * 256 = 38821120. The cast
        // keeps the product from overflowing int at large widths.
        for (int k = 0; k < c.hidden; k++) values[(size_t) end_id * c.hidden + k] *= end_scale;
    }
    TestModel * tm = tm_new(seed);
    tm_lm(tm, c, qwen3_types(type), nullptr, GGML_TYPE_COUNT, values.empty() ? nullptr : &values);
    tm_lm_tokenizer(tm, tokens, merges);
    const std::string path = tm_cached(tm, file);
    tm_free(tm);
    return path;
}

LmConfig tm_lm_random_config(void) {
    LmConfig c;
    c.vocab_size = 217204;
    c.hidden     = 256;
    c.ffn        = 512;
    c.n_head     = 4;
    c.n_kv_head  = 2;
    // 4 heads of 64 make up the hidden width of 256.
    c.head_dim   = 64;
    c.n_layer    = 2;
    return c;
}

std::string tm_lm_negative_eps_path(void) {
    LmConfig c;
    c.vocab_size = 96, c.hidden = 64, c.ffn = 96, c.n_head = 4, c.n_kv_head = 2, c.head_dim = 16, c.n_layer = 1;
    // Printed with %g, this reaches the stored configuration as -1.
    c.rms_eps = -1.0f;
    return tm_lm_cached("lm-negative-eps.gguf", c, GGML_TYPE_F16, 3);
}
