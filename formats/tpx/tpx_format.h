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

}  // namespace vola::tpx

#endif
