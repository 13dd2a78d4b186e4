// BMP through the picture layer: every information header that files in the
// wild carry (OS/2 1.x and 2.x, Windows 40, 52, 56, 108 and 124 bytes), depths
// 1, 2, 4, 8, 16, 24 and 32, bit fields, RLE8 and RLE4; written as 1, 4, 8 or
// 24 bits with a 40-byte header, or as 32 bits with alpha. A face over the
// shared decoder and encoder (bmp_decode.h, bmp_encode.h), whose reading
// rules it takes (Rules::wild), with these of its own:
// - An index beyond the palette keeps its value in indices and takes the
//   colour of entry 0 in rgba, as ImageMagick shows such pixels.
// - RLE: pixels that the stream skips are transparent with index 0, and then
//   has_alpha is 1.
// - Rows missing from the file are refused.
#include "bmp_decode.h"
#include "bmp_encode.h"

#include "../../core/codec.h"
#include "../../core/common.h"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::codec {
namespace {

using bmp::Info;

constexpr const char* NAME = "BMP";

// The header for people: "OS/2 1.x header", "124-byte header".
std::string header_name(const Info& f) {
    if (f.core) return "OS/2 1.x header";
    if (f.os2) return "OS/2 2.x " + std::to_string(f.info_size) + "-byte header";
    return std::to_string(f.info_size) + "-byte header";
}

int unsupported(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(NAME) + ": " + what);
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
        kind = f.compression == bmp::BI_RLE8 ? "RLE8" : f.compression == bmp::BI_RLE4 ? "RLE4"
                                                      : std::to_string(f.bits) + "-bit palette";
    } else if (!f.bitfields) {
        p.bits_per_sample = 8;
        p.channels = 3;
        kind = "24-bit BGR";
    } else {
        const bool alpha = f.field[3].width != 0;
        // Fields wider than 16 bits are kept at 16 (rgba16), the most a
        // sample of the picture holds.
        p.bits_per_sample = int32_t(std::min(f.max_width, 16u));
        p.channels = alpha ? 4 : 3;
        p.has_alpha = alpha;
        if (f.compression == bmp::BI_RGB) {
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

// The colours of n indices into rgba, four pixels to a 16-byte store: the
// stores, not the lookups, bound the loop.
void colour_rows(const uint8_t* idx, size_t n, const uint32_t* lut, uint8_t* rgba) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128i a = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(lut[idx[i]])), _mm_cvtsi32_si128(int(lut[idx[i + 1]])));
        const __m128i b =
            _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(lut[idx[i + 2]])), _mm_cvtsi32_si128(int(lut[idx[i + 3]])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i), _mm_unpacklo_epi64(a, b));
    }
#endif
    for (; i < n; ++i) std::memcpy(rgba + 4 * i, &lut[idx[i]], 4);
}

// The picture's indices, and its rgba made from each band through the
// palette's words while the band's indices are in the cache.
struct PictureRows {
    uint8_t* indices;
    uint8_t* rgba;
    size_t width;
    const uint32_t* lut;

    uint8_t* index_row(size_t y) { return indices + y * width; }
    void rows_done(size_t first, size_t rows) {
        colour_rows(indices + first * width, rows * width, lut, rgba + first * width * 4);
    }
};

}  // namespace

int load_bmp(Bytes in, Context& ctx, OwnedPicture& out) {
    Info f;
    int st = bmp::check_headers(in, in.size, bmp::Rules::wild, &ctx, f);
    if (st != VOLA_STATUS_OK) return st;
    fill_facts(f, out);
    const bool rle = f.compression == bmp::BI_RLE8 || f.compression == bmp::BI_RLE4;
    const uint64_t total = uint64_t(f.width) * uint64_t(f.height);
    if (ctx.header_only()) {
        if (f.bits <= 8) out.pub.palette_size = int32_t(f.entries);
        if (rle) {
            // Walking the stream costs no allocation and tells whether pixels are skipped.
            uint64_t covered = 0;
            st = bmp::decode_rle(in, f, nullptr, nullptr, nullptr, ctx, &covered);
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
        if (rle) {
            uint64_t covered = 0;
            st = bmp::decode_rle(in, f, lut, out.indices.data(), out.rgba.data(), ctx, &covered);
            if (st != VOLA_STATUS_OK) return st;
            out.pub.has_alpha = covered < total;
            return VOLA_STATUS_OK;
        }
        PictureRows sink{out.indices.data(), out.rgba.data(), size_t(f.width), lut};
        bmp::MemoryRows rows(in, f.offset);
        // The rows were found in the file by check_headers.
        bmp::decode_indexed(rows, f, sink);
        return VOLA_STATUS_OK;
    }

    st = out.allocate(ctx, NAME, f.bitfields && f.max_width > 8, false);
    if (st != VOLA_STATUS_OK) return st;
    if (f.bitfields)
        bmp::decode_fields(in, f, out);
    else
        bmp::decode_bgr(in, f, out);
    return VOLA_STATUS_OK;
}

namespace {

// Whether any of the palette's entries that n indices use is less than
// opaque: a CLUT padded with transparent words loses nothing by having no
// alpha.
bool used_alpha(const uint8_t* indices, size_t n, const uint8_t* palette, size_t entries) {
    bool used[256] = {};
    for (size_t i = 0; i < n; ++i) used[indices[i]] = true;
    for (size_t i = 0; i < entries && i < 256; ++i)
        if (used[i] && palette[4 * i + 3] != 255) return true;
    return false;
}

// Whether a picture shows any alpha: its rgba, or where it has only indices,
// the first palette row's entries that they use (indices past the row show
// opaque black).
bool shows_alpha(const vola_picture& pic) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    if (pic.rgba) {
        for (size_t i = 0; i < n; ++i)
            if (pic.rgba[4 * i + 3] != 255) return true;
        return false;
    }
    return used_alpha(pic.indices, n, pic.palette, size_t(pic.palette_size / std::max(pic.palette_rows, 1)));
}

}  // namespace

