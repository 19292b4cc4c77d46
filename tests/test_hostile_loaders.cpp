// Network files with one tensor stored in another shape of the same size (a
// transposed or reshaped weight, which passes every size check): every
// loader refuses them with one
// line naming the tensor and both shapes, instead of asserting inside the
// first product of its graph.

#include "backend.h"
#include "gguf-patch.h"
#include "models/cond-enc.h"
#include "models/dit.h"
#include "models/fsq.h"
#include "models/lm.h"
#include "models/text-enc.h"
#include "models/vae.h"
#include "testmodel-dit.h"
#include "testmodel-lm.h"
#include "testmodel-qwen3.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// Starts from the lyric encoder's configuration and shrinks the sizes, so the fields not set here
// keep that configuration's values. Most weights come out non-square on purpose of the tests
// below: the key projection maps hidden 64 to 2 * 16 = 32 values and the gate maps 64 to 96, so a
// transposed copy has a visibly different shape. Four heads of 16 give 64 again, so the query
// projection is square and could not serve as a transposed case.
Qwen3Config tiny_qwen3(int n_layer) {
    Qwen3Config c = cond_enc_lyric_config();
    c.hidden      = 64;
    c.ffn         = 96;
    c.n_head      = 4;
    c.n_kv_head   = 2;
    c.head_dim    = 16;
    c.n_layer     = n_layer;
    return c;
}

// One network file and the tensor in it that gets another shape. The test builds the file with
// write, loads it once unchanged, patches the shape and loads it again with the same function.
struct LoaderCase {
    const char *                               name;
    // Only adds tensors to the model it is given; the loop creates that model, sets the
    // architecture, writes the file and frees it.
    std::function<void(TestModel *)>           write;
    // Must name a tensor that write produces. It is also part of the file name, so it has to be
    // usable there as it stands.
    const char *                               tensor;  // stored with the shape below instead
    std::vector<int64_t>                       stored;
    std::function<bool(const std::string &)>   load;    // loads and frees; the load's answer
    // The complete line with its newline, searched for inside the captured log, so other lines may
    // stand around it.
    std::string                                expect;
};

}  // namespace

