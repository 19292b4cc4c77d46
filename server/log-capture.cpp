// Standard error through a pipe: a reader thread copies every chunk to the
// console first, then files complete lines into a ring that /logs streams.
// Nothing here prints: the reader's output would feed its own pipe, and a
// print under the ring mutex could wait on the reader that needs it.

#include "log-capture.h"

#include "server.h"

#include "httplib.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <time.h>

static struct {
    std::mutex  mutex;  // restore may be called from main and from the exit handler
    int         console_fd   = -1;
    int         pipe_read_fd = -1;
    std::thread reader;
    bool        exit_handler = false;
} g_capture;

static struct {
    std::mutex              mutex;
    std::condition_variable cond;
    std::string             lines[LOG_RING_SIZE];
    uint64_t                count   = 0;
    bool                    closing = false;
} g_ring;

static std::atomic<int> g_streams{ 0 };

// Copies for the abort handler, which may not take locks.
static std::atomic<int>  g_abort_console{ -1 };
static std::atomic<int>  g_abort_pipe{ -1 };
static std::atomic<bool> g_reader_done{ true };

static void write_all(int fd, const char * data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a console that is gone is not our failure
        }
        data += n;
        size -= (size_t) n;
    }
}

static void log_ring_file(const char * data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(g_ring.mutex);
        g_ring.lines[g_ring.count % LOG_RING_SIZE].assign(data, size);
        g_ring.count++;
    }
    g_ring.cond.notify_all();
}

static void log_reader_main(int read_fd, int console_fd) {
    char        buf[4096];
    std::string pending;
    ssize_t     n;
    for (;;) {
        n = read(read_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        write_all(console_fd, buf, (size_t) n);
        pending.append(buf, (size_t) n);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            log_ring_file(pending.data() + start, nl - start);
        }
        // One runaway print without a newline must not grow memory.
        while (pending.size() - start >= LOG_LINE_MAX_BYTES) {
            log_ring_file(pending.data() + start, LOG_LINE_MAX_BYTES);
            start += LOG_LINE_MAX_BYTES;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) {
        log_ring_file(pending.data(), pending.size());
    }
    if (n < 0) {
        // The pipe broke while still descriptor 2: give the console back, or
        // every later print would block on a pipe nobody reads.
        dup2(console_fd, 2);
    }
    g_abort_pipe.store(-1);
    close(read_fd);
    g_reader_done.store(true);
}

// An abort (a FATAL line of the store, a failed assertion) must not lose the
// lines still in the pipe: give the console back, drain the pipe to it (the
// write end is gone, so reading ends at end of file), let the reader finish
// its last chunk, then let the abort proceed. Only async-signal-safe calls.
static void log_capture_on_abort(int) {
    const int console = g_abort_console.exchange(-1);
    if (console < 0) {
        return;
    }
    dup2(console, 2);
    const int rd = g_abort_pipe.load();
    if (rd >= 0) {
        char buf[4096];
        for (ssize_t n; (n = read(rd, buf, sizeof(buf))) != 0;) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            write_all(console, buf, (size_t) n);
        }
    }
    const struct timespec tick = { 0, 1000 * 1000 };
    for (int k = 0; k < 200 && !g_reader_done.load(); k++) {
        nanosleep(&tick, nullptr);
    }
}

static void log_capture_at_exit(void) {
    log_capture_restore();
}

bool log_capture_start(void) {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    if (g_capture.console_fd >= 0) {
        return true;
    }
    // A console or /logs client that went away must not kill the server.
    signal(SIGPIPE, SIG_IGN);

    int console_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (console_fd < 0) {
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(console_fd);
        return false;
    }
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fflush(stderr);
    if (dup2(fds[1], 2) < 0) {
        close(fds[0]);
        close(fds[1]);
        close(console_fd);
        return false;
    }
    close(fds[1]);
    g_abort_pipe.store(fds[0]);
    g_reader_done.store(false);
    try {
        g_capture.reader = std::thread(log_reader_main, fds[0], console_fd);
    } catch (const std::exception &) {
        g_abort_pipe.store(-1);
        g_reader_done.store(true);
        dup2(console_fd, 2);
        close(fds[0]);
        close(console_fd);
        return false;
    }
    g_capture.console_fd   = console_fd;
    g_capture.pipe_read_fd = fds[0];
    g_abort_console.store(console_fd);

    struct sigaction sa = {};
    sa.sa_handler       = log_capture_on_abort;
    sa.sa_flags         = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
    if (!g_capture.exit_handler) {
        g_capture.exit_handler = atexit(log_capture_at_exit) == 0;
    }
    return true;
}

