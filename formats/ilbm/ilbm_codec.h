// The one ILBM codec under both faces: the chunk walker (the design's fixed
// FORM, BMHD, CMAP, BODY sequence, or IFF chunks in any order), the body
// decoder (ByteRun1, plane rows merged into indices, chunky rows) and the
// encoder (the FORM header with the BMHD chunk, plane rows, ByteRun1).
#ifndef VOLA_ILBM_CODEC_H
#define VOLA_ILBM_CODEC_H

#include "ilbm_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vola::ilbm {

// ---- Header chunks ----

// The 20 bytes of a BMHD chunk, by the format's own field names.
struct Bmhd {
    uint16_t w = 0, h = 0;
    int16_t x = 0, y = 0;
    uint8_t nPlanes = 0, masking = 0, compression = 0, pad1 = 0;
    uint16_t transparentColor = 0;
    uint8_t xAspect = 0, yAspect = 0;
    int16_t pageWidth = 0, pageHeight = 0;
};

// The FORM header and the BMHD chunk as they open a file: 40 bytes.
struct FileHead {
    char id[4] = {};
    uint32_t formLength = 0;
    char formType[4] = {};
    char bmhdId[4] = {};
    uint32_t bmhdLength = 0;
    Bmhd bmhd;
};

// The BMHD fields of the 20 bytes at p.
Bmhd parse_bmhd(const uint8_t* p);
// The 40 bytes of head at p; returns the byte after them.
uint8_t* put_file_head(uint8_t* p, const FileHead& head);

// True when two four-character identifiers match.
inline bool same_id(const void* a, const void* b) { return std::memcmp(a, b, 4) == 0; }

// ---- The chunk walker ----

// A part of the file in memory.
struct Span {
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool found = false;
};

// How the walker takes the chunks. fixed: the design's sequence, FORM,
// BMHD, CMAP, BODY back to back, each read as the design reads it (exactly
// 20 BMHD bytes whatever its length, whole colour entries, nothing after
// the body), a wrong identifier refused. any: IFF as other readers walk it,
// every chunk by its length inside the FORM, pad bytes skipped, the first
// chunk of each kind kept and the others passed over.
enum class Order { fixed, any };

// What the walker found wrong; the rest describes it for messages.
struct WalkFault {
    enum Kind {
        none,
        wrong_id,         // fixed: another identifier than the sequence needs
        short_read,       // the file ends inside the part being read
        form_too_short,   // any: a FORM length below 4
        form_past_end,    // any: a FORM longer than the file
        chunk_past_form,  // any: a chunk longer than what remains of the FORM
        no_bmhd,          // any: no BMHD chunk
        no_body,          // any: no BODY chunk
        bmhd_short,       // any: a BMHD chunk shorter than 20 bytes
    } kind = none;
    char id[4] = {};               // the chunk concerned
    uint64_t claim = 0, have = 0;  // the length claimed and the bytes there are
};

// A file in memory, read from the front.
struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    // Copies up to n bytes to dst; returns how many.
    size_t read(uint8_t* dst, size_t n) {
        const size_t k = std::min(n, size - pos);
        std::memcpy(dst, data + pos, k);
        pos += k;
        return k;
    }
};

// The chunks the layer uses, as the walker found them in any order.
struct Chunks {
    FileHead head;  // id, formLength and formType; bmhd from the BMHD chunk
    Span bmhd, cmap, camg, body, sham, pchg;
};

// The chunk walker, over a Source that hands out the file's bytes in order
// (a stream for the design's functions, memory for the layer). Both orders
// read the FORM header and each chunk header the same way; they differ in
// what they insist on (see Order).
template <class Source>
class Walker {
public:
    Walker(Source& src, Order order) : src_(src), order_(order) {}

    // "FORM", its length and the form type. Fixed order: a wrong identifier
    // is refused after its four bytes, nothing more read.
    WalkFault form(FileHead& out) {
        uint8_t b[8];
        if (src_.read(b, 4) != 4) return {WalkFault::short_read};
        std::memcpy(out.id, b, 4);
        if (!same_id(out.id, FORM_ID)) return {WalkFault::wrong_id};
        if (src_.read(b, 8) != 8) return {WalkFault::short_read};
        out.formLength = load_u32be(b);
        std::memcpy(out.formType, b + 4, 4);
        return {};
    }

