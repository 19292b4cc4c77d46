/*
 * Checks how a directory of models or adapters is sorted into the lists of a ModelRegistry, using
 * real files on disk. The tests build their directories through fresh_dir, fill them with small
 * GGUF files, text files, subdirectories, links or FIFOs, then scan or list them. Both the text
 * captured from stderr and the resulting lists are compared, so a skipped entry is pinned by its
 * warning or by its silence.
 */
#include "registry.h"
#include "testmodel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ASSERT_NE leaves only this helper, which must return void for it to compile; the calling test
// goes on after a failed open.
static void write_text(const std::string & path, const char * text) {
    FILE * fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    fputs(text, fp);
    fclose(fp);
}

// A GGUF file whose architecture key is a string, a number, or absent (null).
static void write_gguf(const std::string & path, const char * arch, bool numeric = false) {
    TestModel * tm = tm_new(1);
    // The number wins over arch. With numeric false and arch null no key is written at all.
    if (numeric) {
        gguf_set_val_u32(tm_kv(tm), "general.architecture", 3);
    } else if (arch) {
        gguf_set_val_str(tm_kv(tm), "general.architecture", arch);
    }
    tm_tensor(tm, "w", GGML_TYPE_F32, {8});
    ASSERT_TRUE(tm_write(tm, path.c_str()));
    tm_free(tm);
}

// A fresh, empty directory under the test data directory.
static std::string fresh_dir(const char * name) {
    std::string dir = tm_data_path(name);
    std::string cmd = "rm -rf '" + dir + "'";
    // rm -f also succeeds when nothing is there, so the first run passes too. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(system(cmd.c_str()), 0);
    mkdir(dir.c_str(), 0755);
    return dir;
}

static std::string registry_lines(const std::string & log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        // Searching from position 0 backwards can only match at the start of the line, so this is
        // a prefix test. Other stderr output is dropped from the comparison.
        if (line.rfind("[Registry]", 0) == 0 || line.rfind("[GGUF] WARNING", 0) == 0) {
            out += line + "\n";
        }
    }
    return out;
}

// Keeps the list order, so comparing the result checks the order of the entries as well.
static std::vector<std::string> names(const std::vector<RegistryEntry> & list) {
    std::vector<std::string> out;
    for (auto & e : list) {
        out.push_back(e.name);
    }
    return out;
}

TEST(Registry, ModelsDirectory) {
    std::string dir = fresh_dir("reg-models");
    write_gguf(dir + "/b.gguf", "melvane-dit");
    write_gguf(dir + "/a.gguf", "melvane-lm");
    write_gguf(dir + "/te.gguf", "melvane-text-enc");
    write_gguf(dir + "/v.gguf", "melvane-vae");
    // The upper-case suffix is not accepted: both files hold a known architecture, yet they get
    // neither an entry nor a line in the log.
    write_gguf(dir + "/C.GGUF", "melvane-lm");
    write_gguf(dir + "/upper.GGUF", "melvane-lm");
    write_gguf(dir + "/foreign.gguf", "llama");
    // The architecture is compared with its case, so "Melvane-LM" counts as unknown.
    write_gguf(dir + "/case.gguf", "Melvane-LM");
    write_gguf(dir + "/noarch.gguf", nullptr);
    write_gguf(dir + "/numeric.gguf", nullptr, true);
    write_text(dir + "/broken.gguf", "not a gguf file\n");
    write_text(dir + "/notes.txt", "hello\n");
    // A directory named like a model is passed over silently, and inner.gguf shows that the scan
    // does not descend into it.
    mkdir((dir + "/dir.gguf").c_str(), 0755);
    write_gguf(dir + "/dir.gguf/inner.gguf", "melvane-lm");

    ModelRegistry reg;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(registry_scan_models(&reg, dir.c_str()));
    std::string log = registry_lines(testing::internal::GetCapturedStderr());
    // Comparing the whole text pins the order by name, in which a.gguf comes before b.gguf
    // although it was written later. It also proves that notes.txt leaves no line.
    EXPECT_EQ(log,
              "[Registry] a.gguf -> LM\n"
              "[Registry] b.gguf -> DiT\n"
              "[Registry] WARNING: skipping broken.gguf (unknown architecture)\n"
              "[Registry] WARNING: skipping case.gguf (unknown architecture)\n"
              "[Registry] WARNING: skipping foreign.gguf (unknown architecture)\n"
              "[Registry] WARNING: skipping noarch.gguf (unknown architecture)\n"
              "[GGUF] WARNING: key 'general.architecture' is u32, expected str; ignored\n"
              "[Registry] WARNING: skipping numeric.gguf (unknown architecture)\n"
              "[Registry] te.gguf -> Text-Enc\n"
              "[Registry] v.gguf -> VAE\n");
    EXPECT_EQ(names(reg.lm), std::vector<std::string>{"a.gguf"});
    EXPECT_EQ(names(reg.dit), std::vector<std::string>{"b.gguf"});
    EXPECT_EQ(names(reg.text_enc), std::vector<std::string>{"te.gguf"});
    EXPECT_EQ(names(reg.vae), std::vector<std::string>{"v.gguf"});
    EXPECT_TRUE(reg.adapter.empty());
    EXPECT_EQ(reg.dit[0].path, dir + "/b.gguf");

    // A lookup needs the complete file name and sees one list only: "a" finds nothing, nor does
    // "a.gguf" among the DiT entries.
    const RegistryEntry * e = registry_find(reg.lm, "a.gguf");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, dir + "/a.gguf");
    EXPECT_EQ(registry_find(reg.lm, "a"), nullptr);
    EXPECT_EQ(registry_find(reg.dit, "a.gguf"), nullptr);
    registry_free(&reg);
    EXPECT_TRUE(reg.lm.empty());
}

