/*
 * Checks the prompt builders, the decoding of ids back to text and the printing of codes against
 * expectations written out by hand. An expected prompt is a list of raw ids and text pieces that
 * frame() wraps in the chat layout and segments() turns into ids, to be compared with the
 * builder's output. Most tests use a tiny tokenizer whose merges cross the piece boundaries, so a
 * builder that encodes two pieces as one text gives different ids. The round trip needs the real
 * vocabulary and is skipped without it. Each test sets up its own tokenizer, so edits to its
 * tables stay local.
 */
#include "lm/prompt.h"
#include "tokenizer_fixture.h"

#include <gtest/gtest.h>

// Merges across every segment boundary of the frame: a builder that glued
// two segments into one text would produce these merged tokens instead.
static const std::vector<std::string> BOUNDARY_MERGES = {
    "Ċ Ċ", "ĊĊ Ċ", "ĊĊ ĊĊ", "r Ċ", ": Ċ", "t Ċ", "Ċ b", "e Ċ", "Ċ #",
};

namespace {
// One piece of an expected prompt. For a raw piece the text is ignored, and any id from 0 up
// counts as raw.
struct Seg {
    int32_t id;          // raw id, or -1 for a text segment
    std::string text;
};
}  // namespace

static Seg raw(int32_t id) { return {id, ""}; }
static Seg txt(const std::string & s) { return {-1, s}; }

// Encodes each text piece by its own call, so that no merge can span two pieces; this is the token
// split the builders are held to.
static std::vector<int32_t> segments(const BpeTokenizer * tok, const std::vector<Seg> & segs) {
    std::vector<int32_t> ids;
    for (const Seg & s : segs) {
        if (s.id >= 0) {
            ids.push_back(s.id);
        } else {
            std::vector<int32_t> part = bpe_encode(tok, s.text, false);
            ids.insert(ids.end(), part.begin(), part.end());
        }
    }
    return ids;
}

// The user pieces must bring their own role line, such as "user\n". The assistant turn is opened
// but not closed with 151645, and the tail follows it directly: phase 2 uses it to prefill the
// text between 151667 and 151668.
static std::vector<Seg> frame(const std::string & system, const std::vector<Seg> & user, const std::vector<Seg> & tail) {
    std::vector<Seg> segs = {raw(151644), txt(system), raw(151645), txt("\n"), raw(151644)};
    segs.insert(segs.end(), user.begin(), user.end());
    for (const Seg & s : {raw(151645), txt("\n"), raw(151644), txt("assistant\n")}) segs.push_back(s);
    segs.insert(segs.end(), tail.begin(), tail.end());
    return segs;
}

// The system text shared by the phase 1 and phase 2 cases, conditional and unconditional alike.
static const std::string GEN = "system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n";

