/*
 * Merges a LoRA or LoKr adapter into model weights while they are still queued for copying to the
 * backend. adapter_apply opens the file and picks the format by tensor names; the chosen merge
 * groups the factors by target weight, checks shapes, widens them to float and describes the delta
 * through a build and an upload callback. adapter_merge_tensor then computes weight plus delta in
 * a ggml graph and repoints the queue entry to the new bytes. The queue must therefore be filled
 * before the merge and copied out after it, with w->owned keeping the new bytes alive in between.
 */
#include "adapter.h"

#include "yyjson.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// Process-wide: when true, results are converted to the stored type on the host even if the
// backend could do it. Each merge reads it afresh.
static bool g_host_convert = false;

void adapter_set_host_convert(bool force) {
    g_host_convert = force;
}

static bool starts_with(const std::string & s, const char * prefix) {
    // No length test is needed: when s is shorter than the prefix, compare sees only what s has
    // and reports a difference.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

static bool ends_with(const std::string & s, const char * suffix) {
    size_t n = strlen(suffix);
    // The size test must come first, since s.size() - n would wrap for a shorter string and
    // compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

static bool path_exists(const std::string & path, bool * is_dir) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        return false;
    }
    if (is_dir) {
        *is_dir = S_ISDIR(sb.st_mode);
    }
    return true;
}

// Widens count elements to float. The caller guarantees that data holds that many; an unlisted
// dtype returns false with dst untouched.
bool adapter_factor_to_f32(const uint8_t * data, float * dst, int64_t count, const std::string & dtype) {
    if (dtype == "F32") {
        memcpy(dst, data, (size_t) count * sizeof(float));
        return true;
    }
    // Safetensors data need not be aligned: every element is copied out first.
    if (dtype == "F16") {
        for (int64_t i = 0; i < count; i++) {
            ggml_fp16_t h;
            memcpy(&h, data + 2 * i, 2);
            dst[i] = ggml_fp16_to_fp32(h);
        }
        return true;
    }
    if (dtype == "BF16") {
        for (int64_t i = 0; i < count; i++) {
            ggml_bf16_t b;
            memcpy(&b, data + 2 * i, 2);
            dst[i] = ggml_bf16_to_fp32(b);
        }
        return true;
    }
    return false;
}

// Entries of an open file are checked against its size, so `count` values
// fit whenever the shape holds them.
static bool tensor_to_f32(const SafetensorsFile * st, const SafetensorsTensor * t, std::vector<float> & out, int64_t count) {
    // The count comes from the caller's shape checks, so a disagreement stops here before any data
    // is read.
    if (st_tensor_nelements(*t) != count) {
        return false;
    }
    out.resize((size_t) count);
    return adapter_factor_to_f32(st_tensor_data(st, *t), out.data(), count, t->dtype);
}

// Maps a LoRA tensor name to the weight it changes: "base_model.model.layers.0.attn.lora_A.weight"
// loses its prefix and everything from ".lora_", then gains "decoder." and ".weight", giving
// "decoder.layers.0.attn.weight". At most one prefix is removed, and an empty result means the
// name is not a LoRA factor.
std::string adapter_lora_gguf_name(const std::string & name) {
    static const char * const k_prefixes[] = {"base_model.model.", "diffusion_model."};
    std::string n = name;
    for (const char * prefix : k_prefixes) {
        if (starts_with(n, prefix)) {
            n = n.substr(strlen(prefix));
            break;
        }
    }
    size_t cut = n.find(".lora_");
    if (n.size() <= 5 || cut == std::string::npos) {
        return "";
    }
    n.resize(cut);
    if (!starts_with(n, "decoder.")) {
        n = "decoder." + n;
    }
    return n + ".weight";
}

// Built from the GGUF side because flattening dots to underscores cannot be undone when names hold
// underscores themselves. "decoder.layers.0.attn.weight" is filed under "lycoris_layers_0_attn".
std::map<std::string, std::string> adapter_lokr_module_map(const GgufFile * f) {
    std::map<std::string, std::string> map;
    int64_t n = gguf_get_n_tensors(f->gguf);
    for (int64_t i = 0; i < n; i++) {
        std::string name = gguf_get_tensor_name(f->gguf, i);
        if (!starts_with(name, "decoder.") || !ends_with(name, ".weight") || name.size() <= 15) {
            continue;
        }
        // "decoder." takes 8 characters and ".weight" 7, hence 15. The size test above also stops
        // "decoder.weight", 14 characters whose prefix and suffix share a dot, from giving a
        // negative length here.
        std::string mid = name.substr(8, name.size() - 15);
        for (char & c : mid) {
            if (c == '.') {
                c = '_';
            }
        }
        map["lycoris_" + mid] = name;
    }
    return map;
}

// Splits at the last dot: "lycoris_layers_0_attn.lokr_w1" gives that module and "lokr_w1". Without
// a dot both outputs stay as they were.
bool adapter_split_module(const std::string & name, std::string * module, std::string * suffix) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    *module = name.substr(0, dot);
    *suffix = name.substr(dot + 1);
    return true;
}

