#pragma once
// A failed write must not leave a short file that passes for a written one.
// Only a regular file is removed: an output named /dev/full or a FIFO stays.

#include <sys/stat.h>
#include <unistd.h>

static inline void partial_file_remove(const char * path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}
