/*
 * Splits UTF-8 text into pieces and turns each piece into token ids by byte-pair merging. bpe_load
 * reads the vocabulary and the merge ranks from a GGUF file, and bpe_finish derives the lookup
 * tables from them; both steps come before any encoding. bpe_encode cuts the text at the
 * end-of-text marker, the pre-tokenizer yields spans of the rest, and each span is merged
 * separately, so no token crosses a piece border. Merging has an id-based path and a string-based
 * one, and bpe_finish decides which of them a tokenizer uses.
 */
#include "bpe.h"

#include "gguf-weights.h"
#include "gguf.h"

#include <cstdio>
#include <cstring>

static const char EOT_TEXT[] = "<|endoftext|>";
static const size_t EOT_LEN = sizeof(EOT_TEXT) - 1;

// Gives each byte a printable character of its own, so that any byte string can be a vocabulary
// key and a space can separate the two sides of a merge. Printable bytes keep their value as code
// point; the other 68 take 0x100 upwards in byte order. A space is the 33rd of those and becomes
// U+0120, stored as c4 a0.
void bpe_build_byte_table(std::string table[256]) {
    int next = 0x100;
    for (int b = 0; b < 256; b++) {
        bool same = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        int cp = same ? b : next++;
        char buf[2];
        if (cp < 0x80) {
            buf[0] = (char)cp;
            table[b].assign(buf, 1);
        } else {
            // Code points here end at 0x143, so two UTF-8 bytes are enough.
            buf[0] = (char)(0xC0 | (cp >> 6));
            buf[1] = (char)(0x80 | (cp & 0x3F));
            table[b].assign(buf, 2);
        }
    }
}

