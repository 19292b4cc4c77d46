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
//       server_submit(res, body, created_line, input_bytes);
//   which, under one lock, creates the Job (state running), files it in the
//   table, prints `created_line` (a printf format with one %s for the id,
//   e.g. "[Server] Job %s created (understand)\n"; null prints nothing),
//   queues `body` and answers {"id":...}; or, when the queue or the result
//   memory is full, answers 503 and creates nothing. input_bytes is what the
//   waiting job holds (uploads, requests). Job creation and queueing cannot
//   be separated, so arrival order holds and no job stays "running" forever.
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

// What the table keeps. Finished jobs whose outcome a client has received
// (a result fetched to the end, a failure or cancellation read) go first,
// oldest first, whenever more than JOB_HISTORY_LIMIT jobs are held or kept
// results pass JOB_RESULT_BUDGET_BYTES. A result nobody fetched stays until
// more than JOB_KEEP_UNFETCHED newer ones are waiting too, or, past the byte
// budget, until it is JOB_UNFETCHED_KEEP_S old; before that, submissions get
// 503. Running jobs (waiting ones included) are never dropped.
enum {
    JOB_HISTORY_LIMIT    = 32,
    JOB_QUEUE_LIMIT      = 64,                   // waiting jobs; more get 503
    JOB_KEEP_UNFETCHED   = JOB_QUEUE_LIMIT + 1,  // every job the queue admits, and the one running
    JOB_UNFETCHED_KEEP_S = 3600,
};
// Bytes held by waiting jobs (decoded uploads, requests), and by kept results.
static const size_t JOB_INPUT_BUDGET_BYTES  = (size_t) 2 << 30;
static const size_t JOB_RESULT_BUDGET_BYTES = (size_t) 4 << 30;

struct Job {
    std::string          id;  // 16 lower-case hex digits
    std::atomic<int32_t> state{JOB_RUNNING};
    std::string          result;        // written once, before state becomes done
    std::string          content_type;  // written with result
    std::atomic<bool>    cancel_requested{false};
    std::atomic<bool>    delivered{false};     // a client received its outcome
    std::atomic<int64_t> finished_ms{0};       // steady clock, written before the state leaves running
};

typedef std::function<void(Job & job)> JobBody;

// "running", "done", "failed", "cancelled"; "unknown" otherwise.
const char * job_state_name(int32_t state);

// 16 lower-case hex digits from the OS's secure random source.
std::string job_new_id(void);

// Creates the job, files it in the table, prints created_line (one %s: the
// id; null: nothing) and queues body, all under one lock; answers the id. When
// JOB_QUEUE_LIMIT jobs wait, their inputs and input_bytes would pass
// JOB_INPUT_BUDGET_BYTES, or unfetched results fill JOB_RESULT_BUDGET_BYTES,
// nothing is created: answers "" and *refused holds the reason.
std::string job_submit(JobBody body, const char * created_line, size_t input_bytes, const char ** refused);
// job_submit answered as a route does: {"id":...}, or 503 with the reason.
void server_submit(httplib::Response & res, JobBody body, const char * created_line, size_t input_bytes);
// False (after a 503 reply) when a job could not be queued now: checked before
// a route decodes uploads. job_submit decides.
bool server_queue_has_room(httplib::Response & res);

// The job of `id` (exact match), or null.
std::shared_ptr<Job> job_find(const std::string & id);

// Result and content type first, then the state done.
void job_complete(Job & job, std::string result, std::string content_type);
// Any other transition (failed, cancelled).
void job_set_state(Job & job, JobState state);
// Its outcome reached a client: it may leave the table first.
void job_mark_delivered(Job & job);

// POST /job?cancel=1: a job still waiting leaves the queue at once (cancelled,
// its place given back); a running one has its cancel flag set. Answers the
// state to reply with.
int32_t job_cancel(Job & job);

// The server's CancelFn: user is &job.cancel_requested (std::atomic<bool> *).
bool job_cancel_requested(void * user);

// Worker life, for server_main: start before listening; halt (on the stop
// signal) sets the stop flag and the running job's cancel flag; stop halts,
// wakes and joins. Queued jobs never run.
bool job_worker_start(void);
void job_worker_halt(void);
void job_worker_stop(void);

// ---- routes ----

// POST /lm, /synth, /understand, /vae (server/routes-submit.cpp).
void server_routes_submit(httplib::Server & srv);
// GET/POST /job, GET /health, /props, /logs, / (server/routes-status.cpp).
void server_routes_status(httplib::Server & srv);
// Extra routes of test builds; empty in the shipped program.
void server_routes_extra(httplib::Server & srv);

// Request bodies: the library's limit, and the most a request JSON (one
// request or an array of them) may be: above the largest valid one (9
// requests with every text at its bound, each character a \u escape: about
// 6 MB), while parsing a hostile document of that size costs some 100 MB.
static const size_t SERVER_PAYLOAD_MAX_BYTES = (size_t) 256 << 20;
static const size_t SERVER_JSON_MAX_BYTES    = (size_t) 8 << 20;
#define SERVER_JSON_TOO_LARGE "Request JSON exceeds 8 MiB"

// status and {"error":message}.
void server_send_error(httplib::Response & res, int status, const char * message);
// 200 and {"id":"<id>"}.
void server_send_id(httplib::Response & res, const std::string & id);
// A compact {"key":"value"} object.
std::string server_json_object1(const char * key, const char * value);
