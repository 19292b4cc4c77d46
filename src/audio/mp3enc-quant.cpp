/*
 * Finds the integers and side information that code one granule of one channel within a bit budget
 * while keeping noise under the limit of each band. mp3_outer_loop first bisects for the finest
 * gain that fits, then repeatedly amplifies the bands whose noise is too high, lets mp3_inner_loop
 * find a gain again, and keeps the best attempt. Counting bits also stores the chosen regions and
 * tables in Mp3GranuleInfo, so after a probe that structure describes the probe. The integers and
 * the structure must therefore be saved and restored together.
 */
#include "audio/mp3enc-quant.h"

#include "audio/mp3enc-tables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Tables competing for a region by its largest value: 1, 2, 3, <=5, <=7,
// <=15 and the two escape families (listed first wins ties).
const int group_tables[7][3] = { { 1 }, { 2, 3 }, { 5, 6 }, { 7, 8, 9 }, { 10, 11, 12 }, { 13, 15 }, { 16, 24 } };
// Number of valid entries in each row of group_tables; the rest of a row is zero filler.
const int group_counts[7] = { 1, 2, 2, 3, 3, 2, 2 };

// Code lengths of the tables that compete for one largest value, packed in
// 16-bit fields so that one pass over a region counts them all.
struct HuffGroup {
    int n_tables;
    uint64_t lens[256]; // index 16 x + y, x and y below the tables' dim
};

struct QuantTables {
    // Quantisation works on |x|^(3/4), so this is dequant to the power -3/4: gain 214 doubles the
    // dequantised size and has a step of 2^-0.75, about 0.59.
    float step[256];       // 2^(-(gain - 210) 3/16)
    float dequant[256];    // 2^((gain - 210) / 4)
    float pow43[8192];
    float amp34[64];       // 2^(0.75 e / 2), e in half steps
    float deamp[64];       // 2^(-e / 2)
    HuffGroup groups[7];   // as group_tables
    QuantTables() {
        for (int g = 0; g < 256; g++) {
            step[g] = (float) std::pow(2.0, -(g - 210) * 3.0 / 16.0);
            dequant[g] = (float) std::pow(2.0, (g - 210) / 4.0);
        }
        for (int i = 0; i < 8192; i++) pow43[i] = (float) std::pow((double) i, 4.0 / 3.0);
        for (int e = 0; e < 64; e++) {
            amp34[e] = (float) std::pow(2.0, 0.75 * e * 0.5);
            deamp[e] = (float) std::pow(2.0, -e * 0.5);
        }
        for (int g = 0; g < 7; g++) {
            HuffGroup & hg = groups[g];
            hg.n_tables = group_counts[g];
            memset(hg.lens, 0, sizeof(hg.lens));
            for (int t = 0; t < hg.n_tables; t++) {
                const Mp3HuffTable & ht = mp3_huff_tables[group_tables[g][t]];
                // Table t of the group occupies bits 16 t to 16 t + 15. A region has at most 288
                // pairs, so a field could only spill into the next with an average code above 227
                // bits.
                for (int x = 0; x < ht.dim; x++)
                    for (int y = 0; y < ht.dim; y++)
                        hg.lens[16 * x + y] |= (uint64_t) ht.lens[x * ht.dim + y] << (16 * t);
            }
        }
    }
};

const QuantTables & quant_tables() {
    static const QuantTables tables;
    return tables;
}

int group_of(int v) {
    if (v <= 1) return 0;
    if (v == 2) return 1;
    if (v == 3) return 2;
    if (v <= 5) return 3;
    if (v <= 7) return 4;
    if (v <= 15) return 5;
    return 6;
}