// Returns the number of bytes used, from 1 to 4, and needs len of at least 1 because the first
// byte is read unconditionally. A byte that cannot start a sequence comes back as its own value
// with length 1, so callers still move forward. Continuation bytes are masked, not checked.
int utf8_next_codepoint(const char * s, size_t len, uint32_t * cp) {
    const unsigned char * p = (const unsigned char *)s;
    unsigned char lead = p[0];
    int n;
    uint32_t v;
    if (lead < 0x80)                { *cp = lead; return 1; }
    else if ((lead & 0xE0) == 0xC0) { n = 2; v = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { n = 3; v = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { n = 4; v = lead & 0x07; }
    else                            { *cp = lead; return 1; }
    // A sequence cut off by the end is a stray byte, never read past the end.
    if ((size_t)n > len) { *cp = lead; return 1; }
    for (int i = 1; i < n; i++) v = (v << 6) | (p[i] & 0x3F);
    *cp = v;
    return n;
}

// Works by broad ranges, not by Unicode categories. The two exceptions are the multiplication and
// division signs, which sit among the Latin letters. Everything from 0x10000 up counts as a
// letter, emoji included.
bool bpe_is_letter(uint32_t cp) {
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) return true;
    if (cp >= 0xC0 && cp <= 0x24F) return cp != 0xD7 && cp != 0xF7;
    return (cp >= 0x370 && cp <= 0x1FFF) || (cp >= 0x2C00 && cp <= 0x2DFF) ||
           (cp >= 0x3040 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || cp >= 0x10000;
}

static bool is_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }
static bool is_line_break(uint32_t cp) { return cp == 0x0A || cp == 0x0D; }
static bool is_blank(uint32_t cp) {
    return cp == 0x09 || cp == 0x0B || cp == 0x0C || cp == 0x20 || cp == 0xA0 ||
           cp == 0x2000 || cp == 0x2001 || cp == 0x2002 || cp == 0x200B;
}
static bool is_space(uint32_t cp) { return is_blank(cp) || is_line_break(cp); }
// The remainder class, mainly punctuation and symbols: with it, a code point is exactly one of
// letter, digit, space or other.
static bool is_other(uint32_t cp) { return !is_space(cp) && !bpe_is_letter(cp) && !is_digit(cp); }

// Returns the byte length of an apostrophe plus suffix at the start of text, or 0. Both the
// straight and the curly apostrophe count, and ASCII case is ignored. Needs len of at least 1.
size_t bpe_match_contraction(const char * text, size_t len) {
    static const char * const suffixes[] = {"ll", "re", "ve", "s", "t", "m", "d"};
    uint32_t c;
    size_t clen = (size_t)utf8_next_codepoint(text, len, &c);
    if ((c != 0x27 && c != 0x2019) || clen >= len) return 0;
    for (const char * suf : suffixes) {
        size_t slen = strlen(suf);
        if (clen + slen > len) continue;
        bool fits = true;
        for (size_t i = 0; i < slen && fits; i++) {
            char ch = text[clen + i];
            if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
            fits = ch == suf[i];
        }
        if (!fits) continue;
        size_t end = clen + slen;
        if (end < len) {
            uint32_t next;
            utf8_next_codepoint(text + end, len - end, &next);
            // The suffix must end the word: in 'sad the s fits but a letter follows, so there is
            // no match.
            if (bpe_is_letter(next)) continue;
        }
        return end;
    }
    return 0;
}

namespace {
struct Cursor {
    const char * text;
    size_t len;
    // Code point at pos and its byte length; 0 at the end.
    int at(size_t pos, uint32_t * cp) const {
        if (pos >= len) return 0;
        return utf8_next_codepoint(text + pos, len - pos, cp);
    }
    // Returns the first position at or after pos whose code point fails pred, or len.
    template <class Pred> size_t skip(size_t pos, Pred pred) const {
        uint32_t cp;
        int n;
        while ((n = at(pos, &cp)) > 0 && pred(cp)) pos += (size_t)n;
        return pos;
    }
    size_t skip_line_breaks(size_t pos) const {
        while (pos < len && (text[pos] == '\n' || text[pos] == '\r')) pos++;
        return pos;
    }
};
}  // namespace

// Appends spans to out without clearing it; each starts where the one before ended. The order of
// the tests matters: the contraction comes first, since its apostrophe would otherwise be taken as
// punctuation. The word don't gives "don" and "'t", because the letter run stops at the
// apostrophe.
void bpe_pretokenize_spans(const char * text, size_t len, std::vector<BpeSpan> & out) {
    Cursor cur{text, len};
    size_t pos = 0;
    uint32_t c;
    int clen;
    while ((clen = cur.at(pos, &c)) > 0) {
        size_t after = pos + (size_t)clen;
        size_t end;
        if (size_t n = bpe_match_contraction(text + pos, len - pos)) {
            end = pos + n;
        } else if (bpe_is_letter(c)) {
            end = cur.skip(after, bpe_is_letter);
        } else if (is_line_break(c)) {
            end = cur.skip_line_breaks(pos);
        } else if (is_digit(c)) {
            // Digits are never grouped: 123 makes three pieces.
            end = after;
        } else if (is_blank(c)) {
            size_t run_end = cur.skip(after, is_blank);
            uint32_t next;
            int nlen = cur.at(run_end, &next);
            // Applies to two or more blanks before visible text. With "a  b" the run covers
            // offsets 1 and 2, so this piece is the first blank and the next one is " b".
            if (nlen > 0 && !is_space(next) && run_end > after) {
                // Leave the last blank of the run to start the next piece.
                size_t last = pos;
                // Blanks differ in byte length, so the start of the last one is found by stepping
                // from the front.
                for (size_t p = pos; p < run_end;) {
                    last = p;
                    uint32_t cp;
                    p += (size_t)cur.at(p, &cp);
                }
                end = last;
            } else {
                // Here the blank is single, or its run meets a line break or the end. It joins a
                // following word, whitespace run or punctuation run, but stands alone before a
                // digit: " 1" gives two pieces.
                uint32_t d;
                int dlen = cur.at(after, &d);
                if (dlen == 0 || is_digit(d)) end = after;
                else if (bpe_is_letter(d)) end = cur.skip(after, bpe_is_letter);
                else if (is_space(d)) end = cur.skip(after, is_space);
                else end = cur.skip_line_breaks(cur.skip(after, is_other));
            }
        } else {
            uint32_t d;
            // One symbol directly before a letter joins the word, as in "(foo". Two do not:
            // "((foo" gives "((" and "foo". A punctuation run also takes the line breaks after it.
            if (cur.at(after, &d) > 0 && bpe_is_letter(d)) end = cur.skip(after, bpe_is_letter);
            else end = cur.skip_line_breaks(cur.skip(after, is_other));
        }
        out.push_back({pos, end - pos});
        pos = end;
    }
}

std::vector<std::string> bpe_pretokenize(const std::string & text) {
    std::vector<BpeSpan> spans;
    bpe_pretokenize_spans(text.data(), text.size(), spans);
    std::vector<std::string> pieces;
    pieces.reserve(spans.size());
    for (const BpeSpan & s : spans) pieces.emplace_back(text, s.start, s.len);
    return pieces;
}

std::string bpe_bytes_to_unicode(const BpeTokenizer * tok, const std::string & bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) out += tok->byte_to_unicode[b];
    return out;
}

