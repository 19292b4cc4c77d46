#pragma once

// What each task_type asks of a batch: a source, the instruction sentence,
// the source context, a region to regenerate, outpainting.

#include "synth/synth.h"

#include <string>

struct SynthJob;

enum SynthTask {
    SYNTH_TASK_TEXT2MUSIC,
    SYNTH_TASK_COVER,
    SYNTH_TASK_COVER_NOFSQ,
    SYNTH_TASK_REPAINT,
    SYNTH_TASK_LEGO,
    SYNTH_TASK_EXTRACT,
    SYNTH_TASK_COMPLETE,
};

struct SynthTaskInfo {
    const char * name;           // task_type, compared exactly
    SynthTask    task;
    bool         needs_source;
    const char * source_inputs;  // how its missing-source error names the inputs
    const char * instruction;    // null: by the audio codes or the track
    bool         track_task;     // track check, task line and turbo warning
};

extern const char * const SYNTH_INSTR_CODES;  // "Generate audio semantic tokens ..."
extern const char * const SYNTH_INSTR_FILL;   // "Fill the audio semantic mask ..."

// The row of task_type, or null for an unknown task.
const SynthTaskInfo * synth_task_find(const std::string & task_type);

std::string synth_instruction_lego(const std::string & track_upper);
std::string synth_instruction_extract(const std::string & track_upper);
std::string synth_instruction_complete(const std::string & track_upper);

// Warnings only: pieces between " | " that are no standard track name.
void        synth_check_tracks(const std::string & track, const char * tag);
// Checks the tracks, then ASCII upper-cases the whole text.
std::string synth_track_upper(const std::string & track, const char * tag);

// Source duration in seconds: latents when given, else audio.
float synth_source_seconds(const SynthSources * src);

// Pads the source for repaint and lego with a region. On return *out holds
// the source to encode (the padded latents or audio inside the job, or the
// inputs unchanged). False with an ERROR line when the canvas would exceed
// the silence latent; nothing is padded then.
bool synth_outpaint(const SynthContext * ctx, SynthJob * job, const SynthSources * src, SynthSources * out);

// Moves the request's region onto the padded canvas; false when it is empty.
bool synth_resolve_region(SynthJob * job, float src_dur);
