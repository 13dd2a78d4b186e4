// The one BMP encoder: the headers and the stored rows of uncompressed 1-,
// 4-, 8-, 24- and 32-bit files, rows bottom row first. vola_write_bmp
// (bmp_write.cpp) and the picture layer's save_bmp (bmp_picture.cpp) are
// thin faces over it.
#ifndef VOLA_BMP_ENCODE_H
#define VOLA_BMP_ENCODE_H

#include "bmp_format.h"

#include <cstddef>
#include <cstdint>

namespace vola::bmp {

// The sizes and header values of a file to be written, all checked to fit
// the file's 32-bit fields.
struct Plan {
    unsigned bits = 0;        // 1, 4, 8: indices; 24: RGB; 32: RGBA
    size_t width = 0;
    size_t height = 0;
    size_t row_bytes = 0;     // L
    size_t entries = 0;       // palette entries written
    uint32_t info_size = 0;   // 40, or 108 for 32 bits: the alpha mask needs the longer header
    size_t head_bytes = 0;    // the two headers: 14 + info_size
    uint32_t offset = 0;      // of the pixels: the headers and the palette before them
    uint32_t file_size = 0;
    uint32_t resolution = 0;  // pixels per metre, both directions
};

// Plans a file of width x height pixels at bits per pixel with entries
// palette entries (0 above 8 bits); false when no BMP file can hold it.
bool plan_file(unsigned bits, uint64_t width, uint64_t height, uint64_t entries, uint32_t resolution,
               Plan* plan);

// The two headers, plan.head_bytes bytes at out. A 32-bit file gets a
// 108-byte header with bit fields: red, green, blue and alpha one byte each,
// in sRGB, which every reader of alpha in BMP files takes.
void encode_headers(const Plan& plan, uint8_t* out);

// One stored row of plan.row_bytes at out, padding zero: width indices
// packed at 1, 4 or 8 bits (first pixel in the high bits; 4-bit pairs as
// first << 4 | second), or width RGBA pixels as BGR or BGRA.
void encode_row(const Plan& plan, const uint8_t* in, uint8_t* out);

// Encodes the rows of a picture whose row y starts at top + y * step,
// bottom row first, each into the next row that sink.row() hands out (null:
// the sink failed); then sink.finish(). False when the sink fails.
template <class Sink>
bool encode_rows(const Plan& plan, const uint8_t* top, size_t step, Sink& sink) {
    for (size_t y = plan.height; y-- > 0;) {
        uint8_t* out = sink.row();
        if (!out) return false;
        encode_row(plan, top + y * step, out);
    }
    return sink.finish();
}

}  // namespace vola::bmp

#endif
