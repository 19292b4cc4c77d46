/*
 * Drives the constrained-generation state machine the way a sampler would: mask a row of logits,
 * pick an id that survived, advance. The machine walks through lines of the form key, colon,
 * value, newline, starting with bpm and ending in a think-end token, after which it constrains
 * nothing. Key states force their text, value states follow prefix trees or a forced queue, and
 * the caption is free text that can jump to a later key. fsm_init and fsm_build come before any
 * constraint applies, and values are forced before their state is reached.
 */
#include "lm/fsm.h"
#include "tokenizer_fixture.h"

#include <gtest/gtest.h>

static const int32_t V = 217300;  // room for every audio id
// The value the mask writes over a forbidden logit; the tests compare with it exactly.
static const float OFF = -1e9f;
static const int32_t TAIL = 8;    // entries past vocab_size that must stay untouched

namespace {
// A machine built over a small fixture tokenizer in which single characters have their own ids.
// Extra merges can be passed in to create joined tokens.
struct Tiny {
    BpeTokenizer tok;
    MetaFsm fsm;
    explicit Tiny(int32_t vocab_size = V, const std::vector<std::string> & merges = {}) {
        tokfix_tiny(&tok, merges);
        fsm_init(&fsm);
        testing::internal::CaptureStderr();
        fsm_build(&fsm, &tok, vocab_size);
        testing::internal::GetCapturedStderr();
    }
    // The vocabulary is keyed by the printable form of each byte, so the byte is mapped first. The
    // cast keeps bytes above 127 from becoming a negative index.
    int32_t id(char c) const { return tok.vocab.at(tok.byte_to_unicode[(unsigned char)c]); }
    std::vector<int32_t> ids(const std::string & s) const { return bpe_encode(&tok, s, false); }
};

// One logit row after masking. Entries start at 0.5, so a surviving id still reads 0.5 and a
// forbidden one reads OFF, while TAIL extra entries reveal writes past the given size.
struct Row {
    std::vector<float> v;
    Row(MetaFsm & fsm, int32_t size) : v((size_t)size + TAIL, 0.5f) { fsm_mask(&fsm, v.data()); }
    std::vector<int32_t> allowed(int32_t size) const {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < size; i++)
            if (v[(size_t)i] != OFF) out.push_back(i);
        return out;
    }
    bool tail_untouched(int32_t size) const {
        for (int32_t i = size; i < size + TAIL; i++)
            if (v[(size_t)i] != 0.5f) return false;
        return true;
    }
};
}  // namespace

// Mask, check that each id survives, advance: one generation step per id.
static void feed(MetaFsm & fsm, const std::vector<int32_t> & ids, int32_t size = V) {
    // A failed ASSERT leaves only this helper, not the calling test, so the state checks after a
    // feed still run and show where the machine stopped.
    for (int32_t id : ids) {
        Row row(fsm, size);
        ASSERT_NE(row.v[(size_t)id], OFF) << "id " << id << " forbidden in state " << fsm.state;
        ASSERT_TRUE(row.tail_untouched(size));
        fsm_advance(&fsm, id);
    }
}

static std::vector<int32_t> allowed(MetaFsm & fsm, int32_t size = V) { return Row(fsm, size).allowed(size); }

TEST(Fsm, BuildTreesAndFirstStep) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, {});
    MetaFsm fsm;
    fsm_init(&fsm);
    EXPECT_EQ(fsm.state, FSM_OFF);
    std::vector<float> row(16, 1.0f);
    fsm_mask(&fsm, row.data());  // not built: no constraint
    EXPECT_EQ(row, std::vector<float>(16, 1.0f));

    // Just the first 42 characters of the log are compared, up to "key=", so the counts behind it
    // stay open.
    testing::internal::CaptureStderr();
    fsm_build(&fsm, &tok, V);
    // Digits are single tokens: bpm 1 + 9 + 70 + 20 + 201 prefixes, duration
    // 1 + 9 + 90 + 501, time signature the root and the four digits.
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 42), "[FSM] Prefix trees: bpm=301, dur=601, key=");
    // A tree has one entry per distinct prefix, the empty one included. Two-digit bpm prefixes are
    // the values 30 to 99 (70) plus 10 to 29 (20), which only lead on to three-digit values.
    EXPECT_EQ(fsm.value_trees[0].size(), 301u);
    EXPECT_EQ(fsm.value_trees[1].size(), 601u);
    EXPECT_EQ(fsm.value_trees[4].size(), 5u);
    EXPECT_EQ(fsm.state, FSM_BPM_KEY);
    EXPECT_TRUE(fsm.enabled);
    EXPECT_EQ(fsm.newline_id, 10);

    Tiny t;
    // Inside a key there is no choice: the next character of "bpm:" is the single id left.
    EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{t.id('b')});
    feed(t.fsm, t.ids("bpm:"));
    EXPECT_EQ(t.fsm.state, FSM_BPM_VALUE);
}

