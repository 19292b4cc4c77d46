// vane-server's submission routes, job bodies and result bodies, driven as
// users drive them: the real program (or its test build with a waiting WAV
// job) on a free loopback port, curl for every request. Validation runs on
// the random-weight models without running a network: the accepted jobs wait
// behind a long fake job and are cancelled before they start. The Slow tests
// run real jobs on those models and check every result with ffprobe.

#include "audio-peers.h"
#include "program-run.h"
#include "test_server_jobs_run.h"
#include "testmodel.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

const char BOUNDARY[] = "--vane-batch-boundary";

// The random-weight models of make-test-models, shared with the vane-synth tests.
std::string random_models() {
    const char * data = getenv("MELVANE_TEST_DATA");
    const std::string dir = std::string(data ? data : "testdata") + "/vane-synth-models";
    const std::string cmd = "flock '" + dir + ".lock' '" + sj_bin_dir() + "/make-test-models' '" + dir + "'";
    EXPECT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    return dir;
}

// GGUF files holding nothing but their architecture: the registry lists them, nothing can load them.
std::string stub_models(const std::string & dir, const std::vector<std::pair<const char *, const char *>> & files) {
    peer_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    for (const auto & f : files) {
        TestModel * tm = tm_new(1);
        gguf_set_val_str(tm_kv(tm), "general.architecture", f.second);
        EXPECT_TRUE(tm_write(tm, (dir + "/" + f.first).c_str()));
        tm_free(tm);
    }
    return dir;
}

// A 16-bit PCM WAV of zeros; the header may claim any rate.
std::string wav_file(const std::string & path, uint64_t frames, uint32_t rate, int channels) {
    const uint32_t data_bytes = (uint32_t) (frames * channels * 2);
    std::string b = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((char) (v >> (8 * i))); };
    auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; i++) b.push_back((char) (v >> (8 * i))); };
    u32(36 + data_bytes);
    b += "WAVEfmt ";
    u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
    b += "data";
    u32(data_bytes);
    b.resize(b.size() + data_bytes, '\0');
    EXPECT_TRUE(sj_write_file(path, b));
    return path;
}

std::string latent_file(const std::string & path, size_t bytes, float value = 0.0f) {
    std::string b(bytes, '\0');
    for (size_t i = 0; i + 4 <= bytes; i += 4) memcpy(&b[i], &value, 4);
    EXPECT_TRUE(sj_write_file(path, b));
    return path;
}

std::string error_body(const char * message) { return std::string("{\"error\":\"") + message + "\"}"; }

struct Part {
    std::string type;
    std::string disposition;  // empty: none
    std::string body;
};

// Splits a result body laid out exactly as the server writes it; false on
// any deviation from that layout.
bool parse_multipart(const std::string & body, std::vector<Part> * parts, std::string * why) {
    const std::string open = std::string(BOUNDARY) + "\r\n";
    const std::string close = std::string(BOUNDARY) + "--\r\n";
    size_t at = 0;
    while (true) {
        if (body.compare(at, close.size(), close) == 0) {
            if (at + close.size() == body.size()) return true;
            *why = "bytes after the closing line";
            return false;
        }
        if (body.compare(at, open.size(), open) != 0) {
            *why = "no boundary line at " + std::to_string(at);
            return false;
        }
        at += open.size();
        Part p;
        if (body.compare(at, 14, "Content-Type: ") != 0) {
            *why = "no Content-Type";
            return false;
        }
        size_t eol = body.find("\r\n", at);
        p.type = body.substr(at + 14, eol - at - 14);
        at = eol + 2;
        if (body.compare(at, 21, "Content-Disposition: ") == 0) {
            eol = body.find("\r\n", at);
            p.disposition = body.substr(at + 21, eol - at - 21);
            at = eol + 2;
        }
        if (body.compare(at, 2, "\r\n") != 0) {
            *why = "headers not ended by an empty line";
            return false;
        }
        at += 2;
        const size_t end = body.find("\r\n" + std::string(BOUNDARY), at);
        if (end == std::string::npos) {
            *why = "part not ended";
            return false;
        }
        p.body = body.substr(at, end - at);
        parts->push_back(p);
        at = end + 2;
    }
}

