// vane-codec: converts one audio file between WAV and MP3 with the system's
// own codecs; the output name chooses the format.

#include "audio-files.h"
#include "audio/decode.h"
#include "audio/mp3enc.h"
#include "audio/wav.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Reads one WAV or MP3 file into planar stereo floats and writes it back in the format that the
// output path names. Control runs from option parsing through codec_load to one of two encoders
// and a single write, and each failure returns 1. The sample count and rate that codec_load
// reports are handed to the encoder unchanged. codec_cli_main owns the sample buffer once it is
// loaded and has to free it on each path from there.
static void codec_cli_usage(const char * prog) {
    version_print_banner(stderr);
    fprintf(stderr,
            "Usage: %s -i <input> -o <output> [options]\n\n"
            "  -i <path>     Input file (WAV or MP3)\n"
            "  -o <path>     Output file (WAV or MP3)\n"
            "  -b <kbps>     Bitrate for MP3 encoding (default: 128)\n"
            "  --format <fmt>  WAV format: wav16, wav24, wav32 (default: wav16)\n\n"
            "Mode is auto-detected from output extension.\n\n"
            "Examples:\n"
            "  %s -i song.wav -o song.mp3\n"
            "  %s -i song.wav -o song.mp3 -b 192\n"
            "  %s -i song.mp3 -o song.wav\n"
            "  %s -i song.mp3 -o song.wav --format wav32\n",
            prog, prog, prog, prog, prog);
}

// Compares the last four characters and folds only ASCII capitals, so song.WAV passes and
// song.wave does not. Shorter names are refused first, because the tail pointer would otherwise
// lie before the string.
static bool path_is_wav(const char * path) {
    size_t len = strlen(path);
    if (len < 4) return false;
    const char * tail = path + len - 4;
    for (int i = 0; i < 4; i++) {
        char c = tail[i];
        c = c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
        if (c != ".wav"[i]) return false;
    }
    return true;
}

// Planar stereo of the input at its own rate, or null (the reader or
// decoder has printed its line).
static float * codec_load(const char * path, int * n, int * rate) {
    uint64_t size = 0;
    uint8_t * bytes = audio_read_file(path, &size);
    if (!bytes) return nullptr;
    // The input's name picks the decoder: a path that audio_path_is_mp3 does not accept goes to
    // the WAV decoder, whatever its extension.
    float * planar = audio_path_is_mp3(path) ? mp3_decode(bytes, size, n, rate) : wav_decode_planar(bytes, size, n, rate);
    free(bytes);
    return planar;
}

static int codec_cli_main(int argc, char ** argv) {
    const char * prog = argv[0];
    // -i and -o are both needed and each takes a value, so fewer than four arguments cannot be a
    // complete command.
    if (argc - 1 < 4) {
        codec_cli_usage(prog);
        return 1;
    }
    const char * input = nullptr;
    const char * output = nullptr;
    int kbps = 128;
    WavFormat format = wav16;
    // Options come strictly in pairs: for -i a.wav -o b.mp3, i is 1 and then 3. A repeated option
    // keeps its last value.
    for (int i = 1; i < argc; i += 2) {
        const char * opt = argv[i];
        if (i + 1 >= argc) {
            codec_cli_usage(prog);
            return 1;
        }
        const char * value = argv[i + 1];
        if (strcmp(opt, "-i") == 0) {
            input = value;
        } else if (strcmp(opt, "-o") == 0) {
            output = value;
        } else if (strcmp(opt, "-b") == 0) {
            kbps = atoi(value);
        } else if (strcmp(opt, "--format") == 0) {
            // The value mp3 is accepted without effect, since the output extension decides between
            // MP3 and WAV; the format stored here is read only by the WAV encoder.
            if (strcmp(value, "mp3") == 0) {
            } else if (strcmp(value, "wav16") == 0) {
                format = wav16;
            } else if (strcmp(value, "wav24") == 0) {
                format = wav24;
            } else if (strcmp(value, "wav32") == 0) {
                format = wav32;
            } else {
                fprintf(stderr, "[MP3-Codec] Unknown format: %s\n", value);
                return 1;
            }
        } else {
            fprintf(stderr, "[MP3-Codec] Unknown option: %s\n", opt);
            codec_cli_usage(prog);
            return 1;
        }
    }
    if (!input || !output) {
        codec_cli_usage(prog);
        return 1;
    }

    int n = 0, rate = 0;
    float * planar = codec_load(input, &n, &rate);
    if (!planar) return 1;
    // Tested after loading, so an unreadable input is reported before an unusable output
    // extension.
    const bool to_mp3 = audio_path_is_mp3(output);
    if (!to_mp3 && !path_is_wav(output)) {
        free(planar);
        fprintf(stderr, "[MP3-Codec] Cannot determine format from output extension\n");
        fprintf(stderr, "  use .mp3 for encoding, .wav for decoding\n");
        return 1;
    }

    // An MP3 holds whole frames of samples: there is no empty one to write.
    if (to_mp3 && n <= 0) {
        free(planar);
        fprintf(stderr, "[MP3-Codec] No samples in %s: nothing to encode\n", input);
        return 1;
    }
    // Both encoders return a byte vector, and an empty one is their common sign of failure.
    std::vector<uint8_t> bytes = to_mp3 ? mp3_encode(planar, n, rate, kbps, nullptr, nullptr) : wav_encode(planar, n, rate, format);
    free(planar);
    if (bytes.empty()) {
        fprintf(stderr, "[MP3-Codec] Encoding %s failed\n", input);
        return 1;
    }
    if (!audio_write_bytes(output, bytes.data(), bytes.size())) return 1;
    if (to_mp3) {
        fprintf(stderr, "[MP3] Wrote %s\n", output);
    } else {
        fprintf(stderr, "[WAV] Wrote %s: %d samples, %d Hz, stereo\n", output, n, rate);
    }
    return 0;
}

int main(int argc, char ** argv) {
    return codec_cli_main(argc, argv);
}