static std::string read_text_file(const std::string & path) {
    std::string text;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        // A file that cannot be opened reads as empty text, which the integer search below turns
        // into 0.
        return text;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

// The integer after the first ':' that follows `key`, with atoi's rules
// (but clamped instead of overflowing); 0 when absent.
static int int_after_key(const std::string & text, const char * key) {
    // A plain text search, not a JSON parse. The quotes in the key matter: "alpha" with its quotes
    // does not match inside "lora_alpha". A value of 16.5 reads as 16, and null reads as 0.
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    size_t colon = text.find(':', at + strlen(key));
    if (colon == std::string::npos) {
        return 0;
    }
    long v = strtol(text.c_str() + colon + 1, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int) v;
}

int adapter_read_alpha(const std::string & dir) {
    std::string text = read_text_file(dir + "/adapter_config.json");
    int alpha = int_after_key(text, "\"lora_alpha\"");
    // An absent key and a stored 0 look alike, and both fall back to the second key. A negative
    // value is returned as it is, but the LoRA merge uses only values of 1 or more.
    if (alpha == 0) {
        alpha = int_after_key(text, "\"alpha\"");
    }
    if (alpha > 0) {
        fprintf(stderr, "[Adapter] adapter_config.json: alpha=%d\n", alpha);
    }
    return alpha;
}

int adapter_lokr_linear_dim(const SafetensorsFile * st) {
    if (!st->base || st->data_start < 8) {
        return 0;
    }
    int dim = 0;
    // A safetensors file starts with an 8-byte header length, then JSON up to data_start. yyjson
    // accepts null documents and values, so a failed parse or a missing key runs through the
    // lookups and leaves dim at 0.
    yyjson_doc * doc = yyjson_read((const char *) st->base + 8, (size_t) (st->data_start - 8), 0);
    yyjson_val * meta = yyjson_obj_get(yyjson_doc_get_root(doc), "__metadata__");
    yyjson_val * config = yyjson_obj_get(meta, "lokr_config");
    if (yyjson_is_str(config)) {
        // Safetensors metadata values are strings, so the config is JSON inside a JSON string and
        // needs a second parse. Its value belongs to cdoc and must be read before cdoc is freed.
        yyjson_doc * cdoc = yyjson_read(yyjson_get_str(config), yyjson_get_len(config), 0);
        yyjson_val * v = yyjson_obj_get(yyjson_doc_get_root(cdoc), "linear_dim");
        // yyjson gives non-negative integers the unsigned type and negative ones the signed type,
        // hence two branches. Numbers outside int leave 0.
        if (yyjson_is_sint(v) && yyjson_get_sint(v) >= INT_MIN && yyjson_get_sint(v) <= INT_MAX) {
            dim = (int) yyjson_get_sint(v);
        } else if (yyjson_is_uint(v) && yyjson_get_uint(v) <= INT_MAX) {
            dim = (int) yyjson_get_uint(v);
        }
        yyjson_doc_free(cdoc);
    }
    yyjson_doc_free(doc);
    return dim;
}

AdapterPendingIndex adapter_pending_index(const WeightCtx * w) {
    AdapterPendingIndex index;
    // Stores positions in the queue, keyed by source address. They stay valid through a run of
    // merges, which repoint sources but neither add nor move queue entries.
    for (size_t i = 0; i < w->pending.size(); i++) {
        index.emplace(w->pending[i].source, i);
    }
    return index;
}

// Whether the backend can write `type` from F32 itself.
static bool backend_can_convert(ggml_backend_t backend, enum ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return true;
    }
    // The third field is no_alloc: the context holds descriptors only. The cast is never computed,
    // it exists just to ask the backend about it.
    ggml_init_params params = {4 * ggml_tensor_overhead() + 1024, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (!ctx) {
        return false;
    }
    ggml_tensor * src = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
    bool ok = ggml_backend_supports_op(backend, ggml_cast(ctx, src, type));
    ggml_free(ctx);
    return ok;
}

// Whether ggml converts floats to `type` on the host without an importance matrix.
static bool host_can_convert(enum ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return true;
    }
    // The host conversion passes no importance matrix, so a type that requires one has to be
    // turned down here.
    if (ggml_is_quantized(type) && ggml_quantize_requires_imatrix(type)) {
        return false;
    }
    return ggml_get_type_traits(type)->from_float_ref != nullptr;
}

static void host_convert(enum ggml_type type, const float * src, uint8_t * dst, int64_t in, int64_t out) {
    if (ggml_is_quantized(type)) {
        // The row count comes before the row length in this call. dst needs out rows of the stored
        // type's row size, not of float size.
        ggml_quantize_chunk(type, src, dst, 0, out, in, nullptr);
    } else if (type == GGML_TYPE_F32) {
        memcpy(dst, src, (size_t) (in * out) * sizeof(float));
    } else {
        ggml_get_type_traits(type)->from_float_ref(src, dst, in * out);
    }
}

