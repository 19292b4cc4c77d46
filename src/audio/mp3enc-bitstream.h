#pragma once
// Frame format of the MP3 encoder: frame size and padding, header, side
// information, main data and the bit reservoir.

#include "audio/mp3enc-quant.h"

#include <cstdint>
#include <vector>

constexpr int MP3_FRAME_BUFFER_BYTES = 2048;

// MSB-first bit writer into a zero-filled buffer; writes past the capacity
// are dropped and flagged.
struct Mp3BitWriter {
    uint8_t * buf;
    int32_t capacity;
    int32_t byte_index;
    int32_t bit_index;
    bool overflow;
};

void mp3_bits_init(Mp3BitWriter * w, uint8_t * buf, int capacity);
void mp3_put_bits(Mp3BitWriter * w, uint32_t value, int n);
int64_t mp3_bits_written(const Mp3BitWriter * w);

void mp3_huff_write_pair(Mp3BitWriter * w, int table, int x, int y);
void mp3_write_count1(Mp3BitWriter * w, const int32_t * values, int start, int quadruples, int table);

struct Mp3Reservoir {
    uint8_t frame[MP3_FRAME_BUFFER_BYTES];
    uint8_t main_data[MP3_FRAME_BUFFER_BYTES];
    uint8_t pending[MP3_FRAME_BUFFER_BYTES];
    int32_t pending_length;
    int32_t pending_used;
    int32_t padding_acc;
    bool misfit_reported;  // a frame's main data did not fit (printed once)
};

// 1-based position of kbps in the standard table, 0 (free format) otherwise.
int mp3_bitrate_index(int kbps);

// Bytes of the next frame; advances the padding accumulator.
int mp3_frame_bytes(int kbps, int rate, int32_t * padding_acc, int * padding);

// Bytes of the previous frame the next frame's main data may start in.
int mp3_main_data_begin(const Mp3Reservoir * res);

// Side information bytes: 32 with two channels, 17 with one.
int mp3_side_info_bytes(int channels);

struct Mp3FrameHeader {
    int kbps;
    int rate_index;
    int padding;
    int channels;
    bool mid_side;
    int frame_bytes;
};

// Writes the frame built from side and values; the previous frame (now
// complete) is appended to out and this frame becomes the pending one. Main
// data that does not fit the frame, or does not match the side information,
// gives a frame without main data and one ERROR line per reservoir.
void mp3_assemble_frame(Mp3Reservoir * res, const Mp3FrameHeader * header, const Mp3SideInfo * side,
                        const int32_t values[2][2][576], const uint8_t * widths, std::vector<uint8_t> * out);

// Appends the pending frame to out and forgets it.
void mp3_release_pending(Mp3Reservoir * res, std::vector<uint8_t> * out);
