#pragma once
// Output files that a failed write must not leave behind as if written. Only
// a regular file that this run created is removed: an output named /dev/full,
// a FIFO, or a file that was there before the run stays where it was.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Nothing at the path yet: writing it creates the file. Asked before opening.
static inline bool partial_file_absent(const char * path) {
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

// After a failed write: removes the output when this run created it.
static inline void partial_file_remove(const char * path, bool created) {
    struct stat st;
    if (created && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

struct PartialFile {
    FILE * f;        // null when the path cannot be opened
    bool   created;  // by this run
};

static inline PartialFile partial_file_open(const char * path, const char * mode) {
    PartialFile p;
    p.created = partial_file_absent(path);
    p.f       = fopen(path, mode);
    return p;
}

// Closes the file; when `ok` is false or the close fails, removes what this
// run created. True when everything was written.
static inline bool partial_file_close(PartialFile * p, const char * path, bool ok) {
    ok   = fclose(p->f) == 0 && ok;
    p->f = nullptr;
    if (!ok) partial_file_remove(path, p->created);
    return ok;
}