// Best table and its bits for the pairs [start, end) of magnitudes.
int best_table(const int32_t * ix, int start, int end, int * bits) {
    if (end <= start) {
        *bits = 0;
        return 0;
    }
    int vmax = 0, nonzero = 0;
    for (int i = start; i < end; i++) {
        vmax = std::max(vmax, ix[i]);
        // One sign bit is sent for each nonzero value, whichever table is used.
        nonzero += ix[i] != 0;
    }
    if (vmax == 0) {
        *bits = 0;
        return 0;
    }
    const QuantTables & qt = quant_tables();
    const int g = group_of(vmax);
    const HuffGroup & hg = qt.groups[g];
    uint64_t sum = 0;
    int escapes = 0;
    // Within an escape family only linbits differ, so one pass yields the code lengths of both
    // families and the number of escapes, and the linbits are added afterwards.
    if (g == 6) {
        for (int i = start; i < end; i += 2) {
            int x = ix[i], y = ix[i + 1];
            escapes += (x >= 15) + (y >= 15);
            sum += hg.lens[16 * std::min(x, 15) + std::min(y, 15)];
        }
        // Smallest linbits of each family that reaches vmax.
        int lin = 0;
        while (15 + (1 << lin) - 1 < vmax) lin++;
        // Linbits of tables 16..23 and 24..31. For vmax = 20, lin is 3, since 2 bits reach only
        // 18; that selects table 18 in the first family and table 24, with 4 bits, in the second.
        // The last entry, 13, reaches 8206, above the cap of 8190, so both searches stop inside
        // the arrays.
        static const int lin16[8] = { 1, 2, 3, 4, 6, 8, 10, 13 };
        static const int lin24[8] = { 4, 5, 6, 7, 8, 9, 11, 13 };
        int t16 = 0, t24 = 0;
        while (lin16[t16] < lin) t16++;
        while (lin24[t24] < lin) t24++;
        int b16 = (int) (sum & 0xffff) + escapes * lin16[t16];
        int b24 = (int) ((sum >> 16) & 0xffff) + escapes * lin24[t24];
        if (b24 < b16) {
            *bits = b24 + nonzero;
            return 24 + t24;
        }
        *bits = b16 + nonzero;
        return 16 + t16;
    }
    for (int i = start; i < end; i += 2) sum += hg.lens[16 * ix[i] + ix[i + 1]];
    int best = 0, best_bits = 1 << 30;
    for (int t = 0; t < hg.n_tables; t++) {
        int b = (int) ((sum >> (16 * t)) & 0xffff);
        if (b < best_bits) {
            best_bits = b;
            best = group_tables[g][t];
        }
    }
    *bits = best_bits + nonzero;
    return best;
}

void band_bounds(const uint8_t * widths, int bound[22]) {
    int end = 0;
    for (int k = 0; k < 22; k++) {
        end += widths[k];
        bound[k] = end;
    }
}

int rzero_of(const int32_t * ix, int limit) {
    // limit must be even: the scan steps down by pairs and reads two values each time.
    int i = limit;
    while (i > 0 && ix[i - 1] == 0 && ix[i - 2] == 0) i -= 2;
    return i;
}

// Bit count of magnitudes ix whose nonzero values lie below limit (even).
int count_bits_abs(const int32_t * ix, int limit, Mp3GranuleInfo * gi, const int bound[22]) {
    // Splits the spectrum from the top: trailing zeros, then groups of four values of at most 1,
    // then pairs of big values. With rzero = 10 and a 2 at index 4, one quadruple covers 6..9 and
    // bv2 is 6.
    const int rzero = rzero_of(ix, limit);
    int i = rzero;
    while (i >= 4 && ix[i - 1] <= 1 && ix[i - 2] <= 1 && ix[i - 3] <= 1 && ix[i - 4] <= 1) i -= 4;
    const int bv2 = i;
    gi->big_values = bv2 / 2;

    int bits_a = 0, bits_b = 0;
    for (int q = bv2; q < rzero; q += 4) {
        int idx = 8 * ix[q] + 4 * ix[q + 1] + 2 * ix[q + 2] + ix[q + 3];
        int signs = ix[q] + ix[q + 1] + ix[q + 2] + ix[q + 3];
        bits_a += mp3_count1_lens[0][idx] + signs;
        // The second quadruple table spends 4 bits on every pattern, so it wins when the patterns
        // are varied.
        bits_b += 4 + signs;
    }
    gi->count1table_select = bits_b < bits_a ? 1 : 0;
    int bits = std::min(bits_a, bits_b);

    int n_bounds = 0;
    while (n_bounds < 22 && bound[n_bounds] <= bv2) n_bounds++;
    // These defaults stay when bv2 ends within the first six bands. bound[7] then lies beyond bv2,
    // so region 0 takes all the pairs.
    int best_r0 = 7, best_r1 = 0, best_bits = -1;
    for (int r0 = 5; r0 < n_bounds && r0 <= 10; r0++) {
        // Region 1 is stretched to reach bv2 if its 3-bit count allows. With n_bounds = 12 and r0
        // = 5, r1 is 6 and region 2 is empty; with n_bounds = 20, r1 stops at 7 and region 2 takes
        // the rest.
        int r1 = std::clamp(n_bounds - 1 - r0, 0, 7);
        int e0 = std::min(bound[r0], bv2);
        int e1 = std::min(bound[std::min(r0 + r1 + 1, 21)], bv2);
        int b0, b1, b2;
        best_table(ix, 0, e0, &b0);
        best_table(ix, e0, e1, &b1);
        best_table(ix, e1, bv2, &b2);
        int total = b0 + b1 + b2;
        if (best_bits < 0 || total < best_bits) {
            best_bits = total;
            best_r0 = r0;
            best_r1 = r1;
        }
    }
    gi->region0_count = best_r0;
    gi->region1_count = best_r1;
    // The search kept only totals, so the winning split is evaluated once more to record its
    // tables.
    int e0 = std::min(bound[best_r0], bv2);
    int e1 = std::min(bound[std::min(best_r0 + best_r1 + 1, 21)], bv2);
    int b;
    gi->table_select[0] = best_table(ix, 0, e0, &b);
    bits += b;
    gi->table_select[1] = best_table(ix, e0, e1, &b);
    bits += b;
    gi->table_select[2] = best_table(ix, e1, bv2, &b);
    bits += b;
    return bits;
}

