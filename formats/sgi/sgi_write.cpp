// vola_write_rgb: a caller buffer as a run-length encoded SGI image of 8 or
// 16 bits per sample and 1, 3 or 4 channels.
#include "sgi_format.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::sgi {
namespace {

// Encoded rows are collected up to about this many bytes per write, so
// narrow images do not cost one system call per row.
constexpr size_t OUTPUT_CHUNK = size_t(1) << 18;

// True when a buffer of samples_per_pixel x bytes_per_sample can be written
// as a file of bpc bytes per sample and zsize channels.
bool writer_accepts(int bytes_per_sample, int samples_per_pixel, int bpc, int zsize) {
    if (bpc != 1 && bpc != 2) return false;
    const bool colour = zsize == 3 || zsize == 4;
    if (samples_per_pixel == 4) return colour && (bytes_per_sample == 2 || bpc == 1);
    if (samples_per_pixel == 1) return zsize == 1 && bytes_per_sample == 2;
    return false;
}

// Writes one buffer sample v as a file sample of BPC bytes at out: a 16-bit
// sample keeps its high byte in an 8-bit file.
template <class S, int BPC>
uint8_t* put_sample(uint8_t* out, S v) {
    if constexpr (BPC == 2) {
        store_u16be(out, v);
    } else if constexpr (std::is_same_v<S, uint16_t>) {
        *out = uint8_t(v >> 8);
    } else {
        *out = v;
    }
    return out + BPC;
}

template <int BPC>
uint8_t* put_control(uint8_t* out, uint32_t c) {
    if constexpr (BPC == 2) store_u16be(out, c);
    else *out = uint8_t(c);
    return out + BPC;
}

// Samples of S that fit in one 64-bit word, for the word-at-a-time scans.
template <class S>
constexpr size_t LANES = sizeof(uint64_t) / sizeof(S);

// The index of the lowest lane of x that is not zero; x must not be 0.
template <class S>
size_t first_set_lane(uint64_t x) {
    return size_t(__builtin_ctzll(x)) / (8 * sizeof(S));
}

// A word whose lanes mark (top bit) the lanes of x that are zero; the lowest
// marked lane is exact, the borrow only spoils lanes above it.
template <class S>
uint64_t zero_lanes(uint64_t x) {
    constexpr uint64_t ONES = sizeof(S) == 1 ? 0x0101010101010101u : 0x0001000100010001u;
    constexpr uint64_t TOPS = ONES << (8 * sizeof(S) - 1);
    return (x - ONES) & ~x & TOPS;
}

// How many samples after s[0] equal it without interruption, at most limit;
// s[1] to s[limit] must be readable.
template <class S>
size_t equal_run(const S* s, size_t limit) {
    const S v = s[0];
    size_t r = 0;
    uint64_t pattern = v;
    for (size_t k = 1; k < LANES<S>; ++k) pattern |= uint64_t(v) << (8 * sizeof(S) * k);
    for (; r + LANES<S> <= limit; r += LANES<S>) {
        uint64_t w;
        std::memcpy(&w, s + 1 + r, sizeof w);
        if (const uint64_t x = w ^ pattern) return r + first_set_lane<S>(x);
    }
    while (r < limit && s[1 + r] == v) ++r;
    return r;
}

// The first j from `from` below `to` where s[j] equals s[j + 1], or `to` if
// there is none; s[from] to s[to] must be readable.
template <class S>
size_t first_equal_pair(const S* s, size_t from, size_t to) {
    size_t j = from;
    for (; j + LANES<S> <= to; j += LANES<S>) {
        uint64_t a, b;
        std::memcpy(&a, s + j, sizeof a);
        std::memcpy(&b, s + j + 1, sizeof b);
        if (const uint64_t z = zero_lanes<S>(a ^ b)) return j + first_set_lane<S>(z);
    }
    while (j < to && s[j] != s[j + 1]) ++j;
    return j;
}

// The encoding of one channel row in progress: the next sample to encode
// and where its packet goes. Packets are chosen greedily: a repeat whenever
// the next sample equals this one, otherwise the longest literal that stops
// before a run begins and before the last sample. Equality is that of the
// buffer samples, before any narrowing. The scans compare a word of samples
// at a time.
template <class S, int BPC>
struct RowEncoder {
    const S* s;
    size_t n;
    size_t i;
    uint8_t* out;

