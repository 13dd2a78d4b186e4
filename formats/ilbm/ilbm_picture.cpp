// ILBM through the picture layer. Loading walks the IFF chunks in any order,
// skipping the ones it has no use for by their lengths, and decodes planar
// bodies of 1 to 8 planes (EHB and HAM6/HAM8 among them), 24- and 32-bit
// deep bodies and chunky PBM bodies, uncompressed or ByteRun1, with a mask
// plane or a transparent colour as alpha. Saving writes planar files,
// ByteRun1-packed unless asked otherwise.
#include "../../core/codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../core/common.h"
#include "ilbm_format.h"

namespace vola::codec {
namespace {

using vola::ilbm::BodyCursor;
using vola::ilbm::plane_row_bytes;

constexpr const char* NAME = "ILBM";

// CAMG display-mode bits.
constexpr uint32_t CAMG_HAM = 0x800;
constexpr uint32_t CAMG_EHB = 0x80;
// BMHD flags bit: the CMAP holds full 8-bit values, so it is never rescaled.
constexpr uint8_t BMHD_CMAP_OK = 0x80;
constexpr size_t BMHD_SIZE = 20;

enum Masking { MASK_NONE = 0, MASK_PLANE = 1, MASK_COLOUR = 2, MASK_LASSO = 3 };
enum Compression { COMPRESS_NONE = 0, COMPRESS_BYTERUN1 = 1 };

// How a body's pixels turn into colours.
enum class Kind { indexed, ehb, ham, deep, chunky };

// One chunk's data inside the file.
struct Span {
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool found = false;
};

struct Chunks {
    bool chunky = false;  // form type "PBM "
    Span bmhd, cmap, camg, body;
};

struct Bmhd {
    unsigned w, h, planes, masking, compression, flags, transparent;
};

// Everything the header chunks decide, before any pixel is decoded.
struct Layout {
    Kind kind = Kind::indexed;
    size_t stored = 0;   // plane rows stored per picture row, the mask plane included
    size_t row = 0;      // bytes of one stored row (a plane row, or a chunky row)
    uint32_t camg = 0;
    // Colours that indices stand for (indexed, EHB, HAM base colours, PBM).
    uint8_t lut[256][4] = {};
    bool known[256] = {};
    size_t entries = 0;  // palette entries published (indexed kinds)
    bool nibbles = false;
    bool grey = false;
};

int corrupt(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_CORRUPT, std::string(NAME) + ": " + what);
}

int unsupported(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(NAME) + ": " + what);
}

// A chunk identifier fit for a message: bytes outside printable ASCII shown as '?'.
std::string printable_id(const uint8_t* id) {
    std::string s(reinterpret_cast<const char*>(id), 4);
    for (char& c : s)
        if (c < 0x20 || c > 0x7E) c = '?';
    return s;
}

