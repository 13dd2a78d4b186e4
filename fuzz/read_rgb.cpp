// vola_read_rgb in every caller layout, the buffer sized from
// vola_get_image_info exactly as the reader asks: (ysize - 1) x stride +
// xsize x samples x bytes.
//
// Selector: bits 0-1 the layout (1 x 1, 4 x 1, 1 x 2, 4 x 2); bits 2-3 the
// buffer width: xsize, one or two pixels more, or one pixel less (refused);
// bit 4 a layout the reader refuses (three samples per pixel).
#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    TempFile file(in.data, in.size);
    const ImageInfo* info = image_info_of(file, VOLA_FORMAT_SGI);
    if (!info) return 0;
    if (info->width < 0 || info->height < 0) fail("vola_get_image_info reported a negative SGI size");

    StridedCall call;
    size_t pixels_in_buffer = 0;
    if (!strided_call(in.selector, *info, &call) ||
        !caller_bytes({call.row, size_t(info->height)}, MAX_EXPANDED_PIXELS, &pixels_in_buffer))
        return 0;
    GuardedBuffer pixels(call.bytes);
    if (!pixels.ok()) return 0;
    const int status =
        vola_read_rgb(file.path(), pixels.data(), int(call.row), call.samples_per_pixel, call.bytes_per_sample);
    check_status(status);
    if (status == VOLA_OK && (call.row < size_t(info->width) || call.refused_layout))
        fail("vola_read_rgb took a buffer it cannot fill");
    pixels.check();
    return 0;
}
