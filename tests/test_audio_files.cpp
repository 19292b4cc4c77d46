/*
 * Exercises the path test, whole-file reader, loader and saver of audio files on real files in a
 * scratch directory, with sox and lame making inputs and sox, ffprobe and mpg123 judging outputs.
 * Loaded and saved audio is planar stereo, the left channel's n samples followed by the right's,
 * while the files and the peers' output are interleaved, so the tests convert indexes between the
 * two. Log text is part of what is tested: stderr is captured around a call and compared with the
 * expected lines. Buffers that come back from the reader and loader are released with free.
 */
#include "audio-files.h"

#include "audio/wav.h"

#include "audio-peers.h"
#include "file-limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// All tests here share this directory and nothing empties it between runs, so each test writes its
// inputs before reading them, under names the other tests do not use.
std::string files_dir() { return audio_scratch_dir("audio-files"); }

} // namespace

TEST(AudioFiles, Mp3ByName) {
    // Only the ending decides, in any case: ".mp3" passes with nothing before the dot, "mp3" fails
    // for want of the dot, and "song.mp3.wav" counts as WAV.
    const struct { const char * path; bool mp3; } cases[] = {
        { "song.mp3", true }, { "SONG.MP3", true }, { "a.Mp3", true }, { ".mp3", true }, { "mp3", false },
        { "song.mp3.wav", false }, { "song.wav", false }, { "song.mp4", false }, { "", false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(audio_path_is_mp3(c.path), c.mp3) << c.path;
    }
}

TEST(AudioFiles, ReadFile) {
    const std::string dir = files_dir();
    // Starts at a non-zero value so that the later check for 0 proves the failing call wrote it.
    uint64_t size = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_read_file((dir + "/missing.wav").c_str(), &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Audio] Cannot open " + dir + "/missing.wav\n");
    EXPECT_EQ(size, 0u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_read_file(dir.c_str(), &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Audio] Cannot open " + dir + ": not a regular file\n");

    write_bytes(dir + "/empty.wav", {});
    // An empty file is a success: callers tell it from a failure by the pointer, since the size is
    // 0 in both cases.
    uint8_t * empty = audio_read_file((dir + "/empty.wav").c_str(), &size);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(size, 0u);
    free(empty);

    write_bytes(dir + "/three.bin", { 1, 2, 3 });
    uint8_t * three = audio_read_file((dir + "/three.bin").c_str(), &size);
    // Fatal on a mismatch, because the next line reads the third byte.
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(three[2], 3);
    free(three);

    // a sparse file of exactly 2 GiB costs no disk and must be refused whole
    std::string big = dir + "/big.wav";
    peer_run("truncate -s 2G '" + big + "'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_read_file(big.c_str(), &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Audio] File too large: " + big + " (2 GiB or more)\n");
    // The previous read left 3 here, so 0 shows that the refusal resets the size.
    EXPECT_EQ(size, 0u);
    remove(big.c_str());
}

TEST(AudioFiles, LoadResamplesTo48k) {
    const std::string dir = files_dir();
    std::string wav44 = dir + "/tone44.wav";
    // The "s" suffix counts samples: 44100 of them at 44100 Hz last one second, which must become
    // exactly 48000 at 48 kHz.
    peer_run("sox -r 44100 -n -c 1 -b 16 '" + wav44 + "' synth 44100s sine 440");
    int n = 0;
    testing::internal::CaptureStderr();
    FreeBuf got(audio_load_file(wav44.c_str(), &n));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(got.p, nullptr) << err;
    EXPECT_EQ(n, 48000);
    EXPECT_NE(err.find("[Audio-Resample] 44100 Hz -> 48000 Hz, 44100 samples...\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Audio-Resample] Done: 44100 -> 48000 samples\n"), std::string::npos) << err;
    EXPECT_EQ(memcmp(got.p, got.p + n, (size_t) n * sizeof(float)), 0);  // mono: both channels alike

    // the name picks the decoder: WAV bytes behind .MP3 fail in the MP3 decoder
    std::string fake = dir + "/tone.MP3";
    peer_run("cp '" + wav44 + "' '" + fake + "'");
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_load_file(fake.c_str(), &n), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Audio] No audio decoded from buffer\n");
    // n still held 48000 from the load above, so a failed load must clear it.
    EXPECT_EQ(n, 0);

    // an MP3 name is decoded as MP3 and brought to 48 kHz as well
    std::string mp3 = dir + "/tone44.Mp3";
    peer_run("lame --quiet -b 128 '" + wav44 + "' '" + mp3 + "'");
    testing::internal::CaptureStderr();
    FreeBuf from_mp3(audio_load_file(mp3.c_str(), &n));
    err = testing::internal::GetCapturedStderr();
    ASSERT_NE(from_mp3.p, nullptr) << err;
    int mp3_n = 0;
    // The MP3 encoder pads the signal, so the decoded length is taken from the log instead of
    // assuming 44100. The expected result rounds down: 46080 samples would give 50155.
    ASSERT_EQ(sscanf(err.c_str(), "[MP3] Read buffer: %d samples, 44100 Hz, 1 ch", &mp3_n), 1) << err;
    EXPECT_EQ(n, (int) (mp3_n * (48000.0 / 44100.0)));

    // a 48 kHz file comes back without resampling
    std::string wav48 = dir + "/tone.mp3.wav";
    peer_run("sox -r 48000 -n -c 2 -b 16 '" + wav48 + "' synth 1000s sine 440");
    testing::internal::CaptureStderr();
    FreeBuf same(audio_load_file(wav48.c_str(), &n));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(err.find("Resample"), std::string::npos) << err;
}

TEST(AudioFiles, SaveWav) {
    const std::string dir = files_dir();
    const int n = 1000;
    std::vector<float> planar(2 * n);
    // 37 and 257 share no factor, so the values run through every step from -128/256 to 128/256
    // and the peak is exactly 0.5.
    for (int i = 0; i < 2 * n; i++) {
        // on a coarse grid, which sox's float reader keeps exactly
        planar[i] = (float) ((i * 37) % 257 - 128) / 256.0f;
    }
    planar[10] = NAN;

    // 32-bit float WAV: written as given, no normalisation
    std::vector<float> x(planar);
    std::string f32 = dir + "/save32.wav";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(audio_save_file(f32.c_str(), x.data(), n, 44100, 0, wav32, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WAV] Wrote " + f32 + ": 1000 samples, 44100 Hz, stereo\n");
    std::vector<float> back = sox_f32(f32);
    ASSERT_EQ(back.size(), 2u * n);
    // Frame i of the left channel lands at 2i and of the right at 2i + 1, so planar[10] is read
    // back at 20, planar[1] at 2 and planar[n + 1] at 3.
    EXPECT_EQ(back[20], 0.0f);  // the NaN
    EXPECT_EQ(back[2], planar[1]);
    EXPECT_EQ(back[3], planar[n + 1]);

    // 16-bit: normalised to full scale first
    x = planar;
    std::string w16 = dir + "/save16.wav";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(audio_save_file(w16.c_str(), x.data(), n, 48000, 0, wav16, 0));
    testing::internal::GetCapturedStderr();
    std::vector<uint8_t> bytes = read_bytes(w16);
    // A 44-byte header, then 1000 frames of two 16-bit samples: 4044 bytes.
    ASSERT_EQ(bytes.size(), 44u + 4 * n);
    int peak = 0;
    for (int i = 0; i < 2 * n; i++) {
        int16_t v;
        memcpy(&v, &bytes[44 + 2 * i], 2);
        peak = std::max(peak, std::abs((int) v));
    }
    EXPECT_EQ(peak, 32767);
    // The save works in the caller's buffer: the NaN is now 0 there, and the peak of 0.5 was
    // brought to 1 by a gain of 2.
    EXPECT_EQ(x[10], 0.0f);
    EXPECT_EQ(x[11], planar[11] * 2);

    // a write cut short (here by a file size limit, as by a full disk) fails
    // with its own line and leaves no partial file behind
    std::string cut = dir + "/cut.wav";
    bool        saved = true;
    std::string cut_err;
    // 1000 bytes is less than the 4044 the file needs, so the write breaks off partway. The
    // results are carried out by reference and checked once the old limit is back, so that failure
    // reports are not cut by it.
    with_file_size_limit(1000, [&] {
        testing::internal::CaptureStderr();
        saved   = audio_save_file(cut.c_str(), x.data(), n, 48000, 0, wav16, 0);
        cut_err = testing::internal::GetCapturedStderr();
    });
    EXPECT_FALSE(saved);
    EXPECT_EQ(cut_err, "[Audio] Write failed: " + cut + "\n");
    struct stat st;
    EXPECT_NE(stat(cut.c_str(), &st), 0);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(audio_save_file((dir + "/no/such/dir.wav").c_str(), x.data(), n, 48000, 0, wav16, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Audio] Cannot open " + dir + "/no/such/dir.wav for writing\n");
}

// MP3 by name in any case, always normalised, 128 kbps for a missing rate;
// the file is one that the peers decode.
TEST(AudioFiles, SaveMp3) {
    const std::string dir = files_dir();
    const int n = 48000;
    const struct { const char * name; int kbps; int want_kbps; } cases[] = {
        { "/save.MP3", 0, 128 }, { "/save-neg.mp3", -5, 128 }, { "/save-192.Mp3", 192, 192 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Filled anew for each case, because the save scales the samples in place.
        std::vector<float> x(2 * n);
        for (int i = 0; i < n; i++) {
            x[i] = (float) (0.25 * sin(2 * M_PI * 440.0 * i / 48000));
            x[n + i] = (float) (0.25 * sin(2 * M_PI * 660.0 * i / 48000));
        }
        std::string path = dir + c.name;
        testing::internal::CaptureStderr();
        bool ok = audio_save_file(path.c_str(), x.data(), n, 48000, c.kbps, wav32, 0);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << err;
        EXPECT_NE(err.find("[MP3] Wrote " + path + "\n"), std::string::npos) << err;
        float peak = 0;
        for (float v : x) {
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_EQ(peak, 1.0f);  // normalised although the format says wav32
        std::string probe = peer_text("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate "
                                      "-of default=nw=1 '" + path + "'");
        EXPECT_EQ(probe, "codec_name=mp3\nsample_rate=48000\nchannels=2\nbit_rate=" +
                         std::to_string(c.want_kbps * 1000) + "\n");
        // mpg123 writes 16-bit stereo, 4 bytes a frame, so at least 192000 bytes are due; encoder
        // padding may add more.
        std::vector<uint8_t> pcm = peer_output("mpg123 -q -s '" + path + "'");
        EXPECT_GE(pcm.size(), 4u * n);
    }
}
