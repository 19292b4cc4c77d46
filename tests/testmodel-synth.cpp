/*
 * Produces the model files of a synthesis run by combining the DiT, condition encoder, FSQ and
 * text encoder builders. Each path function creates a model with a fixed seed, fills it, has it
 * cached under a file name and frees it. Both DiT files go through synth_dit, which forces the
 * widths shared with the other networks.
 */
#include "testmodel-synth.h"

#include "bpe.h"
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "testmodel-qwen3.h"

#include <string>
#include <vector>

// Q8_0 projections keep the multi-GB networks small on disk while every
// matrix product still runs the full width.
static const ggml_type k_proj_type = GGML_TYPE_Q8_0;

std::string tm_synth_text_enc_path(const char * file_name) {
    // Leaves room for ids beyond the end-of-text marker; the embedding rows and the token array
    // both use this count and must stay equal.
    const int   vocab = BPE_EOS_ID + 26;
    TestModel * tm    = tm_new(11);
    tm_text_enc(tm, text_enc_config(), vocab, qwen3_types(k_proj_type));
    // Byte characters first; the end-of-text marker at its fixed id.
    std::string bytes[256];
    bpe_build_byte_table(bytes);
    std::vector<std::string> tokens(vocab);
    // Filler names carry their id, so no two of them are the same text.
    for (int i = 0; i < vocab; i++) tokens[i] = i < 256 ? bytes[i] : "<unused" + std::to_string(i) + ">";
    tokens[BPE_EOS_ID] = "<|endoftext|>";
    // Collected after the last change to tokens, because assigning to a string can invalidate its
    // earlier c_str().
    std::vector<const char *> ptrs;
    for (const std::string & t : tokens) ptrs.push_back(t.c_str());
    gguf_set_arr_str(tm_kv(tm), "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());
    const char * no_merges[1] = { nullptr };
    // A count of 0 stores the key with an empty array, so the file has a merges entry but no
    // merges.
    gguf_set_arr_str(tm_kv(tm), "tokenizer.ggml.merges", no_merges, 0);
    std::string path = tm_cached(tm, file_name);
    tm_free(tm);
    return path;
}

DitTestSpec tm_synth_small_dit(void) {
    DitTestSpec s;
    s.hidden         = 64;
    s.ffn            = 128;
    s.n_head         = 4;
    s.n_kv_head      = 2;
    s.head_dim       = 16;
    s.n_layer        = 2;
    s.sliding_window = 4;
    return s;
}

// The spec is taken by value, so the caller's copy keeps its own widths. Output width 64 matches
// the latent width passed to tm_cond_enc and tm_fsq.
static void synth_dit(TestModel * tm, DitTestSpec s) {
    s.in_channels  = 192;
    s.out_channels = 64;
    s.cond_width   = 2048;
    tm_dit(tm, s);
}

std::string tm_synth_dit_only_path(void) {
    TestModel * tm = tm_new(13);
    synth_dit(tm, tm_synth_small_dit());
    std::string path = tm_cached(tm, "synth-dit-only.gguf");
    tm_free(tm);
    return path;
}

std::string tm_synth_dit_path(const char * file_name, DitTestSpec s) {
    TestModel * tm = tm_new(13);
    synth_dit(tm, s);
    const Qwen3Types t = qwen3_types(k_proj_type);
    // The last flag is false because tm_dit writes null_condition_emb itself, unless the spec
    // turns it off.
    tm_cond_enc(tm, cond_enc_lyric_config(), cond_enc_timbre_config(), 1024, 64, true, false, t);
    tm_fsq(tm, fsq_config(), 64, t);
    std::string path = tm_cached(tm, file_name);
    tm_free(tm);
    return path;
}
