// Windows BMP layout as this library reads and writes it: a 14-byte file
// header, an information header (40 bytes when written here, 108 for 32-bit
// files with alpha), the palette and the pixel rows, every multi-byte field
// little-endian.
#ifndef VOLA_BMP_FORMAT_H
#define VOLA_BMP_FORMAT_H

#include "../../core/common.h"

#include <cstddef>
#include <cstdint>

namespace vola::bmp {

constexpr uint16_t BMP_TYPE = 0x4D42;  // "BM" read as a little-endian 16-bit value
constexpr size_t FILE_HEADER_BYTES = 14;
constexpr uint32_t INFO_HEADER_BYTES = 40;
constexpr uint32_t INFO_V4_HEADER_BYTES = 108;  // read like the 40-byte header
constexpr uint32_t INFO_V5_HEADER_BYTES = 124;
constexpr size_t HEADER_BYTES = FILE_HEADER_BYTES + INFO_HEADER_BYTES;  // 54
constexpr uint32_t RESOLUTION_WRITTEN = 4000;

// Both headers, with the format's own field names.
struct BmpHeader {
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

// Decodes the first 54 bytes of a file.
inline BmpHeader decode_header(const uint8_t* b) {
    BmpHeader h;
    h.bfType = load_u16le(b + 0);
    h.bfSize = load_u32le(b + 2);
    h.bfReserved1 = load_u16le(b + 6);
    h.bfReserved2 = load_u16le(b + 8);
    h.bfOffBits = load_u32le(b + 10);
    h.biSize = load_u32le(b + 14);
    h.biWidth = int32_t(load_u32le(b + 18));
    h.biHeight = int32_t(load_u32le(b + 22));
    h.biPlanes = load_u16le(b + 26);
    h.biBitCount = load_u16le(b + 28);
    h.biCompression = load_u32le(b + 30);
    h.biSizeImage = load_u32le(b + 34);
    h.biXPelsPerMeter = int32_t(load_u32le(b + 38));
    h.biYPelsPerMeter = int32_t(load_u32le(b + 42));
    h.biClrUsed = load_u32le(b + 46);
    h.biClrImportant = load_u32le(b + 50);
    return h;
}

// Encodes both headers as the 54 bytes that begin a file.
inline void encode_header(const BmpHeader& h, uint8_t* b) {
    store_u16le(b + 0, h.bfType);
    store_u32le(b + 2, h.bfSize);
    store_u16le(b + 6, h.bfReserved1);
    store_u16le(b + 8, h.bfReserved2);
    store_u32le(b + 10, h.bfOffBits);
    store_u32le(b + 14, h.biSize);
    store_u32le(b + 18, uint32_t(h.biWidth));
    store_u32le(b + 22, uint32_t(h.biHeight));
    store_u16le(b + 26, h.biPlanes);
    store_u16le(b + 28, h.biBitCount);
    store_u32le(b + 30, h.biCompression);
    store_u32le(b + 34, h.biSizeImage);
    store_u32le(b + 38, uint32_t(h.biXPelsPerMeter));
    store_u32le(b + 42, uint32_t(h.biYPelsPerMeter));
    store_u32le(b + 46, h.biClrUsed);
    store_u32le(b + 50, h.biClrImportant);
}

// Bytes per stored row, padded to a multiple of 4; exact for any 16-bit
// depth and any non-negative 32-bit width (at most 2^46, no overflow).
inline uint64_t row_bytes(uint32_t bits, uint64_t width) {
    return (uint64_t(bits) * width + 31) / 32 * 4;
}

}  // namespace vola::bmp

#endif
