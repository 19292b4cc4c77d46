// The understanding pipeline on test models: full-size random VAE encoder and
// FSQ tokenizer, small language models with the real tokenizer (a random one
// and a scripted bigram one). Every run goes through a STRICT store, so
// holding two networks at once would abort.

#include "audio-peers.h"
#include "lm/prompt.h"
#include "lm/understand.h"
#include "models/fsq.h"
#include "models/vae.h"
#include "store-networks.h"
#include "synth/synth.h"
#include "testmodel-lm.h"
#include "testmodel-synth.h"
#include "testmodel-understand.h"
#include "testmodel-vae.h"
#include "tokenizer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Paths of the two model files that the tests share. The DiT file also serves the FSQ tokenizer
// and the silence latent, see direct_codes.
struct Models {
    std::string dit, vae;
};

// The function-local static builds the files on the first call and keeps the strings for the rest
// of the program. That matters because the params structs store c_str() pointers into them.
const Models & models() {
    static Models m = [] {
        Models r;
        r.dit = tm_synth_dit_path("synth-dit-small.gguf", tm_synth_small_dit());
        r.vae = tm_vae_default_path();
        return r;
    }();
    return m;
}

// A file holding nothing but its architecture key.
std::string stub_file(const char * name, const char * arch) {
    TestModel * tm = tm_new(1);
    gguf_set_val_str(tm_kv(tm), "general.architecture", arch);
    const std::string path = tm_cached(tm, name);
    tm_free(tm);
    return path;
}

// One store and one understanding context, set up in two steps: the constructor fills params and
// load() creates the objects, so a test can change params in between. params holds raw pointers
// into lm_path and dit_path, so a Pipeline must not be copied or moved, and the dump string passed
// in must outlive it.
struct Pipeline {
    Store *             store = nullptr;
    UnderstandContext * ctx   = nullptr;
    UnderstandParams    params;

    Pipeline(const std::string & lm, const char * dump = nullptr, const std::string & dit = models().dit) {
        understand_params_default(&params);
        lm_path  = lm;
        dit_path = dit;
        // An empty path becomes a null model_path, which selects tokenizer-only mode. Loading
        // accepts that just when a dump directory is set, which is why tests without a language
        // model pass one, even one that does not exist.
        params.model_path = lm_path.empty() ? nullptr : lm_path.c_str();
        params.dit_path   = dit_path.c_str();
        params.vae_path   = models().vae.c_str();
        params.dump_dir   = dump;
        // The default is true. The scripted model writes its own fixed text, so the state machine
        // stays off unless a test turns it back on before load().
        params.use_fsm    = false;
    }
    bool load() {
        // The store belongs to this Pipeline, so nothing cached by another test's run can hide a
        // failure here. Call load() once: it overwrites both pointers.
        store = store_create(STORE_STRICT);
        ctx   = understand_load(store, &params);
        return ctx != nullptr;
    }
    ~Pipeline() {
        // The context was loaded against the store, so it goes first.
        understand_free(ctx);
        store_free(store);
    }
    std::string lm_path, dit_path;
};

// What one call of run() gives back. The starting values are ones a correct run has to replace, so
// an output that was left alone shows up in the checks.
struct RunOut {
    int                rc = -1;
    std::string        log;
    Request            result;
    std::vector<float> latents;
    int                frames = -7;  // the run must reset it
};

// Sampling settings that differ from the defaults, and two recognisable seeds. lm_seed needs more
// than 32 bits, so a test can tell the full value in the result from the low half in the log:
// 0x1234567890 keeps 0x34567890, which is 878082192.
Request settings() {
    Request r;
    request_defaults(r);
    r.lm_temperature = 0.3f;
    r.lm_top_p       = 1.0f;
    r.lm_seed        = 0x1234567890ll;
    r.seed           = 99;
    return r;
}

