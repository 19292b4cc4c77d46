// vane-server's submission routes, job bodies and result bodies, driven as
// users drive them: the real program (or its test build with a waiting WAV
// job) on a free loopback port, curl for every request. Validation runs on
// stub models without running a network: the accepted jobs wait behind a
// long fake job and are cancelled before they start. The Slow tests
// run real jobs on those models and check every result with ffprobe.

#include "audio-peers.h"
#include "gguf-patch.h"
#include "multipart.h"
#include "request.h"
#include "program-run.h"
#include "stub-models.h"
#include "test_server_jobs_run.h"
#include "testmodel-lm.h"
#include "testmodel.h"
#include "tokenizer_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

// The two leading dashes belong to the delimiter line, not to the boundary's name: the
// Content-Type header that expect_tracks checks names it without them. The whole string is 21
// characters, so a closing line, with two more dashes and CRLF, takes 25 bytes, the figure
// ResultBodyBytes adds.
const char BOUNDARY[] = "--vane-batch-boundary";



// A registry of every kind whose files cannot be loaded: for the tests that
// run no network (a job that tries one fails).
std::string stub_registry(const std::string & dir) {
    // One file of each kind lets all the routes get past their check for missing models, the 501
    // of MissingModelsAnswer501, so that a submission reaches the validation under test. A job
    // that really starts on these files ends as failed, which UnloadableVaeFailsOnlyItsJob relies
    // on.
    return stub_models(dir + "/stub-models", { { "dit.gguf", "melvane-dit" }, { "lm.gguf", "melvane-lm" },
                                               { "te.gguf", "melvane-text-enc" }, { "vae.gguf", "melvane-vae" } });
}

// Fixture files are shared by the test processes ctest runs in parallel:
// each is written under a private name and renamed into place, once.
void write_fixture(const std::string & path, const std::string & bytes) {
    // A file already there counts as current when its length matches; its content is not compared.
    // A fixture whose bytes change while its length stays the same therefore needs a new name.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (size_t) st.st_size == bytes.size()) return;
    // The process id keeps two test processes from writing the same temporary file. The rename
    // stays within one directory, so a reader finds either no file or a complete one, and when two
    // processes race the later rename just puts equal bytes in place.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    EXPECT_TRUE(sj_write_file(tmp, bytes)) << tmp;
    EXPECT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

// A 16-bit PCM WAV of zeros; the header may claim any rate.
std::string wav_file(const std::string & path, uint64_t frames, uint32_t rate, int channels) {
    // Two bytes per sample and channel: 24000 stereo frames give 96000. The RIFF size fields hold
    // 32 bits, so frames * channels * 2 + 36 has to stay below 4 GiB.
    const uint32_t data_bytes = (uint32_t) (frames * channels * 2);
    std::string b = "RIFF";
    // Both helpers write the low byte first, as RIFF requires, whatever the byte order of the
    // host.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((char) (v >> (8 * i))); };
    auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; i++) b.push_back((char) (v >> (8 * i))); };
    // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk, 8
    // of the data chunk's head, then the samples. With the 8 bytes before it the header is 44
    // bytes long, the 44u in the size checks further down.
    u32(36 + data_bytes);
    b += "WAVEfmt ";
    // In order: chunk size 16, format tag 1 for PCM, channels, sample rate, bytes per second,
    // bytes per frame, bits per sample. The bytes per second are computed in 32 bits and wrap for
    // a claimed rate of 4000000000; such a header is meant to be refused anyway.
    u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
    b += "data";
    u32(data_bytes);
    b.resize(b.size() + data_bytes, '\0');
    write_fixture(path, b);
    return path;
}

// Writes raw 32-bit floats, all equal to value. The server counts a frame as 64 floats, 256 bytes,
// so 256 * 15000 bytes are 15000 frames. NaN or infinity as value makes the whole file non-finite.
std::string latent_file(const std::string & path, size_t bytes, float value = 0.0f) {
    std::string b(bytes, '\0');
    // Only whole floats are written; a remainder keeps its zero bytes. For the 255 byte file that
    // is 63 floats and 3 zero bytes.
    for (size_t i = 0; i + 4 <= bytes; i += 4) memcpy(&b[i], &value, 4);
    write_fixture(path, b);
    return path;
}

// The message goes in unescaped, so it must hold no double quote or backslash. The server's
// messages quote part names with single quotes, which need no escape in JSON.
std::string error_body(const char * message) { return std::string("{\"error\":\"") + message + "\"}"; }

// One part as parse_multipart cuts it out: header values without their names and line ends, and
// the body without the CRLF in front of the next boundary line.
struct Part {
    std::string type;
    std::string disposition;  // empty: none
    std::string body;
};

// Splits a result body laid out exactly as the server writes it; false on
// any deviation from that layout.
bool parse_multipart(const std::string & body, std::vector<Part> * parts, std::string * why) {
    // The two lines differ right after the boundary, CRLF against two dashes, so at a given offset
    // at most one of them can match.
    const std::string open = std::string(BOUNDARY) + "\r\n";
    const std::string close = std::string(BOUNDARY) + "--\r\n";
    size_t at = 0;
    while (true) {
        // At the top of each turn the offset stands where a boundary line must begin. An empty
        // body matches neither line and is reported as having no boundary line at 0.
        if (body.compare(at, close.size(), close) == 0) {
            // The closing line has to be the very end of the body. Parts are appended while
            // parsing, so after a false return the vector may hold those read before the
            // deviation.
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
        // 14 is the length of "Content-Type: ", and the 21 below that of "Content-Disposition: ";
        // the values start right behind them.
        if (body.compare(at, 14, "Content-Type: ") != 0) {
            *why = "no Content-Type";
            return false;
        }
        size_t eol = body.find("\r\n", at);
        p.type = body.substr(at + 14, eol - at - 14);
        at = eol + 2;
        // This header is optional, but has to follow Content-Type directly. Audio and JSON parts
        // come without it, latent parts with it.
        if (body.compare(at, 21, "Content-Disposition: ") == 0) {
            eol = body.find("\r\n", at);
            p.disposition = body.substr(at + 21, eol - at - 21);
            at = eol + 2;
        }
        // Any further header, or the two known ones in the other order, ends here as a deviation.
        if (body.compare(at, 2, "\r\n") != 0) {
            *why = "headers not ended by an empty line";
            return false;
        }
        at += 2;
        // The CRLF before a boundary line is part of the delimiter, so the search looks for both
        // together. Binary bodies may hold line ends of their own, and an empty part is found with
        // end equal to at.
        const size_t end = body.find("\r\n" + std::string(BOUNDARY), at);
        if (end == std::string::npos) {
            *why = "part not ended";
            return false;
        }
        p.body = body.substr(at, end - at);
        parts->push_back(p);
        // Steps over the CRLF only, which leaves the offset on the boundary line that the next
        // turn compares.
        at = end + 2;
    }
}

// Writes the bytes to a new file in dir and returns what ffprobe prints for its stream, such as
// "48000,2\n" for 48 kHz stereo. The path is put between single quotes for the shell, so dir must
// contain none.
std::string probe_audio(const std::string & dir, const std::string & bytes, const char * ext) {
    // Shared by all calls in the process, so a later probe never overwrites the file of an earlier
    // one and a failing track can still be looked at.
    static std::atomic<int> counter{ 0 };
    const std::string path = dir + "/probe" + std::to_string(counter++) + ext;
    sj_write_file(path, bytes);
    return peer_text("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + path + "'");
}

// One submission with the answer it must get. args is pasted into a shell command and carries its
// own quoting; error is ignored when status is 200.
struct Row {
    const char * name;
    std::string  path;
    std::string  args;    // curl arguments
    int          status;  // 200: accepted
    std::string  error;   // the error body's message when refused
};

// A server of the test build over stub models; its first job waits until
// cancelled, so that accepted submissions never start.
struct HeldServer {
    SjServer    server;
    // Id of the job that occupies the worker; release cancels it last.
    std::string blocker;

    // The 600000 ms of the blocker, 10 minutes, must outlast the test, or the accepted jobs would
    // start on the stub models. The checks are EXPECTs because gtest's fatal assertions cannot be
    // used in a constructor.
    explicit HeldServer(const std::string & dir, const std::string & args = "") {
        EXPECT_TRUE(sj_start(&server, "vane-server-jobs-fake", "--models '" + stub_registry(dir) + "' " + args, dir));
        blocker = sj_id(sj_curl(server, "-X POST", "/fake/wav?ms=600000"));
        EXPECT_EQ(blocker.size(), 16u);
    }
    // Runs also when a failed ASSERT leaves the test before release, so the server process is
    // stopped in that case too.
    ~HeldServer() { EXPECT_EQ(sj_stop(&server), 0) << "the server ended by itself"; }

    // Cancels the accepted jobs while they wait, then the blocker: every one
    // ends cancelled and nothing was loaded.
    void release(const std::vector<std::string> & ids) {
        // The waiting jobs go first. If the blocker were cancelled before them, the worker would
        // take the next job from the queue and try to load a stub, and the log check below would
        // find it.
        for (const std::string & id : ids) {
            EXPECT_EQ(sj_curl(server, "-X POST", "/job?id=" + id + "&cancel=1").body, "{\"status\":\"cancelled\"}");
        }
        sj_curl(server, "-X POST", "/job?id=" + blocker + "&cancel=1");
        for (const std::string & id : ids) EXPECT_EQ(sj_wait(server, id, 60), "cancelled") << id;
        // Read after the waits, when all the accepted ids have reached their end, so the search
        // covers the whole life of these jobs.
        const std::string log = sj_read_file(server.log);
        for (const char * started : { "[Store] Load", "[Server] Loading synth", "[Server] encode:", "[Server] decode:",
                                      "[Understand-Load]", "[Vane-LM] Ready" }) {
            EXPECT_EQ(log.find(started), std::string::npos) << started;
        }
    }
};

// Sends the rows in order and appends the ids of the accepted ones, so that several tables can
// share one vector and a single release at the end. A row that fails does not stop the ones after
// it.
void run_rows(HeldServer & held, const std::vector<Row> & rows, std::vector<std::string> * accepted) {
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        SjReply r = sj_curl(held.server, "-X POST " + row.args, row.path);
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.status == 200) {
            const std::string id = sj_id(r);
            EXPECT_EQ(id.size(), 16u) << r.body;
            // The whole body is compared, not only the id in it: an additional field in the reply
            // would fail here.
            EXPECT_EQ(r.body, "{\"id\":\"" + id + "\"}");
            // An empty id would make release send a cancellation for no job, so it is left out;
            // the size check above has already reported it.
            if (!id.empty()) accepted->push_back(id);
        } else {
            EXPECT_EQ(r.body, error_body(row.error.c_str()));
            EXPECT_EQ(r.content_type, "application/json");
        }
    }
}

