// ILBM through the picture layer, over the shared codec: the chunk walker
// in any order (chunks it has no use for skipped by their lengths), the
// body decoder for planar bodies of 1 to 8 planes (EHB and HAM6/HAM8 among
// them), 24- and 32-bit deep bodies and chunky PBM bodies, uncompressed or
// ByteRun1, with a mask plane or a transparent colour as alpha, and SHAM
// and PCHG line palettes. Saving writes planar files through the shared
// encoder, ByteRun1-packed unless asked otherwise.
#include "../../core/codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../core/common.h"
#include "ilbm_codec.h"

namespace vola::codec {
namespace {

using vola::ilbm::BodyCursor;
using vola::ilbm::BodyFault;
using vola::ilbm::BodyLayout;
using vola::ilbm::Chunks;
using vola::ilbm::plane_row_bytes;
using vola::ilbm::Span;
using vola::ilbm::WalkFault;

constexpr const char* NAME = "ILBM";

// CAMG display-mode bits.
constexpr uint32_t CAMG_HAM = 0x800;
constexpr uint32_t CAMG_EHB = 0x80;
constexpr uint32_t CAMG_LACE = 0x4;
// BMHD flags bit: the CMAP holds full 8-bit values, so it is never rescaled.
constexpr uint8_t BMHD_CMAP_OK = 0x80;
constexpr size_t BMHD_SIZE = 20;

enum Masking { MASK_NONE = 0, MASK_PLANE = 1, MASK_COLOUR = 2, MASK_LASSO = 3 };
enum Compression { COMPRESS_NONE = 0, COMPRESS_BYTERUN1 = 1 };

// How a body's pixels turn into colours.
enum class Kind { indexed, ehb, ham, deep, chunky };

struct Bmhd {
    unsigned w, h, planes, masking, compression, flags, transparent;
};

// Everything the header chunks decide, before any pixel is decoded.
struct Layout {
    Kind kind = Kind::indexed;
    BodyLayout body;
    uint32_t camg = 0;
    // Colours that indices stand for (indexed, EHB, HAM base colours, PBM).
    uint8_t lut[256][4] = {};
    bool known[256] = {};
    size_t entries = 0;  // palette entries published (indexed kinds)
    bool nibbles = false;
    bool grey = false;
    bool deep_key_ignored = false;  // a transparent colour in a deep picture
    size_t known_below = 0;         // colours 0 to known_below - 1 are all known
};

int corrupt(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": " + what);
}

int unsupported(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(NAME) + ": " + what);
}

// A chunk identifier fit for a message: bytes outside printable ASCII shown as '?'.
std::string printable_id(const char* id) {
    std::string s(id, 4);
    for (char& c : s)
        if (c < 0x20 || c > 0x7E) c = '?';
    return s;
}

// Walks the chunks of the FORM in any order.
int walk(Bytes in, Context& ctx, Chunks& c) {
    vola::ilbm::MemorySource src{in.data, in.size};
    const WalkFault f = vola::ilbm::Walker(src, vola::ilbm::Order::any).walk(c);
    const std::string claim = " claims " + std::to_string(f.claim) + " bytes, " + std::to_string(f.have);
    switch (f.kind) {
    case WalkFault::none: return VOLA_STATUS_OK;
    case WalkFault::short_read: return corrupt(ctx, "the file is cut short in the FORM header");
    case WalkFault::wrong_id: return corrupt(ctx, "the file does not begin with a FORM chunk");
    case WalkFault::form_too_short: return corrupt(ctx, "the FORM chunk is too short to hold its type");
    case WalkFault::form_past_end:
        return corrupt(ctx, "the FORM chunk is cut short: it claims " + std::to_string(f.claim) +
                                " bytes, the file holds " + std::to_string(f.have));
    case WalkFault::chunk_past_form:
        if (vola::ilbm::same_id(f.id, vola::ilbm::BODY_ID))
            return corrupt(ctx, "the pixel data is cut short: the BODY chunk" + claim + " remain in the FORM");
        return corrupt(ctx, "the " + printable_id(f.id) + " chunk is cut short: it" + claim + " remain in the FORM");
    case WalkFault::no_bmhd: return corrupt(ctx, "the file has no BMHD chunk (the picture header)");
    case WalkFault::no_body: return corrupt(ctx, "the file has no BODY chunk (the pixel data)");
    case WalkFault::bmhd_short:
        return corrupt(ctx, "the BMHD chunk holds " + std::to_string(f.have) + " bytes, " +
                                std::to_string(BMHD_SIZE) + " are needed");
    }
    return corrupt(ctx, "the chunks cannot be read");
}

