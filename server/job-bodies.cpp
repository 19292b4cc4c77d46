/*
 * Carries out a job's work: planning, synthesis, understanding, and plain VAE encoding or
 * decoding. Each body checks for an early cancel, resolves model names against the registry, gets
 * its models through g_server.store and runs them with the job's cancel flag, so a long run can be
 * interrupted. Every path out of a body sets one final state, through job_set_state, job_fail or
 * job_complete. Model names are remembered in g_last once the models have run successfully, which
 * makes them the next job's defaults. Uploaded buffers are released as soon as the model has
 * consumed them, before the result is encoded or stored.
 */
#include "job-bodies.h"

#include "audio/mp3enc.h"
#include "audio/wav.h"
#include "lm/planning.h"
#include "lm/understand.h"
#include "models/vae.h"
#include "multipart.h"
#include "store-networks.h"
#include "synth/synth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Covers the paths that return before the explicit release, such as a model that is not found.
// After an explicit release it finds null pointers and empty vectors and does nothing more.
JobUploads::~JobUploads() { job_uploads_release(this); }

// May be called repeatedly: the pointers are nulled after free, and free(nullptr) does nothing.
// The audio buffers must therefore come from malloc or its relatives.
void job_uploads_release(JobUploads * up) {
    free(up->src_audio);
    free(up->ref_audio);
    up->src_audio = up->ref_audio = nullptr;
    up->src_samples = up->ref_samples = 0;
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // capacity allocated.
    std::vector<float>().swap(up->src_latents);
    std::vector<float>().swap(up->ref_latents);
}

// The names the last successful jobs used, remembered only with
// --keep-loaded. Touched by job bodies alone, so by the worker thread alone.
// The DiT memory is shared by synthesis and understanding.
static struct {
    // These are registry names, not paths. An empty string means nothing is remembered, and
    // job_pick then goes on to the list's first entry.
    std::string lm_name;
    std::string dit_name;
    std::string vae_name;
} g_last;

// Without keep_loaded the slot is emptied instead of left alone, so job_pick never sees a
// remembered name in that mode. Call it only after the models have run, or a failing name would
// become the default for later jobs.
static void remember(std::string * slot, const std::string & name) {
    if (g_server.opts.keep_loaded) *slot = name;
    else slot->clear();
}

// The request's name, else the remembered one, else the list's first entry.
static const RegistryEntry * job_pick(const std::vector<RegistryEntry> & list, const std::string & requested,
                                      const std::string & remembered, std::string * chosen) {
    *chosen = !requested.empty() ? requested : !remembered.empty() ? remembered : list.empty() ? "" : list[0].name;
    // The name is stored in chosen even when the lookup fails, so that callers can log what was
    // missing. A name that is not found is not replaced by the next candidate. With an empty list
    // and no name given, the lookup is for an empty string.
    return registry_find(list, chosen->c_str());
}

// A body's first step: a job cancelled while it waited ends without work.
static bool job_cancelled_early(Job & job, JobUploads * uploads) {
    // The flag is atomic because the cancel can be requested from another thread while this job
    // waits or runs.
    if (!job.cancel_requested.load()) return false;
    // Planning passes null here because it has no uploads.
    if (uploads) job_uploads_release(uploads);
    job_set_state(job, JOB_CANCELLED);
    return true;
}

// The model calls report a cancel and a real error alike through their return code, so the flag
// decides which state is recorded. An error that coincides with a cancel request counts as
// cancelled.
static void job_fail(Job & job) { job_set_state(job, job.cancel_requested.load() ? JOB_CANCELLED : JOB_FAILED); }

// The steady clock keeps the logged durations right when the system time is changed.
static double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

static void request_repair_texts(Request * r) {
    // Pointers to members let one loop repair every listed field in place. A text field added to
    // Request must be added here too, or it reaches request_to_json unrepaired.
    static std::string Request::* const texts[] = {
        &Request::caption,     &Request::lyrics,        &Request::keyscale,      &Request::timesignature,
        &Request::vocal_language, &Request::lm_negative_prompt, &Request::audio_codes, &Request::dcw_mode,
        &Request::custom_timesteps, &Request::task_type, &Request::track,         &Request::solver,
        &Request::lm_mode,     &Request::output_format, &Request::synth_model,   &Request::lm_model,
        &Request::adapter,     &Request::vae,
    };
    for (auto field : texts) json_text_repair(&(r->*field));
}

