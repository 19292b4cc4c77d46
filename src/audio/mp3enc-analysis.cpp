/*
 * Turns PCM into 576 spectral lines per granule and works out how much quantisation noise each
 * band may carry. Samples pass through the polyphase filter in 18 steps of 32, then through an
 * MDCT that overlaps the previous granule, then through the alias butterflies. The filter history
 * and the overlap belong to one channel, so its granules must arrive in time order. The
 * psychoacoustic model needs mp3_psy_init first, and it too keeps per-channel history from one
 * call to the next.
 */
#include "audio/mp3enc-analysis.h"

#include "audio/mp3enc-tables.h"

#include <cmath>
#include <cstring>

namespace {

// Cosine and sine terms of the filterbank, evaluated once in the precision
// the direct formulas use.
struct FilterTables {
    float window[512];
    float matrix[64][32];   // [i][k] = cos((2k + 1)(16 - i) pi / 64)
    float mdct[36][18];     // [n][m] = sin((n + 0.5) pi / 36) cos((2n + 19)(2m + 1) pi / 72) / 9
    FilterTables() {
        for (int i = 0; i < 512; i++) window[i] = mp3_window_coeff(i);
        const float pi = 3.1415927f;
        for (int i = 0; i < 64; i++)
            for (int k = 0; k < 32; k++)
                matrix[i][k] = cosf((float) ((2 * k + 1) * (16 - i)) * pi / 64.0f);
        const float pi36 = 0.08726647f, pi72 = 0.043633234f;
        for (int n = 0; n < 36; n++)
            for (int m = 0; m < 18; m++)
                mdct[n][m] = sinf(((float) n + 0.5f) * pi36) * cosf((float) ((2 * n + 19) * (2 * m + 1)) * pi72) / 9.0f;
    }
};

const FilterTables & filter_tables() {
    // Built on the first call; the language makes this initialisation happen once even when
    // several threads arrive together.
    static const FilterTables tables;
    return tables;
}

// Each cs, ca pair satisfies cs^2 + ca^2 = 1 (0.7353 + 0.2647 for the first), so a butterfly is a
// rotation and keeps the energy of its two lines.
const float alias_cs[8] = { 0.8574929f, 0.881742f, 0.94962865f, 0.9833146f, 0.9955178f, 0.9991606f, 0.9998992f, 0.99999315f };
const float alias_ca[8] = { 0.51449573f, 0.47173196f, 0.31337744f, 0.1819132f, 0.09457419f, 0.04096558f, 0.01419856f, 0.00369997f };

}  // namespace

// The ring is filled backwards: each call moves the start down by 32 and stores the block
// reversed, so reading upwards from the start goes from the newest sample to the oldest.
void mp3_polyphase_analyze(float history[512], int32_t * offset, const float samples[32], float subbands[32]) {
    const FilterTables & t = filter_tables();
    // The mask also wraps a negative value: offset 0 gives -32 & 511 = 480.
    int32_t off = (*offset - 32) & 511;
    *offset = off;
    for (int k = 0; k < 32; k++) history[(off + k) & 511] = samples[31 - k];

    // The newest block sits at off, so a window of 512 starting there never
    // wraps more than once: split it in two straight runs.
    float windowed[512];
    // With off = 480 the first run takes history[480..511] and the second history[0..479]; with
    // off = 0 the first run covers everything and the second is empty.
    int first = 512 - off;
    for (int i = 0; i < first; i++) windowed[i] = history[off + i] * t.window[i];
    for (int i = first; i < 512; i++) windowed[i] = history[i - first] * t.window[i];
    float z[64];
    // Folds the eight blocks of 64 windowed samples into one, so the cosine matrix needs 64 rows
    // instead of 512.
    for (int i = 0; i < 64; i++) {
        float s = 0.0f;
        for (int j = 0; j < 8; j++) s += windowed[i + 64 * j];
        z[i] = s;
    }
    float out[32] = {};
    for (int i = 0; i < 64; i++) {
        const float zi = z[i];
        const float * row = t.matrix[i];
        for (int k = 0; k < 32; k++) out[k] += row[k] * zi;
    }
    memcpy(subbands, out, sizeof(out));
}

