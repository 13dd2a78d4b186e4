// vola_read_tpx: a TPX frame or field into the caller's pixel buffer.
#include "tpx_format.h"

#include "../../core/common.h"
#include "../../core/convert.h"

#include <cstring>
#include <memory>

namespace vola::tpx {
namespace {

// Caller layout and file samples to the row converter; null reads rows
// straight into the caller's buffer.
struct ReadRoute {
    int bytes_per_sample;
    int samples_per_pixel;
    int file_samples;
    RowConverter convert;
};
constexpr ReadRoute READ_ROUTES[] = {
    {1, 1, 1, nullptr},
    {1, 4, 3, cvt_8x3_8x4},
    {1, 4, 4, nullptr},  // cvt_8x4_8x4 is a copy: read straight into the caller's row
    {2, 1, 1, cvt_8x1_16x1},
    {2, 4, 3, cvt_8x3_16x4_rev},
    {2, 4, 4, cvt_8x4_16x4_rev},
};

// The status for the 128 header bytes, h filled when it is 0: -8 for a bad
// magic, a field without a number, a negative number or an unknown marker,
// -9 for an unknown depth pair.
int header_status(const uint8_t* raw, Header* h) {
    // Only this reader insists on the magic; the picture layer takes a file
    // by its header's fields alone.
    if (std::memcmp(raw + OFF_MAGIC, MAGIC, MAGIC_CHECKED) != 0) return VOLA_INVALID_HEADER;
    switch (check_header(raw, h)) {
    case HeaderFault::none: return VOLA_OK;
    case HeaderFault::unknown_depth: return VOLA_NO_SUPPORT;
    default: return VOLA_INVALID_HEADER;
    }
}

// The route for a caller layout and file samples; null when none exists.
const ReadRoute* find_route(int samples_per_pixel, int bytes_per_sample, int file_samples) {
    for (const ReadRoute& r : READ_ROUTES)
        if (r.bytes_per_sample == bytes_per_sample && r.samples_per_pixel == samples_per_pixel &&
            r.file_samples == file_samples)
            return &r;
    return nullptr;
}

// False when a regular file is too short to hold one row of n bytes after the
// header, so a hostile width cannot make us allocate what the file lacks.
bool row_fits_in_file(int fd, size_t n) {
    const uint64_t size = file_size_limit(fd);
    return size >= HEADER_SIZE && n <= size - HEADER_SIZE;
}

int read_tpx(const char* path, void* pixels, int row_length, int samples_per_pixel,
             int bytes_per_sample) {
    FdHandle fd = open_for_reading(path);
    if (!fd) return report(VOLA_BAD_OPEN);

    uint8_t raw[HEADER_SIZE];
    if (read_full(fd.get(), raw, HEADER_SIZE) != HEADER_SIZE)
        return close_and_report(VOLA_READ_ERROR, fd);
    Header h;
    if (const int status = header_status(raw, &h); status != VOLA_OK)
        return close_and_report(status, fd);
    if (h.width == 0 || h.line_count == 0) return close_and_report(VOLA_OK, fd);

    const ReadRoute* route = find_route(samples_per_pixel, bytes_per_sample, h.file_samples);
    if (!route) return close_and_report(VOLA_NO_SUPPORT, fd);

    // A file row holds x offset + width pixels. They go to pixel 0 of the
    // caller's row, which must hold them all: the buffer is sized from the
    // width vola_get_image_info reports, x offset + width.
    const size_t row_pixels = size_t(h.row_pixels());  // below 2 * MAX_NUMBER
    const size_t first = size_t(h.y_offset);
    const size_t end = first + size_t(h.line_count);
    size_t file_row_bytes = 0, caller_row_bytes = 0, caller_bytes = 0;
    if (row_length < 0 || size_t(row_length) < row_pixels ||
        !mul_size(row_pixels, size_t(h.file_samples), &file_row_bytes) ||
        !mul_size(size_t(row_length), size_t(samples_per_pixel), size_t(bytes_per_sample),
                  &caller_row_bytes) ||
        !mul_size(end, caller_row_bytes, &caller_bytes))
        return close_and_report(VOLA_NO_SUPPORT, fd);

    std::unique_ptr<uint8_t[]> row;
    if (route->convert) {
        if (!row_fits_in_file(fd.get(), file_row_bytes)) return close_and_report(VOLA_READ_ERROR, fd);
        if (file_row_bytes > MAX_WORK_BUFFER) return close_and_report(VOLA_NO_MEMORY, fd);
        row.reset(new (std::nothrow) uint8_t[file_row_bytes]);
        if (!row) return close_and_report(VOLA_NO_MEMORY, fd);
    }
    const int count = int(row_pixels) * samples_per_pixel;  // <= 4 * 2 * MAX_NUMBER

    auto* base = static_cast<uint8_t*>(pixels);
    for (size_t line = first; line < end; line += size_t(h.line_step)) {
        uint8_t* dst = base + line * caller_row_bytes;
        uint8_t* in = route->convert ? row.get() : dst;
        if (read_full(fd.get(), in, file_row_bytes) != file_row_bytes)
            return close_and_report(VOLA_READ_ERROR, fd);
        if (route->convert) route->convert(in, dst, count);
    }
    return close_and_report(VOLA_OK, fd);
}

}  // namespace
}  // namespace vola::tpx

extern "C" VOLA_API int vola_read_tpx(const char* path, void* pixels, int row_length,
                                      int samples_per_pixel, int bytes_per_sample) {
    return vola::guard_status(
        [&] { return vola::tpx::read_tpx(path, pixels, row_length, samples_per_pixel, bytes_per_sample); });
}
