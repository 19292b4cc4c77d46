/*
 * Tests the log filter that folds repeated lines, the CPU thread rule, and how a backend is
 * chosen, shared and released. Much of this is state of the whole process: the filter remembers
 * the previous text, backend_init hands out one backend under a reference count, and environment
 * variables steer the choice. The cases therefore close open runs, restore GGML_BACKEND and
 * release what they took. Choices that end the process run in child processes, whose exit code and
 * stderr are matched.
 */
#include "backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Feeds the filter a text it cannot have seen, so that a run left open by an
// earlier case is closed before capturing starts.
static void reset_filter(void) {
    // Lives across calls, so two resets in a row send "reset 1" and "reset 2" and cannot form a
    // run of their own.
    static int serial = 0;
    std::string text = "reset " + std::to_string(++serial) + "\n";
    log_dedup_callback(GGML_LOG_LEVEL_INFO, text.c_str(), nullptr);
}

TEST(LogFilter, DedupTable) {
    const std::string dedup2 = "[Dedup] Previous line repeated 2 times total\n";
    const std::string dedup3 = "[Dedup] Previous line repeated 3 times total\n";
    const std::string long_text = std::string(300, 'x') + "\n";
    const std::string long_prefix = std::string(255, 'x');
    // A repeat is held back and reported only once another text arrives, with the first print
    // counted in: "a", "a", "a", "b" gives "a", then "3 times total", then "b". Only the text
    // directly before is compared, so an "a" after a "b" prints normally.
    struct Case {
        const char * name;
        std::vector<std::string> texts;
        std::string expected;
    } cases[] = {
        {"three then other", {"a\n", "a\n", "a\n", "b\n"}, "a\n" + dedup3 + "b\n"},
        {"two then other", {"a\n", "a\n", "b\n"}, "a\n" + dedup2 + "b\n"},
        {"no repeat", {"a\n", "b\n"}, "a\nb\n"},
        {"runs reported one by one", {"a\n", "a\n", "b\n", "b\n", "b\n", "a\n"}, "a\n" + dedup2 + "b\n" + dedup3 + "a\n"},
        {"prefix is not equal", {"ab\n", "ab", "ab\n"}, "ab\nabab\n"},
        {"long text never deduplicated", {long_text, long_text, "b\n"}, long_text + long_text + "b\n"},
        {"text cut, its 255-byte prefix is another text", {long_text, long_prefix, "b\n"}, long_text + long_prefix + "b\n"},
        {"255 bytes still recognised", {long_prefix, long_prefix, "b\n"}, long_prefix + dedup2 + "b\n"},
        {"open run not reported", {"c\n", "c\n"}, "c\n"},
    };
    for (const Case & c : cases) {
        reset_filter();
        testing::internal::CaptureStderr();
        for (const std::string & t : c.texts) {
            log_dedup_callback(GGML_LOG_LEVEL_INFO, t.c_str(), nullptr);
        }
        std::string got = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // The last case leaves a run of "c" open; closing it here keeps its report out of a later
    // test's capture.
    reset_filter();
}

TEST(Backend, ThreadCountRule) {
    // Half the hardware threads, rounded down but at least 1: 7 gives 3, and 0, which the standard
    // library reports when the number is unknown, gives 1.
    struct {
        unsigned hw;
        int threads;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 3}, {16, 8}, {15, 7}};
    for (auto & c : cases) {
        EXPECT_EQ(backend_cpu_threads(c.hw), c.threads) << c.hw;
    }
}

// Saves GGML_BACKEND before each test and puts it back afterwards. had_ tells an unset variable
// from an empty one, because backend_init treats an empty value as a name and not as unset.
class BackendEnv : public testing::Test {
protected:
    void SetUp() override {
        const char * old = getenv("GGML_BACKEND");
        had_ = old != nullptr;
        old_ = old ? old : "";
    }
    void TearDown() override {
        if (had_) {
            setenv("GGML_BACKEND", old_.c_str(), 1);
        } else {
            unsetenv("GGML_BACKEND");
        }
    }
    bool had_ = false;
    std::string old_;
};

