// vola_read_tif with buffers sized from vola_get_image_info as a caller sizes
// them. Direct colour: (H - 1) x stride + W x samples x bytes, the reader
// writing the first W pixels of each row only. Palette images: W x H x 8
// pixel bytes, R x H indices (R = W rounded up to 4) and 4 bytes per palette
// entry; the direct-colour path gets empty index and palette buffers, which
// it must not touch.
//
// Selector: bits 0-1 the layout (1 x 1, 4 x 1, 1 x 2, 4 x 2); bits 2-3 the
// buffer width: W, one or two pixels more, or one pixel less (refused for
// direct colour); bit 4 no index buffer and bit 5 no palette, which a
// palette image must refuse.
#include <algorithm>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    TempFile file(in.data, in.size);
    const ImageInfo* info = image_info_of(file, VOLA_FORMAT_TIFF);
    if (!info) return 0;
    if (info->width < 0 || info->height < 0) fail("vola_get_image_info reported a negative TIFF size");

    const RowChoice choice = choose_rows(in.selector, info->width);
    const int spp = choice.samples_per_pixel;
    const int bps = choice.bytes_per_sample;
    const size_t w = size_t(info->width), h = size_t(info->height);
    const size_t row = choice.row;
    const bool palette_image = info->palette_entries > 0;
    const bool with_indices = (in.selector & 16) == 0, with_palette = (in.selector & 32) == 0;

    size_t pixel_bytes = 0, index_bytes = 0, palette_bytes = 0, pixels_in_buffer = 0;
    if (!caller_bytes({row, h}, MAX_EXPANDED_PIXELS, &pixels_in_buffer)) return 0;
    if (palette_image) {
        if (!caller_bytes({w, h, 8}, MAX_CALLER_BYTES, &pixel_bytes) ||
            !caller_bytes({(w + 3) & ~size_t(3), h}, MAX_CALLER_BYTES, &index_bytes) ||
            !caller_bytes({size_t(info->palette_entries), 4}, MAX_CALLER_BYTES, &palette_bytes))
            return 0;
    } else {
        const size_t pixel = size_t(spp * bps);
        if (!strided_bytes(h, row * pixel, std::min(row, w) * pixel, MAX_CALLER_BYTES, &pixel_bytes))
            return 0;
    }
    GuardedBuffer pixels(pixel_bytes), indices(index_bytes), palette(palette_bytes);
    if (!pixels.ok() || !indices.ok() || !palette.ok()) return 0;
    const int status =
        vola_read_tif(file.path(), pixels.data(), int(row), spp, bps,
                      with_indices ? indices.data() : nullptr, with_palette ? palette.data() : nullptr);
    check_status(status);
    if (status == VOLA_OK && palette_image && !(with_indices && with_palette))
        fail("vola_read_tif read a palette image without its index or palette buffer");
    if (status == VOLA_OK && !palette_image && row < w && h > 0)
        fail("vola_read_tif took a buffer row shorter than the image");
    pixels.check();
    indices.check();
    palette.check();
    return 0;
}
