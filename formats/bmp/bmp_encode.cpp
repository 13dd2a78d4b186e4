// The one BMP encoder: headers and rows; see bmp_encode.h.
#include "bmp_encode.h"

#include "../../core/common.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::bmp {
namespace {

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;
constexpr uint32_t LCS_SRGB = 0x73524742;  // "sRGB"

}  // namespace

bool plan_file(unsigned bits, uint64_t width, uint64_t height, uint64_t entries, uint32_t resolution,
               Plan* plan) {
    // Each term is bounded before the next uses it, so nothing overflows.
    if (width > INT32_MAX || height > INT32_MAX || entries > UINT32_MAX) return false;
    const uint32_t info = bits == 32 ? INFO_V4_HEADER_BYTES : INFO_HEADER_BYTES;
    const uint64_t row = row_bytes(bits, width);  // < 2^37
    if (row != 0 && height > UINT32_MAX / row) return false;
    const uint64_t image = row * height;                             // < 2^32
    const uint64_t offset = FILE_HEADER_BYTES + info + 4 * entries;  // < 2^35
    if (offset + image > UINT32_MAX) return false;
    plan->bits = bits;
    plan->width = size_t(width);
    plan->height = size_t(height);
    plan->row_bytes = size_t(row);
    plan->entries = size_t(entries);
    plan->info_size = info;
    plan->head_bytes = FILE_HEADER_BYTES + info;
    plan->offset = uint32_t(offset);
    plan->file_size = uint32_t(offset + image);
    plan->resolution = resolution;
    return true;
}

void encode_headers(const Plan& plan, uint8_t* out) {
    BmpHeader h;
    h.bfType = BMP_TYPE;
    h.bfSize = plan.file_size;
    h.bfReserved1 = 0;
    h.bfReserved2 = 0;
    h.bfOffBits = plan.offset;
    h.biSize = plan.info_size;
    h.biWidth = int32_t(plan.width);
    h.biHeight = int32_t(plan.height);
    h.biPlanes = 1;
    h.biBitCount = uint16_t(plan.bits);
    h.biCompression = plan.bits == 32 ? BI_BITFIELDS : BI_RGB;
    h.biSizeImage = uint32_t(plan.row_bytes * plan.height);
    h.biXPelsPerMeter = int32_t(plan.resolution);
    h.biYPelsPerMeter = int32_t(plan.resolution);
    h.biClrUsed = plan.bits <= 8 && plan.entries == (size_t(1) << plan.bits) ? 0 : uint32_t(plan.entries);
    h.biClrImportant = 0;
    encode_header(h, out);
    if (plan.info_size == INFO_V4_HEADER_BYTES) {
        uint8_t* v4 = out + HEADER_BYTES;
        std::memset(v4, 0, INFO_V4_HEADER_BYTES - INFO_HEADER_BYTES);
        store_u32le(v4 + 0, 0x00FF0000);  // red
        store_u32le(v4 + 4, 0x0000FF00);  // green
        store_u32le(v4 + 8, 0x000000FF);  // blue
        store_u32le(v4 + 12, 0xFF000000);  // alpha
        store_u32le(v4 + 16, LCS_SRGB);   // the end points and gamma that follow are not used with sRGB
    }
}

void encode_row(const Plan& plan, const uint8_t* in, uint8_t* out) {
    const size_t w = plan.width;
    size_t used;  // bytes of the row that hold pixels; the rest is padding
    switch (plan.bits) {
    case 8:
        std::memcpy(out, in, w);
        used = w;
        break;
    case 4: {
        const size_t pairs = w / 2;
        size_t i = 0;
#if defined(__SSE2__)
        // Sixteen pairs a step: each 16-bit lane holds a pair, first index
        // low, and becomes (first << 4 kept to 8 bits) | second.
        const __m128i high = _mm_set1_epi16(0x00F0);
        for (; i + 16 <= pairs; i += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
            a = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(a, 4), high), _mm_srli_epi16(a, 8));
            b = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b, 4), high), _mm_srli_epi16(b, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
        }
#endif
        for (; i < pairs; ++i) out[i] = uint8_t((in[2 * i] << 4) | in[2 * i + 1]);
        // An odd width leaves the last low nibble zero, like the padding after it.
        if (w & 1) out[pairs] = uint8_t(in[w - 1] << 4);
        used = (w + 1) / 2;
        break;
    }
    case 1:
        used = (w + 7) / 8;
        std::memset(out, 0, used);
        for (size_t x = 0; x < w; ++x) out[x / 8] |= uint8_t((in[x] & 1) << (7 - (x & 7)));
        break;
    case 24:
        for (size_t x = 0; x < w; ++x, in += 4, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
        out -= 3 * w;
        used = 3 * w;
        break;
    default:  // 32
        for (size_t x = 0; x < w; ++x, in += 4, out += 4)
            out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
        out -= 4 * w;
        used = 4 * w;
        break;
    }
    std::memset(out + used, 0, plan.row_bytes - used);
}

}  // namespace vola::bmp
