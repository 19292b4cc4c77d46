// Whole synthesis runs on test models: full-size random text encoder,
// condition encoder, FSQ networks and VAE around a small DiT. Every run goes
// through a STRICT store, so holding two networks at once would abort.
#include "store-networks.h"
#include "synth/synth-job.h"
#include "synth/synth.h"
#include "testmodel-synth.h"
#include "testmodel-vae.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The paths are kept as owning strings because Pipeline hands out c_str() pointers into them,
// which stay good only while the strings live unchanged.
struct Models {
    std::string text_enc, dit, vae;
};

// A function-local static is initialised once, so the lambda runs on the first call and the tests
// of this program share one set of paths. The object lives until the program ends and thus
// outlives a Pipeline made inside a test.
const Models & models() {
    static Models m = [] {
        Models r;
        r.text_enc = tm_synth_text_enc_path();
        r.dit      = tm_synth_dit_path("synth-dit-small.gguf", tm_synth_small_dit());
        r.vae      = tm_vae_default_path();
        return r;
    }();
    return m;
}

// Owns one store and the context loaded from it. The destructor frees both pointers, so pass a
// Pipeline by reference, as run does, and do not copy it.
struct Pipeline {
    Store *        store = nullptr;
    SynthContext * ctx   = nullptr;

    // With batch_cfg true, a guided run evaluates the conditional and the unconditional input in
    // one batch; with false it makes two passes per step. Unguided runs have no second input to
    // place.
    explicit Pipeline(bool batch_cfg = true) {
        const Models & m = models();
        store            = store_create(STORE_STRICT);
        SynthParams p;
        synth_params_default(&p);
        p.text_encoder_path = m.text_enc.c_str();
        p.dit_path          = m.dit.c_str();
        p.vae_path          = m.vae.c_str();
        p.batch_cfg         = batch_cfg;
        ctx                 = synth_load(store, &p);
    }
    ~Pipeline() {
        // The context was loaded from the store, so it goes first and the store outlives it.
        synth_free(ctx);
        store_free(store);
    }
};

// A deliberately short run: 1 second at 25 latent frames a second is 25 frames, rounded up to 26,
// and three solver steps. Fields not set here keep the defaults of Request, and the tests override
// what they need on the returned copy.
Request base_request(const char * task, int64_t seed) {
    Request r;
    r.task_type       = task;
    r.caption         = "a calm test tone";
    r.lyrics          = "[inst]";
    r.duration        = 1.0f;
    r.inference_steps = 3;
    r.seed            = seed;
    return r;
}

// Latents that look like a VAE's: small values, deterministic.
std::vector<float> source_latents(int frames) {
    // One latent frame is 64 floats, so 30 frames give 1920 values. Value k depends on k alone,
    // which makes a shorter source a prefix of a longer one.
    std::vector<float> v((size_t) frames * 64);
    for (size_t k = 0; k < v.size(); k++) v[k] = 0.5f * std::sin(0.37f * (float) k);
    return v;
}

// Sources that hand `latents` over as the source track.
SynthSources source_of(const std::vector<float> & latents) {
    // Only a pointer is stored, so the vector must outlive the returned sources; a temporary
    // passed as argument would leave it dangling.
    SynthSources s;
    s.src_latents       = latents.data();
    s.src_latent_frames = (int) (latents.size() / 64);
    return s;
}

// rc starts at -1, so a result whose run never took place cannot pass for a success.
struct Result {
    int                             rc = -1;
    std::vector<SynthAudio>         audio;
    std::vector<std::vector<float>> latents;
    ~Result() {
        // Releases the sample buffers that the runs left in the slots. After a failed decode the
        // slot still has null data and is passed here as well.
        for (SynthAudio & a : audio) synth_audio_free(&a);
    }
};

