// The MP3 encoder's tables, loops and frame format against the standard's
// rules and an independent decoder (minimp3).

#include "audio/mp3enc.h"
#include "audio/mp3enc-tables.h"
#include "minimp3-ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Planar stereo test music: a chord, a bass line, noise bursts and a kick.
std::vector<float> test_music(int n, int rate, float level = 1.0f) {
    std::vector<float> out(2 * (size_t) n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double freqs[3] = { 261.63, 329.63, 392.0 };
    for (int i = 0; i < n; i++) {
        double t = (double) i / rate;
        double beat = fmod(t, 0.5);
        double chord = 0.0;
        for (double f : freqs) chord += sin(2 * M_PI * f * t) + 0.3 * sin(4 * M_PI * f * t);
        double kick = sin(2 * M_PI * (50.0 + 100.0 * exp(-beat * 30.0)) * beat) * exp(-beat * 12.0);
        double burst = fmod(t, 1.0) > 0.75 ? noise(rng) * 0.15 : 0.0;
        double bass = 0.3 * sin(2 * M_PI * 65.4 * t);
        out[i] = (float) (level * (0.08 * chord + 0.35 * kick + burst + bass));
        out[n + i] = (float) (level * (0.08 * chord * 0.8 + 0.35 * kick + burst * 0.7 + bass * 1.1));
    }
    return out;
}

std::vector<uint8_t> encode_single(const float * planar, int n, int rate, int kbps) {
    return mp3_encode_threads(planar, n, rate, kbps, nullptr, nullptr, 1);
}

// n bits of a frame's side information from bit offset (after the header).
uint32_t side_bits(const uint8_t * frame, int offset, int n) {
    uint32_t v = 0;
    for (int i = offset; i < offset + n; i++) v = (v << 1) | ((frame[4 + i / 8] >> (7 - i % 8)) & 1);
    return v;
}

int from_pow43(float v) {
    float a = fabsf(v);
    int m = (int) lrintf(powf(a, 0.75f));
    return v < 0 ? -m : m;
}

}  // namespace

TEST(Mp3EncTables, EveryHuffmanCodeDecodesWithMinimp3) {
    std::mt19937 rng(3);
    for (int table = 1; table < 32; table++) {
        const Mp3HuffTable & t = mp3_huff_tables[table];
        if (t.dim == 0) continue;
        // Every (x, y) of the table once, with random signs; escape tables
        // also at the largest value their linbits reach.
        std::vector<int32_t> values;
        const int top = t.linbits ? 15 + (1 << t.linbits) - 1 : t.dim - 1;
        for (int x = 0; x < t.dim; x++) {
            for (int y = 0; y < t.dim; y++) {
                int vx = x, vy = y;
                if (t.linbits && x == 15) {
                    vx = 15 + (int) (rng() % (uint32_t) (top - 14));
                }
                if (t.linbits && y == 15) {
                    vy = (x + y) % 2 ? top : 15;
                }
                values.push_back(rng() % 2 ? -vx : vx);
                values.push_back(rng() % 2 ? -vy : vy);
            }
        }
        std::vector<uint8_t> buf(4096);
        Mp3BitWriter w;
        mp3_bits_init(&w, buf.data(), (int) buf.size());
        const int pairs = (int) values.size() / 2;
        int expected_bits = 0;
        for (int p = 0; p < pairs; p++) {
            mp3_huff_write_pair(&w, table, values[2 * p], values[2 * p + 1]);
            expected_bits += mp3_huff_pair_bits(table, values[2 * p], values[2 * p + 1]);
        }
        ASSERT_FALSE(w.overflow);
        ASSERT_EQ(mp3_bits_written(&w), expected_bits) << "table " << table;
        buf.resize((size_t) w.byte_index + 1);
        // Decode in slices of at most 288 pairs (one granule's big values).
        std::vector<int32_t> decoded;
        for (int first = 0; first < pairs; first += 256) {
            int count = std::min(256, pairs - first);
            Mp3BitWriter s;
            std::vector<uint8_t> slice(4096);
            mp3_bits_init(&s, slice.data(), (int) slice.size());
            for (int p = first; p < first + count; p++) mp3_huff_write_pair(&s, table, values[2 * p], values[2 * p + 1]);
            std::vector<float> dst = ref_huffman(slice, table, count, 0, (int) mp3_bits_written(&s));
            for (int i = 0; i < 2 * count; i++) decoded.push_back(from_pow43(dst[i]));
        }
        ASSERT_EQ(decoded, values) << "table " << table;
    }
}