// Writes the JSON to a file and returns the curl arguments that send it byte for byte, so the text
// needs no shell quoting and may be megabytes long. Each name must be used once per directory: the
// tables are built completely before the first request goes out, so a name used twice would make
// the earlier row send the later text.
std::string json_arg(const std::string & dir, const char * name, const std::string & json) {
    const std::string path = dir + "/" + name;
    sj_write_file(path, json);
    return "-H 'Content-Type: application/json' --data-binary '@" + path + "'";
}

// The upload fixtures of the validation tables, written once per run.
struct Uploads {
    // Paths only; the constructor writes the files. The names tell the property that a row depends
    // on: frames or bytes of latents, length or claimed rate of a WAV.
    std::string dir, lat1, lat255, lat15000, lat15001, lat_nan, lat_inf, wav_short, wav_limit, wav_under, wav_rate1, wav_8k,
        wav_rate0, wav_rate_huge, mp3_long, garbage, empty, req, req_bad;

    explicit Uploads(const std::string & d) : dir(d) {
        lat1 = latent_file(d + "/lat1.bin", 256);
        lat255 = latent_file(d + "/lat255.bin", 255);
        // 15000 frames are 600 s at 25 frames per second and the most that is accepted; the file
        // below has one frame more and must get 413.
        lat15000 = latent_file(d + "/lat15000.bin", 256 * 15000);
        lat15001 = latent_file(d + "/lat15001.bin", 256 * 15001);
        lat_nan = latent_file(d + "/latnan.bin", 512, NAN);
        lat_inf = latent_file(d + "/latinf.bin", 256, INFINITY);
        wav_short = wav_file(d + "/short.wav", 24000, 48000, 2);
        // For audio the limit itself is already refused: 28800000 samples at 48 kHz are exactly
        // 600 s and get 413, while the file below, one sample shorter, is accepted. Latents
        // differ, as their limit of 15000 frames is still allowed.
        wav_limit = wav_file(d + "/limit.wav", 28800000, 48000, 1);
        wav_under = wav_file(d + "/under.wav", 28799999, 48000, 1);
        // The rates 1, 0 and 4000000000 fit the header's 32-bit field but are no usable sample
        // rates; /vae has to answer 400 for each of them.
        wav_rate1 = wav_file(d + "/rate1.wav", 1000, 1, 1);
        // The raw count is far below 28800000, so a check that compared samples before taking the
        // rate into account would let this file through.
        wav_8k = wav_file(d + "/8k.wav", 4800001, 8000, 1);  // one sample past the limit once resampled
        wav_rate0 = wav_file(d + "/rate0.wav", 1000, 0, 1);
        wav_rate_huge = wav_file(d + "/ratehuge.wav", 1000, 4000000000u, 1);
        mp3_long = d + "/long.mp3";
        // The length of an MP3 is not known in advance, so write_fixture's comparison of sizes
        // cannot serve here and the existence of the file decides. The mv runs only if lame
        // succeeded, so a broken encoding never gets the final name. At 8 kbit/s the 660 s take
        // about 660 kB: a small upload that becomes far too long once decoded.
        if (!path_exists(mp3_long)) {
            const std::string tmp = mp3_long + ".tmp" + std::to_string(getpid());
            peer_run("sox -n -r 8000 -c 1 -b 16 -t wav - synth 660 sine 440 | lame --quiet -b 8 - '" + tmp + "' && mv '" +
                     tmp + "' '" + mp3_long + "'");
        }
        garbage = d + "/garbage.bin";
        write_fixture(garbage, "this is not audio at all");
        empty = d + "/empty.bin";
        write_fixture(empty, "");
        req = d + "/req.json";
        write_fixture(req, "{\"caption\":\"x\",\"duration\":1}");
        req_bad = d + "/req-bad.json";
        write_fixture(req_bad, "{\"caption\":");
    }
    // With "=@" curl sends the file as an upload with a file name; the "=<" written out in some
    // rows sends the same bytes as a plain form field. The routes treat the two differently, and
    // several rows test just that. The trailing space lets calls be joined with +.
    std::string file(const char * part, const std::string & path) const { return "-F '" + std::string(part) + "=@" + path + "' "; }
    std::string request() const { return file("request", req); }
};

const Uploads & uploads() {
    // Built at the first call and once per process, so tests that need no uploads do not pay for
    // writing them.
    static Uploads u(audio_scratch_dir("server-jobs-uploads"));
    return u;
}

}  // namespace

