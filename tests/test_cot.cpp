/*
 * Checks the text form of a song's metadata in both directions: cot_write turns an LmItem into
 * "key: value" lines, and cot_parse reads such lines, and the lyrics after the closing think tag,
 * back into an item. Merging combines a batch of model answers with the requested items, where
 * values the request already has win, except for caption and lyrics when the caller asks for the
 * model's own. The tests are mostly tables whose rows hold an input and the exact result, so a
 * change of format must be made in the writing, parsing and merging tables together. A last test
 * covers the copy between a Request and an item.
 */
#include "lm/cot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Lyrics are not a parameter: the item keeps its default there, and tests that need lyrics set
// them afterwards.
static LmItem make_item(int32_t bpm, const char * caption, float duration, const char * keyscale, const char * language = "",
                        const char * timesignature = "") {
    LmItem item;
    item.bpm = bpm;
    item.caption = caption;
    item.duration = duration;
    item.keyscale = keyscale;
    item.language = language;
    item.timesignature = timesignature;
    return item;
}

TEST(Cot, WriteBlock) {
    struct Case {
        const char * name;
        LmItem item;
        std::string text;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // A number that is zero, negative or not finite, and a string that is empty, has its line left
    // out, so an item with nothing known gives an empty text. Durations lose their fraction: 61.9
    // is written as 61, and 0.5 still gets a line, as 0, because it is above zero. The 3e9 row
    // needs more than a 32-bit integer on the way to text.
    const Case cases[] = {
        {"example", make_item(120, "A calm piano piece", 61.9f, "C major"),
         "bpm: 120\ncaption: A calm piano piece\nduration: 61\nkeyscale: C major\n"},
        {"all fields", make_item(90, "x", 30.0f, "A minor", "unknown", "4"),
         "bpm: 90\ncaption: x\nduration: 30\nkeyscale: A minor\nlanguage: unknown\ntimesignature: 4\n"},
        {"nothing known", make_item(0, "", 0.0f, ""), ""},
        {"negative values unset", make_item(-5, "", -1.0f, ""), ""},
        {"double space is an empty word", make_item(0, "a  b", 0.0f, ""), "caption: a  b\n"},
        {"infinite duration is not written", make_item(0, "", inf, ""), ""},
        {"NaN duration is not written", make_item(0, "", std::nanf(""), ""), ""},
        {"duration beyond int32", make_item(0, "", 3e9f, ""), "duration: 3000000000\n"},
        {"duration below one second", make_item(0, "", 0.5f, ""), "duration: 0\n"},
    };
    for (const Case & c : cases) EXPECT_EQ(cot_write(c.item), c.text) << c.name;
}

TEST(Cot, CaptionWrapsPastColumn80) {
    std::string caption;
    // Builds 30 words of five letters joined by single spaces, so each further word takes exactly
    // six columns.
    for (int i = 0; i < 30; i++) caption += (i ? " " : "") + std::string("abcde");
    std::string text = cot_write_caption("caption", caption);
    // "caption:" is 8 wide and each word adds 6: the 13th word starts at
    // column 80 and stays; the 14th opens an indented line.
    std::string line1 = "caption:", line2 = "\n ", line3 = "\n ";
    // Twelve words end at 8 + 12 * 6 = 80, so the thirteenth still fits the rule and the line
    // grows to 86 columns. The continuation lines begin with an extra space, and there the
    // fourteenth word starts before column 80 and the fifteenth after it. That splits the 30 words
    // into 13, 14 and 3.
    for (int i = 0; i < 13; i++) line1 += " abcde";
    for (int i = 0; i < 14; i++) line2 += " abcde";
    for (int i = 0; i < 3; i++) line3 += " abcde";
    EXPECT_EQ(text, line1 + line2 + line3 + "\n");
}

TEST(Cot, GetField) {
    // One text holds a value without a space after the colon, a quoted value followed by a blank
    // and a carriage return, a key without a value, and a key that is the tail of a longer word.
    const std::string text = "bpm:120\nkeyscale: 'C major' \r\nlanguage:\nx_caption: y\n";
    EXPECT_EQ(cot_get_field(text, "bpm"), "120");
    EXPECT_EQ(cot_get_field(text, "keyscale"), "C major");
    // An empty value must end at its own line break; reading on would return the x_caption line
    // that follows.
    EXPECT_EQ(cot_get_field(text, "language"), "");
    EXPECT_EQ(cot_get_field(text, "caption"), "y");  // found anywhere, not only at a line start
    // A missing key gives the same empty string as a key without a value, so callers cannot tell
    // the two apart by the result.
    EXPECT_EQ(cot_get_field(text, "duration"), "");
    // The last line needs no line break to be read.
    EXPECT_EQ(cot_get_field("duration: 30", "duration"), "30");
}

TEST(Cot, Parse) {
    struct Case {
        const char * name;
        std::string text;
        bool result;
        LmItem item;
    };
    // The expected result is true in exactly the rows where a bpm or a duration was read; a
    // caption or key alone gives false, yet the fields found are still stored. Caption lines are
    // joined with single spaces until a duration or keyscale line ends them, so without either the
    // language line is taken into the caption as well as parsed. Numbers beyond the range stop at
    // the largest int32 or float, while inf and nan count as no number.
    const Case cases[] = {
        {"machine form", "bpm:120\nduration:180", true, make_item(120, "", 180.0f, "")},
        {"written form round trip", "<think>\n" + cot_write(make_item(88, "warm analog synth pads", 45.0f, "D minor", "en", "4")) + "</think>",
         true, make_item(88, "warm analog synth pads", 45.0f, "D minor", "en", "4")},
        {"empty caption line leaves caption", "caption:\n  indented words\nduration: 20", true, make_item(0, "", 20.0f, "")},
        {"caption runs to language when no duration or keyscale",
         "caption: a b\n  c\nlanguage: en\ntimesignature: 3", false,
         make_item(0, "a b c language: en timesignature: 3", 0.0f, "", "en", "3")},
        {"caption stops at keyscale", "caption: one\n  two\r\n\nkeyscale: E major", false, make_item(0, "one two", 0.0f, "E major")},
        {"only the end tag", "bpm: 70\n</think>\n\nla la la\n", true, make_item(70, "", 0.0f, "")},
        {"bpm without digits", "bpm: fast", false, make_item(0, "", 0.0f, "")},
        {"bpm beyond int32 saturates", "bpm: 99999999999999999999", true, make_item(2147483647, "", 0.0f, "")},
        {"infinite duration is no number", "duration: inf", false, make_item(0, "", 0.0f, "")},
        {"NaN duration is no number", "duration: nan", false, make_item(0, "", 0.0f, "")},
        {"huge duration saturates", "duration: 1e300", true, make_item(0, "", std::numeric_limits<float>::max(), "")},
    };
    for (const Case & c : cases) {
        // Each row starts from a fresh item, so the zeros and empty strings expected for absent
        // fields also pin the defaults of LmItem.
        LmItem item;
        EXPECT_EQ(cot_parse(c.text, &item), c.result) << c.name;
        EXPECT_EQ(item.bpm, c.item.bpm) << c.name;
        EXPECT_EQ(item.duration, c.item.duration) << c.name;
        EXPECT_EQ(item.caption, c.item.caption) << c.name;
        EXPECT_EQ(item.keyscale, c.item.keyscale) << c.name;
        EXPECT_EQ(item.language, c.item.language) << c.name;
        EXPECT_EQ(item.timesignature, c.item.timesignature) << c.name;
    }
}

TEST(Cot, ParseLyrics) {
    struct Case {
        const char * name;
        std::string text;
        std::string lyrics;
    };
    // Puts 70 characters between the end tag and the heading. A "# Lyric" line is dropped when it
    // opens the rest of the answer, but at this distance it is kept as part of the lyrics.
    const std::string far(70, 'x');
    // Lyrics are what follows the closing tag, with white space trimmed from both ends. The
    // closing tag alone decides: text without it gives no lyrics, and an opening tag further on is
    // ordinary text.
    const Case cases[] = {
        {"heading dropped", "<think>bpm: 1</think>\n\n# Lyric\n[Verse]\nla la\n\n", "[Verse]\nla la"},
        {"heading far away stays", "<think></think>" + far + "\n# Lyric\nla", far + "\n# Lyric\nla"},
        {"no rest", "<think>bpm: 1</think>", ""},
        {"blank rest", "<think>bpm: 1</think> \n\t\r\n", ""},
        {"no tags: no lyrics", "bpm: 1\nla la", ""},
        {"end tag before open tag", "x</think>lyric<think>", "lyric<think>"},
    };
    for (const Case & c : cases) {
        LmItem item;
        item.lyrics = "";
        cot_parse(c.text, &item);
        EXPECT_EQ(item.lyrics, c.lyrics) << c.name;
    }
    // Starts with lyrics already present, which the table above cannot show: an answer with
    // nothing but blanks after the tag leaves them as they were instead of clearing them.
    LmItem keep;
    keep.lyrics = "old";
    cot_parse("<think></think>   ", &keep);
    EXPECT_EQ(keep.lyrics, "old");
}

TEST(Cot, MergeBatch) {
    // The three requests cover the cases of merging: mostly unset, fully set with a duration that
    // is too long, and a NaN duration that meets an answer without any fields.
    std::vector<LmItem> in = {
        make_item(0, "user caption", 0.0f, "", "unknown"),
        make_item(100, "keep", 900.0f, "F major", "de", "3"),
        make_item(0, "c", std::nanf(""), ""),
    };
    in[0].lyrics = "user lyrics";
    std::vector<std::string> texts = {
        "<think>bpm: 128\ncaption: model caption\nduration: 95.5\nkeyscale: A minor\nlanguage: en\ntimesignature: 4\n</think>\n# Lyric\nsung",
        "<think>bpm: 60\nduration: 30\nkeyscale: B major\nlanguage: fr\ntimesignature: 6\n</think>",
        "nothing useful",
    };
    // Entry i of the answers, the items and the seeds belong together; the log line checked below
    // shows batch 0 with seed 7.
    const uint32_t seeds[3] = {7, 8, 9};

    std::vector<LmItem> out;
    testing::internal::CaptureStderr();
    // With both flags false the answer's caption and lyrics are ignored, even though batch 0
    // supplies both.
    cot_merge_batch(texts, in, out, seeds, "LM-Phase1", false, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[LM-Phase1 Batch0] seed=7:\n" + texts[0] + "\n"), std::string::npos);
    EXPECT_NE(log.find("WARNING: batch 2 CoT parse incomplete\n"), std::string::npos);
    EXPECT_EQ(log.find("WARNING: batch 0"), std::string::npos);
    ASSERT_EQ(out.size(), 3u);
    // Only what the request lacks is taken; "unknown" counts as lacking.
    EXPECT_EQ(out[0].bpm, 128);
    EXPECT_EQ(out[0].duration, 95.5f);
    EXPECT_EQ(out[0].keyscale, "A minor");
    EXPECT_EQ(out[0].language, "en");
    EXPECT_EQ(out[0].timesignature, "4");
    EXPECT_EQ(out[0].caption, "user caption");
    EXPECT_EQ(out[0].lyrics, "user lyrics");
    EXPECT_EQ(out[1].bpm, 100);
    EXPECT_EQ(out[1].duration, 600.0f);  // 900 clamps
    EXPECT_EQ(out[1].keyscale, "F major");
    EXPECT_EQ(out[1].language, "de");
    EXPECT_EQ(out[1].timesignature, "3");
    EXPECT_EQ(out[2].duration, 120.0f);  // NaN counts as unset

    // Taking caption and lyrics, in place.
    testing::internal::CaptureStderr();
    // The same vector is passed as input and output, so each item must be read before it is
    // overwritten. With both flags true the model's caption and lyrics replace the user's wherever
    // the answer has them.
    cot_merge_batch(texts, in, in, seeds, "T", true, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(in[0].caption, "model caption");
    EXPECT_EQ(in[0].lyrics, "sung");
    EXPECT_EQ(in[1].caption, "keep");  // no caption in its answer
    EXPECT_EQ(in[2].caption, "c");

    // Unset duration and no answer: 120.
    std::vector<LmItem> one = {LmItem()};
    testing::internal::CaptureStderr();
    cot_merge_batch({"<think></think>"}, one, one, seeds, "T", true, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(one[0].duration, 120.0f);
}

TEST(Cot, ItemFromAndToRequest) {
    Request r;
    // The defaults must come first, since setting them later would overwrite the fields the test
    // fills in.
    request_defaults(r);
    r.caption = "cap";
    r.lyrics = "lyr";
    r.bpm = 99;
    r.duration = 12.5f;
    r.keyscale = "C major";
    r.timesignature = "4";
    r.vocal_language = "ko";
    LmItem item = lm_item_from_request(r);
    EXPECT_EQ(item.language, "ko");
    EXPECT_EQ(item.duration, 12.5f);
    item.caption = "new";
    item.language = "ja";
    Request back = r;
    // The item has no seed, so this value must survive the copy back: lm_item_to_request may touch
    // only the fields that an item carries.
    back.seed = 5;
    lm_item_to_request(item, back);
    EXPECT_EQ(back.caption, "new");
    EXPECT_EQ(back.vocal_language, "ja");
    EXPECT_EQ(back.bpm, 99);
    EXPECT_EQ(back.seed, 5);
}
