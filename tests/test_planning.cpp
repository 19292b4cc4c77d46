// Planning: the audio-code loop against a greedy oracle on the scalar
// reference, KV lengths, batch identity, routes and failures of lm_generate.
#include "bpe.h"
#include "lm/cot.h"
#include "lm/phase1.h"
#include "lm/phase2.h"
#include "lm/planning.h"
#include "lm/prompt.h"
#include "ref-qwen3.h"
#include "store-networks.h"
#include "test_planning_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Outcome of one reference run. Besides the codes it keeps the figures that show whether the run
// is a usable fixture: the closest decision met, and the logit size that bounds the rounding
// error.
struct Oracle {
    std::vector<int32_t> codes;
    // Starts at 1e30 and only shrinks. It also covers the step that chose the message end, because
    // it is updated before that check.
    double               min_margin;  // of the sampling row's best value over the next
    double               max_logit;   // largest |logit| of either sequence
    bool                 ended;       // by the message end, not the limit
    // Kept so that a test can work out the expected KV length as prompt length plus forwarded
    // codes.
    size_t               cond_len;    // prompt lengths
    size_t               uncond_len;
};

// Greedy phase 2 of one item on the reference: guidance and masks as the
// loop applies them, argmax, stop at the message end or after max_tokens steps.
Oracle oracle_codes(const RefLm & lm, const BpeTokenizer * tok, const LmItem & item, float cfg, const char * negative,
                    int max_tokens) {
    const std::vector<int32_t> cond = prompt_build_phase2(tok, item, cot_write(item));
    const std::vector<int32_t> unc = prompt_build_phase2_uncond(tok, negative);
    // Logit rows start at this token id, so index 0 of lc and lu is the message end and every
    // other id is looked up relative to it.
    const int first = TOKEN_MSG_END;
    RefLmSeq sc, su;
    std::vector<double> lc, lu;
    // Only the last prompt token asks for logits, since that row is what the first code is chosen
    // from.
    for (size_t i = 0; i < cond.size(); i++) ref_lm_step(lm, sc, cond[i], first, i + 1 == cond.size() ? &lc : nullptr);
    for (size_t i = 0; i < unc.size(); i++) ref_lm_step(lm, su, unc[i], first, i + 1 == unc.size() ? &lu : nullptr);
    Oracle o{{}, 1e30, 0.0, false, cond.size(), unc.size()};
    // Step 0 samples from the prompt's own logits, so a run that never ends yields one code more
    // than it forwards. With max_tokens 400 it holds 401 codes, of which 400 were fed back.
    for (int step = 0;; step++) {
        // Sampling row: entry 0 the message end, 1 + c audio code c.
        std::vector<double> row(LM_PHASE2_ROW);
        for (int j = 0; j < LM_PHASE2_ROW; j++) {
            // Row entry 1 is code 0 and lands on AUDIO_TOKEN_BASE - first. The ids between the
            // message end and the audio tokens are left out, which is how the mask is applied
            // here.
            const int at = j == 0 ? 0 : AUDIO_TOKEN_BASE - first + j - 1;
            // Extrapolates from the unconditional towards the conditional logit: with lc 3, lu 1
            // and cfg 2 the result is (3 - 1) * 2 + 1 = 5. At cfg 1 or below the conditional row
            // is used alone.
            row[j] = cfg > 1.0f ? (lc[at] - lu[at]) * cfg + lu[at] : lc[at];
        }
        // Scans the full rows, including ids that can't be sampled, because the error bound is
        // relative to the largest magnitude of the whole row.
        for (size_t j = 0; j < lc.size(); j++) o.max_logit = std::max({o.max_logit, std::fabs(lc[j]), std::fabs(lu[j])});
        int best = 0;
        // The strict comparison lets the lowest index win a tie. A tie also gives a margin of 0,
        // which the tests reject as a fixture.
        for (int j = 1; j < LM_PHASE2_ROW; j++)
            if (row[j] > row[best]) best = j;
        double second = -1e300;
        for (int j = 0; j < LM_PHASE2_ROW; j++)
            if (j != best) second = std::max(second, row[j]);
        o.min_margin = std::min(o.min_margin, row[best] - second);
        if (best == 0) {
            o.ended = true;
            return o;
        }
        o.codes.push_back(best - 1);
        // Checked after the push and before the forward, so the last code of a run cut off by the
        // limit is recorded but never enters the sequences.
        if (step >= max_tokens) return o;
        const int32_t id = AUDIO_TOKEN_BASE + best - 1;
        ref_lm_step(lm, sc, id, first, &lc);
        // The unconditional sequence has to receive the same code as the conditional one, or the
        // two rows of the next step would describe different histories.
        if (cfg > 1.0f) ref_lm_step(lm, su, id, first, &lu);
    }
}