    // Emits the packet that starts at sample i; i must be below n.
    void packet() {
        const size_t r = equal_run(s + i, std::min(RLE_MAX_RUN - 1, n - 1 - i));
        if (r > 0) {
            out = put_control<BPC>(out, uint32_t(r + 1));
            out = put_sample<S, BPC>(out, s[i]);
            i += r + 1;
            return;
        }
        // The literal ends before a sample that begins a run, before the
        // last sample of the row, and at RLE_MAX_RUN samples.
        const size_t len = first_equal_pair(s, i + 1, std::min(i + RLE_MAX_RUN, n - 1)) - i;
        out = put_control<BPC>(out, uint32_t(len) | RLE_LITERAL);
        if constexpr (BPC == 1 && std::is_same_v<S, uint8_t>) {
            std::memcpy(out, s + i, len);
            out += len;
        } else {
            for (size_t k = 0; k < len; ++k) out = put_sample<S, BPC>(out, s[i + k]);
        }
        i += len;
    }
};

// Encodes the Z channel rows planes[z] of n samples as compressed rows at
// outs[z], each room for (2n + 1) x BPC bytes, and stores their lengths in
// bytes. The packet loops of the rows run interleaved: a scan waits on its
// own loads, so independent rows keep the core busy where one alone would not.
template <class S, int BPC, size_t Z>
void encode_rows(S* const* planes, size_t n, uint8_t* const* outs, size_t* lengths) {
    RowEncoder<S, BPC> e[Z];
    for (size_t z = 0; z < Z; ++z) e[z] = {planes[z], n, 0, outs[z]};
    for (;;) {
        bool all = true;
        for (size_t z = 0; z < Z; ++z) all = all && e[z].i < n;
        if (!all) break;
        for (size_t z = 0; z < Z; ++z) e[z].packet();
    }
    for (size_t z = 0; z < Z; ++z) {
        while (e[z].i < n) e[z].packet();
        lengths[z] = size_t(put_control<BPC>(e[z].out, 0) - outs[z]);
    }
}

// The 8-bit rows take a faster route to the same packets. Bit j of a mask E
// marks s[j] == s[j + 1] (pairs from the last sample on are 0). A packet
// starts at sample 0; where a run of set bits begins (a repeat, up to the
// sample after the run's last bit); two samples after a run's last bit when
// no run begins there (a literal, up to the next start); and at the last
// sample unless it equals the one before. So the starts of 64 samples come
// out of a few word operations on E, and the packet loop only walks their
// bits. Packets above RLE_MAX_RUN are cut as the greedy scan cuts them.

// Bit j marks s[j] == s[j + 1], for j from 0 to 63; s[0] to s[64] must be readable.
inline uint64_t equal_pairs64(const uint8_t* s) {
    uint64_t m = 0;
#if defined(__SSE2__)
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k + 1));
        m |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << (16 * k);
    }
#else
    for (int j = 0; j < 64; ++j) m |= uint64_t(s[j] == s[j + 1]) << j;
#endif
    return m;
}

// Stores a packet of count samples from s (a repeat of s[0] when rep is 1,
// else a literal) at out, count at most RLE_MAX_RUN; returns its end. A
// literal is copied 16 bytes at a time: it reads up to 15 bytes past its
// samples and writes up to ROW8_WRITE_PAST bytes past its end.
inline uint8_t* put_packet8(uint8_t* out, const uint8_t* s, size_t count, uint32_t rep) {
    // Both kinds store the control byte and 16 bytes from s (a repeat's
    // sample is the first of them), so in detailed areas, where the kinds
    // alternate unpredictably, only a literal above 16 samples branches.
    out[0] = uint8_t(count | (rep ^ 1) << 7);
    std::memcpy(out + 1, s, 16);
    // count for a literal, 0 for a repeat: one test, where two would branch on the kind.
    const size_t literal_count = count & (size_t(0) - (rep ^ 1));
    if (literal_count > 16)
        for (size_t k = 16; k < count; k += 16) std::memcpy(out + 1 + k, s + k, 16);
    // 2 bytes for a repeat, 1 + count for a literal.
    return out + 2 + ((count - 1) & (size_t(0) - (rep ^ 1)));
}

