// vola_write_bmp: indexed images as uncompressed 8- or 4-bit BMP files.
#include "bmp_format.h"

#include "../../core/common.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vola::bmp {
namespace {

// Rows are gathered into blocks of about this many bytes so that a file
// takes few writes whatever its row length.
constexpr size_t WRITE_BLOCK_BYTES = size_t(1) << 16;

// The sizes of a file to be written, all checked to fit its 32-bit fields.
struct Plan {
    size_t row_bytes = 0;     // L
    size_t palette_bytes = 0;
    BmpHeader header{};
};

// Checks the arguments and fills the headers; false when no BMP file can
// hold the image the arguments describe.
bool plan_file(int bits, int width, int height, int row_step, const void* indices,
               const void* palette, int entries, Plan* plan) {
    if (width < 0 || height < 0 || entries < 0) return false;
    if (height > 0 && (row_step < width || (width > 0 && !indices))) return false;
    if (entries > 0 && !palette) return false;
    const uint64_t row = row_bytes(uint32_t(bits), uint64_t(width));
    const uint64_t image = row * uint64_t(height);                // < 2^62
    const uint64_t offset = HEADER_BYTES + 4 * uint64_t(entries);  // < 2^34
    if (image > UINT32_MAX || offset + image > UINT32_MAX) return false;

    plan->row_bytes = size_t(row);
    plan->palette_bytes = size_t(4 * uint64_t(entries));
    BmpHeader& h = plan->header;
    h.bfType = BMP_TYPE;
    h.bfSize = uint32_t(offset + image);
    h.bfReserved1 = 0;
    h.bfReserved2 = 0;
    h.bfOffBits = uint32_t(offset);
    h.biSize = INFO_HEADER_BYTES;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = uint16_t(bits);
    h.biCompression = 0;
    h.biSizeImage = uint32_t(image);
    h.biXPelsPerMeter = RESOLUTION_WRITTEN;
    h.biYPelsPerMeter = RESOLUTION_WRITTEN;
    h.biClrUsed = entries == (1 << bits) ? 0 : uint32_t(entries);
    h.biClrImportant = 0;
    return true;
}

// Packs width indices two to a byte, the first in the high nibble; an odd
// width leaves the last low nibble zero, like the padding after it.
void pack_nibbles(const uint8_t* in, size_t width, uint8_t* out) {
    const size_t pairs = width / 2;
    for (size_t i = 0; i < pairs; ++i) out[i] = uint8_t((in[2 * i] << 4) | in[2 * i + 1]);
    if (width & 1) out[pairs] = uint8_t(in[width - 1] << 4);
}

// Writes the headers, the palette and the rows bottom row first; returns
// the status to report.
int write_bmp(int fd, const Plan& plan, const uint8_t* indices, size_t row_step, int bits,
              size_t width, size_t height, const uint8_t* palette) {
    uint8_t raw[HEADER_BYTES];
    encode_header(plan.header, raw);
    if (write_full(fd, raw, sizeof raw) != sizeof raw) return VOLA_WRITE_ERROR;
    if (plan.palette_bytes &&
        write_full(fd, palette, plan.palette_bytes) != plan.palette_bytes)
        return VOLA_WRITE_ERROR;
    if (height == 0) return VOLA_OK;

    const size_t L = plan.row_bytes;
    const size_t block_rows = std::clamp<size_t>(WRITE_BLOCK_BYTES / std::max<size_t>(L, 1), 1,
                                                 height);
    // Zero-filled once: the padding bytes of every row stay zero.
    std::vector<uint8_t> block(block_rows * L, 0);
    size_t filled = 0;
    for (size_t r = height; r-- > 0;) {
        const uint8_t* in = indices + r * row_step;
        uint8_t* out = block.data() + filled * L;
        if (bits == 8)
            std::memcpy(out, in, width);
        else
            pack_nibbles(in, width, out);
        if (++filled == block_rows || r == 0) {
            const size_t n = filled * L;
            if (write_full(fd, block.data(), n) != n) return VOLA_WRITE_ERROR;
            filled = 0;
        }
    }
    return VOLA_OK;
}

}  // namespace
}  // namespace vola::bmp

extern "C" VOLA_API int vola_write_bmp(const char* path, const unsigned char* indices,
                                       int row_step, int bits_per_pixel, int samples_per_pixel,
                                       int bytes_per_sample, int width, int height,
                                       const unsigned char* palette, int palette_entries) {
    return vola::guard_writer([&] {
        using namespace vola::bmp;
        if ((bits_per_pixel != 8 && bits_per_pixel != 4) || samples_per_pixel != 1 ||
            bytes_per_sample != 1)
            return vola::report(VOLA_NO_SUPPORT);
        Plan plan;
        if (!plan_file(bits_per_pixel, width, height, row_step, indices, palette,
                       palette_entries, &plan))
            return vola::report(VOLA_NO_SUPPORT);
        vola::FdHandle fd = vola::open_for_writing(path);
        if (!fd) return vola::report(VOLA_BAD_OPEN);
        const int status = write_bmp(fd.get(), plan, indices, size_t(row_step), bits_per_pixel,
                                     size_t(width), size_t(height), palette);
        return vola::close_and_report(status, fd);
    });
}
