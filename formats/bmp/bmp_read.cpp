// vola_read_bmp: uncompressed 1-, 4- and 8-bit palette BMP files into pixel
// words, palette indices and the raw palette. A face over the shared decoder
// (bmp_decode.h): it refuses what the function does not read before any
// decoding, reads the palette as the function defines it, and has the rows
// decoded straight into the caller's buffers.
#include "bmp_decode.h"

#include "../../core/common.h"
#include "../../core/palette.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vola::bmp {
namespace {

// Checks the 54 bytes of both headers in the order that fixes which status a
// file gets: -8 for a header that cannot describe a BMP this function reads,
// then -9 for compression and depth. Sizes are checked in 64 bits: the
// stored row and the image size come from 32-bit fields that may be hostile.
int check_header(const BmpHeader& h) {
    if (h.bfType != BMP_TYPE || h.bfReserved1 != 0 || h.bfReserved2 != 0)
        return VOLA_INVALID_HEADER;
    // The 108- and 124-byte headers begin with the 40-byte one; their
    // further fields (masks, colour space) say nothing a palette file needs.
    if (h.biSize != INFO_HEADER_BYTES && h.biSize != INFO_V4_HEADER_BYTES && h.biSize != INFO_V5_HEADER_BYTES)
        return VOLA_INVALID_HEADER;
    if (h.biPlanes != 1) return VOLA_INVALID_HEADER;
    if (h.biWidth < 0) return VOLA_INVALID_HEADER;
    // INT32_MIN has no positive counterpart in 32 bits; 64 bits hold it.
    const uint64_t height = h.biHeight < 0 ? uint64_t(-int64_t(h.biHeight)) : uint64_t(h.biHeight);
    const uint64_t row = row_bytes(h.biBitCount, uint64_t(h.biWidth));
    // The image size is a 32-bit field, so no BMP holds more pixel bytes.
    uint64_t image = 0;
    if (__builtin_mul_overflow(row, height, &image) || image > UINT32_MAX) return VOLA_INVALID_HEADER;
    // A compressed file stores its compressed size here, so only the size of
    // uncompressed rows can be checked; compressed files are refused below.
    if (h.biCompression == 0 && h.biSizeImage != 0 && h.biSizeImage != image) return VOLA_INVALID_HEADER;
    if (h.biCompression != 0) return VOLA_NO_SUPPORT;
    if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8) return VOLA_NO_SUPPORT;
    return VOLA_OK;
}

// Stored rows from the descriptor, read a band at a time into one buffer.
class FdRows {
public:
    FdRows(int fd, uint8_t* band) : fd_(fd), band_(band) {}
    // Reads up to want bytes (at most a band) into the band; returns how many came.
    size_t fetch(size_t want, const uint8_t** at) {
        *at = band_;
        return read_full(fd_, band_, want);
    }

private:
    int fd_;
    uint8_t* band_;
};

// The caller's buffers: index rows stride bytes apart, and packed rows of
// pixel words made from each band through the palette.
struct CallerRows {
    uint8_t* indices = nullptr;
    size_t stride = 0;
    size_t width = 0;
    const uint8_t* palette256 = nullptr;  // 256 Bgrx32 entries, zero beyond the file's
    uint8_t* pixels = nullptr;
    int bytes_per_sample = 1;
    bool expand = true;  // false: a file cut short, whose pixels stay untouched

    uint8_t* index_row(size_t y) { return indices + y * stride; }
    void rows_done(size_t first, size_t rows) {
        if (expand)
            expand_indices(indices + first * stride, stride, width, rows, palette256,
                           pixels + first * width * 4 * size_t(bytes_per_sample), bytes_per_sample);
    }
};

// Reads the file into the caller's buffers; returns the status to report.
int read_bmp(FdHandle& fd, void* pixels, int bytes_per_sample, uint8_t* indices, uint8_t* palette) {
    uint8_t head[MAX_HEAD_BYTES];
    if (read_full(fd.get(), head, HEADER_BYTES) != HEADER_BYTES) return VOLA_READ_ERROR;
    const BmpHeader h = decode_header(head);
    if (const int st = check_header(h); st != VOLA_OK) return st;
    // The rest of a longer header; the palette follows it, at 14 + its size.
    const size_t rest = h.biSize - INFO_HEADER_BYTES;
    if (read_full(fd.get(), head + HEADER_BYTES, rest) != rest) return VOLA_READ_ERROR;
    const uint64_t file_size = file_size_limit(fd.get());
    // Under the classic rules nothing is refused here: check_header has
    // refused every header this function does not read.
    Info f;
    check_headers({head, HEADER_BYTES + rest}, file_size, Rules::classic, nullptr, f);

    // Entries the file does not supply stay zero, so stray indices give colour 0.
    uint8_t palette256[1024] = {};
    const size_t palette_bytes = 4 * f.entries;
    if (read_full(fd.get(), palette256, palette_bytes) != palette_bytes) return VOLA_READ_ERROR;
    if (palette) std::memcpy(palette, palette256, palette_bytes);

    if (!seek_to(fd.get(), int64_t(f.offset))) return VOLA_READ_ERROR;
    const size_t width = size_t(f.width), height = size_t(f.height);
    const size_t L = size_t(f.row_bytes);
    if (f.bits == 4) std::printf("%d %d %d\n", int(L), int(L - f.data_bytes), int(width));
    if (height == 0 || width == 0) return VOLA_OK;

    // A file too short for its rows fails before anything is allocated for them.
    const uint64_t first_row_end = f.offset + f.data_bytes;
    const uint64_t rows_end = first_row_end + uint64_t(height - 1) * L;
    if (first_row_end > file_size) return VOLA_READ_ERROR;

    CallerRows t;
    t.indices = indices;
    t.stride = (width + 3) & ~size_t(3);
    t.width = width;
    t.palette256 = palette256;
    t.pixels = static_cast<uint8_t*>(pixels);
    t.bytes_per_sample = bytes_per_sample;
    // A file cut short: the rows it holds go into the index rows, and the
    // pixels stay untouched.
    t.expand = rows_end <= file_size;
    std::unique_ptr<uint8_t[]> own_indices;
    if (!indices) {
        size_t n = 0;
        if (!t.expand) return VOLA_READ_ERROR;
        if (!mul_size(width, height, &n) || n > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
        own_indices.reset(new (std::nothrow) uint8_t[n]);
        if (!own_indices) return VOLA_NO_MEMORY;
        t.indices = own_indices.get();
        t.stride = width;
    }
    if (L > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
    std::unique_ptr<uint8_t[]> band(new (std::nothrow) uint8_t[band_rows(f) * L]);
    if (!band) return VOLA_NO_MEMORY;
    FdRows rows(fd.get(), band.get());
    return decode_indexed(rows, f, t) ? VOLA_OK : VOLA_READ_ERROR;
}

}  // namespace
}  // namespace vola::bmp

extern "C" VOLA_API int vola_read_bmp(const char* path, void* pixels, int unused,
                                      int samples_per_pixel, int bytes_per_sample,
                                      unsigned char* indices, unsigned char* palette) {
    (void)unused;
    return vola::guard_status([&] {
        if (samples_per_pixel != 4 || (bytes_per_sample != 1 && bytes_per_sample != 2))
            return vola::report(VOLA_NO_SUPPORT);
        vola::FdHandle fd = vola::open_for_reading(path);
        if (!fd) return vola::report(VOLA_BAD_OPEN);
        const int status = vola::bmp::read_bmp(fd, pixels, bytes_per_sample, indices, palette);
        return vola::close_and_report(status, fd);
    });
}
