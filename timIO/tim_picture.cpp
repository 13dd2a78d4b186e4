// TIM through the picture layer: 4- and 8-bit CLUT pictures with every CLUT
// row, 16-bit direct colour with its STP bits, and 24-bit direct colour.
//
// Colour words widen from 5 to 8 bits as (v << 3) | (v >> 2), so 31 becomes
// 255 and saving (8 bits >> 3) gives the word back. The word 0x0000 is the
// transparent colour of the hardware that draws these files; it loads with
// alpha 0 unless the caller asks for VOLA_LOAD_TIM_RAW.
#include "../core/codec.h"

#include "tim_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace vola::codec {
namespace {

constexpr const char* NAME = "TIM";
// The block fields are 16 bits wide.
constexpr int64_t MAX_FIELD = 0xFFFF;
constexpr int DEFAULT_CLUT_X = 0;
constexpr int DEFAULT_CLUT_Y = 480;

std::string message(const std::string& text) { return std::string(NAME) + ": " + text; }

// One block of the file (the CLUT block or the pixel block) whose words the
// file holds: its header fields and its words.
struct Block {
    int x = 0, y = 0;
    int width = 0, height = 0;  // in 16-bit words and rows
    const uint8_t* words = nullptr;
    Block() = default;
    Block(const tim::BlockHeader& b, Bytes in)
        : x(int(b.x)), y(int(b.y)), width(int(b.width)), height(int(b.height)), words(in.data + b.data_offset()) {}
};

// What the pixel and CLUT blocks' lengths say against their geometry: the
// blocks are read by their width x height words, and the note names the
// disagreement.
std::string length_note(const char* what, const tim::BlockHeader& b, const char* words) {
    return message(std::string("the ") + what + " block's length of " + std::to_string(b.length) +
                   " bytes disagrees with its " + std::to_string(b.width) + " x " + std::to_string(b.height) +
                   " " + words + " (" + std::to_string(b.natural_length()) + " bytes); read by the " + words);
}

// Refuses a block whose words the file does not hold.
int check_held(Bytes in, const tim::BlockHeader& b, const char* what, Context& ctx) {
    if (b.end() <= in.size) return VOLA_STATUS_OK;
    return ctx.fail(VOLA_STATUS_CORRUPT,
                    message(std::string("the ") + what + " block is cut short: it needs " +
                            std::to_string(b.natural_length()) + " bytes and the file holds " +
                            std::to_string(in.size - std::min<uint64_t>(b.offset, in.size))));
}

inline uint8_t widen5(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }

// A colour word as RGBA: 0x0000 is transparent unless raw.
inline void rgba_from_word(uint16_t w, bool raw, uint8_t* out) {
    out[0] = widen5(w & 31);
    out[1] = widen5((w >> 5) & 31);
    out[2] = widen5((w >> 10) & 31);
    out[3] = (w == 0 && !raw) ? 0 : 255;
}

// An unused CLUT entry past the palette: black, with bit 15 only where the
// STP selector gives black words the bit.
inline uint16_t padding_word(int stp_rule) {
    return stp_rule == VOLA_STP_BLACK || stp_rule == VOLA_STP_ALL ? 0x8000 : 0x0000;
}

// Pixels per 16-bit word of the indexed and 16-bit modes.
int pixels_per_word(int bpp) { return bpp == 4 ? 4 : bpp == 8 ? 2 : 1; }

// Decodes the index rows of a 4- or 8-bit pixel block; colours through the
// selected CLUT row (colours[256], RGBA). Refuses an index past the CLUT.
// Rows hold whole words and pixels, so the block is one run of bytes.
template <int Bits>
int decode_indexed(const Block& pix, const uint32_t* colours, int entries, Context& ctx, OwnedPicture& out) {
    const size_t bytes = 2 * size_t(pix.width) * size_t(pix.height);
    const uint8_t* src = pix.words;
    uint8_t* idx = out.indices.data();
    uint8_t* dst = out.rgba.data();
    unsigned highest = 0;
    size_t i = 0;
    if constexpr (Bits == 4) {
        // A byte is two pixels, low nibble first: both colours in one store.
        uint64_t pairs[256];
        for (unsigned b = 0; b < 256; ++b) pairs[b] = colours[b & 15] | uint64_t(colours[b >> 4]) << 32;
#if defined(__SSE2__)
        const __m128i nibble = _mm_set1_epi8(15);
        __m128i top = _mm_setzero_si128();
        for (; i + 16 <= bytes; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i lo = _mm_and_si128(v, nibble);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
            top = _mm_max_epu8(top, _mm_max_epu8(lo, hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + 2 * i), _mm_unpacklo_epi8(lo, hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + 2 * i + 16), _mm_unpackhi_epi8(lo, hi));
            for (size_t k = 0; k < 16; ++k) std::memcpy(dst + 8 * (i + k), &pairs[src[i + k]], 8);
        }
        highest = largest_byte(top);
#endif
        for (; i < bytes; ++i) {
            const unsigned b = src[i];
            idx[2 * i] = uint8_t(b & 15);
            idx[2 * i + 1] = uint8_t(b >> 4);
            std::memcpy(dst + 8 * i, &pairs[b], 8);
            highest = std::max({highest, b & 15, b >> 4});
        }
    } else {
        std::memcpy(idx, src, bytes);
#if defined(__SSE2__)
        __m128i top = _mm_setzero_si128();
        for (; i + 16 <= bytes; i += 16) {
            top = _mm_max_epu8(top, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
            for (size_t k = 0; k < 16; k += 4) {
                const __m128i c = _mm_setr_epi32(int(colours[src[i + k]]), int(colours[src[i + k + 1]]),
                                                 int(colours[src[i + k + 2]]), int(colours[src[i + k + 3]]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * (i + k)), c);
            }
        }
        highest = largest_byte(top);
#endif
        for (; i < bytes; ++i) {
            std::memcpy(dst + 4 * i, &colours[src[i]], 4);
            highest = std::max(highest, unsigned(src[i]));
        }
    }
    if (int(highest) >= entries)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("a pixel uses CLUT entry " + std::to_string(highest) +
                                                     ", but the CLUT rows hold " + std::to_string(entries) +
                                                     (entries == 1 ? " entry" : " entries")));
    return VOLA_STATUS_OK;
}

// Decodes n 16-bit colour words: the words as stored, their STP bits and
// their colours (0x0000 transparent unless raw). Returns whether a word is
// 0x0000.
bool decode_direct(const uint8_t* src, size_t n, bool raw, uint16_t* words, uint8_t* stp, uint8_t* rgba) {
    size_t i = 0;
    bool any_zero = false;
#if defined(__SSE2__)
    const __m128i five = _mm_set1_epi16(31);
    const __m128i opaque = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    __m128i zeros = zero;
    const auto widen = [](__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 3), _mm_srli_epi16(v, 2)); };
    for (; i + 8 <= n; i += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), w);
        const __m128i r = widen(_mm_and_si128(w, five));
        const __m128i g = widen(_mm_and_si128(_mm_srli_epi16(w, 5), five));
        const __m128i b = widen(_mm_and_si128(_mm_srli_epi16(w, 10), five));
        const __m128i z = _mm_cmpeq_epi16(w, zero);
        zeros = _mm_or_si128(zeros, z);
        const __m128i a = raw ? opaque : _mm_andnot_si128(z, opaque);
        const __m128i rg = _mm_or_si128(r, _mm_slli_epi16(g, 8));
        const __m128i ba = _mm_or_si128(b, _mm_slli_epi16(a, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i), _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i + 16), _mm_unpackhi_epi16(rg, ba));
        const __m128i s = _mm_srli_epi16(w, 15);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(stp + i), _mm_packus_epi16(s, s));
    }
    any_zero = _mm_movemask_epi8(zeros) != 0;
