#pragma once

#include <cstdio>

// "abcdef0 (2026-12-21)": seven hex digits of the commit and the build date.
const char * version_text(void);

// The banner every usage text starts with.
void version_print_banner(FILE * out);
