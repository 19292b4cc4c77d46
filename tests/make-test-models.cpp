// make-test-models: a models directory of seeded random weights, so that the
// programs run end to end where no trained model files exist. The text
// encoder, condition encoder, FSQ networks and VAE have their real sizes;
// the DiT reads its size from the file and is kept small for speed.
// Files are written once and reused while their inputs are unchanged.

#include "bpe.h"
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/text-enc.h"
#include "testmodel-dit.h"
#include "testmodel-qwen3.h"
#include "testmodel-vae.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Rows of the text encoder's embedding: every id the tokenizer can give,
// end-of-text (151643) included.
static const int TEXT_VOCAB = 151669;
static const int MERGE_COUNT = 400;

// Text the merges are learned from: the prompt frame of the synthesis
// pipeline and common words of captions and lyrics, so that prompts come out
// at a realistic number of tokens.
static const char * const k_corpus[] = {
    "# Instruction\nFill the audio semantic mask based on the given conditions:\n\n",
    "Generate audio semantic tokens based on the given conditions:\n",
    "Repaint the mask area based on the given conditions:\n",
    "Generate the track based on the audio context:\nExtract the track from the audio:\nComplete the input track:\n",
    "# Caption\n\n# Metas\n- bpm: 120\n- timesignature: 4\n- keyscale: C major\n- duration: 30 seconds\n",
    "# Languages\nen\n\n# Lyric\n[verse]\n[chorus]\n[bridge]\n[intro]\n[outro]\n[instrumental]\n",
    "upbeat electronic pop song with bright synthesizers, punchy drums and a female vocal",
    "mellow acoustic guitar ballad with soft piano, warm strings and a male vocal",
    "energetic rock track with distorted electric guitars, bass, drums and a powerful chorus",
    "ambient instrumental with slow pads, gentle bells and a calm atmosphere",
    "jazz trio with upright bass, brushed drums and piano; hip hop beat with deep bass",
    "the night is young and the city lights are shining, we are dancing in the rain",
    "I will hold you close until the morning comes, and the stars are fading away",
    "A minor E minor G major D major F major B flat major 90 100 110 128 140 3 6",
};

// Byte-level symbols of the corpus pieces, merged greedily by pair frequency
// (ties by the pair text, so the file is the same on every run).
static void learn_merges(std::vector<std::string> * tokens, std::vector<std::string> * merges) {
    std::string byte_char[256];
    bpe_build_byte_table(byte_char);
    for (int b = 0; b < 256; b++) tokens->push_back(byte_char[b]);

    std::map<std::vector<std::string>, int> words;
    for (const char * text : k_corpus) {
        for (const std::string & piece : bpe_pretokenize(text)) {
            std::vector<std::string> symbols;
            for (unsigned char c : piece) symbols.push_back(byte_char[c]);
            words[symbols]++;
        }
    }
    for (int m = 0; m < MERGE_COUNT; m++) {
        std::map<std::pair<std::string, std::string>, int> pairs;
        for (const auto & w : words) {
            for (size_t i = 0; i + 1 < w.first.size(); i++) pairs[{ w.first[i], w.first[i + 1] }] += w.second;
        }
        auto best = pairs.end();
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (best == pairs.end() || it->second > best->second) best = it;
        }
        if (best == pairs.end() || best->second < 2) break;
        const std::pair<std::string, std::string> pair = best->first;
        merges->push_back(pair.first + " " + pair.second);
        // Two merge orders can spell the same token; it keeps its first id.
        if (std::find(tokens->begin(), tokens->end(), pair.first + pair.second) == tokens->end()) {
            tokens->push_back(pair.first + pair.second);
        }
        std::map<std::vector<std::string>, int> merged;
        for (const auto & w : words) {
            std::vector<std::string> out;
            for (size_t i = 0; i < w.first.size(); i++) {
                if (i + 1 < w.first.size() && w.first[i] == pair.first && w.first[i + 1] == pair.second) {
                    out.push_back(pair.first + pair.second);
                    i++;
                } else {
                    out.push_back(w.first[i]);
                }
            }
            merged[out] += w.second;
        }
        words.swap(merged);
    }
    while ((int) tokens->size() < BPE_EOS_ID) tokens->push_back("[PAD" + std::to_string(tokens->size()) + "]");
    tokens->push_back("<|endoftext|>");
    while ((int) tokens->size() < TEXT_VOCAB) tokens->push_back("[PAD" + std::to_string(tokens->size()) + "]");
}

static void set_str_array(TestModel * tm, const char * key, const std::vector<std::string> & values) {
    std::vector<const char *> ptrs;
    for (const std::string & s : values) ptrs.push_back(s.c_str());
    gguf_set_arr_str(tm_kv(tm), key, ptrs.data(), ptrs.size());
}

static std::string write_text_enc(void) {
    std::vector<std::string> tokens, merges;
    learn_merges(&tokens, &merges);
    TestModel * tm = tm_new(101);
    tm_text_enc(tm, text_enc_config(), TEXT_VOCAB, qwen3_types(GGML_TYPE_Q8_0));
    set_str_array(tm, "tokenizer.ggml.tokens", tokens);
    set_str_array(tm, "tokenizer.ggml.merges", merges);
    std::string path = tm_cached(tm, "random-text-enc.gguf");
    tm_free(tm);
    return path;
}

// The DiT file also carries the condition encoder, the FSQ networks, the
// silence latent and the null-condition embedding.
static std::string write_dit(void) {
    DitTestSpec s;
    s.hidden = 256;
    s.ffn = 768;
    s.n_head = 4;
    s.n_kv_head = 2;
    s.head_dim = 64;
    s.n_layer = 2;
    s.in_channels = 192;
    s.out_channels = 64;
    s.patch_size = 2;
    s.sliding_window = 128;
    s.cond_width = 2048;
    s.rope_theta = 1000000.0f;
    s.weight_type = GGML_TYPE_F16;
    s.null_cond_type = GGML_TYPE_BF16;
    TestModel * tm = tm_new(102);
    tm_dit(tm, s);
    const Qwen3Types types = qwen3_types(GGML_TYPE_Q8_0);
    tm_cond_enc(tm, cond_enc_lyric_config(), cond_enc_timbre_config(), 1024, 64, true, false, types);
    tm_fsq(tm, fsq_config(), 64, types);
    std::string path = tm_cached(tm, "random-dit.gguf");
    tm_free(tm);
    return path;
}

static std::string write_vae(void) {
    TestModel * tm = tm_vae_model(TmVaeOptions(), 103);
    std::string path = tm_cached(tm, "random-vae.gguf");
    tm_free(tm);
    return path;
}

int main(int argc, char ** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: %s <dir>\n\n"
                        "Writes random-text-enc.gguf, random-dit.gguf and random-vae.gguf into <dir>:\n"
                        "seeded random weights (no trained model), for running the programs end to end.\n",
                argv[0]);
        return 1;
    }
    // The writers put their files under $MELVANE_TEST_DATA.
    setenv("MELVANE_TEST_DATA", argv[1], 1);
    std::string (*const writers[])(void) = { write_text_enc, write_dit, write_vae };
    for (auto writer : writers) {
        const std::string path = writer();
        if (path.empty()) {
            fprintf(stderr, "[Test-Models] FATAL: cannot write into %s\n", argv[1]);
            return 1;
        }
        fprintf(stderr, "[Test-Models] %s (random weights)\n", path.c_str());
    }
    return 0;
}
