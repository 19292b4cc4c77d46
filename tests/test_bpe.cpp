/*
 * Tests the tokenizer stage by stage: cutting text into pieces, mapping bytes to printable
 * symbols, merging symbols by rank, and turning them into ids with "<|endoftext|>" split out
 * first. Merging has two routes, one over ids and one over strings, chosen by tok.fast; several
 * tests flip that flag to show that both give the same ids. Small vocabularies are built by hand
 * or by the fixture, others are loaded from GGUF files written here. The last test compares a real
 * vocabulary with a reference tokenizer run through node, including a table of known differences.
 */
#include "bpe.h"
#include "tokenizer_fixture.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

typedef std::vector<std::string> Pieces;

// A contraction is cut off only if no letter follows its suffix: "don't" gives "don" and "'t", but
// "'sa" stays whole, because a single symbol before letters joins them, as in "(abc". The right
// quote needs no contraction rule for "it\xE2\x80\x99s"; it joins the "s" in that same way. Digits
// stand alone, one piece each, and do not take the blank before them.
TEST(BpePretokenize, RuleTable) {
    struct Case {
        const char * name;
        std::string text;
        Pieces pieces;
    };
    // Blanks follow three rules. Before a word, a run gives up its last blank to the word: "x   y"
    // becomes "x", two blanks, " y". Before a line break, the run takes the break and all
    // whitespace after it: "a  \n b" becomes "a", "  \n ", "b". At the end of the text the run
    // stays one piece. Punctuation takes one space in front and the line breaks behind it, as in "
    // ?!\n".
    const Case cases[] = {
        {"words and punctuation", "Hello world!", {"Hello", " world", "!"}},
        {"contraction t", "don't", {"don", "'t"}},
        {"contraction upper", "I'LL go", {"I", "'LL", " go"}},
        {"contraction right quote", "it\xE2\x80\x99s", {"it", "\xE2\x80\x99s"}},
        {"contraction S", "IT'S", {"IT", "'S"}},
        {"suffix followed by letter", "'sa", {"'sa"}},
        {"twas", "'twas", {"'twas"}},
        {"apostrophe at end", "dogs'", {"dogs", "'"}},
        {"two spaces", "x  y", {"x", " ", " y"}},
        {"three spaces", "x   y", {"x", "  ", " y"}},
        {"blanks into line break", std::string("a  \n b"), {"a", "  \n ", "b"}},
        {"blanks then line break then blank line", "a \n\n b", {"a", " \n\n ", "b"}},
        {"other then letters", "(abc)", {"(abc", ")"}},
        {"digits alone", "2024", {"2", "0", "2", "4"}},
        {"space before digit", " 7", {" ", "7"}},
        {"punctuation takes line breaks", "end.\n\nNext", {"end", ".\n\n", "Next"}},
        {"blank run at end", "ok   ", {"ok", "   "}},
        {"space then punctuation", "a (b", {"a", " (", "b"}},
        {"space then punctuation run and line break", "a ?!\nb", {"a", " ?!\n", "b"}},
        {"line breaks alone", "a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
        {"tab before word", "\tword", {"\tword"}},
        {"no-break space joins word", "a\xC2\xA0" "b", {"a", "\xC2\xA0" "b"}},
        {"em space is punctuation", "a\xE2\x80\x83" "b", {"a", "\xE2\x80\x83" "b"}},
        {"ideographic space is punctuation", "\xE4\xBD\xA0\xE3\x80\x80\xE5\xA5\xBD",
         {"\xE4\xBD\xA0", "\xE3\x80\x80\xE5\xA5\xBD"}},
        {"zero width space is blank", "a\xE2\x80\x8B" "b", {"a", "\xE2\x80\x8B" "b"}},
        {"times sign is not a letter", "2\xC3\x97" "3", {"2", "\xC3\x97", "3"}},
        {"micro sign is not a letter", "5\xC2\xB5s", {"5", "\xC2\xB5s"}},
        {"emoji is a letter", "abc\xF0\x9F\x98\x80!", {"abc\xF0\x9F\x98\x80", "!"}},
        {"separator in other case", "<|EndOfText|>", {"<|", "EndOfText", "|>"}},
        {"empty", "", {}},
    };
    for (const Case & c : cases) EXPECT_EQ(bpe_pretokenize(c.text), c.pieces) << c.name;
}

TEST(BpePretokenize, CutOffSequenceStaysInsideTheText) {
    // Lead bytes of 2-, 3- and 4-byte sequences at the very end: each is one
    // stray character, read from an exact-size heap block so that a read
    // past the end is caught by the address sanitizer.
    const std::string texts[] = {"ab\xC3", "ab\xE4\xB8", "ab\xF0\x9F\x98", "\xE4", "x \xE4"};
    for (const std::string & t : texts) {
        std::unique_ptr<char[]> buf(new char[t.size()]);
        memcpy(buf.get(), t.data(), t.size());
        std::vector<BpeSpan> spans;
        bpe_pretokenize_spans(buf.get(), t.size(), spans);
        size_t covered = 0;
        for (const BpeSpan & s : spans) {
            // Each span must start where the one before ended, and the last must end at the text's
            // end, so no byte is lost, doubled or reordered.
            EXPECT_EQ(s.start, covered);
            EXPECT_LE(s.start + s.len, t.size());
            covered = s.start + s.len;
        }
        EXPECT_EQ(covered, t.size());
    }
    uint32_t cp;
    // With only two of its three bytes left, the lead byte is consumed alone and returned as its
    // own value, 0xE4. The full sequence decodes as 0x4 << 12 | 0x38 << 6 | 0x2D = 0x4E2D. The
    // stray continuation byte 0x80 is also taken as one character, so a caller moves forward even
    // on broken input.
    EXPECT_EQ(utf8_next_codepoint("\xE4\xB8", 2, &cp), 1);
    EXPECT_EQ(cp, 0xE4u);
    EXPECT_EQ(utf8_next_codepoint("\xE4\xB8\xAD", 3, &cp), 3);
    EXPECT_EQ(cp, 0x4E2Du);
    EXPECT_EQ(utf8_next_codepoint("\x80", 1, &cp), 1);
    EXPECT_EQ(cp, 0x80u);
}

TEST(BpeByteTable, PrintableAlphabet) {
    std::string table[256];
    // Printable bytes stand for themselves; the other 68 get code points from U+0100 up in byte
    // order. Bytes 0..32 take U+0100..U+0120, 127..160 take U+0121..U+0142, and 173 takes U+0143.
    // So byte 10 becomes U+010A, while 174 keeps its own value and is merely written as UTF-8.
    bpe_build_byte_table(table);
    EXPECT_EQ(table[32], "\xC4\xA0");   // U+0120
    EXPECT_EQ(table[10], "\xC4\x8A");   // U+010A
    EXPECT_EQ(table['a'], "a");
    EXPECT_EQ(table[173], "\xC5\x83");  // the last of the 68 moved bytes: U+0143
    EXPECT_EQ(table[174], "\xC2\xAE");
    std::vector<std::string> sorted(table, table + 256);
    // Sorting brings equal entries together, so unique removes nothing only if all 256 symbols
    // differ. Without that, two bytes would share a symbol and their ids could not be told apart.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(BpeMerge, LowestRankFirstThenLeftmost) {
    // The key is the two symbols joined by a space and the value is the rank, lowest first. For a,
    // b, c the pair "b c" (0) beats "a b" (1), and "a bc" (2) then completes "abc". Without the c,
    // "a b" applies.
    std::unordered_map<std::string, int32_t> merges = {{"b c", 0}, {"a b", 1}, {"a bc", 2}, {"x x", 0}};
    EXPECT_EQ(bpe_merge(merges, {"a", "b", "c"}), (Pieces{"abc"}));
    EXPECT_EQ(bpe_merge(merges, {"a", "b", "d"}), (Pieces{"ab", "d"}));
    EXPECT_EQ(bpe_merge(merges, {"x", "x", "x"}), (Pieces{"xx", "x"}));
    EXPECT_EQ(bpe_merge(merges, {"q"}), (Pieces{"q"}));

    // The id path must choose the same pairs: "x x" then "xx x" ranks.
    BpeTokenizer tok;
    tokfix_tiny(&tok, {"x x", "xx x", "b c", "a b", "a bc"});
    // If the id path were off, both runs below would take the string path and the comparison would
    // prove nothing.
    ASSERT_TRUE(tok.fast);
    for (const char * text : {"xxx", "xxxx", "xxxxx", "abc", "abd", "bcabc"}) {
        std::vector<int32_t> fast = bpe_encode(&tok, text, false);
        tok.fast = false;
        std::vector<int32_t> slow = bpe_encode(&tok, text, false);
        tok.fast = true;
        EXPECT_EQ(fast, slow) << text;
    }
    EXPECT_EQ(bpe_encode(&tok, "xxx", false), (std::vector<int32_t>{tok.vocab.at("xxx")}));
    // "x x" has the lower rank and is used until no such pair is left: x x x x, then xx x x, then
    // xx xx. The pair "xx x" exists after the first step but loses to "x x", so "xxx" plus "x" is
    // not the result.
    EXPECT_EQ(bpe_encode(&tok, "xxxx", false), (std::vector<int32_t>{tok.vocab.at("xx"), tok.vocab.at("xx")}));
}

TEST(BpeEncode, EndOfTextSplit) {
    BpeTokenizer tok;
    // Without merges every byte stays a token of its own, so sizes below are byte counts, and the
    // ids of the bytes equal their values.
    tokfix_tiny(&tok, {});
    std::vector<int32_t> a = bpe_encode(&tok, "a", false), b = bpe_encode(&tok, "b", false);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(bpe_encode(&tok, "a<|endoftext|>b", false), (std::vector<int32_t>{a[0], 151643, b[0]}));
    EXPECT_EQ(bpe_encode(&tok, "<|endoftext|>", false), (std::vector<int32_t>{151643}));
    // The last argument appends one end id and does not check whether the text already ended with
    // the separator, hence two ids here and one for the empty text.
    EXPECT_EQ(bpe_encode(&tok, "<|endoftext|>", true), (std::vector<int32_t>{151643, 151643}));
    EXPECT_EQ(bpe_encode(&tok, "<|endoftext|><|endoftext|>a", false), (std::vector<int32_t>{151643, 151643, a[0]}));
    EXPECT_EQ(bpe_encode(&tok, "", false), (std::vector<int32_t>{}));
    EXPECT_EQ(bpe_encode(&tok, "", true), (std::vector<int32_t>{151643}));
    // The separator is matched with exact case. In other case it is ordinary text of 13 bytes,
    // thus 13 tokens.
    EXPECT_EQ(bpe_encode(&tok, "<|EndOfText|>", false).size(), 13u);
    // A lead byte cut off by the separator stays one stray byte of its chunk.
    EXPECT_EQ(bpe_encode(&tok, "\xE4\xB8<|endoftext|>", false), (std::vector<int32_t>{0xE4, 0xB8, 151643}));
    std::vector<int32_t> plain;
    // The plain variant does not look for the separator, so even the exact spelling is encoded
    // byte by byte.
    bpe_encode_plain(&tok, "<|endoftext|>", plain);
    EXPECT_EQ(plain.size(), 13u);
}

TEST(BpeEncode, UnknownSymbolFallsBackToBytes) {
    // A vocabulary without "ab" although "a b" merges, and without "c":
    // the merged symbol degrades to its bytes, "c" is dropped.
    BpeTokenizer tok;
    bpe_build_byte_table(tok.byte_to_unicode);
    tok.vocab = {{"a", 0}, {"b", 1}, {"d", 2}};
    tok.merges = {{"a b", 0}};
    // Comes after the three tables are filled, since it sets up the tokenizer from them. The id
    // path stays off for this incomplete vocabulary, so the encode below takes the string path:
    // "ab" has no id and falls back to 0 and 1, "c" has none either and vanishes, "d" gives 2.
    bpe_finish(&tok);
    EXPECT_FALSE(tok.fast);
    EXPECT_EQ(bpe_encode(&tok, "abcd", false), (std::vector<int32_t>{0, 1, 2}));
    // Invalid UTF-8 still encodes byte by byte.
    BpeTokenizer tiny;
    tokfix_tiny(&tiny, {});
    EXPECT_EQ(bpe_encode(&tiny, "\xFF\x80", false).size(), 2u);
}

static std::string data_path(const char * name) { return tokfix_data_dir() + "/" + name; }

TEST(BpeLoad, ArraysIdsAndFailures) {
    // The text "a" appears at indexes 0 and 3, so five entries make four distinct texts and
    // n_vocab is 4. That leaves "Ġ", whose id is 4, outside the id table although it is in the
    // vocabulary.
    std::vector<std::string> tokens = {"a", "b", "ab", "a", "Ġ"};
    std::vector<std::string> merges = {"a b", "Ġ a"};
    std::string path = data_path("bpe-dup.gguf");
    ASSERT_TRUE(tokfix_write_gguf(path, &tokens, &merges));
    BpeTokenizer tok;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bpe_load(&tok, path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BPE] Loaded from GGUF: 4 vocab, 2 merges\n");
    EXPECT_EQ(tok.n_vocab, 4);
    EXPECT_EQ(tok.vocab.at("a"), 3);  // the later index wins
    EXPECT_EQ(tok.eos_id, 151643);
    // Id 4 lies outside 0..n_vocab-1 and id 0 is claimed by no text.
    EXPECT_EQ(tok.id_to_token, (std::vector<std::string>{"", "b", "ab", "a"}));
    // The rank of a merge is its position in the array, so the second entry has rank 1.
    EXPECT_EQ(tok.merges.at("Ġ a"), 1);

    BpeTokenizer missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bpe_load(&missing, data_path("no-such-file.gguf").c_str()));
    // Searched for instead of compared whole, as the GGUF library may print a message of its own
    // before the loader's line.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[BPE] Failed to open " + data_path("no-such-file.gguf") + "\n"),
              std::string::npos);

    std::string no_merges = data_path("bpe-no-merges.gguf");
    // A null pointer leaves the merges out of the file. Tokens alone are not enough: the loader
    // reports the tokenizer as not found.
    ASSERT_TRUE(tokfix_write_gguf(no_merges, &tokens, nullptr));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bpe_load(&missing, no_merges.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BPE] Tokenizer not found in " + no_merges + "\n");

    // Keys of the wrong type are refused before any getter could abort, each
    // with the loader's WARNING line first.
    std::string wrong = data_path("bpe-wrong-types.gguf");
    {
        gguf_context * ctx = gguf_init_empty();
        int32_t numbers[2] = {1, 2};
        gguf_set_arr_data(ctx, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, numbers, 2);
        gguf_set_val_str(ctx, "tokenizer.ggml.merges", "a b");
        // The last argument writes the metadata only, which is enough because the loader's keys
        // live there.
        ASSERT_TRUE(gguf_write_to_file(ctx, wrong.c_str(), true));
        gguf_free(ctx);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bpe_load(&missing, wrong.c_str()));
    // Both keys get their warning, so the loader checks the merges even after the tokens have been
    // found unusable.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[GGUF] WARNING: key 'tokenizer.ggml.tokens' is an array of i32, expected an array of str; ignored\n"
              "[GGUF] WARNING: key 'tokenizer.ggml.merges' is str, expected an array of str; ignored\n"
              "[BPE] Tokenizer not found in " + wrong + "\n");

    std::string garbage = data_path("bpe-garbage.gguf");
    FILE * f = fopen(garbage.c_str(), "wb");
    ASSERT_TRUE(f);
    // The text does not start with the GGUF magic, so opening fails and gives the same line as a
    // missing file.
    fputs("not a gguf file at all", f);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bpe_load(&missing, garbage.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[BPE] Failed to open " + garbage + "\n"), std::string::npos);
}

