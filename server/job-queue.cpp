// Jobs: identifiers, the table with its retention rule, the queue and the
// single worker that runs job bodies one after another.

#include "server.h"

#include "httplib.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

// Takes job bodies from the routes and runs them in submission order on one worker thread, while a
// table keeps their results findable by id. job_submit enters a job in g_table and g_queue
// together; the worker pops it, and the body ends it through job_complete or job_set_state. Once
// finished, a job can leave the table under job_table_trim, sooner when job_mark_delivered has
// flagged it. Each of the two structures has its own mutex, while a job's state and flags are
// atomics that are also read without a lock. job_worker_start must run before queued jobs can
// move, and job_worker_stop ends and joins the worker.
struct JobIdHash {
    size_t operator()(const std::string & s) const {
        uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64
        // Bytes are read as unsigned, so one above 0x7f is not sign-extended into the upper half
        // of the hash.
        for (unsigned char c : s) {
            h = (h ^ c) * 0x100000001b3ull;
        }
        return (size_t) h;
    }
};

struct QueuedJob {
    std::shared_ptr<Job> job;
    JobBody              body;
    // Added to g_queue.input_bytes on entry and subtracted on both ways out, the worker's pop and
    // job_cancel, so the sum stays exact.
    size_t               input_bytes = 0;
};

// Lock order: table, then queue (job_submit); nothing takes the table while
// holding the queue.
static struct {
    std::mutex                                                      mutex;
    std::unordered_map<std::string, std::shared_ptr<Job>, JobIdHash> by_id;
    std::deque<std::string>                                         order;  // creation order
    size_t                                                          result_bytes = 0;  // of the jobs in by_id
} g_table;

static struct {
    std::mutex              mutex;
    std::condition_variable cond;
    std::deque<QueuedJob>   tasks;
    size_t                  input_bytes = 0;  // of the tasks
    // Set while a body runs, so that job_worker_halt can reach a job that is no longer among the
    // tasks.
    std::shared_ptr<Job>    running;
    bool                    stop = false;
    std::thread             worker;
} g_queue;

// The steady clock keeps ages right when the wall time is changed; the values compare only within
// this process.
static int64_t now_ms(void) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The state is the index, so the strings must stay in the numeric order of the states.
const char * job_state_name(int32_t state) {
    static const char * const names[] = { "running", "done", "failed", "cancelled" };
    return state >= 0 && state < 4 ? names[state] : "unknown";
}

std::string job_new_id(void) {
    // From the OS's secure source, so that one client cannot predict another's ids.
    uint64_t value = 0;
    uint8_t * p    = (uint8_t *) &value;
    size_t    got  = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues until all eight are
    // filled.
    while (got < sizeof(value)) {
        ssize_t n = getrandom(p + got, sizeof(value) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::terminate();  // no secure source: nothing safe to hand out
        }
        got += (size_t) n;
    }
    char buf[17];
    // Zero-padded to 16 hex digits, so ids have a fixed length: 255 becomes 00000000000000ff.
    snprintf(buf, sizeof(buf), "%016llx", (unsigned long long) value);
    return buf;
}

static bool job_finished(const Job & job) { return job.state.load() != JOB_RUNNING; }

// Removes the oldest finished job that may go: delivered ones only, or also
// undelivered ones that finished at or before finished_by_ms. False when none may.
static bool job_table_evict(bool undelivered_too, int64_t finished_by_ms) {
    // Erasing invalidates the iterator, so a call removes one entry at most and callers loop. The
    // table mutex must be held.
    for (auto it = g_table.order.begin(); it != g_table.order.end(); ++it) {
        auto found = g_table.by_id.find(*it);
        if (found == g_table.by_id.end()) {
            g_table.order.erase(it);  // replaced by a job of the same id
            return true;
        }
        const Job & job = *found->second;
        if (!job_finished(job) ||
            !(job.delivered.load() || (undelivered_too && job.finished_ms.load() <= finished_by_ms))) {
            continue;
        }
        // The size is taken before the erase, which may drop the last reference to the job.
        g_table.result_bytes -= job.result.size();
        g_table.by_id.erase(found);
        g_table.order.erase(it);
        return true;
    }
    return false;
}

// Failed and cancelled jobs count too until they are delivered. The table mutex must be held.
static size_t job_table_unfetched(size_t * bytes) {
    size_t count = 0;
    *bytes       = 0;
    for (const auto & entry : g_table.by_id) {
        const Job & job = *entry.second;
        if (job_finished(job) && !job.delivered.load()) {
            count++;
            *bytes += job.result.size();
        }
    }
    return count;
}

