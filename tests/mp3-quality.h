#pragma once
// Perceptual quality of MP3 streams: test music of several characters, made
// at run time, and a band-wise noise-to-mask ratio with its own masking
// model (Bark bands, Schroeder's spreading function, Johnston's tonality
// offsets, Terhardt's threshold in quiet), apart from the encoder's.

#include <string>
#include <vector>

// "dense" (drums, bass, chords, reverb), "piano" (sparse decaying notes),
// "speech" (voiced formants and fricatives with pauses), "transients"
// (clicks and strikes over near silence).
extern const char * const mp3_quality_signals[4];

// Planar stereo, n samples per channel, peaks below full scale; empty for an
// unknown name.
std::vector<float> mp3_quality_signal(const std::string & name, int rate, int n);

struct Mp3QualityScore {
    int lag;        // decoded samples before the first reference sample
    double gain;    // applied to the decoded audio to match the reference
    double nmr_db;  // mean noise-to-mask energy ratio over frames and bands
    double snr_db;  // below limit_hz
    std::vector<double> band_nmr_db;  // the same per Bark band
};

// ref: planar stereo, n per channel; decoded: interleaved stereo as a decoder
// writes it. The lag is searched in [min_lag, max_lag] (a steady tone aligns
// anywhere: give its known lag as both); only bands below limit_hz
// count, so that both encoders' lowpass stays out of the measure.
Mp3QualityScore mp3_quality_score(const float * ref, int n, const std::vector<float> & decoded, int rate,
                                  double limit_hz, int min_lag, int max_lag);