TEST(Mp3EncTables, Count1CodesDecodeWithMinimp3) {
    for (int table = 0; table < 2; table++) {
        std::vector<int32_t> values;
        for (int q = 0; q < 16; q++)
            for (int k = 0; k < 4; k++) {
                int bit = (q >> (3 - k)) & 1;
                values.push_back(bit && (q + k) % 2 ? -bit : bit);
            }
        std::vector<uint8_t> buf(256);
        Mp3BitWriter w;
        mp3_bits_init(&w, buf.data(), (int) buf.size());
        mp3_write_count1(&w, values.data(), 0, 16, table);
        std::vector<float> dst = ref_huffman(buf, 0, 0, table, (int) mp3_bits_written(&w));
        std::vector<int32_t> decoded;
        for (int i = 0; i < 64; i++) decoded.push_back(from_pow43(dst[i]));
        EXPECT_EQ(decoded, values) << "table " << (table ? "B" : "A");
    }
}

// The analysis window and matrixing, undone by minimp3's synthesis: the
// polyphase filterbank is nearly a perfect reconstruction, 481 samples late.
TEST(Mp3EncTables, PolyphaseAnalysisInvertsThroughMinimp3Synthesis) {
    const int n = 32 * 18 * 40;
    std::vector<float> in = test_music(n, 48000);
    float history[2][512] = {};
    int32_t offset[2] = { 0, 0 };
    float qmf_state[15 * 2 * 32] = {};
    std::vector<float> out;
    for (int g = 0; g < n / 576; g++) {
        float grbuf[2][576];
        for (int ch = 0; ch < 2; ch++) {
            for (int s = 0; s < 18; s++) {
                float sb[32];
                mp3_polyphase_analyze(history[ch], &offset[ch], in.data() + ch * n + g * 576 + 32 * s, sb);
                for (int k = 0; k < 32; k++) grbuf[ch][18 * k + s] = 0.5f * sb[k];  // minimp3's synthesis doubles
            }
        }
        float pcm[576 * 2];
        ref_synth_granule(qmf_state, grbuf, pcm);
        out.insert(out.end(), pcm, pcm + 1152);
    }
    const int delay = 481;
    double sig = 0, err = 0;
    for (int ch = 0; ch < 2; ch++) {
        for (int i = 2000; i < n - delay; i++) {
            double x = in[(size_t) ch * n + i], y = out[2 * (size_t) (i + delay) + ch];
            sig += x * x;
            err += (x - y) * (x - y);
        }
    }
    EXPECT_GT(10 * log10(sig / err), 60.0);
}

TEST(Mp3EncTables, WindowAndBands) {
    // Values of the window that the six-decimal rounding fixes.
    EXPECT_EQ(mp3_window_coeff(6), 0.0f);
    EXPECT_FLOAT_EQ(mp3_window_coeff(7), -0.000001f);
    EXPECT_FLOAT_EQ(mp3_window_coeff(16), -0.000002f);
    EXPECT_FLOAT_EQ(mp3_window_coeff(64), 0.000102f);
    EXPECT_FLOAT_EQ(mp3_window_coeff(128), 0.000971f);
    EXPECT_FLOAT_EQ(mp3_window_coeff(256), 0.035781f);
    EXPECT_FLOAT_EQ(mp3_window_coeff(511), -mp3_window_coeff(1));
    for (int r = 0; r < 3; r++) {
        int sum = 0;
        for (int b = 0; b < 22; b++) sum += mp3_sfb_widths[r][b];
        EXPECT_EQ(sum, 576);
        EXPECT_EQ(mp3_sfb_widths[r][22], 0);
    }
}

