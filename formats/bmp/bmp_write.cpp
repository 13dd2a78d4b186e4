// vola_write_bmp: indexed images as uncompressed 8- or 4-bit BMP files. A
// face over the shared encoder (bmp_encode.h): it checks the arguments,
// writes the caller's palette unchanged and hands the rows to the file in
// blocks.
#include "bmp_encode.h"

#include "../../core/common.h"

#include <algorithm>
#include <vector>

namespace vola::bmp {
namespace {

// Rows are gathered into blocks of about this many bytes so that a file
// takes few writes whatever its row length.
constexpr size_t WRITE_BLOCK_BYTES = size_t(1) << 16;

// Stored rows gathered into a block and written when it is full.
class BlockSink {
public:
    BlockSink(int fd, size_t row_bytes, size_t height)
        : fd_(fd), row_bytes_(row_bytes),
          rows_(std::clamp<size_t>(WRITE_BLOCK_BYTES / std::max<size_t>(row_bytes, 1), 1, std::max<size_t>(height, 1))),
          block_(rows_ * row_bytes) {}
    // Room for the next row, or null when writing the full block failed.
    uint8_t* row() {
        if (filled_ == rows_ && !flush()) return nullptr;
        return block_.data() + row_bytes_ * filled_++;
    }
    bool finish() { return flush(); }

private:
    bool flush() {
        const size_t n = filled_ * row_bytes_;
        filled_ = 0;
        return write_full(fd_, block_.data(), n) == n;
    }

    int fd_;
    size_t row_bytes_, rows_, filled_ = 0;
    std::vector<uint8_t> block_;
};

// Checks the arguments and plans the file; false when no BMP file can hold
// the image the arguments describe.
bool check_arguments(int bits, int width, int height, int row_step, const void* indices, const void* palette,
                     int entries, Plan* plan) {
    if (width < 0 || height < 0 || entries < 0) return false;
    if (height > 0 && (row_step < width || (width > 0 && !indices))) return false;
    if (entries > 0 && !palette) return false;
    return plan_file(unsigned(bits), uint64_t(width), uint64_t(height), uint64_t(entries), RESOLUTION_WRITTEN,
                     plan);
}

// Writes the headers, the palette and the rows bottom row first; returns
// the status to report.
int write_bmp(int fd, const Plan& plan, const uint8_t* indices, size_t row_step, const uint8_t* palette) {
    uint8_t head[HEADER_BYTES];
    encode_headers(plan, head);
    if (write_full(fd, head, sizeof head) != sizeof head) return VOLA_WRITE_ERROR;
    const size_t palette_bytes = 4 * plan.entries;
    if (palette_bytes && write_full(fd, palette, palette_bytes) != palette_bytes) return VOLA_WRITE_ERROR;
    if (plan.height == 0) return VOLA_OK;
    BlockSink sink(fd, plan.row_bytes, plan.height);
    return encode_rows(plan, indices, row_step, sink) ? VOLA_OK : VOLA_WRITE_ERROR;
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
        if (!check_arguments(bits_per_pixel, width, height, row_step, indices, palette,
                             palette_entries, &plan))
            return vola::report(VOLA_NO_SUPPORT);
        vola::FdHandle fd = vola::open_for_writing(path);
        if (!fd) return vola::report(VOLA_BAD_OPEN);
        const int status = write_bmp(fd.get(), plan, indices, size_t(row_step), palette);
        return vola::close_and_report(status, fd);
    });
}
