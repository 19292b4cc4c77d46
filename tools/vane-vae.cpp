// vane-vae: audio files to latent files with the VAE encoder, and latent
// files back to audio with the decoder. The VAE is loaded straight from its
// GGUF file, without the registry or the store.

#include "audio-files.h"
#include "input-files.h"
#include "latent-files.h"
#include "models/vae.h"
#include "version.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>


// Converts audio to latents or latents to audio, using one VAE file named on the command line.
// Parsing fills a single options struct, then the main routine checks the tile sizes, settles the
// output name and refuses paths that clash before handing over to the encoder or decoder path.
// Both paths read and check their input before loading the model, run a tiled coder, and reject
// non-finite results before writing. Neither has a shared cleanup step, so each early return
// releases by hand exactly what is held at that point.
static void vae_cli_usage(const char * prog) {
    version_print_banner(stderr);
    fprintf(stderr,
            "Usage: %s --vae <gguf> --encode|--decode -i <input> [-o <output>] [--q8|--q4]\n\n"
            "Required:\n"
            "  --vae <path>            VAE GGUF file\n"
            "  --encode | --decode     Encode audio to latent, or decode latent to WAV\n"
            "  -i <path>               Input (WAV/MP3 for encode, latent for decode)\n\n"
            "Output:\n"
            "  -o <path>               Output file (auto-named if omitted)\n"
            "  --q8                    Quantize latent to int8 (~13 kbit/s)\n"
            "  --q4                    Quantize latent to int4 (~6.8 kbit/s)\n"
            "  --format <fmt>          WAV format: wav16, wav24, wav32 (default: wav16)\n\n"
            "Output naming: song.wav -> song.vae (f32) or song.nac8 (Q8) or song.nac4 (Q4)\n"
            "               song.vae -> song.wav\n\n"
            "Memory control:\n"
            "  --vae-chunk <N>         Latent frames per tile (default: 1024)\n"
            "  --vae-overlap <N>       Overlap frames per side (default: 64)\n\n"
            "Latent formats (decode auto-detects):\n"
            "  .vae:  flat [T, 64] f32, no header. ~51 kbit/s.\n"
            "  .nac8: header + per-frame Q8. ~13 kbit/s.\n"
            "  .nac4: header + per-frame Q4. ~6.8 kbit/s.\n",
            prog);
}

// The NONE value lets the parser notice that neither direction was given. If both are given, the
// later one wins.
enum VaeCliMode { VAE_CLI_NONE, VAE_CLI_ENCODE, VAE_CLI_DECODE };
// Matters for encoding only; with both --q8 and --q4 the later flag decides.
enum VaeCliQuant { VAE_CLI_F32, VAE_CLI_Q8, VAE_CLI_Q4 };

// The strings point into argv and are not owned. The three left null or NONE without a default,
// vae, input and mode, are required, while a null output asks for a derived name.
struct VaeCliOptions {
    const char * vae     = nullptr;
    const char * input   = nullptr;
    const char * output  = nullptr;
    VaeCliMode   mode    = VAE_CLI_NONE;
    VaeCliQuant  quant   = VAE_CLI_F32;
    // Read only when decoding.
    WavFormat    format  = wav16;
    int          chunk   = 1024;
    int          overlap = 64;
};

// Only the last path component's '.' starts an extension: "dir.x/song" is
// "dir.x/song.vae", never "dir.vae".
static std::string vae_cli_output_name(const char * input, const char * ext) {
    const std::string path = input;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // In "dir.x/song" the dot is at 3 and the slash at 5, so the dot belongs to the directory and
    // the extension is appended. In "a.b.wav" the last dot counts, which gives "a.b.vae".
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_ext ? path.substr(0, dot) : path) + ext;
}