std::string probe_audio(const std::string & dir, const std::string & bytes, const char * ext) {
    static std::atomic<int> counter{ 0 };
    const std::string path = dir + "/probe" + std::to_string(counter++) + ext;
    sj_write_file(path, bytes);
    return peer_text("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + path + "'");
}

struct Row {
    const char * name;
    std::string  path;
    std::string  args;    // curl arguments
    int          status;  // 200: accepted
    std::string  error;   // the error body's message when refused
};

// A server of the test build over the random models; its first job waits
// until cancelled, so that accepted submissions never start.
struct HeldServer {
    SjServer    server;
    std::string blocker;

    explicit HeldServer(const std::string & dir, const std::string & args = "") {
        EXPECT_TRUE(sj_start(&server, "vane-server-jobs-fake", "--models '" + random_models() + "' " + args, dir));
        blocker = sj_id(sj_curl(server, "-X POST", "/fake/wav?ms=600000"));
        EXPECT_EQ(blocker.size(), 16u);
    }
    ~HeldServer() { sj_stop(&server); }

    // Cancels the accepted jobs while they wait, then the blocker: every one
    // ends cancelled and nothing was loaded.
    void release(const std::vector<std::string> & ids) {
        for (const std::string & id : ids) {
            EXPECT_EQ(sj_curl(server, "-X POST", "/job?id=" + id + "&cancel=1").body, "{\"status\":\"cancelled\"}");
        }
        sj_curl(server, "-X POST", "/job?id=" + blocker + "&cancel=1");
        for (const std::string & id : ids) EXPECT_EQ(sj_wait(server, id, 60), "cancelled") << id;
        EXPECT_EQ(sj_read_file(server.log).find("[Store] Load"), std::string::npos);
    }
};

void run_rows(HeldServer & held, const std::vector<Row> & rows, std::vector<std::string> * accepted) {
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        SjReply r = sj_curl(held.server, "-X POST " + row.args, row.path);
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.status == 200) {
            const std::string id = sj_id(r);
            EXPECT_EQ(id.size(), 16u) << r.body;
            EXPECT_EQ(r.body, "{\"id\":\"" + id + "\"}");
            if (!id.empty()) accepted->push_back(id);
        } else {
            EXPECT_EQ(r.body, error_body(row.error.c_str()));
            EXPECT_EQ(r.content_type, "application/json");
        }
    }
}

std::string json_arg(const std::string & dir, const char * name, const std::string & json) {
    const std::string path = dir + "/" + name;
    sj_write_file(path, json);
    return "-H 'Content-Type: application/json' --data-binary '@" + path + "'";
}

// The upload fixtures of the validation tables, written once per run.
struct Uploads {
    std::string dir, lat1, lat255, lat15000, lat15001, lat_nan, lat_inf, wav_short, wav_limit, wav_under, wav_rate1, wav_8k,
        wav_rate0, wav_rate_huge, mp3_long, garbage, empty, req, req_bad;

    explicit Uploads(const std::string & d) : dir(d) {
        lat1 = latent_file(d + "/lat1.bin", 256);
        lat255 = latent_file(d + "/lat255.bin", 255);
        lat15000 = latent_file(d + "/lat15000.bin", 256 * 15000);
        lat15001 = latent_file(d + "/lat15001.bin", 256 * 15001);
        lat_nan = latent_file(d + "/latnan.bin", 512, NAN);
        lat_inf = latent_file(d + "/latinf.bin", 256, INFINITY);
        wav_short = wav_file(d + "/short.wav", 24000, 48000, 2);
        wav_limit = wav_file(d + "/limit.wav", 28800000, 48000, 1);
        wav_under = wav_file(d + "/under.wav", 28799999, 48000, 1);
        wav_rate1 = wav_file(d + "/rate1.wav", 1000, 1, 1);
        wav_8k = wav_file(d + "/8k.wav", 4800001, 8000, 1);  // one sample past the limit once resampled
        wav_rate0 = wav_file(d + "/rate0.wav", 1000, 0, 1);
        wav_rate_huge = wav_file(d + "/ratehuge.wav", 1000, 4000000000u, 1);
        mp3_long = d + "/long.mp3";
        if (!path_exists(mp3_long)) {
            peer_run("sox -n -r 8000 -c 1 -b 16 -t wav - synth 660 sine 440 | lame --quiet -b 8 - '" + mp3_long + "'");
        }
        garbage = d + "/garbage.bin";
        sj_write_file(garbage, "this is not audio at all");
        empty = d + "/empty.bin";
        sj_write_file(empty, "");
        req = d + "/req.json";
        sj_write_file(req, "{\"caption\":\"x\",\"duration\":1}");
        req_bad = d + "/req-bad.json";
        sj_write_file(req_bad, "{\"caption\":");
    }
    std::string file(const char * part, const std::string & path) const { return "-F '" + std::string(part) + "=@" + path + "' "; }
    std::string request() const { return file("request", req); }
};

