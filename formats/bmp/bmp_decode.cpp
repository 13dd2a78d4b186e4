// The one BMP decoder: header validation for every variant, and the rows of
// indexed, 24-bit, bit-field and RLE files.
//
// Reading rules where files disagree with themselves:
// - The palette starts right after the information header (and after the
//   masks that follow a 40-byte header); the pixels start at the pixel-data
//   offset, even when that offset points inside the palette. An offset of 0,
//   or one at the end of the information header although the header declares
//   a palette, means straight after that palette: that is how Pillow reads
//   such files, and writers that leave the palette out of the offset rely on
//   it. A count of colours given in the header is taken as it stands (its
//   entries must be in the file); a count implied by the depth (colours used
//   0, and every OS/2 1.x file) is cut to the entries that fit before the
//   pixel-data offset, since writers that leave the count out often store a
//   shorter palette. Entries beyond 2^bits can never be selected and are not
//   kept.
// - Bit-field samples of n bits scale to 8 (and 16) bits by rounding:
//   v * 255 / (2^n - 1), halves up; a 5-bit 31 gives 255, 16 gives 132.
//   Fields wider than 8 bits also fill rgba16.
// - RLE: pixels that the stream skips (delta, end of line, end of bitmap)
//   are left alone (the caller's buffers start at zero: transparent, index
//   0). A run that passes the end of its row is cut at the row end; a run or
//   literal that would write below the last row is refused. A stream that
//   ends without an end-of-bitmap code before its last row is refused as cut
//   short.
// - The image-size field is not used: the rows are where the geometry puts
//   them. The last row's padding may be missing.
#include "bmp_decode.h"

#include "../../core/common.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vola::bmp {
namespace {

using codec::Bytes;
using codec::Context;

constexpr const char* NAME = "BMP";

constexpr uint32_t CORE_HEADER = 12;  // OS/2 1.x
constexpr uint32_t OS2_MIN = 16;      // OS/2 2.x, shortest form
constexpr uint32_t OS2_MAX = 64;      // OS/2 2.x, full form

// Refusals, with the format's name in front of the reason. Only the picture
// layer's rules refuse, and it always passes its context.
int corrupt(Context* ctx, const std::string& what) {
    return ctx ? ctx->fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": " + what) : VOLA_STATUS_CORRUPT;
}

int unsupported(Context* ctx, const std::string& what) {
    return ctx ? ctx->fail(VOLA_STATUS_UNSUPPORTED, std::string(NAME) + ": " + what) : VOLA_STATUS_UNSUPPORTED;
}

// A mask as people write it: 0x0000F800.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Fills a field from its mask; false when the mask's bits are not one run.
bool make_field(uint32_t mask, Field& f) {
    f = Field{};
    f.mask = mask;
    if (mask == 0) return true;
    f.shift = unsigned(__builtin_ctz(mask));
    const uint32_t run = mask >> f.shift;
    if ((run & (run + 1)) != 0) return false;
    f.width = unsigned(32 - __builtin_clz(run));
    return true;
}

