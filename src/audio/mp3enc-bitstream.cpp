/*
 * Packs quantised granules into MP3 frames and runs the bit reservoir. A finished frame is held
 * back as pending, because the main data of the next frame may start in its unused tail; it
 * reaches the output when the next frame is assembled or when mp3_release_pending is called, which
 * must also happen after the last frame. The caller takes the frame size from mp3_frame_bytes and
 * the borrowable bytes from mp3_main_data_begin, and puts both into the header and side
 * information before mp3_assemble_frame.
 */
#include "audio/mp3enc-bitstream.h"

#include "audio/mp3enc-tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void mp3_bits_init(Mp3BitWriter * w, uint8_t * buf, int capacity) {
    // The zero fill is required: mp3_put_bits only sets one bits and never clears any.
    memset(buf, 0, (size_t) capacity);
    w->buf = buf;
    w->capacity = capacity;
    w->byte_index = 0;
    w->bit_index = 0;
    w->overflow = false;
}

// Sends the low n bits, highest first. With bit_index 6, value 5 in 3 bits puts 1, 0 at the end of
// this byte and 1 at the top of the next. On overflow the bits already written stay, and the flag
// holds until the next mp3_bits_init.
void mp3_put_bits(Mp3BitWriter * w, uint32_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
        if (w->byte_index >= w->capacity) {
            w->overflow = true;
            return;
        }
        if ((value >> i) & 1) w->buf[w->byte_index] |= (uint8_t) (0x80 >> w->bit_index);
        if (++w->bit_index == 8) {
            w->bit_index = 0;
            w->byte_index++;
        }
    }
}

int64_t mp3_bits_written(const Mp3BitWriter * w) {
    // Dropped bits are not counted, so the length alone does not reveal an overflow.
    return (int64_t) w->byte_index * 8 + w->bit_index;
}

// Table 0 writes nothing, so it is only right for regions that are all zero. In tables with
// linbits, 15 is an escape and the excess follows its value: with dim 16 and linbits 1, the pair
// (-16, 0) sends code 240, excess 1 and sign 1.
void mp3_huff_write_pair(Mp3BitWriter * w, int table, int x, int y) {
    if (table == 0) return;
    const Mp3HuffTable & t = mp3_huff_tables[table];
    int ax = std::abs(x), ay = std::abs(y);
    int cx = std::min(ax, 15), cy = std::min(ay, 15);
    int idx = cx * t.dim + cy;
    mp3_put_bits(w, t.codes[idx], t.lens[idx]);
    if (t.linbits && ax >= 15) mp3_put_bits(w, (uint32_t) (ax - 15), t.linbits);
    if (x != 0) mp3_put_bits(w, x < 0 ? 1 : 0, 1);
    if (t.linbits && ay >= 15) mp3_put_bits(w, (uint32_t) (ay - 15), t.linbits);
    if (y != 0) mp3_put_bits(w, y < 0 ? 1 : 0, 1);
}

void mp3_write_count1(Mp3BitWriter * w, const int32_t * values, int start, int quadruples, int table) {
    for (int q = 0; q < quadruples; q++) {
        const int32_t * v = values + start + 4 * q;
        // The values must be -1, 0 or 1 to keep the index within 0..15; (1, 0, -1, 0) gives index
        // 10 and then the sign bits 0 and 1.
        int idx = 8 * std::abs(v[0]) + 4 * std::abs(v[1]) + 2 * std::abs(v[2]) + std::abs(v[3]);
        mp3_put_bits(w, mp3_count1_codes[table][idx], mp3_count1_lens[table][idx]);
        for (int k = 0; k < 4; k++)
            if (v[k] != 0) mp3_put_bits(w, v[k] < 0 ? 1 : 0, 1);
    }
}

int mp3_bitrate_index(int kbps) {
    for (int i = 0; i < 14; i++)
        if (mp3_bitrates_kbps[i] == kbps) return i + 1;
    return 0;
}

// The accumulator spreads the fractional byte over frames. At 128 kbps and 44100 Hz the quotient
// is 417 with remainder 42300: from 0 the accumulator drops below zero, becomes 1800, and the
// frame gets a padding byte, 418 in all. At 48000 Hz the division is exact and nothing is padded.
// Use one accumulator per stream, since it carries over between calls.
int mp3_frame_bytes(int kbps, int rate, int32_t * padding_acc, int * padding) {
    const int64_t p = 144000LL * kbps;
    int bytes = (int) (p / rate);
    *padding_acc -= (int32_t) (p % rate);
    *padding = 0;
    if (*padding_acc < 0) {
        *padding_acc += rate;
        *padding = 1;
    }
    return bytes + *padding;
}

