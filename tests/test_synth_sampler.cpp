// The sampling loop's rules against a fake velocity field that records what
// every evaluation saw.
#include "synth/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// One row of network input has C_IN = 5 channels: the 2 context channels first, then the 3
// channels of x. Condition rows are H = 2 wide, with ENC_S = 3 rows per item.
const int T = 4, C = 3, C_CTX = 2, C_IN = C + C_CTX, H = 2, ENC_S = 3;

// What one evaluation was given. The buffers are copied, so what the loop does later cannot change
// the record.
struct Call {
    std::vector<float>   input, enc;
    std::vector<int32_t> lens;
    float                t;
};

// G is the number of sequences in one evaluation and must be set before sampling, since
// record_eval sizes its copies by it. run does this.
struct Recorder {
    int               G = 0;
    float             velocity = 0.25f;
    std::vector<Call> calls;
};

// The fake network: it records its arguments and answers with one constant velocity for every
// value, whatever the input or condition. The buffers come without sizes, so a G that is too large
// would read past their end. Returning 0 reports success.
int record_eval(void * user, const float * input, const float * enc, const int32_t * enc_len, float t, float * vel) {
    Recorder * r = (Recorder *) user;
    Call       c;
    c.input.assign(input, input + (size_t) r->G * T * C_IN);
    c.enc.assign(enc, enc + (size_t) r->G * ENC_S * H);
    c.lens.assign(enc_len, enc_len + r->G);
    c.t = t;
    r->calls.push_back(c);
    for (size_t k = 0; k < (size_t) r->G * T * C; k++) vel[k] = r->velocity;
    return 0;
}

// Inputs of a run of n items; every value names its item, frame and channel.
struct LoopRun {
    int                  n;
    std::vector<float>   noise, context, context_nc, enc, enc_nc, null_emb, output, schedule;
    std::vector<int32_t> enc_len, enc_nc_len;
    std::vector<int64_t> seeds;
    // Holds raw pointers into the vectors of this same object. So a LoopRun is passed by reference
    // and not copied, and code that replaces a vector has to set the matching pointer again.
    SampleArgs           a = {};

    LoopRun(int n_items, int steps) : n(n_items) {
        // Each buffer has its own range: noise from 0, context from 100, its non-cover form from
        // -100 down, conditions from 1000 and from -1000 down. A value found in an evaluation thus
        // tells which buffer and which place it came from.
        for (int i = 0; i < n * T * C; i++) noise.push_back(0.01f * (float) i);
        for (int i = 0; i < n * T * C_CTX; i++) context.push_back(100.0f + i);
        for (int i = 0; i < n * T * C_CTX; i++) context_nc.push_back(-100.0f - i);
        for (int i = 0; i < n * ENC_S * H; i++) enc.push_back(1000.0f + i);
        for (int i = 0; i < n * ENC_S * H; i++) enc_nc.push_back(-1000.0f - i);
        null_emb = { 7.0f, 8.0f };
        for (int i = 0; i < n; i++) {
            // Two items get lengths 3 and 2 with the cover and 1 and 2 without. Both stay within 1
            // to ENC_S for up to three items.
            enc_len.push_back(ENC_S - i);
            enc_nc_len.push_back(1 + i);
            seeds.push_back(42 + i);
        }
        // Holds the start time of each step and no final 0: four steps give 1, 0.75, 0.5, 0.25,
        // and the last one goes from 0.25 to the end.
        for (int i = 0; i < steps; i++) schedule.push_back(1.0f - (float) i / (float) steps);
        output.assign(noise.size(), 0.0f);
        a.noise          = noise.data();
        a.context        = context.data();
        a.enc_packed     = enc.data();
        a.enc_S          = ENC_S;
        a.T              = T;
        a.n              = n;
        a.steps          = steps;
        a.C              = C;
        a.C_ctx          = C_CTX;
        a.H              = H;
        a.schedule       = schedule.data();
        a.output         = output.data();
        a.guidance       = 1.0f;
        // -1 means no switch; 0 would mean switching before the first evaluation.
        a.switch_step    = -1;
        a.enc_len        = enc_len.data();
        a.seeds          = seeds.data();
        a.batch_cfg      = true;
        a.dcw_mode       = "low";
        a.solver         = "euler";
        a.stork_substeps = 10;
    }
    // Sets the null embedding along with the scale, because a scale without it leaves the run
    // unguided.
    void guide(bool batched) {
        a.guidance  = 3.0f;
        a.null_emb  = null_emb.data();
        a.batch_cfg = batched;
    }
    void cover_switch(int step) {
        a.context_nc    = context_nc.data();
        a.enc_nc_packed = enc_nc.data();
        a.enc_nc_len    = enc_nc_len.data();
        a.switch_step   = step;
    }
};

