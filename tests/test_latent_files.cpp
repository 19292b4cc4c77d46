/*
 * Checks the half-precision conversions and the three latent file formats: flat floats, NAC8 and
 * NAC4. Frames of 64 floats go through a writer to a temporary file, whose raw bytes are inspected
 * and which is then read back; the reader is also fed byte strings put together by hand, some of
 * them malformed. The tests share one temporary directory, made at the first request for a path.
 */
#include "latent-files.h"

#include "file-limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string tmp_path(const char * name) {
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/melvane-latent-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    return dir + "/" + name;
}

std::string slurp(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put(const std::string & path, const std::string & bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<float> ramp_frames(int n_frames) {
    std::vector<float> x((size_t) n_frames * LATENT_CHANNELS);
    for (size_t i = 0; i < x.size(); i++) x[i] = std::sin(0.37f * (float) i) * (1.0f + (float) (i % 7));
    return x;
}

// The reader hands over a buffer that the caller releases with free. T starts at -1, so a reader
// that never set it would fail the frame check.
std::vector<float> read_back(const std::string & path, int expect_frames) {
    int     T = -1;
    float * p = latent_read_file(path.c_str(), &T);
    EXPECT_NE(p, nullptr) << path;
    if (!p) return {};
    EXPECT_EQ(T, expect_frames);
    std::vector<float> v(p, p + (size_t) T * LATENT_CHANNELS);
    free(p);
    return v;
}

}  // namespace

TEST(LatentFiles, HalfConversionMatchesHardware) {
    // Steps of 1021 give about 4.2 million of the 2^32 patterns; the step is odd, so the low bits
    // vary too. The counter has 64 bits because a 32-bit one could never exceed the limit and the
    // loop would not end.
    for (uint64_t bits = 0; bits <= 0xffffffffull; bits += 0x3fd) {
        uint32_t b = (uint32_t) bits;
        float    v;
        memcpy(&v, &b, 4);
        _Float16 ref = (_Float16) v;
        uint16_t rb;
        memcpy(&rb, &ref, 2);
        uint16_t ours = latent_f32_to_f16(v);
        // NaN payloads may differ from the compiler's conversion: all exponent bits set and a
        // nonzero fraction are enough. Everything else must match bit for bit, including the sign
        // of zero.
        if (std::isnan(v)) {
            EXPECT_EQ(ours & 0x7c00, 0x7c00);
            EXPECT_NE(ours & 0x3ff, 0);
            continue;
        }
        ASSERT_EQ(ours, rb) << std::hex << b;
    }
    for (uint32_t h = 0; h < 0x10000; h++) {
        _Float16 hv;
        uint16_t h16 = (uint16_t) h;
        memcpy(&hv, &h16, 2);
        float ref = (float) hv;
        float ours = latent_f16_to_f32(h16);
        if (std::isnan(ref)) EXPECT_TRUE(std::isnan(ours));
        else ASSERT_EQ(ours, ref) << std::hex << h;
    }
}

TEST(LatentFiles, RoundTripsAndSizes) {
    const int          T = 5;
    std::vector<float> x = ramp_frames(T);

    ASSERT_TRUE(latent_write_vae(tmp_path("a.vae").c_str(), x.data(), T));
    EXPECT_EQ(slurp(tmp_path("a.vae")).size(), 256u * T);
    EXPECT_EQ(read_back(tmp_path("a.vae"), T), x);

    ASSERT_TRUE(latent_write_nac8(tmp_path("a.nac8").c_str(), x.data(), T));
    std::string q8 = slurp(tmp_path("a.nac8"));
    // An 8-byte header of magic and frame count, then for each frame a 2-byte scale and 64
    // single-byte values: 8 + 66 * 5 = 338 bytes. NAC4 packs two values in a byte, so a frame
    // takes 2 + 32 = 34.
    ASSERT_EQ(q8.size(), 8u + 66u * T);
    EXPECT_EQ(q8.substr(0, 4), "NAC8");
    std::vector<float> y8 = read_back(tmp_path("a.nac8"), T);

    ASSERT_TRUE(latent_write_nac4(tmp_path("a.nac4").c_str(), x.data(), T));
    ASSERT_EQ(slurp(tmp_path("a.nac4")).size(), 8u + 34u * T);
    std::vector<float> y4 = read_back(tmp_path("a.nac4"), T);

    for (int fr = 0; fr < T; fr++) {
        // The quantisation step follows the peak of each frame, so the tolerance does too: for a
        // peak of 7, NAC4 has a step of 1 and may be off by 0.507, NAC8 by about 0.035.
        float amax = 0;
        for (int i = 0; i < 64; i++) amax = std::max(amax, std::fabs(x[fr * 64 + i]));
        for (int i = 0; i < 64; i++) {
            // Half a step, plus the half-precision scale's own rounding.
            EXPECT_NEAR(y8[fr * 64 + i], x[fr * 64 + i], amax / 127 * 0.5f + amax * 1e-3f);
            EXPECT_NEAR(y4[fr * 64 + i], x[fr * 64 + i], amax / 7 * 0.5f + amax * 1e-3f);
        }
    }
}

TEST(LatentFiles, QuantisationEdges) {
    std::vector<float> x(2 * 64, 0.0f);  // frame 0 all zeros
    x[64 + 0] = 3.0f;                     // frame 1: amax and -amax
    x[64 + 1] = -3.0f;
    x[64 + 2] = std::nanf("");            // NaN quantises as 0
    x[64 + 3] = 1.5f;
    ASSERT_TRUE(latent_write_nac8(tmp_path("e.nac8").c_str(), x.data(), 2));
    std::string b = slurp(tmp_path("e.nac8"));
    EXPECT_EQ(b[8], 0);
    EXPECT_EQ(b[9], 0);  // scale 0
    for (int i = 0; i < 64; i++) EXPECT_EQ(b[10 + i], 0);
    // Frame 1 starts after the header and one frame, at byte 74, and its first value follows two
    // scale bytes, at f1[2]. With a peak of 3, the sample 1.5 becomes 1.5 / 3 * 127 = 63.5.
    const char * f1 = b.data() + 8 + 66;
    EXPECT_EQ((int8_t) f1[2], 127);
    EXPECT_EQ((int8_t) f1[3], -127);
    EXPECT_EQ((int8_t) f1[4], 0);
    EXPECT_EQ((int8_t) f1[5], 64);  // 63.5 rounds away from zero
    std::vector<float> y = read_back(tmp_path("e.nac8"), 2);
    for (int i = 0; i < 64; i++) EXPECT_EQ(y[i], 0.0f);

    // NAC4 nibbles: 0x9F is -1 (low) and -7 (high); a foreign 8 reads as -8.
    std::string q4("NAC4", 4);
    int32_t     one = 1;
    q4.append((const char *) &one, 4);
    // A scale of 1 makes each decoded value equal its signed nibble, and the low nibble holds the
    // earlier sample. The two bytes and 30 zeros below fill the 32 bytes of one frame.
    uint16_t h = latent_f32_to_f16(1.0f);
    q4.append((const char *) &h, 2);
    q4 += '\x9f';
    q4 += '\x80';
    q4.append(30, '\0');
    put(tmp_path("n.nac4"), q4);
    std::vector<float> z = read_back(tmp_path("n.nac4"), 1);
    EXPECT_EQ(z[0], -1.0f);
    EXPECT_EQ(z[1], -7.0f);
    EXPECT_EQ(z[2], 0.0f);
    EXPECT_EQ(z[3], -8.0f);
}

TEST(LatentFiles, ReaderRejections) {
    auto stderr_of = [](const std::string & path) {
        testing::internal::CaptureStderr();
        int     T = 0;
        float * p = latent_read_file(path.c_str(), &T);
        EXPECT_EQ(p, nullptr) << path;
        free(p);
        return testing::internal::GetCapturedStderr();
    };
    std::string q8("NAC8", 4);
    int32_t     four = 4;
    q8.append((const char *) &four, 4);
    q8.append(256, '\0');  // 264 bytes, 272 expected
    put(tmp_path("short.nac8"), q8);
    EXPECT_EQ(stderr_of(tmp_path("short.nac8")), "[Latent] Q8 size mismatch: expected 272, got 264\n");

    std::string neg("NAC4", 4);
    int32_t     minus = -1;
    neg.append((const char *) &minus, 4);
    neg.append(26, '\0');  // 34 bytes: -1 * 34 + 8 must never match
    put(tmp_path("neg.nac4"), neg);
    EXPECT_EQ(stderr_of(tmp_path("neg.nac4")).rfind("[Latent] Q4 size mismatch: expected ", 0), 0u);

    put(tmp_path("odd.nac8"), std::string(300, 'x'));  // no magic: flat F32
    EXPECT_EQ(stderr_of(tmp_path("odd.nac8")), "[Latent] File size 300 not a multiple of 256 (64 * f32)\n");
    EXPECT_EQ(stderr_of(tmp_path("missing.vae")), "[Latent] Cannot open " + tmp_path("missing.vae") + "\n");

    // An empty file is a valid latent of zero frames: the reader returns a non-null buffer, which
    // keeps it apart from a failure, and sets T to 0.
    put(tmp_path("empty.vae"), "");
    int     T = -1;
    float * p = latent_read_file(tmp_path("empty.vae").c_str(), &T);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(T, 0);
    free(p);

    put(tmp_path("two.vae"), std::string(512, '\0'));
    EXPECT_EQ(read_back(tmp_path("two.vae"), 2).size(), 128u);
}

// Silent failures: the file cannot be created, or a short write (which
// leaves no file that would read back as fewer frames).
TEST(LatentFiles, WriterFailures) {
    std::vector<float> x = ramp_frames(4);
    EXPECT_FALSE(latent_write_vae("/nonexistent-dir/a.vae", x.data(), 1));
    EXPECT_FALSE(latent_write_nac8("/nonexistent-dir/a.nac8", x.data(), 1));
    EXPECT_FALSE(latent_write_nac4("/nonexistent-dir/a.nac4", x.data(), 1));
    // Four frames take 1024, 272 and 144 bytes, so each writer runs into the limit of 100; a
    // single NAC8 frame, 74 bytes with its header, would fit.
    const std::string paths[3] = {tmp_path("cut.vae"), tmp_path("cut.nac8"), tmp_path("cut.nac4")};
    with_file_size_limit(100, [&] {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(latent_write_vae(paths[0].c_str(), x.data(), 4));
        EXPECT_FALSE(latent_write_nac8(paths[1].c_str(), x.data(), 4));
        EXPECT_FALSE(latent_write_nac4(paths[2].c_str(), x.data(), 4));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    });
    for (const std::string & p : paths) EXPECT_EQ(fopen(p.c_str(), "rb"), nullptr) << p;
}
