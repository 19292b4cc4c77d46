/*
 * Reads a request from a JSON file, writes one back, and prints a summary of it for the log.
 * Reading loads the text whole and leaves parsing to request_parse; writing obtains the text from
 * request_to_json before it touches the destination. Both report their outcome on stderr and
 * return false on failure. The summary goes to the stream the caller names and leaves out several
 * settings while they hold their neutral values.
 */
#include "request-files.h"

#include "input-files.h"
#include "partial-file.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

bool request_read_file(Request & r, const char * path) {
    std::string text;
    bool not_regular = false;
    FILE * f = input_file_open(path, &not_regular);
    if (f) {
        struct stat st;
        // A failed fstat or an empty file leaves text empty, which is reported below in the same
        // way as a file that cannot be opened.
        if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
            text.resize((size_t) st.st_size);
            // The second resize trims the text to the bytes actually read, so no zero padding
            // reaches the parser if the file shrank after fstat.
            text.resize(fread(&text[0], 1, text.size(), f));
        }
        fclose(f);
    }
    if (!f || text.empty()) {
        fprintf(stderr, "[Request] ERROR: cannot read %s%s\n", path, not_regular ? ": not a regular file" : "");
        return false;
    }
    std::string unfit;
    // An unfit still empty after a failed parse is reported as malformed JSON; otherwise its text
    // is the reason shown.
    if (!request_parse(r, text.c_str(), &unfit)) {
        if (unfit.empty()) fprintf(stderr, "[Request] ERROR: malformed JSON in %s\n", path);
        else fprintf(stderr, "[Request] ERROR: %s in %s\n", unfit.c_str(), path);
        return false;
    }
    fprintf(stderr, "[Request] Parsed %s\n", path);
    return true;
}

bool request_write_file(const Request & r, const char * path) {
    // Encoding comes before the open, so a request that cannot be encoded leaves an existing file
    // at the path untouched.
    std::string text = request_to_json(r, true);
    if (text.empty()) {
        // A non-finite real or a text that is not UTF-8: nothing to write.
        fprintf(stderr, "[Request] ERROR: cannot encode request for %s (non-finite number or invalid UTF-8)\n", path);
        return false;
    }
    text += '\n';
    PartialFile out = partial_file_open(path, "w");
    // The close runs only if the open succeeded, and it is told whether every byte, the final
    // newline included, was accepted.
    if (!out.f || !partial_file_close(&out, path, fwrite(text.data(), 1, text.size(), out.f) == text.size())) {
        fprintf(stderr, "[Request] ERROR: cannot write %s\n", path);
        return false;
    }
    fprintf(stderr, "[Request] Wrote %s\n", path);
    return true;
}

void request_print(const Request & r, FILE * out) {
    fprintf(out, "[Request] seed=%lld lm_batch=%d synth_batch=%d\n", (long long) r.seed, r.lm_batch_size,
            r.synth_batch_size);
    // The cut counts bytes, not characters: a caption of 60 bytes is printed whole, one of 61
    // loses its last byte and gains "...".
    fprintf(out, "[Request] caption: %.60s%s\n", r.caption.c_str(), r.caption.size() > 60 ? "..." : "");
    fprintf(out, "[Request] lyrics: %zu bytes\n", r.lyrics.size());
    fprintf(out, "[Request] bpm=%d dur=%.0f key=%s ts=%s lang=%s\n", r.bpm, (double) r.duration, r.keyscale.c_str(),
            r.timesignature.c_str(), r.vocal_language.c_str());
    fprintf(out, "[Request] lm: temp=%.2f cfg=%.1f top_p=%.2f top_k=%d\n", (double) r.lm_temperature,
            (double) r.lm_cfg_scale, (double) r.lm_top_p, r.lm_top_k);
    fprintf(out, "[Request] dit: steps=%d guidance=%.1f shift=%.1f\n", r.inference_steps, (double) r.guidance_scale,
            (double) r.shift);
    // One positive scaler is enough to show the line, and then both are printed.
    if (r.dcw_scaler > 0 || r.dcw_high_scaler > 0) {
        fprintf(out, "[Request] dit: dcw_mode=%s scaler=%.3f high_scaler=%.3f\n", r.dcw_mode.c_str(),
                (double) r.dcw_scaler, (double) r.dcw_high_scaler);
    }
    // Exact comparison: a strength of 0.999 still brings up the line, although it prints as 1.00.
    if (r.audio_cover_strength != 1.0f || r.cover_noise_strength != 0.0f) {
        fprintf(out, "[Request] cover: strength=%.2f noise_strength=%.2f\n", (double) r.audio_cover_strength,
                (double) r.cover_noise_strength);
    }
    // An end of 0 counts as set and a negative one as unset, so start 0 with end -1 prints
    // nothing.
    if (r.repainting_start != 0.0f || r.repainting_end >= 0) {
        fprintf(out, "[Request] repaint: start=%.1f end=%.1f\n", (double) r.repainting_start,
                (double) r.repainting_end);
    }
    if (r.latent_shift != 0.0f || r.latent_rescale != 1.0f) {
        fprintf(out, "[Request] latent post: shift=%.3f rescale=%.3f\n", (double) r.latent_shift,
                (double) r.latent_rescale);
    }
    if (!r.custom_timesteps.empty()) fprintf(out, "[Request] custom_timesteps: %s\n", r.custom_timesteps.c_str());
    fprintf(out, "[Request] task_type: %s\n", r.task_type.c_str());
    if (!r.track.empty()) fprintf(out, "[Request] track: %s\n", r.track.c_str());
    fprintf(out, "[Request] solver: %s (stork_substeps=%d)\n", r.solver.c_str(), r.stork_substeps);
    fprintf(out, "[Request] lm_mode: %s\n", r.lm_mode.c_str());
    fprintf(out, "[Request] output_format: %s\n", r.output_format.c_str());
    if (r.peak_clip != 10) fprintf(out, "[Request] peak_clip: %d\n", r.peak_clip);
    // The bitrate matters only for MP3 output, so another format hides it even when it differs
    // from 128.
    if (r.output_format == "mp3" && r.mp3_bitrate != 128) fprintf(out, "[Request] mp3_bitrate: %d kbps\n", r.mp3_bitrate);
    if (!r.synth_model.empty()) fprintf(out, "[Request] synth_model: %s\n", r.synth_model.c_str());
    if (!r.lm_model.empty()) fprintf(out, "[Request] lm_model: %s\n", r.lm_model.c_str());
    if (!r.adapter.empty()) fprintf(out, "[Request] adapter: %s (scale=%.2f)\n", r.adapter.c_str(), (double) r.adapter_scale);
    if (!r.vae.empty()) fprintf(out, "[Request] vae: %s\n", r.vae.c_str());
    // Only the presence of the codes is shown, not their text, as with the lyrics, which appear as
    // a byte count.
    fprintf(out, "[Request] audio_codes: %s\n", r.audio_codes.empty() ? "(none)" : "(present)");
}