// Checks the depth against the compression and works out the masks; the
// refusals name the feature.
int check_compression(Info& f, const uint8_t* hdr, Bytes head, Context* ctx) {
    const uint32_t c = f.compression;
    if (f.os2 && c == BI_BITFIELDS) return unsupported(ctx, "Huffman 1D compression is not supported");
    if (f.os2 && c == BI_JPEG) return unsupported(ctx, "RLE24 compression is not supported");
    switch (c) {
    case BI_RGB: break;
    case BI_RLE8:
        if (f.bits != 8) return corrupt(ctx, "RLE8 compression with " + std::to_string(f.bits) + " bits per pixel");
        break;
    case BI_RLE4:
        if (f.bits != 4) return corrupt(ctx, "RLE4 compression with " + std::to_string(f.bits) + " bits per pixel");
        break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
        if (f.bits != 16 && f.bits != 32)
            return corrupt(ctx, "bit fields with " + std::to_string(f.bits) + " bits per pixel");
        break;
    case BI_JPEG: return unsupported(ctx, "JPEG compression (a JPEG inside the BMP) is not supported");
    case BI_PNG: return unsupported(ctx, "PNG compression (a PNG inside the BMP) is not supported");
    case BI_CMYK:
    case BI_CMYKRLE8:
    case BI_CMYKRLE4: return unsupported(ctx, "CMYK pixels are not supported");
    default: return unsupported(ctx, "compression " + std::to_string(c) + " is not supported");
    }
    if (f.top_down && (c == BI_RLE8 || c == BI_RLE4))
        return corrupt(ctx, "RLE rows stored top row first are not valid");

    uint32_t mask[4] = {0, 0, 0, 0};
    if (c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) {
        const unsigned count = c == BI_ALPHABITFIELDS ? 4 : 3;
        if (f.info_size == INFO_HEADER_BYTES) {
            // The masks follow a 40-byte header, before the palette.
            const uint64_t at = FILE_HEADER_BYTES + uint64_t(INFO_HEADER_BYTES);
            if (head.size < at + 4 * count) return corrupt(ctx, "the file is cut short inside its bit field masks");
            for (unsigned i = 0; i < count; ++i) mask[i] = load_u32le(head.data + at + 4 * i);
            f.palette_offset += 4 * count;
        } else {
            for (unsigned i = 0; i < 3; ++i) mask[i] = load_u32le(hdr + 40 + 4 * i);
            if (f.info_size >= 56) mask[3] = load_u32le(hdr + 52);
        }
        f.bitfields = true;
    } else if (f.bits == 16) {
        mask[0] = 0x7C00, mask[1] = 0x03E0, mask[2] = 0x001F;
        f.bitfields = true;
    } else if (f.bits == 32) {
        mask[0] = 0xFF0000, mask[1] = 0x00FF00, mask[2] = 0x0000FF;
        f.bitfields = true;
    }
    if (!f.bitfields) return VOLA_STATUS_OK;
    const uint32_t used = f.bits == 32 ? 0xFFFFFFFFu : 0xFFFFu;
    uint32_t seen = 0;
    for (int i = 0; i < 4; ++i) {
        if (!make_field(mask[i], f.field[i]))
            return corrupt(ctx, "a bit field mask has gaps (" + hex(mask[i]) + ")");
        if ((mask[i] & ~used) != 0) return corrupt(ctx, "a bit field mask reaches past the pixel's bits");
        if ((mask[i] & seen) != 0) return corrupt(ctx, "bit field masks overlap");
        seen |= mask[i];
        f.max_width = std::max(f.max_width, f.field[i].width);
    }
    if (f.field[0].width + f.field[1].width + f.field[2].width == 0)
        return corrupt(ctx, "the bit field masks hold no colour");
    return VOLA_STATUS_OK;
}

// Scales an n-bit sample to 0..top, rounding halves up.
inline uint32_t scale(uint32_t v, unsigned n, uint32_t top) {
    const uint64_t max = (uint64_t(1) << n) - 1;
    return uint32_t((uint64_t(v) * top * 2 + max) / (2 * max));
}

// Per-channel sample tables for fields of up to 16 bits.
struct FieldTables {
    std::vector<uint8_t> t8[4];
    std::vector<uint16_t> t16[4];
};

// Fills the tables with every value of each field, scaled to 8 (and 16) bits.
void build_tables(const Info& f, bool with16, FieldTables& t) {
    for (int c = 0; c < 4; ++c) {
        const unsigned n = f.field[c].width;
        const size_t size = size_t(1) << n;
        t.t8[c].resize(size);
        if (with16) t.t16[c].resize(size);
        for (size_t v = 0; v < size; ++v) {
            t.t8[c][v] = n ? uint8_t(scale(uint32_t(v), n, 255)) : uint8_t(c == 3 ? 255 : 0);
            if (with16) t.t16[c][v] = n ? uint16_t(scale(uint32_t(v), n, 65535)) : uint16_t(c == 3 ? 65535 : 0);
        }
    }
}

}  // namespace

