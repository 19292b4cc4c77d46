#pragma once

// The models and adapters a program can serve, scanned once at start-up from
// its models and adapters directories and only read afterwards.

#include <string>
#include <vector>

struct RegistryEntry {
    std::string name;  // the file name (".gguf" / ".safetensors" included), or a PEFT adapter's directory name
    std::string path;  // scanned directory + "/" + name
};

struct ModelRegistry {
    std::vector<RegistryEntry> lm;
    std::vector<RegistryEntry> dit;
    std::vector<RegistryEntry> text_enc;
    std::vector<RegistryEntry> vae;
    std::vector<RegistryEntry> adapter;
};

// Adds every GGUF file of `dir` whose "general.architecture" is known to its
// list, in byte order of the names; true when at least one was added.
bool registry_scan_models(ModelRegistry * reg, const char * dir);

// Adds the single-file (*.safetensors) and then the PEFT adapters (a
// subdirectory holding adapter_model.safetensors) of `dir`; true when at least one was added.
bool registry_scan_adapters(ModelRegistry * reg, const char * dir);

// "LM", "DiT", "Text-Enc", "VAE", or "" for any other or unreadable file.
const char * registry_classify(const char * path);

// First entry of `list` named exactly `name`, or null.
const RegistryEntry * registry_find(const std::vector<RegistryEntry> & list, const char * name);

// Names of the directory's entries that are not directories (file system order).
void list_dir_files(const char * dir, std::vector<std::string> * out);
// Names of its subdirectories, without "." and "..".
void list_dir_subdirs(const char * dir, std::vector<std::string> * out);

void registry_free(ModelRegistry * reg);