void mp3_alias_reduce(float lines[576]) {
    for (int b = 1; b < 32; b++) {
        for (int i = 0; i < 8; i++) {
            float lower = lines[18 * b - 1 - i];
            float upper = lines[18 * b + i];
            lines[18 * b - 1 - i] = lower * alias_cs[i] - upper * alias_ca[i];
            lines[18 * b + i] = upper * alias_cs[i] + lower * alias_ca[i];
        }
    }
}

void mp3_granule_analyze(Mp3ChannelAnalysis * state, const float samples[576], float lines[576]) {
    const FilterTables & t = filter_tables();
    for (int s = 0; s < 18; s++) {
        float sb[32];
        mp3_polyphase_analyze(state->history, &state->offset, samples + 32 * s, sb);
        for (int k = 0; k < 32; k++) state->cur_subband[k][s] = sb[k];
    }
    // Odd subbands come out of the polyphase filter with their spectrum reversed; negating every
    // second time sample turns it round, so that lines rise in frequency across all subbands.
    for (int s = 1; s < 18; s += 2)
        for (int k = 1; k < 32; k += 2) state->cur_subband[k][s] = -state->cur_subband[k][s];

    for (int k = 0; k < 32; k++) {
        float z[36];
        // The transform input is the previous 18 subband samples followed by the current 18, so
        // the lines of a granule lag its samples.
        memcpy(z, state->prev_subband[k], 18 * sizeof(float));
        memcpy(z + 18, state->cur_subband[k], 18 * sizeof(float));
        float x[18] = {};
        for (int n = 0; n < 36; n++) {
            const float zn = z[n];
            const float * row = t.mdct[n];
            for (int m = 0; m < 18; m++) x[m] += row[m] * zn;
        }
        memcpy(lines + 18 * k, x, sizeof(x));
    }
    mp3_alias_reduce(lines);
    // Saved after the sign changes, so the next granule must not apply them again to this half.
    memcpy(state->prev_subband, state->cur_subband, sizeof(state->cur_subband));
}

// Decides once for both granules because the mode is a property of the whole frame. The sums
// compare only lines below the low-pass, but the transform covers all 576.
bool mp3_stereo_decide(float lines[2][2][576], int lowpass_line) {
    int end = lowpass_line < 576 ? lowpass_line : 576;
    float m = 0.0f, s = 0.0f;
    for (int g = 0; g < 2; g++) {
        const float * l = lines[g][0];
        const float * r = lines[g][1];
        for (int j = 0; j < end; j++) {
            float a = l[j] + r[j], d = l[j] - r[j];
            m += a * a;
            s += d * d;
        }
    }
    // Left and right of equal energy but unrelated content give s near m and still choose
    // mid/side; so does r = -l, where m is 0. The condition is negated as a whole so that NaN sums
    // fall through to left/right.
    if (!(s < 1.2f * m || m < 1e-20f)) return false;
    // Scaling by 1/sqrt(2) keeps the total energy: l = r = 1 becomes 1.414 and 0.
    const float h = 0.70710677f;
    for (int g = 0; g < 2; g++) {
        float * l = lines[g][0];
        float * r = lines[g][1];
        for (int j = 0; j < 576; j++) {
            float a = l[j], b = r[j];
            l[j] = (a + b) * h;
            r[j] = (a - b) * h;
        }
    }
    return true;
}

