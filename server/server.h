#pragma once

// vane-server: process-wide state, jobs, the queue and its worker, and the
// hooks through which route files plug into the HTTP server.
//
// How the pieces meet
// -------------------
// - `g_server` holds the options, the registry, the Store and the pipeline
//   decisions. server_main writes it before the HTTP server starts; route
//   handlers and job bodies only read it afterwards (no lock needed).
// - A route that starts work validates on its connection thread, then calls
//       std::string id = job_submit(body, created_line);
//   which, under one lock, creates the Job (state running), files it in the
//   table (32 kept, running jobs never dropped), prints `created_line` (a
//   printf format with one %s for the id, e.g. "[Server] Job %s created
//   (understand)\n"; null prints nothing) and queues `body`. The route then
//   answers server_send_id(res, id). Job creation and queueing cannot be
//   separated, so arrival order holds and no job stays "running" forever.
// - The single worker thread calls each body as body(job), one at a time,
//   in arrival order. A body owns what its lambda captured (move inputs in:
//   [reqs = std::move(reqs)]; std::function needs copyable captures, so use
//   std::vector/std::string or a shared_ptr for big buffers).
// - A body ends its job exactly once:
//       job_complete(job, std::move(body_bytes), "application/json");  // done
//       job_set_state(job, JOB_FAILED);  // or JOB_CANCELLED
//   job_complete writes result and content type before the state. A body that
//   returns leaving the job running, or throws, fails the job (the worker
//   prints "[Server] Job %s failed: ..."), never the worker.
// - Cancellation: pass job_cancel_requested with &job.cancel_requested as the
//   CancelFn and its user pointer. A body starts with
//       if (job.cancel_requested.load()) { job_set_state(job, JOB_CANCELLED); return; }
// - Routes: server_main registers, in this order, server_routes_submit (POST
//   /lm, /synth, /understand, /vae; defined in server/routes-submit.cpp; a stub
//   in routes-submit-stub.cpp stands in until it exists), the status routes
//   (GET/POST /job, /health, /props, /logs, GET /), then server_routes_extra
//   (empty in the shipped program; test builds add fake job routes there).
// - Requests are screened before any handler runs: a Host header naming
//   another server while listening on loopback, and an Origin of another site
//   on any POST, get 403. Handlers need not check either.
// - Errors: server_send_error(res, status, message) gives {"error":"..."}.
// - Build: when server/submit.cmake exists, server/CMakeLists.txt includes it
//   instead of the stub; it must define the static library
//   melvane_server_jobs (routes-submit.cpp, job bodies, multipart...) linked
//   PUBLIC to melvane_server_core.

#include "cancel.h"
#include "registry.h"
#include "server-params.h"
#include "store.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

struct ServerOptions {
    std::string      host        = "127.0.0.1";
    int32_t          port        = 8080;
    std::string      models;       // required
    std::string      adapters;     // empty: none
    bool             keep_loaded = false;
    int32_t          max_batch   = 1;  // clamped to 1..9 at start, also in lm.max_batch
    LmParams         lm;           // model path filled per job
    SynthParams      synth;        // model paths, adapter and scale filled per job; vae_chunk/overlap also for VAE jobs
    UnderstandParams understand;   // model paths filled per job
};

struct ServerState {
    ServerOptions opts;
    ModelRegistry registry;
    Store *       store          = nullptr;
    bool          has_lm         = false;  // /lm
    bool          has_synth      = false;  // /synth: DiT, Text-Enc and VAE
    bool          has_understand = false;  // /understand: LM, DiT and VAE
};

// Written by server_main before serving, read-only afterwards.
extern ServerState g_server;

int  server_main(int argc, char ** argv);
void server_usage(const char * prog);

// ---- jobs ----

enum JobState : int32_t {
    JOB_RUNNING   = 0,  // also while waiting in the queue
    JOB_DONE      = 1,
    JOB_FAILED    = 2,
    JOB_CANCELLED = 3,
};

enum { JOB_HISTORY_LIMIT = 32 };

struct Job {
    std::string          id;  // 16 lower-case hex digits
    std::atomic<int32_t> state{JOB_RUNNING};
    std::string          result;        // written once, before state becomes done
    std::string          content_type;  // written with result
    std::atomic<bool>    cancel_requested{false};
};

typedef std::function<void(Job & job)> JobBody;

// "running", "done", "failed", "cancelled"; "unknown" otherwise.
const char * job_state_name(int32_t state);

// 16 lower-case hex digits from the OS's secure random source.
std::string job_new_id(void);

// Creates the job, files it in the table, prints created_line (one %s: the
// id; null: nothing) and queues body, all under one lock. Answers the id.
std::string job_submit(JobBody body, const char * created_line);

// The job of `id` (exact match), or null.
std::shared_ptr<Job> job_find(const std::string & id);

// Result and content type first, then the state done.
void job_complete(Job & job, std::string result, std::string content_type);
// Any other transition (failed, cancelled).
void job_set_state(Job & job, JobState state);

// The server's CancelFn: user is &job.cancel_requested (std::atomic<bool> *).
bool job_cancel_requested(void * user);

// Worker life, for server_main: start before listening; stop sets the stop
// flag under the queue mutex, wakes and joins (a running body completes,
// queued ones never run).
bool job_worker_start(void);
void job_worker_stop(void);

// ---- routes ----

// POST /lm, /synth, /understand, /vae (server/routes-submit.cpp).
void server_routes_submit(httplib::Server & srv);
// GET/POST /job, GET /health, /props, /logs, / (server/routes-status.cpp).
void server_routes_status(httplib::Server & srv);
// Extra routes of test builds; empty in the shipped program.
void server_routes_extra(httplib::Server & srv);

// status and {"error":message}.
void server_send_error(httplib::Response & res, int status, const char * message);
// 200 and {"id":"<id>"}.
void server_send_id(httplib::Response & res, const std::string & id);
// A compact {"key":"value"} object.
std::string server_json_object1(const char * key, const char * value);
