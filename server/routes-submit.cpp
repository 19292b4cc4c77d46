// POST /lm, /synth, /understand and /vae: validate on the connection
// thread, decode uploads, then queue the job body with everything it needs.

#include "job-bodies.h"
#include "server.h"
#include "uploads.h"

#include "audio/mp3enc.h"
#include "lm/planning.h"

#include <httplib.h>
#include <yyjson.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

// The latent log lines below count 1920 samples per frame at 48000 Hz, so 15000 frames make 15000
// * 1920 / 48000 = 600 seconds.
enum { MAX_DURATION_S = 600 };  // the silence latent's 15000 frames

// Request JSON (one object or an array of objects) into records, refusing an
// array longer than max_count before any record is built. Texts are read up
// to their first NUL, as every request reader does.
static bool route_parse_requests(const std::string & text, size_t max_count, const char * invalid,
                                 const char * too_many, std::vector<Request> * out, RouteError * err) {
    // a body sent without its length is only bounded here, before parsing
    if (text.size() > SERVER_JSON_MAX_BYTES) return route_fail(err, 413, SERVER_JSON_TOO_LARGE);
    // The const_cast only satisfies the signature: without the in-situ flag yyjson does not write
    // to its input. The length is taken with strlen, so anything after an embedded NUL is ignored.
    yyjson_doc * doc = yyjson_read_opts(const_cast<char *>(text.c_str()), strlen(text.c_str()), 0, nullptr, nullptr);
    if (!doc) return route_fail(err, 400, invalid);
    yyjson_val * root = yyjson_doc_get_root(doc);
    // An empty array is refused here, which is what lets the handlers read requests[0] without a
    // check of their own.
    bool ok = yyjson_is_obj(root) || (yyjson_is_arr(root) && yyjson_arr_size(root) > 0);
    size_t idx, max;
    yyjson_val * el;
    if (ok && yyjson_is_arr(root)) {
        yyjson_arr_foreach(root, idx, max, el) ok = ok && yyjson_is_obj(el);
    }
    if (!ok) {
        yyjson_doc_free(doc);
        return route_fail(err, 400, invalid);
    }
    const size_t count = yyjson_is_obj(root) ? 1 : yyjson_arr_size(root);
    if (count > max_count) {
        yyjson_doc_free(doc);
        return route_fail(err, 400, too_many);
    }
    // Every record starts as a fresh Request and the reader below fills it in, so items of an
    // array do not inherit fields from one another.
    out->assign(count, Request());
    std::string unfit;  // a number its field cannot hold, named
    if (yyjson_is_obj(root)) {
        ok = request_from_json_object(root, (*out)[0], &unfit);
    } else {
        // The reader is the left operand of &&, so it runs for every item even after a failure. It
        // gets &unfit only while all earlier items were good: if items 1 and 2 both hold a bad
        // number, the message names the one in item 1.
        yyjson_arr_foreach(root, idx, max, el) ok = request_from_json_object(el, (*out)[idx], ok ? &unfit : nullptr) && ok;
    }
    yyjson_doc_free(doc);
    // The error is written only when a record failed; on success err stays untouched.
    return ok || route_fail(err, 400, unfit);
}

// One request, as /understand and /vae read it: request_parse over what r holds.
static bool route_parse_request(const std::string & text, Request * r, RouteError * err) {
    if (text.size() > SERVER_JSON_MAX_BYTES) return route_fail(err, 413, SERVER_JSON_TOO_LARGE);
    std::string unfit;
    // An empty unfit after a failure means that the text itself was not usable JSON, while a
    // filled one names the number that did not fit.
    if (!request_parse(*r, text.c_str(), &unfit))
        return route_fail(err, 400, unfit.empty() ? "Multipart: invalid JSON in 'request' part" : unfit);
    return true;
}

// Texts past their bounds would fail the job later, or run it for minutes on
// a prompt nobody meant: refused here, naming the field.
static bool route_check_lengths(const std::vector<Request> & requests, RouteError * err) {
    // Stops at the first request with an overlong text, so one reply reports one field.
    for (const Request & r : requests) {
        const std::string too_long = request_check_lengths(r);
        if (!too_long.empty()) return route_fail(err, 400, too_long);
    }
    return true;
}

// The "request" file part, else the "request" field.
static bool form_request_text(const httplib::Request & req, std::string * text) {
    if (req.form.has_file("request")) {
        *text = req.form.get_file("request").content;
        return true;
    }
    if (req.form.has_field("request")) {
        *text = req.form.get_field("request");
        return true;
    }
    return false;
}

