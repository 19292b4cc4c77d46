// Every test binary finds the programs, the generated test models and the
// shared data through these variables; they default to this build's paths,
// so that ctest and a binary run by hand see the same.
#include <cstdlib>

namespace {

struct TestEnv {
    TestEnv() {
        setenv("MELVANE_SOURCE_DIR", MELVANE_SOURCE_DIR_DEFAULT, 0);
        setenv("MELVANE_BIN_DIR", MELVANE_BIN_DIR_DEFAULT, 0);
        setenv("MELVANE_TEST_DATA", MELVANE_TEST_DATA_DEFAULT, 0);
        setenv("MELVANE_SHARED_DATA", MELVANE_SHARED_DATA_DEFAULT, 0);
    }
} test_env;

}  // namespace
