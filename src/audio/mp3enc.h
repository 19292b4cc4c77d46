#pragma once
// MPEG-1 Layer III encoder: constant bit rate, joint stereo (mid/side per
// frame), long blocks, at 32000, 44100 or 48000 Hz.

#include "audio/mp3enc-analysis.h"
#include "audio/mp3enc-bitstream.h"
#include "audio/mp3enc-quant.h"
#include "cancel.h"

#include <cstdint>
#include <vector>

struct Mp3Encoder {
    int32_t rate;
    int32_t channels;
    int32_t kbps;
    int32_t rate_index;     // 0: 44100, 1: 48000, 2: 32000
    int32_t frame_samples;
    Mp3ChannelAnalysis analysis[2];
    Mp3PsyState psy;
    int32_t lowpass_line;   // lines from here on are always 0
    std::vector<uint8_t> output;
    float * frame_buffer;   // channels x 1152, planar
    int32_t fill;
    Mp3Reservoir reservoir;

    // Working data of the frame being encoded.
    float lines[2][2][576];
    int32_t values[2][2][576];
    Mp3SideInfo side;
};

// Planar stereo float samples (n per channel) -> MP3 bytes; empty on
// cancellation or failure. Other rates than 32000, 44100 and 48000 Hz are
// resampled to 44100 Hz. cancel (may be null) is polled from several threads.
std::vector<uint8_t> mp3_encode(const float * samples, int n, int rate, int kbps, CancelFn cancel, void * user);

// The same on at most max_threads threads (mp3_encode: the hardware threads).
std::vector<uint8_t> mp3_encode_threads(const float * samples, int n, int rate, int kbps, CancelFn cancel, void * user,
                                        int max_threads);

// True when frames of kbps at rate hold header and side information and fit the frame buffers.
bool mp3_bitrate_encodable(int kbps, int rate);

Mp3Encoder * mp3_encoder_new(int rate, int channels, int kbps);
void mp3_encoder_free(Mp3Encoder * enc);

// The returned bytes belong to the encoder until its next call.
const uint8_t * mp3_encoder_feed(Mp3Encoder * enc, const float * samples, int count, int * out_bytes);
const uint8_t * mp3_encoder_flush(Mp3Encoder * enc, int * out_bytes);

void mp3_encode_frame(Mp3Encoder * enc);

int mp3_lowpass_line(int kbps, int rate);

// Samples a standard decoder outputs before the first input sample: the
// polyphase analysis and synthesis (481) plus the MDCT overlap (576).
constexpr int MP3_CODEC_DELAY = 1057;
