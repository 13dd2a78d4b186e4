// The one BMP decoder: the headers of every variant checked into one record
// (Info), and the rows of each kind of pixel. vola_read_bmp (bmp_read.cpp)
// and the picture layer's load_bmp (bmp_picture.cpp) are thin faces over it.
#ifndef VOLA_BMP_DECODE_H
#define VOLA_BMP_DECODE_H

#include "bmp_format.h"

#include "../../core/codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vola::bmp {

// Where the two faces read a file differently, and nowhere else.
enum class Rules {
    // vola_read_bmp: its face has already refused every header it does not
    // read. The palette is colours used (at most 2^bits) or 2^bits entries,
    // and the face reads it; pixel offsets inside the headers or past the
    // end, and rows missing from the file, are the face's to find, since it
    // keeps the rows that a file cut short holds.
    classic,
    // The picture layer: every header, depth and compression; the caller's
    // limits; a palette implied by the depth is cut to the entries that fit
    // before the pixels; offsets and rows are checked against the file.
    wild,
};

// One bit field: where its bits sit in the pixel and how many there are.
struct Field {
    uint32_t mask = 0;
    unsigned shift = 0;
    unsigned width = 0;  // 0: the field is absent
};

// Everything the headers say, checked.
struct Info {
    uint32_t info_size = 0;
    uint64_t offset = 0;        // pixel data, resolved (see check_headers)
    int64_t width = 0;
    int64_t height = 0;         // rows, positive
    bool top_down = false;
    bool core = false;          // OS/2 1.x: 16-bit sizes, 3-byte palette entries
    bool os2 = false;           // OS/2 2.x
    unsigned bits = 0;
    uint32_t compression = 0;
    bool bitfields = false;     // pixels through the masks in field[]
    Field field[4];             // red, green, blue, alpha
    unsigned max_width = 0;     // widest field
    uint64_t palette_offset = 0;
    unsigned entry_bytes = 4;
    size_t entries = 0;         // palette entries to take (at most 2^bits)
    uint64_t row_bytes = 0;     // uncompressed rows with their padding
    uint64_t data_bytes = 0;    // the part of such a row that holds pixels
};

// Compression field values.
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;
constexpr uint32_t BI_BITFIELDS = 3;  // OS/2 2.x: Huffman 1D
constexpr uint32_t BI_JPEG = 4;       // OS/2 2.x: RLE24
constexpr uint32_t BI_PNG = 5;
constexpr uint32_t BI_ALPHABITFIELDS = 6;
constexpr uint32_t BI_CMYK = 11;
constexpr uint32_t BI_CMYKRLE8 = 12;
constexpr uint32_t BI_CMYKRLE4 = 13;

// The longest run of header bytes check_headers reads: the file header, a
// 124-byte information header, or a 40-byte one and four masks after it.
constexpr size_t MAX_HEAD_BYTES = FILE_HEADER_BYTES + INFO_V5_HEADER_BYTES;

// The one header validator. head holds the file's first bytes (the whole
// file for the picture layer; at least 14 + the header size for the classic
// face, which has read them); file_size is the file's size. With Rules::wild
// a failure is recorded in *ctx ("BMP: ..."), in the order that fixes which
// message a file gets; with Rules::classic nothing fails (the face's own
// checks came first). The pixel-data offset is resolved the same way for
// both: 0, or 14 + the header size when the header declares a palette,
// means straight after the palette the header declares, as Pillow reads
// such files.
int check_headers(codec::Bytes head, uint64_t file_size, Rules rules, codec::Context* ctx, Info& f);

// Unpacks one stored row of 1-, 2-, 4- or 8-bit pixels, first pixel in the
// high bits, into width indices.
void unpack_row(const uint8_t* in, size_t width, unsigned bits, uint8_t* out);

// Stored rows of a file held in memory, from the pixel-data offset on.
class MemoryRows {
public:
    MemoryRows(codec::Bytes in, uint64_t offset)
        : at_(in.data + std::min<uint64_t>(offset, in.size)),
          left_(in.size - size_t(std::min<uint64_t>(offset, in.size))) {}
    // Up to want of the next bytes, at *at; returns how many there are.
    size_t fetch(size_t want, const uint8_t** at) {
        const size_t n = std::min(want, left_);
        *at = at_;
        at_ += n;
        left_ -= n;
        return n;
    }

private:
    const uint8_t* at_;
    size_t left_;
};

// Rows are decoded in bands of about this many stored bytes, each band
// unpacked and turned into pixels while it is in the cache.
constexpr size_t BAND_BYTES = size_t(1) << 15;

// Stored rows per band for f: at least one.
inline size_t band_rows(const Info& f) {
    return size_t(std::min<uint64_t>(uint64_t(f.height),
                                     std::max<uint64_t>(1, BAND_BYTES / std::max<uint64_t>(f.row_bytes, 1))));
}

// Decodes the uncompressed 1- to 8-bit rows of f from src (a MemoryRows, or
// the classic face's descriptor), bottom row first in the file, a band at a
// time, into the rows that sink hands out:
//   uint8_t* index_row(size_t y): where the indices of row y (top row
//     first) go;
//   void rows_done(size_t first, size_t count): rows first to first +
//     count - 1 are unpacked (a band: contiguous, in either order of
//     storage), for the face to make their pixels while they are in the
//     cache.
// A band's rows are unpacked as far as their pixel bytes reach; false when
// the rows run out before the last row's pixel bytes, or a row but the last
// is without its padding (files in the wild often leave the last row's
// out). Then the rows unpacked so far stay where index_row put them, and
// their band is not done.
template <class Source, class Sink>
bool decode_indexed(Source& src, const Info& f, Sink& sink) {
    const size_t h = size_t(f.height), w = size_t(f.width);
    const size_t L = size_t(f.row_bytes), data = size_t(f.data_bytes);
    const size_t per_band = band_rows(f);
    for (size_t r = 0; r < h;) {
        const size_t rows = std::min(per_band, h - r);
        size_t want = rows * L;
        if (r + rows == h) want -= L - data;
        const uint8_t* in = nullptr;
        const size_t got = src.fetch(want, &in);
        const size_t whole = got >= data ? std::min(rows, 1 + (got - data) / L) : 0;
        for (size_t k = 0; k < whole; ++k)
            unpack_row(in + k * L, w, f.bits, sink.index_row(f.top_down ? r + k : h - 1 - (r + k)));
        if (got < want) return false;
        sink.rows_done(f.top_down ? r : h - (r + rows), rows);
        r += rows;
    }
    return true;
}

// The rows of a 24-bit file into out.rgba (allocated).
void decode_bgr(codec::Bytes in, const Info& f, codec::OwnedPicture& out);

// The rows of a 16- or 32-bit file through its masks into out.rgba (and
// out.rgba16 when a field is wider than 8 bits; both allocated).
void decode_fields(codec::Bytes in, const Info& f, codec::OwnedPicture& out);

// Walks an RLE8 or RLE4 stream; with idx and rgba given (rows bottom first in
// the stream, top first in the buffers) it writes the pixels it covers, their
// colours from lut (RGBA words). Counts the pixels covered in *covered;
// fails (through ctx) on data cut short or a pixel below the last row.
int decode_rle(codec::Bytes in, const Info& f, const uint32_t* lut, uint8_t* idx, uint8_t* rgba,
               codec::Context& ctx, uint64_t* covered);

}  // namespace vola::bmp

#endif
