// The ILBM chunk readers and vola_read_lbm, sized from vola_get_lbm_image_info.
#include <cstdlib>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_diagnostics();
    const Input in = split_input(raw, raw_size, 1);
    TempFile file(in.data, in.size);
    if (in.selector & 4) {
        LBMImage image{};
        ReadLBM(file.path(), &image);
        std::free(image.clut);
        std::free(image.pixels);
        return 0;
    }
    const ImageInfo* info = vola_get_lbm_image_info(file.path());
    if (!info || info->width < 0 || info->height < 0 || info->palette_entries < 0) return 0;
    const int bps = (in.selector & 1) ? 2 : 1;
    const size_t w = size_t(info->width), h = size_t(info->height);
    const size_t pixel_bytes = caller_bytes({w, h, size_t(4 * bps)});
    const size_t index_bytes = caller_bytes({w, h});
    const size_t palette_bytes = caller_bytes({size_t(info->palette_entries) + 1, 4});
    if (w != 0 && h != 0 && (pixel_bytes == 0 || index_bytes == 0)) return 0;
    if (palette_bytes == 0) return 0;
    GuardedBuffer px(pixel_bytes), idx(index_bytes), pal(palette_bytes);
    const bool optional = (in.selector & 2) != 0;
    vola_read_lbm(file.path(), px.data(), 0, 4, bps, optional ? idx.data() : nullptr,
                  optional ? pal.data() : nullptr);
    px.check();
    idx.check();
    pal.check();
    return 0;
}
