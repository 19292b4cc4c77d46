/*
 * Moves a Request between its struct form and JSON, driven by one table, k_fields, that ties each
 * key to a member and a conversion kind. Reading goes from parse_text through
 * request_from_json_object to read_field for each key found; writing goes through
 * request_to_json_doc, which walks the same table in order and can leave out defaults. Beside
 * these stand helpers that callers run on their own: byte limits on texts, UTF-8 repair and the
 * drawing of seeds. Apart from the random device and its mutex, the shared data is constant.
 */
#include "request.h"

#include "yyjson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// The kind selects the conversion, not just the member type. K_TEXT_KEEP_EMPTY ignores an empty
// string, so the field keeps the value it had. K_I32 saturates, whereas K_INT_BITS keeps the low
// 32 bits of an integer.
enum FieldKind { K_TEXT, K_TEXT_KEEP_EMPTY, K_I32, K_I64, K_F32, K_INT_BITS, K_BOOL };

// One row of the table. Only the member pointer that matches kind is set and the others are null;
// the switches on kind dereference it without a check, so rows should be made with the helpers
// below.
struct FieldDesc {
    const char * key;
    FieldKind    kind;
    bool         always_sparse;  // written even when it holds its default
    std::string Request::*text;
    int32_t Request::*i32;
    int64_t Request::*i64;
    float Request::*f32;
    bool Request::*b;
};

constexpr FieldDesc T(const char * k, std::string Request::*m, bool always = false, FieldKind kind = K_TEXT) {
    return { k, kind, always, m, nullptr, nullptr, nullptr, nullptr };
}
constexpr FieldDesc I(const char * k, int32_t Request::*m, FieldKind kind = K_I32) {
    return { k, kind, false, nullptr, m, nullptr, nullptr, nullptr };
}
constexpr FieldDesc L(const char * k, int64_t Request::*m, bool always = false) {
    return { k, K_I64, always, nullptr, nullptr, m, nullptr, nullptr };
}
constexpr FieldDesc F(const char * k, float Request::*m) {
    return { k, K_F32, false, nullptr, nullptr, nullptr, m, nullptr };
}
constexpr FieldDesc B(const char * k, bool Request::*m) {
    return { k, K_BOOL, false, nullptr, nullptr, nullptr, nullptr, m };
}

// In write order.
const FieldDesc k_fields[] = {
    T("caption", &Request::caption, true),
    L("seed", &Request::seed, true),
    T("lyrics", &Request::lyrics),
    T("audio_codes", &Request::audio_codes),
    I("bpm", &Request::bpm),
    F("duration", &Request::duration),
    T("keyscale", &Request::keyscale),
    T("timesignature", &Request::timesignature),
    T("vocal_language", &Request::vocal_language),
    I("lm_batch_size", &Request::lm_batch_size),
    F("lm_temperature", &Request::lm_temperature),
    F("lm_cfg_scale", &Request::lm_cfg_scale),
    F("lm_top_p", &Request::lm_top_p),
    I("lm_top_k", &Request::lm_top_k),
    T("lm_negative_prompt", &Request::lm_negative_prompt),
    L("lm_seed", &Request::lm_seed),
    B("use_cot_caption", &Request::use_cot_caption),
    I("inference_steps", &Request::inference_steps),
    F("guidance_scale", &Request::guidance_scale),
    F("shift", &Request::shift),
    F("dcw_scaler", &Request::dcw_scaler),
    F("dcw_high_scaler", &Request::dcw_high_scaler),
    T("dcw_mode", &Request::dcw_mode),
    T("solver", &Request::solver, true, K_TEXT_KEEP_EMPTY),
    I("stork_substeps", &Request::stork_substeps, K_INT_BITS),
    T("lm_mode", &Request::lm_mode, true, K_TEXT_KEEP_EMPTY),
    T("output_format", &Request::output_format, true, K_TEXT_KEEP_EMPTY),
    I("synth_batch_size", &Request::synth_batch_size),
    F("audio_cover_strength", &Request::audio_cover_strength),
    F("cover_noise_strength", &Request::cover_noise_strength),
    F("repainting_start", &Request::repainting_start),
    F("repainting_end", &Request::repainting_end),
    F("latent_shift", &Request::latent_shift),
    F("latent_rescale", &Request::latent_rescale),
    T("custom_timesteps", &Request::custom_timesteps),
    T("task_type", &Request::task_type, true, K_TEXT_KEEP_EMPTY),
    T("track", &Request::track),
    I("peak_clip", &Request::peak_clip),
    I("mp3_bitrate", &Request::mp3_bitrate),
    T("synth_model", &Request::synth_model),
    T("lm_model", &Request::lm_model),
    T("adapter", &Request::adapter),
    F("adapter_scale", &Request::adapter_scale),
    T("vae", &Request::vae),
};
// This counts table rows, not struct members. A new Request field needs its own row and a higher
// number here, or it is neither read nor written.
static_assert(sizeof(k_fields) / sizeof(k_fields[0]) == 44, "one entry per request field");