// Walks the chunks of the FORM. Every chunk must lie inside the FORM, and the
// FORM inside the file; a chunk of odd length is followed by a pad byte
// (which the last chunk of the FORM may lack). The first chunk of each kind
// used here is kept; any other chunk is skipped by its length.
int walk_chunks(Bytes in, Context& ctx, Chunks& c) {
    if (in.size < 12) return corrupt(ctx, "the file is cut short in the FORM header");
    const uint64_t form = load_u32be(in.data + 4);
    if (form < 4) return corrupt(ctx, "the FORM chunk is too short to hold its type");
    // One byte more than the file holds is the pad byte of an odd-length last
    // chunk left out: nothing is missing, and the chunks are checked against
    // the file's end.
    if (form > in.size - 8 + 1)
        return corrupt(ctx, "the FORM chunk is cut short: it claims " + std::to_string(form) +
                                 " bytes, the file holds " + std::to_string(in.size - 8));
    c.chunky = std::memcmp(in.data + 8, "PBM ", 4) == 0;
    const size_t end = std::min(in.size, 8 + size_t(form));
    size_t pos = 12;
    // Each step moves on by 8 bytes at least, so the walk ends within the file.
    while (end - pos >= 8) {
        const uint8_t* head = in.data + pos;
        const size_t length = load_u32be(head + 4);
        const size_t data = pos + 8;
        const bool body = std::memcmp(head, "BODY", 4) == 0;
        if (length > end - data) {
            const std::string claim = " claims " + std::to_string(length) + " bytes, " +
                                      std::to_string(end - data) + " remain in the FORM";
            if (body) return corrupt(ctx, "the pixel data is cut short: the BODY chunk" + claim);
            return corrupt(ctx, "the " + printable_id(head) + " chunk is cut short: it" + claim);
        }
        Span* slot = body                                   ? &c.body
                     : std::memcmp(head, "BMHD", 4) == 0 ? &c.bmhd
                     : std::memcmp(head, "CMAP", 4) == 0 ? &c.cmap
                     : std::memcmp(head, "CAMG", 4) == 0 ? &c.camg
                                                         : nullptr;
        if (slot && !slot->found) *slot = {in.data + data, length, true};
        pos = std::min(end, data + length + (length & 1));
    }
    if (!c.bmhd.found) return corrupt(ctx, "the file has no BMHD chunk (the picture header)");
    if (!c.body.found) return corrupt(ctx, "the file has no BODY chunk (the pixel data)");
    return VOLA_STATUS_OK;
}

int read_bmhd(const Span& s, Context& ctx, Bmhd& b) {
    if (s.n < BMHD_SIZE)
        return corrupt(ctx, "the BMHD chunk holds " + std::to_string(s.n) + " bytes, " +
                                std::to_string(BMHD_SIZE) + " are needed");
    b.w = load_u16be(s.p);
    b.h = load_u16be(s.p + 2);
    b.planes = s.p[8];
    b.masking = s.p[9];
    b.compression = s.p[10];
    b.flags = s.p[11];
    b.transparent = load_u16be(s.p + 12);
    return VOLA_STATUS_OK;
}

// Picks the body's kind from the form type, the plane count and the display
// mode, refusing what is not read right.
int choose_kind(const Chunks& c, const Bmhd& b, Context& ctx, Layout& lay) {
    const unsigned n = b.planes;
    if (b.compression != COMPRESS_NONE && b.compression != COMPRESS_BYTERUN1)
        return unsupported(ctx, (b.compression == 2 ? std::string("compression 2 (vertical RLE)")
                                                    : "compression method " + std::to_string(b.compression)) +
                                    " is not supported; only none and ByteRun1 are");
    if (b.masking > MASK_LASSO)
        return unsupported(ctx, "masking method " + std::to_string(b.masking) + " is unknown");
    if (n == 0) return unsupported(ctx, "a picture without bit planes (a colour map alone) has no pixels");
    if (c.chunky) {
        if (n > 8)
            return unsupported(ctx, "PBM pictures of " + std::to_string(n) + " bits per pixel are not supported");
        if (b.masking == MASK_PLANE)
            return unsupported(ctx, "a mask plane in a PBM picture is not supported");
        lay.kind = Kind::chunky;
        lay.stored = 1;
        lay.row = size_t(b.w) + (b.w & 1);
        return VOLA_STATUS_OK;
    }
    if (n == 24 || n == 32) {
        if (b.masking == MASK_COLOUR)
            return unsupported(ctx, "a transparent colour in a " + std::to_string(n) +
                                        "-bit picture is not supported");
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
    lay.stored = n + (b.masking == MASK_PLANE ? 1 : 0);
    lay.row = plane_row_bytes(b.w);
    return VOLA_STATUS_OK;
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
        // Colours 32 to 63 are colours 0 to 31 at half brightness, whatever the
        // table holds there: the display computes them.
        for (size_t i = 0; i < 32; ++i) {
            for (int k = 0; k < 3; ++k) lay.lut[32 + i][k] = uint8_t(lay.lut[i][k] >> 1);
            lay.lut[32 + i][3] = 255;
            lay.known[32 + i] = lay.known[i];
        }
        lay.entries = 64;
    }
}

