/*
 * Drives the dump functions through real files and captured stderr. A test points a DumpDir at its
 * own directory, calls debug_dump_tensor, then compares the log text and the bytes on disk with
 * values built by hand. The expected bytes come from a separate encoder in this file, so the
 * layout is checked without calling the writer's own code. The directories may outlive a run, so
 * tests that expect a file to be absent delete any leftover first.
 */
#include "dump.h"
#include "file-limit.h"
#include "special-files.h"
#include "testmodel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A file that can't be opened gives an empty vector, which can't pass for a dump because even a
// scalar's header takes 4 bytes.
static std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> out;
    FILE * fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return out;
    }
    // Kept as int so that a 0xFF byte stays distinct from EOF.
    int c;
    while ((c = fgetc(fp)) != EOF) {
        out.push_back((uint8_t) c);
    }
    fclose(fp);
    return out;
}

// Layout: an int32 count of dimensions, the int32 dimensions, then the float data, in host byte
// order and without padding. For {64, 250} that is 4 + 8 + 64000 = 64012 bytes.
static std::vector<uint8_t> expected_bytes(const std::vector<int32_t> & dims, const std::vector<float> & data) {
    std::vector<uint8_t> out(4 + 4 * dims.size() + 4 * data.size());
    int32_t ndim = (int32_t) dims.size();
    memcpy(out.data(), &ndim, 4);
    // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
    if (!dims.empty()) {
        memcpy(out.data() + 4, dims.data(), 4 * dims.size());
    }
    memcpy(out.data() + 4 + 4 * dims.size(), data.data(), 4 * data.size());
    return out;
}

TEST(Dump, FilesAndLines) {
    std::string dir = tm_data_path("dumps");
    // The result is ignored because the directory may exist from an earlier run.
    mkdir(dir.c_str(), 0755);
    DumpDir d = {};
    ASSERT_TRUE(dump_dir_set(&d, dir.c_str()));

    // The untouched elements stay zero, which gives the fourth value in the expected line. The
    // other two cases hold fewer than four values and their lines stop at the last one.
    std::vector<float> big(64 * 250, 0.0f);
    big[0] = 0.5f;
    big[1] = -1.0f;
    big[2] = 2.0f;
    struct {
        const char * name;
        std::vector<int32_t> dims;
        std::vector<float> data;
        std::string line;
    } cases[] = {
        {"latents", {64, 250}, big, "[Debug] latents: [64, 250] first4: 0.500000 -1.000000 2.000000 0.000000\n"},
        {"scalar", {}, {3.25f}, "[Debug] scalar: [] first4: 3.250000\n"},
        {"three", {3}, {1, 2, 3}, "[Debug] three: [3] first4: 1.000000 2.000000 3.000000\n"},
    };
    for (auto & c : cases) {
        testing::internal::CaptureStderr();
        debug_dump_tensor(&d, c.name, c.data.data(), c.dims.data(), (int32_t) c.dims.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(read_file(dir + "/" + c.name + ".bin"), expected_bytes(c.dims, c.data)) << c.name;
    }
    EXPECT_EQ(read_file(dir + "/scalar.bin").size(), 8u);

    // The same name again replaces the file.
    std::vector<float> two = {7, 8};
    // The new dump takes 16 bytes against the earlier 20, so a tail left from the old file would
    // show in the comparison.
    int32_t dims2[1] = {2};
    testing::internal::CaptureStderr();
    debug_dump_tensor(&d, "three", two.data(), dims2, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir + "/three.bin"), expected_bytes({2}, two));
}

