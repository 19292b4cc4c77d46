#pragma once

// A loopback port that was free a moment ago (bound to port 0, then closed),
// for servers started by tests and benchmarks; callers retry when it is taken.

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