void log_capture_restore(void) {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    if (g_capture.console_fd < 0) {
        return;
    }
    fflush(stderr);
    g_abort_console.store(-1);
    // Descriptor 2 was the pipe's last writer: the reader drains it and ends.
    dup2(g_capture.console_fd, 2);
    g_ring.cond.notify_all();
    if (g_capture.reader.joinable()) {
        g_capture.reader.join();
    }
    close(g_capture.console_fd);
    g_capture.console_fd   = -1;
    g_capture.pipe_read_fd = -1;
}

uint64_t log_ring_snapshot(std::vector<std::string> * lines) {
    std::lock_guard<std::mutex> lock(g_ring.mutex);
    uint64_t                    first = g_ring.count - std::min<uint64_t>(g_ring.count, LOG_RING_SIZE);
    if (lines) {
        lines->clear();
        for (uint64_t k = first; k < g_ring.count; k++) {
            lines->push_back(g_ring.lines[k % LOG_RING_SIZE]);
        }
    }
    return g_ring.count;
}

void log_streams_end(void) {
    {
        std::lock_guard<std::mutex> lock(g_ring.mutex);
        g_ring.closing = true;
    }
    g_ring.cond.notify_all();
}

int log_streams_max(void) {
    // The pool grows to four times its base: the base count of streams leaves
    // three quarters of the threads to the other routes.
    return (int) CPPHTTPLIB_THREAD_POOL_COUNT;
}

struct LogsCursor {
    uint64_t position = 0;
    bool     primed   = false;
};

// Sends every line from the cursor on, the mutex released for each write so
// that a slow client blocks neither the reader nor other clients.
static bool logs_send(LogsCursor & cursor, httplib::DataSink & sink, std::unique_lock<std::mutex> & lock) {
    std::string event;
    while (cursor.position < g_ring.count) {
        if (g_ring.count - cursor.position > LOG_RING_SIZE) {
            cursor.position = g_ring.count - LOG_RING_SIZE;  // those lines were replaced
        }
        const std::string & line = g_ring.lines[cursor.position % LOG_RING_SIZE];
        event.assign("data: ");
        event.append(line);
        event.append("\n\n");
        cursor.position++;
        lock.unlock();
        bool ok = sink.write(event.data(), event.size());
        lock.lock();
        if (!ok) {
            return false;
        }
    }
    return true;
}

static bool server_logs_provider(LogsCursor & cursor, httplib::DataSink & sink) {
    std::unique_lock<std::mutex> lock(g_ring.mutex);
    if (!cursor.primed) {
        cursor.position = g_ring.count - std::min<uint64_t>(g_ring.count, LOG_RING_SIZE);
        if (!logs_send(cursor, sink, lock)) {
            return false;
        }
        cursor.primed = true;
    }
    if (!g_ring.closing) {
        g_ring.cond.wait_for(lock, std::chrono::seconds(2));
    }
    if (g_ring.closing) {
        lock.unlock();
        sink.done();
        return true;
    }
    bool idle = cursor.position == g_ring.count;
    if (!logs_send(cursor, sink, lock)) {
        return false;
    }
    lock.unlock();
    // A client that left is noticed even while nothing is printed.
    return !idle || sink.is_writable();
}

void server_handle_logs(const httplib::Request &, httplib::Response & res) {
    if (g_streams.fetch_add(1) >= log_streams_max()) {
        g_streams.fetch_sub(1);
        server_send_error(res, 503, "Too many log streams");
        return;
    }
    auto cursor = std::make_shared<LogsCursor>();
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [cursor](size_t, httplib::DataSink & sink) { return server_logs_provider(*cursor, sink); },
        [](bool) { g_streams.fetch_sub(1); });
}
