/*
 * Turns planar float audio into MP3 bytes, either as a stream through an encoder object or in one
 * call that spreads the work over threads. Feeding gathers blocks of 1152 samples per channel, and
 * a full block passes through analysis, stereo decision, masking model, bit budget and quantiser
 * into the bitstream. The one-call path resamples if needed, cuts the input at frame boundaries,
 * gives each chunk its own encoder and joins the outputs in order. Filterbank, masking and
 * reservoir state carries over between frames, so an encoder must get its samples in time order,
 * from one thread at a time.
 */
#include "audio/mp3enc.h"

#include "audio/mp3enc-tables.h"
#include "audio/resample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace {

struct LowpassEntry {
    int kbps;
    int hz;
};

const LowpassEntry lowpass_table[] = {
    { 8, 2000 },    { 16, 3700 },   { 24, 3900 },   { 32, 5500 },   { 40, 7000 },   { 48, 7500 },
    { 56, 10000 },  { 64, 11000 },  { 80, 13500 },  { 96, 15100 },  { 112, 15600 }, { 128, 17000 },
    { 160, 17500 }, { 192, 18600 }, { 224, 19400 }, { 256, 19700 }, { 320, 20500 },
};

// The result indexes mp3_sfb_widths, so the order must match its rows. -1 makes mp3_encode_threads
// resample and mp3_encoder_new refuse.
int rate_index_of(int rate) {
    switch (rate) {
        case 44100: return 0;
        case 48000: return 1;
        case 32000: return 2;
        default: return -1;
    }
}

// One plan is shared by the chunk threads, which only read it; each writes just its own element of
// outputs, so no lock is needed. The samples are borrowed and must stay valid until the threads
// are joined.
struct ChunkPlan {
    const float * samples;  // planar stereo, n per channel
    int n;
    int rate;
    int kbps;
    CancelFn cancel;
    void * user;
    std::vector<int> start;  // T + 1 sample positions
    std::vector<std::vector<uint8_t>> * outputs;
};

}  // namespace

int mp3_lowpass_line(int kbps, int rate) {
    const LowpassEntry * best = &lowpass_table[0];
    for (const LowpassEntry & e : lowpass_table)
        if (std::abs(e.kbps - kbps) < std::abs(best->kbps - kbps)) best = &e;
    int line = (int) ((float) best->hz / ((float) rate / 1152.0f));
    return std::min(line, 576);
}

bool mp3_bitrate_encodable(int kbps, int rate) {
    if (kbps <= 0 || rate <= 0) return false;
    // A padded frame may fill the frame buffers exactly.
    const int64_t bytes = 144000LL * kbps / rate;
    return bytes >= 4 + mp3_side_info_bytes(2) && bytes < MP3_FRAME_BUFFER_BYTES;
}

Mp3Encoder * mp3_encoder_new(int rate, int channels, int kbps) {
    const int rate_index = rate_index_of(rate);
    if (rate_index < 0 || channels < 1 || channels > 2) return nullptr;
    if (!mp3_bitrate_encodable(kbps, rate)) return nullptr;
    // The parentheses value-initialise the struct, so fill starts at 0 and frame_buffer at null.
    Mp3Encoder * enc = new (std::nothrow) Mp3Encoder();
    if (!enc) return nullptr;
    enc->rate = rate;
    enc->channels = channels;
    enc->kbps = kbps;
    enc->rate_index = rate_index;
    enc->frame_samples = 1152;
    mp3_psy_init(&enc->psy, rate, mp3_sfb_widths[rate_index]);
    enc->lowpass_line = mp3_lowpass_line(kbps, rate);
    enc->frame_buffer = (float *) calloc((size_t) channels * 1152, sizeof(float));
    if (!enc->frame_buffer) {
        delete enc;
        return nullptr;
    }
    enc->output.reserve(2048);
    return enc;
}

void mp3_encoder_free(Mp3Encoder * enc) {
    if (!enc) return;
    free(enc->frame_buffer);
    delete enc;
}