// Replaces one queued weight with weight plus delta. in is the row length and out the number of
// rows; magnitudes is null or holds out floats; a null galloc makes the call use an allocator of
// its own. delta.build runs once while the graph is made and delta.upload once its tensors have
// memory. On false the queue entry is unchanged and the caller may go on to the next weight.
bool adapter_merge_tensor(WeightCtx * w, const AdapterPendingIndex & index, const void * source, enum ggml_type type,
                          int64_t in, int64_t out, const float * magnitudes, float s, ggml_backend_t backend,
                          ggml_gallocr_t galloc, const char * name, const AdapterDelta & delta) {
    auto it = index.find(source);
    if (it == index.end()) {
        fprintf(stderr, "[Adapter] WARNING: no PendingCopy for %s, skipping\n", name);
        return false;
    }
    PendingCopy & pc = w->pending[it->second];
    // An F16 weight of [4, 3] has rows of 8 bytes, so 3 x 8 = 24 bytes are expected.
    const size_t bytes = (size_t) out * ggml_row_size(type, in);
    // The merged bytes replace the queued ones one for one: same type, same size.
    if (pc.bytes != bytes) {
        fprintf(stderr, "[Adapter] WARNING: %s is not a [%lld, %lld] matrix, skipping\n", name, (long long) in, (long long) out);
        return false;
    }
    // Two routes to the stored type: the graph ends in a cast and the backend writes it, or the
    // graph ends in F32 and the host converts. With neither available the merge is refused before
    // any graph is built.
    const bool on_backend = !g_host_convert && backend_can_convert(backend, type);
    if (!on_backend && !host_can_convert(type)) {
        fprintf(stderr, "[Adapter] WARNING: no requant for type %d\n", (int) type);
        return false;
    }

    // Room for the graph and its tensor descriptors only, as no_alloc is set. A delta.build that
    // creates many more nodes needs a larger budget here.
    ggml_init_params params = {ggml_graph_overhead() + 64 * ggml_tensor_overhead() + 32768, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (!ctx) {
        return false;
    }
    ggml_tensor * wt = ggml_new_tensor_2d(ctx, type, in, out);
    // Marking inputs makes the allocator give them separate memory from the start. All of them are
    // filled before the computation, so none may share space with an intermediate result.
    ggml_set_input(wt);
    ggml_tensor * wf = type == GGML_TYPE_F32 ? wt : ggml_cast(ctx, wt, GGML_TYPE_F32);
    // Being able to write a type does not imply being able to read it, so the cast to F32 is asked
    // about separately. For F32 weights wf is wt itself and no cast exists.
    if (wf != wt && !ggml_backend_supports_op(backend, wf)) {
        fprintf(stderr, "[Adapter] WARNING: backend cannot read type %d of %s, skipping\n", (int) type, name);
        ggml_free(ctx);
        return false;
    }
    // Shape [1, out], so that one magnitude broadcasts over the in values of its row.
    ggml_tensor * mag = magnitudes ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, out) : nullptr;
    if (mag) {
        ggml_set_input(mag);
    }

    // Every delta passes through BF16, so that the result does not depend on
    // the factors' stored type.
    ggml_tensor * d = delta.build(ctx);
    d = ggml_cast(ctx, ggml_cast(ctx, d, GGML_TYPE_BF16), GGML_TYPE_F32);

    ggml_tensor * r;
    if (!mag) {
        r = ggml_add(ctx, wf, s == 1.0f ? d : ggml_scale(ctx, d, s));
    } else {
        // DoRA: each output row of W + delta rescaled to its magnitude. The
        // strength s blends only that rescaling (s = 0 keeps the full delta).
        ggml_tensor * v = ggml_add(ctx, wf, d);
        // ggml_sum_rows adds up along the first dimension, which turns [in, out] into [1, out]:
        // one Euclidean norm for each output row. The small constant added next keeps an all-zero
        // row from dividing by zero.
        ggml_tensor * norm = ggml_sqrt(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, v)));
        ggml_tensor * q = ggml_div(ctx, mag, ggml_scale_bias(ctx, norm, 1.0f, 0.0078125f));
        if (s != 1.0f) {
            // Computes q * s + (1 - s), moving the ratio towards 1: a ratio of 2 at s = 0.5
            // becomes 1.5, and at s = 0 it becomes 1, which leaves v as it is.
            q = ggml_scale_bias(ctx, q, s, 1.0f - s);
        }
        r = ggml_mul(ctx, v, q);
    }
    if (on_backend && type != GGML_TYPE_F32) {
        r = ggml_cast(ctx, r, type);
    }

    // The output mark keeps the allocator from reusing this memory, because the result is read
    // after the graph has run.
    ggml_set_output(r);

    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, r);
    // The allocator's buffer is kept from one weight to the next: fresh
    // memory for every weight costs more in page faults than the merge itself.
    ggml_gallocr_t own = galloc ? nullptr : ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    // Until this call the tensors have no memory, so the uploads below must stay after it. Freeing
    // own on the error path is harmless when it is null.
    if (!ggml_gallocr_alloc_graph(galloc ? galloc : own, graph)) {
        ggml_gallocr_free(own);
        ggml_free(ctx);
        return false;
    }
    // Reads the bytes currently queued, so the merge starts from whatever the entry points to now,
    // in its stored type.
    ggml_backend_tensor_set(wt, pc.source, 0, bytes);
    if (mag) {
        ggml_backend_tensor_set(mag, magnitudes, 0, (size_t) out * sizeof(float));
    }
    delta.upload();

    bool ok = ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
    if (!ok) {
        fprintf(stderr, "[Adapter] WARNING: merge graph failed for %s, skipping\n", name);
    }
    // A fresh buffer, handed over only on success: a failed merge leaves the
    // queued bytes untouched.
    std::unique_ptr<uint8_t[]> merged(ok ? new uint8_t[(bytes + 3) & ~(size_t) 3] : nullptr);
    // Only the first bytes of the buffer are filled; its allocation was rounded up to a multiple
    // of four, so 10 bytes would get 12.
    if (ok && on_backend) {
        ggml_backend_tensor_get(r, merged.get(), 0, bytes);
    } else if (ok) {
        // Staged as floats: the merged buffer has only the stored type's size.
        std::vector<float> values((size_t) (in * out));
        ggml_backend_tensor_get(r, values.data(), 0, values.size() * sizeof(float));
        host_convert(type, values.data(), merged.get(), in, out);
    }
    // The result has been copied out by now, so graph memory can go. An allocator passed in by the
    // caller is left alone.
    ggml_gallocr_free(own);
    ggml_free(ctx);
    if (!ok) {
        return false;
    }
    // The address is taken before the move and remains valid, since moving a unique_ptr does not
    // move its buffer. w->owned must outlive the queued copy that will read it.
    pc.source = merged.get();
    w->owned.push_back(std::move(merged));
    return true;
}

