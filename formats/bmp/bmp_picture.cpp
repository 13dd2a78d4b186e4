// BMP through the picture layer: every information header that files in the
// wild carry (OS/2 1.x and 2.x, Windows 40, 52, 56, 108 and 124 bytes), depths
// 1, 2, 4, 8, 16, 24 and 32, bit fields, RLE8 and RLE4; written as 1, 4, 8 or
// 24 bits with a 40-byte header.
//
// Reading rules where files disagree with themselves:
// - The palette starts right after the information header (and after the
//   masks that follow a 40-byte header); the pixels start at the pixel-data
//   offset, even when that offset points inside the palette, as Pillow reads
//   such files, and an offset of 0 means straight after the palette. A count
//   of colours given in the header is taken as it stands (its entries must be
//   in the file); a count implied by the depth (colours used 0, and every
//   OS/2 1.x file) is cut to the entries that fit before the pixel-data
//   offset, since writers that leave the count out often store a shorter
//   palette. Entries beyond 2^bits can never be selected and are not kept.
// - An index beyond the palette keeps its value in indices and takes the
//   colour of entry 0 in rgba, as ImageMagick shows such pixels.
// - Bit-field samples of n bits scale to 8 (and 16) bits by rounding:
//   v * 255 / (2^n - 1), halves up; a 5-bit 31 gives 255, 16 gives 132.
//   Fields wider than 8 bits also fill rgba16.
// - RLE: pixels that the stream skips (delta, end of line, end of bitmap)
//   are transparent with index 0, and then has_alpha is 1. A run that passes
//   the end of its row is cut at the row end; a run or literal that would
//   write below the last row is refused. A stream that ends without an
//   end-of-bitmap code before its last row is refused as cut short.
// - The image-size field is not used: the rows are where the geometry puts
//   them, and rows missing from the file are refused. The last row's padding
//   may be missing.
#include "../../core/codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../core/common.h"

