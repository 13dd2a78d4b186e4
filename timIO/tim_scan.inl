// The scanner's templates: the structural check and the candidate search.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../core/common.h"
#include "tim_format.h"

namespace vola::tim {

namespace scan_detail {

// A flags byte the scanner accepts: modes 0 to 3, the CLUT bit, nothing
// else (the 4- and 8-bit modes need the CLUT). Bit i of this mask is flags i.
constexpr uint32_t VALID_FLAGS = (1u << 2) | (1u << 3) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);

// The shared header parser's view of a candidate: read(offset, out, n) from
// the candidate's first byte, of which size bytes remain. It lives on the
// stack and reads only the few block headers the parser asks for.
template <class Read>
class ReadSource final : public Source {
public:
    ReadSource(Read& read, uint64_t size) : read_(read), size_(size) {}
    size_t read_at(uint64_t offset, void* buf, size_t n) override {
        if (offset > size_ || size_ - offset < n || !read_(offset, static_cast<uint8_t*>(buf), n)) return 0;
        return n;
    }
    uint64_t size() const override { return size_; }

private:
    Read& read_;
    uint64_t size_;
};

// A block must lie inside the frame buffer and hold at least one word.
inline bool in_frame(const BlockHeader& b) {
    return b.width >= 1 && b.height >= 1 && b.x + b.width <= unsigned(FRAME_WIDTH) &&
           b.y + b.height <= unsigned(FRAME_HEIGHT);
}

// The pixels a row of words holds in mode (0 to 3); 0 for a 24-bit row that
// is not whole pixels and the one pad byte an odd width ends on.
inline int pixel_width(int mode, unsigned words) {
    switch (mode) {
    case 0: return 4 * int(words);
    case 1: return 2 * int(words);
    case 2: return int(words);
    default: {
        const int bytes = 2 * int(words), width = bytes / 3;
        return width >= 1 && bytes == 3 * width + (width & 1) ? width : 0;
    }
    }
}

// The quirk a block's length stands for, by the parser's reading of it; false
// for a length the scanner refuses. The readers take any length (they go by
// the geometry), but in data that is not a TIM a header of a known mode inside
// the frame buffer is common enough that only the lengths real files carry
// may pass: an exact one, a pad word (QUIRK_PLUS2 given by the caller), and a
// short one in a 4- or 8-bit pixel block.
inline bool length_quirk(const BlockHeader& b, bool pixels, int mode, uint32_t plus2, uint32_t& quirk) {
    switch (length_kind(b)) {
    case LengthKind::AGREES: quirk = 0; return true;
    case LengthKind::PAD_WORD: quirk = plus2; return true;
    case LengthKind::SHORT: quirk = QUIRK_PIXEL_SHORT; return pixels && mode < 2;
    default: return false;
    }
}

// Takes the pixel block at offset at into f when it passes: inside the frame,
// its words within the data, whole pixels, and a length the scanner accepts.
inline bool take_pixel_block(Source& src, uint64_t at, int mode, Found& f) {
    BlockHeader p;
    if (!read_block_header(src, at, p) || !in_frame(p) || p.end() > src.size()) return false;
    const int width = pixel_width(mode, p.width);
    uint32_t quirk;
    if (width == 0 || !length_quirk(p, true, mode, QUIRK_PIXEL_PLUS2, quirk)) return false;
    f.quirks |= quirk;
    f.x = int(p.x);
    f.y = int(p.y);
    f.word_width = int(p.width);
    f.width = width;
    f.height = int(p.height);
    f.pixel_length = p.length;
    f.pixel_block = at;
    f.pixel_words = p.data_offset();
    // To the end the length states where the data holds it; a pad word that
    // the data ends inside is left out, so a hit is whole words.
    f.length = p.stated_end() <= src.size() ? p.stated_end() : p.end();
    return true;
}

}  // namespace scan_detail

template <class Read>
bool check_tim(Read&& read, uint64_t remaining, Found& f) {
    using namespace scan_detail;
    if (remaining < 8 + BLOCK_HEADER_BYTES) return false;
    ReadSource<Read> src(read, remaining);
    const FileHeader head = read_file_header(src);
    if (head.held < 8 || head.id != TIM_ID) return false;
    const uint32_t flags = head.flags;
    if (flags > 11 || !((VALID_FLAGS >> flags) & 1)) return false;
    const int mode = int(flags & MODE_MASK);
    f.flags = flags;
    f.bpp = mode == 0 ? 4 : mode == 1 ? 8 : mode == 2 ? 16 : 24;
    f.has_clut = (flags & FLAG_HAS_CLUT) != 0;
    f.quirks = 0;
    f.clut_x = f.clut_y = f.clut_width = f.clut_height = 0;
    f.clut_length = 0;
    f.clut_words = 0;
    if (!f.has_clut) return take_pixel_block(src, CLUT_BLOCK_OFFSET, mode, f);
    BlockHeader c;
    uint32_t quirk;
    // The CLUT's words and the pixel block's header must be in the data.
    if (!read_block_header(src, CLUT_BLOCK_OFFSET, c) || !in_frame(c) ||
        remaining - CLUT_BLOCK_OFFSET < c.natural_length() + BLOCK_HEADER_BYTES ||
        !length_quirk(c, false, mode, QUIRK_CLUT_PLUS2, quirk))
        return false;
    f.quirks = quirk;
    f.clut_x = int(c.x);
    f.clut_y = int(c.y);
    f.clut_width = int(c.width);
    f.clut_height = int(c.height);
    f.clut_length = c.length;
    f.clut_words = c.data_offset();
    // The pixel block where the readers find it; where a CLUT length has a pad
    // word the readers judge the two places by lengths and extents alone, and
    // a header read two bytes off can fit as well as the real one (a zero
    // word read as its height), so the scanner, which checks the whole
    // structure, tries the other place when the first fails.
    const uint64_t at = pixel_block_offset(src, c);
    if (take_pixel_block(src, at, mode, f)) return true;
    const uint64_t other = other_pixel_block_offset(c, at);
    return other != at && take_pixel_block(src, other, mode, f);
}

template <class F>
void each_candidate(const uint8_t* d, size_t n, F&& found) {
    if (n < 8) return;
    const size_t last = n - 8;  // the final position with 8 bytes after it
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time: the magic byte, and zero bytes at +1 to +3
    // and +5 to +7, tested with shifted loads; the flags byte is left to the
    // exact test, since a zero run this long after 0x10 is rare enough.
    const __m128i zero = _mm_setzero_si128();
    const __m128i magic = _mm_set1_epi8(0x10);
    for (; i + 16 + 7 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i z1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1)), zero);
        const __m128i z3 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 3)), zero);
        int m = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, magic), _mm_and_si128(z1, z3)));
        if (m == 0) continue;
        while (m) {
            const int k = __builtin_ctz(unsigned(m));
            m &= m - 1;
            const size_t p = i + size_t(k);
            if (p > last) break;
            const uint8_t* c = d + p;
            if (c[2] == 0 && c[5] == 0 && c[6] == 0 && c[7] == 0 && c[4] <= 11 &&
                ((scan_detail::VALID_FLAGS >> c[4]) & 1))
                found(p);
        }
    }
#endif
    for (; i <= last; ++i) {
        const uint8_t* c = d + i;
        if (c[0] != 0x10) continue;
        if (c[1] == 0 && c[2] == 0 && c[3] == 0 && c[5] == 0 && c[6] == 0 && c[7] == 0 && c[4] <= 11 &&
            ((scan_detail::VALID_FLAGS >> c[4]) & 1))
            found(i);
    }
}

}  // namespace vola::tim
