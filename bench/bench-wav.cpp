// WAV writing and reading speed in memory: 60 s of 48 kHz stereo (10 s with
// --quick) through each writer and back through the reader; and the peak
// normalisation that precedes writing, over the same track.

#include "audio/audio.h"
#include "audio/wav.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char ** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int rate = 48000;
    const int seconds = quick ? 10 : 60;
    const int reps = quick ? 3 : 5;
    const int n = rate * seconds;
    // Two channels of n samples each; 60 s makes 5,760,000 floats, about 23 MB.
    std::vector<float> planar(2 * (size_t) n);
    uint32_t seed = 1;
    for (size_t i = 0; i < planar.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        // The signed shift leaves a 24-bit value, which the factor scales to noise within ±0.2.
        // With the 0.7 sine the signal stays within about ±0.9, below full scale.
        planar[i] = (float) (0.7 * sin(i * 0.001)) + ((int32_t) seed >> 8) * (0.2f / 8388608.0f);
    }
    const struct { const char * name; WavFormat format; } formats[] = {
        { "wav16", wav16 }, { "wav24", wav24 }, { "wav32", wav32 },
    };
    const double goal_gbps = 1.0;
    {
        double best = 1e30;
        for (int r = 0; r < reps; r++) {
            // Normalising works in place, so each repetition needs a fresh copy; otherwise later
            // ones would measure a track that is already normalised. The copy is made before the
            // clock starts.
            std::vector<float> track(planar);
            double t0 = now_s();
            audio_peak_normalize(track.data(), (int64_t) track.size(), 10);
            best = std::min(best, now_s() - t0);
        }
        double gb = planar.size() * sizeof(float) / 1e9;
        printf("BENCH peak_normalize seconds=%d samples=%zu ms=%.1f gbps=%.2f\n", seconds, planar.size(), best * 1000,
               gb / best);
    }
    for (const auto & f : formats) {
        std::vector<uint8_t> bytes;
        double best_write = 1e30, best_read = 1e30;
        for (int r = 0; r < reps; r++) {
            double t0 = now_s();
            // The last result stays in `bytes` and is the input of the read loop below.
            bytes = wav_encode(planar.data(), n, rate, f.format);
            best_write = std::min(best_write, now_s() - t0);
        }
        // the reader's one line per call is not what is measured
        if (!freopen("/dev/null", "w", stderr)) {
            return 1;
        }
        double best_planar = 1e30;
        for (int r = 0; r < reps; r++) {
            // Both layouts are timed in turn within each repetition, so a change in machine speed
            // affects them alike.
            for (int planar_layout = 0; planar_layout < 2; planar_layout++) {
                int got_n = 0, got_rate = 0;
                double t0 = now_s();
                float * back = planar_layout ? wav_decode_planar(bytes.data(), bytes.size(), &got_n, &got_rate)
                                             : wav_decode(bytes.data(), bytes.size(), &got_n, &got_rate);
                // The clock stops before the check and the free, so neither counts as reading
                // time.
                double t = now_s() - t0;
                double & best = planar_layout ? best_planar : best_read;
                best = std::min(best, t);
                if (!back || got_n != n) {
                    // stderr already points to /dev/null here, so the failure has to go to stdout.
                    fprintf(stdout, "read failed\n");
                    return 1;
                }
                // The reader hands over a malloc buffer that the caller must free. Skipping this
                // would leak a whole track per pass.
                free(back);
            }
        }
        // Speed is counted in bytes of the encoded file, not of the float input: 60 s of 16-bit
        // stereo is 11.52 MB plus the header, 32-bit about twice that.
        double gb = bytes.size() / 1e9;
        // The ratio is speed over goal, so 1 or more meets it.
        printf("BENCH wav_write format=%s seconds=%d bytes=%zu gbps=%.2f ratio=%.2f goal=%.1f\n", f.name, seconds,
               bytes.size(), gb / best_write, gb / best_write / goal_gbps, goal_gbps);
        printf("BENCH wav_read format=%s layout=interleaved seconds=%d bytes=%zu gbps=%.2f ratio=%.2f goal=%.1f\n",
               f.name, seconds, bytes.size(), gb / best_read, gb / best_read / goal_gbps, goal_gbps);
        printf("BENCH wav_read format=%s layout=planar seconds=%d bytes=%zu gbps=%.2f ratio=%.2f goal=%.1f\n",
               f.name, seconds, bytes.size(), gb / best_planar, gb / best_planar / goal_gbps, goal_gbps);
    }
    return 0;
}