// Picks the body's kind from the form type, the plane count and the display
// mode, refusing what is not read right.
int choose_kind(bool chunky, const Bmhd& b, Context& ctx, Layout& lay) {
    const unsigned n = b.planes;
    if (b.compression != COMPRESS_NONE && b.compression != COMPRESS_BYTERUN1)
        return unsupported(ctx, (b.compression == 2 ? std::string("compression 2 (vertical RLE)")
                                                    : "compression method " + std::to_string(b.compression)) +
                                    " is not supported; only none and ByteRun1 are");
    if (b.masking > MASK_LASSO)
        return unsupported(ctx, "masking method " + std::to_string(b.masking) + " is unknown");
    if (n == 0) return unsupported(ctx, "a picture without bit planes (a colour map alone) has no pixels");
    BodyLayout& body = lay.body;
    body.packed = b.compression == COMPRESS_BYTERUN1;
    body.width = b.w;
    body.height = b.h;
    if (chunky) {
        if (n > 8)
            return unsupported(ctx, "PBM pictures of " + std::to_string(n) + " bits per pixel are not supported");
        if (b.masking == MASK_PLANE)
            return unsupported(ctx, "a mask plane in a PBM picture is not supported");
        lay.kind = Kind::chunky;
        body.chunky = true;
        body.stored = 1;
        body.row = size_t(b.w) + (b.w & 1);
        return VOLA_STATUS_OK;
    }
    if (n == 24 || n == 32) {
        // ILBM defines the transparent colour by index: a deep picture has
        // none to compare, and its pixels are shown as they are.
        if (b.masking == MASK_COLOUR) lay.deep_key_ignored = true;
        if (n == 32 && b.masking == MASK_PLANE)
            return unsupported(ctx, "a mask plane in a 32-bit picture is not supported");
        lay.kind = Kind::deep;
    } else if (n > 8) {
        return unsupported(ctx, std::to_string(n) +
                                    "-plane pictures are not supported (1 to 8, 24 and 32 planes are)");
    } else if (lay.camg & CAMG_HAM) {
        if (n != 6 && n != 8)
            return unsupported(ctx, "HAM with " + std::to_string(n) +
                                        " planes is not supported (HAM6 and HAM8 are)");
        lay.kind = Kind::ham;
    } else if (lay.camg & CAMG_EHB) {
        if (n != 6)
            return unsupported(ctx, "extra half-brite with " + std::to_string(n) +
                                        " planes is not supported (6 are needed)");
        lay.kind = Kind::ehb;
    } else {
        lay.kind = Kind::indexed;
    }
    body.stored = n + (b.masking == MASK_PLANE ? 1 : 0);
    body.row = plane_row_bytes(b.w);
    return VOLA_STATUS_OK;
}

// Colours 32 to 63 of an EHB picture are colours 0 to 31 at half
// brightness, whatever the table holds there: the display computes them.
void halve_ehb(Layout& lay) {
    for (size_t i = 0; i < 32; ++i) {
        for (int k = 0; k < 3; ++k) lay.lut[32 + i][k] = uint8_t(lay.lut[i][k] >> 1);
        lay.lut[32 + i][3] = 255;
        lay.known[32 + i] = lay.known[i];
    }
}

// Counts the colours known from 0 up, for colour_row's check of a row.
void count_known(Layout& lay) {
    size_t n = 0;
    while (n < 256 && lay.known[n]) ++n;
    lay.known_below = n;
}

// Fills the colour table from the CMAP chunk (or grey levels when there is
// none). A table whose values all have a zero low nibble (and are not all
// zero) was written from 4-bit colour registers and is widened by copying the
// high nibble down, v | v >> 4, unless the BMHD flags say the table holds
// full 8-bit values. That is ilbmtoppm's rule with -adjustcolors (without it,
// ilbmtoppm only warns); tables of values 0 to 15 it also scales are left
// alone here, since dark 8-bit tables look the same.
void read_colours(const Chunks& c, const Bmhd& b, Layout& lay) {
    if (lay.kind == Kind::deep) return;
    const unsigned index_bits = lay.kind == Kind::ham ? b.planes - 2 : lay.kind == Kind::ehb ? 5 : b.planes;
    if (!c.cmap.found || c.cmap.n < 3) {
        // Without a colour table the indices are grey levels (as ilbmtoppm reads them).
        lay.grey = true;
        const unsigned count = 1u << index_bits, top = count - 1;
        for (unsigned i = 0; i < count; ++i) {
            const uint8_t v = uint8_t(top ? i * 255 / top : 0);
            lay.lut[i][0] = lay.lut[i][1] = lay.lut[i][2] = v;
            lay.lut[i][3] = 255;
            lay.known[i] = true;
        }
        lay.entries = count;
    } else {
        const size_t all = c.cmap.n / 3;
        const size_t kept = std::min<size_t>(all, 256);
        bool any = false, low = false;
        for (size_t i = 0; i < all * 3; ++i) {
            any |= c.cmap.p[i] != 0;
            low |= (c.cmap.p[i] & 0x0F) != 0;
        }
        lay.nibbles = any && !low && !(b.flags & BMHD_CMAP_OK);
        for (size_t i = 0; i < kept; ++i) {
            for (int k = 0; k < 3; ++k) {
                const uint8_t v = c.cmap.p[3 * i + k];
                lay.lut[i][k] = lay.nibbles ? uint8_t(v | v >> 4) : v;
            }
            lay.lut[i][3] = 255;
            lay.known[i] = true;
        }
        lay.entries = kept;
    }
    // ppmtoilbm gives transparent pixels an index past the colour table: the
    // table grows to reach it, black and transparent there.
    const bool indexed = lay.kind == Kind::indexed || lay.kind == Kind::ehb || lay.kind == Kind::chunky;
    if (indexed && b.masking == MASK_COLOUR && b.transparent < 256 && !lay.known[b.transparent]) {
        lay.known[b.transparent] = true;
        lay.entries = std::max<size_t>(lay.entries, b.transparent + 1);
    }
    if (lay.kind == Kind::ehb) {
        halve_ehb(lay);
        lay.entries = 64;
    }
}