const Uploads & uploads() {
    static Uploads u(audio_scratch_dir("server-jobs-uploads"));
    return u;
}

}  // namespace

TEST(ServerJobs, SubmissionValidation) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-validation");
    HeldServer held(dir, "--max-batch 2");
    std::vector<std::string> accepted;
    const std::string r = u.request();
    auto json = [&](const char * name, const std::string & text) { return json_arg(dir, name, text); };
    std::string ten = "[";
    for (int i = 0; i < 10; i++) ten += std::string(i ? "," : "") + "{\"caption\":\"x\"}";
    ten += "]";

    const std::vector<Row> lm = {
        { "empty array", "/lm", json("a.json", "[]"), 400, "Invalid JSON" },
        { "array of a number", "/lm", json("b.json", "[1]"), 400, "Invalid JSON" },
        { "empty body", "/lm", json("c.json", ""), 400, "Invalid JSON" },
        { "not JSON", "/lm", json("d.json", "{caption"), 400, "Invalid JSON" },
        { "more than max_batch", "/lm", json("e.json", "[{\"caption\":\"a\"},{\"caption\":\"b\"},{\"caption\":\"c\"}]"), 400,
          "Request array exceeds max_batch" },
        { "no caption", "/lm", json("f.json", "{\"lyrics\":\"la\"}"), 400, "Caption is required" },
        { "models differ", "/lm", json("g.json", "[{\"caption\":\"a\"},{\"caption\":\"b\",\"lm_model\":\"m\"}]"), 400,
          "Array items must share lm_mode and lm_model" },
        { "caption before sharing", "/lm", json("h.json", "[{\"caption\":\"a\"},{\"caption\":\"\",\"lm_model\":\"m\"}]"),
          400, "Caption is required" },
        { "mode case", "/lm", json("i.json", "{\"caption\":\"a\",\"lm_mode\":\"Generate\"}"), 400,
          "Invalid lm_mode (use: generate, inspire, format)" },
        { "duration past 600 s", "/lm", json("j.json", "{\"caption\":\"a\",\"duration\":601}"), 400,
          "duration exceeds max 600 s" },
        { "four copies asked, two allowed", "/lm", json("k.json", "{\"caption\":\"a\",\"lm_batch_size\":4,\"seed\":7}"), 200, "" },
        { "two requests", "/lm", json("l.json", "[{\"caption\":\"a\"},{\"caption\":\"b\"}]"), 200, "" },
    };
    const std::vector<Row> synth = {
        { "not JSON", "/synth", json("s1.json", "nope"), 400, "Invalid JSON" },
        { "more requests than tracks", "/synth", json("s2.json", ten), 400, "Request array exceeds 9 tracks" },
        { "no caption", "/synth", json("s3.json", "{\"task_type\":\"cover\"}"), 400, "Caption is required" },
        { "no caption, extract", "/synth", json("s4.json", "{\"task_type\":\"extract\",\"track\":\"drums\"}"), 200, "" },
        { "bad format", "/synth", json("s5.json", "{\"caption\":\"x\",\"output_format\":\"flac\"}"), 400,
          "Invalid output_format (use: mp3, wav16, wav24, wav32)" },
        { "mp3 bit rate the encoder refuses", "/synth", json("s6.json", "[{\"caption\":\"x\"},{\"caption\":\"y\",\"mp3_bitrate\":0}]"),
          400, "Invalid mp3_bitrate (use: 12 to 682)" },
        { "bit rate unused by WAV", "/synth", json("s7.json", "{\"caption\":\"x\",\"output_format\":\"wav16\",\"mp3_bitrate\":0}"), 200, "" },
        { "duration past 600 s", "/synth", json("s8.json", "{\"caption\":\"x\",\"duration\":600.5}"), 400,
          "duration exceeds max 600 s" },
        { "duration 600 s", "/synth", json("s9.json", "{\"caption\":\"x\",\"duration\":600}"), 200, "" },
        { "multipart without request", "/synth", u.file("audio", u.wav_short), 400, "Multipart: missing 'request' part" },
        { "multipart bad request", "/synth", u.file("request", u.req_bad), 400, "Multipart: invalid JSON in 'request' part" },
        { "request file part wins", "/synth", u.file("request", u.req) + "-F 'request=<" + u.req_bad + "'", 200, "" },
        { "request file part wins, bad", "/synth", "-F 'request=<" + u.req + "' " + u.file("request", u.req_bad), 400,
          "Multipart: invalid JSON in 'request' part" },
        { "request as a field", "/synth", "-F 'request=<" + u.req + "'", 200, "" },
        { "src_latents 255 bytes", "/synth", r + u.file("src_latents", u.lat255), 400, "src_latents size not a multiple of 64*4 bytes" },
        { "src_latents 15001 frames", "/synth", r + u.file("src_latents", u.lat15001), 413, "src_latents exceeds max frames" },
        { "src_latents 15000 frames", "/synth", r + u.file("src_latents", u.lat15000), 200, "" },
        { "src_latents NaN", "/synth", r + u.file("src_latents", u.lat_nan), 400, "src_latents holds non-finite values" },
        { "empty audio", "/synth", r + u.file("audio", u.empty), 400, "Multipart: empty 'audio' part" },
        { "audio not audio", "/synth", r + u.file("audio", u.garbage), 400, "Failed to decode audio" },
        { "audio of 10 minutes", "/synth", r + u.file("audio", u.wav_limit), 413, "audio exceeds max duration (10 min)" },
        { "audio as a field is no upload", "/synth", r + "-F 'audio=<" + u.garbage + "'", 200, "" },
        { "ref_latents 255 bytes", "/synth", r + u.file("ref_latents", u.lat255), 400, "ref_latents size not a multiple of 64*4 bytes" },
        { "ref_latents infinite", "/synth", r + u.file("ref_latents", u.lat_inf), 400, "ref_latents holds non-finite values" },
        { "ref_audio undecodable is ignored", "/synth", r + u.file("ref_audio", u.garbage), 200, "" },
        { "ref_audio empty is ignored", "/synth", r + u.file("ref_audio", u.empty), 200, "" },
        { "ref_audio over 10 minutes", "/synth", r + u.file("ref_audio", u.mp3_long), 413, "ref_audio exceeds max duration (10 min)" },
        { "source and reference", "/synth", r + u.file("audio", u.wav_short) + u.file("ref_latents", u.lat1), 200, "" },
    };
    const std::vector<Row> understand = {
        { "not multipart", "/understand", json("u1.json", "{}"), 400, "Understand requires multipart/form-data" },
        { "bad request", "/understand", u.file("request", u.req_bad) + u.file("src_latents", u.lat1), 400,
          "Multipart: invalid JSON in 'request' part" },
        { "no recording", "/understand", r, 400, "Multipart: missing 'audio' or 'src_latents' part" },
        { "latents as a field", "/understand", "-F 'src_latents=<" + u.lat1 + "'", 400, "Multipart: missing 'audio' or 'src_latents' part" },
        { "latents 255 bytes", "/understand", u.file("src_latents", u.lat255), 400, "src_latents size not a multiple of 64*4 bytes" },
        { "audio undecodable", "/understand", u.file("audio", u.garbage), 400, "Failed to decode audio" },
        { "long MP3", "/understand", u.file("audio", u.mp3_long), 413, "audio exceeds max duration (10 min)" },
        { "latents", "/understand", u.file("src_latents", u.lat1), 200, "" },
        { "audio and latents", "/understand", u.file("src_latents", u.lat1) + u.file("audio", u.wav_short), 200, "" },
    };
    const std::string both = "Multipart: provide exactly one of 'audio' (encode) or 'src_latents' (decode)";
    const std::vector<Row> vae = {
        { "not multipart", "/vae", json("v1.json", "{}"), 400, "VAE endpoint requires multipart/form-data" },
        { "bad request", "/vae", u.file("request", u.req_bad) + u.file("src_latents", u.lat1), 400,
          "Multipart: invalid JSON in 'request' part" },
        { "both", "/vae", u.file("audio", u.wav_short) + u.file("src_latents", u.lat1), 400, both },
        { "neither", "/vae", r, 400, both },
        { "audio as a field", "/vae", "-F 'audio=<" + u.wav_short + "'", 400, both },
        { "empty audio", "/vae", u.file("audio", u.empty), 400, "Multipart: empty 'audio' part" },
        { "28800000 samples", "/vae", u.file("audio", u.wav_limit), 413, "audio exceeds max duration (10 min)" },
        { "28799999 samples", "/vae", u.file("audio", u.wav_under), 200, "" },
        { "8 kHz, past 10 minutes once resampled", "/vae", u.file("audio", u.wav_8k), 413, "audio exceeds max duration (10 min)" },
        { "rate 1 Hz", "/vae", u.file("audio", u.wav_rate1), 400, "Failed to decode audio" },
        { "rate 0", "/vae", u.file("audio", u.wav_rate0), 400, "Failed to decode audio" },
        { "rate 4 GHz", "/vae", u.file("audio", u.wav_rate_huge), 400, "Failed to decode audio" },
        { "MP3 of 11 minutes", "/vae", u.file("audio", u.mp3_long), 413, "audio exceeds max duration (10 min)" },
        { "latents 15001 frames", "/vae", u.file("src_latents", u.lat15001), 413, "src_latents exceeds max frames" },
        { "latents NaN", "/vae", u.file("src_latents", u.lat_nan), 400, "src_latents holds non-finite values" },
        { "bad format", "/vae", "-F 'request={\"output_format\":\"ogg\"}' " + u.file("src_latents", u.lat1), 400,
          "Invalid output_format (use: mp3, wav16, wav24, wav32)" },
        { "bit rate too high", "/vae", "-F 'request={\"mp3_bitrate\":1000}' " + u.file("src_latents", u.lat1), 400,
          "Invalid mp3_bitrate (use: 12 to 682)" },
        { "decode", "/vae", u.file("src_latents", u.lat1), 200, "" },
        { "encode", "/vae", u.file("audio", u.wav_short), 200, "" },
    };
    for (const auto * table : { &lm, &synth, &understand, &vae }) run_rows(held, *table, &accepted);

    const std::string log = sj_read_file(held.server.log);
    EXPECT_NE(log.find("created (LM, mode=0, N=2)"), std::string::npos) << "one request of lm_batch_size 4, max 2";
    EXPECT_NE(log.find("[Server] WARNING: failed to decode ref_audio, ignoring\n"), std::string::npos);
    EXPECT_NE(log.find("[Server] Source latents: 15000 frames (600.00s), VAE encode skipped\n"), std::string::npos);
    EXPECT_NE(log.find("created (vae encode, 600.00s audio)"), std::string::npos);
    EXPECT_NE(log.find("[Server] Job "), std::string::npos);
    held.release(accepted);
}

