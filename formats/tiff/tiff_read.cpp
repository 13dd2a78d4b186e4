// vola_read_tif: direct-colour, grey and palette TIFF files, scanline by
// scanline through libtiff, into the caller's layout.
#include "tiff_format.h"

#include "../../core/palette.h"

#include <cstring>

namespace vola::tiff {
namespace {

// The directory fields that decide how an image is read.
struct TiffLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 0;
    uint16_t photometric = 0;
    uint16_t samples = 1;
};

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

// True when libtiff's scanline is exactly the bytes we size our buffers for,
// so a scanline read never writes past them (subsampled YCbCr, for one, differs).
bool scanline_is(TIFF* tif, size_t bytes) {
    return bytes != 0 && TIFFScanlineSize64(tif) == uint64_t(bytes);
}

// Reads every scanline in the caller's layout, straight or through a converter.
int read_direct(TIFF* tif, const TiffLayout& lay, uint8_t* pixels, int buffer_width,
                int samples_per_pixel, int bytes_per_sample) {
    const ReadConversion* conv =
        find_read_conversion(lay.bits, lay.samples, bytes_per_sample, samples_per_pixel);
    if (!conv || !pixels) return VOLA_NO_SUPPORT;
    if (buffer_width < 0 || uint32_t(buffer_width) < lay.width) return VOLA_NO_SUPPORT;

    const size_t file_bytes = size_t(lay.bits / 8);
    const size_t out_pixel = size_t(samples_per_pixel) * size_t(bytes_per_sample);
    size_t scan = 0, stride = 0, total = 0;
    if (!mul_size(lay.width, lay.samples, file_bytes, &scan) ||
        !mul_size(size_t(buffer_width), out_pixel, &stride) || !mul_size(stride, lay.height, &total))
        return VOLA_NO_SUPPORT;  // no caller buffer can be that large
    if (lay.height == 0) return VOLA_OK;
    if (!scanline_is(tif, scan)) return VOLA_NO_SUPPORT;

    if (!conv->cvt) {
        for (uint32_t r = 0; r < lay.height; ++r)
            if (TIFFReadScanline(tif, pixels + size_t(r) * stride, r, 0) != 1) return VOLA_READ_ERROR;
        return VOLA_OK;
    }
    if (scan > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[scan]);
    if (!line) return VOLA_NO_MEMORY;
    const size_t in_pixel = size_t(lay.samples) * file_bytes;
    for (uint32_t r = 0; r < lay.height; ++r) {
        if (TIFFReadScanline(tif, line.get(), r, 0) != 1) return VOLA_READ_ERROR;
        convert_pixels(conv->cvt, line.get(), in_pixel, pixels + size_t(r) * stride,
                       size_t(samples_per_pixel), out_pixel, lay.width);
    }
    return VOLA_OK;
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

// Reads a palette image: indices (rows R = width rounded up to 4 apart), the
// Bgrx32 palette of 2^bits entries, and Bgrx64 pixels expanded through it.
int read_palette(TIFF* tif, const TiffLayout& lay, uint8_t* pixels, uint8_t* indices, uint8_t* palette) {
    if (!indices || !palette || !pixels) return VOLA_BAD_TYPE;
    if (lay.bits < 1 || lay.bits > 8 || lay.samples != 1) return VOLA_NO_SUPPORT;

    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        return VOLA_READ_ERROR;
    // Entries past 2^bits stay zero, so no index can reach a colour the file lacks.
    uint8_t palette256[256 * 4] = {};
    const size_t entries = size_t(1) << lay.bits;
    for (size_t i = 0; i < entries; ++i) {
        palette256[4 * i + 0] = uint8_t(blue[i] >> 8);
        palette256[4 * i + 1] = uint8_t(green[i] >> 8);
        palette256[4 * i + 2] = uint8_t(red[i] >> 8);
    }
    std::memcpy(palette, palette256, 4 * entries);

    const size_t width = lay.width;
    const size_t row = (width + 3) & ~size_t(3);
    size_t scan = 0, total = 0;
    if (!mul_size(width, lay.bits, &scan) || !mul_size(row, lay.height, &total) ||
        !mul_size(width, 8, lay.height, &total))
        return VOLA_NO_SUPPORT;  // no caller buffer can be that large
    scan = (scan + 7) / 8;
    if (lay.height == 0) return VOLA_OK;
    if (!scanline_is(tif, scan)) return VOLA_NO_SUPPORT;

    if (lay.bits == 8) {
        for (uint32_t r = 0; r < lay.height; ++r)
            if (TIFFReadScanline(tif, indices + size_t(r) * row, r, 0) != 1) return VOLA_READ_ERROR;
    } else {
        std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[scan + 1]);
        if (!line) return VOLA_NO_MEMORY;
        line[scan] = 0;
        for (uint32_t r = 0; r < lay.height; ++r) {
            if (TIFFReadScanline(tif, line.get(), r, 0) != 1) return VOLA_READ_ERROR;
            unpack_indices(line.get(), indices + size_t(r) * row, width, lay.bits);
        }
    }
    expand_indices(indices, row, width, lay.height, palette256, pixels, 2);
    return VOLA_OK;
}

// The whole read once the file is open; returns the status.
int read_tif(TIFF* tif, uint8_t* pixels, int buffer_width, int samples_per_pixel, int bytes_per_sample,
             uint8_t* indices, uint8_t* palette) {
    TiffLayout lay;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &lay.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &lay.height) ||
        !TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &lay.bits) ||
        !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &lay.photometric))
        return VOLA_INVALID_HEADER;
    uint16_t orientation = 0, planar = 0;
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &lay.samples) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar))
        return VOLA_INVALID_HEADER;
    if (orientation != ORIENTATION_TOPLEFT || planar != PLANARCONFIG_CONTIG) return VOLA_NO_SUPPORT;
    // Tiles hold no scanlines; libtiff would only fail each row.
    if (TIFFIsTiled(tif)) return VOLA_NO_SUPPORT;

    if (lay.photometric == PHOTOMETRIC_PALETTE) return read_palette(tif, lay, pixels, indices, palette);
    return read_direct(tif, lay, pixels, buffer_width, samples_per_pixel, bytes_per_sample);
}

}  // namespace
}  // namespace vola::tiff

extern "C" VOLA_API int vola_read_tif(const char* path, void* pixels, int buffer_width,
                                      int samples_per_pixel, int bytes_per_sample,
                                      unsigned char* indices, unsigned char* palette) {
    using namespace vola::tiff;
    return vola::guard_status([&] {
        int status = VOLA_OK;
        TiffHandle tiff = open_tiff_for_reading(path, &status);
        if (!tiff) return vola::report(status);
        status = read_tif(tiff.get(), static_cast<uint8_t*>(pixels), buffer_width, samples_per_pixel,
                          bytes_per_sample, indices, palette);
        return close_tiff_and_report(status, tiff);
    });
}
