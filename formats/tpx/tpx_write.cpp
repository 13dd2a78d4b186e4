// vola_write_tpx: a frame, or one field of it, from the caller's buffer as a TPX file.
#include "tpx_format.h"

#include "../../core/common.h"
#include "../../core/convert.h"

#include <cstring>
#include <memory>

namespace vola::tpx {
namespace {

// Caller layout and file samples to the converter that makes one file row.
struct WriteRoute {
    int bytes_per_sample;
    int samples_per_pixel;
    int file_samples;
    RowConverter convert;
};
constexpr WriteRoute WRITE_ROUTES[] = {
    {1, 4, 3, cvt_8x4_8x3},
    {1, 4, 4, cvt_8x4_8x4},
    {2, 4, 3, cvt_16x4_8x3_rev},
    {2, 4, 4, cvt_16x4_8x4_rev},
    {2, 1, 1, cvt_16x1_8x1},
};

// Writes value right-aligned in the width characters at p, blank-padded on
// the left; value must be non-negative and fit.
void put_number(uint8_t* p, size_t width, int value) {
    std::memset(p, ' ', width);
    size_t i = width;
    do {
        p[--i] = uint8_t('0' + value % 10);
        value /= 10;
    } while (value > 0 && i > 0);
}

// Copies a text constant into the header without its terminating zero.
template <size_t N>
void put_text(uint8_t* header, size_t offset, const char (&text)[N]) {
    std::memcpy(header + offset, text, N - 1);
}

int write_tpx(const char* path, const void* pixels, int row_length, int file_samples,
              int samples_per_pixel, int bytes_per_sample, int width, int height, int field) {
    // Every argument is checked before the file is opened, so a refused call
    // leaves an existing file as it was.
    const Depth* depth = nullptr;
    for (const Depth& d : DEPTHS)
        if (d.file_samples == file_samples) depth = &d;
    if (!depth || field < 0 || field > 2) return report(VOLA_NO_SUPPORT);
    const FieldChoice& choice = FIELDS[field];
    const WriteRoute* route = nullptr;
    for (const WriteRoute& r : WRITE_ROUTES)
        if (r.bytes_per_sample == bytes_per_sample && r.samples_per_pixel == samples_per_pixel &&
            r.file_samples == file_samples)
            route = &r;
    if (!route) return report(VOLA_NO_SUPPORT);
    // Width and line count must fit their 8-character fields as numbers a
    // reader accepts; a row length below the width would read past the buffer.
    const long long line_count = (long long)height - choice.lines_dropped;
    if (width < 0 || width > MAX_NUMBER || line_count < 0 || line_count > MAX_NUMBER ||
        row_length < width)
        return report(VOLA_NO_SUPPORT);
    const size_t first = size_t(choice.y_offset);
    const size_t end = first + size_t(line_count);
    size_t caller_row_bytes = 0, caller_bytes = 0;
    if (!mul_size(size_t(row_length), size_t(samples_per_pixel), size_t(bytes_per_sample),
                  &caller_row_bytes) ||
        !mul_size(end, caller_row_bytes, &caller_bytes))
        return report(VOLA_NO_SUPPORT);

    uint8_t header[HEADER_SIZE];
    build_header(header, *depth, choice, width, int(line_count));

    FdHandle fd = open_for_writing(path);
    if (!fd) return report(VOLA_BAD_OPEN);
    if (write_full(fd.get(), header, HEADER_SIZE) != HEADER_SIZE)
        return close_and_report(VOLA_WRITE_ERROR, fd);
    if (width == 0 || line_count == 0) return close_and_report(VOLA_OK, fd);

    const size_t row_bytes = size_t(width) * size_t(file_samples);  // <= 4 * MAX_NUMBER
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[row_bytes]);
    if (!row) return close_and_report(VOLA_NO_MEMORY, fd);
    const int count = width * file_samples;

    const auto* base = static_cast<const uint8_t*>(pixels);
    for (size_t line = first; line < end; line += size_t(choice.line_step)) {
        route->convert(base + line * caller_row_bytes, row.get(), count);
        if (write_full(fd.get(), row.get(), row_bytes) != row_bytes)
            return close_and_report(VOLA_WRITE_ERROR, fd);
    }
    return close_and_report(VOLA_OK, fd);
}

}  // namespace

void build_header(uint8_t* header, const Depth& depth, const FieldChoice& field, int width,
                  int line_count) {
    std::memset(header, ' ', HEADER_SIZE);
    put_text(header, OFF_MAGIC, MAGIC);
    put_number(header + OFF_BITS_PER_PIXEL, NUMBER_WIDTH, depth.bits_per_pixel);
    put_number(header + OFF_X_OFFSET, NUMBER_WIDTH, 0);
    put_number(header + OFF_Y_OFFSET, NUMBER_WIDTH, field.y_offset);
    put_number(header + OFF_WIDTH, NUMBER_WIDTH, width);
    put_number(header + OFF_LINE_COUNT, NUMBER_WIDTH, line_count);
    put_text(header, OFF_FIXED_1, FIXED_TEXT);
    put_text(header, OFF_FIXED_2, FIXED_TEXT);
    std::memcpy(header + OFF_MARKER, field.marker, MARKER_WIDTH);
    put_text(header, OFF_HEX, HEX_TEXT);
    put_number(header + OFF_LAYOUT_CODE, LAYOUT_CODE_WIDTH, depth.layout_code);
    // OFF_FILLER to the end stays blank.
}

}  // namespace vola::tpx

extern "C" VOLA_API int vola_write_tpx(const char* path, const void* pixels, int row_length,
                                       int file_samples_per_pixel, int samples_per_pixel,
                                       int bytes_per_sample, int width, int height, int field) {
    return vola::guard_writer([&] {
        return vola::tpx::write_tpx(path, pixels, row_length, file_samples_per_pixel,
                                    samples_per_pixel, bytes_per_sample, width, height, field);
    });
}
