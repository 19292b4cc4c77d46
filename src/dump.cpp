/*
 * Writes float tensors to disk for debugging and prints a one-line summary of each on stderr.
 * dump_dir_set decides through the DumpDir whether anything is written, and debug_dump_tensor
 * reads that record without changing it. Failures are only printed, so the caller's computation
 * carries on.
 */
#include "dump.h"

#include "partial-file.h"

#include <cstdio>
#include <cstring>

bool dump_dir_set(DumpDir * d, const char * dir) {
    d->path[0] = '\0';
    d->enabled = false;
    if (!dir || !*dir) {
        return false;
    }
    if (strlen(dir) >= sizeof(d->path)) {
        fprintf(stderr, "[Debug] WARNING: dump directory too long, dumps disabled: %s\n", dir);
        return false;
    }
    memcpy(d->path, dir, strlen(dir) + 1);
    d->enabled = true;
    return true;
}

void debug_dump_tensor(const DumpDir * d, const char * name, const float * data, const int32_t * dims, int32_t ndim) {
    if (!d->enabled) {
        return;
    }
    char path[1024];
    int len = snprintf(path, sizeof(path), "%s/%s.bin", d->path, name);
    // The product starts at 1, so ndim 0 is a scalar with one float; dims {2, 3, 4} give 24.
    int32_t count = 1;
    for (int32_t i = 0; i < ndim; i++) {
        count *= dims[i];
    }
    // A cut path would name another file: skip the dump instead.
    PartialFile out = { nullptr, false };
    if (len >= 0 && (size_t) len < sizeof(path)) out = partial_file_open(path, "wb");
    bool ok = out.f != nullptr;
    if (ok) {
        ok = fwrite(&ndim, sizeof(int32_t), 1, out.f) == 1;
        ok = ok && (ndim == 0 || fwrite(dims, sizeof(int32_t), (size_t) ndim, out.f) == (size_t) ndim);
        ok = ok && fwrite(data, sizeof(float), (size_t) count, out.f) == (size_t) count;
        // The close runs whether or not the writes worked, and its result replaces ok, so a
        // failure at that point is reported too.
        ok = partial_file_close(&out, path, ok);
    }
    // A dump that did not reach the disk is not summarised as if it had.
    if (!ok) {
        fprintf(stderr, "[Debug] Cannot write %s/%s.bin\n", d->path, name);
        return;
    }

    fprintf(stderr, "[Debug] %s: [", name);
    for (int32_t i = 0; i < ndim; i++) {
        fprintf(stderr, i ? ", %d" : "%d", dims[i]);
    }
    fprintf(stderr, "] first4:");
    for (int32_t i = 0; i < count && i < 4; i++) {
        fprintf(stderr, " %.6f", data[i]);
    }
    fprintf(stderr, "\n");
}
