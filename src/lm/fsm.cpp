/*
 * Steers the sampling of a metadata block token by token: keys are forced, values come from prefix
 * trees or a forced text, and the caption stays free. The order is fsm_init, fsm_build, then any
 * forcing. While decoding, fsm_mask forbids logits according to the state and fsm_advance takes
 * the sampled id and moves the state on, so the two must alternate. fsm_mask also fills the queue
 * that fsm_advance empties, which is why each running sequence needs a machine of its own.
 */
#include "lm/fsm.h"

#include "lm/sampler.h"

#include <algorithm>
#include <cstdio>

// Ids from 151669 up to, but not including, 217204 are forbidden while the caption is written.
static const int32_t FSM_AUDIO_FIRST = 151669;
static const int32_t FSM_AUDIO_END = 217204;  // 151669 + 65535

// Ordered so that a key state's number halved is its index: FSM_DURATION_KEY is 4, and entry 2 is
// "duration:". TREE_KEY skips entry 1 because the caption has no tree.
static const char * const KEY_TEXTS[6] = {"bpm:", "caption:", "duration:", "keyscale:", "language:", "timesignature:"};
// Tree index -> key text index.
static const int TREE_KEY[5] = {0, 2, 3, 4, 5};

static const char * const LANGUAGES[] = {
    "ar", "az", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fr", "he", "hi", "hr",
    "ht", "hu", "id", "is", "it", "ja", "ko", "la", "lt", "ms", "ne", "nl", "no", "pa", "pl", "pt", "ro",
    "ru", "sa", "sk", "sr", "sv", "sw", "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "yue", "zh", "unknown",
};
static const char * const NOTES[] = {"A", "B", "C", "D", "E", "F", "G"};
static const char * const ACCIDENTALS[] = {"", "#", "b", "\xE2\x99\xAF", "\xE2\x99\xAD"};  // none # b U+266F U+266D
static const char * const MODES[] = {"major", "minor"};
static const char * const TIME_SIGNATURES[] = {"2", "3", "4", "6"};

// Tree index of a value state, -1 for any other state.
static int tree_index(int32_t state) {
    switch (state) {
    case FSM_BPM_VALUE: return 0;
    case FSM_DURATION_VALUE: return 1;
    case FSM_KEYSCALE_VALUE: return 2;
    case FSM_LANGUAGE_VALUE: return 3;
    case FSM_TIMESIG_VALUE: return 4;
    default: return -1;
    }
}

// Each key state is even and its value state follows it. FSM_THINK_END is even as well, so the
// upper bound keeps it out.
static bool is_key_state(int32_t state) { return state >= FSM_BPM_KEY && state <= FSM_TIMESIG_KEY && state % 2 == 0; }

void fsm_init(MetaFsm * fsm) {
    fsm->state = FSM_OFF;
    fsm->key_index = 0;
    fsm->prefix.clear();
    fsm->enabled = false;
    fsm->line_ended = false;
    fsm->skip_caption = false;
    for (auto & k : fsm->key_tokens) k.clear();
    for (auto & t : fsm->value_trees) t.clear();
    fsm->newline_id = -1;
    fsm->end_id = TOKEN_THINK_END;
    fsm->vocab_size = 0;
    fsm->tokenizer = nullptr;
    for (int16_t & b : fsm->byte_of_codepoint.byte_of_cp) b = -1;
    fsm->collecting_key = false;
    fsm->key_text.clear();
    fsm->forced_queue.clear();
    for (auto & v : fsm->forced_values) v.clear();
}

static std::vector<int32_t> encode(const BpeTokenizer * tok, const std::string & text) {
    std::vector<int32_t> ids;
    bpe_encode_plain(tok, text, ids);
    return ids;
}

// Encodes key and value together, since merges may cross their border, and drops the key's ids
// from the front: "bpm:120\n" with key "bpm:" leaves the ids of "120\n". When the key's ids are
// not a prefix of the whole, the value is encoded by itself.
std::vector<int32_t> fsm_value_tokens(const BpeTokenizer * tok, const std::string & full_text, const std::string & key) {
    std::vector<int32_t> full = encode(tok, full_text);
    std::vector<int32_t> key_ids = encode(tok, key);
    if (key_ids.size() <= full.size() && std::equal(key_ids.begin(), key_ids.end(), full.begin()))
        return std::vector<int32_t>(full.begin() + (ptrdiff_t)key_ids.size(), full.end());
    return encode(tok, full_text.size() > key.size() ? full_text.substr(key.size()) : std::string());
}

