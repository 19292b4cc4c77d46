// Chain-of-thought metadata block: the item record of the language-model
// pipeline, writing it as a block, parsing answers and merging them.
#pragma once

#include "request.h"

#include <cstdint>
#include <string>
#include <vector>

struct LmItem {
    std::string caption;
    std::string lyrics;
    float duration = 0.0f;  // seconds; 0 or less = unset
    int32_t bpm = 0;        // 0 or less = unset
    std::string keyscale;
    std::string timesignature;
    std::string language;
};

// The item's fields come from caption, lyrics, duration, bpm, keyscale,
// timesignature and vocal_language, and go back to the same fields.
LmItem lm_item_from_request(const Request & r);
void lm_item_to_request(const LmItem & item, Request & r);

std::string cot_write(const LmItem & item);
std::string cot_write_caption(const std::string & key, const std::string & caption);
std::string cot_get_field(const std::string & text, const std::string & key);
// Overwrites only the fields found; true when bpm or duration is then set.
bool cot_parse(const std::string & text, LmItem * item);
// out[i] = in[i] with what text i adds; out is resized to texts.size() and
// may be the same list as in.
void cot_merge_batch(const std::vector<std::string> & texts, const std::vector<LmItem> & in, std::vector<LmItem> & out,
                     const uint32_t * seeds, const char * tag, bool take_lyrics, bool take_caption);

// A duration that may be written as a number of seconds (finite and > 0).
bool lm_duration_known(float duration);
// Decimal integer part (truncated toward zero) of a finite value, without an
// integer conversion that could overflow.
std::string lm_int_part_text(double value);