// 0 parsed, 1 usage error (printed).
static int vae_cli_parse(int argc, char ** argv, VaeCliOptions * o) {
    for (int i = 1; i < argc; i++) {
        const char * arg = argv[i];
        // Each option whose branch below reads value must be listed here, or that branch would
        // pass a null pointer to atoi or strcmp.
        const bool takes_value = strcmp(arg, "--vae") == 0 || strcmp(arg, "-i") == 0 || strcmp(arg, "--input") == 0 ||
                                 strcmp(arg, "-o") == 0 || strcmp(arg, "--output") == 0 ||
                                 strcmp(arg, "--format") == 0 || strcmp(arg, "--vae-chunk") == 0 ||
                                 strcmp(arg, "--vae-overlap") == 0;
        // Returns without a message; the usage text printed by the caller is the answer.
        if (takes_value && i + 1 >= argc) return 1;
        const char * value = takes_value ? argv[++i] : nullptr;
        if (strcmp(arg, "--vae") == 0) o->vae = value;
        else if (strcmp(arg, "-i") == 0 || strcmp(arg, "--input") == 0) o->input = value;
        else if (strcmp(arg, "-o") == 0 || strcmp(arg, "--output") == 0) o->output = value;
        else if (strcmp(arg, "--vae-chunk") == 0) o->chunk = atoi(value);
        else if (strcmp(arg, "--vae-overlap") == 0) o->overlap = atoi(value);
        else if (strcmp(arg, "--encode") == 0) o->mode = VAE_CLI_ENCODE;
        else if (strcmp(arg, "--decode") == 0) o->mode = VAE_CLI_DECODE;
        else if (strcmp(arg, "--q8") == 0) o->quant = VAE_CLI_Q8;
        else if (strcmp(arg, "--q4") == 0) o->quant = VAE_CLI_Q4;
        else if (strcmp(arg, "--format") == 0) {
            // The name mp3 is accepted but leaves the format as it was; other unlisted names are
            // errors.
            if (strcmp(value, "wav16") == 0) o->format = wav16;
            else if (strcmp(value, "wav24") == 0) o->format = wav24;
            else if (strcmp(value, "wav32") == 0) o->format = wav32;
            else if (strcmp(value, "mp3") != 0) {
                fprintf(stderr, "Unknown format: %s\n", value);
                return 1;
            }
        } else {
            fprintf(stderr, "Unknown option: %s\n", arg);
            return 1;
        }
    }
    return o->vae && o->input && o->mode != VAE_CLI_NONE ? 0 : 1;
}

// NaN or infinite latents decode to silence and encode from overflowing
// samples: either way the file would be written and reported as done.
static bool vae_cli_finite(const float * values, int64_t count, const char * what) {
    // Counts are 64-bit because a frame count times the channels, or two channels of a long
    // decode, can exceed int.
    const int64_t bad = audio_count_nonfinite(values, count);
    if (bad > 0) {
        fprintf(stderr, "[VAE] ERROR: %lld of %lld %s are not finite\n", (long long) bad, (long long) count, what);
    }
    return bad == 0;
}