    // The next chunk's identifier and length. Fixed order: the chunk must be
    // want; another identifier is refused after its four bytes.
    WalkFault chunk(const char* want, char* id, uint32_t& length) {
        uint8_t b[4];
        if (src_.read(b, 4) != 4) return {WalkFault::short_read};
        std::memcpy(id, b, 4);
        if (order_ == Order::fixed && want && !same_id(id, want)) return {WalkFault::wrong_id};
        if (src_.read(b, 4) != 4) return {WalkFault::short_read};
        length = load_u32be(b);
        return {};
    }

    // Fixed order: the FORM header, the BMHD chunk header and exactly the 20
    // BMHD bytes, whatever its length says.
    WalkFault head(FileHead& out) {
        WalkFault f = form(out);
        if (f.kind == WalkFault::none) f = chunk(BMHD_ID, out.bmhdId, out.bmhdLength);
        if (f.kind != WalkFault::none) return f;
        uint8_t b[BMHD_BYTES];
        if (src_.read(b, sizeof b) != sizeof b) return {WalkFault::short_read};
        out.bmhd = parse_bmhd(b);
        return {};
    }

    // Any order, over a whole file in memory: every chunk must lie inside
    // the FORM and the FORM inside the file; a chunk of odd length is
    // followed by a pad byte (which the last chunk of the FORM may lack).
    // The first chunk of each kind used is kept; any other is skipped.
    WalkFault walk(Chunks& c) {
        static_assert(std::is_same_v<Source, MemorySource>, "walking in any order needs the whole file");
        if (src_.size < 12) return {WalkFault::short_read};
        WalkFault f = form(c.head);
        if (f.kind != WalkFault::none) return f;
        const uint64_t form = c.head.formLength;
        if (form < 4) return {WalkFault::form_too_short};
        // One byte more than the file holds is the pad byte of an odd-length
        // last chunk left out: nothing is missing, and the chunks are checked
        // against the file's end.
        if (form > src_.size - 8 + 1) {
            WalkFault w{WalkFault::form_past_end};
            w.claim = form;
            w.have = src_.size - 8;
            return w;
        }
        const size_t end = std::min(src_.size, 8 + size_t(form));
        // Each step moves on by 8 bytes at least, so the walk ends within the file.
        while (end - src_.pos >= 8) {
            char id[4];
            uint32_t length = 0;
            chunk(nullptr, id, length);
            const size_t data = src_.pos;
            if (length > end - data) {
                WalkFault w{WalkFault::chunk_past_form};
                std::memcpy(w.id, id, 4);
                w.claim = length;
                w.have = end - data;
                return w;
            }
            Span* slot = same_id(id, BODY_ID)   ? &c.body
                         : same_id(id, BMHD_ID) ? &c.bmhd
                         : same_id(id, CMAP_ID) ? &c.cmap
                         : same_id(id, "CAMG")  ? &c.camg
                         : same_id(id, "SHAM")  ? &c.sham
                         : same_id(id, "PCHG")  ? &c.pchg
                                                : nullptr;
            if (slot && !slot->found) *slot = {src_.data + data, length, true};
            src_.pos = std::min<size_t>(end, data + length + (length & 1));
        }
        if (!c.bmhd.found) return {WalkFault::no_bmhd};
        if (!c.body.found) return {WalkFault::no_body};
        if (c.bmhd.n < size_t(BMHD_BYTES)) {
            WalkFault w{WalkFault::bmhd_short};
            w.have = c.bmhd.n;
            w.claim = BMHD_BYTES;
            return w;
        }
        std::memcpy(c.head.bmhdId, BMHD_ID, 4);
        c.head.bmhdLength = uint32_t(c.bmhd.n);
        c.head.bmhd = parse_bmhd(c.bmhd.p);
        return {};
    }

    Source& source() { return src_; }

private:
    Source& src_;
    Order order_;
};

// ---- ByteRun1 and the body decoder ----

// What the header chunks say about the body.
struct BodyLayout {
    bool chunky = false;  // one byte per pixel, else plane rows
    bool packed = false;  // ByteRun1
    size_t width = 0, height = 0;
    size_t stored = 0;    // plane rows stored per picture row, a mask plane included
    size_t row = 0;       // bytes of one stored row: a plane row, or a chunky row
};

// Plane rows stored per picture row that the decoder takes at most: 32
// planes of a deep picture and a mask plane.
constexpr size_t MAX_STORED_ROWS = 33;