// {7, 8, 9} stores 7 under the empty prefix, 8 under {7} and 9 under {7, 8}. The full sequence
// gets no entry, and values that begin alike share entries.
void fsm_tree_insert(FsmTree & tree, const std::vector<int32_t> & ids) {
    std::vector<int32_t> prefix;
    for (int32_t id : ids) {
        std::vector<int32_t> & next = tree[prefix];
        if (std::find(next.begin(), next.end(), id) == next.end()) next.push_back(id);
        prefix.push_back(id);
    }
}

void fsm_tree_add_values(MetaFsm * fsm, const BpeTokenizer * tok, FsmTree & tree, const std::string & key,
                         const std::vector<std::string> & values) {
    (void)fsm;
    for (const std::string & v : values) fsm_tree_insert(tree, fsm_value_tokens(tok, key + v + "\n", key));
}

// Adds to what the trees already hold, so it expects a machine fresh from fsm_init. The tokenizer
// is kept by pointer and must outlive the machine.
void fsm_build(MetaFsm * fsm, const BpeTokenizer * tok, int32_t vocab_size) {
    fsm->vocab_size = vocab_size;
    fsm->tokenizer = tok;
    lm_byte_table_build(tok, &fsm->byte_of_codepoint);
    std::vector<int32_t> nl = encode(tok, "\n");
    fsm->newline_id = nl.empty() ? -1 : nl[0];
    for (int k = 0; k < 6; k++) fsm->key_tokens[k] = encode(tok, KEY_TEXTS[k]);

    std::vector<std::string> values[5];
    // Bpm runs from 30 to 300, duration from 10 to 600 and keyscale over 7 * 5 * 2 = 70 names such
    // as "F# minor".
    for (int v = 30; v <= 300; v++) values[0].push_back(std::to_string(v));
    for (int v = 10; v <= 600; v++) values[1].push_back(std::to_string(v));
    for (const char * note : NOTES)
        for (const char * acc : ACCIDENTALS)
            for (const char * mode : MODES) values[2].push_back(std::string(note) + acc + " " + mode);
    values[3].assign(std::begin(LANGUAGES), std::end(LANGUAGES));
    values[4].assign(std::begin(TIME_SIGNATURES), std::end(TIME_SIGNATURES));
    for (int t = 0; t < 5; t++) fsm_tree_add_values(fsm, tok, fsm->value_trees[t], KEY_TEXTS[TREE_KEY[t]], values[t]);

    fprintf(stderr, "[FSM] Prefix trees: bpm=%zu, dur=%zu, key=%zu, lang=%zu, tsig=%zu nodes\n",
            fsm->value_trees[0].size(), fsm->value_trees[1].size(), fsm->value_trees[2].size(),
            fsm->value_trees[3].size(), fsm->value_trees[4].size());
    fsm->enabled = true;
    fsm->state = FSM_BPM_KEY;
    fsm->key_index = 0;
    fsm->prefix.clear();
}

const std::vector<int32_t> * fsm_key_tokens(const MetaFsm * fsm) {
    return is_key_state(fsm->state) ? &fsm->key_tokens[fsm->state / 2] : nullptr;
}

FsmTree * fsm_value_tree(MetaFsm * fsm) {
    int t = tree_index(fsm->state);
    return t < 0 ? nullptr : &fsm->value_trees[t];
}

MetaFsmState fsm_next_field(const MetaFsm * fsm) {
    switch (fsm->state) {
    case FSM_BPM_KEY:
    case FSM_BPM_VALUE: return fsm->skip_caption ? FSM_DURATION_KEY : FSM_CAPTION_KEY;
    case FSM_CAPTION_KEY:
    case FSM_CAPTION_TEXT: return FSM_DURATION_KEY;
    case FSM_DURATION_KEY:
    case FSM_DURATION_VALUE: return FSM_KEYSCALE_KEY;
    case FSM_KEYSCALE_KEY:
    case FSM_KEYSCALE_VALUE: return FSM_LANGUAGE_KEY;
    case FSM_LANGUAGE_KEY:
    case FSM_LANGUAGE_VALUE: return FSM_TIMESIG_KEY;
    case FSM_TIMESIG_KEY:
    case FSM_TIMESIG_VALUE: return FSM_THINK_END;
    default: return FSM_DONE;
    }
}

