/*
 * Maps a GGUF file read-only and moves its tensors into backend buffers in two phases. The load
 * functions only create tensors in the WeightCtx and queue copies; wctx_upload then allocates
 * memory for all of them and runs the queue. Queued sources point into the mapping or into host
 * buffers owned by the context, so the GgufFile has to stay open until the upload returns. A
 * missing tensor sets the context's failed flag, which turns later loads into no-ops and makes the
 * upload return false. The rest sizes ggml contexts for graphs and reads typed metadata keys.
 */
#include "gguf-weights.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Leaves f either fully open or reset to its empty state. The reset at the top drops old handles
// without releasing them, so a GgufFile already in use has to go through gf_close first.
bool gf_open(GgufFile * f, const char * path) {
    *f = GgufFile{};

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "[GGUF] Cannot open %s\n", path);
        return false;
    }
    // A file of zero bytes cannot be mapped; it fails where the mapping is made.
    struct stat st;
    // From here to the mapping, f does not own the descriptor yet, so each failure path closes it
    // directly.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        fprintf(stderr, "[GGUF] CreateFileMapping failed %s\n", path);
        return false;
    }
    size_t map_bytes = (size_t) st.st_size;
    void * map = mmap(nullptr, map_bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        fprintf(stderr, "[GGUF] MapViewOfFile failed %s\n", path);
        return false;
    }
    // Ownership moves into f before the header is parsed, so that gf_close can release everything
    // on the later failures.
    f->fd = fd;
    f->fd_open = true;
    f->map = map;
    f->map_bytes = map_bytes;
    f->base = (const uint8_t *) map;
    f->size = (uint64_t) st.st_size;

    // ggml reads the header itself; the mapping only serves the tensor data.
    gguf_init_params params = {true, &f->meta};
    // With no_alloc set, f->meta receives tensor descriptors (name, type, shape) but no tensor
    // data.
    f->gguf = gguf_init_from_file(path, params);
    if (!f->gguf) {
        fprintf(stderr, "[GGUF] Failed to parse %s\n", path);
        gf_close(f);
        return false;
    }
    f->data_offset = gguf_get_data_offset(f->gguf);
    int64_t n = gguf_get_n_tensors(f->gguf);

    // Checks each tensor's byte range once, so that gf_tensor_data can hand out pointers without a
    // check. With a file of 100 bytes, a tensor at 90 that needs 20 fails because 20 > 100 - 90;
    // testing start first keeps that subtraction from going below zero.
    for (int64_t i = 0; i < n; i++) {
        const char * name = gguf_get_tensor_name(f->gguf, i);
        const ggml_tensor * desc = ggml_get_tensor(f->meta, name);
        uint64_t start = f->data_offset + gguf_get_tensor_offset(f->gguf, i);
        uint64_t nbytes = desc ? ggml_nbytes(desc) : gguf_get_tensor_size(f->gguf, i);
        // Compared without forming start + nbytes first, so that no offset can wrap.
        if (start > f->size || nbytes > f->size - start) {
            fprintf(stderr,
                    "[GGUF] FATAL: '%s' is truncated or corrupt.\n"
                    "       tensor '%s' needs bytes [%zu..%zu) but file is only %zu bytes.\n"
                    "       Re-download the file and verify its size or checksum.\n",
                    path, name, (size_t) start, (size_t) (start + nbytes), (size_t) f->size);
            gf_close(f);
            return false;
        }
    }

    fprintf(stderr, "[GGUF] %s: %lld tensors, data at offset %zu\n", path, (long long) n, (size_t) f->data_offset);
    return true;
}

// Works on a partly opened file, as every handle is tested first, and a second call finds nothing
// to release. Pointers from gf_tensor_data and strings from gf_get_str die here.
void gf_close(GgufFile * f) {
    if (f->gguf) {
        gguf_free(f->gguf);
    }
    if (f->meta) {
        ggml_free(f->meta);
    }
    if (f->map) {
        munmap(f->map, f->map_bytes);
    }
    if (f->fd_open) {
        close(f->fd);
    }
    *f = GgufFile{};
}

