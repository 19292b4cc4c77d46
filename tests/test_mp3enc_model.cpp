// The MP3 encoder's decisions on music against plain double-precision
// versions written from their definitions: masking thresholds per band, the
// outer loop's noise allocation and its stopping rule, the granule bit split
// and the mid/side decision; and the quality measure that scores the encoder
// beside lame.

#include "audio/mp3enc.h"
#include "audio/mp3enc-tables.h"
#include "mp3-quality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Granules of one channel of the four test musics after the filterbank,
// lines from the lowpass on zeroed, as the frame encoder hands them on.
std::vector<std::vector<float>> music_granules(int rate, int lowpass_line, int seconds) {
    std::vector<std::vector<float>> out;
    for (const char * name : mp3_quality_signals) {
        std::vector<float> music = mp3_quality_signal(name, rate, seconds * rate);
        Mp3ChannelAnalysis analysis = {};
        for (int g = 0; g + 576 <= seconds * rate; g += 576) {
            std::vector<float> lines(576);
            mp3_granule_analyze(&analysis, music.data() + g, lines.data());
            std::fill(lines.begin() + lowpass_line, lines.end(), 0.0f);
            out.push_back(lines);
        }
    }
    return out;
}

struct RefPsy {
    double nb1[21] = {}, nb2[21] = {}, prev_spread[21] = {};
};

// One granule's allowed distortion and perceptual entropy.
double ref_psy(RefPsy * st, const Mp3PsyState & tables, const float * lines, const uint8_t * widths, double xmin[21]) {
    double energy[21], ratio[21];
    int start = 0;
    for (int b = 0; b < 21; b++) {
        double e = 0, log_sum = 0;
        int k = 0;
        for (int j = start; j < start + widths[b]; j++) {
            double x2 = (double) lines[j] * lines[j];
            e += x2;
            if (x2 > 1e-20) {
                k++;
                log_sum += log(x2);
            }
        }
        double t = 0.5;
        if (e >= 1e-20) t = k >= 2 ? std::clamp((log_sum / k - log(e / k)) / -4.605, 0.0, 1.0) : 0.0;
        energy[b] = e;
        ratio[b] = pow(10.0, -((1 - t) * 4.5 + t * 13) * 0.1);
        start += widths[b];
    }
    double pe = 0;
    for (int b = 0; b < 21; b++) {
        double spread = 0;
        for (int j = 0; j < 21; j++) {
            if (energy[j] < 1e-20) continue;
            double dz = (double) tables.bark[b] - tables.bark[j], y = dz * (dz >= 0 ? 1.35 : 2.7) + 0.474;
            double sf = 7.5 * y + 15.81 - 17.5 * sqrt(1 + y * y);
            if (sf >= -60) spread += energy[j] * pow(10.0, sf * 0.1);
        }
        double thr = spread * ratio[b], n = thr;
        if (st->nb1[b] > 0) n = std::min(n, 2 * st->nb1[b]);
        if (st->nb2[b] > 0) n = std::min(n, 16 * st->nb2[b]);
        st->nb2[b] = st->nb1[b];
        st->nb1[b] = thr;
        xmin[b] = std::max(std::max(n, (double) tables.ath[b]), 0.063 * st->prev_spread[b]);
        st->prev_spread[b] = spread;
        if (xmin[b] > 1e-20 && xmin[b] < energy[b]) pe += widths[b] * log(energy[b] / xmin[b]);
    }
    return pe;
}

// The outer loop around the inner loop, as defined, on top of the
// encoder's Huffman bit count (which the decoders check).
struct RefLoop {
    const float * x;
    const uint8_t * widths;
    int bound[22];
    int32_t v[576];