std::string fsm_token_text(const MetaFsm * fsm, int32_t id) {
    std::string out;
    if (fsm->tokenizer && id >= 0 && (size_t)id < fsm->tokenizer->id_to_token.size())
        lm_token_bytes(fsm->byte_of_codepoint, fsm->tokenizer->id_to_token[(size_t)id], out);
    return out;
}

// Knows only the keys that come after the caption; for others FSM_OFF tells resolve_key that
// nothing matched.
MetaFsmState fsm_state_for_key(const MetaFsm * fsm, const std::string & name) {
    (void)fsm;
    if (name == "duration") return FSM_DURATION_VALUE;
    if (name == "keyscale") return FSM_KEYSCALE_VALUE;
    if (name == "language") return FSM_LANGUAGE_VALUE;
    if (name == "timesignature") return FSM_TIMESIG_VALUE;
    return FSM_OFF;
}

// Stores the text, from which fsm_mask queues tokens, and cuts the tree down to that one path. The
// value need not be one that fsm_build listed: a bpm of 20 can be forced.
void fsm_force(MetaFsm * fsm, const BpeTokenizer * tok, int32_t value_state, const std::string & text) {
    int t = tree_index(value_state);
    if (t < 0) return;
    fsm->forced_values[t] = text;
    fsm->value_trees[t].clear();
    const char * key = KEY_TEXTS[TREE_KEY[t]];
    fsm_tree_insert(fsm->value_trees[t], fsm_value_tokens(tok, key + text + "\n", key));
}

// Does not enable anything: a machine that was never built stays inert.
void fsm_reset(MetaFsm * fsm) {
    fsm->state = FSM_BPM_KEY;
    fsm->key_index = 0;
    fsm->line_ended = false;
    fsm->collecting_key = false;
    fsm->key_text.clear();
    fsm->prefix.clear();
    fsm->forced_queue.clear();
}

// Fields left unset stay open for the model to choose. A duration of 123.9 is forced as "123".
void fsm_force_item(MetaFsm * fsm, const BpeTokenizer * tok, const LmItem & item) {
    if (item.bpm > 0) fsm_force(fsm, tok, FSM_BPM_VALUE, std::to_string(item.bpm));
    if (lm_duration_known(item.duration)) fsm_force(fsm, tok, FSM_DURATION_VALUE, lm_int_part_text(item.duration));
    if (!item.keyscale.empty()) fsm_force(fsm, tok, FSM_KEYSCALE_VALUE, item.keyscale);
    if (!item.language.empty() && item.language != "unknown") fsm_force(fsm, tok, FSM_LANGUAGE_VALUE, item.language);
    if (!item.timesignature.empty()) fsm_force(fsm, tok, FSM_TIMESIG_VALUE, item.timesignature);
}

// Keeps the wanted id's own logit rather than setting a new one. An id outside the vocabulary
// leaves every entry forbidden.
static void allow_only(const MetaFsm * fsm, float * logits, int32_t id) {
    if (fsm->vocab_size <= 0) return;
    bool inside = id >= 0 && id < fsm->vocab_size;
    float keep = inside ? logits[id] : 0.0f;
    std::fill(logits, logits + fsm->vocab_size, LM_FORBIDDEN);
    if (inside) logits[id] = keep;
}