static int vae_cli_encode(const VaeCliOptions & o, const char * output) {
    int n = 0;
    // On success n is the length of one channel, and the buffer holds the whole left channel
    // followed by the whole right one.
    float * planar = audio_load_file(o.input, &n);
    if (!planar) return 1;
    if (n < VAE_HOP_SAMPLES) {
        // No whole latent frame: the coder would write an empty file.
        fprintf(stderr, "[VAE] ERROR: %s holds %d samples, fewer than one latent frame (%d)\n", o.input, n,
                VAE_HOP_SAMPLES);
        free(planar);
        return 1;
    }
    // The cast comes first so that the product is computed in size_t and not in int.
    float * interleaved = (float *) malloc((size_t) n * 2 * sizeof(float));
    if (!interleaved) {
        fprintf(stderr, "[Audio] OOM allocating interleaved buffer for %d samples\n", n);
        free(planar);
        return 1;
    }
    // With n = 3, the planar order L0 L1 L2 R0 R1 R2 becomes L0 R0 L1 R1 L2 R2, the layout handed
    // to the encoder.
    for (int i = 0; i < n; i++) {
        interleaved[2 * i]     = planar[i];
        interleaved[2 * i + 1] = planar[(size_t) n + i];
    }
    free(planar);

    // Zeroed first because a failed load is also followed by vae_enc_free, which must not see
    // indeterminate fields.
    VaeEncoder enc = {};
    if (!vae_enc_load(&enc, o.vae)) {
        free(interleaved);
        vae_enc_free(&enc);
        return 1;
    }
    // Whole frames plus 64 spare ones. One second is 48000 samples, so 48000 / 1920 = 25 and room
    // is made for 89 frames. The encoder is given this limit along with the buffer.
    const int max_T = n / VAE_HOP_SAMPLES + 64;
    float * latents = (float *) calloc((size_t) max_T * LATENT_CHANNELS, sizeof(float));
    if (!latents) {
        fprintf(stderr, "[VAE] ERROR: OOM allocating %d latent frames\n", max_T);
        free(interleaved);
        vae_enc_free(&enc);
        return 1;
    }
    fprintf(stderr, "\n[VAE] Encoding %d samples (%.2fs)...\n", n, (double) n / 48000.0);
    // Returns the number of frames produced, or a negative value on failure. Only T frames are
    // checked and written, not the full capacity.
    const int T = vae_enc_encode_tiled(&enc, interleaved, n, latents, max_T, o.chunk, o.overlap);
    free(interleaved);
    // The sign test must stay first, since a negative T would make a negative count for the finite
    // check.
    if (T < 0 || !vae_cli_finite(latents, (int64_t) T * LATENT_CHANNELS, "latent values")) {
        free(latents);
        vae_enc_free(&enc);
        return 1;
    }
    // The outcome is kept so that the buffer and encoder are released once, ahead of both the
    // failure and the success return.
    const bool ok = o.quant == VAE_CLI_Q8   ? latent_write_nac8(output, latents, T)
                    : o.quant == VAE_CLI_Q4 ? latent_write_nac4(output, latents, T)
                                            : latent_write_vae(output, latents, T);
    free(latents);
    vae_enc_free(&enc);
    if (!ok) {
        fprintf(stderr, "[VAE] FATAL: failed to write %s\n", output);
        return 1;
    }
    fprintf(stderr, "[VAE] Done.\n");
    return 0;
}

