/*
 * Pins how a Request is read from JSON, written back as JSON and given usable seeds. Most tests
 * run a table of cases, each on a new Request, so that the defaults show through wherever a key is
 * absent or ignored. Reading and writing are also checked against each other: what the writer
 * emits must parse back to the same values, and what JSON cannot hold must be refused. The float
 * formatter and the UTF-8 repair that support the writer are tested on their own as well.
 */
#include "request.h"

#include "yyjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace {

// A failed parse is reported with its text, but the request is still returned, so the check of the
// case runs on it too.
Request parsed(const char * text) {
    Request r;
    EXPECT_TRUE(request_parse(r, text)) << text;
    return r;
}

struct ReadCase {
    const char *                           name;
    const char *                           json;
    std::function<bool(const Request &)> check;
};

}  // namespace

// A value of the wrong type leaves the default in place, as with "120" for bpm. Empty texts follow
// two rules: task_type, solver, lm_mode and output_format keep their defaults, while caption and
// dcw_mode really become empty. For use_cot_caption, whose default is true, the string "1" means
// true, "yes" and "True" mean false, and a number is ignored. Of duplicate keys only the first
// counts, even when its type is wrong: {"seed":"x","seed":2} leaves -1.
TEST(Request, ReadingRules) {
    // Integer fields differ in how they treat large numbers. seed goes through a double, so
    // 9007199254740993 (2^53 + 1) becomes 9007199254740992, and values beyond 64 bits stop at the
    // nearest limit. bpm is cut toward zero, 120.9 to 120, and 1e12 stops at INT32_MAX.
    // stork_substeps takes integers only and keeps their low 32 bits: 4294967297 is 2^32 + 1 and
    // gives 1.
    const ReadCase cases[] = {
        { "instrumental sets unknown", R"({"lyrics":"[Instrumental]","vocal_language":"en"})",
          [](const Request & r) { return r.vocal_language == "unknown"; } },
        { "instrumental is case-sensitive", R"({"lyrics":"[instrumental]","vocal_language":"en"})",
          [](const Request & r) { return r.vocal_language == "en"; } },
        { "instrumental needs exact bytes", R"({"lyrics":" [Instrumental]","vocal_language":"en"})",
          [](const Request & r) { return r.vocal_language == "en"; } },
        { "empty task_type keeps default", R"({"task_type":""})",
          [](const Request & r) { return r.task_type == "text2music"; } },
        { "empty solver, lm_mode, output_format keep defaults", R"({"solver":"","lm_mode":"","output_format":""})",
          [](const Request & r) { return r.solver == "euler" && r.lm_mode == "generate" && r.output_format == "mp3"; } },
        { "empty dcw_mode empties it", R"({"dcw_mode":""})", [](const Request & r) { return r.dcw_mode.empty(); } },
        { "empty caption empties it", R"({"caption":""})", [](const Request & r) { return r.caption.empty(); } },
        { "number for a text is ignored", R"({"keyscale":5})", [](const Request & r) { return r.keyscale.empty(); } },
        { "bpm truncates", R"({"bpm":120.9})", [](const Request & r) { return r.bpm == 120; } },
        { "negative real truncates to zero", R"({"bpm":-0.5})", [](const Request & r) { return r.bpm == 0; } },
        { "bpm as string is ignored", R"({"bpm":"120"})", [](const Request & r) { return r.bpm == 0; } },
        { "negative seed kept", R"({"seed":-7})", [](const Request & r) { return r.seed == -7; } },
        { "stork_substeps integer", R"({"stork_substeps":4})", [](const Request & r) { return r.stork_substeps == 4; } },
        { "stork_substeps real ignored", R"({"stork_substeps":4.0})",
          [](const Request & r) { return r.stork_substeps == 10; } },
        { "stork_substeps low 32 bits", R"({"stork_substeps":4294967297})",
          [](const Request & r) { return r.stork_substeps == 1; } },
        { "use_cot_caption string 1", R"({"use_cot_caption":"1"})",
          [](const Request & r) { return r.use_cot_caption; } },
        { "use_cot_caption string yes", R"({"use_cot_caption":"yes"})",
          [](const Request & r) { return !r.use_cot_caption; } },
        { "use_cot_caption string True", R"({"use_cot_caption":"True"})",
          [](const Request & r) { return !r.use_cot_caption; } },
        { "use_cot_caption number ignored", R"({"use_cot_caption":0})",
          [](const Request & r) { return r.use_cot_caption; } },
        { "use_cot_caption false", R"({"use_cot_caption":false})",
          [](const Request & r) { return !r.use_cot_caption; } },
        { "first duplicate wins", R"({"seed":1,"seed":2})", [](const Request & r) { return r.seed == 1; } },
        { "first duplicate wins even when wrong type", R"({"seed":"x","seed":2})",
          [](const Request & r) { return r.seed == -1; } },
        { "integer into float field", R"({"duration":30})", [](const Request & r) { return r.duration == 30.0f; } },
        { "real to nearest float", R"({"lm_top_p":0.95})", [](const Request & r) { return r.lm_top_p == 0.95f; } },
        { "unknown keys ignored", R"({"Caption":"x","bogus":1})", [](const Request & r) { return r.caption.empty(); } },
        { "seed above 2^53 is the nearest double", R"({"seed":9007199254740993})",
          [](const Request & r) { return r.seed == 9007199254740992LL; } },
        { "uint64 seed saturates", R"({"seed":18446744073709551615})",
          [](const Request & r) { return r.seed == INT64_MAX; } },
        { "huge real seed saturates", R"({"seed":1e19})", [](const Request & r) { return r.seed == INT64_MAX; } },
        { "negative huge seed saturates", R"({"seed":-1e30})", [](const Request & r) { return r.seed == INT64_MIN; } },
        { "bpm 1e12 saturates", R"({"bpm":1e12})", [](const Request & r) { return r.bpm == INT32_MAX; } },
        { "bpm -1e12 saturates", R"({"bpm":-1e12})", [](const Request & r) { return r.bpm == INT32_MIN; } },
        { "largest float is kept", R"({"shift":3.4028234e38})",
          [](const Request & r) { return r.shift == std::numeric_limits<float>::max(); } },
        { "text keeps UTF-8 bytes", R"({"caption":"café \u00e9"})",
          [](const Request & r) { return r.caption == "caf\xc3\xa9 \xc3\xa9"; } },
    };
    for (const ReadCase & c : cases) {
        Request r = parsed(c.json);
        EXPECT_TRUE(c.check(r)) << c.name;
    }
}

