// vola_read_rgb in each caller layout, sized from vola_get_image_info.
#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_diagnostics();
    const Input in = split_input(raw, raw_size, 1);
    TempFile file(in.data, in.size);
    const ImageInfo* info = vola_get_image_info(file.path());
    if (!info || info->format != VOLA_FORMAT_SGI || info->width < 0 || info->height < 0) return 0;
    static const int layouts[4][2] = {{1, 1}, {4, 1}, {1, 2}, {4, 2}};
    const int spp = layouts[in.selector % 4][0];
    const int bps = layouts[in.selector % 4][1];
    const int row = info->width + int((in.selector >> 2) % 3);
    const size_t bytes = caller_bytes({size_t(row), size_t(info->height), size_t(spp * bps)});
    if (bytes == 0 && row != 0 && info->height != 0) return 0;
    GuardedBuffer px(bytes);
    vola_read_rgb(file.path(), px.data(), row, spp, bps);
    px.check();
    return 0;
}
