// vane-synth: request JSON files to audio files. Every request runs in one
// synthesis batch of at most 9 tracks on the main thread; each track is
// written next to its request file.

#include "audio-files.h"
#include "audio/decode.h"
#include "input-files.h"
#include "registry.h"
#include "request-files.h"
#include "store.h"
#include "synth/synth.h"
#include "version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Renders the tracks of one or more request files in a single synthesis call and saves each as an
// audio file. synth_cli_main checks the requests, picks the models, expands the requests into a
// flat list of tracks, then checks the output names and loads the recordings before it opens any
// model. The order of that list holds to the end: track t supplies the t-th request of the batch,
// and audio[t] is saved under its name. Model, adapter, output format and peak clipping come from
// the first request, while seed and MP3 bitrate belong to the track.
enum { SYNTH_CLI_MAX_TRACKS = 9 };

static void synth_cli_usage(const char * prog) {
    // Fetched so that the tile figures in the text are those a run without the options uses.
    SynthParams defaults;
    synth_params_default(&defaults);
    version_print_banner(stderr);
    fprintf(stderr,
            "Usage: %s --models <dir> --request <json...> [options]\n\n"
            "Required:\n"
            "  --models <dir>          Directory of GGUF model files\n"
            "  --request <json...>     One or more request JSONs (from vane-lm --request)\n\n"
            "Optional:\n"
            "  --adapters <dir>        Directory of adapter files (enables JSON adapter field)\n"
            "  --src-audio <path>      Source audio (WAV or MP3)\n"
            "  --ref-audio <path>      Timbre reference audio (WAV or MP3)\n\n"
            "Memory control:\n"
            "  --vae-chunk <N>         Latent frames per tile (default: %d)\n"
            "  --vae-overlap <N>       Overlap frames per side (default: %d)\n\n"
            "Debug:\n"
            "  --no-fa                 Disable flash attention\n"
            "  --no-batch-cfg          Split DiT CFG into two separate forwards\n"
            "  --clamp-fp16            Clamp hidden states to FP16 range\n"
            "  --dump <dir>            Dump intermediate tensors\n",
            prog, defaults.vae_chunk, defaults.vae_overlap);
}

// The strings point into argv, and an optional path stays null when it is not given.
// synth_cli_parse fills params before it reads the first option.
struct SynthCliOptions {
    const char *              models    = nullptr;
    const char *              adapters  = nullptr;
    const char *              src_audio = nullptr;
    const char *              ref_audio = nullptr;
    const char *              dump      = nullptr;
    std::vector<const char *> requests;
    SynthParams               params;
};

// False for anything the usage text answers.
static bool synth_cli_parse(int argc, char ** argv, SynthCliOptions * o) {
    synth_params_default(&o->params);
    if (argc < 2) return false;
    static const char * const valued[] = { "--models", "--adapters", "--src-audio", "--ref-audio",
                                           "--dump",   "--vae-chunk", "--vae-overlap" };
    for (int i = 1; i < argc; i++) {
        const char * arg = argv[i];
        // Takes all arguments up to the next one that starts with a dash, so a.json b.json --no-fa
        // yields two files. A repeated --request adds to the list. A file whose name starts with a
        // dash has to be written as ./-name.
        if (strcmp(arg, "--request") == 0) {
            while (i + 1 < argc && argv[i + 1][0] != '-') o->requests.push_back(argv[++i]);
            continue;
        }
        if (strcmp(arg, "--no-fa") == 0) {
            o->params.use_fa = false;
            continue;
        }
        if (strcmp(arg, "--no-batch-cfg") == 0) {
            o->params.batch_cfg = false;
            continue;
        }
        if (strcmp(arg, "--clamp-fp16") == 0) {
            o->params.clamp_fp16 = true;
            continue;
        }
        bool known = false;
        for (const char * name : valued) known = known || strcmp(arg, name) == 0;
        if (!known) fprintf(stderr, "[Vane-Synth] FATAL: unknown option %s\n", arg);
        // Tested before argv is advanced, so a known option at the end of the line leads to the
        // usage text and not to a read past the arguments.
        if (!known || i + 1 >= argc) return false;
        const char * value = argv[++i];
        if (strcmp(arg, "--models") == 0) o->models = value;
        else if (strcmp(arg, "--adapters") == 0) o->adapters = value;
        else if (strcmp(arg, "--src-audio") == 0) o->src_audio = value;
        else if (strcmp(arg, "--ref-audio") == 0) o->ref_audio = value;
        else if (strcmp(arg, "--dump") == 0) o->dump = value;
        else if (strcmp(arg, "--vae-chunk") == 0) o->params.vae_chunk = atoi(value);
        else o->params.vae_overlap = atoi(value);
    }
    return o->models && !o->requests.empty();
}