TEST(Mp3EncLoops, EdgeCases) {
    struct LowpassCase {
        int kbps, rate, line;
    };
    const LowpassCase lowpass[] = { { 128, 48000, 408 }, { 128, 44100, 444 }, { 100, 48000, (int) (15100.0f / (48000.0f / 1152.0f)) },
                                    { 88, 48000, (int) (13500.0f / (48000.0f / 1152.0f)) }, { 320, 32000, 576 } };
    for (const LowpassCase & c : lowpass) EXPECT_EQ(mp3_lowpass_line(c.kbps, c.rate), c.line) << c.kbps << " " << c.rate;

    int32_t sf[21] = {};
    EXPECT_EQ(mp3_choose_scalefac_compress(sf), 0);
    sf[3] = 7;
    sf[15] = 3;
    EXPECT_EQ(mp3_choose_scalefac_compress(sf), 12);

    // Silence: nothing to code.
    int32_t values[576] = {};
    Mp3GranuleInfo gi = {};
    EXPECT_EQ(mp3_count_bits(values, &gi, mp3_sfb_widths[1]), 0);
    EXPECT_EQ(gi.big_values, 0);
    EXPECT_EQ(gi.region0_count, 7);
    EXPECT_EQ(gi.region1_count, 0);
    EXPECT_EQ(gi.table_select[0] + gi.table_select[1] + gi.table_select[2], 0);
    float lines[576] = {};
    float xmin[21];
    for (float & x : xmin) x = 1e-9f;
    EXPECT_EQ(mp3_outer_loop(lines, values, &gi, xmin, 1000, mp3_sfb_widths[1]), 0);

    // Table choice by the largest value, the cheaper candidate winning.
    struct TableCase {
        int32_t a, b;
        int lo, hi;  // the choice lies in [lo, hi]
    };
    const TableCase table_cases[] = { { 0, 0, 0, 0 }, { 1, -1, 1, 1 }, { 2, 0, 2, 3 }, { -3, 1, 5, 6 }, { 5, 4, 7, 9 },
                                      { 7, 0, 10, 12 }, { 15, 9, 13, 15 }, { 16, 0, 16, 31 }, { 8191, -8191, 23, 31 } };
    for (const TableCase & c : table_cases) {
        int32_t pair[2] = { c.a, c.b };
        int t = mp3_choose_table(pair, 0, 1);
        EXPECT_GE(t, c.lo) << c.a;
        EXPECT_LE(t, c.hi) << c.a;
        EXPECT_LT(mp3_huff_pair_bits(t, c.a, c.b), 9999) << c.a;
    }
    EXPECT_EQ(mp3_choose_table(values, 0, 0), 0);
    EXPECT_EQ(mp3_huff_pair_bits(4, 1, 1), 9999);
    EXPECT_EQ(mp3_huff_pair_bits(1, 2, 0), 9999);
    EXPECT_EQ(mp3_huff_pair_bits(0, 5, 5), 0);

    // A budget of 0 still succeeds, with everything quantised to 0.
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    for (float & x : lines) x = nd(rng);
    EXPECT_EQ(mp3_outer_loop(lines, values, &gi, xmin, 0, mp3_sfb_widths[1]), 0);
    for (int32_t v : values) ASSERT_EQ(v, 0);

    // Loud noise against a tiny allowed distortion: the scalefactors grow as
    // far as they can, and bands 11..20 never beyond what slen2 carries.
    for (int budget : { 300, 1500, 4095 }) {
        int bits = mp3_outer_loop(lines, values, &gi, xmin, budget, mp3_sfb_widths[1]);
        EXPECT_LE(bits, budget);
        EXPECT_EQ(bits, gi.part2_3_length);
        ASSERT_GE(gi.scalefac_compress, 0);
        for (int b = 0; b < 21; b++) {
            EXPECT_LE(gi.scalefac[b], (1 << (b < 11 ? mp3_slen1 : mp3_slen2)[gi.scalefac_compress]) - 1);
        }
        Mp3GranuleInfo counted = gi;
        int huffman = mp3_count_bits(values, &counted, mp3_sfb_widths[1]);
        EXPECT_EQ(huffman + 11 * mp3_slen1[gi.scalefac_compress] + 10 * mp3_slen2[gi.scalefac_compress], bits);
    }
}

