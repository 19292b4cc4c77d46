#pragma once

// Request records as JSON files, shared by the command-line programs.

#include "request.h"

#include <cstdio>

// Fills r from the file: false (r untouched) when it cannot be read or is
// empty; false (r at its defaults) when it is not one JSON object.
bool request_read_file(Request & r, const char * path);

// Writes r in the sparse form with a final newline. False, with nothing left
// behind, when the request cannot be encoded or the file cannot be written.
bool request_write_file(const Request & r, const char * path);

// A few "[Request] " summary lines.
void request_print(const Request & r, FILE * out);
