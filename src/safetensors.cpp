/*
 * Maps a safetensors file into memory and lists its tensors from the JSON header. st_open reads
 * the length prefix, passes the header to st_parse_header and then checks the entries with
 * st_tensor_error, closing the file again if any step fails. The scanners take the text, a
 * position and a length, and those that succeed leave the position just past what they read.
 * Tensor offsets count from data_start, and pointers into the mapping are valid only until
 * st_close.
 */
#include "safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The header scanner reads exactly the JSON that safetensors headers use.
// Every step is bounded by the header length: the header is outside input
// and is not NUL-terminated inside the mapping.

static bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static size_t skip_ws(const char * s, size_t p, size_t n) {
    while (p < n && is_ws(s[p])) {
        p++;
    }
    return p;
}

// s[p] is taken as the opening quote; on success p is after the closing one.
static bool scan_string(const char * s, size_t & p, size_t n, std::string * out) {
    size_t q = p + 1;
    while (q < n && s[q] != '"') {
        // Stepping over the character after a backslash keeps an escaped quote from ending the
        // string. A backslash as the last byte takes q past n, which the test below treats as
        // unterminated.
        q += s[q] == '\\' ? 2 : 1;
    }
    if (q >= n) {
        return false;
    }
    if (out) {
        // Escapes are copied as written, not decoded, so a name containing \" keeps its backslash.
        out->assign(s + p + 1, q - p - 1);
    }
    p = q + 1;
    return true;
}

static bool scan_uint(const char * s, size_t & p, size_t n, uint64_t & v) {
    size_t start = p;
    v = 0;
    while (p < n && s[p] >= '0' && s[p] <= '9') {
        uint64_t d = (uint64_t) (s[p] - '0');
        // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
        p++;
    }
    return p > start;
}

// Skips whitespace and one character (the colon) and whitespace again.
static size_t skip_colon(const char * s, size_t p, size_t n) {
    p = skip_ws(s, p, n);
    if (p < n) {
        p++;
    }
    return skip_ws(s, p, n);
}

// "[d0, d1, ...]": the first four are kept; ndims counts up to 5 so that a
// shape of more dimensions can be told apart and refused.
static bool scan_shape(const char * s, size_t & p, size_t n, SafetensorsTensor & t) {
    if (p >= n || s[p] != '[') {
        return false;
    }
    p = skip_ws(s, p + 1, n);
    memset(t.shape, 0, sizeof(t.shape));
    t.ndims = 0;
    // "[]" is a scalar: no dimensions, which counts as one element.
    if (p < n && s[p] == ']') {
        p++;
        return true;
    }
    for (;;) {
        p = skip_ws(s, p, n);
        // The sign is accepted here so that st_tensor_error can name a negative dimension as the
        // reason, rather than a general parse failure.
        bool negative = p < n && s[p] == '-';
        if (negative) {
            p++;
        }
        uint64_t v;
        // The INT64_MAX limit keeps both the cast and the negation below in range. A number is
        // required after each comma, so "[2,]" fails.
        if (!scan_uint(s, p, n, v) || v > (uint64_t) INT64_MAX) {
            return false;
        }
        if (t.ndims < 4) {
            t.shape[t.ndims] = negative ? -(int64_t) v : (int64_t) v;
        }
        if (t.ndims <= 4) {
            t.ndims++;
        }
        p = skip_ws(s, p, n);
        if (p >= n) {
            return false;
        }
        if (s[p] == ']') {
            p++;
            return true;
        }
        if (s[p] != ',') {
            return false;
        }
        p++;
    }
}

// Only the syntax is checked here; the order of the two offsets and their fit in the file are left
// to st_tensor_error. A minus sign fails, as scan_uint takes digits only.
static bool scan_offsets(const char * s, size_t & p, size_t n, SafetensorsTensor & t) {
    if (p >= n || s[p] != '[') {
        return false;
    }
    p = skip_ws(s, p + 1, n);
    if (!scan_uint(s, p, n, t.begin)) {
        return false;
    }
    p = skip_ws(s, p, n);
    if (p >= n || s[p] != ',') {
        return false;
    }
    p = skip_ws(s, p + 1, n);
    if (!scan_uint(s, p, n, t.end)) {
        return false;
    }
    p = skip_ws(s, p, n);
    if (p >= n || s[p] != ']') {
        return false;
    }
    p++;
    return true;
}