#endif
    for (; i < n; ++i) {
        const uint16_t w = load_u16le(src + 2 * i);
        words[i] = w;
        stp[i] = uint8_t(w >> 15);
        rgba_from_word(w, raw, rgba + 4 * i);
        any_zero |= w == 0;
    }
    return any_zero;
}

std::string rows_text(int rows) { return std::to_string(rows) + (rows == 1 ? " CLUT row" : " CLUT rows"); }

// Loads a file that is a palette only: the picture is the CLUT, a row of
// pixels for each CLUT row, and beside it the palette (every row), the STP
// bits and the words. pixels is the empty pixel block, if the file has one.
int load_palette_only(const Block& clut, const tim::BlockHeader* pixels, uint32_t flags, Context& ctx,
                      OwnedPicture& out) {
    int st = ctx.check_dimensions(NAME, clut.width, clut.height);
    if (st != VOLA_STATUS_OK) return st;
    static const int BPP[] = {4, 8, 16, 24};
    const bool raw = (ctx.options().flags & VOLA_LOAD_TIM_RAW) != 0;
    const size_t n = size_t(clut.width) * size_t(clut.height);
    vola_picture& p = out.pub;
    p.width = clut.width;
    p.height = clut.height;
    p.bits_per_pixel = BPP[flags & tim::MODE_MASK];
    p.bits_per_sample = 5;
    p.channels = 3;
    p.tim_flags = int32_t(flags);
    p.tim_x = pixels ? int32_t(pixels->x) : 0;
    p.tim_y = pixels ? int32_t(pixels->y) : 0;
    p.tim_word_width = 0;  // no pixel words
    p.tim_has_clut = 1;
    p.tim_clut_x = clut.x;
    p.tim_clut_y = clut.y;
    p.tim_clut_width = clut.width;
    p.tim_clut_height = clut.height;
    p.palette_rows = clut.height;
    p.palette_size = int32_t(n);
    for (size_t i = 0; i < n && !raw && !p.has_alpha; ++i)
        if (load_u16le(clut.words + 2 * i) == 0) p.has_alpha = 1;
    std::snprintf(p.detail, sizeof p.detail, "palette only: %s of %d entries%s", rows_text(clut.height).c_str(),
                  clut.width, pixels ? "" : ", no pixel block");
    if (ctx.header_only()) return VOLA_STATUS_OK;

    st = out.allocate(ctx, NAME, false, false);
    if (st != VOLA_STATUS_OK) return st;
    st = ctx.reserve(NAME, uint64_t(n) * 4);
    if (st != VOLA_STATUS_OK) return st;
    st = out.allocate_palette(ctx, NAME, n);
    if (st != VOLA_STATUS_OK) return st;
    out.tim_clut_words.resize(n);
    out.palette_stp.resize(n);
    out.stp.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t w = load_u16le(clut.words + 2 * i);
        out.tim_clut_words[i] = w;
        out.palette_stp[i] = out.stp[i] = uint8_t(w >> 15);
        rgba_from_word(w, raw, &out.palette[4 * i]);
    }
    std::memcpy(out.rgba.data(), out.palette.data(), 4 * n);
    return VOLA_STATUS_OK;
}

}  // namespace

