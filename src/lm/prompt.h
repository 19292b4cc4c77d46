// Chat prompts as token ids, and token ids back to text.
#pragma once

#include "bpe.h"
#include "lm/cot.h"

#include <cstdint>
#include <string>
#include <vector>

static const int32_t TOKEN_MSG_START = 151644;
static const int32_t TOKEN_MSG_END = 151645;
static const int32_t TOKEN_THINK = 151667;
static const int32_t TOKEN_THINK_END = 151668;
static const int32_t AUDIO_TOKEN_BASE = 151669;

extern const char * const LM_INSTRUCTION_GENERATE;
extern const char * const LM_INSTRUCTION_EXPAND;
extern const char * const LM_INSTRUCTION_FORMAT;
extern const char * const LM_INSTRUCTION_UNDERSTAND;

// Encodes text as ordinary text: "<|endoftext|>" inside user text stays text.
void lm_prompt_append(const BpeTokenizer * tok, std::vector<int32_t> & ids, const std::string & text);

std::vector<int32_t> prompt_build_chat(const BpeTokenizer * tok, const std::string & system_text, const std::string & user_text);
// The Expand (inspire) and Format prompts of the planning flow.
std::vector<int32_t> prompt_build_expand(const BpeTokenizer * tok, const LmItem & item);
std::vector<int32_t> prompt_build_format(const BpeTokenizer * tok, const LmItem & item);
std::vector<int32_t> prompt_build_phase1(const BpeTokenizer * tok, const LmItem & item);
// negative may be null (absent).
std::vector<int32_t> prompt_build_phase1_uncond(const BpeTokenizer * tok, const LmItem & item, const char * negative);
std::vector<int32_t> prompt_build_phase2(const BpeTokenizer * tok, const LmItem & item, const std::string & cot_text);
std::vector<int32_t> prompt_build_phase2_uncond(const BpeTokenizer * tok, const char * negative);
std::vector<int32_t> prompt_build_understand(const BpeTokenizer * tok, const int32_t * codes, size_t count);

// The text of generated ids, ill-formed UTF-8 replaced by U+FFFD.
std::string lm_ids_to_text(const BpeTokenizer * tok, const std::vector<int32_t> & ids);
// Audio codes as the text a request carries: decimals joined by ",".
std::string lm_codes_to_string(const std::vector<int32_t> & codes);

// Inverse of the byte-level alphabet: code point -> byte, -1 when none.
struct LmByteTable {
    int16_t byte_of_cp[512];
};
void lm_byte_table_build(const BpeTokenizer * tok, LmByteTable * table);
// Appends the bytes of one token's byte-level text, up to a NUL byte;
// characters outside the table are dropped.
void lm_token_bytes(const LmByteTable & table, const std::string & token_text, std::string & out);