// The F16 cache and F16 attention inputs keep a logit within 2^-10 of the
// row's largest magnitude; guidance s·c + (1 - s)·u scales that by 2s - 1.
double oracle_bound(const Oracle & o, float cfg) {
    // For s above 1 the weights s and 1 - s have magnitudes that add up to 2s - 1, which is 3 at
    // cfg 2. With a largest logit of 20 the bound is then 3 * 20 / 1024, about 0.059.
    return (cfg > 1.0f ? 2.0 * cfg - 1.0 : 1.0) * o.max_logit / 1024.0;
}

// Runs fn and returns what it wrote to stderr. googletest allows one stderr capture at a time, so
// fn must not call this again, directly or through plan(). An ASSERT inside fn leaves only fn, not
// the test around it.
std::string stderr_of(const std::function<void()> & fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Counts occurrences by restarting the search one character after each hit, so overlapping matches
// count too.
int count_of(const std::string & log, const char * text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// Shares one tokenizer among the tests of the suite and loads the reference model on first use.
// Every call of plan() gets its own context, so state can pass from one call to the next only
// through a store the test hands in.
class Planning : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves tok null when there is no vocabulary. SetUp then skips each test, so no test body
        // gets to use the null pointer.
        if (planning_lm_path().empty()) return;
        tok = new BpeTokenizer();
        ASSERT_TRUE(bpe_load(tok, planning_lm_path().c_str()));
    }
    static void TearDownTestSuite() {
        delete tok;
        tok = nullptr;
    }
    void SetUp() override {
        if (planning_lm_path().empty()) GTEST_SKIP() << "no reference vocabulary (setup-deps)";
    }
    // Loads the reference weights once per process and only when a test needs the oracle. The
    // checks are EXPECT because ASSERT can't be used in a function that returns a value.
    static const RefLm & ref() {
        static RefLm lm;
        static bool loaded = false;
        if (!loaded) {
            RefFile f;
            EXPECT_TRUE(ref_open(&f, planning_lm_path().c_str()));
            ref_lm_load(&lm, f, tm_lm_qwen3(planning_lm_config()), planning_lm_config().vocab_size);
            ref_close(&f);
            loaded = true;
        }
        return lm;
    }

    // lm_generate on a fresh context; the log in *log when given.
    int plan(const std::vector<Request> & reqs, std::vector<Request> & results, int mode = LM_MODE_GENERATE,
             std::string * log = nullptr, LmParams params = defaults(), Store * store = nullptr,
             CancelFn cancel = nullptr, void * cancel_user = nullptr, const char * logits_dump = nullptr,
             const char * tokens_dump = nullptr) {
        // params is a by-value copy, so the default path filled in here doesn't reach the caller.
        // A test that needs the path afterwards has to set it again.
        params.model_path = params.model_path ? params.model_path : planning_lm_path().c_str();
        // A private store exists only when the caller brought none. A caller's store outlives this
        // call, which lets a test look at the model left inside it, and the caller must free it.
        Store * own = store ? nullptr : store_create(STORE_STRICT);
        int rc = -1;
        // Loading, generating and freeing all happen inside the capture, so the log also holds the
        // load lines that the failure test looks for.
        const std::string text = stderr_of([&] {
            LmContext * ctx = lm_load(store ? store : own, &params);
            rc = lm_generate(ctx, reqs.data(), (int) reqs.size(), results.data(), logits_dump, tokens_dump, cancel,
                             cancel_user, mode);
            lm_free(ctx);
        });
        store_free(own);
        if (log) *log = text;
        return rc;
    }
    // Room for batches of up to four. Tests that provoke a failure lower max_seq or max_batch on
    // their own copy.
    static LmParams defaults() {
        LmParams p;
        lm_params_default(&p);
        p.max_seq = 4096;
        p.max_batch = 4;
        return p;
    }
    static BpeTokenizer * tok;
};
BpeTokenizer * Planning::tok = nullptr;

// Fills in lyrics and all metadata, so generate mode goes straight to phase 2. Tests clear a
// single field, such as the duration or the lyrics, to bring phase 1 into play. Temperature and
// guidance stay at their defaults.
Request base_request(const char * caption, float duration) {
    Request r;
    request_defaults(r);
    r.caption = caption;
    r.lyrics = "[verse]\nla la la";
    r.bpm = 120;
    r.duration = duration;
    r.keyscale = "C major";
    r.timesignature = "4";
    r.vocal_language = "en";
    r.lm_seed = 7;
    r.seed = 3;
    return r;
}

}  // namespace


