/*
 * Builds multipart bodies in a caller's string by plain appending, so the order of the calls is
 * the order of the parts. A body is finished by the closing line, which job_multipart_close adds
 * after the last track. The size helpers repeat the appenders' byte counts, so a change to a
 * header or separator must be made in both.
 */
#include "multipart.h"

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "latents are sent as little-endian float32");

const char * const JOB_MULTIPART_CONTENT_TYPE = "multipart/mixed; boundary=" JOB_MULTIPART_BOUNDARY;

static const char PART_OPEN[]    = "--" JOB_MULTIPART_BOUNDARY "\r\nContent-Type: ";
static const char LATENT_HEAD[]  = "--" JOB_MULTIPART_BOUNDARY "\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Disposition: form-data; name=\"latent\"\r\n\r\n";
static const char CLOSING_LINE[] = "--" JOB_MULTIPART_BOUNDARY "--\r\n";

static size_t part_bytes(const char * type, size_t bytes) {
    // The 4 is the blank-line separator after the type and the 2 is the line end after the data;
    // each "- 1" drops the literal's terminating NUL.
    return sizeof(PART_OPEN) - 1 + strlen(type) + 4 + bytes + 2;
}

static void append_part(std::string & body, const char * type, const void * data, size_t bytes) {
    body.append(PART_OPEN, sizeof(PART_OPEN) - 1);
    body.append(type);
    body.append("\r\n\r\n", 4);
    body.append((const char *) data, bytes);
    body.append("\r\n", 2);
}

static void append_latent_part(std::string & body, const float * latents, size_t values) {
    body.append(LATENT_HEAD, sizeof(LATENT_HEAD) - 1);
    if (values > 0) body.append((const char *) latents, values * sizeof(float));
    body.append("\r\n", 2);
}

size_t job_multipart_track_bytes(size_t audio_bytes, size_t latent_values, const char * part_type) {
    return part_bytes(part_type, audio_bytes) + sizeof(LATENT_HEAD) - 1 + latent_values * sizeof(float) + 2;
}

void job_multipart_add_track(std::string & body, const uint8_t * audio, size_t audio_bytes, const float * latents,
                             size_t latent_values, const char * part_type) {
    append_part(body, part_type, audio, audio_bytes);
    append_latent_part(body, latents, latent_values);
}

void job_multipart_close(std::string & body) { body.append(CLOSING_LINE, sizeof(CLOSING_LINE) - 1); }

std::string job_multipart_understand(const std::string & json, const float * latents, int frames) {
    // Widened before multiplying, so a large frame count cannot overflow int. With frames = 2 this
    // gives 128 values, or 512 bytes of latents; a negative count gives 0.
    const size_t values = frames > 0 && latents ? (size_t) frames * 64 : 0;
    std::string body;
    body.reserve(part_bytes("application/json", json.size()) +
                 (values > 0 ? sizeof(LATENT_HEAD) - 1 + values * sizeof(float) + 2 : 0) + sizeof(CLOSING_LINE) - 1);
    append_part(body, "application/json", json.data(), json.size());
    if (values > 0) append_latent_part(body, latents, values);
    job_multipart_close(body);
    return body;
}
