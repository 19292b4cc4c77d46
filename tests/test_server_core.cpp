// vane-server as its clients drive it: the real program (and its test build
// vane-server-fake, whose fake jobs sleep, fail or print on demand) over
// loopback with curl; the log ring also in process.

#include "audio-peers.h"
#include "connections.h"
#include "log-capture.h"
#include "program-run.h"
#include "test_server_core_port.h"
#include "testmodel.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// ---- helpers ----

static std::string scratch(const std::string & sub) {
    return audio_scratch_dir(("server-core/" + sub).c_str());
}

static std::string read_text(const std::string & path) {
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

static bool contains(const std::string & text, const std::string & part) {
    return text.find(part) != std::string::npos;
}

// A models directory holding one tiny GGUF file per architecture named.
static std::string models_dir(const std::string & name, const std::vector<std::pair<const char *, const char *>> & files) {
    std::string dir = scratch(name);
    // Models left by an earlier run would be scanned too and change the pipelines a test expects.
    // The wildcard stands outside the quotes so that the shell expands it.
    std::string cmd = "rm -f '" + dir + "'/*.gguf";
    EXPECT_EQ(system(cmd.c_str()), 0);
    for (const auto & f : files) {
        TestModel * tm = tm_new(1);
        gguf_set_val_str(tm_kv(tm), "general.architecture", f.second);
        EXPECT_TRUE(tm_write(tm, (dir + "/" + f.first).c_str()));
        tm_free(tm);
    }
    return dir;
}

// Every test has its own directories: ctest runs them in parallel.
static std::string all_models(const std::string & test) {
    // The file names matter as well as the architectures: the /props test looks for each one under
    // its own kind.
    return models_dir("models-all-" + test, { { "dit.gguf", "melvane-dit" },
                                      { "lm.gguf", "melvane-lm" },
                                      { "text-enc.gguf", "melvane-text-enc" },
                                      { "vae.gguf", "melvane-vae" } });
}

// Starts argv with standard error (and output) into log_path.
static pid_t spawn(const std::vector<std::string> & args, const std::string & log_path) {
    // The caller owns the returned pid and has to reap it. execv does not search PATH, so args[0]
    // must be a full path, and no shell is involved, so arguments are passed without quotes.
    pid_t pid = fork();
    if (pid == 0) {
        // Truncating gives each launch a fresh log. When server_start tries again under the same
        // name, it cannot mistake the last attempt's "cannot bind" for a new one.
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        // The pointers borrow the strings in args, which stay alive until execv replaces the
        // process image. The list has to end with a null pointer.
        for (const std::string & a : args) {
            argv.push_back((char *) a.c_str());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
        // child inherited from the test program, which would otherwise run or appear twice.
        _exit(127);
    }
    return pid;
}

// Exit status, or -1 when it ended otherwise or did not end within timeout_ms.
static int wait_exit(pid_t pid, int timeout_ms) {
    // Polls every 10 ms, so the limit is approximate. Death by a signal gives -1 just like a
    // time-out; a test that needs the signal itself calls waitpid directly.
    for (int t = 0; t < timeout_ms; t += 10) {
        int   st = 0;
        pid_t r  = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be ignored, so the blocking waitpid that follows returns soon and no zombie
    // is left. The pid is reaped on every path out of this function.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

struct Http {
    // Stays 0 when curl got no answer, so a comparison with a real status fails without a separate
    // error flag.
    int         status = 0;
    std::string headers;
    std::string body;
};

// curl with the given (shell-quoted) arguments; headers and body apart.
static Http curl(const std::string & args) {
    // -i puts the headers in front of the body on standard output, which the split below relies
    // on. args comes last, and curl takes the last --max-time it sees, so a caller can shorten the
    // 20 seconds.
    std::string cmd = "curl -s -i --max-time 20 " + args;
    FILE *      p   = popen(cmd.c_str(), "r");
    Http        h;
    if (!p) {
        return h;
    }
    std::vector<uint8_t> out = read_stream(p);
    pclose(p);
    std::string text(out.begin(), out.end());
    // The first blank line ends the headers. Without one, all the text counts as headers and the
    // body stays empty.
    size_t      end = text.find("\r\n\r\n");
    h.headers       = text.substr(0, end == std::string::npos ? text.size() : end);
    h.body          = end == std::string::npos ? "" : text.substr(end + 4);
    sscanf(h.headers.c_str(), "HTTP/%*s %d", &h.status);
    return h;
}

// Owns one child process: a pid above 0 means running or not yet reaped. Code that reaps it
// elsewhere must set pid to -1, or the destructor would signal a number the system may have given
// to another process. Pass it by reference, since a copy's destructor would kill the same server.
struct Server {
    pid_t       pid  = -1;
    int         port = 0;
    std::string log_path;

    // The single quotes are for the shell behind popen, which would otherwise treat the & in a
    // query as a command separator. Clients started through spawn need the plain address, so those
    // tests build it themselves.
    std::string url(const std::string & path) const { return "'http://127.0.0.1:" + std::to_string(port) + path + "'"; }
    Http        get(const std::string & path, const std::string & opts = "") const { return curl(opts + " " + url(path)); }
    Http        post(const std::string & path, const std::string & opts = "") const { return curl("-X POST " + opts + " " + url(path)); }
    std::string log() const { return read_text(log_path); }

    // Stops with a signal; the exit status or -1.
    int stop(int sig = SIGINT) {
        // A second call, or one after a failed start, returns -1 without signalling anything.
        if (pid <= 0) {
            return -1;
        }
        kill(pid, sig);
        int st = wait_exit(pid, 20000);
        // wait_exit has reaped the process whether it ended by itself or was killed after 20
        // seconds, so the pid is given up in both cases.
        pid    = -1;
        return st;
    }
    // Covers tests that leave early through a failed ASSERT, which returns from the test body
    // before stop is reached.
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the program on a free port and waits until /health answers.
static bool server_start(Server & s, const char * program, const std::string & models, std::vector<std::string> extra,
                         const std::string & name) {
    // MELVANE_BIN_DIR has to be set in the environment, because a std::string cannot be built from
    // the null pointer getenv gives for a missing variable.
    const std::string bin = std::string(getenv("MELVANE_BIN_DIR")) + "/" + program;
    s.log_path            = scratch("logs") + "/" + name + ".log";
    // A free port can be taken by another process between the lookup and the server's bind. Each
    // of the five attempts therefore asks for a new port.
    for (int attempt = 0; attempt < 5; attempt++) {
        s.port                        = loopback_free_port();
        std::vector<std::string> args = { bin, "--models", models, "--port", std::to_string(s.port) };
        args.insert(args.end(), extra.begin(), extra.end());
        s.pid = spawn(args, s.log_path);
        for (int t = 0; t < 10000; t += 20) {
            // The server has already ended, and this call reaped it, so pid is cleared before the
            // log decides whether to try again.
            if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
                s.pid = -1;
                break;
            }
            if (s.get("/health", "--max-time 1").status == 200) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A process that is still alive but never answered is not retried either. Its pid stays
        // set, so the destructor kills it.
        if (s.pid > 0 || !contains(s.log(), "cannot bind")) {
            return false;  // anything but a port taken in between is a failure
        }
    }
    return false;
}

static std::string json_member(const std::string & body, const char * key) {
    // Matches only the compact form with no space after the colon, as in {"id":"..."}. The value
    // ends at the next quote, so it must not contain escaped quotes. A missing key gives an empty
    // string.
    std::string k = std::string("\"") + key + "\":\"";
    size_t      p = body.find(k);
    if (p == std::string::npos) {
        return "";
    }
    p += k.size();
    return body.substr(p, body.find('"', p) - p);
}

static std::string submit(const Server & s, const std::string & query) {
    Http h = s.post("/fake/job?" + query);
    // A refused job records a failure but does not stop the test; the id is then empty unless the
    // reply holds one.
    EXPECT_EQ(h.status, 200) << h.body;
    return json_member(h.body, "id");
}

static std::string job_status(const Server & s, const std::string & id) {
    Http h = s.get("/job?id=" + id);
    // Folding an HTTP error into the string, for example "http 404", lets one comparison cover
    // live jobs and jobs that have left the table.
    return h.status == 200 ? json_member(h.body, "status") : "http " + std::to_string(h.status);
}

static std::string wait_finished(const Server & s, const std::string & id) {
    std::string st;
    for (int t = 0; t < 15000; t += 10) {
        st = job_status(s, id);
        // Any answer but "running" ends the wait, an HTTP error too. Queued jobs have to report
        // "running" as well, or the wait would end before they started. After about 15 seconds
        // "running" itself is returned and the caller's comparison fails.
        if (st != "running") {
            return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return st;
}

static bool wait_for_log(const Server & s, const std::string & text, int timeout_ms = 10000) {
    for (int t = 0; t < timeout_ms; t += 10) {
        // Searches the whole log from its start, so the text must be unique to the event awaited.
        // That is why callers put the job id in it.
        if (contains(s.log(), text)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The data fields of a server-sent event stream, in order.
static std::vector<std::string> sse_lines(const std::string & stream) {
    std::vector<std::string> out;
    size_t                   pos = 0;
    // An event counts only once its blank line has arrived, so a piece cut off at the end of the
    // stream is dropped: "data: a\n\ndata: b" gives just "a".
    for (size_t end; (end = stream.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
        std::string ev = stream.substr(pos, end - pos);
        if (ev.compare(0, 6, "data: ") == 0) {
            out.push_back(ev.substr(6));
        }
    }
    return out;
}

// ---- start-up ----

TEST(ServerCoreStartup, CommandLineAndModelsTable) {
    const std::string all     = all_models("startup");
    const std::string empty   = models_dir("models-empty", {});
    const std::string dit_vae = models_dir("models-dit-vae", { { "dit.gguf", "melvane-dit" }, { "vae.gguf", "melvane-vae" } });
    const std::string dir     = scratch("startup-table");
    // Each row must end with status 1 before the server listens. 65536 is one above the largest
    // port, and "80x" shows that a number followed by other text is refused, not read as 80. The
    // DiT and VAE row has no LM either, so no pipeline is left and the gap is an error instead of
    // a warning.
    const struct {
        const char * name;
        std::string  args;
        std::string  expect;  // in the log
    } cases[] = {
        { "no arguments", "", "Usage: " },
        { "no --models", "--port 8080", "Usage: " },
        { "unknown argument", "--models " + all + " --bogus", "Usage: " },
        { "option without value", "--models " + all + " --port", "Usage: " },
        { "port zero", "--models " + all + " --port 0", "invalid value for --port: 0" },
        { "port too large", "--models " + all + " --port 65536", "invalid value for --port: 65536" },
        { "port not a number", "--models " + all + " --port 80x", "invalid value for --port: 80x" },
        { "vae chunk zero", "--models " + all + " --vae-chunk 0", "invalid value for --vae-chunk: 0" },
        { "negative overlap", "--models " + all + " --vae-overlap -1", "invalid value for --vae-overlap: -1" },
        { "max-seq text", "--models " + all + " --max-seq big", "invalid value for --max-seq: big" },
        { "max-batch text", "--models " + all + " --max-batch two", "invalid value for --max-batch: two" },
        { "no models", "--models " + empty, "[Server] ERROR: no GGUF models found in " + empty },
        { "DiT and VAE only", "--models " + dit_vae, "[Server] ERROR: no usable pipeline, synth missing: Text-Enc\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun r = run_program("vane-server", dir, c.args);
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_TRUE(contains(r.log, c.expect)) << r.log;
        EXPECT_FALSE(contains(r.log, "Listening on")) << r.log;
    }
    ProgramRun usage = run_program("vane-server", dir, "");
    EXPECT_TRUE(contains(usage.log, "  --vae-chunk <N>         Latent frames per tile (default: 1024)\n"));
    EXPECT_TRUE(contains(usage.log, "  --max-seq <N>           KV cache size (default: 8192)\n"));
}

TEST(ServerCoreStartup, PipelinesWarningsAndClamps) {
    const std::string lm_only = models_dir("models-lm", { { "lm.gguf", "melvane-lm" } });
    const std::string lm_dit  = models_dir("models-lm-dit", { { "dit.gguf", "melvane-dit" }, { "lm.gguf", "melvane-lm" } });
    const std::string all     = all_models("pipelines");
    // The batch limit is clamped to 1..9 instead of refused: 0 becomes 1 and 40 becomes 9, while
    // leaving the option out gives 1. With an LM present, an incomplete synth set is only a
    // warning, as /lm can still run.
    const struct {
        const char *             name;
        std::string              models;
        std::vector<std::string> extra;
        const char *             pipelines;
        const char *             warning;  // null: none
        const char *             max_batch;
    } cases[] = {
        { "lm only", lm_only, {}, "[Server] Pipelines: /lm\n", nullptr, "\"max_batch\": 1" },
        { "lm and dit", lm_dit, { "--max-batch", "0" }, "[Server] Pipelines: /lm\n",
          "[Server] WARNING: /synth unavailable, missing: Text-Enc, VAE\n", "\"max_batch\": 1" },
        { "everything", all, { "--max-batch", "40" }, "[Server] Pipelines: /lm /synth /understand /vae\n", nullptr,
          "\"max_batch\": 9" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        ASSERT_TRUE(server_start(s, "vane-server", c.models, c.extra, "pipelines")) << read_text(s.log_path);
        Http props = s.get("/props");
        EXPECT_TRUE(contains(props.body, c.max_batch)) << props.body;
        EXPECT_EQ(s.stop(SIGTERM), 0);
        // Read after the exit, when the shutdown lines are in the file too. The next check works
        // both ways: a warning must appear where one is expected and be absent elsewhere.
        std::string log = s.log();
        EXPECT_TRUE(contains(log, c.pipelines)) << log;
        EXPECT_EQ(contains(log, "WARNING"), c.warning != nullptr) << log;
        if (c.warning) {
            EXPECT_TRUE(contains(log, c.warning)) << log;
        }
        EXPECT_TRUE(contains(log, "[Server] Shutting down...\n[Server] Done\n")) << log;
    }
}

TEST(ServerCoreStartup, PortInUseAndForeignHost) {
    const std::string all = all_models("port");
    Server            first;
    ASSERT_TRUE(server_start(first, "vane-server", all, {}, "port-first"));
    const std::string dir = scratch("startup-port");
    // The first server still holds the port, so the second gets through its model scan and then
    // fails to bind. It must say so, run its normal shutdown and end with 1, while the first keeps
    // answering.
    ProgramRun        r   = run_program("vane-server", dir, "--models " + all + " --port " + std::to_string(first.port));
    EXPECT_EQ(r.status, 1);
    const std::string fatal = "[Server] FATAL: cannot bind 127.0.0.1:" + std::to_string(first.port) + "\n";
    EXPECT_FALSE(contains(r.log, "Listening on")) << r.log;  // it never was
    EXPECT_TRUE(contains(r.log, "[Server] Pipelines: /lm /synth /understand /vae\n[Server] Models: 1 LM")) << r.log;
    EXPECT_TRUE(contains(r.log, fatal + "[Server] Shutting down...\n[Server] Done\n")) << r.log;
    EXPECT_EQ(first.get("/health").status, 200);
    EXPECT_EQ(first.stop(), 0);

    // A documentation address is never local: the warning is printed, and binding fails.
    r = run_program("vane-server", dir, "--models " + all + " --host 192.0.2.1 --port 9");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.log, "[Server] WARNING: 192.0.2.1 is not a loopback address and the server has no authentication"))
        << r.log;
    EXPECT_TRUE(contains(r.log, "[Server] FATAL: cannot bind 192.0.2.1:9\n")) << r.log;
}

// ---- routes ----

TEST(ServerCoreRoutes, PropsHealthAndPage) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server", all_models("props"), { "--max-batch", "12" }, "props"));
    Http health = s.get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}");
    EXPECT_FALSE(contains(health.headers, "Access-Control")) << health.headers;

    Http props = s.get("/props");
    ASSERT_EQ(props.status, 200);
    const std::string & b = props.body;
    // Members in order, every request key in the default object.
    const char * order[] = { "\"version\"", "\"models\"", "\"lm\": [\n      \"lm.gguf\"", "\"embedding\": [\n      \"text-enc.gguf\"",
                             "\"dit\": [\n      \"dit.gguf\"", "\"vae\": [\n      \"vae.gguf\"", "\"adapters\": []",
                             "\"cli\": {\n    \"max_batch\": 9\n  }", "\"default\": {", "\"caption\": \"\"",
                             "\"lm_temperature\": 0.85", "\"mp3_bitrate\": 128", "\"presets\"",
                             "\"turbo\": {\n      \"inference_steps\": 8,\n      \"guidance_scale\": 1.0,\n      \"shift\": 3.0",
                             "\"sft\": {\n      \"inference_steps\": 50,\n      \"guidance_scale\": 1.0,\n      \"shift\": 1.0" };
    size_t pos = 0;
    // Each search starts where the previous key was found, so a key that appears only earlier in
    // the body counts as missing. After a miss pos stays put, and the remaining keys are still
    // checked.
    for (const char * key : order) {
        size_t at = b.find(key, pos);
        EXPECT_NE(at, std::string::npos) << key << "\n" << b;
        pos = at == std::string::npos ? pos : at;
    }
    EXPECT_NE(b.back(), '\n');

    // The program carries the web client's page.
    EXPECT_EQ(s.get("/", "-H 'Accept-Encoding: gzip'").status, 200);
    EXPECT_EQ(s.stop(), 0);
}

TEST(ServerCoreRoutes, PageGzipNegotiation) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("page"), {}, "page"));
    // --compressed makes curl ask for gzip and unpack the reply, so the body can be compared as
    // text. The hand-written header further down asks for gzip without unpacking, which leaves the
    // stored bytes with their gzip magic 1f 8b.
    Http gz = s.get("/", "--compressed");
    EXPECT_EQ(gz.status, 200);
    // Framing would let another page click the page's buttons with its origin.
    for (const Http & page : { gz, s.get("/") }) {
        for (const char * header : { "X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                                     "X-Content-Type-Options: nosniff", "Vary: Accept-Encoding" }) {
            EXPECT_TRUE(contains(page.headers, header)) << header << "\n" << page.headers;
        }
    }
    EXPECT_TRUE(contains(gz.headers, "Content-Encoding: gzip")) << gz.headers;
    EXPECT_TRUE(contains(gz.headers, "Content-Type: text/html; charset=utf-8")) << gz.headers;
    EXPECT_TRUE(contains(gz.body, "melvanekit test page")) << gz.body;
    Http raw = s.get("/", "-H 'Accept-Encoding: gzip, deflate'");
    EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");  // sent as stored
    // "gzi" must not pass as a prefix of gzip, and with no option curl sends no Accept-Encoding at
    // all. Each gets the plain message with status 200 and no encoding header.
    for (const char * header : { "-H 'Accept-Encoding: deflate'", "-H 'Accept-Encoding: gzi'", "" }) {
        SCOPED_TRACE(header);
        Http plain = s.get("/", header);
        EXPECT_EQ(plain.status, 200);
        EXPECT_FALSE(contains(plain.headers, "Content-Encoding")) << plain.headers;
        EXPECT_TRUE(contains(plain.headers, "Content-Type: text/plain")) << plain.headers;
        EXPECT_EQ(plain.body, "Error: gzip is not supported by this browser");
    }
    EXPECT_EQ(s.stop(), 0);
}

TEST(ServerCoreRoutes, HostAndOriginChecks) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("host-origin"), {}, "host-origin"));
    const std::string port = std::to_string(s.port);
    const struct {
        const char * name;
        std::string  opts;
        bool         post;
        int          status;
    } cases[] = {
        { "own address", "-H 'Host: 127.0.0.1:" + port + "'", false, 200 },
        { "localhost", "-H 'Host: LocalHost:" + port + "'", false, 200 },
        { "ipv6 loopback", "-H 'Host: [::1]:" + port + "'", false, 200 },
        { "rebound name", "-H 'Host: attacker.example:" + port + "'", false, 403 },
        { "other port", "-H 'Host: 127.0.0.1:1'", false, 403 },
        { "origin on a read", "-H 'Origin: http://attacker.example'", false, 200 },
        { "same origin post", "-H 'Origin: http://127.0.0.1:" + port + "'", true, 200 },
        { "foreign origin post", "-H 'Origin: http://attacker.example'", true, 403 },
        { "null origin post", "-H 'Origin: null'", true, 403 },
        { "no origin post", "", true, 200 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Http h = c.post ? s.post("/fake/job?ms=0", c.opts) : s.get("/health", c.opts);
        EXPECT_EQ(h.status, c.status) << h.body;
        EXPECT_FALSE(contains(h.headers, "Access-Control")) << h.headers;
        if (c.status == 403) {
            EXPECT_TRUE(h.body == "{\"error\":\"Forbidden host\"}" || h.body == "{\"error\":\"Cross-origin request refused\"}")
                << h.body;
        }
    }
    // Cancelling is work too.
    std::string id = submit(s, "ms=5000");
    EXPECT_EQ(s.post("/job?id=" + id + "&cancel=1", "-H 'Origin: http://attacker.example'").status, 403);
    // The refused cancel must have had no effect, so the job has to be running still. The same
    // request without the foreign origin then works.
    EXPECT_EQ(job_status(s, id), "running");
    EXPECT_EQ(s.post("/job?id=" + id + "&cancel=1").status, 200);
    EXPECT_EQ(s.stop(), 0);
}

// ---- connections ----

static void send_text(int fd, const std::string & text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. The text must go out in one send, which suits the short
    // heads used here.
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t) text.size());
}

// True when the server has closed the connection (end of file or reset).
static bool closed_by_server(int fd) {
    // Nothing to read means the connection is still open. If data is waiting, one byte is consumed
    // and the answer is also "open", so this is for connections on which no reply is awaited.
    struct pollfd p = { fd, POLLIN, 0 };
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// 200 connections that stop inside their request head, or send nothing, hold
// no thread: /health and job polls answer at once, and the stalled ones are
// closed once the head time-out has passed, a head trickled byte by byte too.
// A request whose head is whole keeps the long time-out for its body.
TEST(ServerCoreConnections, StalledHeadsHoldNoThread) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("stalled"), {}, "stalled"));
    // Taken before the first connection, so the waits below count from the oldest one and are not
    // stretched by the time the checks in between take.
    const auto       opened = std::chrono::steady_clock::now();
    std::vector<int> stalled;
    for (int k = 0; k < 200; k++) {
        const int fd = connect_loopback(s.port);
        ASSERT_GE(fd, 0);
        if (k % 4 != 0) {  // every fourth sends nothing at all
            send_text(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ");
        }
        stalled.push_back(fd);
    }
    // Stays -1 if the server never drops the trickled connection, which fails the lower bound
    // below. The thread writes it and the test reads it after join, so no lock is needed.
    double       trickle_dropped_s = -1;
    std::thread  trickle([&] {
        const int         fd   = connect_loopback(s.port);
        // 244 bytes at 50 ms each would take about 12 seconds, more than the 10 allowed, and the
        // closing blank line is never sent. The head thus stays incomplete, and new bytes must not
        // restart its time-out.
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-b: " + std::string(200, 'b');
        const auto        t0   = std::chrono::steady_clock::now();
        for (size_t i = 0; i < head.size() && seconds_since(t0) < 10; i++) {
            if (closed_by_server(fd)) {
                trickle_dropped_s = seconds_since(t0);
                break;
            }
            // The result is ignored because the server may close the connection between the check
            // and this send; the next round notices it.
            send(fd, &head[i], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(fd);
    });
    const int slow = connect_loopback(s.port);
    // The blank line completes the head, but the two bytes announced by Content-Length are held
    // back until after the stalled connections have been closed.
    send_text(slow, "POST /fake/job?ms=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n");

    for (int k = 0; k < 10; k++) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(s.get("/health").status, 200);
        EXPECT_LT(seconds_since(t0), 1.0);
    }
    EXPECT_EQ(wait_finished(s, submit(s, "ms=0")), "done");
    // A kept-alive connection serves its next request too.
    FILE * p = popen(("curl -s -o /dev/null -o /dev/null -w '%{num_connects} ' " + s.url("/health") + " " + s.url("/health")).c_str(), "r");
    std::vector<uint8_t> connects = read_stream(p);
    pclose(p);
    EXPECT_EQ(std::string(connects.begin(), connects.end()), "1 0 ");

    // Sleeps until 3.5 seconds after the first connection. If the checks above took longer, the
    // duration is negative and the sleep returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500) - (std::chrono::steady_clock::now() - opened));
    for (int fd : stalled) {
        EXPECT_FALSE(closed_by_server(fd)) << "closed before the head time-out";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(CONN_HEAD_TIMEOUT_S * 1000 + 1500) - (std::chrono::steady_clock::now() - opened));
    for (int fd : stalled) {
        EXPECT_TRUE(closed_by_server(fd)) << "still open after the head time-out";
        close(fd);
    }
    trickle.join();
    EXPECT_GT(trickle_dropped_s, CONN_HEAD_TIMEOUT_S - 0.5);
    EXPECT_LT(trickle_dropped_s, CONN_HEAD_TIMEOUT_S + 1.5);

    // the body, long after the head time-out
    send_text(slow, "{}");
    char   reply[512] = { 0 };
    struct pollfd wait_reply = { slow, POLLIN, 0 };
    // Bounds the wait to 5 seconds, since the plain recv after it would block for as long as no
    // reply came.
    EXPECT_EQ(poll(&wait_reply, 1, 5000), 1);
    EXPECT_GT(recv(slow, reply, sizeof(reply) - 1, 0), 0);
    EXPECT_EQ(std::string(reply).compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    EXPECT_TRUE(contains(reply, "{\"id\":\"")) << reply;
    close(slow);
    EXPECT_EQ(s.get("/health").status, 200);
    EXPECT_EQ(s.stop(), 0);
}

// ---- jobs ----

TEST(ServerCoreJobs, StatusResultCancelAndFailures) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("jobs"), {}, "jobs"));
    std::string done = submit(s, "ms=0");
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(done.find_first_not_of("0123456789abcdef"), std::string::npos) << done;
    EXPECT_EQ(wait_finished(s, done), "done");
    Http result = s.get("/job?id=" + done + "&result=1");
    EXPECT_EQ(result.body, "fake result " + done);
    EXPECT_TRUE(contains(result.headers, "Content-Type: text/plain")) << result.headers;
    EXPECT_EQ(s.get("/job?id=" + done + "&result=0").body, "{\"status\":\"done\"}");
    EXPECT_EQ(s.post("/job?id=" + done + "&cancel=1").body, "{\"status\":\"done\"}");
    EXPECT_EQ(job_status(s, done), "done");

    // Three ways for a job to end without a result. Each must answer 410 and not 404, because the
    // id is known; a null log means that no log line is checked for that row.
    const struct {
        const char * query;
        const char * state;
        const char * log;
    } ends[] = {
        { "fail=1", "failed", nullptr },
        { "throw=1", "failed", "failed: fake failure\n" },
        { "leave=1", "failed", "failed: no result\n" },
    };
    for (const auto & e : ends) {
        SCOPED_TRACE(e.query);
        std::string id = submit(s, e.query);
        EXPECT_EQ(wait_finished(s, id), e.state);
        Http r = s.get("/job?id=" + id + "&result=1");
        EXPECT_EQ(r.status, 410);  // it never will be ready
        EXPECT_EQ(r.body, "{\"error\":\"Job failed, no result\"}");
        if (e.log) {
            EXPECT_TRUE(wait_for_log(s, "[Server] Job " + id + " " + e.log)) << s.log();
        }
    }
    // The worker survived the throw.
    EXPECT_EQ(wait_finished(s, submit(s, "ms=0")), "done");

    // Cancel while running, and while queued behind it: the queued one leaves the queue at once.
    std::string running = submit(s, "ms=10000");
    std::string queued  = submit(s, "ms=0");
    // Without this wait the worker might not have taken the first job yet, and the second would
    // not surely be queued behind a running one.
    ASSERT_TRUE(wait_for_log(s, "[Fake] Job " + running + " started"));
    EXPECT_EQ(s.post("/job?id=" + queued + "&cancel=1").body, "{\"status\":\"cancelled\"}");
    EXPECT_EQ(job_status(s, queued), "cancelled");
    // Cancelling twice gives the same answer as once, and so does cancelling the running job,
    // whose end the test then waits for.
    EXPECT_EQ(s.post("/job?id=" + queued + "&cancel=1").body, "{\"status\":\"cancelled\"}");
    EXPECT_EQ(s.post("/job?id=" + running + "&cancel=1").body, "{\"status\":\"cancelled\"}");
    EXPECT_EQ(wait_finished(s, running), "cancelled");
    Http gone = s.get("/job?id=" + running + "&result=1");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.body, "{\"error\":\"Job cancelled, no result\"}");
    EXPECT_TRUE(contains(s.log(), "[Server] Cancel requested for job " + queued + "\n"));
    EXPECT_FALSE(contains(s.log(), "[Fake] Job " + queued + " started"));

    // The 15-digit prefix of a real id must not match that job. A post needs exactly cancel=1; a
    // known id with no action or another value is an unknown action.
    const struct {
        bool        post;
        std::string path;
        int         status;
        const char * body;
    } errors[] = {
        { false, "/job", 400, "{\"error\":\"Missing id parameter\"}" },
        { true, "/job?cancel=1", 400, "{\"error\":\"Missing id parameter\"}" },
        { false, "/job?id=0123456789abcdef", 404, "{\"error\":\"Job not found\"}" },
        { false, "/job?id=" + done.substr(0, 15), 404, "{\"error\":\"Job not found\"}" },
        { true, "/job?id=0123456789abcdef&cancel=1", 404, "{\"error\":\"Job not found\"}" },
        { true, "/job?id=" + done, 400, "{\"error\":\"Unknown action\"}" },
        { true, "/job?id=" + done + "&cancel=yes", 400, "{\"error\":\"Unknown action\"}" },
    };
    for (const auto & e : errors) {
        SCOPED_TRACE(e.path);
        Http h = e.post ? s.post(e.path) : s.get(e.path);
        EXPECT_EQ(h.status, e.status);
        EXPECT_EQ(h.body, e.body);
        EXPECT_TRUE(contains(h.headers, "Content-Type: application/json")) << h.headers;
        EXPECT_TRUE(contains(h.headers, "Cache-Control: no-store")) << h.headers;
    }
    for (const char * query : { "&result=1", "", "&result=0" }) {
        EXPECT_TRUE(contains(s.get("/job?id=" + done + query).headers, "Cache-Control: no-store")) << query;
    }
    EXPECT_EQ(s.stop(), 0);
}