// Calls understand_run with sizes taken from the vectors: audio is interleaved stereo, so its
// count is size / 2, and latents have 64 values a frame. A null vector gives a null pointer and 0,
// an empty one its data() and 0, so both forms of "no input" can be tested.
RunOut run(Pipeline & p, const std::vector<float> * audio, const std::vector<float> * latents,
        const Request & request = settings(), CancelFn cancel = nullptr, void * user = nullptr) {
    RunOut r;
    // Marks for the checks after a failure: the caption must survive, while the three dummy
    // latents must be cleared.
    r.result.caption = "untouched";
    r.latents.assign(3, 1.0f);
    // The log of this one call is captured whole. googletest allows one stderr capture at a time,
    // so no caller may have its own capture open around run().
    testing::internal::CaptureStderr();
    r.rc  = understand_run(p.ctx, audio ? audio->data() : nullptr, audio ? (int) (audio->size() / 2) : 0,
                           latents ? latents->data() : nullptr, latents ? (int) (latents->size() / 64) : 0, &request,
                           &r.result, &r.latents, &r.frames, cancel, user);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// Interleaved stereo: two quiet tones.
std::vector<float> test_audio(int n_samples) {
    // The channels differ in pitch, level and phase, so swapped or merged channels would not give
    // the same latents.
    std::vector<float> a((size_t) n_samples * 2);
    for (int i = 0; i < n_samples; i++) {
        a[2 * (size_t) i]     = 0.3f * std::sin(0.031f * (float) i);
        a[2 * (size_t) i + 1] = 0.2f * std::sin(0.017f * (float) i + 1.0f);
    }
    return a;
}

std::vector<float> test_latents(int frames) {
    std::vector<float> v((size_t) frames * 64);
    for (size_t k = 0; k < v.size(); k++) v[k] = 0.7f * std::sin(0.23f * (float) k);
    return v;
}

// The tokenizer's codes of these latents, from a store of its own.
std::vector<int32_t> direct_codes(const std::vector<float> & latents) {
    // Computes the expected codes by calling the tokenizer directly, without the pipeline, so the
    // two can be compared.
    Store *  store = store_create(STORE_STRICT);
    ModelKey key;
    key.kind = MODEL_FSQ_TOK;
    key.path = models().dit;
    const float *    silence = store_silence_latent(store, models().dit.c_str());
    FsqTokenizer *   tok     = store_require_fsq_tok(store, key);
    const int        T       = (int) (latents.size() / 64);
    // One code covers five frames and a partial group counts as a whole one: 50 frames give (50 +
    // 4) / 5 = 10 codes, 23 give 27 / 5 = 5.
    std::vector<int> codes((size_t) (T + 4) / 5);
    // If the tokenizer or the silence latent could not be had, n becomes -1 and the count check
    // below reports it, instead of a call with a null pointer.
    const int        n = tok && silence ? fsq_tokenize(tok, latents.data(), T, codes.data(), silence) : -1;
    store_release(store, tok);
    store_free(store);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(n, (int) codes.size());
    return std::vector<int32_t>(codes.begin(), codes.end());
}

// The result expected when no language model adds a description: default fields plus the codes as
// text.
Request defaults_with_codes(const std::vector<int32_t> & codes) {
    Request r;
    request_defaults(r);
    r.audio_codes = lm_codes_to_string(codes);
    return r;
}

// Comparing the JSON texts checks the serialised fields in one go and prints readable text when
// they differ.
std::string request_text(const Request & r) { return request_to_json(r, false); }

std::string scripted_lm() {
    const std::string path = tmu_lm_path(TMU_SCRIPTED);
    // Without the reference vocabulary the test is marked as failed, not skipped. The empty path
    // then tells the caller to return early.
    if (path.empty()) ADD_FAILURE() << "reference vocabulary missing (scripts/setup-deps --test-tools)";
    return path;
}

}  // namespace

