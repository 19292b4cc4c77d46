// Test build of vane-server (vane-server-fake): fake job routes whose bodies
// sleep, fail, throw or print on demand, and a small built-in page. Linked
// only into the test program, never into vane-server.

#include "page.h"
#include "server.h"

#include "httplib.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern const unsigned char server_page_gz[] = {
    31,  139, 8,   0,   0,   0,   0,   0,   2,   3,   179, 81,  76,  201, 79,  46,  169, 44,  72,
    85,  200, 40,  201, 205, 177, 179, 41,  201, 44,  201, 73,  181, 75,  75,  204, 78,  181, 209,
    135, 176, 109, 10,  236, 114, 83,  115, 202, 18,  243, 82,  179, 51,  75,  20,  74,  82,  139,
    75,  20,  10,  18,  211, 129, 210, 5,   118, 92,  0,   67,  107, 62,  95,  62,  0,   0,   0,
};
extern const size_t server_page_gz_size = sizeof(server_page_gz);

static long param_long(const httplib::Request & req, const char * key, long fallback) {
    return req.has_param(key) ? strtol(req.get_param_value(key).c_str(), nullptr, 10) : fallback;
}

// POST /fake/job?ms=N[&print_ms=P][&fail=1|&throw=1|&leave=1][&deaf=1]: runs N
// ms, polling the cancel flag unless deaf (and printing a progress line every P ms).
static void fake_job(const httplib::Request & req, httplib::Response & res) {
    const long ms    = param_long(req, "ms", 0);
    const bool fail  = param_long(req, "fail", 0) == 1;
    const bool thrw  = param_long(req, "throw", 0) == 1;
    const bool leave = param_long(req, "leave", 0) == 1;
    const bool deaf  = param_long(req, "deaf", 0) == 1;
    const long print = param_long(req, "print_ms", 0);
    server_submit(
        res,
        [=](Job & job) {
            if (job.cancel_requested.load()) {
                job_set_state(job, JOB_CANCELLED);
                return;
            }
            fprintf(stderr, "[Fake] Job %s started\n", job.id.c_str());
            auto start = std::chrono::steady_clock::now();
            auto end   = start + std::chrono::milliseconds(ms);
            long steps = 0;
            for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
                if (print > 0 && now >= start + std::chrono::milliseconds(print * steps)) {
                    fprintf(stderr, "[Fake] Job %s step %ld\n", job.id.c_str(), steps++);
                }
                if (!deaf && job_cancel_requested(&job.cancel_requested)) {
                    job_set_state(job, JOB_CANCELLED);
                    fprintf(stderr, "[Fake] Job %s cancelled\n", job.id.c_str());
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (thrw) {
                throw std::runtime_error("fake failure");
            }
            if (leave) {
                return;
            }
            if (fail) {
                job_set_state(job, JOB_FAILED);
                return;
            }
            job_complete(job, "fake result " + job.id, "text/plain");
            fprintf(stderr, "[Fake] Job %s done\n", job.id.c_str());
        },
        "[Server] Job %s created (fake)\n", 0);
}

// POST /fake/print?n=N[&text=T][&cr=1][&newline=0]: prints "T k" lines on this thread.
static void fake_print(const httplib::Request & req, httplib::Response & res) {
    const long        n       = param_long(req, "n", 1);
    const bool        cr      = param_long(req, "cr", 0) == 1;
    const bool        newline = param_long(req, "newline", 1) == 1;
    const std::string text    = req.has_param("text") ? req.get_param_value("text") : "line";
    for (long k = 0; k < n; k++) {
        fprintf(stderr, "%s %ld%s", text.c_str(), k, newline ? (cr ? "\r\n" : "\n") : "");
    }
    fflush(stderr);
    res.set_content("{}", "application/json");
}

// POST /fake/abort: a burst of lines, then an abort as a FATAL error of the store would.
static void fake_abort(const httplib::Request &, httplib::Response &) {
    for (int k = 0; k < 200; k++) {
        fprintf(stderr, "[Fake] before abort %d\n", k);
    }
    abort();
}

void server_routes_extra(httplib::Server & srv) {
    srv.Post("/fake/abort", fake_abort);
    srv.Post("/fake/job", fake_job);
    srv.Post("/fake/print", fake_print);
}
