// Jobs: identifiers, the table with its retention rule, the queue and the
// single worker that runs job bodies one after another.

#include "server.h"

#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

struct JobIdHash {
    size_t operator()(const std::string & s) const {
        uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64
        for (unsigned char c : s) {
            h = (h ^ c) * 0x100000001b3ull;
        }
        return (size_t) h;
    }
};

struct QueuedJob {
    std::shared_ptr<Job> job;
    JobBody              body;
};

// Lock order: table, then queue (job_submit); the worker takes only the queue.
static struct {
    std::mutex                                                      mutex;
    std::unordered_map<std::string, std::shared_ptr<Job>, JobIdHash> by_id;
    std::deque<std::string>                                         order;  // creation order
} g_table;

static struct {
    std::mutex              mutex;
    std::condition_variable cond;
    std::deque<QueuedJob>   tasks;
    bool                    stop = false;
    std::thread             worker;
} g_queue;

const char * job_state_name(int32_t state) {
    static const char * const names[] = { "running", "done", "failed", "cancelled" };
    return state >= 0 && state < 4 ? names[state] : "unknown";
}

std::string job_new_id(void) {
    // From the OS's secure source, so that one client cannot predict another's ids.
    uint64_t value = 0;
    uint8_t * p    = (uint8_t *) &value;
    size_t    got  = 0;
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
    snprintf(buf, sizeof(buf), "%016llx", (unsigned long long) value);
    return buf;
}

// Drops the oldest finished jobs while more than the limit are kept.
static void job_table_trim(void) {
    while (g_table.order.size() > JOB_HISTORY_LIMIT) {
        bool removed = false;
        for (auto it = g_table.order.begin(); it != g_table.order.end(); ++it) {
            auto found = g_table.by_id.find(*it);
            if (found == g_table.by_id.end() || found->second->state.load() != JOB_RUNNING) {
                if (found != g_table.by_id.end()) {
                    g_table.by_id.erase(found);
                }
                g_table.order.erase(it);
                removed = true;
                break;
            }
        }
        if (!removed) {
            return;  // every kept job is running
        }
    }
}

std::string job_submit(JobBody body, const char * created_line) {
    auto job = std::make_shared<Job>();

    std::lock_guard<std::mutex> table_lock(g_table.mutex);
    do {
        job->id = job_new_id();
    } while (g_table.by_id.count(job->id));  // a 64-bit collision must not hide a live job
    g_table.by_id[job->id] = job;
    g_table.order.push_back(job->id);
    job_table_trim();
    if (created_line) {
        fprintf(stderr, created_line, job->id.c_str());
    }
    {
        std::lock_guard<std::mutex> queue_lock(g_queue.mutex);
        g_queue.tasks.push_back({ job, std::move(body) });
    }
    g_queue.cond.notify_one();
    return job->id;
}

std::shared_ptr<Job> job_find(const std::string & id) {
    std::lock_guard<std::mutex> lock(g_table.mutex);
    auto                        it = g_table.by_id.find(id);
    return it == g_table.by_id.end() ? nullptr : it->second;
}

void job_complete(Job & job, std::string result, std::string content_type) {
    job.result       = std::move(result);
    job.content_type = std::move(content_type);
    job.state.exchange(JOB_DONE);
}

void job_set_state(Job & job, JobState state) {
    job.state.exchange(state);
}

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
        what = e.what();
        why  = what.c_str();
    } catch (...) {
        why = "unknown exception";
    }
    if (job.state.load() == JOB_RUNNING) {
        job_set_state(job, JOB_FAILED);
        fprintf(stderr, "[Server] Job %s failed: %s\n", job.id.c_str(), why ? why : "no result");
    }
}

static void job_worker_main(void) {
    for (;;) {
        QueuedJob task;
        {
            std::unique_lock<std::mutex> lock(g_queue.mutex);
            g_queue.cond.wait(lock, [] { return g_queue.stop || !g_queue.tasks.empty(); });
            if (g_queue.stop) {
                return;  // queued jobs are dropped
            }
            task = std::move(g_queue.tasks.front());
            g_queue.tasks.pop_front();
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

void job_worker_stop(void) {
    {
        std::lock_guard<std::mutex> lock(g_queue.mutex);
        g_queue.stop = true;
    }
    g_queue.cond.notify_all();
    if (g_queue.worker.joinable()) {
        g_queue.worker.join();
    }
}
