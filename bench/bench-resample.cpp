// Resampler speed and quality, side by side with sox's rate effect at its
// default quality on the same samples (sox on one thread, ours on all): 60 s of stereo (10 s with --quick)
// 44.1 -> 48 kHz and 48 -> 44.1 kHz, then tone figures of both.

#include "audio/resample.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Times audio_resample against the sox command on the same generated stereo signal in both
// directions, then sends pure tones through both and measures gain, residual and, when going down
// in rate, what is left of tones above the new Nyquist frequency. sox runs through the shell and
// exchanges raw float files in a scratch directory, which main must create before the first write
// and removes at the end. quality reaches either resampler through one function pointer type, so
// both get the same tones and the same measurement.
static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static std::string scratch;

static bool write_f32(const std::string & path, const std::vector<float> & v) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = fwrite(v.data(), sizeof(float), v.size(), f) == v.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

static std::vector<float> read_f32(const std::string & path) {
    std::vector<float> v;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        return v;
    }
    float buf[4096];
    size_t got;
    while ((got = fread(buf, sizeof(float), 4096, f)) > 0) {
        v.insert(v.end(), buf, buf + got);
    }
    fclose(f);
    return v;
}

// Seconds of one sox run over raw interleaved float input.
static double sox_seconds(const std::string & in, int channels, int rate_in, const std::string & out_and_effect) {
    // out_and_effect holds the output file and, optionally, an effect, so the same function times
    // both resampling and a plain copy. The time includes starting the shell and sox.
    std::string cmd = "sox -t f32 -r " + std::to_string(rate_in) + " -c " + std::to_string(channels) + " '" + in +
                      "' " + out_and_effect + " 2>/dev/null";
    double t0 = now_s();
    int rc = system(cmd.c_str());
    double t = now_s() - t0;
    return rc == 0 ? t : -1.0;
}

// Planar mono through sox's rate effect.
static std::vector<float> sox_resample(const std::vector<float> & mono, int rate_in, int rate_out) {
    std::string in = scratch + "/tone_in.f32", out = scratch + "/tone_out.f32";
    // If the input cannot be written, sox is not started. Either failure gives an empty vector.
    if (!write_f32(in, mono) || sox_seconds(in, 1, rate_in, "-t f32 '" + out + "' rate " + std::to_string(rate_out)) < 0) {
        return {};
    }
    return read_f32(out);
}

static std::vector<float> ours_resample(const std::vector<float> & mono, int rate_in, int rate_out) {
    int n_out = 0;
    float * out = audio_resample(mono.data(), (int) mono.size(), rate_in, rate_out, 1, &n_out);
    // The result is copied into a vector so that the buffer, which the caller must free, can be
    // released here.
    std::vector<float> v(out, out + n_out);
    free(out);
    return v;
}

struct ToneFit {
    double gain_db;  // fitted amplitude over the input amplitude
    double snr_db;   // fitted tone over the residual
};

// Least-squares fit of a sine and cosine at hz over the middle of the output,
// away from the edges (sox's and ours).
static ToneFit fit_tone(const std::vector<float> & y, int rate, double hz, double amplitude) {
    // Keeps the middle three quarters: of 48000 samples, 6000 up to 42000.
    size_t lo = y.size() / 8, hi = y.size() - y.size() / 8;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t j = lo; j < hi; j++) {
        double s = sin(2 * M_PI * hz * j / rate), c = cos(2 * M_PI * hz * j / rate);
        // Sums of the normal equations for y = a * sin + b * cos. Fitting both parts leaves the
        // phase free, so a delay in the resampler does not count as error.
        ss += s * s, cc += c * c, sc += s * c, ys += y[j] * s, yc += y[j] * c;
    }
    double det = ss * cc - sc * sc;
    // Cramer's rule on the 2 x 2 system. det would be 0 only if sine and cosine were proportional
    // over the range, which a tone well between 0 and Nyquist avoids.
    double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double sig = 0, err = 0;
    for (size_t j = lo; j < hi; j++) {
        double fit = a * sin(2 * M_PI * hz * j / rate) + b * cos(2 * M_PI * hz * j / rate);
        sig += fit * fit;
        err += (y[j] - fit) * (y[j] - fit);
    }
    ToneFit t;
    // The amplitude is the length of (a, b), whatever the phase: 0.5 for an input of 0.5 is 0 dB,
    // 0.25 is about -6 dB.
    t.gain_db = 20 * log10(sqrt(a * a + b * b) / amplitude);
    // The floor keeps the quotient finite when the fit leaves no residual.
    t.snr_db = 10 * log10(sig / (err > 1e-30 ? err : 1e-30));
    return t;
}

