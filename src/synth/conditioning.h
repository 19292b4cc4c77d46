#pragma once

// Conditioning of a batch: source and reference latents, the FSQ round trip
// of cover, the prompts and condition sequences, the context latents and the
// non-cover set of the cover switch.

#include "synth/synth.h"

#include <string>
#include <vector>

struct SynthJob;

// Caption and lyric prompt of one item.
void synth_build_prompts(const Request & r, const std::string & instruction, float duration, std::string * caption,
                         std::string * lyric);

// False, with a line naming the field, when a tokenised caption or lyric
// prompt is longer than REQUEST_TEXT_MAX_TOKENS.
bool synth_check_prompt_tokens(int item, const char * field, size_t n_tokens);

// False when a needed VAE encode failed (the line is printed).
bool synth_encode_sources(const SynthContext * ctx, const SynthSources * src, SynthJob * job);
int  synth_encode_src(const SynthContext * ctx, const SynthSources * src, SynthJob * job);
void synth_encode_timbre(const SynthContext * ctx, const SynthSources * src, SynthJob * job);
// Cover: source latents through the FSQ codes and back. -1 when a network
// is missing or fails, so that cover never silently becomes cover-nofsq.
int  synth_fsq_roundtrip(const SynthContext * ctx, SynthJob * job);

int synth_encode_text(const SynthContext * ctx, const Request * requests, int n, SynthJob * job);

// n sequences of lens[i] rows (width floats each) into n x max_rows rows,
// each padded with copies of pad_row.
void synth_pack_rows(const std::vector<std::vector<float>> & seqs, const std::vector<int32_t> & lens, int max_rows,
                     const std::vector<float> & pad_row, int width, std::vector<float> * out);

// One item's T x 128 context from the job's source latents (has_cover).
void synth_context_source_block(const SynthJob * job, const float * silence, float * block);
// One item's context from dec decoded frames, then silence from frame 0.
void synth_context_codes_block(const float * decoded, int dec, const float * silence, int T, float * block);

int  synth_build_context(const SynthContext * ctx, const Request * requests, int n, SynthJob * job);
void synth_context_silence(const SynthContext * ctx, int n, SynthJob * job);
// The condition both Encode-Text and Context-Silence test for the non-cover set.
bool synth_wants_non_cover(const SynthJob * job);