TEST(Prompt, BuildersAgainstRawIdsAndSegments) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, BOUNDARY_MERGES);
    LmItem item;
    item.caption = "soft rock";
    item.lyrics = "[Verse]\nhello";
    LmItem empty;
    const std::string cot = "bpm: 90\ncaption: soft rock\n";
    // Code c is expected as id 151669 + c: 0 gives 151669, 7 gives 151676 and 65534 gives 217203,
    // the last id of a vocabulary of 217204.
    const int32_t codes[3] = {0, 7, 65534};

    struct Case {
        const char * name;
        std::vector<int32_t> built;
        std::vector<Seg> expected;
    };
    // Empty fields keep their headings in phase 1, while an empty or null negative removes the
    // caption section but keeps the lyrics. The phase 2 unconditional prompt differs again: the
    // negative follows "user\n" bare, without headings, lyrics or a closing newline.
    const Case cases[] = {
        {"phase1", prompt_build_phase1(&tok, item),
         frame(GEN, {txt("user\n# Caption\nsoft rock\n\n# Lyric\n[Verse]\nhello\n")}, {})},
        {"phase1 empty item", prompt_build_phase1(&tok, empty),
         frame(GEN, {txt("user\n# Caption\n\n\n# Lyric\n\n")}, {})},
        {"phase1 uncond with negative", prompt_build_phase1_uncond(&tok, item, "noise"),
         frame(GEN, {txt("user\n# Caption\nnoise\n\n# Lyric\n[Verse]\nhello\n")}, {})},
        {"phase1 uncond empty negative drops the caption section", prompt_build_phase1_uncond(&tok, item, ""),
         frame(GEN, {txt("user\n# Lyric\n[Verse]\nhello\n")}, {})},
        {"phase1 uncond absent negative", prompt_build_phase1_uncond(&tok, item, nullptr),
         frame(GEN, {txt("user\n# Lyric\n[Verse]\nhello\n")}, {})},
        {"phase2", prompt_build_phase2(&tok, item, cot),
         frame(GEN, {txt("user\n# Caption\nsoft rock\n\n# Lyric\n[Verse]\nhello\n")},
               {raw(151667), txt("\n" + cot), raw(151668), txt("\n\n")})},
        {"phase2 uncond", prompt_build_phase2_uncond(&tok, "noise"),
         frame(GEN, {txt("user\nnoise")}, {raw(151667), txt("\n\n"), raw(151668), txt("\n\n")})},
        {"phase2 uncond absent negative", prompt_build_phase2_uncond(&tok, nullptr),
         frame(GEN, {txt("user\n")}, {raw(151667), txt("\n\n"), raw(151668), txt("\n\n")})},
        {"understand", prompt_build_understand(&tok, codes, 3),
         frame("system\n# Instruction\nUnderstand the given musical conditions and describe the audio semantics accordingly:\n\n",
               {txt("user\n"), raw(151669), raw(151676), raw(151669 + 65534), txt("\n")}, {})},
        {"understand without codes keeps two encodings", prompt_build_understand(&tok, codes, 0),
         frame("system\n# Instruction\nUnderstand the given musical conditions and describe the audio semantics accordingly:\n\n",
               {txt("user\n"), txt("\n")}, {})},
        {"chat", prompt_build_chat(&tok, "SYS", "USR"), frame("system\nSYS\n", {txt("user\nUSR\n")}, {})},
        {"expand", prompt_build_expand(&tok, item),
         frame("system\n# Instruction\nExpand the user's input into a more detailed and specific musical description:\n\n",
               {txt("user\nsoft rock\n")}, {})},
        {"format", prompt_build_format(&tok, item),
         frame("system\n# Instruction\nFormat the user's input into a more detailed and specific musical description:\n\n",
               {txt("user\n# Caption\nsoft rock\n\n# Lyric\n[Verse]\nhello\n")}, {})},
    };
    for (const Case & c : cases) EXPECT_EQ(c.built, segments(&tok, c.expected)) << c.name;

    // The merges do bite: the glued form of a boundary differs.
    EXPECT_NE(bpe_encode(&tok, "\n\n\n", false), segments(&tok, {txt("\n\n"), txt("\n")}));
    // This is the boundary of the understand prompt without codes: glued, the two newlines fall
    // under the merge "Ċ Ċ", while encoded apart they stay two tokens.
    EXPECT_NE(bpe_encode(&tok, "user\n\n", false), segments(&tok, {txt("user\n"), txt("\n")}));
}

TEST(Prompt, ExpandInstrumentalLineIsExact) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, BOUNDARY_MERGES);
    const std::string system = "system\n# Instruction\nExpand the user's input into a more detailed and specific musical description:\n\n";
    struct Case {
        const char * lyrics;
        std::string user;
    };
    // Only the exact string adds the instrumental line; a trailing space or a lower-case letter is
    // enough to lose it. Other lyrics leave no trace in the expand prompt.
    const Case cases[] = {
        {"[Instrumental]", "user\ncalm\n\ninstrumental: true\n"},
        {"[Instrumental] ", "user\ncalm\n"},
        {"[instrumental]", "user\ncalm\n"},
        {"", "user\ncalm\n"},
    };
    for (const Case & c : cases) {
        LmItem item;
        item.caption = "calm";
        item.lyrics = c.lyrics;
        EXPECT_EQ(prompt_build_expand(&tok, item), segments(&tok, frame(system, {txt(c.user)}, {}))) << c.lyrics;
    }
}

TEST(Prompt, EndOfTextInUserTextStaysText) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, BOUNDARY_MERGES);
    LmItem item;
    item.caption = "pop<|endoftext|>rock";
    item.lyrics = "<|endoftext|>";
    std::vector<std::vector<int32_t>> prompts = {
        prompt_build_phase1(&tok, item), prompt_build_phase1_uncond(&tok, item, "<|endoftext|>"),
        prompt_build_phase2(&tok, item, "caption: <|endoftext|>\n"), prompt_build_phase2_uncond(&tok, "<|endoftext|>"),
        prompt_build_expand(&tok, item), prompt_build_format(&tok, item)};
    for (const std::vector<int32_t> & ids : prompts) {
        // Both checks are needed: a control id whose table entry is this very string would pass
        // the text search alone, and a builder that dropped the string would pass the count alone.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 151643), 0);
        EXPECT_NE(lm_ids_to_text(&tok, ids).find("<|endoftext|>"), std::string::npos);
    }
}

