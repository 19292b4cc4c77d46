/*
 * Builds GGUF files from a list of tensor specs collected in a TestModel. Declaring a tensor only
 * appends a spec; tm_write turns the specs into a header through tensors that carry no data, then
 * makes and appends the contents chunk by chunk in the same order. tm_cached wraps this with a
 * stamp: it hashes the header and the inputs of the contents, and calls tm_write only when the
 * stamp or the file size differs. Since a random element depends only on its tensor's seed, scale
 * and index, several threads can fill slices of one tensor independently.
 */
#include "testmodel.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Bump when the way contents are generated changes, so cached files are rebuilt.
static const char * k_generator_version = "testmodel-1";

struct TensorSpec {
    std::string name;
    enum ggml_type type;
    int n_dims;
    // Padded with 1 past n_dims, which lets spec_elements multiply all four entries whatever the
    // rank.
    int64_t ne[GGML_MAX_DIMS];
    uint64_t seed;
    float scale;
    std::vector<float> values;  // empty: random
};

struct TestModel {
    uint64_t seed;
    gguf_context * kv;
    std::vector<TensorSpec> tensors;
};

// Each step is invertible modulo 2^64, so different inputs never give the same output, and
// neighbouring inputs give unrelated ones.
static uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Takes the running hash as h, so calls can be chained over several buffers; with n = 0 it returns
// h unchanged.
static uint64_t fnv1a(uint64_t h, const void * data, size_t n) {
    const uint8_t * p = (const uint8_t *) data;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 0x100000001B3ull;
    }
    return h;
}

static const uint64_t k_fnv_basis = 0xCBF29CE484222325ull;

// Element i of a random tensor: counter-based, so any slice can be made alone.
static void fill_random(uint64_t seed, float scale, int64_t first, int64_t n, float * out) {
    for (int64_t i = 0; i < n; i++) {
        uint64_t r = splitmix64(seed ^ (uint64_t) (first + i) * 0xD1B54A32D192ED03ull);
        // The top 24 bits are an integer a float holds exactly, so u lies in [0, 1) and never
        // rounds up to 1. For r >> 40 = 12582912, u is 0.75, and a scale of 0.02 gives 0.01.
        float u = (float) (r >> 40) * (1.0f / 16777216.0f);
        out[i] = (2.0f * u - 1.0f) * scale;
    }
}

TestModel * tm_new(uint64_t seed) {
    TestModel * tm = new TestModel;
    tm->seed = seed;
    tm->kv = gguf_init_empty();
    return tm;
}

void tm_free(TestModel * tm) {
    if (!tm) {
        return;
    }
    gguf_free(tm->kv);
    delete tm;
}

// The context stays owned by the model and is freed by tm_free.
gguf_context * tm_kv(TestModel * tm) {
    return tm->kv;
}

// The returned reference points into tm->tensors and is valid only until the next spec is added,
// so callers finish with it at once.
static TensorSpec & add_spec(TestModel * tm, const char * name, enum ggml_type type, const std::vector<int64_t> & ne) {
    if (strlen(name) >= GGML_MAX_NAME || ne.empty() || ne.size() > GGML_MAX_DIMS) {
        fprintf(stderr, "testmodel: bad tensor '%s'\n", name);
        abort();
    }
    TensorSpec s;
    s.name = name;
    s.type = type;
    s.n_dims = (int) ne.size();
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        s.ne[d] = d < s.n_dims ? ne[d] : 1;
    }
    // Rows are converted on their own, so a row must fill whole blocks. Types that need an
    // importance matrix are refused because make_rows has none to pass.
    if (s.ne[0] % ggml_blck_size(type) != 0 || ggml_quantize_requires_imatrix(type)) {
        fprintf(stderr, "testmodel: type %s cannot hold tensor '%s' (ne0 %lld)\n", ggml_type_name(type), name, (long long) s.ne[0]);
        abort();
    }
    s.seed = splitmix64(tm->seed ^ fnv1a(k_fnv_basis, name, strlen(name)));
    s.scale = 1.0f;
    tm->tensors.push_back(s);
    return tm->tensors.back();
}

static int64_t spec_elements(const TensorSpec & s) {
    return s.ne[0] * s.ne[1] * s.ne[2] * s.ne[3];
}

void tm_tensor(TestModel * tm, const char * name, enum ggml_type type, const std::vector<int64_t> & ne, float scale) {
    add_spec(tm, name, type, ne).scale = scale;
}

void tm_tensor_values(TestModel * tm, const char * name, enum ggml_type type, const std::vector<int64_t> & ne,
                      const std::vector<float> & values) {
    TensorSpec & s = add_spec(tm, name, type, ne);
    if ((int64_t) values.size() != spec_elements(s)) {
        fprintf(stderr, "testmodel: tensor '%s' needs %lld values, got %zu\n", name, (long long) spec_elements(s), values.size());
        abort();
    }
    s.values = values;
}