// Sends four tables of submissions, one per route, to a single held server and compares status and
// body of each reply. The accepted jobs keep waiting until the end, so the rows with status 200
// must stay well below the 64 places that QueueBound fills.
TEST(ServerJobs, SubmissionValidation) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-validation");
    HeldServer held(dir, "--max-batch 2");
    std::vector<std::string> accepted;
    const std::string r = u.request();
    auto json = [&](const char * name, const std::string & text) { return json_arg(dir, name, text); };
    // Ten minimal requests, one more than the nine tracks a synthesis may have. The row that uses
    // them expects the message about tracks although the server runs with --max-batch 2, so that
    // option does not bound /synth.
    std::string ten = "[";
    for (int i = 0; i < 10; i++) ten += std::string(i ? "," : "") + "{\"caption\":\"x\"}";
    ten += "]";
    // texts past their bounds, and a document past the JSON limit
    const std::string long_text(40000, 'c');
    // The text is placed between the quotes as it is and must need no JSON escape; the callers
    // pass runs of one letter.
    auto with = [](const char * key, const std::string & text) {
        return "{\"caption\":\"x\",\"" + std::string(key) + "\":\"" + text + "\"}";
    };
    // 9 << 20 is 9437184 bytes, past the 8 MiB of 8388608. The lyrics also break their own limit
    // of 32768 bytes, but the rows expect 413: the size of the document is judged before its
    // fields.
    const std::string huge = with("lyrics", std::string(9 << 20, 'a'));
    const std::string long_caption = "{\"caption\":\"" + long_text + "\"}";
    const std::string caption_error = "caption is 40000 bytes long, the limit is 32768 bytes";
    // The counterpart of json for forms: the text travels as the file part 'request'. It writes to
    // the same directory, so its names must differ from those given to json too.
    auto part = [&](const char * name, const std::string & text) {
        const std::string path = dir + "/" + name;
        sj_write_file(path, text);
        return u.file("request", path);
    };

    // Some rows fix the order of checks. In "caption before sharing" the second item lacks a
    // caption and also names another model; the answer must be about the caption. Asking for four
    // copies is no error: the number is cut to the two allowed, which the log check after the
    // tables confirms. The chunked row announces no length, so its limit has to be noticed while
    // the body arrives.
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
        { "caption of 40000 bytes", "/lm", json("m.json", long_caption), 400, caption_error },
        { "temperature past the float range", "/lm", json("p.json", "{\"caption\":\"a\",\"lm_temperature\":1e39}"), 400,
          "lm_temperature 1e+39 is beyond the single-precision range" },
        { "JSON past 8 MiB", "/lm", json("n.json", huge), 413, "Request JSON exceeds 8 MiB" },
        { "JSON past 8 MiB, no length", "/lm", "-H 'Transfer-Encoding: chunked' " + json("o.json", huge), 413,
          "Request JSON exceeds 8 MiB" },
    };
    // Rows that look alike differ on purpose. A bit rate of 0 is refused where no format is given,
    // since the output is then MP3, and ignored for wav16. An empty 'audio' part is an error, an
    // empty 'ref_audio' part counts as absent. When 'request' comes both as file and as field the
    // file decides, whichever of the two is valid. Extract is the task that needs no caption here.
    const std::vector<Row> synth = {
        { "not JSON", "/synth", json("s1.json", "nope"), 400, "Invalid JSON" },
        { "more requests than tracks", "/synth", json("s2.json", ten), 400, "Request array exceeds 9 tracks" },
        { "no caption", "/synth", json("s3.json", "{\"task_type\":\"cover\"}"), 400, "Caption is required" },
        { "no caption, extract", "/synth", json("s4.json", "{\"task_type\":\"extract\",\"track\":\"drums\"}"), 200, "" },
        { "bad format", "/synth", json("s5.json", "{\"caption\":\"x\",\"output_format\":\"flac\"}"), 400,
          "Invalid output_format (use: mp3, wav16, wav24, wav32)" },
        { "bad format of a later item", "/synth", json("s5b.json", "[{\"caption\":\"x\"},{\"caption\":\"y\",\"output_format\":\"flac\"}]"),
          400, "Invalid output_format (use: mp3, wav16, wav24, wav32)" },
        { "caption of 40000 bytes", "/synth", json("s10.json", long_caption), 400, caption_error },
        { "lyrics of 40000 bytes", "/synth", json("s11.json", with("lyrics", long_text)), 400,
          "lyrics is 40000 bytes long, the limit is 32768 bytes" },
        { "keyscale of 300 bytes", "/synth", json("s12.json", with("keyscale", std::string(300, 'k'))), 400,
          "keyscale is 300 bytes long, the limit is 256 bytes" },
        { "guidance of a later item past the float range", "/synth",
          json("s16.json", "[{\"caption\":\"x\"},{\"caption\":\"y\",\"guidance_scale\":-1e40}]"), 400,
          "guidance_scale -1e+40 is beyond the single-precision range" },
        { "request part past the float range", "/synth", part("s17.json", "{\"caption\":\"x\",\"shift\":1e300}"), 400,
          "shift 1e+300 is beyond the single-precision range" },
        { "JSON past 8 MiB", "/synth", json("s13.json", huge), 413, "Request JSON exceeds 8 MiB" },
        { "request part past 8 MiB", "/synth", part("s14.json", huge), 413, "Request JSON exceeds 8 MiB" },
        { "request part caption of 40000 bytes", "/synth", part("s15.json", long_caption), 400, caption_error },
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
        { "ref_audio undecodable", "/synth", r + u.file("ref_audio", u.garbage), 400, "Failed to decode audio" },
        { "ref_audio empty is ignored", "/synth", r + u.file("ref_audio", u.empty), 200, "" },
        { "ref_audio over 10 minutes", "/synth", r + u.file("ref_audio", u.mp3_long), 413, "ref_audio exceeds max duration (10 min)" },
        { "source and reference", "/synth", r + u.file("audio", u.wav_short) + u.file("ref_latents", u.lat1), 200, "" },
    };
    // The request part is optional on this route: latents alone are accepted. So are audio and
    // latents together, which /vae refuses. Latents sent as a plain field count as missing.
    const std::vector<Row> understand = {
        { "not multipart", "/understand", json("u1.json", "{}"), 400, "Understand requires multipart/form-data" },
        { "bad request", "/understand", u.file("request", u.req_bad) + u.file("src_latents", u.lat1), 400,
          "Multipart: invalid JSON in 'request' part" },
        { "no recording", "/understand", r, 400, "Multipart: missing 'audio' or 'src_latents' part" },
        { "latents as a field", "/understand", "-F 'src_latents=<" + u.lat1 + "'", 400, "Multipart: missing 'audio' or 'src_latents' part" },
        { "latents 255 bytes", "/understand", u.file("src_latents", u.lat255), 400, "src_latents size not a multiple of 64*4 bytes" },
        { "audio undecodable", "/understand", u.file("audio", u.garbage), 400, "Failed to decode audio" },
        { "long MP3", "/understand", u.file("audio", u.mp3_long), 413, "audio exceeds max duration (10 min)" },
        { "caption of 40000 bytes", "/understand", part("u2.json", long_caption) + u.file("src_latents", u.lat1), 400,
          caption_error },
        { "request past 8 MiB", "/understand", part("u3.json", huge) + u.file("src_latents", u.lat1), 413,
          "Request JSON exceeds 8 MiB" },
        { "latents", "/understand", u.file("src_latents", u.lat1), 200, "" },
        { "audio and latents", "/understand", u.file("src_latents", u.lat1) + u.file("audio", u.wav_short), 200, "" },
    };
    // One message for two mistakes, giving both inputs and giving neither.
    const std::string both = "Multipart: provide exactly one of 'audio' (encode) or 'src_latents' (decode)";
    // Audio selects encoding and latents decoding, so exactly one must be there as an upload; sent
    // as a plain field the audio does not count and the answer is the one for neither. Two rows
    // write the request directly into the form as a field, which this route reads as well.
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
        { "request past 8 MiB", "/vae", part("v2.json", huge) + u.file("src_latents", u.lat1), 413,
          "Request JSON exceeds 8 MiB" },
        { "decode", "/vae", u.file("src_latents", u.lat1), 200, "" },
        { "encode", "/vae", u.file("audio", u.wav_short), 200, "" },
    };
    for (const auto * table : { &lm, &synth, &understand, &vae }) run_rows(held, *table, &accepted);

    // The log shows what a reply with only an id cannot: how the accepted submissions were
    // understood.
    const std::string log = sj_read_file(held.server.log);
    EXPECT_NE(log.find("created (LM, mode=0, N=2)"), std::string::npos) << "one request of lm_batch_size 4, max 2";
    // 15000 frames / 25 per second = 600.00 s.
    EXPECT_NE(log.find("[Server] Source latents: 15000 frames (600.00s), VAE encode skipped\n"), std::string::npos);
    // The 28799999 samples last 599.99998 s, which two decimals print as 600.00.
    EXPECT_NE(log.find("created (vae encode, 600.00s audio)"), std::string::npos);
    EXPECT_NE(log.find("[Server] Job "), std::string::npos);
    held.release(accepted);
}

