/*
 * Checks the safetensors reader at three levels: the header scanner fed with text from memory, the
 * JSON value skipper, and st_open on real files in scratch directories. Scanner tests go through
 * parse() and look at the SafetensorsFile it fills. File tests write bytes with the fixture
 * helpers, open them while standard error is captured, and compare both the printed text and the
 * state left behind. After st_close, and after a refused file, base must be null and the tensor
 * list empty.
 */
#include "safetensors.h"
#include "safetensors-writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

// The scanner gets an exact-size heap copy (no terminator), so that
// AddressSanitizer sees any read past the header.
static bool parse(const std::string & text, SafetensorsFile & st) {
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    memcpy(buf.get(), text.data(), text.size());
    return st_parse_header(&st, buf.get(), text.size());
}

// Pins which damaged headers the scanner tolerates. A text that ends after a complete entry passes
// with the tensors found so far, as does a __metadata__ value that is cut off. An entry, name,
// shape or offset list cut short fails. Numbers must fit their type: 9223372036854775808 is one
// above the signed 64-bit maximum, 18446744073709551616 one above the unsigned one.
TEST(SafetensorsHeader, Cases) {
    struct Case {
        const char * name;
        std::string text;
        bool ok;
        size_t n_tensors;
    };
    const Case cases[] = {
        {"empty text", "", false, 0},
        {"blanks only", " \t\r\n", false, 0},
        {"empty object", "{}", true, 0},
        {"not an object", "[1]", false, 0},
        {"tensor value not an object", "{\"a\":[1]}", false, 0},
        {"missing closing brace", "{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}", true, 1},
        {"entry cut off", "{\"a\":{\"dtype\":\"F32\",\"shape\":[1]", false, 0},
        {"shape cut off", "{\"a\":{\"shape\":[1,2", false, 0},
        {"offsets cut off", "{\"a\":{\"data_offsets\":[0,", false, 0},
        {"backslash last in name", "{\"a\\", false, 0},
        {"backslash last in dtype", "{\"a\":{\"dtype\":\"F3\\", false, 0},
        {"backslash last in metadata", "{\"__metadata__\":{\"k\":\"v\\", true, 0},
        {"name cut off", "{\"abc", false, 0},
        {"colon last", "{\"a\":", false, 0},
        {"shape not numbers", "{\"a\":{\"shape\":[x]}}", false, 0},
        {"shape number too big", "{\"a\":{\"shape\":[9223372036854775808]}}", false, 0},
        {"offset too big", "{\"a\":{\"data_offsets\":[0,18446744073709551616]}}", false, 0},
        {"two tensors", "{\"a\":{},\"b\":{}}", true, 2},
        {"stray commas", "{,,\"a\":{,\"dtype\":\"F32\",},}", true, 1},
    };
    for (const Case & c : cases) {
        SafetensorsFile st;
        EXPECT_EQ(parse(c.text, st), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(st.tensors.size(), c.n_tensors) << c.name;
        }
    }
}

// One header holds five tensors plus a __metadata__ object whose strings contain braces, brackets
// and escaped quotes, so losing track of a string would spoil the count of 5. Keys come in
// differing order, and the unknown key extra has to be skipped with its nested value.
TEST(SafetensorsHeader, EntryFields) {
    SafetensorsFile st;
    ASSERT_TRUE(parse("{ \"__metadata__\" : {\"a\":\"}{\\\"]\",\"b\":{\"c\":[\"}\"]}},\n"
                      " \"x.w\\\"q\" : { \"data_offsets\" : [ 8 , 32 ], \"shape\" : [2, 3], \"extra\": {\"n\":[1,{}]},"
                      " \"dtype\" : \"F32\" },\n"
                      " \"v\": {\"dtype\":\"BF16\",\"shape\":[7],\"data_offsets\":[32,46]},"
                      " \"s\": {\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[46,50]},"
                      " \"big\": {\"shape\":[1,2,3,4,5,6],\"dtype\":\"F32\",\"data_offsets\":[0,0]},"
                      " \"neg\": {\"shape\":[-3],\"data_offsets\":[0,0]} }",
                      st));
    ASSERT_EQ(st.tensors.size(), 5u);
    const SafetensorsTensor & a = st.tensors[0];
    // Escapes are not decoded: the name keeps its backslash in front of the quote, exactly as in
    // the header text.
    EXPECT_EQ(a.name, "x.w\\\"q");
    EXPECT_EQ(a.dtype, "F32");
    EXPECT_EQ(a.ndims, 2);
    EXPECT_EQ(a.shape[0], 2);
    EXPECT_EQ(a.shape[1], 3);
    EXPECT_EQ(a.shape[2], 0);
    EXPECT_EQ(a.begin, 8u);
    EXPECT_EQ(a.end, 32u);
    const SafetensorsTensor & v = st.tensors[1];
    EXPECT_EQ(v.ndims, 1);
    EXPECT_EQ(v.shape[0], 7);
    EXPECT_EQ(v.shape[1], 0);
    EXPECT_EQ(v.shape[3], 0);
    EXPECT_EQ(st.tensors[2].ndims, 0);
    // Six dimensions were given: the first four are stored, so shape[3] is 4, and ndims goes above
    // 4 to show that there were more. st_open refuses such a tensor, as the 5-D row further down
    // expects.
    EXPECT_GT(st.tensors[3].ndims, 4);
    EXPECT_EQ(st.tensors[3].shape[3], 4);
    EXPECT_EQ(st.tensors[4].shape[0], -3);
}

