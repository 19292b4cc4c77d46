// The pipeline's entry points and every refusal that comes before the first
// network: a DiT file with metadata only, and no other model file at all.
#include "store-networks.h"
#include "synth/synth.h"
#include "testmodel-synth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Captures cannot be nested in GoogleTest, so fn must not call stderr_of. The tests hand results
// out of fn through references.
std::string stderr_of(const std::function<void()> & fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

// Owns a store and a context loaded on it for the length of one test. The load may fail, in which
// case ctx is null, so tests assert on it before use.
struct Api {
    std::string    dit;
    Store *        store = store_create(STORE_STRICT);
    SynthContext * ctx   = nullptr;
    // The path is moved into the member first because the parameters point into that string. The
    // store already exists when the body runs, thanks to its member initialiser. The load succeeds
    // although two of the three paths lead nowhere, so at this point it needs nothing but the DiT
    // file's metadata.
    explicit Api(std::string dit_path = tm_synth_dit_only_path()) : dit(std::move(dit_path)) {
        SynthParams p;
        synth_params_default(&p);
        p.dit_path          = dit.c_str();
        p.text_encoder_path = "/nonexistent/text-enc.gguf";  // never reached here
        p.vae_path          = "/nonexistent/vae.gguf";
        ctx                 = synth_load(store, &p);
    }
    ~Api() {
        // The context was loaded on the store, so it goes first. A null context is accepted, which
        // covers a failed load.
        synth_free(ctx);
        store_free(store);
    }
};

}  // namespace

// Walks through the load checks in order: each step fills in one more parameter, so the next
// refusal becomes the one that is printed. The lines before the last are compared whole, which
// shows that nothing else was logged.
TEST(SynthApi, LoadChecks) {
    Store *     store = store_create(STORE_STRICT);
    SynthParams p;
    synth_params_default(&p);
    EXPECT_EQ(p.vae_chunk, 1024);
    EXPECT_EQ(p.vae_overlap, 64);
    EXPECT_TRUE(p.use_fa && p.batch_cfg && !p.clamp_fp16);
    std::string out = stderr_of([&] { EXPECT_EQ(synth_load(nullptr, &p), nullptr); });
    EXPECT_EQ(out, "[Synth-Load] ERROR: store and params are required\n");
    // The defaults leave the paths null, and the DiT path is the first one reported.
    out = stderr_of([&] { EXPECT_EQ(synth_load(store, &p), nullptr); });
    EXPECT_EQ(out, "[Synth-Load] ERROR: dit_path is NULL\n");
    p.dit_path          = "/nonexistent/dit.gguf";
    p.text_encoder_path = "/nonexistent/te.gguf";
    out = stderr_of([&] { EXPECT_EQ(synth_load(store, &p), nullptr); });
    EXPECT_EQ(out, "[Synth-Load] ERROR: vae_path is NULL\n");
    p.vae_path = "/nonexistent/vae.gguf";
    // With all paths set, the first file actually looked for is the DiT, and the failure is about
    // its metadata.
    out        = stderr_of([&] { EXPECT_EQ(synth_load(store, &p), nullptr); });
    EXPECT_TRUE(has(out, "[Synth-Load] FATAL: DiT metadata unavailable for /nonexistent/dit.gguf\n")) << out;
    synth_free(nullptr);
    // Freeing accepts a zeroed track that never received samples as well as a null pointer.
    SynthAudio never = {};
    synth_audio_free(&never);
    synth_audio_free(nullptr);
    synth_job_free(nullptr);
    store_free(store);
}

TEST(SynthApi, ContextAndKeys) {
    Api a;
    ASSERT_NE(a.ctx, nullptr);
    EXPECT_EQ(a.ctx->out_channels, 64);
    EXPECT_EQ(a.ctx->context_channels, 128);
    EXPECT_EQ(a.ctx->key_dit.kind, MODEL_DIT);
    EXPECT_EQ(a.ctx->key_dit.path, a.dit);
    // No adapter was given in the parameters, so the key carries an empty adapter path.
    EXPECT_EQ(a.ctx->key_dit.adapter_path, "");
    EXPECT_EQ(a.ctx->key_text_enc.kind, MODEL_TEXT_ENC);
    EXPECT_EQ(a.ctx->key_vae_dec.kind, MODEL_VAE_DEC);
    // The FSQ tokenizer is read from the DiT file, so its key has the DiT path with a kind of its
    // own.
    EXPECT_EQ(a.ctx->key_fsq_tok.path, a.dit);
}