// A route whose models are absent from the registry answers 501. Two registries are used, one with
// everything but the language model and one with nothing else, so /understand, which needs both
// sides, is refused by each.
TEST(ServerJobs, MissingModelsAnswer501) {
    const std::string dir = audio_scratch_dir("server-jobs-501");
    const std::string synth_only = stub_models(dir + "/synth-only", { { "dit.gguf", "melvane-dit" },
                                                                       { "te.gguf", "melvane-text-enc" },
                                                                       { "vae.gguf", "melvane-vae" } });
    const std::string lm_only = stub_models(dir + "/lm-only", { { "lm.gguf", "melvane-lm" } });
    const struct {
        // A reference, not a copy: the loop below tells the rows apart by the address of this
        // string, so each row has to name one of the two variables directly.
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
            // Compares addresses, which leaves only the rows written for the registry this server
            // was started on.
            if (&c.models != models) continue;
            // Plain JSON goes to /understand and /vae as well, though they take multipart only and
            // would answer 400. Getting 501 shows that the models are checked before the content
            // type.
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
    // The last line lacks the two dashes that would close the form. The same file also serves the
    // row whose header names no boundary at all.
    sj_write_file(truncated, "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + req + "\r\n--b");
    const std::string tiny = dir + "/tiny.txt";
    std::string parts;
    // Each part has a file name and so counts as an upload; with the request that makes 1101
    // parts, which must be refused.
    for (int i = 0; i < 1100; i++) parts += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"x\"\r\n\r\nx\r\n";
    sj_write_file(tiny, parts + "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + req + "\r\n--b--\r\n");
    const std::string few = dir + "/few.txt";
    std::string few_parts;
    // Without a file name these are plain fields: 500 and the request make 501, a number that must
    // still be accepted.
    for (int i = 0; i < 500; i++) few_parts += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    sj_write_file(few, few_parts + "--b\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + req + "\r\n--b--\r\n");
    const struct {
        const char * name;
        std::string  args;
        int          status;
        // A shell command whose output becomes curl's standard input, for the bodies too large to
        // keep in a file. 269484032 bytes are 257 MiB, one past the 256 MiB limit on any body.
        // Rows that leave it out send no input.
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
        // Everything goes to /synth, so only the shape of the body differs between the rows.
        SjReply r = sj_curl(held.server, "-X POST " + c.args, "/synth", c.input);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (r.status == 200) accepted.push_back(sj_id(r));
        // Asked after each body, so that the trace names the one that brought the server down.
        EXPECT_EQ(sj_get(held.server, "/health").status, 200);
    }
    held.release(accepted);
}

// Beyond 64 waiting submissions the routes answer 503; a waiting job that is
// cancelled leaves the queue at once and gives its place back.
TEST(ServerJobs, QueueBound) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-queue");
    HeldServer held(dir);
    std::vector<std::string> accepted;
    // The blocker is running, not waiting, so it takes none of the 64 places.
    for (int i = 0; i < 64; i++) {
        SjReply r = sj_curl(held.server, "-X POST " + u.file("src_latents", u.lat1), "/vae");
        ASSERT_EQ(r.status, 200) << i << ": " << r.body;
        accepted.push_back(sj_id(r));
    }
    // Tries two routes because they share one queue. The form carries a request and latents, which
    // makes it valid for both, so nothing but the full queue can refuse it.
    auto refused = [&] {
        for (const char * path : { "/vae", "/synth" }) {
            SjReply r = sj_curl(held.server, "-X POST " + u.request() + u.file("src_latents", u.lat1), path);
            EXPECT_EQ(r.status, 503) << path;
            EXPECT_EQ(r.body, error_body("Job queue full, try again later"));
        }
    };
    refused();
    // A copy, because the erase below moves the later ids down and a reference would then name
    // another job.
    const std::string cancelled = accepted[10];
    accepted.erase(accepted.begin() + 10);  // read as cancelled, it may leave the table
    EXPECT_EQ(sj_curl(held.server, "-X POST", "/job?id=" + cancelled + "&cancel=1").body, "{\"status\":\"cancelled\"}");
    // A second look, through the status route: the state has to be there already while the blocker
    // still occupies the worker.
    EXPECT_EQ(sj_get(held.server, "/job?id=" + cancelled).body, "{\"status\":\"cancelled\"}");
    // One cancellation gives back exactly one place: this submission gets it, and the next call of
    // refused finds the queue full again.
    SjReply again = sj_curl(held.server, "-X POST " + u.file("src_latents", u.lat1), "/vae");
    EXPECT_EQ(again.status, 200) << again.body;
    accepted.push_back(sj_id(again));
    refused();
    held.release(accepted);
    // After the release the queue must still take and run work. The model name is looked up when
    // the job runs, not on submission, hence 200 first and then failed.
    SjReply later = sj_post_json(held.server, "/synth", "{\"caption\":\"x\",\"synth_model\":\"absent.gguf\"}");
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(sj_wait(held.server, sj_id(later)), "failed");
}

namespace {

// Reads one figure in kB from Linux's /proc. The key must include the colon, as in "VmHWM:" for
// the peak of resident memory or "VmRSS:" for its present size. Returns -1 when the process or the
// line does not exist.
long status_kb(pid_t pid, const char * key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix only. atol then skips the blanks behind the key
        // and stops at the unit.
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
    }
    return -1;
}

// The reply to a request written as raw bytes (head only), read until the
// server closes or timeout_ms pass.
std::string raw_reply(int port, const std::string & head, int timeout_ms = 5000) {
    // Goes without curl so that a request can announce a body it never sends and the first bytes
    // of the answer are seen as they come. If connecting or sending fails the reply is empty, and
    // the caller's comparisons fail.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t) port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) == 0 &&
        send(fd, head.data(), head.size(), MSG_NOSIGNAL) == (ssize_t) head.size()) {
        // The timeout applies to each wait for more bytes and starts anew after every read.
        // MSG_NOSIGNAL above turns a connection closed early into a failed send instead of a
        // signal that would end the test program.
        struct pollfd p = { fd, POLLIN, 0 };
        char buf[4096];
        ssize_t n;
        while (poll(&p, 1, timeout_ms) == 1 && (n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, (size_t) n);
    }
    close(fd);
    return reply;
}

}  // namespace

// Bodies the routes would refuse are refused before they are read: a JSON
// document far past any request costs no memory, and a client that asks
// before sending is told 413, not "100 Continue".
TEST(ServerJobs, LargeBodiesRefusedBeforeReading) {
    const std::string dir = audio_scratch_dir("server-jobs-large");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server-jobs-fake", "--models '" + stub_registry(dir) + "'", dir));
    // VmHWM is a high-water mark that does not fall when memory is freed, so even a buffer held
    // for a moment during the request shows up in the second reading.
    const long hwm_before = status_kb(s.pid, "VmHWM:");
    // a valid 256 MiB JSON array, as a planning request
    SjReply big = sj_curl(s, "-X POST -H 'Content-Type: application/json' --data-binary @-", "/lm",
                          "{ printf '['; yes 0, | tr -d '\\n' | head -c 268435000; printf '0]'; }");
    // The array is 1 + 268435000 + 2 = 268435003 bytes, just below 256 MiB (268435456). The limit
    // on any body therefore does not apply, and the refusal must come from the 8 MiB limit on
    // JSON.
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, error_body("Request JSON exceeds 8 MiB"));
    const long hwm_after = status_kb(s.pid, "VmHWM:");
    // 32 * 1024 kB allow 32 MiB of growth, an eighth of what holding the body would take.
    EXPECT_LT(hwm_after, hwm_before + 32 * 1024) << "peak resident memory grew from " << hwm_before << " kB to " << hwm_after << " kB";

    // The heads only announce a length, 300 MiB and 9 MiB, and no body follows, so the server can
    // judge by Content-Length alone. Had it waited for the body, no final status would arrive.
    const struct {
        const char * name;
        std::string  head;
        const char * error;
    } asks[] = {
        { "multipart past the payload limit", "POST /vae HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
          "Content-Length: 314572800\r\nExpect: 100-continue\r\n\r\n", "Request body exceeds 256 MiB" },
        { "JSON past its limit", "POST /synth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: 9437184\r\nExpect: 100-continue\r\n\r\n", "Request JSON exceeds 8 MiB" },
    };
    for (const auto & a : asks) {
        SCOPED_TRACE(a.name);
        const std::string reply = raw_reply(s.port, a.head);
        // The status line must be the very first thing sent; an interim "100 Continue" would stand
        // in its place.
        EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply;
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
        EXPECT_NE(reply.find(error_body(a.error)), std::string::npos) << reply;
    }
    EXPECT_EQ(sj_stop(&s), 0);
}

// Waiting jobs are bounded by what they hold, not only by their count: nine
// waiting encodes of almost 10 minutes hold 2 GB of decoded audio, and the
// tenth is refused until one of them leaves the queue.
TEST(ServerJobs, WaitingJobsBoundedByBytes) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-bytes");
    HeldServer held(dir);
    std::vector<std::string> accepted;
    // Nine waiting jobs are far from the 64 that QueueBound reaches, so the refusal of the tenth
    // can come only from the bytes they hold.
    for (int i = 0; i < 9; i++) {
        SjReply r = sj_curl(held.server, "-X POST " + u.file("audio", u.wav_under), "/vae");
        ASSERT_EQ(r.status, 200) << i << ": " << r.body;
        accepted.push_back(sj_id(r));
    }
    SjReply tenth = sj_curl(held.server, "-X POST " + u.file("audio", u.wav_under), "/vae");
    EXPECT_EQ(tenth.status, 503);
    EXPECT_EQ(tenth.body, error_body("Job queue full, try again later"));
    // Cancelling must free the memory that counts against the bound at once, while the blocker is
    // still running; otherwise the next submission would be refused like the tenth.
    sj_curl(held.server, "-X POST", "/job?id=" + accepted[0] + "&cancel=1");
    SjReply after = sj_curl(held.server, "-X POST " + u.file("audio", u.wav_under), "/vae");
    EXPECT_EQ(after.status, 200) << after.body;
    // accepted[0] stays in the list, so release cancels it a second time and expects the same
    // answer, "cancelled".
    accepted.push_back(sj_id(after));
#if !defined(__SANITIZE_ADDRESS__)
    // 3 << 20 kB is 3 GiB: the audio of nine waiting jobs plus the working memory for decoding one
    // upload. A sanitizer build needs extra memory of its own and is not measured.
    EXPECT_LT(status_kb(held.server.pid, "VmHWM:"), 3L << 20) << "kB";
#endif
    held.release(accepted);
}