// "[" + each request in sparse pretty form, joined by "," + "]"; false when a
// request cannot be written (a non-finite number).
static bool requests_to_json_array(std::vector<Request> & requests, std::string * out) {
    *out = "[";
    // Two requests give [a,b] and an empty vector gives []. The texts are repaired before writing,
    // which changes the caller's requests.
    for (size_t i = 0; i < requests.size(); i++) {
        request_repair_texts(&requests[i]);
        const std::string json = request_to_json(requests[i], true);
        // An empty string is the writer's failure signal. The output then holds an unfinished
        // array, which callers must discard.
        if (json.empty()) return false;
        if (i > 0) *out += ",";
        *out += json;
    }
    *out += "]";
    return true;
}

// ---- planning ----

void job_run_lm(Job & job, std::vector<Request> & requests, int lm_mode) {
    if (job_cancelled_early(job, nullptr)) return;
    std::string lm_name;
    // The first request chooses the model for the whole batch, so requests must not be empty; an
    // lm_model in a later request has no effect on the choice.
    const RegistryEntry * lm = job_pick(g_server.registry.lm, requests[0].lm_model, g_last.lm_name, &lm_name);
    if (!lm) {
        fprintf(stderr, "[Server] LM not found: %s\n", lm_name.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    // A copy, so that the path set for this job does not leak into the server's options. The path
    // pointer borrows from the registry entry, which has to stay in place while params is in use.
    LmParams params = g_server.opts.lm;
    params.model_path = lm->path.c_str();
    LmContext * ctx = lm_load(g_server.store, &params);
    if (!ctx) {
        fprintf(stderr, "[Server] FATAL: LM load failed\n");
        job_set_state(job, JOB_FAILED);
        return;
    }
    // Sized up front because lm_generate gets a bare pointer and writes one result per request.
    std::vector<Request> outputs(requests.size());
    const int rc = lm_generate(ctx, requests.data(), (int) requests.size(), outputs.data(), nullptr, nullptr,
                               job_cancel_requested, &job.cancel_requested, lm_mode);
    // Freed before the return code is examined, so success and failure both let go of the context.
    lm_free(ctx);
    if (rc != 0) {
        job_fail(job);
        return;
    }
    std::string body;
    if (!requests_to_json_array(outputs, &body)) {
        fprintf(stderr, "[Server] Job %s: LM result cannot be written as JSON\n", job.id.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    // Reached only when the result could also be written as JSON; a job that fails there leaves
    // the remembered name as it was.
    remember(&g_last.lm_name, lm_name);
    job_complete(job, std::move(body), "application/json");
    fprintf(stderr, "[Server] Job %s done (LM, %d results)\n", job.id.c_str(), (int) outputs.size());
}

// ---- synthesis ----

static int track_count(const Request & r) { return std::min(std::max(r.synth_batch_size, 1), (int) MAX_SYNTH_TRACKS); }

// Normalised (not a 32-bit float WAV) and encoded at 48000 Hz; empty when
// the MP3 encoder was cancelled or refused.
static std::vector<uint8_t> job_encode_audio(Job & job, float * planar, int n, const JobOutput & out, int kbps) {
    // Works in place on both channels, hence 2 * n values; the cast comes before the
    // multiplication so that the product is computed in 64 bits. Float WAV skips this step and
    // keeps the decoder's levels.
    if (out.is_mp3 || out.wav_format != wav32) audio_peak_normalize(planar, 2 * (int64_t) n, out.peak_clip);
    if (out.is_mp3) return mp3_encode(planar, n, 48000, kbps, job_cancel_requested, &job.cancel_requested);
    return wav_encode(planar, n, 48000, out.wav_format);
}

// Bytes of the encoded file, exact for WAV, close for MP3 (frames of 3 x kbps bytes).
static size_t job_encoded_bytes(int n, const JobOutput & out, int kbps) {
    // An MP3 frame holds 1152 samples, 24 ms at 48000 Hz, which at kbps kilobits per second is 3 *
    // kbps bytes. One second at 128 kbps gives (41 + 4) * 3 * 128 + 1024 = 18304 bytes. The lower
    // bound of 1 keeps a negative bitrate from turning into a huge size_t.
    if (out.is_mp3) return ((size_t) n / 1152 + 4) * 3 * (size_t) std::max(kbps, 1) + 1024;
    // Any format other than wav24 and wav32 counts as 2 bytes per sample. One second of 24-bit
    // stereo at 48000 Hz is the header plus 2 * 3 * 48000 = 288000 bytes.
    const size_t sample_bytes = out.wav_format == wav24 ? 3 : out.wav_format == wav32 ? 4 : 2;
    return WAV_HEADER_BYTES + 2 * sample_bytes * (size_t) n;
}

// Flattens the requests into one list of tracks, synthesises them in a single call and packs the
// results into one multipart body. tracks, audio and latents share the index t, so their order
// must not change between the steps.
void job_run_synth(Job & job, std::vector<Request> & requests, JobUploads & uploads, JobOutput output) {
    int n_tracks = 0;
    for (const Request & r : requests) n_tracks += track_count(r);
    if (n_tracks > MAX_SYNTH_TRACKS) {
        fprintf(stderr, "[Server] Batch %d exceeds DiT max 9, clamping\n", n_tracks);
        n_tracks = MAX_SYNTH_TRACKS;
    }
    if (job_cancelled_early(job, &uploads)) return;

    const ModelRegistry & reg = g_server.registry;
    // Models and adapter come from the first request alone and apply to every track of the batch.
    const Request & first = requests[0];
    std::string dit_name, vae_name;
    const RegistryEntry * dit = job_pick(reg.dit, first.synth_model, g_last.dit_name, &dit_name);
    if (!dit) {
        fprintf(stderr, "[Server] DiT not found: %s\n", dit_name.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    // The text encoder cannot be chosen by a request: the registry's first one is used below, so
    // the list must not be empty.
    if (reg.text_enc.empty() || reg.vae.empty()) {
        fprintf(stderr, "[Server] Missing Text-Enc or VAE in registry\n");
        job_set_state(job, JOB_FAILED);
        return;
    }
    const RegistryEntry * vae = job_pick(reg.vae, first.vae, g_last.vae_name, &vae_name);
    if (!vae) {
        fprintf(stderr, "[Server] VAE not found: %s\n", vae_name.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    SynthParams params = g_server.opts.synth;
    params.text_encoder_path = reg.text_enc[0].path.c_str();
    params.dit_path = dit->path.c_str();
    params.vae_path = vae->path.c_str();
    // Overrides whatever the server options hold, so a job without an adapter runs with none. A
    // named adapter that is missing fails the job instead of being ignored.
    params.adapter_path = nullptr;
    params.adapter_scale = 1.0f;
    if (!first.adapter.empty()) {
        const RegistryEntry * adapter = registry_find(reg.adapter, first.adapter.c_str());
        if (!adapter) {
            fprintf(stderr, "[Server] Adapter not found: %s\n", first.adapter.c_str());
            job_set_state(job, JOB_FAILED);
            return;
        }
        params.adapter_path = adapter->path.c_str();
        params.adapter_scale = first.adapter_scale;
    }
    fprintf(stderr, "[Server] Loading synth: DiT=%s VAE=%s%s%s\n", dit_name.c_str(), vae_name.c_str(),
            first.adapter.empty() ? "" : " Adapter=", first.adapter.c_str());
    SynthContext * ctx = synth_load(g_server.store, &params);
    if (!ctx) {
        fprintf(stderr, "[Server] FATAL: synth load failed\n");
        job_set_state(job, JOB_FAILED);
        return;
    }

    // tracks refers to an element of groups, so groups must not grow after this point or the
    // reference would dangle.
    std::vector<std::vector<Request>> groups(1);
    std::vector<Request> & tracks = groups[0];
    for (const Request & r : requests) {
        // Cuts the request that crosses the limit and drops those after it. With a limit of 9,
        // three requests of 4 tracks yield 4, 4 and 1.
        const int n = std::min(track_count(r), n_tracks - (int) tracks.size());
        if (n <= 0) break;
        Request seeded = r;
        // Resolved once per request, on a copy, so that its tracks get consecutive seeds: a
        // resolved seed of 100 with three tracks gives 100, 101 and 102.
        request_resolve_seed(seeded);
        for (int i = 0; i < n; i++) {
            tracks.push_back(seeded);
            tracks.back().seed = (int64_t) ((uint64_t) seeded.seed + (uint64_t) i);  // wraps, never overflows
        }
    }
    if (n_tracks > 1) {
        fprintf(stderr, "[Server] Batch: %d track(s) from %d request(s)\n", n_tracks, (int) requests.size());
    }

    // src only borrows the upload buffers, so they must not be released until synth_run_groups has
    // returned.
    SynthSources src;
    src.src_audio = uploads.src_audio;
    src.src_audio_frames = uploads.src_samples;
    src.src_latents = uploads.src_latents.empty() ? nullptr : uploads.src_latents.data();
    // A latent frame is 64 floats, so 6400 floats make 100 frames; the division drops an
    // incomplete last frame.
    src.src_latent_frames = (int) (uploads.src_latents.size() / 64);
    src.ref_audio = uploads.ref_audio;
    src.ref_audio_frames = uploads.ref_samples;
    src.ref_latents = uploads.ref_latents.empty() ? nullptr : uploads.ref_latents.data();
    src.ref_latent_frames = (int) (uploads.ref_latents.size() / 64);
    // Starts every slot as null with no samples, so a track that was never filled can be
    // recognised and skipped later.
    std::vector<SynthAudio> audio((size_t) n_tracks, SynthAudio{ nullptr, 0, 0 });
    std::vector<std::vector<float>> latents;
    const int rc = synth_run_groups(ctx, groups, &src, audio.data(), &latents, job_cancel_requested,
                                    &job.cancel_requested);
    // The context and uploads go before encoding starts, so their memory is not held while the
    // response body is built.
    synth_free(ctx);
    job_uploads_release(&uploads);
    if (rc != 0) {
        // A run that stopped midway may already have filled some tracks.
        for (SynthAudio & a : audio) synth_audio_free(&a);
        job_fail(job);
        return;
    }
    remember(&g_last.dit_name, dit_name);
    remember(&g_last.vae_name, vae_name);

    // Adds up the expected size of the body so that one reservation can replace repeated growth
    // and copying of a large string. A low estimate costs only a reallocation, since the string
    // still grows on demand.
    size_t body_bytes = 64;
    for (int t = 0; t < n_tracks; t++) {
        if (!audio[t].data || audio[t].n_samples <= 0) continue;
        // There may be fewer latents than tracks; a track without them is counted, and later
        // added, with zero values.
        const size_t values = t < (int) latents.size() ? latents[t].size() : 0;
        body_bytes += job_multipart_track_bytes(job_encoded_bytes(audio[t].n_samples, output, tracks[t].mp3_bitrate),
                                                values, output.is_mp3 ? "audio/mpeg" : "audio/wav");
    }
    std::string body;
    body.reserve(body_bytes);
    int kept = 0;
    for (int t = 0; t < n_tracks; t++) {
        SynthAudio & a = audio[t];
        if (a.data && a.n_samples > 0) {
            std::vector<uint8_t> file = job_encode_audio(job, a.data, a.n_samples, output, tracks[t].mp3_bitrate);
            // The raw samples are dropped right after encoding, so memory falls track by track
            // while the body grows.
            synth_audio_free(&a);
            // A track that could not be encoded is left out, and the job still completes with the
            // others.
            if (!file.empty()) {
                const std::vector<float> * lat = t < (int) latents.size() ? &latents[t] : nullptr;
                job_multipart_add_track(body, file.data(), file.size(), lat ? lat->data() : nullptr,
                                        lat ? lat->size() : 0, output.is_mp3 ? "audio/mpeg" : "audio/wav");
                kept++;
            }
        }
        // Also reaches the tracks that skipped the block above, for example one with a buffer but
        // no samples.
        synth_audio_free(&a);
        if (t < (int) latents.size()) std::vector<float>().swap(latents[t]);
    }
    job_multipart_close(body);
    // Must come before the check for zero tracks: a cancelled MP3 encoder returns empty files,
    // which would otherwise be reported as a failure. A cancel also discards tracks that were
    // already finished.
    if (job.cancel_requested.load()) {
        job_set_state(job, JOB_CANCELLED);
        return;
    }
    if (kept == 0) {
        fprintf(stderr, "[Server] Job %s failed: no track could be decoded and encoded\n", job.id.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    job_complete(job, std::move(body), JOB_MULTIPART_CONTENT_TYPE);
    fprintf(stderr, "[Server] Job %s done (%d tracks)\n", job.id.c_str(), kept);
}

// ---- understanding ----

void job_run_understand(Job & job, const Request & request, JobUploads & uploads) {
    if (job_cancelled_early(job, &uploads)) return;
    const ModelRegistry & reg = g_server.registry;
    std::string lm_name, dit_name, vae_name;
    const RegistryEntry * lm = job_pick(reg.lm, request.lm_model, g_last.lm_name, &lm_name);
    const RegistryEntry * dit = job_pick(reg.dit, request.synth_model, g_last.dit_name, &dit_name);
    const RegistryEntry * vae = job_pick(reg.vae, request.vae, g_last.vae_name, &vae_name);
    // All three models are required even when the upload already consists of latents. The names
    // are logged together because any of them may be the missing one.
    if (!lm || !dit || !vae) {
        fprintf(stderr, "[Server] LM, DiT or VAE not found: lm=%s dit=%s vae=%s\n", lm_name.c_str(),
                dit_name.c_str(), vae_name.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    UnderstandParams params = g_server.opts.understand;
    params.model_path = lm->path.c_str();
    params.dit_path = dit->path.c_str();
    params.vae_path = vae->path.c_str();
    UnderstandContext * ctx = understand_load(g_server.store, &params);
    if (!ctx) {
        fprintf(stderr, "[Server] FATAL: understand load failed\n");
        job_set_state(job, JOB_FAILED);
        return;
    }
    // A vector of one, so the result goes through the same array writer as planning and the client
    // gets a JSON array here too.
    std::vector<Request> output(1);
    std::vector<float> latents;
    int frames = 0;
    // Audio and latents are both passed on; whichever was not uploaded arrives as null with a
    // count of 0.
    const int rc = understand_run(ctx, uploads.src_audio, uploads.src_samples,
                                  uploads.src_latents.empty() ? nullptr : uploads.src_latents.data(),
                                  (int) (uploads.src_latents.size() / 64), &request, &output[0], &latents, &frames,
                                  job_cancel_requested, &job.cancel_requested);
    understand_free(ctx);
    job_uploads_release(&uploads);
    if (rc != 0) {
        job_fail(job);
        return;
    }
    std::string json;
    if (!requests_to_json_array(output, &json)) {
        fprintf(stderr, "[Server] Job %s: understanding result cannot be written as JSON\n", job.id.c_str());
        job_set_state(job, JOB_FAILED);
        return;
    }
    remember(&g_last.lm_name, lm_name);
    remember(&g_last.dit_name, dit_name);
    remember(&g_last.vae_name, vae_name);
    job_complete(job, job_multipart_understand(json, latents.empty() ? nullptr : latents.data(), frames),
                 JOB_MULTIPART_CONTENT_TYPE);
    fprintf(stderr, "[Server] Job %s done (understand)\n", job.id.c_str());
}

// ---- VAE ----

// The VAE of a VAE job, or null after "[Server] <what>: VAE not found".
static const RegistryEntry * vae_entry(const Request & request, const char * what, std::string * name) {
    const RegistryEntry * vae = job_pick(g_server.registry.vae, request.vae, g_last.vae_name, name);
    if (!vae) fprintf(stderr, "[Server] %s: VAE not found: %s\n", what, name->c_str());
    return vae;
}

// Encoder and decoder keys for the same entry differ only in kind, so the store can tell the two
// apart although they share a path.
static ModelKey vae_key(int32_t kind, const RegistryEntry * vae) {
    ModelKey key;
    key.kind = kind;
    key.path = vae->path;
    key.adapter_scale = 1.0f;
    return key;
}

void job_run_vae_encode(Job & job, const Request & request, JobUploads & uploads) {
    if (job_cancelled_early(job, &uploads)) return;
    std::string vae_name;
    const RegistryEntry * vae = vae_entry(request, "encode", &vae_name);
    if (!vae) {
        job_set_state(job, JOB_FAILED);
        return;
    }
    // Taken before the store is asked for the model, so the logged time includes any loading.
    const auto start = std::chrono::steady_clock::now();
    VaeEncoder * enc = store_require_vae_enc(g_server.store, vae_key(MODEL_VAE_ENC, vae));
    if (!enc) {
        fprintf(stderr, "[Server] encode: store_require_vae_enc failed\n");
        job_set_state(job, JOB_FAILED);
        return;
    }
    // Lives until the function returns, so the returns below need no release of their own.
    StoreHandleGuard guard(g_server.store, enc);
    const int samples = uploads.src_samples;
    // One latent frame covers 1920 samples. Ten seconds, 480000 samples, give 250 + 64 = 314
    // frames of room, unless DIT_SILENCE_FRAMES is lower.
    const int capacity = std::min(samples / 1920 + 64, (int) DIT_SILENCE_FRAMES);
    // The encoder writes its floats straight into the response body, which avoids a second buffer
    // and a copy. 314 frames take 314 * 64 * 4 = 80384 bytes.
    std::string body((size_t) capacity * 64 * sizeof(float), '\0');
    const int T = vae_enc_encode_tiled(enc, uploads.src_audio, samples, (float *) &body[0], capacity,
                                       g_server.opts.synth.vae_chunk, g_server.opts.synth.vae_overlap,
                                       job_cancel_requested, &job.cancel_requested);
    job_uploads_release(&uploads);
    if (T < 0) {
        if (!job.cancel_requested.load()) fprintf(stderr, "[Server] encode: vae_enc_encode_tiled failed\n");
        job_fail(job);
        return;
    }
    fprintf(stderr, "[Server] encode: %d audio samples (%.2fs) -> %d latent frames, %.0fms\n", samples,
            (float) samples / 48000.0f, T, ms_since(start));
    // shorter than one latent frame of audio: nothing to hand back
    if (T == 0) {
        fprintf(stderr, "[Server] encode: no latent frame from %d samples\n", samples);
        job_set_state(job, JOB_FAILED);
        return;
    }
    remember(&g_last.vae_name, vae_name);
    // Cuts off the spare room: 250 frames out of 314 leave 64000 bytes.
    body.resize((size_t) T * 64 * sizeof(float));
    // The encoder may finish although a cancel arrived during its last stretch; the result is then
    // thrown away.
    if (job.cancel_requested.load()) {
        job_set_state(job, JOB_CANCELLED);
        return;
    }
    job_complete(job, std::move(body), "application/octet-stream");
    fprintf(stderr, "[Server] Job %s done (encode)\n", job.id.c_str());
}

void job_run_vae_decode(Job & job, const Request & request, JobUploads & uploads, JobOutput output) {
    if (job_cancelled_early(job, &uploads)) return;
    std::string vae_name;
    const RegistryEntry * vae = vae_entry(request, "decode", &vae_name);
    if (!vae) {
        job_set_state(job, JOB_FAILED);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    VaeDecoder * dec = store_require_vae_dec(g_server.store, vae_key(MODEL_VAE_DEC, vae));
    if (!dec) {
        fprintf(stderr, "[Server] decode: store_require_vae_dec failed\n");
        job_set_state(job, JOB_FAILED);
        return;
    }
    StoreHandleGuard guard(g_server.store, dec);
    const int T = (int) (uploads.src_latents.size() / 64);
    // Room per channel: 1920 samples for each frame plus 122880, which is 64 frames more. 250
    // frames give 602880 samples.
    const int capacity = T * 1920 + 122880;
    // Two channels, zeroed. This is a plain C allocation, so each return after it has to free it
    // by hand.
    float * planar = (float *) calloc(2 * (size_t) capacity, sizeof(float));
    if (!planar) {
        fprintf(stderr, "[Server] decode: out of memory for %d samples\n", capacity);
        job_set_state(job, JOB_FAILED);
        return;
    }
    const int n = vae_ggml_decode_tiled(dec, uploads.src_latents.data(), T, planar, capacity,
                                        g_server.opts.synth.vae_chunk, g_server.opts.synth.vae_overlap,
                                        job_cancel_requested, &job.cancel_requested);
    job_uploads_release(&uploads);
    if (n < 0) {
        free(planar);
        if (!job.cancel_requested.load()) fprintf(stderr, "[Server] decode: vae_ggml_decode_tiled failed\n");
        job_fail(job);
        return;
    }
    fprintf(stderr, "[Server] decode: %d latent frames -> %d audio samples (%.2fs), %.0fms\n", T, n,
            (float) n / 48000.0f, ms_since(start));
    // Zero samples skip the encoder and give an empty file, which the check further down turns
    // into a failure.
    std::vector<uint8_t> file = n > 0 ? job_encode_audio(job, planar, n, output, request.mp3_bitrate)
                                      : std::vector<uint8_t>();
    free(planar);
    // Checked before the empty file, because a cancelled MP3 encoder returns one as well and the
    // job would be marked failed.
    if (job.cancel_requested.load()) {
        job_set_state(job, JOB_CANCELLED);
        return;
    }
    if (file.empty()) {
        fprintf(stderr, "[Server] decode: no audio from %d latent frames\n", T);
        job_set_state(job, JOB_FAILED);
        return;
    }
    remember(&g_last.vae_name, vae_name);
    job_complete(job, std::string(file.begin(), file.end()), output.is_mp3 ? "audio/mpeg" : "audio/wav");
    fprintf(stderr, "[Server] Job %s done (decode)\n", job.id.c_str());
}
