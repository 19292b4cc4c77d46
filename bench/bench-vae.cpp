// VAE speed and memory: tiled decode and encode of 10 s, 60 s and 240 s.
//
//   bench-vae [--quick] [--seconds 10,60,...] [--vae file.gguf] [--chunk N] [--overlap N] [--threads N]
//             [--peer-seconds N]
//
// rtf = compute seconds / audio seconds (below 1: faster than real time; the
// goal is 4x real time). Decode runs beside the PyTorch peer (vae_torch.py
// from MELVANE_TORCH_PEERS, BF16, one untiled decode, the same threads) when
// it is installed, up to --peer-seconds (the peer holds whole-length
// activations): ratio = peer seconds / ours, above 1 when ours is faster.
// peak_mb is the process's peak resident memory during that run alone;
// beyond_output_mb subtracts the run's input and output buffers, which is
// what must not grow with the duration; compute_mb is the scheduler's buffer
// for the largest window. matmul_fraction is the share of
// graph time in the convolutions (direct and transposed convolutions, whole residual
// units with their fused element-wise steps, im2col, matrix products,
// col2im), measured
// node by node on one 10 s window; the other shares follow it.

#include "models/vae.h"
#include "testmodel-vae.h"
#include "backend.h"
#include "bench-util.h"

#include "ggml-backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

