#pragma once

// Runs one of the built programs as a subprocess, its standard error kept.

#include "audio-peers.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

struct ProgramRun {
    int         status;  // exit status, -1 when it did not exit normally
    std::string log;     // what it printed on standard error
};

// `program` from MELVANE_BIN_DIR with the shell-quoted `args`; the log is
// kept in `dir`.
// A non-zero `address_space_kb` runs it under that address-space limit
// (ulimit -v), so that a runaway allocation fails inside it instead of
// exhausting the machine. A non-zero `timeout_s` kills a run that waits
// longer (its status is then 137, not the 1 of a refusal).
inline ProgramRun run_program(const char * program, const std::string & dir, const std::string & args,
                              long address_space_kb = 0, int timeout_s = 0) {
    const char *      bin      = getenv("MELVANE_BIN_DIR");
    const std::string log_path = dir + "/" + program + ".log";
    const std::string limit    = address_space_kb > 0 ? "ulimit -v " + std::to_string(address_space_kb) + " && " : "";
    const std::string timeout  = timeout_s > 0 ? "timeout -s KILL " + std::to_string(timeout_s) + " " : "";
    const std::string cmd      = limit + "exec " + timeout + std::string(bin ? bin : "bin") + "/" + program + " " +
                                 args + " 2>'" + log_path + "'";
    const int         rc       = system(cmd.c_str());
    std::vector<uint8_t> log   = read_bytes(log_path);
    return { WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, std::string(log.begin(), log.end()) };
}

inline bool path_exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The random-weight models of make-test-models, written once; parallel tests
// wait for the first writer.
inline std::string random_models_dir() {
    const char * data = getenv("MELVANE_TEST_DATA");
    const char * bin  = getenv("MELVANE_BIN_DIR");
    const std::string dir = std::string(data ? data : "testdata") + "/vane-synth-models";
    const std::string cmd = "flock '" + dir + ".lock' '" + std::string(bin ? bin : "bin") + "/make-test-models' '" + dir + "'";
    EXPECT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    return dir;
}
