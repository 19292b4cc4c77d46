/*
 * Drives the model store with fake loaders that count loads, frees and backend references, so that
 * counters and captured stderr show whether a request was a hit, a load or an unload. Under STRICT
 * a model goes at its last release, and loading another while one is held aborts; under NEVER
 * models stay until store_free. The counters are globals shared by the tests, which therefore
 * compare loads and frees with values read at their start. Backend references are expected back at
 * 0, so a test must return what it takes.
 */
#include "store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

namespace {

// A fake network: loading takes a "backend reference" first, as the real
// loaders do, and a load of the path "bad" fails after that.
int g_backend_refs = 0;
// Counts successful loads only, since fake_load raises it after the "bad" check.
int g_loads        = 0;
// Counts freed records, including those whose load failed.
int g_frees        = 0;

struct FakeNet {
    // Tells fake_free whether this record has a reference to give back.
    bool holds_backend;
    int  serial;
};

// Allocation is separate from loading, so a record exists to be freed even when its load fails.
void * fake_alloc() { return new FakeNet{ false, 0 }; }

// The reference is taken and marked on the record before the path is checked. A failed load thus
// returns false still holding it, and only fake_free gives it back.
bool fake_load(void * record, const ModelKey & key) {
    FakeNet * n       = (FakeNet *) record;
    n->holds_backend  = true;
    g_backend_refs++;
    if (key.path == "bad") {
        fprintf(stderr, "[Fake] ERROR: cannot load %s\n", key.path.c_str());
        return false;
    }
    n->serial = ++g_loads;
    return true;
}

// Accepts null and a record at any stage: one that was never loaded has holds_backend false and
// leaves the reference count alone.
void fake_free(void * record) {
    FakeNet * n = (FakeNet *) record;
    if (!n) return;
    if (n->holds_backend) g_backend_refs--;
    g_frees++;
    delete n;
}

// Exactly 3 MiB, which the unload line prints as "3.0 MB".
uint64_t fake_bytes(const void *) { return 3 * 1048576; }

// The name "DiT" appears in the store's log lines, which the tests match word for word.
const StoreLoader k_fake = { "DiT", fake_alloc, fake_load, fake_free, fake_bytes };

// A slow load that waits until a second thread is about to ask for the same
// key, and counts how many loads run at once.
std::atomic<bool> g_slow_entered{ false };
// Set by the second thread just before its request; slow_load waits for it.
std::atomic<bool> g_second_asking{ false };
std::atomic<int>  g_slow_inside{ 0 };
std::atomic<int>  g_slow_most_inside{ 0 };

// Announces itself, then holds the load open until the second thread is about to ask. The wait
// ends after 5000 sleeps of 1 ms, so a missing second thread cannot hang the test.
bool slow_load(void * record, const ModelKey & key) {
    int inside = ++g_slow_inside;
    if (inside > g_slow_most_inside) g_slow_most_inside = inside;
    g_slow_entered = true;
    for (int i = 0; i < 5000 && !g_second_asking; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is raised before the second call to store_require, so this pause gives that thread
    // time to get into the store while the load is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --g_slow_inside;
    return fake_load(record, key);
}

const StoreLoader k_slow = { "DiT", fake_alloc, slow_load, fake_free, fake_bytes };

// Sets only the fields that matter for a DiT; max_ctx and n_sets keep their defaults.
ModelKey dit_key(const char * path, float scale = 1.0f, const char * adapter = "") {
    ModelKey k;
    k.kind          = MODEL_DIT;
    k.path          = path;
    k.adapter_path  = adapter;
    k.adapter_scale = scale;
    return k;
}

// googletest allows one stderr capture at a time, so fn must not start its own or call lines_of.
std::string lines_of(const std::function<void()> & fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string & text, const std::string & what) { return text.find(what) != std::string::npos; }

}  // namespace

// Which fields count depends on the kind: max_ctx and n_sets for LM, adapter path and scale for
// DiT, neither for the VAE. Equal keys must also hash alike, so a field that equality ignores has
// to stay out of the hash.
TEST(ModelKey, EqualityAndHashAgree) {
    ModelKey lm;
    lm.kind    = MODEL_LM;
    lm.path    = "lm.gguf";
    lm.max_ctx = 4096;
    lm.n_sets  = 2;
    ModelKey lm2 = lm;
    lm2.adapter_scale = 0.25f;  // ignored for LM
    EXPECT_TRUE(model_key_equal(lm, lm2));
    EXPECT_EQ(model_key_hash(lm), model_key_hash(lm2));
    lm2.n_sets = 4;
    EXPECT_FALSE(model_key_equal(lm, lm2));

    ModelKey vae;
    vae.kind    = MODEL_VAE_DEC;
    vae.path    = "vae.gguf";
    ModelKey v2 = vae;
    v2.max_ctx  = 99;
    v2.adapter_path = "x";
    EXPECT_TRUE(model_key_equal(vae, v2));
    EXPECT_EQ(model_key_hash(vae), model_key_hash(v2));
    v2.kind = MODEL_VAE_ENC;
    EXPECT_FALSE(model_key_equal(vae, v2));

    EXPECT_FALSE(model_key_equal(dit_key("d", 1.0f), dit_key("d", 0.5f)));
    // 0.0 and -0.0 compare equal but differ in the sign bit, so hashing the raw bits of both would
    // break the agreement with equality.
    EXPECT_TRUE(model_key_equal(dit_key("d", 0.0f), dit_key("d", -0.0f)));
    EXPECT_EQ(model_key_hash(dit_key("d", 0.0f)), model_key_hash(dit_key("d", -0.0f)));
    // As with plain float comparison, a NaN scale makes a key unequal even to itself.
    EXPECT_FALSE(model_key_equal(dit_key("d", NAN), dit_key("d", NAN)));
    EXPECT_FALSE(model_key_equal(dit_key("d", 1.0f, "a"), dit_key("d", 1.0f, "b")));

    // Values worked out by hand from the rule: FNV-1a of each field's bytes
    // (integers and the scale's bits least significant byte first), folded in
    // with h ^ (x + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2)).
    ModelKey text_enc;
    text_enc.kind = MODEL_TEXT_ENC;  // kind 1, empty path
    text_enc.path = "";
    EXPECT_EQ(model_key_hash(text_enc), 0x4d0dad7afcf0d977ull);
    EXPECT_EQ(model_key_hash(lm), 0x4f3d268f0106afa9ull);  // "lm.gguf", 4096, 2
    EXPECT_EQ(model_key_hash(dit_key("dit.gguf", 0.5f, "ad")), 0x6b97420a46c114cbull);
}

TEST(Store, StrictLoadUnloadReload) {
    Store *     s = nullptr;
    std::string out = lines_of([&] { s = store_create(STORE_STRICT); });
    EXPECT_EQ(out, "[Store] Created (policy=STRICT)\n");
    int loads = g_loads;

    void * a = nullptr;
    out = lines_of([&] { a = store_require(s, dit_key("a"), k_fake); });
    ASSERT_NE(a, nullptr);
    // rfind at position 0 tests for a prefix. The time between prefix and " ms" varies, so only
    // the two ends are compared.
    EXPECT_TRUE(out.rfind("[Store] Load DiT: ", 0) == 0 && has(out, " ms\n")) << out;

    void * again = store_require(s, dit_key("a"), k_fake);  // a hit, refcount 2
    EXPECT_EQ(again, a);
    EXPECT_EQ(g_loads, loads + 1);
    out = lines_of([&] { store_release(s, a); });
    EXPECT_EQ(out, "");  // still held once
    out = lines_of([&] { store_release(s, a); });
    EXPECT_EQ(out, "[Store] Unload DiT (3.0 MB)\n");

    void * b = store_require(s, dit_key("a"), k_fake);  // loaded anew
    // The last release unloaded the model, so the same key costs a second load.
    EXPECT_EQ(g_loads, loads + 2);
    store_release(s, b);
    EXPECT_EQ(g_backend_refs, 0);
    store_free(s);
}

TEST(Store, ReleaseWarnings) {
    Store * s = store_create(STORE_STRICT);
    EXPECT_EQ(lines_of([&] { store_release(s, nullptr); }), "");
    // With a null store the handle must not be looked at; 0x10 is no valid address.
    EXPECT_EQ(lines_of([&] { store_release(nullptr, (void *) 0x10); }), "");
    int         dummy;
    // The address of a local is a handle this store cannot have given out.
    std::string out = lines_of([&] { store_release(s, &dummy); });
    EXPECT_TRUE(has(out, "[Store] WARNING: release of unknown handle ")) << out;
    store_free(s);
}

TEST(Store, NeverKeepsEverything) {
    Store * s     = store_create(STORE_NEVER);
    int     loads = g_loads, frees = g_frees;
    std::string out = lines_of([&] {
        void * a = store_require(s, dit_key("a"), k_fake);
        store_release(s, a);
        void * b = store_require(s, dit_key("b"), k_fake);
        store_release(s, b);
        void * a2 = store_require(s, dit_key("a"), k_fake);
        // A release under NEVER keeps the model, so the same key gives the same pointer back.
        EXPECT_EQ(a2, a);
        store_release(s, a2);
    });
    // Three requests but two keys, hence two loads.
    EXPECT_EQ(g_loads, loads + 2);
    EXPECT_FALSE(has(out, "Unload"));
    EXPECT_FALSE(has(out, "Evict"));
    EXPECT_EQ(g_frees, frees);
    store_free(s);
    // Both kept models are freed here and not before, as the unchanged g_frees above shows.
    EXPECT_EQ(g_frees, frees + 2);
    EXPECT_EQ(g_backend_refs, 0);
}

// Keys that differ only in scale must not share weights. Both are held at once, which needs NEVER,
// since STRICT would abort at the second load.
TEST(Store, AdapterScalesAreDifferentModels) {
    Store * s     = store_create(STORE_NEVER);
    void *  full  = store_require(s, dit_key("d", 1.0f, "ad"), k_fake);
    void *  half  = store_require(s, dit_key("d", 0.5f, "ad"), k_fake);
    EXPECT_NE(full, half);
    store_release(s, full);
    store_release(s, half);
    store_free(s);
}

TEST(Store, FailedLoadGivesEverythingBack) {
    Store *     s    = store_create(STORE_STRICT);
    int         refs = g_backend_refs;
    // Starts non-null so that the null checked below must come from store_require.
    void *      h    = (void *) 1;
    std::string out  = lines_of([&] { h = store_require(s, dit_key("bad"), k_fake); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out, "[Fake] ERROR: cannot load bad\n");  // the store adds nothing
    // Holds only if the store frees the record of the failed load, because that load had already
    // taken a reference.
    EXPECT_EQ(g_backend_refs, refs);
    // Nothing was filed: a later good load works and a release of it unloads.
    void * ok = store_require(s, dit_key("good"), k_fake);
    ASSERT_NE(ok, nullptr);
    store_release(s, ok);
    store_free(s);
}

TEST(Store, HandleGuardGivesBackOnEarlyReturn) {
    Store * s     = store_create(STORE_STRICT);
    int     refs  = g_backend_refs;
    int     loads = g_loads;
    auto    use   = [&](bool fail_early) {
        void * h = store_require(s, dit_key("a"), k_fake);
        // From here on each way out of the lambda gives h back, until disarm is called.
        StoreHandleGuard guard(s, h);
        if (fail_early) return false;
        store_release(s, h);
        // Without this the guard would release h a second time, after the store had already
        // unloaded it.
        guard.disarm();
        return true;
    };
    std::string out = lines_of([&] { EXPECT_FALSE(use(true)); });
    EXPECT_TRUE(has(out, "[Store] Unload DiT (3.0 MB)\n")) << out;
    EXPECT_EQ(g_backend_refs, refs);
    // The disarmed guard of the normal path adds no second release (which would warn).
    out = lines_of([&] { EXPECT_TRUE(use(false)); });
    EXPECT_TRUE(has(out, "[Store] Unload DiT")) << out;
    EXPECT_FALSE(has(out, "WARNING")) << out;
    // Each call of use unloaded its model at the end, so two calls make two loads.
    EXPECT_EQ(g_loads, loads + 2);
    EXPECT_EQ(g_backend_refs, refs);
    // Nothing is held any more: under STRICT another network may load.
    void * b = store_require(s, dit_key("b"), k_fake);
    ASSERT_NE(b, nullptr);
    store_release(s, b);
    store_free(s);
}

TEST(Store, TwoThreadsAskingForOneKeyLoadItOnce) {
    // Cleared first: a flag left true from an earlier run would let slow_load go on before the
    // second thread asks.
    g_slow_entered  = false;
    g_second_asking = false;
    Store * s     = store_create(STORE_NEVER);
    int     loads = g_loads;
    void *  first = nullptr, *second = nullptr;
    // Begun before the threads start and read after both joins, so the capture holds the output of
    // both.
    testing::internal::CaptureStderr();
    std::thread a([&] { first = store_require(s, dit_key("slow"), k_slow); });
    while (!g_slow_entered) std::this_thread::yield();
    // The second asks while the first load is under way.
    std::thread b([&] {
        // Must come before the request, which may block until the first load ends, while that load
        // waits for this flag.
        g_second_asking = true;
        second = store_require(s, dit_key("slow"), k_slow);
    });
    a.join();
    b.join();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_loads, loads + 1);
    EXPECT_EQ(g_slow_most_inside, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(has(out, "[Store] Load DiT")) << out;
    // The first and last match are at the same place, so the load line was printed once.
    EXPECT_EQ(out.find("[Store] Load DiT"), out.rfind("[Store] Load DiT")) << out;
    // Both requests count as holds although one load served them, so two releases are due.
    store_release(s, first);
    store_release(s, second);
    store_free(s);
    EXPECT_EQ(g_backend_refs, 0);
}

TEST(StoreDeathTest, StrictLoadWithAnotherHeldAborts) {
    // The threadsafe style runs the statement in a freshly started copy of the test program, so
    // the abort and the unreleased handles end with that process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Store * s = store_create(STORE_STRICT);
            store_require(s, dit_key("a", 1.0f, "ad"), k_fake);
            store_require(s, dit_key("a", 0.5f, "ad"), k_fake);
        },
        "\\[Store\\] FATAL: evicting DiT \\(refcount=1\\) to make room in STRICT mode");
}

