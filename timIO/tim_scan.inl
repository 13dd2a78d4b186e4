// The scanner's templates: the structural check and the candidate search.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../core/common.h"

namespace vola::tim {

namespace scan_detail {

// A flags byte the scanner accepts: modes 0 to 3, the CLUT bit, nothing
// else (the 4- and 8-bit modes need the CLUT). Bit i of this mask is flags i.
constexpr uint32_t VALID_FLAGS = (1u << 2) | (1u << 3) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);

struct BlockHeader {
    uint32_t length;
    int x, y, w, h;
};

inline BlockHeader block_header(const uint8_t* b) {
    return {load_u32le(b), load_u16le(b + 4), load_u16le(b + 6), load_u16le(b + 8), load_u16le(b + 10)};
}

// A block must lie inside the frame buffer and hold at least one word.
inline bool in_frame(const BlockHeader& b) {
    return b.w >= 1 && b.h >= 1 && b.x + b.w <= FRAME_WIDTH && b.y + b.h <= FRAME_HEIGHT;
}

}  // namespace scan_detail

template <class Read>
bool check_tim(Read&& read, uint64_t remaining, Found& f) {
    using namespace scan_detail;
    uint8_t head[12];
    if (remaining < 8 + 12 || !read(0, head, 8)) return false;
    if (load_u32le(head) != 16) return false;
    const uint32_t flags = load_u32le(head + 4);
    if (flags > 11 || !((VALID_FLAGS >> flags) & 1)) return false;
    const int mode = int(flags & 7);
    f.flags = flags;
    f.bpp = mode == 0 ? 4 : mode == 1 ? 8 : mode == 2 ? 16 : 24;
    f.has_clut = (flags & 8) != 0;
    f.quirks = 0;
    uint64_t pixel_at = 8;
    uint64_t other_at = 0;  // a second place to look for the pixel block
    if (f.has_clut) {
        if (!read(8, head, 12)) return false;
        const BlockHeader c = block_header(head);
        if (!in_frame(c)) return false;
        const uint64_t words = 12 + 2 * uint64_t(c.w) * uint64_t(c.h);
        if (remaining - 8 < words + 12) return false;
        if (c.length == words) {
            pixel_at = 8 + words;
        } else if (c.length == words + 2) {
            f.quirks |= QUIRK_CLUT_PLUS2;
            pixel_at = 8 + words + 2;
            other_at = 8 + words;
        } else {
            return false;
        }
        f.clut_x = c.x;
        f.clut_y = c.y;
        f.clut_width = c.w;
        f.clut_height = c.h;
        f.clut_length = c.length;
        f.clut_words = 8 + 12;
    } else {
        f.clut_x = f.clut_y = f.clut_width = f.clut_height = 0;
        f.clut_length = 0;
        f.clut_words = 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t at = attempt == 0 ? pixel_at : other_at;
        if (at == 0 || remaining < at + 12 || !read(at, head, 12)) return false;
        const BlockHeader p = block_header(head);
        const uint64_t words = 12 + 2 * uint64_t(p.w) * uint64_t(p.h);
        bool ok = in_frame(p) && remaining - at >= words;
        int width = 0;
        if (ok) {
            switch (mode) {
            case 0: width = 4 * p.w; break;
            case 1: width = 2 * p.w; break;
            case 2: width = p.w; break;
            default: {
                // Three bytes a pixel, a pad byte after an odd width.
                const int bytes = 2 * p.w;
                width = bytes / 3;
                ok = width >= 1 && bytes == 3 * width + (width & 1);
            }
            }
        }
        uint32_t quirk = 0;
        uint64_t length = 0;
        if (ok) {
            if (p.length == words) {
                length = at + words;
            } else if (p.length == words + 2) {
                quirk = QUIRK_PIXEL_PLUS2;
                length = remaining - at >= words + 2 ? at + words + 2 : at + words;
            } else if (mode < 2 && p.length > 12 && p.length < words && (p.length & 1) == 0) {
                quirk = QUIRK_PIXEL_SHORT;
                length = at + words;
            } else {
                ok = false;
            }
        }
        if (!ok) continue;
        f.quirks |= quirk;
        f.x = p.x;
        f.y = p.y;
        f.word_width = p.w;
        f.width = width;
        f.height = p.h;
        f.pixel_length = p.length;
        f.pixel_block = at;
        f.pixel_words = at + 12;
        f.length = length;
        return true;
    }
    return false;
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
