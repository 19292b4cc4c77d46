/*
 * Binds every kind of network and every per-file object to the generic store, which itself handles
 * only void pointers. A typed require hands its StoreLoader row to store_require and casts the
 * record it gets back; the functions of one row must agree on a single record type, because the
 * casts are unchecked. Per-path objects go through store_cached with a build function that answers
 * an owned object or null, and a free function that deletes that same type. Both build_silence and
 * build_dit_meta read the silence latent through dit_read_silence, so one check covers both.
 */
#include "store-networks.h"

#include "bpe.h"
#include "lm/fsm.h"
#include "models/cond-enc.h"
#include "models/fsq.h"
#include "models/lm.h"
#include "models/text-enc.h"
#include "models/vae.h"

#include <cstdio>
#include <cstring>

namespace {

// A network without a weight buffer counts as 0 bytes, so a null buffer is not passed to ggml. The
// store uses the figure for its log lines only.
uint64_t buffer_bytes(const WeightCtx & w) { return w.buffer ? ggml_backend_buffer_get_size(w.buffer) : 0; }
template <typename T> uint64_t weight_bytes(const void * rec) { return buffer_bytes(((const T *) rec)->weights); }
// VAE records hold their buffer directly in weight_buffer instead of inside a WeightCtx, hence
// this second form.
template <typename T> uint64_t vae_bytes(const void * rec) {
    const T * net = (const T *) rec;
    return net->weight_buffer ? ggml_backend_buffer_get_size(net->weight_buffer) : 0;
}

// The parentheses value-initialise the record: without them a plain struct would start with
// indeterminate pointers, and the free that follows a failed load would act on them.
template <typename T> void * alloc_record() { return new T(); }

// The network's own free, then the record: also for a half-filled record.
template <typename T, void (*FREE)(T *)> void free_record(void * rec) {
    // FREE runs first because it still needs the record's fields. It must not delete the record
    // itself, since the next line does.
    FREE((T *) rec);
    delete (T *) rec;
}

// max_ctx and n_sets shape the loaded network, which is why model_key_equal compares them: one
// path with two values of max_ctx gives two entries.
bool load_lm(void * r, const ModelKey & k) { return lm_model_load((LmModel *) r, k.path.c_str(), k.max_ctx, k.n_sets); }
bool load_text_enc(void * r, const ModelKey & k) { return text_enc_load((TextEncoder *) r, k.path.c_str()); }
bool load_cond_enc(void * r, const ModelKey & k) { return cond_enc_load((CondEncoder *) r, k.path.c_str()); }
bool load_fsq_tok(void * r, const ModelKey & k) { return fsq_tok_load((FsqTokenizer *) r, k.path.c_str()); }
bool load_fsq_detok(void * r, const ModelKey & k) { return fsq_detok_load((FsqDetokenizer *) r, k.path.c_str()); }
bool load_vae_enc(void * r, const ModelKey & k) { return vae_enc_load((VaeEncoder *) r, k.path.c_str()); }
bool load_vae_dec(void * r, const ModelKey & k) { return vae_dec_load((VaeDecoder *) r, k.path.c_str()); }
bool load_dit(void * r, const ModelKey & k) {
    // An empty adapter_path is passed as null, not as an empty string; the scale is passed either
    // way.
    return dit_load((DitModel *) r, k.path.c_str(), k.adapter_path.empty() ? nullptr : k.adapter_path.c_str(),
                    k.adapter_scale);
}

// The store copies the free function and the name pointer out of the row into its entry, so the
// name must live as long as the entry does; a literal does.
const StoreLoader k_lm       = { "LM", alloc_record<LmModel>, load_lm, free_record<LmModel, lm_model_free>,
                                 weight_bytes<LmModel> };
const StoreLoader k_text_enc = { "TextEnc", alloc_record<TextEncoder>, load_text_enc,
                                 free_record<TextEncoder, text_enc_free>, weight_bytes<TextEncoder> };
const StoreLoader k_cond_enc = { "CondEnc", alloc_record<CondEncoder>, load_cond_enc,
                                 free_record<CondEncoder, cond_enc_free>, weight_bytes<CondEncoder> };
const StoreLoader k_dit      = { "DiT", alloc_record<DitModel>, load_dit, free_record<DitModel, dit_free>,
                                 weight_bytes<DitModel> };
const StoreLoader k_fsq_tok  = { "FSQ-Tok", alloc_record<FsqTokenizer>, load_fsq_tok,
                                 free_record<FsqTokenizer, fsq_tok_free>, weight_bytes<FsqTokenizer> };
const StoreLoader k_fsq_detok = { "FSQ-Detok", alloc_record<FsqDetokenizer>, load_fsq_detok,
                                  free_record<FsqDetokenizer, fsq_detok_free>, weight_bytes<FsqDetokenizer> };

const StoreLoader k_vae_enc = { "VAE-Enc", alloc_record<VaeEncoder>, load_vae_enc,
                                free_record<VaeEncoder, vae_enc_free>, vae_bytes<VaeEncoder> };
const StoreLoader k_vae_dec = { "VAE-Dec", alloc_record<VaeDecoder>, load_vae_dec,
                                free_record<VaeDecoder, vae_dec_free>, vae_bytes<VaeDecoder> };

// Ownership moves to the cache only on success. On failure the half-loaded tokenizer is deleted
// here, because store_cached keeps no free function for a null result.
void * build_bpe(const char * path, void *) {
    BpeTokenizer * tok = new BpeTokenizer();
    if (bpe_load(tok, path)) return tok;
    delete tok;
    return nullptr;
}
void free_bpe(void * p) { delete (BpeTokenizer *) p; }

// Carries what build_fsm needs beyond the path through the untyped arg. It lives on store_fsm's
// stack, which is enough because the build runs before store_cached returns.
struct FsmArgs {
    const BpeTokenizer * tok;
    int32_t              vocab_size;
};
// The path is unused: the tokenizer in arg was already loaded from it. There is no failure result,
// so the first call for a path fills the cache.
void * build_fsm(const char *, void * arg) {
    const FsmArgs * a   = (const FsmArgs *) arg;
    MetaFsm *       fsm = new MetaFsm();
    fsm_init(fsm);
    fsm_build(fsm, a->tok, a->vocab_size);
    return fsm;
}
void free_fsm(void * p) { delete (MetaFsm *) p; }

void * build_silence(const char * path, void *) {
    GgufFile f = {};
    if (!gf_open(&f, path)) {
        fprintf(stderr, "[Store] FATAL: silence cannot open %s\n", path);
        gf_close(&f);
        return nullptr;
    }
    std::vector<float> * v = new std::vector<float>();
    // The values are copied into the vector, so the file can be closed before the result is looked
    // at.
    bool                 ok = dit_read_silence(&f, path, v);
    gf_close(&f);
    if (ok) return v;
    delete v;
    return nullptr;
}
void free_silence(void * p) { delete (std::vector<float> *) p; }

// Collects the configuration, the turbo flag, the silence latent and the optional null embedding.
// The configuration is read by path and the rest through a second opening of the file. Every
// failure deletes meta, so partly filled metadata is not cached.
void * build_dit_meta(const char * path, void *) {
    DitMeta * meta = new DitMeta();
    // dit_read_config prints its own lines on failure.
    if (!dit_read_config(&meta->config, path)) {
        fprintf(stderr, "[Store] FATAL: DiT config cannot open %s\n", path);
        delete meta;
        return nullptr;
    }
    GgufFile f = {};
    if (!gf_open(&f, path)) {
        fprintf(stderr, "[Store] FATAL: DiT cannot reopen %s for metadata\n", path);
        gf_close(&f);
        delete meta;
        return nullptr;
    }
    // Set beforehand so that the flag is defined even if the read below writes nothing.
    meta->is_turbo = false;
    gf_get_bool(f.gguf, "melvane.is_turbo", &meta->is_turbo);
    bool ok = dit_read_silence(&f, path, &meta->silence_latent);
    // Two cases give -1 and skip the block: a failed silence read, with ok already false, and a
    // file without the tensor, which stays valid and leaves the vector empty.
    const int64_t id = ok ? gguf_find_tensor(f.gguf, "null_condition_emb") : -1;
    if (id >= 0) {
        const ggml_tensor * t = ggml_get_tensor(f.meta, "null_condition_emb");
        const uint8_t *     d = gf_tensor_data(&f, id);
        const int64_t       n = ggml_nelements(t);
        if (t->type == GGML_TYPE_BF16) {
            meta->null_condition_emb.resize((size_t) n);
            for (int64_t i = 0; i < n; i++) {
                uint16_t h;
                // memcpy reads the two bytes without asking for alignment or breaking the aliasing
                // rules.
                memcpy(&h, d + 2 * i, 2);
                // BF16 is the upper half of an F32, so the shift converts exactly: 0x3F80 becomes
                // 0x3F800000, which is 1.0.
                uint32_t bits = (uint32_t) h << 16;
                memcpy(&meta->null_condition_emb[i], &bits, 4);
            }
        } else if (t->type == GGML_TYPE_F32) {
            meta->null_condition_emb.assign((const float *) d, (const float *) d + n);
        } else {
            fprintf(stderr, "[Store] FATAL: null_condition_emb unexpected type %d\n", (int) t->type);
            // Leads to the common exit below, which closes the file and deletes meta.
            ok = false;
        }
    }
    gf_close(&f);
    if (ok) return meta;
    delete meta;
    return nullptr;
}
void free_dit_meta(void * p) { delete (DitMeta *) p; }

}  // namespace

