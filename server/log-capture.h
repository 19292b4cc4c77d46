#pragma once

// Standard error captured through a pipe: the console still gets every byte,
// and the last lines are kept in a ring for the /logs stream.

#include <cstdint>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

enum {
    LOG_RING_SIZE      = 512,
    LOG_LINE_MAX_BYTES = 8192,  // a longer run without a newline is cut into lines of this size
};

// Redirects descriptor 2 into the pipe and starts the reader; false (and
// nothing changed) when the pipe or the thread cannot be made.
bool log_capture_start(void);
// Gives descriptor 2 back to the console and ends the reader; safe to call
// more than once and at exit.
void log_capture_restore(void);

// The lines still held, oldest first; answers the number filed since start.
uint64_t log_ring_snapshot(std::vector<std::string> * lines);

// Ends every /logs response (shutdown); new ones end at once.
void log_streams_end(void);

// GET /logs: server-sent events, the backlog first, then new lines.
void server_handle_logs(const httplib::Request & req, httplib::Response & res);
// Concurrent /logs streams allowed, so that they leave threads for the other routes.
int  log_streams_max(void);
