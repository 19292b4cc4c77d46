// libFuzzer target for the safetensors header scanner: the input is a whole
// file image (header length, header, data). Every entry that passes the
// checks is read in full, so a check that lets a range leave the file shows
// up under AddressSanitizer.

#include "safetensors.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // The bare scanner on the whole input as header text.
    {
        SafetensorsFile st;
        st_parse_header(&st, (const char *) data, size);
        st_skip_json_value((const char *) data, 0, size);
    }
    if (size < 8) {
        return 0;
    }
    uint64_t header_bytes = 0;
    for (int i = 7; i >= 0; i--) {
        header_bytes = header_bytes << 8 | data[i];
    }
    if (header_bytes > size - 8) {
        return 0;
    }
    SafetensorsFile st;
    st.base = data;
    st.size = size;
    st.data_start = 8 + header_bytes;
    if (!st_parse_header(&st, (const char *) data + 8, (size_t) header_bytes)) {
        return 0;
    }
    unsigned sum = 0;
    for (const SafetensorsTensor & t : st.tensors) {
        if (st_tensor_error(&st, t)) {
            continue;
        }
        const uint8_t * p = st_tensor_data(&st, t);
        for (uint64_t i = 0; i < t.end - t.begin; i++) {
            sum += p[i];
        }
        if (st_dtype_size(t.dtype) != 0 && (uint64_t) st_tensor_nelements(t) * st_dtype_size(t.dtype) != t.end - t.begin) {
            __builtin_trap();
        }
    }
    volatile unsigned sink = sum;
    (void) sink;
    return 0;
}
