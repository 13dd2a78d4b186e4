// PNG through the picture layer: every colour type and bit depth read by
// libpng, plain or Adam7-interlaced, with tRNS; indexed, grey and colour
// files written at 8 or 16 bits, filtered here and compressed by libdeflate.
//
// Samples are handed over as the file stores them: gAMA, cHRM, sRGB and
// iCCP are not applied, so a picture saved again keeps its values.
#include "../../core/codec.h"
#include "../../core/narrow.h"

#include <libdeflate.h>
#include <png.h>

#include <bit>
#include <csetjmp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vola::codec {

namespace {

constexpr const char* NAME = "PNG";

// The largest chunk libpng holds in memory at once (a compressed text's
// inflated size counts), and the most text chunks it keeps. Only IHDR,
// PLTE, tRNS and the text chunks (for the one that carries a TIM's facts)
// are kept; the other ancillary chunks are skipped unread, their CRCs
// checked. So a file can make the decoder hold at most 512 MiB of text,
// and no more than the caller's max_bytes in any one chunk.
constexpr uint64_t CHUNK_LIMIT = uint64_t(16) << 20;
constexpr png_uint_32 TEXT_CHUNKS = 32;


// libpng reports failures through a longjmp to the setjmp of the function
// that called it. Only the plain functions below call libpng, and their
// frames hold no object with a destructor, so nothing is skipped by the
// jump; the handles are freed by PngReader in the caller's frame.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool cut = false;
    bool limit = false;  // a side beyond the caller's limit, said in a warning
    char why[192] = "";
};

void on_error(png_structp png, png_const_charp msg) {
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(r->why, sizeof r->why, "%s", msg ? msg : "unknown error");
    png_longjmp(png, 1);
}

// libpng warns of a side beyond the user limits and then fails on the
// IHDR as a whole; the warning says which refusal it was.
void on_warning(png_structp png, png_const_charp msg) {
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    if (msg && (std::strstr(msg, "user limit") || std::strstr(msg, "too large"))) r->limit = true;
}

void on_read(png_structp png, png_bytep dst, size_t n) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (r->size - r->pos < n) {
        r->cut = true;
        png_error(png, "end of file");
    }
    std::memcpy(dst, r->data + r->pos, n);
    r->pos += n;
}

struct PngReader {
    PngRead r;
    ~PngReader() { png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr); }
};

// Reads the chunks up to the image data, within the caller's side limit
// and libpng's chunk limits.
bool read_header(PngRead* r, uint32_t side, size_t chunk_limit) {
    static const png_byte kept[] = "tRNS\0tEXt\0zTXt\0iTXt";
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_set_read_fn(r->png, r, on_read);
    png_set_user_limits(r->png, side, side);
    png_set_chunk_malloc_max(r->png, chunk_limit);
    // Every IDAT byte is covered by its chunk's CRC already; zlib's Adler-32
    // of the inflated bytes is a second pass over them that finds nothing
    // the CRCs miss (a crafted file can make both agree as easily as one).
    png_set_option(r->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_AS_DEFAULT, kept, 4);
    png_set_chunk_cache_max(r->png, TEXT_CHUNKS);
    png_read_info(r->png, r->info);
    return true;
}

// How a decoded row becomes the picture's.
// rgba8 and rgba16 rows come from libpng as they are kept; the raw kinds
// (plain files without tRNS) come as the file stores them, into one row of
// scratch, and are spread here in one pass each, cheaper than libpng's
// filler and byte swap passes.
enum class RowKind { rgba8, rgba16, indices, rgb8_raw, rgb16_raw, rgba16_raw };

struct RowJob {
    RowKind kind;
    size_t width, height;
    uint8_t* rgba;       // 4 * width a row
    uint16_t* rgba16;    // 4 * width a row (rgba16 rows)
    uint8_t* indices;    // width a row (indices rows)
    const uint32_t* lut; // 256 RGBA words (indices rows)
    unsigned top;        // the largest index seen
    uint8_t* scratch;    // one file row (raw kinds)
};

// 16-bit samples rounded to 8 bits (v * 255 / 65535 to the nearest).
void narrow_row(const uint16_t* src, uint8_t* dst, size_t n) { narrow16_samples(src, dst, n); }

// Indices through the palette; records the largest index.
void expand_row(const uint8_t* idx, uint8_t* rgba, size_t w, const uint32_t* lut, unsigned& top) {
    size_t x = 0;
    unsigned m = 0;
#if defined(__SSE2__)
    __m128i vmax = _mm_setzero_si128();
    for (; x + 16 <= w; x += 16) vmax = _mm_max_epu8(vmax, _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + x)));
    alignas(16) uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vmax);
    for (uint8_t v : lanes) m = v > m ? v : m;
