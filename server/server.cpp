// vane-server: command line, start-up, serving and shutdown.

#include "connections.h"
#include "log-capture.h"
#include "server.h"
#include "version.h"

#include "httplib.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

// server_main fills the options, registry and store before it starts serving, and the route
// handlers read them from here.
ServerState g_server;

// A plain pointer is enough because of the order in server_main: it is set before the watcher
// thread is created and cleared only after that thread has been joined.
static ConnServer * g_http = nullptr;  // published for the signal watcher
// Set by the first stop signal and not reset, which is how the second one is recognised.
static std::atomic<bool> g_stop_requested{ false };
static std::atomic<bool> g_watcher_quit{ false };

// The tile and cache defaults are read from freshly initialised records, so the text follows them.
// The host and port defaults are literal text and have to be edited here if they change.
void server_usage(const char * prog) {
    LmParams lm;
    lm_params_default(&lm);
    SynthParams synth;
    synth_params_default(&synth);
    version_print_banner(stderr);
    fprintf(stderr,
            "Usage: %s --models <dir> [options]\n\n"
            "Required:\n"
            "  --models <dir>          Directory of GGUF model files\n\n"
            "Adapter:\n"
            "  --adapters <dir>        Directory of adapters\n\n"
            "Memory control:\n"
            "  --keep-loaded           Keep models in VRAM between requests\n"
            "  --vae-chunk <N>         Latent frames per tile (default: %d)\n"
            "  --vae-overlap <N>       Overlap frames per side (default: %d)\n\n"
            "Server:\n"
            "  --host <addr>           Listen address (default: 127.0.0.1)\n"
            "  --port <N>              Listen port (default: 8080)\n"
            "  --max-batch <N>         LM batch limit (default: %d)\n"
            "  --max-seq <N>           KV cache size (default: %d)\n\n"
            "Debug:\n"
            "  --no-fsm                Disable FSM constrained decoding\n"
            "  --no-fa                 Disable flash attention\n"
            "  --no-batch-cfg          Split CFG into two separate forwards (LM + DiT)\n"
            "  --clamp-fp16            Clamp hidden states to FP16 range\n",
            prog, synth.vae_chunk, synth.vae_overlap, lm.max_batch, lm.max_seq);
}

// The whole text must be a decimal integer within [lo, hi].
static bool parse_int(const char * text, long lo, long hi, int32_t * out) {
    // strtol reports overflow only through errno and does not clear it on success, so a leftover
    // value would make a good number look bad.
    errno     = 0;
    char * end = nullptr;
    long   v   = strtol(text, &end, 10);
    // Nothing read catches an empty text, the end test catches a tail as in "80x", and the range
    // test comes before the cast to 32 bits, so the cast cannot cut the value.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = (int32_t) v;
    return true;
}

enum ParseResult { PARSE_OK, PARSE_USAGE, PARSE_BAD_VALUE };

// Fills o over the defaults already in it; a repeated option takes its last value. An unknown
// option or a missing value gives PARSE_USAGE, a value out of range gives PARSE_BAD_VALUE with a
// message.
static ParseResult server_parse_args(int argc, char ** argv, ServerOptions & o) {
    enum { OPT_VALUE = 1 };
    // The position in this table is the case number in the switch below, so "--models" is 0 and
    // "--clamp-fp16" is 12. A new option belongs at the end, or every later case must be
    // renumbered.
    static const struct {
        const char * name;
        int          flags;
    } k_opts[] = {
        { "--models", OPT_VALUE },    { "--adapters", OPT_VALUE }, { "--max-seq", OPT_VALUE }, { "--vae-chunk", OPT_VALUE },
        { "--vae-overlap", OPT_VALUE }, { "--keep-loaded", 0 },      { "--host", OPT_VALUE },    { "--port", OPT_VALUE },
        { "--max-batch", OPT_VALUE }, { "--no-fsm", 0 },           { "--no-fa", 0 },           { "--no-batch-cfg", 0 },
        { "--clamp-fp16", 0 },
    };
    for (int i = 1; i < argc; i++) {
        const char * arg = argv[i];
        int          opt = -1;
        for (size_t k = 0; k < sizeof(k_opts) / sizeof(k_opts[0]); k++) {
            if (strcmp(arg, k_opts[k].name) == 0) {
                opt = (int) k;
                break;
            }
        }
        if (opt < 0) {
            return PARSE_USAGE;
        }
        const char * val = nullptr;
        if (k_opts[opt].flags & OPT_VALUE) {
            if (i + 1 >= argc) {
                return PARSE_USAGE;
            }
            // The next argument is consumed whatever it looks like, even if it starts with dashes;
            // the increment keeps the loop from reading it again as an option.
            val = argv[++i];
        }
        bool ok = true;
        switch (opt) {
            case 0: o.models = val; break;
            case 1: o.adapters = val; break;
            case 2: ok = parse_int(val, 1, INT32_MAX, &o.lm.max_seq); break;
            case 3: ok = parse_int(val, 1, INT32_MAX, &o.synth.vae_chunk); break;
            case 4: ok = parse_int(val, 0, INT32_MAX, &o.synth.vae_overlap); break;
            case 5: o.keep_loaded = true; break;
            case 6: o.host = val; break;
            case 7: ok = parse_int(val, 1, 65535, &o.port); break;
            // The full 32-bit range is accepted because server_main clamps the number afterwards
            // instead of refusing it.
            case 8: ok = parse_int(val, INT32_MIN, INT32_MAX, &o.max_batch); break;
            case 9: o.lm.use_fsm = false; break;
            // One switch governs both pipelines, so the LM and synth records are set together here
            // and in the two cases below.
            case 10: o.lm.use_fa = o.synth.use_fa = false; break;
            case 11: o.lm.batch_cfg = o.synth.batch_cfg = false; break;
            case 12: o.lm.clamp_fp16 = o.synth.clamp_fp16 = true; break;
        }
        if (!ok) {
            // val is not null here: ok can turn false only in the cases that parse a number, and
            // all of those options carry OPT_VALUE.
            fprintf(stderr, "[Server] ERROR: invalid value for %s: %s\n", arg, val);
            return PARSE_BAD_VALUE;
        }
    }
    // The models directory is the one required option; giving it as an empty text counts as
    // leaving it out.
    return o.models.empty() ? PARSE_USAGE : PARSE_OK;
}

