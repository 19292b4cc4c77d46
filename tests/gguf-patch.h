#pragma once

// Rewrites the stored shape of one tensor in a written GGUF file's header, in
// place: a test model with a transposed or empty weight without a writer of
// its own. The data area is left as it is.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
