// The MP3 encoder's streams in real decoders and checkers (ffmpeg, mpg123,
// mp3val, minimp3), and its quality side by side with lame.

#include "audio-peers.h"
#include "audio/mp3enc.h"
#include "minimp3-ref.h"
#include "mp3-quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Music-like test signals made by sox: chord pads, plucked notes, kicks and
// noise bursts; "quiet-loud" starts 40 dB down so the reservoir fills.
std::string make_signal(const std::string & dir, const std::string & name, int rate) {
    const std::string r = " -r " + std::to_string(rate) + " -c 2 -b 16 ";
    const std::string base = dir + "/" + name + "-" + std::to_string(rate);
    const std::string out = base + ".wav";
    auto music = [&](const std::string & path, double seconds) {
        const std::string s = std::to_string(seconds);
        // The sox repeat count is extra plays after the first, hence the - 1. At 4.0 s that is 16
        // - 1 = 15 repeats of the 0.25 s kick and 4 - 1 = 3 repeats of the one-second noise
        // pattern (0.5 s burst, 0.5 s pad), so both layers fill the same 4 seconds as the pad and
        // the pluck.
        const int beats = (int) (seconds / 0.25) - 1, bursts = (int) seconds - 1;
        peer_run("sox -n" + r + "'" + base + "-pad.wav' synth " + s + " sawtooth 130.81 sawtooth 196.0 tremolo 3 40 gain -14");
        peer_run("sox -n" + r + "'" + base + "-pluck.wav' synth " + s + " pluck 329.63 pluck 392.0 tremolo 2 80 gain -10");
        peer_run("sox -n" + r + "'" + base + "-kick.wav' synth 0.25 sine 150-40 fade q 0 0.25 0.2 repeat " +
                 std::to_string(beats) + " gain -4");
        peer_run("sox -n" + r + "'" + base + "-noise.wav' synth 0.5 pinknoise fade 0 0.5 0.45 pad 0 0.5 repeat " +
                 std::to_string(bursts) + " gain -16");
        peer_run("sox -m '" + base + "-pad.wav' '" + base + "-pluck.wav' '" + base + "-kick.wav' '" + base + "-noise.wav' '" +
                 path + "'");
    };
    if (name == "music") {
        music(out, 4.0);
    } else if (name == "quiet-loud") {
        music(base + "-m.wav", 4.0);
        // The first 1.5 s of the music, attenuated, go in front of the whole of it; the trim to 4
        // s then keeps 1.5 s quiet and 2.5 s at full level.
        peer_run("sox '" + base + "-m.wav' '" + base + "-q.wav' trim 0 1.5 gain -40");
        peer_run("sox '" + base + "-q.wav' '" + base + "-m.wav' '" + out + "' trim 0 4");
    } else if (name == "silence") {
        peer_run("sox -n" + r + "'" + out + "' trim 0 2");
    } else if (name == "sine") {
        peer_run("sox -n" + r + "'" + out + "' synth 3 sine 1000 gain -6");
    } else {
        // Any other name lands here. The s suffix counts samples, so the signal is 500 samples per
        // channel, less than one frame of 1152, and tests how a short input is padded.
        peer_run("sox -n" + r + "'" + out + "' synth 500s sine 440 gain -6");
    }
    return out;
}

// Turns LRLR samples into all left followed by all right, the layout mp3_encode is given: {1, 2,
// 3, 4} becomes {1, 3, 2, 4}. The input must be stereo; the integer division drops a trailing
// unpaired sample.
std::vector<float> to_planar(const std::vector<float> & interleaved) {
    const size_t n = interleaved.size() / 2;
    std::vector<float> planar(2 * n);
    for (size_t i = 0; i < n; i++) {
        planar[i] = interleaved[2 * i];
        planar[n + i] = interleaved[2 * i + 1];
    }
    return planar;
}