// A 4-bit colour register value at 8 bits.
constexpr uint8_t widen4(unsigned v) { return uint8_t((v & 15) * 17); }

// ---- Line palettes ----

// One colour register change of a line palette.
struct Change {
    uint16_t reg;
    uint8_t rgb[3];
};

// SHAM and PCHG chunks change colour registers line by line, so each
// picture row has a palette of its own and the picture is direct colour.
// The changes of each row are gathered first, with their bounds checked;
// apply() then updates the colour table before its row is coloured.
class LinePalettes {
public:
    enum class From { none, sham, pchg };

    // Reads the SHAM or PCHG chunk (PCHG when both are there); fails with
    // a message for a chunk it cannot apply right.
    int read(const Chunks& c, const Bmhd& b, const Layout& lay, Context& ctx) {
        if (c.pchg.found) return read_pchg(c.pchg, b, ctx);
        if (c.sham.found) return read_sham(c.sham, b, lay, ctx);
        return VOLA_STATUS_OK;
    }

    From from() const { return from_; }

    // Changes the colour table for row y (and, for row 0, first for the lines
    // above the picture).
    void apply(size_t y, Layout& lay) const {
        if (from_ == From::none) return;
        if (from_ == From::sham) {
            const uint8_t* words = sham_ + 2 + 32 * (y / sham_step_);
            for (unsigned i = 0; i < 16; ++i) set(lay, i, widen4(words[2 * i]), widen4(words[2 * i + 1] >> 4),
                                                  widen4(words[2 * i + 1]));
        } else {
            for (uint32_t k = first_[y]; k < first_[y + 1]; ++k)
                set(lay, changes_[k].reg, changes_[k].rgb[0], changes_[k].rgb[1], changes_[k].rgb[2]);
        }
        if (lay.kind == Kind::ehb) halve_ehb(lay);
        count_known(lay);
    }

private:
    static void set(Layout& lay, unsigned reg, uint8_t r, uint8_t g, uint8_t b) {
        if (reg >= 256) return;  // no pixel names a register past the eighth plane
        lay.lut[reg][0] = r;
        lay.lut[reg][1] = g;
        lay.lut[reg][2] = b;
        lay.lut[reg][3] = 255;
        lay.known[reg] = true;
    }

    // SHAM: a version word 0, then sixteen 12-bit colour words for each line
    // (of each pair of lines in an interlaced picture that stores half as many).
    int read_sham(const Span& s, const Bmhd& b, const Layout& lay, Context& ctx) {
        if (s.n < 2) return corrupt(ctx, "the SHAM chunk holds no version word");
        const unsigned version = load_u16be(s.p);
        if (version != 0) return unsupported(ctx, "SHAM version " + std::to_string(version) + " is not supported");
        const size_t lines = (s.n - 2) / 32;
        if (lines >= b.h) {
            sham_step_ = 1;
        } else if ((lay.camg & CAMG_LACE) && 2 * lines >= b.h) {
            sham_step_ = 2;
        } else {
            return corrupt(ctx, "the SHAM chunk holds " + std::to_string(lines) + " line palettes for " +
                                    std::to_string(b.h) + " rows");
        }
        sham_ = s.p;
        from_ = From::sham;
        return VOLA_STATUS_OK;
    }