int load_tim(Bytes in, Context& ctx, OwnedPicture& out) {
    tim::MemorySource src(in.data, in.size);
    const tim::FileHeader head = tim::read_file_header(src);
    if (head.held < 8) return ctx.fail(VOLA_STATUS_CORRUPT, message("the file ends inside its 8-byte header"));
    const uint32_t flags = head.flags;
    const int mode = int(flags & tim::MODE_MASK);
    const bool has_clut = (flags & tim::FLAG_HAS_CLUT) != 0;
    if (mode > 3) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", unsigned(flags));
        return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                        message("pixel mode " + std::to_string(mode) + " (flags " + hex +
                                ") is not supported; vola reads modes 0 to 3 (4, 8, 16 and 24 bits)"));
    }
    static const int BPP[] = {4, 8, 16, 24};
    const int bpp = BPP[mode];
    const bool indexed = mode < 2;
    if (indexed && !has_clut)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("a " + std::to_string(bpp) +
                                                     "-bit picture needs a CLUT, and the flags say the file has none"));

    tim::BlockHeader clut_head;
    Block clut, pix;
    uint64_t at = tim::CLUT_BLOCK_OFFSET;
    if (has_clut) {
        if (!tim::read_block_header(src, at, clut_head))
            return ctx.fail(VOLA_STATUS_CORRUPT, message("the file ends inside the CLUT block's header"));
        int st = check_held(in, clut_head, "CLUT", ctx);
        if (st != VOLA_STATUS_OK) return st;
        clut = Block(clut_head, in);
        if (indexed && (clut.width == 0 || clut.height == 0))
            return ctx.fail(VOLA_STATUS_CORRUPT, message("the CLUT block holds no entries"));
        at = tim::pixel_block_offset(src, clut_head);
        if (!clut_head.length_agrees()) {
            ctx.note(at == clut_head.end() ? length_note("CLUT", clut_head, "entries")
                                           : message("the CLUT block's length of " + std::to_string(clut_head.length) +
                                                     " bytes is longer than its entries; the pixel block follows it"));
        }
    }
    tim::BlockHeader pix_head;
    const bool pixel_block = tim::read_block_header(src, at, pix_head);
    if (pixel_block && !pix_head.length_agrees()) ctx.note(length_note("pixel", pix_head, "words"));
    // A file that ends where its CLUT block ends, or whose pixel block is
    // 0 x 0, is a palette that real projects ship: its CLUT rows are the picture.
    if (has_clut && clut.width > 0 && clut.height > 0 &&
        (pixel_block ? pix_head.width == 0 && pix_head.height == 0 : at >= in.size))
        return load_palette_only(clut, pixel_block ? &pix_head : nullptr, flags, ctx, out);
    if (!pixel_block) return ctx.fail(VOLA_STATUS_CORRUPT, message("the file ends inside the pixel block's header"));
    int st = check_held(in, pix_head, "pixel", ctx);
    if (st != VOLA_STATUS_OK) return st;
    pix = Block(pix_head, in);

    const size_t row_bytes = 2 * size_t(pix.width);
    int64_t width = pix.width;
    if (mode == 0) width *= 4;
    else if (mode == 1) width *= 2;
    else if (mode == 3) {
        // Three bytes a pixel, and a pad byte to end the row on a word when the
        // pixel width is odd.
        width = int64_t(row_bytes / 3);
        if (row_bytes != size_t(3 * width + (width & 1)))
            return ctx.fail(VOLA_STATUS_CORRUPT,
                            message("a 24-bit row of " + std::to_string(pix.width) +
                                    " words does not hold whole pixels"));
    }
    st = ctx.check_dimensions(NAME, width, pix.height);
    if (st != VOLA_STATUS_OK) return st;

    const bool raw = (ctx.options().flags & VOLA_LOAD_TIM_RAW) != 0;
    vola_picture& p = out.pub;
    p.width = int32_t(width);
    p.height = pix.height;
    p.bits_per_pixel = bpp;
    p.bits_per_sample = mode == 3 ? 8 : 5;
    p.channels = 3;
    p.tim_flags = int32_t(flags);
    p.tim_x = pix.x;
    p.tim_y = pix.y;
    p.tim_word_width = pix.width;
    p.tim_has_clut = has_clut ? 1 : 0;
    if (has_clut) {
        p.tim_clut_x = clut.x;
        p.tim_clut_y = clut.y;
        p.tim_clut_width = clut.width;
        p.tim_clut_height = clut.height;
    }

    const int row = ctx.options().clut_row;
    if (indexed) p.tim_clut_row = row;
    if (indexed && (row < 0 || row >= clut.height))
        return ctx.fail(VOLA_STATUS_ARGUMENT,
                        message("CLUT row " + std::to_string(row) + " was asked for; the file has " +
                                rows_text(clut.height) + " (0 to " + std::to_string(clut.height - 1) + ")"));

    const size_t n = size_t(width) * size_t(pix.height);
    const size_t entries = size_t(clut.width) * size_t(clut.height);
    if (indexed) {
        p.palette_rows = clut.height;
        const uint8_t* w = clut.words + 2 * size_t(row) * size_t(clut.width);
        for (int i = 0; i < clut.width && !raw; ++i)
            if (load_u16le(w + 2 * i) == 0) p.has_alpha = 1;
    } else if (mode == 2 && !raw && ctx.header_only()) {
        // A full load finds 0x0000 words while it decodes them.
        for (size_t i = 0; i < n; ++i)
            if (pix.words[2 * i] == 0 && pix.words[2 * i + 1] == 0) {
                p.has_alpha = 1;
                break;
            }
    }
    std::string detail = indexed ? std::to_string(bpp) + "-bit CLUT, " + rows_text(clut.height)
                                 : std::to_string(bpp) + "-bit direct colour";
    if (!indexed && has_clut) detail += ", with an unused CLUT of " + rows_text(clut.height);
    if (flags & ~uint32_t(tim::MODE_MASK | tim::FLAG_HAS_CLUT)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", unsigned(flags));
        detail += std::string(", flags ") + hex;
    }
    std::snprintf(p.detail, sizeof p.detail, "%s", detail.c_str());
    if (ctx.header_only()) {
        if (indexed) p.palette_size = int32_t(entries);
        return VOLA_STATUS_OK;
    }

    st = out.allocate(ctx, NAME, false, indexed);
    if (st != VOLA_STATUS_OK) return st;
    if (has_clut && entries) {
        // The CLUT words as stored, for every mode; the palette for the indexed ones.
        st = ctx.reserve(NAME, uint64_t(entries) * 3);
        if (st != VOLA_STATUS_OK) return st;
        out.tim_clut_words.resize(entries);
        for (size_t i = 0; i < entries; ++i) out.tim_clut_words[i] = load_u16le(clut.words + 2 * i);
    }
    if (indexed) {
        st = out.allocate_palette(ctx, NAME, entries);
        if (st != VOLA_STATUS_OK) return st;
        out.palette_stp.resize(entries);
        for (size_t i = 0; i < entries; ++i) {
            const uint16_t w = out.tim_clut_words[i];
            rgba_from_word(w, raw, &out.palette[4 * i]);
            out.palette_stp[i] = uint8_t(w >> 15);
        }
        // The selected row's colours, indexed by the pixels directly; entries
        // past the row's width stay 0 and are refused by the decoder.
        uint32_t colours[256] = {};
        const size_t count = std::min<size_t>(size_t(clut.width), 256);
        std::memcpy(colours, &out.palette[4 * size_t(row) * size_t(clut.width)], 4 * count);
        st = mode == 0 ? decode_indexed<4>(pix, colours, clut.width, ctx, out)
                       : decode_indexed<8>(pix, colours, clut.width, ctx, out);
        // A 0x0000 entry that no pixel uses (CLUTs are padded with them)
        // leaves the picture opaque, so that no target drops an alpha it
        // never had.
        if (st == VOLA_STATUS_OK && p.has_alpha) {
            bool clear = false;
            for (size_t i = 0; i < n && !clear; ++i) clear = out.rgba[4 * i + 3] != 255;
            p.has_alpha = clear ? 1 : 0;
        }
        return st;
    }
    if (mode == 2) {
        st = ctx.reserve(NAME, uint64_t(n) * 3);
        if (st != VOLA_STATUS_OK) return st;
        out.stp.resize(n);
        out.tim_words.resize(n);
        if (decode_direct(pix.words, n, raw, out.tim_words.data(), out.stp.data(), out.rgba.data()) && !raw)
            p.has_alpha = 1;
        return VOLA_STATUS_OK;
    }
    // 24 bits: red, green, blue bytes.
    for (size_t y = 0; y < size_t(pix.height); ++y) {
        const uint8_t* src = pix.words + y * row_bytes;
        uint8_t* dst = out.rgba.data() + 4 * y * size_t(width);
        for (size_t x = 0; x < size_t(width); ++x) {
            dst[4 * x] = src[3 * x];
            dst[4 * x + 1] = src[3 * x + 1];
            dst[4 * x + 2] = src[3 * x + 2];
            dst[4 * x + 3] = 255;
        }
    }
    return VOLA_STATUS_OK;
}