int run(LoopRun & r, Recorder * rec, std::string * log = nullptr, CancelFn cancel = nullptr) {
    // The batch size depends on the guidance settings, so guide must have been called before this:
    // two items give 4 with batched guidance and 2 otherwise.
    rec->G               = synth_sample_graph_batch(r.a);
    // Set on each call, also to null, so that a callback from an earlier run does not stay in the
    // arguments.
    r.a.cancel           = cancel;
    SampleField field    = { record_eval, rec };
    testing::internal::CaptureStderr();
    int         rc       = synth_sample(r.a, field);
    std::string text     = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return rc;
}

int count(const std::string & text, const std::string & part) {
    int n = 0;
    // Advancing by one character counts overlapping matches too.
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

// Item g's context channels of frame f in an evaluation's input.
float ctx_at(const Call & c, int g, int f) { return c.input[((size_t) g * T + f) * C_IN]; }
// Channel ch of x lies behind the context channels of its row, hence the offset of C_CTX.
float x_at(const Call & c, int g, int f, int ch) { return c.input[((size_t) g * T + f) * C_IN + C_CTX + ch]; }

}  // namespace

TEST(SynthSampler, EvaluationsPerStepAndFinalEstimate) {
    struct Case {
        const char * name;
        bool         guided, batched;
        int          G, evals_per_step;
    } cases[] = {
        { "unguided", false, false, 2, 1 },
        { "batched guidance", true, true, 4, 1 },
        { "two-pass guidance", true, false, 2, 2 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun r(2, 5);
        if (c.guided) r.guide(c.batched);
        Recorder    rec;
        std::string log;
        ASSERT_EQ(run(r, &rec, &log), 0) << log;
        EXPECT_EQ(rec.G, c.G);
        EXPECT_EQ((int) rec.calls.size(), 5 * c.evals_per_step);
        EXPECT_EQ(count(log, "CFG enabled"), c.guided ? 1 : 0);
        // A constant field: each step moves x by (t_next - t_curr) v, the
        // last writes x - t v, so the estimate is noise - t_0 v.
        for (size_t k = 0; k < r.output.size(); k++) {
            // The fake field answers both conditions alike, so guidance has no difference to
            // amplify and the guided cases expect the same result. The schedule starts at 1, so
            // t_0 v is 0.25.
            ASSERT_NEAR(r.output[k], r.noise[k] - 0.25f, 1e-6f) << k;
        }
        // Every evaluation sees the x the previous steps made, and the
        // times of the schedule in order.
        for (size_t i = 0; i < rec.calls.size(); i++) {
            // Integer division maps both passes of two-pass guidance to one step: evaluations 0
            // and 1 are step 0, 2 and 3 are step 1.
            const int step = (int) i / c.evals_per_step;
            EXPECT_EQ(rec.calls[i].t, r.schedule[step]);
            // Item 1, frame 2, channel 1 is noise index 19, or 0.19. At step 2 of 5 the time is
            // 0.6, so x is 0.19 - 0.4 * 0.25 = 0.09.
            EXPECT_NEAR(x_at(rec.calls[i], 1, 2, 1), r.noise[(1 * T + 2) * C + 1] + (r.schedule[step] - 1.0f) * 0.25f,
                        1e-6f);
        }
        EXPECT_EQ(count(log, "[DiT] Batch0 output:"), 1);
    }
}

TEST(SynthSampler, GuidanceTwinLayout) {
    LoopRun r(2, 3);
    r.guide(true);
    Recorder rec;
    ASSERT_EQ(run(r, &rec), 0);
    const Call & c = rec.calls[0];
    for (int g = 0; g < 4; g++) {
        // Sequences 0 and 1 are the items, 2 and 3 their unconditional twins in the same order.
        const int item = g % 2;
        // A twin carries its item's input and mask length, and the null rows.
        EXPECT_EQ(c.lens[g], r.enc_len[item]);
        for (int f = 0; f < T; f++) {
            for (int ch = 0; ch < C_IN; ch++) {
                ASSERT_EQ(c.input[((size_t) g * T + f) * C_IN + ch], c.input[((size_t) item * T + f) * C_IN + ch]);
            }
            // The loop above compares sequences with each other, which says nothing about the
            // items themselves; this ties them to the context that was passed in.
            EXPECT_EQ(ctx_at(c, g, f), r.context[((size_t) item * T + f) * C_CTX]);
        }
        for (int row = 0; row < ENC_S; row++) {
            for (int h = 0; h < H; h++) {
                // The null embedding is a single row, repeated over all ENC_S rows of a twin, also
                // those past its mask length.
                const float want = g < 2 ? r.enc[((size_t) g * ENC_S + row) * H + h] : r.null_emb[h];
                EXPECT_EQ(c.enc[((size_t) g * ENC_S + row) * H + h], want);
            }
        }
    }
}

TEST(SynthSampler, TwoPassGuidanceAlternatesConditions) {
    LoopRun r(2, 3);
    r.guide(false);
    Recorder rec;
    ASSERT_EQ(run(r, &rec), 0);
    ASSERT_EQ(rec.calls.size(), 6u);
    for (size_t i = 0; i < rec.calls.size(); i++) {
        // Even evaluations are conditional and odd ones unconditional, two for each of the three
        // steps.
        const bool uncond = i % 2 == 1;
        for (int row = 0; row < 2 * ENC_S; row++) {
            const float want = uncond ? r.null_emb[0] : r.enc[(size_t) row * H];
            EXPECT_EQ(rec.calls[i].enc[(size_t) row * H], want) << i;
        }
        // The unconditional pass keeps the items' mask lengths; only the rows are swapped.
        EXPECT_EQ(rec.calls[i].lens, r.enc_len);
    }
}

TEST(SynthSampler, CancelBeforeTheFirstEvaluation) {
    LoopRun  r(1, 4);
    Recorder rec;
    std::string log;
    // The callback is asked before the step's evaluation, so stopping at step 0 leaves no calls
    // recorded.
    EXPECT_EQ(run(r, &rec, &log, [](void *) { return true; }), -1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_NE(log.find("[DiT] Cancelled at step 0/4\n"), std::string::npos) << log;
}

TEST(SynthSampler, CoverSwitch) {
    struct Case {
        int  switch_step;
        bool guided;
    } cases[] = { { 0, false }, { 2, false }, { 2, true }, { -1, false } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.switch_step);
        LoopRun r(2, 4);
        if (c.guided) r.guide(true);
        r.cover_switch(c.switch_step);
        Recorder    rec;
        std::string log;
        ASSERT_EQ(run(r, &rec, &log), 0);
        ASSERT_EQ(rec.calls.size(), 4u);
        for (int i = 0; i < 4; i++) {
            const Call & call = rec.calls[i];
            // Guidance is off or batched here, so evaluation i is step i. With switch step 2,
            // evaluations 0 and 1 see the cover and 2 and 3 do not. With -1 the non-cover buffers
            // are present but must stay unused.
            const bool   nc   = c.switch_step >= 0 && i >= c.switch_step;
            for (int g = 0; g < rec.G; g++) {
                const int item = g % 2;
                // Frame 3 is the last of an item, so a switch that replaced just part of the
                // context would be noticed.
                EXPECT_EQ(ctx_at(call, g, 3), (nc ? r.context_nc : r.context)[((size_t) item * T + 3) * C_CTX]);
                // The twins keep their null rows and their lengths.
                const bool twin = g >= 2;
                EXPECT_EQ(call.lens[g], nc && !twin ? r.enc_nc_len[item] : r.enc_len[item]);
                const float enc0 = twin ? r.null_emb[0] : (nc ? r.enc_nc : r.enc)[(size_t) item * ENC_S * H];
                EXPECT_EQ(call.enc[(size_t) g * ENC_S * H], enc0);
            }
        }
        const std::string line = "[DiT] Cover: switched to non-cover context at step " +
                                 std::to_string(c.switch_step) + "/4\n";
        EXPECT_EQ(count(log, "Cover: switched"), c.switch_step >= 0 ? 1 : 0);
        if (c.switch_step >= 0) {
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
    }
}

TEST(SynthSampler, DcwAndSolverRules) {
    struct Case {
        const char * solver;
        int          steps;
        float        dcw;
        // One line for each step but the last: 5 steps give 4 lines and 3 steps give 2.
        int          dcw_lines;
        bool         fallback;
    } cases[] = {
        { "euler", 5, 0.5f, 4, false },   // never after the last step
        { "sde", 5, 0.5f, 0, false },     // stochastic: never
        { "dpm3m", 5, 0.0f, 0, false },
        { "euler", 1, 0.5f, 0, false },   // one step: no solver call at all
        { "Euler", 3, 0.5f, 2, true },    // unknown: euler after a warning
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.solver) + " " + std::to_string(c.steps));
        LoopRun r(1, c.steps);
        r.a.solver     = c.solver;
        r.a.dcw_scaler = c.dcw;
        Recorder    rec;
        std::string log;
        ASSERT_EQ(run(r, &rec, &log), 0);
        EXPECT_EQ((int) rec.calls.size(), c.steps);
        EXPECT_EQ(count(log, "[DiT] DCW step"), c.dcw_lines) << log;
        EXPECT_EQ(count(log, "WARNING: unknown solver 'Euler', falling back to euler"), c.fallback ? 1 : 0);
        EXPECT_EQ(count(log, "output: min="), 0);  // one item: no statistics line
        if (c.steps == 1) {
            // With one step the result is noise - t_0 v written directly, with t_0 = 1, so an
            // exact comparison holds.
            for (size_t k = 0; k < r.output.size(); k++) ASSERT_EQ(r.output[k], r.noise[k] - 1.0f * 0.25f);
        }
    }
}

TEST(SynthSampler, GuidanceWithoutNullEmbeddingRunsUnguided) {
    LoopRun r(1, 2);
    // Set by hand because guide would also supply the embedding. batch_cfg is still on, yet G must
    // be 1 and not 2, with one evaluation for each of the two steps.
    r.a.guidance = 3.0f;  // no null_emb
    Recorder rec;
    ASSERT_EQ(run(r, &rec), 0);
    EXPECT_EQ(rec.G, 1);
    EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(SynthSampler, SdeSeedsWrapAtTheTopOfTheRange) {
    // Step i of the sde solver keys its noise by seed + i + 1: the largest
    // seed must wrap, not overflow.
    LoopRun r(2, 4);
    r.seeds      = { INT64_MAX, -1 };
    // Assigning to the vector may move its storage, so the pointer is taken again.
    r.a.seeds    = r.seeds.data();
    r.a.solver   = "sde";
    Recorder rec;
    ASSERT_EQ(run(r, &rec), 0);
    // At step 0 the first item's key wraps from INT64_MAX to INT64_MIN and the second item's key
    // goes from -1 to 0. Just finiteness is checked, not particular noise values.
    for (float v : r.output) ASSERT_TRUE(std::isfinite(v));
}
