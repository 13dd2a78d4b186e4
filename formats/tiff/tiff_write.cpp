// vola_write_tif and vola_write_tif_color_index: LZW-compressed TIFF files,
// two rows per strip, written scanline by scanline through libtiff.
#include "tiff_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vola::tiff {
namespace {

// libtiff's file operations on our own descriptor, carried in the client handle.
int fd_of(thandle_t h) { return int(reinterpret_cast<intptr_t>(h)); }

// Whole reads and writes; a short count tells libtiff the operation failed.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
    return n < 0 ? -1 : tmsize_t(read_full(fd_of(h), buf, size_t(n)));
}
tmsize_t write_proc(thandle_t h, void* buf, tmsize_t n) {
    return n < 0 ? -1 : tmsize_t(write_full(fd_of(h), buf, size_t(n)));
}
// Returns the new offset, or all ones on failure as libtiff expects.
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    const off_t r = ::lseek(fd_of(h), off_t(off), whence);
    return r < 0 ? toff_t(-1) : toff_t(r);
}
// The descriptor belongs to the TiffHandle, which closes it and checks the result.
int close_proc(thandle_t) { return 0; }
// The file's current size; 0 when it cannot be learnt.
toff_t size_proc(thandle_t h) {
    struct stat st;
    return ::fstat(fd_of(h), &st) == 0 ? toff_t(st.st_size) : 0;
}
// A file being written is never mapped.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

}  // namespace

TiffHandle open_tiff_for_writing(const char* path, int* status) {
    *status = VOLA_BAD_OPEN;
    if (!path) return TiffHandle();
    TiffOptions opts = silent_tiff_options();
    if (!opts) {
        *status = VOLA_NO_MEMORY;
        return TiffHandle();
    }
    // libtiff reads back what it wrote when it rewrites a directory, hence read-write.
    FdHandle fd(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_BINARY | O_CLOEXEC, 0666));
    if (!fd) return TiffHandle();
    TIFF* tif = TIFFClientOpenExt(path, "w", reinterpret_cast<thandle_t>(intptr_t(fd.get())), read_proc,
                                  write_proc, seek_proc, close_proc, size_proc, map_proc, unmap_proc,
                                  opts.get());
    if (!tif) return TiffHandle();
    *status = VOLA_OK;
    return TiffHandle(tif, std::move(fd));
}

namespace {

// A conversion from the caller's layout to the file's samples, or a straight write.
struct WriteConversion {
    int buffer_bytes_per_sample;
    int buffer_samples_per_pixel;
    int bytes_per_sample;
    int samples_per_pixel;
    RowConverter cvt;  // null: the buffer row already is the scanline
};

constexpr WriteConversion WRITE_CONVERSIONS[] = {
    {1, 4, 1, 3, cvt_8x4_8x3},
    {1, 4, 1, 4, cvt_8x4_8x4},
    {2, 4, 1, 3, cvt_16x4_8x3_rev},
    {2, 4, 1, 4, cvt_16x4_8x4_rev},
    {2, 1, 1, 1, cvt_16x1_8x1},
    {2, 1, 2, 1, nullptr},
    {2, 4, 2, 3, cvt_16x4_16x3_rev},
    {2, 4, 2, 4, cvt_16x4_16x4_rev},
};

// The table row for the caller's layout and the file's; null when none.
const WriteConversion* find_write_conversion(int buffer_bytes_per_sample, int buffer_samples_per_pixel,
                                             int bytes_per_sample, int samples_per_pixel) {
    for (const auto& c : WRITE_CONVERSIONS)
        if (c.buffer_bytes_per_sample == buffer_bytes_per_sample &&
            c.buffer_samples_per_pixel == buffer_samples_per_pixel &&
            c.bytes_per_sample == bytes_per_sample && c.samples_per_pixel == samples_per_pixel)
            return &c;
    return nullptr;
}

// Sets the tags of a grey or RGB(A) file, in their fixed order; false when libtiff refuses one.
bool set_direct_tags(TIFF* tif, uint32_t width, uint32_t height, int samples, int bytes) {
    const int photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8 * bytes) == 1 &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) == 1 &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
           TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0) == 1 &&
           TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0) == 1 &&
           TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE) == 1;
}

// Sets the tags of a palette file, in their fixed order, then its ColorMap
// from a Bgrx32 palette of 2^bits entries; false when libtiff refuses one.
bool set_palette_tags(TIFF* tif, uint32_t width, uint32_t height, int bits, const uint8_t* palette) {
    if (!(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
          TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
          TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) == 1 &&
          TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
          TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
          TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) == 1 &&
          TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2) == 1 &&
          TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
          TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
          TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0) == 1 &&
          TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0) == 1 &&
          TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE) == 1))
        return false;
    uint16_t red[256], green[256], blue[256];
    const int entries = 1 << bits;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* e = palette + 4 * i;
        red[i] = uint16_t(e[2] << 8);
        green[i] = uint16_t(e[1] << 8);
        blue[i] = uint16_t(e[0] << 8);
    }
    return TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue) == 1;
}

