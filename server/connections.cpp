// One thread waits for the request heads of every connection; the library's
// pool gets a connection only once its head is complete.

#include "connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

typedef std::chrono::steady_clock Clock;

struct ConnServer::Conn {
    socket_t          sock;
    std::string       bytes;        // read and not yet parsed: the head and whatever followed it
    size_t            scanned = 0;  // bytes already searched for the head's end
    Clock::time_point deadline;     // for the head
    size_t            served = 0;   // requests answered on this connection
};

static int ms_until(Clock::time_point t) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : (int) ms;
}

static int ms_of(time_t sec, time_t usec) {
    const long long ms = (long long) sec * 1000 + usec / 1000;
    return ms > INT_MAX ? INT_MAX : (int) ms;
}

static int poll_one(socket_t sock, short events, int timeout_ms) {
    struct pollfd p = { sock, events, 0 };
    int r;
    while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return r;
}

static void ip_and_port(const struct sockaddr_storage & addr, socklen_t len, std::string & ip, int & port) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo((const struct sockaddr *) &addr, len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip   = host;
        port = atoi(serv);
    }
}

// Half-closes first and reads what the client still sends for a moment, as
// the library does, so that an unread body does not turn the close into a
// reset that loses the response.
static void conn_close_after_response(socket_t sock) {
    shutdown(sock, SHUT_WR);
    char         buf[16384];
    size_t       total = 0;
    const auto   end   = Clock::now() + std::chrono::milliseconds(100);
    while (total < 1024 * 1024 && poll_one(sock, POLLIN, ms_until(end)) > 0) {
        const ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        total += (size_t) n;
    }
    close(sock);
}