    // PCHG: a 20-byte header, a mask of the lines that change, then the
    // changes of each such line: 12-bit words for registers 0 to 31 (the
    // small form) or a register word and four bytes, alpha, red, blue,
    // green (the big form).
    int read_pchg(const Span& s, const Bmhd& b, Context& ctx) {
        constexpr unsigned HEADER = 20, SMALL = 1, BIG = 2, ALPHA = 4;
        if (s.n < HEADER)
            return corrupt(ctx, "the PCHG chunk holds " + std::to_string(s.n) + " bytes, its header needs 20");
        const unsigned compression = load_u16be(s.p), flags = load_u16be(s.p + 2);
        const int start = int16_t(load_u16be(s.p + 4));
        const size_t count = load_u16be(s.p + 6);
        if (compression == 1) return unsupported(ctx, "a Huffman-compressed PCHG chunk is not supported");
        if (compression != 0)
            return unsupported(ctx, "PCHG compression " + std::to_string(compression) + " is unknown");
        if (flags & ALPHA) return unsupported(ctx, "PCHG alpha changes are not supported");
        const bool small = (flags & SMALL) != 0, big = (flags & BIG) != 0;
        if (small == big)
            return unsupported(ctx, "PCHG flags " + std::to_string(flags) +
                                        " name no one colour form (12-bit or 32-bit changes)");
        const size_t mask_bytes = 4 * ((count + 31) / 32);
        const std::string short_text = "the PCHG chunk is cut short";
        if (s.n - HEADER < mask_bytes) return corrupt(ctx, short_text + " in its line mask");
        const uint8_t* mask = s.p + HEADER;
        size_t at = HEADER + mask_bytes;
        const size_t h = b.h;
        // Changes of line -1 and above are gathered in front, for row 0.
        std::vector<uint32_t> per_row(h + 1, 0);
        changes_.clear();
        std::vector<size_t> line_of;  // row of each change, in file order
        for (size_t i = 0; i < count; ++i) {
            if (!(mask[i / 8] & (0x80u >> (i % 8)))) continue;
            const long line = long(start) + long(i);
            const size_t row = line < 0 ? 0 : size_t(line);
            auto take = [&](const uint16_t reg, uint8_t r, uint8_t g, uint8_t bl) {
                if (row >= h) return;
                changes_.push_back({reg, {r, g, bl}});
                line_of.push_back(row);
            };
            if (small) {
                if (s.n - at < 2) return corrupt(ctx, short_text + " (line " + std::to_string(line) + ")");
                const size_t c16 = s.p[at], c32 = s.p[at + 1];
                at += 2;
                if ((s.n - at) / 2 < c16 + c32) return corrupt(ctx, short_text + " (line " + std::to_string(line) + ")");
                for (size_t k = 0; k < c16 + c32; ++k, at += 2) {
                    const unsigned w = load_u16be(s.p + at);
                    take(uint16_t((w >> 12) + (k < c16 ? 0 : 16)), widen4(w >> 8), widen4(w >> 4), widen4(w));
                }
            } else {
                if (s.n - at < 2) return corrupt(ctx, short_text + " (line " + std::to_string(line) + ")");
                const size_t n = load_u16be(s.p + at);
                at += 2;
                if ((s.n - at) / 6 < n) return corrupt(ctx, short_text + " (line " + std::to_string(line) + ")");
                for (size_t k = 0; k < n; ++k, at += 6) {
                    const uint8_t* e = s.p + at;
                    take(load_u16be(e), e[3], e[5], e[4]);
                }
            }
        }
        // Lines come in ascending order, so the changes are already grouped by row.
        for (size_t row : line_of) ++per_row[row + 1];
        for (size_t y = 0; y < h; ++y) per_row[y + 1] += per_row[y];
        first_ = std::move(per_row);
        from_ = From::pchg;
        return VOLA_STATUS_OK;
    }

    From from_ = From::none;
    const uint8_t* sham_ = nullptr;
    size_t sham_step_ = 1;
    std::vector<Change> changes_;
    std::vector<uint32_t> first_;  // changes of row y: first_[y] to first_[y + 1]
};

// ---- Colouring rows ----

// The fewest body bytes that can hold the picture: every stored row takes at
// least one two-byte packet per 128 bytes when packed. Checked before the
// picture is allocated, so a tiny file cannot ask for a huge one.
uint64_t least_body_bytes(const BodyLayout& body) {
    const uint64_t rows = uint64_t(body.height) * body.stored;
    if (!body.packed) return rows * body.row;
    return rows * 2 * ((body.row + 127) / 128);
}

// Writes the width pixels of a row from index bytes through the colour table;
// false (and a message) when a pixel names a colour the table lacks. A row
// whose largest index lies below the first colour unknown needs no check of
// each pixel; the largest of a row of bytes is a loop compilers vectorise.
bool colour_row(const uint8_t* idx, size_t width, const Layout& lay, uint8_t* rgba, size_t y, Context& ctx) {
    uint8_t top = 0;
    for (size_t x = 0; x < width; ++x) top = std::max(top, idx[x]);
    if (top >= lay.known_below) {
        for (size_t x = 0; x < width; ++x) {
            const uint8_t v = idx[x];
            if (!lay.known[v]) {
                corrupt(ctx, "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") uses colour " +
                                 std::to_string(v) + ", beyond the " + std::to_string(lay.entries) +
                                 " colours of the CMAP");
                return false;
            }
        }
    }
    for (size_t x = 0; x < width; ++x) std::memcpy(rgba + 4 * x, lay.lut[idx[x]], 4);
    return true;
}

