// The shipped program has no extra routes.

#include "server.h"

void server_routes_extra(httplib::Server &) {}