// The path up to its last ".json"; a path without one is its own base.
static std::string synth_cli_base_name(const char * path) {
    std::string base = path;
    // For takes/a.json the base is takes/a, to which the caller adds the track number and the
    // audio extension.
    size_t pos = base.rfind(".json");
    if (pos != std::string::npos) base.resize(pos);
    return base;
}

// The entry named `name`, or the list's first entry when the name is empty.
static const RegistryEntry * synth_cli_pick(const std::vector<RegistryEntry> & list, const std::string & name) {
    // With an empty name the list must hold at least one entry, which the caller checks
    // beforehand. The result points into the list, so the list must not change while it is in use;
    // callers test it for null.
    return name.empty() ? &list[0] : registry_find(list, name.c_str());
}

// An optional recording as 48 kHz interleaved stereo; false when it was
// given and cannot be read.
static bool synth_cli_load_audio(const char * path, const char * option, const char * what, float ** interleaved,
                                 int * frames) {
    // A path that was not given counts as success and leaves both outputs as they were, so the
    // caller can pass the two optional recordings without testing them.
    if (!path) return true;
    int n = 0;
    float * planar = audio_load_file_max(path, AUDIO_MAX_SECONDS, &n);
    if (!planar) {
        fprintf(stderr, "[Vane-Synth] FATAL: cannot read %s %s\n", option, path);
        return false;
    }
    // Frames at 48000 per second: 96000 of them print as 2.00s.
    fprintf(stderr, "[Vane-Synth] %s audio: %.2fs @ 48kHz\n", what, (float) n / 48000.0f);
    *interleaved = audio_interleave(planar, n);
    // The interleaved copy is separate, so the planar one goes at once, whether or not the copy
    // was made. The copy is left to the caller, which frees it in finish.
    free(planar);
    if (!*interleaved) {
        fprintf(stderr, "[Vane-Synth] FATAL: cannot read %s %s\n", option, path);
        return false;
    }
    *frames = n;
    return true;
}

// Keeps the size within 1 to 9: 0 and -3 both give one track, and 20 gives nine. The total and the
// expansion into tracks both use this, so they cannot disagree.
static int synth_cli_batch_size(const Request & r) {
    return std::min(std::max(r.synth_batch_size, 1), (int) SYNTH_CLI_MAX_TRACKS);
}

// Each track holds its own copy of the request, because tracks from one file differ in their seed.
struct SynthCliTrack {
    Request     request;  // with its own seed
    int         file;     // its request file
    int         index;    // within that request
    std::string output;   // its audio file
};