// The library's request reader over a connection whose head was read by the
// watcher: those bytes first, then the socket. While the library reads a head
// (it bounds the head's reads as a whole) the wait ends at the head's deadline;
// afterwards every read and write has the server's time-outs.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(socket_t sock, std::string bytes, Clock::time_point head_deadline, int read_ms, int write_ms) :
        sock_(sock),
        bytes_(std::move(bytes)),
        head_deadline_(head_deadline),
        read_ms_(read_ms),
        write_ms_(write_ms),
        start_(Clock::now()) {}

    bool is_readable() const override { return off_ < bytes_.size(); }

    bool wait_readable() const override {
        return poll_one(sock_, POLLIN, in_head_ ? ms_until(head_deadline_) : read_ms_) > 0;
    }

    bool wait_writable() const override { return poll_one(sock_, POLLOUT, write_ms_) > 0; }

    bool is_peer_alive() const override {
        if (poll_one(sock_, POLLIN, 0) == 0) {
            return true;
        }
        char c;
        return recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    ssize_t read(char * ptr, size_t size) override {
        if (off_ == bytes_.size() && size < kRefill) {
            // small reads (line by line) come from a refilled buffer, not a syscall each
            bytes_.resize(kRefill);
            const ssize_t n = recv_ready(&bytes_[0], kRefill);
            bytes_.resize(n > 0 ? (size_t) n : 0);
            off_ = 0;
            if (n <= 0) {
                return n;
            }
        }
        if (off_ < bytes_.size()) {
            const size_t n = std::min(size, bytes_.size() - off_);
            memcpy(ptr, bytes_.data() + off_, n);
            off_ += n;
            return (ssize_t) n;
        }
        return recv_ready(ptr, size);
    }

    ssize_t write(const char * ptr, size_t size) override {
        if (!wait_writable()) {
            return -1;
        }
        ssize_t n;
        while ((n = send(sock_, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        return n;
    }

    void get_remote_ip_and_port(std::string & ip, int & port) const override {
        struct sockaddr_storage addr;
        socklen_t               len = sizeof(addr);
        if (getpeername(sock_, (struct sockaddr *) &addr, &len) == 0) {
            ip_and_port(addr, len, ip, port);
        }
    }

    void get_local_ip_and_port(std::string & ip, int & port) const override {
        struct sockaddr_storage addr;
        socklen_t               len = sizeof(addr);
        if (getsockname(sock_, (struct sockaddr *) &addr, &len) == 0) {
            ip_and_port(addr, len, ip, port);
        }
    }

    socket_t socket() const override { return sock_; }

    time_t duration() const override {
        return (time_t) std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    }

    void set_read_timeout(time_t sec, time_t usec) override { read_ms_ = ms_of(sec, usec); }

    // The library bounds the reads of a head with a total and lifts it with 0.
    void set_max_timeout(time_t msec) override { in_head_ = msec > 0; }

    const char * buffered_data(size_t & size) const override {
        size = bytes_.size() - off_;
        return size ? bytes_.data() + off_ : nullptr;
    }

    void consume_buffered(size_t size) override { off_ += std::min(size, bytes_.size() - off_); }

    // What the client sent past the request just answered (a pipelined next request).
    std::string leftover(void) const { return bytes_.substr(off_); }

private:
    static constexpr size_t kRefill = 4096;

    ssize_t recv_ready(char * ptr, size_t size) {
        if (!wait_readable()) {
            error_ = httplib::Error::Timeout;
            return -1;
        }
        ssize_t n;
        while ((n = recv(sock_, ptr, size, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            error_ = n == 0 ? httplib::Error::ConnectionClosed : httplib::Error::Read;
        }
        return n;
    }

    socket_t          sock_;
    std::string       bytes_;
    size_t            off_ = 0;
    Clock::time_point head_deadline_;
    int               read_ms_;
    int               write_ms_;
    Clock::time_point start_;
    bool              in_head_ = false;
};

ConnServer::ConnServer() {
    if (pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_fd_[0] = wake_fd_[1] = -1;
    }
}

ConnServer::~ConnServer() {
    for (int fd : wake_fd_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

static void wake(int fd) {
    if (fd >= 0) {
        const char c = 1;
        (void) !::write(fd, &c, 1);  // a full pipe already wakes the watcher
    }
}

void ConnServer::conn_stop(void) {
    stopping_.store(true);
    wake(wake_fd_[1]);
}

void ConnServer::conn_give_back(Conn * conn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        given_back_.push_back(conn);
    }
    wake(wake_fd_[1]);
}

// On a connection thread: one request, then the connection goes back to the
// watcher (kept alive) or is closed.
void ConnServer::conn_run(Conn * conn) {
    ConnStream strm(conn->sock, std::move(conn->bytes), conn->deadline, ms_of(read_timeout_sec_, read_timeout_usec_),
                    ms_of(write_timeout_sec_, write_timeout_usec_));
    std::string remote_addr, local_addr;
    int         remote_port = 0, local_port = 0;
    strm.get_remote_ip_and_port(remote_addr, remote_port);
    strm.get_local_ip_and_port(local_addr, local_port);
    conn->served++;
    const bool last = stopping_.load() || (keep_alive_max_count_ > 0 && conn->served >= keep_alive_max_count_);
    bool       closed = false;
    const bool ok     = serve_guarded([&]() {
        return process_request(strm, remote_addr, remote_port, local_addr, local_port, last, closed, nullptr);
    });
    if (ok && !closed && !last && !stopping_.load()) {
        conn->bytes    = strm.leftover();
        conn->scanned  = 0;
        conn->deadline = Clock::now() + std::chrono::seconds(CONN_HEAD_TIMEOUT_S);
        conn_give_back(conn);
        return;
    }
    conn_close_after_response(conn->sock);
    delete conn;
}

static bool conn_head_complete(ConnServer::Conn * c) {
    if (c->bytes.size() >= CONN_HEAD_MAX_BYTES) {
        return true;
    }
    const size_t from = c->scanned >= 3 ? c->scanned - 3 : 0;  // the end may straddle two reads
    c->scanned        = c->bytes.size();
    return c->bytes.find("\r\n\r\n", from) != std::string::npos;
}

// False when the client closed or the connection broke.
static bool conn_read_some(ConnServer::Conn * c) {
    char          buf[4096];
    const ssize_t n = recv(c->sock, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
        c->bytes.append(buf, (size_t) n);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void ConnServer::conn_serve(void) {
    const socket_t listen_sock = svr_sock_;
    if (listen_sock == INVALID_SOCKET || wake_fd_[0] < 0) {
        return;
    }
    fcntl(listen_sock, F_SETFL, fcntl(listen_sock, F_GETFL) | O_NONBLOCK);
    std::unique_ptr<httplib::TaskQueue> pool(new_task_queue());

    std::vector<Conn *>        waiting;
    std::vector<struct pollfd> fds;
    Clock::time_point          accept_paused_until;
    // Hands over a connection whose head is in; false when it stays waiting.
    auto dispatch = [&](Conn * c) {
        if (!conn_head_complete(c)) {
            return false;
        }
        if (!pool->enqueue([this, c]() { conn_run(c); })) {
            close(c->sock);
            delete c;
        }
        return true;
    };
    while (!stopping_.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Conn * c : given_back_) {
                // a pipelined request may be complete already
                if (!dispatch(c)) {
                    waiting.push_back(c);
                }
            }
            given_back_.clear();
        }
        const bool accepting = Clock::now() >= accept_paused_until;
        fds.assign(1, { wake_fd_[0], POLLIN, 0 });
        fds.push_back({ accepting ? listen_sock : -1, POLLIN, 0 });
        int timeout_ms = accepting ? -1 : ms_until(accept_paused_until);
        for (Conn * c : waiting) {
            fds.push_back({ c->sock, POLLIN, 0 });
            const int left = ms_until(c->deadline);
            timeout_ms     = timeout_ms < 0 ? left : std::min(timeout_ms, left);
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "[Server] FATAL: waiting for connections failed: %s\n", strerror(errno));
            break;
        }
        if (fds[0].revents) {
            char buf[64];
            while (::read(wake_fd_[0], buf, sizeof(buf)) > 0) {
            }
        }
        const Clock::time_point now  = Clock::now();
        size_t                  kept = 0;
        for (size_t i = 0; i < waiting.size(); i++) {
            Conn *     c    = waiting[i];
            const bool open = !fds[i + 2].revents || conn_read_some(c);
            if (open && dispatch(c)) {
                continue;
            }
            if (!open || now >= c->deadline) {
                close(c->sock);  // gone, or no head in time
                delete c;
                continue;
            }
            waiting[kept++] = c;
        }
        waiting.resize(kept);
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const socket_t s = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
                if (s >= 0) {
                    waiting.push_back(new Conn{ s, std::string(), 0, now + std::chrono::seconds(CONN_HEAD_TIMEOUT_S), 0 });
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // out of descriptors: let waiting connections end before accepting again
                    accept_paused_until = now + std::chrono::milliseconds(10);
                }
                break;
            }
        }
    }
    for (Conn * c : waiting) {
        close(c->sock);
        delete c;
    }
    stop();          // closes the listening socket
    pool->shutdown();  // joins the connection threads
    std::lock_guard<std::mutex> lock(mutex_);
    for (Conn * c : given_back_) {
        close(c->sock);
        delete c;
    }
    given_back_.clear();
}