// Repeatedly joins the adjacent pair of lowest rank until no pair is listed. The strict comparison
// lets the leftmost of equal pairs win, and encode_piece_fast has to choose the same way for both
// paths to give equal ids.
std::vector<std::string> bpe_merge(const std::unordered_map<std::string, int32_t> & merges, std::vector<std::string> symbols) {
    std::string key;
    while (symbols.size() >= 2) {
        size_t best = 0;
        int32_t best_rank = -1;
        for (size_t i = 0; i + 1 < symbols.size(); i++) {
            key.assign(symbols[i]);
            key += ' ';
            key += symbols[i + 1];
            auto it = merges.find(key);
            if (it != merges.end() && (best_rank < 0 || it->second < best_rank)) {
                best_rank = it->second;
                best = i;
            }
        }
        if (best_rank < 0) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + (ptrdiff_t)best + 1);
    }
    return symbols;
}

// The casts through uint32_t stop a negative right id from sign-extending over the left half.
static inline uint64_t pair_key(int32_t left, int32_t right) {
    return ((uint64_t)(uint32_t)left << 32) | (uint32_t)right;
}

// The id form of bpe_merge: same choice of pair (lowest rank, leftmost),
// but only the two pairs next to a merge are looked up again.
static void encode_piece_fast(const BpeTokenizer * tok, const unsigned char * piece, size_t len, std::vector<int32_t> & ids) {
    const uint32_t NONE = UINT32_MAX;
    // Pieces of up to 64 bytes work on the stack; longer ones use the vectors. One slot per byte
    // is enough, because merging only shrinks the list.
    int32_t sym_buf[64];
    uint32_t rank_buf[64];
    int32_t merged_buf[64];
    std::vector<int32_t> sym_vec;
    std::vector<uint32_t> rank_vec;
    std::vector<int32_t> merged_vec;
    int32_t * sym = sym_buf;
    uint32_t * rank = rank_buf;
    int32_t * merged = merged_buf;
    if (len > 64) {
        sym_vec.resize(len);
        rank_vec.resize(len);
        merged_vec.resize(len);
        sym = sym_vec.data();
        rank = rank_vec.data();
        merged = merged_vec.data();
    }
    size_t n = len;
    for (size_t i = 0; i < n; i++) sym[i] = tok->byte_id[piece[i]];
    // Caches for the pair (i, i + 1) its rank and the id it merges into; merged[i] is meaningful
    // only while rank[i] is not NONE.
    auto look = [&](size_t i) {
        auto it = tok->pair_merge.find(pair_key(sym[i], sym[i + 1]));
        if (it == tok->pair_merge.end()) {
            rank[i] = NONE;
        } else {
            rank[i] = (uint32_t)(it->second >> 32);
            merged[i] = (int32_t)(uint32_t)it->second;
        }
    };
    for (size_t i = 0; i + 1 < n; i++) look(i);
    while (n >= 2) {
        size_t best = 0;
        uint32_t best_rank = NONE;
        for (size_t i = 0; i + 1 < n; i++) {
            if (rank[i] < best_rank) {
                best_rank = rank[i];
                best = i;
            }
        }
        if (best_rank == NONE) break;
        sym[best] = merged[best];
        // Closes the gap left by the right-hand symbol. The cached pairs move along with their
        // symbols, so only the two pairs that contain the merged symbol need a new lookup.
        for (size_t i = best + 1; i + 1 < n; i++) {
            sym[i] = sym[i + 1];
            rank[i] = rank[i + 1];
            merged[i] = merged[i + 1];
        }
        n--;
        if (best > 0) look(best - 1);
        if (best + 1 < n) look(best);
    }
    ids.insert(ids.end(), sym, sym + n);
}

