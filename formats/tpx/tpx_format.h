// TPX file layout: a 128-byte header of fixed-width text fields (decimal
// numbers right-aligned and blank-padded, no terminating zero), then rows of
// 8-bit samples, top row first, with no padding.
#ifndef VOLA_FORMATS_TPX_FORMAT_H
#define VOLA_FORMATS_TPX_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "tpx_field.h"

namespace vola::tpx {

constexpr size_t HEADER_SIZE = 128;

// Field offsets and widths within the header.
constexpr size_t OFF_MAGIC = 0;
constexpr size_t OFF_BITS_PER_PIXEL = 8;
constexpr size_t OFF_X_OFFSET = 16;
constexpr size_t OFF_Y_OFFSET = 24;
constexpr size_t OFF_WIDTH = 32;
constexpr size_t OFF_LINE_COUNT = 40;
constexpr size_t OFF_FIXED_1 = 48;
constexpr size_t OFF_FIXED_2 = 56;
constexpr size_t OFF_MARKER = 64;
constexpr size_t OFF_HEX = 66;
constexpr size_t OFF_LAYOUT_CODE = 69;
constexpr size_t OFF_FILLER = 71;

constexpr size_t NUMBER_WIDTH = 8;       // every numeric field but the layout code
constexpr size_t LAYOUT_CODE_WIDTH = 2;
constexpr size_t MARKER_WIDTH = 2;

// Texts, without their terminating zeros in the file.
constexpr char MAGIC[] = "2Bpx16  ";
constexpr size_t MAGIC_CHECKED = 4;      // readers only insist on "2Bpx"
constexpr char FIXED_TEXT[] = "  100000";
constexpr char HEX_TEXT[] = " 0x";
constexpr char MARKER_FRAME[] = " B";    // every line from the y offset on
constexpr char MARKER_ODD[] = " O";      // every second line
constexpr char MARKER_EVEN[] = " E";     // every second line

// The largest number an 8-character field can hold.
constexpr int MAX_NUMBER = 99999999;

// The valid pairs of bits per pixel and layout code, and the samples per
// pixel they fix in the file.
struct Depth {
    int bits_per_pixel;
    int layout_code;
    int file_samples;
};
constexpr Depth DEPTHS[] = {{8, 2, 1}, {24, 4, 3}, {32, 6, 4}};

// What the field argument selects: a field spans one line less than the frame.
struct FieldChoice {
    const char* marker;
    int y_offset;
    int line_step;
    int lines_dropped;
};
constexpr FieldChoice FIELDS[] = {
    {MARKER_FRAME, 0, 1, 0},  // 0: the whole frame
    {MARKER_ODD, 1, 2, 1},    // 1: lines 1, 3, 5, ...
    {MARKER_EVEN, 0, 2, 1},   // 2: lines 0, 2, 4, ...
};

// Fills the 128 header bytes for the given depth, field and size, as
// vola_write_tpx writes them; width and line_count must fit their fields.
void build_header(uint8_t* header, const Depth& depth, const FieldChoice& field, int width,
                  int line_count);

// Parses the number field header[offset, offset + width); false when it
// holds no number.
inline bool parse_number(const uint8_t* header, size_t offset, size_t width, int* value) {
    return parse_field_number(header, HEADER_SIZE, offset, width, value);
}

// Why check_header refuses a header, in the order it checks: a number field
// that holds no number or (an offset or size) a negative one, field by field
// (the bits per pixel, the layout code, then the offsets and sizes); a
// negative depth field; a depth pair not in DEPTHS; a marker that is not a
// frame's or a field's.
enum class HeaderFault {
    none,
    no_number,
    negative,
    negative_depth,
    unknown_depth,
    unknown_marker,
};

// The number fields, in the order check_header reads them.
enum class NumberField { bits_per_pixel, layout_code, x_offset, y_offset, width, line_count };

// The header, checked, and the geometry it gives.
struct Header {
    int bits_per_pixel = 0;
    int layout_code = 0;
    int x_offset = 0;
    int y_offset = 0;
    int width = 0;
    int line_count = 0;
    int file_samples = 0;     // 1, 3 or 4 once the depth pair is known
    int field = 0;            // 0 frame, 1 odd, 2 even
    int line_step = 1;        // 2 for a field
    NumberField bad_field = NumberField::bits_per_pixel;  // the field a no_number or negative fault names

    // Pixels in a file row (x offset + width) and bytes in it; rows the file
    // holds; the frame's height (an even field's frame reaches one line past
    // its last). All of them fit 64 bits: every number is at most MAX_NUMBER.
    uint64_t row_pixels() const { return uint64_t(x_offset) + uint64_t(width); }
    uint64_t row_bytes() const { return row_pixels() * uint64_t(file_samples); }
    uint64_t file_rows() const { return (uint64_t(line_count) + uint64_t(line_step) - 1) / uint64_t(line_step); }
    uint64_t frame_height() const { return uint64_t(y_offset) + uint64_t(line_count) + (field == 2 ? 1 : 0); }
};

// Parses and checks the 128 header bytes (all but the magic, which only
// vola_read_tpx insists on) into h; h holds what was read up to a fault.
HeaderFault check_header(const uint8_t* raw, Header* h);

// The text a report names a number field by ("x offset").
const char* field_name(NumberField f);

}  // namespace vola::tpx

#endif
