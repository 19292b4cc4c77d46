// vane-lm end to end on the planning test model whose generations end
// within a few steps: output names, seeds,
// batch clamping, mode and command-line errors, unwritable outputs.
#include "audio-peers.h"
#include "gguf-patch.h"
#include "program-run.h"
#include "request.h"
#include "special-files.h"
#include "test_planning_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class VaneLm : public testing::Test {
protected:
    void SetUp() override {
        if (planning_lm_short_path().empty()) GTEST_SKIP() << "no reference vocabulary (setup-deps)";
        // One directory per test: ctest runs them side by side.
        const std::string sub = std::string("vane-lm-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = audio_scratch_dir(sub.c_str());
        peer_run("rm -rf '" + dir + "'/* && mkdir -p '" + dir + "/models' '" + dir + "/take.two'");
        peer_run("ln -sf '" + planning_lm_short_path() + "' '" + dir + "/models/planning-lm.gguf'");
    }
    // A short complete request: phase 2 only, at most 105 steps. extra:
    // members that come first (the first of a repeated key counts), each followed by ", ".
    std::string request(const char * name, const std::string & extra) {
        const std::string json = "{" + extra + "\"caption\": \"song number 2\", \"lyrics\": \"[verse]\\nla\", "
                                 "\"bpm\": 120, \"duration\": 1, \"keyscale\": \"C major\", \"timesignature\": \"4\", "
                                 "\"lm_seed\": 40}";
        const std::string path = dir + "/" + name;
        write_bytes(path, std::vector<uint8_t>(json.begin(), json.end()));
        return path;
    }
    ProgramRun run(const std::string & args) { return run_program("vane-lm", dir, args); }
    Request read(const std::string & path) {
        std::vector<uint8_t> b = read_bytes(path);
        Request r;
        EXPECT_TRUE(request_parse(r, std::string(b.begin(), b.end()).c_str())) << path;
        return r;
    }
    std::string dir;
};

}  // namespace

TEST_F(VaneLm, CopiesGetConsecutiveSeedsAndNumberedNames) {
    const std::string req = request("song.json", "\"lm_batch_size\": 3, \"seed\": 9, ");
    const ProgramRun r = run("--models '" + dir + "/models' --request '" + req + "' --max-seq 1024");
    ASSERT_EQ(r.status, 0) << r.log;
    for (int j = 0; j < 3; j++) {
        const Request out = read(dir + "/song" + std::to_string(j) + ".json");
        EXPECT_EQ(out.lm_seed, 40 + j);
        EXPECT_EQ(out.seed, 9 + j);
        EXPECT_EQ(out.lm_batch_size, 1);
    }
    EXPECT_FALSE(path_exists(dir + "/song3.json"));
    // Identical copies share their prompt: one prefill serves all.
    EXPECT_NE(r.log.find("prompts=shared"), std::string::npos);
}

TEST_F(VaneLm, OutputNamesAndSeedsAtTheirLimits) {
    struct Case {
        const char * request;
        const char * extra;
        const char * output;  // copy 0
    } cases[] = {
        {"req", "", "req0.json"},
        {"take.two/req", "", "take.two/req0.json"},  // a '.' in a directory is no extension
        {"take.two/r.x.json", "", "take.two/r.x0.json"},
        {"big.json", "\"lm_batch_size\": 12, \"lm_seed\": 9223372036854775807, ", "big0.json"},
    };
    ProgramRun last;
    for (const Case & c : cases) {
        const std::string req = request(c.request, c.extra);
        last = run("--models '" + dir + "/models' --request '" + req + "' --max-seq 1024");
        ASSERT_EQ(last.status, 0) << c.request << "\n" << last.log;
        EXPECT_TRUE(path_exists(dir + "/" + c.output)) << c.request;
    }
    // 12 copies become 9; the last seed wraps past the largest 64-bit value.
    EXPECT_NE(last.log.find("[Vane-LM] WARNING: lm_batch_size 12 clamped to 9"), std::string::npos);
    EXPECT_TRUE(path_exists(dir + "/big8.json"));
    EXPECT_FALSE(path_exists(dir + "/big9.json"));
    EXPECT_EQ(read(dir + "/big1.json").lm_seed, INT64_MIN);
}