// Realistic captions and lyrics on which the hand-written pre-tokenizer and
// the reference's regular expression agree.
static const char * const REFERENCE_CORPUS[] = {
    "An upbeat pop song with bright synths, punchy drums and a catchy female vocal hook.",
    "Lo-fi hip hop beat, 85 BPM, vinyl crackle, mellow Rhodes piano & soft jazz guitar",
    "Epic orchestral trailer music: thundering taiko drums, brass fanfares, choir (Latin), 4/4 time.",
    "[Verse 1]\nWalking down the empty street tonight\nCity lights are fading out of sight\n\n[Chorus]\nOh-oh, don't let me go\nI'm still here, you know\n",
    "We'll dance 'til the morning, they've said it's fine... Isn't it?\n(Yeah, yeah!)",
    "  Intro  \n\n[Instrumental break]   \nOutro\n",
    "Track 07 - 3:45 - released 2024-11-05, 120bpm, key of A# minor, 6/8",
    "一首抒情的中文流行歌曲，钢琴和弦乐伴奏。",
    "[主歌]\n我们在风里奔跑，追着星光\n你说：“别怕！”……\n",
    "夜空に輝く星を見上げて、君を思う。\n「ありがとう」と言えたら\n",
    "シティポップ、シンセサイザーとエレキギター",
    "사랑해요, 나의 너\n오늘 밤은 너무 길어요...\n",
    "K-pop 댄스 트랙, 강렬한 베이스",
    "Canción de flamenco con guitarra española, palmas y cajón.",
    "¿Dónde estás, corazón?\n¡Ay, ay, ay! Te extraño mañana y siempre\n",
    "Reggaetón a 96 BPM, con letra en español e inglés",
    "Summer vibes 🌞🌊 feel-good tropical house 🎶",
    "🎸 rock anthem 🔥\n🎤 live vocals",
    "Tab\tseparated\tvalues and trailing spaces   \nnext line\n",
    "Windows line breaks\r\nsecond line\r\n\r\nthird",
    "Numbers: 1, 22, 333, 4444 and 3.14159 or 1,000,000",
    "I'VE been here, we'RE alive, YOU'LL see it'S true",
    "Symbols ~!@#$%^&*()_+{}|:\"<>? and [brackets] {braces} <tags>",
    "<|endoftext|>",
    "caption<|endoftext|>lyrics",
};