void mp3_psy_init(Mp3PsyState * psy, int rate, const uint8_t * widths) {
    memset(psy, 0, sizeof(*psy));
    // Spacing of the 576 lines in Hz, half the rate divided by 576: about 38.3 Hz at 44100.
    const float delta = (float) rate / 1152.0f;
    int start = 0;
    for (int b = 0; b < 21; b++) {
        int w = widths[b];
        if (w == 0) {
            psy->bark[b] = 0.0f;
            psy->ath[b] = 1e-20f;
            continue;
        }
        float f = fmaxf(((float) start + 0.5f * (float) w) * delta, 1.0f);
        psy->bark[b] = 3.5f * atanf((f / 7500.0f) * (f / 7500.0f)) + 13.0f * atanf(0.00076f * f);
        float a = 200.0f;
        for (int j = 0; j < w; j++) {
            float fk = fmaxf(((float) (start + j) + 0.5f) * delta, 10.0f) * 0.001f;
            float aj = 3.64f * powf(fk, -0.8f) - 6.5f * expf(-0.6f * (fk - 3.3f) * (fk - 3.3f)) + 0.001f * fk * fk * fk * fk;
            if (aj < -20.0f) aj = -20.0f;
            if (aj < a) a = aj;
        }
        // The lowest threshold in the band, as an energy with 0 dB at 1e-12, times the width
        // because it is compared with a sum over the band: 0 dB across 4 lines gives 4e-12.
        psy->ath[b] = powf(10.0f, (a - 120.0f) * 0.1f) * (float) w;
        start += w;
    }
    // The spreading weight depends only on the two bands' Bark values.
    for (int b = 0; b < 21; b++) {
        for (int j = 0; j < 21; j++) {
            float dz = psy->bark[b] - psy->bark[j];
            // Positive dz means that band b lies above the masking band j. The larger factor for
            // negative dz makes masking fall off faster towards lower bands; at dz = 0 the result
            // is close to 0 dB, a weight of about 1.
            float y = dz * (dz >= 0.0f ? 1.35f : 2.7f) + 0.474f;
            float sf = 7.5f * y + 15.81f - 17.5f * sqrtf(1.0f + y * y);
            psy->spreading[b][j] = sf < -60.0f ? 0.0f : powf(10.0f, sf * 0.1f);
        }
    }
}

void mp3_psy_model(Mp3PsyState * psy, const float lines[576], const uint8_t * widths, int ch) {
    float energy[21], ratio[21];
    int start = 0;
    for (int b = 0; b < 21; b++) {
        int w = widths[b];
        const float * x = lines + start;
        float e = 0.0f;
        for (int j = 0; j < w; j++) e += x[j] * x[j];
        energy[b] = e;
        float tonality = 0.5f;
        if (w > 0 && e >= 1e-20f) {
            int k = 0;
            float g = 0.0f;
            for (int j = 0; j < w; j++) {
                float x2 = x[j] * x[j];
                if (x2 > 1e-20f) {
                    k++;
                    g += logf(x2);
                }
            }
            tonality = 0.0f;
            if (k >= 2) {
                // Log of geometric over arithmetic mean energy, scaled so that a flat band gives 0
                // (noise) and a ratio of 1/100 or less gives 1 (tone).
                float t = (g / (float) k - logf(e / (float) k)) / -4.605f;
                tonality = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            }
        }
        // The threshold sits 4.5 dB below the spread energy for noise (factor 0.355) and 13 dB
        // below for a tone (0.050).
        ratio[b] = powf(10.0f, -((1.0f - tonality) * 4.5f + tonality * 13.0f) * 0.1f);
        start += w;
    }
    float pe = 0.0f;
    for (int b = 0; b < 21; b++) {
        float spread = 0.0f;
        for (int j = 0; j < 21; j++)
            if (energy[j] >= 1e-20f) spread += energy[j] * psy->spreading[b][j];
        float thr = spread * ratio[b];
        float n = thr;
        // Limits how fast the threshold may rise, against pre-echo; a zero history sets no limit.
        // If thr jumps from a steady 1 to 100, n is 2, then 16, then 100, because the history
        // stores thr and not the limited value.
        if (2.0f * psy->nb1[ch][b] > 0.0f) n = fminf(n, 2.0f * psy->nb1[ch][b]);
        if (16.0f * psy->nb2[ch][b] > 0.0f) n = fminf(n, 16.0f * psy->nb2[ch][b]);
        // nb2 must take the old nb1 before nb1 is overwritten.
        psy->nb2[ch][b] = psy->nb1[ch][b];
        psy->nb1[ch][b] = thr;
        float xmin = fmaxf(n, psy->ath[b]);
        // Masking left over from the previous granule, about 12 dB below its spread energy; it can
        // only raise the allowance.
        float post = 0.063f * psy->prev_spread[ch][b];
        if (xmin < post) xmin = post;
        psy->prev_spread[ch][b] = spread;
        psy->xmin[b] = xmin;
        if (xmin > 1e-20f && xmin < energy[b]) pe += (float) widths[b] * logf(energy[b] / xmin);
    }
    psy->pe = pe;
}