// st_skip_json_value returns the index just past one value, blanks before it included. In the
// first row the opening quote is at 2, the escaped quote at 6 and the closing one at 8, giving 9.
// A bare word runs up to a comma or closing bracket, so "123 ," gives 4.
TEST(SafetensorsHeader, SkipJsonValue) {
    struct Case {
        std::string text;
        size_t pos, expect;
    };
    const Case cases[] = {
        {"  \"ab\\\"c\" ,", 0, 9},
        {"{\"}\":[{}]} x", 0, 10},
        {"[1,[2,{\"]\":[]}],3] ,", 0, 18},
        {"123 ,", 0, 4},
        {"true}", 0, 4},
        {"{\"a\":1", 0, 6},      // unterminated object: end of text
        {"\"abc\\", 0, 5},       // backslash last: end of text
        {"x", 5, 1},            // past the end stays at the end
        {"   ", 0, 3},
    };
    for (const Case & c : cases) {
        std::unique_ptr<char[]> buf(new char[c.text.size()]);
        memcpy(buf.get(), c.text.data(), c.text.size());
        EXPECT_EQ(st_skip_json_value(buf.get(), c.pos, c.text.size()), c.expect) << c.text;
    }
}

// Copies the floats as they lie in memory, four bytes each in the host's byte order; three values
// give 12 bytes.
static std::vector<uint8_t> f32_bytes(std::vector<float> v) {
    std::vector<uint8_t> out(v.size() * 4);
    memcpy(out.data(), v.data(), out.size());
    return out;
}

