// The encoder that both faces share: the FORM header with the BMHD chunk,
// index rows split into plane rows, and ByteRun1 packing.
#include "ilbm_codec.h"

#include "../../core/common.h"

#include <cstring>
#include <vector>

namespace vola::ilbm {
namespace {

// Up to eight pixels as lanes of a 64-bit value, the first pixel in the low byte.
uint64_t load_pixels(const uint8_t* p, size_t n) {
    uint8_t lanes[8] = {};
    std::memcpy(lanes, p, n);
    return load_word<uint64_t>(lanes);
}

}  // namespace

void encode_row(const uint8_t* src, size_t width, size_t planes, size_t stride, uint8_t* out) {
    const size_t index_planes = std::min<size_t>(planes, 8);
    size_t x = 0, j = 0;
    // Sixty-four pixels at a time with all eight index planes: eight plane
    // bytes per group of eight pixels, regrouped into eight bytes per plane.
    for (; index_planes == 8 && width - x >= 64; x += 64, j += 8) {
        uint64_t w[8];
        for (size_t g = 0; g < 8; ++g)
            w[g] = transpose_bits_8x8(__builtin_bswap64(load_word<uint64_t>(src + x + 8 * g)));
        transpose_bytes_8x8(w);  // w[p] now holds plane p's eight bytes, in order
        for (size_t p = 0; p < 8; ++p) {
            store_word<uint64_t>(out + p * stride + j, w[p]);
        }
    }
    for (; x < width; x += 8, ++j) {
        // With the first pixel in the top byte, the transpose puts bit p of
        // the eight pixels into byte p, the first pixel as its bit 7.
        const uint64_t v = width - x >= 8 ? load_word<uint64_t>(src + x) : load_pixels(src + x, width - x);
        const uint64_t bits = transpose_bits_8x8(__builtin_bswap64(v));
        for (size_t p = 0; p < index_planes; ++p) out[p * stride + j] = uint8_t(bits >> (8 * p));
    }
}


void encode_picture_row(const uint8_t* indices, const uint8_t* mask, size_t width, size_t planes,
                        size_t stride, uint8_t* out) {
    encode_row(indices, width, planes, stride, out);
    if (mask) encode_row(mask, width, 1, stride, out + planes * stride);
}

void pack_byterun1(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(257 - run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        const size_t start = i;
        while (i < n && i - start < 128 && !(i + 2 < n && p[i] == p[i + 1] && p[i] == p[i + 2])) ++i;
        out.push_back(uint8_t(i - start - 1));
        out.insert(out.end(), p + start, p + i);
    }
}

uint8_t* put_file_head(uint8_t* p, const FileHead& head) {
    const Bmhd& b = head.bmhd;
    p = put_id(p, head.id);
    p = put_long(p, head.formLength);
    p = put_id(p, head.formType);
    p = put_id(p, head.bmhdId);
    p = put_long(p, head.bmhdLength);
    p = put_word(p, b.w);
    p = put_word(p, b.h);
    p = put_word(p, uint16_t(b.x));
    p = put_word(p, uint16_t(b.y));
    *p++ = b.nPlanes;
    *p++ = b.masking;
    *p++ = b.compression;
    *p++ = b.pad1;
    p = put_word(p, b.transparentColor);
    *p++ = b.xAspect;
    *p++ = b.yAspect;
    p = put_word(p, uint16_t(b.pageWidth));
    return put_word(p, uint16_t(b.pageHeight));
}

}  // namespace vola::ilbm