// Points straight into the mapping: read-only memory, valid until gf_close. tensor_id must be a
// valid index, since a -1 from a failed lookup is not caught here.
const uint8_t * gf_tensor_data(const GgufFile * f, int64_t tensor_id) {
    return f->base + f->data_offset + gguf_get_tensor_offset(f->gguf, tensor_id);
}

// A negative extent accepts any size. ggml sets unused dimensions to 1, so a matrix with 768 rows
// of any width is asked for as (-1, 768, 1, 1). Returns false only for a tensor that exists with
// another shape.
bool gf_check_shape(const GgufFile * f, const char * tag, const char * name, int64_t ne0, int64_t ne1, int64_t ne2,
                    int64_t ne3) {
    // A missing tensor is the loader's to report, where it declares it.
    const ggml_tensor * t = ggml_get_tensor(f->meta, name);
    if (!t) return true;
    const int64_t want[4] = {ne0, ne1, ne2, ne3};
    bool ok = true;
    for (int i = 0; i < 4; i++) ok = ok && (want[i] < 0 || t->ne[i] == want[i]);
    if (ok) return true;
    // 24 bytes hold any int64 in decimal: at most 20 characters and the terminator.
    char text[4][24];
    for (int i = 0; i < 4; i++) {
        if (want[i] < 0) snprintf(text[i], sizeof(text[i]), "any");
        else snprintf(text[i], sizeof(text[i]), "%lld", (long long) want[i]);
    }
    fprintf(stderr, "%s FATAL: tensor '%s' has shape [%lld, %lld, %lld, %lld], expected [%s, %s, %s, %s]\n", tag, name,
            (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2], (long long) t->ne[3], text[0], text[1],
            text[2], text[3]);
    return false;
}

// Compares only the number of elements, for tensors whose layout may vary: [512, 1] and [1, 512]
// both pass for n = 512. As in gf_check_shape, an absent tensor passes.
bool gf_check_count(const GgufFile * f, const char * tag, const char * name, int64_t n) {
    const ggml_tensor * t = ggml_get_tensor(f->meta, name);
    if (!t || ggml_nelements(t) == n) return true;
    fprintf(stderr, "%s FATAL: tensor '%s' has shape [%lld, %lld, %lld, %lld], expected %lld values\n", tag, name,
            (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2], (long long) t->ne[3], (long long) n);
    return false;
}

// n is the upper limit of tensors the context can declare, because the ggml context gets room for
// exactly that many headers plus a small reserve. A fused weight counts as one tensor although it
// queues several copies; pending may grow past n without harm.
void wctx_init(WeightCtx * w, int n) {
    // no_alloc is true: tensors made here have no data pointer until wctx_upload places them.
    ggml_init_params params = {(size_t) n * ggml_tensor_overhead() + 1024, nullptr, true};
    w->ctx = ggml_init(params);
    w->buffer = nullptr;
    w->packed = nullptr;
    w->failed = false;
    w->products.clear();
    w->pending.clear();
    w->pending.reserve((size_t) n);
}

// Gives scratch memory that the context owns, for converted data that has to outlive the load
// call. It is released once wctx_upload has copied it, or by wctx_free.
uint8_t * wctx_alloc_host(WeightCtx * w, size_t bytes) {
    w->owned.emplace_back(new uint8_t[bytes]);
    return w->owned.back().get();
}

// Only records the copy: source is read later, in wctx_upload, and must stay valid and unchanged
// until then. offset counts bytes from the start of the destination tensor, which lets several
// sources fill one tensor.
void wctx_queue(WeightCtx * w, ggml_tensor * tensor, const void * source, uint64_t bytes, uint64_t offset) {
    w->pending.push_back({tensor, source, bytes, offset});
}

// The stored descriptor and its bytes, or null. A missing tensor fails the
// whole context; after the first failure nothing more is declared or said.
static const ggml_tensor * find_stored(WeightCtx * w, const GgufFile * f, const char * name, const uint8_t ** data) {
    // Leaves *data unset on each null return, so callers test the descriptor first.
    if (w->failed) return nullptr;
    int64_t id = gguf_find_tensor(f->gguf, name);
    if (id < 0) {
        fprintf(stderr, "[GGUF] FATAL: tensor '%s' not found\n", name);
        w->failed = true;
        return nullptr;
    }
    const ggml_tensor * desc = ggml_get_tensor(f->meta, name);
    if (!desc) {
        fprintf(stderr, "[GGUF] FATAL: tensor '%s' not in meta context\n", name);
        w->failed = true;
        return nullptr;
    }
    *data = gf_tensor_data(f, id);
    return desc;
}