// Runs one group without a cancel callback. The audio slots must exist before the call, because
// synth_run_groups gets a bare pointer to them, whereas the latents go through the vector itself
// and are sized by the callee.
void run(Pipeline & p, const std::vector<Request> & group, const SynthSources & src, Result * out) {
    // This overwrites old slots without freeing their samples, so use a fresh Result for each run.
    out->audio.assign(group.size(), SynthAudio{});
    out->rc = synth_run_groups(p.ctx, { group }, &src, out->audio.data(), &out->latents, nullptr, nullptr);
}

// T is the expected length in latent frames, the same for the whole group. The ASSERT macros
// return from this helper only; the calling test goes on after a failure here.
void expect_tracks(const Result & r, int T) {
    ASSERT_EQ(r.rc, 0);
    for (size_t i = 0; i < r.audio.size(); i++) {
        const SynthAudio & a = r.audio[i];
        ASSERT_NE(a.data, nullptr) << i;
        EXPECT_EQ(a.sample_rate, 48000);
        // At 48000 samples and 25 latent frames a second, one frame is 1920 samples per channel:
        // 26 frames give 49920, and the two channels together hold 99840 floats.
        EXPECT_EQ(a.n_samples, T * 1920) << i;
        // ASSERT stops at the first bad value; EXPECT could print one message per sample.
        for (int k = 0; k < 2 * a.n_samples; k++) ASSERT_TRUE(std::isfinite(a.data[k])) << i << " " << k;
        ASSERT_EQ(r.latents[i].size(), (size_t) T * 64);
        for (float v : r.latents[i]) ASSERT_TRUE(std::isfinite(v));
    }
}

bool same_audio(const SynthAudio & a, const SynthAudio & b) {
    // The lengths are compared first, so memcmp cannot read past the shorter buffer. The
    // comparison is on bytes, with no tolerance: even 0.0 and -0.0 would count as different.
    return a.n_samples == b.n_samples && memcmp(a.data, b.data, (size_t) 2 * a.n_samples * sizeof(float)) == 0;
}

}  // namespace

TEST(SynthEndToEnd, SlowText2MusicIsDeterministic) {
    Pipeline p;
    ASSERT_NE(p.ctx, nullptr);
    // display is the solver's name in the log, which proves that the requested solver ran and not
    // a fallback. The first case has guidance 1.0, the other two are guided.
    struct Case {
        const char * solver;
        const char * display;
        float        guidance;
        int          steps;
    } cases[] = { { "euler", "ODE Euler", 1.0f, 3 }, { "dpm3m", "DPM++ 3M", 3.0f, 3 },
                  { "stork4", "STORK 4", 3.0f, 4 } };  // stork4: one Euler step, then ROCK steps on its history
    for (const Case & c : cases) {
        SCOPED_TRACE(c.solver);
        std::vector<Request> group = { base_request("text2music", 1), base_request("text2music", 2) };
        for (Request & r : group) {
            r.solver          = c.solver;
            r.guidance_scale  = c.guidance;
            r.inference_steps = c.steps;
        }
        // Unequal captions give the batch two text sequences of different length, so one item has
        // to be padded to the other.
        group[1].caption = "another caption, longer than the first one";
        Result a, b;
        // Only one stderr capture can be active in googletest, so each one is ended by
        // GetCapturedStderr before the next begins.
        testing::internal::CaptureStderr();
        run(p, group, {}, &a);
        std::string log = testing::internal::GetCapturedStderr();
        expect_tracks(a, 26);  // 25 frames rounded up to the patch size
        EXPECT_NE(log.find(std::string("[DiT] Solver: ") + c.display + " ("), std::string::npos) << log;
        EXPECT_EQ(log.find("Euler fallback"), std::string::npos) << log;
        // The repeat uses the same pipeline, so it also shows that the first run left nothing
        // behind that changes the second.
        run(p, group, {}, &b);
        ASSERT_EQ(b.rc, 0);
        for (int i = 0; i < 2; i++) EXPECT_TRUE(same_audio(a.audio[i], b.audio[i])) << i;
        // The items differ in seed and caption; equal latents would mean that one item's data had
        // been used for both.
        EXPECT_NE(a.latents[0], a.latents[1]);
    }
}

