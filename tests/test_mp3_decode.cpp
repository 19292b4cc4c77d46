#include "audio/decode.h"
#include "audio/wav.h"

#include "audio-peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// minimp3 does no gapless trimming: LAME's leading Info frame comes out as
// one frame of silence that mpg123 leaves out.
const int INFO_FRAME_SAMPLES = 1152;

std::string mp3_dir() { return audio_scratch_dir("audio-mp3"); }

// A tone WAV made by sox, encoded by lame; returns the MP3 path.
std::string make_mp3(const std::string & name, const std::string & sox_args, const std::string & lame_args) {
    std::string dir = mp3_dir();
    std::string wav = dir + "/" + name + ".wav", mp3 = dir + "/" + name + ".mp3";
    peer_run("sox " + sox_args + " '" + wav + "'" + " synth 1.5 sine 440 sine 1250 gain -3");
    peer_run("lame --quiet " + lame_args + " '" + wav + "' '" + mp3 + "'");
    return mp3;
}

float * decode_quiet(const std::vector<uint8_t> & bytes, int * n, int * rate, std::string * err) {
    testing::internal::CaptureStderr();
    float * out = mp3_decode(bytes.data(), bytes.size(), n, rate);
    *err = testing::internal::GetCapturedStderr();
    return out;
}

} // namespace

