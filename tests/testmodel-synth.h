#pragma once

// Model files of a whole synthesis for tests and benchmarks: the networks of
// fixed size (text encoder, condition encoder, FSQ, VAE) at full size with
// seeded random weights, and a DiT of any size. Written once under the test
// data and reused while their inputs are unchanged.

#include "testmodel-dit.h"

#include <string>

// Text encoder with a byte-level tokenizer (no merges) whose vocabulary
// reaches the end-of-text id, written as file_name.
std::string tm_synth_text_enc_path(const char * file_name = "synth-text-enc-q8.gguf");

// DiT file: the DiT of spec (in 192, out 64, condition width 2048 forced),
// the full-size condition encoder and FSQ networks, silence and null condition.
std::string tm_synth_dit_path(const char * file_name, DitTestSpec spec);

// A DiT file with the small DiT, silence and null condition only: enough
// for the metadata and for every step before the first network.
std::string tm_synth_dit_only_path(void);

// The small DiT of the end-to-end tests.
DitTestSpec tm_synth_small_dit(void);