TEST(HostileLoaders, ShapeOfEveryNetworkChecked) {
    const Qwen3Config q = tiny_qwen3(2);
    const Qwen3Types  t = qwen3_types(GGML_TYPE_F16);
    DitTestSpec       dit;
    dit.silence = false;
    // The writers capture q, t and dit by reference and are copied into the table below. This
    // works because those locals are declared first and outlive the table.
    auto text_enc   = [&](TestModel * tm) { tm_text_enc(tm, q, 100, t); };
    // The one-layer timbre configuration has to match the one load_cond passes, or the unpatched
    // file would already be refused. The 32 is the text width, which shows up as the first
    // dimension of the lyric embed_tokens weight.
    auto cond_enc   = [&](TestModel * tm) { tm_cond_enc(tm, q, tiny_qwen3(1), 32, 16, true, false, t); };
    // One file carries both the tokenizer and the detokenizer tensors, so the cases for these two
    // networks share this writer.
    auto fsq        = [&](TestModel * tm) { tm_fsq(tm, q, 16, t); };
    // The pattern of all the loaders here: a zeroed record, the load, then the free whatever the
    // answer was. The free therefore also runs on a record that a failed load left half filled,
    // and the answer is kept in ok because the record is gone by the return.
    auto load_text  = [&](const std::string & p) {
        TextEncoder enc{};
        const bool  ok = text_enc_load_config(&enc, p.c_str(), q);
        text_enc_free(&enc);
        return ok;
    };
    auto load_cond  = [&](const std::string & p) {
        CondEncoder ce{};
        const bool  ok = cond_enc_load_config(&ce, p.c_str(), q, tiny_qwen3(1));
        cond_enc_free(&ce);
        return ok;
    };
    auto load_tok   = [&](const std::string & p) {
        FsqTokenizer tok{};
        const bool   ok = fsq_tok_load_config(&tok, p.c_str(), q);
        fsq_tok_free(&tok);
        return ok;
    };
    auto load_detok = [&](const std::string & p) {
        FsqDetokenizer det{};
        const bool     ok = fsq_detok_load_config(&det, p.c_str(), q);
        fsq_detok_free(&det);
        return ok;
    };
    // Unlike the Qwen3 loaders above, this one is given no configuration.
    auto load_dit   = [&](const std::string & p) {
        DitModel   m{};
        const bool ok = dit_load(&m, p.c_str(), nullptr, 1.0f);
        dit_free(&m);
        return ok;
    };
    auto write_dit = [&](TestModel * tm) { tm_dit(tm, dit); };
    // Shapes are in ggml order, the fastest-running dimension first, and the message pads them
    // with ones to four dimensions. The gate shows the idea: hidden 64 and ffn 96 make [64, 96],
    // the case stores [96, 64], and both hold 6144 values, so a comparison of sizes alone sees no
    // difference. An "any" in a message marks a dimension the loader leaves open: the condition
    // embedder stored as [64, 32] is caught by its second dimension, 32 against 64.
    const LoaderCase cases[] = {
        { "text encoder, transposed gate", text_enc, "layers.1.mlp.gate_proj.weight", { 96, 64 }, load_text,
          "[Load] FATAL: tensor 'layers.1.mlp.gate_proj.weight' has shape [96, 64, 1, 1], expected [64, 96, 1, 1]\n" },
        { "text encoder, transposed key", text_enc, "layers.0.self_attn.k_proj.weight", { 32, 64 }, load_text,
          "[Load] FATAL: tensor 'layers.0.self_attn.k_proj.weight' has shape [32, 64, 1, 1], expected [64, 32, 1, 1]\n" },
        { "condition encoder, transposed timbre key", cond_enc,
          "encoder.timbre_encoder.layers.0.self_attn.k_proj.weight", { 32, 64 }, load_cond,
          "[Load] FATAL: tensor 'encoder.timbre_encoder.layers.0.self_attn.k_proj.weight' has shape [32, 64, 1, 1], "
          "expected [64, 32, 1, 1]\n" },
        { "condition encoder, lyric width not the text width", cond_enc,
          "encoder.lyric_encoder.embed_tokens.weight", { 16, 128 }, load_cond,
          "[Load] FATAL: tensor 'encoder.lyric_encoder.embed_tokens.weight' has shape [16, 128, 1, 1], expected "
          "[32, 64, 1, 1]\n" },
        { "FSQ tokenizer, transposed quantizer input", fsq, "tokenizer.quantizer.project_in.weight", { 6, 64 },
          load_tok,
          "[Tok] FATAL: tensor 'tokenizer.quantizer.project_in.weight' has shape [6, 64, 1, 1], expected "
          "[64, 6, 1, 1]\n" },
        { "FSQ detokenizer, transposed output projection", fsq, "detokenizer.proj_out.weight", { 16, 64 },
          load_detok,
          "[Load] FATAL: tensor 'detokenizer.proj_out.weight' has shape [16, 64, 1, 1], expected [64, 64, 1, 1]\n" },
        { "DiT, transposed down projection", write_dit, "decoder.layers.2.mlp.down_proj.weight", { 64, 96 },
          load_dit,
          "[Load] FATAL: tensor 'decoder.layers.2.mlp.down_proj.weight' has shape [64, 96, 1, 1], expected "
          "[96, 64, 1, 1]\n" },
        { "DiT, transposed time projection", write_dit, "decoder.time_embed_r.time_proj.weight", { 384, 64 },
          load_dit,
          "[Load] FATAL: tensor 'decoder.time_embed_r.time_proj.weight' has shape [384, 64, 1, 1], expected "
          "[64, 384, 1, 1]\n" },
        { "DiT, condition embedder of another hidden width", write_dit, "decoder.condition_embedder.weight",
          { 64, 32 }, load_dit,
          "[Load] FATAL: tensor 'decoder.condition_embedder.weight' has shape [64, 32, 1, 1], expected "
          "[any, 64, 1, 1]\n" },
    };
    for (const LoaderCase & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tm_data_path((std::string("hostile-") + c.tensor + ".gguf").c_str());
        TestModel *       tm   = tm_new(5);
        // Every case gets the same architecture, also the encoders and the FSQ networks; the first
        // load below shows that their loaders accept it.
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
        c.write(tm);
        // An assertion and not an expectation: without the file the two loads below would say
        // nothing about shapes.
        ASSERT_TRUE(tm_write(tm, path.c_str()));
        tm_free(tm);
        // The file as written loads; only the one shape makes it fail.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.load(path));
        // The text is dropped, but the call is needed: gtest allows one stderr capture at a time,
        // and the next one starts two lines further down.
        testing::internal::GetCapturedStderr();
        // Works on the file in place, so the second load reads the same path and differs from the
        // first in this one shape.
        gguf_patch_shape(path, c.tensor, c.stored);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.load(path));
        const std::string log = testing::internal::GetCapturedStderr();
        // On a mismatch the whole log is printed, which shows what the loader said instead.
        EXPECT_NE(log.find(c.expect), std::string::npos) << log;
    }
}