static bool host_is_loopback(const std::string & host) {
    return strcasecmp(host.c_str(), "localhost") == 0 || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// Host header without its port ("[::1]:8080" -> "::1", "a:80" -> "a").
static std::string host_header_name(const std::string & value) {
    // An IPv6 address contains colons itself, so the bracket form is handled before the search for
    // a port. Without a closing bracket the whole value is returned, and it then matches none of
    // the accepted names.
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        return close == std::string::npos ? value : value.substr(1, close - 1);
    }
    size_t colon = value.find(':');
    return colon == std::string::npos ? value : value.substr(0, colon);
}

// The value must not be empty, as its first character is read at once; the caller checks that. For
// "[::1]:8080" the search starts at the bracket in position 4, finds the colon at 5 and compares
// "8080" with the port. A Host without a port passes.
static bool host_header_port_ok(const std::string & value, int port) {
    size_t close = value[0] == '[' ? value.find(']') : 0;
    size_t colon = value.find(':', close == std::string::npos ? 0 : close);
    return colon == std::string::npos || value.substr(colon + 1) == std::to_string(port);
}

// DNS rebinding and cross-site requests: a page elsewhere must not drive a
// local server. On loopback the Host must name this server; a POST (every
// route that starts or cancels work) must come from no page or from our own.
static httplib::Server::HandlerResponse server_screen_request(const httplib::Request & req, httplib::Response & res) {
    const ServerOptions & o    = g_server.opts;
    const std::string     host = req.get_header_value("Host");
    if (host_is_loopback(o.host) && !host.empty()) {
        const std::string name = host_header_name(host);
        bool ok = (strcasecmp(name.c_str(), "localhost") == 0 || name == "127.0.0.1" || name == "::1" || name == o.host) &&
                  host_header_port_ok(host, o.port);
        if (!ok) {
            server_send_error(res, 403, "Forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    if (req.method == "POST" && req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (host.empty() || strcasecmp(origin.c_str(), ("http://" + host).c_str()) != 0) {
            server_send_error(res, 403, "Cross-origin request refused");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// A body the route would refuse is refused before it is read (and before a
// client that asked is told to send it): past the payload limit, or a JSON
// body far past any valid request on the routes that parse one.
static bool server_refuse_body(const httplib::Request & req, httplib::Response & res) {
    // A body sent without a length, such as a chunked one, cannot be judged yet; the payload limit
    // and the size check in the route's parser apply to it later.
    if (req.method != "POST" || !req.has_header("Content-Length")) {
        return false;
    }
    const uint64_t bytes = req.get_header_value_u64("Content-Length");
    if (bytes > SERVER_PAYLOAD_MAX_BYTES) {
        server_send_error(res, 413, "Request body exceeds 256 MiB");
        return true;
    }
    // /synth takes JSON or a form, and the small limit fits only the JSON case, since a form
    // carries audio. /understand and /vae accept nothing but forms, so only the payload limit
    // concerns them here.
    const bool json = req.path == "/lm" || (req.path == "/synth" && !req.is_multipart_form_data());
    if (json && bytes > SERVER_JSON_MAX_BYTES) {
        server_send_error(res, 413, SERVER_JSON_TOO_LARGE);
        return true;
    }
    return false;
}

static httplib::Server::HandlerResponse server_pre_routing(const httplib::Request & req, httplib::Response & res) {
    // The origin screen comes first, and || stops there, so a refused request keeps its 403 and is
    // not overwritten by a 413.
    if (server_screen_request(req, res) == httplib::Server::HandlerResponse::Handled || server_refuse_body(req, res)) {
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

static int server_expect_continue(const httplib::Request & req, httplib::Response & res) {
    // A status other than 100 makes httplib answer with it instead of inviting the body, so the
    // 413 reaches the client before any of the upload is sent.
    return server_refuse_body(req, res) ? res.status : 100;
}

static void server_socket_options(socket_t sock) {
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. On
    // Linux it does not let two servers listen on the same port, so a second instance still fails
    // at bind.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

// Runs in the watcher thread, never in signal context, so it may lock and wake.
// The first signal stops serving and cancels the running job; a second one,
// for a job that does not stop or a shutdown that hangs, ends the process.
static void server_on_signal(int) {
    // exchange sets the flag and returns its old value in one step, so only the first call sees
    // false.
    if (g_stop_requested.exchange(true)) {
        fprintf(stderr, "[Server] Second signal: exiting at once\n");
        log_capture_restore();
        // _exit skips destructors and exit handlers, which could wait for the very job or thread
        // that hangs. That is why the log capture is undone by hand just before.
        _exit(1);
    }
    log_streams_end();
    job_worker_halt();
    if (g_http) {
        g_http->conn_stop();
    }
}

// SIGINT and SIGTERM are blocked in every thread and taken here with
// sigtimedwait, so a signal before listening is harmless.
static void server_signal_watcher(sigset_t set) {
    // Waits in steps of 100 ms, so the loop notices g_watcher_quit soon even if no signal comes; a
    // timeout returns -1 and is simply passed over.
    const struct timespec tick = { 0, 100 * 1000 * 1000 };
    while (!g_watcher_quit.load()) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig > 0) {
            server_on_signal(sig);
        }
    }
}

// Joins the names of the empty lists for the messages: with only a text encoder present it returns
// "DiT, VAE".
static std::string missing_synth_list(const ModelRegistry & reg) {
    std::string out;
    const struct {
        const char *                       name;
        const std::vector<RegistryEntry> * list;
    } parts[] = { { "DiT", &reg.dit }, { "Text-Enc", &reg.text_enc }, { "VAE", &reg.vae } };
    for (const auto & p : parts) {
        if (p.list->empty()) {
            out += (out.empty() ? "" : ", ");
            out += p.name;
        }
    }
    return out;
}

// Returns 0 after an orderly stop and 1 for bad arguments, unusable models, threads that cannot
// start or a failed bind. The early returns happen before any thread or store of this function
// exists, so they only undo the log capture once it has started.
int server_main(int argc, char ** argv) {
    ServerOptions & o = g_server.opts;
    lm_params_default(&o.lm);
    synth_params_default(&o.synth);

    ParseResult parsed = argc < 2 ? PARSE_USAGE : server_parse_args(argc, argv, o);
    if (parsed != PARSE_OK) {
        server_usage(argv[0]);
        return 1;
    }

    // Every thread from here on inherits the mask; the watcher takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    log_capture_start();

    ModelRegistry & reg = g_server.registry;
    fprintf(stderr, "[Server] Scanning models in %s\n", o.models.c_str());
    if (!registry_scan_models(&reg, o.models.c_str())) {
        fprintf(stderr, "[Server] ERROR: no GGUF models found in %s\n", o.models.c_str());
        log_capture_restore();
        return 1;
    }
    if (!o.adapters.empty()) {
        fprintf(stderr, "[Server] Scanning adapters in %s\n", o.adapters.c_str());
        registry_scan_adapters(&reg, o.adapters.c_str());
    }

    g_server.has_lm         = !reg.lm.empty();
    g_server.has_synth      = !reg.dit.empty() && !reg.text_enc.empty() && !reg.vae.empty();
    g_server.has_understand = !reg.lm.empty() && !reg.dit.empty() && !reg.vae.empty();
    // Some synth models are there, but not all. With an LM the server still runs and only warns;
    // without one it exits, so a directory holding just a VAE ends here although /vae needs
    // nothing else.
    if (!g_server.has_synth && (!reg.dit.empty() || !reg.text_enc.empty() || !reg.vae.empty())) {
        const std::string missing = missing_synth_list(reg);
        if (!g_server.has_lm) {
            fprintf(stderr, "[Server] ERROR: no usable pipeline, synth missing: %s\n", missing.c_str());
            log_capture_restore();
            return 1;
        }
        fprintf(stderr, "[Server] WARNING: /synth unavailable, missing: %s\n", missing.c_str());
    }

    // Clamped rather than refused: 20 becomes 9, and 0 or -3 becomes 1. The lower bound matters to
    // /lm, which uses the number as its array limit and as the cap on copies.
    o.max_batch    = std::min(9, std::max(1, o.max_batch));
    o.lm.max_batch = o.max_batch;

    // Done after parsing and after the clamp, so understanding runs with the final values of the
    // shared options and not with its own defaults.
    understand_params_default(&o.understand);
    o.understand.use_fa      = o.lm.use_fa;
    o.understand.use_fsm     = o.lm.use_fsm;
    o.understand.max_seq     = o.lm.max_seq;
    o.understand.max_batch   = o.lm.max_batch;
    o.understand.vae_chunk   = o.synth.vae_chunk;
    o.understand.vae_overlap = o.synth.vae_overlap;

    g_server.store = store_create(o.keep_loaded ? STORE_NEVER : STORE_STRICT);

    int status = 0;
    {
        // The enclosing block fixes the lifetime: the HTTP server is destroyed at its end, while
        // the log capture is still active, and after g_http has been cleared.
        ConnServer http;
        g_http = &http;
        http.set_read_timeout(600, 0);
        http.set_write_timeout(600, 0);
        http.set_socket_options(server_socket_options);
        http.set_payload_max_length(SERVER_PAYLOAD_MAX_BYTES);
        http.set_pre_routing_handler(server_pre_routing);
        http.set_expect_100_continue_handler(server_expect_continue);

        // All routes are registered before the port is bound, so the first connection already
        // finds them.
        server_routes_submit(http);
        server_routes_status(http);
        server_routes_extra(http);

        std::thread watcher;
        bool        started = true;
        // std::thread throws when the system cannot create a thread. Turning that into a flag lets
        // the code fall through to the common shutdown below instead of leaving main by an
        // exception.
        try {
            watcher = std::thread(server_signal_watcher, stop_signals);
        } catch (const std::exception &) {
            started = false;
        }
        // The worker is started only if the watcher is running, since without it the blocked
        // signals would reach nobody.
        if (started && !job_worker_start()) {
            started = false;
        }
        if (!started) {
            fprintf(stderr, "[Server] FATAL: cannot start the server threads\n");
            status = 1;
        } else {
            // bound first, so that "Listening on" is printed only when it is true
            const bool bound = http.bind_to_port(o.host, o.port);
            fprintf(stderr, "[Server] melvanekit %s\n", version_text());
            if (bound) {
                fprintf(stderr, "[Server] Listening on %s:%d\n", o.host.c_str(), o.port);
            }
            // Printed for any address beyond loopback, where the Host check in
            // server_screen_request does not apply either.
            if (!host_is_loopback(o.host)) {
                fprintf(stderr, "[Server] WARNING: %s is not a loopback address and the server has no authentication: "
                                "anyone who can reach it can run jobs and read the logs\n", o.host.c_str());
            }
            // The first three names follow the flags computed above; /vae has no flag and depends
            // on the VAE list alone.
            fprintf(stderr, "[Server] Pipelines:%s%s%s%s\n", g_server.has_lm ? " /lm" : "",
                    g_server.has_synth ? " /synth" : "", g_server.has_understand ? " /understand" : "",
                    reg.vae.empty() ? "" : " /vae");
            fprintf(stderr, "[Server] Models: %zu LM, %zu Text-Enc, %zu DiT, %zu VAE, %zu Adapter\n", reg.lm.size(),
                    reg.text_enc.size(), reg.dit.size(), reg.vae.size(), reg.adapter.size());

            if (!bound) {
                fprintf(stderr, "[Server] FATAL: cannot bind %s:%d\n", o.host.c_str(), o.port);
                // A failed bind does not return from here: the worker and watcher are already
                // running and have to go through the shutdown below.
                status = 1;
            } else {
                // A signal from here on (or one before) ends conn_serve.
                http.conn_serve();
            }
        }

        // The worker is stopped before the store is freed, because a job still running could be
        // using models from it.
        job_worker_stop();
        fprintf(stderr, "[Server] Shutting down...\n");
        store_free(g_server.store);
        g_server.store = nullptr;
        fprintf(stderr, "[Server] Done\n");

        // The watcher is kept until the worker and store are gone, so a second signal can still
        // end a shutdown that hangs. After the flag is set, the join waits for about one tick at
        // most.
        g_watcher_quit.store(true);
        // The thread object is empty if its creation failed, and joining it then would throw.
        if (watcher.joinable()) {
            watcher.join();
        }
        g_http = nullptr;
    }  // the HTTP server is destroyed here
    log_capture_restore();
    return status;
}