// Working state of one granule and channel's loops.
struct LoopWork {
    const float * lines;
    int limit;                 // lines from here on are 0 (even)
    float xr34[576];
    // Largest xr34 of each band, which lets mp3_quantize reject a gain without looking at the
    // lines.
    float band_max34[22];
    int bound[22];
    int32_t ix[576];
    const int * pretab;
};

int band_exponent(const Mp3GranuleInfo * gi, int b) {
    // Band 21 has no scalefactor and follows the global gain alone.
    if (b >= 21) return 0;
    // In half steps: scalefac_scale doubles the step of every scalefactor.
    return (gi->scalefac[b] + gi->preflag * mp3_pretab[b]) * (gi->scalefac_scale ? 2 : 1);
}

// False means that no scalefactor bits are sent and no preemphasis applies, so the band exponents
// are 0 and one step serves the whole spectrum.
bool is_scaled(const Mp3GranuleInfo * gi) {
    return gi->scalefac_compress != 0 || gi->preflag == 1;
}

// Quantises at gain; false when a value would exceed 8190 (then ix is not filled).
bool mp3_quantize(LoopWork * w, const Mp3GranuleInfo * gi, int gain) {
    const QuantTables & qt = quant_tables();
    const bool scaled = is_scaled(gi);
    const float step = qt.step[gain];
    int start = 0;
    for (int b = 0; b < 22 && start < w->limit; b++) {
        int end = std::min(w->bound[b], w->limit);
        float s = scaled ? step * qt.amp34[band_exponent(gi, b)] : step;
        // Tested before the conversion so that no oversized float becomes an integer and pow43 is
        // never indexed past its end. Bands before the failing one have already been overwritten,
        // so ix must not be used after false.
        if (w->band_max34[b] * s + 0.36f >= 8191.0f) return false;
        const float * x = w->xr34;
        int32_t * ix = w->ix;
        // Adding 0.36 rounds up only from a fraction of about 0.64: 2.7 becomes 3, but 2.6 becomes
        // 2.
        for (int i = start; i < end; i++) ix[i] = (int32_t) (x[i] * s + 0.36f);
        start = end;
    }
    return true;
}

int mp3_quantize_and_count(LoopWork * w, Mp3GranuleInfo * gi, int gain, int budget) {
    // An unusable gain is reported as one bit too many, so the searches treat it like any other
    // gain that does not fit.
    if (!mp3_quantize(w, gi, gain)) return budget + 1;
    return count_bits_abs(w->ix, w->limit, gi, w->bound);
}

bool fits(LoopWork * w, Mp3GranuleInfo * gi, int gain, int budget) {
    return mp3_quantize_and_count(w, gi, gain, budget) <= budget;
}

// Smallest fitting gain in [lo, hi], or -1.
int bisect_gain(LoopWork * w, Mp3GranuleInfo * gi, int lo, int hi, int budget) {
    if (lo > hi) return -1;
    int a = lo, b = hi;
    while (a < b) {
        int mid = (a + b) / 2;
        if (fits(w, gi, mid, budget)) b = mid;
        else a = mid + 1;
    }
    return fits(w, gi, a, budget) ? a : -1;
}

