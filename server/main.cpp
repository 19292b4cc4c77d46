/*
 * Hands the command line to server_main and returns its exit status.
 */
#include "server.h"

int main(int argc, char ** argv) {
    return server_main(argc, argv);
}
