// The ILBM readers: ReadLBM on every input, then vola_read_lbm with buffers
// sized from vola_get_lbm_image_info as a caller sizes them: W x H pixels of
// 4 or 8 bytes, W x H indices and 4 bytes per "CMAP" colour. The record of a
// successful ReadLBM must hold as many bytes as it claims, and
// vola_read_lbm's indices and palette must be what ReadLBM read.
//
// Selector: bit 0 16-bit samples; bit 1 the caller's index buffer; bit 2 the
// caller's palette; bit 3 a layout the reader refuses (three samples per
// pixel), which still fills the index and palette buffers.
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

namespace {

// Reads the first and the last byte of a buffer the record claims to hold n
// bytes, so one allocated smaller shows up under the address sanitizer;
// returns a value the compiler must keep.
unsigned touch(const unsigned char* p, size_t n) { return n ? p[0] + p[n - 1] : 0; }

volatile unsigned sink;

// vola_read_lbm into buffers sized from the information record, checked
// against what ReadLBM read from the same file (read is its result).
void read_into_caller_buffers(const char* path, const ImageInfo& info, unsigned selector,
                              signed char read, const LBMImage& image) {
    const size_t w = size_t(info.width), h = size_t(info.height);
    const size_t entries = size_t(info.palette_entries);
    const bool refused_layout = (selector & 8) != 0;
    const int bytes_per_sample = (selector & 1) ? 2 : 1;
    const bool with_indices = (selector & 2) != 0, with_palette = (selector & 4) != 0;
    size_t pixel_bytes = 0, index_bytes = 0;
    if (!caller_bytes({w, h}, MAX_EXPANDED_PIXELS, &index_bytes)) return;
    if (!refused_layout &&
        !caller_bytes({w, h, size_t(4 * bytes_per_sample)}, MAX_CALLER_BYTES, &pixel_bytes))
        return;
    GuardedBuffer pixels(pixel_bytes), indices(with_indices ? index_bytes : 0),
        palette(with_palette ? 4 * entries : 0);
    if (!pixels.ok() || !indices.ok() || !palette.ok()) return;

    const int status = vola_read_lbm(path, pixels.data(), 0, refused_layout ? 3 : 4, bytes_per_sample,
                                     with_indices ? indices.data() : nullptr,
                                     with_palette ? palette.data() : nullptr);
    check_status(status);
    pixels.check();
    indices.check();
    palette.check();
    if (refused_layout && status == VOLA_OK) fail("vola_read_lbm took three samples per pixel");
    // A refused layout still fills the index and palette buffers.
    if ((status == VOLA_READ_ERROR) != (read != 1))
        fail("vola_read_lbm and ReadLBM disagree on the file");
    if (read != 1) return;
    if (with_indices && index_bytes != 0 && std::memcmp(indices.data(), image.pixels, index_bytes) != 0)
        fail("vola_read_lbm delivered other indices than ReadLBM");
    for (size_t i = 0; with_palette && i < entries; ++i) {
        const uint8_t* p = palette.data() + 4 * i;
        const unsigned char* c = image.clut + 3 * i;
        if (p[0] != c[2] || p[1] != c[1] || p[2] != c[0] || p[3] != 0)
            fail("vola_read_lbm delivered another palette than ReadLBM");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    TempFile file(in.data, in.size);

    mark_errno();
    LBMImage image;
    std::memset(&image, 0, sizeof image);
    const signed char read = ReadLBM(file.path(), &image);
    expect_errno_untouched();
    if (read != 1 && read != -1) fail("ReadLBM returned neither 1 nor -1");
    if (read == 1) {
        if (image.clutLength < 0) fail("ReadLBM succeeded with a negative colour-table length");
        sink = touch(image.clut, size_t(image.clutLength) / 3 * 3) +
               touch(image.pixels, size_t(image.width) * image.height);
    }

    const ImageInfo* info = vola_get_lbm_image_info(file.path());
    expect_errno_untouched();
    if (read == 1 && (!info || info->width != image.width || info->height != image.height ||
                      info->palette_entries != image.clutLength / 3))
        fail("vola_get_lbm_image_info describes another picture than ReadLBM read");
    if (info) {
        if (info->format != VOLA_FORMAT_LBM || info->width < 0 || info->height < 0 ||
            info->palette_entries < 0)
            fail("vola_get_lbm_image_info reported an impossible record");
        read_into_caller_buffers(file.path(), *info, in.selector, read, image);
    }
    std::free(image.clut);
    std::free(image.pixels);
    return 0;
}