// Loading looks at which paths are given, not at the files: bare words such as "dit" are enough
// for a Ready line. Missing files come to light in the run, see FailuresOfTheNetworksAndFiles.
TEST(UnderstandLoad, RefusesMissingPaths) {
    UnderstandParams p;
    understand_params_default(&p);
    EXPECT_EQ(p.max_seq, 8192);
    EXPECT_EQ(p.max_batch, 1);
    EXPECT_EQ(p.vae_chunk, 1024);
    EXPECT_EQ(p.vae_overlap, 64);
    EXPECT_TRUE(p.use_fsm && p.use_fa);
    Store * store = store_create(STORE_STRICT);
    const struct {
        const char * name;
        bool         store;
        const char * lm, *dit, *vae, *dump;
        const char * line;
    } cases[] = {
        { "no store", false, "lm", "dit", "vae", nullptr, "[Understand-Load] ERROR: store and params are required\n" },
        { "no model and no dump", true, nullptr, "dit", "vae", nullptr,
          "[Understand-Load] ERROR: model_path required (or dump_dir for tok-only)\n" },
        { "no vae", true, "lm", "dit", nullptr, nullptr, "[Understand-Load] ERROR: vae_path and dit_path are required\n" },
        { "no dit", true, nullptr, nullptr, "vae", "/tmp",
          "[Understand-Load] ERROR: vae_path and dit_path are required\n" },
        { "tokenizer only", true, nullptr, "dit", "vae", "/tmp", "[Understand-Load] Ready: lm=no, fa=yes, fsm=yes\n" },
        { "with a model", true, "lm", "dit", "vae", nullptr, "[Understand-Load] Ready: lm=yes, fa=yes, fsm=yes\n" },
    };
    for (const auto & c : cases) {
        // The same params object serves all the cases, so the four paths are set anew on every
        // pass and nothing carries over from the row before.
        p.model_path = c.lm, p.dit_path = c.dit, p.vae_path = c.vae, p.dump_dir = c.dump;
        testing::internal::CaptureStderr();
        UnderstandContext * ctx = understand_load(c.store ? store : nullptr, &p);
        const std::string   log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, c.line) << c.name;
        // The expected line also decides the expected outcome: a row with "Ready" must yield a
        // context, an ERROR row must yield null.
        const bool ready = strstr(c.line, "Ready") != nullptr;
        EXPECT_EQ(ctx != nullptr, ready) << c.name;
        // The language model key is checked just when a model path was given. Its max_ctx repeats
        // the default max_seq of 8192.
        if (ctx && c.lm) {
            EXPECT_EQ(ctx->key_lm.kind, MODEL_LM);
            EXPECT_EQ(ctx->key_lm.max_ctx, 8192);
            EXPECT_EQ(ctx->key_lm.n_sets, 2);
        }
        if (ctx) {
            EXPECT_EQ(ctx->has_lm, c.lm != nullptr) << c.name;
            EXPECT_EQ(ctx->key_vae_enc.kind, MODEL_VAE_ENC);
            EXPECT_EQ(ctx->key_fsq_tok.kind, MODEL_FSQ_TOK);
            // The tokenizer has no path of its own: it is read from the DiT file.
            EXPECT_EQ(ctx->key_fsq_tok.path, "dit");
        }
        // Also reached with null for the refused rows, so freeing a context that was never made
        // must do nothing.
        understand_free(ctx);
    }
    EXPECT_EQ(understand_load(store, nullptr), nullptr);
    understand_free(nullptr);
    store_free(store);
}