// The whole direct-colour write; refusals come before the file is touched.
int write_tif(const char* path, const uint8_t* pixels, int buffer_width, int samples_per_pixel,
              int bytes_per_sample, int buffer_samples_per_pixel, int buffer_bytes_per_sample, int width,
              int height) {
    const WriteConversion* conv = find_write_conversion(buffer_bytes_per_sample, buffer_samples_per_pixel,
                                                        bytes_per_sample, samples_per_pixel);
    if (!conv || width <= 0 || height <= 0 || buffer_width < width || !pixels)
        return report(VOLA_NO_SUPPORT);
    const size_t in_pixel = size_t(buffer_samples_per_pixel) * size_t(buffer_bytes_per_sample);
    const size_t out_pixel = size_t(samples_per_pixel) * size_t(bytes_per_sample);
    size_t stride = 0, scan = 0, total = 0;
    if (!mul_size(size_t(buffer_width), in_pixel, &stride) || !mul_size(stride, size_t(height), &total) ||
        !mul_size(size_t(width), out_pixel, &scan))
        return report(VOLA_NO_SUPPORT);  // no caller buffer can be that large

    // Taken before the file is created, so a lack of memory leaves it untouched.
    std::unique_ptr<uint8_t[]> line;
    if (conv->cvt) {
        if (scan > MAX_WORK_BUFFER) return report(VOLA_NO_MEMORY);
        line.reset(new (std::nothrow) uint8_t[scan]);
        if (!line) return report(VOLA_NO_MEMORY);
    }

    int status = VOLA_OK;
    TiffHandle tiff = open_tiff_for_writing(path, &status);
    if (!tiff) return report(status);
    TIFF* tif = tiff.get();
    if (!set_direct_tags(tif, uint32_t(width), uint32_t(height), samples_per_pixel, bytes_per_sample))
        return close_tiff_and_report(VOLA_WRITE_ERROR, tiff);
    for (int r = 0; r < height; ++r) {
        const uint8_t* row = pixels + size_t(r) * stride;
        // Without a predictor and in host byte order libtiff only reads the
        // buffer it is given, so the caller's row may go to it unchanged.
        void* scanline = const_cast<uint8_t*>(row);
        if (conv->cvt) {
            convert_pixels(conv->cvt, row, in_pixel, line.get(), size_t(samples_per_pixel), out_pixel,
                           size_t(width));
            scanline = line.get();
        }
        if (TIFFWriteScanline(tif, scanline, uint32_t(r), 0) != 1)
            return close_tiff_and_report(VOLA_WRITE_ERROR, tiff);
    }
    return close_tiff_and_report(VOLA_OK, tiff);
}

// The whole palette write; refusals come before the file is touched.
int write_tif_color_index(const char* path, const uint8_t* indices, int row_stride, int bits, int width,
                          int height, const uint8_t* palette) {
    if (bits < 1 || bits > 8 || width <= 0 || height <= 0 || !indices || !palette)
        return report(VOLA_NO_SUPPORT);
    const size_t scan = (size_t(width) * size_t(bits) + 7) / 8;
    if (row_stride < 0 || size_t(row_stride) < scan) return report(VOLA_NO_SUPPORT);

    int status = VOLA_OK;
    TiffHandle tiff = open_tiff_for_writing(path, &status);
    if (!tiff) return report(status);
    TIFF* tif = tiff.get();
    if (!set_palette_tags(tif, uint32_t(width), uint32_t(height), bits, palette))
        return close_tiff_and_report(VOLA_WRITE_ERROR, tiff);
    for (int r = 0; r < height; ++r) {
        // libtiff only reads the row: no predictor, and single bytes need no swapping.
        void* row = const_cast<uint8_t*>(indices + size_t(r) * size_t(row_stride));
        if (TIFFWriteScanline(tif, row, uint32_t(r), 0) != 1)
            return close_tiff_and_report(VOLA_WRITE_ERROR, tiff);
    }
    return close_tiff_and_report(VOLA_OK, tiff);
}

}  // namespace
}  // namespace vola::tiff

extern "C" {

VOLA_API int vola_write_tif(const char* path, const void* pixels, int buffer_width, int samples_per_pixel,
                            int bytes_per_sample, int buffer_samples_per_pixel,
                            int buffer_bytes_per_sample, int width, int height) {
    return vola::guard_writer([&] {
        return vola::tiff::write_tif(path, static_cast<const uint8_t*>(pixels), buffer_width,
                                     samples_per_pixel, bytes_per_sample, buffer_samples_per_pixel,
                                     buffer_bytes_per_sample, width, height);
    });
}

VOLA_API int vola_write_tif_color_index(const char* path, const unsigned char* indices, int row_stride,
                                        int bits_per_index, int unused1, int unused2, int width,
                                        int height, const unsigned char* palette) {
    return vola::guard_writer([&] {
        return vola::tiff::write_tif_color_index(path, indices, row_stride, bits_per_index, width, height,
                                                 palette);
    });
}

}  // extern "C"
