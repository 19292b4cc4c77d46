#pragma once

// Drives a vane-server program as its users do: started on a free loopback
// port, spoken to with curl, stopped with SIGTERM. No test framework here,
// so that the benchmarks use it too.

#include "test_server_core_port.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

struct SjServer {
    pid_t       pid  = -1;
    int         port = 0;
    std::string log;  // its standard error
    std::string dir;  // scratch files of its requests
};

struct SjReply {
    int         status = 0;  // 0: no answer
    std::string body;
    std::string content_type;
};

inline std::string sj_bin_dir() {
    const char * bin = getenv("MELVANE_BIN_DIR");
    return bin ? bin : "bin";
}

inline std::string sj_read_file(const std::string & path) {
    std::string out;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, got);
    fclose(f);
    return out;
}

inline bool sj_write_file(const std::string & path, const std::string & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline std::string sj_url(const SjServer & s, const std::string & path) {
    return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

// Runs curl with the arguments (shell syntax) against the path; input, when
// given, is a command whose output curl reads as its standard input.
inline SjReply sj_curl(const SjServer & s, const std::string & args, const std::string & path,
                       const std::string & input = "") {
    static int counter = 0;
    const std::string base = s.dir + "/reply" + std::to_string(getpid()) + "-" + std::to_string(__sync_fetch_and_add(&counter, 1));
    const std::string cmd = (input.empty() ? "" : input + " | ") + "curl -s -o '" + base + ".body' -w '%{http_code} %{content_type}' " + args + " '" +
                            sj_url(s, path) + "' 2>/dev/null";
    SjReply r;
    FILE * p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[512] = { 0 };
    if (!fgets(line, sizeof(line), p)) line[0] = 0;
    pclose(p);
    r.status = atoi(line);
    const char * space = strchr(line, ' ');
    if (space) r.content_type = std::string(space + 1);
    r.body = sj_read_file(base + ".body");
    unlink((base + ".body").c_str());
    return r;
}

inline SjReply sj_get(const SjServer & s, const std::string & path) { return sj_curl(s, "", path); }

// POST of a body given as bytes (Content-Type application/json).
inline SjReply sj_post_json(const SjServer & s, const std::string & path, const std::string & body) {
    static int counter = 0;
    const std::string file = s.dir + "/post" + std::to_string(getpid()) + "-" + std::to_string(__sync_fetch_and_add(&counter, 1)) + ".json";
    sj_write_file(file, body);
    SjReply r = sj_curl(s, "-X POST -H 'Content-Type: application/json' --data-binary '@" + file + "'", path);
    unlink(file.c_str());
    return r;
}

// Starts program (in MELVANE_BIN_DIR) with args on a free port and waits
// until /health answers; false when it never does.
inline bool sj_start(SjServer * s, const char * program, const std::string & args, const std::string & dir) {
    s->dir = dir;
    s->log = dir + "/" + program + "-" + std::to_string(getpid()) + ".log";
    for (int attempt = 0; attempt < 5; attempt++) {
        s->port = loopback_free_port();
        const std::string path = sj_bin_dir() + "/" + program;
        const std::string cmd = "exec '" + path + "' " + args + " --port " + std::to_string(s->port) + " 2>'" +
                                s->log + "'";
        s->pid = fork();
        if (s->pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *) nullptr);
            _exit(127);
        }
        for (int i = 0; i < 600; i++) {
            int status = 0;
            if (waitpid(s->pid, &status, WNOHANG) == s->pid) {
                s->pid = -1;
                break;  // ended (a port taken meanwhile): try another
            }
            if (sj_get(*s, "/health").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (s->pid > 0) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, nullptr, 0);
            s->pid = -1;
        }
    }
    return false;
}

// SIGTERM and the exit status (-1 when it did not exit normally).
inline int sj_stop(SjServer * s) {
    if (s->pid <= 0) return -1;
    kill(s->pid, SIGTERM);
    int status = 0;
    waitpid(s->pid, &status, 0);
    s->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The 16-digit id of a submission reply, or "".
inline std::string sj_id(const SjReply & r) {
    const size_t at = r.body.find("\"id\":\"");
    if (r.status != 200 || at == std::string::npos) return "";
    return r.body.substr(at + 6, 16);
}

// Polls GET /job until the state is not running (or timeout); the last state.
inline std::string sj_wait(const SjServer & s, const std::string & id, double timeout_s = 600) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::string state;
    do {
        SjReply r = sj_get(s, "/job?id=" + id);
        const size_t at = r.body.find("\"status\":\"");
        state = at == std::string::npos ? "" : r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10);
        if (state != "running") return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return state;
}
