/*
 * Carries audio between files and memory for the command-line programs. Loading reads the whole
 * file, decodes it by its name, releases the encoded bytes and passes the planar samples on to be
 * resampled to 48 kHz. Saving normalises the caller's samples where the target needs it, encodes
 * the complete output in memory and only then opens the destination. One test of the name picks
 * the codec in both directions, so a file saved under some name is read back by the matching
 * decoder.
 */
#include "audio-files.h"

#include "audio/decode.h"
#include "audio/mp3enc.h"
#include "audio/wav.h"
#include "input-files.h"
#include "partial-file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <vector>

bool audio_path_is_mp3(const char * path) {
    size_t len = strlen(path);
    // Without this check a shorter name would make tail point before the start of the string.
    if (len < 4) {
        return false;
    }
    const char * tail = path + len - 4;
    for (int i = 0; i < 4; i++) {
        char c = tail[i];
        c = c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
        if (c != ".mp3"[i]) {
            return false;
        }
    }
    return true;
}

uint8_t * audio_read_file(const char * path, uint64_t * size) {
    *size = 0;
    bool not_regular = false;
    FILE * f = input_file_open(path, &not_regular);
    if (!f) {
        fprintf(stderr, "[Audio] Cannot open %s%s\n", path, not_regular ? ": not a regular file" : "");
        return nullptr;
    }
    off_t end = fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : (off_t) -1;
    // An end of -1 from a failed seek passes this test and is caught by the next one.
    if (end >= ((off_t) 1 << 31)) {
        fprintf(stderr, "[Audio] File too large: %s (2 GiB or more)\n", path);
        fclose(f);
        return nullptr;
    }
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure; the one byte lets an empty file
    // succeed with size 0.
    uint8_t * data = (uint8_t *) malloc(end > 0 ? (size_t) end : 1);
    size_t got = data ? fread(data, 1, (size_t) end, f) : 0;
    fclose(f);
    if (!data || got != (size_t) end) {
        free(data);
        return nullptr;
    }
    *size = (uint64_t) end;
    return data;
}

float * audio_load_file(const char * path, int * n) { return audio_load_file_max(path, 0, n); }

float * audio_load_file_max(const char * path, int max_seconds, int * n) {
    *n = 0;
    uint64_t size = 0;
    uint8_t * bytes = audio_read_file(path, &size);
    if (!bytes) {
        return nullptr;
    }
    int decoded_n = 0, rate = 0;
    // the name chooses the decoder, not the content
    float * planar = audio_path_is_mp3(path)
        ? mp3_decode(bytes, size, &decoded_n, &rate)
        : wav_decode_planar(bytes, size, &decoded_n, &rate);
    free(bytes);
    if (!planar) {
        return nullptr;
    }
    return audio_resample_to_48k_max(planar, decoded_n, rate, max_seconds, path, n);
}

bool audio_write_bytes(const char * path, const uint8_t * bytes, size_t size) {
    PartialFile out = partial_file_open(path, "wb");
    if (!out.f) {
        fprintf(stderr, "[Audio] Cannot open %s for writing\n", path);
        return false;
    }
    // With size 0 fwrite is skipped, so bytes may be null; the result of the write goes to the
    // close, which runs either way.
    if (!partial_file_close(&out, path, size == 0 || fwrite(bytes, 1, size, out.f) == size)) {
        fprintf(stderr, "[Audio] Write failed: %s\n", path);
        return false;
    }
    return true;
}

bool audio_save_file(const char * path, float * planar, int n, int rate, int kbps, WavFormat format, int peak_clip) {
    bool is_mp3 = audio_path_is_mp3(path);
    // Counts floats over both channels: n = 48000 gives 96000, and a negative n counts as none.
    size_t count = n > 0 ? 2 * (size_t) n : 0;
    // An MP3 name overrides the format: "a.mp3" with wav32 is still normalised, and the caller's
    // buffer is changed.
    if (is_mp3 || format != wav32) {
        audio_peak_normalize(planar, (int64_t) count, peak_clip);
    }
    if (is_mp3) {
        std::vector<uint8_t> mp3 = mp3_encode(planar, n, rate, kbps <= 0 ? 128 : kbps, nullptr, nullptr);
        if (mp3.empty() || !audio_write_bytes(path, mp3.data(), mp3.size())) {
            return false;
        }
        fprintf(stderr, "[MP3] Wrote %s\n", path);
        return true;
    }
    std::vector<uint8_t> wav = wav_encode(planar, n, rate, format);
    if (!audio_write_bytes(path, wav.data(), wav.size())) {
        return false;
    }
    fprintf(stderr, "[WAV] Wrote %s: %d samples, %d Hz, stereo\n", path, n, rate);
    return true;
}