// Copies only the first 15000 * 64 = 960000 values, even from a larger tensor. On failure out is
// left untouched.
bool dit_read_silence(const GgufFile * f, const char * path, std::vector<float> * out) {
    const int64_t id = gguf_find_tensor(f->gguf, "silence_latent");
    if (id < 0) {
        fprintf(stderr, "[Store] FATAL: silence_latent not found in %s\n", path);
        return false;
    }
    const ggml_tensor * t = ggml_get_tensor(f->meta, "silence_latent");
    // Copying 15000 frames out of a smaller or non-F32 tensor would read past it.
    if (t->type != GGML_TYPE_F32 || ggml_nelements(t) < DIT_SILENCE_VALUES) {
        fprintf(stderr, "[Store] ERROR: silence_latent in %s must be F32 with at least %d values (type %d, %lld values)\n",
                path, DIT_SILENCE_VALUES, (int) t->type, (long long) ggml_nelements(t));
        return false;
    }
    const float * data = (const float *) gf_tensor_data(f, id);
    out->assign(data, data + DIT_SILENCE_VALUES);
    return true;
}

// The typed pointer is the record's own address, so it is also the handle for store_release. Each
// non-null result needs one release.
LmModel * store_require_lm(Store * s, const ModelKey & key) { return (LmModel *) store_require(s, key, k_lm); }
TextEncoder * store_require_text_enc(Store * s, const ModelKey & key) {
    return (TextEncoder *) store_require(s, key, k_text_enc);
}
CondEncoder * store_require_cond_enc(Store * s, const ModelKey & key) {
    return (CondEncoder *) store_require(s, key, k_cond_enc);
}
DitModel * store_require_dit(Store * s, const ModelKey & key) { return (DitModel *) store_require(s, key, k_dit); }
FsqTokenizer * store_require_fsq_tok(Store * s, const ModelKey & key) {
    return (FsqTokenizer *) store_require(s, key, k_fsq_tok);
}
VaeEncoder * store_require_vae_enc(Store * s, const ModelKey & key) {
    return (VaeEncoder *) store_require(s, key, k_vae_enc);
}
VaeDecoder * store_require_vae_dec(Store * s, const ModelKey & key) {
    return (VaeDecoder *) store_require(s, key, k_vae_dec);
}
FsqDetokenizer * store_require_fsq_detok(Store * s, const ModelKey & key) {
    return (FsqDetokenizer *) store_require(s, key, k_fsq_detok);
}

BpeTokenizer * store_bpe(Store * s, const char * path) {
    return (BpeTokenizer *) store_cached(s, STORE_CACHE_BPE, path, build_bpe, nullptr, free_bpe);
}

MetaFsm * store_fsm(Store * s, const char * path, int32_t vocab_size) {
    // Fetched before the second store_cached call and not inside build_fsm: the store's mutex is
    // held during a build and is not recursive, so a nested call would lock it twice.
    BpeTokenizer * tok = store_bpe(s, path);
    if (!tok) return nullptr;
    FsmArgs args = { tok, vocab_size };
    return (MetaFsm *) store_cached(s, STORE_CACHE_FSM, path, build_fsm, &args, free_fsm);
}

DitMeta * store_dit_meta(Store * s, const char * path) {
    return (DitMeta *) store_cached(s, STORE_CACHE_DIT_META, path, build_dit_meta, nullptr, free_dit_meta);
}

const float * store_silence_latent(Store * s, const char * path) {
    auto * v = (std::vector<float> *) store_cached(s, STORE_CACHE_SILENCE, path, build_silence, nullptr, free_silence);
    // The pointer stays good until store_free, because the cache owns the vector and nothing here
    // resizes it afterwards.
    return v ? v->data() : nullptr;
}
