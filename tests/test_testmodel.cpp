/*
 * Builds small models through the tm_ calls and checks what comes out of them. The first test
 * writes a model to disk, reads it back with ggml's own GGUF reader and compares the decoded
 * tensors with what tm_values reports for the model still in memory. The second compares generated
 * values without writing a file. The third calls tm_cached repeatedly and tells reuse from a
 * rewrite by the file's inode and size.
 */
#include "testmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The caller owns both results: the returned context goes to gguf_free and the one stored in *meta
// to ggml_free. Tensor data lives in *meta, so it must outlive every use of t->data.
static gguf_context * read_header(const std::string & path, ggml_context ** meta) {
    gguf_init_params params = {false, meta};  // loads the data too, for comparisons
    return gguf_init_from_file(path.c_str(), params);
}

TEST(TestModel, EveryTypeRoundTripsThroughGgmlReader) {
    // With its closing zero this name takes 128 bytes. If the writer or the reader shortened it,
    // the lookup by full name further down would return null.
    const std::string long_name(127, 'n');
    struct {
        const char * name;
        enum ggml_type type;
        float tolerance;  // of the dequantised values, relative to the scale
    } cases[] = {
        {"f32", GGML_TYPE_F32, 0.0f},   {"f16", GGML_TYPE_F16, 1e-3f},  {"bf16", GGML_TYPE_BF16, 8e-3f},
        {"q8_0", GGML_TYPE_Q8_0, 1e-2f}, {"q4_0", GGML_TYPE_Q4_0, 0.15f}, {"q4_k", GGML_TYPE_Q4_K, 0.15f},
        {"q6_k", GGML_TYPE_Q6_K, 0.05f},
    };
    TestModel * tm = tm_new(11);
    gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-lm");
    gguf_set_val_u32(tm_kv(tm), "n_layer", 3);
    for (auto & c : cases) {
        // Quantised rows must be whole blocks: 256 values are eight blocks of 32 for q8_0 and
        // q4_0, and one block of 256 for q4_k and q6_k.
        tm_tensor(tm, c.name, c.type, {256, 3}, 0.5f);
    }
    tm_tensor_values(tm, long_name.c_str(), GGML_TYPE_F32, {4}, {1.0f, -2.0f, 3.5f, 0.25f});
    std::string path = tm_data_path("tm-types.gguf");
    ASSERT_TRUE(tm_write(tm, path.c_str()));

    ggml_context * meta = nullptr;
    gguf_context * g = read_header(path, &meta);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), "melvane-lm");
    EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "n_layer")), 3u);
    for (auto & c : cases) {
        ggml_tensor * t = ggml_get_tensor(meta, c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->type, c.type);
        EXPECT_EQ(t->ne[0], 256);
        EXPECT_EQ(t->ne[1], 3);
        std::vector<float> want = tm_values(tm, c.name), got(want.size());
        if (c.type == GGML_TYPE_F32) {
            // ggml's type traits have no to_float for F32, so the floats are copied as they are.
            memcpy(got.data(), t->data, got.size() * 4);
        } else {
            ggml_get_type_traits(c.type)->to_float(t->data, got.data(), (int64_t) got.size());
        }
        double max_err = 0;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_GE(want[i], -0.5f);
            EXPECT_LT(want[i], 0.5f);
            max_err = std::max(max_err, (double) std::fabs(got[i] - want[i]));
        }
        // The tolerance is scaled by the 0.5 given to tm_tensor: q4_0 may be off by 0.15 * 0.5 =
        // 0.075, while f32 is left with just 1e-9.
        EXPECT_LE(max_err, c.tolerance * 0.5f + 1e-9) << c.name;
    }
    ggml_tensor * named = ggml_get_tensor(meta, long_name.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(((float *) named->data)[2], 3.5f);
    gguf_free(g);
    ggml_free(meta);
    tm_free(tm);
}

TEST(TestModel, ValuesDependOnSeedAndNameNotOrder) {
    // Models a and b share a seed but add x and y in opposite order, so values drawn from one
    // running stream would fail the first comparison. Model c changes the seed alone.
    TestModel * a = tm_new(5);
    tm_tensor(a, "x", GGML_TYPE_F32, {16});
    tm_tensor(a, "y", GGML_TYPE_F32, {16});
    TestModel * b = tm_new(5);
    tm_tensor(b, "y", GGML_TYPE_F32, {16});
    tm_tensor(b, "x", GGML_TYPE_F32, {16});
    TestModel * c = tm_new(6);
    tm_tensor(c, "x", GGML_TYPE_F32, {16});
    EXPECT_EQ(tm_values(a, "x"), tm_values(b, "x"));
    EXPECT_NE(tm_values(a, "x"), tm_values(a, "y"));
    EXPECT_NE(tm_values(a, "x"), tm_values(c, "x"));
    EXPECT_TRUE(tm_values(a, "absent").empty());
    tm_free(a);
    tm_free(b);
    tm_free(c);
}

TEST(TestModel, CachedFileReusedUntilInputsChange) {
    auto make = [](float scale) {
        TestModel * tm = tm_new(9);
        gguf_set_val_str(tm_kv(tm), "general.architecture", "melvane-vae");
        tm_tensor(tm, "w", GGML_TYPE_F16, {64, 2}, scale);
        return tm;
    };
    // A rewrite renames a new file into place: another inode.
    auto inode = [](const std::string & p) {
        struct stat st;
        stat(p.c_str(), &st);
        return (long long) st.st_ino;
    };
    std::string stamp = tm_data_path("tm-cached.gguf.inputs");
    // Removes the stamp of an earlier run so that each run starts alike. On a first run there is
    // nothing to remove, and the result is ignored.
    unlink(stamp.c_str());


    TestModel * tm = make(1.0f);
    std::string path = tm_cached(tm, "tm-cached.gguf");
    ASSERT_FALSE(path.empty());
    long long first = inode(path);
    EXPECT_EQ(tm_cached(tm, "tm-cached.gguf"), path);
    EXPECT_EQ(inode(path), first);
    tm_free(tm);

    // A changed scale is a changed input; so is a file cut short by hand.
    tm = make(2.0f);
    EXPECT_EQ(tm_cached(tm, "tm-cached.gguf"), path);
    long long second = inode(path);
    // The old file still exists while its replacement is written, so the two cannot have the same
    // inode number.
    EXPECT_NE(second, first);
    // The model stays the same here, so only a look at the file itself can reveal the cut.
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    EXPECT_EQ(tm_cached(tm, "tm-cached.gguf"), path);
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_GT(st.st_size, 100);
    tm_free(tm);
}
