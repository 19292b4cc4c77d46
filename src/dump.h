#pragma once

// Debug dumps of intermediate float tensors: one file "<dir>/<name>.bin" per
// tensor (int32 ndim, int32 dims[ndim], float32 data, little-endian, no
// header or padding) and one summary line on stderr.

#include <cstdint>

struct DumpDir {
    char path[512];  // the debug directory, at most 511 bytes
    bool enabled;
};

// Enables dumping into `dir`; null or "" disables it. A directory longer than
// 511 bytes is refused (dumping stays off, with a WARNING) rather than cut.
bool dump_dir_set(DumpDir * d, const char * dir);

// Writes one dump when enabled; a file that cannot be written in full is
// reported and skipped, and a short one this call created is removed.
void debug_dump_tensor(const DumpDir * d, const char * name, const float * data, const int32_t * dims, int32_t ndim);