    int count(Mp3GranuleInfo * gi, int gain, int budget) {
        const bool scaled = gi->scalefac_compress != 0 || gi->preflag == 1;
        const double step = pow(2.0, -(gain - 210) * 3.0 / 16.0);
        for (int b = 0, s = 0; b < 22; s = bound[b++]) {
            const int e = b < 21 && scaled ? gi->scalefac[b] + gi->preflag * mp3_pretab[b] : 0;
            const double mul = pow(2.0, e * (gi->scalefac_scale ? 1.0 : 0.5));
            for (int i = s; i < bound[b]; i++) {
                double a = fabs((double) x[i]) * mul, q = sqrt(a * sqrt(a)) * step;
                int m = q > 8191 ? 8191 : (int) (q + 0.36);
                if (m > 8190) return budget + 1;
                v[i] = x[i] < 0 ? -m : m;
            }
        }
        return mp3_count_bits(v, gi, widths);
    }
    bool fits(Mp3GranuleInfo * gi, int gain, int budget) { return count(gi, gain, budget) <= budget; }
    int halve(Mp3GranuleInfo * gi, int lo, int hi, int budget) {
        if (lo > hi) return -1;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (fits(gi, mid, budget)) hi = mid;
            else lo = mid + 1;
        }
        return fits(gi, lo, budget) ? lo : -1;
    }
    int inner(Mp3GranuleInfo * gi, int budget) {
        const int g0 = gi->global_gain;
        int gain = -1;
        if (!fits(gi, g0, budget)) {
            for (int g = g0 + 1; g <= g0 + 20 && g < 256 && gain < 0; g++)
                if (fits(gi, g, budget)) gain = g;
            if (gain < 0) gain = halve(gi, g0 + 21, 255, budget);
            if (gain < 0) gain = 210;
        } else {
            gain = g0;
            for (int g = g0 - 1; g >= std::max(0, g0 - 10) && fits(gi, g, budget); g--) gain = g;
        }
        gi->global_gain = gain;
        return count(gi, gain, budget);
    }
    int outer(Mp3GranuleInfo * gi, const float xmin[21], int budget) {
        memset(gi, 0, sizeof(*gi));
        const int g = halve(gi, 0, 255, budget);
        gi->global_gain = g < 0 ? 210 : g;
        gi->part2_3_length = count(gi, gi->global_gain, budget);
        Mp3GranuleInfo best = *gi;
        int32_t best_v[576];
        memcpy(best_v, v, sizeof(v));
        int best_count = 21, best_bits = gi->part2_3_length;
        double best_max = 999, best_sum = 999;
        for (int runs = 0;;) {
            bool over[21];
            int c = 0;
            double sum = 0, mx = 0;
            for (int b = 0, s = 0; b < 21; s = bound[b++]) {
                const int e = gi->scalefac[b] + gi->preflag * mp3_pretab[b];
                double noise = 0;
                for (int i = s; i < bound[b]; i++) {
                    double y = pow(fabs((double) v[i]), 4.0 / 3.0) * pow(2.0, (gi->global_gain - 210) / 4.0) *
                               pow(2.0, -e * (gi->scalefac_scale ? 1.0 : 0.5));
                    noise += (fabs((double) x[i]) - y) * (fabs((double) x[i]) - y);
                }
                over[b] = xmin[b] > 0 && noise > xmin[b];
                if (!over[b]) continue;
                double db = 10 * log10(noise / xmin[b]);
                c++;
                sum += db;
                mx = std::max(mx, db);
            }
            bool better = c == 0 && (best_count > 0 || gi->part2_3_length < best_bits);
            if (c > 0 && best_count > 0) {
                double a = sum / c, a_best = best_sum / best_count;
                better = mx < best_max - 0.5 ||
                         (mx < best_max + 0.5 && (a < a_best - 0.3 || (a < a_best + 0.3 && c < best_count)));
            }
            if (better) {
                best = *gi;
                memcpy(best_v, v, sizeof(v));
                best_count = c;
                best_max = mx;
                best_sum = sum;
                best_bits = gi->part2_3_length;
            }
            if (c == 0 || runs >= 25) break;
            for (int b = 0; b < 21; b++) gi->scalefac[b] += over[b];
            int high = 0;
            for (int b = 11; b < 21; b++) high += gi->scalefac[b] >= 2;
            if (gi->preflag == 0 && high >= 3) {
                gi->preflag = 1;
                for (int b = 0; b < 21; b++) gi->scalefac[b] = std::max(0, gi->scalefac[b] - mp3_pretab[b]);
            }
            if (*std::max_element(gi->scalefac, gi->scalefac + 21) > 15 && gi->scalefac_scale == 0) {
                gi->scalefac_scale = 1;
                for (int b = 0; b < 21; b++) gi->scalefac[b] = (gi->scalefac[b] + 1) / 2;
            }
            // Bands 11..20 have at most 3 bits (slen2).
            for (int b = 0; b < 21; b++) gi->scalefac[b] = std::min(gi->scalefac[b], b < 11 ? 15 : 7);
            gi->scalefac_compress = mp3_choose_scalefac_compress(gi->scalefac);
            const int part2 = 11 * mp3_slen1[gi->scalefac_compress] + 10 * mp3_slen2[gi->scalefac_compress];
            if (part2 > budget) break;
            const int bits = inner(gi, budget - part2);
            runs++;
            if (part2 + bits > budget) break;
            gi->part2_3_length = part2 + bits;
        }
        *gi = best;
        memcpy(v, best_v, sizeof(v));
        gi->part2_3_length = best_bits;
        return best_bits;
    }
};

}  // namespace