#endif
    for (; x < w; ++x) m = idx[x] > m ? idx[x] : m;
    top = m > top ? m : top;
    x = 0;
    for (; x + 4 <= w; x += 4) {
        std::memcpy(rgba + 4 * x, &lut[idx[x]], 4);
        std::memcpy(rgba + 4 * x + 4, &lut[idx[x + 1]], 4);
        std::memcpy(rgba + 4 * x + 8, &lut[idx[x + 2]], 4);
        std::memcpy(rgba + 4 * x + 12, &lut[idx[x + 3]], 4);
    }
    for (; x < w; ++x) std::memcpy(rgba + 4 * x, &lut[idx[x]], 4);
}

// RGB8 as RGBA8, alpha 255.
void spread_rgb8(const uint8_t* src, uint8_t* dst, size_t w) {
    size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 1 < w; ++x) {  // a 4-byte load, the last pixel's read apart
            uint32_t v;
            std::memcpy(&v, src + 3 * x, 4);
            v |= 0xFF000000u;
            std::memcpy(dst + 4 * x, &v, 4);
        }
    }
    for (; x < w; ++x) {
        dst[4 * x] = src[3 * x];
        dst[4 * x + 1] = src[3 * x + 1];
        dst[4 * x + 2] = src[3 * x + 2];
        dst[4 * x + 3] = 255;
    }
}

// Big-endian 16-bit samples, n of them a pixel (3 or 4), as host-order
// RGBA16 (alpha 65535 where the file has none) and its RGBA8 rounding.
template <int N>
void spread_16(const uint8_t* src, uint16_t* wide, uint8_t* narrow, size_t w) {
    for (size_t x = 0; x < w; ++x, src += 2 * N, wide += 4, narrow += 4) {
        for (int c = 0; c < N; ++c) {
            wide[c] = uint16_t(src[2 * c] << 8 | src[2 * c + 1]);
            narrow[c] = narrow16(wide[c]);
        }
        if constexpr (N == 3) {
            wide[3] = 0xFFFF;
            narrow[3] = 255;
        }
    }
}

void finish_row(RowJob* j, size_t y) {
    const size_t w = j->width;
    switch (j->kind) {
    case RowKind::rgba8: break;
    case RowKind::rgb8_raw: spread_rgb8(j->scratch, j->rgba + 4 * w * y, w); break;
    case RowKind::rgb16_raw: spread_16<3>(j->scratch, j->rgba16 + 4 * w * y, j->rgba + 4 * w * y, w); break;
    case RowKind::rgba16_raw: spread_16<4>(j->scratch, j->rgba16 + 4 * w * y, j->rgba + 4 * w * y, w); break;
    case RowKind::rgba16: narrow_row(j->rgba16 + 4 * j->width * y, j->rgba + 4 * j->width * y, 4 * j->width); break;
    case RowKind::indices: expand_row(j->indices + j->width * y, j->rgba + 4 * j->width * y, j->width, j->lut, j->top); break;
    }
}

png_bytep row_of(const RowJob* j, size_t y) {
    switch (j->kind) {
    case RowKind::rgba8: return j->rgba + 4 * j->width * y;
    case RowKind::rgba16: return reinterpret_cast<png_bytep>(j->rgba16 + 4 * j->width * y);
    case RowKind::indices: return j->indices + j->width * y;
    default: return j->scratch;
    }
}

// Decodes every row (every pass of an interlaced file) and the chunks after
// the image data. A plain file's rows are finished while they are in the
// cache; an interlaced one's once its last pass is in.
bool read_image(PngRead* r, RowJob* j, int passes) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    for (int pass = 0; pass < passes; ++pass)
        for (size_t y = 0; y < j->height; ++y) {
            png_read_row(r->png, row_of(j, y), nullptr);
            if (passes == 1) finish_row(j, y);
        }
    if (passes > 1)
        for (size_t y = 0; y < j->height; ++y) finish_row(j, y);
    png_read_end(r->png, nullptr);
    return true;
}

// libpng's reason, with the status it stands for.
int png_failure(Context& ctx, const PngRead& r) {
    const std::string why = r.why;
    if (r.cut) return ctx.fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": the file is cut short (" + why + ")");
    if (r.limit || why.find("user limit") != std::string::npos || why.find("too large") != std::string::npos)
        return ctx.fail(VOLA_STATUS_LIMIT, std::string(NAME) + ": " + why);
    if (why.find("memory") != std::string::npos) return ctx.fail(VOLA_STATUS_NO_MEMORY, std::string(NAME) + ": " + why);
    if (why.find("CRC") != std::string::npos)
        return ctx.fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": invalid chunk checksum (" + why + ")");
    return ctx.fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": " + why);
}

// Samples a pixel holds in the file, by colour type.
int file_channels(int colour_type) {
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
    }
}