int mp3_main_data_begin(const Mp3Reservoir * res) {
    if (res->pending_length == 0) return 0;
    // Capped at 511 because the side information stores this value in 9 bits.
    return std::min(std::max(res->pending_length - res->pending_used, 0), 511);
}

int mp3_side_info_bytes(int channels) {
    return channels == 2 ? 32 : 17;
}

// Writes whole bytes, 4 of header plus 32 or 17 of side information, so the caller can take
// byte_index as the length.
static void write_header_and_side(Mp3BitWriter * w, const Mp3FrameHeader * h, const Mp3SideInfo * side) {
    const int rate_code = h->rate_index;  // 44100 -> 0, 48000 -> 1, 32000 -> 2
    mp3_put_bits(w, 0xFFFB, 16);
    mp3_put_bits(w, (uint32_t) mp3_bitrate_index(h->kbps), 4);
    mp3_put_bits(w, (uint32_t) rate_code, 2);
    mp3_put_bits(w, (uint32_t) h->padding, 1);
    mp3_put_bits(w, 0, 1);
    // Two channels are announced as joint stereo; the next field then says whether the frame uses
    // mid/side (2) or plain left and right (0).
    mp3_put_bits(w, h->channels == 2 ? 1 : 3, 2);
    mp3_put_bits(w, h->mid_side ? 2 : 0, 2);
    mp3_put_bits(w, 1, 2);  // not protected, original
    mp3_put_bits(w, 0, 2);

    mp3_put_bits(w, (uint32_t) side->main_data_begin, 9);
    mp3_put_bits(w, 0, h->channels == 2 ? 3 : 5);
    for (int ch = 0; ch < h->channels; ch++)
        for (int k = 0; k < 4; k++) mp3_put_bits(w, (uint32_t) side->scfsi[ch][k], 1);
    for (int g = 0; g < 2; g++) {
        for (int ch = 0; ch < h->channels; ch++) {
            const Mp3GranuleInfo & gi = side->gr[g][ch];
            mp3_put_bits(w, (uint32_t) gi.part2_3_length, 12);
            mp3_put_bits(w, (uint32_t) gi.big_values, 9);
            mp3_put_bits(w, (uint32_t) gi.global_gain, 8);
            mp3_put_bits(w, (uint32_t) gi.scalefac_compress, 4);
            mp3_put_bits(w, (uint32_t) gi.window_switching_flag, 1);
            // Both branches write 22 bits, which keeps the side information at its fixed size.
            if (gi.window_switching_flag) {
                mp3_put_bits(w, (uint32_t) gi.block_type, 2);
                mp3_put_bits(w, 0, 1);
                for (int r = 0; r < 2; r++) mp3_put_bits(w, (uint32_t) gi.table_select[r], 5);
                for (int r = 0; r < 3; r++) mp3_put_bits(w, (uint32_t) gi.subblock_gain[r], 3);
            } else {
                for (int r = 0; r < 3; r++) mp3_put_bits(w, (uint32_t) gi.table_select[r], 5);
                mp3_put_bits(w, (uint32_t) gi.region0_count, 4);
                mp3_put_bits(w, (uint32_t) gi.region1_count, 3);
            }
            mp3_put_bits(w, (uint32_t) gi.preflag, 1);
            mp3_put_bits(w, (uint32_t) gi.scalefac_scale, 1);
            mp3_put_bits(w, (uint32_t) gi.count1table_select, 1);
        }
    }
}

static void write_granule_main(Mp3BitWriter * w, const Mp3GranuleInfo * gi, const int32_t values[576], const uint8_t * widths) {
    const int slen1 = mp3_slen1[gi->scalefac_compress], slen2 = mp3_slen2[gi->scalefac_compress];
    for (int b = 0; b < 21; b++) {
        int len = b < 11 ? slen1 : slen2;
        if (len) mp3_put_bits(w, (uint32_t) gi->scalefac[b], len);
    }
    int bound[22], end = 0;
    for (int k = 0; k < 22; k++) {
        end += widths[k];
        bound[k] = end;
    }
    const int bv2 = 2 * gi->big_values;
    // region0_count is one less than the number of bands in region 0, so bound[region0_count] is
    // its end. The split must follow the same formula as count_bits_abs, or the bits written
    // differ from part2_3_length.
    const int e0 = std::min(bound[gi->region0_count], bv2);
    const int e1 = std::min(bound[std::min(gi->region0_count + gi->region1_count + 1, 21)], bv2);
    for (int i = 0; i < bv2; i += 2) {
        int table = gi->table_select[i < e0 ? 0 : (i < e1 ? 1 : 2)];
        mp3_huff_write_pair(w, table, values[i], values[i + 1]);
    }
    // Zeros from here up are not sent. The distance from bv2 is a multiple of 4 when big_values
    // comes from the bit count on the same values.
    const int rzero = mp3_rzero(values);
    mp3_write_count1(w, values, bv2, (rzero - bv2) / 4, gi->count1table_select);
}

