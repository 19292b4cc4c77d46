// Stages of the synthesis pipeline that need no network: tasks, regions and
// outpainting, parameters, prompts, contexts, packing and the splices. The
// fake DiT metadata's silence frames carry their own frame index.
#include "store-networks.h"
#include "synth/conditioning.h"
#include "synth/decode.h"
#include "synth/params.h"
#include "synth/sampler.h"
#include "synth/synth-job.h"
#include "synth/tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// A context row in these tests is 128 wide: the latent channels 0 to 63, then the mask in channels
// 64 to 127.
const int C = SYNTH_LATENT_CH;

// Silence frame f holds -(f + 1) in every channel: never a source value here.
float silence_value(int f) { return -(float) (f + 1); }

// Metadata and context without a store or network behind them. ctx.meta points at the meta member
// of the same object, so a Fixture must not be copied or moved while its context is in use.
struct Fixture {
    DitMeta      meta;
    SynthContext ctx;

    explicit Fixture(bool turbo = false) {
        meta.config            = {};
        meta.config.patch_size = 2;
        meta.config.in_channels  = 192;
        // 192 input channels are the 128 of the context plus the 64 of the latents being
        // generated.
        meta.config.out_channels = 64;
        meta.is_turbo          = turbo;
        meta.silence_latent.resize(DIT_SILENCE_VALUES);
        for (int f = 0; f < DIT_SILENCE_FRAMES; f++)
            for (int c = 0; c < C; c++) meta.silence_latent[(size_t) f * C + c] = silence_value(f);
        ctx                  = {};
        ctx.meta             = &meta;
        ctx.out_channels     = 64;
        ctx.context_channels = 128;
        // Has to follow the reset of ctx above, which would otherwise clear the defaults again.
        synth_params_default(&ctx.params);
    }
};

// Prepares the fields that earlier stages would have set. The region is copied out of the request
// because the stages shift and resolve it in the job.
SynthJob make_job(const Request & r) {
    SynthJob job      = {};
    job.request       = r;
    job.region_start  = r.repainting_start;
    job.region_end    = r.repainting_end;
    // The zero left by the empty initialiser would mean a switch at step 0, so no switch has to be
    // written out.
    job.switch_step   = -1;
    job.n             = 1;
    job.out_channels  = 64;
    job.context_channels = 128;
    return job;
}

// Source latents whose frame f, channel c is f * 100 + c.
std::vector<float> source_latents(int frames) {
    std::vector<float> v((size_t) frames * C);
    for (int f = 0; f < frames; f++)
        for (int c = 0; c < C; c++) v[(size_t) f * C + c] = (float) (f * 100 + c);
    return v;
}

// Returns what fn writes to stderr. Calls must not be nested, as googletest allows one stderr
// capture at a time. An ASSERT inside fn leaves fn only, not the test.
std::string stderr_of(const std::function<void()> & fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SynthTasks, TableAndInstructions) {
    struct Case {
        // The lookup is exact: a capital letter, a trailing blank or an empty name finds nothing.
        const char * task;
        bool         known, needs_source;
    } cases[] = {
        { "text2music", true, false }, { "cover", true, true },   { "cover-nofsq", true, true },
        { "repaint", true, true },     { "lego", true, true },    { "extract", true, true },
        { "complete", true, true },    { "Cover", false, false }, { "cover ", false, false },
        { "", false, false },
    };
    for (const Case & c : cases) {
        const SynthTaskInfo * t = synth_task_find(c.task);
        EXPECT_EQ(t != nullptr, c.known) << c.task;
        // An unknown name gives null, so the fields can be read for known tasks only.
        if (t) {
            EXPECT_EQ(t->needs_source, c.needs_source) << c.task;
        }
    }
    EXPECT_STREQ(synth_task_find("repaint")->instruction, "Repaint the mask area based on the given conditions:");
    EXPECT_EQ(synth_instruction_lego(""), "Generate the track based on the audio context:");
    EXPECT_EQ(synth_instruction_extract("DRUMS"), "Extract the DRUMS track from the audio:");
    EXPECT_EQ(synth_instruction_complete("BASS"), "Complete the input track with BASS:");
    EXPECT_EQ(synth_instruction_complete(""), "Complete the input track:");

    std::string up;
    // The names are checked as written, before they are turned to upper case: "vocals" is
    // standard, "Drums" with its capital is not, and the warning quotes the original spelling. The
    // warning does not stop the text from being converted.
    std::string out = stderr_of([&] { up = synth_track_upper("vocals | Drums", "Lego"); });
    EXPECT_EQ(up, "VOCALS | DRUMS");
    EXPECT_EQ(out, "[Lego] WARNING: 'Drums' is not a standard track name\n");
    EXPECT_EQ(synth_instruction_lego(up), "Generate the VOCALS | DRUMS track based on the audio context:");
    // Empty pieces count; a trailing separator adds none; an empty text has no piece.
    out = stderr_of([] { synth_check_tracks(" | bass | ", "Extract"); });
    EXPECT_EQ(out, "[Extract] WARNING: '' is not a standard track name\n");
    EXPECT_EQ(stderr_of([] { synth_check_tracks("", "Lego"); }), "");
    EXPECT_EQ(stderr_of([] { synth_check_tracks("woodwinds | backing_vocals", "Lego"); }), "");
}

