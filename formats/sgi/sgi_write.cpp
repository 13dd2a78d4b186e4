// vola_write_rgb: a caller buffer as a run-length encoded SGI image of 8 or
// 16 bits per sample and 1, 3 or 4 channels.
#include "sgi_format.h"

#include <algorithm>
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

// Encodes the n buffer samples s as one compressed row at out, which holds
// (2n + 1) x BPC bytes, and returns its length in bytes. Packets are chosen
// greedily: a repeat whenever the next sample equals this one, otherwise the
// longest literal that stops before a run begins and before the last sample.
// Equality is that of the buffer samples, before any narrowing.
template <class S, int BPC>
size_t encode_rle_row(const S* s, size_t n, uint8_t* out) {
    uint8_t* const begin = out;
    size_t i = 0;
    while (i < n) {
        size_t r = 0;
        while (r < RLE_MAX_RUN - 1 && i + r + 1 < n && s[i + r + 1] == s[i]) ++r;
        if (r > 0) {
            out = put_control<BPC>(out, uint32_t(r + 1));
            out = put_sample<S, BPC>(out, s[i]);
            i += r + 1;
            continue;
        }
        size_t len = 1;
        while (len < RLE_MAX_RUN && i + len + 1 < n && s[i + len] != s[i + len + 1]) ++len;
        out = put_control<BPC>(out, uint32_t(len) | RLE_LITERAL);
        for (size_t k = 0; k < len; ++k) out = put_sample<S, BPC>(out, s[i + k]);
        i += len;
    }
    out = put_control<BPC>(out, 0);
    return size_t(out - begin);
}

// Copies channel sample `place` of the first n pixels of a buffer row into s.
template <class S>
void gather_channel(const uint8_t* row, size_t n, size_t samples_per_pixel, size_t place, S* s) {
    if constexpr (std::is_same_v<S, uint8_t>) {
        const uint8_t* p = row + place;
        for (size_t i = 0; i < n; ++i) s[i] = p[i * samples_per_pixel];
    } else {
        const uint8_t* p = row + 2 * place;
        const size_t step = 2 * samples_per_pixel;
        for (size_t i = 0; i < n; ++i) s[i] = load_host16(p + i * step);
    }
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
    std::vector<S> samples(src.xsize);
    std::vector<uint8_t> out(std::max(OUTPUT_CHUNK, longest_row));
    size_t filled = 0;
    uint64_t offset = first_row;
    for (size_t y = 0; y < src.ysize; ++y) {
        const uint8_t* row = src.pixels + (src.ysize - 1 - y) * src.stride;
        for (size_t z = src.zsize; z-- > 0;) {
            // Row starts are 32-bit: a file that outgrows them cannot be written.
            if (offset > UINT32_MAX) return VOLA_CODEC_ERROR;
            if (out.size() - filled < longest_row) {
                if (write_full(fd, out.data(), filled) != filled) return VOLA_WRITE_ERROR;
                filled = 0;
            }
            const size_t place =
                size_t(channel_place(src.samples_per_pixel, src.bytes_per_sample, int(z)));
            gather_channel<S>(row, src.xsize, size_t(src.samples_per_pixel), place, samples.data());
            const size_t length = encode_rle_row<S, BPC>(samples.data(), src.xsize, out.data() + filled);
            const size_t index = z * src.ysize + y;
            store_u32be(starts + 4 * index, uint32_t(offset));
            store_u32be(lengths + 4 * index, uint32_t(length));
            offset += length;
            filled += length;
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
