// The one reading of a TPX header, for vola_read_tpx and the picture layer.
#include "tpx_format.h"

#include <cstring>

namespace vola::tpx {

HeaderFault check_header(const uint8_t* raw, Header* h) {
    static const struct {
        NumberField which;
        size_t offset, width;
        int Header::*value;
    } NUMBERS[] = {
        {NumberField::bits_per_pixel, OFF_BITS_PER_PIXEL, NUMBER_WIDTH, &Header::bits_per_pixel},
        {NumberField::layout_code, OFF_LAYOUT_CODE, LAYOUT_CODE_WIDTH, &Header::layout_code},
        {NumberField::x_offset, OFF_X_OFFSET, NUMBER_WIDTH, &Header::x_offset},
        {NumberField::y_offset, OFF_Y_OFFSET, NUMBER_WIDTH, &Header::y_offset},
        {NumberField::width, OFF_WIDTH, NUMBER_WIDTH, &Header::width},
        {NumberField::line_count, OFF_LINE_COUNT, NUMBER_WIDTH, &Header::line_count},
    };
    // The depth fields may be negative here: a pair with a negative number
    // is refused after the offsets and sizes, as a depth or as a bad header.
    for (const auto& f : NUMBERS) {
        if (!parse_number(raw, f.offset, f.width, &(h->*f.value))) {
            h->bad_field = f.which;
            return HeaderFault::no_number;
        }
        if (f.which != NumberField::bits_per_pixel && f.which != NumberField::layout_code && h->*f.value < 0) {
            h->bad_field = f.which;
            return HeaderFault::negative;
        }
    }
    if (h->bits_per_pixel < 0 || h->layout_code < 0) return HeaderFault::negative_depth;
    h->file_samples = 0;
    for (const Depth& d : DEPTHS)
        if (d.bits_per_pixel == h->bits_per_pixel && d.layout_code == h->layout_code)
            h->file_samples = d.file_samples;
    if (h->file_samples == 0) return HeaderFault::unknown_depth;
    const uint8_t* marker = raw + OFF_MARKER;
    bool known = false;
    for (int f = 0; f < 3; ++f)
        if (std::memcmp(marker, FIELDS[f].marker, MARKER_WIDTH) == 0) {
            h->field = f;
            h->line_step = FIELDS[f].line_step;
            known = true;
        }
    return known ? HeaderFault::none : HeaderFault::unknown_marker;
}

const char* field_name(NumberField f) {
    switch (f) {
    case NumberField::bits_per_pixel: return "bits-per-pixel";
    case NumberField::layout_code: return "layout code";
    case NumberField::x_offset: return "x offset";
    case NumberField::y_offset: return "y offset";
    case NumberField::width: return "width";
    default: return "line count";
    }
}

}  // namespace vola::tpx
