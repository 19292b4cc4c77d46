// No web client in this build: GET / is not registered.

#include "page.h"

extern const unsigned char server_page_gz[]    = { 0 };
extern const size_t        server_page_gz_size = 0;