// put_packet8 for the packets above RLE_MAX_RUN and after a repeat that the
// cut left one sample short: that sample (then pending is set) begins the
// literal that follows, unless a repeat or the last sample follows it.
uint8_t* put_long_packet8(uint8_t* out, const uint8_t* s, size_t p, size_t count, uint32_t rep,
                          uint32_t& pending, size_t n) {
    if (pending) {
        pending = 0;
        if (!rep && p < n - 1) {
            --p;
            ++count;
        } else {
            out = put_packet8(out, s + p - 1, 1, 0);
        }
    }
    for (; count > RLE_MAX_RUN; count -= RLE_MAX_RUN, p += RLE_MAX_RUN)
        out = put_packet8(out, s + p, RLE_MAX_RUN, rep);
    if (!rep || count >= 2) return put_packet8(out, s + p, count, rep);
    if (p == n - 1) return put_packet8(out, s + p, 1, 0);
    pending = RLE_MAX_RUN + 1;
    return out;
}

// Encodes the Z channel rows planes[z] of a picture row at out in file
// order, from the last channel to the first, and stores their lengths in
// bytes; out needs room for Z x row_room<BPC>(n) bytes, and each plane
// ROW8_READ_PAST readable bytes past n. 8-bit rows go one after the other
// straight to their place; the others are encoded interleaved into slots
// and then moved up behind each other.
template <class S, int BPC, size_t Z>
void encode_picture_row(S* const* planes, size_t n, uint8_t* out, size_t* lengths) {
    if constexpr (BPC == 1 && std::is_same_v<S, uint8_t>) {
        for (size_t z = Z; z-- > 0;) {
            lengths[z] = encode_row8(planes[z], n, out);
            out += lengths[z];
        }
    } else {
        uint8_t* slots[Z];
        for (size_t k = 0; k < Z; ++k) slots[Z - 1 - k] = out + k * row_room<BPC>(n);
        encode_rows<S, BPC, Z>(planes, n, slots, lengths);
        for (size_t z = Z; z-- > 0;) {
            std::memmove(out, slots[z], lengths[z]);
            out += lengths[z];
        }
    }
}

// encode_picture_row for the file's channel count, chosen once per call.
template <class S, int BPC>
using RowsEncoder = void (*)(S* const*, size_t, uint8_t*, size_t*);
template <class S, int BPC>
RowsEncoder<S, BPC> rows_encoder(size_t zsize) {
    if (zsize == 1) return encode_picture_row<S, BPC, 1>;
    return zsize == 3 ? encode_picture_row<S, BPC, 3> : encode_picture_row<S, BPC, 4>;
}

// Copies the first n pixels of a buffer row into one array of samples per
// file channel, ZSIZE of them, in one pass over the row. The row taken next
// is fetched into the cache alongside: rows are taken bottom first, so each
// one is a new stream for the processor's own prefetching.
template <class S, size_t ZSIZE>
void gather_channels(const uint8_t* row, size_t n, S* const* planes, const uint8_t* next) {
    if (n == 0) return;  // the arrays may then be empty, their pointers null
    if constexpr (ZSIZE == 1) {
        // One 16-bit sample per pixel, the only one-sample buffer accepted.
        std::memcpy(planes[0], row, n * sizeof(S));
    } else if constexpr (std::is_same_v<S, uint8_t>) {
        S* p0 = planes[0];
        S* p1 = planes[1];
        S* p2 = planes[2];
        S* p3 = planes[ZSIZE - 1];
        size_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            __builtin_prefetch(next + 4 * i);
            split16(row + 4 * i, p0 + i, p1 + i, p2 + i, ZSIZE == 4 ? p3 + i : nullptr);
        }
#endif
        for (; i < n; ++i) {  // Rgbx32: channel z is byte z
            const uint32_t v = load_word<uint32_t>(row + 4 * i);  // a whole pixel, so the loop vectorises
            p0[i] = uint8_t(v);
            p1[i] = uint8_t(v >> 8);
            p2[i] = uint8_t(v >> 16);
            if constexpr (ZSIZE == 4) p3[i] = uint8_t(v >> 24);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {  // Bgrx64: channels 0 to 2 are samples 2 to 0
            const uint8_t* p = row + 8 * i;
            for (size_t z = 0; z < ZSIZE; ++z)
                planes[z][i] = load_sample16(p + 2 * size_t(channel_place(4, 2, int(z))));
        }
    }
}

// gather_channels for the file's channel count, chosen once per call.
template <class S>
using RowGather = void (*)(const uint8_t*, size_t, S* const*, const uint8_t*);
template <class S>
RowGather<S> row_gather(size_t zsize) {
    if (zsize == 1) return gather_channels<S, 1>;
    return zsize == 3 ? gather_channels<S, 3> : gather_channels<S, 4>;
}

