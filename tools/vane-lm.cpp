// vane-lm: one request file planned into lm_batch_size enriched request
// files (consecutive seeds), which vane-synth reads.

#include "input-files.h"
#include "lm/planning.h"
#include "models/fsq.h"
#include "registry.h"
#include "request-files.h"
#include "store.h"
#include "synth/lists.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Turns one request file into as many as nine planned ones with a single call of the language
// model over copies that differ only in their seeds. lm_cli_main reads and checks the request,
// picks a model from the registry and settles all output names before it loads that model. The
// registry, store and context are released by one finish lambda, which the returns after their
// declaration go through. The index j ties everything together: copies[j] produces results[j],
// which is written to outputs[j].
enum { LM_CLI_MAX_COPIES = 9, LM_CLI_PATH_MAX = 512 };

static void lm_cli_usage(const char * prog) {
    // Fetched so that the --max-seq figure in the text is the one a run without the option uses.
    LmParams defaults;
    lm_params_default(&defaults);
    version_print_banner(stderr);
    fprintf(stderr,
            "Usage: %s --models <dir> --request <json> [options]\n"
            "\n"
            "Required:\n"
            "  --models <dir>         Directory of GGUF model files\n"
            "  --request <json>       Input request JSON (carries lm_model)\n"
            "\n"
            "Debug:\n"
            "  --max-seq <N>          KV cache size (default: %d)\n"
            "  --no-fsm               Disable FSM constrained decoding\n"
            "  --no-fa                Disable flash attention\n"
            "  --no-batch-cfg         Split CFG into two separate forwards\n"
            "  --clamp-fp16           Clamp hidden states to FP16 range\n"
            "  --dump-logits <path>   Dump prefill logits (binary f32)\n"
            "  --dump-tokens <path>   Dump prompt token IDs (CSV)\n",
            prog, defaults.max_seq);
}

// The strings point into argv and stay null when not given. params has no initialiser here:
// lm_cli_parse fills it before it looks at the first argument.
struct LmCliOptions {
    const char * models = nullptr;
    const char * request = nullptr;
    const char * dump_logits = nullptr;
    const char * dump_tokens = nullptr;
    LmParams     params;
};

// False for anything the usage text answers.
static bool lm_cli_parse(int argc, char ** argv, LmCliOptions * o) {
    lm_params_default(&o->params);
    if (argc < 2) return false;
    for (int i = 1; i < argc; i++) {
        const char * arg = argv[i];
        if (!strcmp(arg, "--no-fsm")) o->params.use_fsm = false;
        else if (!strcmp(arg, "--no-fa")) o->params.use_fa = false;
        else if (!strcmp(arg, "--no-batch-cfg")) o->params.batch_cfg = false;
        else if (!strcmp(arg, "--clamp-fp16")) o->params.clamp_fp16 = true;
        else {
            // Checked as a group first, so that an unknown option gets its own message while a
            // known one without a value gets only the usage text. It also lets the last else below
            // stand for --dump-tokens.
            static const char * const valued[] = {"--models", "--request", "--max-seq", "--dump-logits", "--dump-tokens"};
            bool known = false;
            for (const char * name : valued) known = known || !strcmp(arg, name);
            if (!known) fprintf(stderr, "[Vane-LM] FATAL: unknown option %s\n", arg);
            if (!known || i + 1 >= argc) return false;
            const char * value = argv[++i];
            if (!strcmp(arg, "--models")) o->models = value;
            else if (!strcmp(arg, "--request")) o->request = value;
            else if (!strcmp(arg, "--max-seq")) o->params.max_seq = atoi(value);
            else if (!strcmp(arg, "--dump-logits")) o->dump_logits = value;
            else o->dump_tokens = value;
        }
    }
    return o->models && o->request;
}

// base + copy + extension, the extension taken from the last '.' of the
// file name (a '.' in a directory name is not one). False when the name
// does not fit, rather than cutting it into another path.
static bool lm_cli_output_path(const char * request, int copy, std::string * out) {
    // For runs.d/song.json and copy 2 the last dot follows the last slash, which gives
    // runs.d/song2.json. For runs.d/song the only dot belongs to the directory, so the whole path
    // is the base and .json is added, with the same result.
    const std::string path = request;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string base = has_ext ? path.substr(0, dot) : path;
    const std::string ext = has_ext ? path.substr(dot) : ".json";
    *out = base + std::to_string(copy) + ext;
    // Strictly below 512, so the longest accepted name has 511 bytes, the figure that the caller
    // prints.
    return out->size() < LM_CLI_PATH_MAX;
}