// Same shape and name as the stored tensor, but with a type of the caller's choice, for weights
// converted while loading.
static ggml_tensor * new_like(WeightCtx * w, const ggml_tensor * desc, enum ggml_type type) {
    ggml_tensor * t = ggml_new_tensor(w->ctx, type, ggml_n_dims(desc), desc->ne);
    ggml_set_name(t, desc->name);
    return t;
}

// Keeps the stored type and queues the mapped bytes directly, without a host copy.
ggml_tensor * gf_load_tensor(WeightCtx * w, const GgufFile * f, const char * name) {
    const uint8_t * data = nullptr;
    const ggml_tensor * desc = find_stored(w, f, name, &data);
    if (!desc) return nullptr;
    ggml_tensor * t = new_like(w, desc, desc->type);
    wctx_queue(w, t, data, ggml_nbytes(desc), 0);
    return t;
}

// Widens F16 and BF16 to F32 at once, into host memory. F32 needs no conversion and takes the
// plain path; other types, such as quantized ones, also keep their stored type, so a caller that
// depends on F32 has to check the result's type.
ggml_tensor * gf_load_tensor_f32(WeightCtx * w, const GgufFile * f, const char * name) {
    const uint8_t * data = nullptr;
    const ggml_tensor * desc = find_stored(w, f, name, &data);
    if (!desc) return nullptr;
    if (desc->type == GGML_TYPE_F32) {
        return gf_load_tensor(w, f, name);
    }
    if (desc->type != GGML_TYPE_F16 && desc->type != GGML_TYPE_BF16) {
        fprintf(stderr, "[GGUF] WARNING: gf_load_tensor_f32 unsupported type %d for '%s', loading as-is\n", (int) desc->type, name);
        return gf_load_tensor(w, f, name);
    }
    int64_t n = ggml_nelements(desc);
    // Sized by element count, not by stored bytes: 1000 F16 values take 2000 bytes in the file and
    // 4000 here.
    float * out = (float *) wctx_alloc_host(w, (size_t) n * sizeof(float));
    if (desc->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) data, out, n);
    } else {
        ggml_bf16_to_fp32_row((const ggml_bf16_t *) data, out, n);
    }
    ggml_tensor * t = new_like(w, desc, GGML_TYPE_F32);
    wctx_queue(w, t, out, (uint64_t) n * sizeof(float), 0);
    return t;
}

// A fused weight is [ne0, sum of ne1]; only plain matrices can be stacked.
static bool is_matrix(const ggml_tensor * t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}

// Appends the parts' rows one after another into one new tensor.
static ggml_tensor * fuse(WeightCtx * w, const GgufFile * f, const ggml_tensor * const * parts, int n_parts) {
    int64_t rows = 0;
    for (int i = 0; i < n_parts; i++) {
        rows += parts[i]->ne[1];
    }
    enum ggml_type type = parts[0]->type;
    ggml_tensor * fused = ggml_new_tensor_2d(w->ctx, type, parts[0]->ne[0], rows);
    size_t row_bytes = ggml_row_size(type, parts[0]->ne[0]);
    uint64_t offset = 0;
    for (int i = 0; i < n_parts; i++) {
        // Looked up by the descriptor's own name, which exists in the file because the descriptor
        // came from its metadata.
        const uint8_t * data = gf_tensor_data(f, gguf_find_tensor(f->gguf, parts[i]->name));
        uint64_t bytes = (uint64_t) parts[i]->ne[1] * row_bytes;
        wctx_queue(w, fused, data, bytes, offset);
        offset += bytes;
    }
    return fused;
}