namespace {

// The random models with a language model whose message end is likely, so
// that planning and understanding end after some tens of tokens.
std::string e2e_models() {
    // Returns a directory of links: three of the random models as they are, and a separately built
    // language model in place of the random one. It lies under MELVANE_TEST_DATA, or under
    // testdata when that is not set.
    const std::string random = random_models_dir();
    const char * data = getenv("MELVANE_TEST_DATA");
    const std::string dir = std::string(data ? data : "testdata") + "/server-jobs-models";
    std::vector<std::string> tokens, merges;
    EXPECT_TRUE(tokfix_qwen3_arrays(tokfix_ref_dir(), &tokens, &merges));
    const std::string lm =
        tm_lm_planning_path("server-jobs-lm.gguf", tm_lm_random_config(), GGML_TYPE_Q8_0, 50.0f, tokens, merges);
    EXPECT_FALSE(lm.empty());
    // mkdir -p and ln -sf succeed on a directory left by an earlier run and renew its links.
    peer_run("mkdir -p '" + dir + "' && ln -sf '" + random + "/random-dit.gguf' '" + random +
             "/random-text-enc.gguf' '" + random + "/random-vae.gguf' '" + lm + "' '" + dir + "/'");
    return dir;
}

// Every part of a synthesis result: audio of the type that ffprobe reads as
// 48000 Hz stereo, each followed by its latents, frames of 256 bytes.
void expect_tracks(const std::string & dir, const SjReply & r, size_t tracks, const char * type, const char * ext,
                   size_t latent_frames) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "multipart/mixed; boundary=vane-batch-boundary");
    std::vector<Part> parts;
    std::string why;
    // A failed ASSERT leaves only this helper; the test that called it goes on with its next
    // statement.
    ASSERT_TRUE(parse_multipart(r.body, &parts, &why)) << why;
    // Two parts per track, in turn: the audio of track t is part 2t and its latents are part 2t +
    // 1.
    ASSERT_EQ(parts.size(), 2 * tracks);
    for (size_t t = 0; t < tracks; t++) {
        const Part & audio = parts[2 * t];
        const Part & latent = parts[2 * t + 1];
        EXPECT_EQ(audio.type, type);
        // Audio parts carry no Content-Disposition; only the latents are named.
        EXPECT_EQ(audio.disposition, "");
        EXPECT_EQ(probe_audio(dir, audio.body, ext), "48000,2\n") << "track " << t;
        EXPECT_EQ(latent.type, "application/octet-stream");
        EXPECT_EQ(latent.disposition, "form-data; name=\"latent\"");
        EXPECT_EQ(latent.body.size(), latent_frames * 256) << "track " << t;
    }
}

// Waits for the job's end and fetches its result. An unexpected state is reported, yet the result
// is fetched all the same, so the caller's checks show the server's error body too.
SjReply wait_result(const SjServer & s, const std::string & id, const char * state = "done") {
    EXPECT_EQ(sj_wait(s, id), state) << id;
    return sj_get(s, "/job?id=" + id + "&result=1");
}

}  // namespace

// A model file that cannot be loaded fails the job that needs it, every
// time it is asked for; the server goes on answering.
TEST(ServerJobs, UnloadableVaeFailsOnlyItsJob) {
    const Uploads & u = uploads();
    const std::string dir = audio_scratch_dir("server-jobs-unloadable");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + stub_registry(dir) + "'", dir));
    // The second round shows that a failed load leaves nothing behind that a later job would take
    // for a loaded model.
    for (int round = 0; round < 2; round++) {
        // Audio makes the job load the encoder and latents the decoder, both from the same file,
        // so each half fails with its own message.
        for (const std::string & form : { u.file("audio", u.wav_short), u.file("src_latents", u.lat1) }) {
            SjReply r = sj_curl(s, "-X POST " + form, "/vae");
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(sj_wait(s, sj_id(r), 60), "failed") << form;
            EXPECT_EQ(sj_get(s, "/health").status, 200);
        }
    }
    const std::string log = sj_read_file(s.log);
    // Two lines for each direction: the tensor that was missed, and the job step that failed
    // because of it.
    for (const char * line : { "[VAE-Enc] FATAL: tensor 'encoder.conv1.weight_v' not found",
                               "[Server] encode: store_require_vae_enc failed\n",
                               "[VAE] FATAL: tensor 'decoder.conv1.weight_v' not found",
                               "[Server] decode: store_require_vae_dec failed\n" }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(sj_stop(&s), 0);
}

TEST(ServerJobs, SlowSynthesisJobs) {
    const std::string dir = audio_scratch_dir("server-jobs-synth");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + random_models_dir() + "'", dir));
    // one request of two tracks: seeds 7 and 8, MP3 at the request's rate
    SjReply a = sj_post_json(s, "/synth", "{\"caption\":\"a\",\"duration\":1,\"inference_steps\":2,\"synth_batch_size\":2,"
                                          "\"seed\":7,\"mp3_bitrate\":64}");
    // two requests as a multipart request part with a reference recording, 32-bit float WAV
    const std::string ref = wav_file(dir + "/ref.wav", 48000, 44100, 2);
    // The second request gives neither duration nor output format, yet the check below expects two
    // WAV tracks of equal length: for these settings the first request speaks for the whole batch.
    const std::string req = dir + "/req.json";
    sj_write_file(req, "[{\"caption\":\"b\",\"duration\":1,\"inference_steps\":2,\"output_format\":\"wav32\",\"seed\":3},"
                       "{\"caption\":\"c\",\"inference_steps\":9}]");
    SjReply b = sj_curl(s, "-X POST -F 'request=@" + req + "' -F 'ref_audio=@" + ref + "'", "/synth");
    // All three jobs are submitted before the first wait, so the failing one is queued while the
    // others still have to run.
    SjReply missing = sj_post_json(s, "/synth", "{\"caption\":\"d\",\"synth_model\":\"none.gguf\"}");
    expect_tracks(dir, wait_result(s, sj_id(a)), 2, "audio/mpeg", ".mp3", 26);
    SjReply wav = wait_result(s, sj_id(b));
    expect_tracks(dir, wav, 2, "audio/wav", ".wav", 26);
    EXPECT_NE(wav.body.find("WAVEfmt "), std::string::npos);
    // "WAVEfmt " has 8 characters and the chunk size 4 bytes, so offset 12 is the low byte of the
    // format tag; 3 stands for IEEE float, where wav_file writes 1 for PCM.
    EXPECT_EQ(wav.body[wav.body.find("WAVEfmt ") + 12], 3) << "32-bit float format tag";
    EXPECT_EQ(sj_wait(s, sj_id(missing)), "failed");
    EXPECT_EQ(sj_get(s, "/job?id=" + sj_id(missing) + "&result=1").body, error_body("Job failed, no result"));
    const std::string log = sj_read_file(s.log);
    EXPECT_NE(log.find("[Server] Batch: 2 track(s) from 1 request(s)\n"), std::string::npos);
    EXPECT_NE(log.find("seed=7,"), std::string::npos);
    // The reference has 48000 frames at 44100 Hz, which is 1.088 s. Had its rate been ignored, the
    // line would say 1.00s.
    EXPECT_NE(log.find("[Server] Reference audio: 1.09s @ 48kHz\n"), std::string::npos);
    EXPECT_NE(log.find("[Server] DiT not found: none.gguf\n"), std::string::npos);
    EXPECT_EQ(sj_stop(&s), 0);
}

