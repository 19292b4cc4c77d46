/*
 * Rewrites one of our Qwen3 GGUF files under the peer's tensor names and keys, then runs it
 * through llama.cpp with no layers on a GPU. The path from peer_qwen3_copy goes to peer_load or
 * peer_load_lm; both pass through load, which pairs a model with its context in a PeerModel that
 * peer_free releases. peer_embed and peer_prompt clear the context's memory before each run, while
 * peer_lm_step builds on what earlier steps left there until peer_clear.
 */
#include "peer-llama.h"

#include "backend.h"
#include "gguf.h"
#include "llama.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Our layer names -> the peer's.
static const struct { const char * ours, * peer; } k_layer_names[] = {
    {"input_layernorm.weight", "attn_norm.weight"},
    {"post_attention_layernorm.weight", "ffn_norm.weight"},
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.o_proj.weight", "attn_output.weight"},
    {"self_attn.q_norm.weight", "attn_q_norm.weight"},
    {"self_attn.k_norm.weight", "attn_k_norm.weight"},
    {"mlp.gate_proj.weight", "ffn_gate.weight"},
    {"mlp.up_proj.weight", "ffn_up.weight"},
    {"mlp.down_proj.weight", "ffn_down.weight"},
};

// Matches whole names: "model.layers.3.mlp.up_proj.weight" loses its prefix, yields layer 3 and
// the rest "mlp.up_proj.weight", and comes back as "blk.3.ffn_up.weight". A name without a
// counterpart gives an empty string, which makes peer_qwen3_copy fail.
static std::string peer_name(const char * name) {
    // Language-model files keep the "model." prefix of the original checkpoint.
    if (!strncmp(name, "model.", 6)) name += 6;
    if (!strcmp(name, "embed_tokens.weight")) return "token_embd.weight";
    if (!strcmp(name, "norm.weight")) return "output_norm.weight";
    int layer = -1, used = 0;
    // %n stores the number of characters read and isn't counted in sscanf's result. It is reached
    // only if the dot after the number matched, so used > 0 confirms the whole prefix.
    if (sscanf(name, "layers.%d.%n", &layer, &used) == 1 && used > 0) {
        for (auto & m : k_layer_names)
            if (!strcmp(name + used, m.ours)) return "blk." + std::to_string(layer) + "." + m.peer;
    }
    return "";
}

// False when stat fails on either file, so a missing copy gets written. Equal modification times
// count as up to date.
static bool newer(const std::string & a, const std::string & b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_mtime >= sb.st_mtime;
}

std::string peer_qwen3_copy(const std::string & ours, const Qwen3Config & c) {
    const std::string path = ours + ".peer.gguf";
    if (newer(path, ours)) return path;
    ggml_context * data = nullptr;
    // no_alloc = false makes gguf load the tensor bytes into data too; the write below needs them.
    gguf_init_params params = {false, &data};
    gguf_context * in = gguf_init_from_file(ours.c_str(), params);
    if (!in) return "";
    gguf_context * out = gguf_init_empty();
    gguf_set_val_str(out, "general.architecture", "qwen3");
    gguf_set_val_u32(out, "qwen3.block_count", c.n_layer);
    gguf_set_val_u32(out, "qwen3.context_length", 8192);
    gguf_set_val_u32(out, "qwen3.embedding_length", c.hidden);
    gguf_set_val_u32(out, "qwen3.feed_forward_length", c.ffn);
    gguf_set_val_u32(out, "qwen3.attention.head_count", c.n_head);
    gguf_set_val_u32(out, "qwen3.attention.head_count_kv", c.n_kv_head);
    gguf_set_val_u32(out, "qwen3.attention.key_length", c.head_dim);
    gguf_set_val_u32(out, "qwen3.attention.value_length", c.head_dim);
    gguf_set_val_f32(out, "qwen3.rope.freq_base", c.rope_theta);
    gguf_set_val_f32(out, "qwen3.attention.layer_norm_rms_epsilon", c.rms_eps);
    gguf_set_val_str(out, "tokenizer.ggml.model", "none");
    bool ok = true;
    for (int64_t i = 0; i < gguf_get_n_tensors(in); i++) {
        const char * name = gguf_get_tensor_name(in, i);
        const std::string renamed = peer_name(name);
        // The vocabulary size is the embedding's row count, ne[1]. The lookup uses the old name,
        // so it must come before the rename.
        if (renamed == "token_embd.weight")
            gguf_set_val_u32(out, "qwen3.vocab_size", (uint32_t) ggml_get_tensor(data, name)->ne[1]);
        if (renamed.empty()) {
            fprintf(stderr, "[Peer] unknown tensor %s\n", name);
            ok = false;
            break;
        }
        ggml_tensor * t = ggml_get_tensor(data, name);
        // Rename first: gguf_add_tensor records the name the tensor has at that moment.
        ggml_set_name(t, renamed.c_str());
        gguf_add_tensor(out, t);
    }
    // The tensor bytes are read from data here, so data may be freed only afterwards. The last
    // argument, false, asks for the bytes as well as the metadata.
    ok = ok && gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    gguf_free(in);
    ggml_free(data);
    return ok ? path : "";
}

