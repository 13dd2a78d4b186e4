// vola_write_tif and vola_write_tif_color_index: LZW-compressed TIFF files,
// two rows per strip, written scanline by scanline through the TIFF encoder.
#include "tiff_codec.h"

namespace vola::tiff {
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

// The caller's rows as scanlines: straight, or through the converter into one line.
class BufferRows final : public RowSource {
public:
    BufferRows(const uint8_t* pixels, size_t stride, const WriteConversion& conv, uint8_t* line, size_t in_pixel,
               size_t out_pixel, size_t width)
        : pixels_(pixels), stride_(stride), conv_(conv), line_(line), in_pixel_(in_pixel), out_pixel_(out_pixel),
          width_(width) {}
    const uint8_t* row(uint32_t r) override {
        const uint8_t* row = pixels_ + size_t(r) * stride_;
        // Without a predictor and in host byte order libtiff only reads the
        // buffer it is given, so the caller's row may go to it unchanged.
        if (!conv_.cvt) return row;
        convert_pixels(conv_.cvt, row, in_pixel_, line_, size_t(conv_.samples_per_pixel), out_pixel_, width_);
        return line_;
    }

private:
    const uint8_t* pixels_;
    size_t stride_;
    const WriteConversion& conv_;
    uint8_t* line_;
    size_t in_pixel_, out_pixel_, width_;
};

// The caller's index rows, which are already scanlines.
class IndexRows final : public RowSource {
public:
    IndexRows(const uint8_t* indices, size_t stride) : indices_(indices), stride_(stride) {}
    const uint8_t* row(uint32_t r) override { return indices_ + size_t(r) * stride_; }

private:
    const uint8_t* indices_;
    size_t stride_;
};

// The status of an encode: any fault is a write error.
int encode_status(EncodeFault fault) { return fault == EncodeFault::NONE ? VOLA_OK : VOLA_WRITE_ERROR; }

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
    EncodePlan plan;
    plan.width = uint32_t(width);
    plan.height = uint32_t(height);
    plan.bits = 8 * bytes_per_sample;
    plan.samples = samples_per_pixel;
    plan.photometric = samples_per_pixel == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    plan.rows_per_strip = 2;
    BufferRows rows(pixels, stride, *conv, line.get(), in_pixel, out_pixel, size_t(width));
    return close_tiff_and_report(encode_status(encode(tiff.get(), plan, rows)), tiff);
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
    // The design's ColorMap: each byte times 256 (0xFF is 0xFF00).
    uint16_t red[256], green[256], blue[256];
    const int entries = 1 << bits;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* e = palette + 4 * i;
        red[i] = uint16_t(e[2] << 8);
        green[i] = uint16_t(e[1] << 8);
        blue[i] = uint16_t(e[0] << 8);
    }
    EncodePlan plan;
    plan.width = uint32_t(width);
    plan.height = uint32_t(height);
    plan.bits = bits;
    plan.samples = 1;
    plan.photometric = PHOTOMETRIC_PALETTE;
    plan.rows_per_strip = 2;
    plan.colormap[0] = red;
    plan.colormap[1] = green;
    plan.colormap[2] = blue;
    // libtiff only reads the rows: no predictor, and single bytes need no swapping.
    IndexRows rows(indices, size_t(row_stride));
    return close_tiff_and_report(encode_status(encode(tiff.get(), plan, rows)), tiff);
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