int check_headers(Bytes head, uint64_t file_size, Rules rules, Context* ctx, Info& f) {
    const bool wild = rules == Rules::wild;
    if (head.size < 18) return corrupt(ctx, "the file is cut short inside its headers");
    f.offset = load_u32le(head.data + 10);  // before the header size: both are in the first 18 bytes
    f.info_size = load_u32le(head.data + 14);
    const uint32_t s = f.info_size;
    if (!(s == CORE_HEADER || (s >= OS2_MIN && s <= OS2_MAX) || s == INFO_V4_HEADER_BYTES ||
          s == INFO_V5_HEADER_BYTES))
        return corrupt(ctx, "an information header of " + std::to_string(s) + " bytes is not a BMP header");
    if (head.size < FILE_HEADER_BYTES + uint64_t(s)) return corrupt(ctx, "the file is cut short inside its headers");
    // The header's fields, with the ones a short OS/2 2.x form leaves out as 0.
    uint8_t hdr[INFO_V5_HEADER_BYTES] = {};
    std::memcpy(hdr, head.data + FILE_HEADER_BYTES, s);
    unsigned planes;
    if (s == CORE_HEADER) {
        f.core = true;
        f.width = load_u16le(hdr + 4);
        f.height = load_u16le(hdr + 6);
        planes = load_u16le(hdr + 8);
        f.bits = load_u16le(hdr + 10);
        f.entry_bytes = 3;
    } else {
        f.os2 = s != INFO_HEADER_BYTES && s != 52 && s != 56 && s <= OS2_MAX;
        f.width = int32_t(load_u32le(hdr + 4));
        const int32_t h = int32_t(load_u32le(hdr + 8));
        f.top_down = h < 0;
        f.height = h < 0 ? -int64_t(h) : int64_t(h);
        planes = load_u16le(hdr + 12);
        f.bits = load_u16le(hdr + 14);
        f.compression = load_u32le(hdr + 16);
    }
    if (planes != 1) return corrupt(ctx, "the planes field is " + std::to_string(planes) + ", not 1");
    if (wild) {
        const int st = ctx->check_dimensions(NAME, f.width, f.height);
        if (st != VOLA_STATUS_OK) return st;
    }
    switch (f.bits) {
    case 1: case 2: case 4: case 8: case 24: break;
    case 16: case 32:
        if (f.core) return corrupt(ctx, std::to_string(f.bits) + " bits per pixel in an OS/2 1.x file");
        break;
    case 64: return unsupported(ctx, "64-bit pixels are not supported");
    default: return corrupt(ctx, std::to_string(f.bits) + " bits per pixel is not a BMP depth");
    }
    f.palette_offset = FILE_HEADER_BYTES + uint64_t(s);
    int st = check_compression(f, hdr, head, ctx);
    if (st != VOLA_STATUS_OK) return st;

    // The pixels follow the declared palette when the offset says nothing
    // (0) or points at the palette's start, the end of the header.
    bool after_palette = f.offset == 0 || (f.bits <= 8 && f.offset == f.palette_offset);
    if (wild && !after_palette && f.offset < f.palette_offset)
        return corrupt(ctx, "the pixel data offset " + std::to_string(f.offset) + " points inside the headers");
    uint64_t stored = 0;  // palette bytes that come before pixels placed after the palette
    if (f.bits <= 8) {
        const uint32_t used = f.core ? 0 : load_u32le(hdr + 32);
        const uint64_t full = uint64_t(1) << f.bits;
        uint64_t n;
        if (used != 0) {
            n = std::min<uint64_t>(used, full);
            stored = uint64_t(used) * f.entry_bytes;
        } else {
            n = full;
            if (wild && !after_palette) n = std::min<uint64_t>(n, (f.offset - f.palette_offset) / f.entry_bytes);
            // An offset at the header's end with no count of colours is also
            // what vola_write_bmp writes for an empty palette, and the design's
            // reader reads its own files back: where the file cannot hold the
            // palette the depth implies and the pixels, but holds the pixels
            // at the stored offset, they are read from there, with no palette.
            if (!wild && f.offset != 0 && f.offset == f.palette_offset && f.compression == BI_RGB) {
                const uint64_t pixels = row_bytes(f.bits, uint64_t(f.width)) * uint64_t(f.height);
                if (f.palette_offset + n * f.entry_bytes + pixels > file_size && f.offset + pixels <= file_size) {
                    n = 0;
                    after_palette = false;
                }
            }
            stored = n * f.entry_bytes;
        }
        if (wild) {
            if (f.palette_offset + stored > file_size)
                return corrupt(ctx, "the palette of " + std::to_string(stored / f.entry_bytes) +
                                        " entries runs past the end of the file");
            if (n == 0) return corrupt(ctx, "the palette has no entries");
        }
        f.entries = size_t(n);
    }
    if (after_palette) f.offset = f.palette_offset + stored;
    if (wild && f.offset > file_size) return corrupt(ctx, "the pixel data offset lies past the end of the file");

    if (f.compression != BI_RLE8 && f.compression != BI_RLE4) {
        f.row_bytes = row_bytes(f.bits, uint64_t(f.width));
        f.data_bytes = (uint64_t(f.bits) * uint64_t(f.width) + 7) / 8;
        if (wild) {
            // Rows whole in the file; the last row's padding may be missing.
            const uint64_t room = file_size - f.offset;
            const uint64_t whole = room >= f.data_bytes ? 1 + (room - f.data_bytes) / f.row_bytes : 0;
            if (whole < uint64_t(f.height))
                return corrupt(ctx, "the pixel data is cut short (" + std::to_string(whole) + " of " +
                                        std::to_string(f.height) + " rows in the file)");
        }
    }
    return VOLA_STATUS_OK;
}