TEST(Fsm, BpmTreePrefixes) {
    Tiny t;
    feed(t.fsm, t.ids("bpm:"));
    std::vector<int32_t> first = allowed(t.fsm);
    EXPECT_EQ(first.size(), 9u);  // 1..9
    feed(t.fsm, t.ids("3"));
    std::vector<int32_t> after3 = allowed(t.fsm);
    // 3 alone is below the smallest bpm, so newline is not offered yet, while 30 to 39 allow every
    // digit. The comparison relies on allowed() listing ids in ascending order.
    EXPECT_EQ(after3, t.ids("0123456789"));
    feed(t.fsm, t.ids("0"));
    std::vector<int32_t> after30 = allowed(t.fsm);
    // 30 is a complete value and also the start of 300, so both ending and going on are possible.
    EXPECT_EQ(after30, (std::vector<int32_t>{t.id('\n'), t.id('0')}));
    feed(t.fsm, t.ids("0"));
    EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{t.id('\n')});  // 300 ends; no entry beyond
    feed(t.fsm, t.ids("\n"));
    EXPECT_EQ(t.fsm.state, FSM_CAPTION_KEY);
}

TEST(Fsm, ForcedValues) {
    for (bool skip : {false, true}) {
        Tiny t;
        t.fsm.skip_caption = skip;
        // Forcing comes before the key is fed, because the queue has to be ready when the value
        // state is entered.
        fsm_force(&t.fsm, &t.tok, FSM_BPM_VALUE, "120");
        feed(t.fsm, t.ids("bpm:"));
        for (char c : std::string("120\n")) {
            EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{t.id(c)});
            fsm_advance(&t.fsm, t.id('7'));  // whatever was sampled, the queue moves on
        }
        // The newline is part of the forced text, so the state changes only after the fourth
        // advance. With skip_caption the caption line is passed over.
        EXPECT_EQ(t.fsm.state, skip ? FSM_DURATION_KEY : FSM_CAPTION_KEY);
    }

    // A value outside the built list is forced exactly; so is every field of an item.
    Tiny t;
    LmItem item;
    item.bpm = 96;
    // The fraction is dropped, not rounded: 61.9 is forced as 61.
    item.duration = 61.9f;
    item.keyscale = "H major";
    item.language = "unknown";
    item.timesignature = "7";
    t.fsm.skip_caption = true;
    fsm_force_item(&t.fsm, &t.tok, item);
    EXPECT_EQ(t.fsm.forced_values[3], "");  // "unknown" is not forced
    // The caption key is absent because skip_caption is set, and the script stops at the language
    // value, which was left free.
    std::vector<int32_t> script = t.ids("bpm:96\nduration:61\nkeyscale:H major\nlanguage:");
    feed(t.fsm, script);
    EXPECT_EQ(t.fsm.state, FSM_LANGUAGE_VALUE);
    EXPECT_EQ(allowed(t.fsm).size(), 21u);  // first letters of the 51 codes
    feed(t.fsm, t.ids("yue\ntimesignature:7\n"));
    EXPECT_EQ(t.fsm.state, FSM_THINK_END);

    // Other state numbers are ignored.
    Tiny u;
    // A whole-tree copy shows that an ignored call changes neither the allowed values nor the
    // forced strings.
    const FsmTree before = u.fsm.value_trees[0];
    for (int32_t s : {0, 2, 3, 12, 13, 14, -1, 99}) fsm_force(&u.fsm, &u.tok, s, "55");
    EXPECT_EQ(u.fsm.value_trees[0], before);
    for (const std::string & v : u.fsm.forced_values) EXPECT_EQ(v, "");
}