// "interlaced, palette with tRNS", "16-bit RGBA".
std::string describe(int colour_type, int depth, bool interlaced, bool trns) {
    std::string s = interlaced ? "interlaced, " : "";
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        s += "palette";
    } else {
        s += std::to_string(depth) + "-bit ";
        switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: s += "grey"; break;
        case PNG_COLOR_TYPE_RGB: s += "RGB"; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: s += "grey and alpha"; break;
        default: s += "RGBA"; break;
        }
    }
    if (trns) s += " with tRNS";
    return s;
}

// The keyword of the text chunk that keeps a TIM's facts in a PNG made
// from it. Its text is lines of ASCII:
//   vola-tim 1
//   depth 4|8|16|24
//   flags 0xHHHHHHHH            (the TIM's flags word)
//   pos X,Y WxH                 (pixel block: place, words by rows)
//   row R                       (the CLUT row the PNG's colours are)
//   clut X,Y WxH                (only with a CLUT), then H lines of W
//   HHHH HHHH ...               CLUT words in hex, bit 15 the STP bit
constexpr const char* TIM_KEYWORD = "vola-tim";
// More CLUT words than a chunk of CHUNK_LIMIT could spell are refused.
constexpr uint64_t MAX_FACT_WORDS = CHUNK_LIMIT / 5;

// Reads "A,B" or "AxB" numbers of at most 65535 each from the front of s.
bool take_pair(const char*& s, const char* end, char sep, int& a, int& b) {
    auto number = [&](int& v) {
        if (s == end || *s < '0' || *s > '9') return false;
        long n = 0;
        while (s != end && *s >= '0' && *s <= '9' && n <= 65535) n = n * 10 + (*s++ - '0');
        v = int(n);
        return n <= 65535;
    };
    if (!number(a) || s == end || *s++ != sep) return false;
    return number(b);
}

// The TIM facts of a vola-tim text, into the picture; false (and nothing
// kept) when the text is not one vola wrote.
bool read_tim_facts(const char* text, size_t length, Context& ctx, OwnedPicture& out) {
    const char* s = text;
    const char* end = text + length;
    auto line = [&](std::string& l) {
        if (s == end) return false;
        const char* nl = static_cast<const char*>(std::memchr(s, '\n', size_t(end - s)));
        const char* stop = nl ? nl : end;
        l.assign(s, stop);
        s = nl ? nl + 1 : end;
        return true;
    };
    std::string l;
    if (!line(l) || l != "vola-tim 1") return false;
    int depth = 0, row = 0, x = 0, y = 0, ww = 0, wh = 0, cx = 0, cy = 0, cw = 0, ch = 0;
    unsigned long flags = 0;
    bool have_pos = false, have_clut = false, have_flags = false;
    while (!have_clut && line(l)) {
        const char* p = l.c_str();
        const char* e = p + l.size();
        if (l.rfind("depth ", 0) == 0) {
            depth = std::atoi(p + 6);
        } else if (l.rfind("flags 0x", 0) == 0 && l.size() <= 16) {
            char* stop = nullptr;
            flags = std::strtoul(p + 8, &stop, 16);
            have_flags = stop == e;
        } else if (l.rfind("pos ", 0) == 0) {
            p += 4;
            have_pos = take_pair(p, e, ',', x, y) && p != e && *p++ == ' ' && take_pair(p, e, 'x', ww, wh) && p == e;
        } else if (l.rfind("row ", 0) == 0) {
            row = std::atoi(p + 4);
        } else if (l.rfind("clut ", 0) == 0) {
            p += 5;
            if (!(take_pair(p, e, ',', cx, cy) && p != e && *p++ == ' ' && take_pair(p, e, 'x', cw, ch) && p == e))
                return false;
            have_clut = true;
        }
    }
    if (!have_pos || !have_flags || ww < 1 || (depth != 4 && depth != 8 && depth != 16 && depth != 24) ||
        int(flags & 7) != (depth == 4 ? 0 : depth == 8 ? 1 : depth == 16 ? 2 : 3))
        return false;
    std::vector<uint16_t> words;
    if (have_clut) {
        const uint64_t count = uint64_t(cw) * uint64_t(ch);
        if (count == 0 || count > MAX_FACT_WORDS || count * 5 > uint64_t(end - s) + 1) return false;
        if (ctx.reserve(NAME, count * 2) != VOLA_STATUS_OK) return false;
        words.reserve(size_t(count));
        for (int r = 0; r < ch; ++r) {
            if (!line(l) || l.size() != size_t(cw) * 5 - 1) return false;
            for (int k = 0; k < cw; ++k) {
                unsigned v = 0;
                for (int d = 0; d < 4; ++d) {
                    const char c = l[size_t(k) * 5 + size_t(d)];
                    const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                    if (h < 0) return false;
                    v = v << 4 | unsigned(h);
                }
                if (k + 1 < cw && l[size_t(k) * 5 + 4] != ' ') return false;
                words.push_back(uint16_t(v));
            }
        }
    }
    vola_picture& p = out.pub;
    p.tim_flags = int32_t(flags & 0x7FFFFFFF);
    p.tim_x = x;
    p.tim_y = y;
    p.tim_word_width = ww;
    p.tim_has_clut = have_clut ? 1 : 0;
    p.tim_clut_x = cx;
    p.tim_clut_y = cy;
    p.tim_clut_width = cw;
    p.tim_clut_height = ch;
    p.tim_clut_row = have_clut ? std::clamp(row, 0, ch - 1) : 0;
    out.tim_clut_words = std::move(words);
    return true;
}

