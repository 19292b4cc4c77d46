// vane-quantize: rewrites a GGUF model file with its weight matrices
// quantised to one preset, streaming one tensor at a time.

#include "input-files.h"
#include "partial-file.h"
#include "quantize-rules.h"
#include "version.h"

#include "ggml.h"
#include "gguf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rewrites a GGUF model with the eligible tensors converted to the requested preset. main maps the
// input, checks that each tensor lies inside it, and plans a copy, a quantisation or a promotion
// per tensor while it sets the new types in a second header context. That header is written first
// and the data is appended in the same tensor order, so plan, header and appended bytes have to
// agree. Pages and buffers are let go tensor by tensor, which keeps memory use tied to the largest
// tensor and not to the whole file.
void print_usage(const char * argv0) {
    version_print_banner(stderr);
    fprintf(stderr, "Usage: %s <input.gguf> <output.gguf> <type>\n", argv0);
    fprintf(stderr, "Types:");
    for (int i = 0; i < k_n_quant_presets; i++) fprintf(stderr, " %s", k_quant_presets[i].name);
    fprintf(stderr, "\n");
}

// The input file as a read-only view. The defaults stand for nothing held, and mapping_close skips
// them, so it can be called at any stage of opening.
struct Mapping {
    int             fd   = -1;
    const uint8_t * base = nullptr;
    uint64_t        size = 0;
};

void mapping_close(Mapping & m) {
    if (m.base) munmap((void *) m.base, m.size);
    if (m.fd >= 0) close(m.fd);
    // Back to the defaults, so that a second call would release nothing twice.
    m = Mapping();
}

// Drops mapped input pages from the resident set; they are only re-read
// from the page cache if touched again.
void release_pages(const void * p, size_t n) {
    const uintptr_t page = (uintptr_t) sysconf(_SC_PAGESIZE);
    // madvise needs a page-aligned start, so the address is rounded down and the length grown to
    // match. With 4096-byte pages, p at 10000 gives lo at 8192 and 1808 extra bytes. A
    // neighbouring tensor on that first page loses it too, and its bytes are read again when
    // touched.
    const uintptr_t lo   = (uintptr_t) p / page * page;
    madvise((void *) lo, (uintptr_t) p + n - lo, MADV_DONTNEED);
}

// Elements of one tensor as F32 into dst, releasing the source as it goes,
// so that only the F32 copy of a large tensor is resident.
void tensor_to_f32(const uint8_t * src, ggml_type type, int64_t n, float * dst) {
    // Elements per step, 1048576 of them: 4 MiB of F32 source, or 2 MiB of a 16-bit type, is
    // converted before its pages are dropped.
    const int64_t chunk = 1 << 20;
    // ggml gives the size of a block, which is the size of an element only for types with one
    // element per block, as the three handled below are.
    const size_t  esize = ggml_type_size(type);
    for (int64_t i = 0; i < n; i += chunk) {
        const int64_t   k = std::min(chunk, n - i);
        const uint8_t * s = src + (size_t) i * esize;
        switch (type) {
            case GGML_TYPE_F32: memcpy(dst + i, s, (size_t) k * sizeof(float)); break;
            case GGML_TYPE_F16: ggml_fp16_to_fp32_row((const ggml_fp16_t *) s, dst + i, k); break;
            case GGML_TYPE_BF16: ggml_bf16_to_fp32_row((const ggml_bf16_t *) s, dst + i, k); break;
            // main plans conversions only for F32, F16 and BF16 sources, so another type here
            // means that the plan and the data disagree.
            default: GGML_ABORT("unexpected source type");
        }
        release_pages(s, (size_t) k * esize);
    }
}