// Bytes of a stored chunky row of odd width: padded to an even count as the
// format says, or the width alone, as some writers store them. The body
// tells which: its length when uncompressed, where the packets end when
// packed (padded rows tried first). Even widths are padded either way.
size_t chunky_row_bytes(size_t width, size_t height, bool packed, BodyCursor body);

// The first fault of a packed body of rows stored rows of row bytes each,
// every row's packets ending at its end: a packet header or data the body
// lacks (cut_short), or a run passing the row end (past_row); row is then
// the stored row it is in.
struct BodyFault {
    enum Kind { none, cut_short, past_row } kind = none;
    size_t row = 0;
};
BodyFault check_packed_rows(BodyCursor body, size_t rows, size_t row);

// Decodes a chunky body into the count bytes at pixels, rows of lay.width
// stored in lay.row bytes; runs may cross row ends and a pad byte is dropped
// wherever it falls. Returns how many bytes from the start it wrote, beyond
// which the caller must zero them; the body ending early is no fault.
size_t decode_chunky(BodyCursor body, const BodyLayout& lay, uint8_t* pixels, size_t count);

// Decodes a planar body row by row: for each picture row y, sink(y, planes)
// gets the lay.stored plane rows of lay.row bytes (plane 0 first, then the
// mask plane), and planes from lay.stored to MAX_STORED_ROWS point at a row
// of zeros. A run passing a plane row's end is consumed whole; a body that
// ends early gives zeros for what it lacks, and the row it ends in is the
// last one delivered. With fault given, each plane row is checked first
// instead (a packed one by check_packed_rows, while its bytes are at hand),
// and the first fault stops the decoding before its picture row, which
// fault->row then names. Returns the rows delivered.
template <class Sink>
size_t decode_planar(BodyCursor body, const BodyLayout& lay, Sink&& sink, BodyFault* fault = nullptr) {
    const size_t r = lay.row, n = std::min(lay.stored, MAX_STORED_ROWS);
    if (n == 0 || r == 0) return 0;
    // Scratch rows for packed plane rows and a short last row; the last row stays zero.
    std::vector<uint8_t> scratch((n + 1) * r);
    const uint8_t* const zero = scratch.data() + n * r;
    const uint8_t* planes[MAX_STORED_ROWS + 1];
    for (size_t p = n; p <= MAX_STORED_ROWS; ++p) planes[p] = zero;
    for (size_t y = 0; y < lay.height; ++y) {
        if (body.left == 0 && !fault) return y;
        bool more = true;
        for (size_t p = 0; p < n; ++p) {
            uint8_t* slot = scratch.data() + p * r;
            if (!more) {
                planes[p] = zero;
            } else if (lay.packed) {
                if (fault) {
                    const BodyFault f = check_packed_rows(body, 1, r);
                    if (f.kind != BodyFault::none) {
                        *fault = {f.kind, y};
                        return y;
                    }
                }
                more = unpack_row(slot, r, body);
                planes[p] = slot;
            } else if (fault && body.left < r) {
                *fault = {BodyFault::cut_short, y};
                return y;
            } else if (body.left >= r) {
                // Whole rows are taken where they stand.
                planes[p] = body.p;
                body.p += r;
                body.left -= r;
            } else {
                std::memcpy(slot, body.p, body.left);
                std::memset(slot + body.left, 0, r - body.left);
                body.p += body.left;
                body.left = 0;
                planes[p] = slot;
            }
        }
        sink(y, static_cast<const uint8_t* const*>(planes));
        if (!more) return y + 1;
    }
    return lay.height;
}

// ---- The encoder ----

// Appends n bytes as ByteRun1 packets: repeats for runs of three or more
// equal bytes, literals for the rest, 128 bytes a packet at most.
void pack_byterun1(const uint8_t* p, size_t n, std::vector<uint8_t>& out);

// The stored plane rows of one picture row: the index planes of width index
// bytes at indices (plane p at out + p * stride), then, when mask is given
// (width bytes, nonzero for an opaque pixel), the mask plane after them.
// Bits past the width and the pad bytes are zero.
void encode_picture_row(const uint8_t* indices, const uint8_t* mask, size_t width, size_t planes,
                        size_t stride, uint8_t* out);

}  // namespace vola::ilbm

#endif
