// MP3 encoder speed beside lame at its default quality on the same music:
// 60 s of 48 kHz stereo (10 s with --quick) at 128 and 320 kbps, ours on 8
// threads and on one, lame (one thread) in the same run. Then quality beside
// lame (--cbr -b K -m j): four kinds of music at 44.1 and 48 kHz, 128 and
// 320 kbps, both streams decoded by mpg123 and scored by the noise-to-mask
// ratio of mp3-quality.h (10 s each, 4 s with --quick): nmr_gap_db is ours
// minus lame, ratio its linear value, goal a gap of at most 0 dB (ratio 1).
// --quality runs only the quality points; --bands adds the gap per Bark band
// and lame's figure.

#include "audio/mp3enc.h"
#include "audio/wav.h"
#include "mp3-quality.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Planar stereo music: a chord, a bass line, a kick on every beat and noise bursts.
static std::vector<float> bench_music(int n, int rate) {
    std::vector<float> out(2 * (size_t) n);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double freqs[4] = { 220.0, 277.18, 329.63, 440.0 };
    for (int i = 0; i < n; i++) {
        double t = (double) i / rate, beat = fmod(t, 0.5);
        double chord = 0;
        for (double f : freqs) chord += sin(2 * M_PI * f * t) + 0.4 * sin(6 * M_PI * f * t) + 0.2 * sin(10 * M_PI * f * t);
        double kick = sin(2 * M_PI * (50.0 + 100.0 * exp(-beat * 30.0)) * beat) * exp(-beat * 12.0);
        double burst = fmod(t, 2.0) > 1.5 ? noise(rng) * 0.12 : 0.0;
        double bass = 0.25 * sin(2 * M_PI * 55.0 * t);
        out[i] = (float) (0.06 * chord + 0.35 * kick + burst + bass);
        out[n + i] = (float) (0.05 * chord + 0.35 * kick + 0.8 * burst + bass);
    }
    return out;
}

static double ours_seconds(const std::vector<float> & planar, int n, int kbps, int threads, size_t * bytes) {
    double t0 = now_s();
    std::vector<uint8_t> mp3 = mp3_encode_threads(planar.data(), n, 48000, kbps, nullptr, nullptr, threads);
    double t = now_s() - t0;
    *bytes = mp3.size();
    return mp3.empty() ? -1.0 : t;
}

static double lame_seconds(const std::string & wav, const std::string & out, int kbps) {
    std::string cmd = "lame --quiet --cbr -b " + std::to_string(kbps) + " '" + wav + "' '" + out + "' 2>/dev/null";
    double t0 = now_s();
    int rc = system(cmd.c_str());
    double t = now_s() - t0;
    return rc == 0 ? t : -1.0;
}

static bool write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && fclose(f) != 0) ok = false;
    return ok;
}

// Interleaved float samples of an MP3 file as mpg123 decodes it.
static std::vector<float> mpg123_decode(const std::string & path) {
    std::vector<float> out;
    std::string cmd = "mpg123 -q -e f32 -s '" + path + "' 2>/dev/null";
    FILE * p = popen(cmd.c_str(), "r");
    if (!p) return out;
    float buf[8192];
    size_t got;
    while ((got = fread(buf, sizeof(float), 8192, p)) > 0) out.insert(out.end(), buf, buf + got);
    if (pclose(p) != 0) out.clear();
    return out;
}