// Walks the ByteRun1 packets of one row of owed bytes in the n bytes at p:
// ok when they make exactly owed bytes with all their data; used is then the
// bytes they take.
enum class Runs { ok, short_data, past_row };
Runs check_runs(const uint8_t* p, size_t n, size_t owed, size_t* used = nullptr) {
    size_t pos = 0, i = 0;
    while (pos < owed) {
        if (i >= n) return Runs::short_data;
        const int c = int8_t(p[i++]);
        if (c == -128) continue;
        if (c < 0) {
            if (i >= n) return Runs::short_data;
            ++i;
            pos += size_t(1 - c);
        } else {
            const size_t lits = size_t(c) + 1;
            if (n - i < lits) return Runs::short_data;
            i += lits;
            pos += lits;
        }
    }
    if (used) *used = i;
    return pos == owed ? Runs::ok : Runs::past_row;
}

// True when the packed body holds rows rows of owed bytes each, every row's
// packets ending at its end.
bool rows_fit(const Span& body, size_t rows, size_t owed) {
    size_t at = 0;
    for (size_t y = 0; y < rows; ++y) {
        size_t used = 0;
        if (check_runs(body.p + at, body.n - at, owed, &used) != Runs::ok) return false;
        at += used;
    }
    return true;
}

// PBM rows of odd width end in a pad byte, but some writers (and ilbmtoppm)
// store rows of the width alone. The body tells which: its length when
// uncompressed, where the packets end when packed (padded rows tried first).
void choose_chunky_row(const Chunks& c, const Bmhd& b, Layout& lay) {
    if (lay.kind != Kind::chunky || (b.w & 1) == 0) return;
    const uint64_t padded = uint64_t(b.h) * (b.w + 1), bare = uint64_t(b.h) * b.w;
    if (b.compression == COMPRESS_NONE) {
        if (c.body.n < padded && c.body.n >= bare) lay.row = b.w;
        return;
    }
    if (!rows_fit(c.body, b.h, size_t(b.w) + 1) && rows_fit(c.body, b.h, b.w)) lay.row = b.w;
}

// Hands out the stored rows of the body one after another: straight from the
// file when uncompressed, decoded into scratch rows when ByteRun1.
class RowSource {
public:
    RowSource(const Span& body, bool packed, size_t row, size_t stored, size_t width)
        : body_{body.p, body.n},
          packed_(packed),
          row_(row),
          width_(width),
          scratch_(packed ? row * stored : 0) {}

    // The next stored row, or null (and a message in ctx) when the body
    // cannot supply it. slot picks the scratch row it is decoded into.
    const uint8_t* next(size_t slot, size_t y, Context& ctx) {
        if (!packed_) {
            if (body_.left < row_) return cut_short(ctx, y);
            const uint8_t* p = body_.p;
            body_.p += row_;
            body_.left -= row_;
            return p;
        }
        uint8_t* out = scratch_.data() + slot * row_;
        if (row_ & 1) {
            // An unpadded PBM row, of odd length: its packets are checked first.
            size_t used = 0;
            switch (check_runs(body_.p, body_.left, row_, &used)) {
            case Runs::ok: break;
            case Runs::short_data: return cut_short(ctx, y);
            case Runs::past_row: return past_row(ctx, y);
            }
            BodyCursor packets{body_.p, used};
            vola::ilbm::unpack_row(out, row_, packets);
            body_.p += used;
            body_.left -= used;
            return out;
        }
        const BodyCursor before = body_;
        if (!vola::ilbm::unpack_plane_row(width_, out, body_)) return cut_short(ctx, y);
        switch (check_runs(before.p, before.left - body_.left, row_)) {
        case Runs::ok: return out;
        case Runs::short_data: return cut_short(ctx, y);
        case Runs::past_row: return past_row(ctx, y);
        }
        return nullptr;
    }

private:
    const uint8_t* past_row(Context& ctx, size_t y) {
        corrupt(ctx, "a ByteRun1 run passes the end of a row (picture row " + std::to_string(y) + ")");
        return nullptr;
    }