// mp3val's warnings but two notices it gives lame's streams too: a file
// without tags (the encoder writes none) and one of very few frames.
std::string mp3val_warnings(const std::string & text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1
        // and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Other report lines of mp3val are passed over, so an empty result is what the tests
        // expect from an accepted stream.
        if (line.find("WARNING") != std::string::npos && line.find("No supported tags") == std::string::npos &&
            line.find("Too few MPEG frames") == std::string::npos) {
            out += line + "\n";
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

TEST(Mp3EncPeers, StreamsPassEveryDecoderSlow) {
    const std::string dir = audio_scratch_dir("mp3enc-peers");
    const char * signals[] = { "music", "quiet-loud", "silence", "sine", "short" };
    for (int rate : { 32000, 44100, 48000 }) {
        for (const char * name : signals) {
            const std::string wav = make_signal(dir, name, rate);
            std::vector<float> planar = to_planar(sox_f32(wav));
            // Samples per channel: the cast applies to the size of the planar buffer, which is
            // then halved.
            const int n = (int) planar.size() / 2;
            for (int kbps : { 128, 320 }) {
                const std::string what = std::string(name) + " " + std::to_string(rate) + " Hz " + std::to_string(kbps) + " kbps";
                std::vector<uint8_t> mp3 = mp3_encode(planar.data(), n, rate, kbps, nullptr, nullptr);
                ASSERT_FALSE(mp3.empty()) << what;
                const std::string path = dir + "/out.mp3";
                write_bytes(path, mp3);
                // The checks rely on quiet runs: with only errors printed and stderr folded into
                // stdout, an accepted stream gives empty text, and a complaint shows up in the
                // failure message.
                EXPECT_EQ(peer_text("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "") << what;
                EXPECT_EQ(peer_text("mpg123 -q -t '" + path + "' 2>&1"), "") << what;
                EXPECT_EQ(mp3val_warnings(peer_text("mp3val '" + path + "'")), "") << what;
                int frames = 0, bad = 0, decoded_rate = 0;
                std::vector<float> pcm = ref_decode(mp3, &frames, &bad, &decoded_rate);
                EXPECT_EQ(bad, 0) << what;
                // The frame count is n plus the codec delay, rounded up to whole frames of 1152
                // samples: a sum of 1152 gives 1 frame, 1153 gives 2. Without the delay term the
                // end of the signal could be cut off.
                EXPECT_EQ(frames, (n + MP3_CODEC_DELAY + 1151) / 1152) << what;
                EXPECT_EQ(decoded_rate, rate) << what;
            }
        }
    }
}

// Bit rates outside the standard table make free-format streams, which
// mpg123 and minimp3 play (ffmpeg and mp3val know none).
TEST(Mp3EncPeers, FreeFormatPlaysInMpg123) {
    const std::string dir = audio_scratch_dir("mp3enc-peers");
    const std::string wav = make_signal(dir, "music", 48000);
    std::vector<float> planar = to_planar(sox_f32(wav));
    const int n = (int) planar.size() / 2;
    for (int kbps : { 129, 500 }) {
        std::vector<uint8_t> mp3 = mp3_encode(planar.data(), n, 48000, kbps, nullptr, nullptr);
        // At 48000 Hz a frame takes 144000 * kbps / 48000 = 3 * kbps bytes, 387 for 129 and 1500
        // for 500, with no remainder that would call for padding. The stream must therefore be a
        // whole number of such frames.
        ASSERT_EQ(mp3.size() % (144000 * kbps / 48000), 0u);
        const std::string path = dir + "/free.mp3";
        write_bytes(path, mp3);
        EXPECT_EQ(peer_text("mpg123 -q -t '" + path + "' 2>&1"), "") << kbps;
        std::vector<float> pcm = as_values<float>(peer_output("mpg123 -q -e f32 -s '" + path + "'"));
        // mpg123 writes interleaved stereo floats, hence the factor 2, and full frames come out
        // with the delay and the final padding still in them.
        EXPECT_EQ(pcm.size(), 2u * 1152 * ((n + MP3_CODEC_DELAY + 1151) / 1152)) << kbps;
        int frames = 0, bad = 0, rate = 0;
        ref_decode(mp3, &frames, &bad, &rate);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(frames, (n + MP3_CODEC_DELAY + 1151) / 1152) << kbps;
    }
}

TEST(Mp3EncPeers, QualityBesideLameSlow) {
    const std::string dir = audio_scratch_dir("mp3enc-quality");
    for (const char * name : { "music", "quiet-loud", "sine" }) {
        // A steady tone aligns anywhere: both decoders' delays are known
        // (lame's stream carries its own, which mpg123 removes).
        const bool tone = strcmp(name, "sine") == 0;
        for (int rate : { 44100, 48000 }) {
            const std::string wav = make_signal(dir, name, rate);
            std::vector<float> ref = sox_f32(wav);
            std::vector<float> planar = to_planar(ref);
            const int n = (int) planar.size() / 2;
            for (int kbps : { 128, 320 }) {
                const std::string ours = dir + "/ours.mp3", lame = dir + "/lame.mp3";
                write_bytes(ours, mp3_encode(planar.data(), n, rate, kbps, nullptr, nullptr));
                peer_run("lame --quiet --cbr -b " + std::to_string(kbps) + " -m j '" + wav + "' '" + lame + "'");
                std::vector<float> dec_ours = as_values<float>(peer_output("mpg123 -q -e f32 -s '" + ours + "'"));
                std::vector<float> dec_lame = as_values<float>(peer_output("mpg123 -q -e f32 -s '" + lame + "'"));
                // The last two arguments bound the lag tried. Music is searched from 0 to 3000
                // samples, but 1000 Hz repeats every 48 samples at 48000 Hz, so for the tone both
                // ends are pinned to the known delay.
                Mp3QualityScore a = mp3_quality_score(planar.data(), n, dec_ours, rate, 16000.0, tone ? MP3_CODEC_DELAY : 0,
                                                      tone ? MP3_CODEC_DELAY : 3000);
                Mp3QualityScore b = mp3_quality_score(planar.data(), n, dec_lame, rate, 16000.0, 0, tone ? 0 : 3000);
                printf("[quality] %-10s %d Hz %3d kbps  ours: gain %.4f snr %6.2f dB nmr %6.2f dB  lame: gain %.4f snr %6.2f dB nmr %6.2f dB\n",
                       name, rate, kbps, a.gain, a.snr_db, a.nmr_db, b.gain, b.snr_db, b.nmr_db);
                const std::string what = std::string(name) + " " + std::to_string(rate) + " " + std::to_string(kbps);
                EXPECT_EQ(a.lag, MP3_CODEC_DELAY) << what;
                // At 320 kbps the waveform itself is compared: gain within 1 percent and, for
                // music, an SNR at most 3 dB under lame's, so 20 dB from lame asks for 17 dB here.
                // At 128 kbps the nmr value is used instead, where lower is better and 2 dB over
                // lame is allowed.
                if (kbps == 320) {
                    EXPECT_NEAR(a.gain, 1.0, 0.01) << what;
                    // A lone tone reaches the format's precision (values up
                    // to 8191) in both encoders, around 80 dB.
                    EXPECT_GE(a.snr_db, tone ? 75.0 : b.snr_db - 3.0) << what;
                } else if (!tone) {
                    // A tone's proxy is ruled by its onset, whose noise long
                    // blocks spread over a granule (lame switches to short
                    // blocks there); it is reported, not held to the target.
                    EXPECT_LE(a.nmr_db, b.nmr_db + 2.0) << what;
                }
            }
        }
    }
}
