#pragma once
// The files a program run reads, as the command-line programs see them:
// only regular files are read, and no output may be one of them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

// Opens a regular file for reading. A FIFO would wait for a writer and a
// device may never end, so anything else is refused (null, *not_regular
// set) without waiting: the non-blocking open returns at once for a FIFO
// and changes nothing for a regular file.
static inline FILE * input_file_open(const char * path, bool * not_regular) {
    *not_regular = false;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *not_regular = true;
        close(fd);
        return nullptr;
    }
    FILE * f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

// Something other than a regular file is at the path: for inputs that
// another reader opens (model files), asked before it does.
static inline bool input_file_special(const char * path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// The first of `inputs` (nulls skipped) that `output` names: the same device
// and inode, whatever the spelling (hard link, symbolic link, "./"). Null when
// the output names no existing file or none of them. Asked before anything is
// written, since writing would destroy what the run reads.
static inline const char * output_names_input(const char * output, const std::vector<const char *> & inputs) {
    struct stat out;
    if (!output || stat(output, &out) != 0) return nullptr;
    for (const char * in : inputs) {
        struct stat st;
        if (in && stat(in, &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) return in;
    }
    return nullptr;
}

// True when no output is an input; otherwise prints
// "<prefix>output %s is the input file %s" for the first such pair.
static inline bool outputs_spare_inputs(const char * prefix, const std::vector<const char *> & outputs,
                                        const std::vector<const char *> & inputs) {
    for (const char * out : outputs) {
        if (const char * in = output_names_input(out, inputs)) {
            fprintf(stderr, "%soutput %s is the input file %s\n", prefix, out, in);
            return false;
        }
    }
    return true;
}
