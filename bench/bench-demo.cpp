// The README's main job end to end: vane-synth on the example request (10 s,
// 8 steps; --quick: 2 s, 2 steps) with the random-weight models of
// make-test-models, or the models directory given. Wall time, the program's
// peak resident memory and the timed stage lines the pipeline prints.
//
//   bench-demo [--quick] [--models <dir>]
//
// BENCH demo wall_s=... peak_mb=... audio_s=... realtime=<audio_s / wall_s>
// BENCH demo-stage <name>_ms=... (one per timed stage line)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

static std::string read_text(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "[VAE-Decode Batch0] Decode: 32814.3 ms" -> "vae-decode-batch0-decode": the
// tag, and the words before a colon when they are only words.
static std::string stage_name(const std::string & line, size_t value_pos) {
    const size_t tag_end = line.find(']');
    std::string head = line.substr(1, tag_end - 1);
    const size_t colon = line.find(':', tag_end);
    if (colon != std::string::npos && colon < value_pos) {
        const std::string words = line.substr(tag_end + 1, colon - tag_end - 1);
        if (words.find_first_not_of(" abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string::npos) {
            head += words;
        }
    }
    std::string name;
    for (char c : head) {
        if (isalnum((unsigned char) c)) name += (char) tolower((unsigned char) c);
        else if (!name.empty() && name.back() != '-') name += '-';
    }
    while (!name.empty() && name.back() == '-') name.pop_back();
    return name;
}

// Every tagged line that reports a time ("..., 812.4 ms" or "...: 37 ms") as a BENCH line.
static void print_stages(const std::string & log) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t ms = line.find(" ms");
        if (line.empty() || line[0] != '[' || line.find(']') == std::string::npos || ms == std::string::npos) continue;
        size_t start = ms;
        while (start > 0 && (isdigit((unsigned char) line[start - 1]) || line[start - 1] == '.')) start--;
        if (start == ms) continue;
        printf("BENCH demo-stage %s_ms=%s\n", stage_name(line, start).c_str(), line.substr(start, ms - start).c_str());
    }
}

int main(int argc, char ** argv) {
    bool         quick = false;
    const char * models = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) quick = true;
        else if (strcmp(argv[i], "--models") == 0 && i + 1 < argc) models = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--quick] [--models <dir>]\n", argv[0]);
            return 1;
        }
    }
    const std::string bin = MELVANE_BIN_DIR;
    const std::string data = getenv("MELVANE_TEST_DATA") ? getenv("MELVANE_TEST_DATA") : MELVANE_DEFAULT_TEST_DATA;
    std::string model_dir = models ? models : data + "/vane-synth-models";
    if (!models) {
        const std::string cmd = "flock '" + model_dir + ".lock' '" + bin + "/make-test-models' '" + model_dir + "'";
        if (system(cmd.c_str()) != 0) return 1;
    }

    // The example request, shortened for --quick.
    const std::string dir = data + "/bench-demo";
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
    std::string request = read_text(std::string(MELVANE_SOURCE_DIR) + "/examples/request.json");
    if (request.empty()) {
        fprintf(stderr, "bench-demo: examples/request.json not found\n");
        return 1;
    }
    float audio_s = 10.0f;
    if (quick) {
        const size_t dur = request.find("\"duration\": 10"), steps = request.find("\"inference_steps\": 8");
        if (dur == std::string::npos || steps == std::string::npos) {
            fprintf(stderr, "bench-demo: the example request no longer holds duration 10 and 8 steps\n");
            return 1;
        }
        request.replace(steps, strlen("\"inference_steps\": 8"), "\"inference_steps\": 2");
        request.replace(dur, strlen("\"duration\": 10"), "\"duration\": 2");
        audio_s = 2.0f;
    }
    const std::string req_path = dir + "/request.json", log_path = dir + "/synth.log";
    std::ofstream(req_path, std::ios::binary) << request;

    const std::string synth = bin + "/vane-synth";
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        execl(synth.c_str(), synth.c_str(), "--models", model_dir.c_str(), "--request", req_path.c_str(),
              (char *) nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 1;
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string log = read_text(log_path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench-demo: vane-synth failed; its log:\n%s", log.c_str());
        return 1;
    }
    printf("BENCH demo%s wall_s=%.2f peak_mb=%.0f audio_s=%.1f realtime=%.3f\n", quick ? "-quick" : "", wall_s,
           ru.ru_maxrss / 1024.0, audio_s, audio_s / wall_s);
    print_stages(log);
    return 0;
}