// Quantises rows on all hardware threads; each thread takes a run of whole rows.
size_t quantize_rows(ggml_type type, const float * src, uint8_t * dst, int64_t n_rows, int64_t n_per_row) {
    const size_t row_size  = ggml_row_size(type, n_per_row);
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. The next
    // step allows one thread per 65536 elements, so a tensor of 200000 elements gets at most 3.
    int          n_threads = (int) std::max(1u, std::thread::hardware_concurrency());
    // Small tensors are not worth a thread each.
    n_threads = (int) std::min<int64_t>(n_threads, std::max<int64_t>(1, n_rows * n_per_row / (1 << 16)));
    // Sets up the tables that some types need, once and before any worker starts.
    ggml_quantize_init(type);
    std::vector<std::thread> workers;
    // Rounded up so that the runs cover all rows: 10 rows on 4 threads gives 3, hence runs of 3,
    // 3, 3 and 1. With 5 rows on 4 threads it is 2, and the fourth run would start at row 6, past
    // the end, which is where the loop breaks off.
    const int64_t            per = (n_rows + n_threads - 1) / n_threads;
    for (int t = 0; t < n_threads; t++) {
        const int64_t r0 = t * per;
        const int64_t r1 = std::min(n_rows, r0 + per);
        if (r0 >= r1) break;
        // The chunk quantiser offsets both src and dst by `start` itself.
        workers.emplace_back([=] { ggml_quantize_chunk(type, src, dst, r0 * n_per_row, r1 - r0, n_per_row, nullptr); });
    }
    // The workers write into the caller's buffer and read its source, so all must have finished
    // before this returns.
    for (auto & w : workers) w.join();
    // The same product that the caller used to size dst, so the result covers that whole buffer.
    return (size_t) n_rows * row_size;
}

// Works in pieces of at most 256 bytes, so n may be larger than the static block. An n of 0 writes
// nothing and succeeds.
bool write_zeros(FILE * f, size_t n) {
    static const uint8_t zeros[256] = {};
    while (n > 0) {
        size_t k = std::min(n, sizeof(zeros));
        if (fwrite(zeros, 1, k, f) != k) return false;
        n -= k;
    }
    return true;
}

