/*
 * Turns list text into vectors of int32 or float values. Both public readers hand a token reader
 * to parse_list, which skips separators, calls the reader and appends what it returns. A reader
 * moves the cursor only on success, and a failed read ends the parse with the values collected so
 * far. Null text gives an empty list.
 */
#include "synth/lists.h"

#include <charconv>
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
        // Checked after every digit, so the next multiplication by 10 cannot overflow int64. The
        // bound is one above INT32_MAX to let -2147483648 through; the sign is settled below.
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
            // In "12-5" the cursor stands on '-' after 12, so the reader runs again at once and
            // takes -5.
            if (*p != '-') {
                break;
            }
        }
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