// A TIM's facts for its PNG: the text of the vola-tim chunk, or "" when the
// picture has none.
std::string tim_facts_text(const vola_picture& pic) {
    const bool facts = pic.format == VOLA_FILE_TIM || (pic.format == VOLA_FILE_PNG && pic.tim_word_width > 0);
    const int mode = pic.tim_flags & 7;
    if (!facts || mode > 3 || pic.tim_word_width < 1) return "";
    char head[160];
    std::snprintf(head, sizeof head, "vola-tim 1\ndepth %d\nflags 0x%08X\npos %d,%d %dx%d\nrow %d\n",
                  mode == 0 ? 4 : mode == 1 ? 8 : mode == 2 ? 16 : 24, unsigned(pic.tim_flags), pic.tim_x, pic.tim_y,
                  pic.tim_word_width, pic.height, pic.tim_clut_row);
    std::string text = head;
    const uint64_t count = uint64_t(std::max(pic.tim_clut_width, 0)) * uint64_t(std::max(pic.tim_clut_height, 0));
    if (pic.tim_has_clut && pic.tim_clut_words && count > 0 && count <= MAX_FACT_WORDS) {
        std::snprintf(head, sizeof head, "clut %d,%d %dx%d\n", pic.tim_clut_x, pic.tim_clut_y, pic.tim_clut_width,
                      pic.tim_clut_height);
        text += head;
        text.reserve(text.size() + size_t(count) * 5);
        for (int r = 0; r < pic.tim_clut_height; ++r)
            for (int k = 0; k < pic.tim_clut_width; ++k) {
                char word[8];
                std::snprintf(word, sizeof word, "%04x%c", pic.tim_clut_words[size_t(r) * size_t(pic.tim_clut_width) + size_t(k)],
                              k + 1 < pic.tim_clut_width ? ' ' : '\n');
                text += word;
            }
    }
    return text;
}

}  // namespace