// The oracle fixtures: a caption, a duration, and what the reference does
// with them (checked in each test): A ends after 72 codes, B after 3, C
// runs to the batch's limit.
struct Fixture {
    const char * caption;
    float        duration;
};
const Fixture FIX_A = {"song number 0", 30.0f};
const Fixture FIX_B = {"song number 2", 60.0f};
const Fixture FIX_C = {"song number 20", 10.0f};

// Temperature 0 makes the choice an argmax that the oracle can reproduce, and a scale of 2 makes
// the unconditional sequence count in every step.
Request greedy_request(const Fixture & f) {
    Request r = base_request(f.caption, f.duration);
    r.lm_temperature = 0.0f;
    r.lm_cfg_scale = 2.0f;
    return r;
}

// The oracle's smallest margin has to exceed the F16 error bound before anything is compared. Past
// that check, rounding can't explain a different code, so a mismatch points at the prompt, the
// masks, the guidance or the cache.
TEST_F(Planning, GreedyCodesMatchTheReferenceForOneItem) {
    const Request req = greedy_request(FIX_A);
    const Oracle o = oracle_codes(ref(), tok, lm_item_from_request(req), 2.0f, "", lm_phase2_limit(req.duration));
    ASSERT_GT(o.min_margin, oracle_bound(o, 2.0f)) << "fixture too close to call";
    ASSERT_TRUE(o.ended);
    // Both settings must produce the reference codes, so batch_cfg may change how the passes are
    // run but not their result.
    for (bool batch_cfg : {true, false}) {
        LmParams p = defaults();
        p.batch_cfg = batch_cfg;
        std::vector<Request> results(1);
        ASSERT_EQ(plan({req}, results, LM_MODE_GENERATE, nullptr, p), 0);
        EXPECT_EQ(results[0].audio_codes, lm_codes_to_string(o.codes)) << "batch_cfg " << batch_cfg;
        EXPECT_EQ(results[0].lm_batch_size, 1);
        EXPECT_EQ(results[0].caption, req.caption);
    }
}

// Runs three items of very different length together and compares each with an oracle computed
// alone. An item that picked up a neighbour's cache, logits or position after the batch shrank
// would leave its own sequence of codes.
TEST_F(Planning, SlowGreedyCodesMatchTheReferenceInACompactingBatch) {
    const Fixture fixtures[3] = {FIX_A, FIX_B, FIX_C};
    // Every item runs up to the longest limit (60 s: 400 steps).
    const int max_tokens = lm_phase2_limit(60.0f);
    ASSERT_EQ(max_tokens, 400);
    std::vector<Oracle> oracles;
    for (const Fixture & f : fixtures) {
        oracles.push_back(oracle_codes(ref(), tok, lm_item_from_request(greedy_request(f)), 2.0f, "", max_tokens));
        ASSERT_GT(oracles.back().min_margin, oracle_bound(oracles.back(), 2.0f)) << f.caption;
    }
    // B and then A finish early, so later steps forward fewer entries; C runs to the limit.
    ASSERT_TRUE(oracles[0].ended && oracles[1].ended && !oracles[2].ended);
    // The items must drop out one after the other, so that the batch shrinks twice instead of
    // once.
    ASSERT_LT(oracles[1].codes.size(), oracles[0].codes.size());
    ASSERT_EQ(oracles[2].codes.size(), (size_t) max_tokens + 1);

    // In the first order the finishing items sit before the survivor C, with B leaving from the
    // middle. In the second C comes first and the others leave from the end. Survivors thus both
    // change their place and keep it.
    const int orders[2][3] = {{0, 1, 2}, {2, 0, 1}};
    for (const auto & order : orders) {
        for (bool batch_cfg : {true, false}) {
            std::vector<Request> reqs;
            for (int k : order) reqs.push_back(greedy_request(fixtures[k]));
            LmParams p = defaults();
            p.batch_cfg = batch_cfg;
            // This policy keeps the model loaded after plan() has freed its context, which is what
            // makes the KV lengths readable below.
            Store * store = store_create(STORE_NEVER);
            std::vector<Request> results(3);
            ASSERT_EQ(plan(reqs, results, LM_MODE_GENERATE, nullptr, p, store), 0);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(results[i].audio_codes, lm_codes_to_string(oracles[order[i]].codes))
                    << "item " << i << " batch_cfg " << batch_cfg;
            // Kept loaded: each set holds its prompt plus every code it forwarded.
            p.model_path = planning_lm_path().c_str();
            // The key has to describe the model the context used: same path, same context length,
            // and two sets for each of the max_batch items, here 8. A different key would not lead
            // to the sets filled above.
            ModelKey key;
            key.path = p.model_path, key.max_ctx = p.max_seq, key.n_sets = 2 * p.max_batch;
            LmModel * m = store_require_lm(store, key);
            ASSERT_NE(m, nullptr);
            for (int i = 0; i < 3; i++) {
                const Oracle & o = oracles[order[i]];
                // The message end is not forwarded, so a finished item has fed back exactly its
                // codes: 3 codes, 3 positions. The item stopped by the limit has one code that was
                // never fed back, so it counts 400 and not 401.
                const int forwarded = o.ended ? (int) o.codes.size() : max_tokens;
                EXPECT_EQ(m->kv_len[i], (int) o.cond_len + forwarded) << "set " << i;
                // Unconditional sets follow directly after the conditional ones of the actual
                // batch, so they start at 3, the number of requests, and not at max_batch.
                EXPECT_EQ(m->kv_len[3 + i], (int) o.uncond_len + forwarded) << "set " << 3 + i;
            }
            store_release(store, m);
            store_free(store);
        }
    }
}