namespace vola::codec {
namespace {

constexpr const char* NAME = "BMP";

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

constexpr uint32_t CORE_HEADER = 12;   // OS/2 1.x
constexpr uint32_t OS2_MIN = 16;       // OS/2 2.x, shortest form
constexpr uint32_t OS2_MAX = 64;       // OS/2 2.x, full form
constexpr uint32_t INFO_HEADER = 40;
constexpr uint32_t V4_HEADER = 108;
constexpr uint32_t V5_HEADER = 124;

// One bit field: where its bits sit in the pixel and how many there are.
struct Field {
    uint32_t mask = 0;
    unsigned shift = 0;
    unsigned width = 0;  // 0: the field is absent
};

// Everything the headers say, checked.
struct Info {
    uint32_t info_size = 0;
    uint64_t offset = 0;        // pixel data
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
    size_t entries = 0;         // palette entries kept
    uint64_t row_bytes = 0;     // uncompressed rows with their padding
};

// The header for people: "OS/2 1.x header", "124-byte header".
std::string header_name(const Info& f) {
    if (f.core) return "OS/2 1.x header";
    if (f.os2) return "OS/2 2.x " + std::to_string(f.info_size) + "-byte header";
    return std::to_string(f.info_size) + "-byte header";
}

// Refusals, with the format's name in front of the reason.
int corrupt(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": " + what);
}

int unsupported(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(NAME) + ": " + what);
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
int check_compression(Info& f, const uint8_t* hdr, Bytes in, Context& ctx) {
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
        if (f.info_size == INFO_HEADER) {
            // The masks follow a 40-byte header, before the palette.
            const uint64_t at = 14 + uint64_t(INFO_HEADER);
            if (in.size < at + 4 * count) return corrupt(ctx, "the file is cut short inside its bit field masks");
            for (unsigned i = 0; i < count; ++i) mask[i] = load_u32le(in.data + at + 4 * i);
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

// Reads and checks the headers; fills f.
int read_headers(Bytes in, Context& ctx, Info& f) {
    if (in.size < 18) return corrupt(ctx, "the file is cut short inside its headers");
    f.offset = load_u32le(in.data + 10);  // before the header size: both are in the first 18 bytes
    f.info_size = load_u32le(in.data + 14);
    const uint32_t s = f.info_size;
    if (!(s == CORE_HEADER || (s >= OS2_MIN && s <= OS2_MAX) || s == V4_HEADER || s == V5_HEADER))
        return corrupt(ctx, "an information header of " + std::to_string(s) + " bytes is not a BMP header");
    if (in.size < 14 + uint64_t(s)) return corrupt(ctx, "the file is cut short inside its headers");
    // The header's fields, with the ones a short OS/2 2.x form leaves out as 0.
    uint8_t hdr[V5_HEADER] = {};
    std::memcpy(hdr, in.data + 14, s);
    unsigned planes;
    if (s == CORE_HEADER) {
        f.core = true;
        f.width = load_u16le(hdr + 4);
        f.height = load_u16le(hdr + 6);
        planes = load_u16le(hdr + 8);
        f.bits = load_u16le(hdr + 10);
        f.entry_bytes = 3;
    } else {
        f.os2 = s != INFO_HEADER && s != 52 && s != 56 && s <= OS2_MAX;
        f.width = int32_t(load_u32le(hdr + 4));
        const int32_t h = int32_t(load_u32le(hdr + 8));
        f.top_down = h < 0;
        f.height = h < 0 ? -int64_t(h) : int64_t(h);
        planes = load_u16le(hdr + 12);
        f.bits = load_u16le(hdr + 14);
        f.compression = load_u32le(hdr + 16);
    }
    if (planes != 1) return corrupt(ctx, "the planes field is " + std::to_string(planes) + ", not 1");
    int st = ctx.check_dimensions(NAME, f.width, f.height);
    if (st != VOLA_STATUS_OK) return st;
    switch (f.bits) {
    case 1: case 2: case 4: case 8: case 24: break;
    case 16: case 32:
        if (f.core) return corrupt(ctx, std::to_string(f.bits) + " bits per pixel in an OS/2 1.x file");
        break;
    case 64: return unsupported(ctx, "64-bit pixels are not supported");
    default: return corrupt(ctx, std::to_string(f.bits) + " bits per pixel is not a BMP depth");
    }
    f.palette_offset = 14 + uint64_t(s);
    st = check_compression(f, hdr, in, ctx);
    if (st != VOLA_STATUS_OK) return st;

    // An offset of 0 puts the pixels straight after the palette, as Pillow reads it.
    const bool no_offset = f.offset == 0;
    if (!no_offset && f.offset < f.palette_offset)
        return corrupt(ctx, "the pixel data offset " + std::to_string(f.offset) + " points inside the headers");
    uint64_t stored = 0;  // palette bytes the header declares
    if (f.bits <= 8) {
        const uint32_t used = f.core ? 0 : load_u32le(hdr + 32);
        const uint64_t full = uint64_t(1) << f.bits;
        uint64_t n;
        if (used == 0) {
            n = full;
            if (!no_offset) n = std::min<uint64_t>(n, (f.offset - f.palette_offset) / f.entry_bytes);
            stored = n * f.entry_bytes;
        } else {
            n = std::min<uint64_t>(used, full);
            stored = uint64_t(used) * f.entry_bytes;
        }
        if (f.palette_offset + stored > in.size)
            return corrupt(ctx, "the palette of " + std::to_string(stored / f.entry_bytes) +
                                    " entries runs past the end of the file");
        if (n == 0) return corrupt(ctx, "the palette has no entries");
        f.entries = size_t(n);
    }
    if (no_offset) f.offset = f.palette_offset + stored;
    if (f.offset > in.size) return corrupt(ctx, "the pixel data offset lies past the end of the file");

    if (f.compression != BI_RLE8 && f.compression != BI_RLE4) {
        f.row_bytes = (uint64_t(f.bits) * uint64_t(f.width) + 31) / 32 * 4;
        const uint64_t data = (uint64_t(f.bits) * uint64_t(f.width) + 7) / 8;
        // Rows whole in the file; the last row's padding may be missing.
        const uint64_t room = in.size - f.offset;
        uint64_t whole = room >= data ? 1 + (room - data) / f.row_bytes : 0;
        if (whole < uint64_t(f.height))
            return corrupt(ctx, "the pixel data is cut short (" + std::to_string(whole) + " of " +
                                    std::to_string(f.height) + " rows in the file)");
    }
    return VOLA_STATUS_OK;
}

// Scales an n-bit sample to 0..top, rounding halves up.
inline uint32_t scale(uint32_t v, unsigned n, uint32_t top) {
    const uint64_t max = (uint64_t(1) << n) - 1;
    return uint32_t((uint64_t(v) * top * 2 + max) / (2 * max));
}

// Fills the picture's facts and detail from the checked headers.
void fill_facts(const Info& f, OwnedPicture& out) {
    vola_picture& p = out.pub;
    p.width = int32_t(f.width);
    p.height = int32_t(f.height);
    p.bits_per_pixel = int32_t(f.bits);
    std::string kind;
    if (f.bits <= 8) {
        p.bits_per_sample = 8;
        p.channels = 3;
        kind = f.compression == BI_RLE8 ? "RLE8" : f.compression == BI_RLE4 ? "RLE4"
                                                 : std::to_string(f.bits) + "-bit palette";
    } else if (!f.bitfields) {
        p.bits_per_sample = 8;
        p.channels = 3;
        kind = "24-bit BGR";
    } else {
        const bool alpha = f.field[3].width != 0;
        p.bits_per_sample = int32_t(f.max_width);
        p.channels = alpha ? 4 : 3;
        p.has_alpha = alpha;
        if (f.compression == BI_RGB) {
            kind = f.bits == 16 ? "16-bit 5-5-5" : "32-bit BGRX";
        } else {
            kind = std::to_string(f.bits) + "-bit bit fields ";
            for (int i = 0; i < (alpha ? 4 : 3); ++i) {
                if (i) kind += '-';
                kind += std::to_string(f.field[i].width);
            }
        }
    }
    std::string d = kind + ", " + header_name(f);
    if (f.top_down) d += ", top-down";
    const size_t n = std::min(d.size(), sizeof p.detail - 1);
    std::memcpy(p.detail, d.data(), n);
    p.detail[n] = '\0';
}

// The palette's colours as RGBA words (in memory order), entry 0's colour
// beyond the entries the file supplies.
void palette_words(const OwnedPicture& out, uint32_t lut[256]) {
    const size_t n = out.palette.size() / 4;
    for (size_t i = 0; i < 256; ++i) std::memcpy(&lut[i], &out.palette[4 * (i < n ? i : 0)], 4);
}

// Unpacks one stored row of 1-, 2-, 4- or 8-bit indices, first pixel in the
// high bits, into width indices and their colours.
void unpack_indexed_row(const uint8_t* in, size_t width, unsigned bits, const uint32_t lut[256],
                        uint8_t* idx, uint8_t* rgba) {
    if (bits == 8) {
        std::memcpy(idx, in, width);
    } else {
        const unsigned per = 8 / bits;
        const unsigned low = (1u << bits) - 1;
        size_t x = 0;
        for (size_t i = 0; x < width; ++i) {
            const unsigned b = in[i];
            for (unsigned k = 0; k < per && x < width; ++k, ++x)
                idx[x] = uint8_t((b >> (8 - bits * (k + 1))) & low);
        }
    }
    for (size_t x = 0; x < width; ++x) std::memcpy(rgba + 4 * x, &lut[idx[x]], 4);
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

// Decodes the rows of a 16- or 32-bit file through its masks.
void decode_fields(Bytes in, const Info& f, OwnedPicture& out) {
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

// Walks an RLE8 or RLE4 stream; with idx and rgba given (rows bottom first in
// the stream, top first in the buffers) it writes the pixels it covers.
// Counts the pixels covered in *covered; fails on data cut short or a pixel
// below the last row.
int decode_rle(Bytes in, const Info& f, const uint32_t* lut, uint8_t* idx, uint8_t* rgba, Context& ctx,
               uint64_t* covered) {
    const bool four = f.compression == BI_RLE4;
    const size_t w = size_t(f.width), h = size_t(f.height);
    const uint8_t* d = in.data;
    size_t p = f.offset;
    const size_t end = in.size;
    size_t x = 0, y = 0;  // y counts rows from the bottom
    uint64_t count = 0;
    const char* past = "an RLE run goes past the last row";
    for (;;) {
        if (end - p < 2) {
            if (y >= h || count == uint64_t(w) * h) break;
            return corrupt(ctx, "the RLE data is cut short");
        }
        const unsigned n = d[p], c = d[p + 1];
        p += 2;
        if (n > 0) {
            if (y >= h) return corrupt(ctx, past);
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
            if (end - p < 2) return corrupt(ctx, "the RLE data is cut short");
            x = std::min<size_t>(x + d[p], w);
            y = std::min<size_t>(y + d[p + 1], h);
            p += 2;
        } else {  // c literal pixels, padded to a 16-bit boundary
            const size_t bytes = four ? (c + 1) / 2 : c;
            if (end - p < bytes) return corrupt(ctx, "the RLE data is cut short");
            if (y >= h) return corrupt(ctx, past);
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

}  // namespace

int load_bmp(Bytes in, Context& ctx, OwnedPicture& out) {
    Info f;
    int st = read_headers(in, ctx, f);
    if (st != VOLA_STATUS_OK) return st;
    fill_facts(f, out);
    const bool rle = f.compression == BI_RLE8 || f.compression == BI_RLE4;
    const uint64_t total = uint64_t(f.width) * uint64_t(f.height);
    if (ctx.header_only()) {
        if (f.bits <= 8) out.pub.palette_size = int32_t(f.entries);
        if (rle) {
            // Walking the stream costs no allocation and tells whether pixels are skipped.
            uint64_t covered = 0;
            st = decode_rle(in, f, nullptr, nullptr, nullptr, ctx, &covered);
            if (st != VOLA_STATUS_OK) return st;
            out.pub.has_alpha = covered < total;
        }
        return VOLA_STATUS_OK;
    }

    if (f.bits <= 8) {
        if (rle) {
            st = out.allocate(ctx, NAME, false, true);  // skipped pixels stay 0: transparent
        } else {
            const WillOverwrite every_byte;  // every row's indices and colours are written
            st = out.allocate(ctx, NAME, false, true);
        }
        if (st != VOLA_STATUS_OK) return st;
        st = out.allocate_palette(ctx, NAME, f.entries);
        if (st != VOLA_STATUS_OK) return st;
        for (size_t i = 0; i < f.entries; ++i) {
            const uint8_t* e = in.data + f.palette_offset + i * f.entry_bytes;
            out.palette[4 * i] = e[2];
            out.palette[4 * i + 1] = e[1];
            out.palette[4 * i + 2] = e[0];
        }
        uint32_t lut[256];
        palette_words(out, lut);
        const size_t w = size_t(f.width), h = size_t(f.height);
        if (rle) {
            uint64_t covered = 0;
            st = decode_rle(in, f, lut, out.indices.data(), out.rgba.data(), ctx, &covered);
            if (st != VOLA_STATUS_OK) return st;
            out.pub.has_alpha = covered < total;
            return VOLA_STATUS_OK;
        }
        if (f.bits == 4) {
            // Two pixels a byte: both indices and both colours of every byte
            // value from two small tables, one store of each a byte.
            uint8_t pair_idx[256][2], pair_rgba[256][8];
            for (unsigned v = 0; v < 256; ++v) {
                pair_idx[v][0] = uint8_t(v >> 4);
                pair_idx[v][1] = uint8_t(v & 15);
                std::memcpy(pair_rgba[v], &lut[v >> 4], 4);
                std::memcpy(pair_rgba[v] + 4, &lut[v & 15], 4);
            }
            for (size_t r = 0; r < h; ++r) {
                const size_t y = f.top_down ? r : h - 1 - r;
                const uint8_t* src = in.data + f.offset + r * f.row_bytes;
                uint8_t* idx = out.indices.data() + y * w;
                uint8_t* rgba = out.rgba.data() + y * w * 4;
                size_t i = 0;
#if defined(__SSE2__)
                // Four colours (16 bytes) a store that bypasses the caches,
                // as a large memcpy does: the picture is far larger than
                // they are, and the store need not read the line first.
                if (reinterpret_cast<uintptr_t>(rgba) % 16 == 0) {
                    for (; i + 2 <= w / 2; i += 2) {
                        std::memcpy(idx + 2 * i, pair_idx[src[i]], 2);
                        std::memcpy(idx + 2 * i + 2, pair_idx[src[i + 1]], 2);
                        const __m128i four = _mm_unpacklo_epi64(
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair_rgba[src[i]])),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair_rgba[src[i + 1]])));
                        _mm_stream_si128(reinterpret_cast<__m128i*>(rgba + 8 * i), four);
                    }
                }
#endif
                for (; i < w / 2; ++i) {
                    std::memcpy(idx + 2 * i, pair_idx[src[i]], 2);
                    std::memcpy(rgba + 8 * i, pair_rgba[src[i]], 8);
                }
                if (w % 2) {
                    idx[w - 1] = pair_idx[src[w / 2]][0];
                    std::memcpy(rgba + 4 * (w - 1), pair_rgba[src[w / 2]], 4);
                }
            }
#if defined(__SSE2__)
            _mm_sfence();
#endif
            return VOLA_STATUS_OK;
        }
        for (size_t r = 0; r < h; ++r) {
            const size_t y = f.top_down ? r : h - 1 - r;
            unpack_indexed_row(in.data + f.offset + r * f.row_bytes, w, f.bits, lut, out.indices.data() + y * w,
                               out.rgba.data() + y * w * 4);
        }
        return VOLA_STATUS_OK;
    }

    st = out.allocate(ctx, NAME, f.bitfields && f.max_width > 8, false);
    if (st != VOLA_STATUS_OK) return st;
    if (f.bitfields) {
        decode_fields(in, f, out);
        return VOLA_STATUS_OK;
    }
    const size_t w = size_t(f.width), h = size_t(f.height);
    for (size_t r = 0; r < h; ++r) {
        const uint8_t* row = in.data + f.offset + r * f.row_bytes;
        uint8_t* o = out.rgba.data() + (f.top_down ? r : h - 1 - r) * w * 4;
        for (size_t x = 0; x < w; ++x, row += 3, o += 4) {
            o[0] = row[2], o[1] = row[1], o[2] = row[0], o[3] = 255;
        }
    }
    return VOLA_STATUS_OK;
}

// Writing: 1, 4 and 8 bits through a palette, 24 bits BGR; a 40-byte header,
// rows bottom first. Alpha has no place in these files and is dropped with a
// note, so that every reader shows the file alike.
int save_bmp(const vola_picture& given, const vola_save_options& opt, Context& ctx, Output& out) {
    vola_picture pic = given;
    PixelBuffer<uint8_t> expanded;  // rgba of an indexed picture given without, when it is needed
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    int bits = opt.bits_per_pixel;
    const int row_entries = pic.indices ? pic.palette_size / pic.palette_rows : 0;
    if (bits == 0) {
        if (pic.indices && row_entries <= 256) {
            const int own = pic.bits_per_pixel;
            bits = row_entries <= 2 ? 1 : row_entries <= 16 ? 4 : 8;
            if ((own == 1 || own == 4 || own == 8) && own > bits) bits = own;
        } else {
            bits = 24;
        }
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        return unsupported(ctx, std::to_string(bits) + " bits per pixel cannot be written; 1, 4, 8 or 24 can");

    Indexed ix;
    if (bits <= 8) {
        const int st = make_indexed(pic, 1 << bits, 8, opt.dither, ctx, ix);
        if (st != VOLA_STATUS_OK) return st;
    } else if (!pic.rgba) {
        const int st = rgba_from_indices(pic, ctx, expanded);
        if (st != VOLA_STATUS_OK) return st;
    }
    bool alpha = false;
    if (bits <= 8) {
        // Only the entries that pixels use: a CLUT padded with transparent
        // words loses nothing by having no alpha.
        bool used[256] = {};
        for (const uint8_t i : ix.indices) used[i] = true;
        for (size_t i = 0; i < ix.entries() && !alpha; ++i) alpha = used[i] && ix.palette[4 * i + 3] != 255;
    } else {
        for (size_t i = 0; i < w * h && !alpha; ++i) alpha = pic.rgba[4 * i + 3] != 255;
    }
    if (alpha) ctx.note("BMP: alpha dropped");

    const uint64_t row = (uint64_t(bits) * w + 31) / 32 * 4;
    const uint64_t entries = bits <= 8 ? ix.entries() : 0;
    const uint64_t offset = 54 + 4 * entries;
    const uint64_t image = row * h;
    if (offset + image > UINT32_MAX) return unsupported(ctx, "the picture is too large for a BMP file");
    int st = ctx.reserve(NAME, offset + image);
    if (st != VOLA_STATUS_OK) return st;
    // Every byte is stored below: the headers and palette over zeros, each
    // row with its padding.
    uint8_t* b = out.allocate(size_t(offset + image));
    std::memset(b, 0, size_t(offset));
    b[0] = 'B', b[1] = 'M';
    store_u32le(b + 2, uint32_t(offset + image));
    store_u32le(b + 10, uint32_t(offset));
    store_u32le(b + 14, 40);
    store_u32le(b + 18, uint32_t(w));
    store_u32le(b + 22, uint32_t(h));
    store_u16le(b + 26, 1);
    store_u16le(b + 28, uint32_t(bits));
    store_u32le(b + 34, uint32_t(image));
    store_u32le(b + 38, 2835);  // 72 dots per inch
    store_u32le(b + 42, 2835);
    store_u32le(b + 46, uint32_t(entries == (uint64_t(1) << bits) ? 0 : entries));
    for (size_t i = 0; i < entries; ++i) {
        b[54 + 4 * i] = ix.palette[4 * i + 2];
        b[54 + 4 * i + 1] = ix.palette[4 * i + 1];
        b[54 + 4 * i + 2] = ix.palette[4 * i];
    }
    for (size_t y = 0; y < h; ++y) {
        uint8_t* o = b + offset + (h - 1 - y) * row;
        size_t used;  // bytes of the row that hold pixels; the rest is padding
        if (bits == 24) {
            const uint8_t* s = pic.rgba + y * w * 4;
            for (size_t x = 0; x < w; ++x, s += 4, o += 3) o[0] = s[2], o[1] = s[1], o[2] = s[0];
            used = 3 * w;
            o -= used;
        } else if (bits == 8) {
            std::memcpy(o, ix.indices.data() + y * w, w);
            used = w;
        } else {
            const uint8_t* s = ix.indices.data() + y * w;
            const unsigned per = 8 / unsigned(bits);
            const unsigned low = (1u << bits) - 1;
            used = (w + per - 1) / per;
            std::memset(o, 0, used);
            for (size_t x = 0; x < w; ++x)
                o[x / per] |= uint8_t((s[x] & low) << (8 - bits * (x % per + 1)));
        }
        std::memset(o + used, 0, size_t(row) - used);
    }
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