// Thresholds and entropy per band over a granule stream (so the pre-echo
// and post-masking histories take part) agree with the double-precision
// definition to float precision; silence sits at the threshold in quiet,
// and a lone steady tone is fully tonal (13 dB under its spread energy).
TEST(Mp3EncModel, MaskingThresholdsFollowTheirDefinition) {
    for (int ri : { 0, 1 }) {
        const int rate = ri == 0 ? 44100 : 48000;
        const uint8_t * widths = mp3_sfb_widths[ri];
        Mp3PsyState psy;
        mp3_psy_init(&psy, rate, widths);
        RefPsy ref;
        double worst_xmin = 0, worst_pe = 0;
        for (const std::vector<float> & lines : music_granules(rate, mp3_lowpass_line(128, rate), 2)) {
            mp3_psy_model(&psy, lines.data(), widths, 0);
            double xmin[21];
            double pe = ref_psy(&ref, psy, lines.data(), widths, xmin);
            for (int b = 0; b < 21; b++) worst_xmin = std::max(worst_xmin, fabs(psy.xmin[b] - xmin[b]) / xmin[b]);
            worst_pe = std::max(worst_pe, fabs(psy.pe - pe) / std::max(pe, 1.0));
        }
        // Single-precision sums of 21 spread terms and logarithms.
        EXPECT_LT(worst_xmin, 1e-4) << rate;
        EXPECT_LT(worst_pe, 1e-4) << rate;

        Mp3PsyState fresh;
        mp3_psy_init(&fresh, rate, widths);
        float silence[576] = {};
        mp3_psy_model(&fresh, silence, widths, 1);
        for (int b = 0; b < 21; b++) EXPECT_EQ(fresh.xmin[b], fresh.ath[b]) << b;
        EXPECT_EQ(fresh.pe, 0.0f);

        // A tone in band 8 after silence: its line, no history to limit it.
        mp3_psy_init(&fresh, rate, widths);
        float tone[576] = {};
        int start8 = 0;
        for (int b = 0; b < 8; b++) start8 += widths[b];
        tone[start8 + 1] = 0.5f;
        tone[start8 + 2] = 1e-4f;  // a second line, so the band has a flatness
        mp3_psy_model(&fresh, tone, widths, 0);
        EXPECT_NEAR(10 * log10(0.25 / fresh.xmin[8]), 13.0, 0.05) << rate;
    }
}

// The outer loop over music granules at three budgets ends where its
// definition ends, with the same values and bits. A rare line may round the
// other way at the 0.36 boundary between float and double, so a granule in
// a few hundred may differ, never in the budget kept.
TEST(Mp3EncModel, OuterLoopFollowsItsDefinition) {
    const int rate = 44100;
    const uint8_t * widths = mp3_sfb_widths[0];
    Mp3PsyState psy;
    mp3_psy_init(&psy, rate, widths);
    int granules = 0, identical = 0;
    for (const std::vector<float> & lines : music_granules(rate, mp3_lowpass_line(128, rate), 1)) {
        mp3_psy_model(&psy, lines.data(), widths, 0);
        for (int budget : { 700, 1500, 3500 }) {
            RefLoop ref{ lines.data(), widths, {}, {} };
            for (int k = 0, end = 0; k < 22; k++) ref.bound[k] = end += widths[k];
            Mp3GranuleInfo ours, theirs;
            int32_t values[576];
            const int bits = mp3_outer_loop(lines.data(), values, &ours, psy.xmin, budget, widths);
            const int ref_bits = ref.outer(&theirs, psy.xmin, budget);
            ASSERT_LE(bits, budget);
            granules++;
            identical += bits == ref_bits && ours.global_gain == theirs.global_gain &&
                         memcmp(ours.scalefac, theirs.scalefac, sizeof(ours.scalefac)) == 0 &&
                         memcmp(values, ref.v, sizeof(values)) == 0;
        }
    }
    // Measured: one granule in 912 rounds apart; a changed rule in the
    // loop's comparisons moves ten or more.
    EXPECT_LE(granules - identical, granules / 200) << identical << " of " << granules;
}

