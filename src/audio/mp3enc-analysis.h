#pragma once
// Hybrid filterbank (polyphase analysis, MDCT, alias reduction), stereo
// decision and psychoacoustic model of the MP3 encoder.

#include <cstdint>

struct Mp3ChannelAnalysis {
    float history[512];      // circular, newest samples stored reversed
    int32_t offset;
    float prev_subband[32][18];
    float cur_subband[32][18];
};

struct Mp3PsyState {
    float xmin[21];          // allowed distortion of the last call
    float pe;                // perceptual entropy of the last call
    float prev_spread[2][21];
    float nb1[2][21];
    float nb2[2][21];
    float ath[21];
    float bark[21];
    float spreading[21][21]; // [b][j]: weight of band j's energy in band b, 0 below -60 dB
};

// One call per 32 new samples of a channel: 32 subband samples.
void mp3_polyphase_analyze(float history[512], int32_t * offset, const float samples[32], float subbands[32]);

// 576 samples of one channel -> 576 spectral lines; updates the overlap.
void mp3_granule_analyze(Mp3ChannelAnalysis * state, const float samples[576], float lines[576]);

void mp3_alias_reduce(float lines[576]);

// lines[granule][channel][576]; returns true (and transforms) when mid/side is chosen.
bool mp3_stereo_decide(float lines[2][2][576], int lowpass_line);

void mp3_psy_init(Mp3PsyState * psy, int rate, const uint8_t * widths);

// Sets psy->xmin and psy->pe for one granule of channel ch.
void mp3_psy_model(Mp3PsyState * psy, const float lines[576], const uint8_t * widths, int ch);