int load_png(Bytes in, Context& ctx, OwnedPicture& out) {
    // Inflating fills the picture slowly; huge pages measured slower here.
    const SmallPages pages;
    PngReader reader;
    PngRead& r = reader.r;
    r.data = in.data;
    r.size = in.size;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) return ctx.fail(VOLA_STATUS_NO_MEMORY, "PNG: out of memory");
    // libpng refuses a side beyond the caller's pixel limit before reading on;
    // check_dimensions below then weighs the product.
    const uint32_t side = uint32_t(std::min<uint64_t>(ctx.options().max_pixels, INT32_MAX));
    const uint64_t max_bytes = ctx.options().max_bytes;
    if (!read_header(&r, side, size_t(std::min(CHUNK_LIMIT, max_bytes))))
        return png_failure(ctx, r);

    const uint32_t width = png_get_image_width(r.png, r.info), height = png_get_image_height(r.png, r.info);
    const int depth = png_get_bit_depth(r.png, r.info);
    const int colour = png_get_color_type(r.png, r.info);
    const bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
    int st = ctx.check_dimensions(NAME, width, height);
    if (st != VOLA_STATUS_OK) return st;

    const bool indexed = colour == PNG_COLOR_TYPE_PALETTE;
    png_colorp plte = nullptr;
    int plte_entries = 0;
    if (indexed && !png_get_PLTE(r.png, r.info, &plte, &plte_entries))
        return ctx.fail(VOLA_STATUS_CORRUPT, "PNG: a palette image without a PLTE chunk");
    png_bytep trns_alpha = nullptr;
    int trns_entries = 0;
    png_color_16p trns_colour = nullptr;
    const bool has_trns = png_get_tRNS(r.png, r.info, &trns_alpha, &trns_entries, &trns_colour) != 0;

    vola_picture& p = out.pub;
    p.width = int32_t(width);
    p.height = int32_t(height);
    p.bits_per_pixel = depth * file_channels(colour);
    p.bits_per_sample = indexed ? 8 : depth;
    if (indexed) {
        p.channels = has_trns ? 4 : 3;
        p.has_alpha = 0;
        for (int i = 0; has_trns && trns_alpha && i < trns_entries && i < plte_entries; ++i)
            if (trns_alpha[i] < 255) p.has_alpha = 1;
    } else {
        p.channels = file_channels(colour);
        p.has_alpha = p.channels == 2 || p.channels == 4 || has_trns;
    }
    std::string detail = describe(colour, depth, interlaced, has_trns);
    {
        // A PNG made from a TIM keeps the TIM's facts in a text chunk.
        png_textp texts = nullptr;
        const int n_text = png_get_text(r.png, r.info, &texts, nullptr);
        for (int i = 0; texts && i < n_text; ++i)
            if (texts[i].key && std::strcmp(texts[i].key, TIM_KEYWORD) == 0 && texts[i].text &&
                read_tim_facts(texts[i].text, texts[i].compression == PNG_ITXT_COMPRESSION_NONE ||
                                                      texts[i].compression == PNG_ITXT_COMPRESSION_zTXt
                                                  ? texts[i].itxt_length
                                                  : texts[i].text_length,
                               ctx, out)) {
                detail += ", with TIM facts";
                break;
            }
    }
    std::snprintf(p.detail, sizeof p.detail, "%s", detail.c_str());
    if (ctx.header_only()) {
        if (indexed) p.palette_size = int32_t(plte_entries);
        return VOLA_STATUS_OK;
    }

    // The rows libpng hands over: indices a byte each, or RGBA at 8 or 16
    // bits in host order, tRNS as alpha, grey spread to RGB.
    RowJob job{};
    job.width = width;
    job.height = height;
    uint32_t lut[256];
    std::vector<uint8_t> scratch;
    size_t row_bytes = 0;
    if (indexed) {
        st = out.allocate(ctx, NAME, false, true);
        if (st != VOLA_STATUS_OK) return st;
        st = out.allocate_palette(ctx, NAME, size_t(plte_entries));
        if (st != VOLA_STATUS_OK) return st;
        for (int i = 0; i < plte_entries; ++i) {
            uint8_t* e = &out.palette[4 * size_t(i)];
            e[0] = plte[i].red;
            e[1] = plte[i].green;
            e[2] = plte[i].blue;
            if (has_trns && trns_alpha && i < trns_entries) e[3] = trns_alpha[i];
        }
        std::memset(lut, 0, sizeof lut);
        std::memcpy(lut, out.palette.data(), out.palette.size());
        if (depth < 8) png_set_packing(r.png);
        job.kind = RowKind::indices;
        job.indices = out.indices.data();
        job.lut = lut;
        row_bytes = width;
    } else {
        const bool wide = depth == 16;
        st = out.allocate(ctx, NAME, wide, false);
        if (st != VOLA_STATUS_OK) return st;
        job.rgba16 = out.rgba16.data();
        const bool raw = !interlaced && !has_trns &&
                         (colour == PNG_COLOR_TYPE_RGB || (colour == PNG_COLOR_TYPE_RGB_ALPHA && wide));
        if (raw) {
            job.kind = !wide ? RowKind::rgb8_raw : colour == PNG_COLOR_TYPE_RGB ? RowKind::rgb16_raw : RowKind::rgba16_raw;
            row_bytes = size_t(width) * size_t(file_channels(colour) * depth / 8);
            // One row, smaller than a row of the picture counted above; like
            // libpng's own row buffers it is not counted again.
            scratch.resize(row_bytes);
            job.scratch = scratch.data();
        } else {
            if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
            if (has_trns) png_set_tRNS_to_alpha(r.png);
            if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
            if (!(colour & PNG_COLOR_MASK_ALPHA) && !has_trns) png_set_filler(r.png, wide ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
            if (wide && std::endian::native == std::endian::little) png_set_swap(r.png);
            job.kind = wide ? RowKind::rgba16 : RowKind::rgba8;
            row_bytes = size_t(width) * (wide ? 8 : 4);
        }
    }
    job.rgba = out.rgba.data();
    const int passes = interlaced ? png_set_interlace_handling(r.png) : 1;
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != row_bytes)
        return ctx.fail(VOLA_STATUS_CORRUPT, "PNG: the decoded image size does not match its header");
    if (!read_image(&r, &job, passes)) return png_failure(ctx, r);
    // An index past the palette has no colour: refused rather than guessed.
    if (indexed && job.top >= unsigned(plte_entries))
        return ctx.fail(VOLA_STATUS_CORRUPT, "PNG: a pixel's palette index (" + std::to_string(job.top) +
                                                 ") is beyond the palette's " + std::to_string(plte_entries) +
                                                 " entries");
    return VOLA_STATUS_OK;
}

