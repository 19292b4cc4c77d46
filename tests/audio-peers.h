#pragma once

// Helpers of the audio tests: scratch files and the real peers (sox, ffmpeg,
// lame, mpg123) run through the shell.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

// A directory under the build tree for files made at test time.
inline std::string audio_scratch_dir(const char * sub) {
    const char * base = getenv("MELVANE_TEST_DATA");
    std::string dir = std::string(base ? base : "/tmp") + "/" + sub;
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "cannot create " << dir;
    }
    return dir;
}

// A float buffer from malloc, freed at the end of the scope.
struct FreeBuf {
    float * p;
    explicit FreeBuf(float * q) : p(q) {}
    ~FreeBuf() { free(p); }
    FreeBuf(const FreeBuf &) = delete;
    FreeBuf & operator=(const FreeBuf &) = delete;
};

inline std::vector<uint8_t> read_stream(FILE * f) {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Runs a shell command; its standard output is returned, its exit status
// must be 0.
inline std::vector<uint8_t> peer_output(const std::string & cmd) {
    FILE * p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return {};
    }
    std::vector<uint8_t> out = read_stream(p);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

inline void peer_run(const std::string & cmd) {
    EXPECT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

inline std::string peer_text(const std::string & cmd) {
    std::vector<uint8_t> out = peer_output(cmd);
    return std::string(out.begin(), out.end());
}

inline std::vector<uint8_t> read_bytes(const std::string & path) {
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    std::vector<uint8_t> out = read_stream(f);
    fclose(f);
    return out;
}

inline void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

template <typename T>
inline std::vector<T> as_values(const std::vector<uint8_t> & bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) {
        memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    }
    return v;
}

// Interleaved floats of a file as sox decodes them.
inline std::vector<float> sox_f32(const std::string & path) {
    return as_values<float>(peer_output("sox -V1 '" + path + "' -t f32 -"));
}
