#pragma once
// minimp3 as an independent reference decoder for the MP3 encoder's tests,
// including two of its inner steps.

#include <cstdint>
#include <vector>

// Decodes a whole stream; frames counts the frames that gave samples and
// bad the frames that gave none. Returns interleaved stereo.
std::vector<float> ref_decode(const std::vector<uint8_t> & mp3, int * frames, int * bad, int * rate);

// minimp3's Huffman decoding of part_bits bits holding pairs big-value pairs
// of one table followed by count1 quadruples: 576 dequantised values
// (sign * |v|^(4/3)).
std::vector<float> ref_huffman(const std::vector<uint8_t> & bits, int table, int pairs, int count1_table, int part_bits);

// minimp3's polyphase synthesis of one stereo granule: subbands[ch][18 k + t]
// (subband k, time t) -> 576 interleaved stereo samples. qmf_state holds
// 15 * 64 floats, zero at the start.
void ref_synth_granule(float * qmf_state, float subbands[2][576], float pcm[1152]);
