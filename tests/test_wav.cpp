/*
 * Exercises four areas of the audio code: decoding WAV buffers, encoding planar stereo to WAV,
 * parsing output format names and peak normalization. WavPeers and PeersReadOurFiles use sox and
 * ffmpeg tools as independent judges and exchange files with them in peer_dir(), while the other
 * tests work in memory. The reader cases assemble their bytes with riff(), fmt_body(), fmt_ext(),
 * le() and s16(). wav_decode yields interleaved stereo, but the encoders take planar stereo, all
 * left samples before all right ones, so the indexing differs between reader and writer tests.
 * Decoder messages on stderr are captured and, in the table-driven reader tests, compared as well.
 */
#include "audio/audio.h"
#include "audio/wav.h"

#include "audio-peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string peer_dir() { return audio_scratch_dir("audio-wav"); }

// Scans byte by byte from offset 12, just past RIFF, the size and WAVE, instead of hopping from
// chunk to chunk, so an id spelled inside a payload counts too. The bound i + 4 <= size keeps
// memcmp inside the buffer and skips the loop for files under 16 bytes.
bool has_chunk_before_data(const std::vector<uint8_t> & f, const char * id) {
    for (size_t i = 12; i + 4 <= f.size(); i++) {
        if (memcmp(&f[i], "data", 4) == 0) {
            return false;
        }
        if (memcmp(&f[i], id, 4) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Fixtures written by the peers: what we decode must equal what sox decodes,
// bit for bit; the formats we do not take must be refused with their line.
TEST(WavPeers, DecodeEqualsSox) {
    const std::string dir = peer_dir();
    const std::string tone2 = "synth 0.25 sine 440 sine 1234";
    struct Case {
        const char * name;
        std::string make;      // command writing FILE
        int channels;
        const char * must_hold;  // a chunk the fixture must carry before data, or null
        uint16_t tag;            // format tag in the file
        const char * refusal;    // expected message, or null when accepted
    };
    // The s32 row shows how an extensible file is reported: its tag is 0xFFFE, yet the message
    // says format=1, the code found in the subformat. Refused files without the extension report
    // subformat=0.
    const Case cases[] = {
        { "s16", "sox -r 44100 -n -c 2 -b 16 FILE " + tone2, 2, nullptr, 1, nullptr },
        { "s24_ext", "sox -r 48000 -n -c 2 -b 24 FILE " + tone2, 2, "fact", 0xFFFE, nullptr },
        { "f32_fact", "sox -r 48000 -n -c 2 -e float -b 32 FILE " + tone2, 2, "fact", 3, nullptr },
        { "mono", "sox -r 22050 -n -c 1 -b 16 FILE synth 0.25 sine 300", 1, nullptr, 1, nullptr },
        { "six_ch", "sox -r 48000 -n -c 6 -b 16 FILE synth 0.25 sine 100 sine 200 sine 300 sine 400 sine 500 sine 600",
          6, nullptr, 0xFFFE, nullptr },
        { "ff_s24_ext", "ffmpeg -loglevel error -y -f lavfi -i sine=f=440:d=0.25 -ac 2 -c:a pcm_s24le FILE", 2,
          "LIST", 0xFFFE, nullptr },
        { "ff_f32_ext", "sox -r 44100 -n -c 2 -b 16 -t wav - synth 0.25 sine 700 | "
          "ffmpeg -loglevel error -y -i - -c:a pcm_f32le FILE", 2,
          "fact", 0xFFFE, nullptr },
        { "ff_bext_list", "ffmpeg -loglevel error -y -f lavfi -i sine=f=440:d=0.25 -ac 2 -c:a pcm_s16le "
          "-write_bext 1 -metadata title=hello -metadata comment=odd FILE", 2, "bext", 1, nullptr },
        { "f64", "sox -r 48000 -n -c 2 -e float -b 64 FILE " + tone2, 2, nullptr, 3,
          "[WAV] Unsupported: format=3 bits=64 subformat=0\n" },
        { "u8", "sox -r 48000 -n -c 2 -b 8 FILE " + tone2, 2, nullptr, 1,
          "[WAV] Unsupported: format=1 bits=8 subformat=0\n" },
        { "s32", "sox -r 48000 -n -c 2 -e signed -b 32 FILE " + tone2, 2, nullptr, 0xFFFE,
          "[WAV] Unsupported: format=1 bits=32 subformat=1\n" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name + ".wav";
        std::string cmd = c.make;
        // Replaces the first FILE only, so each command must contain it exactly once; without it
        // find() returns npos and replace() throws. The quotes keep a path with spaces together as
        // one shell word.
        cmd.replace(cmd.find("FILE"), 4, "'" + path + "'");
        peer_run(cmd);
        std::vector<uint8_t> file = read_bytes(path);
        // Also makes the fixed offsets 20 and 21 below valid to read.
        ASSERT_GT(file.size(), 44u);
        // Offset 20 is 12 bytes of RIFF header plus 8 of chunk header, so this relies on fmt being
        // the first chunk. The bytes FE FF give 0xFE | 0xFF00 = 0xFFFE, since << binds tighter
        // than |.
        EXPECT_EQ(file[20] | file[21] << 8, c.tag);
        if (c.must_hold) {
            EXPECT_TRUE(has_chunk_before_data(file, c.must_hold)) << c.must_hold;
        }
        int n = -1, rate = -1;
        testing::internal::CaptureStderr();
        FreeBuf got(wav_decode(file.data(), file.size(), &n, &rate));
        std::string err = testing::internal::GetCapturedStderr();
        if (c.refusal) {
            EXPECT_EQ(got.p, nullptr);
            EXPECT_EQ(err, c.refusal);
            // A refused file has no samples, and the checks below read got.p, so they must not
            // run.
            continue;
        }
        ASSERT_NE(got.p, nullptr) << err;
        std::vector<float> ref = sox_f32(path);
        // n counts frames, while sox_f32 returns every channel of the file: six_ch needs 6 * n
        // floats. This must hold before the loop indexes ref.
        ASSERT_EQ(ref.size(), (size_t) n * c.channels);
        // With no frames the loop below would compare nothing and pass. The shortest fixture,
        // mono, has about 5512 frames (0.25 s at 22050 Hz).
        ASSERT_GT(n, 1000);
        int mismatches = 0;
        for (int i = 0; i < n; i++) {
            // The decoder's output is stereo whatever the file holds. With six channels, frame i
            // is checked against ref[6 * i] and ref[6 * i + 1] and the other four channels are
            // ignored; with one channel the offset is 0, so left and right must both equal the
            // single sample.
            float l = ref[(size_t) i * c.channels];
            float r = ref[(size_t) i * c.channels + (c.channels > 1 ? 1 : 0)];
            // memcmp compares bit patterns, so 0 and -0 differ here although == would call them
            // equal.
            mismatches += memcmp(&got.p[2 * i], &l, 4) != 0 || memcmp(&got.p[2 * i + 1], &r, 4) != 0;
        }
        EXPECT_EQ(mismatches, 0);
        std::string rate_text = peer_text("soxi -r '" + path + "'");
        EXPECT_EQ(rate, atoi(rate_text.c_str()));
        // The logged channel count is the one in the file, for example 6, not the 2 of the output.
        EXPECT_NE(err.find("[WAV] Read buffer: " + std::to_string(n) + " samples, " + std::to_string(rate) +
                           " Hz, " + std::to_string(c.channels) + " ch"), std::string::npos) << err;
    }
}

namespace {

// A tiny RIFF file from chunks; a declared size of -1 means the payload's.
struct Chunk {
    const char * id;
    std::vector<uint8_t> body;
    // 64 bits wide so that 0xffffffff is still a positive size, distinct from -1.
    int64_t declared = -1;
};

// Writes a declared size as given even when it contradicts the body, so a case can claim 4000
// bytes and supply 10. Four characters are copied from each id, which is why "fmt " needs its
// trailing space.
std::vector<uint8_t> riff(const std::vector<Chunk> & chunks) {
    std::vector<uint8_t> f = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E' };
    for (const Chunk & c : chunks) {
        uint32_t size = c.declared >= 0 ? (uint32_t) c.declared : (uint32_t) c.body.size();
        f.insert(f.end(), c.id, c.id + 4);
        for (int i = 0; i < 4; i++) {
            f.push_back((uint8_t) (size >> (8 * i)));
        }
        f.insert(f.end(), c.body.begin(), c.body.end());
        // A chunk with a declared size gets no pad, so it ends exactly with its body. An honest
        // 5-byte body takes 8 + 5 + 1 = 14 bytes; a reader that skipped only 13 would look for the
        // next id one byte too early.
        if (c.body.size() % 2 && c.declared < 0) {
            f.push_back(0xEE);  // the pad byte of an odd chunk
        }
    }
    // Counts the bytes really present after the first 8, whatever the chunks declare. The memcpy
    // stores host order, which matches RIFF on a little-endian machine.
    uint32_t riff_size = (uint32_t) f.size() - 8;
    memcpy(&f[4], &riff_size, 4);
    return f;
}

// Each pair is a value and its width in bytes, written low byte first: { 0x800000, 3 } becomes 00
// 00 80. Widths must not exceed 4, or the shift would reach the 32 bits of the value.
std::vector<uint8_t> le(std::initializer_list<std::pair<uint32_t, int>> fields) {
    std::vector<uint8_t> out;
    for (auto [value, bytes] : fields) {
        for (int i = 0; i < bytes; i++) {
            out.push_back((uint8_t) (value >> (8 * i)));
        }
    }
    return out;
}

// Builds the plain 16-byte body. Frame size and byte rate are derived: 2 channels of 24 bits give
// 2 * 24 / 8 = 6 bytes per frame, and at 48000 Hz 288000 bytes per second.
std::vector<uint8_t> fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
    uint32_t align = channels * bits / 8;
    return le({ { tag, 2 }, { channels, 2 }, { rate, 4 }, { rate * align, 4 }, { align, 2 }, { bits, 2 } });
}

// Appends 24 bytes to the plain body, 40 in all: the extension length 22, then 2 + 4 + 2 + 14
// bytes that make up those 22. The real format code sits in subformat, because the tag itself is
// 0xFFFE.
std::vector<uint8_t> fmt_ext(uint32_t channels, uint32_t bits, uint32_t subformat, bool cut_short) {
    std::vector<uint8_t> b = fmt_body(0xFFFE, channels, 48000, bits);
    std::vector<uint8_t> ext = le({ { 22, 2 }, { bits, 2 }, { 3, 4 }, { subformat, 2 } });
    static const uint8_t guid_tail[14] = { 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
    ext.insert(ext.end(), guid_tail, guid_tail + 14);
    b.insert(b.end(), ext.begin(), ext.end());
    if (cut_short) {
        // One byte less than the full 40. The size field then says 39 as well, and riff() adds a
        // pad byte, so the chunk walk stays in step and only the extension is incomplete.
        b.resize(39);
    }
    return b;
}

// Stores the low byte, then the high byte, in two's complement: -200 is 0xFF38 and becomes 38 FF.
std::vector<uint8_t> s16(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back((uint8_t) v);
        out.push_back((uint8_t) (v >> 8));
    }
    return out;
}

} // namespace

// Hand-built files for what the peers never write: odd chunks, lying sizes,
// truncation, misplaced and malformed format chunks.
TEST(WavReader, ChunkWalkCases) {
    // 0x800000 is the lowest 24-bit value, -8388608, and 0xffffff is -1, so sign extension is
    // tested at both ends.
    std::vector<uint8_t> f24 = le({ { 0x800000, 3 }, { 0x7fffff, 3 }, { 0x000001, 3 }, { 0xffffff, 3 } });
    std::vector<uint8_t> f32 = le({ { 0x3fc00000, 4 }, { 0xbf000000, 4 } });  // 1.5, -0.5
    // NaN, -inf, the largest float, -0
    std::vector<uint8_t> f32_odd = le({ { 0x7fc00001, 4 }, { 0xff800000, 4 }, { 0x7f7fffff, 4 }, { 0x80000000, 4 } });
    struct Case {
        const char * name;
        std::vector<uint8_t> file;
        // Empty with a null error means success with zero frames: the decoder must still return a
        // non-null buffer and set n to 0.
        std::vector<float> want;  // interleaved stereo
        const char * error;       // expected message of a failure
    };
    // Only whole frames count. The row claiming 4000 bytes supplies five 16-bit values, 10 bytes,
    // which make two 4-byte frames, and the fifth value is dropped. Five bytes of 24-bit stereo
    // are less than one 6-byte frame and decode to nothing. Order matters too: a data chunk is
    // usable only after a valid fmt, and of two fmt chunks the later one decides, so 7 is read as
    // 16-bit mono.
    const Case cases[] = {
        { "odd chunk and its pad byte",
          riff({ { "fmt ", fmt_body(1, 2, 48000, 16) }, { "junk", { 1, 2, 3, 4, 5 } },
                 { "data", s16({ -32768, 16384 }) } }),
          { -1.0f, 0.5f }, nullptr },
        { "data claims more than present",
          riff({ { "fmt ", fmt_body(1, 2, 48000, 16) }, { "data", s16({ 1, 2, 3, 4, 5 }), 4000 } }),
          { 1 / 32768.f, 2 / 32768.f, 3 / 32768.f, 4 / 32768.f }, nullptr },
        { "data shorter than a frame", riff({ { "fmt ", fmt_body(1, 2, 48000, 24) }, { "data", { 1, 2, 3, 4, 5 } } }),
          {}, nullptr },
        { "24-bit extremes", riff({ { "fmt ", fmt_body(1, 2, 48000, 24) }, { "data", f24 } }),
          { -1.0f, 8388607 / 8388608.f, 1 / 8388608.f, -1 / 8388608.f }, nullptr },
        { "extensible 24-bit PCM", riff({ { "fmt ", fmt_ext(2, 24, 1, false) }, { "data", f24 } }),
          { -1.0f, 8388607 / 8388608.f, 1 / 8388608.f, -1 / 8388608.f }, nullptr },
        { "extensible float", riff({ { "fmt ", fmt_ext(2, 32, 3, false) }, { "data", f32 } }), { 1.5f, -0.5f },
          nullptr },
        { "non-finite floats read as 0", riff({ { "fmt ", fmt_body(3, 2, 48000, 32) }, { "data", f32_odd } }),
          { 0.0f, 0.0f, 3.4028235e38f, -0.0f }, nullptr },
        { "extensible fmt cut short", riff({ { "fmt ", fmt_ext(2, 24, 1, true) }, { "data", f24 } }), {},
          "[WAV] Unsupported: format=65534 bits=24 subformat=0\n" },
        { "mono feeds both", riff({ { "fmt ", fmt_body(1, 1, 8000, 16) }, { "data", s16({ 100, -200 }) } }),
          { 100 / 32768.f, 100 / 32768.f, -200 / 32768.f, -200 / 32768.f }, nullptr },
        { "later fmt wins", riff({ { "fmt ", fmt_body(3, 2, 8000, 32) }, { "fmt ", fmt_body(1, 1, 8000, 16) },
                                   { "data", s16({ 7 }) } }),
          { 7 / 32768.f, 7 / 32768.f }, nullptr },
        { "short fmt is skipped", riff({ { "fmt ", { 1, 0, 2, 0 } }, { "data", s16({ 1, 2 }) } }), {},
          "[WAV] No audio data in buffer\n" },
        { "data before fmt", riff({ { "data", s16({ 1, 2 }) }, { "fmt ", fmt_body(1, 2, 48000, 16) } }), {},
          "[WAV] No audio data in buffer\n" },
        { "chunk size near 4 GiB", riff({ { "fmt ", fmt_body(1, 2, 48000, 16) }, { "LIST", { 1, 2, 3 }, 0xffffffff },
                                          }),
          {}, "[WAV] No audio data in buffer\n" },
        { "fmt size cut by the buffer", riff({ { "fmt ", { 1, 0, 2, 0, 0x80 }, 0xfffffff0 } }), {},
          "[WAV] No audio data in buffer\n" },
        { "not RIFF", { 'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0 }, {}, "[WAV] Not a valid WAV buffer\n" },
        { "not WAVE", { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 0 }, {}, "[WAV] Not a valid WAV buffer\n" },
        { "eleven bytes", { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V' }, {}, "[WAV] Not a valid WAV buffer\n" },
        { "header only", { 'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E' }, {}, "[WAV] No audio data in buffer\n" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // an exact-size heap copy lets the sanitizer see any read past the end
        uint8_t * exact = (uint8_t *) malloc(c.file.size());
        memcpy(exact, c.file.data(), c.file.size());
        int n = -1, rate = -1;
        testing::internal::CaptureStderr();
        FreeBuf got(wav_decode(exact, c.file.size(), &n, &rate));
        std::string err = testing::internal::GetCapturedStderr();
        // Released before the results are looked at, so the decoded buffer must not point into its
        // input, and a failing ASSERT below cannot leak the copy.
        free(exact);
        if (c.error) {
            EXPECT_EQ(got.p, nullptr);
            EXPECT_EQ(err, c.error);
            continue;
        }
        ASSERT_NE(got.p, nullptr) << err;
        ASSERT_EQ((size_t) n * 2, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(got.p[i], c.want[i]) << i;
        }
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(err.rfind("[WAV] Read buffer: " + std::to_string(n) + " samples, ", 0), 0u) << err;
    }
}

// With n = 3 the planar buffer holds left in slots 0 to 2 and right in 3 to 5. Interleaving it
// again must put frame i at 2 * i and 2 * i + 1.
TEST(WavReader, PlanarMatchesInterleaved) {
    std::vector<uint8_t> file = riff({ { "fmt ", fmt_body(1, 2, 44100, 16) }, { "data", s16({ 1, -1, 2, -2, 3, -3 }) } });
    int n = 0, rate = 0;
    testing::internal::CaptureStderr();
    FreeBuf planar(wav_decode_planar(file.data(), file.size(), &n, &rate));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(planar.p, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(rate, 44100);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(planar.p[i], (i + 1) / 32768.f);
        EXPECT_EQ(planar.p[3 + i], -(i + 1) / 32768.f);
    }
    FreeBuf inter(audio_interleave(planar.p, n));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(inter.p[2 * i], planar.p[i]);
        EXPECT_EQ(inter.p[2 * i + 1], planar.p[3 + i]);
    }
}

// Sample encoding of the three writers, including the values that must not
// reach a float-to-int conversion.
TEST(WavWriter, SampleEncoding) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float in[] = { -1.0f, 1.0f, 1.5f, -7.0f, nan, inf, -inf, -0.5f, 0.25f, 1e-9f };
    const int n_in = sizeof(in) / sizeof(in[0]);
    // Integer samples are clamped to [-1, 1], scaled by 32767 and truncated toward zero: -0.5
    // gives -16383.5, stored as -16383, and 0.25 gives 8191.75, stored as 8191. NaN and both
    // infinities become 0.
    const int32_t want16[] = { -32767, 32767, 32767, -32767, 0, 0, 0, -16383, 8191, 0 };
    const int32_t want24[] = { -8388607, 8388607, 8388607, -8388607, 0, 0, 0, -4194303, 2097151, 0 };
    // The float writer zeroes non-finite values as well but does not clamp, so 1.5 and -7 survive.
    const float want32[] = { -1.0f, 1.0f, 1.5f, -7.0f, 0, 0, 0, -0.5f, 0.25f, 1e-9f };
    // left carries the values, right their negation
    std::vector<float> planar(2 * n_in);
    for (int i = 0; i < n_in; i++) {
        planar[i] = in[i];
        // Clamping and truncation toward zero are symmetric, so the right channel must decode to
        // exactly the negated expectation. Rounding down instead would break this for -0.5.
        planar[n_in + i] = -in[i];
    }
    std::vector<uint8_t> w16 = wav_encode_pcm16(planar.data(), n_in, 48000);
    std::vector<uint8_t> w24 = wav_encode_pcm24(planar.data(), n_in, 48000);
    std::vector<uint8_t> w32 = wav_encode_f32(planar.data(), n_in, 48000);
    // 44 header bytes plus two channels of 2, 3 or 4 bytes per frame.
    ASSERT_EQ(w16.size(), 44u + 4 * n_in);
    ASSERT_EQ(w24.size(), 44u + 6 * n_in);
    ASSERT_EQ(w32.size(), 44u + 8 * n_in);
    for (int i = 0; i < n_in; i++) {
        SCOPED_TRACE(i);
        int16_t l16, r16;
        memcpy(&l16, &w16[44 + 4 * i], 2);
        memcpy(&r16, &w16[46 + 4 * i], 2);
        EXPECT_EQ(l16, want16[i]);
        EXPECT_EQ(r16, -want16[i]);
        // Places the three bytes in the top of a 32-bit word, then shifts right by 8 to spread the
        // sign. The bytes 01 00 80 form 0x80000100 and end as 0xFF800001, which is -8388607.
        auto s24 = [&](size_t at) { return (int32_t) ((uint32_t) w24[at] << 8 | (uint32_t) w24[at + 1] << 16 | (uint32_t) w24[at + 2] << 24) >> 8; };
        EXPECT_EQ(s24(44 + 6 * i), want24[i]);
        EXPECT_EQ(s24(47 + 6 * i), -want24[i]);
        float l32, r32;
        memcpy(&l32, &w32[44 + 8 * i], 4);
        memcpy(&r32, &w32[48 + 8 * i], 4);
        EXPECT_EQ(l32, want32[i]);
        EXPECT_EQ(r32, -want32[i]);
    }
}

TEST(WavWriter, CanonicalHeader) {
    float planar[6] = { 0, 0, 0, 0, 0, 0 };
    std::vector<uint8_t> w = wav_encode_pcm24(planar, 3, 44100);
    // Three frames of 6 bytes give 18 data bytes, and the RIFF size is 36 + 18 = 54. The rate
    // 44100 is 0xAC44 and the byte rate 44100 * 6 = 264600 is 0x040998, both stored low byte
    // first.
    const uint8_t want[44] = {
        'R', 'I', 'F', 'F', 36 + 18, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0, 2, 0, 0x44, 0xac, 0, 0, 0x98, 0x09, 0x04, 0, 6, 0, 24, 0, 'd', 'a', 't', 'a', 18, 0, 0, 0,
    };
    ASSERT_EQ(w.size(), 44u + 18);
    EXPECT_EQ(memcmp(w.data(), want, 44), 0);
    // Zero frames still produce a complete header. Offsets 20 and 34 hold the format tag and the
    // bits per sample.
    std::vector<uint8_t> f = wav_encode(planar, 0, 48000, wav32);
    ASSERT_EQ(f.size(), 44u);
    EXPECT_EQ(f[20], 3);
    EXPECT_EQ(f[34], 32);
}

// Our files as the peers read them: sox and ffmpeg decode the values we
// wrote, ffprobe sees the format, rate, channels and length.
TEST(WavWriter, PeersReadOurFiles) {
    const std::string dir = peer_dir();
    // The ffprobe text further down repeats both numbers as literals, so they must be changed
    // together.
    const int n = 4801, rate = 44100;
    std::vector<float> planar(2 * n);
    for (int i = 0; i < n; i++) {
        // multiples of 2^-23 inside [-1, 1): exact in every format sox reads back
        planar[i] = (float) (((i * 7919) % 16777216) - 8388608) / 8388608.0f;
        // The numerator runs from -1000 to 999, and dividing by 1024, a power of two, is exact and
        // keeps the value inside (-1, 1).
        planar[n + i] = (float) ((i * 104729) % 2000 - 1000) / 1024.0f;
    }
    struct Case {
        const char * name;
        WavFormat format;
        const char * codec;
        int bits;
        // Largest integer sample of the format; 0 marks float, where values are stored unscaled.
        double scale;
    };
    const Case cases[] = {
        { "w16", wav16, "pcm_s16le", 16, 32767.0 },
        { "w24", wav24, "pcm_s24le", 24, 8388607.0 },
        { "w32", wav32, "pcm_f32le", 32, 0.0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> clipped(planar);
        for (float & v : clipped) {
            v = v > 1 ? 1 : (v < -1 ? -1 : v);
        }
        std::string path = dir + "/" + c.name + ".wav";
        // The integer writers clamp by themselves and the float writer does not, so w32 is given
        // the clipped copy that the expectation is computed from.
        std::vector<uint8_t> bytes = wav_encode(c.format == wav32 ? clipped.data() : planar.data(), n, rate, c.format);
        write_bytes(path, bytes);
        std::vector<float> ref = sox_f32(path);
        ASSERT_EQ(ref.size(), 2u * n);
        int mismatches = 0;
        for (int i = 0; i < n; i++) {
            for (int ch = 0; ch < 2; ch++) {
                float x = clipped[ch * n + i];
                // Writing multiplies by scale and truncates, while reading divides by scale + 1,
                // so full scale does not come back as 1. For 16 bits, 0.5 becomes 16383 and reads
                // back as 16383 / 32768, just under 0.5.
                float want = c.scale == 0.0 ? x : (float) ((int32_t) (x * (float) c.scale) / (c.scale + 1.0));
                mismatches += ref[2 * i + ch] != want;
            }
        }
        EXPECT_EQ(mismatches, 0);
        // ffmpeg decodes the same values
        std::vector<float> ff = as_values<float>(peer_output("ffmpeg -v error -i '" + path + "' -f f32le -"));
        ASSERT_EQ(ff.size(), ref.size());
        EXPECT_EQ(memcmp(ff.data(), ref.data(), ref.size() * sizeof(float)), 0);
        std::string probe = peer_text("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
                                      "bits_per_sample,duration_ts -of default=nw=1 '" + path + "'");
        // The whole text is compared, so field order and the final newline matter. duration_ts
        // equals the number of frames.
        EXPECT_EQ(probe, std::string("codec_name=") + c.codec + "\nsample_rate=44100\nchannels=2\nbits_per_sample=" +
                         std::to_string(c.bits) + "\nduration_ts=4801\n");
        // and our own reader gives back what we wrote
        int back_n = 0, back_rate = 0;
        testing::internal::CaptureStderr();
        FreeBuf back(wav_decode(bytes.data(), bytes.size(), &back_n, &back_rate));
        testing::internal::GetCapturedStderr();
        // Must hold before the memcmp, which reads 2 * n floats from back.p.
        ASSERT_EQ(back_n, n);
        EXPECT_EQ(memcmp(back.p, ref.data(), ref.size() * sizeof(float)), 0);
    }
}

TEST(AudioFormat, ParseOutputFormat) {
    struct Case {
        const char * text;
        bool ok;
        bool is_mp3;
        WavFormat format;
    };
    // Names match exactly, with case and trailing spaces significant. A null text selects mp3,
    // whereas an empty one is refused.
    const Case cases[] = {
        { nullptr, true, true, wav24 }, { "mp3", true, true, wav24 },   { "wav16", true, false, wav16 },
        { "wav24", true, false, wav24 }, { "wav32", true, false, wav32 }, { "", false, false, wav24 },
        { "WAV16", false, false, wav24 }, { "mp3 ", false, false, wav24 }, { "wav", false, false, wav24 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // sentinels show what is left unwritten
        bool is_mp3 = !c.is_mp3;
        // The mp3 and refused rows expect wav24 because the parser must leave this starting value
        // alone. is_mp3 starts as the opposite of the expectation, so an accepted row passes only
        // if the parser writes it.
        WavFormat format = wav24;
        EXPECT_EQ(audio_parse_output_format(c.text, &is_mp3, &format), c.ok);
        EXPECT_EQ(format, c.format);
        if (c.ok) {
            EXPECT_EQ(is_mp3, c.is_mp3);
        } else {
            EXPECT_EQ(is_mp3, !c.is_mp3);
        }
    }
}

TEST(AudioNormalize, QuantileReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 10001 values 0 .. 1 in steps of 1e-4: the reference index is
    // floor((1 - p / 1e6) * 10000)
    std::vector<float> ramp(10001);
    for (int i = 0; i <= 10000; i++) {
        // Signs alternate, so the reference is right only if it is taken from magnitudes.
        ramp[i] = (i % 2 ? -1.0f : 1.0f) * (float) (i / 10000.0);
    }
    struct Case {
        const char * name;
        std::vector<float> in;
        // Parts per million of the samples allowed above the reference, limited to 0 .. 999. For
        // the ramp, 999 gives (1 - 0.000999) * 10000 = 9990.01, so index 9990 and reference 0.999.
        int peak_clip;
        float ref;  // expected reference, 0 for unchanged
    };
    const Case cases[] = {
        { "silence stays", std::vector<float>(64, 0.0f), 10, 0 },
        { "below 1e-6 stays", { 5e-7f, -5e-7f }, 0, 0 },
        { "half scale doubles", { 0.5f, -0.25f, 0.125f }, 0, 0.5f },
        { "peak_clip 0", ramp, 0, 1.0f },
        { "peak_clip 999", ramp, 999, 0.999f },
        { "peak_clip -5 acts as 0", ramp, -5, 1.0f },
        { "peak_clip 5000 acts as 999", ramp, 5000, 0.999f },
        { "non-finite zeroed first", { 0.5f, nan, inf, -inf, -0.25f }, 0, 0.5f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(c.in);
        audio_peak_normalize(x.data(), (int64_t) x.size(), c.peak_clip);
        for (size_t i = 0; i < x.size(); i++) {
            float v = std::isfinite(c.in[i]) ? c.in[i] : 0.0f;
            // The comparison is exact, so the expectation multiplies by the reciprocal instead of
            // dividing, which could round differently. Values above the reference end at 1 or -1.
            float want = c.ref == 0 ? v : std::min(1.0f, std::max(-1.0f, v * (1.0f / c.ref)));
            ASSERT_EQ(x[i], want) << i;
        }
    }
    audio_peak_normalize(nullptr, 0, 10);  // count 0 touches nothing
}

// The selection against a full sort, over shapes that stress it: one value
// everywhere, heavy ties, denormals, loud outliers, tiny and odd counts.
TEST(AudioNormalize, SelectionMatchesSort) {
    // A fixed seed repeats the same sequence on each run with a given standard library.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    auto shape = [&](int kind, size_t i) -> float {
        switch (kind) {
            case 0: return uni(rng);
            case 1: return 0.3f;
            // The cast truncates, leaving seven values from -0.375 to 0.375 in steps of 0.125.
            case 2: return (float) ((int) (uni(rng) * 4)) / 8.0f;
            // Magnitudes up to 1e-39 lie below the smallest normal float, and below the 1e-6
            // limit, so this shape must come back unchanged.
            case 3: return uni(rng) * 1e-39f;
            // Index 0 is a multiple of 997, so the small counts contain one outlier that can reach
            // 40 times full scale.
            default: return i % 997 == 0 ? 40.0f * uni(rng) : 0.01f * uni(rng);
        }
    };
    for (int kind = 0; kind < 5; kind++) {
        for (size_t count : { (size_t) 1, (size_t) 2, (size_t) 7, (size_t) 1000, (size_t) 100003 }) {
            for (int p : { 0, 10, 999 }) {
                SCOPED_TRACE(testing::Message() << "shape " << kind << " count " << count << " peak_clip " << p);
                std::vector<float> x(count);
                for (size_t i = 0; i < count; i++) {
                    x[i] = shape(kind, i);
                }
                std::vector<float> mag(count);
                for (size_t i = 0; i < count; i++) {
                    mag[i] = std::fabs(x[i]);
                }
                std::sort(mag.begin(), mag.end());
                // The rank is truncated, not rounded. For 1000 samples, peak_clip 0 picks index
                // 999, the largest, while 10 gives 998.99 and picks 998. A count of 1 yields index
                // 0 for each peak_clip.
                float ref = mag[(size_t) ((1.0 - p / 1000000.0) * (double) (count - 1))];
                // Normalization works in place, so it gets a copy and x stays available for the
                // expectation.
                std::vector<float> y(x);
                audio_peak_normalize(y.data(), (int64_t) count, p);
                for (size_t i = 0; i < count; i++) {
                    float want = ref < 1e-6f ? x[i] : std::min(1.0f, std::max(-1.0f, x[i] * (1.0f / ref)));
                    ASSERT_EQ(y[i], want) << i;
                }
            }
        }
    }
}