// Uploads must be file parts: a plain field of the same name is no upload.
static const httplib::FormData * form_file(const httplib::Request & req, const char * name) {
    // The first part with the name wins if it was sent twice. The pointer refers into req, so it
    // is valid only while the handler runs; whatever the job needs must be decoded into its
    // uploads before it is queued.
    for (const auto & entry : req.form.files) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

static bool mp3_bitrate_check(int kbps, RouteError * err) {
    if (mp3_bitrate_encodable(kbps, 48000)) return true;
    // Reached only for a refused bitrate. The two ends walk inward from 1 and 1000 until each is
    // encodable at 48000 Hz, so the range in the message follows the encoder instead of repeating
    // its limits here. If nothing were encodable, lo would stop at 1000 and the loops would still
    // end.
    int lo = 1, hi = 1000;
    while (lo < hi && !mp3_bitrate_encodable(lo, 48000)) lo++;
    while (hi > lo && !mp3_bitrate_encodable(hi, 48000)) hi--;
    char msg[96];
    snprintf(msg, sizeof(msg), "Invalid mp3_bitrate (use: %d to %d)", lo, hi);
    return route_fail(err, 400, msg);
}

static bool duration_check(const Request & r, RouteError * err) {
    // The limit itself is allowed: 600 passes and 600.5 is refused.
    if (!(r.duration > (float) MAX_DURATION_S)) return true;
    return route_fail(err, 400, "duration exceeds max 600 s");
}

// Absence is not an error: it returns true with *present false and leaves out alone. False means
// that the part was there but did not decode, with the reason in err, so callers test the result
// before they look at present.
static bool latent_part(const httplib::Request & req, const char * name, std::vector<float> * out, RouteError * err,
                        bool * present) {
    const httplib::FormData * part = form_file(req, name);
    *present = part != nullptr;
    return !part || upload_latents(part->content, name, out, err);
}

// What a waiting job holds: its requests and decoded uploads.
static size_t job_input_bytes(const std::vector<Request> & requests, const JobUploads * up) {
    size_t bytes = 0;
    for (const Request & r : requests) {
        bytes += sizeof(Request) + r.caption.size() + r.lyrics.size() + r.lm_negative_prompt.size() + r.audio_codes.size() +
                 r.custom_timesteps.size();
    }
    if (up) {
        // Sample counts are per channel and the audio has two channels, hence the factor 2. Ten
        // seconds at 48 kHz are 480000 samples, so 2 * 480000 * 4 = 3840000 bytes. The casts make
        // the sum run in size_t rather than int.
        bytes += sizeof(float) * (2 * ((size_t) up->src_samples + (size_t) up->ref_samples) + up->src_latents.size() +
                                  up->ref_latents.size());
    }
    return bytes;
}

static void reply_error(httplib::Response & res, const RouteError & err) {
    server_send_error(res, err.status, err.message.c_str());
}

static void server_handle_lm(const httplib::Request & req, httplib::Response & res) {
    // The checks that need no body come first: a missing model answers 501, then a full queue
    // turns the request away, and only then is the JSON parsed.
    if (g_server.registry.lm.empty()) return server_send_error(res, 501, "No LM models in registry");
    // Returning without a reply relies on server_queue_has_room having filled res when it says no;
    // the other submit handlers do the same.
    if (!server_queue_has_room(res)) return;
    const int max_batch = g_server.opts.max_batch;
    std::vector<Request> requests;
    RouteError err;
    if (!route_parse_requests(req.body, (size_t) max_batch, "Invalid JSON", "Request array exceeds max_batch",
                              &requests, &err)) {
        return reply_error(res, err);
    }
    if (!route_check_lengths(requests, &err)) return reply_error(res, err);
    // A reference into the vector: it must not be used after requests is reassigned or moved
    // further down.
    const Request & first = requests[0];
    for (size_t i = 0; i < requests.size(); i++) {
        if (requests[i].caption.empty()) return server_send_error(res, 400, "Caption is required");
        // The whole array runs as one job with one mode, which is taken from the first item, so an
        // item with another mode or model could not be honoured.
        if (i > 0 && (requests[i].lm_mode != first.lm_mode || requests[i].lm_model != first.lm_model)) {
            return server_send_error(res, 400, "Array items must share lm_mode and lm_model");
        }
    }
    const int mode = lm_mode_from_text(first.lm_mode.c_str());
    if (mode < 0) return server_send_error(res, 400, "Invalid lm_mode (use: generate, inspire, format)");
    for (const Request & r : requests) {
        if (!duration_check(r, &err)) return reply_error(res, err);
    }
    // Seeds are settled before the job is queued and before any copies are made, because copy j
    // derives its seeds from the values fixed here.
    for (Request & r : requests) {
        request_resolve_lm_seed(r);
        request_resolve_seed(r);
    }
    // Only a lone request is multiplied by lm_batch_size; in an array of two or more, each item
    // stands for itself and the field is not read here.
    if (requests.size() == 1) {
        // A copy, not a reference: the assign below replaces the vector's elements, and the loop
        // still needs the original seeds.
        const Request one = requests[0];
        // Clamped to 1 from below and max_batch from above: with max_batch 4, a size of 0 gives 1
        // copy and a size of 20 gives 4. With lm_seed 100 and 3 copies, the copies get 100, 101
        // and 102.
        const int copies = std::min(max_batch, std::max(one.lm_batch_size, 1));
        requests.assign((size_t) copies, one);
        for (int j = 0; j < copies; j++) {
            // seeds wrap in 64 bits rather than overflow
            requests[j].lm_seed = (int64_t) ((uint64_t) one.lm_seed + (uint64_t) j);
            requests[j].seed = (int64_t) ((uint64_t) one.seed + (uint64_t) j);
        }
    }
    char line[96];
    // The doubled percent sign leaves a "%s" in the line, which is the format handed to
    // server_submit for the job id. Text from a client must not be put in here, as a percent sign
    // in it would be read as a format.
    snprintf(line, sizeof(line), "[Server] Job %%s created (LM, mode=%d, N=%zu)\n", mode, requests.size());
    // Measured in a statement of its own: the lambda below moves requests away, and C++ does not
    // fix the order in which call arguments are evaluated.
    const size_t bytes = job_input_bytes(requests, nullptr);
    server_submit(res, [requests = std::move(requests), mode](Job & job) mutable { job_run_lm(job, requests, mode); },
                  line, bytes);
}

static void server_handle_synth(const httplib::Request & req, httplib::Response & res) {
    const ModelRegistry & reg = g_server.registry;
    if (reg.dit.empty() || reg.text_enc.empty() || reg.vae.empty()) {
        return server_send_error(res, 501, "No synth models in registry (need dit + text-encoder + vae)");
    }
    if (!server_queue_has_room(res)) return;
    std::vector<Request> requests;
    // Held by shared_ptr, so copying the closure copies a pointer and not the samples; the buffers
    // live until the last holder lets go.
    auto uploads = std::make_shared<JobUploads>();
    RouteError err;
    // every request gives at least one track: more than the tracks of a batch cannot be used
    const char * too_many = "Request array exceeds 9 tracks";
    // A multipart form can carry uploads beside the JSON; any other body is taken as the JSON
    // itself, and uploads then stays empty.
    if (req.is_multipart_form_data()) {
        std::string text;
        if (!form_request_text(req, &text)) return server_send_error(res, 400, "Multipart: missing 'request' part");
        if (!route_parse_requests(text, MAX_SYNTH_TRACKS, "Multipart: invalid JSON in 'request' part", too_many,
                                  &requests, &err) ||
            !route_check_lengths(requests, &err)) {
            return reply_error(res, err);
        }
        bool present = false;
        if (!latent_part(req, "src_latents", &uploads->src_latents, &err, &present)) return reply_error(res, err);
        if (present) {
            // One frame is 64 floats, so 16000 values are 250 frames, logged as 250 * 1920 / 48000
            // = 10 seconds.
            const int frames = (int) (uploads->src_latents.size() / 64);
            fprintf(stderr, "[Server] Source latents: %d frames (%.2fs), VAE encode skipped\n", frames,
                    frames * 1920.0f / 48000.0f);
        }
        // Source latents do not rule out source audio: both may be sent, both are decoded, and
        // job_run_synth receives both in uploads.
        if (const httplib::FormData * audio = form_file(req, "audio")) {
            // An empty source part is an error, whereas an empty "ref_audio" part further down is
            // treated as not sent.
            if (audio->content.empty()) return server_send_error(res, 400, "Multipart: empty 'audio' part");
            if (!upload_audio(audio->content, "audio", &uploads->src_audio, &uploads->src_samples, &err)) {
                return reply_error(res, err);
            }
            fprintf(stderr, "[Server] Source audio: %.2fs @ 48kHz\n", uploads->src_samples / 48000.0f);
        }
        if (!latent_part(req, "ref_latents", &uploads->ref_latents, &err, &present)) return reply_error(res, err);
        if (present) {
            const int frames = (int) (uploads->ref_latents.size() / 64);
            fprintf(stderr, "[Server] Reference latents: %d frames (%.2fs), VAE encode skipped\n", frames,
                    frames * 1920.0f / 48000.0f);
        }
        const httplib::FormData * ref = form_file(req, "ref_audio");
        // a reference that does not decode is refused, not silently left out
        if (ref && !ref->content.empty()) {
            if (!upload_audio(ref->content, "ref_audio", &uploads->ref_audio, &uploads->ref_samples, &err)) {
                return reply_error(res, err);
            }
            fprintf(stderr, "[Server] Reference audio: %.2fs @ 48kHz\n", uploads->ref_samples / 48000.0f);
        }
    } else if (!route_parse_requests(req.body, MAX_SYNTH_TRACKS, "Invalid JSON", too_many, &requests, &err) ||
               !route_check_lengths(requests, &err)) {
        return reply_error(res, err);
    }
    const Request & first = requests[0];
    const std::string & task = first.task_type;
    // The three named tasks may come without a caption. Only the first item is tested for this.
    if (first.caption.empty() && task != "lego" && task != "extract" && task != "complete") {
        return server_send_error(res, 400, "Caption is required");
    }
    JobOutput output;
    if (!audio_parse_output_format(first.output_format.c_str(), &output.is_mp3, &output.wav_format)) {
        return server_send_error(res, 400, "Invalid output_format (use: mp3, wav16, wav24, wav32)");
    }
    // Like the format, peak_clip is taken from the first item for the whole job; later items'
    // values do not reach output.
    output.peak_clip = first.peak_clip;
    for (const Request & r : requests) {
        // the job takes the first item's format, but every item's must be one
        JobOutput own;
        if (!audio_parse_output_format(r.output_format.c_str(), &own.is_mp3, &own.wav_format)) {
            return server_send_error(res, 400, "Invalid output_format (use: mp3, wav16, wav24, wav32)");
        }
        // The bitrate matters only when the job writes mp3, so a wav job is not refused for an odd
        // mp3_bitrate. For mp3 each item's own bitrate must be encodable.
        if (!duration_check(r, &err) || (output.is_mp3 && !mp3_bitrate_check(r.mp3_bitrate, &err))) {
            return reply_error(res, err);
        }
    }
    char line[80];
    snprintf(line, sizeof(line), "[Server] Job %%s created (%d requests)\n", (int) requests.size());
    // Taken before the submit call, whose lambda moves requests out of this scope.
    const size_t bytes = job_input_bytes(requests, uploads.get());
    // The closure must own all it uses, because the job may run after this handler and its httplib
    // request are gone: requests is moved in, uploads is shared, and output is copied.
    server_submit(res,
                  [requests = std::move(requests), uploads, output](Job & job) mutable {
                      job_run_synth(job, requests, *uploads, output);
                  },
                  line, bytes);
}

static void server_handle_understand(const httplib::Request & req, httplib::Response & res) {
    const ModelRegistry & reg = g_server.registry;
    if (reg.lm.empty() || reg.dit.empty() || reg.vae.empty()) {
        return server_send_error(res, 501, "Understand requires LM, DiT and VAE models");
    }
    if (!req.is_multipart_form_data()) return server_send_error(res, 400, "Understand requires multipart/form-data");
    if (!server_queue_has_room(res)) return;
    Request request;
    // The order matters: general defaults first, then the two sampling values for this route, then
    // the client's JSON over both. A field the client sends therefore wins, and one it omits keeps
    // 0.3 or 1.0 rather than the general default.
    request_defaults(request);
    request.lm_temperature = 0.3f;
    request.lm_top_p = 1.0f;
    std::string text;
    RouteError err;
    // The "request" part is optional here. Without it the defaults above are used as they are,
    // whereas /synth refuses a form that lacks it.
    if (form_request_text(req, &text) &&
        (!route_parse_request(text, &request, &err) || !route_check_lengths({ request }, &err))) {
        return reply_error(res, err);
    }
    auto uploads = std::make_shared<JobUploads>();
    bool has_latents = false;
    if (!latent_part(req, "src_latents", &uploads->src_latents, &err, &has_latents)) return reply_error(res, err);
    if (has_latents) {
        const int frames = (int) (uploads->src_latents.size() / 64);
        fprintf(stderr, "[Server] Understand source: %d latent frames (%.2fs)\n", frames, frames * 1920.0f / 48000.0f);
    }
    const httplib::FormData * audio = form_file(req, "audio");
    if (audio) {
        if (audio->content.empty()) return server_send_error(res, 400, "Multipart: empty 'audio' part");
        if (!upload_audio(audio->content, "audio", &uploads->src_audio, &uploads->src_samples, &err)) {
            return reply_error(res, err);
        }
        fprintf(stderr, "[Server] Understand source: %.2fs @ 48kHz\n", uploads->src_samples / 48000.0f);
    }
    // At least one source is required, and both together are accepted; /vae, in contrast, wants
    // exactly one.
    if (!audio && !has_latents) return server_send_error(res, 400, "Multipart: missing 'audio' or 'src_latents' part");
    request_resolve_lm_seed(request);
    // This line is passed on directly, not through snprintf first, so its "%s" is written with a
    // single percent sign. The closure copies request, so the original is still intact for
    // job_input_bytes in whichever order the arguments are evaluated.
    server_submit(res, [request, uploads](Job & job) { job_run_understand(job, request, *uploads); },
                  "[Server] Job %s created (understand)\n", job_input_bytes({ request }, uploads.get()));
}

static void server_handle_vae(const httplib::Request & req, httplib::Response & res) {
    if (g_server.registry.vae.empty()) return server_send_error(res, 501, "VAE endpoint requires a VAE in the registry");
    if (!req.is_multipart_form_data()) return server_send_error(res, 400, "VAE endpoint requires multipart/form-data");
    if (!server_queue_has_room(res)) return;
    Request request;
    request_defaults(request);
    std::string text;
    RouteError err;
    if (form_request_text(req, &text) && !route_parse_request(text, &request, &err)) return reply_error(res, err);
    const httplib::FormData * audio = form_file(req, "audio");
    const httplib::FormData * latents = form_file(req, "src_latents");
    // Equal answers mean both parts or neither. Past this check exactly one pointer is set, so
    // when audio is null, latents can be dereferenced without a further test.
    if ((audio != nullptr) == (latents != nullptr)) {
        return server_send_error(res, 400,
                                 "Multipart: provide exactly one of 'audio' (encode) or 'src_latents' (decode)");
    }
    auto uploads = std::make_shared<JobUploads>();
    char line[96];
    if (audio) {
        if (audio->content.empty()) return server_send_error(res, 400, "Multipart: empty 'audio' part");
        if (!upload_audio(audio->content, "audio", &uploads->src_audio, &uploads->src_samples, &err)) {
            return reply_error(res, err);
        }
        snprintf(line, sizeof(line), "[Server] Job %%s created (vae encode, %.2fs audio)\n",
                 uploads->src_samples / 48000.0f);
        server_submit(res, [request, uploads](Job & job) { job_run_vae_encode(job, request, *uploads); }, line,
                      job_input_bytes({ request }, uploads.get()));
        // Encoding ends here: output_format and mp3_bitrate are checked only for decoding, so a
        // value that is invalid there does not stop an encode.
        return;
    }
    // Decoded on the connection thread, so a malformed upload gets its error at once instead of
    // becoming a failed job.
    if (!upload_latents(latents->content, "src_latents", &uploads->src_latents, &err)) return reply_error(res, err);
    JobOutput output;
    if (!audio_parse_output_format(request.output_format.c_str(), &output.is_mp3, &output.wav_format)) {
        return server_send_error(res, 400, "Invalid output_format (use: mp3, wav16, wav24, wav32)");
    }
    if (output.is_mp3 && !mp3_bitrate_check(request.mp3_bitrate, &err)) return reply_error(res, err);
    output.peak_clip = request.peak_clip;
    snprintf(line, sizeof(line), "[Server] Job %%s created (vae decode, %d latent frames)\n",
             (int) (uploads->src_latents.size() / 64));
    server_submit(res, [request, uploads, output](Job & job) { job_run_vae_decode(job, request, *uploads, output); },
                  line, job_input_bytes({ request }, uploads.get()));
}

// The routes are registered whatever the registry holds; a missing model is reported by the
// handler as 501 with a reason, rather than as an unknown path.
void server_routes_submit(httplib::Server & srv) {
    srv.Post("/lm", server_handle_lm);
    srv.Post("/synth", server_handle_synth);
    srv.Post("/understand", server_handle_understand);
    srv.Post("/vae", server_handle_vae);
}
