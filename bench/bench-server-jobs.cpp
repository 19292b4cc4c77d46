// vane-server's jobs against the command line and the wire, on the
// random-weight models of make-test-models (or the models directory given):
//
// - a /synth job from submission to fetched result against vane-synth on the
//   same request and models, runs alternating in the same process run;
// - the download rate of a 600 s 16-bit WAV result over loopback (curl's
//   own transfer rate), from the test build's waiting WAV job.
//
//   bench-server-jobs [--quick] [--models <dir>]
//
// BENCH server_synth seconds=... steps=... server_s=... vane_synth_s=... ratio=<server / vane-synth> goal=1.05
// BENCH server_download seconds=600 bytes=... gbps=... ratio=<gbps / 1> goal=1.0

#include "bench-util.h"
#include "test_server_jobs_run.h"

#include <string>

static std::string models_dir(const char * given) {
    if (given) return given;
    const std::string dir = std::string(MELVANE_DEFAULT_TEST_DATA) + "/vane-synth-models";
    const std::string cmd = "flock '" + dir + ".lock' '" + MELVANE_BIN_DIR + "/make-test-models' '" + dir + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench-server-jobs: cannot write the test models into %s\n", dir.c_str());
        exit(1);
    }
    return dir;
}

int main(int argc, char ** argv) {
    bool quick = false;
    const char * given = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) quick = true;
        else if (strcmp(argv[i], "--models") == 0 && i + 1 < argc) given = argv[++i];
        else {
            fprintf(stderr, "Usage: %s [--quick] [--models <dir>]\n", argv[0]);
            return 1;
        }
    }
    setenv("MELVANE_BIN_DIR", MELVANE_BIN_DIR, 0);
    const std::string models = models_dir(given);
    const std::string dir = std::string(MELVANE_DEFAULT_TEST_DATA) + "/bench-server-jobs";
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;

    const int seconds = quick ? 1 : 10, steps = quick ? 1 : 8;
    const std::string request = "{\"caption\":\"bench\",\"duration\":" + std::to_string(seconds) +
                                ",\"inference_steps\":" + std::to_string(steps) +
                                ",\"seed\":42,\"output_format\":\"wav16\"}";
    const std::string request_file = dir + "/request.json";
    sj_write_file(request_file, request);

    SjServer server;
    if (!sj_start(&server, "vane-server", "--models '" + models + "'", dir)) {
        fprintf(stderr, "bench-server-jobs: vane-server did not start (%s)\n", server.log.c_str());
        return 1;
    }
    bool ok = true;
    auto server_run = [&] {
        const std::string id = sj_id(sj_post_json(server, "/synth", request));
        ok = ok && sj_wait(server, id) == "done" && sj_get(server, "/job?id=" + id + "&result=1").status == 200;
    };
    auto cli_run = [&] {
        const std::string cmd = "'" + std::string(MELVANE_BIN_DIR) + "/vane-synth' --models '" + models +
                                "' --request '" + request_file + "' 2>'" + dir + "/vane-synth.log'";
        ok = ok && system(cmd.c_str()) == 0;
    };
    std::vector<double> t;
    if (quick) {
        t = { bench_seconds(server_run), bench_seconds(cli_run) };
    } else {
        t = seconds_median_each(3, { server_run, cli_run });
    }
    sj_stop(&server);
    if (!ok) {
        fprintf(stderr, "bench-server-jobs: a synthesis run failed (see %s)\n", dir.c_str());
        return 1;
    }
    printf("BENCH server_synth seconds=%d steps=%d server_s=%.2f vane_synth_s=%.2f ratio=%.3f goal=1.05\n", seconds,
           steps, t[0], t[1], t[0] / t[1]);
    fflush(stdout);

    SjServer fake;
    if (!sj_start(&fake, "vane-server-jobs-fake", "--models '" + models + "'", dir)) {
        fprintf(stderr, "bench-server-jobs: vane-server-jobs-fake did not start\n");
        return 1;
    }
    const std::string id = sj_id(sj_curl(fake, "-X POST", "/fake/wav?seconds=600"));
    if (sj_wait(fake, id) != "done") {
        sj_stop(&fake);
        return 1;
    }
    std::vector<double> rates;
    double bytes = 0;
    for (int rep = 0; rep < (quick ? 3 : 7); rep++) {
        const std::string cmd = "curl -s -o /dev/null -w '%{size_download} %{speed_download}' '" +
                                sj_url(fake, "/job?id=" + id + "&result=1") + "'";
        FILE * p = popen(cmd.c_str(), "r");
        double size = 0, speed = 0;
        if (p && fscanf(p, "%lf %lf", &size, &speed) == 2) {
            bytes = size;
            rates.push_back(speed / 1e9);
        }
        if (p) pclose(p);
    }
    sj_stop(&fake);
    if (rates.empty()) return 1;
    const double gbps = bench_median(rates);
    printf("BENCH server_download seconds=600 bytes=%.0f gbps=%.2f ratio=%.2f goal=1.0\n", bytes, gbps, gbps / 1.0);
    return 0;
}
