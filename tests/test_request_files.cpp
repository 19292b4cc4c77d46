/*
 * Checks requests at the file level: reading and writing a JSON file, and printing a request as
 * log lines. The messages on stderr are compared with their paths filled in, and after a failed
 * write the disk is examined to see what was kept or removed. The files live in one temporary
 * directory shared by the tests, so a file name used twice means the same file.
 */
#include "request-files.h"

#include "file-limit.h"
#include "special-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string tmp_dir() {
    // Made on the first call and then reused for the rest of the process. mkdtemp writes the final
    // name over the X letters, so the template must be a writable array.
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/melvane-reqfiles-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    return dir;
}

std::string write_tmp(const char * name, const std::string & bytes) {
    std::string path = tmp_dir() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Captures what a call prints on stderr.
template <typename F> std::string stderr_of(F fn) {
    // Only one capture of stderr can be active at a time, so calls to this helper must not be
    // nested.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

std::string print_of(const Request & r) {
    char * buf = nullptr;
    size_t len = 0;
    FILE * f   = open_memstream(&buf, &len);
    request_print(r, f);
    // buf and len are sure to hold the final text only after the stream is flushed or closed, so
    // this comes before the string is built. The buffer then belongs to the caller and is freed
    // below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace

TEST(RequestFiles, ReadFailuresAndMessages) {
    // The cases show two stages of failure. A missing or empty file is rejected before parsing, so
    // the request keeps its caption. Once there is text to parse, the request is reset first, and
    // a bad text leaves the defaults.
    struct {
        const char * name;
        const char * bytes;  // null: the file does not exist
        const char * message;
        bool         untouched;
    } cases[] = {
        { "missing.json", nullptr, "[Request] ERROR: cannot read %s\n", true },
        { "empty.json", "", "[Request] ERROR: cannot read %s\n", true },
        { "array.json", "[{}]", "[Request] ERROR: malformed JSON in %s\n", false },
        { "number.json", "42", "[Request] ERROR: malformed JSON in %s\n", false },
        { "broken.json", "{\"caption\": ", "[Request] ERROR: malformed JSON in %s\n", false },
        { "infinite.json", "{\"lm_temperature\": 1e39}", "[Request] ERROR: lm_temperature 1e+39 is beyond the single-precision range in %s\n", false },
    };
    for (auto & c : cases) {
        std::string path = c.bytes ? write_tmp(c.name, c.bytes) : tmp_dir() + "/" + c.name;
        Request     r;
        r.caption = "held";
        char expect[512];
        // The message from the table is the format string; its single %s receives the path.
        snprintf(expect, sizeof expect, c.message, path.c_str());
        EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(request_read_file(r, path.c_str())); }), expect) << c.name;
        EXPECT_EQ(r.caption, c.untouched ? "held" : "") << c.name;
    }
    // A directory cannot be read as a request either.
    Request r;
    EXPECT_FALSE(request_read_file(r, tmp_dir().c_str()));
}

TEST(RequestFiles, ReadEmptyObjectGivesDefaults) {
    std::string path = write_tmp("empty-object.json", "{}");
    Request     r;
    // Absent keys do not keep what the request held: the 77 must give way to the default 0.
    r.bpm = 77;
    EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(request_read_file(r, path.c_str())); }),
              "[Request] Parsed " + path + "\n");
    EXPECT_EQ(r.bpm, 0);
    EXPECT_EQ(r.task_type, "text2music");
}

TEST(RequestFiles, WriteSparseWithNewlineAndReadBack) {
    std::string path = tmp_dir() + "/out.json";
    Request     r;
    EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(request_write_file(r, path.c_str())); }),
              "[Request] Wrote " + path + "\n");
    // The file holds the sparse JSON text plus one final newline.
    EXPECT_EQ(slurp(path),
              "{\n  \"caption\": \"\",\n  \"seed\": -1,\n  \"solver\": \"euler\",\n  \"lm_mode\": \"generate\",\n"
              "  \"output_format\": \"mp3\",\n  \"task_type\": \"text2music\"\n}\n");

    r.caption     = "warm analog synths";
    r.bpm         = 128;
    r.duration    = 42.5f;
    r.audio_codes = "5,6,7";
    r.lm_top_p    = 0.95f;
    ASSERT_TRUE(request_write_file(r, path.c_str()));
    Request back;
    ASSERT_TRUE(request_read_file(back, path.c_str()));
    EXPECT_EQ(request_to_json(back, false), request_to_json(r, false));
}