TEST(Dump, DisabledWritesNothing) {
    std::string dir = tm_data_path("dumps-off");
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/x.bin").c_str());
    DumpDir d = {};
    // Filled in by hand so that the path is usable and only the enabled flag can stop the write.
    snprintf(d.path, sizeof(d.path), "%s", dir.c_str());
    d.enabled = false;
    float v = 1;
    int32_t dims[1] = {1};
    testing::internal::CaptureStderr();
    debug_dump_tensor(&d, "x", &v, dims, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(access((dir + "/x.bin").c_str(), F_OK), 0);
    EXPECT_FALSE(dump_dir_set(&d, ""));
    EXPECT_FALSE(d.enabled);
}

TEST(Dump, UnwritableOrOverlongPathIsSkipped) {
    std::string dir = tm_data_path("dumps-long");
    mkdir(dir.c_str(), 0755);
    DumpDir d = {};
    ASSERT_TRUE(dump_dir_set(&d, dir.c_str()));
    float v = 1;
    int32_t dims[1] = {1};

    // A name whose path exceeds 1023 bytes in existing directories: cutting
    // the path would write another file, named by its first 1023 bytes.
    std::string name;
    while (dir.size() + 1 + name.size() < 900) {
        name += "sub456789/";
        mkdir((dir + "/" + name).c_str(), 0755);
    }
    // Pads the directory, slash and name to exactly 1024 bytes, so the cut at 1023 falls inside
    // the run of f's, before ".bin". The loop above stops at 900 or slightly more, which keeps
    // this last component well under the usual 255-byte limit for a file name.
    name += std::string(1023 - (dir.size() + 1 + name.size()) + 1, 'f');
    std::string full_path = dir + "/" + name + ".bin";
    std::string cut_path = full_path.substr(0, 1023);
    unlink(cut_path.c_str());
    testing::internal::CaptureStderr();
    debug_dump_tensor(&d, name.c_str(), &v, dims, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Debug] Cannot write " + full_path + "\n");
    EXPECT_NE(access(cut_path.c_str(), F_OK), 0);
    EXPECT_NE(access(full_path.c_str(), F_OK), 0);

    // This path is short enough, but its parent directories are never created, so opening it
    // fails.
    testing::internal::CaptureStderr();
    debug_dump_tensor(&d, "no/such/dir", &v, dims, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Debug] Cannot write " + dir + "/no/such/dir.bin\n");

    std::string too_long(600, 'd');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dump_dir_set(&d, too_long.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Debug] WARNING: dump directory too long"), std::string::npos);
    // The directory set earlier was in use until here, so this shows that a refused path also
    // turns dumping off.
    EXPECT_FALSE(d.enabled);
}

// A dump that does not reach the disk is reported, never summarised, and
// leaves no short file that this call created; a device or a file that was
// there before stays where it was.
TEST(Dump, FailedWriteIsReportedAndRemovesOnlyItsOwnFile) {
    std::string dir = tm_data_path("dumps-failed");
    mkdir(dir.c_str(), 0755);
    DumpDir d = {};
    ASSERT_TRUE(dump_dir_set(&d, dir.c_str()));
    ASSERT_TRUE(make_full_device(dir + "/device.bin"));
    unlink((dir + "/fresh.bin").c_str());
    // Starts longer than the 1000-byte limit, so the final size can't be mistaken for untouched
    // contents.
    std::vector<uint8_t> before(3000, 7);
    FILE * fp = fopen((dir + "/older.bin").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(before.data(), 1, before.size(), fp);
    fclose(fp);

    std::vector<float> big(64 * 250, 1.0f);
    int32_t dims[2] = {64, 250};
    std::string log;
    // Each dump needs 64012 bytes, far beyond the limit, so the regular files fail partway through
    // writing and not at opening.
    with_file_size_limit(1000, [&] {
        testing::internal::CaptureStderr();
        for (const char * name : {"device", "fresh", "older"}) debug_dump_tensor(&d, name, big.data(), dims, 2);
        log = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(log, "[Debug] Cannot write " + dir + "/device.bin\n[Debug] Cannot write " + dir +
                       "/fresh.bin\n[Debug] Cannot write " + dir + "/older.bin\n");
    EXPECT_TRUE(is_full_device(dir + "/device.bin"));
    EXPECT_NE(access((dir + "/fresh.bin").c_str(), F_OK), 0);
    // Opening it for the dump emptied it; what the limit let through stays.
    EXPECT_EQ(read_file(dir + "/older.bin").size(), 1000u);
}
