// Stands in for the submission routes until they are built: nothing registered.

#include "server.h"

void server_routes_submit(httplib::Server &) {}