// Each of these fails before any network is needed, with its own line.
TEST(SynthApi, RefusalsBeforeTheNetworks) {
    Api a;
    ASSERT_NE(a.ctx, nullptr);
    // The buffer holds 1500 frames of 64 channels. At 25 frames per second that is one minute of
    // source.
    std::vector<float> lat(1500 * 64, 0.25f);
    SynthSources       src;
    src.src_latents       = lat.data();
    src.src_latent_frames = 1500;
    struct Case {
        const char *                          name;
        std::function<void(Request &)>        edit;
        // When false, null is passed for the sources. The tasks that need a source must then
        // refuse, while the plain text cases get as far as their own check.
        bool                                  with_source;
        // This is searched for as a part of the output, so an entry may stop before the end of the
        // line and other lines may surround it.
        const char *                          line;
    } cases[] = {
        { "unknown task", [](Request & r) { r.task_type = "Cover"; }, true,
          "[Synth-Run] ERROR: unknown task_type 'Cover'\n" },
        { "cover without source", [](Request & r) { r.task_type = "cover"; }, false,
          "[Synth-Run] ERROR: task 'cover' requires source audio or latents\n" },
        { "repaint without source", [](Request & r) { r.task_type = "repaint"; }, false,
          "[Synth-Run] ERROR: task 'repaint' requires source audio or src_latents\n" },
        { "empty region",
          [](Request & r) {
              r.task_type        = "repaint";
              r.repainting_start = 30;
              r.repainting_end   = 20;
          },
          true, "[Region] ERROR: end (20.0) <= start (30.0)\n" },
        { "outpainted canvas too long",
          [](Request & r) {
              r.task_type        = "repaint";
              // A negative start extends the canvas to the left: 590 s * 25 = 14750 frames plus
              // the 1500 of the source make 16250, over the limit of 15000.
              r.repainting_start = -590;
          },
          true, "[Outpaint] ERROR: canvas of 16250 frames exceeds silence_latent max 15000\n" },
        { "too long", [](Request & r) { r.duration = 601; }, false,
          "[Resolve-T] ERROR: T=15026 exceeds silence_latent max 15000, skipping\n" },
        { "too short", [](Request & r) { r.duration = 0.01f; }, false, "[Resolve-T] ERROR: T=0" },
        { "codes that do not parse", [](Request & r) { r.audio_codes = "abc"; }, false,
          "[Synth-Run Batch0] ERROR: audio_codes: 1 of 1 values unusable (1 not a decimal int32 or after one, 0 "
          "outside 0..63999)\n" },
        { "codes past the first bad one", [](Request & r) { r.audio_codes = "5, 6,99999999999,7"; }, false,
          "[Synth-Run Batch0] ERROR: audio_codes: 2 of 4 values unusable (2 not a decimal int32 or after one" },
        { "caption past its bound", [](Request & r) { r.caption.assign(REQUEST_TEXT_MAX_BYTES + 1, 'a'); }, false,
          "[Synth-Run Batch0] ERROR: caption is 32769 bytes long, the limit is 32768 bytes\n" },
        { "bad time steps", [](Request & r) { r.custom_timesteps = "1,nan,0"; }, false,
          "[Build-Schedule] ERROR: custom_timesteps value nan" },
    };
    // For the codes "5, 6,99999999999,7" the first two parse, the third does not fit an int32, and
    // the 7 counts as unusable because it comes after a bad value, hence 2 of 4. The duration of
    // 601 s passes the limit of 15000 frames, which is 600 s at 25 frames per second, and 0.01 s
    // comes to no whole frame.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.seed = 1;
        // The edit is applied to a fresh request, so one case's fields cannot leak into the next.
        c.edit(r);
        SynthJob *  job = nullptr;
        std::string out = stderr_of([&] { job = synth_run(a.ctx, &r, c.with_source ? &src : nullptr, 1, nullptr, nullptr); });
        EXPECT_EQ(job, nullptr);
        // Null is expected here, but if a case wrongly succeeds this still frees the job.
        synth_job_free(job);
        EXPECT_TRUE(has(out, c.line)) << out;
    }
    // A reference past ten minutes is refused before it is read: only its
    // claimed length is looked at.
    SynthSources long_ref;
    long_ref.ref_audio        = lat.data();
    // One frame over 600 s at 48 kHz is 28800001 frames, which still prints as 600.0 s. The buffer
    // holds just 96000 floats, so reading the claimed length would run far past its end.
    long_ref.ref_audio_frames = 600 * 48000 + 1;
    Request      r;
    r.seed                    = 1;
    const std::string out     = stderr_of([&] { EXPECT_EQ(synth_run(a.ctx, &r, &long_ref, 1, nullptr, nullptr), nullptr); });
    EXPECT_TRUE(has(out, "[Pipeline-Synth] ERROR: reference audio is 600.0 s long, the limit is 600 s\n")) << out;
    // Batch sizes outside 1 .. 9 are refused without a line.
    std::vector<Request> reqs(10);
    // Ten requests really exist, so the call with 10 is refused for its count and not because
    // elements are lacking. A null context is refused just as quietly.
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(synth_run(a.ctx, reqs.data(), nullptr, 0, nullptr, nullptr), nullptr);
                  EXPECT_EQ(synth_run(a.ctx, reqs.data(), nullptr, 10, nullptr, nullptr), nullptr);
                  EXPECT_EQ(synth_run(nullptr, reqs.data(), nullptr, 1, nullptr, nullptr), nullptr);
              }),
              "");
    SynthAudio audio[1] = {};
    EXPECT_EQ(synth_decode(a.ctx, nullptr, audio, nullptr, nullptr), -1);
}

