// Row converters between sample layouts. Each takes source, destination and
// a count of destination samples, and converts only whole pixels: count / n
// pixels for a destination of n samples per pixel, never writing past count.
// 16-bit samples are little-endian in memory; widening multiplies by 256,
// narrowing keeps the high byte. Source and destination must not overlap.
#ifndef VOLA_CORE_CONVERT_H
#define VOLA_CORE_CONVERT_H

#include <array>

namespace vola {

using RowConverter = void (*)(const void* src, void* dst, int count);

void cvt_8x1_16x1(const void* src, void* dst, int count);
void cvt_16x1_8x1(const void* src, void* dst, int count);
void cvt_8x3_8x4(const void* src, void* dst, int count);
void cvt_8x3_16x4_rev(const void* src, void* dst, int count);
void cvt_8x4_8x3(const void* src, void* dst, int count);
void cvt_8x4_8x4(const void* src, void* dst, int count);
void cvt_8x4_16x4_rev(const void* src, void* dst, int count);
void cvt_16x4_8x3_rev(const void* src, void* dst, int count);
void cvt_16x4_8x4_rev(const void* src, void* dst, int count);
void cvt_16x3_8x4(const void* src, void* dst, int count);
void cvt_16x3_16x4_rev(const void* src, void* dst, int count);
void cvt_16x4_16x4_rev(const void* src, void* dst, int count);
void cvt_16x4_16x3_rev(const void* src, void* dst, int count);
void cvt_16x4_8x4(const void* src, void* dst, int count);

// Which kernels a converter runs: the vector kernels first where the host has
// them (what every caller gets), or the portable loops alone, which the tests
// force so that they are checked on hosts where the vector kernels run.
enum class Kernels { best, portable };

// The converter c (one of the cvt family or of the exported duplicate and lut
// functions) running the given kernels; c itself for Kernels::best and for
// converters that have no vector kernel.
RowConverter with_kernels(RowConverter c, Kernels kernels);

// The rounding 16-to-8-bit table of lut_16_8_1 and lut_16_8_4: entry v is
// round(v / 257). It is constant from load time on.
extern const std::array<unsigned char, 65536> lut16to8;

}  // namespace vola

#endif