TEST_F(BackendEnv, CpuByNameIsOneSharedBackend) {
    setenv("GGML_BACKEND", "CPU", 1);
    // With a backend already held, the first call below would share it instead of choosing by the
    // variable.
    ASSERT_EQ(backend_ref_count(), 0);

    testing::internal::CaptureStderr();
    BackendPair a = backend_init("First");
    BackendPair b = backend_init("Second");
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_NE(a.main, nullptr);
    EXPECT_EQ(a.main, a.cpu);
    EXPECT_FALSE(a.accel);
    EXPECT_STREQ(ggml_backend_name(a.main), "CPU");
    EXPECT_EQ(b.main, a.main);
    EXPECT_EQ(b.cpu, a.cpu);
    EXPECT_EQ(backend_ref_count(), 2);
    std::string first_line = "[Load] First backend: CPU (CPU threads: " + std::to_string(backend_cpu_threads(std::thread::hardware_concurrency())) + ")\n";
    EXPECT_NE(log.find(first_line), std::string::npos) << log;
    EXPECT_NE(log.find("[Load] Second backend: CPU (shared)\n"), std::string::npos) << log;

    ggml_backend_sched_t sched = backend_create_sched(a, 4096);
    EXPECT_NE(sched, nullptr);
    // Freed before the pair is released, since the scheduler works on the pair's backends.
    ggml_backend_sched_free(sched);

    backend_release(a);
    EXPECT_EQ(backend_ref_count(), 1);
    backend_release(b);
    EXPECT_EQ(backend_ref_count(), 0);
    backend_release(b);  // a count already at 0 stays there
    EXPECT_EQ(backend_ref_count(), 0);

    // After the last release the next load chooses again and prints the full line.
    testing::internal::CaptureStderr();
    BackendPair c = backend_init("Third");
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Load] Third backend: CPU (CPU threads: "), std::string::npos) << log;
    EXPECT_EQ(backend_ref_count(), 1);
    backend_release(c);
}

TEST_F(BackendEnv, MissingBackendListsDevicesAndExits) {
    // This style starts the test program afresh for the child instead of only forking, which
    // matters once other threads may exist. The setenv inside the statement stays in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char * name : {"NoSuchBackend", ""}) {
        // The pattern accepts CPU at any place in the space-separated device list, since other
        // devices depend on the machine.
        std::string pattern = std::string("\\[Load\\] FATAL: GGML_BACKEND=") + name + " not found\\. Available:( [^ \n]+)* CPU( [^ \n]+)*\n";
        EXPECT_EXIT(
            {
                setenv("GGML_BACKEND", name, 1);
                backend_init("Test");
            },
            testing::ExitedWithCode(1), pattern);
    }
}

// Asks the registry entry of the CPU backend for its feature function by name; if there is none,
// the loop does not run and both flags print as 0. The line goes to stderr because that is what
// EXPECT_EXIT matches.
static void print_cpu_features(BackendPair pair) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(pair.cpu));
    auto features = (ggml_backend_get_features_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features");
    bool avx2 = false, avx512 = false;
    for (const ggml_backend_feature * f = features ? features(reg) : nullptr; f && f->name; f++) {
        avx2 = avx2 || strcmp(f->name, "AVX2") == 0;
        avx512 = avx512 || strcmp(f->name, "AVX512") == 0;
    }
    fprintf(stderr, "AVX2=%d AVX512=%d devices=%zu\n", avx2, avx512, ggml_backend_dev_count());
}

// MELVANE_CPU_VARIANT loads one of ggml's CPU variants by name; anything that
// is not the name of a variant this machine runs ends the process with a line.
TEST(BackendDeathTest, CpuVariantByName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain name is tried as a library file and the message shows its path; a name with a path
    // in it and an empty one are refused with no path shown.
    const struct { const char * value; const char * line; } bad[] = {
        {"nosuch", "\\[Load\\] FATAL: MELVANE_CPU_VARIANT=nosuch cannot be loaded from /.*/libggml-cpu-nosuch\\.so\n"},
        {"../haswell", "\\[Load\\] FATAL: MELVANE_CPU_VARIANT=\\.\\./haswell cannot be loaded\n"},
        {"", "\\[Load\\] FATAL: MELVANE_CPU_VARIANT= cannot be loaded\n"},
    };
    for (const auto & c : bad) {
        EXPECT_EXIT(
            {
                setenv("MELVANE_CPU_VARIANT", c.value, 1);
                backend_init("Test");
            },
            testing::ExitedWithCode(1), c.line);
    }
    const char * bin = getenv("MELVANE_BIN_DIR");
    const std::string haswell = std::string(bin ? bin : "bin") + "/libggml-cpu-haswell.so";
    // Without AVX2 or a readable library the child would exit with 1 for reasons outside the
    // tested code. The refusals above need neither, so they run before the skip.
    if (!__builtin_cpu_supports("avx2") || access(haswell.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no AVX2 or no haswell variant in this build";
    }
    // The AVX2 baseline runs without AVX-512, whatever this machine has.
    EXPECT_EXIT(
        {
            setenv("MELVANE_CPU_VARIANT", "haswell", 1);
            print_cpu_features(backend_init("Test"));
            exit(0);
        },
        testing::ExitedWithCode(0), "AVX2=1 AVX512=0 devices=1\n");
}

TEST(Backend, CpuBackendDirect) {
    backend_load_all();
    // Made without backend_init, so it is freed with ggml_backend_free and not through
    // backend_release.
    ggml_backend_t cpu = backend_init_cpu(2);
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(ggml_backend_name(cpu), "CPU");
    ggml_backend_free(cpu);
}