// Null here does not set failed, whether a part is missing or the two do not fit together. The
// context stays usable, so the caller can still load the parts one by one.
ggml_tensor * gf_load_fused_pair(WeightCtx * w, const GgufFile * f, const char * a, const char * b) {
    const ggml_tensor * parts[2] = {ggml_get_tensor(f->meta, a), ggml_get_tensor(f->meta, b)};
    if (w->failed || !parts[0] || !parts[1]) {
        return nullptr;
    }
    if (parts[0]->ne[0] != parts[1]->ne[0] || parts[0]->type != parts[1]->type || !is_matrix(parts[0]) || !is_matrix(parts[1])) {
        return nullptr;
    }
    return fuse(w, f, parts, 2);
}

// Null has two meanings, told apart by w->failed. A missing part or differing input widths fail
// the whole context; differing types or extra dimensions only rule out fusing, and the three can
// still be loaded separately.
ggml_tensor * gf_load_fused_qkv(WeightCtx * w, const GgufFile * f, const char * q, const char * k, const char * v) {
    if (w->failed) return nullptr;
    const ggml_tensor * parts[3] = {ggml_get_tensor(f->meta, q), ggml_get_tensor(f->meta, k), ggml_get_tensor(f->meta, v)};
    if (!parts[0] || !parts[1] || !parts[2]) {
        fprintf(stderr, "[GGUF] FATAL: QKV tensor not found: %s / %s / %s\n", q, k, v);
        w->failed = true;
        return nullptr;
    }
    // The graphs multiply all three with one input: other widths are a broken file.
    if (parts[1]->ne[0] != parts[0]->ne[0] || parts[2]->ne[0] != parts[0]->ne[0]) {
        fprintf(stderr, "[GGUF] FATAL: QKV input widths differ: %s [%lld] / %s [%lld] / %s [%lld]\n",
                q, (long long) parts[0]->ne[0], k, (long long) parts[1]->ne[0], v, (long long) parts[2]->ne[0]);
        w->failed = true;
        return nullptr;
    }
    if (parts[1]->type != parts[0]->type || parts[2]->type != parts[0]->type) {
        return nullptr;
    }
    if (!is_matrix(parts[0]) || !is_matrix(parts[1]) || !is_matrix(parts[2])) {
        return nullptr;
    }
    return fuse(w, f, parts, 3);
}

// One slice of a pending copy, so that large uploads spread over threads.
struct CopySlice {
    uint8_t * dst;
    const uint8_t * src;
    size_t bytes;
};

// Threads draw slice indices from a shared counter, so each slice is copied once and a slow thread
// does not hold up a fixed share. The calling thread works too, which is why the loop starts at 1.
// Slices must not overlap in the destination, as nothing orders the copies.
static void copy_slices_parallel(const std::vector<CopySlice> & slices) {
    unsigned hw = std::thread::hardware_concurrency();
    // A few threads saturate memory bandwidth; more only contend.
    int n_threads = (int) std::min<unsigned>(hw ? hw : 1, 8);
    std::atomic<size_t> next(0);
    auto worker = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < slices.size();) {
            memcpy(slices[i].dst, slices[i].src, slices[i].bytes);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < n_threads; t++) {
        threads.emplace_back(worker);
    }
    worker();
    for (auto & th : threads) {
        th.join();
    }
}

// Weights are touched once here and then on every graph: 2 MiB pages make the
// first touch several times cheaper and keep TLB misses down afterwards.
static void advise_huge_pages(void * base, size_t size) {
    // Rounds the start up and the end down to whole 2 MiB pages, so memory outside the buffer is
    // not affected. A 5 MiB buffer at address 3 MiB is advised from 4 to 8 MiB; one that contains
    // no full page is skipped. The advice is optional, so the result of madvise is not checked.
    const uintptr_t huge = 2u << 20;
    uintptr_t begin = ((uintptr_t) base + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t) base + size) & ~(huge - 1);
    if (end > begin) {
        madvise((void *) begin, end - begin, MADV_HUGEPAGE);
    }
}

// Marks a weight as the left operand of matrix products, which makes it a candidate for repacking.
// It has an effect only between wctx_init and wctx_upload. Null is ignored, so the result of a
// load can be passed on unchecked.
void wctx_mark_product(WeightCtx * w, ggml_tensor * t) {
    if (t) w->products.push_back(t);
}