TEST(Fsm, NonFiniteDurationIsNotForced) {
    Tiny t;
    LmItem item;
    // Infinity and NaN have no integer text, so the duration tree must keep its 601 entries after
    // both calls.
    item.duration = std::numeric_limits<float>::infinity();
    fsm_force_item(&t.fsm, &t.tok, item);
    item.duration = std::numeric_limits<float>::quiet_NaN();
    fsm_force_item(&t.fsm, &t.tok, item);
    EXPECT_EQ(t.fsm.forced_values[1], "");
    EXPECT_EQ(t.fsm.value_trees[1].size(), 601u);
    // 3e9 is exactly representable as a float, so the expected digits involve no rounding.
    item.duration = 3e9f;  // beyond int32, still written exactly
    fsm_force_item(&t.fsm, &t.tok, item);
    EXPECT_EQ(t.fsm.forced_values[1], "3000000000");
}

TEST(Fsm, CaptionLinesAndKeyJumps) {
    // Each text is fed after "caption:". The flag tells whether the machine is still gathering a
    // possible key when the text ends.
    struct Case {
        const char * name;
        std::string caption_text;
        MetaFsmState state;
        bool collecting;
    };
    const Case cases[] = {
        {"key at a line start jumps", " calm piano\nduration:", FSM_DURATION_VALUE, false},
        {"key may skip fields", " calm\ntimesignature :", FSM_TIMESIG_VALUE, false},
        {"blank-led line continues", " calm\n  more words\n", FSM_CAPTION_TEXT, false},
        {"blank-led key is a continuation", " calm\n duration:", FSM_CAPTION_TEXT, false},
        {"unknown key keeps collecting", " calm\nmood: dark\nduration:", FSM_CAPTION_TEXT, true},
        {"bpm is no jump target", " calm\nbpm:", FSM_CAPTION_TEXT, true},
    };
    // In the "mood" case the gathered text no longer matches a key, so even the later line
    // "duration:" does not jump. A leading blank likewise keeps "duration:" part of the caption.
    for (const Case & c : cases) {
        Tiny t;
        feed(t.fsm, t.ids("bpm:120\ncaption:"));
        ASSERT_EQ(t.fsm.state, FSM_CAPTION_TEXT);
        feed(t.fsm, t.ids(c.caption_text));
        EXPECT_EQ(t.fsm.state, c.state) << c.name;
        EXPECT_EQ(t.fsm.collecting_key, c.collecting) << c.name;
    }
}

TEST(Fsm, CaptionForbidsAudioInsideVocabularyOnly) {
    // One size reaches past the audio ids and one ends inside them, so the forbidden range has to
    // be clipped to the row.
    for (int32_t size : {V, 160000}) {
        Tiny t(size);
        feed(t.fsm, t.ids("bpm:120\ncaption:"), size);
        Row row(t.fsm, size);
        EXPECT_EQ(row.v[151668], 0.5f);
        EXPECT_EQ(row.v[151669], OFF);
        // The last forbidden id is 217203 for the large row and 159999 for the small one.
        EXPECT_EQ(row.v[(size_t)std::min(size, 217204) - 1], OFF);
        if (size > 217204) {
            EXPECT_EQ(row.v[217204], 0.5f);
        }
        EXPECT_TRUE(row.tail_untouched(size));
        // Allowed are the 151669 ids below the range plus those above it: 217300 - 217204 = 96 for
        // the large row, none for the small one.
        EXPECT_EQ(row.allowed(size).size(), (size_t)(151669 + std::max(0, size - 217204)));
    }
}

TEST(Fsm, ThinkEndThenDone) {
    Tiny t;
    // The caption jumps straight to keyscale, leaving duration unwritten.
    feed(t.fsm, t.ids("bpm:120\ncaption: calm\nkeyscale:"));
    EXPECT_EQ(t.fsm.state, FSM_KEYSCALE_VALUE);
    // The escaped bytes are the UTF-8 flat sign, fed through the tree like other characters of the
    // key name.
    feed(t.fsm, t.ids("G\xE2\x99\xAD minor\nlanguage:zh\ntimesignature:6\n"));
    EXPECT_EQ(t.fsm.state, FSM_THINK_END);
    EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{151668});
    // Leaving this state does not depend on the sampled id: 42 was forbidden and still leads to
    // FSM_DONE.
    fsm_advance(&t.fsm, 42);
    EXPECT_EQ(t.fsm.state, FSM_DONE);
    // A finished machine must leave the entire row as it was, tail included.
    std::vector<float> row((size_t)V + TAIL, 0.25f);
    fsm_mask(&t.fsm, row.data());
    EXPECT_EQ(row, std::vector<float>((size_t)V + TAIL, 0.25f));
}