void mp3_encode_frame(Mp3Encoder * enc) {
    const int channels = enc->channels;
    const uint8_t * widths = mp3_sfb_widths[enc->rate_index];
    Mp3Reservoir * res = &enc->reservoir;

    Mp3FrameHeader header;
    header.kbps = enc->kbps;
    header.rate_index = enc->rate_index;
    header.channels = channels;
    header.frame_bytes = mp3_frame_bytes(enc->kbps, enc->rate, &res->padding_acc, &header.padding);
    Mp3SideInfo * side = &enc->side;
    // The whole struct is cleared because a mono frame fills in only channel 0 of each granule.
    memset(side, 0, sizeof(*side));
    side->main_data_begin = mp3_main_data_begin(res);
    // Bits left for both granules: the frame plus the bytes borrowed from earlier frames, less
    // side information and the 32-bit header. A 417-byte frame with 32 side bytes and nothing
    // borrowed leaves 3048.
    const int main_bits = (header.frame_bytes - mp3_side_info_bytes(channels) + side->main_data_begin) * 8 - 32;

    // The granule loop is outermost, but each channel still sees its two granules in time order,
    // as its analysis state requires.
    for (int g = 0; g < 2; g++)
        for (int ch = 0; ch < channels; ch++)
            mp3_granule_analyze(&enc->analysis[ch], enc->frame_buffer + ch * 1152 + 576 * g, enc->lines[g][ch]);

    header.mid_side = channels == 2 && mp3_stereo_decide(enc->lines, enc->lowpass_line);

    float xmin[2][2][21];
    float pe[2] = { 0.0f, 0.0f };
    for (int g = 0; g < 2; g++) {
        for (int ch = 0; ch < channels; ch++) {
            float * lines = enc->lines[g][ch];
            // Cleared before the masking model runs, so that neither the thresholds nor the
            // quantiser spend anything on lines above the lowpass.
            for (int j = enc->lowpass_line; j < 576; j++) lines[j] = 0.0f;
            mp3_psy_model(&enc->psy, lines, widths, ch);
            // The model state holds a single xmin, which the next call replaces, while the
            // quantiser needs all of them later.
            memcpy(xmin[g][ch], enc->psy.xmin, sizeof(xmin[g][ch]));
            pe[g] += enc->psy.pe;
        }
    }

    int32_t share[2];
    mp3_granule_shares(main_bits, pe[0], pe[1], share);
    int used = 0, carry = 0;
    for (int g = 0; g < 2; g++) {
        // What granule 0 leaves unused passes to granule 1, within the frame's remaining bits and
        // 4095 per channel, the most the 12-bit part2_3_length can hold. With stereo shares of
        // 1500 each and 3000 main bits, granule 0 gets 750 per channel; if it uses 1300, the carry
        // is 200 and granule 1 gets 1700 / 2 = 850.
        int budget = std::min({ share[g] + carry, main_bits - used, channels * 4095 }) / channels;
        budget = std::max(budget, 0);
        int granule_bits = 0;
        for (int ch = 0; ch < channels; ch++)
            granule_bits += mp3_outer_loop(enc->lines[g][ch], enc->values[g][ch], &side->gr[g][ch], xmin[g][ch], budget, widths);
        used += granule_bits;
        carry = std::max(0, share[g] + carry - granule_bits);
    }

    mp3_assemble_frame(res, &header, side, enc->values, widths, &enc->output);
}

const uint8_t * mp3_encoder_feed(Mp3Encoder * enc, const float * samples, int count, int * out_bytes) {
    // Cleared once per call, not per frame, because one call may complete several frames that
    // collect here. With fill at 1000, a count of 2000 is taken as 152, 1152 and 696: two frames
    // are encoded and 696 samples wait.
    enc->output.clear();
    int done = 0;
    while (done < count) {
        int take = std::min(count - done, 1152 - enc->fill);
        for (int ch = 0; ch < enc->channels; ch++) {
            // The channels lie count samples apart, so the caller's block must be exactly count
            // long per channel.
            const float * src = samples + (size_t) ch * count + done;
            float * dst = enc->frame_buffer + ch * 1152 + enc->fill;
            // NaN or infinity would poison the filterbank history for good.
            for (int i = 0; i < take; i++) dst[i] = std::isfinite(src[i]) ? src[i] : 0.0f;
        }
        enc->fill += take;
        done += take;
        if (enc->fill == 1152) {
            mp3_encode_frame(enc);
            enc->fill = 0;
        }
    }
    *out_bytes = (int) enc->output.size();
    return enc->output.data();
}