TEST_F(VaneLm, RefusalsExitOne) {
    const std::string ok = request("ok.json", "");
    const std::string models = "--models '" + dir + "/models' ";
    // Three directory levels of 200 bytes: the output name passes 511 bytes.
    const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c');
    peer_run("mkdir -p '" + dir + "/" + deep + "'");
    const std::string long_name = request((deep + "/req.json").c_str(), "");
    // An output that cannot be written: a directory in its place.
    const std::string blocked = request("blocked.json", "");
    peer_run("mkdir -p '" + dir + "/blocked0.json'");
    // Or a device, which the failed write must leave in place.
    const std::string device = request("device.json", "");
    ASSERT_TRUE(make_full_device(dir + "/device0.json"));
    struct Case {
        const char * name;
        std::string  args;
        const char * line;
    } cases[] = {
        {"no arguments", "", "Usage: "},
        {"unknown option", models + "--request '" + ok + "' --fast", "[Vane-LM] FATAL: unknown option --fast\nmelvanekit "},
        {"value missing", models + "--request", "Usage: "},
        {"no request", models, "Usage: "},
        {"unreadable request", models + "--request '" + dir + "/missing.json'", "ERROR"},
        {"no models", "--models '" + dir + "/take.two' --request '" + ok + "'", "[Vane-LM] FATAL: cannot scan --models"},
        {"model not in registry", models + "--request '" + request("named.json", "\"lm_model\": \"other.gguf\", ") + "'",
         "[Vane-LM] FATAL: lm_model 'other.gguf' not found in registry"},
        {"mode", models + "--request '" + request("mode.json", "\"lm_mode\": \"Generate\", ") + "'",
         "[Vane-LM] FATAL: invalid lm_mode 'Generate' (use: generate, inspire, format)"},
        {"name too long", models + "--request '" + long_name + "'", "longer than 511 bytes"},
        {"output not writable", models + "--request '" + blocked + "' --max-seq 1024", "[Request] ERROR: cannot write"},
        {"output is a device", models + "--request '" + device + "' --max-seq 1024", "[Request] ERROR: cannot write"},
        {"planning fails", models + "--request '" + ok + "' --max-seq 64", "[LM-Phase2] ERROR: prompt of"},
    };
    for (const Case & c : cases) {
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
    }
    EXPECT_TRUE(is_full_device(dir + "/device0.json"));
    const ProgramRun usage = run("");
    EXPECT_NE(usage.log.find("  --max-seq <N>          KV cache size (default: 8192)\n"), std::string::npos);
    EXPECT_EQ(usage.log.find("melvanekit "), 0u);
}

// However hot the sampler, every code of a plan lies in the codebook,
// 0 .. 63999: the codes vane-synth accepts.
TEST_F(VaneLm, HotSamplerWritesCodebookCodesOnly) {
    const std::string req =
        request("hot.json", "\"lm_batch_size\": 3, \"lm_seed\": 2, \"lm_temperature\": 10, \"lm_top_p\": 1, "
                            "\"duration\": 10, ");
    const ProgramRun r = run("--models '" + dir + "/models' --request '" + req + "' --max-seq 1024");
    ASSERT_EQ(r.status, 0) << r.log;
    size_t total = 0;
    for (int j = 0; j < 3; j++) {
        const std::string codes = read(dir + "/hot" + std::to_string(j) + ".json").audio_codes;
        for (size_t at = 0; at < codes.size();) {
            size_t end = codes.find(',', at);
            if (end == std::string::npos) end = codes.size();
            const long code = strtol(codes.substr(at, end - at).c_str(), nullptr, 10);
            EXPECT_TRUE(code >= 0 && code < 64000) << code;
            total++;
            at = end + 1;
        }
    }
    // Enough codes that the 1535 of the vocabulary's audio tokens past the
    // codebook (2.3 % of them) would have been drawn.
    EXPECT_GT(total, 100u) << r.log;
}

