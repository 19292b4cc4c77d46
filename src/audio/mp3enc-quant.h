#pragma once
// Quantisation and rate loops of the MP3 encoder: granule budgets, inner
// and outer loop, Huffman bit counting.

#include <cstdint>

struct Mp3GranuleInfo {
    int32_t part2_3_length;
    int32_t big_values;
    int32_t global_gain;
    int32_t scalefac_compress;
    int32_t window_switching_flag;
    int32_t block_type;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    int32_t scalefac[21];
};

struct Mp3SideInfo {
    int32_t main_data_begin;
    int32_t scfsi[2][4];
    Mp3GranuleInfo gr[2][2];
};

// Splits the frame's main-data bits D between the granules by perceptual entropy.
void mp3_granule_shares(int32_t main_bits, float pe0, float pe1, int32_t share[2]);

// Quantises one granule and channel into values (signed) within budget bits,
// shaping the noise against xmin. Returns part2_3_length.
int mp3_outer_loop(const float lines[576], int32_t values[576], Mp3GranuleInfo * gi,
                   const float xmin[21], int budget, const uint8_t * widths);

// Huffman bits of values (signed or magnitudes); sets big_values, the
// regions, table_select and count1table_select of gi.
int mp3_count_bits(const int32_t values[576], Mp3GranuleInfo * gi, const uint8_t * widths);

// End of the last pair holding a nonzero value (0 when all are 0).
int mp3_rzero(const int32_t values[576]);

int mp3_choose_scalefac_compress(const int32_t scalefac[21]);
int mp3_huff_pair_bits(int table, int a, int b);
int mp3_choose_table(const int32_t * values, int start, int pairs);
