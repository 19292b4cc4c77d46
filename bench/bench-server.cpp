// Latency of the polling routes while the server works: 64 loopback clients
// poll GET /health and GET /job, first on an idle server, then beside 200
// connections stalled inside their request heads, then with a job running
// (printing progress lines) and 8 /logs clients attached. The test build of
// the server (vane-server-fake) supplies the job.

#include "bench-util.h"
#include "test_server_core_port.h"

#include "gguf.h"
#include "httplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Starts a server as a child process, times the same poll mix against it in three conditions, and
// prints a result line for each. main writes four stub model files into a temporary directory,
// forks the server on a free loopback port and waits until it answers. The idle measurement has to
// come first, because its p99 is the divisor of the ratios on the other two lines. Log clients are
// joined only after the server has exited, and the exit code reports how the server ended.
enum { N_CLIENTS = 64, N_LOG_CLIENTS = 8, N_STALLED = 200 };

// readlink adds no terminator, so the returned length bounds the string. Going through the
// executable's own path makes the result independent of the working directory: /a/b/bench-server
// gives /a/b.
static std::string bench_bin_dir(void) {
    char    buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(buf, (size_t) n);
    return path.substr(0, path.rfind('/'));
}

// The final true writes metadata only, so the file holds the architecture key and no tensors.
static bool write_model(const std::string & path, const char * arch) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", arch);
    bool ok = gguf_write_to_file(g, path.c_str(), true);
    gguf_free(g);
    return ok;
}

struct Latency {
    double p50_ms, p99_ms;
};

// Every client alternates GET /health and GET /job?id=... on fresh connections.
static Latency poll_latency(int port, const std::string & job_id, int per_client) {
    // Each client appends to its own inner vector, so the samples need no lock; only the failure
    // count is shared, hence atomic.
    std::vector<std::vector<double>> times(N_CLIENTS);
    std::vector<std::thread>         clients;
    std::atomic<int>                 failures{ 0 };
    for (int c = 0; c < N_CLIENTS; c++) {
        // c is captured by value because the loop changes it while earlier threads are already
        // running.
        clients.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_connection_timeout(10);
            const std::string job_path = "/job?id=" + job_id;
            for (int k = 0; k < per_client; k++) {
                double t0  = bench_now_ms();
                auto   res = cli.Get((k & 1) ? job_path : std::string("/health"));
                // The time is recorded before the result is checked, so failed polls count in the
                // percentiles too.
                times[c].push_back(bench_now_ms() - t0);
                if (!res || res->status != 200) {
                    failures++;
                }
            }
        });
    }
    for (auto & t : clients) {
        t.join();
    }
    if (failures.load() > 0) {
        fprintf(stderr, "bench-server: %d polls failed\n", failures.load());
    }
    std::vector<double> all;
    for (auto & v : times) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    // Nearest-rank picks from the sorted samples: 64 clients with 40 polls give 2560 values, so
    // p50 is index 1280 and p99 index 2534. per_client must be at least 1, since an empty list has
    // nothing to index.
    return { all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)] };
}