static int lm_cli_main(int argc, char ** argv) {
    LmCliOptions opt;
    if (!lm_cli_parse(argc, argv, &opt)) {
        lm_cli_usage(argv[0]);
        return 1;
    }
    Request req;
    request_defaults(req);
    if (!request_read_file(req, opt.request)) return 1;
    // Checked before printing: a caption of megabytes is not worth echoing.
    // Given codes go into the plan as they are: they must be codes vane-synth takes.
    std::string refused = request_check_lengths(req);
    if (refused.empty()) refused = synth_check_audio_codes(req.audio_codes, FSQ_CODE_COUNT);
    if (!refused.empty()) {
        fprintf(stderr, "[Vane-LM] FATAL: %s in %s\n", refused.c_str(), opt.request);
        return 1;
    }
    request_print(req, stderr);

    ModelRegistry reg;
    Store *       store = nullptr;
    LmContext *   ctx   = nullptr;
    // Captures by reference, so it sees store and ctx as they are at the time of the call; on the
    // early failures both are still null. The context goes before the store it was loaded from.
    auto finish = [&](int status) {
        lm_free(ctx);
        store_free(store);
        registry_free(&reg);
        return status;
    };
    if (!registry_scan_models(&reg, opt.models)) {
        fprintf(stderr, "[Vane-LM] FATAL: cannot scan --models %s\n", opt.models);
        return finish(1);
    }
    if (reg.lm.empty()) {
        fprintf(stderr, "[Vane-LM] FATAL: no LM models found under %s\n", opt.models);
        return finish(1);
    }
    // An empty lm_model takes the first registry entry, which exists because an empty list was
    // refused above.
    const RegistryEntry * lm = req.lm_model.empty() ? &reg.lm[0] : registry_find(reg.lm, req.lm_model.c_str());
    if (!lm) {
        fprintf(stderr, "[Vane-LM] FATAL: lm_model '%s' not found in registry\n", req.lm_model.c_str());
        return finish(1);
    }
    // Borrowed from the entry's string inside reg, so reg must stay unchanged for as long as
    // params is in use.
    opt.params.model_path = lm->path.c_str();

    int n = req.lm_batch_size;
    // Zero and negative sizes count as one copy. The cap of 9 also keeps the number in the file
    // name to one digit, 0 to 8.
    if (n <= 0) n = 1;
    if (n > LM_CLI_MAX_COPIES) {
        fprintf(stderr, "[Vane-LM] WARNING: lm_batch_size %d clamped to %d\n", n, (int) LM_CLI_MAX_COPIES);
        n = LM_CLI_MAX_COPIES;
    }
    const int mode = lm_mode_from_text(req.lm_mode.c_str());
    if (mode < 0) {
        fprintf(stderr, "[Vane-LM] FATAL: invalid lm_mode '%s' (use: generate, inspire, format)\n", req.lm_mode.c_str());
        return finish(1);
    }
    // Every output name is known good before the model runs.
    std::vector<std::string> outputs((size_t) n);
    for (int j = 0; j < n; j++) {
        if (!lm_cli_output_path(opt.request, j, &outputs[j])) {
            fprintf(stderr, "[Vane-LM] FATAL: output path for %s is longer than %d bytes\n", opt.request,
                    (int) LM_CLI_PATH_MAX - 1);
            return finish(1);
        }
    }
    // The dump paths may be null here. The pointers into outputs are taken only once all names are
    // in place, since changing a string afterwards could leave its pointer dangling.
    std::vector<const char *> written = { opt.dump_logits, opt.dump_tokens };
    for (const std::string & out : outputs) written.push_back(out.c_str());
    if (!outputs_spare_inputs("[Vane-LM] FATAL: ", written, { opt.request, lm->path.c_str() })) return finish(1);

    // Must be set before lm_load, which receives these params, and must match the n given to
    // lm_generate.
    opt.params.max_batch = n;
    store = store_create(STORE_STRICT);
    ctx = lm_load(store, &opt.params);
    if (!ctx) return finish(1);

    // Both seeds are settled once, before req is copied, so that the copies count up from one
    // base: a settled lm_seed of 100 with three copies gives 100, 101 and 102.
    request_resolve_lm_seed(req);
    request_resolve_seed(req);
    std::vector<Request> copies((size_t) n, req), results((size_t) n);
    for (int j = 0; j < n; j++) {
        // Seeds wrap in 64 bits instead of overflowing.
        copies[j].lm_seed = (int64_t) ((uint64_t) req.lm_seed + (uint64_t) j);
        copies[j].seed = (int64_t) ((uint64_t) req.seed + (uint64_t) j);
        request_defaults(results[j]);
    }
    // Any nonzero result ends the run before a request file is written.
    if (lm_generate(ctx, copies.data(), n, results.data(), opt.dump_logits, opt.dump_tokens, nullptr, nullptr, mode) != 0)
        return finish(1);

    int status = 0;
    for (int j = 0; j < n; j++) {
        // A failed write only sets the status, so the remaining results still get their chance to
        // be written.
        if (!request_write_file(results[j], outputs[j].c_str())) status = 1;
    }
    return finish(status);
}

int main(int argc, char ** argv) { return lm_cli_main(argc, argv); }