// Extra buffer types of a CPU backend (repacked layouts for its block kernels); none elsewhere.
static std::vector<ggml_backend_buffer_type_t> cpu_extra_bufts(ggml_backend_dev_t dev) {
    std::vector<ggml_backend_buffer_type_t> out;
    if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return out;
    // Looked up by name at run time, since a backend need not offer it; a null result gives an
    // empty list. The list it returns ends with a null entry.
    auto get = (ggml_backend_dev_get_extra_bufts_t) ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts");
    for (ggml_backend_buffer_type_t * p = get ? get(dev) : nullptr; p && *p; p++) out.push_back(*p);
    return out;
}

// Whether the device runs a product with weights like t held in buft: asked with a stand-in op.
static bool buft_takes_product(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft, const ggml_tensor * t) {
    ggml_init_params params = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * wt = ggml_new_tensor(ctx, t->type, GGML_MAX_DIMS, t->ne);
    ggml_tensor * op = ggml_mul_mat(ctx, wt, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t->ne[0], 8));
    // A buffer of size 0 is enough: it only tells the device which buffer type would hold the
    // weight.
    ggml_backend_buffer_t dummy = ggml_backend_buft_alloc_buffer(buft, 0);
    wt->buffer = dummy;
    const bool ok = ggml_backend_dev_supports_op(dev, op);
    ggml_backend_buffer_free(dummy);
    ggml_free(ctx);
    return ok;
}

// A repacking buffer takes a tensor's bytes in one call: fused tensors are
// assembled on the host first. Tensors are repacked on several threads.
static void set_packed(const std::vector<ggml_tensor *> & tensors, const std::vector<PendingCopy> & copies) {
    std::atomic<size_t> next(0);
    auto worker = [&]() {
        // One scratch buffer per thread, reused from tensor to tensor.
        std::vector<uint8_t> host;
        for (size_t i; (i = next.fetch_add(1)) < tensors.size();) {
            ggml_tensor * t = tensors[i];
            const size_t n = ggml_nbytes(t);
            const void * src = nullptr;
            for (const PendingCopy & pc : copies) {
                // A single copy that covers the whole tensor is passed on directly, so unfused
                // weights skip the assembly.
                if (pc.tensor == t && pc.offset == 0 && pc.bytes == n) src = pc.source;
            }
            if (!src) {
                host.assign(n, 0);
                for (const PendingCopy & pc : copies) {
                    if (pc.tensor == t) memcpy(host.data() + pc.offset, pc.source, pc.bytes);
                }
                src = host.data();
            }
            ggml_backend_tensor_set(t, src, 0, n);
        }
    };
    unsigned hw = std::thread::hardware_concurrency();
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < std::min<unsigned>(hw ? hw : 1, 8); k++) threads.emplace_back(worker);
    worker();
    for (auto & th : threads) th.join();
}