// Writing: 1, 4 and 8 bits through a palette, 24 bits BGR, a 40-byte header;
// or 32 bits BGRA with an alpha mask in a 108-byte header, which is what a
// picture that shows alpha gets unless another depth is asked for. The
// palette depths and 24 bits have no place for alpha: it is dropped with a
// note, so that every reader shows the file alike. Rows bottom first.
int save_bmp(const vola_picture& given, const vola_save_options& opt, Context& ctx, Output& out) {
    vola_picture pic = given;
    PixelBuffer<uint8_t> expanded;  // rgba of an indexed picture given without, when it is needed
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    int bits = opt.bits_per_pixel;
    const int row_entries = pic.indices ? pic.palette_size / pic.palette_rows : 0;
    bool alpha = false;
    if (bits == 0) {
        alpha = shows_alpha(pic);
        if (alpha) {
            bits = 32;
        } else if (pic.indices && row_entries <= 256) {
            const int own = pic.bits_per_pixel;
            bits = row_entries <= 2 ? 1 : row_entries <= 16 ? 4 : 8;
            if ((own == 1 || own == 4 || own == 8) && own > bits) bits = own;
        } else {
            bits = 24;
        }
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return unsupported(ctx, std::to_string(bits) + " bits per pixel cannot be written; 1, 4, 8, 24 or 32 can");

    Indexed ix;
    if (bits <= 8) {
        const int st = make_indexed(pic, 1 << bits, 8, opt.dither, ctx, ix);
        if (st != VOLA_STATUS_OK) return st;
        alpha = used_alpha(ix.indices.data(), ix.indices.size(), ix.palette.data(), ix.entries());
    } else {
        if (!pic.rgba) {
            const int st = rgba_from_indices(pic, ctx, expanded);
            if (st != VOLA_STATUS_OK) return st;
        }
        if (bits == 24 && opt.bits_per_pixel == 24) alpha = shows_alpha(pic);
    }
    if (alpha && bits != 32) ctx.note("BMP: alpha dropped");

    bmp::Plan plan;
    if (!bmp::plan_file(unsigned(bits), w, h, bits <= 8 ? ix.entries() : 0, 2835 /* 72 dots per inch */, &plan))
        return unsupported(ctx, "the picture is too large for a BMP file");
    int st = ctx.reserve(NAME, plan.file_size);
    if (st != VOLA_STATUS_OK) return st;
    // Every byte is stored below: the headers, the palette, each row with its padding.
    uint8_t* b = out.allocate(plan.file_size);
    bmp::encode_headers(plan, b);
    for (size_t i = 0; i < plan.entries; ++i) {
        uint8_t* e = b + plan.head_bytes + 4 * i;
        e[0] = ix.palette[4 * i + 2], e[1] = ix.palette[4 * i + 1], e[2] = ix.palette[4 * i], e[3] = 0;
    }
    // Top row first, into its place at the end of the file: the picture is
    // read forwards, which is what the memory system streams best.
    const uint8_t* src = bits <= 8 ? ix.indices.data() : pic.rgba;
    const size_t step = bits <= 8 ? w : 4 * w;
    for (size_t y = 0; y < h; ++y) bmp::encode_row(plan, src + y * step, b + plan.offset + (h - 1 - y) * plan.row_bytes);
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
