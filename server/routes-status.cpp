// The routes that report rather than start work: /job, /health, /props, /
// (and /logs, whose stream lives with the log capture).

#include "log-capture.h"
#include "page.h"
#include "request.h"
#include "server.h"
#include "version.h"

#include "httplib.h"
#include "yyjson.h"

#include <cstdlib>
#include <cstring>

static void send_status(httplib::Response & res, int32_t state) {
    // The status is 200 even for a failed or cancelled job: the query itself succeeded, and the
    // outcome is in the JSON.
    res.status = 200;
    res.set_content(server_json_object1("status", job_state_name(state)), "application/json");
}

// Looks up the job for both /job handlers. A null return means the error reply is already in res,
// so the caller must return without writing another.
static std::shared_ptr<Job> find_job_param(const httplib::Request & req, httplib::Response & res) {
    // a job's state and result change: never from a cache
    res.set_header("Cache-Control", "no-store");
    if (!req.has_param("id")) {
        server_send_error(res, 400, "Missing id parameter");
        return nullptr;
    }
    std::shared_ptr<Job> job = job_find(req.get_param_value("id"));
    if (!job) {
        server_send_error(res, 404, "Job not found");
    }
    return job;
}

// Only the exact text "1" switches a flag on; "true", "0" or an empty value count as absent.
static bool param_is_one(const httplib::Request & req, const char * key) {
    return req.has_param(key) && req.get_param_value(key) == "1";
}

static void server_handle_job_status(const httplib::Request & req, httplib::Response & res) {
    std::shared_ptr<Job> job = find_job_param(req, res);
    if (!job) {
        return;
    }
    // The state is read once, so the checks below all judge the same value even if the worker
    // changes it meanwhile.
    int32_t state = job->state.load();
    // This stands before the result branch, so a plain status poll and a result fetch both count
    // as having told the client.
    if (state == JOB_FAILED || state == JOB_CANCELLED) {
        job_mark_delivered(*job);  // the client now knows how it ended
    }
    if (param_is_one(req, "result")) {
        if (state == JOB_FAILED || state == JOB_CANCELLED) {
            // it never will be ready: a lasting 4xx, not "not ready"
            server_send_error(res, 410, state == JOB_FAILED ? "Job failed, no result" : "Job cancelled, no result");
            return;
        }
        // The job is still waiting or running here. An unknown id also answers 404, so a client
        // tells the two apart by the message.
        if (state != JOB_DONE) {
            server_send_error(res, 404, "Result not ready");
            return;
        }
        // Result and content type were written before the state became done
        // and never change; the body is sent from the job itself, not copied.
        // Fetched to the end, the result may leave the table first.
        res.status = 200;
        // Both lambdas hold the shared_ptr, which keeps the job and its result buffer alive until
        // the transfer ends, even if the table drops the job meanwhile. Capturing a reference or a
        // raw pointer would leave the provider reading freed memory, since it runs after this
        // handler has returned.
        res.set_content_provider(
            job->result.size(), job->content_type,
            [job](size_t offset, size_t length, httplib::DataSink & sink) {
                return sink.write(job->result.data() + offset, length);
            },
            [job](bool success) {
                // A transfer that breaks off arrives with success false and does not mark the job,
                // so the client can ask for the result again.
                if (success) {
                    job_mark_delivered(*job);
                }
            });
        return;
    }
    send_status(res, state);
}

static void server_handle_job_action(const httplib::Request & req, httplib::Response & res) {
    std::shared_ptr<Job> job = find_job_param(req, res);
    if (!job) {
        return;
    }
    if (!param_is_one(req, "cancel")) {
        server_send_error(res, 400, "Unknown action");
        return;
    }
    // The reply carries the state job_cancel returns, so the client sees what the job became
    // rather than a bare acknowledgement.
    send_status(res, job_cancel(*job));
}

static void server_handle_health(const httplib::Request &, httplib::Response & res) {
    res.status = 200;
    res.set_content("{\"status\":\"ok\"}", "application/json");
}

static void server_props_add_names(yyjson_mut_doc * doc, yyjson_mut_val * obj, const char * key,
                                   const std::vector<RegistryEntry> & list) {
    yyjson_mut_val * arr = yyjson_mut_arr(doc);
    for (const RegistryEntry & e : list) {
        // The strcpy variant copies the name into the document. The key is stored by pointer only,
        // so callers must pass text that outlives the write, as the literals here do.
        yyjson_mut_arr_add_strcpy(doc, arr, e.name.c_str());
    }
    yyjson_mut_obj_add_val(doc, obj, key, arr);
}