namespace {

// The depth of a TIM mode (the flags' low bits).
int depth_of_mode(int mode) { return mode == 0 ? 4 : mode == 1 ? 8 : mode == 2 ? 16 : 24; }

// True for a picture that carries a TIM's facts without being one: a PNG
// made from a TIM, whose vola-tim text chunk the PNG loader read.
bool carries_tim_facts(const vola_picture& pic) {
    return pic.format == VOLA_FILE_PNG && pic.tim_word_width > 0 && (pic.tim_flags & tim::MODE_MASK) <= 3;
}

// The number of distinct palette entries the pixels use.
int entries_in_use(const vola_picture& pic) {
    bool used[256] = {};
    const size_t n = size_t(pic.width) * size_t(pic.height);
    int count = 0;
    for (size_t i = 0; i < n; ++i)
        if (!used[pic.indices[i]]) {
            used[pic.indices[i]] = true;
            ++count;
        }
    return count;
}

// The depth a save uses when the caller leaves it to the library: a TIM
// source keeps its own where it still can, and so does a PNG carrying a
// TIM's facts; otherwise the smallest depth that holds the colours in use
// (the entries used of a palette, the distinct words of direct colour) and
// that the width allows (or any, when padding).
int default_depth(const vola_picture& pic, const vola_save_options& opt, int highest, bool pad) {
    const int w = pic.width;
    auto fits = [&](int b) { return pad || w % pixels_per_word(b) == 0; };
    if (pic.format == VOLA_FILE_TIM) {
        const int b = pic.bits_per_pixel;
        if (b == 16 || b == 24) return b;
        // A 4-bit file may have CLUT rows wider than the 16 entries it reaches.
        if ((b == 4 || b == 8) && pic.indices && highest < (b == 4 ? 16 : 256) && fits(b)) return b;
    }
    if (carries_tim_facts(pic)) {
        const int b = depth_of_mode(pic.tim_flags & tim::MODE_MASK);
        if (b > 8 || fits(b)) return b;
    }
    size_t colours;
    if (pic.indices) {
        colours = size_t(entries_in_use(pic));
    } else if (pic.rgba) {
        colours = count_tim_words(pic, opt, 256);
    } else {
        return 16;
    }
    if (colours <= 16 && fits(4)) return 4;
    if (colours <= 256 && fits(8)) return 8;
    return 16;
}

// Refuses a position that does not fit the 16-bit fields.
int check_position(const char* what, int x, int y, Context& ctx) {
    if (x < 0 || y < 0 || x > MAX_FIELD || y > MAX_FIELD)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message(std::string("the ") + what + " position " + std::to_string(x) +
                                                      ", " + std::to_string(y) +
                                                      " does not fit the 16-bit fields (0 to 65535)"));
    return VOLA_STATUS_OK;
}