// What the writer is asked for: the caller's buffer, its layout, the image size.
struct Source {
    const uint8_t* pixels;
    size_t stride;
    int samples_per_pixel;
    int bytes_per_sample;
    size_t xsize;
    size_t ysize;
    size_t zsize;
};

// Writes every compressed row after the tables and then the tables, from a
// buffer of samples S into a file of BPC bytes per sample; returns a status.
template <class S, int BPC>
int write_rows(int fd, const Source& src, std::vector<uint8_t>& tables) {
    const size_t entries = src.ysize * src.zsize;
    uint8_t* const starts = tables.data();
    uint8_t* const lengths = tables.data() + 4 * entries;
    const uint64_t first_row = HEADER_SIZE + uint64_t(tables.size());
    if (!seek_to(fd, int64_t(first_row))) return VOLA_BAD_SCAN;

    // One array of samples per channel, filled from a buffer row in one pass.
    const size_t plane_size = src.xsize + ROW8_READ_PAST;
    std::vector<S> samples(src.zsize * plane_size);
    S* planes[4] = {};
    for (size_t z = 0; z < src.zsize; ++z) planes[z] = samples.data() + z * plane_size;
    const RowGather<S> gather = row_gather<S>(src.zsize);
    const RowsEncoder<S, BPC> encode = rows_encoder<S, BPC>(src.zsize);
    // Room for the longest encoding of every channel row of a picture row.
    const size_t room = src.zsize * row_room<BPC>(src.xsize);
    std::vector<uint8_t> out(std::max(OUTPUT_CHUNK, room));
    size_t filled = 0;
    uint64_t offset = first_row;
    for (size_t y = 0; y < src.ysize; ++y) {
        const uint8_t* row = src.pixels + (src.ysize - 1 - y) * src.stride;
        gather(row, src.xsize, planes, y + 1 < src.ysize ? row - src.stride : row);
        if (out.size() - filled < room) {
            if (write_full(fd, out.data(), filled) != filled) return VOLA_WRITE_ERROR;
            filled = 0;
        }
        // The file holds a row's channels from the last to the first.
        size_t length[4] = {};
        encode(planes, src.xsize, out.data() + filled, length);
        for (size_t z = src.zsize; z-- > 0;) {
            // Row starts are 32-bit: a file that outgrows them cannot be written.
            if (offset > UINT32_MAX) return VOLA_CODEC_ERROR;
            const size_t index = z * src.ysize + y;
            store_u32be(starts + 4 * index, uint32_t(offset));
            store_u32be(lengths + 4 * index, uint32_t(length[z]));
            offset += length[z];
            filled += length[z];
        }
    }
    if (write_full(fd, out.data(), filled) != filled) return VOLA_WRITE_ERROR;

    if (!seek_to(fd, int64_t(HEADER_SIZE))) return VOLA_BAD_SCAN;
    if (write_full(fd, tables.data(), tables.size()) != tables.size()) return VOLA_WRITE_ERROR;
    return VOLA_OK;
}

// The whole writer behind the exported function; returns the status it reported.
int write_rgb(const char* path, const void* pixels, int buffer_width, int channels,
              int bytes_per_channel, int samples_per_pixel, int bytes_per_sample, int width,
              int height) {
    // Every refusal comes before the file is created, so a refused call
    // leaves an existing file as it was.
    if (!writer_accepts(bytes_per_sample, samples_per_pixel, bytes_per_channel, channels))
        return report(VOLA_NO_SUPPORT);
    if (width < 0 || height < 0 || width > MAX_DIMENSION || height > MAX_DIMENSION)
        return report(VOLA_NO_SUPPORT);
    if (buffer_width < width) return report(VOLA_NO_SUPPORT);

    const Source src{static_cast<const uint8_t*>(pixels),
                     size_t(buffer_width) * size_t(samples_per_pixel) * size_t(bytes_per_sample),
                     samples_per_pixel, bytes_per_sample,
                     size_t(width), size_t(height), size_t(channels)};
    std::vector<uint8_t> tables(8 * src.ysize * src.zsize);  // at most 8 x 65535 x 4 bytes

    const SgiHeader h = rle_header(bytes_per_channel, width, height, channels, 3);
    uint8_t raw[HEADER_SIZE];
    store_header(h, raw);

    FdHandle fd = open_for_writing(path);
    if (!fd) return report(VOLA_BAD_OPEN);
    if (write_full(fd.get(), raw, HEADER_SIZE) != HEADER_SIZE)
        return close_and_report(VOLA_WRITE_ERROR, fd);

    int status;
    if (bytes_per_sample == 1)
        status = write_rows<uint8_t, 1>(fd.get(), src, tables);
    else if (bytes_per_channel == 1)
        status = write_rows<uint16_t, 1>(fd.get(), src, tables);
    else
        status = write_rows<uint16_t, 2>(fd.get(), src, tables);
    return close_and_report(status, fd);
}

}  // namespace

