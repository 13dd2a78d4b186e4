// vola_read_bmp in both pixel layouts, with and without the optional
// index and palette buffers, sized from vola_get_image_info.
#include <cstdlib>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_diagnostics();
    const Input in = split_input(raw, raw_size, 1);
    TempFile file(in.data, in.size);
    const ImageInfo* info = vola_get_image_info(file.path());
    if (!info || info->format != VOLA_FORMAT_BMP || info->width < 0) return 0;
    const size_t w = size_t(info->width);
    const size_t h = size_t(std::llabs(static_cast<long long>(info->height)));
    const int bps = (in.selector & 1) ? 2 : 1;
    const size_t pixel_bytes = caller_bytes({w, h, size_t(4 * bps)});
    const size_t index_bytes = caller_bytes({(w + 3) & ~size_t(3), h});
    if ((pixel_bytes == 0 || index_bytes == 0) && w != 0 && h != 0) return 0;
    GuardedBuffer px(pixel_bytes), idx(index_bytes), pal(1024);
    vola_read_bmp(file.path(), px.data(), 0, 4, bps, (in.selector & 2) ? idx.data() : nullptr,
                  (in.selector & 4) ? pal.data() : nullptr);
    px.check();
    idx.check();
    pal.check();
    return 0;
}