void unpack_row(const uint8_t* in, size_t width, unsigned bits, uint8_t* out) {
    switch (bits) {
    case 8: std::memcpy(out, in, width); return;
    case 4: {
        const size_t pairs = width / 2;
        for (size_t i = 0; i < pairs; ++i) {
            out[2 * i] = uint8_t(in[i] >> 4);
            out[2 * i + 1] = uint8_t(in[i] & 0x0F);
        }
        if (width & 1) out[width - 1] = uint8_t(in[pairs] >> 4);
        return;
    }
    case 1: {
        const size_t bytes = width / 8;
        for (size_t i = 0; i < bytes; ++i)
            for (int k = 0; k < 8; ++k) out[8 * i + k] = uint8_t((in[i] >> (7 - k)) & 1);
        for (size_t x = bytes * 8; x < width; ++x) out[x] = uint8_t((in[bytes] >> (7 - (x & 7))) & 1);
        return;
    }
    default:  // 2 bits
        for (size_t x = 0; x < width; ++x) out[x] = uint8_t((in[x / 4] >> (6 - 2 * (x & 3))) & 3);
        return;
    }
}

void decode_bgr(Bytes in, const Info& f, codec::OwnedPicture& out) {
    const size_t w = size_t(f.width), h = size_t(f.height);
    for (size_t r = 0; r < h; ++r) {
        const uint8_t* row = in.data + f.offset + r * f.row_bytes;
        uint8_t* o = out.rgba.data() + (f.top_down ? r : h - 1 - r) * w * 4;
        for (size_t x = 0; x < w; ++x, row += 3, o += 4) {
            o[0] = row[2], o[1] = row[1], o[2] = row[0], o[3] = 255;
        }
    }
}