// Takes its values from the initialisers in Request, so changing a default there also changes what
// a sparse write leaves out.
const Request k_defaults;

// Truncation toward zero, saturating at the type's limits, so that 1e12 or
// 1e19 cannot reach an undefined conversion.
int64_t saturate_i64(double d) {
    // The bound is 2^63, because INT64_MAX itself has no exact double. 1e19 gives INT64_MAX, and
    // -1.9 gives -1.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t) d;
}

int32_t saturate_i32(double d) {
    // Both 32-bit limits are exact as doubles. 3e9 gives 2147483647, and 2.9 gives 2.
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return (int32_t) d;
}

double number_as_double(yyjson_val * v) {
    if (yyjson_is_uint(v)) return (double) yyjson_get_uint(v);
    if (yyjson_is_sint(v)) return (double) yyjson_get_sint(v);
    return yyjson_get_real(v);
}

// False when the value does not fit the field; the field then holds what
// the conversion gave, as before (infinity), for a caller that reads on.
bool read_field(const FieldDesc & f, yyjson_val * v, Request & r, std::string * error) {
    // A value of the wrong JSON type is no error: the field keeps what it held and the result is
    // true. Only K_F32 can return false.
    switch (f.kind) {
        case K_TEXT:
        case K_TEXT_KEEP_EMPTY:
            if (!yyjson_is_str(v)) return true;
            if (f.kind == K_TEXT_KEEP_EMPTY && yyjson_get_len(v) == 0) return true;
            (r.*f.text).assign(yyjson_get_str(v), yyjson_get_len(v));
            return true;
        case K_I32:
            if (yyjson_is_num(v)) r.*f.i32 = saturate_i32(number_as_double(v));
            return true;
        case K_I64:
            if (yyjson_is_num(v)) r.*f.i64 = saturate_i64(number_as_double(v));
            return true;
        case K_F32: {
            if (!yyjson_is_num(v)) return true;
            const double d = number_as_double(v);
            // A double can be finite and still overflow here: 1e39 becomes infinity and is
            // reported, while 1e-50 becomes 0 and passes.
            r.*f.f32 = (float) d;
            // Infinity is no setting, and no request holding it can be written.
            if (!std::isinf(r.*f.f32)) return true;
            char line[96];
            snprintf(line, sizeof line, "%s %g is beyond the single-precision range", f.key, d);
            if (error) *error = line;
            return false;
        }
        case K_INT_BITS:
            // The casts wrap modulo 2^32: 4294967306 is stored as 10, and 4294967295 as -1. A real
            // such as 10.0 matches neither branch and leaves the field alone.
            if (yyjson_is_uint(v)) r.*f.i32 = (int32_t) (uint32_t) yyjson_get_uint(v);
            else if (yyjson_is_sint(v)) r.*f.i32 = (int32_t) (uint32_t) (uint64_t) yyjson_get_sint(v);
            return true;
        case K_BOOL:
            if (yyjson_is_bool(v)) {
                r.*f.b = yyjson_get_bool(v);
            } else if (yyjson_is_str(v)) {
                // Any other string, "yes" for example, stores false. A JSON number is neither a
                // bool nor a string, so 1 without quotes changes nothing.
                r.*f.b = yyjson_equals_str(v, "true") || yyjson_equals_str(v, "1");
            }
            return true;
    }
    return true;
}

bool is_default(const FieldDesc & f, const Request & r) {
    switch (f.kind) {
        case K_TEXT:
        case K_TEXT_KEEP_EMPTY: return r.*f.text == k_defaults.*f.text;
        case K_I32:
        case K_INT_BITS: return r.*f.i32 == k_defaults.*f.i32;
        case K_I64: return r.*f.i64 == k_defaults.*f.i64;
        // NaN differs from every default, so a sparse write does not skip it; it reaches
        // request_format_float, which refuses it.
        case K_F32: return !(r.*f.f32 != k_defaults.*f.f32);
        case K_BOOL: return r.*f.b == k_defaults.*f.b;
    }
    return false;
}

yyjson_doc * parse_text(const char * text) {
    if (!text) return nullptr;
    // yyjson reads without modifying the input when no in-situ flag is given.
    return yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, nullptr, nullptr);
}