// Where the pre-tokenizer deliberately differs from the reference's regular
// expression. Our pieces follow our rules; some differences change the ids,
// others are undone by the merges (no vocabulary entry spans the cut).
struct ReferenceDifference {
    const char * text;
    Pieces pieces;
    // When true, the ids must differ from the reference; when false, they must be equal in spite
    // of the different cuts.
    bool ids_differ;
    const char * reason;
};
// The pieces are those of this tokenizer, not of the reference. Each entry is a firm expectation:
// if a change to the rules makes a text agree with the reference, its entry fails and has to move
// to the corpus.
static const ReferenceDifference REFERENCE_DIFFERENCES[] = {
    {"Intro  \n\n   [Chorus]", {"Intro", "  \n\n   ", "[Chorus", "]"}, true,
     "blanks before a line break take the line break and all whitespace after it; the reference stops at the last line break"},
    {"人々の歌", {"人", "々の歌"}, true,
     "U+3005 lies outside our letter ranges (U+3040 up); the reference counts it as a letter"},
    {"你　　好", {"你", "　　", "好"}, true,
     "U+3000 is not whitespace here, it joins the punctuation run; the reference treats it as a space"},
    {"２０２４年", {"２０２４", "年"}, true,
     "only ASCII digits are digits here; full-width digits are punctuation, the reference splits each digit"},
    {"สวัสดีครับ", {"สวัสดีครับ"}, true,
     "U+0370..U+1FFF are letters here, combining vowel signs included; the reference breaks words at the marks"},
    {"Cafe\xCC\x81 con leche", {"Cafe", "\xCC\x81", " con", " leche"}, true,
     "no Unicode normalisation here; the reference composes e + U+0301 into U+00E9 first"},
    {"<think>calm</think>", {"<think", ">calm", "</", "think", ">"}, true,
     "only \"<|endoftext|>\" is split out here; the reference also knows the chat and think tokens"},
    {"a\xE2\x80\x8B\xE2\x80\x8B" "b", {"a", "\xE2\x80\x8B", "\xE2\x80\x8B" "b"}, true,
     "U+200B is a blank here; the reference counts it as a format character"},
    {"it'sa 'twas O'Reilly", {"it", "'sa", " '", "twas", " O", "'Reilly"}, false,
     "a contraction needs a non-letter after its suffix (the reference splits \"'s\", \"'t\" and \"'re\" off any word)"},
    {"love😍! ok👍🏻", {"love😍", "!", " ok👍🏻"}, false,
     "every code point from U+10000 up is a letter here, so an emoji joins the word; the reference keeps symbols apart"},
    {"नमस्ते दुनिया", {"नमस्ते", " दुनिया"}, false,
     "Devanagari vowel signs are letters here; the reference breaks words at them"},
};