void decode_fields(Bytes in, const Info& f, codec::OwnedPicture& out) {
    const size_t w = size_t(f.width), h = size_t(f.height);
    const bool with16 = f.max_width > 8;
    const unsigned step = f.bits / 8;
    const bool plain32 = f.bits == 32 && f.field[0].mask == 0xFF0000 && f.field[1].mask == 0xFF00 &&
                         f.field[2].mask == 0xFF && (f.field[3].mask == 0 || f.field[3].mask == 0xFF000000u);
    const bool tables = f.max_width <= 16;
    FieldTables t;
    if (tables && !plain32) build_tables(f, with16, t);
    for (size_t r = 0; r < h; ++r) {
        const uint8_t* row = in.data + f.offset + r * f.row_bytes;
        const size_t y = f.top_down ? r : h - 1 - r;
        uint8_t* o = out.rgba.data() + y * w * 4;
        if (plain32) {
            const bool alpha = f.field[3].mask != 0;
            for (size_t x = 0; x < w; ++x, row += 4, o += 4) {
                o[0] = row[2], o[1] = row[1], o[2] = row[0];
                o[3] = alpha ? row[3] : 255;
            }
            continue;
        }
        uint16_t* o16 = with16 ? out.rgba16.data() + y * w * 4 : nullptr;
        for (size_t x = 0; x < w; ++x, row += step) {
            const uint32_t v = step == 2 ? load_u16le(row) : load_u32le(row);
            for (int c = 0; c < 4; ++c) {
                const Field& fl = f.field[c];
                const uint32_t s = (v & fl.mask) >> fl.shift;
                if (tables) {
                    o[4 * x + c] = t.t8[c][s];
                    if (o16) o16[4 * x + c] = t.t16[c][s];
                } else if (fl.width) {
                    o[4 * x + c] = uint8_t(scale(s, fl.width, 255));
                    if (o16) o16[4 * x + c] = uint16_t(scale(s, fl.width, 65535));
                } else {
                    o[4 * x + c] = c == 3 ? 255 : 0;
                    if (o16) o16[4 * x + c] = c == 3 ? 65535 : 0;
                }
            }
        }
    }
}

int decode_rle(Bytes in, const Info& f, const uint32_t* lut, uint8_t* idx, uint8_t* rgba, Context& ctx,
               uint64_t* covered) {
    const bool four = f.compression == BI_RLE4;
    const size_t w = size_t(f.width), h = size_t(f.height);
    const uint8_t* d = in.data;
    size_t p = size_t(f.offset);
    const size_t end = in.size;
    size_t x = 0, y = 0;  // y counts rows from the bottom
    uint64_t count = 0;
    const char* past = "an RLE run goes past the last row";
    for (;;) {
        if (end - p < 2) {
            if (y >= h || count == uint64_t(w) * h) break;
            return corrupt(&ctx, "the RLE data is cut short");
        }
        const unsigned n = d[p], c = d[p + 1];
        p += 2;
        if (n > 0) {
            if (y >= h) return corrupt(&ctx, past);
            const size_t k = std::min<size_t>(n, w - x);
            if (idx) {
                const size_t at = (h - 1 - y) * w + x;
                if (four) {
                    const uint8_t a = uint8_t(c >> 4), b = uint8_t(c & 15);
                    for (size_t i = 0; i < k; ++i) {
                        const uint8_t v = (i & 1) ? b : a;
                        idx[at + i] = v;
                        std::memcpy(rgba + 4 * (at + i), &lut[v], 4);
                    }
                } else {
                    std::memset(idx + at, int(c), k);
                    for (size_t i = 0; i < k; ++i) std::memcpy(rgba + 4 * (at + i), &lut[c], 4);
                }
            }
            x += k;
            count += k;
            continue;
        }
        if (c == 0) {  // end of line
            x = 0;
            if (y < h) ++y;
        } else if (c == 1) {  // end of bitmap
            break;
        } else if (c == 2) {  // delta: right and up
            if (end - p < 2) return corrupt(&ctx, "the RLE data is cut short");
            x = std::min<size_t>(x + d[p], w);
            y = std::min<size_t>(y + d[p + 1], h);
            p += 2;
        } else {  // c literal pixels, padded to a 16-bit boundary
            const size_t bytes = four ? (c + 1) / 2 : c;
            if (end - p < bytes) return corrupt(&ctx, "the RLE data is cut short");
            if (y >= h) return corrupt(&ctx, past);
            const size_t k = std::min<size_t>(c, w - x);
            if (idx) {
                const size_t at = (h - 1 - y) * w + x;
                for (size_t i = 0; i < k; ++i) {
                    const uint8_t v = four ? uint8_t((i & 1) ? d[p + i / 2] & 15 : d[p + i / 2] >> 4) : d[p + i];
                    idx[at + i] = v;
                    std::memcpy(rgba + 4 * (at + i), &lut[v], 4);
                }
            }
            x += k;
            count += k;
            p += std::min(end - p, bytes + (bytes & 1));
        }
    }
    *covered = count;
    return VOLA_STATUS_OK;
}

}  // namespace vola::bmp