// Hold-and-modify: the top two bits of a code keep the colour of the pixel to
// the left and replace its blue, red or green by the low bits, or (00) take
// a base colour. A modified gun takes the new value whole, widened to 8 bits
// as the display shows it (HAM6: 4 bits, v * 17; HAM8: 6 bits, v << 2 | v >> 4).
// Each row starts from colour 0, the background the display shows at the
// left edge.
bool ham_row(const uint8_t* codes, size_t width, unsigned planes, const Layout& lay, uint8_t* rgba, size_t y,
             Context& ctx) {
    const unsigned bits = planes - 2;
    const unsigned value_mask = (1u << bits) - 1;
    uint8_t widened[64];
    for (unsigned v = 0; v <= value_mask; ++v) widened[v] = uint8_t(v << (8 - bits) | v >> (2 * bits - 8));
    unsigned c[3] = {lay.lut[0][0], lay.lut[0][1], lay.lut[0][2]};
    for (size_t x = 0; x < width; ++x) {
        const unsigned v = codes[x] & value_mask;
        switch (codes[x] >> bits) {
        case 0:
            if (!lay.known[v]) {
                corrupt(ctx, "pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                 ") takes base colour " +
                                 std::to_string(v) + ", beyond the " + std::to_string(lay.entries) +
                                 " colours of the CMAP");
                return false;
            }
            c[0] = lay.lut[v][0];
            c[1] = lay.lut[v][1];
            c[2] = lay.lut[v][2];
            break;
        case 1: c[2] = widened[v]; break;
        case 2: c[0] = widened[v]; break;
        default: c[1] = widened[v]; break;
        }
        uint8_t* px = rgba + 4 * x;
        px[0] = uint8_t(c[0]);
        px[1] = uint8_t(c[1]);
        px[2] = uint8_t(c[2]);
        px[3] = 255;
    }
    return true;
}

// Short text of the variant for pic.detail.
std::string describe(const Bmhd& b, const Layout& lay, const LinePalettes& lines) {
    std::string s;
    switch (lay.kind) {
    case Kind::chunky: s = (b.w & 1) && lay.body.row == b.w ? "PBM, rows unpadded" : "PBM"; break;
    case Kind::ham: s = "HAM" + std::to_string(b.planes); break;
    case Kind::ehb: s = "EHB"; break;
    case Kind::deep: s = std::to_string(b.planes) + "-bit"; break;
    case Kind::indexed: s = std::to_string(b.planes) + (b.planes == 1 ? " plane" : " planes"); break;
    }
    if (b.compression == COMPRESS_BYTERUN1) s += ", ByteRun1";
    if (b.masking == MASK_PLANE) s += ", mask plane";
    if (b.masking == MASK_COLOUR)
        s += ", transparent colour " + std::to_string(b.transparent) + (lay.deep_key_ignored ? " (ignored)" : "");
    if (b.masking == MASK_LASSO) s += ", lasso (ignored)";
    if (lay.nibbles) s += ", 4-bit CMAP widened";
    if (lay.grey) s += ", no CMAP: grey levels";
    if (lines.from() == LinePalettes::From::sham) s += ", SHAM line palettes";
    if (lines.from() == LinePalettes::From::pchg) s += ", PCHG line palettes";
    return s;
}

// The layer's message for a fault of a packed body.
int body_fault(Context& ctx, const BodyFault& f, size_t y) {
    if (f.kind == BodyFault::past_row)
        return corrupt(ctx, "a ByteRun1 run passes the end of a row (picture row " + std::to_string(y) + ")");
    return corrupt(ctx, "the pixel data is cut short (in picture row " + std::to_string(y) + ")");
}