TEST(SynthApi, GroupFailureLeavesTracksUntouched) {
    Api a;
    ASSERT_NE(a.ctx, nullptr);
    Request bad;
    // 601 s is refused when the length is resolved, so both groups fail without loading a network.
    bad.duration = 601;
    // One slot per track over all groups: two groups of one request each need two.
    std::vector<SynthAudio>         audio(2, SynthAudio{});
    std::vector<std::vector<float>> lat;
    stderr_of([&] { EXPECT_EQ(synth_run_groups(a.ctx, { { bad }, { bad } }, nullptr, audio.data(), &lat, nullptr, nullptr), -1); });
    // On failure the caller's latents list is not even resized, and no track gets a buffer, so
    // nothing has to be freed.
    EXPECT_TRUE(lat.empty());
    for (const SynthAudio & t : audio) EXPECT_EQ(t.data, nullptr);
}

// A cover whose FSQ round trip cannot run fails: going on with the latents
// unquantised would be cover-nofsq under another name. The DiT file goes away
// after loading (its metadata stays cached), so the tokenizer's load fails
// and the store hands back null without keeping an entry.
TEST(SynthApi, CoverFailsWithoutTheRoundTrip) {
    const std::string path = tm_data_path("synth-dit-vanishing.gguf");
    // The test deletes its file, so it works on a copy and leaves the shared one for the other
    // tests. Overwriting copes with a copy left behind by an interrupted run.
    std::filesystem::copy_file(tm_synth_dit_only_path(), path, std::filesystem::copy_options::overwrite_existing);
    Api a(path);
    ASSERT_NE(a.ctx, nullptr);
    // The file may go only after the context is loaded, since loading reads its metadata.
    std::filesystem::remove(path);
    std::vector<float> lat(30 * 64, 0.25f);
    SynthSources       src;
    src.src_latents       = lat.data();
    src.src_latent_frames = 30;
    Request r;
    r.task_type = "cover";
    r.seed      = 1;
    for (int attempt = 0; attempt < 2; attempt++) {  // the failed load left nothing behind
        SCOPED_TRACE(attempt);
        std::vector<SynthAudio>         audio(1, SynthAudio{});
        std::vector<std::vector<float>> latents;
        // Starting at 0 makes sure that the -1 checked below came from the call.
        int                             rc  = 0;
        std::string                     out = stderr_of(
            [&] { rc = synth_run_groups(a.ctx, { { r } }, &src, audio.data(), &latents, nullptr, nullptr); });
        EXPECT_EQ(rc, -1);
        // The source latents are accepted before the round trip, so the failure is pinned between
        // this line and the resolving of the length.
        EXPECT_TRUE(has(out, "[Encode-Src] Latents in: T_cover=30")) << out;
        EXPECT_TRUE(has(out, "[FSQ-Roundtrip] FATAL: store_require_fsq_tok failed\n")) << out;
        EXPECT_FALSE(has(out, "[Resolve-T]")) << out;  // no stage ran after it
        EXPECT_TRUE(latents.empty());
        EXPECT_EQ(audio[0].data, nullptr);
    }
    // Without the round trip the same run goes on into the stage chain.
    r.task_type     = "cover-nofsq";
    SynthJob *  job = nullptr;
    std::string out = stderr_of([&] { job = synth_run(a.ctx, &r, &src, 1, nullptr, nullptr); });
    // This run fails as well, because the networks after this point have no files to load from.
    // What differs is how far it gets: it resolves a length of 30 frames, that of the source,
    // without touching the FSQ models.
    EXPECT_EQ(job, nullptr);
    EXPECT_FALSE(has(out, "[FSQ-Roundtrip]")) << out;
    EXPECT_TRUE(has(out, "[Resolve-T] T=30")) << out;
}