// Steps are added as an integer and the other two as reals, so they print as 8 and 1.0, and a
// client sees the type of each field.
static yyjson_mut_val * props_preset(yyjson_mut_doc * doc, int steps, double guidance, double shift) {
    yyjson_mut_val * p = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_int(doc, p, "inference_steps", steps);
    yyjson_mut_obj_add_real(doc, p, "guidance_scale", guidance);
    yyjson_mut_obj_add_real(doc, p, "shift", shift);
    return p;
}

static void server_handle_props(const httplib::Request &, httplib::Response & res) {
    const ModelRegistry & reg = g_server.registry;
    yyjson_mut_doc *      doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *      root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    // Stored by pointer, not copied: the version text must stay valid until the document is
    // written below.
    yyjson_mut_obj_add_str(doc, root, "version", version_text());

    yyjson_mut_val * models = yyjson_mut_obj(doc);
    server_props_add_names(doc, models, "lm", reg.lm);
    server_props_add_names(doc, models, "embedding", reg.text_enc);
    server_props_add_names(doc, models, "dit", reg.dit);
    server_props_add_names(doc, models, "vae", reg.vae);
    yyjson_mut_obj_add_val(doc, root, "models", models);
    server_props_add_names(doc, root, "adapters", reg.adapter);

    yyjson_mut_val * cli = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_int(doc, cli, "max_batch", g_server.opts.max_batch);
    yyjson_mut_obj_add_val(doc, root, "cli", cli);

    // The defaults come from the same request_defaults that the submit routes use, so what a
    // client reads here matches what an omitted field gets there.
    Request defaults;
    request_defaults(defaults);
    yyjson_mut_val * def = request_to_json_doc(doc, defaults, false);
    // If the defaults cannot be turned into JSON, an empty object takes their place, so the
    // "default" key is present either way.
    yyjson_mut_obj_add_val(doc, root, "default", def ? def : yyjson_mut_obj(doc));

    yyjson_mut_val * presets = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, presets, "turbo", props_preset(doc, 8, 1.0, 3.0));
    yyjson_mut_obj_add_val(doc, presets, "sft", props_preset(doc, 50, 1.0, 1.0));
    yyjson_mut_obj_add_val(doc, root, "presets", presets);

    char * text = yyjson_mut_write(doc, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr);
    if (!text) {
        yyjson_mut_doc_free(doc);
        server_send_error(res, 500, "props: JSON write failed");
        return;
    }
    res.status = 200;
    // set_content copies the text into the response, so the buffer can be released right after.
    // yyjson allocated it with malloc because no allocator was given, hence the plain free.
    res.set_content(text, "application/json");
    free(text);
    yyjson_mut_doc_free(doc);
}

static void server_handle_index(const httplib::Request & req, httplib::Response & res) {
    // The page drives the server with its own origin: no other page may frame
    // it and have a click land on its buttons.
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The reply depends on Accept-Encoding, so a shared cache must not hand the gzip page to a
    // client that got the plain text, or the reverse.
    res.set_header("Vary", "Accept-Encoding");
    const std::string accept = req.get_header_value("Accept-Encoding");
    if (accept.size() >= 4 && accept.find("gzip") != std::string::npos) {
        res.status = 200;
        res.set_header("Content-Encoding", "gzip");
        // The bytes go out as stored, already compressed, and the explicit size is needed because
        // gzip data contains NUL bytes.
        res.set_content((const char *) server_page_gz, server_page_gz_size, "text/html; charset=utf-8");
        return;
    }
    res.status = 200;
    res.set_content("Error: gzip is not supported by this browser", "text/plain");
}

void server_routes_status(httplib::Server & srv) {
    srv.Get("/health", server_handle_health);
    srv.Get("/props", server_handle_props);
    srv.Get("/logs", server_handle_logs);
    srv.Get("/job", server_handle_job_status);
    srv.Post("/job", server_handle_job_action);
    // With a page size of 0 the route is left out, and GET / is answered like any unknown path.
    if (server_page_gz_size > 0) {
        srv.Get("/", server_handle_index);
    }
}
