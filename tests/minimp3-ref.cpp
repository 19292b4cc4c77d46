/*
 * Compiles a private copy of minimp3 into this unit and wraps it at three depths: a whole stream,
 * one Huffman-coded part and one synthesis granule. Having the implementation here is what lets
 * the last two call its static functions. ref_decode keeps its decoder state per call, while the
 * synthesis history lives in the caller's qmf_state.
 */
#include "minimp3-ref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The audio library holds its own copy of minimp3: rename the exported
// functions of this one.
#define mp3dec_init ref_mp3dec_init
#define mp3dec_decode_frame ref_mp3dec_decode_frame
#define mp3dec_f32_to_s16 ref_mp3dec_f32_to_s16
#define MINIMP3_FLOAT_OUTPUT
#define MINIMP3_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <minimp3.h>
#pragma GCC diagnostic pop

std::vector<float> ref_decode(const std::vector<uint8_t> & mp3, int * frames, int * bad, int * rate) {
    mp3dec_t dec;
    ref_mp3dec_init(&dec);
    std::vector<float> out;
    float pcm[MINIMP3_MAX_SAMPLES_PER_FRAME];
    size_t pos = 0;
    *frames = 0;
    *bad = 0;
    *rate = 0;
    while (pos < mp3.size()) {
        mp3dec_frame_info_t info;
        int got = ref_mp3dec_decode_frame(&dec, mp3.data() + pos, (int) (mp3.size() - pos), pcm, &info);
        if (info.frame_bytes == 0) break;
        // frame_bytes also counts junk skipped before a frame, so the position moves on even when
        // no samples came out.
        pos += (size_t) info.frame_bytes;
        if (got == 0) {
            (*bad)++;
            continue;
        }
        (*frames)++;
        *rate = info.hz;
        for (int i = 0; i < got; i++) {
            // With one channel both indices name the same sample, so mono comes out doubled as
            // stereo.
            out.push_back(pcm[i * info.channels]);
            out.push_back(pcm[i * info.channels + info.channels - 1]);
        }
    }
    return out;
}

std::vector<float> ref_huffman(const std::vector<uint8_t> & bits, int table, int pairs, int count1_table, int part_bits) {
    // Bands of at most 254 lines; the decoder needs a nonzero width for every
    // band it enters.
    std::vector<uint8_t> band_widths;
    // 254 is the largest even width a byte holds, which keeps pairs whole: 300 pairs give 254, 254
    // and 92.
    for (int left = 2 * pairs; left > 0; left -= 254) band_widths.push_back((uint8_t) std::min(left, 254));
    band_widths.push_back(200);
    band_widths.push_back(0);
    L3_gr_info_t gi = {};
    gi.sfbtab = band_widths.data();
    gi.big_values = (uint16_t) pairs;
    // One table for all three regions makes the split between them irrelevant.
    gi.table_select[0] = gi.table_select[1] = gi.table_select[2] = (uint8_t) table;
    gi.region_count[0] = 15;
    gi.region_count[1] = 7;
    gi.region_count[2] = 255;
    gi.count1_table = (uint8_t) count1_table;
    std::vector<uint8_t> padded = bits;
    padded.resize(bits.size() + 16, 0);
    bs_t bs;
    bs_init(&bs, padded.data(), (int) padded.size());
    // Unit scale factors leave the bare dequantised values.
    std::vector<float> scf(64, 1.0f);
    std::vector<float> dst(576 + 64, 0.0f);
    L3_huffman(dst.data(), &bs, &gi, scf.data(), part_bits);
    dst.resize(576);
    return dst;
}

void ref_synth_granule(float * qmf_state, float subbands[2][576], float pcm[1152]) {
    // The decoder's vector loads read a little past the granule, as its own
    // scratch record allows.
    float grbuf[2 * 576 + 64] = {};
    memcpy(grbuf, subbands, 2 * 576 * sizeof(float));
    float lins[(18 + 15) * 64];
    mp3d_synth_granule(qmf_state, grbuf, 18, 2, pcm, lins);
}
