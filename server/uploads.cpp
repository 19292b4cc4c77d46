/*
 * Turns request bodies into checked float buffers, reporting a refusal through a RouteError that
 * keeps the first failure. Latents are measured, copied and scanned for non-finite values. Audio
 * is first measured from its headers alone, so an overlong recording is refused before any
 * decoding memory is spent, then decoded, measured again and interleaved. The probe follows the
 * decoder's own walk through the data, so a change to the accepted formats has to be made in both.
 */
#include "uploads.h"

#include "audio/audio.h"
#include "audio/decode.h"

#include "minimp3.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "latents arrive as little-endian float32");

bool route_fail(RouteError * err, int status, const std::string & message) {
    // Status 0 means no error yet, so a later failure cannot overwrite the first. The constant
    // false result lets callers write return route_fail(...).
    if (err && err->status == 0) {
        err->status = status;
        err->message = message;
    }
    return false;
}

bool upload_latents(const std::string & bytes, const char * part, std::vector<float> * out, RouteError * err) {
    const uint64_t frame_bytes = 64 * sizeof(float);
    if (bytes.empty() || bytes.size() % frame_bytes != 0) {
        return route_fail(err, 400, std::string(part) + " size not a multiple of 64*4 bytes");
    }
    const uint64_t frames = bytes.size() / frame_bytes;
    // Checked before the resize, which bounds the allocation: 15000 frames x 256 bytes is
    // 3,840,000 bytes.
    if (frames > UPLOAD_MAX_LATENT_FRAMES) {
        return route_fail(err, 413, std::string(part) + " exceeds max frames");
    }
    out->resize(frames * 64);
    memcpy(out->data(), bytes.data(), bytes.size());
    for (float v : *out) {
        if (!std::isfinite(v)) {
            out->clear();
            return route_fail(err, 400, std::string(part) + " holds non-finite values");
        }
    }
    return true;
}

static uint32_t get_u16(const uint8_t * p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8; }
static uint32_t get_u32(const uint8_t * p) { return get_u16(p) | get_u16(p + 2) << 16; }

// The frames and rate the WAV reader finds: the same chunk walk, formats
// and short-data rule, without touching the samples.
static bool wav_probe(const uint8_t * data, uint64_t size, uint64_t * frames, uint32_t * rate) {
    if (size <= 11 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) return false;
    uint32_t tag = 0, channels = 0, sample_rate = 0, bits = 0;
    uint64_t offset = 12;
    while (offset + 8 <= size) {
        const uint8_t * chunk = data + offset;
        uint64_t chunk_bytes = get_u32(chunk + 4);
        // A chunk that claims more than is left is cut to the rest. The loop condition guarantees
        // offset + 8 <= size, so the subtraction cannot wrap.
        if (chunk_bytes > size - offset - 8) chunk_bytes = size - offset - 8;
        const uint8_t * body = chunk + 8;
        if (memcmp(chunk, "fmt ", 4) == 0 && chunk_bytes >= 16) {
            tag = get_u16(body);
            channels = get_u16(body + 2);
            sample_rate = get_u32(body + 4);
            bits = get_u16(body + 14);
            // The extensible format keeps the real tag in the first two bytes of its subformat
            // field, at byte 24 of the chunk body.
            if (tag == 0xFFFE && chunk_bytes >= 40) {
                const uint32_t sub = get_u16(body + 24);
                if (sub == 1 || sub == 3) tag = sub;
            }
        } else if (memcmp(chunk, "data", 4) == 0 && channels > 0) {
            // A nonzero channel count shows that a format chunk came first and keeps the division
            // below from dividing by zero.
            uint32_t sample_bytes = 0;
            if (tag == 1 && bits == 16) sample_bytes = 2;
            if (tag == 1 && bits == 24) sample_bytes = 3;
            if (tag == 3 && bits == 32) sample_bytes = 4;
            if (sample_bytes == 0) return false;
            *frames = chunk_bytes / ((uint64_t) channels * sample_bytes);
            *rate = sample_rate;
            return true;
        }
        // RIFF chunks are padded to even length: a 5-byte body advances the offset by 8 + 5 + 1 =
        // 14.
        offset += 8 + chunk_bytes + (chunk_bytes & 1);
    }
    return false;
}

