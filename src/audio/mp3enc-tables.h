#pragma once
// Constant tables of MPEG-1 Layer III (ISO 11172-3) used by the encoder.

#include <cstdint>

struct Mp3HuffTable {
    int32_t dim;            // values per axis, 0 when the table does not exist
    int32_t linbits;
    const uint16_t * codes; // dim x dim, index x * dim + y
    const uint8_t * lens;
};

extern const Mp3HuffTable mp3_huff_tables[32];
extern const uint8_t mp3_count1_codes[2][16]; // table A, table B; index 8|v| + 4|w| + 2|x| + |y|
extern const uint8_t mp3_count1_lens[2][16];

// Long-block scalefactor band widths by rate index (44100, 48000, 32000),
// 22 widths summing to 576 and a terminating 0.
extern const uint8_t mp3_sfb_widths[3][23];

extern const int32_t mp3_slen1[16];
extern const int32_t mp3_slen2[16];
extern const int32_t mp3_pretab[21];

// Bit rates of bitrate_index 1..14.
extern const int32_t mp3_bitrates_kbps[14];

// Analysis window C[i], i = 0..511, rounded to six decimal places.
float mp3_window_coeff(int i);