// A picture widened on the right to `width` with transparent pixels, its
// storage in the vectors; an indexed picture keeps its indices when its
// first row has a transparent entry for the new pixels, else it is direct
// colour from here on.
vola_picture padded(const vola_picture& pic, int width, PixelBuffer<uint8_t>& rgba, std::vector<uint8_t>& indices,
                    std::vector<uint8_t>& stp) {
    vola_picture p = pic;
    const size_t w = size_t(pic.width), h = size_t(pic.height), nw = size_t(width);
    p.width = width;
    rgba.resize(nw * h * 4);  // zero: transparent
    for (size_t y = 0; y < h; ++y) std::memcpy(&rgba[y * nw * 4], pic.rgba + y * w * 4, w * 4);
    p.rgba = rgba.data();
    p.rgba16 = nullptr;
    p.tim_words = nullptr;
    p.has_alpha = 1;
    if (pic.stp) {
        stp.assign(nw * h, 0);
        for (size_t y = 0; y < h; ++y) std::memcpy(&stp[y * nw], pic.stp + y * w, w);
        p.stp = stp.data();
    }
    p.indices = nullptr;
    if (pic.indices) {
        const int row = pic.palette_size / std::max(pic.palette_rows, 1);
        int clear = -1;
        for (int e = 0; e < row && clear < 0; ++e)
            if (pic.palette[4 * e + 3] == 0) clear = e;
        if (clear >= 0) {
            indices.assign(nw * h, uint8_t(clear));
            for (size_t y = 0; y < h; ++y) std::memcpy(&indices[y * nw], pic.indices + y * w, w);
            p.indices = indices.data();
        } else {
            p.palette = nullptr;
            p.palette_stp = nullptr;
            p.palette_size = 0;
            p.palette_rows = 0;
        }
    }
    return p;
}

// The colour a CLUT word shows, with its STP bit as alpha the way a PNG
// made from a TIM carries it (0x0000 transparent, black 0x8000 opaque).
void shown_colour(uint16_t w, uint8_t* out) {
    out[0] = widen5(w & 31);
    out[1] = widen5((w >> 5) & 31);
    out[2] = widen5((w >> 10) & 31);
    out[3] = w == 0 ? 0 : (w & 0x8000) && w != 0x8000 ? TIM_STP_ALPHA : 255;
}

// The positions a save writes: the options', else those of a picture
// placed by its TIM facts (a TIM, or a PNG that carries them), else 0,0 for
// the pixels and the default CLUT position.
struct Positions {
    int x, y, clut_x, clut_y;
};
Positions positions(const vola_picture& pic, const vola_save_options& opt, bool placed) {
    const bool clut_from_pic = placed && pic.tim_has_clut;
    return {opt.flags & VOLA_SAVE_TIM_POS ? opt.tim_x : placed ? pic.tim_x : 0,
            opt.flags & VOLA_SAVE_TIM_POS ? opt.tim_y : placed ? pic.tim_y : 0,
            opt.flags & VOLA_SAVE_TIM_CLUT_POS ? opt.clut_x : clut_from_pic ? pic.tim_clut_x : DEFAULT_CLUT_X,
            opt.flags & VOLA_SAVE_TIM_CLUT_POS ? opt.clut_y : clut_from_pic ? pic.tim_clut_y : DEFAULT_CLUT_Y};
}

// Stores the 16-bit words of the picture's pixels at o by the TIM rules (its
// own STP bits kept under VOLA_STP_KEEP), with the note of what the rules
// changed, counted in `what`.
int store_direct_words(const vola_picture& pic, const vola_save_options& opt, Context& ctx, const char* what,
                       uint8_t* o) {
    const int w = pic.width, h = pic.height, rule = opt.stp_rule;
    const size_t n = size_t(w) * size_t(h);
    TimWordRules rules(opt);
    const bool keep = rule == VOLA_STP_KEEP && pic.stp;
    std::vector<uint8_t> reduced;
    if (opt.dither != VOLA_DITHER_NONE) {
        const int st = ctx.reserve(NAME, uint64_t(n) * 3);
        if (st != VOLA_STATUS_OK) return st;
        reduced.resize(n * 3);
        reduce_to_5bit(pic.rgba, w, h, opt.dither, reduced.data());
    }
    if (reduced.empty() && !keep) {
        rules.direct_words(pic.rgba, n, o);
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* c = pic.rgba + 4 * i;
            const uint8_t* q = reduced.empty() ? nullptr : &reduced[3 * i];
            const uint16_t word = q ? rules.word(q[0], q[1], q[2], c, keep ? pic.stp[i] : -1, -1)
                                    : rules.word(c[0] >> 3, c[1] >> 3, c[2] >> 3, c, keep ? pic.stp[i] : -1, -1);
            store_u16le(o + 2 * i, word);
        }
    }
    rules.report(ctx, what);
    return VOLA_STATUS_OK;
}

// Saves a palette-only TIM: the picture's rows are the CLUT rows, their
// words made as a 16-bit picture's are, and an empty pixel block follows.
int save_palette_only(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    const int w = pic.width, h = pic.height;
    if (w > MAX_FIELD || h > MAX_FIELD)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("a CLUT holds at most 65535 entries a row and 65535 rows"));
    if (opt.stp_rule < VOLA_STP_KEEP || opt.stp_rule > VOLA_STP_ALL)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message("stp_rule " + std::to_string(opt.stp_rule) +
                                                      " is not one of the vola_stp_rule values"));
    const auto [x, y, cx, cy] = positions(pic, opt, true);
    int st = check_position("pixel block", x, y, ctx);
    if (st == VOLA_STATUS_OK) st = check_position("CLUT", cx, cy, ctx);
    if (st != VOLA_STATUS_OK) return st;
    if (!(opt.flags & VOLA_SAVE_TIM_ANY_PLACE)) {
        const std::string problems = frame_buffer_problems(x, y, 0, 0, true, cx, cy, w, h);
        if (!problems.empty()) return ctx.fail(VOLA_STATUS_ARGUMENT, problems);
    }
    const uint64_t clut_length = tim::BLOCK_HEADER_BYTES + 2 * uint64_t(w) * uint64_t(h);
    if (clut_length > UINT32_MAX)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("the CLUT block would pass the 4 GiB its length field holds"));
    const uint64_t total = 8 + clut_length + tim::BLOCK_HEADER_BYTES;
    st = ctx.reserve(NAME, total);
    if (st != VOLA_STATUS_OK) return st;
    uint8_t* o = out.allocate(size_t(total));
    store_u32le(o, tim::TIM_ID);
    store_u32le(o + 4, (uint32_t(pic.tim_flags) & tim::MODE_MASK) | tim::FLAG_HAS_CLUT);
    tim::store_block_header(o + 8, uint32_t(clut_length), cx, cy, w, h);
    st = store_direct_words(pic, opt, ctx, "CLUT entries", o + 8 + tim::BLOCK_HEADER_BYTES);
    if (st != VOLA_STATUS_OK) return st;
    tim::store_block_header(o + 8 + clut_length, tim::BLOCK_HEADER_BYTES, x, y, 0, 0);
    return VOLA_STATUS_OK;
}

}  // namespace