// Frames of every MPEG audio frame the decoder would walk, from the frame
// headers alone (minimp3 parses only the header when given no output).
static bool mp3_probe(const uint8_t * data, uint64_t size, uint64_t limit_frames, uint64_t * frames, uint32_t * rate) {
    // the decoder leaves out a trailing ID3v1 tag the same way
    if (size >= 128 + 4 && memcmp(data + size - 128, "TAG", 3) == 0) size -= 128;
    mp3dec_t dec;
    mp3dec_init(&dec);
    uint64_t offset = 0, total = 0;
    int hz = 0;
    while (offset < size && total <= limit_frames) {
        const uint64_t left = size - offset;
        mp3dec_frame_info_t info;
        const int samples = mp3dec_decode_frame(&dec, data + offset, left > INT_MAX ? INT_MAX : (int) left, nullptr, &info);
        // Without consumed bytes the offset would stand still and the loop would never end.
        if (info.frame_bytes <= 0) break;
        // Skipped bytes yield no samples but still advance the offset. The first frame with
        // samples sets the rate for the whole stream.
        if (samples > 0) {
            if (hz == 0) hz = info.hz;
            total += (uint64_t) samples;
        }
        offset += (uint64_t) info.frame_bytes;
    }
    if (total == 0 || hz <= 0) return false;
    *frames = total;
    *rate = (uint32_t) hz;
    return true;
}

int64_t upload_probe_samples(const uint8_t * data, uint64_t size, int64_t limit) {
    if (!data || size == 0) return -1;
    uint64_t frames = 0;
    uint32_t rate = 0;
    const bool is_wav = size > 3 && memcmp(data, "RIFF", 4) == 0;
    // the scan may stop once the input alone, at the highest rate, is past the limit
    const uint64_t limit_in = (uint64_t) limit * (UPLOAD_MAX_RATE / 48000 + 1);
    if (!(is_wav ? wav_probe(data, size, &frames, &rate) : mp3_probe(data, size, limit_in, &frames, &rate))) return -1;
    if (rate < UPLOAD_MIN_RATE || rate > UPLOAD_MAX_RATE) return -1;
    if (rate == 48000) return (int64_t) frames;
    // the resampler's own length rule, in double precision
    const double out = (double) frames * ((double) 48000 / (double) rate);
    // 24000 frames at 24000 Hz give 48000. Huge values are clamped first, because casting a double
    // beyond the int64_t range is undefined.
    return out >= 9.0e18 ? INT64_MAX : (int64_t) out;
}

bool upload_audio(const std::string & bytes, const char * part, float ** interleaved, int * samples, RouteError * err) {
    *interleaved = nullptr;
    *samples = 0;
    const uint8_t * data = (const uint8_t *) bytes.data();
    const std::string too_long = std::string(part) + " exceeds max duration (10 min)";
    const int64_t predicted = upload_probe_samples(data, bytes.size(), UPLOAD_MAX_SAMPLES);
    if (predicted < 0) return route_fail(err, 400, "Failed to decode audio");
    // The limit itself is refused: 28799999 samples pass, 28800000 do not.
    if (predicted >= UPLOAD_MAX_SAMPLES) return route_fail(err, 413, too_long);
    int n = 0;
    float * planar = audio_decode_48k(data, bytes.size(), &n);
    if (!planar || n < 1) {
        free(planar);
        return route_fail(err, 400, "Failed to decode audio");
    }
    // The prediction came from headers, so the decoded count is held to the same limit.
    if (n >= UPLOAD_MAX_SAMPLES) {
        free(planar);
        return route_fail(err, 413, too_long);
    }
    float * mixed = audio_interleave(planar, n);
    free(planar);
    if (!mixed) return route_fail(err, 500, "Out of memory for decoded audio");
    *interleaved = mixed;
    *samples = n;
    return true;
}