namespace {

// Whether this process still maps or holds open the file at path.
bool still_held(const std::string & path) {
    char real[PATH_MAX];
    // The entries under /proc carry resolved paths, so a link in the given path has to be resolved
    // before comparing. A path that does not exist answers false, so the file must still be on
    // disk when this is asked.
    if (!realpath(path.c_str(), real)) return false;
    FILE * maps = fopen("/proc/self/maps", "r");
    // A line of maps holds the address range, permissions and some numbers before the path, hence
    // the 256 bytes on top of the longest path.
    char   line[PATH_MAX + 256];
    bool   held = false;
    while (maps && fgets(line, sizeof(line), maps)) held = held || strstr(line, real) != nullptr;
    if (maps) fclose(maps);
    // The directory has one symbolic link per open descriptor, pointing to the file it was opened
    // on. This finds a handle that is open without any mapping, which the first listing cannot
    // show.
    DIR * fds = opendir("/proc/self/fd");
    // With no directory the condition is null at once and the loop body never runs.
    while (dirent * e = fds ? readdir(fds) : nullptr) {
        char link[PATH_MAX];
        // readlinkat does not terminate the text, so one byte is kept back for the zero written
        // below. The entries "." and ".." are no links: the call gives -1 for them and they are
        // passed over.
        const ssize_t n = readlinkat(dirfd(fds), e->d_name, link, sizeof(link) - 1);
        if (n > 0) {
            link[n] = 0;
            held = held || strcmp(link, real) == 0;
        }
    }
    if (fds) closedir(fds);
    return held;
}

// One network file from which two damaged copies are made, and the lines its loader must print for
// each of them.
struct BrokenFileCase {
    const char *                             name;
    std::function<void(TestModel *)>         write;
    // False for the two VAE cases, whose file holds only the first convolutions. Even undamaged it
    // cannot load, so the loop leaves out the check of the whole file.
    bool                                     loads_whole;  // the file as written loads
    const char *                             dropped;      // left out of the first copy
    // Ends with its newline; the test goes on searching the log right behind it.
    std::string                              missing_line;
    // Only the start of the line: the test appends the path of the truncated file and a newline.
    std::string                              cannot_load;  // the load's own line after the truncation line
    std::function<bool(const std::string &)> load;         // loads and frees; the load's answer
};

}  // namespace

