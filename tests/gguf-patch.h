#pragma once

// Broken copies of written GGUF files for the loaders' failure tests: one
// tensor's stored shape or values rewritten in place, or a copy without some
// tensors or without the data area.

#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Rewrites the stored shape of one tensor in the header, in place: a test
// model with a transposed or empty weight without a writer of its own. The
// data area is left as it is.
inline void gguf_patch_shape(const std::string & path, const char * name, const std::vector<int64_t> & ne) {
    FILE * f = fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f) << path;
    std::vector<uint8_t> head(1u << 20);
    head.resize(fread(head.data(), 1, head.size(), f));
    // A tensor info: name length (u64), name, dimension count (u32), dimensions (i64 each).
    const uint64_t len = strlen(name);
    std::vector<uint8_t> key(8 + len);
    memcpy(key.data(), &len, 8);
    memcpy(key.data() + 8, name, len);
    size_t at = std::string::npos;
    for (size_t i = 0; i + key.size() + 4 <= head.size() && at == std::string::npos; i++) {
        if (memcmp(head.data() + i, key.data(), key.size()) == 0) at = i + key.size();
    }
    ASSERT_NE(at, std::string::npos) << name << " not in " << path;
    uint32_t n_dims = 0;
    memcpy(&n_dims, head.data() + at, 4);
    ASSERT_EQ(n_dims, ne.size()) << name;
    ASSERT_EQ(fseek(f, (long) (at + 4), SEEK_SET), 0);
    ASSERT_EQ(fwrite(ne.data(), 8, ne.size(), f), ne.size());
    fclose(f);
}

// Overwrites the stored values of one tensor with bytes 0xFF, in place: NaN
// in F32, F16 and BF16 alike, a model whose every forward gives NaN.
inline void gguf_patch_nan(const std::string & path, const char * name) {
    gguf_init_params params = { true, nullptr };
    gguf_context *   g = gguf_init_from_file(path.c_str(), params);
    ASSERT_TRUE(g) << path;
    const int64_t id = gguf_find_tensor(g, name);
    ASSERT_GE(id, 0) << name << " not in " << path;
    const size_t offset = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
    const std::vector<uint8_t> nan(gguf_get_tensor_size(g, id), 0xFF);
    gguf_free(g);
    FILE * f = fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(fseek(f, (long) offset, SEEK_SET), 0);
    ASSERT_EQ(fwrite(nan.data(), 1, nan.size(), f), nan.size());
    fclose(f);
}

// Writes `to` with the keys of the GGUF file `from` and those of its tensors
// that `keep` accepts, each with its stored bytes; with `with_data` false only
// the header is written (every tensor then lies past the end of the file).
// Reads only the kept tensors, so that real-size models cost their header.
inline void gguf_rewrite(const std::string & from, const std::string & to,
                         const std::function<bool(const std::string &)> & keep, bool with_data = true) {
    ggml_context * meta = nullptr;
    gguf_init_params params = { true, &meta };
    gguf_context * src = gguf_init_from_file(from.c_str(), params);
    ASSERT_NE(src, nullptr) << from;
    std::vector<int64_t> kept;
    size_t data_bytes = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(src); i++) {
        const char * name = gguf_get_tensor_name(src, i);
        if (!keep(name)) continue;
        kept.push_back(i);
        data_bytes += ggml_nbytes(ggml_get_tensor(meta, name));
    }
    ggml_init_params cp = { (kept.size() + 1) * ggml_tensor_overhead() + (with_data ? data_bytes : 0), nullptr, !with_data };
    ggml_context * data = ggml_init(cp);
    gguf_context * dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    FILE * f = fopen(from.c_str(), "rb");
    ASSERT_NE(f, nullptr) << from;
    for (int64_t i : kept) {
        const char * name = gguf_get_tensor_name(src, i);
        ggml_tensor * t = ggml_dup_tensor(data, ggml_get_tensor(meta, name));
        ggml_set_name(t, name);
        if (with_data) {
            ASSERT_EQ(fseeko(f, (off_t) (gguf_get_data_offset(src) + gguf_get_tensor_offset(src, i)), SEEK_SET), 0);
            ASSERT_EQ(fread(t->data, 1, ggml_nbytes(t), f), ggml_nbytes(t)) << name;
        }
        gguf_add_tensor(dst, t);
    }
    fclose(f);
    EXPECT_TRUE(gguf_write_to_file(dst, to.c_str(), !with_data)) << to;
    gguf_free(dst);
    ggml_free(data);
    gguf_free(src);
    ggml_free(meta);
}