// The retention rule of server.h; the table mutex is held.
static void job_table_trim(void) {
    // Stops early when nothing more may go, so running or undelivered jobs can keep the table
    // above the limit.
    while (g_table.order.size() > JOB_HISTORY_LIMIT && job_table_evict(false, 0)) {
    }
    size_t bytes = 0;
    while (job_table_unfetched(&bytes) > JOB_KEEP_UNFETCHED && job_table_evict(true, INT64_MAX)) {
    }
    // Only the memory budget respects this age: an undelivered result younger than the keep time
    // stays even when the budget is exceeded.
    const int64_t old_ms = now_ms() - (int64_t) JOB_UNFETCHED_KEEP_S * 1000;
    while (g_table.result_bytes > JOB_RESULT_BUDGET_BYTES &&
           (job_table_evict(false, 0) || job_table_evict(true, old_ms))) {
    }
}

static const char * const QUEUE_FULL        = "Job queue full, try again later";
static const char * const RESULTS_UNFETCHED = "Unfetched results fill the result memory, fetch them or try again later";

// Why a job of input_bytes cannot be queued now, or null; both mutexes held.
static const char * job_refusal(size_t input_bytes) {
    // An empty queue takes an input of any size, otherwise one larger than the budget could never
    // run. With a budget of 100 and 60 queued, 50 more is refused; with nothing queued, even 150
    // is accepted.
    if (g_queue.tasks.size() >= JOB_QUEUE_LIMIT ||
        (!g_queue.tasks.empty() && g_queue.input_bytes + input_bytes > JOB_INPUT_BUDGET_BYTES)) {
        return QUEUE_FULL;
    }
    size_t unfetched = 0;
    job_table_unfetched(&unfetched);
    return unfetched >= JOB_RESULT_BUDGET_BYTES ? RESULTS_UNFETCHED : nullptr;
}

// Returns the new id, or an empty string with the reason in refused. created_line is a printf
// format that receives the id as a string, or null for no message.
std::string job_submit(JobBody body, const char * created_line, size_t input_bytes, const char ** refused) {
    std::lock_guard<std::mutex> table_lock(g_table.mutex);
    // Trimming first lets results that may go make room before the refusal is decided.
    job_table_trim();
    std::unique_lock<std::mutex> queue_lock(g_queue.mutex);
    *refused = job_refusal(input_bytes);
    if (*refused) {
        return "";
    }
    auto job = std::make_shared<Job>();
    do {
        job->id = job_new_id();
    } while (g_table.by_id.count(job->id));  // a 64-bit collision must not hide a live job
    g_table.by_id[job->id] = job;
    g_table.order.push_back(job->id);
    job_table_trim();
    // Printed before the task is queued, so this line precedes anything the body prints.
    if (created_line) {
        fprintf(stderr, created_line, job->id.c_str());
    }
    g_queue.tasks.push_back({ job, std::move(body), input_bytes });
    g_queue.input_bytes += input_bytes;
    // Released before the notify, so the woken worker does not block at once on this mutex.
    queue_lock.unlock();
    g_queue.cond.notify_one();
    return job->id;
}

void server_submit(httplib::Response & res, JobBody body, const char * created_line, size_t input_bytes) {
    const char *      refused = nullptr;
    const std::string id      = job_submit(std::move(body), created_line, input_bytes, &refused);
    if (id.empty()) {
        server_send_error(res, 503, refused);
        return;
    }
    server_send_id(res, id);
}

// Sends the 503 itself when it returns false. True is no reservation: other submissions may fill
// the queue first, and job_submit checks again.
bool server_queue_has_room(httplib::Response & res) {
    const char * refused = nullptr;
    {
        std::lock_guard<std::mutex> table_lock(g_table.mutex);
        std::lock_guard<std::mutex> queue_lock(g_queue.mutex);
        refused = job_refusal(0);
    }
    if (refused) {
        server_send_error(res, 503, refused);
    }
    return refused == nullptr;
}

// The returned reference keeps the job alive even if it is evicted meanwhile.
std::shared_ptr<Job> job_find(const std::string & id) {
    std::lock_guard<std::mutex> lock(g_table.mutex);
    auto                        it = g_table.by_id.find(id);
    return it == g_table.by_id.end() ? nullptr : it->second;
}

