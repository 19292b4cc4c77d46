// vane-understand: one recording to a request JSON file (caption, lyrics,
// metadata, audio codes) through the understanding pipeline.

#include "audio-files.h"
#include "audio/decode.h"
#include "input-files.h"
#include "lm/understand.h"
#include "registry.h"
#include "request-files.h"
#include "store.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Turns one audio file into a request JSON by running it through the understanding pipeline,
// configured from the command line and an optional request file. Arguments are parsed first, then
// sampling settings are layered as defaults, tool overrides and request file. Model names from
// those settings are looked up in a registry scanned from the models directory, and the resulting
// paths feed the pipeline parameters. The cheap checks on names and paths come before any model is
// loaded, and the audio is read only after loading. From the registry scan on, each exit goes
// through one cleanup lambda that owns the audio, context, store and registry.
static void understand_cli_usage(const char * prog) {
    // Read from the same function the parser starts from, so the numbers printed in the help are
    // the ones a run without flags uses.
    UnderstandParams defaults;
    understand_params_default(&defaults);
    version_print_banner(stderr);
    fprintf(stderr,
            "Usage: %s --models <dir> --src-audio <path> [--request <json>] [options]\n"
            "\n"
            "Required:\n"
            "  --models <dir>          Directory of GGUF model files\n"
            "  --src-audio <path>      Source audio (WAV or MP3, any sample rate)\n"
            "\n"
            "Optional:\n"
            "  --request <json>        Request JSON carrying model selection and\n"
            "                          sampling params (lm_model, synth_model,\n"
            "                          lm_temperature, lm_top_p, lm_top_k)\n"
            "\n"
            "When no --request is given, understand defaults apply\n"
            "(temperature 0.3, top_p disabled).\n"
            "\n"
            "Output:\n"
            "  -o <json>               Output JSON (default: stdout summary)\n"
            "\n"
            "Memory control:\n"
            "  --vae-chunk <N>         Latent frames per tile (default: %d)\n"
            "  --vae-overlap <N>       Overlap frames per side (default: %d)\n"
            "\n"
            "Debug:\n"
            "  --max-seq <N>           KV cache size (default: %d)\n"
            "  --no-fsm                Disable FSM constrained decoding\n"
            "  --no-fa                 Disable flash attention\n"
            "  --dump <dir>            Dump tok_latents + tok_codes (skip LM)\n",
            prog, defaults.vae_chunk, defaults.vae_overlap, defaults.max_seq);
}

// The strings point into argv and are not owned. Null means the option was not given, which is an
// error for models and src_audio only.
struct UnderstandCliOptions {
    const char *     models    = nullptr;
    const char *     src_audio = nullptr;
    const char *     request   = nullptr;
    const char *     output    = nullptr;
    const char *     dump      = nullptr;
    // Parsing fills in the flags and sizes; the model paths and dump directory are set later on a
    // copy, once the registry entries are known.
    UnderstandParams params;
};

// False for anything the usage text answers.
static bool understand_cli_parse(int argc, char ** argv, UnderstandCliOptions * o) {
    // Must come before the loop, which only overwrites the fields whose options appear.
    understand_params_default(&o->params);
    if (argc < 2) return false;
    // Keep this list in step with the chain of comparisons below. Its last branch takes whatever
    // is left, so a name added only here would set vae_overlap.
    static const char * const valued[] = { "--models", "--src-audio", "--request",   "-o",
                                           "--dump",   "--max-seq",   "--vae-chunk", "--vae-overlap" };
    for (int i = 1; i < argc; i++) {
        const char * arg = argv[i];
        if (strcmp(arg, "--no-fsm") == 0) {
            o->params.use_fsm = false;
            continue;
        }
        if (strcmp(arg, "--no-fa") == 0) {
            o->params.use_fa = false;
            continue;
        }
        bool known = false;
        for (const char * name : valued) known = known || strcmp(arg, name) == 0;
        if (!known) fprintf(stderr, "[Vane-Understand] FATAL: unknown option %s\n", arg);
        // An option that needs a value but stands last also ends here, with no message of its own;
        // the caller prints the usage.
        if (!known || i + 1 >= argc) return false;
        const char * value = argv[++i];
        if (strcmp(arg, "--models") == 0) o->models = value;
        else if (strcmp(arg, "--src-audio") == 0) o->src_audio = value;
        else if (strcmp(arg, "--request") == 0) o->request = value;
        else if (strcmp(arg, "-o") == 0) o->output = value;
        else if (strcmp(arg, "--dump") == 0) o->dump = value;
        else if (strcmp(arg, "--max-seq") == 0) o->params.max_seq = atoi(value);
        else if (strcmp(arg, "--vae-chunk") == 0) o->params.vae_chunk = atoi(value);
        else o->params.vae_overlap = atoi(value);
    }
    return o->models && o->src_audio;
}

// The entry named `name`, or the list's first entry when the name is empty.
static const RegistryEntry * understand_cli_pick(const std::vector<RegistryEntry> & list, const std::string & name) {
    // The list must not be empty when the name is, so callers test that first. The result points
    // into registry storage and must not outlive it; null means no entry has that name.
    return name.empty() ? &list[0] : registry_find(list, name.c_str());
}

