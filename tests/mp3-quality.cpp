/*
 * Makes repeatable test music and scores a decoded copy of it against the original. A signal is
 * synthesised in planar stereo, all of the left side and then the right, and scaled to a fixed
 * peak; decoded audio is interleaved. Scoring first finds the delay, then the gain that fits best,
 * and only then compares 2048-sample spectra, since an uncorrected shift or level change would
 * count as noise. The error in each Bark band is set against a masking threshold built from
 * spreading, tonality and the hearing threshold in quiet.
 */
#include "mp3-quality.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

const char * const mp3_quality_signals[4] = { "dense", "piano", "speech", "transients" };

namespace {

// A generator of our own, so the music is the same with every C++ library.
struct Noise {
    uint32_t state;
    float next() {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, so the result runs from -1 up to but not including
        // 1.
        return (float) (state >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
};

// Band-pass and resonance filters (biquad, direct form I).
struct Biquad {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Sets coefficients for unity gain at f and leaves the past samples alone, so a running filter
    // can be retuned without losing its state. Until it is called, the zero coefficients give
    // silence.
    void bandpass(double f, double q, int rate) {
        double w = 2 * M_PI * f / rate, alpha = sin(w) / (2 * q), a0 = 1 + alpha;
        b0 = (float) (alpha / a0);
        b1 = 0;
        b2 = (float) (-alpha / a0);
        a1 = (float) (-2 * cos(w) / a0);
        a2 = (float) ((1 - alpha) / a0);
    }
    float run(float x) {
        float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct OnePole {
    float a = 0, y = 0;
    void cutoff(double f, int rate) { a = (float) (1 - exp(-2 * M_PI * f / rate)); }
    float run(float x) { return y += a * (x - y); }
};

// Schroeder's reverberator: four parallel combs into two all-passes. The
// delays scale per channel so that the two sides decorrelate.
void reverb(const float * in, float * out, int n, int rate, double scale, float wet) {
    const double comb_ms[4] = { 29.7, 37.1, 41.1, 43.7 }, pass_ms[2] = { 5.0, 1.7 };
    std::vector<float> comb[4], pass[2];
    int ci[4] = {}, pi[2] = {};
    // Delays are in samples and must come to at least one, as the indices wrap by modulo. At 44100
    // Hz the first comb is 1309 samples long for scale 1 and 1401 for 1.07.
    for (int c = 0; c < 4; c++) comb[c].assign((size_t) (comb_ms[c] * scale * rate / 1000), 0.0f);
    for (int p = 0; p < 2; p++) pass[p].assign((size_t) (pass_ms[p] * scale * rate / 1000), 0.0f);
    for (int i = 0; i < n; i++) {
        float s = 0;
        for (int c = 0; c < 4; c++) {
            float y = comb[c][ci[c]];
            // Feedback of 0.8 loses 60 dB in about 31 trips, so the shortest comb at scale 1 rings
            // for some 0.9 s.
            comb[c][ci[c]] = in[i] + 0.8f * y;
            ci[c] = (ci[c] + 1) % (int) comb[c].size();
            s += y;
        }
        s *= 0.25f;
        for (int p = 0; p < 2; p++) {
            float d = pass[p][pi[p]];
            float v = s + 0.7f * d;
            pass[p][pi[p]] = v;
            pi[p] = (pi[p] + 1) % (int) pass[p].size();
            // With v stored as s + 0.7 d, this output keeps all frequencies at equal level and
            // only smears them in time.
            s = d - 0.7f * v;
        }
        // Adds to out, so the dry signal has to be there already.
        out[i] += wet * s;
    }
}

// One gain for both channels keeps the stereo balance; all-zero input stays as it is instead of
// dividing by zero.
void normalise(std::vector<float> & planar, float peak) {
    float m = 0;
    for (float v : planar) m = std::max(m, fabsf(v));
    if (m > 0)
        for (float & v : planar) v *= peak / m;
}

// phase counts cycles, not radians: 0 gives -1 and 2.75 gives 0.5.
float saw(double phase) { return (float) (2 * (phase - floor(phase)) - 1); }

// 120 bpm: kick, snare, hats, a bass line and a chord pad in reverb.
void make_dense(float * l, float * r, int n, int rate) {
    Noise rng{ 7 };
    const double roots[4] = { 110.0, 87.31, 130.81, 98.0 };
    const double chord[4] = { 1.0, 1.2599, 1.4983, 1.7818 };  // minor-seventh voicing
    std::vector<float> wet_in(n, 0.0f);
    OnePole bass_lp, pad_lp[2], hat_lp;
    Biquad snare_bp;
    bass_lp.cutoff(420, rate);
    pad_lp[0].cutoff(2600, rate);
    pad_lp[1].cutoff(2300, rate);
    hat_lp.cutoff(7000, rate);
    snare_bp.bandpass(1800, 0.8, rate);
    double kick_phase = 0;
    for (int i = 0; i < n; i++) {
        const double t = (double) i / rate, beat = fmod(t, 0.5), bar = fmod(t, 2.0), eighth = fmod(t, 0.25);
        const double root = roots[(int) (t / 2.0) % 4];
        // The phase is summed because the pitch falls from 155 Hz at the hit towards 45 Hz;
        // multiplying the changing frequency by t would give a different sweep.
        kick_phase += (45.0 + 110.0 * exp(-beat * 35.0)) / rate;
        float kick = (float) (sin(2 * M_PI * kick_phase) * exp(-beat * 9.0));
        // The half-second shift puts the snare hits at 0.5, 1.5 and 2.5 s, on every second beat.
        const double sn = fmod(t + 0.5, 1.0);
        float noise = rng.next();
        float snare = (float) (snare_bp.run(noise) * 2.5 * exp(-sn * 18.0) + 0.4 * sin(2 * M_PI * 190 * sn) * exp(-sn * 25.0));
        float hat = (noise - hat_lp.run(noise)) * (float) exp(-eighth * 60.0);
        float bass = bass_lp.run(saw(root * t)) * (float) (0.6 + 0.4 * exp(-eighth * 8.0));
        float pad[2] = { 0, 0 };
        for (int v = 0; v < 4; v++) {
            const double f = 2 * root * chord[v];
            pad[0] += saw(f * 1.003 * t + 0.1 * v);
            pad[1] += saw(f * 0.997 * t + 0.3 * v);
        }
        const float swell = (float) (0.7 + 0.3 * sin(M_PI * bar / 2.0));
        pad[0] = pad_lp[0].run(pad[0]) * swell;
        pad[1] = pad_lp[1].run(pad[1]) * swell;
        l[i] = 0.9f * kick + 0.35f * snare + 0.08f * hat + 0.55f * bass + 0.16f * pad[0];
        r[i] = 0.9f * kick + 0.35f * snare + 0.12f * hat + 0.55f * bass + 0.16f * pad[1];
        wet_in[i] = 0.35f * snare + 0.12f * (pad[0] + pad[1]);
    }
    reverb(wet_in.data(), l, n, rate, 1.0, 0.5f);
    reverb(wet_in.data(), r, n, rate, 1.07, 0.5f);
}

// Struck strings: inharmonic partials that die away faster the higher they
// are, one note every half second or so, panned by pitch.
void make_piano(float * l, float * r, int n, int rate) {
    Noise rng{ 3 };
    const double scale[10] = { 130.81, 146.83, 164.81, 196.0, 220.0, 261.63, 293.66, 329.63, 392.0, 440.0 };
    std::vector<float> dry(n, 0.0f);
    double t0 = 0.05;
    // Notes ring for up to 2.5 s but start 0.45 to 0.9 s apart, so they overlap and have to be
    // added; the buffers must start at zero.
    while ((int) (t0 * rate) < n) {
        const int start = (int) (t0 * rate);
        const double f0 = scale[(int) ((rng.next() + 1) * 5) % 10] * ((rng.next() > 0.3f) ? 2 : 1);
        const float amp = 0.5f + 0.25f * rng.next(), pan = (float) std::clamp((log2(f0) - 7.0) / 3.0, 0.0, 1.0);
        const int len = std::min(n - start, (int) (2.5 * rate));
        for (int k = 1; k <= 12; k++) {
            // Stiffness sharpens the higher partials: the twelfth lies about 2.8 % above 12 f0.
            const double fk = k * f0 * sqrt(1 + 0.0004 * k * k);
            if (fk > 0.45 * rate) break;
            const double decay = (1.0 + 0.5 * k) / 1.2, w = 2 * M_PI * fk / rate;
            const float a = amp / powf((float) k, 1.1f);
            for (int i = 0; i < len; i++) {
                const double t = (double) i / rate;
                const float env = (float) (std::min(1.0, t / 0.003) * exp(-t * decay));
                const float v = a * env * (float) sin(w * i);
                l[start + i] += v * (1 - 0.6f * pan);
                r[start + i] += v * (0.4f + 0.6f * pan);
                dry[start + i] += v;
            }
        }
        t0 += 0.45 + 0.45 * (rng.next() + 1) / 2;
    }
    reverb(dry.data(), l, n, rate, 1.3, 0.15f);
    reverb(dry.data(), r, n, rate, 1.37, 0.15f);
}

// A talker: a glottal buzz with a wandering pitch through three formants
// that move between vowels, fricatives between syllables, pauses between
// phrases, in a small room.
void make_speech(float * l, float * r, int n, int rate) {
    Noise rng{ 5 };
    const double vowels[5][3] = { { 730, 1090, 2440 }, { 270, 2290, 3010 }, { 300, 870, 2240 }, { 530, 1840, 2480 }, { 570, 840, 2410 } };
    Biquad formant[3], fric;
    OnePole tilt;
    tilt.cutoff(700, rate);
    fric.bandpass(5500, 1.2, rate);
    std::vector<float> dry(n, 0.0f);
    double phase = 0;
    const double syllable = 0.18;
    for (int i = 0; i < n; i++) {
        const double t = (double) i / rate;
        const int s = (int) (t / syllable);
        const double in_syl = fmod(t, syllable) / syllable;
        // Eight syllables sound and the ninth is silent, a pause of 0.18 s after 1.44 s.
        const bool pause = s % 9 == 8;
        const double *a = vowels[s % 5], *b = vowels[(s + 1) % 5];
        // Retuning every 32 samples spares the trigonometry on the others. The glide ends on vowel
        // b, which is the next syllable's a, so the formants do not jump.
        if (i % 32 == 0) {
            const double gains_q[3] = { 6, 9, 12 };
            for (int k = 0; k < 3; k++) formant[k].bandpass(a[k] + (b[k] - a[k]) * in_syl * in_syl, gains_q[k], rate);
        }
        const double f0 = 125 + 25 * sin(2 * M_PI * 0.6 * t) + 10 * sin(2 * M_PI * 3.1 * t);
        phase += f0 / rate;
        const float buzz = tilt.run(saw(phase));
        // Zero at both ends of a syllable, so pauses and vowel changes come in without a click.
        const float env = pause ? 0.0f : (float) sin(M_PI * in_syl);
        const float voiced = (formant[0].run(buzz) + 0.6f * formant[1].run(buzz) + 0.3f * formant[2].run(buzz)) * env;
        const bool hiss = !pause && s % 3 == 1 && in_syl < 0.35;
        // The generator and filter run even when no hiss is heard, which keeps the noise sequence
        // independent of the phrasing.
        const float noise = fric.run(rng.next()) * (hiss ? (float) sin(M_PI * in_syl / 0.35) : 0.0f);
        dry[i] = voiced + 0.3f * noise;
        l[i] = dry[i];
        r[i] = dry[i];
    }
    reverb(dry.data(), l, n, rate, 0.5, 0.12f);
    reverb(dry.data(), r, n, rate, 0.53, 0.12f);
}

// Castanet-like clicks in bursts, a bell strike and claps, over near silence.
void make_transients(float * l, float * r, int n, int rate) {
    Noise rng{ 9 };
    std::vector<float> click(n, 0.0f), bell(n, 0.0f);
    Biquad res;
    for (double t = 0.1; (int) (t * rate) < n;) {
        const int start = (int) (t * rate), len = std::min(n - start, rate / 20);
        // A fresh filter stops the last click's ringing from leaking into this one.
        res = Biquad();
        res.bandpass(2500 + 1500 * (rng.next() + 1) / 2, 3, rate);
        for (int i = 0; i < len; i++) {
            // Only the first 2 ms are driven; the rest of the 50 ms is the resonance dying out.
            const float excite = i < rate / 500 ? rng.next() : 0.0f;
            click[start + i] += 4 * res.run(excite) * (float) exp(-(double) i / rate * 60);
        }
        const bool gap = rng.next() > 0.5f;
        // The step is never below about 0.06 s, so the loop ends and the 50 ms clicks do not
        // overlap each other.
        t += gap ? 0.35 + 0.2 * rng.next() : 0.08 + 0.02 * rng.next();
    }
    for (double t = 0.7; (int) (t * rate) < n; t += 1.5) {
        const int start = (int) (t * rate), len = std::min(n - start, rate);
        const double f0 = 1318.5, ratios[4] = { 1, 2.76, 5.40, 8.93 };
        for (int k = 0; k < 4; k++) {
            if (f0 * ratios[k] > 0.45 * rate) break;
            for (int i = 0; i < len; i++)
                bell[start + i] += (float) (0.3 / (k + 1) * sin(2 * M_PI * f0 * ratios[k] * i / rate) * exp(-(double) i / rate * (2 + k)));
        }
        Biquad clap;
        clap.bandpass(1200, 1.0, rate);
        const int at = start + rate / 2;
        for (int i = 0; i < rate / 8 && at + i < n; i++) click[at + i] += 3 * clap.run(rng.next()) * (float) exp(-(double) i / rate * 40);
    }
    for (int i = 0; i < n; i++) {
        const float floor_noise = 3e-5f * rng.next();
        l[i] = click[i] + 0.8f * bell[i] + floor_noise;
        r[i] = 0.7f * click[i] + bell[i] + floor_noise;
    }
}

// In-place radix-2 transform: the length must be a power of two. The inverse is not divided by n,
// which suits find_lag since it only compares values.
void fft(std::vector<std::complex<double>> & a, bool inverse) {
    const size_t n = a.size();
    // j counts in bit-reversed order, and the test i < j swaps each pair once. For n = 8, index 1
    // trades with 4 and 3 with 6.
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = (inverse ? 2 : -2) * M_PI / (double) len;
        for (size_t k = 0; k < len / 2; k++) {
            const std::complex<double> u = std::polar(1.0, ang * (double) k);
            for (size_t i = 0; i < n; i += len) {
                std::complex<double> x = a[i + k], y = a[i + k + len / 2] * u;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

// Lag in [min_lag, max_lag] that best aligns decoded with ref (their mono sums),
// from one circular cross-correlation long enough not to wrap.
int find_lag(const float * ref, int n, const std::vector<float> & decoded, int min_lag, int max_lag) {
    if (min_lag >= max_lag) return min_lag;
    const size_t n_dec = std::min(decoded.size() / 2, (size_t) n + (size_t) max_lag);
    size_t m = 1;
    while (m < (size_t) n + (size_t) max_lag + 1) m <<= 1;
    std::vector<std::complex<double>> a(m), b(m);
    for (int i = 0; i < n; i++) a[i] = (double) ref[i] + ref[(size_t) n + i];
    for (size_t i = 0; i < n_dec; i++) b[i] = (double) decoded[2 * i] + decoded[2 * i + 1];
    fft(a, false);
    fft(b, false);
    // Conjugating the reference makes entry lag the sum of ref[i] * decoded[i + lag], so a
    // positive lag means the decoded audio is late.
    for (size_t k = 0; k < m; k++) a[k] = std::conj(a[k]) * b[k];
    fft(a, true);
    int best = min_lag;
    for (int lag = min_lag + 1; lag <= max_lag; lag++)
        if (a[lag].real() > a[best].real()) best = lag;
    return best;
}

double bark(double f) { return 26.81 * f / (1960.0 + f) - 0.53; }  // Traunmüller

double terhardt_db(double f_hz) {
    // The power term grows without bound towards 0 Hz, hence the floor at 20 Hz.
    const double f = std::max(f_hz, 20.0) / 1000.0;
    return 3.64 * pow(f, -0.8) - 6.5 * exp(-0.6 * (f - 3.3) * (f - 3.3)) + 1e-3 * pow(f, 4.0);
}

// Schroeder's spreading function, maskee dz Bark above the masker, in dB.
double spreading_db(double dz) {
    // At dz = 0 the result is close to 0 dB; far from the masker it falls by about 25 dB per Bark
    // below it and 10 above.
    const double y = dz + 0.474;
    return 15.81 + 7.5 * y - 17.5 * sqrt(1 + y * y);
}

}  // namespace

// An unknown name gives an empty vector, which the caller has to tell from a signal.
std::vector<float> mp3_quality_signal(const std::string & name, int rate, int n) {
    std::vector<float> planar(2 * (size_t) n, 0.0f);
    float * l = planar.data(), * r = planar.data() + n;
    if (name == "dense") make_dense(l, r, n, rate);
    else if (name == "piano") make_piano(l, r, n, rate);
    else if (name == "speech") make_speech(l, r, n, rate);
    else if (name == "transients") make_transients(l, r, n, rate);
    else return {};
    normalise(planar, 0.89f);
    return planar;
}

Mp3QualityScore mp3_quality_score(const float * ref, int n, const std::vector<float> & decoded, int rate,
                                  double limit_hz, int min_lag, int max_lag) {
    Mp3QualityScore q{};
    q.lag = find_lag(ref, n, decoded, min_lag, max_lag);
    // Clamping the lag to the decoded length keeps the unsigned difference from wrapping; the lag
    // itself must not be negative.
    const size_t len = std::min((size_t) n, decoded.size() / 2 - std::min(decoded.size() / 2, (size_t) q.lag));
    const float * dec = decoded.data() + 2 * (size_t) q.lag;
    double xy = 0, yy = 0;
    for (size_t i = 0; i < len; i++)
        for (int ch = 0; ch < 2; ch++) {
            double x = ref[ch * (size_t) n + i], y = dec[2 * i + ch];
            xy += x * y;
            yy += y * y;
        }
    // Least-squares gain for the decoded side; silence gets 0, which makes the error as large as
    // the reference.
    q.gain = yy > 0 ? xy / yy : 0;

    const int N = 2048;
    std::vector<double> window(N);
    double w2 = 0;
    for (int i = 0; i < N; i++) {
        window[i] = 0.5 - 0.5 * cos(2 * M_PI * i / N);
        w2 += window[i] * window[i];
    }
    // A full-scale sine's energy over the positive bins: 96 dB SPL.
    const double full_scale = N * w2 / 4;
    const int bins = std::min(N / 2, (int) (limit_hz * N / rate));
    // Only whole Bark bands are scored: 16000 Hz is 23.35 Bark, so 23 bands, and bins above them
    // keep band -1.
    const int n_bands = (int) floor(bark(limit_hz));
    std::vector<int> band_of(bins, -1);
    std::vector<double> ath(n_bands, 1e300);
    for (int k = 1; k < bins; k++) {
        const double f = (double) k * rate / N, z = bark(f);
        if (z < 0 || z >= n_bands) continue;
        band_of[k] = (int) z;
        ath[band_of[k]] = std::min(ath[band_of[k]], full_scale * pow(10.0, (terhardt_db(f) - 96.0) / 10.0));
    }
    std::vector<double> spread((size_t) n_bands * n_bands);
    for (int b = 0; b < n_bands; b++)
        for (int j = 0; j < n_bands; j++) spread[(size_t) b * n_bands + j] = pow(10.0, spreading_db(b - j) / 10.0);

    double sig = 0, err = 0, ratio_sum = 0;
    long ratio_count = 0;
    std::vector<std::complex<double>> x(N), e(N);
    std::vector<double> pb(n_bands), nb(n_bands), band_sum(n_bands, 0.0);
    // Blocks overlap by half and a partial last one is dropped: 4096 samples give three.
    for (size_t start = 0; start + N <= len; start += N / 2) {
        for (int ch = 0; ch < 2; ch++) {
            for (int i = 0; i < N; i++) {
                const double a = ref[ch * (size_t) n + start + i], b = q.gain * dec[2 * (start + i) + ch];
                x[i] = a * window[i];
                e[i] = (b - a) * window[i];
            }
            fft(x, false);
            fft(e, false);
            std::fill(pb.begin(), pb.end(), 0.0);
            std::fill(nb.begin(), nb.end(), 0.0);
            double frame = 0, log_sum = 0;
            int used = 0;
            for (int k = 1; k < bins; k++) {
                const double p = std::norm(x[k]), r = std::norm(e[k]);
                // The SNR takes in bins outside the Bark bands and silent frames too; the mask
                // ratio leaves both out.
                sig += p;
                err += r;
                if (band_of[k] < 0) continue;
                pb[band_of[k]] += p;
                nb[band_of[k]] += r;
                frame += p;
                log_sum += log(p + 1e-30);
                used++;
            }
            // Frames 70 dB under full scale are silence to this measure.
            if (used == 0 || frame < full_scale * 1e-7) continue;
            // Johnston's tonality: spectral flatness, -60 dB is a pure tone.
            const double sfm_db = 10 * log10(exp(log_sum / used) / (frame / used));
            // A geometric mean cannot exceed the arithmetic one, so alpha runs from 0 for flat
            // noise to 1 for a tone.
            const double alpha = std::min(sfm_db / -60.0, 1.0);
            for (int b = 0; b < n_bands; b++) {
                double c = 0;
                for (int j = 0; j < n_bands; j++) c += pb[j] * spread[(size_t) b * n_bands + j];
                // In band 8 the threshold lies 23 dB under a pure tone's spread energy, but only
                // 5.5 dB under that of noise.
                const double offset_db = alpha * (14.5 + b + 0.5) + (1 - alpha) * 5.5;
                const double mask = std::max(c * pow(10.0, -offset_db / 10.0), ath[b]);
                ratio_sum += nb[b] / mask;
                band_sum[b] += nb[b] / mask;
                // Grows by n_bands per scored block, so dividing it by n_bands below gives the
                // number of blocks for the band averages.
                ratio_count++;
            }
        }
    }
    q.snr_db = 10 * log10(sig / std::max(err, 1e-30));
    // Ratios are averaged before the logarithm, so a few loud failures dominate. With no scored
    // block the result is -300 dB.
    q.nmr_db = 10 * log10(std::max(ratio_sum, 1e-30) / std::max(ratio_count, 1L));
    for (int b = 0; b < n_bands; b++)
        q.band_nmr_db.push_back(10 * log10(std::max(band_sum[b], 1e-30) / std::max(ratio_count / n_bands, 1L)));
    return q;
}
