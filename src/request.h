#pragma once

// One generation or understanding request, as it travels in JSON. Every
// field's JSON key is its name.

#include <cstdint>
#include <string>
#include <vector>

struct yyjson_val;
struct yyjson_mut_doc;
struct yyjson_mut_val;

struct Request {
    std::string caption;
    std::string lyrics;
    int32_t     bpm            = 0;
    float       duration       = 0.0f;
    std::string keyscale;
    std::string timesignature;
    std::string vocal_language;

    int32_t lm_batch_size    = 1;
    int32_t synth_batch_size = 1;
    int64_t seed             = -1;

    float       lm_temperature = 0.85f;
    float       lm_cfg_scale   = 2.0f;
    float       lm_top_p       = 0.9f;
    int32_t     lm_top_k       = 0;
    std::string lm_negative_prompt;
    int64_t     lm_seed         = -1;
    bool        use_cot_caption = true;

    std::string audio_codes;
    int32_t     inference_steps = 0;
    float       guidance_scale  = 0.0f;
    float       shift           = 0.0f;
    float       dcw_scaler      = 0.0f;
    float       dcw_high_scaler = 0.0f;
    std::string dcw_mode        = "low";

    float audio_cover_strength = 1.0f;
    float cover_noise_strength = 0.0f;
    float repainting_start     = 0.0f;
    float repainting_end       = -1.0f;
    float latent_shift         = 0.0f;
    float latent_rescale       = 1.0f;

    std::string custom_timesteps;
    std::string task_type = "text2music";
    std::string track;
    std::string solver         = "euler";
    int32_t     stork_substeps = 10;
    std::string lm_mode        = "generate";
    std::string output_format  = "mp3";
    std::string synth_model;
    std::string lm_model;
    std::string adapter;
    float       adapter_scale = 1.0f;
    std::string vae;
    int32_t     peak_clip   = 10;
    int32_t     mp3_bitrate = 128;
};

// Every field to its default.
void request_defaults(Request & r);

// Reads the known keys of a JSON object into r without resetting it, then
// applies the instrumental rule; a non-object (or null) only applies the rule.
// False when a number does not fit its field (a real beyond the
// single-precision range, which reads as infinity); *error (when given)
// then names the first such field, no tag, no newline.
bool request_from_json_object(const yyjson_val * obj, Request & r, std::string * error = nullptr);

// Resets r to the defaults, then reads text (up to its first NUL); true when
// the root is an object whose numbers fit their fields (*error as above).
bool request_parse(Request & r, const char * text, std::string * error = nullptr);

// Appends one request per object of a root object or array of objects.
// False on bad JSON, on an array element that is not an object or holds a
// number that does not fit (the requests before it stay appended; *error
// as above) and when nothing was appended.
bool request_parse_list(const char * text, std::vector<Request> & out, std::string * error = nullptr);

// The JSON object of r in the fixed key order, built in doc; null when a
// real field is not finite.
yyjson_mut_val * request_to_json_doc(yyjson_mut_doc * doc, const Request & r, bool sparse);

// request_to_json_doc as pretty text, no final newline; empty on failure
// (a non-finite real, or a text that is not valid UTF-8).
std::string request_to_json(const Request & r, bool sparse);

// Shortest decimal that reads back as the same single-precision value, as a
// JSON real ("0.85", "2.0", "1e+20"); false when v is not finite.
bool request_format_float(float v, char * buf, size_t size);

// Bounds on the free-text fields. Encoding a caption or lyrics costs memory
// with the square of its token count, so the synthesis refuses a prompt of
// more than REQUEST_TEXT_MAX_TOKENS tokens; a text of more than
// REQUEST_TEXT_MAX_BYTES bytes cannot be within that on any vocabulary worth
// tokenising, and is refused before it is. Metadata fields are short words.
enum {
    REQUEST_TEXT_MAX_TOKENS = 4096,
    REQUEST_TEXT_MAX_BYTES  = 8 * REQUEST_TEXT_MAX_TOKENS,
    REQUEST_META_MAX_BYTES  = 256,
};

// Empty when caption, lyrics, lm_negative_prompt and the metadata fields are
// within their byte bounds; otherwise one line (no tag, no newline) naming
// the first field past its bound, its length and the bound.
std::string request_check_lengths(const Request & r);

// Replaces every ill-formed UTF-8 sequence (stray bytes, overlong forms,
// surrogates, values past U+10FFFF, cut-off sequences) by U+FFFD, so that
// the JSON writer never refuses a text a model wrote.
void json_text_repair(std::string * text);

// A negative seed becomes a fresh value from the system random device.
void request_resolve_seed(Request & r);
void request_resolve_lm_seed(Request & r);