// Owns both handles; hidden is the length of one embedding row.
struct PeerModel {
    llama_model *   model;
    llama_context * ctx;
    int             hidden;
};

static void quiet_log(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

static PeerModel * load(const char * path, int n_threads, int n_ctx, int n_seq, int flash, bool embeddings) {
    llama_log_set(quiet_log, nullptr);
    // Our loading first: the peer then runs on the CPU variant ours runs on.
    backend_load_all();
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model * model = llama_model_load_from_file(path, mp);
    if (!model) return nullptr;
    llama_context_params cp = llama_context_default_params();
    // The sequences share one context: n_ctx 512 with 4 sequences asks for 2048 positions. The
    // batch stays at n_ctx, which caps the tokens of one decode call.
    cp.n_ctx = (uint32_t) n_ctx * n_seq;
    cp.n_batch = n_ctx;
    cp.n_ubatch = n_ctx;
    cp.n_seq_max = n_seq;
    cp.n_threads = n_threads;
    cp.n_threads_batch = n_threads;
    cp.embeddings = embeddings;
    // Without pooling each token keeps its own hidden state, as peer_embed expects.
    if (embeddings) cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    cp.flash_attn_type = flash < 0 ? LLAMA_FLASH_ATTN_TYPE_AUTO
                                   : flash ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    llama_context * ctx = llama_init_from_model(model, cp);
    if (!ctx) {
        llama_model_free(model);
        return nullptr;
    }
    return new PeerModel{model, ctx, llama_model_n_embd(model)};
}

PeerModel * peer_load(const char * path, int n_threads, int n_ctx, int flash, bool embeddings) {
    return load(path, n_threads, n_ctx, 1, flash, embeddings);
}

PeerModel * peer_load_lm(const char * path, int n_threads, int n_ctx, int n_seq, int flash) {
    return load(path, n_threads, n_ctx, n_seq, flash, false);
}

void peer_free(PeerModel * pm) {
    if (!pm) return;
    // The context refers to the model, so it is freed first.
    llama_free(pm->ctx);
    llama_model_free(pm->model);
    delete pm;
}

// Runs one prompt as sequence 0 from position 0; the clear keeps an earlier run's tokens out of
// its attention.
static bool decode(PeerModel * pm, const int32_t * ids, int n, bool all_outputs) {
    llama_memory_clear(llama_get_memory(pm->ctx), true);
    llama_batch b = llama_batch_init(n, 0, 1);
    for (int i = 0; i < n; i++) {
        b.token[i] = ids[i];
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = all_outputs || i == n - 1;
    }
    b.n_tokens = n;
    const bool ok = llama_decode(pm->ctx, b) == 0;
    llama_batch_free(b);
    return ok;
}

// Needs a model loaded with embeddings on. If a row is missing it returns false with the rows
// before it already written to out.
bool peer_embed(PeerModel * pm, const int32_t * ids, int n, float * out) {
    if (!decode(pm, ids, n, true)) return false;
    for (int i = 0; i < n; i++) {
        const float * e = llama_get_embeddings_ith(pm->ctx, i);
        if (!e) return false;
        memcpy(out + (size_t) i * pm->hidden, e, (size_t) pm->hidden * sizeof(float));
    }
    return true;
}

bool peer_prompt(PeerModel * pm, const int32_t * ids, int n) { return decode(pm, ids, n, false); }

void peer_clear(PeerModel * pm) { llama_memory_clear(llama_get_memory(pm->ctx), true); }

// Doesn't clear the memory, so pos must carry each sequence on from its earlier tokens. One call
// may mix tokens of several sequences.
bool peer_lm_step(PeerModel * pm, const int32_t * ids, const int32_t * seqs, const int32_t * pos, int n, bool last_only) {
    llama_batch b = llama_batch_init(n, 0, 1);
    for (int i = 0; i < n; i++) {
        b.token[i] = ids[i];
        b.pos[i] = pos[i];
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = seqs[i];
        b.logits[i] = !last_only || i == n - 1;
    }
    b.n_tokens = n;
    const bool ok = llama_decode(pm->ctx, b) == 0;
    llama_batch_free(b);
    return ok;
}

// i is the token's index in the last batch, so after a last_only step only n - 1 or -1 has logits.
// The row belongs to the context and lasts until the next decode.
const float * peer_logits(PeerModel * pm, int i) { return llama_get_logits_ith(pm->ctx, i); }