TEST(ServerJobs, MissingModelsAnswer501) {
    const std::string dir = audio_scratch_dir("server-jobs-501");
    const std::string synth_only = stub_models(dir + "/synth-only", { { "dit.gguf", "melvane-dit" },
                                                                       { "te.gguf", "melvane-text-enc" },
                                                                       { "vae.gguf", "melvane-vae" } });
    const std::string lm_only = stub_models(dir + "/lm-only", { { "lm.gguf", "melvane-lm" } });
    const struct {
        const std::string & models;
        const char *        path;
        const char *        error;
    } cases[] = {
        { synth_only, "/lm", "No LM models in registry" },
        { synth_only, "/understand", "Understand requires LM, DiT and VAE models" },
        { lm_only, "/synth", "No synth models in registry (need dit + text-encoder + vae)" },
        { lm_only, "/vae", "VAE endpoint requires a VAE in the registry" },
        { lm_only, "/understand", "Understand requires LM, DiT and VAE models" },
    };
    for (const std::string * models : { &synth_only, &lm_only }) {
        SjServer s;
        ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + *models + "'", dir));
        for (const auto & c : cases) {
            if (&c.models != models) continue;
            SjReply r = sj_post_json(s, c.path, "{\"caption\":\"x\"}");
            EXPECT_EQ(r.status, 501) << c.path;
            EXPECT_EQ(r.body, error_body(c.error)) << c.path;
        }
        EXPECT_EQ(sj_stop(&s), 0);
    }
}