// The bit split by perceptual entropy, its clamps, and the stereo decision.
TEST(Mp3EncModel, GranuleSharesAndStereoDecision) {
    struct ShareCase {
        int bits;
        float pe0, pe1;
        int share0, share1;
    };
    const ShareCase shares[] = {
        { 1000, 1.0f, 1.0f, 500, 500 },    { 1000, 3.0f, 1.0f, 750, 250 }, { 1000, 1.0f, 0.0f, 800, 200 },
        { 1001, 0.0f, 1.0f, 200, 801 },    { 1001, 0.0f, 0.0f, 500, 501 }, { 7, 5.0f, 5.0f, 3, 4 },
    };
    for (const ShareCase & c : shares) {
        int32_t share[2];
        mp3_granule_shares(c.bits, c.pe0, c.pe1, share);
        EXPECT_EQ(share[0], c.share0) << c.bits << " " << c.pe0 << " " << c.pe1;
        EXPECT_EQ(share[1], c.share1) << c.bits << " " << c.pe0 << " " << c.pe1;
        EXPECT_EQ(share[0] + share[1], c.bits);
    }

    // Right = k x left: side over mid energy is ((1 - k) / (1 + k))^2.
    struct StereoCase {
        float k;
        bool mid_side;
    };
    // The border lies at k = -0.0455; opposite phase has no mid at all.
    const StereoCase stereo[] = { { 1.0f, true }, { 0.5f, true }, { 0.0f, true }, { -0.04f, true }, { -0.05f, false }, { -1.0f, true } };
    for (const StereoCase & c : stereo) {
        float lines[2][2][576];
        for (int g = 0; g < 2; g++)
            for (int j = 0; j < 576; j++) {
                lines[g][0][j] = sinf(0.37f * (float) j + (float) g);
                lines[g][1][j] = c.k * lines[g][0][j];
            }
        EXPECT_EQ(mp3_stereo_decide(lines, 408), c.mid_side) << c.k;
        if (c.k == 1.0f) {
            for (int j = 0; j < 576; j++) ASSERT_EQ(lines[0][1][j], 0.0f);
        }
    }
}

// The quality measure itself: it finds a known delay and gain, scales with
// the noise energy, and scores noise that the music hides (under its loud
// low notes) far lower than the same energy where the music is quiet.
TEST(Mp3Quality, MeasureFindsLagGainAndUnmaskedNoise) {
    const int rate = 44100, n = 2 * rate, lag = 700;
    std::vector<float> ref = mp3_quality_signal("piano", rate, n);
    auto band_noise = [&](double f_lo, double f_hi, double rms) {
        std::vector<double> out(n, 0.0);
        uint32_t seed = 1;
        int count = 0;
        for (double f = f_lo; f < f_hi; f += 7.0, count++) {
            seed = seed * 1664525u + 1013904223u;
            const double phase = 2 * M_PI * (seed >> 8) / 16777216.0;
            for (int i = 0; i < n; i++) out[i] += sin(2 * M_PI * f * i / rate + phase);
        }
        for (double & v : out) v *= rms * sqrt(2.0 / count);
        return out;
    };
    auto score = [&](const std::vector<double> & noise) {
        std::vector<float> decoded(2 * (size_t) (n + lag + 300), 0.0f);
        for (int i = 0; i < n; i++)
            for (int ch = 0; ch < 2; ch++) decoded[2 * (size_t) (i + lag) + ch] = 0.8f * (float) (ref[ch * (size_t) n + i] + noise[i]);
        return mp3_quality_score(ref.data(), n, decoded, rate, 16000.0, 0, 4096);
    };
    std::vector<double> white(n);
    uint32_t seed = 5;
    for (double & v : white) {
        seed = seed * 1664525u + 1013904223u;
        v = 1e-4 * sqrt(3.0) * ((seed >> 8) / 8388608.0 - 1.0);
    }
    const Mp3QualityScore quiet = score(white);
    for (double & v : white) v *= sqrt(10.0);
    const Mp3QualityScore loud = score(white);
    EXPECT_EQ(quiet.lag, lag);
    EXPECT_NEAR(quiet.gain, 1.25, 1e-3);
    EXPECT_NEAR(loud.nmr_db - quiet.nmr_db, 10.0, 0.1);
    EXPECT_NEAR(loud.snr_db - quiet.snr_db, -10.0, 0.1);

    const Mp3QualityScore hidden = score(band_noise(250, 600, 3e-3));
    const Mp3QualityScore exposed = score(band_noise(11000, 11350, 3e-3));
    EXPECT_NEAR(hidden.snr_db, exposed.snr_db, 0.5);
    // Measured: -16 dB hidden, +23 dB exposed.
    EXPECT_GT(exposed.nmr_db, hidden.nmr_db + 20.0) << hidden.nmr_db << " " << exposed.nmr_db;
}
