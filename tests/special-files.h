#pragma once

// FIFOs and device nodes made in a test's own directory (tests run as root):
// inputs that must be refused without waiting, and outputs that must outlive
// a failed write. Never the system's own nodes.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

inline bool make_fifo(const std::string & path) {
    unlink(path.c_str());
    return mkfifo(path.c_str(), 0644) == 0;
}

// A character device with the numbers of the full device: every write fails
// for want of space, every read gives zeros.
inline bool make_full_device(const std::string & path) {
    unlink(path.c_str());
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

// Still the node that make_full_device made.
inline bool is_full_device(const std::string & path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 7);
}