// Bodies a browser or a broken client may send: each answered, none fatal.
TEST(ServerJobs, MultipartOddities) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-odd");
    HeldServer held(dir);
    std::vector<std::string> accepted;
    const std::string req = "{\"caption\":\"x\"}";
    const std::string truncated = dir + "/truncated.txt";
    sj_write_file(truncated, "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + req + "\r\n--b");
    const std::string tiny = dir + "/tiny.txt";
    std::string parts;
    for (int i = 0; i < 1100; i++) parts += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"x\"\r\n\r\nx\r\n";
    sj_write_file(tiny, parts + "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + req + "\r\n--b--\r\n");
    const std::string few = dir + "/few.txt";
    std::string few_parts;
    for (int i = 0; i < 500; i++) few_parts += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    sj_write_file(few, few_parts + "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + req + "\r\n--b--\r\n");
    const struct {
        const char * name;
        std::string  args;
        int          status;
        std::string  input = "";
    } cases[] = {
        { "no boundary", "-H 'Content-Type: multipart/form-data' --data-binary '@" + truncated + "'", 400 },
        { "truncated closing boundary", "-H 'Content-Type: multipart/form-data; boundary=b' --data-binary '@" + truncated + "'", 400 },
        { "1101 tiny file parts", "-H 'Content-Type: multipart/form-data; boundary=b' --data-binary '@" + tiny + "'", 400 },
        { "501 tiny fields", "-H 'Content-Type: multipart/form-data; boundary=b' --data-binary '@" + few + "'", 200 },
        { "257 MiB body", "-H 'Content-Type: application/json' --data-binary @-", 413, "head -c 269484032 /dev/zero" },
        { "257 MiB chunked", "-H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' -T -", 413,
          "head -c 269484032 /dev/zero" },
        { "latents where the request goes", u.file("request", u.lat1), 400 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        SjReply r = sj_curl(held.server, "-X POST " + c.args, "/synth", c.input);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (r.status == 200) accepted.push_back(sj_id(r));
        EXPECT_EQ(sj_get(held.server, "/health").status, 200);
    }
    held.release(accepted);
}

// Beyond 64 waiting submissions the routes answer 503; once the queue drains they accept again.
TEST(ServerJobs, QueueBound) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-queue");
    HeldServer held(dir);
    std::vector<std::string> accepted;
    for (int i = 0; i < 64; i++) {
        SjReply r = sj_curl(held.server, "-X POST " + u.file("src_latents", u.lat1), "/vae");
        ASSERT_EQ(r.status, 200) << i << ": " << r.body;
        accepted.push_back(sj_id(r));
    }
    for (const char * path : { "/vae", "/synth" }) {
        SjReply r = sj_curl(held.server, "-X POST " + u.request() + u.file("src_latents", u.lat1), path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body, error_body("Job queue full, try again later"));
    }
    held.release(accepted);
    SjReply again = sj_curl(held.server, "-X POST " + u.file("src_latents", u.lat1), "/vae");
    EXPECT_EQ(again.status, 200) << again.body;
    sj_curl(held.server, "-X POST", "/job?id=" + sj_id(again) + "&cancel=1");
}