void mp3_release_pending(Mp3Reservoir * res, std::vector<uint8_t> * out) {
    if (res->pending_length == 0) return;
    out->insert(out->end(), res->pending, res->pending + res->pending_length);
    res->pending_length = 0;
    res->pending_used = 0;
}

// The main data of every granule and channel; false when it overflows the
// buffer or a granule's length differs from its side information.
static bool write_main_data(Mp3BitWriter * m, const Mp3FrameHeader * header, const Mp3SideInfo * side,
                            const int32_t values[2][2][576], const uint8_t * widths) {
    bool lengths_agree = true;
    for (int g = 0; g < 2; g++) {
        for (int ch = 0; ch < header->channels; ch++) {
            const int64_t before = mp3_bits_written(m);
            write_granule_main(m, &side->gr[g][ch], values[g][ch], widths);
            lengths_agree &= mp3_bits_written(m) - before == side->gr[g][ch].part2_3_length;
        }
    }
    return lengths_agree && !m->overflow;
}

void mp3_assemble_frame(Mp3Reservoir * res, const Mp3FrameHeader * header, const Mp3SideInfo * side,
                        const int32_t values[2][2][576], const uint8_t * widths, std::vector<uint8_t> * out) {
    Mp3BitWriter w;
    mp3_bits_init(&w, res->frame, MP3_FRAME_BUFFER_BYTES);
    write_header_and_side(&w, header, side);
    const int h = w.byte_index;
    int mdb = side->main_data_begin;

    Mp3BitWriter m;
    mp3_bits_init(&m, res->main_data, MP3_FRAME_BUFFER_BYTES);
    // Built in its own buffer because it may be split between the tail of the pending frame and
    // this frame.
    const bool consistent = write_main_data(&m, header, side, values, widths);
    int main_bytes = (int) ((mp3_bits_written(&m) + 7) / 8);
    // Only the part beyond the borrowed bytes must fit: with 418 frame bytes, h = 36 and mdb =
    // 100, up to 482 bytes of main data pass.
    if (!consistent || h + std::max(main_bytes - mdb, 0) > header->frame_bytes) {
        // The rate loops keep every frame within its budget. Should one not
        // fit all the same, a frame without main data keeps the stream
        // decodable where a cut one would not.
        if (!res->misfit_reported) {
            fprintf(stderr, "[MP3] ERROR: main data does not fit its frame; such frames are written silent\n");
            res->misfit_reported = true;
        }
        // All-zero side information declares no main data and borrows nothing. The header is
        // unchanged, so the frame keeps its announced size.
        Mp3SideInfo empty = {};
        mp3_bits_init(&w, res->frame, MP3_FRAME_BUFFER_BYTES);
        write_header_and_side(&w, header, &empty);
        mdb = 0;
        main_bytes = 0;
    }

    if (res->pending_length > 0) {
        // A decoder reads the borrowed bytes main_data_begin bytes before this
        // frame's header, which is not where the previous frame's data ended
        // once that frame has more than 511 free bytes.
        const int borrowed = std::min(main_bytes, mdb);
        // If 1044 pending bytes have 200 in use, 844 are free but mdb is 511, so the data starts
        // at byte 533 and bytes 200..532 remain zero. This needs the mdb that mp3_main_data_begin
        // gave for this same reservoir.
        memcpy(res->pending + res->pending_length - mdb, res->main_data, (size_t) borrowed);
        mp3_release_pending(res, out);
    }
    const int rest = std::max(main_bytes - mdb, 0);
    memcpy(res->frame + h, res->main_data + mdb, (size_t) rest);

    memcpy(res->pending, res->frame, (size_t) header->frame_bytes);
    res->pending_length = header->frame_bytes;
    // The bytes from here to the end of the frame are what the next frame may borrow.
    res->pending_used = h + rest;
}