TEST(Mp3EncBitstream, FrameSizesAndHeader) {
    int32_t acc = 0;
    int pad = 0;
    for (int i = 0; i < 10; i++) EXPECT_EQ(mp3_frame_bytes(128, 48000, &acc, &pad), 384);
    acc = 0;
    EXPECT_EQ(mp3_frame_bytes(128, 44100, &acc, &pad), 418);
    EXPECT_EQ(pad, 1);
    // Over many frames the padding keeps the average exact.
    int64_t total = 418;
    for (int i = 1; i < 44100; i++) total += mp3_frame_bytes(128, 44100, &acc, &pad);
    EXPECT_EQ(total, 144000LL * 128 * 44100 / 44100);

    // A 44100 Hz, 128 kbps stream of music: first header FF FB 9x 64 and
    // main_data_begin 0.
    const int n = 44100;
    std::vector<float> music = test_music(n, 44100);
    std::vector<uint8_t> mp3 = encode_single(music.data(), n, 44100, 128);
    ASSERT_GT(mp3.size(), 4u);
    EXPECT_EQ(mp3[0], 0xFF);
    EXPECT_EQ(mp3[1], 0xFB);
    EXPECT_EQ(mp3[2], 0x92);
    EXPECT_EQ(mp3[3] & 0xCF, 0x44);
    EXPECT_EQ(side_bits(mp3.data(), 0, 9), 0u);
}

// Writes past the capacity are dropped: the bytes after the buffer stay as
// they were, the count stops at the capacity and the overflow is flagged.
TEST(Mp3EncBitstream, BitWriterStopsAtCapacity) {
    std::vector<uint8_t> buf(4 + 8, 0xA5);
    Mp3BitWriter w;
    mp3_bits_init(&w, buf.data(), 4);
    mp3_put_bits(&w, 0x5, 3);
    mp3_put_bits(&w, 0x1FFF, 13);
    mp3_put_bits(&w, 0x2A, 6);
    EXPECT_FALSE(w.overflow);
    mp3_put_bits(&w, 0x3FF, 10);  // up to the last bit exactly
    EXPECT_FALSE(w.overflow);
    EXPECT_EQ(mp3_bits_written(&w), 32);
    mp3_put_bits(&w, 0, 0);
    EXPECT_FALSE(w.overflow);
    mp3_put_bits(&w, 0xFFFF, 16);
    EXPECT_TRUE(w.overflow);
    EXPECT_EQ(mp3_bits_written(&w), 32);
    mp3_put_bits(&w, 1, 1);
    EXPECT_EQ(mp3_bits_written(&w), 32);
    const uint8_t want[4] = { 0xBF, 0xFF, 0xAB, 0xFF };  // 101 1111111111111 101010 1111111111
    for (int i = 0; i < 4; i++) EXPECT_EQ(buf[i], want[i]) << i;
    for (size_t i = 4; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xA5) << "guard byte " << i;

    // A write that crosses the end keeps the bits that fit.
    std::fill(buf.begin(), buf.end(), 0xA5);
    mp3_bits_init(&w, buf.data(), 2);
    mp3_put_bits(&w, 0x3FFF, 14);
    mp3_put_bits(&w, 0xF, 4);
    EXPECT_TRUE(w.overflow);
    EXPECT_EQ(mp3_bits_written(&w), 16);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0xA5);
}