// A full queue: every result stays reachable after later jobs, until fetched;
// fetched ones leave first, oldest first, once more than 32 jobs are held.
TEST(ServerCoreJobs, TableKeepsUnfetchedResultsAndEvictsFetchedFirst) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("table"), {}, "table"));
    std::string blocker = submit(s, "ms=60000");
    // Once started, the blocker no longer takes a place in the queue, so exactly 64 further jobs
    // fit and the next one gets 503.
    ASSERT_TRUE(wait_for_log(s, "[Fake] Job " + blocker + " started"));
    std::vector<std::string> ids;
    for (int k = 0; k < 64; k++) {
        ids.push_back(submit(s, "ms=0"));
    }
    Http full = s.post("/fake/job?ms=0");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "{\"error\":\"Job queue full, try again later\"}");
    s.post("/job?id=" + blocker + "&cancel=1");
    // Jobs run in the order they were submitted, so when the last of the 64 is done, the others
    // are too.
    ASSERT_EQ(wait_finished(s, ids.back()), "done");
    std::string late = submit(s, "ms=0");
    ASSERT_EQ(wait_finished(s, late), "done");
    // Reading each result marks it as fetched, in submission order. The late job is left unread on
    // purpose, to show that it outlives fetched jobs that are older.
    for (const std::string & id : ids) {
        EXPECT_EQ(s.get("/job?id=" + id + "&result=1").body, "fake result " + id);
    }
    std::string last = submit(s, "ms=0");
    ASSERT_EQ(wait_finished(s, last), "done");
    // The cancelled blocker, whose end nobody read, went once 66 unread outcomes
    // were held (the queue's 64 and one running kept); then the fetched ones,
    // oldest first, down to 32 jobs; the unfetched late one stays.
    EXPECT_EQ(job_status(s, blocker), "http 404");
    for (int k = 0; k < 64; k++) {
        // With the blocker gone, 64 fetched jobs, the late one and the last one make 66. Going
        // down to 32 drops 34, so indexes 0 to 33 are gone and 34 to 63 remain.
        EXPECT_EQ(job_status(s, ids[k]) == "http 404", k < 34) << k;
    }
    EXPECT_EQ(s.get("/job?id=" + late + "&result=1").body, "fake result " + late);
    EXPECT_EQ(s.stop(), 0);
}

