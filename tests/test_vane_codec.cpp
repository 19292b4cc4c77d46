// vane-codec end to end, and MP3 files written by the audio file helpers.

#include "audio-files.h"
#include "audio-peers.h"
#include "program-run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using CodecRun = ProgramRun;

// The caller quotes the paths inside args. An empty args string starts the program with no
// options, which is how the usage text is obtained below.
CodecRun run_codec(const std::string & dir, const std::string & args) { return run_program("vane-codec", dir, args); }

bool exists(const std::string & path) { return path_exists(path); }

// Bitrate index and sampling-frequency code of a file's first header.
void mp3_header_codes(const std::string & path, int * bitrate_index, int * rate_code) {
    // In an MP3 header the third byte holds the bit rate index in its upper four bits and the
    // sampling-frequency code in the next two. For example 0xB4 gives 0xB4 >> 4 = 11 and (0xB4 >>
    // 2) & 3 = 1.
    std::vector<uint8_t> mp3 = read_bytes(path);
    // A failed ASSERT returns from this helper but not from the calling test, and both outputs
    // then keep their earlier values. It also needs a void function, hence the pointer parameters.
    ASSERT_GE(mp3.size(), 4u);
    // The frame header has to start at byte 0, so a file that begins with an ID3 tag fails here.
    ASSERT_EQ(mp3[0], 0xFF);
    *bitrate_index = mp3[2] >> 4;
    *rate_code = (mp3[2] >> 2) & 3;
}

}  // namespace

TEST(VaneCodec, CommandLineErrors) {
    const std::string dir = audio_scratch_dir("vane-codec-errors");
    const std::string wav = dir + "/in.wav";
    peer_run("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth 1 sine 440 gain -6");
    struct Case {
        const char * name;
        std::string args;
        std::string expect;
    };
    const Case cases[] = {
        { "no arguments", "", "Usage: " },
        { "too few", "-i '" + wav + "' -o", "Usage: " },
        { "option without value", "-i '" + wav + "' -o '" + dir + "/x.mp3' -b", "Usage: " },
        { "unknown option", "-i '" + wav + "' -o '" + dir + "/x.mp3' -q 2", "[MP3-Codec] Unknown option: -q\nmelvanekit " },
        { "unknown format", "-i '" + wav + "' -o '" + dir + "/x.wav' --format flac", "[MP3-Codec] Unknown format: flac\n" },
        { "unknown suffix", "-i '" + wav + "' -o '" + dir + "/x.ogg'",
          "[MP3-Codec] Cannot determine format from output extension\n  use .mp3 for encoding, .wav for decoding\n" },
        { "missing input", "-i '" + dir + "/none.wav' -o '" + dir + "/x.mp3'", "[Audio] Cannot open " + dir + "/none.wav\n" },
        { "bit rate out of range", "-i '" + wav + "' -o '" + dir + "/x.mp3' -b 900", "[MP3] Bitrate 900 kbps cannot be encoded" },
    };
    for (const Case & c : cases) {
        CodecRun r = run_codec(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        // The expected text may stand anywhere in the log, so lines printed before it do not
        // matter.
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << c.name << ": " << r.log;
    }
    // Several cases name x.mp3 as output, the refused bit rate among them, so this also shows that
    // a late refusal leaves no file.
    EXPECT_FALSE(exists(dir + "/x.mp3"));
    EXPECT_FALSE(exists(dir + "/x.ogg"));
    CodecRun usage = run_codec(dir, "");
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(usage.log.rfind("melvanekit ", 0), 0u);
    EXPECT_NE(usage.log.find("  --format <fmt>  WAV format: wav16, wav24, wav32 (default: wav16)\n"), std::string::npos);
}

TEST(VaneCodec, Conversions) {
    const std::string dir = audio_scratch_dir("vane-codec-conversions");
    const std::string wav = dir + "/music.wav", mono = dir + "/mono44.wav", low = dir + "/low22.wav";
    // The two plucked notes differ, one per channel, so this source is real stereo, unlike the
    // mono file below.
    peer_run("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth 2 pluck 220 pluck 330 gain -3");
    peer_run("sox -n -r 44100 -c 1 -b 16 '" + mono + "' synth 1 sine 440 gain -6");
    peer_run("sox -n -r 22050 -c 2 -b 16 '" + low + "' synth 1 sine 440 gain -6");

    // WAV to MP3, upper-case suffix, 192 kbps; --format has no effect.
    const std::string mp3 = dir + "/music.MP3";
    CodecRun r = run_codec(dir, "-i '" + wav + "' -o '" + mp3 + "' -b 192 --format wav32");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[MP3] Wrote " + mp3 + "\n"), std::string::npos);
    int bitrate_index = 0, rate_code = 0;
    mp3_header_codes(mp3, &bitrate_index, &rate_code);
    // In MPEG-1 Layer III index 11 is 192 kbps, and code 1 below is 48000 Hz, the rate of the
    // source.
    EXPECT_EQ(bitrate_index, 11);
    EXPECT_EQ(rate_code, 1);
    // At this log level ffmpeg prints errors alone, and 2>&1 brings them into the compared text.
    // An empty string means that the whole file decoded without complaint.
    EXPECT_EQ(peer_text("ffmpeg -nostdin -v error -f mp3 -i '" + mp3 + "' -f null - 2>&1"), "");

    // MP3 back to a float WAV at the stream's rate.
    const std::string back = dir + "/back.wav";
    r = run_codec(dir, "-i '" + mp3 + "' -o '" + back + "' --format wav32");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("Hz, stereo\n"), std::string::npos);
    EXPECT_EQ(peer_text("soxi -r '" + back + "'"), "48000\n");
    EXPECT_EQ(peer_text("soxi -e '" + back + "'"), "Floating Point PCM\n");

    // A mono 44100 Hz WAV stays 44100 Hz, now stereo with equal channels.
    const std::string stereo = dir + "/stereo44.wav";
    r = run_codec(dir, "-i '" + mono + "' -o '" + stereo + "' --format wav24");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[WAV] Wrote " + stereo + ": 44100 samples, 44100 Hz, stereo\n"), std::string::npos);
    std::vector<float> s = sox_f32(stereo);
    // One second is 44100 interleaved pairs, 88200 floats. The even size keeps s[i + 1] in range
    // in the loop below.
    ASSERT_EQ(s.size(), 2u * 44100);
    for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]);

    // Other rates are encoded at 44100 Hz.
    const std::string low_mp3 = dir + "/low.mp3";
    r = run_codec(dir, "-i '" + low + "' -o '" + low_mp3 + "'");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[Audio-Resample] 22050 Hz -> 44100 Hz (22050 -> 44100 samples)\n"), std::string::npos);
    mp3_header_codes(low_mp3, &bitrate_index, &rate_code);
    // No -b is passed here, so this pins the default: index 9 is 128 kbps. Code 0 below is 44100
    // Hz.
    EXPECT_EQ(bitrate_index, 9);
    EXPECT_EQ(rate_code, 0);
}