// What main does with one tensor: pass its bytes through, quantise it, or widen it from 16 bits to
// F32. Each entry starts as PLAN_COPY, so a tensor that meets no condition is copied as it is.
enum Plan : uint8_t { PLAN_COPY, PLAN_QUANTISE, PLAN_PROMOTE };

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 4) {
        print_usage(argv[0]);
        return 1;
    }
    const char * in_path  = argv[1];
    const char * out_path = argv[2];
    const QuantPreset * preset = quant_preset_find(argv[3]);
    if (!preset) {
        fprintf(stderr, "[Quantize] Unknown type: %s\n", argv[3]);
        return 1;
    }
    fprintf(stderr, "[Quantize] %s -> %s (%s)\n", in_path, out_path, preset->name);

    Mapping map;
    // Non-blocking, so that a FIFO is refused below instead of waited on.
    map.fd = open(in_path, O_RDONLY | O_NONBLOCK);
    if (map.fd < 0) {
        fprintf(stderr, "[Quantize] Failed to open %s\n", in_path);
        return 1;
    }
    struct stat st;
    if (fstat(map.fd, &st) != 0) {
        fprintf(stderr, "[Quantize] CreateFileMapping failed %s\n", in_path);
        mapping_close(map);
        return 1;
    }
    // The size from fstat becomes both the mapping length and the limit for the tensor checks, so
    // it has to be the size of a regular file.
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "[Quantize] Failed to open %s: not a regular file\n", in_path);
        mapping_close(map);
        return 1;
    }
    // Writing the header truncates the output while the input is mapped: the
    // same file under any name would be destroyed.
    if (output_names_input(out_path, { in_path })) {
        fprintf(stderr, "[Quantize] Output %s is the input file %s\n", out_path, in_path);
        mapping_close(map);
        return 1;
    }
    map.size = (uint64_t) st.st_size;
    // mmap rejects a length of zero, so an empty file is sent straight to the error below.
    void * base = map.size ? mmap(nullptr, map.size, PROT_READ, MAP_SHARED, map.fd, 0) : MAP_FAILED;
    if (base == MAP_FAILED) {
        fprintf(stderr, "[Quantize] MapViewOfFile failed %s\n", in_path);
        mapping_close(map);
        return 1;
    }
    map.base = (const uint8_t *) base;

    ggml_context *   meta = nullptr;
    // With no_alloc, ggml builds only the tensor descriptions, in a context of their own that meta
    // receives and that is freed separately from in.
    gguf_init_params gp   = { /*no_alloc =*/true, /*ctx =*/&meta };
    gguf_context *   in   = gguf_init_from_file(in_path, gp);
    if (!in) {
        fprintf(stderr, "[Quantize] Failed to read %s\n", in_path);
        mapping_close(map);
        return 1;
    }
    const int64_t  n_tensors   = gguf_get_n_tensors(in);
    const uint64_t data_offset = gguf_get_data_offset(in);
    // Tensor bytes come straight from the mapping: each must lie inside the file.
    for (int64_t i = 0; i < n_tensors; i++) {
        const ggml_tensor * t   = ggml_get_tensor(meta, gguf_get_tensor_name(in, i));
        const uint64_t      off = gguf_get_tensor_offset(in, i);
        // A zero dimension has no rows to quantise (and would divide by zero).
        if (ggml_nelements(t) == 0) {
            fprintf(stderr, "[Quantize] Failed to read %s: tensor %s has a zero dimension [%lld, %lld, %lld, %lld]\n",
                    in_path, gguf_get_tensor_name(in, i), (long long) t->ne[0], (long long) t->ne[1],
                    (long long) t->ne[2], (long long) t->ne[3]);
            gguf_free(in);
            ggml_free(meta);
            mapping_close(map);
            return 1;
        }
        // The order keeps the unsigned subtractions from wrapping: each difference is formed only
        // after the test before it has shown that it is not negative. With a file of 1000 bytes
        // and data at 200, a tensor at offset 700 has 100 bytes left, so one of 101 is refused.
        if (data_offset > map.size || off > map.size - data_offset || ggml_nbytes(t) > map.size - data_offset - off) {
            fprintf(stderr, "[Quantize] Failed to read %s: tensor %s lies past the end of the file\n", in_path,
                    gguf_get_tensor_name(in, i));
            gguf_free(in);
            ggml_free(meta);
            mapping_close(map);
            return 1;
        }
    }

    char    arch[64] = "unknown";
    int64_t arch_key = gguf_find_key(in, "general.architecture");
    // The type is tested because ggml's string getter is valid only for a string key. Without such
    // a key arch stays "unknown", and a name beyond 63 bytes is cut.
    if (arch_key >= 0 && gguf_get_kv_type(in, arch_key) == GGUF_TYPE_STRING) {
        snprintf(arch, sizeof(arch), "%s", gguf_get_val_str(in, arch_key));
    }
    int n_layers = 0;
    // One more than the highest layer index found, so an index of 23 gives 24. It needs a pass of
    // its own, because the planning below uses the total for each tensor.
    for (int64_t i = 0; i < n_tensors; i++) n_layers = std::max(n_layers, 1 + quantize_layer_of(gguf_get_tensor_name(in, i)));
    fprintf(stderr, "[Quantize] Arch=%s Layers=%d\n", arch, n_layers);

    // The output context is a second reading of the input's header, so that
    // its alignment (which the writer does not take from a copied key) is the
    // input's; keys and tensors are then those of the input.
    gguf_init_params gp_out = { /*no_alloc =*/true, /*ctx =*/nullptr };
    gguf_context *   out    = gguf_init_from_file(in_path, gp_out);
    if (!out) {
        fprintf(stderr, "[Quantize] Failed to read %s\n", in_path);
        gguf_free(in);
        ggml_free(meta);
        mapping_close(map);
        return 1;
    }
    // Setting a key replaces a value carried over from the input, so these two describe the new
    // file.
    gguf_set_val_u32(out, "general.quantization_version", 2);
    gguf_set_val_str(out, "general.file_type", preset->name);

    std::vector<Plan> plan((size_t) n_tensors, PLAN_COPY);
    for (int64_t i = 0; i < n_tensors; i++) {
        const char *        name = gguf_get_tensor_name(in, i);
        const ggml_tensor * t    = ggml_get_tensor(meta, name);
        const int           nd   = ggml_n_dims(t);
        const ggml_type     want = quantize_tensor_type(name, nd, arch, *preset, n_layers);
        const bool          half = t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16;
        // A kept tensor is copied, except for a 16-bit one of at most one dimension, which is
        // widened to F32.
        if (want == QUANT_KEEP) {
            if (nd <= 1 && half) {
                gguf_set_tensor_type(out, name, GGML_TYPE_F32);
                plan[i] = PLAN_PROMOTE;
            }
        } else if ((half || t->type == GGML_TYPE_F32) && t->ne[0] % ggml_blck_size(want) == 0) {
            // A row must hold whole blocks: with blocks of 32 a row of 768 qualifies, while one of
            // 770 stays a copy. Changing a type also makes ggml recompute the offsets of the
            // tensors after it, so the header is right before any data exists.
            gguf_set_tensor_type(out, name, want);
            plan[i] = PLAN_QUANTISE;
        }
    }

    // Stays 1 until the data is written and the file closed, so the failure branches need not set
    // it.
    int  status = 1;
    FILE * f    = nullptr;
    // Has to be asked before the header write, which itself creates the file. The answer goes to
    // partial_file_remove on each failure below.
    const bool created = partial_file_absent(out_path);
    if (!gguf_write_to_file(out, out_path, /*only_meta =*/true)) {
        fprintf(stderr, "[Quantize] Failed to write metadata %s\n", out_path);
        partial_file_remove(out_path, created);
    } else if (!(f = fopen(out_path, "ab"))) {
        fprintf(stderr, "[Quantize] Failed to open %s for append\n", out_path);
        partial_file_remove(out_path, created);
    } else {
        const size_t A         = gguf_get_alignment(out);
        // Counts the data blob alone, without the header, because tensor offsets in GGUF are
        // relative to the start of that blob.
        size_t       written   = 0;
        int          n_quant   = 0;
        int          n_promote = 0;
        double       in_bytes  = 0;
        double       out_bytes = 0;
        bool         ok        = true;
        for (int64_t i = 0; i < n_tensors && ok; i++) {
            const ggml_tensor * t     = ggml_get_tensor(meta, gguf_get_tensor_name(in, i));
            const uint8_t *     src   = map.base + data_offset + gguf_get_tensor_offset(in, i);
            const size_t        nbyte = ggml_nbytes(t);
            const int64_t       n     = ggml_nelements(t);
            // Zeros up to the next multiple of A: with A at 32 and 100 bytes written, 100 % 32 is
            // 4 and 28 zeros bring the total to 128. The outer % A turns a full step of 32 into 0
            // when the position is already aligned. The header's offsets count on exactly this
            // padding.
            ok = write_zeros(f, (A - written % A) % A);
            written += (A - written % A) % A;
            size_t appended = 0;
            // Goes straight from the mapping to the file, with no buffer of its own.
            if (ok && plan[i] == PLAN_COPY) {
                ok       = fwrite(src, 1, nbyte, f) == nbyte;
                appended = nbyte;
            } else if (ok) {
                std::vector<float> f32((size_t) n);
                tensor_to_f32(src, t->type, n, f32.data());
                if (plan[i] == PLAN_PROMOTE) {
                    appended = (size_t) n * sizeof(float);
                    ok       = fwrite(f32.data(), 1, appended, f) == appended;
                    n_promote++;
                } else {
                    // Index i names the same tensor in both contexts, since both were read from
                    // one header; the type is the one set during planning.
                    const ggml_type       type = gguf_get_tensor_type(out, i);
                    // All higher dimensions count as rows: a tensor of [768, 4, 2] has 6144
                    // elements and so 8 rows. The division relies on the refusal of zero
                    // dimensions above.
                    std::vector<uint8_t>  q(ggml_row_size(type, t->ne[0]) * (size_t) (n / t->ne[0]));
                    appended = quantize_rows(type, f32.data(), q.data(), n / t->ne[0], t->ne[0]);
                    ok       = fwrite(q.data(), 1, appended, f) == appended;
                    n_quant++;
                }
            }
            // Matters most for copied tensors, whose pages are still resident; converted ones were
            // already released chunk by chunk.
            release_pages(src, nbyte);
            written += appended;
            in_bytes += (double) nbyte;
            out_bytes += (double) appended;
        }
        // ggml's reader takes the data blob with its final padding.
        ok = ok && write_zeros(f, (A - written % A) % A);
        // fclose stands first so that the file is closed even after a failed write. Its result
        // counts, because buffered bytes may reach the disk only here.
        ok = (fclose(f) == 0) && ok;
        if (!ok) {
            fprintf(stderr, "[Quantize] Failed to write %s\n", out_path);
            partial_file_remove(out_path, created);
        } else {
            fprintf(stderr, "[Quantize] Quantized %d/%d tensors, promoted %d to F32\n", n_quant, (int) n_tensors,
                    n_promote);
            fprintf(stderr, "[Quantize] %.1f GB -> %.1f GB (%.1fx)\n", in_bytes / 1e9, out_bytes / 1e9,
                    out_bytes > 0 ? in_bytes / out_bytes : 0.0);
            fprintf(stderr, "[Quantize] Wrote %s\n", out_path);
            status = 0;
        }
    }
    gguf_free(out);
    gguf_free(in);
    ggml_free(meta);
    mapping_close(map);
    return status;
}
