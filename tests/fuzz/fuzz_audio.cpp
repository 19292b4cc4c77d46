// libFuzzer target for the audio readers: the input is an upload, read as
// WAV, as MP3 and through the 48 kHz entry. Every decoded sample is touched,
// so a count that runs past what was allocated shows up under
// AddressSanitizer. Built and run by scripts/fuzz audio [seconds].

#include "audio/decode.h"
#include "audio/wav.h"

#include <cstdint>
#include <cstdlib>

static float touch(const float * samples, size_t count) {
    float sum = 0;
    for (size_t i = 0; i < count; i++) {
        sum += samples[i];
    }
    return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    volatile float sink = 0;
    int n = 0, rate = 0;
    float * inter = wav_decode(data, size, &n, &rate);
    if (inter) {
        sink = sink + touch(inter, 2 * (size_t) n);
        free(inter);
    }
    float * mp3 = mp3_decode(data, size, &n, &rate);
    if (mp3) {
        sink = sink + touch(mp3, 2 * (size_t) n);
        free(mp3);
    }
    float * at48 = audio_decode_48k(data, size, &n);
    if (at48) {
        sink = sink + touch(at48, 2 * (size_t) n);
        free(at48);
    }
    return 0;
}