// A stored weight: its queued source in the mapping, type and [in, out]
// (a weight of more dimensions fails the merge's size check).
struct GgufWeight {
    // Also the key under which the queue index finds this weight.
    const void * source;
    enum ggml_type type;
    // ggml order, with the row length first; a safetensors matrix lists the same weight as [out,
    // in].
    int64_t in, out;
};

static bool find_weight(const GgufFile * f, const std::string & name, GgufWeight * wt) {
    int64_t id = gguf_find_tensor(f->gguf, name.c_str());
    const ggml_tensor * desc = id >= 0 ? ggml_get_tensor(f->meta, name.c_str()) : nullptr;
    if (!desc) {
        return false;
    }
    // The merge looks this address up among the queued sources, so it has to be the one under
    // which the weight was queued.
    wt->source = gf_tensor_data(f, id);
    wt->type = desc->type;
    wt->in = desc->ne[0];
    wt->out = desc->ne[1];
    return true;
}

// ---- LoRA ----

struct LoraGroup {
    // All three point into the open file's tensor list and are usable only until it is closed. A
    // null alpha falls back to the config value or the rank.
    const SafetensorsTensor * a = nullptr;
    const SafetensorsTensor * b = nullptr;
    const SafetensorsTensor * alpha = nullptr;
};

