// vola_read_bmp with buffers sized from vola_get_image_info as a caller sizes
// them: W x H pixels of 4 or 8 bytes, R x H indices (R = W rounded up to 4)
// and a palette of 4 << bits bytes. A successful read must give every pixel
// the colour of its index.
//
// Selector: bit 0 16-bit samples; bit 1 the caller's index buffer; bit 2 the
// caller's palette; bit 3 a layout the reader refuses (three samples per
// pixel), which must not touch anything.
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

namespace {

// Fails unless each pixel is the palette entry of its index: Rgbx32 bytes
// red, green, blue, X, or Bgrx64 samples blue, green, red, X each x 256.
void check_colours(const uint8_t* pixels, int bytes_per_sample, const uint8_t* indices,
                   size_t stride, size_t width, size_t height, const uint8_t* palette) {
    for (size_t r = 0; r < height; ++r)
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* e = palette + 4 * indices[r * stride + x];
            if (bytes_per_sample == 1) {
                const uint8_t* p = pixels + 4 * (r * width + x);
                if (p[0] != e[2] || p[1] != e[1] || p[2] != e[0] || p[3] != e[3])
                    fail("a BMP pixel is not the colour of its index");
            } else {
                const uint8_t* p = pixels + 8 * (r * width + x);
                const uint8_t want[8] = {0, e[0], 0, e[1], 0, e[2], 0, e[3]};
                if (std::memcmp(p, want, 8) != 0) fail("a BMP pixel is not the colour of its index");
            }
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    TempFile file(in.data, in.size);
    const ImageInfo* info = image_info_of(file, VOLA_FORMAT_BMP);
    if (!info) return 0;

    // A negative width describes no buffer; the reader must refuse it untouched.
    const bool sized = info->width >= 0;
    const size_t w = sized ? size_t(info->width) : 0;
    const size_t h = sized ? size_t(std::llabs(static_cast<long long>(info->height))) : 0;
    const int bits = info->bits_per_pixel;
    const bool refused_layout = (in.selector & 8) != 0;
    const int bytes_per_sample = (in.selector & 1) ? 2 : 1;
    size_t pixel_bytes = 0, index_bytes = 0;
    const size_t palette_bytes = (bits == 1 || bits == 4 || bits == 8) ? size_t(4) << bits : 0;
    if (!refused_layout &&
        (!caller_bytes({w, h, size_t(4 * bytes_per_sample)}, MAX_CALLER_BYTES, &pixel_bytes) ||
         !caller_bytes({(w + 3) & ~size_t(3), h}, MAX_CALLER_BYTES, &index_bytes)))
        return 0;
    const bool with_indices = (in.selector & 2) != 0, with_palette = (in.selector & 4) != 0;
    GuardedBuffer pixels(pixel_bytes), indices(with_indices ? index_bytes : 0),
        palette(with_palette && !refused_layout ? palette_bytes : 0);
    if (!pixels.ok() || !indices.ok() || !palette.ok()) return 0;

    const int status = vola_read_bmp(file.path(), pixels.data(), 0, refused_layout ? 3 : 4,
                                     bytes_per_sample, with_indices ? indices.data() : nullptr,
                                     with_palette ? palette.data() : nullptr);
    check_status(status);
    if (refused_layout && status != VOLA_NO_SUPPORT) fail("vola_read_bmp took three samples per pixel");
    if (!sized && status == VOLA_OK) fail("vola_read_bmp read a negative width");
    pixels.check();
    indices.check();
    palette.check();
    if (status == VOLA_OK && with_indices && with_palette && w != 0)
        check_colours(pixels.data(), bytes_per_sample, indices.data(), (w + 3) & ~size_t(3), w, h,
                      palette.data());
    return 0;
}
