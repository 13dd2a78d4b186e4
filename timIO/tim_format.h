// TIM file layout and the byte-level steps shared by every TIM function.
// All fields are little-endian; a byte read past the end counts as 0xFF.
#ifndef VOLA_TIM_FORMAT_H
#define VOLA_TIM_FORMAT_H

#include <cstdint>
#include <cstdio>

namespace vola::tim {

constexpr uint32_t TIM_ID = 16;
constexpr uint32_t FLAG_HAS_CLUT = 8;
constexpr uint32_t MODE_MASK = 7;
constexpr uint32_t FLAGS_4BIT = 8;   // mode 0 with CLUT
constexpr uint32_t FLAGS_8BIT = 9;   // mode 1 with CLUT
constexpr uint32_t FLAGS_16BIT = 2;  // mode 2, no CLUT
constexpr long CLUT_BLOCK_OFFSET = 8;
constexpr uint32_t BLOCK_HEADER_BYTES = 12;

// Reads two bytes as an unsigned little-endian 16-bit value.
inline unsigned TimGetWord(FILE* f) {
    const unsigned lo = unsigned(std::getc(f)) & 0xFF;
    const unsigned hi = unsigned(std::getc(f)) & 0xFF;
    return lo | (hi << 8);
}

// Reads four bytes as a little-endian 32-bit value.
inline uint32_t TimGetLong(FILE* f) {
    const uint32_t lo = TimGetWord(f);
    const uint32_t hi = TimGetWord(f);
    return lo | (hi << 16);
}

// Writes the low 16 bits of v, low byte first.
inline void TimPutWord(FILE* f, unsigned v) {
    std::putc(int(v & 0xFF), f);
    std::putc(int((v >> 8) & 0xFF), f);
}

// Writes v as four bytes, lowest first.
inline void TimPutLong(FILE* f, uint32_t v) {
    TimPutWord(f, v & 0xFFFF);
    TimPutWord(f, v >> 16);
}

// Opens path as a buffered binary stream for reading; errno is cleared first
// so that a failure leaves the C library's own error number.
FILE* open_tim_stream(const char* path, const char* mode);

}  // namespace vola::tim

#endif
