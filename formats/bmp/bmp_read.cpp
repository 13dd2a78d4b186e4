// vola_read_bmp: uncompressed 1-, 4- and 8-bit palette BMP files into pixel
// words, palette indices and the raw palette.
#include "bmp_format.h"

#include "../../core/common.h"
#include "../../core/palette.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vola::bmp {
namespace {

// The geometry of a file that passed every header check; all sizes exact.
struct Layout {
    size_t width = 0;
    size_t height = 0;         // rows, whatever the sign of the stored height
    bool top_down = false;     // a negative stored height: top row first
    unsigned bits = 0;         // 1, 4 or 8
    size_t row_bytes = 0;      // L: a stored row with its padding
    size_t data_bytes = 0;     // the part of a stored row that holds pixels
    size_t palette_bytes = 0;  // palette bytes taken from the file
};

// Checks the headers in the order that fixes which status a file gets:
// -8 for a header that cannot describe a BMP, then -9 for compression and
// depth. Fills layout on success.
int check_header(const BmpHeader& h, Layout* out) {
    if (h.bfType != BMP_TYPE || h.bfReserved1 != 0 || h.bfReserved2 != 0)
        return VOLA_INVALID_HEADER;
    // The 108- and 124-byte headers begin with the 40-byte one; their
    // further fields (masks, colour space) say nothing a palette file needs.
    if (h.biSize != INFO_HEADER_BYTES && h.biSize != INFO_V4_HEADER_BYTES && h.biSize != INFO_V5_HEADER_BYTES)
        return VOLA_INVALID_HEADER;
    if (h.biPlanes != 1) return VOLA_INVALID_HEADER;
    if (h.biWidth < 0) return VOLA_INVALID_HEADER;
    const uint64_t width = uint64_t(h.biWidth);
    // INT32_MIN has no positive counterpart in 32 bits; 64 bits hold it.
    const uint64_t height =
        h.biHeight < 0 ? uint64_t(-int64_t(h.biHeight)) : uint64_t(h.biHeight);
    const uint64_t row = row_bytes(h.biBitCount, width);
    // The image size is a 32-bit field, so no BMP holds more pixel bytes.
    uint64_t image = 0;
    if (__builtin_mul_overflow(row, height, &image) || image > UINT32_MAX)
        return VOLA_INVALID_HEADER;
    // A compressed file stores its compressed size here, so only the size of
    // uncompressed rows can be checked; compressed files are refused below.
    if (h.biCompression == 0 && h.biSizeImage != 0 && h.biSizeImage != image)
        return VOLA_INVALID_HEADER;
    if (h.biCompression != 0) return VOLA_NO_SUPPORT;
    if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8) return VOLA_NO_SUPPORT;

    out->width = size_t(width);
    out->height = size_t(height);
    out->top_down = h.biHeight < 0;
    out->bits = h.biBitCount;
    out->row_bytes = size_t(row);
    out->data_bytes = size_t((width * h.biBitCount + 7) / 8);
    const uint64_t full = uint64_t(4) << h.biBitCount;
    out->palette_bytes =
        size_t(h.biClrUsed == 0 ? full : std::min<uint64_t>(uint64_t(h.biClrUsed) * 4, full));
    return VOLA_OK;
}

// Unpacks one row of 4-bit pixels, high nibble first, into width indices.
void unpack_nibbles(const uint8_t* in, size_t width, uint8_t* out) {
    const size_t pairs = width / 2;
    for (size_t i = 0; i < pairs; ++i) {
        out[2 * i] = uint8_t(in[i] >> 4);
        out[2 * i + 1] = uint8_t(in[i] & 0x0F);
    }
    if (width & 1) out[width - 1] = uint8_t(in[pairs] >> 4);
}

// Unpacks one row of 1-bit pixels, most significant bit first, into width indices.
void unpack_bits(const uint8_t* in, size_t width, uint8_t* out) {
    const size_t bytes = width / 8;
    for (size_t i = 0; i < bytes; ++i)
        for (int k = 0; k < 8; ++k) out[8 * i + k] = uint8_t((in[i] >> (7 - k)) & 1);
    for (size_t x = bytes * 8; x < width; ++x)
        out[x] = uint8_t((in[bytes] >> (7 - (x & 7))) & 1);
}

// Rows are read in bands of about this many bytes.
constexpr size_t BAND_BYTES = size_t(1) << 15;

// Unpacks one stored row of lay.bits-bit pixels into lay.width indices.
void unpack_row(const Layout& lay, const uint8_t* in, uint8_t* out) {
    switch (lay.bits) {
        case 8: std::memcpy(out, in, lay.width); break;
        case 4: unpack_nibbles(in, lay.width, out); break;
        default: unpack_bits(in, lay.width, out); break;
    }
}