TEST(SynthTasks, OutpaintAndRegion) {
    Fixture fx;
    // Seconds become frames at 25 a second. "both sides" puts 2 s, or 50 frames, before a 60 s
    // source and 4 s, or 100 frames, after it: 50 + 1500 + 100 = 1650, and the region moves from
    // [-2, 64) to [0, 66). With a negative start and an end of -1 the region is the prepended part
    // alone. The limit is 600 s: 601 s is refused, and so is a 10 s source with 600 s put before
    // it.
    struct Case {
        const char * name;
        float        start, end;
        bool         latents;
        int          src_frames;  // latent frames (audio: frames x 1920 samples)
        bool         ok;
        int          canvas_frames, pad_left;
        float        region_start, region_end;
    } cases[] = {
        { "to end", 10, -1, true, 1500, true, 1500, 0, 10, 60 },
        { "prepend only", -5, -1, true, 1500, true, 1625, 125, 0, 5 },
        { "append", 0, 70, true, 1500, true, 1750, 0, 0, 70 },
        { "both sides", -2, 64, true, 1500, true, 1650, 50, 0, 66 },
        { "audio to end", 10, -1, false, 1500, true, 1500, 0, 10, 60 },
        { "audio both sides", -1, 20, false, 250, true, 525, 25, 0, 21 },
        { "empty region", 30, 20, true, 1500, false, 1500, 0, 0, 0 },
        { "canvas too long", 0, 601, true, 1500, false, 0, 0, 0, 0 },
        { "audio canvas too long", -600, -1, false, 250, false, 0, 0, 0, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.task_type        = "repaint";
        r.repainting_start = c.start;
        r.repainting_end   = c.end;
        SynthJob           job = make_job(r);
        std::vector<float> lat = source_latents(c.src_frames);
        std::vector<float> audio((size_t) c.src_frames * 1920 * 2);
        // The samples run from 1 to 1000 and never are 0, so they cannot be confused with the
        // zeros of the padding.
        for (size_t k = 0; k < audio.size(); k++) audio[k] = (float) (k % 1000) + 1.0f;
        SynthSources src, out;
        if (c.latents) {
            src.src_latents       = lat.data();
            src.src_latent_frames = c.src_frames;
        } else {
            src.src_audio        = audio.data();
            src.src_audio_frames = c.src_frames * 1920;
        }
        bool        ok   = false;
        std::string text = stderr_of([&] { ok = synth_outpaint(&fx.ctx, &job, &src, &out); });
        // Two cases stop here, those whose canvas is too long. "empty region" gets through this
        // stage and is refused when the region is resolved.
        if (!ok) {
            EXPECT_FALSE(c.ok);
            EXPECT_TRUE(has(text, "[Outpaint] ERROR: canvas of")) << text;
            // Refused before anything was padded.
            EXPECT_TRUE(job.padded_latents.empty());
            EXPECT_TRUE(job.source_audio.empty());
            continue;
        }
        if (c.latents) {
            ASSERT_EQ(out.src_latent_frames, c.canvas_frames);
            // Pads come from the start of the silence latent on both sides.
            for (int f = 0; f < c.canvas_frames; f++) {
                // Position within the source. In "both sides" frame 49 is -1, still left padding,
                // frame 50 is source frame 0, and frame 1550 is 1500, just past the source, so the
                // right pad starts again at silence frame 0.
                const int   inner = f - c.pad_left;
                const float want  = inner < 0             ? silence_value(f)
                                    : inner < c.src_frames ? (float) (inner * 100)
                                                           : silence_value(inner - c.src_frames);
                ASSERT_EQ(out.src_latents[(size_t) f * C], want) << f;
            }
        } else {
            // The audio copy exists even without padding: the waveform splice reads it.
            ASSERT_EQ(job.source_audio.size(), (size_t) c.canvas_frames * 1920 * 2);
            EXPECT_EQ(out.src_audio, job.source_audio.data());
            const size_t left = (size_t) c.pad_left * 1920 * 2;
            // Audio is padded with zeros. With a left pad this looks at the last value before the
            // source; without one it looks at the first source sample instead, so the index never
            // becomes -1.
            EXPECT_EQ(job.source_audio[left ? left - 1 : 0], left ? 0.0f : audio[0]);
            EXPECT_EQ(job.source_audio[left], audio[0]);
        }
        // No encoder runs in this test, so the canvas length is set by hand before the region is
        // resolved.
        job.T_cover = c.canvas_frames;
        // The seconds are those of the source before padding, hence src and not out.
        text        = stderr_of([&] { ok = synth_resolve_region(&job, synth_source_seconds(&src)); });
        EXPECT_EQ(ok, c.ok) << text;
        if (!c.ok) {
            EXPECT_EQ(text, "[Region] ERROR: end (20.0) <= start (30.0)\n");
            continue;
        }
        EXPECT_FLOAT_EQ(job.region_start, c.region_start);
        EXPECT_FLOAT_EQ(job.region_end, c.region_end);
    }
}

// Zero asks for the default, which depends on the model: 8 steps and shift 3.0 for turbo, 50 steps
// and shift 1.0 otherwise. A guidance of 0 or -1 becomes 1.0 on both.
TEST(SynthParams, ResolveParams) {
    struct Case {
        const char * name;
        bool         turbo;
        int          steps_in;
        float        guidance_in, shift_in;
        int          steps;
        float        guidance, shift;
        const char * warning;  // a part of the expected warning, or ""
    } cases[] = {
        { "turbo defaults", true, 0, 0, 0, 8, 1.0f, 3.0f, "" },
        { "base defaults", false, 0, -1, 0, 50, 1.0f, 1.0f, "" },
        { "clamped", false, 150, 1, 2, 100, 1.0f, 2.0f, "inference_steps 150 clamped to 100" },
        { "limit", false, 100, 1, 2, 100, 1.0f, 2.0f, "" },
        { "turbo guidance", true, 8, 3, 0, 8, 3.0f, 3.0f, "guidance_scale=3.0 on turbo model" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx(c.turbo);
        Request r;
        r.inference_steps = c.steps_in;
        r.guidance_scale  = c.guidance_in;
        r.shift           = c.shift_in;
        SynthJob    job   = make_job(r);
        std::string text  = stderr_of([&] { synth_resolve_params(&fx.ctx, &r, 1, &job); });
        EXPECT_EQ(job.steps, c.steps);
        EXPECT_EQ(job.guidance, c.guidance);
        EXPECT_EQ(job.shift, c.shift);
        // None of the cases sets a duration, so this is the length used when the request gives
        // none.
        EXPECT_FLOAT_EQ(job.duration, 30.0f);
        if (c.warning[0]) {
            EXPECT_TRUE(has(text, c.warning)) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
    // Codes are parsed per item; the longest sets max_codes.
    Fixture fx;
    Request rs[3];
    rs[1].audio_codes = "5, 17,  3";
    // Parsing stops at the semicolon, which leaves the single code 5. Blanks after a comma, as in
    // the line above, are skipped.
    rs[2].audio_codes = "5;17";
    SynthJob job      = make_job(rs[0]);
    std::string text  = stderr_of([&] { synth_resolve_params(&fx.ctx, rs, 3, &job); });
    EXPECT_TRUE(job.has_codes);
    EXPECT_EQ(job.max_codes, 3);
    EXPECT_EQ(job.codes[1], (std::vector<int32_t>{ 5, 17, 3 }));
    EXPECT_EQ(job.codes[2], (std::vector<int32_t>{ 5 }));
    EXPECT_TRUE(job.codes[0].empty());
    // Three codes at five a second are 0.6 s. The item without codes stays empty and does not fail
    // the batch.
    EXPECT_EQ(text, "[Resolve-Params] max audio codes across batch: 3 (0.6s @ 5Hz)\n");
}

// T is the track length in latent frames, brought up to an even number for the patch size of 2. A
// source decides it first, then codes, then the duration.
TEST(SynthParams, ResolveT) {
    struct Case {
        const char * name;
        float        duration;
        int          codes;       // max_codes (has_codes when > 0)
        int          T_cover;     // > 0: source latents
        bool         source_ctx;
        int          T;           // expected; -1: refused
        const char * line;        // part of the failure line
    } cases[] = {
        { "10 s", 10.0f, 0, 0, false, 250, "" },
        { "10.01 s", 10.01f, 0, 0, false, 250, "" },
        { "101 codes", 30.0f, 101, 0, false, 506, "" },
        { "source", 30.0f, 0, 333, true, 334, "" },
        { "600 s", 600.0f, 0, 0, false, 15000, "" },
        { "601 s", 601.0f, 0, 0, false, -1, "[Resolve-T] ERROR: T=15026 exceeds silence_latent max 15000, skipping" },
        { "empty", 0.02f, 0, 0, false, -1, "[Resolve-T] ERROR: T=0" },
        { "huge", 1e30f, 0, 0, false, -1, "exceeds silence_latent max" },
        { "codes that do not parse", 30.0f, 0, 0, true, -1,
          "[Resolve-T] FATAL: use_source_context but no cover_latents and no audio_codes" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Fixture  fx;
        Request  r;
        SynthJob job           = make_job(r);
        job.duration           = c.duration;
        job.max_codes          = c.codes;
        job.has_codes          = c.codes > 0;
        job.T_cover            = c.T_cover;
        job.has_cover          = c.T_cover > 0;
        job.use_source_context = c.source_ctx;
        int         rc         = 0;
        std::string text       = stderr_of([&] { rc = synth_resolve_t(&fx.ctx, &job); });
        if (c.T < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(has(text, c.line)) << text;
            continue;
        }
        EXPECT_EQ(rc, 0) << text;
        EXPECT_EQ(job.T, c.T);
        EXPECT_EQ(job.S, c.T / 2);
        if (c.T_cover) {
            // With a source the duration follows the source's own length, not the rounded T: 333
            // frames are 13.32 s, although T is 334.
            EXPECT_FLOAT_EQ(job.duration, c.T_cover / 25.0f);
        }
    }
}

// Too few usable values fall back to the schedule built from steps and shift, with a warning. A
// value that is out of range or not finite fails the call instead, so a bad time does not reach
// the sampler.
TEST(SynthParams, CustomTimesteps) {
    struct Case {
        const char *       text;
        int                rc;
        std::vector<float> schedule;  // expected when rc is 0 and not the shift fallback
        const char *       line;
    } cases[] = {
        { "1, 0.75,0.5 ,0", 0, { 1.0f, 0.75f, 0.5f }, "Custom timesteps: 3 steps" },
        { "1", 0, {}, "WARN: custom_timesteps needs >= 2 values" },
        { "1,x,0.5", 0, {}, "WARN: custom_timesteps needs >= 2 values" },
        { "1,2,0", -1, {}, "[Build-Schedule] ERROR: custom_timesteps value 2" },
        { "1,nan,0", -1, {}, "[Build-Schedule] ERROR: custom_timesteps value nan" },
        { "1,0.5,-inf", -1, {}, "[Build-Schedule] ERROR: custom_timesteps value -inf" },
        { "0.9,-0.1", -1, {}, "[Build-Schedule] ERROR" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        Request r;
        r.custom_timesteps = c.text;
        SynthJob job       = make_job(r);
        job.steps          = 4;
        job.shift          = 1.0f;
        int         rc     = 0;
        std::string text   = stderr_of([&] { rc = synth_build_schedule(&job); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(has(text, c.line)) << text;
        // An empty schedule in a case with rc 0 stands for the fallback, which keeps the four
        // steps set above.
        if (rc == 0 && !c.schedule.empty()) {
            EXPECT_EQ(job.schedule, c.schedule);
            EXPECT_EQ(job.steps, 3);
        } else if (rc == 0) {
            EXPECT_EQ(job.steps, 4);
            EXPECT_EQ(job.schedule.size(), 4u);
        }
    }
}

TEST(SynthConditioning, Prompts) {
    Request r;
    r.caption = "warm piano";
    r.lyrics  = "[verse]\nla la";
    std::string cap, lyr;
    // 30.7 s is written as 30: the fraction is cut, not rounded. Fields the request leaves unset
    // appear as N/A, and a missing language as unknown, so the layout of the prompt stays the
    // same.
    synth_build_prompts(r, SYNTH_INSTR_FILL, 30.7f, &cap, &lyr);
    EXPECT_EQ(cap,
              "# Instruction\nFill the audio semantic mask based on the given conditions:\n\n# Caption\nwarm piano\n\n"
              "# Metas\n- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 30 seconds\n<|endoftext|>\n");
    EXPECT_EQ(lyr, "# Languages\nunknown\n\n# Lyric\n[verse]\nla la<|endoftext|>");
    r.bpm            = 120;
    r.timesignature  = "4";
    r.keyscale       = "C major";
    r.vocal_language = "en";
    synth_build_prompts(r, "I", 10.0f, &cap, &lyr);
    EXPECT_TRUE(has(cap, "- bpm: 120\n- timesignature: 4\n- keyscale: C major\n- duration: 10 seconds\n"));
    // rfind with position 0 can match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(lyr.rfind("# Languages\nen\n\n# Lyric\n", 0), 0u);
}

TEST(SynthConditioning, SourceContextByTask) {
    Fixture fx;
    // 28 s of source in a 30 s track. Frames from 700 on are silence under their own index, so
    // frame 720 holds -721, whereas the codes block of the next test restarts silence at 0.
    const int T = 750, T_cover = 700;  // frames past the source fall back to silence
    struct Case {
        const char * name;
        bool         repaint, lego_region;
    } cases[] = { { "repaint", true, false }, { "lego region", false, true }, { "cover", false, false } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.repainting_start     = 10.0f;
        r.repainting_end       = 20.0f;
        SynthJob job           = make_job(r);
        job.n                  = 2;
        job.T                  = T;
        job.repaint            = c.repaint;
        job.lego_region        = c.lego_region;
        job.use_source_context = true;
        job.has_cover          = true;
        job.T_cover            = T_cover;
        job.cover_latents      = source_latents(T_cover);
        std::string text = stderr_of([&] { ASSERT_EQ(synth_build_context(&fx.ctx, &r, 2, &job), 0); });
        const bool region = c.repaint || c.lego_region;
        if (region) {
            EXPECT_EQ(text, "[Build-Context] Latent frames: [250, 500) / 750\n");
            // 10 s and 20 s at 25 frames a second are frames 250 and 500, the end not included.
            EXPECT_EQ(job.region_frame_start, 250);
            EXPECT_EQ(job.region_frame_end, 500);
        }
        ASSERT_EQ(job.context.size(), (size_t) 2 * T * 128);
        for (int item = 0; item < 2; item++) {
            for (int f = 0; f < T; f++) {
                const float * row    = job.context.data() + ((size_t) item * T + f) * 128;
                const bool    inside = f >= 250 && f < 500;
                float         src    = f < T_cover ? (float) (f * 100) : silence_value(f);
                // Repaint hides the source inside the region behind silence. A lego region keeps
                // the source there and marks the region through the mask alone.
                if (c.repaint && inside) src = silence_value(f);
                // A mask of 1 marks frames to generate and 0 frames to keep. Without a region the
                // whole track is generated, so the mask is 1 throughout.
                const float mask = (!region || inside) ? 1.0f : 0.0f;
                ASSERT_EQ(row[0], src) << f;
                // A source frame differs by channel, so channel 63 is 63 above channel 0; a
                // silence frame has one value in its 64 channels.
                ASSERT_EQ(row[63], f < T_cover && !(c.repaint && inside) ? src + 63 : src) << f;
                ASSERT_EQ(row[64], mask) << f;
                ASSERT_EQ(row[127], mask) << f;
            }
        }
    }
}

TEST(SynthConditioning, CodesAndSilenceContext) {
    // Decoded frames, then silence restarting at its frame 0.
    const int          T = 12, dec = 5;
    std::vector<float> decoded = source_latents(dec);
    std::vector<float> block((size_t) T * 128);
    Fixture            fx;
    // Writes one item's context. With 5 decoded frames, frame 5 of the block is silence frame 0
    // and frame 11 is silence frame 6; the mask is 1 over all 12 frames.
    synth_context_codes_block(decoded.data(), dec, fx.meta.silence_latent.data(), T, block.data());
    for (int f = 0; f < T; f++) {
        EXPECT_EQ(block[(size_t) f * 128], f < dec ? (float) (f * 100) : silence_value(f - dec)) << f;
        EXPECT_EQ(block[(size_t) f * 128 + 100], 1.0f);
    }
    // text2music without codes: silence from frame 0 with mask 1 for every item.
    Request  r;
    SynthJob job = make_job(r);
    job.T        = T;
    // Without a source context the silence is not shifted: frame f of the track is silence frame f
    // for both items.
    ASSERT_EQ(synth_build_context(&fx.ctx, &r, 2, &job), 0);
    for (int i = 0; i < 2; i++)
        for (int f = 0; f < T; f++) EXPECT_EQ(job.context[((size_t) i * T + f) * 128 + 5], silence_value(f));
    // A source context with neither latents nor codes is refused.
    job.use_source_context = true;
    std::string text = stderr_of([&] { EXPECT_EQ(synth_build_context(&fx.ctx, &r, 1, &job), -1); });
    EXPECT_TRUE(has(text, "[Build-Context] FATAL: use_source_context but no cover_latents and no audio_codes"));
}

TEST(SynthConditioning, PackingPadsWithTheNullRow) {
    const int                       W = 4;
    std::vector<std::vector<float>> seqs(2);
    std::vector<int32_t>            lens = { 3, 5 };
    for (int i = 0; i < 2; i++)
        for (int r = 0; r < lens[i]; r++)
            for (int c = 0; c < W; c++) seqs[i].push_back((float) (i * 1000 + r * 10 + c));
    std::vector<float> pad = { -1, -2, -3, -4 }, out;
    // Lays the sequences out as equal blocks of five rows. Item 0 has three rows of its own, so
    // its rows 3 and 4 are the pad row; item 1 fills its block and gets none.
    synth_pack_rows(seqs, lens, 5, pad, W, &out);
    ASSERT_EQ(out.size(), (size_t) 2 * 5 * W);
    for (int i = 0; i < 2; i++)
        for (int r = 0; r < 5; r++)
            for (int c = 0; c < W; c++) {
                const float want = r < lens[i] ? (float) (i * 1000 + r * 10 + c) : pad[c];
                EXPECT_EQ(out[((size_t) i * 5 + r) * W + c], want);
            }
}

// The switch step is strength times steps: 0.5 of 50 is 25, and a strength of 0 switches at step
// 0. Full strength never switches, and neither does a run with repaint, with a lego region or
// without a source.
TEST(SynthConditioning, ContextSilenceAndSwitchStep) {
    struct Case {
        const char * name;
        bool         source_ctx, repaint, lego_region;
        float        strength;
        int          steps, switch_step;
    } cases[] = {
        { "half", true, false, false, 0.5f, 50, 25 },      { "full strength", true, false, false, 1.0f, 50, -1 },
        { "repaint", true, true, false, 0.5f, 50, -1 },    { "lego region", true, false, true, 0.0f, 8, -1 },
        { "no source", false, false, false, 0.5f, 50, -1 }, { "zero", true, false, false, 0.0f, 8, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        Request r;
        r.audio_cover_strength = c.strength;
        SynthJob job           = make_job(r);
        job.T                  = 6;
        job.steps              = c.steps;
        job.use_source_context = c.source_ctx;
        job.repaint            = c.repaint;
        job.lego_region        = c.lego_region;
        // The output is captured just to keep the test log quiet; its text is not checked.
        stderr_of([&] { synth_context_silence(&fx.ctx, 2, &job); });
        EXPECT_EQ(job.switch_step, c.switch_step);
        EXPECT_EQ(synth_wants_non_cover(&job), c.switch_step >= 0);
        if (c.switch_step < 0) {
            // The second context is built only when a switch will come, so it must stay empty
            // otherwise.
            EXPECT_TRUE(job.context_nc.empty());
            continue;
        }
        ASSERT_EQ(job.context_nc.size(), (size_t) 2 * 6 * 128);
        for (int i = 0; i < 2; i++)
            for (int f = 0; f < 6; f++) {
                // The non-cover context is silence from frame 0 with mask 1, the same content that
                // text2music gets without codes.
                EXPECT_EQ(job.context_nc[((size_t) i * 6 + f) * 128 + 1], silence_value(f));
                EXPECT_EQ(job.context_nc[((size_t) i * 6 + f) * 128 + 64], 1.0f);
            }
    }
}

TEST(SynthDecode, LatentAndWaveformSplices) {
    const int T = 40, T_cover = 30, start = 10, end = 20;
    Request   r;
    SynthJob  job           = make_job(r);
    job.n                   = 2;
    job.T                   = T;
    job.repaint             = true;
    job.has_cover           = true;
    job.T_cover             = T_cover;
    job.cover_latents       = source_latents(T_cover);
    job.region_frame_start  = start;
    job.region_frame_end    = end;
    // 0.5 marks generated values. The source values are whole numbers, so none can equal it.
    job.output.assign((size_t) 2 * T * C, 0.5f);
    stderr_of([&] { synth_latent_splice(&job); });
    for (int i = 0; i < 2; i++)
        for (int f = 0; f < T; f++)
            for (int c = 0; c < C; c += 21) {
                // Three stretches must stay generated or become source: frames 0 to 9 and 20 to 29
                // are source, 10 to 19 are the region, and 30 to 39 lie past the source and stay
                // generated.
                const bool  source = f < T_cover && (f < start || f >= end);
                const float want   = source ? (float) (f * 100 + c) : 0.5f;
                ASSERT_EQ(job.output[((size_t) i * T + f) * C + c], want) << i << " " << f;
            }

    // A source shorter than the track: samples past it stay generated.
    const int src_frames = 35 * 1920, m = T * 1920;
    job.source_audio.resize((size_t) src_frames * 2);
    for (int k = 0; k < src_frames; k++) {
        job.source_audio[2 * k]     = (float) k;   // left
        // The right channel is the negated left one, so a mix-up of the channels or of the
        // interleaved input and planar output would show.
        job.source_audio[2 * k + 1] = (float) -k;  // right
    }
    std::vector<float> track((size_t) 2 * m, 7.0f);
    // The samples belong to the vector, so this SynthAudio must not be given to synth_audio_free.
    SynthAudio         a = { track.data(), m, 48000 };
    std::string        text = stderr_of([&] { synth_wave_splice(&job, 1, &a); });
    // The batch number is the index passed in. The region is frames 10 to 20 times 1920, and 67200
    // is the 35 frames of source audio.
    EXPECT_EQ(text, "[WAV-Splice Batch1] hard splice samples [19200, 38400) / 67200\n");
    for (int k = 0; k < m; k++) {
        const bool source = k < src_frames && (k < start * 1920 || k >= end * 1920);
        ASSERT_EQ(track[k], source ? (float) k : 7.0f) << k;
        ASSERT_EQ(track[(size_t) m + k], source ? (float) -k : 7.0f) << k;
    }
    // No region, no splice of either kind.
    job.repaint = false;
    std::vector<float> before = job.output;
    // The output already holds source frames from the splice above, so it is refilled with one
    // value that no source has. The region limits and the cover latents are still set; the missing
    // repaint flag alone must prevent the splice.
    job.output.assign(job.output.size(), 0.25f);
    synth_latent_splice(&job);
    for (float v : job.output) ASSERT_EQ(v, 0.25f);
    (void) before;
}

TEST(SynthDecode, LatentPostProcessing) {
    Request  r;
    SynthJob job = make_job(r);
    job.output   = { 1.0f, -2.0f };
    // A request with the default shift and rescale leaves the latents alone and logs nothing.
    EXPECT_EQ(stderr_of([&] { synth_latent_post(&job); }), "");
    EXPECT_EQ(job.output, (std::vector<float>{ 1.0f, -2.0f }));
    job.request.latent_shift = 0.1f;
    EXPECT_EQ(stderr_of([&] { synth_latent_post(&job); }), "[DiT-Generate] Latent post: shift=0.100 rescale=1.000\n");
    // The expected values are computed with the same float additions, which is why exact equality
    // can be asked for.
    EXPECT_EQ(job.output, (std::vector<float>{ 1.0f + 0.1f, -2.0f + 0.1f }));
    job.request.latent_shift   = 0.0f;
    // NaN compares unequal to every number, so it is not taken for the neutral rescale of 1.0; the
    // step runs and the product is NaN.
    job.request.latent_rescale = NAN;
    stderr_of([&] { synth_latent_post(&job); });
    EXPECT_TRUE(std::isnan(job.output[0]));
}