// Main data that cannot fit (more than the frame and its borrowed bytes, or
// more than the main data buffer) or that disagrees with the side
// information: the frame is written without main data, decodes as silence,
// and the stream around it stays valid. One ERROR line per encoder.
TEST(Mp3EncBitstream, FrameThatDoesNotFitIsWrittenSilent) {
    const uint8_t * widths = mp3_sfb_widths[1];
    int32_t values[2][2][576];
    Mp3SideInfo side = {};
    auto fill = [&](int32_t v) {
        for (int g = 0; g < 2; g++)
            for (int ch = 0; ch < 2; ch++) {
                for (int i = 0; i < 576; i++) values[g][ch][i] = i % 2 ? -v : v;
                side.gr[g][ch] = {};
                side.gr[g][ch].global_gain = 210;
                side.gr[g][ch].part2_3_length = mp3_count_bits(values[g][ch], &side.gr[g][ch], widths);
            }
    };
    struct Case {
        const char * name;
        int32_t value;
        int length_error;
    };
    const Case cases[] = { { "over the frame", 3, 0 }, { "over the buffer", 8191, 0 }, { "length disagrees", 1, 1 } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Mp3Reservoir res = {};
        Mp3FrameHeader header = { 128, 1, 0, 2, false, 384 };
        std::vector<uint8_t> out;
        testing::internal::CaptureStderr();
        for (int f = 0; f < 4; f++) {
            // Frames 1 and 2 carry the faulty main data, 0 and 3 nothing.
            fill(f == 1 || f == 2 ? c.value : 0);
            if (f == 1 || f == 2) side.gr[1][0].part2_3_length += c.length_error;
            side.main_data_begin = mp3_main_data_begin(&res);
            mp3_assemble_frame(&res, &header, &side, values, widths, &out);
        }
        mp3_release_pending(&res, &out);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "[MP3] ERROR: main data does not fit its frame; such frames are written silent\n");
        ASSERT_EQ(out.size(), 4u * 384);
        for (int f = 0; f < 4; f++) {
            for (int k = 0; k < 4; k++) EXPECT_EQ(side_bits(out.data() + 384 * f, 20 + 59 * k, 12), 0u) << f;
        }
        int frames = 0, bad = 0, r = 0;
        std::vector<float> pcm = ref_decode(out, &frames, &bad, &r);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(frames, 4);
        for (float v : pcm) ASSERT_EQ(v, 0.0f);
    }
    // The frame of value 3 alone is within the main data buffer.
    fill(3);
    EXPECT_LT(side.gr[0][0].part2_3_length * 4, 8 * MP3_FRAME_BUFFER_BYTES);
    EXPECT_GT(side.gr[0][0].part2_3_length * 4, 8 * (384 + 511));
}

TEST(Mp3EncBitstream, SilenceHasEmptyMainData) {
    const int n = 48000;
    std::vector<float> silence(2 * n, 0.0f);
    std::vector<uint8_t> mp3 = encode_single(silence.data(), n, 48000, 128);
    const int frames = (n + MP3_CODEC_DELAY + 1151) / 1152;
    ASSERT_EQ(mp3.size(), (size_t) frames * 384);
    for (int f = 0; f < frames; f++) {
        const uint8_t * frame = mp3.data() + 384 * f;
        EXPECT_EQ(frame[3] & 0x30, 0x20) << "mid/side";
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(side_bits(frame, 20 + 59 * k, 12), 0u) << "part2_3_length";
            EXPECT_EQ(side_bits(frame, 32 + 59 * k, 9), 0u) << "big_values";
        }
        for (int i = 36; i < 384; i++) ASSERT_EQ(frame[i], 0) << "frame " << f << " byte " << i;
    }
}

// Bit rates: the standard table, free format between, refusal outside.
TEST(Mp3EncBitstream, BitRates) {
    const int n = 4 * 1152;
    struct Case {
        int kbps, rate;
        bool ok;
    };
    const Case cases[] = {
        { 129, 48000, true }, { 12, 48000, true }, { 682, 48000, true }, { 11, 48000, false },
        { 683, 48000, false }, { 0, 48000, false }, { -5, 44100, false }, { 627, 44100, true }, { 628, 44100, false },
        { 8, 32000, true }, { 456, 32000, false },
    };
    for (const Case & c : cases) {
        std::vector<float> in = test_music(n, c.rate);
        testing::internal::CaptureStderr();
        std::vector<uint8_t> mp3 = encode_single(in.data(), n, c.rate, c.kbps);
        std::string log = testing::internal::GetCapturedStderr();
        if (!c.ok) {
            EXPECT_TRUE(mp3.empty()) << c.kbps;
            EXPECT_NE(log.find("cannot be encoded"), std::string::npos) << log;
            continue;
        }
        ASSERT_FALSE(mp3.empty()) << c.kbps;
        EXPECT_EQ(mp3[2] >> 4, mp3_bitrate_index(c.kbps));
        int frames = 0, bad = 0, rate = 0;
        std::vector<float> pcm = ref_decode(mp3, &frames, &bad, &rate);
        EXPECT_EQ(bad, 0) << c.kbps;
        EXPECT_EQ(frames, (n + MP3_CODEC_DELAY + 1151) / 1152) << c.kbps;
        EXPECT_EQ(rate, c.rate);
    }
}