// Decodes the body into out's buffers, row by row, refusing a packed row
// that is cut short or whose run passes its end. With line palettes the
// colour table changes from row to row, so indices go to a scratch row.
int decode_body(const Chunks& c, const Bmhd& b, Layout& lay, const LinePalettes& lines, Context& ctx,
                OwnedPicture& out) {
    const size_t w = b.w, h = b.h;
    const BodyLayout& shape = lay.body;
    const BodyCursor body{c.body.p, c.body.n};
    const bool own_indices = lines.from() == LinePalettes::From::none;
    std::vector<uint8_t> scratch(own_indices && lay.kind != Kind::ham && lay.kind != Kind::deep ? 0 : 4 * w);
    auto index_row = [&](size_t y) { return scratch.empty() ? out.indices.data() + w * y : scratch.data(); };
    // A transparent colour: alpha 0 for its pixels.
    auto key_out = [&](const uint8_t* idx, uint8_t* rgba) {
        if (b.masking != MASK_COLOUR || lay.kind == Kind::deep) return;
        for (size_t x = 0; x < w; ++x)
            if (idx[x] == b.transparent) rgba[4 * x + 3] = 0;
    };

    if (lay.kind == Kind::chunky) {
        // Runs may cross row ends in the chunky decoder: the rows are checked whole first.
        if (shape.packed) {
            const BodyFault f = vola::ilbm::check_packed_rows(body, h, shape.row);
            if (f.kind != BodyFault::none) return body_fault(ctx, f, f.row);
        }
        uint8_t* idx = own_indices ? out.indices.data() : nullptr;
        std::vector<uint8_t> all;
        if (!idx) {
            // The indices of a picture of line palettes are not handed out,
            // but they count against the limits all the same.
            const int st = ctx.reserve(NAME, uint64_t(w) * h);
            if (st != VOLA_STATUS_OK) return st;
            all.resize(w * h);
            idx = all.data();
        }
        vola::ilbm::decode_chunky(body, shape, idx, w * h);
        for (size_t y = 0; y < h; ++y) {
            lines.apply(y, lay);
            uint8_t* rgba = out.rgba.data() + 4 * w * y;
            if (!colour_row(idx + w * y, w, lay, rgba, y, ctx)) return VOLA_STATUS_CORRUPT;
            key_out(idx + w * y, rgba);
        }
        return VOLA_STATUS_OK;
    }

    const size_t image_planes = b.planes;
    std::vector<uint8_t> mask(b.masking == MASK_PLANE ? w : 0);
    bool failed = false;
    BodyFault fault;
    vola::ilbm::decode_planar(body, shape, [&](size_t y, const uint8_t* const* plane) {
        if (failed) return;
        const uint8_t* zero = plane[vola::ilbm::MAX_STORED_ROWS];
        uint8_t* rgba = out.rgba.data() + 4 * w * y;
        if (lay.kind == Kind::deep) {
            // Eight planes per channel, red first, the least significant bit first.
            const size_t channels = image_planes / 8;
            uint8_t* codes = scratch.data();
            for (size_t ch = 0; ch < channels; ++ch) vola::ilbm::merge_planes(plane + 8 * ch, w, codes + ch * w);
            for (size_t x = 0; x < w; ++x) {
                rgba[4 * x] = codes[x];
                rgba[4 * x + 1] = codes[w + x];
                rgba[4 * x + 2] = codes[2 * w + x];
                rgba[4 * x + 3] = channels == 4 ? codes[3 * w + x] : 255;
            }
        } else {
            // Planes from the plane count on read as zero.
            const uint8_t* index_planes[8];
            for (size_t p = 0; p < 8; ++p) index_planes[p] = p < image_planes ? plane[p] : zero;
            uint8_t* idx = index_row(y);
            vola::ilbm::merge_planes(index_planes, w, idx);
            lines.apply(y, lay);
            const bool ok = lay.kind == Kind::ham ? ham_row(idx, w, b.planes, lay, rgba, y, ctx)
                                                  : colour_row(idx, w, lay, rgba, y, ctx);
            if (!ok) {
                failed = true;
                return;
            }
            key_out(idx, rgba);
        }
        if (b.masking == MASK_PLANE) {
            // A set mask bit is an opaque pixel.
            const uint8_t* mask_planes[8] = {plane[image_planes], zero, zero, zero, zero, zero, zero, zero};
            vola::ilbm::merge_planes(mask_planes, w, mask.data());
            for (size_t x = 0; x < w; ++x)
                if (!mask[x]) rgba[4 * x + 3] = 0;
        }
    }, &fault);
    if (fault.kind != BodyFault::none) return body_fault(ctx, fault, fault.row);
    return failed ? VOLA_STATUS_CORRUPT : VOLA_STATUS_OK;
}

}  // namespace