const uint8_t * mp3_encoder_flush(Mp3Encoder * enc, int * out_bytes) {
    enc->output.clear();
    if (enc->fill > 0) {
        for (int ch = 0; ch < enc->channels; ch++)
            memset(enc->frame_buffer + ch * 1152 + enc->fill, 0, (size_t) (1152 - enc->fill) * sizeof(float));
        mp3_encode_frame(enc);
        enc->fill = 0;
    }
    // Needed even when no samples are waiting, since the reservoir can still hold bytes of
    // finished frames.
    mp3_release_pending(&enc->reservoir, &enc->output);
    *out_bytes = (int) enc->output.size();
    return enc->output.data();
}

// Feeds count samples of both channels starting at from, in one block.
static bool feed_range(Mp3Encoder * enc, const ChunkPlan * plan, int from, int count, std::vector<uint8_t> * out) {
    // The plan's channels lie n apart, but mp3_encoder_feed expects them count apart, so the range
    // is copied into a compact block. A null out discards the bytes, as the warm-up wants.
    float * block = (float *) malloc((size_t) count * 2 * sizeof(float));
    if (!block) return false;
    memcpy(block, plan->samples + from, (size_t) count * sizeof(float));
    memcpy(block + count, plan->samples + plan->n + from, (size_t) count * sizeof(float));
    int bytes = 0;
    const uint8_t * data = mp3_encoder_feed(enc, block, count, &bytes);
    if (out) out->insert(out->end(), data, data + bytes);
    free(block);
    return true;
}

static void mp3_encode_chunk(int index, const ChunkPlan * plan) {
    const int start = plan->start[index], end = plan->start[index + 1];
    std::vector<uint8_t> & out = (*plan->outputs)[index];
    if (end <= start) return;
    Mp3Encoder * enc = mp3_encoder_new(plan->rate, 2, plan->kbps);
    if (!enc) return;

    // Up to three preceding frames are encoded first to fill the filterbank and masking history;
    // chunk 0 has none.
    const int warmup = std::min(start / 1152, 3);
    // Padding as if the encoder had run from the stream's start, so the frame
    // sizes match a single encoder's.
    {
        const int64_t rem = (144000LL * plan->kbps) % plan->rate;
        const int64_t frames = start / 1152 - warmup;
        // This is minus frames * rem, modulo the rate. At 128 kbps and 44100 Hz rem is 42300;
        // after 10 frames 423000 % 44100 = 26100, so the accumulator starts at 18000. Warm-up
        // frames are left out of the count because encoding them advances it. The product needs 64
        // bits on long inputs.
        enc->reservoir.padding_acc = (int32_t) ((plan->rate - (frames * rem) % plan->rate) % plan->rate);
    }
    if (warmup > 0) {
        if (!feed_range(enc, plan, start - 1152 * warmup, 1152 * warmup, nullptr)) {
            fprintf(stderr, "[MP3] OOM allocating warmup buffer, skipping tid=%d\n", index);
            mp3_encoder_free(enc);
            return;
        }
        int bytes = 0;
        // Drains the reservoir into the encoder's output, which the next feed clears, so no
        // warm-up bytes reach out. The filterbank and masking history stays.
        mp3_encoder_flush(enc, &bytes);
    }

    // One second per step bounds the block size and sets how often cancel is polled.
    for (int pos = start; pos < end; pos += plan->rate) {
        if (plan->cancel && plan->cancel(plan->user)) break;
        const int count = std::min(plan->rate, end - pos);
        if (!feed_range(enc, plan, pos, count, &out)) {
            fprintf(stderr, "[MP3] OOM allocating chunk buffer tid=%d, aborting this chunk\n", index);
            break;
        }
    }
    // True only for the last chunk. Earlier chunks end on a frame boundary, so their flush adds no
    // padding in mid-stream.
    if (end == plan->n) {
        // Zeros that push the last input samples through the filterbank
        // delay, so a decoder can output all of them.
        float tail[2 * MP3_CODEC_DELAY] = {};
        int bytes = 0;
        const uint8_t * data = mp3_encoder_feed(enc, tail, MP3_CODEC_DELAY, &bytes);
        out.insert(out.end(), data, data + bytes);
    }
    int bytes = 0;
    const uint8_t * data = mp3_encoder_flush(enc, &bytes);
    out.insert(out.end(), data, data + bytes);
    mp3_encoder_free(enc);
}

