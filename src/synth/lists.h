#pragma once

// Readers of the number lists in request texts: audio codes and custom time
// steps. Tokens are separated by runs of ',' and ' '; a '-' right after a
// token starts the next one ("12-5" is 12 and -5). Both stop at the first
// token that does not read, or whose value is out of range, and return what
// they collected; neither fails.

#include <cstdint>
#include <string>
#include <vector>

// Optional '-' and decimal digits, each value within int32.
std::vector<int32_t> synth_parse_int_list(const char * text);

// Decimal floating-point numbers in general format (fraction, exponent, inf,
// nan; no '+', no hexadecimal), each within float range.
std::vector<float> synth_parse_float_list(const char * text);

// Empty when every token of an audio_codes text reads as a code in
// 0 .. n_codes - 1; otherwise one line (no tag, no newline) counting the
// unusable values. The list reader stops at the first token it cannot read,
// and the detokenizer would wrap a code outside the codebook: either way the
// track would follow other codes than the text's.
std::string synth_check_audio_codes(const std::string & text, int n_codes);