int load_ilbm(Bytes in, Context& ctx, OwnedPicture& out) {
    Chunks c;
    int st = walk(in, ctx, c);
    if (st != VOLA_STATUS_OK) return st;
    const vola::ilbm::Bmhd& head = c.head.bmhd;
    const Bmhd b{head.w, head.h, head.nPlanes, head.masking, head.compression, head.pad1, head.transparentColor};
    Layout lay;
    if (c.camg.found && c.camg.n >= 4) lay.camg = load_u32be(c.camg.p);
    st = choose_kind(vola::ilbm::same_id(c.head.formType, "PBM "), b, ctx, lay);
    if (st != VOLA_STATUS_OK) return st;
    st = ctx.check_dimensions(NAME, b.w, b.h);
    if (st != VOLA_STATUS_OK) return st;
    read_colours(c, b, lay);
    count_known(lay);
    LinePalettes lines;
    if (lay.kind != Kind::deep) {
        st = lines.read(c, b, lay, ctx);
        if (st != VOLA_STATUS_OK) return st;
    }
    if (lay.kind == Kind::chunky)
        lay.body.row = vola::ilbm::chunky_row_bytes(b.w, b.h, lay.body.packed, {c.body.p, c.body.n});
    const uint64_t least = least_body_bytes(lay.body);
    if (c.body.n < least)
        return corrupt(ctx, "the pixel data is cut short: the BODY chunk holds " + std::to_string(c.body.n) +
                                " bytes, the picture needs " + (b.compression ? "at least " : "") +
                                std::to_string(least));

    vola_picture& pub = out.pub;
    pub.width = int32_t(b.w);
    pub.height = int32_t(b.h);
    const bool deep = lay.kind == Kind::deep;
    pub.bits_per_pixel = lay.kind == Kind::chunky ? 8 : int32_t(b.planes);
    pub.bits_per_sample = lay.nibbles ? 4 : 8;
    pub.has_alpha = b.masking == MASK_PLANE || (b.masking == MASK_COLOUR && !deep) || (deep && b.planes == 32);
    pub.channels = pub.has_alpha ? 4 : 3;
    pub.ilbm_planes = int32_t(b.planes);
    pub.ilbm_masking = int32_t(b.masking);
    pub.ilbm_transparent = int32_t(b.transparent);
    pub.ilbm_compression = int32_t(b.compression);
    pub.ilbm_camg = lay.camg;
    const std::string detail = describe(b, lay, lines);
    std::snprintf(pub.detail, sizeof pub.detail, "%s", detail.c_str());
    // Line palettes make a picture of direct colour: no one palette fits it.
    const bool indexed = (lay.kind == Kind::indexed || lay.kind == Kind::ehb || lay.kind == Kind::chunky) &&
                         lines.from() == LinePalettes::From::none;
    if (ctx.header_only()) {
        if (indexed) out.pub.palette_size = int32_t(lay.entries);
        return VOLA_STATUS_OK;
    }

    st = out.allocate(ctx, NAME, false, indexed);
    if (st != VOLA_STATUS_OK) return st;
    if (indexed) {
        st = out.allocate_palette(ctx, NAME, lay.entries);
        if (st != VOLA_STATUS_OK) return st;
        for (size_t i = 0; i < lay.entries; ++i) std::memcpy(&out.palette[4 * i], lay.lut[i], 4);
        // The transparent colour's entry is transparent too, so that indices
        // and palette tell what rgba tells.
        if (b.masking == MASK_COLOUR && b.transparent < lay.entries) out.palette[4 * b.transparent + 3] = 0;
    }
    st = decode_body(c, b, lay, lines, ctx, out);
    if (st == VOLA_STATUS_OK && lay.deep_key_ignored)
        ctx.note("ILBM: the transparent colour " + std::to_string(b.transparent) + " of a " +
                 std::to_string(b.planes) + "-bit picture is ignored: ILBM defines it for colour indices");
    return st;
}