TEST(BpeReference, RealVocabularyMatchesReferenceIds) {
    std::string dir = tokfix_ref_dir();
    if (dir.empty()) GTEST_SKIP() << "reference tokenizer package missing: run scripts/setup-deps --test-tools";
    std::string path = tokfix_qwen3_gguf(dir);
    ASSERT_FALSE(path.empty());
    BpeTokenizer tok;
    ASSERT_TRUE(bpe_load(&tok, path.c_str()));
    EXPECT_TRUE(tok.fast);
    EXPECT_EQ(tok.n_vocab, 151669);

    std::vector<std::string> texts(std::begin(REFERENCE_CORPUS), std::end(REFERENCE_CORPUS));
    // One long text of the corpus entries in a seeded order, so that
    // entries meet at new boundaries.
    std::string long_text;
    static const char * const separators[] = {"\n", "\n\n", " ", ""};
    // A fixed seed gives the same text on every run. The 32-bit state wraps around by design, and
    // the picks come from its upper bits because the low bits of such a generator repeat after a
    // short period. The empty separator joins two entries directly, so that a word can run on into
    // the next entry.
    uint32_t state = 7;
    while (long_text.size() < 64 * 1024) {
        state = state * 1664525u + 1013904223u;
        long_text += REFERENCE_CORPUS[(state >> 8) % std::size(REFERENCE_CORPUS)];
        long_text += separators[(state >> 24) % 4];
    }
    texts.push_back(long_text);
    // Texts before this index must match the reference; those from it on are the difference
    // entries in table order, which is why i - n_agree finds the entry again.
    const size_t n_agree = texts.size();
    for (const ReferenceDifference & d : REFERENCE_DIFFERENCES) texts.push_back(d.text);
    std::vector<std::vector<int32_t>> ref;
    // All texts go to the reference in one call, and ref[i] belongs to texts[i]. The call comes
    // before the comparisons, so a machine without a working node skips them.
    if (!tokfix_reference_ids(texts, ref)) GTEST_SKIP() << "node cannot run the reference tokenizer";
    for (size_t i = n_agree; i < texts.size(); i++) {
        const ReferenceDifference & d = REFERENCE_DIFFERENCES[i - n_agree];
        EXPECT_EQ(bpe_pretokenize(d.text), d.pieces) << d.text;
        if (d.ids_differ) EXPECT_NE(bpe_encode(&tok, d.text, false), ref[i]) << d.text << ": " << d.reason;
        else EXPECT_EQ(bpe_encode(&tok, d.text, false), ref[i]) << d.text << ": " << d.reason;
    }
    for (size_t i = 0; i < n_agree; i++) {
        // Encoded on the id path first; the same text then runs on the string path, and the flag
        // is set back because the next round expects the id path again.
        std::vector<int32_t> ours = bpe_encode(&tok, texts[i], false);
        EXPECT_EQ(ours, ref[i]) << "text: " << texts[i];
        // The plain string merge gives the same ids as the id path.
        tok.fast = false;
        EXPECT_EQ(bpe_encode(&tok, texts[i], false), ours) << "text: " << texts[i];
        tok.fast = true;
    }
}