static const TensorSpec * find_spec(const TestModel * tm, const char * name) {
    for (const TensorSpec & s : tm->tensors) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// An unknown name gives an empty vector, not an abort.
std::vector<float> tm_values(const TestModel * tm, const char * name) {
    const TensorSpec * s = find_spec(tm, name);
    if (!s) {
        return {};
    }
    if (!s->values.empty()) {
        return s->values;
    }
    std::vector<float> out((size_t) spec_elements(*s));
    fill_random(s->seed, s->scale, 0, (int64_t) out.size(), out.data());
    return out;
}

// The output context: the model's keys and one descriptor per tensor.
static gguf_context * build_gguf(const TestModel * tm, ggml_context ** descs) {
    // With no_alloc set, the context needs room for the tensor structs only, however large the
    // model is. The caller frees both this context and the returned one.
    ggml_init_params params = {(tm->tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    *descs = ggml_init(params);
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, tm->kv);
    for (const TensorSpec & s : tm->tensors) {
        ggml_tensor * t = ggml_new_tensor(*descs, s.type, s.n_dims, s.ne);
        ggml_set_name(t, s.name.c_str());
        // The order of these calls fixes the data offsets in the header, so tm_write must append
        // the data in the same order.
        gguf_add_tensor(out, t);
    }
    return out;
}

// Converts rows [row0, row0 + n_rows) of a tensor into dst.
static void make_rows(const TensorSpec & s, int64_t row0, int64_t n_rows, float * scratch, uint8_t * dst) {
    int64_t n_per_row = s.ne[0];
    const float * src = scratch;
    if (s.values.empty()) {
        fill_random(s.seed, s.scale, row0 * n_per_row, n_rows * n_per_row, scratch);
    } else {
        src = s.values.data() + row0 * n_per_row;
    }
    // ggml_quantize_chunk does not produce I32, so these are cast here, truncating towards zero:
    // 2.7 becomes 2. A random I32 tensor therefore needs a scale above 1 to hold anything besides
    // 0 and -1.
    if (s.type == GGML_TYPE_I32) {
        int32_t * out = (int32_t *) dst;
        for (int64_t i = 0; i < n_rows * n_per_row; i++) {
            out[i] = (int32_t) src[i];
        }
        return;
    }
    // The start index is 0 because src and dst already point at the first row of the slice.
    ggml_quantize_chunk(s.type, src, dst, 0, n_rows, n_per_row, nullptr);
}

// Streams one tensor's data in chunks of rows, each chunk made by several threads.
static bool write_tensor_data(FILE * fp, const TensorSpec & s) {
    const int64_t n_per_row = s.ne[0];
    const int64_t n_rows = spec_elements(s) / n_per_row;
    const size_t row_bytes = ggml_row_size(s.type, n_per_row);
    // About 8M elements per chunk: rows of 2048 give 4096 rows at a time. The lower bound of one
    // row keeps the loop moving when a single row is longer than that.
    const int64_t chunk_rows = std::max<int64_t>(1, (int64_t) (8u << 20) / n_per_row);
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound.
    const int n_threads = (int) std::max(1u, std::min(hw, 16u));

    std::vector<uint8_t> out;
    std::vector<std::vector<float>> scratch((size_t) n_threads);
    for (int64_t r0 = 0; r0 < n_rows; r0 += chunk_rows) {
        int64_t rows = std::min(chunk_rows, n_rows - r0);
        out.resize((size_t) rows * row_bytes);
        // Rounded up, so the last slice may be short or missing: 10 rows on 4 threads give slices
        // of 3, 3, 3 and 1, while 3 rows on 16 threads start only three threads.
        int64_t per_thread = (rows + n_threads - 1) / n_threads;
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; t++) {
            int64_t a = t * per_thread;
            int64_t b = std::min(rows, a + per_thread);
            if (a >= b) {
                break;
            }
            scratch[t].resize((size_t) ((b - a) * n_per_row));
            // t, a and b are copied because the loop moves on while the thread runs. The rest can
            // be captured by reference since the threads are joined before the next chunk; each
            // one writes its own byte range of out and its own scratch buffer.
            threads.emplace_back([&, t, a, b]() {
                make_rows(s, r0 + a, b - a, scratch[t].data(), out.data() + (size_t) a * row_bytes);
            });
        }
        for (auto & th : threads) {
            th.join();
        }
        if (fwrite(out.data(), 1, out.size(), fp) != out.size()) {
            return false;
        }
    }
    return true;
}

bool tm_write(const TestModel * tm, const char * path) {
    ggml_context * descs = nullptr;
    gguf_context * out = build_gguf(tm, &descs);
    // Writes the metadata only, padded to the alignment, so the data appended below starts where
    // the header says it does.
    bool ok = gguf_write_to_file(out, path, true);
    size_t alignment = gguf_get_alignment(out);
    FILE * fp = ok ? fopen(path, "ab") : nullptr;
    ok = fp != nullptr;
    static const uint8_t zeros[256] = {0};
    for (size_t i = 0; ok && i < tm->tensors.size(); i++) {
        const TensorSpec & s = tm->tensors[i];
        ok = write_tensor_data(fp, s);
        size_t nbytes = ggml_row_size(s.type, s.ne[0]) * (size_t) (spec_elements(s) / s.ne[0]);
        // The offsets in the header count each tensor as padded to the alignment. With an
        // alignment of 32, 100 bytes need 28 more; the outer modulo turns 32 into 0 for a size
        // that already fits.
        size_t pad = (alignment - nbytes % alignment) % alignment;
        while (ok && pad > 0) {
            size_t n = std::min(pad, sizeof(zeros));
            ok = fwrite(zeros, 1, n, fp) == n;
            pad -= n;
        }
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show as a failed
    // close.
    if (fp && fclose(fp) != 0) {
        ok = false;
    }
    gguf_free(out);
    ggml_free(descs);
    if (!ok) {
        fprintf(stderr, "testmodel: cannot write %s: %s\n", path, strerror(errno));
        unlink(path);
    }
    return ok;
}

static uint64_t inputs_hash(const TestModel * tm, uint64_t * file_bytes) {
    ggml_context * descs = nullptr;
    gguf_context * out = build_gguf(tm, &descs);
    std::vector<uint8_t> meta(gguf_get_meta_size(out));
    gguf_get_meta_data(out, meta.data());
    *file_bytes = meta.size();
    // Adds up the same padded sizes that tm_write produces, which gives the exact file size
    // without writing anything.
    for (int64_t i = 0; i < gguf_get_n_tensors(out); i++) {
        *file_bytes += GGML_PAD(gguf_get_tensor_size(out, i), gguf_get_alignment(out));
    }
    gguf_free(out);
    ggml_free(descs);

    uint64_t h = fnv1a(k_fnv_basis, k_generator_version, strlen(k_generator_version));
    h = fnv1a(h, meta.data(), meta.size());
    for (const TensorSpec & s : tm->tensors) {
        // The header already covers names, types, shapes and keys; the seed, scale and given
        // values do not appear in it, so they are hashed separately.
        h = fnv1a(h, &s.seed, sizeof(s.seed));
        h = fnv1a(h, &s.scale, sizeof(s.scale));
        h = fnv1a(h, s.values.data(), s.values.size() * sizeof(float));
    }
    return h;
}

std::string tm_data_path(const char * name) {
    const char * env = getenv("MELVANE_TEST_DATA");
    std::string dir = env && *env ? env : "testdata";
    // mkdir -p, one component at a time.
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos == dir.size() || dir[pos] == '/') {
            // The result is ignored because a directory that exists already also makes mkdir fail.
            // For "a/b" this creates "a", then "a/b"; starting at 1 skips the empty name before a
            // leading slash.
            mkdir(dir.substr(0, pos).c_str(), 0755);
        }
    }
    return dir + "/" + name;
}

