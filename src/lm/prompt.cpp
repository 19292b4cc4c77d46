/*
 * Builds the token prompts for each task and turns generated ids back into text. The builders
 * share one chat frame: a system turn, a user turn and an opened assistant turn for the model to
 * continue. Control tokens are pushed as ids while the text between them is encoded segment by
 * segment, so splitting or joining segments can change the resulting ids. The reverse path maps
 * token text to raw bytes through a table and repairs the result as UTF-8.
 */
#include "lm/prompt.h"

#include <cstring>

// These strings become prompt tokens word for word, so any edit changes what the model receives.
const char * const LM_INSTRUCTION_GENERATE = "Generate audio semantic tokens based on the given conditions:";
const char * const LM_INSTRUCTION_EXPAND = "Expand the user's input into a more detailed and specific musical description:";
const char * const LM_INSTRUCTION_FORMAT = "Format the user's input into a more detailed and specific musical description:";
const char * const LM_INSTRUCTION_UNDERSTAND = "Understand the given musical conditions and describe the audio semantics accordingly:";

// Adds to the end of ids and keeps what is there. Control tokens do not pass through here; callers
// push their ids.
void lm_prompt_append(const BpeTokenizer * tok, std::vector<int32_t> & ids, const std::string & text) {
    bpe_encode_plain(tok, text, ids);
}

// Steps up to the user turn's opening id; the merges never cross segments.
static std::vector<int32_t> frame_open(const BpeTokenizer * tok, const std::string & system_segment) {
    std::vector<int32_t> ids;
    ids.push_back(TOKEN_MSG_START);
    lm_prompt_append(tok, ids, system_segment);
    ids.push_back(TOKEN_MSG_END);
    lm_prompt_append(tok, ids, "\n");
    // The turn is opened without its role, so the next segment a caller appends has to begin with
    // "user\n".
    ids.push_back(TOKEN_MSG_START);
    return ids;
}

// Ends the user turn and leaves the assistant turn open, so the next token predicted is the start
// of the answer.
static void frame_close(const BpeTokenizer * tok, std::vector<int32_t> & ids) {
    ids.push_back(TOKEN_MSG_END);
    lm_prompt_append(tok, ids, "\n");
    ids.push_back(TOKEN_MSG_START);
    lm_prompt_append(tok, ids, "assistant\n");
}

static std::string instruction_segment(const char * instruction) {
    return std::string("system\n# Instruction\n") + instruction + "\n\n";
}

static std::vector<int32_t> build_with_user(const BpeTokenizer * tok, const char * instruction, const std::string & user_segment) {
    std::vector<int32_t> ids = frame_open(tok, instruction_segment(instruction));
    lm_prompt_append(tok, ids, user_segment);
    frame_close(tok, ids);
    return ids;
}

static std::string caption_lyric_user(const std::string & caption, const std::string & lyrics) {
    return "user\n# Caption\n" + caption + "\n\n# Lyric\n" + lyrics + "\n";
}

std::vector<int32_t> prompt_build_chat(const BpeTokenizer * tok, const std::string & system_text, const std::string & user_text) {
    std::vector<int32_t> ids = frame_open(tok, "system\n" + system_text + "\n");
    lm_prompt_append(tok, ids, "user\n" + user_text + "\n");
    frame_close(tok, ids);
    return ids;
}

std::vector<int32_t> prompt_build_expand(const BpeTokenizer * tok, const LmItem & item) {
    std::string user = item.caption;
    // Only this exact text adds the marker. Other lyrics are not passed on; the model sees the
    // caption alone.
    if (item.lyrics == "[Instrumental]") user += "\n\ninstrumental: true";
    // The newline here plus the one prompt_build_chat adds give the same blank line that
    // instruction_segment writes.
    return prompt_build_chat(tok, std::string("# Instruction\n") + LM_INSTRUCTION_EXPAND + "\n", user);
}

std::vector<int32_t> prompt_build_format(const BpeTokenizer * tok, const LmItem & item) {
    return prompt_build_chat(tok, std::string("# Instruction\n") + LM_INSTRUCTION_FORMAT + "\n",
                             "# Caption\n" + item.caption + "\n\n# Lyric\n" + item.lyrics);
}

std::vector<int32_t> prompt_build_phase1(const BpeTokenizer * tok, const LmItem & item) {
    return build_with_user(tok, LM_INSTRUCTION_GENERATE, caption_lyric_user(item.caption, item.lyrics));
}

// Lyrics stay in both forms, so guidance in phase 1 works on the caption: a negative text takes
// its place, and without one the whole caption section is dropped.
std::vector<int32_t> prompt_build_phase1_uncond(const BpeTokenizer * tok, const LmItem & item, const char * negative) {
    if (negative && negative[0]) return build_with_user(tok, LM_INSTRUCTION_GENERATE, caption_lyric_user(negative, item.lyrics));
    return build_with_user(tok, LM_INSTRUCTION_GENERATE, "user\n# Lyric\n" + item.lyrics + "\n");
}