// Places the tensors, runs the queued copies and then drops the queue and the host buffers. After
// true, the GgufFile may be closed. After false, buffers made so far stay in the context until
// wctx_free.
bool wctx_upload(WeightCtx * w, ggml_backend_t backend) {
    // The failed declaration has printed its line.
    if (w->failed) return false;
    // Product weights the CPU has block kernels for go to its repacking buffer type.
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    std::vector<ggml_tensor *> packed;
    ggml_backend_buffer_type_t packed_type = nullptr;
    // The first buffer type that takes at least one product weight gets all those it supports;
    // later types are not tried. Weights it refuses stay in the default buffer.
    for (ggml_backend_buffer_type_t buft : cpu_extra_bufts(dev)) {
        for (ggml_tensor * t : w->products) {
            if (buft_takes_product(dev, buft, t)) packed.push_back(t);
        }
        if (packed.empty()) continue;
        w->packed = ggml_backend_buft_alloc_buffer_n(buft, packed.data(), (int) packed.size());
        if (!w->packed) {
            fprintf(stderr, "[WeightCtx] FATAL: failed to allocate %s buffer\n", ggml_backend_buft_name(buft));
            return false;
        }
        ggml_backend_buffer_set_usage(w->packed, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        packed_type = buft;
        break;
    }
    // Has to follow the packed allocation: ggml skips tensors that already have data and places
    // the rest.
    w->buffer = ggml_backend_alloc_ctx_tensors(w->ctx, backend);
    // Tested per tensor because a null buffer is no proof of failure: ggml also returns null when
    // nothing was left to allocate.
    bool placed = true;
    for (ggml_tensor * t = ggml_get_first_tensor(w->ctx); t; t = ggml_get_next_tensor(w->ctx, t)) {
        placed = placed && t->data != nullptr;
    }
    if (!placed) {
        fprintf(stderr, "[WeightCtx] FATAL: failed to allocate backend buffer\n");
        return false;
    }
    if (w->buffer) ggml_backend_buffer_set_usage(w->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    uint64_t total = 0;
    std::vector<PendingCopy> plain, into_packed;
    plain.reserve(w->pending.size());
    for (const PendingCopy & pc : w->pending) {
        // The threaded path below bypasses ggml's own bounds check.
        GGML_ASSERT(pc.offset + pc.bytes <= ggml_nbytes(pc.tensor));
        total += pc.bytes;
        // The buffer a tensor ended up in decides its path. Repacked memory has another layout, so
        // raw bytes must not be copied into it.
        const bool repacked = packed_type && ggml_backend_buffer_get_type(pc.tensor->buffer) == packed_type;
        (repacked ? into_packed : plain).push_back(pc);
    }
    if (!packed.empty()) set_packed(packed, into_packed);
    const uint64_t parallel_min_bytes = 64ull << 20;
    // Small uploads are not worth starting threads for, and device memory cannot be written with
    // memcpy; both go through ggml below. If every tensor was packed, w->buffer is null and plain
    // is empty.
    if (w->buffer && ggml_backend_buffer_is_host(w->buffer) && total >= parallel_min_bytes) {
        // Host memory: plain copies, cut into slices that several threads share.
        const size_t slice_bytes = 4u << 20;
        std::vector<CopySlice> slices;
        // Each copy adds at most one partial slice to the full ones, so this bound avoids
        // regrowth.
        slices.reserve(plain.size() + total / slice_bytes + 1);
        for (const PendingCopy & pc : plain) {
            uint8_t * dst = (uint8_t *) pc.tensor->data + pc.offset;
            const uint8_t * src = (const uint8_t *) pc.source;
            // Cuts a 10 MiB copy into slices of 4, 4 and 2 MiB.
            for (uint64_t done = 0; done < pc.bytes; done += slice_bytes) {
                slices.push_back({dst + done, src + done, (size_t) std::min<uint64_t>(slice_bytes, pc.bytes - done)});
            }
        }
        // Has to come before the copies, since page size is chosen when memory is first touched.
        advise_huge_pages(ggml_backend_buffer_get_base(w->buffer), ggml_backend_buffer_get_size(w->buffer));
        copy_slices_parallel(slices);
    } else {
        for (const PendingCopy & pc : plain) {
            ggml_backend_tensor_set(pc.tensor, pc.source, pc.offset, pc.bytes);
        }
    }

    fprintf(stderr, "[WeightCtx] Loaded %zu tensors, %.1f MB into backend\n", w->pending.size(), (double) total / 1048576.0);
    // The copies are complete, so neither the mapping nor the converted host data is needed any
    // more.
    w->pending.clear();
    w->owned.clear();
    return true;
}

// Accepts a context after a failed load or upload, and a second call does nothing more. Tensor
// pointers from the load functions are invalid afterwards.
void wctx_free(WeightCtx * w) {
    if (w->buffer) {
        ggml_backend_buffer_free(w->buffer);
    }
    if (w->packed) {
        ggml_backend_buffer_free(w->packed);
    }
    w->packed = nullptr;
    w->products.clear();
    if (w->ctx) {
        ggml_free(w->ctx);
    }
    w->buffer = nullptr;
    w->ctx = nullptr;
    w->failed = false;
    w->pending.clear();
    w->owned.clear();
}

// Reserves headers only: one graph with n_nodes slots, without gradients, and n_nodes tensor
// headers. Inputs and views made in the arena use up headers as well, so n_nodes has to count
// them. Tensor data needs a separate allocation.
bool graph_arena_init(GraphArena * arena, int n_nodes) {
    size_t size = ggml_graph_overhead_custom((size_t) n_nodes, false) + (size_t) n_nodes * ggml_tensor_overhead();
    ggml_init_params params = {size, nullptr, true};
    arena->ctx = ggml_init(params);
    arena->size_bytes = size;
    if (!arena->ctx) {
        fprintf(stderr, "[GraphArena] FATAL: ggml_init failed (%zu bytes)\n", size);
        return false;
    }
    return true;
}

void graph_arena_free(GraphArena * arena) {
    if (arena->ctx) {
        ggml_free(arena->ctx);
    }
    arena->ctx = nullptr;
    arena->size_bytes = 0;
}

static const char * type_text(enum gguf_type type) {
    // A type number outside the known range, as a damaged or newer file may hold, prints as "?".
    return type < GGUF_TYPE_COUNT ? gguf_type_name(type) : "?";
}

// Returns the key's index, or -1 both for an absent key, without a message, and for one of another
// type, with a warning. The match is exact: an INT32 value asked for as UINT32 is refused, because
// gguf's typed getters abort on a mismatch.
int64_t gf_find_key(const gguf_context * g, const char * key, enum gguf_type type) {
    int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        return -1;
    }
    enum gguf_type got = gguf_get_kv_type(g, id);
    if (got != type) {
        if (got == GGUF_TYPE_ARRAY) {
            fprintf(stderr, "[GGUF] WARNING: key '%s' is an array of %s, expected %s; ignored\n", key,
                    type_text(gguf_get_arr_type(g, id)), type_text(type));
        } else {
            fprintf(stderr, "[GGUF] WARNING: key '%s' is %s, expected %s; ignored\n", key, type_text(got), type_text(type));
        }
        return -1;
    }
    return id;
}

int64_t gf_find_arr(const gguf_context * g, const char * key, enum gguf_type elem_type) {
    int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        return -1;
    }
    enum gguf_type got = gguf_get_kv_type(g, id);
    // Tested before the element type, which can be queried only on an array.
    if (got != GGUF_TYPE_ARRAY) {
        fprintf(stderr, "[GGUF] WARNING: key '%s' is %s, expected an array of %s; ignored\n", key, type_text(got), type_text(elem_type));
        return -1;
    }
    enum gguf_type got_elem = gguf_get_arr_type(g, id);
    if (got_elem != elem_type) {
        fprintf(stderr, "[GGUF] WARNING: key '%s' is an array of %s, expected an array of %s; ignored\n", key,
                type_text(got_elem), type_text(elem_type));
        return -1;
    }
    return id;
}