TEST(Store, CachesKeepFirstObject) {
    Store * s      = store_create(STORE_STRICT);
    int     builds = 0, frees = 0;
    struct Ctx {
        int * builds;
    } ctx{ &builds };
    // Captures nothing so that it converts to a plain function pointer; the counter comes in
    // through arg. A failing build is counted too, as the increment comes before the path check.
    auto build = [](const char * path, void * arg) -> void * {
        (*((Ctx *) arg)->builds)++;
        if (std::string(path) == "missing") return nullptr;
        return new std::string(path);
    };
    // free_fn gets no arg and cannot capture, so it reaches the local counter through a static
    // pointer. store_free must run while frees is still alive.
    static int * s_frees;
    s_frees      = &frees;
    auto free_fn = [](void * p) {
        (*s_frees)++;
        delete (std::string *) p;
    };
    void * one = store_cached(s, STORE_CACHE_FSM, "x.gguf", build, &ctx, free_fn);
    void * two = store_cached(s, STORE_CACHE_FSM, "x.gguf", build, &ctx, free_fn);
    EXPECT_EQ(one, two);
    EXPECT_EQ(builds, 1);
    // A failure is not remembered.
    EXPECT_EQ(store_cached(s, STORE_CACHE_FSM, "missing", build, &ctx, free_fn), nullptr);
    EXPECT_EQ(store_cached(s, STORE_CACHE_FSM, "missing", build, &ctx, free_fn), nullptr);
    // One build for "x.gguf" and one for each of the two failed tries.
    EXPECT_EQ(builds, 3);
    // Caches are separate, and a null path is the empty path.
    void * other = store_cached(s, STORE_CACHE_BPE, "x.gguf", build, &ctx, free_fn);
    EXPECT_NE(other, one);
    EXPECT_EQ(store_cached(s, STORE_CACHE_BPE, nullptr, build, &ctx, free_fn),
              store_cached(s, STORE_CACHE_BPE, "", build, &ctx, free_fn));
    store_free(s);
    // Three objects were built: "x.gguf" in each cache and "" in the BPE one. The failures left
    // nothing to free.
    EXPECT_EQ(frees, 3);
}