TEST(SafetensorsFile, OpensAndReadsData) {
    std::string dir = st_fixture_dir("safetensors_open");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/a.safetensors";
    ASSERT_TRUE(st_fixture_write(path, st_fixture({{"w", "F32", {2, 2}, f32_bytes({1, 2, 3, 4})},
                                                   {"b", "F32", {3}, f32_bytes({5, 6, 7})}},
                                                  "\"format\":\"pt\"")));
    SafetensorsFile st;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(st_open(&st, path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Safetensors] " + path + ": 2 tensors\n");
    ASSERT_EQ(st.tensors.size(), 2u);
    const SafetensorsTensor & b = st.tensors[1];
    EXPECT_EQ(st_tensor_nelements(b), 3);
    float v[3];
    // memcpy makes no demand on alignment, which matters because the data starts after a header of
    // arbitrary length. The 12 bytes copied match the three elements reported above.
    memcpy(v, st_tensor_data(&st, b), sizeof(v));
    EXPECT_EQ(v[0], 5.0f);
    EXPECT_EQ(v[2], 7.0f);
    // b refers to an element of st.tensors, which st_close empties, so it must not be used below
    // this line; the values checked were copied into v first.
    st_close(&st);
    EXPECT_EQ(st.base, nullptr);
    EXPECT_TRUE(st.tensors.empty());
    st_close(&st);  // harmless twice
}

// Malformed files: each fails with one line and never reads outside the file.
TEST(SafetensorsFile, RobustnessTable) {
    std::string dir = st_fixture_dir("safetensors_bad");
    ASSERT_FALSE(dir.empty());
    const std::string ok_entry = "\"dtype\":\"F32\",\"shape\":[2]";
    const std::vector<uint8_t> data8(8, 0);
    const std::string tail_text = "\":{}}   ";
    const std::vector<uint8_t> tail(tail_text.begin(), tail_text.end());
    // Declares the true header length and adds 8 zero data bytes, so these rows get past the
    // length checks and fail on what the header says.
    auto header = [](const std::string & h) { return st_fixture_raw(h.size(), h, std::vector<uint8_t>(8, 0)); };
    struct Case {
        const char * name;
        std::vector<uint8_t> bytes;
        const char * message;  // line start after "[Safetensors] "
    };
    // Several rows sit at the 64-bit limit: UINT64_MAX - 7 plus the 8 length bytes wraps to 0, and
    // 4611686018427387904 is 2^62, so multiplying it by 8, as a dimension or as the size of an
    // F64, wraps to 0 as well. The 5-D row holds 1*1*2*2*2 = 8 bytes, which fits, so its rank
    // alone is the reason to refuse it.
    const Case cases[] = {
        {"empty file", {}, "File too small"},
        {"seven bytes", std::vector<uint8_t>(7, 0), "File too small"},
        {"zero header", st_fixture_raw(0, ""), "Failed to parse header"},
        {"truncated header", st_fixture_raw(100, "{\"a\":{}}"), "Header overflows file"},
        {"header one past the end", st_fixture_raw(9, "{\"a\":{}}"), "Header overflows file"},
        {"huge header length", st_fixture_raw(UINT64_MAX, "{}"), "Header overflows file"},
        {"header length wrapping 8 + N", st_fixture_raw(UINT64_MAX - 7, "{}"), "Header overflows file"},
        {"offsets past the end", header("{\"a\":{" + ok_entry + ",\"data_offsets\":[4,12]}}"), "Bad tensor 'a'"},
        {"offsets far past the end",
         header("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[18446744073709551608,18446744073709551615]}}"),
         "Bad tensor 'a'"},
        {"offsets reversed", header("{\"a\":{" + ok_entry + ",\"data_offsets\":[8,0]}}"), "Bad tensor 'a'"},
        {"size does not match shape", header("{\"a\":{\"dtype\":\"F32\",\"shape\":[3],\"data_offsets\":[0,8]}}"),
         "Bad tensor 'a'"},
        {"5-D shape", header("{\"a\":{\"dtype\":\"U8\",\"shape\":[1,1,2,2,2],\"data_offsets\":[0,8]}}"), "Bad tensor 'a'"},
        {"negative shape", header("{\"a\":{\"dtype\":\"F32\",\"shape\":[-2],\"data_offsets\":[0,8]}}"), "Bad tensor 'a'"},
        {"shape product overflows",
         header("{\"a\":{\"dtype\":\"F32\",\"shape\":[4611686018427387904,8],\"data_offsets\":[0,8]}}"), "Bad tensor 'a'"},
        {"bytes overflow", header("{\"a\":{\"dtype\":\"F64\",\"shape\":[4611686018427387904],\"data_offsets\":[0,8]}}"),
         "Bad tensor 'a'"},
        // The data area continues the name; a scanner stepping past the header would parse it.
        {"backslash at the header's last byte", st_fixture_raw(4, "{\"a\\", tail), "Failed to parse header"},
        {"backslash last in a name", st_fixture_raw(3, "{\"\\", data8), "Failed to parse header"},
        {"tensor value not an object", header("{\"a\":7}"), "Failed to parse header"},
    };
    for (const Case & c : cases) {
        std::string path = dir + "/case.safetensors";
        ASSERT_TRUE(st_fixture_write(path, c.bytes));
        SafetensorsFile st;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(st_open(&st, path.c_str())) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(std::string("[Safetensors] ") + c.message, 0), 0u) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_EQ(st.base, nullptr) << c.name;
        EXPECT_TRUE(st.tensors.empty()) << c.name;
    }
    // A directory can be opened for reading on POSIX systems, yet it must end in the same message
    // as a missing path.
    SafetensorsFile st;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(st_open(&st, (dir + "/missing.safetensors").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Safetensors] Cannot open " + dir + "/missing.safetensors\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(st_open(&st, dir.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Safetensors] Cannot open " + dir + "\n");
}

// Without a known element size the byte count cannot be compared with the shape, so three elements
// over 8 bytes pass while the offsets lie inside the data. With F32 the table above refuses them,
// as 3 * 4 = 12 is not 8.
TEST(SafetensorsFile, UnknownDtypeCheckedForRangeOnly) {
    std::string dir = st_fixture_dir("safetensors_dtype");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/a.safetensors";
    std::string h = "{\"a\":{\"dtype\":\"Q9\",\"shape\":[3],\"data_offsets\":[0,8]}}";
    ASSERT_TRUE(st_fixture_write(path, st_fixture_raw(h.size(), h, std::vector<uint8_t>(8, 0))));
    SafetensorsFile st;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(st_open(&st, path.c_str()));
    testing::internal::GetCapturedStderr();
    st_close(&st);
}