TEST(RequestFiles, WriteFailuresLeaveNoFile) {
    Request r;
    // The missing parent directory is not created; the write simply fails.
    std::string dir_path = tmp_dir() + "/no-such-dir/out.json";
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(request_write_file(r, dir_path.c_str())); }),
              "[Request] ERROR: cannot write " + dir_path + "\n");

    // A request that JSON cannot carry is refused before the file is touched.
    std::string path = write_tmp("keep.json", "previous contents");
    // Dividing by zero gives infinity here, which JSON cannot hold.
    r.duration       = 1.0f / 0.0f;
    std::string err  = stderr_of([&] { EXPECT_FALSE(request_write_file(r, path.c_str())); });
    EXPECT_EQ(err.rfind("[Request] ERROR: ", 0), 0u) << err;
    // The old contents prove that the text is built before the file is opened for writing, which
    // would have emptied it.
    EXPECT_EQ(slurp(path), "previous contents");

    // A short write removes the partial file.
    const std::string cut = tmp_dir() + "/cut.json";
    // The caption alone is 4000 bytes, so the text cannot fit within 1024 and the write fails on a
    // file that it has just created.
    with_file_size_limit(1024, [&] {
        Request ok;
        ok.caption = std::string(4000, 'a');
        EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(request_write_file(ok, cut.c_str())); }),
                  "[Request] ERROR: cannot write " + cut + "\n");
    });
    EXPECT_NE(access(cut.c_str(), F_OK), 0);

    // A device fails the write but stays; so does a file that was there before.
    const std::string device = tmp_dir() + "/device.json";
    ASSERT_TRUE(make_full_device(device));
    Request ok;
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(request_write_file(ok, device.c_str())); }),
              "[Request] ERROR: cannot write " + device + "\n");
    // Removing the target after each failed write would delete the device node here, so the
    // clean-up must tell apart what it created.
    EXPECT_TRUE(is_full_device(device));
    with_file_size_limit(1024, [&] {
        ok.caption = std::string(4000, 'a');
        stderr_of([&] { EXPECT_FALSE(request_write_file(ok, path.c_str())); });
    });
    // keep.json existed before the call, so it must remain. Only its existence is checked, not its
    // contents.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST(RequestFiles, PrintLines) {
    Request r;
    // The exact comparison also shows which lines are absent by default, such as cover, repaint,
    // track and adapter.
    EXPECT_EQ(print_of(r),
              "[Request] seed=-1 lm_batch=1 synth_batch=1\n"
              "[Request] caption: \n"
              "[Request] lyrics: 0 bytes\n"
              "[Request] bpm=0 dur=0 key= ts= lang=\n"
              "[Request] lm: temp=0.85 cfg=2.0 top_p=0.90 top_k=0\n"
              "[Request] dit: steps=0 guidance=0.0 shift=0.0\n"
              "[Request] task_type: text2music\n"
              "[Request] solver: euler (stork_substeps=10)\n"
              "[Request] lm_mode: generate\n"
              "[Request] output_format: mp3\n"
              "[Request] audio_codes: (none)\n");

    // Sixty characters are printed whole; the 61st is replaced by "...", so a caption never looks
    // complete when it was cut.
    r.caption = std::string(60, 'a');
    EXPECT_NE(print_of(r).find("caption: " + std::string(60, 'a') + "\n"), std::string::npos);
    r.caption = std::string(61, 'b');
    EXPECT_NE(print_of(r).find("caption: " + std::string(60, 'b') + "...\n"), std::string::npos);

    r.output_format = "wav16";
    r.mp3_bitrate   = 320;
    // The bitrate is set but has no meaning for wav16, so its line appears only after the format
    // returns to mp3.
    EXPECT_EQ(print_of(r).find("mp3_bitrate"), std::string::npos);
    r.output_format = "mp3";
    EXPECT_NE(print_of(r).find("[Request] mp3_bitrate: 320 kbps\n"), std::string::npos);

    // Each optional line is triggered by a field moved off its default. For repaint an end of 0.0
    // is enough, since the default is -1.0, and a peak_clip of 0 is printed too, so zero does not
    // mean unset there.
    Request o;
    o.dcw_scaler           = 0.5f;
    o.audio_cover_strength = 0.5f;
    o.repainting_end       = 0.0f;
    o.latent_rescale       = 2.0f;
    o.custom_timesteps     = "1,0.5";
    o.track                = "drums";
    o.peak_clip            = 0;
    o.synth_model          = "d";
    o.lm_model             = "l";
    o.adapter              = "a";
    o.vae                  = "v";
    o.audio_codes          = "1";
    std::string text       = print_of(o);
    for (const char * line : { "[Request] dit: dcw_mode=low scaler=0.500 high_scaler=0.000\n",
                               "[Request] cover: strength=0.50 noise_strength=0.00\n",
                               "[Request] repaint: start=0.0 end=0.0\n",
                               "[Request] latent post: shift=0.000 rescale=2.000\n",
                               "[Request] custom_timesteps: 1,0.5\n", "[Request] track: drums\n",
                               "[Request] peak_clip: 0\n", "[Request] synth_model: d\n", "[Request] lm_model: l\n",
                               "[Request] adapter: a (scale=1.00)\n", "[Request] vae: v\n",
                               "[Request] audio_codes: (present)\n" }) {
        // The lines are searched one at a time, so their order is not checked. For audio_codes
        // only "(present)" is printed, not the codes.
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}