// ---- log ring and /logs ----

// The ring in process: this test's own standard error is captured.
static uint64_t ring_wait(uint64_t count) {
    for (int t = 0; t < 5000; t++) {
        uint64_t now = log_ring_snapshot(nullptr);
        if (now >= count) {
            return now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return log_ring_snapshot(nullptr);
}

TEST(ServerCoreLogRing, LinesCarriageReturnsPartialLinesAndRestore) {
    // The "console" is /dev/null for this test, so that the test log stays readable.
    fflush(stderr);
    const int saved_fd = dup(2);
    const int null_fd  = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
    ASSERT_TRUE(log_capture_start());
    // Other tests in this process may have filed lines before, so every expected count is relative
    // to this one.
    const uint64_t base = log_ring_snapshot(nullptr);
    for (int k = 0; k < 1000; k++) {
        fprintf(stderr, "ring %d\n", k);
    }
    fprintf(stderr, "with cr\r\n");
    EXPECT_EQ(ring_wait(base + 1001), base + 1001);
    std::vector<std::string> lines;
    log_ring_snapshot(&lines);
    ASSERT_EQ(lines.size(), (size_t) LOG_RING_SIZE);
    // 1001 lines went in and 512 are kept, so the oldest left is number 1001 - 512 = 489. Only the
    // newline is stripped; a carriage return stays part of the line.
    EXPECT_EQ(lines[0], "ring 489");
    EXPECT_EQ(lines[510], "ring 999");
    EXPECT_EQ(lines[511], "with cr\r");

    // A runaway line is cut into bounded pieces.
    std::string runaway(3 * LOG_LINE_MAX_BYTES + 10, 'x');
    fprintf(stderr, "%s\n", runaway.c_str());
    EXPECT_EQ(ring_wait(base + 1005), base + 1005);
    log_ring_snapshot(&lines);
    EXPECT_EQ(lines[508].size(), (size_t) LOG_LINE_MAX_BYTES);
    EXPECT_EQ(lines[511], std::string(10, 'x'));

    // A line without its newline is filed when the capture ends.
    fprintf(stderr, "no newline");
    log_capture_restore();
    log_ring_snapshot(&lines);
    EXPECT_EQ(log_ring_snapshot(nullptr), base + 1006);
    EXPECT_EQ(lines.back(), "no newline");
    // A second restore must change nothing. The newline written next goes to /dev/null again, and
    // the count stays at 1006.
    log_capture_restore();
    fprintf(stderr, "\n");  // to the console again
    EXPECT_EQ(log_ring_snapshot(nullptr), base + 1006);
    fflush(stderr);
    // Puts back the standard error saved at the start, so that later tests print normally.
    dup2(saved_fd, 2);
    close(saved_fd);
}

TEST(ServerCoreLogs, BacklogLiveLinesAndCarriageReturn) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("logs"), {}, "logs"));
    s.post("/fake/print?n=1000&text=L");
    // The client must not connect before the last line is logged, or some of the 1000 lines would
    // reach it live and the backlog would differ.
    ASSERT_TRUE(wait_for_log(s, "L 999\n"));
    // A client after 1000 lines gets the last 512 of them, then what follows.
    const std::string out = scratch("logs") + "/stream.txt";
    // The stream has no end of its own, so curl's time limit ends it and its exit status is not
    // checked. -N makes curl write events out as they arrive.
    pid_t client = spawn({ "/usr/bin/curl", "-sN", "--max-time", "2.5", "http://127.0.0.1:" + std::to_string(s.port) + "/logs" }, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.post("/fake/print?n=1&text=late&cr=1");
    // The first text has no newline, so it must wait in the capture until the second completes it.
    // The two prints arrive as the single event "part 0rest 0".
    s.post("/fake/print?n=1&text=part&newline=0");
    s.post("/fake/print?n=1&text=rest");
    wait_exit(client, 10000);
    std::vector<std::string> events = sse_lines(read_text(out));
    ASSERT_EQ(events.size(), 512u + 2u) << read_text(out);
    EXPECT_EQ(events[0], "L 488");
    EXPECT_EQ(events[511], "L 999");
    EXPECT_EQ(events[512], "late 0\r");
    EXPECT_EQ(events[513], "part 0rest 0");

    Http head = s.get("/logs", "--max-time 1");
    EXPECT_TRUE(contains(head.headers, "Content-Type: text/event-stream")) << head.headers;
    EXPECT_TRUE(contains(head.headers, "Cache-Control: no-cache")) << head.headers;
    EXPECT_TRUE(contains(head.headers, "X-Accel-Buffering: no")) << head.headers;
    EXPECT_EQ(s.stop(), 0);
}

