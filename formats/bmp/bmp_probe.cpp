// The BMP part of vola_get_image_info: the sizes and depth from the headers.
#include "bmp_format.h"

#include "../../core/probes.h"

namespace vola::bmp {

// Reports the stored values unchanged; nothing is checked.
bool probe(const uint8_t* head, size_t, ImageInfo* info) {
    static_assert(HEADER_BYTES <= MIN_PROBE_BYTES);
    const BmpHeader h = decode_header(head);
    info->width = h.biWidth;
    info->height = h.biHeight;
    info->bits_per_pixel = h.biBitCount;
    info->samples_per_pixel = 3;
    info->bytes_per_sample = 1;
    if (h.biBitCount == 24)
        info->palette_entries = 0;
    else if (h.biClrUsed != 0)
        info->palette_entries = int(h.biClrUsed);
    else
        // Deeper pixels hold colours, not indices: no palette to report.
        info->palette_entries = h.biBitCount <= 8 ? 1 << h.biBitCount : 0;
    return true;
}

}  // namespace vola::bmp