namespace {

// The smallest PNG index depth for a palette of entries.
int index_bits(size_t entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// What the writer puts in IHDR, PLTE and tRNS.
struct Header {
    uint32_t width = 0, height = 0;
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
};
struct PaletteChunks {
    uint32_t n_entries = 0;
    uint8_t rgb[256][3] = {};
    uint32_t n_alpha = 0;  // tRNS entries; 0: no tRNS chunk
    uint8_t alpha[256] = {};
};

struct DeflateFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Writes one chunk at `at`; returns its size.
size_t put_chunk(uint8_t* at, const char* type, const uint8_t* data, size_t len) {
    put32(at, uint32_t(len));
    std::memcpy(at + 4, type, 4);
    if (len) std::memcpy(at + 8, data, len);
    put32(at + 8 + len, libdeflate_crc32(0, at + 4, len + 4));
    return 12 + len;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The sum of a filtered row's bytes taken as signed, libpng's measure.
uint64_t cost(const uint8_t* v, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i] < 128 ? v[i] : 256u - v[i];
    return sum;
}

// Filters one row of rb bytes (bpp bytes a pixel; prev the row above, zeros
// for the first) into dst: the type byte, then the bytes. With adaptive
// false the row goes unfiltered, as libpng writes palette and sub-byte
// rows; otherwise the filter whose bytes sum smallest as signed values,
// the first of equals in the order None, Sub, Up, Average, Paeth (libpng's
// default heuristic). cand holds 4 * rb bytes.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t rb, size_t bpp, bool adaptive, uint8_t* dst,
                uint8_t* cand) {
    if (!adaptive) {
        dst[0] = 0;
        std::memcpy(dst + 1, row, rb);
        return;
    }
    uint8_t* sub = cand;
    uint8_t* up = cand + rb;
    uint8_t* avg = cand + 2 * rb;
    uint8_t* pth = cand + 3 * rb;
    const size_t head = std::min(bpp, rb);
    for (size_t i = 0; i < head; ++i) {
        sub[i] = row[i];
        up[i] = uint8_t(row[i] - prev[i]);
        avg[i] = uint8_t(row[i] - (prev[i] >> 1));
        pth[i] = uint8_t(row[i] - prev[i]);  // Paeth of (0, b, 0) is b
    }
    for (size_t i = head; i < rb; ++i) {
        const uint8_t a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        sub[i] = uint8_t(row[i] - a);
        up[i] = uint8_t(row[i] - b);
        avg[i] = uint8_t(row[i] - ((unsigned(a) + b) >> 1));
        pth[i] = uint8_t(row[i] - paeth(a, b, c));
    }
    const uint8_t* choice[5] = {row, sub, up, avg, pth};
    int best = 0;
    uint64_t least = cost(row, rb);
    for (int f = 1; f < 5; ++f) {
        const uint64_t c = cost(choice[f], rb);
        if (c < least) {
            least = c;
            best = f;
        }
    }
    dst[0] = uint8_t(best);
    std::memcpy(dst + 1, choice[best], rb);
}

// Encodes image (rows as the IHDR lays them out, 16-bit samples big-endian):
// rows filtered, the whole compressed at once by libdeflate (zlib format,
// level 6 unless asked), written as IHDR, PLTE and tRNS when given, IDAT
// and IEND into one block the caller takes.
int encode(const Header& h, const PaletteChunks* pal, std::vector<uint8_t>&& image,
           const vola_save_options& opt, Context& ctx, Output& out, const std::string& facts = "") {
    const int channels = h.color_type == PNG_COLOR_TYPE_GRAY         ? 1
                         : h.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : h.color_type == PNG_COLOR_TYPE_RGB        ? 3
                         : h.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                     : 1;
    const size_t bits = size_t(channels) * size_t(h.bit_depth);
    const size_t rb = (size_t(h.width) * bits + 7) / 8;
    const size_t bpp = std::max<size_t>(1, bits / 8);
    const bool adaptive = h.color_type != PNG_COLOR_TYPE_PALETTE && h.bit_depth >= 8;
    const uint64_t filtered_bytes = uint64_t(rb + 1) * h.height;
    int st = ctx.reserve(NAME, filtered_bytes + uint64_t(adaptive ? 5 : 1) * rb);
    if (st != VOLA_STATUS_OK) return st;

    std::vector<uint8_t> filtered(static_cast<size_t>(filtered_bytes));
    std::vector<uint8_t> zero(rb, 0), cand(adaptive ? 4 * rb : 0);
    for (size_t y = 0; y < h.height; ++y)
        filter_row(image.data() + y * rb, y ? image.data() + (y - 1) * rb : zero.data(), rb, bpp, adaptive,
                   filtered.data() + y * (rb + 1), cand.data());
    image = std::vector<uint8_t>();  // the rows are in filtered now

    const int level = opt.compression >= 1 ? opt.compression : 6;
    std::unique_ptr<libdeflate_compressor, DeflateFree> z(libdeflate_alloc_compressor(level));
    if (!z) return ctx.fail(VOLA_STATUS_NO_MEMORY, "PNG: out of memory");
    const size_t bound = libdeflate_zlib_compress_bound(z.get(), filtered.size());
    st = ctx.reserve(NAME, bound);
    if (st != VOLA_STATUS_OK) return st;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[bound]);
    const size_t zlen = libdeflate_zlib_compress(z.get(), filtered.data(), filtered.size(), packed.get(), bound);
    if (zlen == 0) return ctx.fail(VOLA_STATUS_NO_MEMORY, "PNG: cannot encode: the compressed data outgrew its bound");
    filtered = std::vector<uint8_t>();

