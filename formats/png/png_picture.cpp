// PNG through the picture layer, by libspng: every colour type and bit depth
// read, plain or Adam7-interlaced, with tRNS; indexed, grey and colour files
// written at 8 or 16 bits.
//
// Samples are handed over as the file stores them: gAMA, cHRM, sRGB and
// iCCP are not applied, so a picture saved again keeps its values.
#include "../../core/codec.h"
#include "../../core/narrow.h"

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace vola::codec {

namespace {

constexpr const char* NAME = "PNG";

// Ancillary chunks libspng keeps in memory (text, iCCP, eXIf): one chunk and
// all of them together. Real files stay far below; a file beyond is refused.
constexpr uint64_t CHUNK_LIMIT = uint64_t(16) << 20;
constexpr uint64_t CHUNK_CACHE_LIMIT = uint64_t(64) << 20;

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngHandle = std::unique_ptr<spng_ctx, SpngFree>;

// libspng's reason for err, with the status it stands for.
int spng_failure(Context& ctx, int err) {
    int status = VOLA_STATUS_CORRUPT;
    std::string why = spng_strerror(err);
    switch (err) {
    case SPNG_EMEM: status = VOLA_STATUS_NO_MEMORY; break;
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT:
    case SPNG_ECHUNK_LIMITS: status = VOLA_STATUS_LIMIT; break;
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_IO_ERROR: why = "the file is cut short (" + why + ")"; break;
    default: break;
    }
    return ctx.fail(status, std::string(NAME) + ": " + why);
}

// Samples a pixel holds in the file, by colour type.
int file_channels(int colour_type) {
    switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_INDEXED: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 0;
    }
}

// "interlaced, palette with tRNS", "16-bit RGBA".
std::string describe(const spng_ihdr& h, bool trns) {
    std::string s = h.interlace_method == SPNG_INTERLACE_ADAM7 ? "interlaced, " : "";
    if (h.color_type == SPNG_COLOR_TYPE_INDEXED) {
        s += "palette";
    } else {
        s += std::to_string(h.bit_depth) + "-bit ";
        switch (h.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE: s += "grey"; break;
        case SPNG_COLOR_TYPE_TRUECOLOR: s += "RGB"; break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: s += "grey and alpha"; break;
        default: s += "RGBA"; break;
        }
    }
    if (trns) s += " with tRNS";
    return s;
}

// Spreads packed indices of bits (1, 2 or 4) per pixel, rows of row_bytes,
// into one byte a pixel.
void unpack_indices(const uint8_t* packed, size_t row_bytes, int bits, size_t width, size_t height,
                    uint8_t* out) {
    const int per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* src = packed + y * row_bytes;
        uint8_t* dst = out + y * width;
        for (size_t x = 0; x < width; ++x) {
            const int shift = 8 - bits * (int(x % per_byte) + 1);
            dst[x] = uint8_t((src[x / per_byte] >> shift) & mask);
        }
    }
}

// Decodes the image into a buffer of exactly len bytes in format fmt.
int decode_into(spng_ctx* c, Context& ctx, void* dst, size_t len, int fmt, int flags) {
    size_t want = 0;
    int err = spng_decoded_image_size(c, fmt, &want);
    if (err) return spng_failure(ctx, err);
    if (want != len) return ctx.fail(VOLA_STATUS_CORRUPT, "PNG: the decoded image size does not match its header");
    err = spng_decode_image(c, dst, len, fmt, flags);
    if (err) return spng_failure(ctx, err);
    return VOLA_STATUS_OK;
}