TEST(ServerJobs, SlowVaeJobs) {
    const std::string dir = audio_scratch_dir("server-jobs-vae");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + random_models_dir() + "'", dir));
    const std::string wav = dir + "/two.wav";
    // A tone of 2 s at 44100 Hz, so the upload has to be resampled; at 48 kHz it is 96000 samples,
    // and 1920 samples make one latent frame.
    peer_run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 2 sine 330");
    SjReply enc = wait_result(s, sj_id(sj_curl(s, "-X POST -F 'audio=@" + wav + "'", "/vae")));
    EXPECT_EQ(enc.content_type, "application/octet-stream");
    EXPECT_EQ(enc.body.size(), 50u * 256) << "floor(96000 / 1920) frames";
    const std::string lat = dir + "/two.lat";
    // The encoder's result goes back in unchanged, so both decodings below also show that /vae
    // accepts its own latents.
    sj_write_file(lat, enc.body);
    SjReply w = wait_result(s, sj_id(sj_curl(s, "-X POST -F 'request={\"output_format\":\"wav24\"}' -F 'src_latents=@" + lat + "'", "/vae")));
    EXPECT_EQ(w.content_type, "audio/wav");
    EXPECT_EQ(probe_audio(dir, w.body, ".wav"), "48000,2\n");
    // 50 frames * 1920 = 96000 samples, times 2 channels and 3 bytes each, is 576000 bytes after
    // the 44 of the header.
    EXPECT_EQ(w.body.size(), 44u + 96000 * 2 * 3);
    // No request part this time: the output is then MP3.
    SjReply m = wait_result(s, sj_id(sj_curl(s, "-X POST -F 'src_latents=@" + lat + "'", "/vae")));
    EXPECT_EQ(m.content_type, "audio/mpeg");
    EXPECT_EQ(probe_audio(dir, m.body, ".mp3"), "48000,2\n");
    EXPECT_EQ(sj_stop(&s), 0);
}

// The random models beside broken copies: a DiT cut after its header, a VAE
// without the last tensor of each network and, in a second directory, a
// text encoder whose tensors are all gone. Jobs naming them fail; jobs on
// the good files, afterwards on the same server, are done.
TEST(ServerJobs, SlowBrokenModelsFailOnlyTheirJobs) {
    const std::string random = random_models_dir();
    const std::string dir = audio_scratch_dir("server-jobs-broken");
    const std::string models = dir + "/models", bad_text = dir + "/bad-text";
    // Both directories are removed first, because ln -s without -f fails on a link that exists.
    // The second one gets no link for the text encoder; the damaged copy is written there below.
    peer_run("rm -rf '" + models + "' '" + bad_text + "' && mkdir -p '" + models + "' '" + bad_text + "' && ln -s '" +
             random + "/random-dit.gguf' '" + random + "/random-text-enc.gguf' '" + random + "/random-vae.gguf' '" +
             models + "/' && ln -s '" + random + "/random-dit.gguf' '" + random + "/random-vae.gguf' '" + bad_text + "/'");
    // The predicate names the tensors to keep. Here it keeps all of them, and the last argument
    // leaves the file without their data, so the header promises more than the file holds.
    gguf_rewrite(random + "/random-dit.gguf", models + "/cut-dit.gguf", [](const std::string &) { return true; }, false);
    // One tensor is gone from the encoder and one from the decoder, so the same file serves both
    // the synthesis and the encoding that must fail.
    gguf_rewrite(random + "/random-vae.gguf", models + "/broken-vae.gguf",
                 [](const std::string & name) { return name != "encoder.conv2.weight_v" && name != "decoder.conv2.weight_v"; });
    gguf_rewrite(random + "/random-text-enc.gguf", bad_text + "/text-enc.gguf", [](const std::string &) { return false; });
    const std::string wav = wav_file(dir + "/one.wav", 48000, 48000, 2);
    // The argument is JSON text that starts with a comma, or nothing, in which case the server
    // picks its models itself.
    auto synth = [](const char * models) {
        return std::string("{\"caption\":\"a\",\"duration\":1,\"inference_steps\":2") + models + "}";
    };
    auto vae_form = [&](const char * vae) { return "-X POST -F 'request={\"vae\":\"" + std::string(vae) + "\"}' -F 'audio=@" + wav + "'"; };

    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + models + "'", dir));
    // Building this array already submits the five jobs, in the order written. The broken ones are
    // therefore queued ahead of the good ones, which must then succeed on a server that has seen
    // three failed loads.
    const struct {
        const char * name;
        SjReply      reply;
        const char * state;
    } jobs[] = {
        { "cut DiT", sj_post_json(s, "/synth", synth(",\"synth_model\":\"cut-dit.gguf\",\"vae\":\"random-vae.gguf\"")), "failed" },
        { "broken VAE decoder", sj_post_json(s, "/synth", synth(",\"synth_model\":\"random-dit.gguf\",\"vae\":\"broken-vae.gguf\"")), "failed" },
        { "broken VAE encoder", sj_curl(s, vae_form("broken-vae.gguf"), "/vae"), "failed" },
        { "good synthesis", sj_post_json(s, "/synth", synth(",\"synth_model\":\"random-dit.gguf\",\"vae\":\"random-vae.gguf\"")), "done" },
        { "good encoding", sj_curl(s, vae_form("random-vae.gguf"), "/vae"), "done" },
    };
    // Waits in the order of submission, and asks after each end whether the server still answers.
    for (const auto & j : jobs) {
        SCOPED_TRACE(j.name);
        ASSERT_EQ(j.reply.status, 200) << j.reply.body;
        EXPECT_EQ(sj_wait(s, sj_id(j.reply)), j.state);
        EXPECT_EQ(sj_get(s, "/health").status, 200);
    }
    std::string log = sj_read_file(s.log);
    for (const std::string & line : { "[GGUF] FATAL: '" + models + "/cut-dit.gguf' is truncated or corrupt.\n",
                                    std::string("[VAE] FATAL: tensor 'decoder.conv2.weight_v' not found"),
                                    std::string("[VAE-Enc] FATAL: tensor 'encoder.conv2.weight_v' not found") }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(sj_stop(&s), 0);

    // The same SjServer is used again, so the first server must have been stopped. This registry
    // holds one model of each kind needed, and the request names none, so the broken text encoder
    // is the one used.
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + bad_text + "'", dir));
    SjReply r = sj_post_json(s, "/synth", synth(""));
    EXPECT_EQ(sj_wait(s, sj_id(r)), "failed");
    EXPECT_EQ(sj_get(s, "/health").status, 200);
    log = sj_read_file(s.log);
    EXPECT_NE(log.find("[GGUF] FATAL: tensor 'embed_tokens.weight' not found\n"), std::string::npos) << log;
    EXPECT_EQ(sj_stop(&s), 0);
    peer_run("rm -rf '" + models + "' '" + bad_text + "'");
}