// Repeats the work for the chosen gain, because ix and gi still hold whatever gain was probed
// last.
int final_quantize(LoopWork * w, Mp3GranuleInfo * gi, int gain, int budget) {
    gi->global_gain = gain;
    if (!mp3_quantize(w, gi, gain)) {
        // A gain with values beyond the cap: the caller sees an overflow.
        for (int i = 0; i < w->limit; i++) w->ix[i] = 0;
        count_bits_abs(w->ix, w->limit, gi, w->bound);
        return budget + 1;
    }
    return count_bits_abs(w->ix, w->limit, gi, w->bound);
}

// Starts from the gain of the previous round. If it no longer fits, the next 20 gains are tried in
// order and the rest by bisection; if it fits, up to 10 finer gains are tried until one fails. The
// return value tells the caller whether the result is within budget, also for the fallback gain
// 210.
int mp3_inner_loop(LoopWork * w, Mp3GranuleInfo * gi, int budget) {
    const int g0 = gi->global_gain;
    int gain;
    if (!fits(w, gi, g0, budget)) {
        gain = -1;
        for (int g = g0 + 1; g <= g0 + 20 && g < 256; g++) {
            if (fits(w, gi, g, budget)) {
                gain = g;
                break;
            }
        }
        if (gain < 0) gain = bisect_gain(w, gi, g0 + 21, 255, budget);
        if (gain < 0) gain = 210;
    } else {
        gain = g0;
        for (int g = g0 - 1; g >= std::max(0, g0 - 10); g--) {
            if (!fits(w, gi, g, budget)) break;
            gain = g;
        }
    }
    return final_quantize(w, gi, gain, budget);
}

// Sums the squared difference between the lines and what a decoder would rebuild from ix.
// global_gain and the scalefactors must be the ones that ix was quantised with, so this belongs
// after final_quantize.
void band_noise(const LoopWork * w, const Mp3GranuleInfo * gi, float noise[21]) {
    const QuantTables & qt = quant_tables();
    const float deq = qt.dequant[gi->global_gain];
    int start = 0;
    for (int b = 0; b < 21; b++) {
        int end = w->bound[b];
        float s = deq * qt.deamp[band_exponent(gi, b)];
        float sum = 0.0f;
        for (int i = start; i < end; i++) {
            float d = fabsf(w->lines[i]) - qt.pow43[w->ix[i]] * s;
            sum += d * d;
        }
        noise[b] = sum;
        start = end;
    }
}

}  // namespace

void mp3_granule_shares(int32_t main_bits, float pe0, float pe1, int32_t share[2]) {
    const int32_t d = main_bits;
    // An entropy that overflowed (samples near the float range) splits evenly.
    const float ratio = pe0 + pe1 > 1e-6f ? pe0 / (pe0 + pe1) : -1.0f;
    if (ratio >= 0.0f && ratio <= 1.0f) {
        int32_t e = (int32_t) ((double) ratio * d);
        int32_t f = d - e;
        // Each granule gets between one and four fifths. For 1000 bits and entropies 900 and 100,
        // the shares are 800 and 200.
        e = std::clamp(e, d / 5, 4 * d / 5);
        f = std::clamp(f, d / 5, 4 * d / 5);
        // Integer division can leave a bit over: 1003 bits with everything wanted by granule 0
        // clamp to 802 and 200, and the odd bit goes to granule 1. The shares add up to main_bits.
        int32_t rest = d - e - f;
        share[0] = e + rest / 2;
        share[1] = f + (rest - rest / 2);
    } else {
        share[0] = d / 2;
        share[1] = d - d / 2;
    }
}

int mp3_rzero(const int32_t values[576]) {
    int i = 576;
    while (i > 0 && values[i - 1] == 0 && values[i - 2] == 0) i -= 2;
    return i;
}

// Fills big_values, regions and tables in gi but leaves global_gain, the scalefactors and
// part2_3_length alone.
int mp3_count_bits(const int32_t values[576], Mp3GranuleInfo * gi, const uint8_t * widths) {
    int32_t ix[576];
    for (int i = 0; i < 576; i++) ix[i] = std::abs(values[i]);
    int bound[22];
    band_bounds(widths, bound);
    return count_bits_abs(ix, 576, gi, bound);
}