// Inputs that cannot be described fail before any network is loaded (the
// paths here name no files) and leave the result as it was.
TEST(Understand, InputsWithoutARecordingFail) {
    Pipeline p("", "/nonexistent-dump", "/nonexistent-dit.gguf");
    // Replaced after construction and before load(), so that the VAE path names no file either.
    p.params.vae_path = "/nonexistent-vae.gguf";
    ASSERT_TRUE(p.load());
    const std::vector<float> none;
    // One sample less than a latent frame: at 48000 samples and 25 frames a second a frame is
    // 48000 / 25 = 1920 samples.
    const std::vector<float> short_audio = test_audio(1919);
    const struct {
        const char *               name;
        const std::vector<float> * audio, *latents;
        const char *               line;
    } cases[] = {
        { "nothing", nullptr, nullptr, "[Understand] ERROR: src_audio or src_latents is required\n" },
        { "empty buffers", &none, &none, "[Understand] ERROR: src_audio or src_latents is required\n" },
        { "less than one frame", &short_audio, nullptr,
          "[Understand-VAE] ERROR: audio of 1919 samples is shorter than one latent frame (1920)\n" },
    };
    for (const auto & c : cases) {
        RunOut r = run(p, c.audio, c.latents);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.log, c.line) << c.name;
        EXPECT_EQ(r.result.caption, "untouched") << c.name;
        // Unlike the caption, the latents and the frame count are reset even when the run fails,
        // so a caller cannot take old values for new ones.
        EXPECT_TRUE(r.latents.empty()) << c.name;
        EXPECT_EQ(r.frames, 0) << c.name;
    }
    // A null audio pointer with a count is no recording either.
    Request result;
    testing::internal::CaptureStderr();
    const Request s = settings();
    // The last four arguments are null: a caller may leave out both the latents and the frame
    // count output, as well as the cancel callback.
    EXPECT_EQ(understand_run(p.ctx, nullptr, 48000, nullptr, 10, &s, &result, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Understand] ERROR: src_audio or src_latents is required\n");
    // A null request and, below, a null context are refused with -1 as well.
    EXPECT_EQ(understand_run(p.ctx, nullptr, 0, nullptr, 0, nullptr, &result, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(understand_run(nullptr, nullptr, 0, nullptr, 0, &s, &result, nullptr, nullptr, nullptr, nullptr), -1);
}

// Latents win over audio: the encoder is not loaded, the latents output stays
// empty, and without a language model the result is the defaults and the codes.
TEST(Understand, LatentsSkipTheEncoderInTokenizerOnlyMode) {
    const std::string dump = audio_scratch_dir("understand-dump");
    Pipeline          p("", dump.c_str());
    ASSERT_TRUE(p.load());
    // 23 frames at 25 a second last 0.92 s. They fill four groups of five and leave three frames
    // over, so there are 5 codes, logged as 5 / 5 = 1.00 s.
    const std::vector<float> latents = test_latents(23);  // a partial last group
    const std::vector<float> audio   = test_audio(48000);
    RunOut r = run(p, &audio, &latents);
    ASSERT_EQ(r.rc, 0) << r.log;
    const std::vector<int32_t> codes = direct_codes(latents);
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_EQ(request_text(r.result), request_text(defaults_with_codes(codes)));
    EXPECT_TRUE(r.latents.empty());
    EXPECT_EQ(r.frames, 0);
    EXPECT_NE(r.log.find("[Understand-VAE] Latents in: 23 frames (0.92s), VAE encode skipped\n"), std::string::npos)
        << r.log;
    // No encoder line in the log is the sign that the encoder was not used, although audio was
    // passed too.
    EXPECT_EQ(r.log.find("[VAE-Enc]"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand-Tok] 5 codes (1.00s @ 5Hz), "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand-Debug] tok_codes: [5] int32\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand] Dump-only mode, 5 codes\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("[LM"), std::string::npos) << r.log;

    // The dumps: the latents as [23, 64], the codes as raw int32.
    const std::vector<uint8_t> lat = read_bytes(dump + "/tok_latents.bin");
    // A header of three int32 values (number of dimensions, frames, channels) takes 12 bytes, then
    // come the floats: 12 + 23 * 64 * 4 = 5900 bytes.
    ASSERT_EQ(lat.size(), 12 + latents.size() * 4);
    int32_t head[3];
    memcpy(head, lat.data(), sizeof(head));
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], 23);
    EXPECT_EQ(head[2], 64);
    EXPECT_EQ(memcmp(lat.data() + 12, latents.data(), latents.size() * 4), 0);
    const std::vector<uint8_t> raw = read_bytes(dump + "/tok_codes.bin");
    // This dump has no header: 5 codes of 4 bytes make 20 bytes.
    ASSERT_EQ(raw.size(), codes.size() * 4);
    EXPECT_EQ(memcmp(raw.data(), codes.data(), raw.size()), 0);
}

// A dump directory whose file names would not fit is not written to a cut path.
TEST(Understand, NoDumpToACutPath) {
    const std::string dump = audio_scratch_dir("understand-dump-long");
    // Two characters are added at a time, so the name ends up 1015 or 1016 long, and
    // "/tok_latents.bin" adds 16 more. Too long a name turns the dumps off but must not fail the
    // run.
    std::string       deep = dump;
    while (deep.size() < 1015) deep += "/d";
    Pipeline p("", deep.c_str());
    ASSERT_TRUE(p.load());
    const std::vector<float> latents = test_latents(5);
    RunOut r = run(p, nullptr, &latents);
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_NE(r.log.find("[Debug] WARNING: dump directory too long, dumps disabled"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("[Understand-Debug]"), std::string::npos) << r.log;
    // The log alone would not reveal a file written under a shortened name, so the scratch tree is
    // searched as well.
    peer_run("test -z \"$(find '" + dump + "' -name 'tok_*')\"");
}

// Audio is encoded by the VAE and then tokenized: 10 s give room for 314
// frames, 250 are encoded and handed out, and they make 50 codes.
TEST(Understand, SlowAudioIsEncodedThenTokenized) {
    Pipeline p("", "/nonexistent-dump");
    ASSERT_TRUE(p.load());
    // 480000 samples at 48000 a second are 10 s: 480000 / 1920 = 250 frames, and 250 / 5 = 50
    // codes.
    const std::vector<float> audio = test_audio(480000);
    RunOut r = run(p, &audio, nullptr);
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.frames, 250);
    ASSERT_EQ(r.latents.size(), 250u * 64);
    EXPECT_NE(r.log.find("[Understand-VAE] Encoded: 250 latent frames (10.00s), "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand-Tok] 50 codes (10.00s @ 5Hz), "), std::string::npos) << r.log;

    // The same latents from the encoder alone, and the codes of those.
    Store *  store = store_create(STORE_STRICT);
    ModelKey key;
    key.kind = MODEL_VAE_ENC;
    key.path = models().vae;
    VaeEncoder *       enc = store_require_vae_enc(store, key);
    std::vector<float> direct(314 * 64, 0.0f);
    // 1024 and 64 are the default vae_chunk and vae_overlap that the pipeline ran with. Tiling
    // affects the values, so other numbers here could break the exact comparison below.
    EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), 480000, direct.data(), 314, 1024, 64), 250);
    store_release(store, enc);
    store_free(store);
    // Cuts off the unused room for 64 frames, so that the sizes match too.
    direct.resize(250 * 64);
    EXPECT_EQ(r.latents, direct);
    EXPECT_EQ(request_text(r.result), request_text(defaults_with_codes(direct_codes(direct))));
}