TEST(Registry, NothingKnownAnswersFalse) {
    std::string dir = fresh_dir("reg-foreign");
    write_gguf(dir + "/only.gguf", "llama");
    ModelRegistry reg;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(registry_scan_models(&reg, dir.c_str()));
    EXPECT_EQ(registry_lines(testing::internal::GetCapturedStderr()),
              "[Registry] WARNING: skipping only.gguf (unknown architecture)\n");

    // A missing directory gives the same false as one without known models, but silently. The raw
    // capture is compared, so a line with another prefix would fail as well.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(registry_scan_models(&reg, (dir + "/missing").c_str()));
    EXPECT_FALSE(registry_scan_adapters(&reg, (dir + "/missing").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(registry_classify((dir + "/missing.gguf").c_str()), "");
}

TEST(Registry, AdaptersDirectory) {
    std::string dir = fresh_dir("reg-adapters");
    // One letter is enough as content: these files are accepted by name and file kind.
    write_text(dir + "/style.safetensors", "x");
    write_text(dir + "/a.safetensors", "x");
    write_text(dir + "/upper.SAFETENSORS", "x");
    write_text(dir + "/readme.md", "x");
    for (const char * sub : {"voice", "empty", "odd", "b-peft"}) {
        mkdir((dir + "/" + sub).c_str(), 0755);
    }
    // voice has a config file and b-peft has none, yet both are listed, so the model file alone
    // marks a PEFT directory.
    write_text(dir + "/voice/adapter_model.safetensors", "x");
    write_text(dir + "/voice/adapter_config.json", "{}");
    write_text(dir + "/b-peft/adapter_model.safetensors", "x");
    mkdir((dir + "/odd/adapter_model.safetensors").c_str(), 0755);  // a directory, not the file
    mkdir((dir + "/dir.safetensors").c_str(), 0755);
    // FIFOs, which the adapter reader would wait on for ever.
    mkdir((dir + "/fifo-peft").c_str(), 0755);
    // The ASSERT matters here: this directory leaves no line in the log, so a FIFO that was never
    // made would go unnoticed.
    ASSERT_EQ(mkfifo((dir + "/fifo-peft/adapter_model.safetensors").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.safetensors").c_str(), 0644), 0);

    ModelRegistry reg;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(registry_scan_adapters(&reg, dir.c_str()));
    // The warning comes first, then the single files, then the directories, the last two groups
    // each sorted by name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Registry] WARNING: skipping fifo.safetensors (not a regular file)\n"
              "[Registry] Adapter: a.safetensors (ComfyUI)\n"
              "[Registry] Adapter: style.safetensors (ComfyUI)\n"
              "[Registry] Adapter: b-peft (PEFT)\n"
              "[Registry] Adapter: voice (PEFT)\n");
    EXPECT_EQ(names(reg.adapter), (std::vector<std::string>{"a.safetensors", "style.safetensors", "b-peft", "voice"}));
    // The path of a PEFT entry is the directory, not the model file inside it.
    EXPECT_EQ(reg.adapter[3].path, dir + "/voice");
    EXPECT_EQ(reg.adapter[1].path, dir + "/style.safetensors");

    std::string empty = fresh_dir("reg-adapters-none");
    mkdir((empty + "/plain").c_str(), 0755);
    // reg was already used by the successful scan above, so false speaks for this directory alone.
    EXPECT_FALSE(registry_scan_adapters(&reg, empty.c_str()));
}

TEST(Registry, ListingTellsFilesFromDirectories) {
    std::string dir = fresh_dir("reg-list");
    write_text(dir + "/f1", "x");
    mkdir((dir + "/d1").c_str(), 0755);
    // The link targets are relative and resolve against the directory holding the link. Each link
    // must be listed by the kind of its target.
    ASSERT_EQ(symlink("d1", (dir + "/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("f1", (dir + "/link-to-file").c_str()), 0);
    std::vector<std::string> files, subdirs;
    list_dir_files(dir.c_str(), &files);
    list_dir_subdirs(dir.c_str(), &subdirs);
    // Sorting keeps the test independent of the order in which the entries are listed.
    std::sort(files.begin(), files.end());
    std::sort(subdirs.begin(), subdirs.end());
    EXPECT_EQ(files, (std::vector<std::string>{"f1", "link-to-file"}));
    EXPECT_EQ(subdirs, (std::vector<std::string>{"d1", "link-to-dir"}));
}