    const uint8_t* cut_short(Context& ctx, size_t y) {
        corrupt(ctx, "the pixel data is cut short (in picture row " + std::to_string(y) + ")");
        return nullptr;
    }

    BodyCursor body_;
    bool packed_;
    size_t row_;
    size_t width_;  // in pixels of a plane row: 8 per byte of a chunky row
    std::vector<uint8_t> scratch_;
};

// The fewest body bytes that can hold the picture: every stored row takes at
// least one two-byte packet per 128 bytes when packed. Checked before the
// picture is allocated, so a tiny file cannot ask for a huge one.
uint64_t least_body_bytes(const Bmhd& b, const Layout& lay) {
    const uint64_t rows = uint64_t(b.h) * lay.stored;
    if (b.compression == COMPRESS_NONE) return rows * lay.row;
    return rows * 2 * ((lay.row + 127) / 128);
}

// Writes the width pixels of a row from index bytes through the colour table;
// false (and a message) when a pixel names a colour the table lacks.
bool colour_row(const uint8_t* idx, size_t width, const Layout& lay, uint8_t* rgba, size_t y, Context& ctx) {
    for (size_t x = 0; x < width; ++x) {
        const uint8_t v = idx[x];
        if (!lay.known[v]) {
            corrupt(ctx, "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") uses colour " +
                             std::to_string(v) + ", beyond the " + std::to_string(lay.entries) +
                             " colours of the CMAP");
            return false;
        }
        std::memcpy(rgba + 4 * x, lay.lut[v], 4);
    }
    return true;
}

