// Decimal numbers in fixed-width text fields, as the TPX header stores them;
// shared by the TPX reader and probe so both read a header alike.
#ifndef VOLA_FORMATS_TPX_FIELD_H
#define VOLA_FORMATS_TPX_FIELD_H

#include <climits>
#include <cstddef>
#include <cstdint>

namespace vola::tpx {

// True for the characters "%d" skips before a number.
inline bool is_scan_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Parses the decimal number in text[offset, offset + width), clipped to
// text_size, the way "%Nd" does (leading white space skipped, optional sign,
// digits), but never looks beyond the field: a blank field does not borrow
// its neighbour's number. False when the field holds no number.
inline bool parse_field_number(const uint8_t* text, size_t text_size, size_t offset, size_t width,
                               int* value) {
    if (offset >= text_size) return false;
    const size_t end = width < text_size - offset ? offset + width : text_size;
    size_t i = offset;
    while (i < end && is_scan_blank(text[i])) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == end || text[i] < '0' || text[i] > '9') return false;
    long long v = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT_MAX) return false;  // only reachable with fields wider than 9
    }
    *value = int(negative ? -v : v);
    return true;
}

}  // namespace vola::tpx

#endif