// Each network's load of a file without one tensor, and of one cut right
// after its header, fails with its lines and gives back the backends, the
// mapping and the file handle; a job of the server then fails alone.
TEST(HostileLoaders, MissingTensorOrTruncatedFileFailsTheLoad) {
    const Qwen3Config q = tiny_qwen3(2);
    const Qwen3Types  t = qwen3_types(GGML_TYPE_F16);
    DitTestSpec       dit;
    dit.silence = false;
    LmConfig lm;
    // Four heads of 32 make 128 values against a hidden width of 64, so this model also covers
    // attention that is wider than the hidden state.
    lm.vocab_size = 96, lm.hidden = 64, lm.ffn = 96, lm.n_head = 4, lm.n_kv_head = 2, lm.head_dim = 32, lm.n_layer = 2;
    // The VAE's layout is fixed and large: its first convolutions are enough
    // for a load that has taken the backends and its buffer when it fails.
    auto vae_head = [](TestModel * tm) {
        // The loop has already set this key to another architecture before it calls the writer.
        // gguf_set_val_str replaces an existing value, so this one is what reaches the file.
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae");
        // Weight normalisation stores a convolution in two parts: the direction in weight_v and
        // one magnitude per output channel in weight_g, here 128 of them for a kernel of 7 over 2
        // input channels. Encoder and decoder parts lie in the same file, so both VAE cases use
        // this writer and each drops a tensor of its own half.
        tm_tensor(tm, "encoder.conv1.weight_v", GGML_TYPE_BF16, { 7, 2, 128 }, 1.0f);
        tm_tensor(tm, "encoder.conv1.weight_g", GGML_TYPE_BF16, { 1, 1, 128 }, 1.0f);
        tm_tensor(tm, "encoder.conv1.bias", GGML_TYPE_BF16, { 128 }, 0.1f);
        tm_tensor(tm, "decoder.conv1.weight_v", GGML_TYPE_BF16, { 7, 64, 2048 }, 1.0f);
        tm_tensor(tm, "decoder.conv1.weight_g", GGML_TYPE_BF16, { 1, 1, 2048 }, 1.0f);
        tm_tensor(tm, "decoder.conv1.bias", GGML_TYPE_BF16, { 2048 }, 0.1f);
    };
    auto text = [&](const std::string & p) {
        TextEncoder enc{};
        const bool  ok = text_enc_load_config(&enc, p.c_str(), q);
        text_enc_free(&enc);
        return ok;
    };
    auto cond = [&](const std::string & p) {
        CondEncoder ce{};
        const bool  ok = cond_enc_load_config(&ce, p.c_str(), q, tiny_qwen3(1));
        cond_enc_free(&ce);
        return ok;
    };
    auto tok = [&](const std::string & p) {
        FsqTokenizer f{};
        const bool   ok = fsq_tok_load_config(&f, p.c_str(), q);
        fsq_tok_free(&f);
        return ok;
    };
    auto detok = [&](const std::string & p) {
        FsqDetokenizer f{};
        const bool     ok = fsq_detok_load_config(&f, p.c_str(), q);
        fsq_detok_free(&f);
        return ok;
    };
    auto dit_load_free = [&](const std::string & p) {
        DitModel   m{};
        const bool ok = dit_load(&m, p.c_str(), nullptr, 1.0f);
        dit_free(&m);
        return ok;
    };
    auto lm_load_free = [&](const std::string & p) {
        LmModel    m{};
        // A context of 64 and a single KV set keep the buffers small; the sizes of the network
        // itself come from the file.
        const bool ok = lm_model_load(&m, p.c_str(), 64, 1);
        lm_model_free(&m);
        return ok;
    };
    auto vae_enc = [&](const std::string & p) {
        VaeEncoder e = VaeEncoder();
        const bool ok = vae_enc_load(&e, p.c_str());
        vae_enc_free(&e);
        return ok;
    };
    auto vae_dec = [&](const std::string & p) {
        VaeDecoder d = VaeDecoder();
        const bool ok = vae_dec_load(&d, p.c_str());
        vae_dec_free(&d);
        return ok;
    };
    auto write_text = [&](TestModel * tm) { tm_text_enc(tm, q, 100, t); };
    auto write_cond = [&](TestModel * tm) { tm_cond_enc(tm, q, tiny_qwen3(1), 32, 16, true, false, t); };
    auto write_fsq  = [&](TestModel * tm) { tm_fsq(tm, q, 16, t); };
    auto write_dit  = [&](TestModel * tm) { tm_dit(tm, dit); };
    auto write_lm   = [&](TestModel * tm) { tm_lm(tm, lm, t); };
    // The expected lines differ by how a tensor is looked up. Query, key and value are fetched
    // together, so the message lists all three names although just one was dropped, the value in
    // the tokenizer case and the key in the DiT case. The language model and the VAE report with
    // tags of their own.
    const BrokenFileCase cases[] = {
        { "text encoder", write_text, true, "layers.1.self_attn.o_proj.weight",
          "[GGUF] FATAL: tensor 'layers.1.self_attn.o_proj.weight' not found\n", "[Load] FATAL: cannot load ", text },
        // Up missing: gate and up are declared apart, and up is the one not found.
        { "condition encoder", write_cond, true, "encoder.timbre_encoder.layers.0.mlp.up_proj.weight",
          "[GGUF] FATAL: tensor 'encoder.timbre_encoder.layers.0.mlp.up_proj.weight' not found\n",
          "[Load] FATAL: cannot load ", cond },
        { "FSQ tokenizer", write_fsq, true, "tokenizer.attention_pooler.layers.1.self_attn.v_proj.weight",
          "[GGUF] FATAL: QKV tensor not found: tokenizer.attention_pooler.layers.1.self_attn.q_proj.weight / "
          "tokenizer.attention_pooler.layers.1.self_attn.k_proj.weight / "
          "tokenizer.attention_pooler.layers.1.self_attn.v_proj.weight\n",
          "[Tok] FATAL: cannot load ", tok },
        { "FSQ detokenizer", write_fsq, true, "detokenizer.special_tokens",
          "[GGUF] FATAL: tensor 'detokenizer.special_tokens' not found\n", "[Load] FATAL: cannot load ", detok },
        { "DiT, cross-attention key", write_dit, true, "decoder.layers.1.cross_attn.k_proj.weight",
          "[GGUF] FATAL: QKV tensor not found: decoder.layers.1.cross_attn.q_proj.weight / "
          "decoder.layers.1.cross_attn.k_proj.weight / decoder.layers.1.cross_attn.v_proj.weight\n",
          "[Load] FATAL: cannot load ", dit_load_free },
        { "DiT, output patch projection", write_dit, true, "decoder.proj_out.1.weight",
          "[GGUF] FATAL: tensor 'decoder.proj_out.1.weight' not found\n", "[Load] FATAL: cannot load ", dit_load_free },
        { "language model", write_lm, true, "model.layers.1.mlp.up_proj.weight",
          "[LM-Load] FATAL: tensor model.layers.1.mlp.up_proj.weight missing\n", "[LM-Load] FATAL: cannot load ",
          lm_load_free },
        { "VAE encoder", vae_head, false, "encoder.conv1.bias",
          "[VAE-Enc] FATAL: tensor 'encoder.conv1.bias' not found: not a VAE file of the expected layout\n",
          "[VAE-Enc] FATAL: cannot load ", vae_enc },
        { "VAE decoder", vae_head, false, "decoder.conv1.weight_g",
          "[VAE] FATAL: tensor 'decoder.conv1.weight_g' not found: not a VAE file of the expected layout\n",
          "[VAE] FATAL: cannot load ", vae_dec },
    };
    for (const BrokenFileCase & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = tm_data_path((std::string("broken-") + c.dropped).c_str());
        // The undamaged file stays as the source of both copies, so the second copy does not
        // inherit the tensor missing from the first.
        const std::string whole = base + ".gguf", missing = base + "-missing.gguf", cut = base + "-cut.gguf";
        TestModel *       tm = tm_new(9);
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-dit");
        c.write(tm);
        ASSERT_TRUE(tm_write(tm, whole.c_str()));
        tm_free(tm);
        gguf_rewrite(whole, missing, [&](const std::string & name) { return name != c.dropped; });
        // The filter keeps every tensor here; the last argument leaves out the data behind the
        // header. The header then promises tensors that lie past the end of the file.
        gguf_rewrite(whole, cut, [](const std::string &) { return true; }, false);
        // Taken before the first load and used as the baseline for all of them, so a reference
        // left behind by the successful load would show up as well.
        const int refs = backend_ref_count();
        if (c.loads_whole) {
            testing::internal::CaptureStderr();
            EXPECT_TRUE(c.load(whole));
            testing::internal::GetCapturedStderr();
        }
        for (const std::string & path : { missing, cut }) {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(c.load(path)) << path;
            const std::string log = testing::internal::GetCapturedStderr();
            if (path == missing) {
                // In the VAE cases nearly the whole network is absent, not just the dropped
                // tensor, so a loader that went on after the first miss would print many more such
                // lines.
                EXPECT_NE(log.find(c.missing_line), std::string::npos) << log;
                // One line for the failure: nothing declared after it speaks.
                EXPECT_EQ(log.find(" not found", log.find(c.missing_line) + c.missing_line.size()), std::string::npos)
                    << log;
            } else {
                // A cut file must give two lines: the reader's reason and then the network's own
                // line with the path.
                EXPECT_NE(log.find("[GGUF] FATAL: '" + cut + "' is truncated or corrupt.\n"), std::string::npos) << log;
                EXPECT_NE(log.find(c.cannot_load + cut + "\n"), std::string::npos) << log;
            }
            // Compared after the record was freed, so it covers what the failed load cleans up
            // together with what the free does.
            EXPECT_EQ(backend_ref_count(), refs);
            EXPECT_FALSE(still_held(path));
        }
    }
}