TEST(ServerCoreLogs, StreamCapAndClientsThatVanish) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("logs-cap"), {}, "logs-cap"));
    // The server computes the same limit in its own process, so the test can fill every stream
    // exactly.
    const int         cap = log_streams_max();  // same machine, same pool
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/logs";
    const std::string dir = scratch("logs");

    // Clients that go away while the log is idle free their streams.
    std::vector<pid_t> gone;
    for (int k = 0; k < cap; k++) {
        gone.push_back(spawn({ "/usr/bin/curl", "-sN", url }, dir + "/vanish.txt"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (pid_t c : gone) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    // Time for the server to notice the dead clients although no log line is written to them. If
    // any stream were still counted, one of the next clients would be refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    // More clients than the cap: the extra ones are refused, /health stays quick.
    std::vector<pid_t> clients;
    for (int k = 0; k < cap; k++) {
        clients.push_back(spawn({ "/usr/bin/curl", "-sN", url }, dir + "/held-" + std::to_string(k) + ".txt"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (int k = 0; k < cap; k++) {
        // An accepted client has received backlog by now. A refused one would hold the JSON error,
        // which does not begin with "data: ".
        EXPECT_EQ(read_text(dir + "/held-" + std::to_string(k) + ".txt").compare(0, 6, "data: "), 0) << k;
    }
    Http over = s.get("/logs", "--max-time 3");
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.body, "{\"error\":\"Too many log streams\"}");
    for (int k = 0; k < 20; k++) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(s.get("/health").status, 200);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    }
    for (pid_t c : clients) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    EXPECT_EQ(s.stop(), 0);
}

// ---- shutdown ----

TEST(ServerCoreShutdown, SignalWithRunningJobAndLiveStreams) {
    const std::string models = all_models("shutdown");
    Server            s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", models, {}, "shutdown"));
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/logs";
    const std::string dir = scratch("logs");
    pid_t streams[2];
    for (int k = 0; k < 2; k++) {
        streams[k] = spawn({ "/usr/bin/curl", "-sN", url }, dir + "/shutdown-" + std::to_string(k) + ".txt");
    }
    // A job of ten minutes: the signal cancels it, so the process ends within seconds.
    std::string running = submit(s, "ms=600000");
    std::string queued  = submit(s, "ms=0");
    ASSERT_TRUE(wait_for_log(s, "[Fake] Job " + running + " started"));
    // Gives both stream clients time to connect, so the signal finds them attached while one job
    // runs and another waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(s.stop(SIGINT), 0);
    EXPECT_LT(seconds_since(signalled), 3.0);

    const std::string log = s.log();
    size_t cancelled = log.find("[Fake] Job " + running + " cancelled\n");
    EXPECT_NE(cancelled, std::string::npos) << log;
    // The running job has to end before the shutdown lines are printed, and the queued one must
    // never start.
    EXPECT_LT(cancelled, log.find("[Server] Shutting down...\n")) << log;
    EXPECT_FALSE(contains(log, "[Fake] Job " + queued + " started")) << log;
    // Every line reached the console: the capture was drained and undone last.
    const std::string tail = "[Server] Shutting down...\n[Server] Done\n";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail) << log;
    // The streams were ended by the server, cleanly.
    for (int k = 0; k < 2; k++) {
        // curl exits with 0 only if the transfer was complete; a connection that was simply cut
        // would give another status.
        EXPECT_EQ(wait_exit(streams[k], 5000), 0);
        std::vector<std::string> events = sse_lines(read_text(dir + "/shutdown-" + std::to_string(k) + ".txt"));
        ASSERT_FALSE(events.empty());
        // The log is still shorter than the ring, so the backlog reaches back to the first line of
        // the start-up.
        EXPECT_EQ(events[0], "[Server] Scanning models in " + models);
    }
}

// A job that does not stop when cancelled holds the first signal's shutdown;
// a second signal ends the process at once.
TEST(ServerCoreShutdown, SecondSignalEndsAStuckShutdown) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("second-signal"), {}, "second-signal"));
    std::string deaf = submit(s, "ms=600000&deaf=1");
    ASSERT_TRUE(wait_for_log(s, "[Fake] Job " + deaf + " started"));
    // Sent directly because stop would also wait for the exit and kill the process after 20
    // seconds. waitpid returning 0 below means that the server is still running.
    kill(s.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int st = 0;
    EXPECT_EQ(waitpid(s.pid, &st, WNOHANG), 0) << "ended with its job still running";
    const auto signalled = std::chrono::steady_clock::now();
    // The second signal gives status 1, unlike the 0 of an orderly shutdown, and the usual closing
    // lines must be missing from the log.
    EXPECT_EQ(s.stop(SIGTERM), 1);
    EXPECT_LT(seconds_since(signalled), 1.0);
    const std::string log = s.log();
    EXPECT_TRUE(contains(log, "[Server] Second signal: exiting at once\n")) << log;
    EXPECT_FALSE(contains(log, "[Server] Shutting down...")) << log;
}

TEST(ServerCoreShutdown, AbortLosesNoLines) {
    Server s;
    ASSERT_TRUE(server_start(s, "vane-server-fake", all_models("abort"), {}, "abort"));
    // The process ends while handling this request, so the reply is not looked at; the time limit
    // only bounds the wait.
    s.post("/fake/abort", "--max-time 5");
    int st = 0;
    ASSERT_EQ(waitpid(s.pid, &st, 0), s.pid);
    // Already reaped by the waitpid above, so the destructor must not signal this pid.
    s.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
    // This line is printed just ahead of the abort, so finding it in the file shows that captured
    // output was still passed on before the process died.
    EXPECT_TRUE(contains(s.log(), "[Fake] before abort 199\n")) << s.log();
}