// Hold-and-modify: the top two bits of a code keep the colour of the pixel to
// the left and replace its blue, red or green top bits by the low bits, or
// (00) take a base colour. Each row starts from colour 0, the background the
// display shows at the left edge.
bool ham_row(const uint8_t* codes, size_t width, unsigned planes, const Layout& lay, uint8_t* rgba, size_t y,
             Context& ctx) {
    const unsigned bits = planes - 2, shift = 8 - bits;
    const unsigned value_mask = (1u << bits) - 1, keep = (1u << shift) - 1;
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
        case 1: c[2] = (c[2] & keep) | v << shift; break;
        case 2: c[0] = (c[0] & keep) | v << shift; break;
        default: c[1] = (c[1] & keep) | v << shift; break;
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
std::string describe(const Bmhd& b, const Layout& lay) {
    std::string s;
    switch (lay.kind) {
    case Kind::chunky: s = (b.w & 1) && lay.row == b.w ? "PBM, rows unpadded" : "PBM"; break;
    case Kind::ham: s = "HAM" + std::to_string(b.planes); break;
    case Kind::ehb: s = "EHB"; break;
    case Kind::deep: s = std::to_string(b.planes) + "-bit"; break;
    case Kind::indexed: s = std::to_string(b.planes) + (b.planes == 1 ? " plane" : " planes"); break;
    }
    if (b.compression == COMPRESS_BYTERUN1) s += ", ByteRun1";
    if (b.masking == MASK_PLANE) s += ", mask plane";
    if (b.masking == MASK_COLOUR) s += ", transparent colour " + std::to_string(b.transparent);
    if (b.masking == MASK_LASSO) s += ", lasso (ignored)";
    if (lay.nibbles) s += ", 4-bit CMAP widened";
    if (lay.grey) s += ", no CMAP: grey levels";
    return s;
}

// Decodes the body into out's buffers, row by row.
int decode_body(const Chunks& c, const Bmhd& b, const Layout& lay, Context& ctx, OwnedPicture& out) {
    const size_t w = b.w, h = b.h;
    const bool packed = b.compression == COMPRESS_BYTERUN1;
    RowSource rows(c.body, packed, lay.row, lay.stored, lay.kind == Kind::chunky ? 8 * w : w);
    const std::vector<uint8_t> zero(lay.row, 0);
    std::vector<uint8_t> codes(lay.kind == Kind::ham || lay.kind == Kind::deep ? 4 * w : 0);
    std::vector<uint8_t> mask(b.masking == MASK_PLANE ? w : 0);
    const size_t image_planes = b.planes;
    const uint8_t* plane[33];
    for (size_t y = 0; y < h; ++y) {
        uint8_t* rgba = out.rgba.data() + 4 * w * y;
        if (lay.kind == Kind::chunky) {
            const uint8_t* r = rows.next(0, y, ctx);
            if (!r) return VOLA_STATUS_CORRUPT;
            uint8_t* idx = out.indices.data() + w * y;
            std::memcpy(idx, r, w);
            if (!colour_row(idx, w, lay, rgba, y, ctx)) return VOLA_STATUS_CORRUPT;
        } else {
            for (size_t p = 0; p < lay.stored; ++p) {
                plane[p] = rows.next(p, y, ctx);
                if (!plane[p]) return VOLA_STATUS_CORRUPT;
            }
            for (size_t p = lay.stored; p < 33; ++p) plane[p] = zero.data();
            if (lay.kind == Kind::deep) {
                // Eight planes per channel, red first, the least significant bit first.
                const size_t channels = image_planes / 8;
                for (size_t ch = 0; ch < channels; ++ch)
                    vola::ilbm::merge_planes(plane + 8 * ch, w, codes.data() + ch * w);
                for (size_t x = 0; x < w; ++x) {
                    rgba[4 * x] = codes[x];
                    rgba[4 * x + 1] = codes[w + x];
                    rgba[4 * x + 2] = codes[2 * w + x];
                    rgba[4 * x + 3] = channels == 4 ? codes[3 * w + x] : 255;
                }
            } else {
                // Planes from the plane count on read as zero.
                const uint8_t* index_planes[8];
                for (size_t p = 0; p < 8; ++p) index_planes[p] = p < image_planes ? plane[p] : zero.data();
                uint8_t* idx = lay.kind == Kind::ham ? codes.data() : out.indices.data() + w * y;
                vola::ilbm::merge_planes(index_planes, w, idx);
                const bool ok = lay.kind == Kind::ham ? ham_row(idx, w, b.planes, lay, rgba, y, ctx)
                                                      : colour_row(idx, w, lay, rgba, y, ctx);
                if (!ok) return VOLA_STATUS_CORRUPT;
                if (b.masking == MASK_COLOUR)
                    for (size_t x = 0; x < w; ++x)
                        if (idx[x] == b.transparent) rgba[4 * x + 3] = 0;
            }
            if (b.masking == MASK_PLANE) {
                // A set mask bit is an opaque pixel.
                const uint8_t* mask_planes[8] = {plane[image_planes], zero.data(), zero.data(), zero.data(),
                                                 zero.data(),         zero.data(), zero.data(), zero.data()};
                vola::ilbm::merge_planes(mask_planes, w, mask.data());
                for (size_t x = 0; x < w; ++x)
                    if (!mask[x]) rgba[4 * x + 3] = 0;
            }
        }
        if (lay.kind == Kind::chunky && b.masking == MASK_COLOUR) {
            const uint8_t* idx = out.indices.data() + w * y;
            for (size_t x = 0; x < w; ++x)
                if (idx[x] == b.transparent) rgba[4 * x + 3] = 0;
        }
    }
    return VOLA_STATUS_OK;
}

// ---- Saving ----

// Appends n bytes as ByteRun1 packets: repeats for runs of three or more equal
// bytes, literals for the rest, 128 bytes a packet at most.
void pack_byterun1(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(257 - run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        const size_t start = i;
        while (i < n && i - start < 128 && !(i + 2 < n && p[i] == p[i + 1] && p[i] == p[i + 2])) ++i;
        out.push_back(uint8_t(i - start - 1));
        out.insert(out.end(), p + start, p + i);
    }
}

using ilbm::put_id;
using ilbm::put_long;
using ilbm::put_word;

}  // namespace