void bpe_encode_piece(const BpeTokenizer * tok, const char * piece, size_t len, std::vector<int32_t> & ids) {
    if (len == 0) return;
    if (tok->fast) {
        encode_piece_fast(tok, (const unsigned char *)piece, len, ids);
        return;
    }
    std::vector<std::string> symbols;
    symbols.reserve(len);
    for (size_t i = 0; i < len; i++) symbols.push_back(tok->byte_to_unicode[(unsigned char)piece[i]]);
    symbols = bpe_merge(tok->merges, std::move(symbols));
    for (const std::string & s : symbols) {
        auto it = tok->vocab.find(s);
        if (it != tok->vocab.end()) {
            ids.push_back(it->second);
            continue;
        }
        // A symbol outside the vocabulary is tried again byte by byte; bytes that are no token
        // either add no id.
        fprintf(stderr, "[BPE] WARNING: unknown token '%s'\n", s.c_str());
        for (char b : s) {
            auto bt = tok->vocab.find(std::string(1, b));
            if (bt != tok->vocab.end()) ids.push_back(bt->second);
        }
    }
}

static void encode_chunk(const BpeTokenizer * tok, const char * text, size_t len, std::vector<int32_t> & ids) {
    if (len == 0) return;
    std::vector<BpeSpan> spans;
    bpe_pretokenize_spans(text, len, spans);
    for (const BpeSpan & s : spans) bpe_encode_piece(tok, text + s.start, s.len, ids);
}

// Unlike bpe_encode, this treats the end-of-text marker as ordinary text and adds no end id.
void bpe_encode_plain(const BpeTokenizer * tok, const std::string & text, std::vector<int32_t> & ids) {
    encode_chunk(tok, text.data(), text.size(), ids);
}

std::vector<int32_t> bpe_encode(const BpeTokenizer * tok, const std::string & text, bool add_eos) {
    std::vector<int32_t> ids;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(EOT_TEXT, pos, EOT_LEN);
        if (hit == std::string::npos) {
            encode_chunk(tok, text.data() + pos, text.size() - pos, ids);
            break;
        }
        // Text on either side of a marker is split separately, so pieces cannot span it. Two
        // adjacent markers leave an empty chunk, which adds nothing, and give two end ids.
        encode_chunk(tok, text.data() + pos, hit - pos, ids);
        ids.push_back(BPE_EOS_ID);
        pos = hit + EOT_LEN;
    }
    if (add_eos) ids.push_back(BPE_EOS_ID);
    return ids;
}

