#pragma once

// The process-wide cache of loaded networks and per-file read-only objects.
// Pipelines ask for a network by ModelKey, use it and give it back.

#include <cstdint>
#include <string>

enum ModelKind : int32_t {
    MODEL_LM        = 0,
    MODEL_TEXT_ENC  = 1,
    MODEL_COND_ENC  = 2,
    MODEL_DIT       = 3,
    MODEL_VAE_ENC   = 4,
    MODEL_VAE_DEC   = 5,
    MODEL_FSQ_TOK   = 6,
    MODEL_FSQ_DETOK = 7,
};

enum StorePolicy : int32_t {
    STORE_STRICT = 0,  // unload at refcount 0; one held network at a time
    STORE_NEVER  = 1,  // keep everything until store_free
};

struct ModelKey {
    int32_t     kind    = MODEL_LM;
    std::string path;
    int32_t     max_ctx = 0;  // LM only
    int32_t     n_sets  = 0;  // LM only
    std::string adapter_path;  // DiT only
    float       adapter_scale = 1.0f;  // DiT only
};

bool     model_key_equal(const ModelKey & a, const ModelKey & b);
uint64_t model_key_hash(const ModelKey & k);

struct Store;

// How the store loads and frees one kind of network. `load` fills a record
// from `alloc` and prints its own messages; `free` must accept a record that
// a failed load left half filled, so that nothing it took leaks.
struct StoreLoader {
    const char * name;  // "LM", "TextEnc", ...
    void * (*alloc)(void);
    bool (*load)(void * record, const ModelKey & key);
    void (*free)(void * record);
    uint64_t (*bytes)(const void * record);  // weight buffer size, 0 when none
};

// Any policy value other than STORE_STRICT means NEVER.
Store * store_create(int32_t policy);
void    store_free(Store * store);

// The loaded network of `key` (loading it on a miss), or null when the load
// fails. Under STRICT a miss while another network is held aborts.
void * store_require(Store * store, const ModelKey & key, const StoreLoader & loader);
void   store_release(Store * store, void * handle);

// A per-path cache of read-only objects, kept until store_free. `build`
// answers the object or null (not remembered: the next call tries again).
enum StoreCache { STORE_CACHE_BPE, STORE_CACHE_SILENCE, STORE_CACHE_FSM, STORE_CACHE_DIT_META, STORE_CACHE_COUNT };
void * store_cached(Store * store, StoreCache cache, const char * path, void * (*build)(const char * path, void * arg),
                    void * arg, void (*free_fn)(void *));

// Gives a handle back on every exit path unless disarmed.
struct StoreHandleGuard {
    Store * store;
    void *  handle;

    StoreHandleGuard(Store * s, void * h) : store(s), handle(h) {}
    ~StoreHandleGuard() {
        if (store && handle) store_release(store, handle);
    }
    void disarm() { handle = nullptr; }
    StoreHandleGuard(const StoreHandleGuard &)             = delete;
    StoreHandleGuard & operator=(const StoreHandleGuard &) = delete;
};