// Compares sampled runs, not greedy ones, so each item's random draws must depend on its own seed
// and not on its place in the batch or on how many neighbours draw beside it.
TEST_F(Planning, SameSeedAloneOrInABatchGivesTheSameCodes) {
    // Sampling at the request's temperature; all three end on their own.
    std::vector<Request> reqs;
    // Items 0 and 2 share caption and duration and differ only in their seed, which the last check
    // relies on.
    for (const Fixture & f : {FIX_A, FIX_B, FIX_A}) reqs.push_back(base_request(f.caption, 20.0f));
    reqs[0].lm_seed = 11, reqs[1].lm_seed = 12, reqs[2].lm_seed = 13;
    std::vector<Request> together(3);
    ASSERT_EQ(plan(reqs, together), 0);
    for (int i = 0; i < 3; i++) {
        std::vector<Request> alone(1);
        ASSERT_EQ(plan({reqs[i]}, alone), 0);
        EXPECT_EQ(alone[0].audio_codes, together[i].audio_codes) << "item " << i;
        EXPECT_FALSE(alone[0].audio_codes.empty());
    }
    // Same caption, other seed: the seed reaches the sampler.
    EXPECT_NE(together[0].audio_codes, together[2].audio_codes);
}

namespace {

std::string json_of(const Request & r) { return request_to_json(r, false); }

// Results prefilled with recognisable values. A failing call that wrote even one serialized field
// would no longer match them.
std::vector<Request> sentinels(int n) {
    std::vector<Request> out((size_t) n);
    for (Request & r : out) {
        request_defaults(r);
        r.caption = "sentinel";
        r.audio_codes = "9,9";
    }
    return out;
}

struct CancelAt {
    int calls = 0;
    int at = 0;  // answers true on call number at (0: the first)
};
// The counter goes up after the comparison. With at = 1 the first call compares 0 and answers
// false, the second compares 1 and answers true, and so does every later one.
bool cancel_at(void * user) {
    CancelAt * c = (CancelAt *) user;
    return c->calls++ >= c->at;
}

// A model of another vocabulary size with the real tokenizer arrays.
std::string vocab_model(const char * file, int vocab) {
    // The tokenizer keeps its full vocabulary while the model's is changed, so prompts can contain
    // ids the model has no row for. Returns an empty string when the tokenizer arrays can't be
    // read, which the caller must check.
    std::vector<std::string> tokens, merges;
    if (!tokfix_qwen3_arrays(tokfix_ref_dir(), &tokens, &merges)) return "";
    LmConfig c = planning_lm_config();
    c.vocab_size = vocab;
    return tm_lm_planning_path(file, c, GGML_TYPE_F16, 1.0f, tokens, merges);
}

}  // namespace

