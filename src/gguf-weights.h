#pragma once

// Loading the weights of one network from a GGUF file.
//
//   GgufFile f;  WeightCtx w;
//   if (!gf_open(&f, path)) ...;
//   wctx_init(&w, n);                      // n: the most tensors the network declares
//   t = gf_load_tensor(&w, &f, "name");    // ... declarations in any order
//   wctx_upload(&w, backend);              // one backend buffer, one pass of copies
//   gf_close(&f);                          // never before the upload: sources point into the mapping
//
// The network's free function releases w (wctx_free). A required tensor that
// is missing prints its FATAL line and fails the context: later declarations
// answer null without a line, and the upload refuses.

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One open model file: read-only mapping of the whole file plus its parsed
// header. A zeroed record is closed.
struct GgufFile {
    gguf_context * gguf;   // keys and tensor infos
    ggml_context * meta;   // one descriptor (type, shape, name) per stored tensor; no data
    const uint8_t * base;  // first byte of the mapping
    uint64_t size;         // file size in bytes
    uint64_t data_offset;  // where the tensor data area starts
    int fd;                // file handle, valid while fd_open
    bool fd_open;
    void * map;            // mapping handle (munmap address) and its length
    size_t map_bytes;
};

// One deferred host-to-backend copy.
struct PendingCopy {
    ggml_tensor * tensor;  // destination, in the WeightCtx's context
    const void * source;   // into the mapping or into an owned buffer
    uint64_t bytes;
    uint64_t offset;       // byte offset inside the destination tensor
};

// The weights of one network.
struct WeightCtx {
    ggml_context * ctx;                             // descriptors only, no data memory
    ggml_backend_buffer_t buffer;                   // every tensor's data after wctx_upload ...
    ggml_backend_buffer_t packed;                   // ... but the product weights the CPU repacks
    std::vector<PendingCopy> pending;               // in declaration order
    std::vector<std::unique_ptr<uint8_t[]>> owned;  // host data that pending entries point into
    std::vector<ggml_tensor *> products;            // marked by wctx_mark_product
    bool failed;                                    // a declaration failed (its line printed)
};

// A no-allocation context sized for one compute graph of up to n nodes;
// its owner resets it (ggml_reset) before each graph.
struct GraphArena {
    ggml_context * ctx;
    size_t size_bytes;
};

// Maps and parses the file and checks that every tensor lies inside it.
// Failures print their line; the record may then be passed to gf_close.
bool gf_open(GgufFile * f, const char * path);

// Frees, unmaps, closes and zeroes. Harmless on a zeroed or failed record.
void gf_close(GgufFile * f);

// Bytes of stored tensor `tensor_id` inside the mapping.
const uint8_t * gf_tensor_data(const GgufFile * f, int64_t tensor_id);

// Whether stored tensor `name` is [ne0, ne1, ne2, ne3] (a dimension of -1
// takes any size). Otherwise one FATAL line under `tag` names the tensor and
// both shapes. A missing tensor passes: declaring it fails with the
// loader's own line. Loaders check every tensor their graph
// multiplies before they declare any, since a swapped shape of the same size
// would pass the upload and assert inside the first product.
bool gf_check_shape(const GgufFile * f, const char * tag, const char * name, int64_t ne0, int64_t ne1 = 1,
                    int64_t ne2 = 1, int64_t ne3 = 1);

// The same for a tensor the graph reads flat: only its number of values counts.

bool gf_check_count(const GgufFile * f, const char * tag, const char * name, int64_t n);

// Context for up to n tensors (a fused tensor counts once).
void wctx_init(WeightCtx * w, int n);

// Declares the tensor with the file's type and shape; data come from the mapping.
// Null when it is missing or the context has failed.
ggml_tensor * gf_load_tensor(WeightCtx * w, const GgufFile * f, const char * name);

// As gf_load_tensor, but F16 and BF16 are widened to F32 on the host.
// Other non-F32 types load as stored, with a WARNING.
ggml_tensor * gf_load_tensor_f32(WeightCtx * w, const GgufFile * f, const char * name);

// One [ne0, ne1(a) + ne1(b)] tensor holding a's rows then b's, or null when
// either is missing, not two-dimensional, or they differ in ne0 or type.
ggml_tensor * gf_load_fused_pair(WeightCtx * w, const GgufFile * f, const char * a, const char * b);

// Q, K, V rows in one tensor, or null when their types differ. A missing
// one, or different input widths, fail the context with a FATAL line.
ggml_tensor * gf_load_fused_qkv(WeightCtx * w, const GgufFile * f, const char * q, const char * k, const char * v);

// A host buffer owned by w (freed by the upload), for data the caller
// prepares itself: converted, permuted or merged weights.
uint8_t * wctx_alloc_host(WeightCtx * w, size_t bytes);

// Queues a copy from `source` (the mapping or an owned buffer) into `tensor`.
void wctx_queue(WeightCtx * w, ggml_tensor * tensor, const void * source, uint64_t bytes, uint64_t offset);

// `t` is read only whole, as the weights of matrix products. On the CPU it
// may then be kept repacked for the block kernels of its type, and can no
// longer be read back or viewed. Null is ignored.
void wctx_mark_product(WeightCtx * w, ggml_tensor * t);

// Allocates one backend buffer for every tensor (and one of the CPU's
// repacking type for the product weights it takes) and copies every pending
// entry into it; pending and owned are emptied on success. False at once
// for a failed context.
bool wctx_upload(WeightCtx * w, ggml_backend_t backend);

// Frees the buffer, the context and what is still held on the host side.
// Harmless on a zeroed or half-loaded record.
void wctx_free(WeightCtx * w);

bool graph_arena_init(GraphArena * arena, int n_nodes);
void graph_arena_free(GraphArena * arena);

// Typed metadata reads. A key stored with another type than the one asked
// for is treated as absent, with a WARNING line, instead of reaching ggml's
// asserting getters.
int64_t gf_find_key(const gguf_context * g, const char * key, enum gguf_type type);
// Id of an array key whose elements have `elem_type`, or -1.
int64_t gf_find_arr(const gguf_context * g, const char * key, enum gguf_type elem_type);
const char * gf_get_str(const gguf_context * g, const char * key);  // null when absent
bool gf_get_u32(const gguf_context * g, const char * key, uint32_t * out);
bool gf_get_i32(const gguf_context * g, const char * key, int32_t * out);
bool gf_get_f32(const gguf_context * g, const char * key, float * out);
bool gf_get_bool(const gguf_context * g, const char * key, bool * out);