// Needs byte_to_unicode, vocab and merges to be filled, and must run again after any of them
// changes. The early returns leave fast false, which selects the string path; that path needs only
// those three tables.
void bpe_finish(BpeTokenizer * tok) {
    tok->n_vocab = (int32_t)tok->vocab.size();
    tok->eos_id = BPE_EOS_ID;
    tok->id_to_token.assign((size_t)tok->n_vocab, std::string());
    for (const auto & kv : tok->vocab)
        if (kv.second >= 0 && kv.second < tok->n_vocab) tok->id_to_token[(size_t)kv.second] = kv.first;

    tok->fast = false;
    tok->pair_merge.clear();
    for (int b = 0; b < 256; b++) {
        auto it = tok->vocab.find(tok->byte_to_unicode[b]);
        // The fast path starts from one id per byte, so every byte character must be a token.
        if (it == tok->vocab.end()) return;
        tok->byte_id[b] = it->second;
    }
    tok->pair_merge.reserve(tok->merges.size());
    std::string joined;
    for (const auto & kv : tok->merges) {
        const std::string & text = kv.first;
        // Tries each space as the border between the two sides, in case a token itself contains
        // one.
        for (size_t sp = text.find(' '); sp != std::string::npos; sp = text.find(' ', sp + 1)) {
            auto left = tok->vocab.find(text.substr(0, sp));
            auto right = tok->vocab.find(text.substr(sp + 1));
            // Such a pair cannot occur on the fast path, where every symbol is a vocabulary id.
            if (left == tok->vocab.end() || right == tok->vocab.end()) continue;
            joined = left->first + right->first;
            auto both = tok->vocab.find(joined);
            // A merge result outside the vocabulary needs the string path.
            if (both == tok->vocab.end()) {
                tok->pair_merge.clear();
                return;
            }
            tok->pair_merge[pair_key(left->second, right->second)] =
                ((uint64_t)(uint32_t)kv.second << 32) | (uint32_t)both->second;
        }
    }
    tok->fast = true;
}

// Returns false when the file cannot be opened or lacks either array; by then the byte table is
// filled, but the old vocabulary and merges are untouched.
bool bpe_load(BpeTokenizer * tok, const char * path) {
    bpe_build_byte_table(tok->byte_to_unicode);
    // The first field asks for metadata only, so no tensor data is loaded.
    gguf_init_params params = {true, nullptr};
    gguf_context * ctx = gguf_init_from_file(path, params);
    if (!ctx) {
        fprintf(stderr, "[BPE] Failed to open %s\n", path);
        return false;
    }
    // A wrong type counts as absent, after the loader's WARNING line.
    int64_t tokens_key = gf_find_arr(ctx, "tokenizer.ggml.tokens", GGUF_TYPE_STRING);
    int64_t merges_key = gf_find_arr(ctx, "tokenizer.ggml.merges", GGUF_TYPE_STRING);
    if (tokens_key < 0 || merges_key < 0) {
        fprintf(stderr, "[BPE] Tokenizer not found in %s\n", path);
        gguf_free(ctx);
        return false;
    }
    size_t n_tokens = gguf_get_arr_n(ctx, tokens_key);
    size_t n_merges = gguf_get_arr_n(ctx, merges_key);
    tok->vocab.clear();
    tok->merges.clear();
    tok->vocab.reserve(n_tokens);
    tok->merges.reserve(n_merges);
    for (size_t i = 0; i < n_tokens; i++) tok->vocab[gguf_get_arr_str(ctx, tokens_key, i)] = (int32_t)i;
    // The position in the array is the rank: earlier merges win. The strings are copied into the
    // maps, so the file context can be freed before bpe_finish runs.
    for (size_t i = 0; i < n_merges; i++) tok->merges[gguf_get_arr_str(ctx, merges_key, i)] = (int32_t)i;
    gguf_free(ctx);
    bpe_finish(tok);
    fprintf(stderr, "[BPE] Loaded from GGUF: %d vocab, %d merges\n", tok->n_vocab, (int)n_merges);
    return true;
}
