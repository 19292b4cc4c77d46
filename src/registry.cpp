/*
 * Builds the lists of models and adapters by scanning directories. regular_files lists, sorts and
 * filters the names in one directory. For a model, registry_classify reads the architecture from
 * the GGUF metadata and the k_kinds table turns it into a label and a target list; adapters are
 * recognised by file name alone. Scans append, so several directories can feed one registry, and
 * registry_find returns the first match in scan order.
 */
#include "registry.h"

#include "gguf-weights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

// The label links the two users of this table: registry_classify returns it and
// registry_scan_models compares it to find the list, so each row needs a label of its own that is
// not empty.
static const struct {
    const char * architecture;
    const char * kind;
    std::vector<RegistryEntry> ModelRegistry::*list;
} k_kinds[] = {
    {"melvane-lm", "LM", &ModelRegistry::lm},
    {"melvane-dit", "DiT", &ModelRegistry::dit},
    {"melvane-text-enc", "Text-Enc", &ModelRegistry::text_enc},
    {"melvane-vae", "VAE", &ModelRegistry::vae},
};

static bool ends_with(const std::string & s, const char * suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

static bool is_dir(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool is_regular(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Appends the names of the directory's entries that are (or are not) directories.
static void list_dir(const char * dir, bool want_dirs, std::vector<std::string> * out) {
    // A directory that cannot be opened adds nothing, so callers see it as an empty one.
    DIR * d = opendir(dir);
    if (!d) {
        return;
    }
    for (struct dirent * e; (e = readdir(d)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        bool dir_entry = e->d_type == DT_DIR;
        // The entry type alone does not settle these two cases. is_dir follows links, so a link to
        // a directory counts as a directory, while a dangling link counts as a file and is dropped
        // later by is_regular.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            dir_entry = is_dir(std::string(dir) + "/" + e->d_name);
        }
        if (dir_entry == want_dirs) {
            out->push_back(e->d_name);
        }
    }
    closedir(d);
}

void list_dir_files(const char * dir, std::vector<std::string> * out) {
    list_dir(dir, false, out);
}

void list_dir_subdirs(const char * dir, std::vector<std::string> * out) {
    list_dir(dir, true, out);
}

const char * registry_classify(const char * path) {
    // With no_alloc set and no ggml context, only the metadata is read, so classifying a large
    // model does not load its tensors.
    gguf_init_params params = {true, nullptr};
    gguf_context * g = gguf_init_from_file(path, params);
    if (!g) {
        return "";
    }
    const char * arch = gf_get_str(g, "general.architecture");
    const char * kind = "";
    for (const auto & k : k_kinds) {
        if (arch && strcmp(arch, k.architecture) == 0) {
            kind = k.kind;
        }
    }
    // kind points to a string literal from k_kinds or to "", so it stays valid after the context
    // is freed.
    gguf_free(g);
    return kind;
}

// The names of the directory's files that end in `suffix`, sorted. A FIFO
// or a device so named would make its reader wait forever: skipped with a line.
static std::vector<std::string> regular_files(const char * dir, const char * suffix) {
    std::vector<std::string> names, out;
    list_dir_files(dir, &names);
    std::sort(names.begin(), names.end());
    for (const std::string & name : names) {
        if (!ends_with(name, suffix)) {
            continue;
        }
        if (is_regular(std::string(dir) + "/" + name)) {
            out.push_back(name);
        } else {
            fprintf(stderr, "[Registry] WARNING: skipping %s (not a regular file)\n", name.c_str());
        }
    }
    return out;
}

bool registry_scan_models(ModelRegistry * reg, const char * dir) {
    bool added = false;
    for (const std::string & name : regular_files(dir, ".gguf")) {
        std::string path = std::string(dir) + "/" + name;
        const char * kind = registry_classify(path.c_str());
        bool known = false;
        // The "" given for an unreadable or unlisted file equals no label, so such a file ends in
        // the warning below.
        for (const auto & k : k_kinds) {
            if (strcmp(kind, k.kind) == 0) {
                (reg->*k.list).push_back({name, path});
                fprintf(stderr, "[Registry] %s -> %s\n", name.c_str(), kind);
                known = added = true;
            }
        }
        if (!known) {
            fprintf(stderr, "[Registry] WARNING: skipping %s (unknown architecture)\n", name.c_str());
        }
    }
    return added;
}

bool registry_scan_adapters(ModelRegistry * reg, const char * dir) {
    bool added = false;
    for (const std::string & name : regular_files(dir, ".safetensors")) {
        reg->adapter.push_back({name, std::string(dir) + "/" + name});
        fprintf(stderr, "[Registry] Adapter: %s (ComfyUI)\n", name.c_str());
        added = true;
    }
    std::vector<std::string> subdirs;
    list_dir_subdirs(dir, &subdirs);
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string & name : subdirs) {
        std::string path = std::string(dir) + "/" + name;
        // A subdirectory without this file is passed over without a message.
        if (is_regular(path + "/adapter_model.safetensors")) {
            reg->adapter.push_back({name, path});
            fprintf(stderr, "[Registry] Adapter: %s (PEFT)\n", name.c_str());
            added = true;
        }
    }
    return added;
}

// The result points into the vector: adding to the list or calling registry_free may leave it
// dangling.
const RegistryEntry * registry_find(const std::vector<RegistryEntry> & list, const char * name) {
    for (const RegistryEntry & e : list) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

void registry_free(ModelRegistry * reg) {
    reg->lm.clear();
    reg->dit.clear();
    reg->text_enc.clear();
    reg->vae.clear();
    reg->adapter.clear();
}