// Adds alpha / rank * scale * (B · A) to each matching weight. A pair that does not fit is counted
// and passed over without stopping the rest, and one merged pair is enough for true.
bool adapter_merge_lora(WeightCtx * w, const GgufFile * f, const SafetensorsFile * st, const std::string & config_dir,
                        float scale, ggml_backend_t backend, AdapterCounts * counts) {
    const int config_alpha = adapter_read_alpha(config_dir);

    std::map<std::string, LoraGroup> groups;  // by GGUF name, so merges run in name order
    for (const SafetensorsTensor & t : st->tensors) {
        if (ends_with(t.name, ".alpha") && t.dtype == "F32" && t.ndims == 0) {
            // Drops the 6 characters of ".alpha" and adds a factor's ending, so that the shared
            // name rule files the scalar in the same group as its A and B.
            std::string module = t.name.substr(0, t.name.size() - 6);
            std::string gguf = adapter_lora_gguf_name(module + ".lora_A.weight");
            if (!gguf.empty()) {
                groups[gguf].alpha = &t;
            }
            continue;
        }
        std::string gguf = adapter_lora_gguf_name(t.name);
        if (gguf.empty()) {
            continue;
        }
        // Both naming styles are taken: A or down is the factor on the input side, B or up the one
        // on the output side.
        if (t.name.find(".lora_A.") != std::string::npos || t.name.find(".lora_down.") != std::string::npos) {
            groups[gguf].a = &t;
        } else if (t.name.find(".lora_B.") != std::string::npos || t.name.find(".lora_up.") != std::string::npos) {
            groups[gguf].b = &t;
        }
    }

    const AdapterPendingIndex index = adapter_pending_index(w);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    int merged = 0, skipped = 0, bad_dtype = 0;
    for (const auto & entry : groups) {
        const std::string & name = entry.first;
        const LoraGroup & g = entry.second;
        // A group holding just an alpha or a B is passed over silently and does not count as
        // skipped.
        if (!g.a) {
            continue;
        }
        if (!g.b) {
            fprintf(stderr, "[Adapter] WARNING: no lora_B for %s, skipping\n", name.c_str());
            skipped++;
            continue;
        }
        GgufWeight wt;
        if (!find_weight(f, name, &wt)) {
            fprintf(stderr, "[Adapter] WARNING: tensor %s not in GGUF, skipping\n", name.c_str());
            skipped++;
            continue;
        }
        const int64_t rank = g.a->shape[0];
        if (g.b->shape[1] != rank) {
            fprintf(stderr, "[Adapter] WARNING: rank mismatch A=%lld vs B=%lld for %s\n", (long long) g.a->shape[0],
                    (long long) g.b->shape[1], name.c_str());
            skipped++;
            continue;
        }
        // A must be [rank, in] and B [out, rank]. The test for rank < 1 also protects the division
        // by rank below.
        if (g.a->ndims != 2 || g.b->ndims != 2 || rank < 1 || g.a->shape[1] != wt.in || g.b->shape[0] != wt.out) {
            fprintf(stderr, "[Adapter] WARNING: shape mismatch for %s: LoRA [%lld,%lld] vs GGUF [%lld,%lld]\n", name.c_str(),
                    (long long) g.b->shape[0], (long long) g.a->shape[1], (long long) wt.out, (long long) wt.in);
            skipped++;
            continue;
        }
        float alpha = (float) rank;
        // The file's own alpha tensor wins, then the config, then the rank itself, which gives a
        // ratio of 1. With alpha 16, rank 8 and scale 0.5 the factor is 16 / 8 * 0.5 = 1.
        if (g.alpha) {
            // Copied bytewise because the file data may be unaligned. Grouping admitted only F32
            // scalars, so four bytes are right.
            memcpy(&alpha, st_tensor_data(st, *g.alpha), sizeof(float));
        } else if (config_alpha >= 1) {
            alpha = (float) config_alpha;
        }
        const float factor = alpha / (float) rank * scale;

        std::vector<float> a, b;
        // The shapes already match, so a failure here can only mean an unreadable dtype. That is
        // why it also counts in bad_dtype, which adapter_apply uses to choose its result.
        if (!tensor_to_f32(st, g.a, a, rank * wt.in)) {
            fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lora_A\n", g.a->dtype.c_str());
            skipped++;
            bad_dtype++;
            continue;
        }
        if (!tensor_to_f32(st, g.b, b, wt.out * rank)) {
            fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lora_B\n", g.b->dtype.c_str());
            skipped++;
            bad_dtype++;
            continue;
        }
        // build sets these and upload fills them. The callbacks capture by reference, so they must
        // not be used after this loop pass.
        ggml_tensor * ta = nullptr;
        ggml_tensor * tb = nullptr;
        AdapterDelta delta;
        const int64_t in = wt.in, out = wt.out;
        // A [rank, in] and B [out, rank] row-major are ggml [in, rank] and
        // [rank, out]; B · A is then mul_mat(A^T, B) = [in, out].
        delta.build = [&](ggml_context * ctx) {
            ta = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, rank);
            tb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rank, out);
            ggml_set_input(ta);
            ggml_set_input(tb);
            ggml_tensor * a16 = ggml_cast(ctx, ggml_cast(ctx, ta, GGML_TYPE_BF16), GGML_TYPE_F32);
            ggml_tensor * b16 = ggml_cast(ctx, ggml_cast(ctx, tb, GGML_TYPE_BF16), GGML_TYPE_F32);
            // ggml_mul_mat needs equal first dimensions: [rank, in] and [rank, out] give [in,
            // out]. ggml_cont lays the transposed view out in memory, since a transposed first
            // operand is not accepted.
            ggml_tensor * d = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, a16)), b16);
            return ggml_scale(ctx, d, factor);
        };
        delta.upload = [&]() {
            ggml_backend_tensor_set(ta, a.data(), 0, a.size() * sizeof(float));
            ggml_backend_tensor_set(tb, b.data(), 0, b.size() * sizeof(float));
        };
        // The strength is already part of factor, so 1.0 is passed here; passing scale again would
        // apply it twice.
        if (adapter_merge_tensor(w, index, wt.source, wt.type, in, out, nullptr, 1.0f, backend, galloc, name.c_str(), delta)) {
            merged++;
        } else {
            skipped++;
        }
    }
    ggml_gallocr_free(galloc);
    fprintf(stderr, "[Adapter] LoRA merged %d pairs (skipped %d), scale=%.2f\n", merged, skipped, scale);
    if (counts) {
        *counts = {merged, skipped, bad_dtype};
    }
    return merged > 0;
}

