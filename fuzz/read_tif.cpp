// vola_read_tif in each caller layout and on the palette path, sized from
// vola_get_image_info.
#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_diagnostics();
    const Input in = split_input(raw, raw_size, 1);
    TempFile file(in.data, in.size);
    const ImageInfo* info = vola_get_image_info(file.path());
    if (!info || info->format != VOLA_FORMAT_TIFF || info->width < 0 || info->height < 0) return 0;
    static const int layouts[4][2] = {{1, 1}, {4, 1}, {1, 2}, {4, 2}};
    const int spp = layouts[in.selector % 4][0];
    const int bps = layouts[in.selector % 4][1];
    const size_t w = size_t(info->width), h = size_t(info->height);
    const int row = info->width + int((in.selector >> 2) % 2);
    // Direct colour fills rows of the buffer width; palette images fill
    // W x H x 8 bytes, R x H indices and 4 x 2^bits palette bytes.
    const size_t direct = caller_bytes({size_t(row), h, size_t(spp * bps)});
    const size_t expanded = caller_bytes({w, h, 8});
    const size_t pixel_bytes = direct > expanded ? direct : expanded;
    const size_t index_bytes = caller_bytes({(w + 3) & ~size_t(3), h});
    size_t palette_bytes = 4;
    if (info->palette_entries > 0) palette_bytes = caller_bytes({size_t(info->palette_entries), 4});
    if (w != 0 && h != 0 && (direct == 0 || expanded == 0 || index_bytes == 0)) return 0;
    if (palette_bytes == 0) return 0;
    GuardedBuffer px(pixel_bytes), idx(index_bytes), pal(palette_bytes);
    const bool with_palette = (in.selector & 8) == 0;
    vola_read_tif(file.path(), px.data(), row, spp, bps, with_palette ? idx.data() : nullptr,
                  with_palette ? pal.data() : nullptr);
    px.check();
    idx.check();
    pal.check();
    return 0;
}
