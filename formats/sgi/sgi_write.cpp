// vola_write_rgb: a caller buffer as a run-length encoded SGI image of 8 or
// 16 bits per sample and 1, 3 or 4 channels.
#include "sgi_format.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <vector>

namespace vola::sgi {
namespace {

// Encoded rows are collected up to about this many bytes per write, so
// narrow images do not cost one system call per row.
constexpr size_t OUTPUT_CHUNK = size_t(1) << 16;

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
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t pattern = v;
        for (size_t k = 1; k < LANES<S>; ++k) pattern |= uint64_t(v) << (8 * sizeof(S) * k);
        for (; r + LANES<S> <= limit; r += LANES<S>) {
            uint64_t w;
            std::memcpy(&w, s + 1 + r, sizeof w);
            if (const uint64_t x = w ^ pattern) return r + first_set_lane<S>(x);
        }
    }
    while (r < limit && s[1 + r] == v) ++r;
    return r;
}

// The first j from `from` below `to` where s[j] equals s[j + 1], or `to` if
// there is none; s[from] to s[to] must be readable.
template <class S>
size_t first_equal_pair(const S* s, size_t from, size_t to) {
    size_t j = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; j + LANES<S> <= to; j += LANES<S>) {
            uint64_t a, b;
            std::memcpy(&a, s + j, sizeof a);
            std::memcpy(&b, s + j + 1, sizeof b);
            if (const uint64_t z = zero_lanes<S>(a ^ b)) return j + first_set_lane<S>(z);
        }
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

// encode_rows for the file's channel count, chosen once per call.
template <class S, int BPC>
using RowsEncoder = void (*)(S* const*, size_t, uint8_t* const*, size_t*);
template <class S, int BPC>
RowsEncoder<S, BPC> rows_encoder(size_t zsize) {
    if (zsize == 1) return encode_rows<S, BPC, 1>;
    return zsize == 3 ? encode_rows<S, BPC, 3> : encode_rows<S, BPC, 4>;
}

// Copies the first n pixels of a buffer row into one array of samples per
// file channel, ZSIZE of them, in one pass over the row.
template <class S, size_t ZSIZE>
void gather_channels(const uint8_t* row, size_t n, S* const* planes) {
    if (n == 0) return;  // the arrays may then be empty, their pointers null
    if constexpr (ZSIZE == 1) {
        // One 16-bit sample per pixel, the only one-sample buffer accepted.
        std::memcpy(planes[0], row, n * sizeof(S));
    } else if constexpr (std::is_same_v<S, uint8_t>) {
        S* p0 = planes[0];
        S* p1 = planes[1];
        S* p2 = planes[2];
        S* p3 = planes[ZSIZE - 1];
        for (size_t i = 0; i < n; ++i) {  // Rgbx32: channel z is byte z
            uint32_t v;  // a whole pixel, so the loop vectorises
            std::memcpy(&v, row + 4 * i, sizeof v);
            if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
            p0[i] = uint8_t(v);
            p1[i] = uint8_t(v >> 8);
            p2[i] = uint8_t(v >> 16);
            if constexpr (ZSIZE == 4) p3[i] = uint8_t(v >> 24);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {  // Bgrx64: channels 0 to 2 are samples 2 to 0
            const uint8_t* p = row + 8 * i;
            for (size_t z = 0; z < ZSIZE; ++z)
                planes[z][i] = load_host16(p + 2 * size_t(channel_place(4, 2, int(z))));
        }
    }
}

// gather_channels for the file's channel count, chosen once per call.
template <class S>
using RowGather = void (*)(const uint8_t*, size_t, S* const*);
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

    const size_t longest_row = (2 * src.xsize + 1) * BPC;
    // One array of samples per channel, filled from a buffer row in one pass.
    std::vector<S> samples(src.zsize * src.xsize);
    S* planes[4] = {};
    for (size_t z = 0; z < src.zsize; ++z) planes[z] = samples.data() + z * src.xsize;
    const RowGather<S> gather = row_gather<S>(src.zsize);
    const RowsEncoder<S, BPC> encode = rows_encoder<S, BPC>(src.zsize);
    // Room for the longest encoding of every channel row of a picture row.
    const size_t room = src.zsize * longest_row;
    std::vector<uint8_t> out(std::max(OUTPUT_CHUNK, room));
    size_t filled = 0;
    uint64_t offset = first_row;
    for (size_t y = 0; y < src.ysize; ++y) {
        const uint8_t* row = src.pixels + (src.ysize - 1 - y) * src.stride;
        gather(row, src.xsize, planes);
        if (out.size() - filled < room) {
            if (write_full(fd, out.data(), filled) != filled) return VOLA_WRITE_ERROR;
            filled = 0;
        }
        // The file holds a row's channels from the last to the first: each
        // is encoded into its own slot, then moved up behind the one before.
        uint8_t* slots[4] = {};
        for (size_t k = 0; k < src.zsize; ++k) slots[src.zsize - 1 - k] = out.data() + filled + k * longest_row;
        size_t length[4] = {};
        encode(planes, src.xsize, slots, length);
        for (size_t z = src.zsize; z-- > 0;) {
            // Row starts are 32-bit: a file that outgrows them cannot be written.
            if (offset > UINT32_MAX) return VOLA_CODEC_ERROR;
            std::memmove(out.data() + filled, slots[z], length[z]);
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

    SgiHeader h;
    h.magic = SGI_MAGIC;
    h.storage = STORAGE_RLE;
    h.bpc = uint8_t(bytes_per_channel);
    h.dimension = 3;
    h.xsize = uint16_t(width);
    h.ysize = uint16_t(height);
    h.zsize = uint16_t(channels);
    h.pixmin = 0;
    h.pixmax = bytes_per_channel == 1 ? 255 : 65535;
    std::memcpy(h.name, "unspecified", sizeof "unspecified");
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
}  // namespace vola::sgi

extern "C" VOLA_API int vola_write_rgb(const char* path, const void* pixels, int buffer_width,
                                       int channels, int bytes_per_channel,
                                       int samples_per_pixel, int bytes_per_sample, int width,
                                       int height) {
    return vola::guard_status([&] {
        return vola::sgi::write_rgb(path, pixels, buffer_width, channels, bytes_per_channel,
                                    samples_per_pixel, bytes_per_sample, width, height);
    });
}