TEST(Prompt, IdsToText) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, BOUNDARY_MERGES);
    // A foreign vocabulary entry holding U+0400, outside the byte alphabet.
    tok.vocab["a\xD0\x80" "b"] = (int32_t)tok.vocab.size();
    bpe_finish(&tok);
    // The literal is split before "b" because a hex escape takes in every hex digit that follows,
    // and "b" is one.
    const int32_t foreign = tok.vocab.at("a\xD0\x80" "b");

    std::vector<int32_t> ids = {151667};
    std::vector<int32_t> body = bpe_encode(&tok, "bpm: 120\ncaption: caf\xC3\xA9 \xE4\xB8\xAD\n", false);
    ids.insert(ids.end(), body.begin(), body.end());
    // Of these only 151668 and the foreign entry leave text: the chat ids, the audio ids and the
    // ids outside the table vanish, and the foreign entry loses its U+0400 and gives "ab".
    for (int32_t id : {151668, 151645, 151644, 151669, 151669 + 4000, -5, 999999, foreign}) ids.push_back(id);
    EXPECT_EQ(lm_ids_to_text(&tok, ids), "<think>bpm: 120\ncaption: caf\xC3\xA9 \xE4\xB8\xAD\n</think>ab");
    EXPECT_EQ(lm_ids_to_text(&tok, {}), "");

    // Byte tokens that end inside a character, or are no part of one: the
    // text holds U+FFFD in their place, so that a request can carry it.
    auto byte_ids = [&](const std::string & bytes) {
        std::vector<int32_t> out;
        // One token per byte, bypassing the merges, so that a character can be cut anywhere. The
        // unsigned type keeps bytes from 0x80 up from becoming negative indexes.
        for (unsigned char b : bytes) out.push_back(tok.vocab.at(tok.byte_to_unicode[b]));
        return out;
    };
    // Two bytes of a three-byte character give one U+FFFD, not two.
    EXPECT_EQ(lm_ids_to_text(&tok, byte_ids("caf\xE4\xB8")), "caf\xEF\xBF\xBD");
    EXPECT_EQ(lm_ids_to_text(&tok, byte_ids("\xFF" "a\x80\xE4\xB8\xAD")), "\xEF\xBF\xBD" "a\xEF\xBF\xBD\xE4\xB8\xAD");
}

TEST(Prompt, IdsAroundTheChatTokensDecodeAsText) {
    BpeTokenizer tok;
    tokfix_tiny(&tok, {});
    // Decoding reads only the id table: give every id up to 151668 a text.
    tok.id_to_token.resize(151669);
    std::vector<int32_t> ids;
    std::string expected;
    for (int32_t id = 151643; id <= 151668; id++) {
        tok.id_to_token[(size_t)id] = "<" + std::to_string(id) + ">";
        ids.push_back(id);
        // The two chat ids decode to nothing, and 151667 and 151668 give fixed tags whatever the
        // table holds, so their entries are left out here. The neighbours 151643, 151646 and
        // 151666 must keep their text, which catches a range drawn too wide.
        if (id != 151644 && id != 151645 && id < 151667) expected += "<" + std::to_string(id) + ">";
    }
    expected += "<think></think>";
    EXPECT_EQ(lm_ids_to_text(&tok, ids), expected);
}

TEST(Prompt, RealVocabularyRoundTrip) {
    std::string path = tokfix_qwen3_gguf(tokfix_ref_dir());
    if (path.empty()) GTEST_SKIP() << "reference tokenizer package missing: run scripts/setup-deps --test-tools";
    BpeTokenizer tok;
    ASSERT_TRUE(bpe_load(&tok, path.c_str()));
    const char * texts[] = {
        "[Verse 1]\nWalking down the street, 120 BPM\r\n",
        "夜空に輝く星 · 사랑해요 · ¿Dónde estás? 🎸🔥",
        "caption<|endoftext|>lyrics",
        "  spaced   out  \n\n\n",
    };
    // Line ends, runs of spaces and characters of several bytes must come back byte for byte.
    for (const char * t : texts) EXPECT_EQ(lm_ids_to_text(&tok, bpe_encode(&tok, t, false)), t);
    EXPECT_EQ(lm_ids_to_text(&tok, {151667, 151668, 151645}), "<think></think>");
}

TEST(Prompt, CodesToString) {
    EXPECT_EQ(lm_codes_to_string({}), "");
    EXPECT_EQ(lm_codes_to_string({5}), "5");
    // Values are printed as they are, without a range check, so -3 stays in the list.
    EXPECT_EQ(lm_codes_to_string({0, 65534, -3, 12}), "0,65534,-3,12");
}