TEST(Mp3EncDriver, NonFiniteInputIsZeroed) {
    const int n = 3 * 1152;
    std::vector<float> in = test_music(n, 48000);
    in[100] = NAN;
    in[n + 2000] = INFINITY;
    in[3000] = -INFINITY;
    std::vector<uint8_t> mp3 = encode_single(in.data(), n, 48000, 128);
    int frames = 0, bad = 0, rate = 0;
    std::vector<float> pcm = ref_decode(mp3, &frames, &bad, &rate);
    EXPECT_EQ(bad, 0);
    double peak = 0;
    for (float v : pcm) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, (double) fabsf(v));
    }
    EXPECT_LT(peak, 1.5);

    // Finite samples at the edge of the float range overflow the filterbank
    // sums; the stream stays valid.
    for (int i = 0; i < 600; i++) {
        in[1000 + i] = i % 2 ? FLT_MAX : -FLT_MAX;
        in[n + 1500 + i] = 1e30f;
    }
    mp3 = encode_single(in.data(), n, 48000, 128);
    pcm = ref_decode(mp3, &frames, &bad, &rate);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(frames, (n + MP3_CODEC_DELAY + 1151) / 1152);
}

// The decoded audio delay, and the tail that lets a decoder output every
// input sample.
TEST(Mp3EncDriver, DecodedAudioIsInputDelayed) {
    for (int n : { 1, 500, 1152, 5000 }) {
        std::vector<float> in(2 * n, 0.0f);
        in[n / 2] = 0.9f;
        in[n + n / 2] = 0.9f;
        std::vector<uint8_t> mp3 = encode_single(in.data(), n, 48000, 320);
        int frames = 0, bad = 0, rate = 0;
        std::vector<float> pcm = ref_decode(mp3, &frames, &bad, &rate);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(frames, (n + MP3_CODEC_DELAY + 1151) / 1152) << n;
        size_t peak_at = 0;
        for (size_t i = 0; i < pcm.size() / 2; i++)
            if (fabsf(pcm[2 * i]) > fabsf(pcm[2 * peak_at])) peak_at = i;
        EXPECT_EQ(peak_at, (size_t) (n / 2 + MP3_CODEC_DELAY)) << n;
    }
    std::vector<uint8_t> empty = encode_single(nullptr, 0, 48000, 128);
    EXPECT_TRUE(empty.empty());
}