// Uses the log as evidence of the path taken: each case names lines that must appear and lines
// that must not. The absent list matters as much, since a route that ran an extra phase could
// still return a plausible result.
TEST_F(Planning, RoutesAreToldApartByTheirLines) {
    struct Case {
        const char *              name;
        int                       mode;
        std::function<void(Request &)> edit;
        std::vector<const char *> present;
        std::vector<const char *> absent;
    } cases[] = {
        {"generate, complete", LM_MODE_GENERATE, [](Request &) {},
         {"[LM-Phase2] N=1", "[LM-Debug] Tokens ->"}, {"[LM-Phase1]", "[LM-Generate] mode="}},
        {"generate, duration missing", LM_MODE_GENERATE, [](Request & r) { r.duration = 0; },
         {"[LM-Generate] mode=fill lyrics=keep metas=fill gaps", "CFG: 1.00", "[LM-Phase1] Prefill", "[LM-Phase2] N=1"},
         {}},
        {"generate, duration missing, no CoT caption", LM_MODE_GENERATE,
         [](Request & r) { r.duration = 0, r.use_cot_caption = false; }, {"CFG: 2.00", "CFG=2.00", "[LM-Phase2] N=1"}, {}},
        {"generate, no lyrics", LM_MODE_GENERATE, [](Request & r) { r.lyrics.clear(); },
         {"[LM-Generate] mode=fill lyrics=generate metas=complete", "[LM-Phase1] Prefill", "[LM-Phase2] N=1"}, {}},
        {"generate, codes given", LM_MODE_GENERATE, [](Request & r) { r.audio_codes = "1,2,3"; },
         {"[LM-Generate] audio_codes present, skip LM", "[LM-Generate] User audio_codes present, no code generation"},
         {"[LM-Phase1]", "[LM-Phase2]", "[LM-Debug]"}},
        {"inspire, codes given", LM_MODE_INSPIRE, [](Request & r) { r.audio_codes = "1,2,3"; },
         {"[LM-Generate] mode=inspire lyrics=generate", "[LM-Phase1] Prefill", "[LM-Generate] Inspire mode, no audio code generation"},
         {"[LM-Phase2]", "[LM-Debug]", "skip LM"}},
        {"format", LM_MODE_FORMAT, [](Request &) {},
         {"[LM-Generate] mode=format lyrics=generate", "[LM-Debug] Tokens ->", "[LM-Generate] Format mode, no audio code generation"},
         {"[LM-Phase2]"}},
    };
    // Passing a token dump path is what lets a missing "[LM-Debug]" line mean something: the dump
    // was asked for and the route still did not write it.
    const std::string dump = tm_data_path("planning-route-tokens.csv");
    LmParams p = defaults();
    p.model_path = planning_lm_short_path().c_str();
    for (const Case & c : cases) {
        Request r = base_request(FIX_B.caption, FIX_B.duration);
        c.edit(r);
        std::vector<Request> results(1);
        std::string log;
        ASSERT_EQ(plan({r}, results, c.mode, &log, p, nullptr, nullptr, nullptr, nullptr, dump.c_str()), 0)
            << c.name << "\n" << log;
        for (const char * line : c.present) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line;
        for (const char * line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << c.name << ": " << line;
        // Holds for every route, including the one that skips the model, so a successful call logs
        // its total exactly once.
        EXPECT_EQ(count_of(log, "[Vane-LM] Total "), 1) << c.name;
        // Also covers the cases that send duration 0: the result must carry a usable duration and
        // not the missing one.
        EXPECT_GT(results[0].duration, 0.0f) << c.name;
        EXPECT_LE(results[0].duration, 600.0f) << c.name;
        EXPECT_EQ(results[0].lm_batch_size, 1);
        // Codes supplied by the user come back unchanged, even in inspire mode, where phase 1
        // still rewrites the text fields.
        if (!r.audio_codes.empty()) {
            EXPECT_EQ(results[0].audio_codes, "1,2,3") << c.name;
        }
        if (c.mode == LM_MODE_INSPIRE) {
            EXPECT_TRUE(results[0].use_cot_caption);
        }
    }
}

// Each case breaks one thing and expects three effects: a return value of -1, the line that names
// the cause, and results identical to the sentinels. The cases reach from argument checks before
// loading to a cancel in the middle of generation.
TEST_F(Planning, FailuresLeaveTheResultsUntouched) {
    const std::string small = vocab_model("planning-lm-v160000.gguf", 160000);
    const std::string tiny = vocab_model("planning-lm-v1000.gguf", 1000);
    ASSERT_FALSE(small.empty() || tiny.empty());
    CancelAt at_once, at_two;
    // Lets the first check pass, so phase 2 completes step 0 and is stopped at step 1, when a code
    // already exists that must not leak into the results.
    at_two.at = 1;
    struct Case {
        const char *  name;
        int           n;
        int           mode;
        std::function<void(std::vector<Request> &, LmParams &)> edit;
        CancelAt *    cancel;
        const char *  line;
        // False for requests refused on their arguments alone. Mismatched shapes within a batch
        // are found only after the load, so that case is true.
        bool          loads;  // the model is asked for
    } cases[] = {
        {"cancel in phase 2", 1, LM_MODE_GENERATE, [](std::vector<Request> &, LmParams &) {}, &at_two,
         "[LM-Phase2] Cancelled at step 1", true},
        {"cancel in phase 1", 1, LM_MODE_GENERATE, [](std::vector<Request> & r, LmParams &) { r[0].duration = 0; },
         &at_once, "[LM-Phase1] Cancelled at step 0", true},
        {"phase 2 does not fit", 1, LM_MODE_GENERATE, [](std::vector<Request> &, LmParams & p) { p.max_seq = 256; },
         nullptr, "[LM-Phase2] ERROR: prompt of", true},
        {"phase 1 does not fit", 1, LM_MODE_INSPIRE, [](std::vector<Request> &, LmParams & p) { p.max_seq = 1024; },
         nullptr, "[LM-Phase1] ERROR: prompt of", true},
        {"vocabulary without audio tokens", 1, LM_MODE_GENERATE,
         [&](std::vector<Request> & r, LmParams & p) { p.model_path = small.c_str(), r[0].duration = 0; }, nullptr,
         "[LM-Phase2] ERROR: vocab_size 160000 < 217204", true},
        {"prompt token outside the vocabulary", 1, LM_MODE_INSPIRE,
         [&](std::vector<Request> &, LmParams & p) { p.model_path = tiny.c_str(); }, nullptr,
         "[LM-Phase1] ERROR: prompt token 151644 outside vocab_size 1000", true},
        {"n above max_batch", 3, LM_MODE_GENERATE, [](std::vector<Request> &, LmParams & p) { p.max_batch = 2; },
         nullptr, "[Vane-LM] ERROR: n_req 3 > max_batch 2", false},
        {"empty caption", 2, LM_MODE_GENERATE, [](std::vector<Request> & r, LmParams &) { r[1].caption.clear(); },
         nullptr, "[Vane-LM] ERROR: caption is empty (batch 1)", false},
        {"lyrics in one item only", 2, LM_MODE_GENERATE, [](std::vector<Request> & r, LmParams &) { r[1].lyrics.clear(); },
         nullptr, "[Vane-LM] ERROR: incompatible request shape (batch 1)", true},
        {"unknown mode", 1, 3, [](std::vector<Request> &, LmParams &) {}, nullptr, "[Vane-LM] ERROR: unknown mode 3",
         false},
    };
    for (const Case & c : cases) {
        std::vector<Request> reqs((size_t) c.n, base_request(FIX_B.caption, FIX_B.duration));
        LmParams p = defaults();
        p.model_path = planning_lm_short_path().c_str();
        // Set before edit runs, so a case can override it: three requests against a max_batch of 2
        // depends on this order.
        p.max_batch = c.n;
        c.edit(reqs, p);
        std::vector<Request> results = sentinels(c.n);
        std::string log;
        if (c.cancel) c.cancel->calls = 0;
        Store * store = store_create(STORE_STRICT);
        const int rc = plan(reqs, results, c.mode, &log, p, store, c.cancel ? cancel_at : nullptr, c.cancel);
        store_free(store);
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
        // The duration is missing in this case, so phase 1 would normally run first. Its absence
        // shows that the vocabulary is checked before any time is spent on it.
        if (strstr(c.line, "vocab_size 160000")) {
            EXPECT_EQ(log.find("[LM-Phase1]"), std::string::npos) << "refused first";
        }
        EXPECT_EQ(log.find("[Store] Load LM") != std::string::npos, c.loads) << c.name;
        EXPECT_EQ(log.find("[Vane-LM] Total"), std::string::npos) << c.name;
        for (int i = 0; i < c.n; i++) EXPECT_EQ(json_of(results[i]), json_of(sentinels(1)[0])) << c.name;
    }
}

// Compares the dump files with a prompt built independently here. Two calls on one loaded model
// must write the same logits, which fails if the second prefill continues behind the positions the
// first call left.
TEST_F(Planning, DumpsHoldItemZerosPhase2PromptFromAnEmptySet) {
    const std::string tokens = tm_data_path("planning-dump-tokens.csv");
    const std::string logits = tm_data_path("planning-dump-logits.f32");
    Request r = base_request(FIX_B.caption, 900.0f);  // clamped to 600 before the prompt is built
    LmItem item = lm_item_from_request(r);
    item.duration = 600.0f;
    const std::vector<int32_t> ids = prompt_build_phase2(tok, item, cot_write(item));
    std::string csv;
    for (size_t i = 0; i < ids.size(); i++) csv += (i ? "," : "") + std::to_string(ids[i]);
    csv += "\n";

    // Kept loaded, the second call finds set 0 filled by the first call's phase 2.
    Store * store = store_create(STORE_NEVER);
    std::vector<std::vector<float>> dumps;
    for (int call = 0; call < 2; call++) {
        std::vector<Request> results(1);
        std::string log;
        // Removes the file of the previous call, so that reading it below proves this call wrote
        // one.
        remove(logits.c_str());
        ASSERT_EQ(plan({r}, results, LM_MODE_GENERATE, &log, defaults(), store, nullptr, nullptr, logits.c_str(),
                       tokens.c_str()),
                  0);
        EXPECT_EQ(results[0].duration, 600.0f);
        EXPECT_NE(log.find("[LM-Debug] Tokens -> " + tokens + " (" + std::to_string(ids.size()) + ")"), std::string::npos);
        EXPECT_NE(log.find("[LM-Debug] Logits -> " + logits + " (217204 floats, argmax="), std::string::npos);
        FILE * f = fopen(tokens.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The whole CSV line has to fit. With six digits and a comma per id this holds about 1170
        // tokens; a longer prompt would be cut and fail the comparison.
        char buf[8192];
        const size_t got = fread(buf, 1, sizeof buf, f);
        fclose(f);
        EXPECT_EQ(std::string(buf, got), csv);
        // One element more than expected, so a file that is too long reads as 217205 floats
        // instead of passing unnoticed.
        std::vector<float> v(217204 + 1);
        f = fopen(logits.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fread(v.data(), sizeof(float), v.size(), f), (size_t) 217204);
        fclose(f);
        v.pop_back();
        dumps.push_back(v);
    }
    EXPECT_TRUE(dumps[0] == dumps[1]);
    store_free(store);

    // A path that cannot be opened is skipped; a prefill that fails writes nothing.
    std::vector<Request> results(1);
    std::string log;
    remove(logits.c_str());
    LmParams p = defaults();
    // Far too short for the prompt, so the prefill fails after both dump paths have been handed
    // over.
    p.max_seq = 64;
    EXPECT_EQ(plan({r}, results, LM_MODE_GENERATE, &log, p, nullptr, nullptr, nullptr, logits.c_str(),
                   "/nonexistent-dir/tokens.csv"),
              -1);
    EXPECT_NE(log.find("[LM-Debug] Logits dump skipped"), std::string::npos) << log;
    EXPECT_EQ(log.find("[LM-Debug] Tokens ->"), std::string::npos);
    EXPECT_EQ(fopen(logits.c_str(), "rb"), nullptr);
}

// Loads the model directly, without a store, to read kv_len after each run. Sets 0 and 1 hold the
// prompts, 2 and 3 their unconditional partners. The same model serves every run, so a set that
// was not emptied first would come out too long.
TEST_F(Planning, Phase1SetsGrowByEveryStep) {
    LmModel m{};
    ASSERT_TRUE(lm_model_load(&m, planning_lm_path().c_str(), 4096, 4));
    LmPrompts prompts, uncond;
    for (const Fixture & f : {FIX_A, FIX_B}) {
        const LmItem it = lm_item_from_request(base_request(f.caption, 0.0f));
        prompts.push_back(prompt_build_phase1(tok, it));
        uncond.push_back(prompt_build_phase1_uncond(tok, it, ""));
    }
    const uint32_t seeds[2] = {1, 2};
    for (int max_new : {3, 40}) {
        Phase1Args a;
        a.max_new = max_new;
        a.temperature = 0.0f;
        a.seeds = seeds;
        a.cfg_scale = 2.0f;
        a.uncond = &uncond;
        std::vector<std::string> texts;
        std::string log = stderr_of([&] { EXPECT_EQ(lm_phase1_generate(&m, tok, prompts, a, &texts), 0); });
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_NE(log.find("prompts=independent"), std::string::npos);
        // Steps run = the longest sequence's recorded tokens, at most max_new.
        int steps = 0;
        for (int i = 0; i < 2; i++) {
            char tag[64];
            // The log is the only source here for the number of tokens recorded. atoi reads the
            // digits right behind the tag and stops at the comma or text that follows.
            snprintf(tag, sizeof tag, "[LM-Phase1 Batch%d] seed=%u, ", i, seeds[i]);
            const size_t at = log.find(tag);
            ASSERT_NE(at, std::string::npos);
            steps = std::max(steps, atoi(log.c_str() + at + strlen(tag)));
        }
        steps = std::min(steps, max_new);
        for (int i = 0; i < 2; i++) {
            // Both sequences are expected to grow by the same steps, those of the longer one, even
            // if one of them finished earlier.
            EXPECT_EQ(m.kv_len[i], (int) prompts[i].size() + steps) << "max_new " << max_new;
            EXPECT_EQ(m.kv_len[2 + i], (int) uncond[i].size() + steps) << "max_new " << max_new;
        }
    }
    // Shared prompts are prefilled once; a cancel before the first step leaves the prompts only.
    CancelAt at_once;
    Phase1Args a;
    a.seeds = seeds;
    a.cancel = cancel_at, a.cancel_user = &at_once;
    // The same prompt twice. Prefilling it once must still leave both sets with the full prompt,
    // as the two lengths below check.
    const LmPrompts same = {prompts[0], prompts[0]};
    // A non-empty start value, so that a cancelled run which cleared or resized the output would
    // be noticed.
    std::vector<std::string> texts = {"untouched"};
    std::string log = stderr_of([&] { EXPECT_EQ(lm_phase1_generate(&m, tok, same, a, &texts), -1); });
    EXPECT_NE(log.find("prompts=shared"), std::string::npos);
    EXPECT_NE(log.find("[LM-Phase1] Cancelled at step 0"), std::string::npos);
    EXPECT_EQ(texts, std::vector<std::string>{"untouched"});
    EXPECT_EQ(m.kv_len[0], (int) prompts[0].size());
    EXPECT_EQ(m.kv_len[1], (int) prompts[0].size());
    lm_model_free(&m);
}

TEST(PlanningLimits, TokenLimitAndModeTexts) {
    // The ordinary values fit five steps per second, cut to an integer, plus 100: 60.5 s gives 302
    // + 100 = 402, and -10 s gives -50 + 100 = 50. Huge values are clamped at both ends, and NAN
    // gives the same limit as 0.
    struct { float duration; int32_t limit; } cases[] = {
        {30.0f, 250}, {60.5f, 402}, {0.1f, 100}, {0.0f, 100}, {-10.0f, 50}, {1e30f, 100000000}, {-1e30f, 0}, {NAN, 100},
    };
    for (const auto & c : cases) EXPECT_EQ(lm_phase2_limit(c.duration), c.limit) << c.duration;
    EXPECT_EQ(lm_mode_from_text("generate"), 0);
    EXPECT_EQ(lm_mode_from_text("inspire"), 1);
    EXPECT_EQ(lm_mode_from_text("format"), 2);
    // Mode names are case-sensitive, and an unknown text gives -1, which is none of the valid
    // modes.
    EXPECT_EQ(lm_mode_from_text("Generate"), -1);
    EXPECT_EQ(lm_load(nullptr, nullptr), nullptr);
}


// Puts a sequence that ends on its first token beside one that has to continue. The finished one
// must return empty text while its cache keeps pace with the other, so both sets stay equally far
// along.
TEST_F(Planning, Phase1SequenceEndingAtOnceKeepsBeingForwarded) {
    // On the short model a free first token is the message end; the state
    // machine of the second sequence forces "bpm:" first, so it goes on.
    LmModel m{};
    ASSERT_TRUE(lm_model_load(&m, planning_lm_short_path().c_str(), 4096, 2));
    std::vector<MetaFsm> fsms(2);
    // Initialised but never built, so this state machine leaves the first sequence unconstrained.
    fsm_init(&fsms[0]);
    fsm_init(&fsms[1]);
    fsm_build(&fsms[1], tok, m.config.vocab_size);
    LmPrompts prompts;
    for (const Fixture & f : {FIX_A, FIX_B}) prompts.push_back(prompt_build_phase1(tok, lm_item_from_request(base_request(f.caption, 0.0f))));
    const uint32_t seeds[2] = {1, 2};
    Phase1Args a;
    a.max_new = 50;
    a.temperature = 0.0f;
    a.seeds = seeds;
    a.fsms = &fsms;
    std::vector<std::string> texts;
    stderr_of([&] { EXPECT_EQ(lm_phase1_generate(&m, tok, prompts, a, &texts), 0); });
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "");
    // A search limited to position 0 is a prefix test: the forced text has to come first, not
    // merely appear somewhere.
    EXPECT_EQ(texts[1].rfind("bpm:", 0), 0u) << texts[1];
    // The finished sequence is forwarded on every step with a real token.
    const int steps = m.kv_len[1] - (int) prompts[1].size();
    // Without this the next comparison could pass with both sets standing still at their prompts.
    EXPECT_GT(steps, 0);
    EXPECT_EQ(m.kv_len[0] - (int) prompts[0].size(), steps);
    lm_model_free(&m);
}