// Returns the position just past the value, or n when the value is cut off, so that the caller's
// next bounds test ends the scan.
size_t st_skip_json_value(const char * s, size_t p, size_t n) {
    p = skip_ws(s, p, n);
    if (p >= n) {
        return n;
    }
    char open = s[p];
    if (open == '"') {
        return scan_string(s, p, n, nullptr) ? p : n;
    }
    if (open == '{' || open == '[') {
        // Counting only the opening kind is enough to find the matching end: in {"a":[1,{}]} the
        // depth goes 1, 2, 1, 0 and the square brackets are passed over. Strings are skipped
        // whole, so a brace inside one does not count.
        char close = open == '{' ? '}' : ']';
        size_t depth = 0;
        while (p < n) {
            char c = s[p];
            if (c == '"') {
                if (!scan_string(s, p, n, nullptr)) {
                    return n;
                }
                continue;
            }
            if (c == open) {
                depth++;
            } else if (c == close && --depth == 0) {
                return p + 1;
            }
            p++;
        }
        return n;
    }
    // A number or literal runs up to the next delimiter, which is left for the caller to handle.
    while (p < n && s[p] != ',' && s[p] != ']' && s[p] != '}') {
        p++;
    }
    return p;
}

// Appends to st->tensors as it goes, so entries read before a failure remain there; st_open clears
// them through st_close.
bool st_parse_header(SafetensorsFile * st, const char * s, size_t n) {
    size_t p = skip_ws(s, 0, n);
    if (p >= n || s[p] != '{') {
        return false;
    }
    p++;
    for (;;) {
        p = skip_ws(s, p, n);
        if (p >= n || s[p] == '}') {
            return true;  // a missing closing brace is accepted
        }
        if (s[p] == ',') {
            p++;
            continue;
        }
        // A field absent from the header keeps its zero value. An F32 entry with neither shape nor
        // offsets then counts as one element of 4 bytes against a range of 0, and st_tensor_error
        // refuses it.
        SafetensorsTensor t = {};
        if (!scan_string(s, p, n, &t.name)) {
            return false;
        }
        p = skip_colon(s, p, n);
        // This key holds free-form information, not a tensor, so its value is skipped and never
        // listed.
        if (t.name == "__metadata__") {
            p = st_skip_json_value(s, p, n);
            continue;
        }
        if (p >= n || s[p] != '{') {
            return false;
        }
        p++;
        for (;;) {
            p = skip_ws(s, p, n);
            if (p >= n) {
                return false;  // entry cut off
            }
            if (s[p] == '}') {
                p++;
                break;
            }
            if (s[p] == ',') {
                p++;
                continue;
            }
            std::string field;
            if (!scan_string(s, p, n, &field)) {
                return false;
            }
            p = skip_colon(s, p, n);
            bool ok = true;
            if (field == "dtype") {
                ok = p < n && scan_string(s, p, n, &t.dtype);
            } else if (field == "shape") {
                ok = scan_shape(s, p, n, t);
            } else if (field == "data_offsets") {
                ok = scan_offsets(s, p, n, t);
            } else {
                p = st_skip_json_value(s, p, n);
            }
            if (!ok) {
                return false;
            }
        }
        st->tensors.push_back(std::move(t));
    }
}

struct DtypeSize {
    const char * name;
    size_t bytes;
};

static const DtypeSize k_dtype_sizes[] = {
    {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2},
    {"I64", 8}, {"I32", 4}, {"I16", 2}, {"I8", 1},
    {"U64", 8}, {"U32", 4}, {"U16", 2}, {"U8", 1},
    {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1},
};

size_t st_dtype_size(const std::string & dtype) {
    for (const DtypeSize & d : k_dtype_sizes) {
        if (dtype == d.name) {
            return d.bytes;
        }
    }
    // Zero means an unknown dtype; st_tensor_error then skips the byte-size comparison but still
    // checks the range.
    return 0;
}

