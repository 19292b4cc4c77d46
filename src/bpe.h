// Byte-level BPE tokenizer read from a GGUF file's tokenizer arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

static const int32_t BPE_EOS_ID = 151643;

struct BpeTokenizer {
    std::unordered_map<std::string, int32_t> vocab;   // byte-level text -> id
    std::unordered_map<std::string, int32_t> merges;  // "left right" -> rank
    std::string byte_to_unicode[256];                 // UTF-8 of each byte's character
    int32_t eos_id = BPE_EOS_ID;
    int32_t n_vocab = 0;
    std::vector<std::string> id_to_token;

    // Id form of the merge table, used when every byte character and every
    // merge result has an id (true for real vocabularies): it gives the same
    // ids as the string merge without building strings.
    bool fast = false;
    int32_t byte_id[256] = {};
    std::unordered_map<uint64_t, uint64_t> pair_merge;  // (left id, right id) -> (rank, merged id)
};

bool bpe_load(BpeTokenizer * tok, const char * path);

// Appends 151643 for every "<|endoftext|>" in the text and, with add_eos, once more.
std::vector<int32_t> bpe_encode(const BpeTokenizer * tok, const std::string & text, bool add_eos);
// Encodes text as ordinary text ("<|endoftext|>" included), appending to ids;
// for prompt segments that carry user text.
void bpe_encode_plain(const BpeTokenizer * tok, const std::string & text, std::vector<int32_t> & ids);

// Internal steps, exposed for tests and for the language-model text layer.
struct BpeSpan { size_t start, len; };
void bpe_pretokenize_spans(const char * text, size_t len, std::vector<BpeSpan> & out);
std::vector<std::string> bpe_pretokenize(const std::string & text);
void bpe_encode_piece(const BpeTokenizer * tok, const char * piece, size_t len, std::vector<int32_t> & ids);
std::vector<std::string> bpe_merge(const std::unordered_map<std::string, int32_t> & merges, std::vector<std::string> symbols);
std::string bpe_bytes_to_unicode(const BpeTokenizer * tok, const std::string & bytes);
void bpe_build_byte_table(std::string table[256]);
bool bpe_is_letter(uint32_t cp);
// Length in bytes of the contraction piece starting at text[0], 0 when none fits.
size_t bpe_match_contraction(const char * text, size_t len);
// Decodes one code point from at most len bytes (len >= 1); a sequence cut
// off by len is read as one stray byte. Returns the byte length.
int utf8_next_codepoint(const char * s, size_t len, uint32_t * cp);
// Fills the ids form from vocab and merges (called by bpe_load; tests that
// build a tokenizer in memory call it too).
void bpe_finish(BpeTokenizer * tok);
