#pragma once

// Writes safetensors fixtures for the tests: well-formed files from a list of
// tensors, or raw files from a header length, header text and data bytes.

#include "testmodel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct StFixtureTensor {
    std::string name;
    std::string dtype;            // "F32", "F16", "BF16"
    std::vector<int64_t> shape;   // outermost first
    std::vector<uint8_t> bytes;   // row-major data
};

static inline std::vector<uint8_t> st_fixture_raw(uint64_t header_len, const std::string & header,
                                                  const std::vector<uint8_t> & data = {}) {
    std::vector<uint8_t> out(8 + header.size() + data.size());
    for (int i = 0; i < 8; i++) {
        out[i] = (uint8_t) (header_len >> (8 * i));
    }
    std::copy(header.begin(), header.end(), out.begin() + 8);
    std::copy(data.begin(), data.end(), out.begin() + 8 + header.size());
    return out;
}

// metadata: the members of "__metadata__" as JSON text ("" leaves it out).
static inline std::vector<uint8_t> st_fixture(const std::vector<StFixtureTensor> & tensors,
                                              const std::string & metadata = "") {
    std::string header = "{";
    if (!metadata.empty()) {
        header += "\"__metadata__\":{" + metadata + "}";
    }
    std::vector<uint8_t> data;
    for (const StFixtureTensor & t : tensors) {
        if (header.size() > 1) {
            header += ",";
        }
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); i++) {
            header += (i ? "," : "") + std::to_string(t.shape[i]);
        }
        header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
                  std::to_string(data.size() + t.bytes.size()) + "]}";
        data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    }
    header += "}";
    return st_fixture_raw(header.size(), header, data);
}

static inline bool st_fixture_write(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A fresh directory for one test's files, under the build tree's test data.
static inline std::string st_fixture_dir(const std::string & name) {
    std::string dir = tm_data_path(name.c_str());
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        return "";
    }
    return dir;
}