// Chunks on several threads decode like one encoder. Each chunk starts with
// an empty reservoir, so its frames get other bit budgets until the two
// reservoirs hold the same bytes again: a difference may only lie within a
// window after a chunk start (measured reaches on this music: 34, 0, 30 and
// 2 frames), everything else decodes bit for bit the same, quality stays the
// same and frame sizes (padding) match.
TEST(Mp3EncDriver, ThreadsMatchSingleEncoder) {
    const int window = 48;
    struct Case {
        int rate, kbps;
    };
    const Case cases[] = { { 48000, 128 }, { 48000, 320 }, { 44100, 128 }, { 44100, 320 } };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.kbps) + " kbps");
        const int n = 10 * c.rate;
        std::vector<float> music = test_music(n, c.rate);
        std::vector<uint8_t> one = encode_single(music.data(), n, c.rate, c.kbps);
        testing::internal::CaptureStderr();
        std::vector<uint8_t> four = mp3_encode_threads(music.data(), n, c.rate, c.kbps, nullptr, nullptr, 8);
        std::string log = testing::internal::GetCapturedStderr();
        // 417 (383) frames in chunks of at least 84 (77): four threads.
        EXPECT_NE(log.find(", 4 threads\n"), std::string::npos) << log;
        EXPECT_EQ(four.size(), one.size());
        int f1 = 0, f4 = 0, bad = 0, r = 0;
        std::vector<float> a = ref_decode(one, &f1, &bad, &r);
        EXPECT_EQ(bad, 0);
        std::vector<float> b = ref_decode(four, &f4, &bad, &r);
        EXPECT_EQ(bad, 0);
        ASSERT_EQ(f1, (n + MP3_CODEC_DELAY + 1151) / 1152);
        ASSERT_EQ(f4, f1);
        ASSERT_EQ(a.size(), b.size());

        // Chunk starts in frames, split as the driver splits them.
        const int frames_in = (n + 1151) / 1152, threads = 4;
        std::vector<int> starts;
        for (int i = 0, s = 0; i < threads; i++) {
            starts.push_back(s);
            s += frames_in / threads + (i < frames_in % threads ? 1 : 0);
        }
        double sig = 0, err_one = 0, err_four = 0;
        for (int f = 0; f < f1; f++) {
            bool same = true;
            for (int i = 1152 * f; i < 1152 * (f + 1); i++) {
                for (int ch = 0; ch < 2; ch++) {
                    same &= a[2 * i + ch] == b[2 * i + ch];
                    const int at = i - MP3_CODEC_DELAY;
                    if (at < 0 || at >= n) continue;
                    const double x = music[(size_t) ch * n + at];
                    sig += x * x;
                    err_one += (x - a[2 * i + ch]) * (x - a[2 * i + ch]);
                    err_four += (x - b[2 * i + ch]) * (x - b[2 * i + ch]);
                }
            }
            if (same) continue;
            int chunk = 0;
            while (chunk + 1 < threads && starts[chunk + 1] <= f) chunk++;
            EXPECT_GT(chunk, 0) << "frame " << f << " of the first chunk differs";
            EXPECT_LT(f - starts[chunk], window) << "frame " << f << " differs, chunk start " << starts[chunk];
        }
        EXPECT_NEAR(10 * log10(sig / err_four), 10 * log10(sig / err_one), 0.5);
    }

    // Less than two seconds stays on the calling thread.
    const int rate = 48000;
    std::vector<float> music = test_music(rate * 3 / 2, rate);
    testing::internal::CaptureStderr();
    mp3_encode_threads(music.data(), rate * 3 / 2, rate, 128, nullptr, nullptr, 8);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(", 1 threads\n"), std::string::npos) << log;
}