// The scripted model writes a caption line and "</think>", then would write
// audio tokens if it could: with them masked it writes one text token and ends.
TEST(Understand, DescriptionHasNoAudioTokensAfterTheThinkBlock) {
    const std::string lm = scripted_lm();
    if (lm.empty()) return;
    Pipeline p(lm);
    ASSERT_TRUE(p.load());
    const std::vector<float> latents = test_latents(50);
    Request                  s = settings();
    // A caption in the request must not reach the result: the expected one, "calm", is what the
    // model writes.
    s.caption = "ignored";
    s.lm_top_k = 5;
    RunOut r = run(p, nullptr, &latents, s);
    ASSERT_EQ(r.rc, 0) << r.log;
    const std::vector<int32_t> codes = direct_codes(latents);
    Request expect = defaults_with_codes(codes);
    expect.caption = "calm";
    expect.lyrics  = "la";
    expect.seed    = 99;
    expect.lm_seed = 0x1234567890ll;
    // Only the seeds come from the request: its sampling settings stay behind.
    EXPECT_EQ(request_text(r.result), request_text(expect));
    EXPECT_NE(r.log.find("[Understand-Prompt] "), std::string::npos);
    EXPECT_NE(r.log.find(" tokens (10 codes + framing)\n"), std::string::npos) << r.log;
    // The five counted tokens leave out the message end; CancelIsPolledBeforeEveryStep sees six
    // polls for the same script.
    EXPECT_NE(r.log.find("[Understand-Decode] 5 tokens, "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[Understand-Result] lyrics: 2 chars\n[Understand-Result] audio_codes: 10 codes\n"
                         "[Understand] Total "),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find(" | seed=878082192\n"), std::string::npos) << r.log;  // low 32 bits of lm_seed
    EXPECT_TRUE(r.latents.empty());
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(p.ctx->last.decode_steps, 5);
}

// The prompt and every step must fit the context: one position short fails
// before any prefill, an exact fit runs.
TEST(Understand, ARecordingTooLongForTheContextFailsFirst) {
    const std::string lm = scripted_lm();
    if (lm.empty()) return;
    const std::vector<float> latents = test_latents(50);
    // The prompt length is measured by a first run rather than written down, so a change of the
    // prompt text does not break the test. The block frees that Pipeline before the next ones are
    // made.
    int prompt = 0;
    {
        Pipeline p(lm);
        ASSERT_TRUE(p.load());
        RunOut r = run(p, nullptr, &latents);
        ASSERT_EQ(r.rc, 0) << r.log;
        prompt = p.ctx->last.prompt_tokens;
        ASSERT_GT(prompt, 10);
    }
    for (int extra : { -1, 0 }) {
        Pipeline p(lm);
        // The limit is prompt plus 4096 steps. If the prompt had 30 tokens, max_seq 4126 would run
        // (extra 0) and 4125 would be refused (extra -1).
        p.params.max_seq = prompt + UNDERSTAND_MAX_STEPS + extra;
        ASSERT_TRUE(p.load());
        RunOut r = run(p, nullptr, &latents);
        if (extra < 0) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_NE(r.log.find("[Understand] ERROR: prompt of " + std::to_string(prompt) + " tokens + 4096 new "
                                 "> max_seq " + std::to_string(p.params.max_seq) + " (batch 0)\n"),
                      std::string::npos)
                << r.log;
            // No prefill line means that the length was checked before the model did any work on
            // the prompt.
            EXPECT_EQ(r.log.find("[Understand-Prefill]"), std::string::npos) << r.log;
            EXPECT_EQ(r.result.caption, "untouched");
        } else {
            EXPECT_EQ(r.rc, 0) << r.log;
        }
    }
}