TEST(Request, ParseFailures) {
    // Only an object is accepted as the root. The rest is strict JSON: no trailing comma, no NaN,
    // no comment, no number beyond a double such as 1e999, and no byte such as 0xff that UTF-8
    // does not allow.
    const char * bad[] = { "", "[]", "[{}]", "5", "\"x\"", "{", "{\"a\":1,}", "{\"a\":NaN}", "{\"a\":1e999}",
                           "{\"caption\":\"\xff\"}", "// c\n{}" };
    for (const char * text : bad) {
        Request r;
        // A value set beforehand shows that a failed parse does not leave old settings behind.
        r.caption = "set before";
        EXPECT_FALSE(request_parse(r, text)) << text;
        EXPECT_EQ(r.caption, "");  // always reset to the defaults
        EXPECT_EQ(r.seed, -1);
    }
    // The text ends at its first NUL.
    Request r;
    // The length of 18 covers 10 bytes of JSON, the NUL and the 7 letters after it. If the parser
    // read past the NUL, the garbage would make it fail.
    EXPECT_TRUE(request_parse(r, std::string("{\"bpm\":90}\0garbage", 18).c_str()));
    EXPECT_EQ(r.bpm, 90);
}

// A real beyond the single-precision range reads as infinity, which no
// setting means and no request file can hold: the reading fails and names
// the field.
TEST(Request, RealsBeyondTheirFieldAreRefused) {
    // The largest float is about 3.4028235e38. So 3.41e38 is just too large, while ReadingRules
    // keeps 3.4028234e38. The values are ordinary doubles, which is why the JSON itself parses and
    // the message can quote them.
    const struct {
        const char * json;
        const char * error;
    } cases[] = {
        { R"({"lm_temperature":1e39})", "lm_temperature 1e+39 is beyond the single-precision range" },
        { R"({"duration":-1e39, "caption":"x"})", "duration -1e+39 is beyond the single-precision range" },
        { R"({"shift":1e300})", "shift 1e+300 is beyond the single-precision range" },
        { R"({"adapter_scale":3.41e38})", "adapter_scale 3.41e+38 is beyond the single-precision range" },
        // Both refused; the first in the write order is named.
        { R"({"lm_top_p":1e39, "guidance_scale":2e39})", "lm_top_p 1e+39 is beyond the single-precision range" },
    };
    for (const auto & c : cases) {
        Request r;
        std::string error;
        EXPECT_FALSE(request_parse(r, c.json, &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
        EXPECT_FALSE(request_parse(r, c.json)) << c.json;  // the reason is optional

        std::vector<Request> list;
        // Without this, the text left by the single parse above could satisfy the next comparison.
        error.clear();
        const std::string array = std::string("[{\"bpm\":1},") + c.json + ",{}]";
        EXPECT_FALSE(request_parse_list(array.c_str(), list, &error)) << array;
        EXPECT_EQ(error, c.error) << array;
        // The list keeps the good first element and the refused second one. Reading stops there,
        // so the final {} is never added.
        EXPECT_EQ(list.size(), 2u) << array;
    }
    // The other keys are read all the same.
    Request r;
    std::string error;
    const char * text = R"({"lm_cfg_scale":1e39, "bpm": 90})";
    yyjson_doc * doc = yyjson_read(text, strlen(text), 0);
    // The bad key comes first in the text, and bpm after it must still be stored. The call reports
    // failure only through its result and the error text.
    EXPECT_FALSE(request_from_json_object(yyjson_doc_get_root(doc), r, &error));
    // The root belongs to the document, so the document may be freed only after the call that
    // reads it.
    yyjson_doc_free(doc);
    EXPECT_EQ(r.bpm, 90);
    EXPECT_EQ(error, "lm_cfg_scale 1e+39 is beyond the single-precision range");
}

TEST(Request, InstrumentalRuleActsOnHeldLyrics) {
    Request r;
    r.lyrics         = "[Instrumental]";
    r.vocal_language = "fr";
    // A null object is accepted as one without keys. The rule looks at the lyrics the request
    // holds after reading, not at whether the JSON brought them.
    request_from_json_object(nullptr, r);
    EXPECT_EQ(r.vocal_language, "unknown");
}

// A single object counts as a list of one, but an empty array is refused. An element that is not
// an object ends the reading and is not added: "[{}, 5]" leaves one request and "[5, {}]" leaves
// none. This differs from an object with a value out of range, which does stay in the list.
TEST(Request, ParseList) {
    struct {
        const char * json;
        bool         ok;
        size_t       n;
    } cases[] = {
        { "{}", true, 1 },
        { "[{},{}]", true, 2 },
        { "[]", false, 0 },
        { "[{}, 5]", false, 1 },
        { "[5, {}]", false, 0 },
        { "\"x\"", false, 0 },
        { "nope", false, 0 },
        { R"([{"bpm":1},{"bpm":2},{"bpm":3}])", true, 3 },
    };
    for (auto & c : cases) {
        std::vector<Request> list;
        EXPECT_EQ(request_parse_list(c.json, list), c.ok) << c.json;
        EXPECT_EQ(list.size(), c.n) << c.json;
    }
    std::vector<Request> list;
    // ASSERT, because the elements are indexed next.
    ASSERT_TRUE(request_parse_list(R"([{"bpm":1},{"caption":"b"}])", list));
    EXPECT_EQ(list[0].bpm, 1);
    EXPECT_EQ(list[1].bpm, 0);  // each element starts from the defaults
    EXPECT_EQ(list[1].caption, "b");
}

TEST(Request, SparseTexts) {
    Request r;
    // An untouched request still writes these six keys in the sparse form; the other fields are at
    // their defaults and are left out.
    EXPECT_EQ(request_to_json(r, true),
              "{\n"
              "  \"caption\": \"\",\n"
              "  \"seed\": -1,\n"
              "  \"solver\": \"euler\",\n"
              "  \"lm_mode\": \"generate\",\n"
              "  \"output_format\": \"mp3\",\n"
              "  \"task_type\": \"text2music\"\n"
              "}");
    // One field moved off its default adds one line, placed where the full order has it, between
    // output_format and task_type.
    r.latent_rescale = 1.5f;
    EXPECT_EQ(request_to_json(r, true),
              "{\n"
              "  \"caption\": \"\",\n"
              "  \"seed\": -1,\n"
              "  \"solver\": \"euler\",\n"
              "  \"lm_mode\": \"generate\",\n"
              "  \"output_format\": \"mp3\",\n"
              "  \"latent_rescale\": 1.5,\n"
              "  \"task_type\": \"text2music\"\n"
              "}");
}

TEST(Request, FullFormOrderAndReals) {
    Request     r;
    std::string full = request_to_json(r, false);
    const char * order[] = { "caption", "seed", "lyrics", "audio_codes", "bpm", "duration", "keyscale",
                             "timesignature", "vocal_language", "lm_batch_size", "lm_temperature", "lm_cfg_scale",
                             "lm_top_p", "lm_top_k", "lm_negative_prompt", "lm_seed", "use_cot_caption",
                             "inference_steps", "guidance_scale", "shift", "dcw_scaler", "dcw_high_scaler",
                             "dcw_mode", "solver", "stork_substeps", "lm_mode", "output_format",
                             "synth_batch_size", "audio_cover_strength", "cover_noise_strength",
                             "repainting_start", "repainting_end", "latent_shift", "latent_rescale",
                             "custom_timesteps", "task_type", "track", "peak_clip", "mp3_bitrate", "synth_model",
                             "lm_model", "adapter", "adapter_scale", "vae" };
    // Each search starts behind the previous match, so a key written too early is not found and
    // the test fails.
    size_t pos = 0;
    for (const char * key : order) {
        // The opening quote keeps "seed" from matching inside "lm_seed", and the closing quote
        // with the colon keeps "adapter" from matching "adapter_scale".
        size_t at = full.find(std::string("\"") + key + "\":", pos);
        ASSERT_NE(at, std::string::npos) << key;
        pos = at + 1;
    }
    // The comma belongs to the pattern: it would not match a longer text such as 0.850000024.
    // Whole numbers keep ".0" and so stay reals in the JSON.
    EXPECT_NE(full.find("\"lm_temperature\": 0.85,"), std::string::npos) << full;
    EXPECT_NE(full.find("\"lm_top_p\": 0.9,"), std::string::npos);
    EXPECT_NE(full.find("\"lm_cfg_scale\": 2.0,"), std::string::npos);
    EXPECT_NE(full.find("\"repainting_end\": -1.0,"), std::string::npos);
    EXPECT_NE(full.find("\"use_cot_caption\": true,"), std::string::npos);
    // The text ends without a newline; the one in a request file is added by request_write_file.
    EXPECT_EQ(full.back(), '}');
}

TEST(Request, RoundTripEveryField) {
    Request r;
    r.caption              = "Lo-fi piano / rain, caf\xc3\xa9 \xe9\x9f\xb3\xe6\xa5\xbd \"quoted\"";
    r.lyrics               = "[verse]\nline one\n\tline two";
    r.bpm                  = 93;
    r.duration             = 61.25f;
    r.keyscale             = "F# minor";
    r.timesignature        = "3";
    r.vocal_language       = "ja";
    r.lm_batch_size        = 3;
    r.synth_batch_size     = 4;
    // The largest 64-bit value survives although reading goes through a double: 2^63 - 1 rounds up
    // to 2^63, which then stops at INT64_MAX. A seed like 2^53 + 1 would not come back exactly.
    r.seed                 = 0x7fffffffffffffffLL;
    r.lm_temperature       = 0.7f;
    r.lm_cfg_scale         = 3.5f;
    r.lm_top_p             = 0.95f;
    r.lm_top_k             = 40;
    r.lm_negative_prompt   = "noise";
    // Needs more than 32 bits but is below 2^53, so the double holds it exactly.
    r.lm_seed              = 12345678901LL;
    r.use_cot_caption      = false;
    r.audio_codes          = "1,2,3,63999";
    r.inference_steps      = 27;
    r.guidance_scale       = 7.0f;
    r.shift                = 3.0f;
    r.dcw_scaler           = 0.1f;
    r.dcw_high_scaler      = 1e-7f;
    r.dcw_mode             = "double";
    r.audio_cover_strength = 0.3f;
    r.cover_noise_strength = 0.2f;
    r.repainting_start     = 1.5f;
    r.repainting_end       = 10.0f;
    r.latent_shift         = -0.01f;
    r.latent_rescale       = 1.1f;
    r.custom_timesteps     = "1,0.5,0.25";
    r.task_type            = "repaint";
    r.track                = "vocals";
    r.solver               = "stork4";
    r.stork_substeps       = -3;
    r.lm_mode              = "format";
    r.output_format        = "wav24";
    r.synth_model          = "dit-a";
    r.lm_model             = "lm-b";
    r.adapter              = "style";
    // More digits than a float can keep. The text needs only enough of them to read back as the
    // same float.
    r.adapter_scale        = 0.123456789f;
    r.vae                  = "vae-c";
    r.peak_clip            = 999;
    r.mp3_bitrate          = 320;

    // The full form carries each value; the sparse form relies on the parser putting back the same
    // defaults that the writer left out.
    for (bool sparse : { false, true }) {
        std::string text = request_to_json(r, sparse);
        // An empty string is how the writer reports failure.
        ASSERT_FALSE(text.empty());
        Request back;
        ASSERT_TRUE(request_parse(back, text.c_str())) << text;
        // Comparing the two full texts covers the fields without naming them one by one.
        EXPECT_EQ(request_to_json(back, false), request_to_json(r, false));
        // Equal texts could hide a loss that the writer makes on both sides, such as rounding, so
        // a few values are compared directly.
        EXPECT_EQ(back.adapter_scale, r.adapter_scale);
        EXPECT_EQ(back.seed, r.seed);
        EXPECT_EQ(back.dcw_high_scaler, r.dcw_high_scaler);
    }
}

TEST(Request, WriterRefusesWhatJsonCannotHold) {
    Request r;
    // JSON has no form for infinity or NaN, so the whole text is refused instead of leaving the
    // field out.
    r.shift = std::numeric_limits<float>::infinity();
    EXPECT_EQ(request_to_json(r, true), "");
    r.shift = std::nanf("");
    EXPECT_EQ(request_to_json(r, false), "");
    Request u;
    u.caption = "bad \xff byte";
    EXPECT_EQ(request_to_json(u, true), "");
    // These are the first two bytes of a three-byte character, so text cut in the middle of a
    // character is refused as well.
    u.caption = "cut \xe9\x9f";
    EXPECT_EQ(request_to_json(u, true), "");
}

// The expected text is the shortest that reads back as the same float: 0.85f gives "0.85", not the
// longer decimal value of its bits. A whole number gets ".0", but 1e20 has an exponent and needs
// none.
TEST(Request, ShortestFloatText) {
    struct {
        float        v;
        const char * text;
    } cases[] = { { 0.85f, "0.85" }, { 0.9f, "0.9" }, { 2.0f, "2.0" }, { -1.0f, "-1.0" }, { 0.0f, "0.0" },
                  { 1e20f, "1e+20" }, { 0.1f, "0.1" }, { 123456.7f, "123456.7" } };
    for (auto & c : cases) {
        char buf[48];
        ASSERT_TRUE(request_format_float(c.v, buf, sizeof buf));
        EXPECT_STREQ(buf, c.text);
    }
    // Every text reads back as the same float.
    for (uint32_t bits = 0x3f000000; bits < 0x3f800000; bits += 0x1003) {
        float v;
        // Copying the bytes gives the float with exactly these bits, which a cast would not do.
        memcpy(&v, &bits, 4);
        char buf[48];
        ASSERT_TRUE(request_format_float(v, buf, sizeof buf));
        EXPECT_EQ(strtof(buf, nullptr), v) << buf;
    }
}

TEST(Request, SeedResolution) {
    Request r;
    // Any negative seed asks for a replacement, not just the default -1. The new value is not
    // fixed, so only its range of 0 to 2^32 - 1 can be checked.
    r.seed    = -5;
    r.lm_seed = 0;
    request_resolve_seed(r);
    request_resolve_lm_seed(r);
    EXPECT_GE(r.seed, 0);
    EXPECT_LE(r.seed, 4294967295LL);
    EXPECT_EQ(r.lm_seed, 0);  // 0 or more stays
}

// Whatever bytes a model writes, the result is JSON.
TEST(Request, JsonTextRepair) {
    // A broken sequence is replaced by U+FFFD, the bytes EF BF BD. A surrogate or overlong form
    // gives one mark for the whole sequence, while FF FE gives two, one per byte. Some literals
    // are split, as in "\x80" "b", because the b would otherwise be read as part of the hex
    // escape. The NUL case needs an explicit length, since a plain literal would end at the NUL.
    const struct {
        const char * name;
        std::string  in, out;
    } cases[] = {
        { "valid text stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5" },
        { "stray continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b" },
        { "lone lead at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD" },
        { "overlong slash", "\xC0\xAF", "\xEF\xBF\xBD" },
        { "overlong three bytes", "\xE0\x80\xAF" "x", "\xEF\xBF\xBD" "x" },
        { "surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD" },
        { "past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD" },
        { "invalid lead bytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3) },
    };
    for (const auto & c : cases) {
        // The repair works in place, so it gets a copy and the table stays unchanged.
        std::string text = c.in;
        json_text_repair(&text);
        EXPECT_EQ(text, c.out) << c.name;
        Request r;
        r.caption = text;
        // The writer refuses ill-formed UTF-8, as WriterRefusesWhatJsonCannotHold shows, so a
        // non-empty text proves that the repair was sufficient.
        EXPECT_FALSE(request_to_json(r, true).empty()) << c.name;
    }
}
