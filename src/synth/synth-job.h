#pragma once

// The working record of one synthesis batch, shared by the stages.

#include "dump.h"
#include "request.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum { SYNTH_MAX_BATCH = 9, SYNTH_LATENT_CH = 64, SYNTH_COND_WIDTH = 2048, SYNTH_HOP_SAMPLES = 1920 };

// Wall time by kind of work, summed over the batch: network graphs, model
// loads, and (by difference) everything else.
struct SynthTimes {
    double load_ms;     // store requires
    double text_ms;     // text encoder
    double cond_ms;     // condition encoder
    double fsq_ms;      // FSQ tokenizer and detokenizer
    double vae_enc_ms;
    double dit_ms;      // DiT graph evaluations, transfers included
    double vae_dec_ms;
};

struct SynthJob {
    int32_t out_channels;
    int32_t context_channels;

    bool                 has_cover;
    std::vector<float>   cover_latents;      // T_cover x 64
    std::vector<float>   cover_latents_raw;  // cover: before the FSQ round trip
    int32_t              T_cover;
    float                outpaint_left;      // seconds padded before the source
    std::vector<float>   source_audio;       // interleaved stereo, padded; read by the waveform splice
    std::vector<float>   padded_latents;
    bool                 repaint;
    bool                 lego_region;
    float                region_start, region_end;  // seconds on the padded canvas
    bool                 use_source_context;
    bool                 has_codes;
    int32_t              max_codes;
    std::vector<std::vector<int32_t>> codes;

    Request            request;  // copy of the first request
    float              duration;
    int32_t            steps;
    float              guidance;
    float              shift;
    std::vector<float> schedule;
    std::vector<int64_t> seeds;
    int32_t            T, S, enc_S;
    int32_t            region_frame_start, region_frame_end;
    std::string        instruction_str;
    std::vector<float> timbre_latents;
    int32_t            timbre_frames;

    std::vector<std::vector<float>> enc, enc_nc;
    std::vector<int32_t>            enc_len, enc_nc_len;
    bool                            has_non_cover;
    int32_t                         max_enc_S;
    std::vector<float>              enc_packed, enc_nc_packed;
    std::vector<int32_t>            enc_nc_len_packed;
    std::vector<float>              pad_row;
    std::vector<float>              context, context_nc;
    int32_t                         switch_step;
    std::vector<float>              noise, output;

    SynthTimes                            times;
    DumpDir                               dump;
    std::chrono::steady_clock::time_point clock;
    int32_t                               n;
};

// Milliseconds since job->clock.
double synth_elapsed_ms(const SynthJob * job);
void   synth_clock_start(SynthJob * job);

typedef std::chrono::steady_clock::time_point SynthTime;
inline SynthTime synth_now() { return std::chrono::steady_clock::now(); }
inline double    synth_ms_since(SynthTime t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
