// Narrowing of 16-bit samples to 8 bits, rounded: v * 255 / 65535 to the
// nearest value, for the picture layer's rgba of sources deeper than 8
// bits. (The classic functions keep the high byte, as their callers expect.)
#ifndef VOLA_CORE_NARROW_H
#define VOLA_CORE_NARROW_H

#include <cstddef>
#include <cstdint>

namespace vola {

// v / 257 rounded (no tie can occur, 257 being odd), without a division:
// for x = v + 128 below 65536 + 257, x / 257 is (x - x / 256) / 256.
constexpr uint8_t narrow16(uint32_t v) {
    const uint32_t x = v + 128;
    return uint8_t((x - (x >> 8)) >> 8);
}

// Narrows n samples; plain enough for the compiler to vectorise.
inline void narrow16_samples(const uint16_t* src, uint8_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = narrow16(src[i]);
}

}  // namespace vola

#endif
