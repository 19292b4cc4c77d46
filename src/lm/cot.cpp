/*
 * Turns song metadata into a block of "key: value" lines and reads such a block back out of a
 * model's answer. cot_write emits the fields that are set. cot_parse splits an answer at its think
 * tags, taking metadata from before the closing tag and lyrics from after it. cot_merge_batch
 * parses each answer into a blank item, then uses it to fill what the input item leaves unset. No
 * state is kept between calls.
 */
#include "lm/cot.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

LmItem lm_item_from_request(const Request & r) {
    LmItem item;
    item.caption = r.caption;
    item.lyrics = r.lyrics;
    item.duration = r.duration;
    item.bpm = r.bpm;
    item.keyscale = r.keyscale;
    item.timesignature = r.timesignature;
    item.language = r.vocal_language;
    return item;
}

void lm_item_to_request(const LmItem & item, Request & r) {
    r.caption = item.caption;
    r.lyrics = item.lyrics;
    r.duration = item.duration;
    r.bpm = item.bpm;
    r.keyscale = item.keyscale;
    r.timesignature = item.timesignature;
    r.vocal_language = item.language;
}

bool lm_duration_known(float duration) {
    return std::isfinite(duration) && duration > 0.0f;
}

std::string lm_int_part_text(double value) {
    // Holds any finite double: the greatest has 309 integer digits, plus sign and terminator.
    char buf[400];
    snprintf(buf, sizeof(buf), "%.0f", std::trunc(value));
    // trunc(-0.4) prints as "-0".
    if (buf[0] == '-' && buf[1] == '0' && buf[2] == 0) return "0";
    return buf;
}

// The column counts bytes, key included, and is tested before a word is added, so a line can pass
// 80: at column 80 a 10-byte word still goes in and ends at 91. Two spaces in a row yield an empty
// word, so both survive.
std::string cot_write_caption(const std::string & key, const std::string & caption) {
    std::string out = key + ":";
    size_t column = out.size();
    size_t start = 0;
    for (;;) {
        size_t space = caption.find(' ', start);
        size_t word_len = (space == std::string::npos ? caption.size() : space) - start;
        // A line at most 80 bytes long still takes the next word.
        if (column <= 80) {
            out += ' ';
            column += 1;
        } else {
            // The indent marks a continuation line; fsm_advance uses a leading blank in the same
            // way.
            out += "\n  ";
            column = 2;
        }
        out.append(caption, start, word_len);
        column += word_len;
        if (space == std::string::npos) break;
        start = space + 1;
    }
    out += '\n';
    return out;
}

std::string cot_write(const LmItem & item) {
    std::string out;
    if (item.bpm > 0) out += "bpm: " + std::to_string(item.bpm) + "\n";
    if (!item.caption.empty()) out += cot_write_caption("caption", item.caption);
    if (lm_duration_known(item.duration)) out += "duration: " + lm_int_part_text(item.duration) + "\n";
    if (!item.keyscale.empty()) out += "keyscale: " + item.keyscale + "\n";
    if (!item.language.empty()) out += "language: " + item.language + "\n";
    if (!item.timesignature.empty()) out += "timesignature: " + item.timesignature + "\n";
    return out;
}

// Blanks and single quotes are stripped on both sides: "keyscale: 'C major'\r\n" gives "C major".
// A missing key and an empty value both return "", which cot_parse takes as not found.
std::string cot_get_field(const std::string & text, const std::string & key) {
    size_t pos = text.find(key + ":");
    if (pos == std::string::npos) return "";
    pos += key.size() + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\'')) pos++;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    while (end > pos && (text[end - 1] == ' ' || text[end - 1] == '\'' || text[end - 1] == '\r')) end--;
    return text.substr(pos, end - pos);
}