// A model whose configuration reaches a ggml assertion, a model that gives
// NaN, and temperatures that leave nothing to draw: status 1 (no signal),
// the line that says why, and no plan written.
TEST_F(VaneLm, UnusableModelsAndSamplersExitOne) {
    peer_run("mkdir -p '" + dir + "/eps' '" + dir + "/nan' && ln -sf '" + tm_lm_negative_eps_path() + "' '" + dir +
             "/eps/lm.gguf'");
    peer_run("cp '" + planning_lm_short_path() + "' '" + dir + "/nan/lm.gguf'");
    gguf_patch_nan(dir + "/nan/lm.gguf", "model.norm.weight");
    struct Case {
        const char * name;
        const char * models;
        const char * extra;
        const char * line;
    } cases[] = {
        {"negative epsilon", "eps", "",
         "[LM-Load] FATAL: invalid config: rms_norm_eps -1 is not a positive finite number\n"},
        {"NaN weight", "nan", "", "[LM-Phase2 Batch0] ERROR: nothing sampled at code 0: non-finite logits\n"},
        {"temperature too high", "models", "\"lm_temperature\": 1e30, ",
         "[LM-Phase2 Batch0] ERROR: nothing sampled at code 0: flat logits"},
        {"temperature too low", "models", "\"lm_temperature\": 1e-40, ",
         "[LM-Phase2 Batch0] ERROR: nothing sampled at code 0: non-finite logits\n"},
    };
    for (const Case & c : cases) {
        const std::string req = request("unusable.json", c.extra);
        const ProgramRun r = run("--models '" + dir + "/" + c.models + "' --request '" + req + "' --max-seq 1024");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_FALSE(path_exists(dir + "/unusable0.json")) << c.name;
    }
}

// Whatever bytes a hot sampler writes as text, the plan is written as JSON.
TEST_F(VaneLm, HotSamplerTextIsWritten) {
    for (int seed : {1, 2, 3}) {
        // Without lyrics phase 1 writes them.
        const std::string json = "{\"caption\": \"song number 2\", \"duration\": 1, \"lm_temperature\": 5, "
                                 "\"lm_top_p\": 1, \"lm_seed\": " + std::to_string(seed) + "}";
        const std::string path = dir + "/text.json";
        write_bytes(path, std::vector<uint8_t>(json.begin(), json.end()));
        const ProgramRun r = run("--models '" + dir + "/models' --request '" + path + "' --max-seq 4096");
        ASSERT_EQ(r.status, 0) << seed << "\n" << r.log;
        EXPECT_EQ(r.log.find("cannot encode request"), std::string::npos) << r.log;
        read(dir + "/text0.json");
    }
}

// Dumps onto devices: each write fails, is reported as failed and leaves the
// device; the plan is still written.
TEST_F(VaneLm, DumpsOntoDevicesFailAndLeaveThem) {
    const std::string req = request("dumps.json", "");
    ASSERT_TRUE(make_full_device(dir + "/tokens.csv"));
    ASSERT_TRUE(make_full_device(dir + "/logits.bin"));
    const ProgramRun r = run("--models '" + dir + "/models' --request '" + req + "' --max-seq 1024 --dump-tokens '" +
                             dir + "/tokens.csv' --dump-logits '" + dir + "/logits.bin'");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("[LM-Debug] Tokens dump skipped: cannot write " + dir + "/tokens.csv\n"), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[LM-Debug] Logits dump skipped: cannot write " + dir + "/logits.bin\n"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("[LM-Debug] Tokens -> "), std::string::npos) << r.log;
    EXPECT_TRUE(is_full_device(dir + "/tokens.csv"));
    EXPECT_TRUE(is_full_device(dir + "/logits.bin"));
    EXPECT_TRUE(path_exists(dir + "/dumps0.json"));
}
