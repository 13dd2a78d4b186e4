// IFF ILBM layout: identifiers, sizes, the design's message texts and the
// byte-level steps under the codec (ilbm_codec.h) that both faces share.
// All numbers in the file are big-endian.
#ifndef VOLA_ILBM_FORMAT_H
#define VOLA_ILBM_FORMAT_H

#include "vola.h"
#include "../../core/common.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vola::ilbm {

constexpr char FORM_ID[4] = {'F', 'O', 'R', 'M'};
constexpr char ILBM_TYPE[4] = {'I', 'L', 'B', 'M'};
constexpr char BMHD_ID[4] = {'B', 'M', 'H', 'D'};
constexpr char CMAP_ID[4] = {'C', 'M', 'A', 'P'};
constexpr char BODY_ID[4] = {'B', 'O', 'D', 'Y'};
// Chunky pictures are recognised by the first three characters of the form type.
constexpr char CHUNKY_PREFIX[3] = {'P', 'B', 'M'};

// Bytes of the FORM header plus the BMHD chunk, as read and written here.
constexpr size_t HEADER_BYTES = 40;
// The BMHD contents: exactly these are read, whatever the chunk length says.
constexpr int32_t BMHD_BYTES = 20;
// Plane counts from here on are refused: the plane bit value is a 16-bit quantity.
constexpr unsigned MAX_PLANES_EXCLUSIVE = 16;

constexpr const char* MSG_READ_ERROR = "ERROR, cannot read file\n";
constexpr const char* MSG_NO_MEMORY = "\tERROR** \n\tCannot allocate memory\n\n";
constexpr const char* MSG_CANNOT_OPEN = "\tSorry, cannot open LBM file %s\n";

// Bytes of one stored plane row: the row's bits rounded up to whole 16-bit words.
constexpr size_t plane_row_bytes(size_t width) { return ((width + 15) / 16) * 2; }
// Bytes of a plane row that hold pixel bits.
constexpr size_t plane_row_data_bytes(size_t width) { return (width + 7) / 8; }

// Transposes the 8 x 8 bit matrix held in m: bit 8r + c moves to bit 8c + r.
// Planar rows and pixel bytes turn into one another eight pixels at a time.
inline uint64_t transpose_bits_8x8(uint64_t m) {
    uint64_t t = (m ^ (m >> 7)) & 0x00AA00AA00AA00AAull;
    m ^= t ^ (t << 7);
    t = (m ^ (m >> 14)) & 0x0000CCCC0000CCCCull;
    m ^= t ^ (t << 14);
    t = (m ^ (m >> 28)) & 0x00000000F0F0F0F0ull;
    m ^= t ^ (t << 28);
    return m;
}

// Transposes the 8 x 8 byte matrix in w[0..7] (byte c of w[r] moves to byte r
// of w[c]), in three rounds of swapping halves, quarters and single bytes.
inline void transpose_bytes_8x8(uint64_t* w) {
    for (size_t r = 0; r < 4; ++r) {
        const uint64_t a = w[r], b = w[r + 4];
        w[r] = (a & 0x00000000FFFFFFFFull) | (b << 32);
        w[r + 4] = (a >> 32) | (b & 0xFFFFFFFF00000000ull);
    }
    for (size_t q = 0; q < 4; ++q) {
        const size_t r = q + (q & 2);  // 0, 1, 4, 5
        const uint64_t a = w[r], b = w[r + 2];
        w[r] = (a & 0x0000FFFF0000FFFFull) | ((b & 0x0000FFFF0000FFFFull) << 16);
        w[r + 2] = ((a >> 16) & 0x0000FFFF0000FFFFull) | (b & 0xFFFF0000FFFF0000ull);
    }
    for (size_t r = 0; r < 8; r += 2) {
        const uint64_t a = w[r], b = w[r + 1];
        w[r] = (a & 0x00FF00FF00FF00FFull) | ((b & 0x00FF00FF00FF00FFull) << 8);
        w[r + 1] = ((a >> 8) & 0x00FF00FF00FF00FFull) | (b & 0xFF00FF00FF00FF00ull);
    }
}

// The next unread byte of a body held in memory, and how many remain.
struct BodyCursor {
    const uint8_t* p;
    size_t left;
};

// Reads the CMAP identifier and length into clutId and clutLength; 1, or -1
// when the identifier is not "CMAP" (nothing more is read then) or the file
// ends first (after printing the read-error line once).
signed char ReadLBMClutHeader(FILE* f, LBMImage* image);

// ORs bit into the eight pixels of row from x on, one per bit of byte, bit 7
// leftmost; pixels at or beyond width are left alone.
void SpreadLBMByte(uint8_t byte, uint8_t bit, uint8_t* row, size_t x, size_t width);

// Writes the width pixels of one picture row from the data bytes of its plane
// rows 0 to 7 (bit p of a pixel from planes[p], bit 7 of a plane byte the
// leftmost pixel), in one pass instead of one pass per plane. Each plane row
// must hold plane_row_data_bytes(width) bytes.
void merge_planes(const uint8_t* const* planes, size_t width, uint8_t* row);

// Fills the plane rows of one picture row of width index bytes at src: plane
// p at out + p * stride, bit 7 of each byte the leftmost pixel. Only planes 0
// to 7 carry index bits; the bytes of higher planes and the pad bytes are
// left as they are (the caller zeroes them).
void encode_row(const uint8_t* src, size_t width, size_t planes, size_t stride, uint8_t* out);

// Decodes one ByteRun1 row of owed bytes into out. A packet that passes the
// end of the row is consumed whole; the bytes a literal cut short by the body
// lacks read as zero. Returns false when the body is used up and decoding
// must stop; the bytes the row did not reach are zero then. Packets of up to
// 16 bytes are stored 16 bytes at a time, never past out + owed.
bool unpack_row(uint8_t* out, size_t owed, BodyCursor& body);

// Decodes one ByteRun1 plane row of a picture width pixels wide into the
// plane_row_bytes(width) bytes at plane, as unpack_row does.
inline bool unpack_plane_row(size_t width, uint8_t* plane, BodyCursor& body) {
    return unpack_row(plane, plane_row_bytes(width), body);
}

// Decodes one ByteRun1 plane row of a picture width pixels wide into row with
// the given bit (0 consumes the plane row without touching a pixel). A run
// that passes the end of the plane row is consumed whole. Returns false when
// the body is used up and decoding must stop.
bool UnpackLBMRow(size_t width, uint8_t bit, uint8_t* row, BodyCursor& body);

// ReadLBM's work: header, colour table and body of the file at path into
// image, the pixels decoded into the width x height bytes at dst when dst is
// given (image->pixels then stays null), else into a buffer image->pixels
// holds. 1, or -1 with what ReadLBM prints. dst is written only on success.
signed char read_lbm_into(const char* path, LBMImage* image, uint8_t* dst);

// Chunk writing: each appends at p and returns the byte after it.
// A four-character identifier.
inline uint8_t* put_id(uint8_t* p, const char* id) {
    std::memcpy(p, id, 4);
    return p + 4;
}
// v as a big-endian 16-bit value.
inline uint8_t* put_word(uint8_t* p, uint32_t v) {
    vola::store_u16be(p, v);
    return p + 2;
}
// v as a big-endian 32-bit value.
inline uint8_t* put_long(uint8_t* p, uint32_t v) {
    vola::store_u32be(p, v);
    return p + 4;
}

}  // namespace vola::ilbm

#endif
