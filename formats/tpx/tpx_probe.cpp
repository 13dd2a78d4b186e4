// The TPX part of vola_get_image_info: the sizes and layout from the header's
// text fields, read as the reader reads them.
#include "tpx_format.h"

#include "../../core/probes.h"

#include <cstring>

namespace vola::tpx {

// False when a field holds no number or a negative one. The size covers the
// offsets, and an even field adds the line above its first.
bool probe(const uint8_t* head, size_t n, ImageInfo* info) {
    static_assert(OFF_LAYOUT_CODE + LAYOUT_CODE_WIDTH <= MIN_PROBE_BYTES);
    int x = 0, y = 0, width = 0, lines = 0, layout = 0;
    if (!parse_field_number(head, n, OFF_X_OFFSET, NUMBER_WIDTH, &x) ||
        !parse_field_number(head, n, OFF_Y_OFFSET, NUMBER_WIDTH, &y) ||
        !parse_field_number(head, n, OFF_WIDTH, NUMBER_WIDTH, &width) ||
        !parse_field_number(head, n, OFF_LINE_COUNT, NUMBER_WIDTH, &lines) ||
        !parse_field_number(head, n, OFF_LAYOUT_CODE, LAYOUT_CODE_WIDTH, &layout))
        return false;
    if (x < 0 || y < 0 || width < 0 || lines < 0 || layout < 0) return false;
    const bool even_field = std::memcmp(head + OFF_MARKER, MARKER_EVEN, MARKER_WIDTH) == 0;
    info->width = width + x;
    info->height = lines + y + (even_field ? 1 : 0);
    info->samples_per_pixel = layout == 2 ? 1 : layout == 4 ? 3 : 4;
    info->bytes_per_sample = 1;
    info->bits_per_pixel = info->samples_per_pixel * 8;
    info->palette_entries = 0;
    return true;
}

}  // namespace vola::tpx