static double now_s(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times one coding run and prints its line; false when the run failed.
template <typename Run>
static bool bench_run(const char * what, int sec, double buffers_mb, ggml_backend_sched_t sched, ggml_backend_t backend,
                      std::vector<double> * beyond, double peer_s, const char * skipped, Run run) {
    bench_reset_peak();
    const double t0 = now_s();
    const bool   ok = run();
    const double dt = now_s() - t0;
    if (!ok) {
        fprintf(stderr, "bench-vae: %s failed\n", what);
        return false;
    }
    beyond->push_back(bench_peak_mb() - buffers_mb);
    char peer[96];
    if (peer_s > 0) {
        snprintf(peer, sizeof peer, "peer_seconds=%.2f ratio=%.3f", peer_s, peer_s / dt);
    } else {
        snprintf(peer, sizeof peer, "peer=skipped(%s)", skipped);
    }
    printf("BENCH vae_%s_%ds rtf=%.3f seconds=%.2f peak_mb=%.0f beyond_output_mb=%.0f compute_mb=%.0f %s "
           "goal=rtf<=0.25,ratio>=2\n", what, sec, dt / sec, dt, bench_peak_mb(), beyond->back(),
           ggml_backend_sched_get_buffer_size(sched, backend) / 1048576.0, peer);
    fflush(stdout);
    return true;
}

struct OpProfile {
    double                        last;
    std::map<std::string, double> seconds;
};

static bool profile_cb(ggml_tensor * t, bool ask, void * user) {
    OpProfile * p = (OpProfile *) user;
    if (ask) {
        p->last = now_s();
        return true;
    }
    // our fused operations are custom nodes known by their names
    const bool custom = t->op == GGML_OP_CUSTOM || t->op == GGML_OP_MAP_CUSTOM3;
    p->seconds[custom ? t->name : ggml_op_desc(t)] += now_s() - p->last;
    return true;
}

static void print_profile(const char * name, const OpProfile & p) {
    double total = 0, conv = 0;
    for (const auto & kv : p.seconds) {
        total += kv.second;
        if (kv.first == "MUL_MAT" || kv.first == "conv" || kv.first == "conv_t" || kv.first == "res_unit" || kv.first == "IM2COL" || kv.first == "im2col" ||
            kv.first == "COL2IM_1D" || kv.first == "col2im") {
            conv += kv.second;
        }
    }
    printf("BENCH %s matmul_fraction=%.3f", name, total > 0 ? conv / total : 0.0);
    for (const auto & kv : p.seconds) {
        if (kv.second > 0.01 * total) {
            printf(" %s=%.3f", kv.first.c_str(), kv.second / total);
        }
    }
    printf("\n");
    fflush(stdout);
}

static void set_threads(ggml_backend_t cpu, int n) {
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : NULL;
    typedef void (*set_fn)(ggml_backend_t, int);
    set_fn fn = reg ? (set_fn) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : NULL;
    if (fn) {
        fn(cpu, n);
    }
}

int main(int argc, char ** argv) {
    bool        quick   = false;
    std::string path;
    int         chunk   = 1024;
    int         overlap = 64;
    int         threads = 0;
    int         peer_max = 60;
    std::vector<int> seconds;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else if (!strcmp(argv[i], "--vae") && i + 1 < argc) {
            path = argv[++i];
        } else if (!strcmp(argv[i], "--chunk") && i + 1 < argc) {
            chunk = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--overlap") && i + 1 < argc) {
            overlap = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--peer-seconds") && i + 1 < argc) {
            peer_max = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            // other durations, comma separated
            for (char * p = argv[++i]; *p && (seconds.empty() || *p++ == ',');) {
                seconds.push_back((int) strtol(p, &p, 10));
            }
        } else {
            fprintf(stderr, "usage: %s [--quick] [--seconds a,b,...] [--vae file.gguf] [--chunk N] [--overlap N] "
                    "[--threads N] [--peer-seconds N]\n",
                    argv[0]);
            return 1;
        }
    }
    if (path.empty()) {
        path = tm_vae_default_path();   // seeded random weights of the real layout
        if (path.empty()) {
            return 1;
        }
    }
    std::vector<int> durations = { 10 };
    if (!seconds.empty()) {
        durations = seconds;
    } else if (!quick) {
        durations.push_back(60);
        durations.push_back(240);
    }

    std::vector<double> dec_beyond, enc_beyond;

    VaeDecoder * dec = new VaeDecoder();
    if (!vae_dec_load(dec, path.c_str())) {
        return 1;
    }
    if (threads > 0) {
        set_threads(dec->backend.cpu, threads);
    }
    for (int sec : durations) {
        const int T = sec * 25;
        std::vector<float> lat((size_t) T * 64);
        for (size_t i = 0; i < lat.size(); i++) {
            lat[i] = (float) ((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
        }
        const int max_T_audio = T * 1920;
        std::vector<float> out((size_t) 2 * max_T_audio);
        const double buffers_mb = (lat.size() + out.size()) * sizeof(float) / 1048576.0;
        const char * skipped = "longer than --peer-seconds";
        double       peer_s  = -1;
        if (sec <= peer_max) {
            char args[128];
            snprintf(args, sizeof args, "--seconds %d --dtype bf16 --threads %d --steps 1", sec,
                     threads > 0 ? threads : backend_cpu_threads(std::thread::hardware_concurrency()));
            peer_s = bench_torch_peer("vae_torch.py", args, "ms", &skipped) / 1000.0;
        }
        if (!bench_run("decode", sec, buffers_mb, dec->sched, dec->backend.main, &dec_beyond, peer_s, skipped, [&]() {
                return vae_ggml_decode_tiled(dec, lat.data(), T, out.data(), max_T_audio, chunk, overlap, NULL, NULL) ==
                       max_T_audio;
            })) {
            return 1;
        }
    }
    {
        // one 10 s window node by node: where the time goes
        std::vector<float> lat(250 * 64, 0.25f);
        OpProfile prof = {};
        ggml_backend_sched_set_eval_callback(dec->sched, profile_cb, &prof);
        vae_ggml_decode(dec, lat.data(), 250, 0);
        ggml_backend_sched_set_eval_callback(dec->sched, NULL, NULL);
        print_profile("vae_decode_profile", prof);
    }
    vae_dec_free(dec);
    delete dec;

    VaeEncoder * enc = new VaeEncoder();
    if (!vae_enc_load(enc, path.c_str())) {
        return 1;
    }
    if (threads > 0) {
        set_threads(enc->backend.cpu, threads);
    }
    for (int sec : durations) {
        const int n = sec * 48000;
        std::vector<float> audio((size_t) 2 * n);
        for (size_t i = 0; i < audio.size(); i++) {
            audio[i] = (float) ((i * 2654435761u) % 2001) / 2000.0f - 0.5f;
        }
        const int max_T_latent = n / 1920 + 64;
        std::vector<float> lat((size_t) max_T_latent * 64);
        const double buffers_mb = (lat.size() + audio.size()) * sizeof(float) / 1048576.0;
        const char * no_peer = "no encode peer";
        if (!bench_run("encode", sec, buffers_mb, enc->sched, enc->backend.main, &enc_beyond, -1, no_peer, [&]() {
                return vae_enc_encode_tiled(enc, audio.data(), n, lat.data(), max_T_latent, chunk, overlap) == n / 1920;
            })) {
            return 1;
        }
    }
    {
        std::vector<float> audio((size_t) 2 * 480000, 0.1f);
        OpProfile prof = {};
        ggml_backend_sched_set_eval_callback(enc->sched, profile_cb, &prof);
        vae_enc_compute(enc, audio.data(), 480000);
        ggml_backend_sched_set_eval_callback(enc->sched, NULL, NULL);
        print_profile("vae_encode_profile", prof);
    }
    vae_enc_free(enc);
    delete enc;
    const size_t n = durations.size();
    if (n >= 2 && durations[n - 2] * 25 > chunk) {
        // the last two durations both tile with the same window: memory
        // beyond the buffers must not grow between them
        const double dg = dec_beyond[n - 1] - dec_beyond[n - 2], eg = enc_beyond[n - 1] - enc_beyond[n - 2];
        printf("BENCH vae_memory decode_growth_mb=%.0f encode_growth_mb=%.0f goal=growth<64 ratio=%.3f\n", dg, eg,
               (dg > eg ? dg : eg) / 64.0);
    }
    return 0;
}