// Continues the phase-1 prompt with the finished plan as if the model had just written it, so the
// next token to draw is the first audio code.
std::vector<int32_t> prompt_build_phase2(const BpeTokenizer * tok, const LmItem & item, const std::string & cot_text) {
    std::vector<int32_t> ids = prompt_build_phase1(tok, item);
    ids.push_back(TOKEN_THINK);
    lm_prompt_append(tok, ids, "\n" + cot_text);
    ids.push_back(TOKEN_THINK_END);
    lm_prompt_append(tok, ids, "\n\n");
    return ids;
}

// Carries neither caption nor lyrics, just the negative text, and an empty think block. It closes
// with the same tokens as the conditional prompt, so both stand at the same point when the codes
// begin.
std::vector<int32_t> prompt_build_phase2_uncond(const BpeTokenizer * tok, const char * negative) {
    std::vector<int32_t> ids = build_with_user(tok, LM_INSTRUCTION_GENERATE, std::string("user\n") + (negative ? negative : ""));
    ids.push_back(TOKEN_THINK);
    lm_prompt_append(tok, ids, "\n\n");
    ids.push_back(TOKEN_THINK_END);
    lm_prompt_append(tok, ids, "\n\n");
    return ids;
}

std::vector<int32_t> prompt_build_understand(const BpeTokenizer * tok, const int32_t * codes, size_t count) {
    std::vector<int32_t> ids = frame_open(tok, instruction_segment(LM_INSTRUCTION_UNDERSTAND));
    lm_prompt_append(tok, ids, "user\n");
    // Codes go in as token ids, not as text: code 5 becomes AUDIO_TOKEN_BASE + 5.
    for (size_t i = 0; i < count; i++) ids.push_back(AUDIO_TOKEN_BASE + codes[i]);
    lm_prompt_append(tok, ids, "\n");
    frame_close(tok, ids);
    return ids;
}

// Inverts the tokenizer's byte alphabet, in which each byte is shown as a printable character. The
// space, byte 32, appears as code point 288, so entry 288 holds 32. Entries that stand for no byte
// stay -1, which the 16-bit type keeps apart from byte 255.
void lm_byte_table_build(const BpeTokenizer * tok, LmByteTable * table) {
    for (int16_t & b : table->byte_of_cp) b = -1;
    for (int b = 0; b < 256; b++) {
        const std::string & ch = tok->byte_to_unicode[b];
        if (ch.empty()) continue;
        uint32_t cp;
        utf8_next_codepoint(ch.data(), ch.size(), &cp);
        if (cp < 512) table->byte_of_cp[cp] = (int16_t)b;
    }
}

void lm_token_bytes(const LmByteTable & table, const std::string & token_text, std::string & out) {
    // Stops at the first NUL, if the text holds one, and otherwise at its full size.
    size_t len = strnlen(token_text.data(), token_text.size());
    for (size_t pos = 0; pos < len;) {
        uint32_t cp;
        pos += (size_t)utf8_next_codepoint(token_text.data() + pos, len - pos, &cp);
        // Raw bytes are appended because a token may end in the middle of a character that the
        // next one completes. Code points outside the alphabet are dropped.
        if (cp < 512 && table.byte_of_cp[cp] >= 0) out += (char)table.byte_of_cp[cp];
    }
}

std::string lm_ids_to_text(const BpeTokenizer * tok, const std::vector<int32_t> & ids) {
    // Every tokenizer shares the byte alphabet, so the first one serves all
    // callers; a function-local static is built once even under threads.
    static const LmByteTable table = [tok] {
        LmByteTable t;
        lm_byte_table_build(tok, &t);
        return t;
    }();
    std::string out;
    for (int32_t id : ids) {
        // The think markers are written out, so the end of the metadata block stays visible in the
        // text. Message markers and ids above TOKEN_THINK_END leave no trace.
        if (id == TOKEN_THINK) out += "<think>";
        else if (id == TOKEN_THINK_END) out += "</think>";
        else if (id < 0 || id == TOKEN_MSG_START || id == TOKEN_MSG_END || id > TOKEN_THINK_END) continue;
        else if ((size_t)id < tok->id_to_token.size()) lm_token_bytes(table, tok->id_to_token[(size_t)id], out);
    }
    // Byte-level tokens need not end on a character: a model's text is kept
    // as valid UTF-8, so that its request can be written.
    json_text_repair(&out);
    return out;
}

// Codes 5 and 17 give "5,17". No codes give an empty string, which lm_generate does not copy into
// the result.
std::string lm_codes_to_string(const std::vector<int32_t> & codes) {
    std::string out;
    for (size_t i = 0; i < codes.size(); i++) {
        if (i) out += ',';
        out += std::to_string(codes[i]);
    }
    return out;
}