int load_ilbm(Bytes in, Context& ctx, OwnedPicture& out) {
    Chunks c;
    int st = walk_chunks(in, ctx, c);
    if (st != VOLA_STATUS_OK) return st;
    Bmhd b{};
    st = read_bmhd(c.bmhd, ctx, b);
    if (st != VOLA_STATUS_OK) return st;
    Layout lay;
    if (c.camg.found && c.camg.n >= 4) lay.camg = load_u32be(c.camg.p);
    st = choose_kind(c, b, ctx, lay);
    if (st != VOLA_STATUS_OK) return st;
    st = ctx.check_dimensions(NAME, b.w, b.h);
    if (st != VOLA_STATUS_OK) return st;
    read_colours(c, b, lay);
    choose_chunky_row(c, b, lay);
    const uint64_t least = least_body_bytes(b, lay);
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
    pub.has_alpha = b.masking == MASK_PLANE || b.masking == MASK_COLOUR || (deep && b.planes == 32);
    pub.channels = pub.has_alpha ? 4 : 3;
    pub.ilbm_planes = int32_t(b.planes);
    pub.ilbm_masking = int32_t(b.masking);
    pub.ilbm_transparent = int32_t(b.transparent);
    pub.ilbm_compression = int32_t(b.compression);
    pub.ilbm_camg = lay.camg;
    const std::string detail = describe(b, lay);
    std::snprintf(pub.detail, sizeof pub.detail, "%s", detail.c_str());
    const bool indexed = lay.kind == Kind::indexed || lay.kind == Kind::ehb || lay.kind == Kind::chunky;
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
    return decode_body(c, b, lay, ctx, out);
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
        vola::ilbm::encode_row(idx, w, planes, r, rows.data());
        if (masking == MASK_PLANE) {
            for (size_t x = 0; x < w; ++x) mask[x] = alpha[4 * (w * y + x)] >= 128 ? 1 : 0;
            vola::ilbm::encode_row(mask.data(), w, 1, r, rows.data() + planes * r);
        }
        if (packed)
            for (size_t p = 0; p < stored; ++p) pack_byterun1(rows.data() + p * r, r, body);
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
    q = put_id(q, "FORM");
    q = put_long(q, uint32_t(form));
    q = put_id(q, "ILBM");
    q = put_id(q, "BMHD");
    q = put_long(q, BMHD_SIZE);
    q = put_word(q, uint32_t(w));
    q = put_word(q, uint32_t(h));
    q = put_word(q, 0);
    q = put_word(q, 0);
    *q++ = uint8_t(planes);
    *q++ = uint8_t(masking);
    *q++ = packed ? COMPRESS_BYTERUN1 : COMPRESS_NONE;
    // A table whose values all end in a zero nibble reads as 4-bit colour
    // registers unless the flags say it holds full 8-bit values.
    bool any = false, low = false;
    for (size_t i = 0; i < entries; ++i)
        for (int k = 0; k < 3; ++k) {
            any |= ix.palette[4 * i + size_t(k)] != 0;
            low |= (ix.palette[4 * i + size_t(k)] & 0x0F) != 0;
        }
    *q++ = any && !low ? BMHD_CMAP_OK : 0;
    q = put_word(q, transparent);
    *q++ = 1;  // pixel aspect 1:1
    *q++ = 1;
    q = put_word(q, uint32_t(w));
    q = put_word(q, uint32_t(h));
    q = put_id(q, "CMAP");
    q = put_long(q, uint32_t(cmap));
    for (size_t i = 0; i < entries; ++i, q += 3) std::memcpy(q, &ix.palette[4 * i], 3);
    q += cmap & 1;  // the pad byte, zero
    q = put_id(q, "BODY");
    q = put_long(q, uint32_t(body.size()));
    if (!body.empty()) std::memcpy(q, body.data(), body.size());
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