void job_complete(Job & job, std::string result, std::string content_type) {
    std::lock_guard<std::mutex> lock(g_table.mutex);
    job.result       = std::move(result);
    job.content_type = std::move(content_type);
    // Result and time are stored before the state, so whoever sees the job as done without the
    // lock also sees both complete.
    job.finished_ms.store(now_ms());
    job.state.exchange(JOB_DONE);
    auto found = g_table.by_id.find(job.id);
    // Only a job still in the table is counted, because job_table_evict subtracts the size when it
    // removes one.
    if (found != g_table.by_id.end() && found->second.get() == &job) {
        g_table.result_bytes += job.result.size();
    }
    job_table_trim();
}

void job_set_state(Job & job, JobState state) {
    job.finished_ms.store(now_ms());
    job.state.exchange(state);
}

void job_mark_delivered(Job & job) {
    // Only the first delivery trims; repeated fetches return without taking the mutex.
    if (job.delivered.exchange(true)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_table.mutex);
    job_table_trim();  // memory a fetched result held may be needed now
}

// A queued job is cancelled at once, a running one is only asked to stop, and a finished one
// answers its existing state. The caller must hold its own reference, since the queue's is dropped
// here.
int32_t job_cancel(Job & job) {
    {
        std::lock_guard<std::mutex> lock(g_queue.mutex);
        for (auto it = g_queue.tasks.begin(); it != g_queue.tasks.end(); ++it) {
            if (it->job.get() == &job) {
                g_queue.input_bytes -= it->input_bytes;
                g_queue.tasks.erase(it);  // frees what the job held
                job.cancel_requested.exchange(true);
                job_set_state(job, JOB_CANCELLED);
                fprintf(stderr, "[Server] Cancel requested for job %s\n", job.id.c_str());
                return JOB_CANCELLED;
            }
        }
    }
    const int32_t state = job.state.load();
    if (state != JOB_RUNNING) {
        return state;
    }
    job.cancel_requested.exchange(true);
    fprintf(stderr, "[Server] Cancel requested for job %s\n", job.id.c_str());
    return JOB_CANCELLED;
}

// Callback form for pipelines: user must point to a std::atomic<bool>, and null means not
// cancelled.
bool job_cancel_requested(void * user) {
    return user && ((const std::atomic<bool> *) user)->load();
}

// A body that throws or forgets its transition fails its job, not the worker.
static void job_run(QueuedJob & task) {
    Job &       job  = *task.job;
    const char * why = nullptr;
    std::string what;
    try {
        task.body(job);
    } catch (const std::exception & e) {
        // Copied because the exception, and the text it owns, is gone after the handler.
        what = e.what();
        why  = what.c_str();
    } catch (...) {
        why = "unknown exception";
    }
    // The state decides, not the exception: a body that throws after completing its job leaves it
    // done.
    if (job.state.load() == JOB_RUNNING) {
        job_set_state(job, JOB_FAILED);
        fprintf(stderr, "[Server] Job %s failed: %s\n", job.id.c_str(), why ? why : "no result");
    }
}

static void job_worker_main(void) {
    for (;;) {
        // Declared inside the loop, so the body and what it holds are freed before the worker
        // waits for the next task.
        QueuedJob task;
        {
            std::unique_lock<std::mutex> lock(g_queue.mutex);
            g_queue.running.reset();
            // The predicate covers spurious wakeups and a notify sent before the wait began.
            g_queue.cond.wait(lock, [] { return g_queue.stop || !g_queue.tasks.empty(); });
            if (g_queue.stop) {
                return;  // queued jobs are dropped
            }
            task = std::move(g_queue.tasks.front());
            g_queue.tasks.pop_front();
            g_queue.input_bytes -= task.input_bytes;
            // Set under the same lock as the pop, so halt and cancel never meet a job that is
            // neither queued nor taken.
            g_queue.running = task.job;
        }
        job_run(task);
    }
}

bool job_worker_start(void) {
    try {
        g_queue.worker = std::thread(job_worker_main);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Returns without waiting. A running body ends only when it notices the cancel flag, and stop is
// never cleared again.
void job_worker_halt(void) {
    {
        std::lock_guard<std::mutex> lock(g_queue.mutex);
        g_queue.stop = true;
        if (g_queue.running) {
            g_queue.running->cancel_requested.exchange(true);
        }
    }
    g_queue.cond.notify_all();
}

void job_worker_stop(void) {
    job_worker_halt();
    // False when the worker never started or was already joined, so a repeated stop does nothing
    // here.
    if (g_queue.worker.joinable()) {
        g_queue.worker.join();
    }
}
