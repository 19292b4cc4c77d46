#pragma once

// A loopback port that was free a moment ago (bound to port 0, then closed),
// for servers started by tests and benchmarks; callers retry when it is taken.
// And a connection to such a server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static inline int loopback_free_port(void) {
    int                fd   = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family         = AF_INET;
    addr.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
    socklen_t len           = sizeof(addr);
    int       port          = 0;
    if (bind(fd, (struct sockaddr *) &addr, sizeof(addr)) == 0 && getsockname(fd, (struct sockaddr *) &addr, &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// A socket connected to 127.0.0.1:port, or -1.
static inline int connect_loopback(int port) {
    int                fd   = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family         = AF_INET;
    addr.sin_port           = htons((uint16_t) port);
    addr.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *) &addr, sizeof(addr)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}
