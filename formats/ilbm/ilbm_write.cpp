// Writing an LBMImage record chunk by chunk: the FORM header with the BMHD
// chunk, the CMAP chunk, and an uncompressed planar BODY. The record's lengths
// are written as they stand; keeping them consistent is the caller's task.
#include "ilbm_codec.h"

#include "../../core/common.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace vola::ilbm {
namespace {

// Writes n zero bytes.
void write_zeros(FILE* f, size_t n) {
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        const size_t step = std::min(n, sizeof zeros);
        std::fwrite(zeros, 1, step, f);
        n -= step;
    }
}

// About this many bytes of body rows are handed to the stream at a time.
constexpr size_t WRITE_BLOCK_BYTES = size_t(1) << 16;

// Writes the BODY chunk; 1, or -1 after its 8-byte header for a record this
// writer cannot encode.
int write_body(FILE* f, const LBMImage& im) {
    uint8_t head[8];
    put_long(put_id(head, im.bodyId), uint32_t(im.bodyLength));
    std::fwrite(head, 1, sizeof head, f);
    if (im.mask != 0) return -1;
    if (im.encoding != 0) return -1;
    if (im.numberofplanes >= MAX_PLANES_EXCLUSIVE) return -1;

    const size_t width = im.width;
    const size_t height = im.height;
    const size_t planes = im.numberofplanes;
    const size_t k = plane_row_data_bytes(width);
    const size_t stride = k + (k & 1);  // every plane row has an even length
    const size_t row_bytes = stride * planes;
    if (row_bytes == 0 || height == 0) return 1;
    // Rows go out a block at a time: wide rows would otherwise bypass the
    // stream's buffer with one system call each.
    const size_t block_rows = std::clamp<size_t>(WRITE_BLOCK_BYTES / row_bytes, 1, height);
    std::vector<uint8_t> block(block_rows * row_bytes, 0);
    for (size_t y = 0; y < height;) {
        const size_t rows = std::min(block_rows, height - y);
        // A record without pixels is written as index 0 throughout.
        for (size_t k = 0; k < rows && im.pixels; ++k)
            encode_picture_row(im.pixels + (y + k) * width, nullptr, width, planes, stride,
                               block.data() + k * row_bytes);
        std::fwrite(block.data(), 1, rows * row_bytes, f);
        y += rows;
    }
    return 1;
}

}  // namespace
}  // namespace vola::ilbm

using namespace vola::ilbm;

extern "C" {

VOLA_API void WriteLBMHeader(FILE* stream, LBMImage image) {
    if (!stream) return;
    FileHead head;
    std::memcpy(head.id, image.id, 4);
    head.formLength = uint32_t(image.fileLength);
    std::memcpy(head.formType, image.fileType, 4);
    std::memcpy(head.bmhdId, image.bmhdId, 4);
    head.bmhdLength = uint32_t(image.chunkSize);
    head.bmhd = {image.width,         image.height,      image.xoffset,       image.yoffset,
                 image.numberofplanes, image.mask,        image.encoding,      image.padding,
                 image.transparent,   image.xaspectratio, image.yaspectratio, image.pagewidth,
                 image.pageheight};
    uint8_t b[HEADER_BYTES];
    put_file_head(b, head);
    std::fwrite(b, 1, sizeof b, stream);
}

VOLA_API void WriteLBMClut(FILE* stream, LBMImage image) {
    if (!stream) return;
    uint8_t head[8];
    put_long(put_id(head, image.clutId), uint32_t(image.clutLength));
    std::fwrite(head, 1, sizeof head, stream);
    // Whole entries only, then a pad byte after an odd count of bytes, since
    // IFF readers expect every chunk to end on an even offset.
    const size_t bytes = image.clutLength > 0 ? size_t(image.clutLength) / 3 * 3 : 0;
    if (image.clut)
        std::fwrite(image.clut, 1, bytes, stream);
    else
        write_zeros(stream, bytes);
    if (bytes & 1) std::putc(0, stream);
}

VOLA_API int WriteLBMPixelData(FILE* stream, LBMImage image) {
    if (!stream) return -1;
    return vola::guard_value(-1, [&] { return write_body(stream, image); });
}

}  // extern "C"
