#pragma once

// Models directories of GGUF files holding nothing but "general.architecture":
// the registry lists them, nothing can load them.

#include "audio-peers.h"
#include "testmodel.h"

#include <string>
#include <utility>
#include <vector>

// dir is made anew; files are (file name, architecture) pairs.
inline std::string stub_models(const std::string & dir, const std::vector<std::pair<const char *, const char *>> & files) {
    peer_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    for (const auto & f : files) {
        TestModel * tm = tm_new(1);
        gguf_set_val_str(tm_kv(tm), "general.architecture", f.second);
        EXPECT_TRUE(tm_write(tm, (dir + "/" + f.first).c_str()));
        tm_free(tm);
    }
    return dir;
}