// Reads the rows of a file that holds them all, a band of rows at a time:
// each band is unpacked into its index rows and expanded into its pixel
// rows while it is in the cache. Returns the status to report.
int read_bands(FdHandle& fd, const Layout& lay, uint8_t* indices, size_t stride,
               const uint8_t* palette256, void* pixels, int bytes_per_sample) {
    if (lay.row_bytes > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
    const size_t band_rows = std::max<size_t>(1, BAND_BYTES / lay.row_bytes);
    std::unique_ptr<uint8_t[]> band(new (std::nothrow) uint8_t[std::min(band_rows, lay.height) * lay.row_bytes]);
    if (!band) return VOLA_NO_MEMORY;
    const size_t pixel_row = lay.width * 4 * size_t(bytes_per_sample);
    for (size_t r = 0; r < lay.height;) {
        const size_t rows = std::min(band_rows, lay.height - r);
        // The last row's padding may be missing from files in the wild.
        size_t want = rows * lay.row_bytes;
        if (r + rows == lay.height) want -= lay.row_bytes - lay.data_bytes;
        if (read_full(fd.get(), band.get(), want) != want) return VOLA_READ_ERROR;
        for (size_t k = 0; k < rows; ++k) {
            const size_t y = lay.top_down ? r + k : lay.height - 1 - (r + k);
            unpack_row(lay, band.get() + k * lay.row_bytes, indices + y * stride);
        }
        // The band's index rows are contiguous, in either order of storage.
        const size_t first = lay.top_down ? r : lay.height - (r + rows);
        expand_indices(indices + first * stride, stride, lay.width, rows, palette256,
                       static_cast<uint8_t*>(pixels) + first * pixel_row, bytes_per_sample);
        r += rows;
    }
    return VOLA_OK;
}

// Reads the file into the caller's buffers; returns the status to report.
int read_bmp(FdHandle& fd, void* pixels, int bytes_per_sample, uint8_t* indices,
             uint8_t* palette) {
    uint8_t raw[HEADER_BYTES];
    if (read_full(fd.get(), raw, sizeof raw) != sizeof raw) return VOLA_READ_ERROR;
    const BmpHeader h = decode_header(raw);
    Layout lay;
    if (const int st = check_header(h, &lay); st != VOLA_OK) return st;

    // The palette follows the information header, at 14 + its size.
    uint8_t rest[INFO_V5_HEADER_BYTES - INFO_HEADER_BYTES];
    const size_t rest_bytes = h.biSize - INFO_HEADER_BYTES;
    if (read_full(fd.get(), rest, rest_bytes) != rest_bytes) return VOLA_READ_ERROR;
    // Entries the file does not supply stay zero, so stray indices give colour 0.
    uint8_t palette256[1024] = {};
    if (read_full(fd.get(), palette256, lay.palette_bytes) != lay.palette_bytes)
        return VOLA_READ_ERROR;
    if (palette) std::memcpy(palette, palette256, lay.palette_bytes);

    if (!seek_to(fd.get(), h.bfOffBits)) return VOLA_READ_ERROR;
    if (lay.bits == 4)
        std::printf("%d %d %d\n", int(lay.row_bytes), int(lay.row_bytes - lay.data_bytes),
                    int(lay.width));
    if (lay.height == 0 || lay.width == 0) return VOLA_OK;

    // A file too short for its rows fails before anything is allocated for them.
    const uint64_t file_size = file_size_limit(fd.get());
    const uint64_t first_row_end = uint64_t(h.bfOffBits) + lay.data_bytes;
    const uint64_t rows_end = first_row_end + uint64_t(lay.height - 1) * lay.row_bytes;
    if (first_row_end > file_size) return VOLA_READ_ERROR;

    size_t stride = (lay.width + 3) & ~size_t(3);
    std::unique_ptr<uint8_t[]> own_indices;
    if (!indices) {
        size_t n = 0;
        if (rows_end > file_size) return VOLA_READ_ERROR;
        if (!mul_size(lay.width, lay.height, &n) || n > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
        own_indices.reset(new (std::nothrow) uint8_t[n]);
        if (!own_indices) return VOLA_NO_MEMORY;
        indices = own_indices.get();
        stride = lay.width;
    }

    if (rows_end <= file_size) return read_bands(fd, lay, indices, stride, palette256, pixels, bytes_per_sample);

    // A file cut short: the rows it holds go into the index rows, and the
    // pixels stay untouched.
    // 8-bit rows without padding go straight into the index rows.
    const bool direct = lay.bits == 8 && lay.row_bytes == lay.width;
    std::unique_ptr<uint8_t[]> row;
    if (!direct) {
        if (lay.row_bytes > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
        row.reset(new (std::nothrow) uint8_t[lay.row_bytes]);
        if (!row) return VOLA_NO_MEMORY;
    }

    for (size_t r = 0; r < lay.height; ++r) {
        uint8_t* out = indices + (lay.top_down ? r : lay.height - 1 - r) * stride;
        uint8_t* in = direct ? out : row.get();
        // The last row's padding may be missing from files in the wild.
        const size_t want = r + 1 < lay.height ? lay.row_bytes : lay.data_bytes;
        const size_t got = read_full(fd.get(), in, want);
        if (got < lay.data_bytes) return VOLA_READ_ERROR;
        switch (lay.bits) {
            case 8:
                if (!direct) std::memcpy(out, in, lay.width);
                break;
            case 4: unpack_nibbles(in, lay.width, out); break;
            default: unpack_bits(in, lay.width, out); break;
        }
        if (got < want) return VOLA_READ_ERROR;
    }

    expand_indices(indices, stride, lay.width, lay.height, palette256, pixels, bytes_per_sample);
    return VOLA_OK;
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