// Leading integer as atoi reads it, saturated instead of overflowing.
static int32_t parse_int(const std::string & s) {
    errno = 0;
    long v = strtol(s.c_str(), nullptr, 10);
    // Where long has 32 bits, strtol has already clamped the value. Text without a leading number
    // gives 0, which means unset.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Leading number as atof reads it; "nan" and "inf" count as no number, and
// values beyond float range saturate.
static float parse_seconds(const std::string & s) {
    double v = strtod(s.c_str(), nullptr);
    if (!std::isfinite(v)) return 0.0f;
    // Clamped before the cast, since converting a double outside float range is undefined. "1e39"
    // becomes FLT_MAX, but "1e999" is already infinite after strtod and gave 0 above.
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return (float)v;
}

// A run becomes one space only when another character follows, so blanks at both ends vanish. Tabs
// are kept.
static std::string collapse_blank_runs(const std::string & s) {
    std::string out;
    bool in_run = false;
    for (char ch : s) {
        if (ch == ' ' || ch == '\n' || ch == '\r') {
            in_run = true;
            continue;
        }
        if (in_run && !out.empty()) out += ' ';
        in_run = false;
        out += ch;
    }
    return out;
}

bool cot_parse(const std::string & text, LmItem * item) {
    static const std::string THINK = "<think>", THINK_END = "</think>";
    size_t open = text.find(THINK);
    size_t close = text.find(THINK_END);
    std::string block, rest;
    // The length test keeps the substr count from wrapping around when the closing tag comes
    // first; that text falls to the next case.
    if (close != std::string::npos && open != std::string::npos && open + THINK.size() <= close) {
        block = text.substr(open + THINK.size(), close - open - THINK.size());
        rest = text.substr(close + THINK_END.size());
    } else if (close != std::string::npos) {
        block = text.substr(0, close);
        rest = text.substr(close + THINK_END.size());
    } else {
        block = text;
    }

    std::string v;
    if (!(v = cot_get_field(block, "bpm")).empty()) item->bpm = parse_int(v);
    if (!(v = cot_get_field(block, "duration")).empty()) item->duration = parse_seconds(v);
    if (!(v = cot_get_field(block, "keyscale")).empty()) item->keyscale = v;
    if (!(v = cot_get_field(block, "timesignature")).empty()) item->timesignature = v;
    if (!(v = cot_get_field(block, "language")).empty()) item->language = v;

    // cot_get_field stops at the newline, so here it only tells whether a caption exists. The text
    // may span lines: "caption: a b\n  c\nduration: 90" is cut before duration and collapses to "a
    // b c".
    if (!cot_get_field(block, "caption").empty()) {
        size_t start = block.find("caption:") + 8;
        size_t end = block.find("\nduration:", start);
        if (end == std::string::npos) end = block.find("\nkeyscale:", start);
        if (end == std::string::npos) end = block.size();
        std::string caption = collapse_blank_runs(block.substr(start, end - start));
        if (!caption.empty()) item->caption = caption;
    }

    if (!rest.empty()) {
        size_t b = rest.find_first_not_of(" \t\n\r");
        std::string lyrics = b == std::string::npos ? std::string() : rest.substr(b);
        size_t heading = lyrics.find("# Lyric\n");
        // Only a heading near the start is removed, along with what precedes it: in "en\n#
        // Lyric\nLa" it sits at offset 3, so 11 bytes go and "La" remains.
        if (heading != std::string::npos && heading < 64) lyrics.erase(0, heading + 8);
        size_t e = lyrics.find_last_not_of(" \n\r");
        lyrics.resize(e == std::string::npos ? 0 : e + 1);
        if (!lyrics.empty()) item->lyrics = lyrics;
    }
    return item->bpm > 0 || item->duration > 0.0f;
}

void cot_merge_batch(const std::vector<std::string> & texts, const std::vector<LmItem> & in, std::vector<LmItem> & out,
                     const uint32_t * seeds, const char * tag, bool take_lyrics, bool take_caption) {
    // Collected apart from out, because in may be the same list and is read until the last round.
    std::vector<LmItem> merged(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        fprintf(stderr, "[%s Batch%d] seed=%u:\n%s\n", tag, (int)i, seeds ? seeds[i] : 0u, texts[i].c_str());
        LmItem parsed;
        if (!cot_parse(texts[i], &parsed)) fprintf(stderr, "WARNING: batch %d CoT parse incomplete\n", (int)i);
        LmItem & o = merged[i];
        // Texts beyond the end of in start from a blank item. Below, a set input value beats the
        // parsed one, except that caption and lyrics are replaced when their flag is set.
        if (i < in.size()) o = in[i];
        if (o.bpm <= 0 && parsed.bpm > 0) o.bpm = parsed.bpm;
        if (!(o.duration > 0.0f) && parsed.duration > 0.0f) o.duration = parsed.duration;
        if (o.keyscale.empty() && !parsed.keyscale.empty()) o.keyscale = parsed.keyscale;
        if (o.timesignature.empty() && !parsed.timesignature.empty()) o.timesignature = parsed.timesignature;
        if (!parsed.language.empty() && (o.language.empty() || o.language == "unknown")) o.language = parsed.language;
        if (take_caption && !parsed.caption.empty()) o.caption = parsed.caption;
        if (take_lyrics && !parsed.lyrics.empty()) o.lyrics = parsed.lyrics;
        // A NaN duration counts as unset, like 0.
        if (!(o.duration > 0.0f)) o.duration = 120.0f;
        else if (o.duration > 600.0f) o.duration = 600.0f;
    }
    out = std::move(merged);
}