// The result 9999 marks a pair that the table cannot code, which makes it lose any comparison of
// costs.
int mp3_huff_pair_bits(int table, int a, int b) {
    if (table == 0) return 0;
    if (table < 0 || table > 31 || mp3_huff_tables[table].dim == 0) return 9999;
    const Mp3HuffTable & t = mp3_huff_tables[table];
    int x = std::min(std::abs(a), 15), y = std::min(std::abs(b), 15);
    if (x >= t.dim || y >= t.dim) return 9999;
    int len = t.lens[x * t.dim + y];
    if (len == 0 && (x | y)) return 9999;
    if (t.linbits) len += (x == 15 ? t.linbits : 0) + (y == 15 ? t.linbits : 0);
    return len + (a != 0) + (b != 0);
}

int mp3_choose_table(const int32_t * values, int start, int pairs) {
    int32_t ix[576];
    for (int i = 0; i < 2 * pairs; i++) ix[i] = std::abs(values[start + i]);
    int bits;
    return best_table(ix, 0, 2 * pairs, &bits);
}

int mp3_choose_scalefac_compress(const int32_t scalefac[21]) {
    int max1 = 0, max2 = 0;
    for (int b = 0; b < 11; b++) max1 = std::max(max1, scalefac[b]);
    for (int b = 11; b < 21; b++) max2 = std::max(max2, scalefac[b]);
    int best = -1, best_bits = 0;
    for (int k = 0; k < 16; k++) {
        // A field of slen bits holds values up to 2^slen - 1; combinations too narrow for either
        // group of bands are skipped. If none is wide enough the result is -1, which is why the
        // outer loop caps the scalefactors before it uses the result as an index.
        if ((1 << mp3_slen1[k]) - 1 < max1 || (1 << mp3_slen2[k]) - 1 < max2) continue;
        int bits = 11 * mp3_slen1[k] + 10 * mp3_slen2[k];
        if (best < 0 || bits < best_bits) {
            best = k;
            best_bits = bits;
        }
    }
    return best;
}

