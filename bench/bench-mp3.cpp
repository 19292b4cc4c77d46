// MP3 encoder speed beside lame at its default quality on the same music:
// 60 s of 48 kHz stereo (10 s with --quick) at 128 and 320 kbps, ours on 8
// threads and on one, lame (one thread) in the same run.

#include "audio/mp3enc.h"
#include "audio/wav.h"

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

int main(int argc, char ** argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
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
    std::string cleanup = "rm -rf '" + scratch + "'";
    if (system(cleanup.c_str()) != 0) status = 1;
    return status;
}