static int vae_cli_decode(const VaeCliOptions & o, const char * output) {
    int T = 0;
    float * latents = latent_read_file(o.input, &T);
    if (!latents) return 1;
    // A NaN scale of a quantised frame shows here as the frame's values.
    if (!vae_cli_finite(latents, (int64_t) T * LATENT_CHANNELS, "latent values")) {
        free(latents);
        return 1;
    }
    // The coder counts samples in int: 1920 per frame plus its margin must fit.
    const int64_t max_T_audio = (int64_t) VAE_HOP_SAMPLES * T + 4096;
    // The largest T that passes is (2147483647 - 4096) / 1920 = 1118478, the figure printed in the
    // message. One more frame gives 2147483776, which is above INT_MAX. An empty file fails the
    // first test.
    if (T < 1 || max_T_audio > INT_MAX) {
        if (T < 1) fprintf(stderr, "[VAE] ERROR: %s holds no latent frames\n", o.input);
        else
            fprintf(stderr, "[VAE] ERROR: %s holds %d latent frames, more than can be decoded (%d)\n", o.input, T,
                    (INT_MAX - 4096) / VAE_HOP_SAMPLES);
        free(latents);
        return 1;
    }
    // Room for two channels of max_T_audio samples each.
    float * out = (float *) calloc((size_t) max_T_audio * 2, sizeof(float));
    if (!out) {
        fprintf(stderr, "[VAE] ERROR: OOM allocating output for %lld samples\n", (long long) max_T_audio);
        free(latents);
        return 1;
    }
    // As with the encoder, it starts zeroed because it is freed even when loading fails.
    VaeDecoder dec = {};
    if (!vae_dec_load(&dec, o.vae)) {
        free(latents);
        free(out);
        vae_dec_free(&dec);
        return 1;
    }
    fprintf(stderr, "\n[VAE] Decoding %d latent frames...\n", T);
    // Narrowing the capacity to int loses nothing, thanks to the range check above. The result is
    // the sample count per channel, negative on failure.
    const int n = vae_ggml_decode_tiled(&dec, latents, T, out, (int) max_T_audio, o.chunk, o.overlap, nullptr, nullptr);
    free(latents);
    // Finite latents can still decode to non-finite samples, so the output is checked as well,
    // over both channels.
    if (n < 0 || !vae_cli_finite(out, 2 * (int64_t) n, "decoded samples")) {
        free(out);
        vae_dec_free(&dec);
        return 1;
    }
    // Only the n samples actually decoded are saved, not the margin allocated after them. The
    // result is tested after the buffers are released.
    const bool ok = audio_save_file(output, out, n, 48000, 0, o.format, 10);
    free(out);
    vae_dec_free(&dec);
    if (!ok) {
        fprintf(stderr, "[VAE] FATAL: failed to write %s\n", output);
        return 1;
    }
    fprintf(stderr, "\n[VAE] Output: %s (%d samples, %.2fs @ 48kHz)\n", output, n, (double) n / 48000.0);
    fprintf(stderr, "[VAE] Done.\n");
    return 0;
}

static int vae_cli_main(int argc, char ** argv) {
    VaeCliOptions o;
    // Wrong arguments end with the usage text; later failures print only their own error.
    if (vae_cli_parse(argc, argv, &o) != 0) {
        vae_cli_usage(argv[0]);
        return 1;
    }
    // The tiled coders need a positive tile and a non-negative overlap.
    if (o.chunk < 1 || o.overlap < 0) {
        fprintf(stderr, "[VAE] ERROR: --vae-chunk must be at least 1 and --vae-overlap at least 0 (got %d, %d)\n",
                o.chunk, o.overlap);
        return 1;
    }
    const bool encode = o.mode == VAE_CLI_ENCODE;
    // Used only for a derived name. With -o, the quantisation flag still decides the format
    // written, whatever extension the path has.
    const char * ext = !encode ? ".wav" : o.quant == VAE_CLI_Q4 ? ".nac4" : o.quant == VAE_CLI_Q8 ? ".nac8" : ".vae";
    const std::string output = o.output ? std::string(o.output) : vae_cli_output_name(o.input, ext);
    // Has to follow the naming step, because a derived name can equal the input: decoding a file
    // called song.wav would derive song.wav again.
    if (!outputs_spare_inputs("[VAE] ERROR: ", { output.c_str() }, { o.input, o.vae })) return 1;
    // The loader would wait on a FIFO for ever.
    if (input_file_special(o.vae)) {
        fprintf(stderr, "[VAE] ERROR: --vae %s is not a regular file\n", o.vae);
        return 1;
    }
    fprintf(stderr, "\n[VAE] Mode: %s%s\n", encode ? "encode" : "decode",
            !encode ? "" : o.quant == VAE_CLI_Q8 ? " (Q8)" : o.quant == VAE_CLI_Q4 ? " (Q4)" : "");
    fprintf(stderr, "[VAE] Input:  %s\n", o.input);
    fprintf(stderr, "[VAE] Output: %s\n\n", output.c_str());
    // The string lives until this call returns, so the borrowed pointer stays valid throughout the
    // conversion.
    return encode ? vae_cli_encode(o, output.c_str()) : vae_cli_decode(o, output.c_str());
}

int main(int argc, char ** argv) {
    return vae_cli_main(argc, argv);
}