// ---- LoKr ----

struct LokrModule {
    // A module carries its second factor either whole in w2 or as the pair w2_a and w2_b. alpha is
    // required, dora is optional.
    const SafetensorsTensor * w1 = nullptr;
    const SafetensorsTensor * w2 = nullptr;
    const SafetensorsTensor * w2_a = nullptr;
    const SafetensorsTensor * w2_b = nullptr;
    const SafetensorsTensor * alpha = nullptr;
    const SafetensorsTensor * dora = nullptr;
};

static bool is_matrix(const SafetensorsTensor * t) {
    // Besides the two dimensions this demands positive sizes, so a factorized module that passes
    // has a rank of at least 1.
    return t->ndims == 2 && t->shape[0] > 0 && t->shape[1] > 0;
}

// The LoKr counterpart of the LoRA merge: the delta is alpha / rank times the Kronecker product of
// w1 and w2. Modules are handled in name order, and a bad one is counted and skipped.
bool adapter_merge_lokr(WeightCtx * w, const GgufFile * f, const SafetensorsFile * st, float scale, ggml_backend_t backend,
                        AdapterCounts * counts) {
    std::map<std::string, LokrModule> modules;
    for (const SafetensorsTensor & t : st->tensors) {
        std::string module, suffix;
        if (!adapter_split_module(t.name, &module, &suffix) || !starts_with(module, "lycoris_")) {
            continue;
        }
        // Creates the entry even when the suffix is none of those below, so such a module is later
        // reported as incomplete.
        LokrModule & m = modules[module];
        if (suffix == "lokr_w1") {
            m.w1 = &t;
        } else if (suffix == "lokr_w2") {
            m.w2 = &t;
        } else if (suffix == "lokr_w2_a") {
            m.w2_a = &t;
        } else if (suffix == "lokr_w2_b") {
            m.w2_b = &t;
        } else if (suffix == "alpha") {
            m.alpha = &t;
        } else if (suffix == "dora_scale") {
            m.dora = &t;
        }
    }
    const std::map<std::string, std::string> module_map = adapter_lokr_module_map(f);
    const AdapterPendingIndex index = adapter_pending_index(w);
    const int linear_dim = adapter_lokr_linear_dim(st);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));

    int merged = 0, skipped = 0, bad_dtype = 0, monolithic = 0, with_dora = 0;
    for (const auto & entry : modules) {
        const char * mname = entry.first.c_str();
        const LokrModule & m = entry.second;
        const bool factorized = m.w2_a && m.w2_b;
        // Exactly one form of the second factor may be present, as w2 together with a full pair
        // would leave it open which to use. A whole w2 beside only one half of the pair counts as
        // whole.
        const bool complete = m.w1 && m.alpha && ((m.w2 && !factorized) || (factorized && !m.w2));
        if (!complete) {
            fprintf(stderr, "[Adapter] WARNING: incomplete or ambiguous LoKr module %s, skipping\n", mname);
            skipped++;
            continue;
        }
        auto mapped = module_map.find(entry.first);
        if (mapped == module_map.end()) {
            fprintf(stderr, "[Adapter] WARNING: no GGUF tensor for %s, skipping\n", mname);
            skipped++;
            continue;
        }
        const std::string & name = mapped->second;
        GgufWeight wt;
        if (!find_weight(f, name, &wt)) {
            fprintf(stderr, "[Adapter] WARNING: tensor %s not in GGUF, skipping\n", name.c_str());
            skipped++;
            continue;
        }
        const int64_t J = m.w1->shape[0], K = m.w1->shape[1];
        int64_t M, L, rank;
        if (factorized) {
            M = m.w2_a->shape[0];
            L = m.w2_b->shape[1];
            rank = m.w2_a->shape[1];
            if (m.w2_b->shape[0] != rank) {
                fprintf(stderr, "[Adapter] WARNING: LoKr rank mismatch w2_a=%lld vs w2_b=%lld for %s\n",
                        (long long) m.w2_a->shape[1], (long long) m.w2_b->shape[0], mname);
                skipped++;
                continue;
            }
        } else {
            M = m.w2->shape[0];
            L = m.w2->shape[1];
            // A whole w2 does not show the rank it was trained with, so the file-wide linear_dim
            // supplies the divisor for alpha.
            rank = linear_dim;
            if (linear_dim <= 0) {
                fprintf(stderr, "[Adapter] WARNING: monolithic LoKr %s needs __metadata__.lokr_config.linear_dim, skipping\n", mname);
                skipped++;
                continue;
            }
        }
        int64_t jm = 0, kl = 0;
        const bool factors_ok = is_matrix(m.w1) && (factorized ? is_matrix(m.w2_a) && is_matrix(m.w2_b) : is_matrix(m.w2));
        // The Kronecker product has J * M rows and K * L columns: w1 of 4x4 with w2 of 16x32 fits
        // out = 64, in = 128. The overflow checks keep a wrapped product from matching by
        // accident.
        if (!factors_ok || __builtin_mul_overflow(J, M, &jm) || __builtin_mul_overflow(K, L, &kl) ||
            jm != wt.out || kl != wt.in) {
            fprintf(stderr, "[Adapter] WARNING: LoKr shape mismatch for %s: kron(%lldx%lld, %lldx%lld) = %lldx%lld vs GGUF out=%lld in=%lld\n",
                    name.c_str(), (long long) J, (long long) K, (long long) M, (long long) L, (long long) ((uint64_t) J * (uint64_t) M),
                    (long long) ((uint64_t) K * (uint64_t) L), (long long) wt.out, (long long) wt.in);
            skipped++;
            continue;
        }
        std::vector<float> alpha_v;
        // Unlike in the LoRA path, alpha may have any shape and any readable dtype; its first
        // element is the one used. An empty alpha is counted as a dtype failure too.
        if (st_tensor_nelements(*m.alpha) < 1 || !tensor_to_f32(st, m.alpha, alpha_v, st_tensor_nelements(*m.alpha))) {
            fprintf(stderr, "[Adapter] WARNING: unsupported alpha dtype %s for %s, skipping\n", m.alpha->dtype.c_str(), mname);
            skipped++;
            bad_dtype++;
            continue;
        }
        std::vector<float> w1, w2, w2a, w2b;
        if (!tensor_to_f32(st, m.w1, w1, J * K)) {
            fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lokr_w1 %s\n", m.w1->dtype.c_str(), mname);
            skipped++;
            bad_dtype++;
            continue;
        }
        if (factorized && (!tensor_to_f32(st, m.w2_a, w2a, M * rank) || !tensor_to_f32(st, m.w2_b, w2b, rank * L))) {
            fprintf(stderr, "[Adapter] WARNING: unsupported dtype in LoKr module %s, skipping\n", mname);
            skipped++;
            bad_dtype++;
            continue;
        }
        if (!factorized && !tensor_to_f32(st, m.w2, w2, M * L)) {
            fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lokr_w2 %s\n", m.w2->dtype.c_str(), mname);
            skipped++;
            bad_dtype++;
            continue;
        }
        std::vector<float> dora;
        if (m.dora) {
            // Takes [out] or [out, 1], one magnitude for each output row. A [1, out] tensor has
            // the right count but is refused by its first dimension, unless out is 1.
            if (m.dora->shape[0] != wt.out || st_tensor_nelements(*m.dora) != wt.out) {
                fprintf(stderr, "[Adapter] WARNING: dora_scale dim0 %lld != out_feat %lld for %s\n", (long long) m.dora->shape[0],
                        (long long) wt.out, name.c_str());
                skipped++;
                continue;
            }
            if (!tensor_to_f32(st, m.dora, dora, wt.out)) {
                fprintf(stderr, "[Adapter] WARNING: unsupported dora_scale dtype %s for %s\n", m.dora->dtype.c_str(), name.c_str());
                skipped++;
                bad_dtype++;
                continue;
            }
        }
        // Alpha 8 with rank 16 gives 0.5. The adapter strength is left out here and handed to
        // adapter_merge_tensor separately.
        const float factor = alpha_v[0] / (float) rank;

        ggml_tensor * t1 = nullptr;
        ggml_tensor * t2 = nullptr;
        ggml_tensor * t2a = nullptr;
        ggml_tensor * t2b = nullptr;
        AdapterDelta delta;
        // Row-major w1 [J, K], w2 [M, L], w2_a [M, r], w2_b [r, L] are ggml
        // [K, J], [L, M], [r, M], [L, r]. The Kronecker product laid out as
        // [L, K, M, J] is dW[j*M + m][k*L + l] = factor * w1[j][k] * w2[m][l],
        // which is ggml [in, out].
        delta.build = [&](ggml_context * ctx) {
            t1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, J);
            ggml_set_input(t1);
            ggml_tensor * f2;
            if (factorized) {
                t2a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rank, M);
                t2b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, rank);
                ggml_set_input(t2a);
                ggml_set_input(t2b);
                // [rank, L] times [rank, M] gives [L, M], the layout of a whole w2, so the steps
                // after this branch serve both forms.
                f2 = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, t2b)), t2a);
            } else {
                t2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, M);
                ggml_set_input(t2);
                f2 = t2;
            }
            // The product is linear in w1, so scaling this one factor scales the entire delta.
            ggml_tensor * f1 = ggml_scale(ctx, t1, factor);
            // w2 as [L, 1, M, 1] spread over [L, K, M, J], times w1 as [1, K, 1, J].
            ggml_tensor * w2v = ggml_reshape_4d(ctx, f2, L, 1, M, 1);
            // The new tensor lends only its shape to ggml_repeat; its contents are never filled or
            // read.
            ggml_tensor * spread = ggml_repeat(ctx, w2v, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, K, M, J));
            ggml_tensor * prod = ggml_mul(ctx, spread, ggml_reshape_4d(ctx, f1, 1, K, 1, J));
            // Folds the four dimensions into a matrix. With M = 2 and L = 3, the element j = 1, m
            // = 0, k = 1, l = 2 lands in row 1*2 + 0 = 2 and column 1*3 + 2 = 5.
            return ggml_reshape_2d(ctx, prod, K * L, J * M);
        };
        delta.upload = [&]() {
            ggml_backend_tensor_set(t1, w1.data(), 0, w1.size() * sizeof(float));
            // Has to take the same branch as build, because the tensors of the other form are
            // still null.
            if (factorized) {
                ggml_backend_tensor_set(t2a, w2a.data(), 0, w2a.size() * sizeof(float));
                ggml_backend_tensor_set(t2b, w2b.data(), 0, w2b.size() * sizeof(float));
            } else {
                ggml_backend_tensor_set(t2, w2.data(), 0, w2.size() * sizeof(float));
            }
        };
        // With DoRA the strength blends only the magnitude rescaling; the
        // delta itself always enters at full strength. Kept as it is.
        if (adapter_merge_tensor(w, index, wt.source, wt.type, wt.in, wt.out, m.dora ? dora.data() : nullptr, scale, backend,
                                 galloc, name.c_str(), delta)) {
            merged++;
            // Counted only after a successful merge, so merged - monolithic in the summary is the
            // number of factorized modules.
            monolithic += factorized ? 0 : 1;
            with_dora += m.dora ? 1 : 0;
        } else {
            skipped++;
        }
    }
    ggml_gallocr_free(galloc);
    fprintf(stderr, "[Adapter] LoKr merged %d modules (%d factorized, %d monolithic, %d with DoRA, skipped %d), scale=%.2f\n",
            merged, merged - monolithic, monolithic, with_dora, skipped, scale);
    if (counts) {
        *counts = {merged, skipped, bad_dtype};
    }
    return merged > 0;
}