int save_ilbm(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    if (opt.bits_per_pixel < 0 || opt.bits_per_pixel > 8)
        return ctx.fail(VOLA_STATUS_ARGUMENT, "ILBM: " + std::to_string(opt.bits_per_pixel) +
                                                  " planes asked for; vola writes 1 to 8 (0 chooses)");
    if (pic.width > 0xFFFF || pic.height > 0xFFFF)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, "ILBM: " + std::to_string(pic.width) + " x " +
                                                     std::to_string(pic.height) +
                                                     " pixels do not fit the 16-bit sizes of the BMHD");
    Indexed ix;
    int st = make_indexed(pic, opt.bits_per_pixel ? 1 << opt.bits_per_pixel : 256, 8, opt.dither, ctx, ix);
    if (st != VOLA_STATUS_OK) return st;
    const size_t entries = ix.entries();
    unsigned planes = unsigned(opt.bits_per_pixel);
    if (planes == 0)
        for (planes = 1; planes < 8 && (size_t(1) << planes) < entries;) ++planes;
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    for (size_t i = 0; i < w * h; ++i)
        if (ix.indices[i] >= entries)
            return ctx.fail(VOLA_STATUS_ARGUMENT, "ILBM: index " + std::to_string(ix.indices[i]) +
                                                      " is beyond the palette of " + std::to_string(entries) +
                                                      " entries");

    // Alpha, taken from rgba (a picture's palette may not carry it): the
    // pixels of one colour wholly transparent and all others opaque are
    // stored as that transparent colour; any other alpha as a mask plane.
    const uint8_t* alpha = pic.rgba + 3;
    bool opaque = true, one_colour = true, partial = false;
    size_t clear_index = SIZE_MAX;
    for (size_t i = 0; i < w * h; ++i) {
        const uint8_t a = alpha[4 * i];
        if (a == 255) continue;
        opaque = false;
        if (a != 0) partial = true;
        if (clear_index == SIZE_MAX) clear_index = ix.indices[i];
        if (a != 0 || ix.indices[i] != clear_index) one_colour = false;
    }
    if (!opaque && one_colour)
        for (size_t i = 0; i < w * h && one_colour; ++i)
            if (ix.indices[i] == clear_index && alpha[4 * i] != 0) one_colour = false;
    unsigned masking = MASK_NONE, transparent = 0;
    if (!opaque && one_colour) {
        masking = MASK_COLOUR;
        transparent = unsigned(clear_index);
    } else if (!opaque) {
        masking = MASK_PLANE;
        if (partial) ctx.note("ILBM: alpha reduced to a mask plane (alpha of 128 or more is opaque)");
    }

    // BODY: per row the plane rows, plane 0 first, then the mask plane, each
    // ByteRun1-packed by itself unless the caller asks for them as they stand.
    const bool packed = (opt.flags & VOLA_SAVE_UNCOMPRESSED) == 0;
    const size_t r = plane_row_bytes(w);
    const size_t stored = planes + (masking == MASK_PLANE ? 1 : 0);
    std::vector<uint8_t> rows(r * stored, 0), mask(masking == MASK_PLANE ? w : 0);
    std::vector<uint8_t> body;
    body.reserve(std::min<size_t>(size_t(1) << 24, r * stored * h + h));
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* idx = ix.indices.data() + w * y;
        if (masking == MASK_PLANE)
            for (size_t x = 0; x < w; ++x) mask[x] = alpha[4 * (w * y + x)] >= 128 ? 1 : 0;
        vola::ilbm::encode_picture_row(idx, masking == MASK_PLANE ? mask.data() : nullptr, w, planes, r,
                                       rows.data());
        if (packed)
            for (size_t p = 0; p < stored; ++p) vola::ilbm::pack_byterun1(rows.data() + p * r, r, body);
        else
            body.insert(body.end(), rows.begin(), rows.end());
    }

    const size_t cmap = 3 * entries;
    const uint64_t form = 4 + (8 + BMHD_SIZE) + (8 + cmap + (cmap & 1)) +
                          (8 + uint64_t(body.size()) + (body.size() & 1));
    if (form > 0xFFFFFFFFu)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                        "ILBM: the file would pass the 4 GiB that IFF lengths allow");
    uint8_t* q = out.allocate_zeroed(size_t(form) + 8);
    // A table whose values all end in a zero nibble reads as 4-bit colour
    // registers unless the flags say it holds full 8-bit values.
    bool any = false, low = false;
    for (size_t i = 0; i < entries; ++i)
        for (int k = 0; k < 3; ++k) {
            any |= ix.palette[4 * i + size_t(k)] != 0;
            low |= (ix.palette[4 * i + size_t(k)] & 0x0F) != 0;
        }
    vola::ilbm::FileHead head;
    std::memcpy(head.id, "FORM", 4);
    head.formLength = uint32_t(form);
    std::memcpy(head.formType, "ILBM", 4);
    std::memcpy(head.bmhdId, "BMHD", 4);
    head.bmhdLength = BMHD_SIZE;
    head.bmhd.w = uint16_t(w);
    head.bmhd.h = uint16_t(h);
    head.bmhd.nPlanes = uint8_t(planes);
    head.bmhd.masking = uint8_t(masking);
    head.bmhd.compression = packed ? COMPRESS_BYTERUN1 : COMPRESS_NONE;
    head.bmhd.pad1 = any && !low ? BMHD_CMAP_OK : 0;
    head.bmhd.transparentColor = uint16_t(transparent);
    head.bmhd.xAspect = head.bmhd.yAspect = 1;  // pixel aspect 1:1
    head.bmhd.pageWidth = int16_t(uint16_t(w));
    head.bmhd.pageHeight = int16_t(uint16_t(h));
    q = vola::ilbm::put_file_head(q, head);
    q = vola::ilbm::put_id(q, "CMAP");
    q = vola::ilbm::put_long(q, uint32_t(cmap));
    for (size_t i = 0; i < entries; ++i, q += 3) std::memcpy(q, &ix.palette[4 * i], 3);
    q += cmap & 1;  // the pad byte, zero
    q = vola::ilbm::put_id(q, "BODY");
    q = vola::ilbm::put_long(q, uint32_t(body.size()));
    if (!body.empty()) std::memcpy(q, body.data(), body.size());
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