// Level of the middle of y relative to a sine of the given amplitude, whose mean power is
// amplitude squared over 2, or 0.125 for 0.5. A tone that passes unchanged gives about 0 dB; the
// small addend stops silence at -300 dB instead of minus infinity.
static double rms_db(const std::vector<float> & y, double amplitude) {
    size_t lo = y.size() / 8, hi = y.size() - y.size() / 8;
    double e = 0;
    for (size_t j = lo; j < hi; j++) {
        e += (double) y[j] * y[j];
    }
    return 10 * log10(e / (hi - lo) / (amplitude * amplitude / 2) + 1e-30);
}

static std::vector<float> tone(int rate, double hz, double amplitude, int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) {
        v[i] = (float) (amplitude * sin(2 * M_PI * hz * i / rate));
    }
    return v;
}

typedef std::vector<float> (*ResampleFn)(const std::vector<float> &, int, int);

// Flatness is the spread between the highest and lowest fitted gain of the eight tones, so a gain
// error equal at all frequencies does not show in it. The alias figures are added only when the
// rate goes down.
static void quality(const char * who, ResampleFn fn, int rate_in, int rate_out) {
    const double amp = 0.5;
    const int n = rate_in;  // one second per tone
    double gmin = 1e9, gmax = -1e9;
    for (double hz : { 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0 }) {
        ToneFit t = fit_tone(fn(tone(rate_in, hz, amp, n), rate_in, rate_out), rate_out, hz, amp);
        gmin = std::min(gmin, t.gain_db), gmax = std::max(gmax, t.gain_db);
    }
    double snr[4];
    const double snr_hz[4] = { 1000, 5000, 10000, 15000 };
    for (int i = 0; i < 4; i++) {
        snr[i] = fit_tone(fn(tone(rate_in, snr_hz[i], amp, n), rate_in, rate_out), rate_out, snr_hz[i], amp).snr_db;
    }
    printf("BENCH resample_quality who=%s rate_in=%d rate_out=%d flatness_20k_db=%.3f snr_1k_db=%.1f snr_5k_db=%.1f "
           "snr_10k_db=%.1f snr_15k_db=%.1f", who, rate_in, rate_out, gmax - gmin, snr[0], snr[1], snr[2], snr[3]);
    if (rate_out < rate_in) {
        // tones between the new and the old Nyquist frequency must vanish
        double worst = -1e9;
        std::string each;
        for (double hz : { 22500.0, 23000.0, 23500.0 }) {
            // Measures the whole output rather than fitting at hz, because a leaked tone turns up
            // elsewhere: at 44.1 kHz, 22500 Hz folds to 44100 - 22500 = 21600 Hz.
            double db = rms_db(fn(tone(rate_in, hz, amp, n), rate_in, rate_out), amp);
            worst = std::max(worst, db);
            char buf[64];
            snprintf(buf, sizeof buf, " alias_%.1fk_db=%.1f", hz / 1000, db);
            each += buf;
        }
        printf("%s alias_worst_db=%.1f", each.c_str(), worst);
    }
    printf("\n");
}