TEST(ServerJobs, SlowPlanningAndUnderstanding) {
    const std::string dir = audio_scratch_dir("server-jobs-lm");
    SjServer s;
    // --max-batch 2 is needed for the two copies asked for below to be granted.
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + e2e_models() + "' --max-batch 2", dir));
    // codes given: planning keeps them; two copies, the second seed wrapping past the largest int64
    SjReply plan = wait_result(s, sj_id(sj_post_json(s, "/lm", "{\"caption\":\"calm piano\",\"lm_batch_size\":2,"
                                                               "\"audio_codes\":\"1,2,3\",\"seed\":9223372036854775807}")));
    EXPECT_EQ(plan.content_type, "application/json");
    // The values read below belong to the document, so all the checks on them come before
    // yyjson_doc_free.
    yyjson_doc * doc = yyjson_read(plan.body.data(), plan.body.size(), 0);
    ASSERT_TRUE(doc) << plan.body.substr(0, 200);
    yyjson_val * root = yyjson_doc_get_root(doc);
    ASSERT_TRUE(yyjson_is_arr(root));
    ASSERT_EQ(yyjson_arr_size(root), 2u);
    // The copies count up from the given seed. The first keeps 9223372036854775807, and one more
    // wraps to -9223372036854775808 for the second.
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_arr_get(root, 0), "seed")), INT64_MAX);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_arr_get(root, 1), "seed")), INT64_MIN);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(root, 1), "audio_codes")), "1,2,3");
    yyjson_doc_free(doc);

    // 25 frames, one second of latents, with a finite value that passes the upload check.
    const std::string lat = latent_file(dir + "/lat.bin", 25 * 256, 0.25f);
    SjReply und = wait_result(s, sj_id(sj_curl(s, "-X POST -F 'src_latents=@" + lat + "'", "/understand")));
    std::vector<Part> parts;
    std::string why;
    ASSERT_TRUE(parse_multipart(und.body, &parts, &why)) << why;
    ASSERT_EQ(parts.size(), 1u) << "given latents come back as no latent part";
    EXPECT_EQ(parts[0].type, "application/json");
    doc = yyjson_read(parts[0].body.data(), parts[0].body.size(), 0);
    ASSERT_TRUE(doc);
    yyjson_val * got = yyjson_arr_get(yyjson_doc_get_root(doc), 0);
    EXPECT_TRUE(yyjson_is_str(yyjson_obj_get(got, "audio_codes")));
    yyjson_doc_free(doc);

    const std::string wav = wav_file(dir + "/one.wav", 48000, 48000, 2);
    SjReply und2 = wait_result(s, sj_id(sj_curl(s, "-X POST -F 'audio=@" + wav + "'", "/understand")));
    // parse_multipart appends, so the part of the previous result has to go first.
    parts.clear();
    ASSERT_TRUE(parse_multipart(und2.body, &parts, &why)) << why;
    // Here the server computed the latents itself and returns them after the JSON: 48000 samples /
    // 1920 = 25 frames of 256 bytes. For latents that were uploaded, the part is left out.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].disposition, "form-data; name=\"latent\"");
    EXPECT_EQ(parts[1].body.size(), 25u * 256);
    EXPECT_EQ(sj_stop(&s), 0);
}

// Cancellation at every point of a job's life: queued, running, finished.
TEST(ServerJobs, SlowCancelRaces) {
    const std::string dir = audio_scratch_dir("server-jobs-cancel");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + random_models_dir() + "'", dir));
    // 20 s with 50 steps keep the worker busy long enough to cancel in the middle; the short
    // second job must wait behind it.
    SjReply running = sj_post_json(s, "/synth", "{\"caption\":\"a\",\"duration\":20,\"inference_steps\":50}");
    SjReply queued = sj_post_json(s, "/synth", "{\"caption\":\"b\",\"duration\":1,\"inference_steps\":2}");
    // Polls the log for at most 6000 * 20 ms = 120 s until the first step is done, so that the
    // cancellation meets a running network and not the loading. If the line never comes the loop
    // just ends and the checks below fail.
    for (int i = 0; i < 6000 && sj_read_file(s.log).find("[DiT] Step 1/50") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The queued job is cancelled first: once the running one stops, the worker would otherwise
    // start it.
    for (const SjReply * r : { &queued, &running }) {
        EXPECT_EQ(sj_curl(s, "-X POST", "/job?id=" + sj_id(*r) + "&cancel=1").body, "{\"status\":\"cancelled\"}");
    }
    EXPECT_EQ(sj_wait(s, sj_id(running)), "cancelled");
    EXPECT_EQ(sj_wait(s, sj_id(queued)), "cancelled");
    // A cancelled job is still known and answers 410 when its result is asked for; a job that left
    // the table answers 404, as load_round checks.
    EXPECT_EQ(sj_get(s, "/job?id=" + sj_id(running) + "&result=1").status, 410);
    const std::string log = sj_read_file(s.log);
    EXPECT_NE(log.find("[DiT] Cancelled at step"), std::string::npos);
    // Neither job may reach the decoder: the running one stops between the steps of the DiT,
    // before anything is decoded.
    EXPECT_EQ(log.find("[Store] Load VAE-Dec"), std::string::npos) << "the queued job never ran";

    const std::string lat = latent_file(dir + "/lat.bin", 256 * 4);
    const std::string done = sj_id(sj_curl(s, "-X POST -F 'request={\"output_format\":\"wav16\"}' -F 'src_latents=@" + lat + "'", "/vae"));
    EXPECT_EQ(sj_wait(s, done), "done");
    // A finished job cannot be cancelled any more: the answer repeats its state, and the result
    // below is still complete.
    EXPECT_EQ(sj_curl(s, "-X POST", "/job?id=" + done + "&cancel=1").body, "{\"status\":\"done\"}");
    // 4 frames * 1920 samples, times 2 channels of 2 bytes, after the 44 byte header: 30764 bytes.
    EXPECT_EQ(sj_get(s, "/job?id=" + done + "&result=1").body.size(), 44u + 4 * 1920 * 4);
    EXPECT_EQ(sj_stop(&s), 0);
}