// Connections that send the start of a request head and then nothing.
static std::vector<int> open_stalled(int port) {
    std::vector<int> fds;
    // The head stops inside a header value, without the blank line that would complete the
    // request.
    const char       head[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ";
    for (int k = 0; k < N_STALLED; k++) {
        const int fd = connect_loopback(port);
        // The size less one leaves out the terminating NUL. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the benchmark.
        if (fd >= 0 && send(fd, head, sizeof(head) - 1, MSG_NOSIGNAL) > 0) {
            fds.push_back(fd);
        } else if (fd >= 0) {
            close(fd);
        }
    }
    return fds;
}

int main(int argc, char ** argv) {
    const bool quick      = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int  per_client = quick ? 40 : 400;

    const std::string dir = "/tmp/bench-server-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    const char * kinds[][2] = { { "dit.gguf", "melvane-dit" }, { "lm.gguf", "melvane-lm" },
                                { "te.gguf", "melvane-text-enc" }, { "vae.gguf", "melvane-vae" } };
    for (auto & k : kinds) {
        if (!write_model(dir + "/" + k[0], k[1])) {
            fprintf(stderr, "bench-server: cannot write %s/%s\n", dir.c_str(), k[0]);
            return 1;
        }
    }

    const int         port   = loopback_free_port();
    const std::string server = bench_bin_dir() + "/vane-server-fake";
    const std::string log    = dir + "/server.log";
    pid_t             pid    = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        const std::string port_text = std::to_string(port);
        execl(server.c_str(), server.c_str(), "--models", dir.c_str(), "--port", port_text.c_str(), (char *) nullptr);
        // Reached only when execl fails; _exit leaves without flushing stdio buffers copied from
        // the parent.
        _exit(127);
    }
    httplib::Client probe("127.0.0.1", port);
    bool            up = false;
    // Up to 500 probes with 20 ms pauses, so about 10 s of waiting before giving up.
    for (int t = 0; t < 500 && !up; t++) {
        auto res = probe.Get("/health");
        up       = res && res->status == 200;
        if (!up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!up) {
        fprintf(stderr, "bench-server: %s did not start (see %s)\n", server.c_str(), log.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }

    // Idle: a finished job to poll.
    auto        first  = probe.Post("/fake/job?ms=0");
    std::string done   = first ? first->body.substr(7, 16) : "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poll_latency(port, done, 5);  // warm-up
    Latency idle = poll_latency(port, done, per_client);

    // Stalled heads: measured well within the 5 s after which they are dropped.
    std::vector<int> stalled = open_stalled(port);
    poll_latency(port, done, 5);  // warm-up, as for the idle polls
    // Fixed at 40 polls per client even in a full run, where the idle figure uses 400.
    Latency beside = poll_latency(port, done, 40);
    for (int fd : stalled) {
        close(fd);
    }

    // Busy: a job printing progress every 10 ms, 8 log streams following it.
    auto        busy   = probe.Post("/fake/job?ms=600000&print_ms=10");
    std::string job_id = busy ? busy->body.substr(7, 16) : "";
    std::atomic<bool>        stop_logs{ false };
    std::atomic<long>        log_bytes{ 0 };
    std::vector<std::thread> streams;
    for (int k = 0; k < N_LOG_CLIENTS; k++) {
        streams.emplace_back([&] {
            httplib::Client cli("127.0.0.1", port);
            cli.Get("/logs", [&](const char *, size_t n) {
                log_bytes += (long) n;
                // Returning false ends the stream, but the flag is looked at only when data
                // arrives.
                return !stop_logs.load();
            });
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Latency loaded = poll_latency(port, job_id, per_client);
    stop_logs.store(true);
    probe.Post(("/job?id=" + job_id + "&cancel=1").c_str());

    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The server is gone by now, so a stream that received nothing after the stop flag still ends
    // and the join cannot hang on it.
    for (auto & t : streams) {
        t.join();
    }
    // rmdir removes only an empty directory, so the models and the log go first.
    for (auto & k : kinds) {
        unlink((dir + "/" + k[0]).c_str());
    }
    unlink(log.c_str());
    rmdir(dir.c_str());

    printf("BENCH server_polls_idle clients=%d polls=%d p50_ms=%.3f p99_ms=%.3f\n", N_CLIENTS, N_CLIENTS * per_client,
           idle.p50_ms, idle.p99_ms);
    // The floor of 0.001 ms keeps the ratio finite if the idle p99 is close to zero.
    printf("BENCH server_polls_stalled clients=%d stalled=%zu p50_ms=%.3f p99_ms=%.3f ratio=%.2f goal=2\n", N_CLIENTS,
           stalled.size(), beside.p50_ms, beside.p99_ms, beside.p99_ms / std::max(idle.p99_ms, 1e-3));
    printf("BENCH server_polls_busy clients=%d log_clients=%d log_kib=%ld p50_ms=%.3f p99_ms=%.3f ratio=%.2f goal=2\n",
           N_CLIENTS, N_LOG_CLIENTS, log_bytes.load() / 1024, loaded.p50_ms, loaded.p99_ms,
           loaded.p99_ms / std::max(idle.p99_ms, 1e-3));
    // Success needs a normal exit with code 0 after SIGINT; death by a signal gives 1. Failed
    // polls are only reported on stderr.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