// Every Qwen3 network refuses, before it takes a backend or opens its file,
// a configuration with a value that would reach a ggml assertion or a
// division: one line naming the value, and the load answers false.
TEST(HostileLoaders, ConfigValuesRefusedBeforeAnyGraph) {
    const Qwen3Config good = tiny_qwen3(2);
    // Never opened: the configuration fails first.
    const std::string path = tm_data_path("hostile-config-never-opened.gguf");
    // Five networks, each loaded with each of the nine faults below: 45 refused loads. The prefix
    // is the part of the message that tells which configuration was at fault.
    const struct {
        const char *                               tag_network;
        std::function<bool(const Qwen3Config &)>   load;  // loads and frees; the load's answer
    } networks[] = {
        { "[Load] FATAL: invalid text encoder config: ",
          [&](const Qwen3Config & c) {
              TextEncoder enc{};
              const bool  ok = text_enc_load_config(&enc, path.c_str(), c);
              text_enc_free(&enc);
              return ok;
          } },
        { "[Load] FATAL: invalid lyric encoder config: ",
          [&](const Qwen3Config & c) {
              // The faulty configuration goes into the lyric place beside a valid timbre one. The
              // next entry swaps the roles, which shows that both are checked and that the message
              // names the right one.
              CondEncoder ce{};
              const bool  ok = cond_enc_load_config(&ce, path.c_str(), c, tiny_qwen3(1));
              cond_enc_free(&ce);
              return ok;
          } },
        { "[Load] FATAL: invalid timbre encoder config: ",
          [&](const Qwen3Config & c) {
              CondEncoder ce{};
              const bool  ok = cond_enc_load_config(&ce, path.c_str(), good, c);
              cond_enc_free(&ce);
              return ok;
          } },
        { "[Tok] FATAL: invalid FSQ tokenizer config: ",
          [&](const Qwen3Config & c) {
              FsqTokenizer tok{};
              const bool   ok = fsq_tok_load_config(&tok, path.c_str(), c);
              fsq_tok_free(&tok);
              return ok;
          } },
        { "[Load] FATAL: invalid FSQ detokenizer config: ",
          [&](const Qwen3Config & c) {
              FsqDetokenizer det{};
              const bool     ok = fsq_detok_load_config(&det, path.c_str(), c);
              fsq_detok_free(&det);
              return ok;
          } },
    };
    // Each entry spoils one field of the valid configuration. With n_head 3 over n_kv_head 2 a
    // remainder of 1 is left. With n_kv_head 0 that remainder would be a division by zero, so the
    // lower bound has to be tested first, and the expected text says "below 1". NaN has its own
    // entry because it compares false with everything and slips through a plain test for values of
    // zero or less.
    const struct {
        std::function<void(Qwen3Config *)> set;
        const char *                       fault;
    } faults[] = {
        { [](Qwen3Config * c) { c->rms_eps = -1.0f; }, "rms_eps -1 is not a positive finite number" },
        { [](Qwen3Config * c) { c->rms_eps = INFINITY; }, "rms_eps inf is not a positive finite number" },
        { [](Qwen3Config * c) { c->rope_theta = 0.0f; }, "rope_theta 0 is not a positive finite number" },
        { [](Qwen3Config * c) { c->rope_theta = NAN; }, "rope_theta nan is not a positive finite number" },
        { [](Qwen3Config * c) { c->head_dim = 15; }, "head_dim 15 is odd: rotary positions turn pairs of values" },
        { [](Qwen3Config * c) { c->n_head = 3; }, "n_head 3 is not a multiple of n_kv_head 2" },
        { [](Qwen3Config * c) { c->n_kv_head = 0; }, "n_kv_head 0 is below 1" },
        { [](Qwen3Config * c) { c->hidden = -64; }, "hidden -64 is below 1" },
        { [](Qwen3Config * c) { c->n_layer = 0; }, "n_layer 0 is below 1" },
    };
    // The base passes the check, so every refusal below comes from the one field that was changed.
    EXPECT_EQ(qwen3_config_fault(good), "");
    const int refs = backend_ref_count();
    for (const auto & n : networks) {
        for (const auto & f : faults) {
            // A fresh copy for each load, so faults do not add up.
            Qwen3Config c = good;
            f.set(&c);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(n.load(c)) << n.tag_network << f.fault;
            // Compared for equality, not searched: a further line, such as a complaint about the
            // file that does not exist, would mean the load went on past the configuration.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(n.tag_network) + f.fault + "\n");
            EXPECT_EQ(backend_ref_count(), refs);
        }
    }
}