// Takes a directory with the PEFT file names or a single safetensors file. True means that at
// least one weight was merged, even if others were skipped.
bool adapter_apply(WeightCtx * w, const GgufFile * f, const char * path, float scale, ggml_backend_t backend,
                   AdapterResult * result) {
    AdapterResult dummy;
    AdapterResult & res = result ? *result : dummy;
    // Set before anything can fail, so that each early return below reports the adapter as
    // unreadable.
    res = ADAPTER_UNREADABLE;
    bool is_dir = false;
    if (!path_exists(path, &is_dir)) {
        fprintf(stderr, "[Adapter] path does not exist: %s\n", path);
        return false;
    }
    std::string file, config_dir;
    if (is_dir) {
        file = std::string(path) + "/adapter_model.safetensors";
        config_dir = path;
        if (!path_exists(file, nullptr)) {
            fprintf(stderr, "[Adapter] directory %s is not a PEFT layout, missing adapter_model.safetensors\n", path);
            return false;
        }
        if (!path_exists(config_dir + "/adapter_config.json", nullptr)) {
            fprintf(stderr, "[Adapter] WARNING: PEFT directory %s missing adapter_config.json, alpha falls back to rank "
                            "(scaling=1.0). If training used lora_alpha != rank, the merge will be under or over scaled.\n",
                    path);
        }
    } else {
        file = path;
        // Either kind of slash ends the directory part. A bare file name looks for its config in
        // "."; a file in the root gives an empty directory, which still forms
        // "/adapter_config.json".
        size_t slash = file.find_last_of("/\\");
        config_dir = slash == std::string::npos ? "." : file.substr(0, slash);
    }
    SafetensorsFile st;
    if (!st_open(&st, file.c_str())) {
        return false;
    }
    bool lokr = false;
    for (const SafetensorsTensor & t : st.tensors) {
        // One LoKr factor name decides for the whole file, and just one of the two merges runs.
        if (t.name.find(".lokr_w1") != std::string::npos || t.name.find(".lokr_w2") != std::string::npos) {
            lokr = true;
            break;
        }
    }
    AdapterCounts counts;
    bool ok = lokr ? adapter_merge_lokr(w, f, &st, scale, backend, &counts)
                   : adapter_merge_lora(w, f, &st, config_dir, scale, backend, &counts);
    // Closing is possible only now: the groups point into st while merging, whereas merged weights
    // already live in buffers of their own.
    st_close(&st);
    if (ok) {
        res = ADAPTER_MERGED;
    } else if (counts.skipped > 0 && counts.bad_dtype == counts.skipped) {
        // The names and shapes fitted; only the factors' format kept them out.
        fprintf(stderr, "[Adapter] %s: no factor of a dtype the merge reads (F32, F16, BF16)\n", file.c_str());
        res = ADAPTER_UNREADABLE;
    } else {
        // Also the result when no tensor name was recognised, since skipped is then 0.
        res = ADAPTER_NO_MATCH;
    }
    return ok;
}
