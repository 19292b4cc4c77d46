// The release tree's llama library as a peer of the text encoder: a copy of
// one of our text-encoder files under the standard Qwen3 names and keys, and
// its embeddings and prompt processing. Test and benchmark use only.
#pragma once

#include "models/qwen3.h"

#include <cstdint>
#include <string>
#include <vector>

// Writes (or reuses) <ours>.peer.gguf: the same tensor bytes renamed, with
// the keys the peer reads for a Qwen3 model. Empty string on failure.
std::string peer_qwen3_copy(const std::string & ours, const Qwen3Config & cfg);

struct PeerModel;
// flash: -1 the peer's own choice, 0 off, 1 on. embeddings: hidden states
// out (peer_embed); otherwise logits, as its own prompt processing runs.
PeerModel * peer_load(const char * path, int n_threads, int n_ctx, int flash, bool embeddings = true);
void peer_free(PeerModel * pm);
// Final hidden state of every token (n × hidden floats); false on failure.
bool peer_embed(PeerModel * pm, const int32_t * ids, int n, float * out);
// Prompt processing of n tokens with the last one's output only.
bool peer_prompt(PeerModel * pm, const int32_t * ids, int n);

// The same engine as a causal language model with n_seq sequences of n_ctx
// positions each; logits instead of embeddings.
PeerModel * peer_load_lm(const char * path, int n_threads, int n_ctx, int n_seq, int flash);
// Forgets every sequence.
void peer_clear(PeerModel * pm);
// One decode call: token i at position pos[i] of sequence seqs[i]; outputs
// for every token, or for the last one only.
bool peer_lm_step(PeerModel * pm, const int32_t * ids, const int32_t * seqs, const int32_t * pos, int n,
                  bool last_only);
// Logits of output i of the last step (-1: the last output).
const float * peer_logits(PeerModel * pm, int i);