    // IDAT chunks of at most 1 GiB (a chunk's length has 31 bits).
    constexpr size_t IDAT_MAX = size_t(1) << 30;
    const size_t idats = zlen / IDAT_MAX + 1;
    size_t total = 8 + 25 + 12 * idats + zlen + 12;
    if (pal) total += 12 + 3 * size_t(pal->n_entries) + (pal->n_alpha ? 12 + size_t(pal->n_alpha) : 0);
    // The TIM's facts as a tEXt chunk: the keyword, a zero byte, the text.
    std::string text;
    if (!facts.empty()) {
        text = std::string(TIM_KEYWORD) + '\0' + facts;
        total += 12 + text.size();
    }
    uint8_t* f = out.allocate(total);
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(f, signature, 8);
    size_t at = 8;
    uint8_t ihdr[13];
    put32(ihdr, h.width);
    put32(ihdr + 4, h.height);
    ihdr[8] = uint8_t(h.bit_depth);
    ihdr[9] = uint8_t(h.color_type);
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, not interlaced
    at += put_chunk(f + at, "IHDR", ihdr, sizeof ihdr);
    if (pal) {
        at += put_chunk(f + at, "PLTE", &pal->rgb[0][0], 3 * size_t(pal->n_entries));
        if (pal->n_alpha) at += put_chunk(f + at, "tRNS", pal->alpha, pal->n_alpha);
    }
    if (!text.empty())
        at += put_chunk(f + at, "tEXt", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (size_t i = 0; i < idats; ++i) {
        const size_t from = i * IDAT_MAX, len = std::min(IDAT_MAX, zlen - from);
        at += put_chunk(f + at, "IDAT", packed.get() + from, len);
    }
    at += put_chunk(f + at, "IEND", nullptr, 0);
    return at == total ? VOLA_STATUS_OK : ctx.fail(VOLA_STATUS_ARGUMENT, "PNG: cannot encode: the chunks miscounted");
}

int save_indexed(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    const size_t w = size_t(pic.width), ht = size_t(pic.height), n = w * ht;
    // The first palette row colours the indices, as the layer's rgba does.
    size_t entries = size_t(pic.palette_size / pic.palette_rows);
    const uint8_t top = *std::max_element(pic.indices, pic.indices + n);
    PaletteChunks plte;
    if (top >= entries) {
        ctx.note("PNG: indices beyond the palette's " + std::to_string(entries) + " entries are written as black");
        entries = size_t(top) + 1;
    }
    entries = std::min<size_t>(entries, 256);  // a PLTE holds no more; the indices need no more
    plte.n_entries = uint32_t(entries);
    const size_t row = size_t(pic.palette_size / pic.palette_rows);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = i < row ? pic.palette + 4 * i : nullptr;
        plte.rgb[i][0] = e ? e[0] : 0;
        plte.rgb[i][1] = e ? e[1] : 0;
        plte.rgb[i][2] = e ? e[2] : 0;
        plte.alpha[i] = e ? e[3] : 255;
        if (plte.alpha[i] < 255) plte.n_alpha = uint32_t(i + 1);
    }
    const int bits = index_bits(entries);
    const size_t row_bytes = (w * size_t(bits) + 7) / 8;
    int st = ctx.reserve(NAME, uint64_t(row_bytes) * ht);
    if (st != VOLA_STATUS_OK) return st;
    std::vector<uint8_t> image(row_bytes * ht, 0);
    for (size_t y = 0; y < ht; ++y) {
        const uint8_t* src = pic.indices + y * w;
        uint8_t* dst = image.data() + y * row_bytes;
        if (bits == 8) {
            std::memcpy(dst, src, w);
            continue;
        }
        const int per_byte = 8 / bits;
        for (size_t x = 0; x < w; ++x)
            dst[x / per_byte] |= uint8_t(src[x] << (8 - bits * (int(x % per_byte) + 1)));
    }
    Header h;
    h.width = uint32_t(w);
    h.height = uint32_t(ht);
    h.bit_depth = bits;
    h.color_type = PNG_COLOR_TYPE_PALETTE;
    return encode(h, &plte, std::move(image), opt, ctx, out, tim_facts_text(pic));
}

