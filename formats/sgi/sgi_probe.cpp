// The SGI part of vola_get_image_info: the sizes and depth from the header.
#include "sgi_format.h"

#include "../../core/probes.h"

namespace vola::sgi {

// Reports the header's fields unchecked: bpc bytes per sample, zsize samples.
bool probe(const uint8_t* head, size_t, ImageInfo* info) {
    // Every field read here lies within the first MIN_PROBE_BYTES; the rest
    // of the 512-byte header decodes from the zeros after what was read.
    static_assert(OFF_ZSIZE + 2 <= MIN_PROBE_BYTES && OFF_COLORMAP + 4 <= PROBE_BYTES);
    const SgiHeader h = parse_header(head);
    info->width = h.xsize;
    info->height = h.ysize;
    info->samples_per_pixel = h.zsize;
    info->bytes_per_sample = h.bpc;
    info->bits_per_pixel = info->bytes_per_sample * info->samples_per_pixel * 8;
    info->palette_entries = 0;
    return true;
}

}  // namespace vola::sgi