// One BENCH mp3_quality line per signal, rate and bit rate; false on a failure.
static bool quality_points(const std::string & scratch, int seconds, bool bands) {
    const std::string wav = scratch + "/ref.wav", ours_mp3 = scratch + "/ours.mp3", lame_mp3 = scratch + "/lame.mp3";
    bool ok = true;
    double gap_sum = 0, band_gap_sum = 0;
    int points = 0;
    for (int rate : { 44100, 48000 }) {
        for (const char * signal : mp3_quality_signals) {
            const int n = seconds * rate;
            std::vector<float> music = mp3_quality_signal(signal, rate, n);
            // Both encoders get the same 16-bit samples.
            std::vector<uint8_t> wav_bytes = wav_encode_pcm16(music.data(), n, rate);
            int n_ref = 0, rate_ref = 0;
            float * ref = wav_decode_planar(wav_bytes.data(), wav_bytes.size(), &n_ref, &rate_ref);
            if (!ref || !write_file(wav, wav_bytes)) {
                free(ref);
                return false;
            }
            for (int kbps : { 128, 320 }) {
                std::vector<uint8_t> ours = mp3_encode(ref, n_ref, rate, kbps, nullptr, nullptr);
                std::string cmd = "lame --quiet --cbr -b " + std::to_string(kbps) + " -m j '" + wav + "' '" + lame_mp3 + "' 2>/dev/null";
                std::vector<float> dec_ours, dec_lame;
                if (!ours.empty() && write_file(ours_mp3, ours) && system(cmd.c_str()) == 0) {
                    dec_ours = mpg123_decode(ours_mp3);
                    dec_lame = mpg123_decode(lame_mp3);
                }
                if (dec_ours.empty() || dec_lame.empty()) {
                    printf("BENCH mp3_quality signal=%s rate=%d kbps=%d error=failed\n", signal, rate, kbps);
                    ok = false;
                    continue;
                }
                // Below both encoders' lowpass.
                const double limit_hz = 0.9 * mp3_lowpass_line(kbps, rate) * rate / 1152.0;
                Mp3QualityScore a = mp3_quality_score(ref, n_ref, dec_ours, rate, limit_hz, 0, 4096);
                Mp3QualityScore b = mp3_quality_score(ref, n_ref, dec_lame, rate, limit_hz, 0, 4096);
                const double gap = a.nmr_db - b.nmr_db;
                // The mean gap over bands in dB weighs every band alike,
                // where nmr_db is ruled by the worst ones.
                double band_gap = 0;
                for (size_t k = 0; k < a.band_nmr_db.size(); k++) band_gap += a.band_nmr_db[k] - b.band_nmr_db[k];
                band_gap /= std::max<size_t>(a.band_nmr_db.size(), 1);
                gap_sum += gap;
                band_gap_sum += band_gap;
                points++;
                printf("BENCH mp3_quality signal=%s rate=%d kbps=%d seconds=%d nmr_db=%.2f lame_nmr_db=%.2f nmr_gap_db=%.2f "
                       "band_gap_db=%.2f snr_db=%.2f lame_snr_db=%.2f lag=%d lame_lag=%d ratio=%.3f goal=1.0\n",
                       signal, rate, kbps, seconds, a.nmr_db, b.nmr_db, gap, band_gap, a.snr_db, b.snr_db, a.lag, b.lag,
                       pow(10.0, gap / 10.0));
                if (bands) {
                    printf("  bands ours-lame:");
                    for (size_t k = 0; k < a.band_nmr_db.size(); k++) printf(" %.1f", a.band_nmr_db[k] - b.band_nmr_db[k]);
                    printf("\n  bands lame:");
                    for (size_t k = 0; k < a.band_nmr_db.size(); k++) printf(" %.1f", b.band_nmr_db[k]);
                    printf("\n");
                }
                fflush(stdout);
            }
            free(ref);
        }
    }
    if (points > 0)
        printf("BENCH mp3_quality_mean points=%d nmr_gap_db=%.2f band_gap_db=%.2f ratio=%.3f goal=1.0\n", points,
               gap_sum / points, band_gap_sum / points, pow(10.0, gap_sum / points / 10.0));
    return ok;
}

int main(int argc, char ** argv) {
    bool quick = false, quality_only = false, bands = false;
    for (int i = 1; i < argc; i++) {
        quick |= strcmp(argv[i], "--quick") == 0;
        quality_only |= strcmp(argv[i], "--quality") == 0;
        bands |= strcmp(argv[i], "--bands") == 0;
    }
    const int seconds = quick ? 10 : 60;
    const int reps = quick ? 1 : 3;
    const int rate = 48000, n = seconds * rate;
    char tmpl[] = "/tmp/bench-mp3-XXXXXX";
    if (!mkdtemp(tmpl)) {
        fprintf(stderr, "bench-mp3: cannot create a scratch directory\n");
        return 1;
    }
    const std::string scratch = tmpl, wav = scratch + "/music.wav", lame_out = scratch + "/lame.mp3";
    std::vector<float> planar = bench_music(n, rate);
    std::vector<uint8_t> wav_bytes = wav_encode_pcm16(planar.data(), n, rate);
    FILE * f = fopen(wav.c_str(), "wb");
    if (!f || fwrite(wav_bytes.data(), 1, wav_bytes.size(), f) != wav_bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "bench-mp3: cannot write %s\n", wav.c_str());
        return 1;
    }
    // The encoder's own log lines would drown the figures.
    if (!freopen("/dev/null", "w", stderr)) return 1;

    int status = 0;
    for (int kbps : { 128, 320 }) {
        if (quality_only) break;
        double lame = 1e30, multi = 1e30, single = 1e30;
        size_t bytes = 0;
        for (int r = 0; r < reps; r++) {
            lame = std::min(lame, lame_seconds(wav, lame_out, kbps));
            multi = std::min(multi, ours_seconds(planar, n, kbps, 8, &bytes));
            single = std::min(single, ours_seconds(planar, n, kbps, 1, &bytes));
        }
        if (lame <= 0 || multi <= 0 || single <= 0) {
            printf("BENCH mp3_encode kbps=%d error=failed\n", kbps);
            status = 1;
            continue;
        }
        printf("BENCH mp3_encode kbps=%d threads=8 seconds=%d wall_ms=%.1f xrt=%.1f lame_wall_ms=%.1f lame_xrt=%.1f ratio=%.3f goal=0.25\n",
               kbps, seconds, multi * 1e3, seconds / multi, lame * 1e3, seconds / lame, multi / lame);
        printf("BENCH mp3_encode kbps=%d threads=1 seconds=%d wall_ms=%.1f xrt=%.1f lame_wall_ms=%.1f lame_xrt=%.1f ratio=%.3f goal=1.0 bytes=%zu\n",
               kbps, seconds, single * 1e3, seconds / single, lame * 1e3, seconds / lame, single / lame, bytes);
    }
    if (!quality_points(scratch, quick ? 4 : 10, bands)) status = 1;
    std::string cleanup = "rm -rf '" + scratch + "'";
    if (system(cleanup.c_str()) != 0) status = 1;
    return status;
}