int mp3_outer_loop(const float lines[576], int32_t values[576], Mp3GranuleInfo * gi,
                   const float xmin[21], int budget, const uint8_t * widths) {
    LoopWork w;
    w.lines = lines;
    band_bounds(widths, w.bound);
    int limit = 576;
    while (limit > 0 && lines[limit - 1] == 0.0f && lines[limit - 2] == 0.0f) limit -= 2;
    w.limit = limit;
    for (int i = 0; i < limit; i++) {
        // Samples near the float range can overflow the filterbank; such a
        // line is coded as 0 rather than turned into an integer.
        float a = fabsf(lines[i]);
        // This is |x|^(3/4): 16 gives sqrt(16 * 4) = 8. A NaN fails the comparison and also
        // becomes 0.
        w.xr34[i] = a <= 1e30f ? sqrtf(a * sqrtf(a)) : 0.0f;
    }
    int start = 0;
    for (int b = 0; b < 22; b++) {
        float m = 0.0f;
        for (int i = start; i < std::min(w.bound[b], limit); i++) m = std::max(m, w.xr34[i]);
        w.band_max34[b] = m;
        start = w.bound[b];
    }
    // Quantising fills only lines below limit, while the noise sum and the copies of ix read
    // beyond it, so the rest must start at zero.
    memset(w.ix, 0, sizeof(w.ix));
    memset(gi, 0, sizeof(*gi));

    // gi is all zero here, so this first search runs without scalefactors and its bit count is
    // Huffman data alone.
    int gain = bisect_gain(&w, gi, 0, 255, budget);
    int bits = final_quantize(&w, gi, gain < 0 ? 210 : gain, budget);
    gi->part2_3_length = bits;

    bool any_xmin = false;
    for (int b = 0; b < 21; b++) any_xmin |= xmin[b] > 0.0f;
    if (any_xmin && bits <= budget) {
        Mp3GranuleInfo best = *gi;
        int32_t best_ix[576];
        memcpy(best_ix, w.ix, sizeof(best_ix));
        // Starting values that lose to any ordinary first attempt, so the plain quantisation
        // becomes the first best.
        int best_count = 21, best_bits = bits;
        float best_max = 999.0f, best_sum = 999.0f;
        int inner_runs = 0;
        for (;;) {
            float noise[21];
            band_noise(&w, gi, noise);
            int count = 0;
            float sum = 0.0f, maximum = 0.0f;
            bool over[21];
            for (int b = 0; b < 21; b++) {
                // A band whose xmin is not positive has no limit and is never amplified for its
                // noise.
                over[b] = xmin[b] > 0.0f && noise[b] > xmin[b];
                if (!over[b]) continue;
                float db = 10.0f * log10f(noise[b] / xmin[b]);
                count++;
                sum += db;
                maximum = std::max(maximum, db);
            }
            bool better;
            if (count > 0) {
                better = false;
                if (best_count > 0) {
                    float a = sum / (float) count, a_best = best_sum / (float) best_count;
                    // The worst excess decides if it improves by more than 0.5 dB; within 0.5 dB
                    // the average decides, and within 0.3 dB of that the number of noisy bands.
                    // Against a best of 6.0 dB worst, 3.0 average and 5 bands, an attempt with
                    // 5.8, 3.1 and 4 wins.
                    if (maximum < best_max - 0.5f) better = true;
                    else if (maximum < best_max + 0.5f)
                        better = a < a_best - 0.3f || (a < a_best + 0.3f && count < best_count);
                }
            } else {
                better = best_count > 0 || gi->part2_3_length < best_bits;
            }
            if (better) {
                best = *gi;
                memcpy(best_ix, w.ix, sizeof(best_ix));
                best_count = count;
                best_max = maximum;
                best_sum = sum;
                best_bits = gi->part2_3_length;
            }
            // Stops once no band exceeds its limit; the count of inner runs bounds the loop when
            // the noise only moves from band to band.
            if (count == 0 || inner_runs >= 25) break;

            // over[b] adds 1 for each noisy band, which gives that band a finer step in the next
            // round.
            for (int b = 0; b < 21; b++) gi->scalefac[b] += over[b];
            if (gi->preflag == 0) {
                int high = 0;
                for (int b = 11; b < 21; b++) high += gi->scalefac[b] >= 2;
                if (high >= 3) {
                    gi->preflag = 1;
                    // Preemphasis adds the table back implicitly, so it is taken out of the sent
                    // values: where the table holds 2, a scalefactor of 3 is sent as 1. One of 1
                    // becomes 0 and ends up amplified by 2, slightly more than before.
                    for (int b = 0; b < 21; b++) gi->scalefac[b] = std::max(0, gi->scalefac[b] - mp3_pretab[b]);
                }
            }
            int sf_max = 0;
            for (int b = 0; b < 21; b++) sf_max = std::max(sf_max, gi->scalefac[b]);
            if (sf_max > 15 && gi->scalefac_scale == 0) {
                gi->scalefac_scale = 1;
                // Each step now counts double, so the values are halved, rounding up so that no
                // scalefactor loses amplification: 16 becomes 8, and 7 becomes 4.
                for (int b = 0; b < 21; b++) gi->scalefac[b] = (gi->scalefac[b] + 1) / 2;
            }
            // slen2 carries at most 3 bits, so bands 11..20 stop at 7.
            for (int b = 0; b < 21; b++) gi->scalefac[b] = std::min(gi->scalefac[b], b < 11 ? 15 : 7);
            gi->scalefac_compress = mp3_choose_scalefac_compress(gi->scalefac);
            int part2 = 11 * mp3_slen1[gi->scalefac_compress] + 10 * mp3_slen2[gi->scalefac_compress];
            // Scalefactors are paid from the same budget as the Huffman data. Leaving here with a
            // changed gi is harmless because best is restored after the loop.
            if (part2 > budget) break;
            int huff = mp3_inner_loop(&w, gi, budget - part2);
            inner_runs++;
            if (part2 + huff > budget) break;
            gi->part2_3_length = part2 + huff;
        }
        *gi = best;
        // The integers must go back together with gi, since its regions and tables describe
        // exactly these values.
        memcpy(w.ix, best_ix, sizeof(best_ix));
        gi->part2_3_length = best_bits;
        bits = best_bits;
    }
    if (bits > budget) {
        // Nothing fits (a budget too small for the signal): send silence
        // rather than more bits than the frame holds.
        memset(gi, 0, sizeof(*gi));
        memset(w.ix, 0, sizeof(w.ix));
        // Counting the zeros again gives gi a valid partition with no big values; global_gain and
        // the length stay 0.
        count_bits_abs(w.ix, w.limit, gi, w.bound);
        bits = 0;
    }
    // The loops work on magnitudes only, so the signs come back from the input lines here.
    for (int i = 0; i < 576; i++) values[i] = i < limit ? (lines[i] < 0.0f ? -w.ix[i] : w.ix[i]) : 0;
    return bits;
}