// A running VAE job stops between tiles once cancelled, in either direction,
// and its end reads cancelled: no result, no failure line. Small tiles keep
// the wait for the tile under way short on a loaded machine; uncancelled,
// either job runs for tens of seconds.
TEST(ServerJobs, SlowCancelRunningVaeJobs) {
    const std::string dir = audio_scratch_dir("server-jobs-vae-cancel");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server", "--models '" + random_models_dir() + "' --vae-chunk 64 --vae-overlap 8", dir));
    // 3000 frames at 25 per second are 120 s, the same length as the WAV below, so decoding and
    // encoding have comparable work.
    const std::string lat = latent_file(dir + "/lat3000.bin", 3000 * 256, 0.25f);
    const std::string wav = wav_file(dir + "/two-minutes.wav", 120 * 48000, 48000, 2);
    const struct {
        const char * name;
        std::string  form;
        const char * started;  // in the log once tiling is under way
        const char * stopped;
        const char * failed;
    } jobs[] = {
        { "decode", "-F 'request={\"output_format\":\"wav16\"}' -F 'src_latents=@" + lat + "'", "[VAE] Upsample factor",
          "[VAE] Cancelled at tile ", "[Server] decode: vae_ggml_decode_tiled failed" },
        { "encode", "-F 'audio=@" + wav + "'", "[VAE-Enc] Downsample factor", "[VAE-Enc] Cancelled at tile ",
          "[Server] encode: vae_enc_encode_tiled failed" },
    };
    for (const auto & j : jobs) {
        SCOPED_TRACE(j.name);
        const std::string id = sj_id(sj_curl(s, "-X POST " + j.form, "/vae"));
        ASSERT_EQ(id.size(), 16u);
        // Waits at most 3000 * 20 ms = 60 s for the line that shows tiling has begun. A
        // cancellation sent earlier could end the job before the first tile, and the line about
        // stopping at a tile would be missing.
        for (int i = 0; i < 3000 && sj_read_file(s.log).find(j.started) == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto t0 = std::chrono::steady_clock::now();
        // The reply reads "cancelled" at once, while the tile under way may still be computing;
        // the wait below covers the real end.
        EXPECT_EQ(sj_curl(s, "-X POST", "/job?id=" + id + "&cancel=1").body, "{\"status\":\"cancelled\"}");
        EXPECT_EQ(sj_wait(s, id, 60), "cancelled");
        // Ten seconds separate a stop between tiles from a job that ran to its end in spite of the
        // cancellation.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
        SjReply r = sj_get(s, "/job?id=" + id + "&result=1");
        EXPECT_EQ(r.status, 410);
        EXPECT_EQ(r.body, error_body("Job cancelled, no result"));
        const std::string log = sj_read_file(s.log);
        // On failure only the last 2000 bytes of the log are printed. The two directions log
        // different texts, so lines of the first job cannot satisfy the check for the second.
        EXPECT_NE(log.find(j.stopped), std::string::npos) << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
        EXPECT_EQ(log.find(j.failed), std::string::npos);
    }
    EXPECT_EQ(sj_stop(&s), 0);
}

namespace {

// How many later jobs load_round runs to push older ones out of the server's table. It must be no
// smaller than the number of finished jobs the server keeps, or the 404 at the end of the round is
// not reached.
enum { JOB_HISTORY = 32 };

}  // namespace

// 50 clients at once, half submitting a synthesis job that fails at its
// model lookup, half a 20 s WAV job (3.8 MB), each polling its job to the
// end and fetching the WAV. The jobs wait behind a long one until all are
// in, so that none leaves the table before its client has seen it. Checked:
// unique ids, the creation order kept, nothing lost, and, over a second
// round, resident memory back where the first left it once later jobs have
// pushed the results out of the table (the first round grows the allocator's
// arenas and the connection threads).
static void load_round(const SjServer & s) {
    const std::string request = "{\"caption\":\"x\",\"synth_model\":\"absent.gguf\"}";
    // Holds the worker for up to 10 minutes; the round cancels it as soon as all clients have
    // submitted.
    const std::string blocker = sj_id(sj_curl(s, "-X POST", "/fake/wav?ms=600000"));
    enum { CLIENTS = 50 };
    // Sized before the threads start. Each client writes only to its own index and the main thread
    // reads after the joins, so the vectors need no lock.
    std::vector<std::string> ids(CLIENTS), states(CLIENTS);
    std::vector<size_t> sizes(CLIENTS);
    std::atomic<int> submitted{ 0 };
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; c++) {
        // c is captured by value, since the loop goes on changing it while the threads run;
        // everything else is shared by reference.
        clients.emplace_back([&, c] {
            const bool wav = c % 2 == 0;
            ids[c] = sj_id(wav ? sj_curl(s, "-X POST", "/fake/wav?seconds=20") : sj_post_json(s, "/synth", request));
            // Counted whether or not an id came back, so a refused submission cannot leave the
            // main thread waiting for ever. The checks on ids and states report it afterwards.
            submitted++;
            states[c] = sj_wait(s, ids[c], 300);
            if (wav && states[c] == "done") sizes[c] = sj_get(s, "/job?id=" + ids[c] + "&result=1").body.size();
        });
    }
    while (submitted.load() < CLIENTS) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sj_curl(s, "-X POST", "/job?id=" + blocker + "&cancel=1");
    for (std::thread & t : clients) t.join();
    // A set drops duplicates, so 50 entries mean 50 different ids. An id that is empty more than
    // once would show here too.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), (size_t) CLIENTS);
    for (int c = 0; c < CLIENTS; c++) {
        EXPECT_EQ(states[c], c % 2 == 0 ? "done" : "failed") << ids[c];
        if (c % 2 == 0) {
            // 20 s * 48000 * 4 bytes per stereo frame, and the header: 3840044 bytes.
            EXPECT_EQ(sizes[c], 44u + 20 * 48000 * 4) << ids[c];
        }
    }
    // the worker ran the jobs in the order they were created
    std::vector<std::string> created, finished;
    std::istringstream lines(sj_read_file(s.log));
    std::string line;
    // The log holds the whole life of the server, with the blocker, earlier rounds and their
    // follow-up jobs, so only lines about this round's ids are counted.
    const std::set<std::string> mine(ids.begin(), ids.end());
    while (std::getline(lines, line)) {
        const size_t at = line.find("[Server] Job ");
        // "[Server] Job " has 13 characters, and the id that follows has 16.
        if (at == std::string::npos || !mine.count(line.substr(at + 13, 16))) continue;
        if (line.find(" created (fake wav)") != std::string::npos) created.push_back(line.substr(at + 13, 16));
        if (line.find(" done (fake wav)") != std::string::npos) finished.push_back(line.substr(at + 13, 16));
    }
    EXPECT_EQ(created, finished);
    // Only the WAV half writes these lines. Without this check two equally short lists would pass
    // the comparison above.
    EXPECT_EQ(finished.size(), (size_t) CLIENTS / 2);
    // One at a time, each waited for, so that every one of them has ended and taken its place in
    // the table. They last 0 s and add next to nothing to the memory measured afterwards.
    for (int i = 0; i < JOB_HISTORY; i++) ASSERT_EQ(sj_wait(s, sj_id(sj_curl(s, "-X POST", "/fake/wav?seconds=0"))), "done");
    // ids[0] belongs to a WAV job, so one of the large results is gone with it.
    EXPECT_EQ(sj_get(s, "/job?id=" + ids[0]).status, 404) << "pushed out of the table";
}

TEST(ServerJobs, LoadFiftyClients) {
    const std::string dir = audio_scratch_dir("server-jobs-load");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server-jobs-fake", "--models '" + stub_registry(dir) + "'", dir));
    load_round(s);
    // Taken after a complete round, not at the start, so that only growth from one round to the
    // next is measured.
    const long baseline = status_kb(s.pid, "VmRSS:");
    load_round(s);
    const long after = status_kb(s.pid, "VmRSS:");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed blocks resident: growth says nothing there.
    (void) baseline, (void) after;
#else
    // 16 * 1024 kB are 16 MiB. A round makes 25 results of 3.8 MB each, so keeping just five of
    // them would exceed it.
    EXPECT_LT(after, baseline + 16 * 1024) << "resident memory grew from " << baseline << " kB to " << after << " kB";
#endif
    EXPECT_EQ(sj_stop(&s), 0);
}

// Clients that hang up in the middle of a 115 MB result leave the server serving.
TEST(ServerJobs, DownloadDroppedByClient) {
    const std::string dir = audio_scratch_dir("server-jobs-drop");
    SjServer s;
    ASSERT_TRUE(sj_start(&s, "vane-server-jobs-fake", "--models '" + stub_registry(dir) + "'", dir));
    const std::string id = sj_id(sj_curl(s, "-X POST", "/fake/wav?seconds=600"));
    ASSERT_EQ(sj_wait(s, id), "done");
    for (int i = 0; i < 3; i++) {
        // head ends after 1000000 bytes, curl can then write no further and drops the connection
        // with most of the body unsent. The count that wc prints is not used.
        peer_text("curl -s '" + sj_url(s, "/job?id=" + id + "&result=1") + "' | head -c 1000000 | wc -c");
    }
    SjReply full = sj_get(s, "/job?id=" + id + "&result=1");
    // The dropped downloads must not use up or shorten the stored result: 600 s * 48000 * 4 + 44 =
    // 115200044 bytes.
    EXPECT_EQ(full.body.size(), 44u + 600u * 48000 * 4);
    EXPECT_EQ(sj_get(s, "/health").status, 200);
    EXPECT_EQ(sj_stop(&s), 0);
}

// Calls the functions that build result bodies directly, with no server, and compares every byte.
// The layout written out here is the one parse_multipart insists on, so the two have to change
// together.
TEST(ServerJobs, ResultBodyBytes) {
    std::string body;
    const uint8_t audio[] = { 'R', 'I', 'F', 'F' };
    const float latents[2] = { 1.0f, -2.0f };
    // The latent argument counts floats, not bytes: 2 floats come out as the 8 raw bytes compared
    // below.
    job_multipart_add_track(body, audio, 4, latents, 2, "audio/wav");
    job_multipart_close(body);
    const std::string lat((const char *) latents, 8);
    EXPECT_EQ(body, "--vane-batch-boundary\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n"
                    "--vane-batch-boundary\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Disposition: form-data; name=\"latent\"\r\n\r\n" + lat + "\r\n"
                    "--vane-batch-boundary--\r\n");
    // The size is predicted per track and leaves out the closing line, whose 25 bytes are added
    // here once. With several tracks it would still be added only once.
    EXPECT_EQ(body.size(), job_multipart_track_bytes(4, 2, "audio/wav") + 25);
    // Null latents with count 0 leave the latent part out altogether, the form in which
    // SlowPlanningAndUnderstanding gets its answer for uploaded latents.
    EXPECT_EQ(job_multipart_understand("[{}]", nullptr, 0),
              "--vane-batch-boundary\r\nContent-Type: application/json\r\n\r\n[{}]\r\n--vane-batch-boundary--\r\n");
    EXPECT_EQ(std::string(JOB_MULTIPART_CONTENT_TYPE), "multipart/mixed; boundary=vane-batch-boundary");
}

