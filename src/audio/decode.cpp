/*
 * Turns WAV or MP3 bytes held in memory into planar stereo floats at 48000 Hz. The first four
 * bytes pick the decoder, which reports length and rate; the length limit is then checked at that
 * original rate, and only a recording that passes it is resampled. The sample buffer moves along
 * this chain by ownership: a stage returns the same buffer, or frees it and returns a new one or
 * null, so a caller must not touch a buffer it has passed on.
 */
#include "audio/decode.h"

#include "audio/audio.h"
#include "audio/resample.h"
#include "audio/wav.h"

#define MINIMP3_IMPLEMENTATION
#include "minimp3.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

float * mp3_decode(const uint8_t * data, uint64_t size, int * n, int * rate) {
    *n = 0;
    *rate = 0;
    if (!data || size == 0) {
        fprintf(stderr, "[Audio] No audio decoded from buffer\n");
        return nullptr;
    }
    // minimp3 drops the last frame when bytes that are not a frame follow
    // it: leave out a trailing ID3v1 tag (128 bytes from "TAG")
    if (size >= 128 + 4 && memcmp(data + size - 128, "TAG", 3) == 0) {
        size -= 128;
    }
    mp3dec_t dec;
    mp3dec_init(&dec);
    mp3d_sample_t pcm[MINIMP3_MAX_SAMPLES_PER_FRAME];
    int16_t * store = nullptr;
    size_t stored = 0, capacity = 0;
    int hz = 0, channels = 0;
    uint64_t offset = 0;
    while (offset < size) {
        // minimp3 takes an int count; a frame is far smaller than that
        uint64_t left = size - offset;
        int avail = left > INT_MAX ? INT_MAX : (int) left;
        mp3dec_frame_info_t info;
        // samples counts per channel, while pcm holds the channels interleaved. Zero samples with
        // a positive frame_bytes means that bytes were skipped, such as a tag, so the offset still
        // advances below.
        int samples = mp3dec_decode_frame(&dec, data + offset, avail, pcm, &info);
        // Without this exit a call that consumes nothing would leave offset unchanged and loop
        // forever.
        if (info.frame_bytes <= 0) {
            break;
        }
        if (samples > 0) {
            if (channels == 0) {
                hz = info.hz;
                channels = info.channels;
            }
            // the store keeps the first frame's layout; a frame with another
            // channel count is mapped: mono repeats, stereo keeps its first
            size_t need = stored + (size_t) samples * channels;
            // Divided by channels because the limit is on samples per channel, the figure handed
            // back as an int.
            if ((need / channels) > INT_MAX) {
                fprintf(stderr, "[Audio] MP3 too long: more than %d samples\n", INT_MAX);
                free(store);
                return nullptr;
            }
            if (need > capacity) {
                // Doubling keeps reallocations few: with stereo frames of 1152 samples the first
                // 65536 values last 28 frames, and the 29th needs 66816, which grows the store to
                // 133632.
                size_t grown = need < 65536 ? 65536 : 2 * need;
                int16_t * bigger = (int16_t *) realloc(store, grown * sizeof(int16_t));
                if (!bigger) {
                    fprintf(stderr, "[Audio] OOM while decoding MP3 frames\n");
                    free(store);
                    return nullptr;
                }
                store = bigger;
                capacity = grown;
            }
            int16_t * dst = store + stored;
            if (info.channels == channels) {
                memcpy(dst, pcm, (size_t) samples * channels * sizeof(int16_t));
            } else {
                for (int i = 0; i < samples; i++) {
                    for (int c = 0; c < channels; c++) {
                        dst[i * channels + c] = pcm[i * info.channels + (c < info.channels ? c : 0)];
                    }
                }
            }
            stored = need;
        }
        offset += (uint64_t) info.frame_bytes;
    }
    if (stored == 0 || hz <= 0) {
        // an MP3 that yields no samples is a failure, never an empty success
        fprintf(stderr, "[Audio] No audio decoded from buffer\n");
        free(store);
        return nullptr;
    }
    size_t frames = stored / channels;
    float * out = audio_alloc(2 * frames);
    if (!out) {
        free(store);
        return nullptr;
    }
    const float scale = 1.0f / 32768.0f;
    // Offset 0 for mono makes both output halves read the same sample; in stereo, frame 3 reads
    // store[6] and store[7].
    size_t right = channels > 1 ? 1 : 0;
    for (size_t i = 0; i < frames; i++) {
        out[i]          = (float) store[i * channels] * scale;
        out[frames + i] = (float) store[i * channels + right] * scale;
    }
    free(store);
    *n = (int) frames;
    *rate = hz;
    fprintf(stderr, "[MP3] Read buffer: %d samples, %d Hz, %d ch\n", *n, *rate, channels);
    return out;
}

float * audio_resample_to_48k(float * planar, int n, int rate, int * n_out) {
    *n_out = 0;
    if (rate == 48000) {
        *n_out = n;
        return planar;
    }
    fprintf(stderr, "[Audio-Resample] %d Hz -> 48000 Hz, %d samples...\n", rate, n);
    int resampled_n = 0;
    float * out = audio_resample(planar, n, rate, 48000, 2, &resampled_n);
    // Freed before the result is checked, so the input is consumed on failure as well.
    free(planar);
    if (!out) {
        fprintf(stderr, "[Audio-Resample] Resample failed\n");
        return nullptr;
    }
    fprintf(stderr, "[Audio-Resample] Done: %d -> %d samples\n", n, resampled_n);
    *n_out = resampled_n;
    return out;
}

float * audio_resample_to_48k_max(float * planar, int n, int rate, int max_seconds, const char * what, int * n_out) {
    *n_out = 0;
    // The product is 64-bit so that a large limit cannot overflow. At 44100 Hz and 600 s, 26460000
    // samples pass and one more is refused. A rate of 0 or below skips the limit, which also keeps
    // the division in the message valid.
    if (max_seconds > 0 && rate > 0 && (int64_t) n > (int64_t) max_seconds * rate) {
        fprintf(stderr, "[Audio] %s is %.1f s long, the limit is %d s\n", what, (double) n / rate, max_seconds);
        free(planar);
        return nullptr;
    }
    return audio_resample_to_48k(planar, n, rate, n_out);
}

float * audio_decode_48k(const uint8_t * data, uint64_t size, int * n) {
    return audio_decode_48k_max(data, size, 0, n);
}

float * audio_decode_48k_max(const uint8_t * data, uint64_t size, int max_seconds, int * n) {
    *n = 0;
    int decoded_n = 0, rate = 0;
    // The size test runs first so that memcmp has four bytes to read; shorter input goes to
    // mp3_decode, which rejects null and empty buffers.
    float * planar = size > 3 && memcmp(data, "RIFF", 4) == 0
        ? wav_decode_planar(data, size, &decoded_n, &rate)
        : mp3_decode(data, size, &decoded_n, &rate);
    if (!planar) {
        return nullptr;
    }
    return audio_resample_to_48k_max(planar, decoded_n, rate, max_seconds, "audio", n);
}