TEST(Fsm, MissingTreeEntryAllowsOnlyNewline) {
    Tiny t;
    feed(t.fsm, t.ids("bpm:"));
    fsm_advance(&t.fsm, t.id('x'));  // sampled without the mask: no tree entry now
    EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{t.id('\n')});
    // A copy is deep: advancing it leaves the original alone.
    MetaFsm copy = t.fsm;
    // Newline ends the value even though the prefix before it was not in the tree.
    fsm_advance(&copy, t.id('\n'));
    EXPECT_EQ(copy.state, FSM_CAPTION_KEY);
    EXPECT_EQ(t.fsm.state, FSM_BPM_VALUE);
    // Reset returns to the first key and drops the collected prefix, so the same build can serve
    // another run.
    fsm_reset(&copy);
    EXPECT_EQ(copy.state, FSM_BPM_KEY);
    EXPECT_TRUE(copy.prefix.empty());
}

TEST(Fsm, ValueTokensWhenAMergeJoinsTheColon) {
    // ":C" and ":e" become single tokens after a key, so the key's own ids are
    // no prefix of the line's ids and the value is encoded alone.
    Tiny t(V, {": C", ": e"});
    // "keyscale" takes ids 0 to 7, so index 8 is where the joined token has to be for this test to
    // mean anything.
    ASSERT_EQ(t.ids("keyscale:C major\n")[8], t.tok.vocab.at(":C"));
    EXPECT_EQ(fsm_value_tokens(&t.tok, "keyscale:C major\n", "keyscale:"), t.ids("C major\n"));
    EXPECT_EQ(fsm_value_tokens(&t.tok, "language:en\n", "language:"), t.ids("en\n"));
    // No merge joins the colon with D, so this line takes the ordinary route and must give the
    // same kind of result.
    EXPECT_EQ(fsm_value_tokens(&t.tok, "keyscale:D major\n", "keyscale:"), t.ids("D major\n"));
    // With nothing after the key there are no value tokens.
    EXPECT_EQ(fsm_value_tokens(&t.tok, "bpm:", "bpm:"), std::vector<int32_t>{});

    // The machine forces "keyscale:" token by token, then takes the value so encoded.
    feed(t.fsm, t.ids("bpm:120\ncaption: calm\nkeyscale:"));
    ASSERT_EQ(t.fsm.state, FSM_KEYSCALE_VALUE);
    feed(t.fsm, t.ids("C major\n"));
    feed(t.fsm, t.ids("language:"));
    ASSERT_EQ(t.fsm.state, FSM_LANGUAGE_VALUE);
    EXPECT_EQ(allowed(t.fsm).size(), 21u);  // "e" of el, en, es among the first letters
    feed(t.fsm, t.ids("en\n"));
    EXPECT_EQ(t.fsm.state, FSM_TIMESIG_KEY);
}

TEST(Fsm, NoNewlineTokenLeavesUnlistedPrefixesFree) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, {});
    // Without this entry the machine cannot find a token that ends a value.
    tok.vocab.erase(tok.byte_to_unicode[(unsigned char)'\n']);
    bpe_finish(&tok);
    MetaFsm fsm;
    fsm_init(&fsm);
    testing::internal::CaptureStderr();  // unknown-token warnings for every "\n"
    fsm_build(&fsm, &tok, V);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fsm.newline_id, -1);
    const auto id = [&](char c) { return tok.vocab.at(tok.byte_to_unicode[(unsigned char)c]); };
    // The ids are looked up one by one, since text with a newline cannot be encoded normally here.
    feed(fsm, {id('b'), id('p'), id('m'), id(':'), id('3'), id('0')});
    EXPECT_EQ(allowed(fsm), std::vector<int32_t>{id('0')});  // 300 is the only longer value
    fsm_advance(&fsm, id('1'));  // "301": no tree entry, and no newline to fall back on
    Row row(fsm, V);
    // Forbidding everything would leave the sampler no id at all, so the mask steps aside and the
    // state stays where it is.
    EXPECT_EQ(row.allowed(V).size(), (size_t)V);
    EXPECT_TRUE(row.tail_untouched(V));
    EXPECT_EQ(fsm.state, FSM_BPM_VALUE);
}