// Overrides even a language the request set itself. The match is exact, so other case or
// surrounding spaces leave the language as it is.
void apply_instrumental_rule(Request & r) {
    if (r.lyrics == "[Instrumental]" && r.vocal_language != "unknown") r.vocal_language = "unknown";
}

}  // namespace

void request_defaults(Request & r) { r = Request(); }

std::string request_check_lengths(const Request & r) {
    static const struct {
        const char * name;
        std::string Request::*field;
        size_t max_bytes;
    } k_bounds[] = {
        { "caption", &Request::caption, REQUEST_TEXT_MAX_BYTES },
        { "lyrics", &Request::lyrics, REQUEST_TEXT_MAX_BYTES },
        { "lm_negative_prompt", &Request::lm_negative_prompt, REQUEST_TEXT_MAX_BYTES },
        { "keyscale", &Request::keyscale, REQUEST_META_MAX_BYTES },
        { "timesignature", &Request::timesignature, REQUEST_META_MAX_BYTES },
        { "vocal_language", &Request::vocal_language, REQUEST_META_MAX_BYTES },
    };
    // Sizes are in bytes, not characters, and a text exactly at its limit passes: a caption of
    // 32768 bytes is accepted, one of 32769 is named. The order of the table decides which field
    // is reported when several are too long.
    for (const auto & b : k_bounds) {
        const size_t n = (r.*b.field).size();
        if (n > b.max_bytes) {
            char line[160];
            snprintf(line, sizeof line, "%s is %zu bytes long, the limit is %zu bytes", b.name, n, b.max_bytes);
            return line;
        }
    }
    return std::string();
}

static bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at s[i], 0 when it is ill-formed
// (overlong forms, surrogates and values past U+10FFFF included).
static size_t utf8_sequence(const unsigned char * s, size_t len, size_t i) {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t n = 0;
    // Only the second byte has a range that depends on the lead byte. E0 80 is overlong because 80
    // is below A0, ED A0 would begin a surrogate, and F4 90 would pass U+10FFFF. The leads C0, C1
    // and F5 to FF match no branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return 0;
    // The length test comes first, so a sequence cut off by the end of the text is rejected before
    // its second byte is read.
    if (i + n > len || s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (size_t k = 2; k < n; k++) {
        if (!utf8_continuation(s[i + k])) return 0;
    }
    return n;
}

void json_text_repair(std::string * text) {
    const unsigned char * s = (const unsigned char *) text->data();
    const size_t len = text->size();
    size_t i = 0;
    while (i < len && utf8_sequence(s, len, i) != 0) i += utf8_sequence(s, len, i);
    // Well-formed text, the empty one included, returns here without a copy.
    if (i == len) return;
    // s points into text, so the result is built in a separate string and swapped in only after
    // the last read.
    std::string out(text->data(), i);
    while (i < len) {
        const size_t n = utf8_sequence(s, len, i);
        if (n > 0) {
            out.append(text->data() + i, n);
            i += n;
            continue;
        }
        // The bytes 61 E2 82 7A become "a", U+FFFD, "z": E2 lacks its third byte, and 82 is
        // skipped with it. Skipped continuation bytes cannot start a character, so no well-formed
        // one is lost.
        out.append("\xEF\xBF\xBD");
        // one replacement per stray lead byte and the continuations after it
        i++;
        while (i < len && utf8_continuation(s[i])) i++;
    }
    text->swap(out);
}

bool request_from_json_object(const yyjson_val * obj, Request & r, std::string * error) {
    yyjson_val * o = const_cast<yyjson_val *>(obj);
    bool ok = true;
    if (yyjson_is_obj(o)) {
        // Walking the table rather than the object means unknown keys are ignored and fields are
        // read in table order, whatever the order in the text. A failure does not stop the loop,
        // so the remaining fields are still filled.
        for (const FieldDesc & f : k_fields) {
            // yyjson_obj_get answers the first of duplicated keys.
            yyjson_val * v = yyjson_obj_get(o, f.key);
            // The first field that does not fit is the one named.
            if (v && !read_field(f, v, r, ok ? error : nullptr)) ok = false;
        }
    }
    apply_instrumental_rule(r);
    return ok;
}

bool request_parse(Request & r, const char * text, std::string * error) {
    request_defaults(r);
    yyjson_doc * doc = parse_text(text);
    if (!doc) return false;
    yyjson_val * root = yyjson_doc_get_root(doc);
    // *error stays untouched when the text is not JSON or its root is not an object; r then holds
    // the defaults.
    bool ok = yyjson_is_obj(root);
    if (ok) ok = request_from_json_object(root, r, error);
    yyjson_doc_free(doc);
    return ok;
}

bool request_parse_list(const char * text, std::vector<Request> & out, std::string * error) {
    yyjson_doc * doc = parse_text(text);
    if (!doc) return false;
    yyjson_val * root = yyjson_doc_get_root(doc);
    // out may already hold requests, so success is judged by growth. An empty array adds nothing
    // and returns false.
    size_t n_before = out.size();
    bool ok = true;
    if (yyjson_is_obj(root)) {
        out.emplace_back();
        ok = request_from_json_object(root, out.back(), error);
    } else if (yyjson_is_arr(root)) {
        size_t idx, max;
        yyjson_val * el;
        yyjson_arr_foreach(root, idx, max, el) {
            if (!yyjson_is_obj(el)) {
                ok = false;
                break;
            }
            out.emplace_back();
            // The element was appended before it was read, so one that fails here stays in out as
            // the last entry, with infinity in the field that did not fit.
            if (!request_from_json_object(el, out.back(), error)) {
                ok = false;
                break;
            }
        }
    } else {
        ok = false;
    }
    yyjson_doc_free(doc);
    return ok && out.size() > n_before;
}

bool request_format_float(float v, char * buf, size_t size) {
    if (!std::isfinite(v) || size < 32) return false;
    // Nine significant digits are enough for any single-precision value, so the loop ends with a
    // text that reads back exactly. 0.85 fails as "0.9" and stops at "0.85"; 120 fails as "1e+02"
    // and stops at "1.2e+02". 2 stops at "2" and gets its ".0" below, for which the 32-byte
    // minimum leaves room.
    for (int prec = 1; prec <= 9; prec++) {
        snprintf(buf, size, "%.*g", prec, (double) v);
        if (strtof(buf, nullptr) == v) break;
    }
    // A JSON real keeps a fraction or exponent, so it reads back as a real.
    if (!strpbrk(buf, ".e")) strcat(buf, ".0");
    return true;
}

// Values are copied into doc, so r may change afterwards. The keys are not copied, which works
// because they are string literals. On failure the partly built object still belongs to doc and
// goes when doc is freed.
yyjson_mut_val * request_to_json_doc(yyjson_mut_doc * doc, const Request & r, bool sparse) {
    yyjson_mut_val * obj = yyjson_mut_obj(doc);
    if (!obj) return nullptr;
    for (const FieldDesc & f : k_fields) {
        if (sparse && !f.always_sparse && is_default(f, r)) continue;
        yyjson_mut_val * v = nullptr;
        switch (f.kind) {
            case K_TEXT:
            case K_TEXT_KEEP_EMPTY: v = yyjson_mut_strncpy(doc, (r.*f.text).data(), (r.*f.text).size()); break;
            case K_I32:
            case K_INT_BITS: v = yyjson_mut_sint(doc, r.*f.i32); break;
            case K_I64: v = yyjson_mut_sint(doc, r.*f.i64); break;
            case K_BOOL: v = yyjson_mut_bool(doc, r.*f.b); break;
            case K_F32: {
                char buf[48];
                if (!request_format_float(r.*f.f32, buf, sizeof(buf))) return nullptr;
                // The digits go in verbatim. Written as a double, 0.85 would show the digits of
                // its single-precision rounding, 0.8500000238418579. buf lives only in this case,
                // hence the copying call.
                v = yyjson_mut_rawcpy(doc, buf);
                break;
            }
        }
        if (!v || !yyjson_mut_obj_add(obj, yyjson_mut_str(doc, f.key), v)) return nullptr;
    }
    return obj;
}

std::string request_to_json(const Request & r, bool sparse) {
    std::string out;
    yyjson_mut_doc * doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return out;
    yyjson_mut_val * obj = request_to_json_doc(doc, r, sparse);
    if (obj) {
        yyjson_mut_doc_set_root(doc, obj);
        size_t len = 0;
        // Without the allow flags the writer refuses invalid UTF-8.
        char * text = yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr, &len, nullptr);
        if (text) {
            out.assign(text, len);
            // No allocator was passed to the writer, so the text comes from malloc and is the
            // caller's to free, separately from doc.
            free(text);
        }
    }
    yyjson_mut_doc_free(doc);
    return out;
}

static int64_t random_seed() {
    static std::random_device rd;
    // std::random_device is not guaranteed to be safe across threads.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Going through uint32_t keeps the seed within 0 to 4294967295. It is never negative, so
    // resolving the same request again leaves it unchanged.
    return (int64_t) (uint32_t) rd();
}

void request_resolve_seed(Request & r) {
    if (r.seed < 0) r.seed = random_seed();
}

// Draws separately from request_resolve_seed, so two negative seeds do not end up sharing one
// value by design.
void request_resolve_lm_seed(Request & r) {
    if (r.lm_seed < 0) r.lm_seed = random_seed();
}
