// Nearest-neighbour resampling, rectangle copy and clearing of arrays of
// 32-bit pixels, moved as whole words.
#include "pixels.h"

#include "common.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace vola {

namespace {

#if defined(__SIZEOF_INT128__)
using Wide = unsigned __int128;

// Number of significant bits of p, which must not be 0.
int bit_length(Wide p) {
    const auto high = uint64_t(p >> 64);
    return high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(uint64_t(p));
}

// Rounds the value p x 2^exp to 64 significant bits, nearest-even.
void round_to_extended(Wide& p, int& exp) {
    const int excess = bit_length(p) - 64;
    if (excess <= 0) return;
    const Wide dropped = p & ((Wide(1) << excess) - 1);
    const Wide half = Wide(1) << (excess - 1);
    p >>= excess;
    exp += excess;
    if (dropped > half || (dropped == half && (p & 1))) ++p;
}
#endif

// Copies destination row after row from the source rows that ry picks, taking
// the source columns listed in columns (dw entries) or, without that list,
// computing each one; destination words are written strictly in order.
void scale_rows(uint32_t* dst, uint32_t dw, uint32_t dh, const uint32_t* src, uint32_t sw,
                uint32_t sh, double rx, double ry, const uint32_t* columns) {
    uint32_t* out = dst;
    for (uint32_t j = 0; j < dh; ++j) {
        const uint32_t* row = src + size_t(scale_source_index(j, ry, sh)) * sw;
        if (columns) {
            for (uint32_t i = 0; i < dw; ++i) *out++ = row[columns[i]];
        } else {
            for (uint32_t i = 0; i < dw; ++i) *out++ = row[scale_source_index(i, rx, sw)];
        }
    }
}

}  // namespace

uint64_t round_index_extended(uint32_t i, double ratio) {
#if defined(__SIZEOF_INT128__)
    // ratio = mantissa x 2^exp exactly.
    const auto bits = std::bit_cast<uint64_t>(ratio);
    const int biased = int(bits >> 52) & 0x7FF;
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    const uint64_t mantissa = biased ? fraction | (uint64_t(1) << 52) : fraction;
    int exp = (biased ? biased : 1) - 1075;

    Wide sum = Wide(i) * mantissa;
    if (sum == 0) return 0;
    round_to_extended(sum, exp);
    // Add 0.5 = 2^-1 on the finer of the two scales.
    if (exp >= -1) {
        sum = (sum << (exp + 1)) + 1;
        exp = -1;
    } else {
        const int half_shift = -1 - exp;
        if (half_shift > 120) return 0;  // the product is below 2^-57: the sum stays below 1
        sum += Wide(1) << half_shift;
    }
    round_to_extended(sum, exp);
    return exp >= 0 ? uint64_t(sum << exp) : uint64_t(sum >> -exp);
#else
    // Without 128-bit integers (32-bit hosts) the host's long double has to do.
    return round_index_long_double(i, ratio);
#endif
}

uint32_t scale_source_index(uint32_t i, double ratio, uint32_t n) {
    const uint64_t index = std::numeric_limits<long double>::digits == 64
                               ? round_index_long_double(i, ratio)
                               : round_index_extended(i, ratio);
    return index < n ? uint32_t(index) : n - 1;
}

FloatRatio float_ratio(int a, int b) {
    const auto ratio = static_cast<float>(double(a) / double(b));
    // ratio = mantissa x 2^-shift exactly.
    const auto bits = std::bit_cast<uint32_t>(ratio);
    const int biased = int(bits >> 23) & 0xFF;
    uint64_t mantissa = biased ? (bits & 0x7FFFFFu) | 0x800000u : bits & 0x7FFFFFu;
    int shift = 150 - (biased ? biased : 1);
    if (shift < 0) {  // ratios of 2^24 and more: fold the scale into the mantissa
        mantissa <<= -shift;
        shift = 0;
    } else if (shift > 63) {  // below 2^-40: every product of an int truncates to 0
        mantissa = 0;
        shift = 0;
    }
    return {mantissa, unsigned(shift)};
}

}  // namespace vola

extern "C" {

VOLA_API void vola_scale(uint32_t* dst, int dw, int dh, const uint32_t* src, int sw, int sh) {
    // An empty source has no pixel to take.
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    const double rx = double(sw) / dw;
    const double ry = double(sh) / dh;
    // One column list serves every row; without memory for it each column is
    // computed where it is used.
    std::unique_ptr<uint32_t[]> columns(new (std::nothrow) uint32_t[size_t(dw)]);
    if (columns) {
        for (int i = 0; i < dw; ++i) columns[i] = vola::scale_source_index(uint32_t(i), rx, uint32_t(sw));
    }
    vola::scale_rows(dst, uint32_t(dw), uint32_t(dh), src, uint32_t(sw), uint32_t(sh), rx, ry, columns.get());
}

VOLA_API void CopyTIMImage(const uint32_t* src, int ss, int sx, int sy, int sw, int sh,
                           uint32_t* dst, int ds, int dx, int dy, int dw, int dh) {
    // An empty source rectangle has no pixel to take.
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    const vola::FloatRatio fx = vola::float_ratio(sw, dw);
    const vola::FloatRatio fy = vola::float_ratio(sh, dh);
    // Last row first and, within a row, last column first: with both
    // rectangles in one array this order decides what an overlap copies.
    for (int j = dh - 1; j >= 0; --j) {
        const ptrdiff_t from = (ptrdiff_t(sy) + vola::truncate_index(uint32_t(j), fy, uint32_t(sh))) * ss + sx;
        const ptrdiff_t to = (ptrdiff_t(dy) + j) * ds + dx;
        for (int g = dw - 1; g >= 0; --g)
            dst[to + g] = src[from + vola::truncate_index(uint32_t(g), fx, uint32_t(sw))];
    }
}

VOLA_API void ClearTIMArea(uint32_t* pixels, int width, int height) {
    const long long count = static_cast<long long>(width) * height;
    if (count > 0) std::fill_n(pixels, count, 0u);
}

}  // extern "C"
