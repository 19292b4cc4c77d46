#pragma once

// The web client, built in as one gzip member; size 0 when none was built.

#include <cstddef>

extern const unsigned char server_page_gz[];
extern const size_t        server_page_gz_size;
