/*
 * Reads integer and float lists through one template, parse_list, which owns the separator rules
 * and takes the token reader as a parameter. A reader moves the position only on success, and its
 * first failure ends the list with the values collected so far. synth_check_audio_codes makes such
 * an early stop visible by comparing its own token count with what was read.
 */
#include "synth/lists.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

static bool is_separator(char c) {
    return c == ',' || c == ' ';
}

// Reads one int32 token at p; advances p past it. False when the token has no
// digits or its value does not fit.
static bool read_int_token(const char *& p, int32_t & value) {
    const bool negative = *p == '-';
    const char * q      = p + (negative ? 1 : 0);
    const char * digits = q;
    int64_t      magnitude = 0;
    while (*q >= '0' && *q <= '9') {
        magnitude = magnitude * 10 + (*q - '0');
        // Tested at every digit, so a long run of digits cannot overflow the int64. 2147483648
        // itself passes because -2147483648 is valid; the positive value is refused below.
        if (magnitude > 2147483648LL) {
            return false;
        }
        q++;
    }
    if (q == digits) {
        return false;
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX) {
        return false;
    }
    value = (int32_t) v;
    p     = q;
    return true;
}

static bool read_float_token(const char *& p, const char * end, float & value) {
    const std::from_chars_result r = std::from_chars(p, end, value, std::chars_format::general);
    // Covers malformed text and values outside float range alike.
    if (r.ec != std::errc()) {
        return false;
    }
    p = r.ptr;
    return true;
}

// Walks the separator and continuation rules around a token reader.
template <typename T, typename Read>
static std::vector<T> parse_list(const char * text, Read read) {
    std::vector<T> out;
    if (!text) {
        return out;
    }
    const char * p = text;
    for (;;) {
        while (is_separator(*p)) {
            p++;
        }
        if (*p == '\0') {
            break;
        }
        for (;;) {
            T value;
            if (!read(p, value)) {
                return out;
            }
            out.push_back(value);
            // A '-' here starts another value without a separator: "12-5,7" gives 12, then -5, and
            // the ',' returns control to the outer loop for 7.
            if (*p != '-') {
                break;
            }
        }
        // In "12x 5" the 12 is kept, and the x ends the list before 5.
        if (*p != '\0' && !is_separator(*p)) {
            break;
        }
    }
    return out;
}

std::vector<int32_t> synth_parse_int_list(const char * text) {
    return parse_list<int32_t>(text, [](const char *& p, int32_t & v) { return read_int_token(p, v); });
}

std::vector<float> synth_parse_float_list(const char * text) {
    const char * end = text ? text + strlen(text) : nullptr;
    return parse_list<float>(text, [end](const char *& p, float & v) { return read_float_token(p, end, v); });
}

std::string synth_check_audio_codes(const std::string & text, int n_codes) {
    if (text.empty()) return std::string();
    // Counted over every byte: the reader stops at a NUL, which hides nothing.
    int tokens = 0;
    for (size_t k = 0; k < text.size(); k++) {
        if (!is_separator(text[k]) && (k == 0 || is_separator(text[k - 1]))) tokens++;
    }
    const std::vector<int32_t> codes = synth_parse_int_list(text.c_str());
    // A run such as "12-5" counts as one token but yields two codes, hence the clamp at 0. With
    // n_codes = 100, "5 200 x" has 3 tokens and 2 codes: 1 unread, 1 outside, reported as 2 of 3.
    const int unread = std::max(0, tokens - (int) codes.size());
    int outside = 0;
    for (int32_t c : codes) outside += c < 0 || c >= n_codes;
    if (unread == 0 && outside == 0) return std::string();
    char line[160];
    snprintf(line, sizeof line,
             "audio_codes: %d of %d values unusable (%d not a decimal int32 or after one, %d outside 0..%d)",
             unread + outside, std::max(tokens, (int) codes.size()), unread, outside, n_codes - 1);
    return line;
}