int main(int argc, char ** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int seconds = quick ? 10 : 60;
    const int reps = quick ? 2 : 3;
    char tmpl[] = "/tmp/bench-resample-XXXXXX";
    if (!mkdtemp(tmpl)) {
        fprintf(stderr, "cannot create a scratch directory\n");
        return 1;
    }
    scratch = tmpl;

    const int pairs[2][2] = { { 44100, 48000 }, { 48000, 44100 } };
    for (const auto & p : pairs) {
        int rate_in = p[0], rate_out = p[1];
        int n = rate_in * seconds;
        // music-like: a few tones and noise, left and right different
        std::vector<float> planar(2 * (size_t) n);
        uint32_t seed = 12345;
        for (int i = 0; i < n; i++) {
            // Unsigned overflow wraps, which the generator relies on. The fixed seed gives the
            // same noise in every run.
            seed = seed * 1664525u + 1013904223u;
            // The shift keeps the top 24 bits with their sign, from -8388608 to 8388607, which the
            // factor scales to about -0.1 to 0.1.
            float noise = ((int32_t) seed >> 8) * (0.1f / 8388608.0f);
            // Left fills the first n values and right the next n. The peaks stay below full scale,
            // at most about 0.7 on the left and 0.6 on the right.
            planar[i] = (float) (0.4 * sin(2 * M_PI * 440.0 * i / rate_in) + 0.2 * sin(2 * M_PI * 7000.0 * i / rate_in)) + noise;
            planar[n + i] = (float) (0.5 * sin(2 * M_PI * 1234.0 * i / rate_in)) - noise;
        }
        double ours = 1e30;
        int n_out = 0;
        for (int r = 0; r < reps; r++) {
            double t0 = now_s();
            float * out = audio_resample(planar.data(), n, rate_in, rate_out, 2, &n_out);
            // The fastest repetition counts, as the one least disturbed by other work. Freeing the
            // buffer is outside the time.
            ours = std::min(ours, now_s() - t0);
            free(out);
        }
        // sox gets the same samples interleaved; its own reading and writing
        // (a run without the effect) is taken off its time
        std::vector<float> inter(2 * (size_t) n);
        for (int i = 0; i < n; i++) {
            inter[2 * i] = planar[i];
            inter[2 * i + 1] = planar[n + i];
        }
        std::string in = scratch + "/in.f32", out = scratch + "/out.f32";
        if (!write_f32(in, inter)) {
            fprintf(stderr, "cannot write %s\n", in.c_str());
            return 1;
        }
        double sox_rate = 1e30, sox_copy = 1e30;
        for (int r = 0; r < reps; r++) {
            sox_rate = std::min(sox_rate, sox_seconds(in, 2, rate_in, "-t f32 '" + out + "' rate " + std::to_string(rate_out)));
            sox_copy = std::min(sox_copy, sox_seconds(in, 2, rate_in, "-t f32 '" + out + "'"));
        }
        // The floor keeps the division below finite when the copy took as long as the resampling.
        // With 300 ms and 120 ms, 180 ms remain, and 60 s of audio come to about 333 times real
        // time.
        double sox_effect = std::max(sox_rate - sox_copy, 1e-6);
        double ours_xrt = seconds / ours, sox_xrt = seconds / sox_effect;
        printf("BENCH resample rate_in=%d rate_out=%d seconds=%d channels=2 hw_threads=%u ms=%.1f xrt=%.0f sox_ms=%.1f "
               "sox_xrt=%.0f ratio=%.2f goal=1.0\n", rate_in, rate_out, seconds, std::thread::hardware_concurrency(),
               ours * 1000, ours_xrt, sox_effect * 1000, sox_xrt, ours_xrt / sox_xrt);
        fflush(stdout);
    }
    for (const auto & p : pairs) {
        quality("ours", ours_resample, p[0], p[1]);
        quality("sox", sox_resample, p[0], p[1]);
        fflush(stdout);
    }
    // Takes the signal and tone files away together; the exit status is 0 only if this succeeds.
    std::string cleanup = "rm -rf '" + scratch + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