void fsm_mask(MetaFsm * fsm, float * logits) {
    if (!fsm->enabled || fsm->state == FSM_DONE || fsm->state == FSM_OFF) return;
    // A queue in progress comes before everything else, since the state does not change until it
    // is used up.
    if (!fsm->forced_queue.empty()) {
        allow_only(fsm, logits, fsm->forced_queue[0]);
        return;
    }
    if (const std::vector<int32_t> * key = fsm_key_tokens(fsm)) {
        if ((size_t)fsm->key_index < key->size()) {
            allow_only(fsm, logits, (*key)[(size_t)fsm->key_index]);
            return;
        }
    }
    int t = tree_index(fsm->state);
    // The first mask in a forced field fills the queue; from then on the branch above serves it,
    // and fsm_advance leaves the field with the last entry.
    if (t >= 0 && !fsm->forced_values[t].empty() && fsm->tokenizer) {
        const char * key = KEY_TEXTS[TREE_KEY[t]];
        fsm->forced_queue = fsm_value_tokens(fsm->tokenizer, key + fsm->forced_values[t] + "\n", key);
        if (!fsm->forced_queue.empty()) {
            allow_only(fsm, logits, fsm->forced_queue[0]);
            return;
        }
    }
    if (fsm->state == FSM_CAPTION_TEXT) {
        int32_t end = std::min(FSM_AUDIO_END, fsm->vocab_size);
        for (int32_t id = FSM_AUDIO_FIRST; id < end; id++) logits[id] = LM_FORBIDDEN;
        return;
    }
    if (fsm->state == FSM_THINK_END) {
        allow_only(fsm, logits, fsm->end_id);
        return;
    }
    if (t >= 0) {
        // prefix holds the value's ids so far. Where the tree has no entry for it, only the
        // newline remains, which closes the field.
        auto it = fsm->value_trees[t].find(fsm->prefix);
        if (it != fsm->value_trees[t].end() && !it->second.empty()) {
            if (fsm->vocab_size <= 0) return;
            const std::vector<int32_t> & allowed = it->second;
            // The permitted logits are set aside, the row is wiped and they are put back. Up to 64
            // need no heap allocation.
            float saved[64];
            std::vector<float> saved_vec;
            float * keep = saved;
            if (allowed.size() > 64) {
                saved_vec.resize(allowed.size());
                keep = saved_vec.data();
            }
            for (size_t i = 0; i < allowed.size(); i++)
                keep[i] = allowed[i] >= 0 && allowed[i] < fsm->vocab_size ? logits[allowed[i]] : 0.0f;
            std::fill(logits, logits + fsm->vocab_size, LM_FORBIDDEN);
            for (size_t i = 0; i < allowed.size(); i++)
                if (allowed[i] >= 0 && allowed[i] < fsm->vocab_size) logits[allowed[i]] = keep[i];
        } else if (fsm->newline_id >= 0) {
            allow_only(fsm, logits, fsm->newline_id);
        }
    }
}

// key_index and prefix describe progress inside one state, so a change to a key or value state
// must clear them.
static void enter_state(MetaFsm * fsm, MetaFsmState state) {
    fsm->state = state;
    fsm->key_index = 0;
    fsm->prefix.clear();
}

// Takes the name before the first colon, without trailing blanks, and goes straight to the value
// state, because the model has already written the key itself.
static void resolve_key(MetaFsm * fsm) {
    std::string name = fsm->key_text.substr(0, fsm->key_text.find(':'));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    MetaFsmState s = fsm_state_for_key(fsm, name);
    if (s == FSM_OFF) return;
    enter_state(fsm, s);
    fsm->collecting_key = false;
    fsm->key_text.clear();
}

void fsm_advance(MetaFsm * fsm, int32_t id) {
    if (!fsm->enabled || fsm->state == FSM_DONE || fsm->state == FSM_OFF) return;
    if (!fsm->forced_queue.empty()) {
        fsm->forced_queue.erase(fsm->forced_queue.begin());
        if (fsm->forced_queue.empty()) enter_state(fsm, fsm_next_field(fsm));
        return;
    }
    // After a caption newline the state stays FSM_CAPTION_TEXT, so the model writes the next key
    // freely while its text is collected here until a colon appears.
    if (fsm->line_ended) {
        fsm->line_ended = false;
        std::string text = fsm_token_text(fsm, id);
        // A line that starts with a blank continues the caption.
        if (!text.empty() && text[0] != ' ' && text[0] != '\t') {
            fsm->collecting_key = true;
            fsm->key_text = text;
            if (text.find(':') != std::string::npos) resolve_key(fsm);
        }
        return;
    }
    if (fsm->collecting_key) {
        std::string text = fsm_token_text(fsm, id);
        fsm->key_text += text;
        if (text.find(':') != std::string::npos || fsm->key_text.find(':') != std::string::npos) resolve_key(fsm);
        return;
    }
    if (const std::vector<int32_t> * key = fsm_key_tokens(fsm)) {
        if ((size_t)fsm->key_index < key->size()) {
            fsm->key_index++;
            // Depends on each value state being numbered one above its key.
            if ((size_t)fsm->key_index == key->size()) enter_state(fsm, (MetaFsmState)(fsm->state + 1));
            return;
        }
    }
    if (tree_index(fsm->state) >= 0) {
        // The newline ends a value; other ids extend prefix for the next lookup.
        if (id == fsm->newline_id) enter_state(fsm, fsm_next_field(fsm));
        else fsm->prefix.push_back(id);
        return;
    }
    if (fsm->state == FSM_CAPTION_TEXT) {
        if (id == fsm->newline_id) fsm->line_ended = true;
    } else if (fsm->state == FSM_THINK_END) {
        fsm->state = FSM_DONE;
    }
}