namespace {
// State for cancel_at: calls counts the polls so far, and stop is the zero-based poll that answers
// true.
struct CancelAt {
    int calls = 0;
    int stop  = 0;
};
bool cancel_at(void * user) {
    CancelAt * c = (CancelAt *) user;
    // Compares the count before adding to it. With stop = 1 the first poll sees 0 and goes on, the
    // second sees 1 and cancels, and calls ends at 2, which is stop + 1.
    return c->calls++ == c->stop;
}
}  // namespace

TEST(Understand, CancelIsPolledBeforeEveryStep) {
    const std::string lm = scripted_lm();
    if (lm.empty()) return;
    Pipeline p(lm);
    ASSERT_TRUE(p.load());
    const std::vector<float> latents = test_latents(10);
    for (int stop : { 0, 1 }) {
        CancelAt c;
        c.stop = stop;
        RunOut r = run(p, nullptr, &latents, settings(), cancel_at, &c);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.log.find("[Understand] Cancelled at step " + std::to_string(stop) + "\n"), std::string::npos)
            << r.log;
        EXPECT_EQ(r.result.caption, "untouched");
        EXPECT_EQ(c.calls, stop + 1);
    }
    // Never cancelled: polled once per step, message end included.
    CancelAt never;
    // The count starts at 0 and goes up, so it does not meet -1 and no poll cancels.
    never.stop = -1;
    RunOut r = run(p, nullptr, &latents, settings(), cancel_at, &never);
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(never.calls, 6);
}