TEST(SynthEndToEnd, SlowCoverSwitchesAndStaysFinite) {
    Pipeline           p;
    std::vector<float> src = source_latents(30);
    SynthSources       s   = source_of(src);
    Request r              = base_request("cover", 5);
    r.audio_cover_strength = 0.5f;  // builds the non-cover set and switches half-way
    r.cover_noise_strength = 0.3f;
    r.guidance_scale       = 2.0f;
    r.solver               = "dpm3m";
    Result out;
    testing::internal::CaptureStderr();
    run(p, { r }, s, &out);
    std::string log = testing::internal::GetCapturedStderr();
    expect_tracks(out, 30);
    // The round trip packs five latent frames into one code: 30 frames become 6 codes and decode
    // to 30 frames again.
    EXPECT_NE(log.find("[FSQ-Roundtrip] 30->6->30 frames"), std::string::npos) << log;
    // The match ends before the step number, so this test requires the switch but does not pin the
    // step.
    EXPECT_NE(log.find("[DiT] Cover: switched to non-cover context at step"), std::string::npos) << log;
}

TEST(SynthEndToEnd, SlowRepaintKeepsTheSourceOutsideTheRegion) {
    Pipeline p(false);  // two-pass guidance
    // One second of source audio: the VAE encodes it to 25 frames, T = 26.
    const int          frames = 48000;
    // Source audio is interleaved, left sample then right. The two channels follow different
    // curves, so swapped channels would fail the comparison below.
    std::vector<float> audio((size_t) frames * 2);
    for (int k = 0; k < frames; k++) {
        audio[2 * k]     = 0.3f * std::sin(0.01f * (float) k);
        audio[2 * k + 1] = 0.2f * std::cos(0.013f * (float) k);
    }
    SynthSources s;
    s.src_audio        = audio.data();
    s.src_audio_frames = frames;
    Request r          = base_request("repaint", 9);
    // At 25 frames a second, 0.4 s is frame 10 and 0.8 s is frame 20, which are samples 19200 up
    // to but not including 38400.
    r.repainting_start = 0.4f;
    r.repainting_end   = 0.8f;
    r.guidance_scale   = 3.0f;
    r.solver           = "sde";
    Result out;
    run(p, { r }, s, &out);
    expect_tracks(out, 26);
    const SynthAudio & a = out.audio[0];
    int                kept = 0;
    // The loop ends with the source at 48000 samples. The track has 26 frames, or 49920 samples,
    // and its last 1920 have no source to compare with.
    for (int k = 0; k < frames; k++) {
        if (k >= 10 * 1920 && k < 20 * 1920) continue;  // frames [10, 20) are regenerated
        // Output is planar: the left channel fills the first n_samples values and the right
        // channel follows. Equality is exact because the kept samples are the source's own and not
        // a decoded approximation of them.
        ASSERT_EQ(a.data[k], audio[2 * k]) << k;
        ASSERT_EQ(a.data[a.n_samples + k], audio[2 * k + 1]) << k;
        kept++;
    }
    // Guards against a loop that skips too much: 48000 samples less the 19200 of the region leave
    // 28800.
    EXPECT_EQ(kept, frames - 10 * 1920);
}

