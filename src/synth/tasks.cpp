/*
 * Maps a task name to its settings, words the instruction sentences, and works out the canvas when
 * a region reaches outside the source. synth_outpaint pads the source and stores the left padding
 * in the job; synth_resolve_region then uses that value to shift the region, so it has to run
 * second. Lengths are in seconds in the request, in 48 kHz sample frames for audio and in
 * 1920-sample frames for latents. Where a source has both forms, the latents win throughout.
 */
#include "synth/tasks.h"

#include "store-networks.h"
#include "synth/synth-job.h"

#include <cstdio>
#include <cstring>

const char * const SYNTH_INSTR_CODES = "Generate audio semantic tokens based on the given conditions:";
const char * const SYNTH_INSTR_FILL  = "Fill the audio semantic mask based on the given conditions:";

// A null instruction is filled in by synth_run_task. The text2music row can leave source_inputs
// empty because that text is printed only for tasks that need a source.
static const SynthTaskInfo k_tasks[] = {
    { "text2music", SYNTH_TASK_TEXT2MUSIC, false, "", nullptr, false },
    { "cover", SYNTH_TASK_COVER, true, "source audio or latents", SYNTH_INSTR_CODES, false },
    { "cover-nofsq", SYNTH_TASK_COVER_NOFSQ, true, "source audio or latents", SYNTH_INSTR_CODES, false },
    { "repaint", SYNTH_TASK_REPAINT, true, "source audio or src_latents",
      "Repaint the mask area based on the given conditions:", false },
    { "lego", SYNTH_TASK_LEGO, true, "source audio or src_latents", nullptr, true },
    { "extract", SYNTH_TASK_EXTRACT, true, "source audio or latents", nullptr, true },
    { "complete", SYNTH_TASK_COMPLETE, true, "source audio or latents", nullptr, true },
};

// Compared exactly and in lower case, so "Vocals" draws a warning while "vocals" does not.
static const char * const k_tracks[] = { "vocals", "backing_vocals", "drums",   "bass", "guitar", "keyboard",
                                         "percussion", "strings",     "synth", "fx",   "brass",  "woodwinds" };

// The result points into the static table, so it stays valid for the whole run and must not be
// freed.
const SynthTaskInfo * synth_task_find(const std::string & task_type) {
    for (const SynthTaskInfo & t : k_tasks) {
        if (task_type == t.name) return &t;
    }
    return nullptr;
}

// Without a track name the sentence drops it, rather than leaving a gap between two words.
std::string synth_instruction_lego(const std::string & track_upper) {
    if (track_upper.empty()) return "Generate the track based on the audio context:";
    return "Generate the " + track_upper + " track based on the audio context:";
}

std::string synth_instruction_extract(const std::string & track_upper) {
    if (track_upper.empty()) return "Extract the track from the audio:";
    return "Extract the " + track_upper + " track from the audio:";
}

std::string synth_instruction_complete(const std::string & track_upper) {
    if (track_upper.empty()) return "Complete the input track:";
    return "Complete the input track with " + track_upper + ":";
}

static void check_piece(const std::string & piece, const char * tag) {
    for (const char * name : k_tracks) {
        if (piece == name) return;
    }
    fprintf(stderr, "[%s] WARNING: '%s' is not a standard track name\n", tag, piece.c_str());
}

// Walks from separator to separator. In "vocals | drums" the first hit is at 6, so "vocals" is
// checked and the search goes on at 9 with "drums". An empty text gives no warning, and "a|b"
// without the spaces counts as one piece.
void synth_check_tracks(const std::string & track, const char * tag) {
    static const char sep[] = " | ";
    size_t            pos   = 0;
    while (pos < track.size()) {
        size_t hit = track.find(sep, pos);
        if (hit == std::string::npos) {
            check_piece(track.substr(pos), tag);
            return;
        }
        check_piece(track.substr(pos, hit - pos), tag);
        // 3 is the length of the separator and has to change with it.
        pos = hit + 3;
    }
}

// The check runs on the text as given, since the standard names are lower case and would not match
// once upper-cased. Bytes outside a to z, such as those of UTF-8 letters, stay as they are.
std::string synth_track_upper(const std::string & track, const char * tag) {
    synth_check_tracks(track, tag);
    std::string up = track;
    for (char & c : up) {
        if (c >= 'a' && c <= 'z') c = (char) (c - 'a' + 'A');
    }
    return up;
}

float synth_source_seconds(const SynthSources * src) {
    // 1920 samples per latent frame at 48 kHz make 25 frames a second, so 750 frames are 30
    // seconds.
    if (src->src_latents && src->src_latent_frames > 0) return (float) src->src_latent_frames * 1920.0f / 48000.0f;
    if (src->src_audio && src->src_audio_frames > 0) return (float) src->src_audio_frames / 48000.0f;
    return 0.0f;
}

// Truncation of a non-negative padding size, held below the int64 limit so
// that an absurd region reaches the canvas check instead of overflowing.
static int64_t pad_count(float v) {
    // NaN fails the comparison too and becomes the large value, so it never reaches the integer
    // cast.
    return v < 1e12f ? (int64_t) v : (int64_t) 1e12;
}