// Each network or file that cannot be had fails the run with its line, and
// the next network is never asked for.
TEST(Understand, FailuresOfTheNetworksAndFiles) {
    const std::vector<float> latents = test_latents(10);
    const std::string        dir     = audio_scratch_dir("understand-failures");
    const std::string        no_lm   = dir + "/none.gguf";
    LmConfig                 small;
    small.hidden = 64, small.ffn = 128, small.n_head = 2, small.n_kv_head = 1, small.head_dim = 32, small.n_layer = 1;
    // Holds weights but no tokenizer, so the model itself can be loaded and the run gets as far as
    // asking for the vocabulary.
    const std::string lm_no_vocab = tm_lm_cached("understand-lm-no-vocab.gguf", small, GGML_TYPE_F16);
    const struct {
        const char * name;
        std::string  lm, dit;
        const char * line;
        const char * absent;
    } cases[] = {
        { "no silence latent", no_lm, stub_file("understand-stub-dit.gguf", "melvane-dit"),
          "[Understand-Tok] FATAL: silence_latent unavailable\n", "[Tok]" },
        { "no language model", no_lm, models().dit, "[Understand] FATAL: store_require_lm failed\n",
          "[Understand-Prompt]" },
        { "no vocabulary", lm_no_vocab, models().dit, "[Understand] FATAL: store_bpe failed\n", "[Understand-Prompt]" },
    };
    for (const auto & c : cases) {
        Pipeline p(c.lm, nullptr, c.dit);
        // Loading succeeds in all of these cases; the bad file is noticed when the run needs it.
        // The first row has no usable language model either, yet its error is about the silence
        // latent, which fixes the order of the steps.
        ASSERT_TRUE(p.load());
        RunOut r = run(p, nullptr, &latents);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << ": " << r.log;
        EXPECT_EQ(r.log.find(c.absent), std::string::npos) << c.name << ": " << r.log;
        EXPECT_EQ(r.result.caption, "untouched") << c.name;
    }

    // A DiT file that goes away after its silence latent was cached: the
    // tokenizer cannot be loaded.
    const std::string link = dir + "/dit.gguf";
    // A link can be removed while the shared model file, which other tests use, stays in place.
    peer_run("rm -f '" + link + "' && ln -s '" + models().dit + "' '" + link + "'");
    Pipeline p("", "/nonexistent-dump", link);
    ASSERT_TRUE(p.load());
    // Both runs use this one Pipeline and so one store. The first run has to succeed, as it is
    // what puts the silence latent in the cache.
    ASSERT_EQ(run(p, nullptr, &latents).rc, 0);
    peer_run("rm -f '" + link + "'");
    RunOut r = run(p, nullptr, &latents);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("[Understand-Tok] FATAL: store_require_fsq_tok failed\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.result.caption, "untouched");
}

// What no request could carry fails the run with its line, and leaves the
// result as it was: latents that are not finite (given, or encoded from a
// recording too loud for the encoder), logits nothing can be drawn from, a
// description without a caption (synthesis refuses those), and a vocabulary
// that does not hold the prompt's tokens.
TEST(Understand, WhatNoRequestCanCarryFails) {
    const std::string lm = scripted_lm();
    if (lm.empty()) return;
    std::vector<float> nan_latents = test_latents(10), inf_latents = test_latents(10);
    nan_latents[100] = NAN;
    // The bad values sit near the start and at the very last index, 639 of 640, so a scan that
    // stopped early would count fewer than 2.
    inf_latents[7] = INFINITY, inf_latents[640 - 1] = -INFINITY;
    std::vector<float> loud = test_audio(4 * 1920);
    // The loudest sample becomes about 0.3e38, still below the float limit of about 3.4e38. The
    // input is therefore finite, and the values that are not arise in the encoder.
    for (float & v : loud) v *= 1e38f;
    Request hot = settings(), cold = settings();
    // Logits are divided by the temperature. 1e30 shrinks them until they no longer differ, while
    // 1e-40 pushes a logit larger than about 0.034 past the float range.
    hot.lm_temperature  = 1e30f;
    cold.lm_temperature = 1e-40f;
    LmConfig small_vocab;
    // Smaller than the id of a chat token, 151644, while the tokenizer added below is the full
    // one. The prompt can thus be built, but it holds an id that the weights have no row for.
    small_vocab.vocab_size = 151000;
    small_vocab.hidden = 64, small_vocab.ffn = 128, small_vocab.n_head = 2, small_vocab.n_kv_head = 1;
    small_vocab.head_dim = 32, small_vocab.n_layer = 1;
    std::vector<std::string> tokens, merges;
    ASSERT_TRUE(tokfix_qwen3_arrays(tokfix_ref_dir(), &tokens, &merges));
    TestModel * tm = tm_new(3);
    tm_lm(tm, small_vocab, qwen3_types(GGML_TYPE_F16));
    tm_lm_tokenizer(tm, tokens, merges);
    const std::string lm_small_vocab = tm_cached(tm, "understand-lm-small-vocab.gguf");
    tm_free(tm);
    const std::vector<float> latents = test_latents(10);
    const struct {
        const char *               name;
        std::string                lm;
        const std::vector<float> * audio, *latents;
        Request                    request;
        const char *               line;
        const char *               absent;  // a later step that must not run
    } cases[] = {
        { "NaN latents", lm, nullptr, &nan_latents, settings(),
          "[Understand-VAE] ERROR: 1 of 640 latent values are not finite\n", "[Understand-Tok]" },
        { "infinite latents", lm, nullptr, &inf_latents, settings(),
          "[Understand-VAE] ERROR: 2 of 640 latent values are not finite\n", "[Understand-Tok]" },
        { "encoded latents", lm, &loud, nullptr, settings(), " latent values are not finite\n", "[Understand-Tok]" },
        { "NaN weight", tmu_lm_path(TMU_NAN), nullptr, &latents, settings(),
          "[Understand] ERROR: nothing sampled at token 0: non-finite logits\n", "[Understand-Decode]" },
        { "temperature too high", lm, nullptr, &latents, hot,
          "[Understand] ERROR: nothing sampled at token 0: flat logits (the temperature leaves every token "
          "equally likely)\n", "[Understand-Decode]" },
        { "temperature too low", lm, nullptr, &latents, cold,
          "[Understand] ERROR: nothing sampled at token 0: non-finite logits\n", "[Understand-Decode]" },
        { "no caption", tmu_lm_path(TMU_UNCAPTIONED), nullptr, &latents, settings(),
          "[Understand-Result] lyrics: 2 chars\n[Understand] ERROR: the description has no caption\n",
          "[Understand] Total" },
        { "vocabulary without the chat tokens", lm_small_vocab, nullptr, &latents, settings(),
          "[Understand] ERROR: prompt token 151644 outside vocab_size 151000 (batch 0)\n", "[Understand-Prefill]" },
    };
    for (const auto & c : cases) {
        Pipeline p(c.lm);
        ASSERT_TRUE(p.load());
        RunOut r = run(p, c.audio, c.latents, c.request);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << ": " << r.log;
        EXPECT_EQ(r.log.find(c.absent), std::string::npos) << c.name << ": " << r.log;
        EXPECT_EQ(r.result.caption, "untouched") << c.name;
        // Holds for the recording that was encoded as well: its latents must not be handed out
        // once they turn out not to be finite.
        EXPECT_TRUE(r.latents.empty()) << c.name;
    }
}

// A model that never writes the message end stops after 4096 recorded ids;
// with the state machine its metadata block starts with a bpm.
TEST(Understand, SlowDescriptionStopsAfter4096Steps) {
    const std::string lm = tmu_lm_path(TMU_RANDOM);
    ASSERT_FALSE(lm.empty());
    Pipeline p(lm);
    // Must be set before load(). The random model would not write a bpm by itself, so a value
    // above 0 shows the state machine at work.
    p.params.use_fsm = true;
    ASSERT_TRUE(p.load());
    const std::vector<float> latents = test_latents(25);
    RunOut r = run(p, nullptr, &latents);
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_NE(r.log.find("[Understand-Decode] 4096 tokens, "), std::string::npos) << r.log;
    EXPECT_GT(r.result.bpm, 0) << r.log;
    // The logged value must agree with the one in the result.
    EXPECT_NE(r.log.find("[Understand-Result] bpm: " + std::to_string(r.result.bpm) + "\n"), std::string::npos);
}

// The codes of an understood recording are a synthesis request's audio codes.
TEST(Understand, SlowCodesFeedSynthesis) {
    const std::string lm = scripted_lm();
    if (lm.empty()) return;
    // Declared outside the block so that the codes outlive the Pipeline, whose store and networks
    // are gone before synthesis opens its own.
    Request understood;
    {
        Pipeline p(lm);
        ASSERT_TRUE(p.load());
        const std::vector<float> audio = test_audio(2 * 48000);
        RunOut r = run(p, &audio, nullptr);
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(r.frames, 50);
        understood = r.result;
    }
    // Ten codes are joined by nine commas: 96000 samples / 1920 = 50 frames, / 5 = 10 codes.
    ASSERT_EQ(std::count(understood.audio_codes.begin(), understood.audio_codes.end(), ','), 9);

    const std::string text_enc = tm_synth_text_enc_path();
    Store *           store = store_create(STORE_STRICT);
    SynthParams       sp;
    synth_params_default(&sp);
    // sp keeps plain pointers, so text_enc has to stay alive while the context is in use; the
    // other two paths point into the static models().
    sp.text_encoder_path = text_enc.c_str();
    sp.dit_path          = models().dit.c_str();
    sp.vae_path          = models().vae.c_str();
    SynthContext * ctx   = synth_load(store, &sp);
    ASSERT_NE(ctx, nullptr);
    Request r = understood;
    // Caption and step count are replaced, the codes stay as they came. Two steps are enough, as
    // the test looks at length and finiteness, not at sound.
    r.caption         = "a calm test tone";
    r.inference_steps = 2;
    std::vector<SynthAudio> audio(1, SynthAudio{});
    testing::internal::CaptureStderr();
    const int         rc  = synth_run_groups(ctx, { { r } }, nullptr, audio.data(), nullptr, nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    // This line shows that the codes were turned back into latents; the output length alone would
    // not prove it.
    EXPECT_NE(log.find("[Build-Context Batch0] Detokenizer:"), std::string::npos) << log;
    EXPECT_EQ(audio[0].n_samples, 50 * 1920);  // 10 codes, 5 frames each
    // n_samples counts per channel, so stereo has twice as many values. ASSERT stops at the first
    // bad one instead of printing thousands of failures.
    for (int k = 0; k < 2 * audio[0].n_samples; k++) ASSERT_TRUE(std::isfinite(audio[0].data[k])) << k;
    synth_audio_free(&audio[0]);
    synth_free(ctx);
    store_free(store);
}
