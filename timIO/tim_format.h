// TIM file layout and the byte-level steps shared by every TIM function.
// All fields are little-endian. The word steps count a byte read past the
// end as 0xFF; the block reads report the end of the file instead.
#ifndef VOLA_TIM_FORMAT_H
#define VOLA_TIM_FORMAT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../core/common.h"

namespace vola::tim {

constexpr uint32_t TIM_ID = 16;
constexpr uint32_t FLAG_HAS_CLUT = 8;
constexpr uint32_t MODE_MASK = 7;
constexpr uint32_t FLAGS_4BIT = 8;   // mode 0 with CLUT
constexpr uint32_t FLAGS_8BIT = 9;   // mode 1 with CLUT
constexpr uint32_t FLAGS_16BIT = 2;  // mode 2, no CLUT
constexpr long CLUT_BLOCK_OFFSET = 8;
constexpr uint32_t BLOCK_HEADER_BYTES = 12;

// The semi-transparency bit for black (a 15-bit colour of 0) and for every
// other colour, from WriteTIM's selector: bit 0 black, bit 1 the rest.
struct StpRule {
    uint16_t black;
    uint16_t other;
    uint16_t apply(uint16_t v) const { return uint16_t(v | (v ? other : black)); }
};

inline StpRule stp_rule(unsigned stp) {
    return {uint16_t(stp & 1 ? 0x8000 : 0), uint16_t(stp & 2 ? 0x8000 : 0)};
}

// Stores one 12-byte block header; the fields are cut to their widths.
inline void store_block_header(uint8_t* head, uint32_t length, int x, int y, int width, int height) {
    store_u32le(head, length);
    store_u16le(head + 4, uint32_t(x) & 0xFFFF);
    store_u16le(head + 6, uint32_t(y) & 0xFFFF);
    store_u16le(head + 8, uint32_t(width) & 0xFFFF);
    store_u16le(head + 10, uint32_t(height) & 0xFFFF);
}

// Packs one row of 4-bit indices, one per input byte (its low four bits),
// four to a word, the first pixel in the low nibble.
inline void pack_4bit_row(const uint8_t* in, size_t words, uint8_t* row) {
    for (size_t i = 0; i < 2 * words; ++i)
        row[i] = uint8_t((in[2 * i] & 15) | ((in[2 * i + 1] & 15) << 4));
}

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

// Opens path as a buffered binary stream in the fopen mode given; errno is
// cleared first so that a failure leaves the C library's own error number.
FILE* open_tim_stream(const char* path, const char* mode);

// Block reads, unlike the word steps above, tell a file cut short from a
// failing stream, so that missing data is reported instead of made up.
enum class ReadResult { ok, end_of_file, stream_error };

// Reads exactly n bytes into buf.
inline ReadResult read_exact(FILE* f, void* buf, size_t n) {
    if (n == 0 || std::fread(buf, 1, n, f) == n) return ReadResult::ok;
    return std::ferror(f) ? ReadResult::stream_error : ReadResult::end_of_file;
}

// The C library's message for err, or for EIO when a failing call left none.
inline const char* system_message(int err) { return std::strerror(err ? err : EIO); }

// Runs an exported message-style body; the only exception its work can raise
// is an allocation failure, which becomes the C library's message for ENOMEM.
template <class F>
const char* guard_message(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return std::strerror(ENOMEM);
    }
}

}  // namespace vola::tim

#endif
