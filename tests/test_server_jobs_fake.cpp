// Test build of vane-server with one extra route (vane-server-jobs-fake): a
// job that waits, polling its cancel flag, and then answers a WAV of a sine
// of the asked length. It holds the worker for the queue and cancel tests
// and gives multi-hundred-megabyte results for the download tests without
// running a network. Never linked into vane-server.

#include "audio/wav.h"
#include "server.h"

#include "httplib.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

static double param_num(const httplib::Request & req, const char * key, double fallback) {
    return req.has_param(key) ? atof(req.get_param_value(key).c_str()) : fallback;
}

// POST /fake/wav?ms=N&seconds=S
static void fake_wav_job(const httplib::Request & req, httplib::Response & res) {
    const double ms = param_num(req, "ms", 0);
    const double seconds = param_num(req, "seconds", 1);
    server_submit(
        res,
        [=](Job & job) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long) ms);
            while (std::chrono::steady_clock::now() < end) {
                if (job_cancel_requested(&job.cancel_requested)) {
                    job_set_state(job, JOB_CANCELLED);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const int n = (int) (seconds * 48000);
            std::vector<float> planar(2 * (size_t) n);
            for (int i = 0; i < n; i++) planar[i] = planar[n + i] = 0.5f * sinf(0.0572f * (float) i);
            std::vector<uint8_t> wav = wav_encode_pcm16(planar.data(), n, 48000);
            job_complete(job, std::string(wav.begin(), wav.end()), "audio/wav");
            fprintf(stderr, "[Server] Job %s done (fake wav)\n", job.id.c_str());
        },
        "[Server] Job %s created (fake wav)\n", 0);
}

void server_routes_extra(httplib::Server & srv) { srv.Post("/fake/wav", fake_wav_job); }