// Direct colour: grey or RGB, with alpha when needed, at 8 or 16 bits.
int save_direct(const vola_picture& pic, bool wide, const vola_save_options& opt, Context& ctx, Output& out) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const uint8_t* rgba = pic.rgba;
    const uint16_t* rgba16 = wide ? pic.rgba16 : nullptr;
    bool alpha = pic.has_alpha != 0;
    bool grey = pic.channels == 1 || pic.channels == 2;
    if (rgba16) {
        for (size_t i = 0; i < n && (!alpha || grey); ++i) {
            const uint16_t* q = rgba16 + 4 * i;
            alpha = alpha || q[3] < 65535;
            grey = grey && q[0] == q[1] && q[1] == q[2];
        }
    } else {
        for (size_t i = 0; i < n && (!alpha || grey); ++i) {
            const uint8_t* q = rgba + 4 * i;
            alpha = alpha || q[3] < 255;
            grey = grey && q[0] == q[1] && q[1] == q[2];
        }
    }
    const int samples = (grey ? 1 : 3) + (alpha ? 1 : 0);
    const int bytes = wide ? 2 : 1;
    const uint64_t total = uint64_t(n) * uint64_t(samples * bytes);
    int st = ctx.reserve(NAME, total);
    if (st != VOLA_STATUS_OK) return st;
    std::vector<uint8_t> image(static_cast<size_t>(total));
    // The channels kept from each RGBA pixel, in file order.
    int pick[4] = {0, 1, 2, 3};
    if (grey) pick[1] = 3;
    uint8_t* dst = image.data();
    if (!wide) {
        for (size_t i = 0; i < n; ++i, dst += samples)
            for (int s = 0; s < samples; ++s) dst[s] = rgba[4 * i + pick[s]];
    } else {
        for (size_t i = 0; i < n; ++i, dst += 2 * samples)
            for (int s = 0; s < samples; ++s) {
                // 8-bit samples widened by 257, so that 255 becomes 65535.
                const unsigned v = rgba16 ? rgba16[4 * i + pick[s]] : rgba[4 * i + pick[s]] * 257u;
                dst[2 * s] = uint8_t(v >> 8);
                dst[2 * s + 1] = uint8_t(v);
            }
    }
    Header h;
    h.width = uint32_t(pic.width);
    h.height = uint32_t(pic.height);
    h.bit_depth = wide ? 16 : 8;
    h.color_type = grey ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                        : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    return encode(h, nullptr, std::move(image), opt, ctx, out, tim_facts_text(pic));
}

}  // namespace

// True for a colour of red, green and blue 0.
inline bool is_black(const uint8_t* c) { return (c[0] | c[1] | c[2]) == 0; }

int save_png(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    if (opt.bits_per_sample != 0 && opt.bits_per_sample != 8 && opt.bits_per_sample != 16)
        return ctx.fail(VOLA_STATUS_ARGUMENT, "PNG: bits_per_sample must be 8 or 16 (or 0 for the picture's)");
    if (opt.compression < -1 || opt.compression > 9)
        return ctx.fail(VOLA_STATUS_ARGUMENT, "PNG: compression must be a zlib level from 1 to 9 (or -1 or 0 for the default)");
    // TIM's semi-transparency bits have no place in a PNG, so they travel as
    // alpha: an opaque colour with STP is saved with alpha 128 (TIM_STP_ALPHA),
    // which a TIM save reads back as the STP bit; 0x0000 is alpha 0 already.
    // Black with STP (0x8000) is the black the black rule keeps visible: it
    // is saved opaque, so an editor shows it as drawn, and the black rule
    // makes it 0x8000 again.
    vola_picture marked = pic;
    std::vector<uint8_t> palette, rgba;
    if (pic.palette_stp && pic.indices) {
        palette.assign(pic.palette, pic.palette + 4 * size_t(pic.palette_size));
        for (int i = 0; i < pic.palette_size; ++i)
            if (pic.palette_stp[i] && palette[4 * size_t(i) + 3] == 255 && !is_black(&palette[4 * size_t(i)]))
                palette[4 * size_t(i) + 3] = TIM_STP_ALPHA;
        marked.palette = palette.data();
    }
    if (pic.stp || (pic.palette_stp && pic.indices)) {
        const size_t n = size_t(pic.width) * size_t(pic.height);
        const int st = ctx.reserve(NAME, uint64_t(n) * 4);
        if (st != VOLA_STATUS_OK) return st;
        rgba.assign(pic.rgba, pic.rgba + 4 * n);
        const int row = pic.indices ? pic.palette_size / pic.palette_rows : 0;
        for (size_t i = 0; i < n; ++i) {
            const bool stp = pic.stp ? pic.stp[i] != 0
                                     : pic.indices[i] < row && pic.palette_stp[pic.indices[i]] != 0;
            if (stp && rgba[4 * i + 3] == 255 && !is_black(&rgba[4 * i])) rgba[4 * i + 3] = TIM_STP_ALPHA;
        }
        marked.rgba = rgba.data();
        marked.has_alpha = 1;
        marked.rgba16 = nullptr;
    }
    // An explicit 16 asks for samples a palette cannot hold.
    if (marked.indices && opt.bits_per_sample != 16) return save_indexed(marked, opt, ctx, out);
    const bool wide = opt.bits_per_sample == 16 || (opt.bits_per_sample == 0 && marked.rgba16);
    return save_direct(marked, wide, opt, ctx, out);
}

}  // namespace vola::codec