// With no thread to be had (a process limit of one, which binds only an
// unprivileged user), the resampler and the encoder run every part on the
// calling thread and give the same bytes.
TEST(Mp3EncDriver, NoThreadsGiveTheSameStream) {
    const int rate = 22050, n = 10 * rate;  // resampled over threads, then four chunks
    std::vector<float> music = test_music(n, rate);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> want = mp3_encode_threads(music.data(), n, rate, 128, nullptr, nullptr, 4);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(", 4 threads\n"), std::string::npos) << log;
    ASSERT_FALSE(want.empty());
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit one = { 1, 1 };
        if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(77);
        if (getuid() == 0 && setuid(65534) != 0) _exit(77);
        try {
            std::thread([] {}).join();
            _exit(77);
        } catch (const std::system_error &) {
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 2);
        try {
            std::vector<uint8_t> got = mp3_encode_threads(music.data(), n, rate, 128, nullptr, nullptr, 4);
            _exit(got == want ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "thread creation cannot be made to fail here";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the encoder let an exception out";
    EXPECT_NE(WEXITSTATUS(status), 1) << "the stream differs";
}

namespace {
struct CancelCounter {
    std::atomic<int> calls{ 0 };
    int allow = 0;
};
bool cancel_after(void * user) {
    CancelCounter * c = (CancelCounter *) user;
    return c->calls.fetch_add(1) >= c->allow;
}
}  // namespace

TEST(Mp3EncDriver, CancellationStopsBeforeTheNextBlock) {
    const int rate = 48000, n = 12 * rate;
    std::vector<float> music = test_music(n, rate);
    // One thread: three blocks pass, the fourth poll stops, the final check
    // reports the cancellation.
    CancelCounter one;
    one.allow = 3;
    testing::internal::CaptureStderr();
    std::vector<uint8_t> mp3 = mp3_encode_threads(music.data(), n, rate, 128, cancel_after, &one, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(mp3.empty());
    EXPECT_EQ(one.calls.load(), 5);
    EXPECT_NE(log.find("[MP3] Cancelled\n"), std::string::npos);

    // Cancelled from the start on every thread: each polls once.
    CancelCounter all;
    all.allow = 0;
    mp3 = mp3_encode_threads(music.data(), n, rate, 128, cancel_after, &all, 4);
    EXPECT_TRUE(mp3.empty());
    EXPECT_EQ(all.calls.load(), 4 + 1);
}

// Quiet frames at 320 kbps leave far more than 511 free bytes; the loud
// frame after them borrows 511 of them, which a decoder reads just before
// the loud frame's header.
TEST(Mp3EncBitstream, ReservoirBytesSitWhereDecodersReadThem) {
    const int rate = 48000, n = 2 * rate;
    std::vector<float> in = test_music(n, rate);
    for (int i = 0; i < rate; i++) in[i] = in[n + i] = 0.0f;
    std::vector<uint8_t> mp3 = encode_single(in.data(), n, rate, 320);
    const int frame_bytes = 960;
    ASSERT_EQ(mp3.size() % frame_bytes, 0u);
    int borrowed_full = 0;
    for (size_t f = 0; f < mp3.size() / frame_bytes; f++)
        borrowed_full += side_bits(mp3.data() + f * frame_bytes, 0, 9) == 511;
    EXPECT_GT(borrowed_full, 0);
    int frames = 0, bad = 0, r = 0;
    std::vector<float> pcm = ref_decode(mp3, &frames, &bad, &r);
    EXPECT_EQ(bad, 0);
    double sig = 0, err = 0;
    for (int i = rate; i < n; i++) {
        for (int ch = 0; ch < 2; ch++) {
            double x = in[(size_t) ch * n + i], y = pcm[2 * (size_t) (i + MP3_CODEC_DELAY) + ch];
            sig += x * x;
            err += (x - y) * (x - y);
        }
    }
    // Misplaced borrowed bytes decode as noise (about 2 dB).
    EXPECT_GT(10 * log10(sig / err), 15.0);
}

// The encoder object on its own, in mono: single-channel frames with the
// short side information.
TEST(Mp3EncDriver, MonoEncoderObject) {
    const int rate = 44100, n = rate;
    std::vector<float> music = test_music(n, rate);
    Mp3Encoder * enc = mp3_encoder_new(rate, 1, 96);
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> mp3;
    int bytes = 0;
    for (int pos = 0; pos < n; pos += 1000) {
        const int count = std::min(1000, n - pos);
        const uint8_t * data = mp3_encoder_feed(enc, music.data() + pos, count, &bytes);
        mp3.insert(mp3.end(), data, data + bytes);
    }
    const uint8_t * data = mp3_encoder_flush(enc, &bytes);
    mp3.insert(mp3.end(), data, data + bytes);
    mp3_encoder_free(enc);
    mp3_encoder_free(nullptr);
    EXPECT_EQ(mp3_encoder_new(22050, 2, 128), nullptr);
    ASSERT_GT(mp3.size(), 4u);
    EXPECT_EQ(mp3[3] >> 6, 3);
    int frames = 0, bad = 0, r = 0;
    std::vector<float> pcm = ref_decode(mp3, &frames, &bad, &r);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(frames, (n + 1151) / 1152);
    double sig = 0, err = 0;
    for (int i = 0; i + MP3_CODEC_DELAY < (int) pcm.size() / 2 && i < n; i++) {
        double x = music[i], y = pcm[2 * (size_t) (i + MP3_CODEC_DELAY)];
        sig += x * x;
        err += (x - y) * (x - y);
    }
    EXPECT_GT(10 * log10(sig / err), 15.0);
}