TEST(Fsm, WithoutTokenizerForcedValuesAreSkipped) {
    Tiny t;
    fsm_force(&t.fsm, &t.tok, FSM_BPM_VALUE, "120");
    // Cleared after forcing, so the tree was already replaced while the queue, which needs the
    // tokenizer to encode the value, cannot be filled.
    t.fsm.tokenizer = nullptr;
    EXPECT_EQ(fsm_token_text(&t.fsm, t.id('a')), "");
    feed(t.fsm, t.ids("bpm:"));
    // The forced tree still holds 120 alone, but nothing is queued: a sampled
    // id goes into the prefix instead of moving a queue on.
    EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{t.id('1')});
    EXPECT_TRUE(t.fsm.forced_queue.empty());
    fsm_advance(&t.fsm, t.id('7'));
    EXPECT_EQ(t.fsm.prefix, std::vector<int32_t>{t.id('7')});
    // 7 does not start 120, so the prefix has no entry and the remembered newline id is the way
    // out.
    EXPECT_EQ(allowed(t.fsm), std::vector<int32_t>{t.id('\n')});
    fsm_advance(&t.fsm, t.id('\n'));
    EXPECT_EQ(t.fsm.state, FSM_CAPTION_KEY);
}

TEST(Fsm, RealVocabularyScriptedBlock) {
    std::string path = tokfix_qwen3_gguf(tokfix_ref_dir());
    if (path.empty()) GTEST_SKIP() << "reference tokenizer package missing: run scripts/setup-deps --test-tools";
    BpeTokenizer tok;
    ASSERT_TRUE(bpe_load(&tok, path.c_str()));
    MetaFsm base;
    fsm_init(&base);
    fsm_build(&base, &tok, V);
    EXPECT_EQ(base.value_trees[0].size(), 301u);
    EXPECT_EQ(base.value_trees[1].size(), 601u);
    EXPECT_EQ(base.value_trees[4].size(), 5u);

    // The "model" writes this block; each piece is encoded as it would sample it.
    const char * pieces[] = {"bpm:", "120\n", "caption:", " A calm piano piece\n", "duration", ":", "61\n",
                             "keyscale:", "C# minor\n", "language:", "ja\n", "timesignature:", "3\n"};
    // Work goes on in a copy so that the trees of base stay available for the count at the end.
    MetaFsm fsm = base;
    std::vector<int32_t> written;
    // Pieces are encoded apart because joined text could merge across their borders. "duration"
    // and ":" are separate on purpose: the key has to be recognised across tokens.
    for (const char * p : pieces) {
        std::vector<int32_t> ids = bpe_encode(&tok, p, false);
        feed(fsm, ids);
        written.insert(written.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(fsm.state, FSM_THINK_END);
    feed(fsm, {151668});
    written.push_back(151668);
    EXPECT_EQ(fsm.state, FSM_DONE);
    // The decoded ids must give back the block and its closing tag, which cot_parse then splits
    // into the same field values.
    std::string text = lm_ids_to_text(&tok, written);
    EXPECT_EQ(text, "bpm:120\ncaption: A calm piano piece\nduration:61\nkeyscale:C# minor\nlanguage:ja\ntimesignature:3\n</think>");
    LmItem item;
    EXPECT_TRUE(cot_parse(text, &item));
    EXPECT_EQ(item.bpm, 120);
    EXPECT_EQ(item.duration, 61.0f);
    EXPECT_EQ(item.caption, "A calm piano piece");
    EXPECT_EQ(item.keyscale, "C# minor");
    EXPECT_EQ(item.language, "ja");
    EXPECT_EQ(item.timesignature, "3");

    // Every keyscale of the list can be written under the constraint.
    int n = 0;
    // A prefix that allows newline is a complete value, so counting newlines over the tree counts
    // the keyscales that can be finished.
    for (const auto & kv : base.value_trees[2]) n += (int)std::count(kv.second.begin(), kv.second.end(), base.newline_id);
    EXPECT_EQ(n, 70);
}
