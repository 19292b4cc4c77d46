// make-test-models: a models directory of seeded random weights, so that the
// programs run end to end where no trained model files exist. The text
// encoder, condition encoder, FSQ networks and VAE have their real sizes;
// the DiT reads its size from the file and is kept small for speed, and so
// is the language model, which carries the real Qwen3 vocabulary and merges.
// Files are written once and reused while their inputs are unchanged.

#include "testmodel-lm.h"
#include "testmodel-synth.h"
#include "testmodel-vae.h"
#include "tokenizer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static std::string write_text_enc(void) { return tm_synth_text_enc_path("random-text-enc.gguf"); }

static std::string write_dit(void) {
    DitTestSpec s;
    s.hidden = 256;
    s.ffn = 768;
    s.n_head = 4;
    s.n_kv_head = 2;
    s.head_dim = 64;
    s.n_layer = 2;
    s.sliding_window = 128;
    s.rope_theta = 1000000.0f;
    return tm_synth_dit_path("random-dit.gguf", s);
}

static std::string write_vae(void) {
    TestModel * tm = tm_vae_model(TmVaeOptions());
    std::string path = tm_cached(tm, "random-vae.gguf");
    tm_free(tm);
    return path;
}

static std::string write_lm(void) {
    std::vector<std::string> tokens, merges;
    if (!tokfix_qwen3_arrays(tokfix_ref_dir(), &tokens, &merges)) {
        fprintf(stderr, "[Test-Models] WARNING: no Qwen3 vocabulary (scripts/setup-deps fetches it), no random-lm.gguf\n");
        return "-";
    }
    return tm_lm_planning_path("random-lm.gguf", tm_lm_random_config(), GGML_TYPE_Q8_0, 1.0f, tokens, merges);
}

int main(int argc, char ** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: %s <dir>\n\n"
                        "Writes random-text-enc.gguf, random-dit.gguf, random-vae.gguf and random-lm.gguf into <dir>:\n"
                        "seeded random weights (no trained model), for running the programs end to end.\n",
                argv[0]);
        return 1;
    }
    // The writers put their files under $MELVANE_TEST_DATA.
    setenv("MELVANE_TEST_DATA", argv[1], 1);
    std::string (*const writers[])(void) = { write_text_enc, write_dit, write_vae, write_lm };
    for (auto writer : writers) {
        const std::string path = writer();
        if (path == "-") continue;  // skipped, said why
        if (path.empty()) {
            fprintf(stderr, "[Test-Models] FATAL: cannot write into %s\n", argv[1]);
            return 1;
        }
        fprintf(stderr, "[Test-Models] %s (random weights)\n", path.c_str());
    }
    return 0;
}
