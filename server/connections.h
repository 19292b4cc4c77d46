#pragma once

// Connections of vane-server. The HTTP library gives every connection a
// thread of its pool from accept on, so clients that open connections and
// never finish their request head would hold every thread. Here one thread
// watches all connections until their request line and headers are in, and
// only then hands them to the pool; a connection whose head has not arrived
// within CONN_HEAD_TIMEOUT_S is closed. Once the head is in, bodies and
// downloads have the server's own read and write time-outs, and a kept-alive
// connection goes back to the watcher between requests.

#include "httplib.h"

#include <atomic>
#include <mutex>
#include <vector>

enum {
    CONN_HEAD_TIMEOUT_S = 5,          // from accept, or from the end of the previous response
    CONN_HEAD_MAX_BYTES = 64 * 1024,  // past this without the head's end, the library's own limits answer
};

class ConnServer : public httplib::Server {
public:
    ConnServer();
    ~ConnServer() override;

    // Serves the socket of bind_to_port until conn_stop; returns once every
    // connection thread has ended.
    void conn_serve(void);
    // Ends conn_serve; safe on any thread, also before conn_serve runs.
    void conn_stop(void);

    struct Conn;

private:
    void conn_run(Conn * conn);
    void conn_give_back(Conn * conn);

    int                 wake_fd_[2] = { -1, -1 };
    std::atomic<bool>   stopping_{ false };
    std::mutex          mutex_;
    std::vector<Conn *> given_back_;  // kept-alive connections, waiting for their next head
};
