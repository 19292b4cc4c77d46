// Constrained decoding of the metadata block: forced keys, values from
// prefix trees over token ids, a free caption and forced known values.
#pragma once

#include "bpe.h"
#include "lm/cot.h"
#include "lm/prompt.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum MetaFsmState : int32_t {
    FSM_BPM_KEY = 0,
    FSM_BPM_VALUE = 1,
    FSM_CAPTION_KEY = 2,
    FSM_CAPTION_TEXT = 3,
    FSM_DURATION_KEY = 4,
    FSM_DURATION_VALUE = 5,
    FSM_KEYSCALE_KEY = 6,
    FSM_KEYSCALE_VALUE = 7,
    FSM_LANGUAGE_KEY = 8,
    FSM_LANGUAGE_VALUE = 9,
    FSM_TIMESIG_KEY = 10,
    FSM_TIMESIG_VALUE = 11,
    FSM_THINK_END = 12,
    FSM_DONE = 13,
    FSM_OFF = 14,
};

// Token prefix -> allowed next ids (insertion order, no repeats).
typedef std::map<std::vector<int32_t>, std::vector<int32_t>> FsmTree;

struct MetaFsm {
    MetaFsmState state;
    int32_t key_index;
    std::vector<int32_t> prefix;
    bool enabled;
    bool line_ended;
    bool skip_caption;
    std::vector<int32_t> key_tokens[6];  // bpm, caption, duration, keyscale, language, timesignature
    FsmTree value_trees[5];              // bpm, duration, keyscale, language, timesignature
    int32_t newline_id;
    int32_t end_id;
    int32_t vocab_size;
    const BpeTokenizer * tokenizer;
    LmByteTable byte_of_codepoint;
    bool collecting_key;
    std::string key_text;
    std::vector<int32_t> forced_queue;
    std::string forced_values[5];
};

void fsm_init(MetaFsm * fsm);
void fsm_build(MetaFsm * fsm, const BpeTokenizer * tok, int32_t vocab_size);
std::vector<int32_t> fsm_value_tokens(const BpeTokenizer * tok, const std::string & full_text, const std::string & key);
void fsm_tree_insert(FsmTree & tree, const std::vector<int32_t> & ids);
void fsm_tree_add_values(MetaFsm * fsm, const BpeTokenizer * tok, FsmTree & tree, const std::string & key,
                         const std::vector<std::string> & values);
const std::vector<int32_t> * fsm_key_tokens(const MetaFsm * fsm);
FsmTree * fsm_value_tree(MetaFsm * fsm);
MetaFsmState fsm_next_field(const MetaFsm * fsm);
std::string fsm_token_text(const MetaFsm * fsm, int32_t id);
MetaFsmState fsm_state_for_key(const MetaFsm * fsm, const std::string & name);
void fsm_force(MetaFsm * fsm, const BpeTokenizer * tok, int32_t value_state, const std::string & text);
void fsm_mask(MetaFsm * fsm, float * logits);
void fsm_advance(MetaFsm * fsm, int32_t id);

// Run state of a reused copy back to the start (trees and forced values stay).
void fsm_reset(MetaFsm * fsm);
// Forces what an item already knows: bpm > 0, a known duration's integer
// part, keyscale, a language other than "unknown", timesignature.
void fsm_force_item(MetaFsm * fsm, const BpeTokenizer * tok, const LmItem & item);