TEST(Mp3Decode, AgreesWithMpg123) {
    const struct { const char * name; const char * sox; const char * lame; int rate, channels; } cases[] = {
        { "s44", "-r 44100 -n -c 2 -b 16", "-b 128", 44100, 2 },
        { "m48", "-r 48000 -n -c 1 -b 16", "-b 64", 48000, 1 },
        { "s32", "-r 32000 -n -c 2 -b 16", "-b 96 -m j", 32000, 2 },
        { "mpeg2_22k", "-r 22050 -n -c 2 -b 16", "-b 64", 22050, 2 },
        { "mpeg25_8k", "-r 8000 -n -c 1 -b 16", "-b 16", 8000, 1 },
        // tags in front and at the end: no frame may be lost to them
        { "id3v2", "-r 44100 -n -c 2 -b 16", "-b 128 --id3v2-only --tt Title --ta Someone", 44100, 2 },
        { "id3v1", "-r 44100 -n -c 2 -b 16", "-b 128 --id3v1-only --tt Title --ta Someone", 44100, 2 },
        { "id3v1v2", "-r 48000 -n -c 1 -b 16", "-b 96 --add-id3v2 --tt Title --ta Someone", 48000, 1 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::string mp3 = make_mp3(c.name, c.sox, c.lame);
        std::vector<int16_t> ref = as_values<int16_t>(peer_output("mpg123 -q --no-gapless -s '" + mp3 + "'"));
        std::vector<uint8_t> bytes = read_bytes(mp3);
        int n = 0, rate = 0;
        std::string err;
        FreeBuf got(decode_quiet(bytes, &n, &rate, &err));
        ASSERT_NE(got.p, nullptr) << err;
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(err, "[MP3] Read buffer: " + std::to_string(n) + " samples, " + std::to_string(c.rate) +
                       " Hz, " + std::to_string(c.channels) + " ch\n");
        // the extra leading samples, if any, are the Info frame (half as long in MPEG-2)
        int info = n - (int) (ref.size() / c.channels);
        int frame = c.rate >= 32000 ? INFO_FRAME_SAMPLES : INFO_FRAME_SAMPLES / 2;
        ASSERT_TRUE(info == 0 || info == frame) << info;
        int worst = 0;
        for (int i = 0; i < n; i++) {
            for (int ch = 0; ch < 2; ch++) {
                int ours = (int) lrintf(got.p[(size_t) ch * n + i] * 32768.0f);
                int theirs = i < info ? 0 : ref[(size_t) (i - info) * c.channels + (c.channels > 1 ? ch : 0)];
                worst = std::max(worst, std::abs(ours - theirs));
            }
        }
        EXPECT_LE(worst, 1) << "n=" << n << " info=" << info;
        if (c.channels == 1) {
            EXPECT_EQ(memcmp(got.p, got.p + n, (size_t) n * sizeof(float)), 0);
        }
    }
}

// What precedes or cuts the frames: junk is skipped, a cut file
// gives the frames before the cut, and a buffer without frames is an error.
TEST(Mp3Decode, TagsJunkTruncationAndNothing) {
    std::string mp3 = make_mp3("plain", "-r 44100 -n -c 2 -b 16", "-b 128");
    std::string wav = mp3_dir() + "/plain.wav";
    std::vector<uint8_t> plain = read_bytes(mp3);
    std::vector<uint8_t> junk(777, 0);
    memcpy(junk.data(), "not audio at all", 16);
    junk.insert(junk.end(), plain.begin(), plain.end());

    int n_plain = 0, rate = 0;
    std::string err;
    FreeBuf base(decode_quiet(plain, &n_plain, &rate, &err));
    ASSERT_NE(base.p, nullptr) << err;
    int n = 0;
    FreeBuf skipped(decode_quiet(junk, &n, &rate, &err));
    ASSERT_NE(skipped.p, nullptr) << err;
    ASSERT_EQ(n, n_plain);
    EXPECT_EQ(memcmp(skipped.p, base.p, 2 * (size_t) n * sizeof(float)), 0);

    std::vector<uint8_t> cut(plain.begin(), plain.begin() + plain.size() / 2 + 123);
    int n_cut = 0;
    FreeBuf half(decode_quiet(cut, &n_cut, &rate, &err));
    ASSERT_NE(half.p, nullptr) << err;
    EXPECT_GT(n_cut, n_plain / 3);
    EXPECT_LT(n_cut, n_plain);
    EXPECT_EQ(memcmp(half.p, base.p, (size_t) n_cut * sizeof(float)), 0);

    // no frame with samples: an error, never an empty success
    const std::vector<uint8_t> nothing[] = {
        {},
        std::vector<uint8_t>(4096, 0),
        { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0x63 },  // an ID3 header alone
        read_bytes(wav),
    };
    for (const auto & bytes : nothing) {
        int n = -1;
        rate = -1;
        // exact-size copy so that the sanitizer sees reads past the end
        uint8_t * exact = (uint8_t *) malloc(bytes.size() + 1);
        if (!bytes.empty()) {
            memcpy(exact, bytes.data(), bytes.size());
        }
        testing::internal::CaptureStderr();
        float * got = mp3_decode(exact, bytes.size(), &n, &rate);
        err = testing::internal::GetCapturedStderr();
        free(exact);
        EXPECT_EQ(got, nullptr) << bytes.size();
        free(got);
        EXPECT_EQ(err, "[Audio] No audio decoded from buffer\n");
        EXPECT_EQ(n, 0);
        EXPECT_EQ(rate, 0);
    }
}

TEST(AudioDecode48k, WavAndMp3Uploads) {
    std::string dir = mp3_dir();
    std::string w48 = dir + "/u48.wav", w44 = dir + "/u44.wav";
    peer_run("sox -r 48000 -n -c 2 -b 16 '" + w48 + "' synth 4800s sine 440");
    peer_run("sox -r 44100 -n -c 2 -b 16 '" + w44 + "' synth 44100s sine 440");
    std::vector<uint8_t> frameless48 = wav_encode_pcm16(nullptr, 0, 48000);
    std::vector<uint8_t> frameless44 = wav_encode_pcm16(nullptr, 0, 44100);
    std::string mp3 = make_mp3("upload", "-r 44100 -n -c 2 -b 16", "-b 128");
    int mp3_n = 0, mp3_rate = 0;
    std::string mp3_err;
    free(decode_quiet(read_bytes(mp3), &mp3_n, &mp3_rate, &mp3_err));
    const struct { const char * name; std::vector<uint8_t> bytes; int n; const char * err; } cases[] = {
        { "wav at 48 kHz", read_bytes(w48), 4800, "[WAV] Read buffer: 4800 samples, 48000 Hz, 2 ch, 16 bit\n" },
        { "wav at 44.1 kHz", read_bytes(w44), 48000,
          "[WAV] Read buffer: 44100 samples, 44100 Hz, 2 ch, 16 bit\n"
          "[Audio-Resample] 44100 Hz -> 48000 Hz, 44100 samples...\n"
          "[Audio-Resample] Done: 44100 -> 48000 samples\n" },
        { "RIFF alone", { 'R', 'I', 'F', 'F' }, -1, "[WAV] Not a valid WAV buffer\n" },
        { "no whole frame at 48 kHz", frameless48, 0, "[WAV] Read buffer: 0 samples, 48000 Hz, 2 ch, 16 bit\n" },
        { "no whole frame at 44.1 kHz", frameless44, -1,
          "[WAV] Read buffer: 0 samples, 44100 Hz, 2 ch, 16 bit\n"
          "[Audio-Resample] 44100 Hz -> 48000 Hz, 0 samples...\n"
          "[Audio-Resample] Resample failed\n" },
        { "mp3 at 44.1 kHz", read_bytes(mp3), (int) (mp3_n * (48000.0 / 44100.0)), nullptr },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        int n = -1;
        testing::internal::CaptureStderr();
        FreeBuf got(audio_decode_48k(c.bytes.data(), c.bytes.size(), &n));
        std::string err = testing::internal::GetCapturedStderr();
        if (c.err) {
            EXPECT_EQ(err, c.err);
        }
        if (c.n < 0) {
            EXPECT_EQ(got.p, nullptr);
            EXPECT_EQ(n, 0);
            continue;
        }
        ASSERT_NE(got.p, nullptr) << err;
        EXPECT_EQ(n, c.n) << err;
    }
}

// Frames keep the first frame's layout: a stereo file joined to a mono one
// is stored mono (its left channel), a mono file joined to a stereo one
// feeds both channels; nothing is lost or invented.
TEST(Mp3Decode, ChannelCountChangesMidStream) {
    std::vector<uint8_t> mono = read_bytes(make_mp3("join_mono", "-r 44100 -n -c 1 -b 16", "-b 64"));
    std::vector<uint8_t> stereo = read_bytes(make_mp3("join_stereo", "-r 44100 -n -c 2 -b 16", "-b 128 -m s"));
    int n_mono = 0, n_stereo = 0, rate = 0;
    std::string err;
    FreeBuf a(decode_quiet(mono, &n_mono, &rate, &err));
    FreeBuf b(decode_quiet(stereo, &n_stereo, &rate, &err));
    ASSERT_TRUE(a.p && b.p);
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order ? "stereo then mono" : "mono then stereo");
        const FreeBuf & first = order ? b : a;
        const FreeBuf & second = order ? a : b;
        int n_first = order ? n_stereo : n_mono, n_second = order ? n_mono : n_stereo;
        std::vector<uint8_t> joined = order ? stereo : mono;
        const std::vector<uint8_t> & tail = order ? mono : stereo;
        joined.insert(joined.end(), tail.begin(), tail.end());
        int n = 0;
        FreeBuf got(decode_quiet(joined, &n, &rate, &err));
        ASSERT_NE(got.p, nullptr) << err;
        EXPECT_EQ(err, "[MP3] Read buffer: " + std::to_string(n) + " samples, 44100 Hz, " +
                       std::to_string(order ? 2 : 1) + " ch\n");
        ASSERT_EQ(n, n_first + n_second);
        // the first file comes out as on its own
        EXPECT_EQ(memcmp(got.p, first.p, (size_t) n_first * sizeof(float)), 0);
        EXPECT_EQ(memcmp(got.p + n, first.p + n_first, (size_t) n_first * sizeof(float)), 0);
        // of the second, past the decoder's two start-up frames: the left
        // channel carries on, and the right is the left (stored mono) or the
        // mono file's one channel
        const int skip = 2 * INFO_FRAME_SAMPLES;
        const size_t rest = (size_t) (n_second - skip) * sizeof(float);
        const float * left = got.p + n_first + skip;
        const float * right = got.p + n + n_first + skip;
        EXPECT_EQ(memcmp(left, second.p + skip, rest), 0);
        EXPECT_EQ(memcmp(right, left, rest), 0);
    }
}