// Indices as stored plus every PLTE entry (tRNS alpha as its alpha), and
// rgba through that palette.
int load_indexed(spng_ctx* c, const spng_ihdr& h, const spng_plte& plte, const spng_trns* trns, Context& ctx,
                 OwnedPicture& out) {
    int st = out.allocate(ctx, NAME, false, true);
    if (st != VOLA_STATUS_OK) return st;
    st = out.allocate_palette(ctx, NAME, plte.n_entries);
    if (st != VOLA_STATUS_OK) return st;
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
        uint8_t* e = &out.palette[4 * i];
        e[0] = plte.entries[i].red;
        e[1] = plte.entries[i].green;
        e[2] = plte.entries[i].blue;
        if (trns && i < trns->n_type3_entries) e[3] = trns->type3_alpha[i];
    }
    const size_t w = h.width, ht = h.height;
    if (h.bit_depth == 8) {
        st = decode_into(c, ctx, out.indices.data(), out.indices.size(), SPNG_FMT_PNG, 0);
        if (st != VOLA_STATUS_OK) return st;
    } else {
        const size_t row_bytes = (w * h.bit_depth + 7) / 8;
        st = ctx.reserve(NAME, uint64_t(row_bytes) * ht);
        if (st != VOLA_STATUS_OK) return st;
        std::vector<uint8_t> packed(row_bytes * ht);
        st = decode_into(c, ctx, packed.data(), packed.size(), SPNG_FMT_PNG, 0);
        if (st != VOLA_STATUS_OK) return st;
        unpack_indices(packed.data(), row_bytes, h.bit_depth, w, ht, out.indices.data());
    }
    // An index past the palette has no colour: refused rather than guessed.
    const uint8_t* idx = out.indices.data();
    const size_t n = w * ht;
    const uint8_t top = n ? *std::max_element(idx, idx + n) : 0;
    if (top >= plte.n_entries)
        return ctx.fail(VOLA_STATUS_CORRUPT, "PNG: a pixel's palette index (" + std::to_string(top) +
                                                 ") is beyond the palette's " + std::to_string(plte.n_entries) +
                                                 " entries");
    uint8_t* rgba = out.rgba.data();
    const uint8_t* pal = out.palette.data();
    for (size_t i = 0; i < n; ++i) std::memcpy(rgba + 4 * i, pal + 4 * size_t(idx[i]), 4);
    return VOLA_STATUS_OK;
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
    SpngHandle handle(spng_ctx_new(0));
    if (!handle) return ctx.fail(VOLA_STATUS_NO_MEMORY, "PNG: out of memory");
    spng_ctx* c = handle.get();
    // libspng refuses a side beyond the caller's pixel limit before reading on;
    // check_dimensions below then weighs the product.
    const uint32_t side = uint32_t(std::min<uint64_t>(ctx.options().max_pixels, INT32_MAX));
    spng_set_image_limits(c, side, side);
    const uint64_t max_bytes = ctx.options().max_bytes;
    spng_set_chunk_limits(c, size_t(std::min(CHUNK_LIMIT, max_bytes)), size_t(std::min(CHUNK_CACHE_LIMIT, max_bytes)));
    int err = spng_set_png_buffer(c, in.data, in.size);
    if (err) return spng_failure(ctx, err);

    spng_ihdr h{};
    err = spng_get_ihdr(c, &h);
    if (err) return spng_failure(ctx, err);
    int st = ctx.check_dimensions(NAME, h.width, h.height);
    if (st != VOLA_STATUS_OK) return st;

    const bool indexed = h.color_type == SPNG_COLOR_TYPE_INDEXED;
    spng_plte plte{};
    if (indexed) {
        err = spng_get_plte(c, &plte);
        if (err == SPNG_ECHUNKAVAIL) return ctx.fail(VOLA_STATUS_CORRUPT, "PNG: a palette image without a PLTE chunk");
        if (err) return spng_failure(ctx, err);
    }
    spng_trns trns{};
    err = spng_get_trns(c, &trns);
    if (err && err != SPNG_ECHUNKAVAIL) return spng_failure(ctx, err);
    const bool has_trns = err == 0;

    vola_picture& p = out.pub;
    p.width = int32_t(h.width);
    p.height = int32_t(h.height);
    p.bits_per_pixel = h.bit_depth * file_channels(h.color_type);
    p.bits_per_sample = indexed ? 8 : h.bit_depth;
    if (indexed) {
        p.channels = has_trns ? 4 : 3;
        p.has_alpha = 0;
        for (uint32_t i = 0; has_trns && i < trns.n_type3_entries && i < plte.n_entries; ++i)
            if (trns.type3_alpha[i] < 255) p.has_alpha = 1;
    } else {
        p.channels = file_channels(h.color_type);
        p.has_alpha = p.channels == 2 || p.channels == 4 || has_trns;
    }
    std::string detail = describe(h, has_trns);
    {
        // A PNG made from a TIM keeps the TIM's facts in a text chunk.
        uint32_t n_text = 0;
        if (spng_get_text(c, nullptr, &n_text) == 0 && n_text > 0 && n_text <= 4096) {
            std::vector<spng_text> texts(n_text);
            if (spng_get_text(c, texts.data(), &n_text) == 0)
                for (uint32_t i = 0; i < n_text; ++i)
                    if (std::strcmp(texts[i].keyword, TIM_KEYWORD) == 0 && texts[i].text &&
                        read_tim_facts(texts[i].text, texts[i].length, ctx, out)) {
                        detail += ", with TIM facts";
                        break;
                    }
        }
    }
    std::snprintf(p.detail, sizeof p.detail, "%s", detail.c_str());
    if (ctx.header_only()) {
        if (indexed) p.palette_size = int32_t(plte.n_entries);
        return VOLA_STATUS_OK;
    }

    if (indexed) return load_indexed(c, h, plte, has_trns ? &trns : nullptr, ctx, out);
    if (h.bit_depth == 16) {
        // rgba16 as decoded (host order), rgba rounded from it.
        st = out.allocate(ctx, NAME, true, false);
        if (st != VOLA_STATUS_OK) return st;
        st = decode_into(c, ctx, out.rgba16.data(), out.rgba16.size() * 2, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
        if (st != VOLA_STATUS_OK) return st;
        const uint16_t* src = out.rgba16.data();
        uint8_t* dst = out.rgba.data();
        narrow16_samples(src, dst, out.rgba.size());
        return VOLA_STATUS_OK;
    }
    st = out.allocate(ctx, NAME, false, false);
    if (st != VOLA_STATUS_OK) return st;
    return decode_into(c, ctx, out.rgba.data(), out.rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
}

namespace {

// The smallest PNG index depth for a palette of entries.
int index_bits(size_t entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// Encodes image (rows as the IHDR lays them out, 16-bit samples big-endian)
// with the chunks given, appending the file to out.
int encode(spng_ihdr& h, const spng_plte* plte, const spng_trns* trns, const std::vector<uint8_t>& image,
           const vola_save_options& opt, Context& ctx, Output& out, const std::string& facts = "") {
    SpngHandle handle(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!handle) return ctx.fail(VOLA_STATUS_NO_MEMORY, "PNG: out of memory");
    spng_ctx* c = handle.get();
    int err = spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1);
    if (!err && opt.compression >= 1) err = spng_set_option(c, SPNG_IMG_COMPRESSION_LEVEL, opt.compression);
    if (!err) err = spng_set_ihdr(c, &h);
    if (!err && plte) err = spng_set_plte(c, const_cast<spng_plte*>(plte));
    if (!err && trns) err = spng_set_trns(c, const_cast<spng_trns*>(trns));
    spng_text text{};
    if (!err && !facts.empty()) {
        std::snprintf(text.keyword, sizeof text.keyword, "%s", TIM_KEYWORD);
        text.type = SPNG_TEXT;
        text.length = facts.size();
        text.text = const_cast<char*>(facts.c_str());
        err = spng_set_text(c, &text, 1);
    }
    if (!err) err = spng_encode_image(c, image.data(), image.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
    if (err) return ctx.fail(err == SPNG_EMEM ? VOLA_STATUS_NO_MEMORY : VOLA_STATUS_ARGUMENT,
                             std::string("PNG: cannot encode: ") + spng_strerror(err));
    size_t len = 0;
    std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(c, &len, &err), &std::free);
    if (!png || err) return ctx.fail(VOLA_STATUS_NO_MEMORY, std::string("PNG: cannot encode: ") + spng_strerror(err));
    // The encoder's buffer comes from malloc (the context has no allocator
    // of its own), so it is the file that the caller frees.
    out.adopt(png.release(), len);
    return VOLA_STATUS_OK;
}

int save_indexed(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    const size_t w = size_t(pic.width), ht = size_t(pic.height), n = w * ht;
    // The first palette row colours the indices, as the layer's rgba does.
    size_t entries = size_t(pic.palette_size / pic.palette_rows);
    const uint8_t top = *std::max_element(pic.indices, pic.indices + n);
    spng_plte plte{};
    spng_trns trns{};
    if (top >= entries) {
        ctx.note("PNG: indices beyond the palette's " + std::to_string(entries) + " entries are written as black");
        entries = size_t(top) + 1;
    }
    plte.n_entries = uint32_t(entries);
    const size_t row = size_t(pic.palette_size / pic.palette_rows);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = i < row ? pic.palette + 4 * i : nullptr;
        plte.entries[i].red = e ? e[0] : 0;
        plte.entries[i].green = e ? e[1] : 0;
        plte.entries[i].blue = e ? e[2] : 0;
        trns.type3_alpha[i] = e ? e[3] : 255;
        if (trns.type3_alpha[i] < 255) trns.n_type3_entries = uint32_t(i + 1);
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
    spng_ihdr h{};
    h.width = uint32_t(w);
    h.height = uint32_t(ht);
    h.bit_depth = uint8_t(bits);
    h.color_type = SPNG_COLOR_TYPE_INDEXED;
    return encode(h, &plte, trns.n_type3_entries ? &trns : nullptr, image, opt, ctx, out, tim_facts_text(pic));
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
    spng_ihdr h{};
    h.width = uint32_t(pic.width);
    h.height = uint32_t(pic.height);
    h.bit_depth = uint8_t(wide ? 16 : 8);
    h.color_type = uint8_t(grey ? (alpha ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA : SPNG_COLOR_TYPE_GRAYSCALE)
                                : (alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR));
    return encode(h, nullptr, nullptr, image, opt, ctx, out, tim_facts_text(pic));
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