std::vector<uint8_t> mp3_encode(const float * samples, int n, int rate, int kbps, CancelFn cancel, void * user) {
    // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
    int hw = (int) std::thread::hardware_concurrency();
    return mp3_encode_threads(samples, n, rate, kbps, cancel, user, hw > 0 ? hw : 1);
}

std::vector<uint8_t> mp3_encode_threads(const float * samples, int n, int rate, int kbps, CancelFn cancel, void * user,
                                        int max_threads) {
    std::vector<uint8_t> result;
    if (n < 0 || (n > 0 && !samples)) return result;
    // Owned here and null when no resampling took place; the workers read it through samples, so
    // it is freed only after they are joined.
    float * resampled = nullptr;
    if (rate_index_of(rate) < 0) {
        int n_out = 0;
        resampled = audio_resample(samples, n, rate, 44100, 2, &n_out);
        if (!resampled) {
            fprintf(stderr, "[Audio-Resample] Resample failed\n");
            return result;
        }
        fprintf(stderr, "[Audio-Resample] %d Hz -> 44100 Hz (%d -> %d samples)\n", rate, n, n_out);
        samples = resampled;
        n = n_out;
        rate = 44100;
    }
    if (!mp3_bitrate_encodable(kbps, rate)) {
        int lo = 1, hi = 1000;
        while (lo < 1000 && !mp3_bitrate_encodable(lo, rate)) lo++;
        while (hi > 1 && !mp3_bitrate_encodable(hi, rate)) hi--;
        fprintf(stderr, "[MP3] Bitrate %d kbps cannot be encoded at %d Hz (range %d to %d kbps)\n", kbps, rate, lo, hi);
        free(resampled);
        return result;
    }
    fprintf(stderr, "[MP3] Encoding %.1fs @ %d kbps, %d Hz stereo\n", (float) n / (float) rate, kbps, rate);

    const int frames = (int) (((int64_t) n + 1151) / 1152);
    const int min_frames = std::max(1, (2 * rate + 1151) / 1152);
    // Chunks hold at least about two seconds, which keeps the warm-up cost small. Ten seconds at
    // 44100 Hz are 383 frames, the minimum is 77, so at most 4 threads run.
    int threads = std::clamp(frames / min_frames, 1, std::max(max_threads, 1));

    std::vector<std::vector<uint8_t>> outputs((size_t) threads);
    ChunkPlan plan{ samples, n, rate, kbps, cancel, user, {}, &outputs };
    plan.start.resize((size_t) threads + 1);
    // The first r chunks get one frame more: 383 frames over 4 threads make 96, 96, 96 and 95.
    const int q = frames / threads, r = frames % threads;
    int s = 0;
    for (int i = 0; i < threads; i++) {
        plan.start[i] = (int) std::min<int64_t>((int64_t) s * 1152, n);
        s += q + (i < r ? 1 : 0);
    }
    plan.start[threads] = n;

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    workers.reserve((size_t) threads - 1);
    for (int i = 1; i < threads; i++) {
        try {
            workers.emplace_back(mp3_encode_chunk, i, &plan);
        } catch (const std::system_error &) {
            // no thread to be had: this chunk runs here, into its own output
            mp3_encode_chunk(i, &plan);
        }
    }
    mp3_encode_chunk(0, &plan);
    for (std::thread & t : workers) t.join();
    const auto t1 = std::chrono::steady_clock::now();
    free(resampled);

    // Asked again after the join, because a chunk that stopped early leaves only a partial output.
    if (cancel && cancel(user)) {
        fprintf(stderr, "[MP3] Cancelled\n");
        return result;
    }
    size_t total = 0;
    for (const std::vector<uint8_t> & o : outputs) total += o.size();
    result.reserve(total);
    for (const std::vector<uint8_t> & o : outputs) result.insert(result.end(), o.begin(), o.end());

    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // The 4.0 compares against 16-bit stereo PCM, four bytes per sample position.
    const double ratio = result.empty() ? 0.0 : 4.0 * n / (double) result.size();
    const double realtime = ms > 0.0 ? ((double) n / rate * 1000.0) / ms : 0.0;
    fprintf(stderr, "[MP3] %zu bytes (%.1f:1), %.0f ms (%.2fx realtime), %d threads\n", result.size(), ratio, ms, realtime, threads);
    return result;
}
