/*
 * Keeps loaded networks under their ModelKey with a reference count, and cached objects in one map
 * per StoreCache value. A require goes from key to record through entries, and a release goes from
 * record back to key through handles, so the two maps must change together. A single mutex covers
 * require, release and cached lookups, and it stays locked during loads and builds, so a slow load
 * makes other callers wait. store_free does not take it and must run when no other thread uses the
 * store.
 */
#include "store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// The map needs this to agree with KeyEqual: keys that compare equal must hash equal, or a loaded
// network would not be found again.
struct KeyHash {
    size_t operator()(const ModelKey & k) const { return (size_t) model_key_hash(k); }
};
struct KeyEqual {
    bool operator()(const ModelKey & a, const ModelKey & b) const { return model_key_equal(a, b); }
};

// A count of 0 in an entry means loaded but idle, a state that outlasts a release only under
// NEVER.
struct StoreEntry {
    void *       handle;
    uint64_t     bytes;
    int32_t      refcount;
    void (*deleter)(void *);
    const char * name;
};

struct CacheItem {
    void * object;
    void (*free_fn)(void *);
};

// 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64.
uint64_t fnv1a(const void * data, size_t n) {
    const uint8_t * p = (const uint8_t *) data;
    uint64_t        h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The shifts lay the bytes out lowest first, so the hash does not depend on the machine's byte
// order: 0x01020304 is hashed as 04 03 02 01.
uint64_t fnv1a_u32(uint32_t v) {
    const uint8_t le[4] = { (uint8_t) v, (uint8_t) (v >> 8), (uint8_t) (v >> 16), (uint8_t) (v >> 24) };
    return fnv1a(le, 4);
}

// The result depends on the order of mixing, so max_ctx=1 with n_sets=2 is not bound to collide
// with the reverse.
uint64_t combine(uint64_t h, uint64_t x) { return h ^ (x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

double ms_since(std::chrono::steady_clock::time_point t0) {
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() /
           1e6;
}

}  // namespace

struct Store {
    StorePolicy                                                    policy;
    std::unordered_map<ModelKey, StoreEntry, KeyHash, KeyEqual>    entries;
    std::unordered_map<void *, ModelKey>                           handles;
    std::unordered_map<std::string, CacheItem>                     caches[STORE_CACHE_COUNT];
    std::mutex                                                     mutex;
};

// Fields that do not belong to the kind are ignored: two DiT keys that differ only in max_ctx are
// the same network. Paths compare as text, so two spellings of one file are loaded separately.
bool model_key_equal(const ModelKey & a, const ModelKey & b) {
    if (a.kind != b.kind || a.path != b.path) return false;
    if (a.kind == MODEL_LM) return a.max_ctx == b.max_ctx && a.n_sets == b.n_sets;
    if (a.kind == MODEL_DIT) return a.adapter_path == b.adapter_path && a.adapter_scale == b.adapter_scale;
    return true;
}

// May mix in only fields that model_key_equal compares for the kind; a new field must be added
// there first.
uint64_t model_key_hash(const ModelKey & k) {
    uint64_t h = fnv1a_u32((uint32_t) k.kind);
    h          = combine(h, fnv1a(k.path.data(), k.path.size()));
    if (k.kind == MODEL_LM) {
        h = combine(h, fnv1a_u32((uint32_t) k.max_ctx));
        h = combine(h, fnv1a_u32((uint32_t) k.n_sets));
    } else if (k.kind == MODEL_DIT) {
        h = combine(h, fnv1a(k.adapter_path.data(), k.adapter_path.size()));
        // -0.0 equals 0.0, so both must hash alike.
        float    scale = k.adapter_scale == 0.0f ? 0.0f : k.adapter_scale;
        uint32_t bits;
        memcpy(&bits, &scale, 4);
        h = combine(h, fnv1a_u32(bits));
    }
    return h;
}

Store * store_create(int32_t policy) {
    Store * s  = new Store();
    s->policy  = policy == STORE_STRICT ? STORE_STRICT : STORE_NEVER;
    fprintf(stderr, "[Store] Created (policy=%s)\n", s->policy == STORE_STRICT ? "STRICT" : "NEVER");
    return s;
}

// Frees every network whatever its count, so handles must no longer be used and each
// StoreHandleGuard must be gone by now.
void store_free(Store * s) {
    if (!s) return;
    for (auto & kv : s->entries) kv.second.deleter(kv.second.handle);
    s->entries.clear();
    s->handles.clear();
    for (auto & cache : s->caches) {
        for (auto & kv : cache) kv.second.free_fn(kv.second.object);
        cache.clear();
    }
    delete s;
}

// STRICT, inside a require that missed: everything unheld goes; a held
// network in the way is a breach of the one-network rule.
static void store_evict(Store * s, const ModelKey & key) {
    for (auto it = s->entries.begin(); it != s->entries.end();) {
        if (model_key_equal(it->first, key)) {
            ++it;
            continue;
        }
        StoreEntry & e = it->second;
        // A different setting counts as another network: holding an LM with max_ctx 2048 while
        // requiring it with 4096 ends here.
        if (e.refcount > 0) {
            fprintf(stderr, "[Store] FATAL: evicting %s (refcount=%d) to make room in STRICT mode\n", e.name,
                    e.refcount);
            fflush(stderr);
            abort();
        }
        fprintf(stderr, "[Store] Evict %s (%.1f MB)\n", e.name, (double) e.bytes / 1048576.0);
        s->handles.erase(e.handle);
        e.deleter(e.handle);
        // e refers into the map, so it is used up before the erase, which returns the next valid
        // iterator.
        it = s->entries.erase(it);
    }
}

void * store_require(Store * s, const ModelKey & key, const StoreLoader & loader) {
    std::lock_guard<std::mutex> lock(s->mutex);
    auto                        hit = s->entries.find(key);
    if (hit != s->entries.end()) {
        // A hit skips eviction, so requires of one key can nest even under STRICT.
        hit->second.refcount++;
        return hit->second.handle;
    }
    // Runs before the load, so the memory of old networks is given back before the new one takes
    // its own.
    if (s->policy == STORE_STRICT) store_evict(s, key);

    auto   t0     = std::chrono::steady_clock::now();
    void * record = loader.alloc();
    if (!loader.load(record, key)) {
        // The network's own free gives back whatever the failed load took.
        loader.free(record);
        return nullptr;
    }
    // The count starts at 1 for the caller of this require.
    StoreEntry e = { record, loader.bytes ? loader.bytes(record) : 0, 1, loader.free, loader.name };
    s->entries.emplace(key, e);
    s->handles.emplace(record, key);
    fprintf(stderr, "[Store] Load %s: %.0f ms\n", loader.name, ms_since(t0));
    return record;
}

void store_release(Store * s, void * handle) {
    if (!s || !handle) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    auto                        h = s->handles.find(handle);
    if (h == s->handles.end()) {
        fprintf(stderr, "[Store] WARNING: release of unknown handle %p\n", handle);
        return;
    }
    auto e = s->entries.find(h->second);
    if (e == s->entries.end()) {
        fprintf(stderr, "[Store] WARNING: release of handle %p whose entry is gone\n", handle);
        s->handles.erase(h);
        return;
    }
    StoreEntry & entry = e->second;
    entry.refcount--;
    // After two requires the first release takes the count from 2 to 1 and keeps the network; the
    // second unloads it. The erases follow the deleter because entry and h are still needed for
    // it.
    if (entry.refcount == 0 && s->policy == STORE_STRICT) {
        fprintf(stderr, "[Store] Unload %s (%.1f MB)\n", entry.name, (double) entry.bytes / 1048576.0);
        entry.deleter(entry.handle);
        s->handles.erase(h);
        s->entries.erase(e);
    }
}

void * store_cached(Store * s, StoreCache cache, const char * path, void * (*build)(const char * path, void * arg),
                    void * arg, void (*free_fn)(void *)) {
    // A null path becomes the empty key, since a std::string cannot be built from null.
    const std::string           p = path ? path : "";
    std::lock_guard<std::mutex> lock(s->mutex);
    auto &                      map = s->caches[cache];
    auto                        it  = map.find(p);
    // On a hit build, arg and free_fn are ignored; the values of the call that built the object
    // stand.
    if (it != map.end()) return it->second.object;
    void * object = build(p.c_str(), arg);
    if (object) map.emplace(p, CacheItem{ object, free_fn });
    return object;
}
