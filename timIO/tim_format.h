// TIM file layout and the byte-level steps shared by every TIM function.
// All fields are little-endian. The ID and flags of a file cut short read
// as 0xFF where bytes are missing; a block header or words that the file
// does not hold are reported as its end.
#ifndef VOLA_TIM_FORMAT_H
#define VOLA_TIM_FORMAT_H

#include <cerrno>
#include <cstddef>
#include <algorithm>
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

// Opens path as a buffered binary stream in the fopen mode given; errno is
// cleared first so that a failure leaves the C library's own error number.
FILE* open_tim_stream(const char* path, const char* mode);

// ---- Headers and blocks, read the same way by every TIM function ----

// Where the bytes of a TIM file come from: a buffer, or a stream read at
// offsets. The parser reads only headers through it, a few per call.
class Source {
public:
    // Reads up to n bytes at offset into buf; the count read, less than n
    // only when the file ends first or the read fails.
    virtual size_t read_at(uint64_t offset, void* buf, size_t n) = 0;
    bool read_all(uint64_t offset, void* buf, size_t n) { return read_at(offset, buf, n) == n; }
    // The file's size; UNKNOWN_SIZE for a stream that cannot tell (a pipe).
    virtual uint64_t size() const = 0;

protected:
    ~Source() = default;
};

constexpr uint64_t UNKNOWN_SIZE = UINT64_MAX;

// A whole file in memory.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read_at(uint64_t offset, void* buf, size_t n) override {
        if (offset >= size_) return 0;
        const size_t got = size_t(std::min<uint64_t>(n, size_ - offset));
        if (got) std::memcpy(buf, data_ + offset, got);
        return got;
    }
    uint64_t size() const override { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// A buffered stream opened at offset 0. It seeks only to an offset other
// than the one it stands at, so a pipe can be read from start to end.
class StreamSource final : public Source {
public:
    explicit StreamSource(FILE* f);
    size_t read_at(uint64_t offset, void* buf, size_t n) override;
    uint64_t size() const override { return size_; }
    // Moves the stream to offset; false when it cannot.
    bool seek(uint64_t offset);
    // True once a read or a seek failed for another reason than the end.
    bool failed() const { return failed_; }

private:
    FILE* f_;
    uint64_t pos_ = 0;
    uint64_t size_ = UNKNOWN_SIZE;
    bool failed_ = false;
};

// One block header (the CLUT block or the pixel block) and its place.
struct BlockHeader {
    uint64_t offset = 0;  // of the 12-byte header in the file
    uint32_t length = 0;  // as stored
    unsigned x = 0, y = 0;
    unsigned width = 0, height = 0;  // 16-bit words a row, and rows

    uint64_t data_offset() const { return offset + BLOCK_HEADER_BYTES; }
    uint64_t data_bytes() const { return 2 * uint64_t(width) * uint64_t(height); }
    // The length the block's geometry gives it, and where its words end.
    uint64_t natural_length() const { return BLOCK_HEADER_BYTES + data_bytes(); }
    uint64_t end() const { return data_offset() + data_bytes(); }
    bool length_agrees() const { return length == natural_length(); }
    // Where the block ends by its stated length, padding included, but never
    // before its words.
    uint64_t stated_end() const { return offset + std::max<uint64_t>(length, natural_length()); }
};

// How a block's stated length stands against its words. Files in the wild
// disagree in two ways: a pad word counted after the words (16-bit pixel
// blocks and CLUT blocks), and, in 4- and 8-bit pictures, a pixel block length
// far too small, a whole number of words but less than the words it holds.
// The readers take the words by the geometry whatever the length says.
enum class LengthKind { AGREES, PAD_WORD, SHORT, OTHER };
inline LengthKind length_kind(const BlockHeader& b) {
    const uint64_t natural = b.natural_length();
    if (b.length == natural) return LengthKind::AGREES;
    if (b.length == natural + 2) return LengthKind::PAD_WORD;
    if (b.length > BLOCK_HEADER_BYTES && b.length < natural && (b.length & 1) == 0) return LengthKind::SHORT;
    return LengthKind::OTHER;
}

// The ID and the flags word. Bytes past the end read as 0xFF, as the word
// steps read them; held says how many of the 8 the file has.
struct FileHeader {
    uint32_t id = 0;
    uint32_t flags = 0;
    size_t held = 0;
};
// (Inline, with read_block_header, so that the scanner's checks of its
// candidates, over a final Source, cost no calls.)
inline FileHeader read_file_header(Source& src) {
    uint8_t head[8];
    std::memset(head, 0xFF, sizeof head);
    FileHeader h;
    h.held = src.read_at(0, head, sizeof head);
    h.id = load_u32le(head);
    h.flags = load_u32le(head + 4);
    return h;
}

// Reads the block header at offset; false when the file ends inside it.
inline bool read_block_header(Source& src, uint64_t offset, BlockHeader& b) {
    uint8_t head[BLOCK_HEADER_BYTES];
    if (offset > UINT64_MAX - BLOCK_HEADER_BYTES || !src.read_all(offset, head, sizeof head)) return false;
    b.offset = offset;
    b.length = load_u32le(head);
    b.x = load_u16le(head + 4);
    b.y = load_u16le(head + 6);
    b.width = load_u16le(head + 8);
    b.height = load_u16le(head + 10);
    return true;
}

// Where the pixel block's header starts after the CLUT block clut (at offset
// 8). Files in the wild carry CLUT lengths that disagree with the block's
// width x height entries, and the console's loaders go by the entries; so
// does this, unless the stated length leads to a block header that fits the
// file better. The block the stated length points to wins when it is longer
// than the entries need and a pixel block whose words the file holds stands
// there (padding after the entries), and otherwise the block at the entries'
// end where its words are in the file. A length that agrees is taken as it is.
uint64_t pixel_block_offset(Source& src, const BlockHeader& clut);

// The other place a pixel block may start after clut: of its entries' end
// and the end its length states, the one that is not at; at itself when the
// two agree.
inline uint64_t other_pixel_block_offset(const BlockHeader& clut, uint64_t at) {
    const uint64_t by_entries = clut.end(), by_length = clut.offset + clut.length;
    return at == by_entries ? by_length : by_entries;
}

// The end of block b for a copy of the file: its stated end when the file
// holds it (padding included), else the end of the file where that still
// holds b's words, else 0 (the words are not all there). The pixel block of
// many files states a length longer or shorter than its words.
uint64_t block_copy_end(const BlockHeader& b, uint64_t file_size);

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