static int synth_cli_main(int argc, char ** argv) {
    SynthCliOptions opt;
    if (!synth_cli_parse(argc, argv, &opt)) {
        synth_cli_usage(argv[0]);
        return 1;
    }

    const int n_files = (int) opt.requests.size();
    std::vector<Request> requests((size_t) n_files);
    // Gets one entry per file that passed its checks, and the first failure ends the run, so
    // bases[f] belongs to requests[f].
    std::vector<std::string> bases;
    for (int f = 0; f < n_files; f++) {
        const char * path = opt.requests[f];
        if (!request_read_file(requests[f], path)) {
            fprintf(stderr, "[Vane-Synth] FATAL: failed to parse %s\n", path);
            return 1;
        }
        // Checked before printing: a caption of megabytes is not worth echoing.
        const std::string too_long = request_check_lengths(requests[f]);
        if (!too_long.empty()) {
            fprintf(stderr, "[Vane-Synth] FATAL: %s in %s\n", too_long.c_str(), path);
            return 1;
        }
        request_print(requests[f], stderr);
        const std::string & task = requests[f].task_type;
        // Only the three task types named here may come without a caption; with any other, an
        // empty task_type included, the run ends.
        if (requests[f].caption.empty() && task != "lego" && task != "extract" && task != "complete") {
            fprintf(stderr, "[Vane-Synth] FATAL: caption is empty in %s\n", path);
            return 1;
        }
        bases.push_back(synth_cli_base_name(path));
    }
    fprintf(stderr, "[Vane-Synth] Batch: %d request(s)\n", n_files);

    ModelRegistry  reg;
    Store *        store = nullptr;
    SynthContext * ctx = nullptr;
    float *        src = nullptr;
    float *        ref = nullptr;
    // Captures by reference and so frees whatever has been set up when it is called; the pointers
    // are null until then. The context goes before the store it was loaded from.
    auto finish = [&](int status) {
        free(src);
        free(ref);
        synth_free(ctx);
        store_free(store);
        registry_free(&reg);
        return status;
    };

    if (!registry_scan_models(&reg, opt.models)) {
        fprintf(stderr, "[Vane-Synth] FATAL: cannot scan --models %s\n", opt.models);
        return finish(1);
    }
    if (opt.adapters) registry_scan_adapters(&reg, opt.adapters);

    // Below, the first entry of each list may be taken without a further test: the text encoder's
    // by index, the other two through synth_cli_pick.
    if (reg.dit.empty() || reg.text_enc.empty() || reg.vae.empty()) {
        fprintf(stderr, "[Vane-Synth] FATAL: registry needs DiT, text-encoder and VAE models\n");
        return finish(1);
    }
    // One context serves the whole batch, so the first request alone decides on the models, the
    // adapter and the output format.
    const Request & first = requests[0];
    const RegistryEntry * dit = synth_cli_pick(reg.dit, first.synth_model);
    if (!dit) {
        fprintf(stderr, "[Vane-Synth] FATAL: synth_model '%s' not found in registry\n", first.synth_model.c_str());
        return finish(1);
    }
    const RegistryEntry * vae = synth_cli_pick(reg.vae, first.vae);
    if (!vae) {
        fprintf(stderr, "[Vane-Synth] FATAL: vae '%s' not found in registry\n", first.vae.c_str());
        return finish(1);
    }
    const RegistryEntry * adapter = nullptr;
    if (!first.adapter.empty()) {
        adapter = registry_find(reg.adapter, first.adapter.c_str());
        if (!adapter) {
            fprintf(stderr, "[Vane-Synth] FATAL: adapter '%s' not found (use --adapters <dir>)\n",
                    first.adapter.c_str());
            return finish(1);
        }
    }
    bool      is_mp3 = false;
    WavFormat wav_format = wav16;
    if (!audio_parse_output_format(first.output_format.c_str(), &is_mp3, &wav_format)) {
        fprintf(stderr, "[Vane-Synth] FATAL: invalid output_format '%s' (use: mp3, wav16, wav24, wav32)\n",
                first.output_format.c_str());
        return finish(1);
    }
    const char * ext = is_mp3 ? ".mp3" : ".wav";

    SynthParams params = opt.params;
    // These paths are borrowed from strings inside reg, so the registry has to stay unchanged
    // while params is in use.
    params.text_encoder_path = reg.text_enc[0].path.c_str();
    params.dit_path = dit->path.c_str();
    params.vae_path = vae->path.c_str();
    params.adapter_path = adapter ? adapter->path.c_str() : nullptr;
    params.adapter_scale = first.adapter_scale;
    params.dump_dir = opt.dump;

    int n_tracks = 0;
    // Batch sizes of 4, 4 and 3 add up to 11 and are cut to 9; the loop below then takes 4, 4 and
    // 1 tracks.
    for (const Request & r : requests) n_tracks += synth_cli_batch_size(r);
    if (n_tracks > SYNTH_CLI_MAX_TRACKS) {
        fprintf(stderr, "[Vane-Synth] Batch %d exceeds DiT max 9, clamping\n", n_tracks);
        n_tracks = SYNTH_CLI_MAX_TRACKS;
    }
    std::vector<SynthCliTrack> tracks;
    // Stops as soon as the limit is reached, so a later file may get fewer tracks than it asked
    // for, or none.
    for (int f = 0; f < n_files && (int) tracks.size() < n_tracks; f++) {
        const int n = std::min(synth_cli_batch_size(requests[f]), n_tracks - (int) tracks.size());
        Request seeded = requests[f];
        // Settled once per file, before its tracks are made, so that they count up from one base:
        // a settled seed of 7 gives 7, 8 and 9.
        request_resolve_seed(seeded);
        for (int i = 0; i < n; i++) {
            // The number is added even for a single track: song.json gives song0.wav, and a second
            // track song1.wav.
            tracks.push_back({ seeded, f, i, bases[f] + std::to_string(i) + ext });
            tracks.back().request.seed = (int64_t) ((uint64_t) seeded.seed + (uint64_t) i);  // wraps, as the noise seeds do
        }
    }
    if (n_tracks > 1) fprintf(stderr, "[Vane-Synth] Batch: %d track(s) from %d request(s)\n", n_tracks, n_files);

    // No track file may replace what the run reads.
    std::vector<const char *> outputs, inputs = opt.requests;
    // Pointers into the tracks' strings are taken only now that the list is complete, since a
    // later push_back could move them.
    for (const SynthCliTrack & t : tracks) outputs.push_back(t.output.c_str());
    // Recordings that were not given, and an adapter that was not named, go in as null entries.
    inputs.insert(inputs.end(), { opt.src_audio, opt.ref_audio, params.text_encoder_path, params.dit_path,
                                  params.vae_path, params.adapter_path });
    if (!outputs_spare_inputs("[Vane-Synth] FATAL: ", outputs, inputs)) return finish(1);

    // Recordings first: a bad one is refused before any model is opened.
    SynthSources sources;
    // The reference is tried only after the source has loaded or was not given. If the second one
    // fails, finish still frees the first.
    if (!synth_cli_load_audio(opt.src_audio, "--src-audio", "Source", &src, &sources.src_audio_frames) ||
        !synth_cli_load_audio(opt.ref_audio, "--ref-audio", "Reference", &ref, &sources.ref_audio_frames)) {
        return finish(1);
    }
    store = store_create(STORE_STRICT);
    ctx = synth_load(store, &params);
    if (!ctx) return finish(1);
    // sources only borrows the buffers; src and ref keep ownership, and finish frees them after
    // the run.
    sources.src_audio = src;
    sources.ref_audio = ref;

    // All tracks form one group in list order, which is what lets audio[t] be matched with
    // tracks[t] further down.
    std::vector<std::vector<Request>> groups(1);
    for (const SynthCliTrack & t : tracks) groups[0].push_back(t.request);
    // Starts out empty, so that a track for which the run sets nothing is recognised below by its
    // null data.
    std::vector<SynthAudio> audio((size_t) n_tracks, SynthAudio{ nullptr, 0, 0 });
    if (synth_run_groups(ctx, groups, &sources, audio.data(), nullptr, nullptr, nullptr) != 0) {
        fprintf(stderr, "[Vane-Synth] ERROR: batch run failed\n");
        // Releases whatever the failed run may have put into the entries, which finish does not
        // know about.
        for (SynthAudio & a : audio) synth_audio_free(&a);
        return finish(1);
    }

    // A track that could not be decoded or written leaves its file missing:
    // the run then ends with status 1, after writing all the others.
    int missing = 0;
    for (int t = 0; t < n_tracks; t++) {
        SynthAudio & a = audio[t];
        if (!a.data || a.n_samples <= 0) {
            synth_audio_free(&a);
            missing++;
            continue;
        }
        const std::string & name = tracks[t].output;
        // The bitrate is the track's own, while format and peak clipping are the first request's,
        // in line with the one extension chosen for all names.
        if (!audio_save_file(name.c_str(), a.data, a.n_samples, 48000, tracks[t].request.mp3_bitrate, wav_format,
                             first.peak_clip)) {
            fprintf(stderr, "[Vane-Synth Batch%d] FATAL: failed to write %s\n", t, name.c_str());
            missing++;
        }
        // Freed as soon as the track has been handled, so the samples of finished tracks are not
        // held until the last one is written.
        synth_audio_free(&a);
    }
    if (missing > 0) {
        fprintf(stderr, "[Vane-Synth] ERROR: %d of %d track(s) not written\n", missing, n_tracks);
        return finish(1);
    }
    fprintf(stderr, "[Vane-Synth] All done\n");
    return finish(0);
}

int main(int argc, char ** argv) { return synth_cli_main(argc, argv); }