static int understand_cli_main(int argc, char ** argv) {
    UnderstandCliOptions opt;
    if (!understand_cli_parse(argc, argv, &opt)) {
        understand_cli_usage(argv[0]);
        return 1;
    }

    // A description is sampled cooler than a plan unless the request says otherwise.
    Request settings;
    request_defaults(settings);
    // These two follow request_defaults, which would otherwise replace them, and precede the file
    // read, so a value in the request wins. A top_p of 1 leaves nucleus sampling without effect.
    settings.lm_temperature = 0.3f;
    settings.lm_top_p = 1.0f;
    if (opt.request) {
        // Plain returns are enough up to here, because nothing that needs cleanup exists yet.
        if (!request_read_file(settings, opt.request)) return 1;
        // Checked before printing: a caption of megabytes is not worth echoing.
        const std::string too_long = request_check_lengths(settings);
        if (!too_long.empty()) {
            fprintf(stderr, "[Vane-Understand] FATAL: %s in %s\n", too_long.c_str(), opt.request);
            return 1;
        }
        request_print(settings, stderr);
    }

    ModelRegistry       reg;
    Store *             store = nullptr;
    UnderstandContext * ctx = nullptr;
    float *             audio = nullptr;
    // Each return below must go through this. The context goes before the store it was loaded
    // from, and the registry last, since the parameters hold pointers to its path strings. Early
    // exits arrive with store and ctx still null, so their release functions have to accept that.
    auto finish = [&](int status) {
        free(audio);
        understand_free(ctx);
        store_free(store);
        registry_free(&reg);
        return status;
    };

    if (!registry_scan_models(&reg, opt.models)) {
        fprintf(stderr, "[Vane-Understand] FATAL: cannot scan --models %s\n", opt.models);
        return finish(1);
    }
    // Needed even for a dump, and it also guarantees the first entry that an empty model name
    // selects.
    if (reg.dit.empty() || reg.vae.empty()) {
        fprintf(stderr, "[Vane-Understand] FATAL: understand pipeline needs DiT and VAE models under %s\n",
                opt.models);
        return finish(1);
    }
    // Stays null with --dump, which stops before the language model; the pipeline then gets a null
    // model_path.
    const RegistryEntry * lm = nullptr;
    if (!opt.dump) {
        if (reg.lm.empty()) {
            fprintf(stderr, "[Vane-Understand] FATAL: understand pipeline needs an LM model under %s\n", opt.models);
            return finish(1);
        }
        lm = understand_cli_pick(reg.lm, settings.lm_model);
        if (!lm) {
            fprintf(stderr, "[Vane-Understand] FATAL: lm_model '%s' not found in registry\n",
                    settings.lm_model.c_str());
            return finish(1);
        }
    }
    const RegistryEntry * dit = understand_cli_pick(reg.dit, settings.synth_model);
    if (!dit) {
        fprintf(stderr, "[Vane-Understand] FATAL: synth_model '%s' not found in registry\n",
                settings.synth_model.c_str());
        return finish(1);
    }
    const RegistryEntry * vae = understand_cli_pick(reg.vae, settings.vae);
    if (!vae) {
        fprintf(stderr, "[Vane-Understand] FATAL: vae '%s' not found in registry\n", settings.vae.c_str());
        return finish(1);
    }

    // Placed after the picks because the chosen model files count as inputs too, and before
    // loading so a clash costs little time. The output, request and language model entries may be
    // null here.
    if (!outputs_spare_inputs("[Vane-Understand] FATAL: ", { opt.output },
                              { opt.src_audio, opt.request, lm ? lm->path.c_str() : nullptr, dit->path.c_str(),
                                vae->path.c_str() })) {
        return finish(1);
    }

    UnderstandParams params = opt.params;
    // These pointers borrow from strings inside reg, so the registry must stay unchanged while the
    // context may use them.
    params.model_path = lm ? lm->path.c_str() : nullptr;
    params.dit_path = dit->path.c_str();
    params.vae_path = vae->path.c_str();
    params.dump_dir = opt.dump;
    store = store_create(STORE_STRICT);
    ctx = understand_load(store, &params);
    if (!ctx) return finish(1);

    int     n = 0;
    float * planar = audio_load_file_max(opt.src_audio, AUDIO_MAX_SECONDS, &n);
    if (!planar) {
        fprintf(stderr, "[Vane-Understand] FATAL: cannot read %s\n", opt.src_audio);
        return finish(1);
    }
    // An empty recording is not a read failure: the buffer exists but n is 0. It is freed by hand
    // because the lambda only knows the interleaved one.
    if (n == 0) {
        fprintf(stderr, "[Vane-Understand] FATAL: %s holds no samples\n", opt.src_audio);
        free(planar);
        return finish(1);
    }
    fprintf(stderr, "[Vane-Understand] %.2fs @ 48kHz\n", (double) n / 48000.0);
    // Stored in the outer variable so that the lambda frees it. The planar copy is dropped at once
    // instead of being held through the run.
    audio = audio_interleave(planar, n);
    free(planar);
    // Without the buffer the pipeline reports the missing input.
    if (!audio) fprintf(stderr, "[Audio] OOM allocating interleaved buffer for %d samples\n", n);

    request_resolve_lm_seed(settings);
    Request result;
    // The length falls to 0 together with a null buffer, so the pipeline is never told of samples
    // that are not there.
    const int rc = understand_run(ctx, audio, audio ? n : 0, nullptr, 0, &settings, &result, nullptr, nullptr,
                                  nullptr, nullptr);
    if (rc != 0) return finish(1);
    // A result that was asked for and not written is a failed run.
    if (opt.output && !request_write_file(result, opt.output)) return finish(1);
    return finish(0);
}

int main(int argc, char ** argv) { return understand_cli_main(argc, argv); }