bool synth_outpaint(const SynthContext * ctx, SynthJob * job, const SynthSources * src, SynthSources * out) {
    *out                = *src;
    const float start   = job->request.repainting_start;
    const float end     = job->request.repainting_end;
    const float src_dur = synth_source_seconds(src);
    // A negative end stands for the end of the source and so asks for no padding on the right. For
    // a 30 s source, a region from -5 to 40 gives left 5 and right 10.
    const float right_edge = end >= 0.0f ? end : src_dur;
    const float left       = start < 0.0f ? -start : 0.0f;
    const float right      = right_edge > src_dur ? right_edge - src_dur : 0.0f;
    // Stored even when it is zero, because synth_resolve_region adds it in every case.
    job->outpaint_left     = left;

    const bool latents_in = src->src_latents && src->src_latent_frames > 0;
    int64_t n_left = 0, n_right = 0, a_left = 0, a_right = 0, canvas = 0;
    if (latents_in) {
        // Adding 0.5 rounds to the nearest frame: 1.5 s is 37.5 frames and becomes 38. With 5 s
        // left, 10 s right and 750 source frames, the canvas is 125 + 750 + 250 = 1125.
        n_left  = pad_count(left * 25.0f + 0.5f);
        n_right = pad_count(right * 25.0f + 0.5f);
        canvas  = n_left + src->src_latent_frames + n_right;
    } else {
        a_left  = pad_count(left * 48000.0f);
        a_right = pad_count(right * 48000.0f);
        canvas  = (a_left + src->src_audio_frames + a_right) / SYNTH_HOP_SAMPLES;
    }
    // Tested before any buffer is sized. The limit also keeps both silence copies below within the
    // silence latent, as neither padding can be longer than the canvas.
    if (canvas > DIT_SILENCE_FRAMES) {
        fprintf(stderr, "[Outpaint] ERROR: canvas of %lld frames exceeds silence_latent max %d\n", (long long) canvas,
                (int) DIT_SILENCE_FRAMES);
        return false;
    }

    if (latents_in) {
        if (left <= 0.0f && right <= 0.0f) return true;
        const float * silence = ctx->meta->silence_latent.data();
        const size_t  C       = SYNTH_LATENT_CH;
        job->padded_latents.resize((size_t) canvas * C);
        // out will point into this job buffer, so it must not be resized or freed while the source
        // is still to be encoded.
        float * p = job->padded_latents.data();
        memcpy(p, silence, (size_t) n_left * C * sizeof(float));
        memcpy(p + n_left * C, src->src_latents, (size_t) src->src_latent_frames * C * sizeof(float));
        memcpy(p + (n_left + src->src_latent_frames) * C, silence, (size_t) n_right * C * sizeof(float));
        out->src_latents       = p;
        out->src_latent_frames = (int) canvas;
        fprintf(stderr, "[Outpaint] latent pad left=%.1fs (%d) right=%.1fs (%d) total=%.1fs\n", left, (int) n_left,
                right, (int) n_right, (float) canvas * 1920.0f / 48000.0f);
        return true;
    }
    if (!(src->src_audio && src->src_audio_frames > 0)) return true;
    const int64_t frames = a_left + src->src_audio_frames + a_right;
    // The zeros are the silence on both sides. Samples are stereo pairs, hence the factor 2: 5 s
    // on the left is 240000 frames, so the source starts at float 480000. The copy is made even
    // when there is no padding.
    job->source_audio.assign((size_t) frames * 2, 0.0f);
    memcpy(job->source_audio.data() + a_left * 2, src->src_audio, (size_t) src->src_audio_frames * 2 * sizeof(float));
    out->src_audio        = job->source_audio.data();
    out->src_audio_frames = (int) frames;
    if (left > 0.0f || right > 0.0f) {
        fprintf(stderr, "[Outpaint] audio pad left=%.1fs right=%.1fs total=%.1fs\n", left, right,
                (float) frames / 48000.0f);
    }
    return true;
}

// Adding the left padding moves request seconds onto the canvas: -5 to 40 with 5 s prepended
// becomes 0 to 45. A negative end means the end of the source if the start is not negative.
bool synth_resolve_region(SynthJob * job, float src_dur) {
    const Request & r = job->request;
    job->region_start = job->outpaint_left + r.repainting_start;
    if (r.repainting_end >= 0.0f) {
        job->region_end = r.repainting_end + job->outpaint_left;
    } else if (r.repainting_start >= 0.0f) {
        job->region_end = job->outpaint_left + src_dur;
    } else {
        job->region_end = job->outpaint_left;  // only the prepended stretch
    }
    // Equal ends count as empty. A start of 40 with a negative end on a 30 s source fails here as
    // well.
    if (job->region_start >= job->region_end) {
        fprintf(stderr, "[Region] ERROR: end (%.1f) <= start (%.1f)\n", job->region_end, job->region_start);
        return false;
    }
    fprintf(stderr, "[Region] %.1fs..%.1fs (canvas=%.1fs)\n", job->region_start, job->region_end,
            (float) job->T_cover * 1920.0f / 48000.0f);
    return true;
}