int save_tim(const vola_picture& given, const vola_save_options& opt, Context& ctx, Output& out) {
    vola_picture pic = given;
    PixelBuffer<uint8_t> expanded;  // rgba of an indexed picture given without, when it is needed
    const bool pad = (opt.flags & VOLA_SAVE_TIM_PAD) != 0;
    if (pad && !pic.rgba) {
        int st = rgba_from_indices(pic, ctx, expanded);
        if (st != VOLA_STATUS_OK) return st;
    }
    const int highest = pic.indices ? highest_index(pic.indices, size_t(pic.width) * size_t(pic.height)) : 0;
    const bool from_tim = pic.format == VOLA_FILE_TIM;
    // A palette-only TIM, saved at the depth the library chooses, stays one.
    if (from_tim && pic.tim_has_clut && pic.tim_word_width == 0 && !pic.indices && !opt.bits_per_pixel &&
        !opt.palettes && pic.width == pic.tim_clut_width && pic.height == pic.tim_clut_height)
        return save_palette_only(pic, opt, ctx, out);
    const bool facts = carries_tim_facts(pic);
    const int bpp = opt.bits_per_pixel ? opt.bits_per_pixel : default_depth(pic, opt, highest, pad);
    if (bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message(std::to_string(bpp) +
                                                      " bits per pixel is not a TIM depth (4, 8, 16 or 24)"));
    if (opt.stp_rule < VOLA_STP_KEEP || opt.stp_rule > VOLA_STP_ALL)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message("stp_rule " + std::to_string(opt.stp_rule) +
                                                      " is not one of the vola_stp_rule values"));
    const bool indexed = bpp <= 8;
    PixelBuffer<uint8_t> padded_rgba;
    std::vector<uint8_t> padded_indices, padded_stp;
    if (bpp != 24 && pic.width % pixels_per_word(bpp) != 0) {
        const int k = pixels_per_word(bpp);
        const int wide = pic.width + k - pic.width % k;
        if (!pad)
            return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                            message("a width of " + std::to_string(pic.width) + " pixels cannot be stored at " +
                                    std::to_string(bpp) + " bits per pixel: rows are whole 16-bit words, so the " +
                                    "width must be a multiple of " + std::to_string(k) +
                                    " (padding to " + std::to_string(wide) +
                                    " with transparent pixels, --pad or VOLA_SAVE_TIM_PAD, stores it)"));
        if (int st = ctx.reserve(NAME, uint64_t(wide) * uint64_t(pic.height) * 6); st != VOLA_STATUS_OK) return st;
        ctx.note(message("the width of " + std::to_string(pic.width) + " pixels was padded to " +
                         std::to_string(wide) + " with transparent pixels on the right"));
        pic = padded(pic, wide, padded_rgba, padded_indices, padded_stp);
    }
    const int w = pic.width, h = pic.height;
    const int row_entries = pic.indices ? pic.palette_size / pic.palette_rows : 0;
    const int64_t words = bpp == 24 ? (3 * int64_t(w) + 1) / 2 : w / pixels_per_word(bpp);
    if (words > MAX_FIELD || h > MAX_FIELD)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                        message(std::to_string(w) + " x " + std::to_string(h) + " pixels cannot be stored at " +
                                std::to_string(bpp) + " bits per pixel: a block holds at most 65535 words " +
                                "per row and 65535 rows"));
    const uint64_t pixel_length = tim::BLOCK_HEADER_BYTES + 2 * uint64_t(words) * uint64_t(h);
    if (pixel_length > UINT32_MAX)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("the pixel block would pass the 4 GiB its length field holds"));

    const bool placed = from_tim || facts;
    const bool clut_from_pic = placed && pic.tim_has_clut;
    const auto [x, y, cx, cy] = positions(pic, opt, placed);
    int st = check_position("pixel block", x, y, ctx);
    if (st != VOLA_STATUS_OK) return st;

    // Where the CLUT comes from, decided before any colour work so that the
    // frame-buffer rules refuse a misplaced file at once.
    enum class Clut { NONE, GIVEN, FACTS, OWN, CUT, MADE, KEPT } from = Clut::NONE;
    const int capacity = bpp == 4 ? 16 : 256;
    const int src_bpp = from_tim ? pic.bits_per_pixel : facts ? depth_of_mode(pic.tim_flags & tim::MODE_MASK) : 0;
    const bool fact_clut = facts && pic.tim_has_clut && pic.tim_clut_words && pic.tim_clut_width > 0 &&
                           pic.tim_clut_height > 0 && pic.tim_clut_width <= MAX_FIELD &&
                           pic.tim_clut_height <= MAX_FIELD;
    int clut_width = 0, clut_rows = 0;
    if (indexed) {
        if (opt.palettes) {
            // The caller's palettes, one CLUT row each; the pixels are mapped
            // onto row clut_row.
            if (opt.palette_length < 1 || opt.palette_length > capacity || opt.palette_count < 1 ||
                opt.palette_count > MAX_FIELD)
                return ctx.fail(VOLA_STATUS_ARGUMENT,
                                message("the given palettes need 1 to " + std::to_string(capacity) +
                                        " entries each at " + std::to_string(bpp) + " bits per pixel, and 1 to 65535 rows"));
            if (opt.clut_row < 0 || opt.clut_row >= opt.palette_count)
                return ctx.fail(VOLA_STATUS_ARGUMENT, message("CLUT row " + std::to_string(opt.clut_row) +
                                                              " is not one of the " +
                                                              std::to_string(opt.palette_count) + " given palettes"));
            from = Clut::GIVEN;
            clut_width = capacity;
            clut_rows = opt.palette_count;
        } else if (fact_clut && src_bpp <= 8 && (pic.tim_clut_width <= capacity || bpp == 4)) {
            // A PNG made from a TIM: its CLUT rows come back.
            from = Clut::FACTS;
            clut_width = pic.tim_clut_width;
            clut_rows = pic.tim_clut_height;
        } else if (pic.indices && (row_entries <= capacity || (from_tim && highest < capacity))) {
            from = Clut::OWN;
            clut_width = from_tim ? row_entries : capacity;
            clut_rows = pic.palette_rows;
        } else if (pic.indices && entries_in_use(pic) <= capacity) {
            from = Clut::CUT;
            clut_width = capacity;
            clut_rows = 1;
        } else {
            from = Clut::MADE;
            clut_width = capacity;
            clut_rows = 1;
        }
    } else if (clut_from_pic && src_bpp >= 16 && pic.tim_clut_words && pic.tim_clut_width > 0 &&
               pic.tim_clut_height > 0 && pic.tim_clut_width <= MAX_FIELD && pic.tim_clut_height <= MAX_FIELD) {
        // A direct-colour TIM that carried a CLUT keeps it, word for word. An
        // indexed TIM saved as direct colour leaves its CLUT behind: the
        // pixels no longer use it, and readers refuse direct colour with one.
        from = Clut::KEPT;
        clut_width = pic.tim_clut_width;
        clut_rows = pic.tim_clut_height;
    }
    if (clut_rows > MAX_FIELD) return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("a CLUT holds at most 65535 rows"));
    if (from != Clut::NONE) {
        st = check_position("CLUT", cx, cy, ctx);
        if (st != VOLA_STATUS_OK) return st;
    }
    if (!(opt.flags & VOLA_SAVE_TIM_ANY_PLACE)) {
        const std::string problems =
            frame_buffer_problems(x, y, int(words), h, from != Clut::NONE, cx, cy, clut_width, clut_rows);
        if (!problems.empty()) return ctx.fail(VOLA_STATUS_ARGUMENT, problems);
    }
    if (pic.format == VOLA_FILE_PNG && !facts && !(opt.flags & VOLA_SAVE_TIM_POS))
        ctx.note("no TIM facts in the PNG (vola's vola-tim text chunk), so the defaults were used: pixels at " +
                 std::to_string(x) + "," + std::to_string(y) +
                 (indexed ? ", CLUT at " + std::to_string(cx) + "," + std::to_string(cy) : std::string()));
    if (facts && !opt.bits_per_pixel && bpp != depth_of_mode(pic.tim_flags & tim::MODE_MASK))
        ctx.note("the PNG's TIM facts say " + std::to_string(depth_of_mode(pic.tim_flags & tim::MODE_MASK)) +
                 " bits per pixel, which cannot store a width of " + std::to_string(w) + "; " + std::to_string(bpp) +
                 " bits were used");

    // The CLUT: every row of the picture's own palette when it fits the depth
    // (a TIM source keeps its row width, others are padded with black to 16 or
    // 256 entries as WriteTIM pads them), else a palette made here.
    std::vector<uint16_t> clut;
    Indexed made;
    std::vector<uint16_t> made_words;  // the CLUT words make_tim_clut chose
    const uint8_t* indices = pic.indices;
    const int rule = opt.stp_rule;
    if (indexed) {
        const uint8_t* palette = nullptr;
        const uint8_t* palette_stp = nullptr;
        int entries = 0;
        int fact_row = -1;  // the row of a PNG's facts that its own palette replaces
        if ((from == Clut::GIVEN || from == Clut::FACTS) && !pic.rgba) {
            st = rgba_from_indices(pic, ctx, expanded);
            if (st != VOLA_STATUS_OK) return st;
        }
        if (from == Clut::GIVEN) {
            uint8_t* mapped = made.make(size_t(w) * size_t(h));
            map_to_palette(pic.rgba, w, h, opt.palettes + 4 * size_t(opt.clut_row) * size_t(opt.palette_length),
                           opt.palette_length, 5, opt.dither, mapped);
            indices = mapped;
            palette = opt.palettes;
            palette_stp = opt.palette_stp;
            entries = opt.palette_length;
        } else if (from == Clut::FACTS) {
            const int row = std::clamp(pic.tim_clut_row, 0, clut_rows - 1);
            const int usable = std::min(clut_width, capacity);
            if (pic.indices && row_entries <= clut_width && highest < usable) {
                // The PNG's own palette is that row, edited or not; the
                // other rows are the words the chunk kept.
                fact_row = row;
                palette = pic.palette;
                entries = row_entries;
            } else {
                std::vector<uint8_t> shown(size_t(usable) * 4);
                for (int e = 0; e < usable; ++e)
                    shown_colour(pic.tim_clut_words[size_t(row) * size_t(clut_width) + size_t(e)], &shown[4 * size_t(e)]);
                uint8_t* mapped = made.make(size_t(w) * size_t(h));
                map_to_palette(pic.rgba, w, h, shown.data(), usable, 5, opt.dither, mapped);
                indices = mapped;
                // Colours painted in since the PNG was made have no entry of
                // their own in the kept CLUT: say how many took another.
                uint64_t moved = 0;
                const size_t n = size_t(w) * size_t(h);
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* c = pic.rgba + 4 * i;
                    const uint8_t* e = &shown[4 * size_t(mapped[i])];
                    const bool clear = c[3] < TIM_STP_ALPHA / 2;
                    moved += clear ? e[3] != 0
                                   : e[3] == 0 || (c[0] >> 3) != (e[0] >> 3) || (c[1] >> 3) != (e[1] >> 3) ||
                                         (c[2] >> 3) != (e[2] >> 3);
                }
                if (moved)
                    ctx.note(message(std::to_string(moved) + (moved == 1 ? " pixel" : " pixels") +
                                     " of colours that CLUT row " + std::to_string(row) +
                                     " of the PNG's TIM facts lacks took the nearest entry (--palette or --bpp "
                                     "makes a CLUT of the colours)"));
            }
        } else if (from == Clut::OWN) {
            if (highest >= row_entries)
                return ctx.fail(VOLA_STATUS_ARGUMENT, message("index " + std::to_string(highest) +
                                                              " is past the palette's " +
                                                              std::to_string(row_entries) + " entries"));
            palette = pic.palette;
            palette_stp = pic.palette_stp;
            entries = row_entries;
        } else if (from == Clut::CUT) {
            st = make_indexed(pic, capacity, 5, opt.dither, ctx, made);
            if (st != VOLA_STATUS_OK) return st;
            indices = made.indices.data();
            palette = made.palette.data();
            entries = int(made.entries());
        } else {
            st = make_tim_clut(pic, capacity, opt, ctx, made, made_words);
            if (st != VOLA_STATUS_OK) return st;
            indices = made.indices.data();
            entries = int(made_words.size());
        }
        clut.resize(size_t(clut_width) * size_t(clut_rows));
        TimWordRules rules(opt);
        bool ruled = false;
        for (int r = 0; r < clut_rows; ++r)
            for (int e = 0; e < clut_width; ++e) {
                uint16_t& word = clut[size_t(r) * size_t(clut_width) + size_t(e)];
                if (from == Clut::MADE) {
                    word = e < entries ? made_words[size_t(e)] : padding_word(rule);
                } else if (from == Clut::FACTS && (r != fact_row || e >= entries)) {
                    word = pic.tim_clut_words[size_t(r) * size_t(clut_width) + size_t(e)];
                } else if (e < entries) {
                    const size_t at = (from == Clut::FACTS ? 0 : size_t(r) * size_t(entries)) + size_t(e);
                    const uint8_t* c = palette + 4 * at;
                    // A given palette's flags set the bit where they are
                    // nonzero and leave the rest to the rules; a TIM's own
                    // bits are its words'.
                    const int stp = !palette_stp ? -1
                                    : from == Clut::GIVEN ? (palette_stp[at] ? 1 : -1)
                                                          : palette_stp[at];
                    word = rules.word(c[0] >> 3, c[1] >> 3, c[2] >> 3, c, stp, e);
                    ruled = true;
                } else {
                    word = padding_word(rule);
                }
            }
        if (ruled) rules.report(ctx, "CLUT entries");
    } else if (from == Clut::KEPT) {
        clut.assign(pic.tim_clut_words, pic.tim_clut_words + size_t(clut_width) * size_t(clut_rows));
    }

    const uint64_t clut_length = clut.empty() ? 0 : tim::BLOCK_HEADER_BYTES + 2 * uint64_t(clut.size());
    const uint64_t total = 8 + clut_length + pixel_length;
    st = ctx.reserve(NAME, total);
    if (st != VOLA_STATUS_OK) return st;
    if (!indexed && !pic.rgba) {
        st = rgba_from_indices(pic, ctx, expanded);
        if (st != VOLA_STATUS_OK) return st;
    }
    // Every byte is stored below (the pad byte of an odd 24-bit row too).
    uint8_t* o = out.allocate(size_t(total));
    const uint32_t mode = bpp == 4 ? 0 : bpp == 8 ? 1 : bpp == 16 ? 2 : 3;
    store_u32le(o, tim::TIM_ID);
    store_u32le(o + 4, mode | (clut.empty() ? 0 : tim::FLAG_HAS_CLUT));
    o += 8;
    if (!clut.empty()) {
        tim::store_block_header(o, uint32_t(clut_length), cx, cy, clut_width, clut_rows);
        o += tim::BLOCK_HEADER_BYTES;
        for (size_t i = 0; i < clut.size(); ++i) store_u16le(o + 2 * i, clut[i]);
        o += 2 * clut.size();
    }
    tim::store_block_header(o, uint32_t(pixel_length), x, y, int(words), h);
    o += tim::BLOCK_HEADER_BYTES;

    const size_t row_bytes = 2 * size_t(words);
    const size_t n = size_t(w) * size_t(h);
    if (bpp == 4) {
        for (int r = 0; r < h; ++r) tim::pack_4bit_row(indices + size_t(r) * size_t(w), size_t(words), o + size_t(r) * row_bytes);
    } else if (bpp == 8) {
        std::memcpy(o, indices, n);  // two index bytes are one little-endian word
    } else if (bpp == 16) {
        st = store_direct_words(pic, opt, ctx, "pixels", o);
        if (st != VOLA_STATUS_OK) return st;
    } else {
        bool dropped = false;
        for (int r = 0; r < h; ++r) {
            const uint8_t* src = pic.rgba + 4 * size_t(r) * size_t(w);
            uint8_t* dst = o + size_t(r) * row_bytes;
            if (w % 2) dst[row_bytes - 1] = 0;  // the pad byte of an odd width
            for (int i = 0; i < w; ++i) {
                dst[3 * i] = src[4 * i];
                dst[3 * i + 1] = src[4 * i + 1];
                dst[3 * i + 2] = src[4 * i + 2];
                dropped = dropped || src[4 * i + 3] != 255;
            }
        }
        if (dropped) ctx.note(message("24-bit pixels hold no transparency; the alpha channel was dropped"));
    }
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
