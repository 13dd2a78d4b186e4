// Vector kernels for the converters whose byte permutations the compiler
// cannot vectorise for baseline x86-64 on its own. Each kernel converts the
// first whole pixels of a row with 16-byte loads and stores that stay inside
// `pixels` pixels of source and destination, and returns how many pixels it
// converted; the caller converts the rest one pixel at a time. Where the
// processor lacks the instructions, or on other hosts, every kernel converts
// nothing and returns 0.
#ifndef VOLA_CORE_CONVERT_SIMD_H
#define VOLA_CORE_CONVERT_SIMD_H

#include <cstddef>
#include <cstdint>

namespace vola::simd {

using Kernel = size_t (*)(const uint8_t* src, uint8_t* dst, size_t pixels);

// The cvt family: same names, same layouts, same rules.
size_t cvt_8x3_8x4(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_8x3_16x4_rev(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_8x4_8x3(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_16x4_8x3_rev(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_16x4_8x4_rev(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_16x3_8x4(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_16x3_16x4_rev(const uint8_t* src, uint8_t* dst, size_t pixels);
size_t cvt_16x4_16x3_rev(const uint8_t* src, uint8_t* dst, size_t pixels);

// Rounding narrowing, round(v / 257) computed rather than looked up: one
// 16-bit sample to one byte, and an Rxbg64 pixel to an Rgbx32 pixel.
size_t lut_16_8_1(const uint8_t* src, uint8_t* dst, size_t samples);
size_t lut_16_8_4(const uint8_t* src, uint8_t* dst, size_t pixels);

}  // namespace vola::simd

#endif
