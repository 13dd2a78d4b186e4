// vola_read_tif: direct-colour, grey and palette TIFF files, scanline by
// scanline through the TIFF decoder, into the caller's layout. The design's
// refusals come first, before any row is decoded.
#include "tiff_codec.h"

#include "../../core/palette.h"

#include <cstring>

namespace vola::tiff {
namespace {

// A conversion from the file's samples to the caller's, or a straight read.
struct ReadConversion {
    int file_bits;
    int file_samples;
    int bytes_per_sample;
    int samples_per_pixel;
    RowConverter cvt;  // null: the scanline already has the caller's layout
};

constexpr ReadConversion READ_CONVERSIONS[] = {
    {8, 1, 1, 1, nullptr},
    {8, 3, 1, 4, cvt_8x3_8x4},
    {8, 4, 1, 4, nullptr},  // cvt_8x4_8x4 is a copy: read straight into the caller's row
    {8, 1, 2, 1, cvt_8x1_16x1},
    {8, 3, 2, 4, cvt_8x3_16x4_rev},
    {8, 4, 2, 4, cvt_8x4_16x4_rev},
    {16, 3, 1, 4, cvt_16x3_8x4},
    {16, 4, 1, 4, cvt_16x4_8x4},
    {16, 1, 2, 1, nullptr},
    {16, 3, 2, 4, cvt_16x3_16x4_rev},
    {16, 4, 2, 4, cvt_16x4_16x4_rev},
};

// The table row for the file's depth and samples and the caller's layout; null when none.
const ReadConversion* find_read_conversion(int bits, int samples, int bytes_per_sample,
                                           int samples_per_pixel) {
    for (const auto& c : READ_CONVERSIONS)
        if (c.file_bits == bits && c.file_samples == samples &&
            c.bytes_per_sample == bytes_per_sample && c.samples_per_pixel == samples_per_pixel)
            return &c;
    return nullptr;
}

// Rows of a direct-colour image into the caller's rows: straight when the
// scanline already has the caller's layout, else through the converter.
class DirectRows final : public RowSink {
public:
    DirectRows(const ReadConversion& conv, uint8_t* pixels, size_t stride, size_t width, size_t in_pixel,
               size_t out_pixel)
        : conv_(conv), pixels_(pixels), stride_(stride), width_(width), in_pixel_(in_pixel), out_pixel_(out_pixel) {}
    uint8_t* target(uint32_t r) override { return conv_.cvt ? nullptr : pixels_ + size_t(r) * stride_; }
    void row(uint32_t r, const uint8_t* const* planes) override {
        if (conv_.cvt)
            convert_pixels(conv_.cvt, planes[0], in_pixel_, pixels_ + size_t(r) * stride_,
                           size_t(conv_.samples_per_pixel), out_pixel_, width_);
    }

private:
    const ReadConversion& conv_;
    uint8_t* pixels_;
    size_t stride_, width_, in_pixel_, out_pixel_;
};

// The status of a failed row read: damaged data as a read error too, since
// libjpeg only warns about it and fills in grey.
int row_status(RowFault fault, const Diagnostics& diag) {
    switch (fault) {
    case RowFault::NONE: return diag.jpeg_seen ? VOLA_READ_ERROR : VOLA_OK;
    case RowFault::SIZE: return VOLA_NO_SUPPORT;
    case RowFault::NO_MEMORY: return VOLA_NO_MEMORY;
    default: return VOLA_READ_ERROR;
    }
}

// Reads every scanline in the caller's layout, straight or through a converter.
int read_direct(TIFF* tif, const Directory& dir, Diagnostics& diag, uint8_t* pixels, int buffer_width,
                int samples_per_pixel, int bytes_per_sample) {
    const ReadConversion* conv =
        find_read_conversion(dir.bits, dir.samples, bytes_per_sample, samples_per_pixel);
    if (!conv || !pixels) return VOLA_NO_SUPPORT;
    if (buffer_width < 0 || uint32_t(buffer_width) < dir.width) return VOLA_NO_SUPPORT;

    const size_t file_bytes = size_t(dir.bits / 8);
    const size_t out_pixel = size_t(samples_per_pixel) * size_t(bytes_per_sample);
    size_t scan = 0, stride = 0, total = 0;
    if (!mul_size(dir.width, dir.samples, file_bytes, &scan) ||
        !mul_size(size_t(buffer_width), out_pixel, &stride) || !mul_size(stride, dir.height, &total))
        return VOLA_NO_SUPPORT;  // no caller buffer can be that large
    if (dir.height == 0) return VOLA_OK;
    if (!scanline_is(tif, scan)) return VOLA_NO_SUPPORT;
    if (conv->cvt && scan > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;

    RowReader reader(tif, dir, 1);
    if (reader.check() != RowFault::NONE) return VOLA_NO_SUPPORT;
    DirectRows sink(*conv, pixels, stride, dir.width, size_t(dir.samples) * file_bytes, out_pixel);
    diag.jpeg_seen = false;  // what the directory's tables said is no fault of the pixels
    return row_status(reader.read(sink), diag);
}

// Spreads a scanline of width indices of bits (1 to 7) each, first pixel in
// the high bits, to one index per byte. line must hold one byte past the scanline.
void unpack_indices(const uint8_t* line, uint8_t* out, size_t width, unsigned bits) {
    const unsigned mask = (1u << bits) - 1;
    size_t bit = 0;
    for (size_t x = 0; x < width; ++x, bit += bits) {
        const unsigned pair = unsigned(line[bit >> 3]) << 8 | line[(bit >> 3) + 1];
        out[x] = uint8_t((pair >> (16 - bits - (bit & 7))) & mask);
    }
}

// Index rows into the caller's index buffer: 8-bit scanlines straight, fewer
// bits spread to one index a byte.
class IndexRows final : public RowSink {
public:
    IndexRows(uint8_t* indices, size_t row, size_t width, unsigned bits)
        : indices_(indices), row_(row), width_(width), bits_(bits) {}
    uint8_t* target(uint32_t r) override { return bits_ == 8 ? indices_ + size_t(r) * row_ : nullptr; }
    void row(uint32_t r, const uint8_t* const* planes) override {
        if (bits_ != 8) unpack_indices(planes[0], indices_ + size_t(r) * row_, width_, bits_);
    }

private:
    uint8_t* indices_;
    size_t row_, width_;
    unsigned bits_;
};

// Reads a palette image: indices (rows R = width rounded up to 4 apart), the
// Bgrx32 palette of 2^bits entries, and Bgrx64 pixels expanded through it.
int read_palette(TIFF* tif, const Directory& dir, Diagnostics& diag, uint8_t* pixels, uint8_t* indices,
                 uint8_t* palette) {
    if (!indices || !palette || !pixels) return VOLA_BAD_TYPE;
    if (dir.bits < 1 || dir.bits > 8 || dir.samples != 1) return VOLA_NO_SUPPORT;
    if (!dir.colormap[0]) return VOLA_READ_ERROR;
    const uint16_t* red = dir.colormap[0];
    const uint16_t* green = dir.colormap[1];
    const uint16_t* blue = dir.colormap[2];
    // Entries past 2^bits stay zero, so no index can reach a colour the file lacks.
    uint8_t palette256[256 * 4] = {};
    const size_t entries = size_t(1) << dir.bits;
    for (size_t i = 0; i < entries; ++i) {
        palette256[4 * i + 0] = uint8_t(blue[i] >> 8);
        palette256[4 * i + 1] = uint8_t(green[i] >> 8);
        palette256[4 * i + 2] = uint8_t(red[i] >> 8);
    }
    std::memcpy(palette, palette256, 4 * entries);

    const size_t width = dir.width;
    const size_t row = (width + 3) & ~size_t(3);
    size_t scan = 0, total = 0;
    if (!mul_size(width, dir.bits, &scan) || !mul_size(row, dir.height, &total) ||
        !mul_size(width, 8, dir.height, &total))
        return VOLA_NO_SUPPORT;  // no caller buffer can be that large
    scan = (scan + 7) / 8;
    if (dir.height == 0) return VOLA_OK;
    if (!scanline_is(tif, scan)) return VOLA_NO_SUPPORT;

    RowReader reader(tif, dir, 1);
    if (reader.check() != RowFault::NONE) return VOLA_NO_SUPPORT;
    IndexRows sink(indices, row, width, dir.bits);
    diag.jpeg_seen = false;
    const int st = row_status(reader.read(sink), diag);
    if (st != VOLA_OK) return st;
    expand_indices(indices, row, width, dir.height, palette256, pixels, 2);
    return VOLA_OK;
}

// The whole read once the file is open; returns the status.
int read_tif(TIFF* tif, Diagnostics& diag, uint8_t* pixels, int buffer_width, int samples_per_pixel,
             int bytes_per_sample, uint8_t* indices, uint8_t* palette) {
    Directory dir;
    read_directory(tif, dir);
    if (!dir.has_width || !dir.has_height || !dir.has_bits || !dir.has_photometric) return VOLA_INVALID_HEADER;
    if (dir.orientation != ORIENTATION_TOPLEFT || dir.planar != PLANARCONFIG_CONTIG) return VOLA_NO_SUPPORT;
    // Tiles hold no scanlines; libtiff would only fail each row.
    if (dir.tiled) return VOLA_NO_SUPPORT;

    if (dir.photometric == PHOTOMETRIC_PALETTE) return read_palette(tif, dir, diag, pixels, indices, palette);
    return read_direct(tif, dir, diag, pixels, buffer_width, samples_per_pixel, bytes_per_sample);
}

}  // namespace
}  // namespace vola::tiff

extern "C" VOLA_API int vola_read_tif(const char* path, void* pixels, int buffer_width,
                                      int samples_per_pixel, int bytes_per_sample,
                                      unsigned char* indices, unsigned char* palette) {
    using namespace vola::tiff;
    return vola::guard_status([&] {
        int status = VOLA_OK;
        Diagnostics diag;
        TiffHandle tiff = open_file(path, diag, &status);
        if (!tiff) return vola::report(status);
        status = read_tif(tiff.get(), diag, static_cast<uint8_t*>(pixels), buffer_width, samples_per_pixel,
                          bytes_per_sample, indices, palette);
        return close_tiff_and_report(status, tiff);
    });
}