// The string belongs to the gguf context and must not be freed or used after it; null stands for
// an absent or wrongly typed key.
const char * gf_get_str(const gguf_context * g, const char * key) {
    int64_t id = gf_find_key(g, key, GGUF_TYPE_STRING);
    return id < 0 ? nullptr : gguf_get_val_str(g, id);
}

// Leaves *out untouched on false, so a caller can set a default first and ignore the result. The
// three getters below do the same.
bool gf_get_u32(const gguf_context * g, const char * key, uint32_t * out) {
    int64_t id = gf_find_key(g, key, GGUF_TYPE_UINT32);
    if (id < 0) {
        return false;
    }
    *out = gguf_get_val_u32(g, id);
    return true;
}

bool gf_get_i32(const gguf_context * g, const char * key, int32_t * out) {
    int64_t id = gf_find_key(g, key, GGUF_TYPE_INT32);
    if (id < 0) {
        return false;
    }
    *out = gguf_get_val_i32(g, id);
    return true;
}

// Does not convert: a FLOAT64 or integer value counts as a mismatch.
bool gf_get_f32(const gguf_context * g, const char * key, float * out) {
    int64_t id = gf_find_key(g, key, GGUF_TYPE_FLOAT32);
    if (id < 0) {
        return false;
    }
    *out = gguf_get_val_f32(g, id);
    return true;
}

// Takes only GGUF's own boolean type; a 0 or 1 stored as an integer is refused.
bool gf_get_bool(const gguf_context * g, const char * key, bool * out) {
    int64_t id = gf_find_key(g, key, GGUF_TYPE_BOOL);
    if (id < 0) {
        return false;
    }
    *out = gguf_get_val_bool(g, id);
    return true;
}