TEST(SynthEndToEnd, SlowLegoSplicesLatentsAtDecoding) {
    Pipeline           p;
    std::vector<float> src = source_latents(50);
    SynthSources       s   = source_of(src);
    Request r           = base_request("lego", 3);
    r.track             = "drums";
    r.repainting_start  = 0.4f;
    r.repainting_end    = 1.2f;  // frames [10, 30)
    // Generation and decoding are called separately here, so the latents can be read between them.
    // The splice must behave the same with and without guidance.
    for (float guidance : { 1.0f, 2.5f }) {
        SCOPED_TRACE(guidance);
        r.guidance_scale = guidance;
        SynthJob * job   = synth_run(p.ctx, &r, &s, 1, nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        int                T   = 0;
        const float *      lat = synth_job_latents(job, 0, &T);
        ASSERT_EQ(T, 50);
        // A copy is needed: decoding replaces the job's latents outside the region with the
        // source, and the check inside the region needs the values from before.
        std::vector<float> generated(lat, lat + (size_t) T * 64);
        SynthAudio         a = {};
        ASSERT_EQ(synth_decode(p.ctx, job, &a, nullptr, nullptr), 0);
        EXPECT_EQ(a.n_samples, 50 * 1920);
        lat = synth_job_latents(job, 0, &T);
        for (int f = 0; f < T; f++) {
            // Frames 10 to 29 must still be the generated ones byte for byte, while the rest must
            // be the source's. For example, frame 9 comes from src and frame 10 from generated.
            const bool inside = f >= 10 && f < 30;
            const float * want = inside ? generated.data() + (size_t) f * 64 : src.data() + (size_t) f * 64;
            ASSERT_EQ(memcmp(lat + (size_t) f * 64, want, 64 * sizeof(float)), 0) << f;
        }
        synth_audio_free(&a);
        synth_job_free(job);
    }
}

TEST(SynthEndToEnd, SlowFailedDecodesAndCancellationFailTheRun) {
    // A chunk of 0 frames cannot be tiled: every track's decode fails, and a
    // run without a single track is a failure, not an empty success.
    {
        Pipeline p;
        // Changed on the loaded context, after synth_load has succeeded, so that loading and
        // generation work as usual and the decode is what fails.
        p.ctx->params.vae_chunk = 0;
        Result out;
        testing::internal::CaptureStderr();
        run(p, { base_request("text2music", 4) }, {}, &out);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(out.audio[0].data, nullptr);
        EXPECT_EQ(out.latents.size(), 1u);  // handed out before decoding
        EXPECT_NE(log.find("[VAE-Decode Batch0] ERROR: decode failed\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[VAE-Decode] ERROR: no track decoded\n"), std::string::npos) << log;
    }
    {
        Pipeline p;
        std::vector<SynthAudio> audio(1, SynthAudio{});
        testing::internal::CaptureStderr();
        // The callback asks to stop at once, so the loop ends before step 0 of the 3 steps set by
        // base_request. This call also passes null for the sources and for the latents.
        int rc = synth_run_groups(p.ctx, { { base_request("text2music", 4) } }, nullptr, audio.data(), nullptr,
                                  [](void *) { return true; }, nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(audio[0].data, nullptr);
        EXPECT_NE(log.find("[DiT] Cancelled at step 0/3\n"), std::string::npos) << log;
    }
}

TEST(SynthEndToEnd, SlowText2MusicFromAudioCodes) {
    // Codes in the first request make a source context from the decoded
    // frames; the second item has none and starts from silence. With a cover
    // strength below 1 the loop changes over to silence half-way.
    Pipeline             p;
    std::vector<Request> group = { base_request("text2music", 6), base_request("text2music", 7) };
    // The codes set the length: six codes of five frames make 30 frames, although the duration of
    // 1 second alone would give 26. The second item has to follow, since the group shares one T.
    group[0].audio_codes          = "17,4000,63999,5,9,12";
    group[0].audio_cover_strength = 0.5f;
    Result out;
    testing::internal::CaptureStderr();
    run(p, group, {}, &out);
    std::string log = testing::internal::GetCapturedStderr();
    expect_tracks(out, 30);  // 6 codes, 5 frames each
    EXPECT_NE(log.find("[Build-Context Batch0] Detokenizer:"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Build-Context Batch1] Detokenizer:"), std::string::npos) << log;
    // Half of 3 steps is 1.5, cut down to 1, so step 0 still sees the source context and steps 1
    // and 2 see silence.
    EXPECT_NE(log.find("[DiT] Cover: switched to non-cover context at step 1/3\n"), std::string::npos) << log;
}

TEST(SynthEndToEnd, SlowTrackTasksWithoutARegionKeepTheSource) {
    // Extract, complete and lego without a region take the whole source as
    // context: no padding, no region, no splice of either kind.
    Pipeline           p;
    // 40 is a multiple of the patch size, so the track length equals the source length without
    // rounding.
    std::vector<float> src = source_latents(40);
    SynthSources       s   = source_of(src);
    struct Case {
        const char * task;
        const char * track;
    } cases[] = { { "extract", "vocals" }, { "complete", "" }, { "lego", "drums" } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.task);
        Request r = base_request(c.task, 21);
        r.track   = c.track;  // repainting_start 0, repainting_end -1: no region
        Result out;
        testing::internal::CaptureStderr();
        run(p, { r }, s, &out);
        std::string log = testing::internal::GetCapturedStderr();
        expect_tracks(out, 40);
        EXPECT_NE(log.find(std::string("[Synth-Run] task=") + c.task + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[Encode-Src] Latents in: T_cover=40"), std::string::npos) << log;
        // These strings must not occur in the log. "[WAV-Splice" has no closing bracket because
        // the real line goes on with the batch number inside the brackets.
        for (const char * absent : { "[Outpaint]", "[Region]", "[Build-Context] Latent frames", "[Latent-Splice]",
                                     "[WAV-Splice", "WARNING" }) {
            EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
        }
        if (std::string(c.task) == "lego") {
            // The source reaches the network: another source, another track.
            std::vector<float> other = src;
            // The negated source has the same length and the request keeps its seed, so a
            // difference in the latents can only come from the source's values.
            for (float & v : other) v = -v;
            SynthSources s2      = s;
            s2.src_latents       = other.data();
            Result out2;
            testing::internal::CaptureStderr();
            run(p, { r }, s2, &out2);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(out2.rc, 0);
            EXPECT_NE(out.latents[0], out2.latents[0]);
        }
    }
}

TEST(SynthEndToEnd, SlowTwoGroupsGenerateBeforeEitherDecodes) {
    // A group of two 1-second tracks and a group of one 2-second track: the
    // lengths show where each group's tracks land.
    Pipeline             p;
    std::vector<Request> first  = { base_request("text2music", 11), base_request("text2music", 12) };
    std::vector<Request> second = { base_request("text2music", 13) };
    second[0].duration          = 2.0f;
    Result both;
    // One flat array serves both groups, in the order of the groups: slots 0 and 1 belong to the
    // first, slot 2 to the second.
    both.audio.assign(3, SynthAudio{});
    testing::internal::CaptureStderr();
    both.rc = synth_run_groups(p.ctx, { first, second }, nullptr, both.audio.data(), &both.latents, nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(both.rc, 0);
    const std::vector<SynthAudio> &         audio   = both.audio;
    const std::vector<std::vector<float>> & latents = both.latents;
    ASSERT_EQ(latents.size(), 3u);
    // One second is 25 frames, rounded up to 26; two seconds are 50, already even.
    const int T[3] = { 26, 26, 50 };
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(audio[i].data, nullptr);
        EXPECT_EQ(audio[i].n_samples, T[i] * 1920);
        EXPECT_EQ(latents[i].size(), (size_t) T[i] * 64);
        for (int k = 0; k < 2 * audio[i].n_samples; k++) ASSERT_TRUE(std::isfinite(audio[i].data[k])) << k;
    }
    // Both generations end before the decoder is first loaded.
    const size_t gen1 = log.find("[DiT-Generate] Total:");
    // If the first search failed, gen1 + 1 would wrap to 0 and search from the start, so npos is
    // passed on instead.
    const size_t gen2 = gen1 == std::string::npos ? gen1 : log.find("[DiT-Generate] Total:", gen1 + 1);
    const size_t dec  = log.find("[Store] Load VAE-Dec");
    ASSERT_NE(gen2, std::string::npos) << log;
    // npos is the largest size_t, so without this check the comparisons below would pass when the
    // decoder was never loaded.
    ASSERT_NE(dec, std::string::npos) << log;
    EXPECT_LT(gen2, dec) << log;
    // rfind gives the last text encoding line, so the encoding for both groups is covered, not
    // just for the first.
    EXPECT_LT(log.rfind("[Encode-Text"), dec) << log;
    // The second group's track is the one it makes alone.
    Result alone;
    testing::internal::CaptureStderr();
    run(p, second, {}, &alone);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(alone.rc, 0);
    // Samples and latents must match bit for bit: sharing a call with another group may not
    // influence a track.
    EXPECT_TRUE(same_audio(alone.audio[0], audio[2]));
    EXPECT_EQ(alone.latents[0], latents[2]);
}

TEST(SynthEndToEnd, SlowReferenceReachesTheConditionEncoder) {
    // A reference changes the generation; reference latents skip the VAE
    // encoder and, given the frames it encodes the recording to, generate
    // exactly what the recording does.
    Pipeline           p;
    const int          frames = 48000;
    std::vector<float> audio((size_t) frames * 2);
    for (int k = 0; k < frames; k++) {
        audio[2 * k]     = 0.4f * std::sin(0.02f * (float) k);
        audio[2 * k + 1] = 0.3f * std::sin(0.031f * (float) k);
    }
    const Request r = base_request("text2music", 8);
    struct Run {
        std::vector<float> latents, timbre;
        std::string        log;
    };
    // Generates from the same request and seed with the given sources, so differences between two
    // calls come from the reference alone. ASSERT needs a function returning void, hence the
    // EXPECT with an explicit return when there is no job.
    auto generate = [&](const SynthSources & s) {
        Run out;
        testing::internal::CaptureStderr();
        SynthJob * job = synth_run(p.ctx, &r, &s, 1, nullptr, nullptr);
        out.log = testing::internal::GetCapturedStderr();
        EXPECT_NE(job, nullptr) << out.log;
        if (!job) return out;
        int           T   = 0;
        const float * lat = synth_job_latents(job, 0, &T);
        out.latents.assign(lat, lat + (size_t) T * 64);
        // Latents and timbre are copied out because the job that owns them is freed before the
        // return.
        out.timbre = job->timbre_latents;
        synth_job_free(job);
        return out;
    };
    const Run plain = generate({});

    SynthSources by_audio;
    by_audio.ref_audio        = audio.data();
    by_audio.ref_audio_frames = frames;
    const Run heard           = generate(by_audio);
    EXPECT_NE(heard.log.find("[Encode-Timbre] ref_audio: 25 frames (1.0s)"), std::string::npos) << heard.log;
    // 48000 samples at 1920 per frame are 25 frames. The reference keeps this odd count; the
    // generated track is what gets rounded to 26.
    ASSERT_EQ(heard.timbre.size(), (size_t) 25 * 64);
    EXPECT_NE(heard.latents, plain.latents);

    SynthSources by_latents;
    // Points into heard.timbre, which must stay alive and unchanged until the run below is over.
    by_latents.ref_latents       = heard.timbre.data();
    by_latents.ref_latent_frames = 25;
    const Run given              = generate(by_latents);
    EXPECT_NE(given.log.find("[Encode-Timbre] Latents in: 25 frames (1.0s), VAE encode skipped\n"), std::string::npos)
        << given.log;
    // The encoder must not even be loaded when latents are supplied.
    EXPECT_EQ(given.log.find("VAE-Enc"), std::string::npos) << given.log;
    EXPECT_EQ(given.latents, heard.latents);

    // Other reference latents, another generation.
    std::vector<float> other = source_latents(30);
    // Pointer and count are replaced together, as the count tells how far the pointer may be read.
    // 30 frames at 25 a second are the 1.2 s of the log line.
    by_latents.ref_latents       = other.data();
    by_latents.ref_latent_frames = 30;
    const Run changed            = generate(by_latents);
    EXPECT_NE(changed.log.find("[Encode-Timbre] Latents in: 30 frames (1.2s), VAE encode skipped\n"), std::string::npos)
        << changed.log;
    EXPECT_NE(changed.latents, plain.latents);
    EXPECT_NE(changed.latents, heard.latents);
}