static bool read_text(const std::string & path, std::string * out) {
    FILE * fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return false;
    }
    // A stamp is 17 bytes, 16 hex digits and a newline, so a longer file still compares as
    // different.
    char buf[64];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    out->assign(buf, n);
    return true;
}

std::string tm_cached(const TestModel * tm, const char * file_name) {
    std::string path = tm_data_path(file_name);
    std::string stamp_path = path + ".inputs";
    uint64_t file_bytes = 0;
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%016" PRIx64 "\n", inputs_hash(tm, &file_bytes));

    // A file changed by hand (a test that cut it, say) no longer has its size.
    std::string old_stamp;
    struct stat st;
    if (read_text(stamp_path, &old_stamp) && old_stamp == stamp && stat(path.c_str(), &st) == 0 &&
        (uint64_t) st.st_size == file_bytes) {
        return path;
    }
    // Written under a private name and renamed, so that tests running in
    // parallel never see a half-written file.
    std::string tmp = path + ".tmp" + std::to_string((long) getpid());
    if (!tm_write(tm, tmp.c_str()) || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return "";
    }
    // The stamp is written after the model file is in place, so a failure here costs at most a
    // rebuild on the next run and the path is still returned.
    std::string stamp_tmp = stamp_path + ".tmp" + std::to_string((long) getpid());
    FILE * fp = fopen(stamp_tmp.c_str(), "wb");
    if (fp) {
        fputs(stamp, fp);
        fclose(fp);
        rename(stamp_tmp.c_str(), stamp_path.c_str());
    }
    return path;
}