// Returns null for a good entry, otherwise a string literal that the caller must not free. The
// dimension count is tested first because the loop indexes shape, where scan_shape stores at most
// four values.
const char * st_tensor_error(const SafetensorsFile * st, const SafetensorsTensor & t) {
    if (t.ndims < 0 || t.ndims > 4) {
        return "more than 4 dimensions";
    }
    uint64_t count = 1;
    for (int i = 0; i < t.ndims; i++) {
        if (t.shape[i] < 0) {
            return "negative dimension";
        }
        // Holding the running product to INT64_MAX lets st_tensor_nelements repeat the
        // multiplication in signed arithmetic without overflow.
        if (__builtin_mul_overflow(count, (uint64_t) t.shape[i], &count) || count > (uint64_t) INT64_MAX) {
            return "shape too large";
        }
    }
    if (t.begin > t.end) {
        return "data_offsets out of order";
    }
    // data_start is compared with size first so that the subtraction cannot wrap. Offsets are
    // relative to data_start, hence the comparison with what remains after it.
    if (st->data_start > st->size || t.end > st->size - st->data_start) {
        return "data past the end of the file";
    }
    size_t elem = st_dtype_size(t.dtype);
    if (elem != 0) {
        uint64_t bytes;
        if (__builtin_mul_overflow(count, (uint64_t) elem, &bytes)) {
            return "shape too large";
        }
        // For example, F32 with shape [2, 3] needs a range of exactly 24 bytes.
        if (bytes != t.end - t.begin) {
            return "byte size does not match dtype and shape";
        }
    }
    return nullptr;
}

// Meant for tensors that passed st_tensor_error, which bounds the product; a scalar gives 1.
int64_t st_tensor_nelements(const SafetensorsTensor & t) {
    int64_t count = 1;
    for (int i = 0; i < t.ndims; i++) {
        count *= t.shape[i];
    }
    return count;
}

bool st_open(SafetensorsFile * st, const char * path) {
    // Releases whatever st held before, so st must be initialised even on its first use: st_close
    // reads base.
    st_close(st);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat sb = {};
    // Opening a directory read-only succeeds, so the file type is checked too. Setting fd to -1
    // sends these cases to the same message as a failed open.
    if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fprintf(stderr, "[Safetensors] Cannot open %s\n", path);
        return false;
    }
    // An empty file cannot be mapped, so the size is checked first.
    if (sb.st_size < 8) {
        close(fd);
        fprintf(stderr, "[Safetensors] File too small %s\n", path);
        return false;
    }
    // The mapping outlives the descriptor, so the file is closed at once.
    void * map = mmap(nullptr, (size_t) sb.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        fprintf(stderr, "[Safetensors] Cannot map %s\n", path);
        return false;
    }
    // Both are set before the checks below, because st_close needs them to undo the mapping when
    // one fails.
    st->base = (const uint8_t *) map;
    st->size = (uint64_t) sb.st_size;

    uint64_t header_bytes = 0;
    // Going from byte 7 down to 0 reads little-endian on any host: bytes 10 01 followed by six
    // zeros, in hex, give 0x110, or 272.
    for (int i = 7; i >= 0; i--) {
        header_bytes = header_bytes << 8 | st->base[i];
    }
    // The 8 is subtracted from the size, which is known to be at least 8; adding it to a huge
    // header_bytes could wrap.
    if (header_bytes > st->size - 8) {
        fprintf(stderr, "[Safetensors] Header overflows file %s\n", path);
        st_close(st);
        return false;
    }
    st->data_start = 8 + header_bytes;
    if (!st_parse_header(st, (const char *) st->base + 8, (size_t) header_bytes)) {
        fprintf(stderr, "[Safetensors] Failed to parse header %s\n", path);
        st_close(st);
        return false;
    }
    // One bad entry refuses the whole file, so after success the listed ranges lie within the
    // mapping.
    for (const SafetensorsTensor & t : st->tensors) {
        if (const char * why = st_tensor_error(st, t)) {
            fprintf(stderr, "[Safetensors] Bad tensor '%.200s' in %s: %s\n", t.name.c_str(), path, why);
            st_close(st);
            return false;
        }
    }
    fprintf(stderr, "[Safetensors] %s: %zu tensors\n", path, st->tensors.size());
    return true;
}

void st_close(SafetensorsFile * st) {
    // A null base means nothing is mapped, so closing twice, or after a failed open, does no harm.
    if (st->base) {
        munmap((void *) st->base, (size_t) st->size);
    }
    st->base = nullptr;
    st->size = 0;
    st->data_start = 0;
    st->tensors.clear();
}
