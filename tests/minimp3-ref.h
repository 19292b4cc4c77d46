#pragma once
// minimp3 compiled into the including test as an independent reference
// decoder, with its static functions (Huffman decoding, synthesis) in reach.
// Its two exported functions are renamed so that they cannot clash with the
// copy inside the audio library.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define mp3dec_init ref_mp3dec_init
#define mp3dec_decode_frame ref_mp3dec_decode_frame
#define mp3dec_f32_to_s16 ref_mp3dec_f32_to_s16
#define MINIMP3_FLOAT_OUTPUT
#define MINIMP3_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <minimp3.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#undef mp3dec_init
#undef mp3dec_decode_frame
#undef mp3dec_f32_to_s16

#include <vector>

// Decodes a whole stream; frames counts the frames that gave samples and
// bad the frames that gave none. Returns interleaved stereo.
inline std::vector<float> ref_decode(const std::vector<uint8_t> & mp3, int * frames, int * bad, int * rate) {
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
        pos += (size_t) info.frame_bytes;
        if (got == 0) {
            (*bad)++;
            continue;
        }
        (*frames)++;
        *rate = info.hz;
        for (int i = 0; i < got; i++) {
            out.push_back(pcm[i * info.channels]);
            out.push_back(pcm[i * info.channels + info.channels - 1]);
        }
    }
    return out;
}
