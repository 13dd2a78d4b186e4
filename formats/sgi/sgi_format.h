// The SGI image file layout shared by the reader and the writer: a 512-byte
// big-endian header, then either verbatim planes or two offset tables and
// run-length encoded rows. Channels are stored as separate planes and file
// row 0 is the bottom row of the image.
#ifndef VOLA_FORMATS_SGI_FORMAT_H
#define VOLA_FORMATS_SGI_FORMAT_H

#include "../../core/common.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vola::sgi {

constexpr uint16_t SGI_MAGIC = 474;
constexpr size_t HEADER_SIZE = 512;
constexpr size_t NAME_SIZE = 80;

constexpr uint8_t STORAGE_VERBATIM = 0;
constexpr uint8_t STORAGE_RLE = 1;

// Byte offsets of the header fields.
constexpr size_t OFF_MAGIC = 0;
constexpr size_t OFF_STORAGE = 2;
constexpr size_t OFF_BPC = 3;
constexpr size_t OFF_DIMENSION = 4;
constexpr size_t OFF_XSIZE = 6;
constexpr size_t OFF_YSIZE = 8;
constexpr size_t OFF_ZSIZE = 10;
constexpr size_t OFF_PIXMIN = 12;
constexpr size_t OFF_PIXMAX = 16;
constexpr size_t OFF_NAME = 24;
constexpr size_t OFF_COLORMAP = 104;

// Largest value of the 16-bit size fields.
constexpr int MAX_DIMENSION = 65535;

// Control values of run-length packets: bit 7 marks a literal run of
// (control & RLE_COUNT_MASK) samples, any other non-zero value a repeat
// count, and 0 ends the row.
constexpr uint32_t RLE_LITERAL = 0x80;
constexpr uint32_t RLE_COUNT_MASK = 0x7F;
constexpr size_t RLE_MAX_RUN = 127;

// The header fields, in host byte order.
struct SgiHeader {
    uint16_t magic = 0;
    uint8_t storage = 0;
    uint8_t bpc = 0;
    uint16_t dimension = 0;
    uint16_t xsize = 0;
    uint16_t ysize = 0;
    uint16_t zsize = 0;
    uint32_t pixmin = 0;
    uint32_t pixmax = 0;
    char name[NAME_SIZE] = {};
    uint32_t colormap = 0;
};

// Decodes the 512 header bytes at b.
inline SgiHeader parse_header(const uint8_t* b) {
    SgiHeader h;
    h.magic = load_u16be(b + OFF_MAGIC);
    h.storage = b[OFF_STORAGE];
    h.bpc = b[OFF_BPC];
    h.dimension = load_u16be(b + OFF_DIMENSION);
    h.xsize = load_u16be(b + OFF_XSIZE);
    h.ysize = load_u16be(b + OFF_YSIZE);
    h.zsize = load_u16be(b + OFF_ZSIZE);
    h.pixmin = load_u32be(b + OFF_PIXMIN);
    h.pixmax = load_u32be(b + OFF_PIXMAX);
    std::memcpy(h.name, b + OFF_NAME, NAME_SIZE);
    h.colormap = load_u32be(b + OFF_COLORMAP);
    return h;
}

// Encodes h into the 512 bytes at b; the reserved bytes become 0.
inline void store_header(const SgiHeader& h, uint8_t* b) {
    std::memset(b, 0, HEADER_SIZE);
    store_u16be(b + OFF_MAGIC, h.magic);
    b[OFF_STORAGE] = h.storage;
    b[OFF_BPC] = h.bpc;
    store_u16be(b + OFF_DIMENSION, h.dimension);
    store_u16be(b + OFF_XSIZE, h.xsize);
    store_u16be(b + OFF_YSIZE, h.ysize);
    store_u16be(b + OFF_ZSIZE, h.zsize);
    store_u32be(b + OFF_PIXMIN, h.pixmin);
    store_u32be(b + OFF_PIXMAX, h.pixmax);
    std::memcpy(b + OFF_NAME, h.name, NAME_SIZE);
    store_u32be(b + OFF_COLORMAP, h.colormap);
}

// The sample index within a caller pixel that holds file channel z (0 red or
// grey, 1 green, 2 blue, 3 alpha): Rgbx32 keeps file order, Bgrx64 swaps red
// and blue, a one-sample pixel is channel 0 itself.
inline int channel_place(int samples_per_pixel, int bytes_per_sample, int z) {
    if (samples_per_pixel == 1) return 0;
    if (bytes_per_sample == 2 && z < 3) return 2 - z;
    return z;
}

}  // namespace vola::sgi

#endif
