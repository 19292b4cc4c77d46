#pragma once

// Read-only access to safetensors files: the header's tensor entries and the
// data area, straight from a memory mapping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SafetensorsTensor {
    std::string name;     // as written between its quotes, escapes kept
    std::string dtype;    // "F32", "F16", "BF16", ...; empty when absent
    int64_t shape[4];     // outermost first; entries past ndims hold 0
    int32_t ndims;        // entries in "shape" (more than 4 only before st_open rejects it)
    uint64_t begin, end;  // "data_offsets" into the data area, end exclusive
};

struct SafetensorsFile {
    const uint8_t * base = nullptr;  // whole file, read-only
    uint64_t size = 0;
    uint64_t data_start = 0;         // 8 + header length
    std::vector<SafetensorsTensor> tensors;
};

// Maps (read-only), checks and parses the file. Every entry of a file that opens has its
// byte range inside the file and of the size its dtype and shape give
// (dtypes the reader does not know are checked for the range only).
bool st_open(SafetensorsFile * st, const char * path);

// Appends one entry per tensor member of the header text; never reads past len.
bool st_parse_header(SafetensorsFile * st, const char * text, size_t len);

// Position after the JSON value that starts at pos (at most len).
size_t st_skip_json_value(const char * text, size_t pos, size_t len);

// Why an entry must not be read (null when it is sound), against the file size and data start.
const char * st_tensor_error(const SafetensorsFile * st, const SafetensorsTensor & t);

// Element size of a dtype text, 0 when unknown.
size_t st_dtype_size(const std::string & dtype);

// First byte of an entry's data (valid entries of an open file only).
static inline const uint8_t * st_tensor_data(const SafetensorsFile * st, const SafetensorsTensor & t) {
    return st->base + st->data_start + t.begin;
}

// Element count of an entry (valid entries only).
int64_t st_tensor_nelements(const SafetensorsTensor & t);

void st_close(SafetensorsFile * st);