// Encodes the channel row s of n samples at out with the greedy packets and
// the end marker; returns the bytes written. s[n] to s[n + ROW8_READ_PAST - 1]
// must be readable; out needs room for 2n + 1 + ROW8_WRITE_PAST bytes.
size_t encode_row8_portable(const uint8_t* s, size_t n, uint8_t* out) {
    uint8_t* o = out;
    if (n > 0) {
        const size_t words = (n + 63) / 64;
        const size_t last = (n - 1) % 64;  // the bit of sample n - 1 in the last word
        uint64_t before = 0;               // E of the word before
        size_t p = 0;                      // the packet in progress starts here
        uint32_t rep = 0;                  // and is a repeat
        // See put_long_packet8; RLE_MAX_RUN + 1 when set, so that one test
        // of (count | pending) sends both kinds of packet there.
        uint32_t pending = 0;
        for (size_t k = 0; k < words; ++k) {
            const size_t base = 64 * k;
            uint64_t e = equal_pairs64(s + base);
            uint64_t in_row = ~uint64_t(0);
            if (k == words - 1) {
                e &= (uint64_t(1) << last) - 1;
                in_row = (uint64_t(2) << last) - 1;  // all bits when last is 63
            }
            const uint64_t e1 = (e << 1) | (before >> 63);  // bit j: E[j - 1]
            const uint64_t e2 = (e << 2) | (before >> 62);  // bit j: E[j - 2]
            uint64_t starts = (e & ~e1) | (~e & ~e1 & e2);
            if (k == words - 1) starts |= ~e1 & (uint64_t(1) << last);
            starts &= in_row;
            if (k == 0) {
                rep = uint32_t(e & 1);
                starts &= ~uint64_t(1);
            }
            before = e;
            // Ends the packet in progress at the next start of the word.
            auto next_packet = [&] {
                const size_t bit = size_t(std::countr_zero(starts));
                starts &= starts - 1;
                const size_t q = base + bit;
                const size_t count = q - p;
                if ((count | pending) > RLE_MAX_RUN)
                    o = put_long_packet8(o, s, p, count, rep, pending, n);
                else
                    o = put_packet8(o, s + p, count, rep);
                p = q;
                rep = uint32_t(e >> bit) & 1;
            };
            if (starts == 0) continue;
            next_packet();
            if (rep && !pending && (starts & ~e) == 0) {
                // Only repeats start from here to the end of the word (as in
                // smooth areas), and those that end in it are below 64 samples.
                while (starts) {
                    const size_t q = base + size_t(std::countr_zero(starts));
                    starts &= starts - 1;
                    o[0] = uint8_t(q - p);
                    o[1] = s[p];
                    o += 2;
                    p = q;
                }
            } else {
                while (starts) next_packet();
            }
        }
        const size_t count = n - p;
        if ((count | pending) > RLE_MAX_RUN)
            o = put_long_packet8(o, s, p, count, rep, pending, n);
        else
            o = put_packet8(o, s + p, count, rep);
    }
    *o++ = 0;
    return size_t(o - out);
}

size_t encode_row16(const uint16_t* s, size_t n, uint8_t* out) {
    RowEncoder<uint16_t, 2> e{s, n, 0, out};
    while (e.i < n) e.packet();
    return size_t(put_control<2>(e.out, 0) - out);
}

}  // namespace vola::sgi

extern "C" VOLA_API int vola_write_rgb(const char* path, const void* pixels, int buffer_width,
                                       int channels, int bytes_per_channel,
                                       int samples_per_pixel, int bytes_per_sample, int width,
                                       int height) {
    return vola::guard_writer([&] {
        return vola::sgi::write_rgb(path, pixels, buffer_width, channels, bytes_per_channel,
                                    samples_per_pixel, bytes_per_sample, width, height);
    });
}
