// Palette expansion through a table of ready-made pixels, so the per-pixel
// work is one lookup and one store.
#include "palette.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola {

// Any bytes_per_sample other than 2 takes the 8-bit path. Both tables hold 256 entries, so no
// index byte can fall outside them.
void expand_indices(const uint8_t* indices, size_t index_stride, size_t width, size_t height,
                    const uint8_t* palette256, void* pixels, int bytes_per_sample) {
    if (bytes_per_sample == 2) {
        uint64_t table[256];
        for (int i = 0; i < 256; ++i) {
            const uint8_t* e = palette256 + 4 * i;
            // Each sample is a zero low byte followed by the palette byte, which is little-endian
            // times 256: 0x12 is stored as 00 12 and reads as 0x1200. Palette order is kept.
            uint8_t px[8] = {0, e[0], 0, e[1], 0, e[2], 0, e[3]};
            std::memcpy(&table[i], px, 8);
        }
        auto* out = static_cast<uint8_t*>(pixels);
        for (size_t r = 0; r < height; ++r) {
            const uint8_t* row = indices + r * index_stride;
            // Output rows are packed at width * 8 bytes, while index rows advance by index_stride,
            // which may include padding.
            uint8_t* o = out + r * width * 8;
            size_t x = 0;
#if defined(__SSE2__)
            // The bound keeps each 16-byte store inside the row. With width 5, this loop writes
            // pixels 0 to 3 and the loop below writes pixel 4.
            for (; x + 2 <= width; x += 2) {
                const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&table[row[x]]));
                const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&table[row[x + 1]]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x * 8), _mm_unpacklo_epi64(a, b));
            }
#endif
            for (; x < width; ++x) std::memcpy(o + x * 8, &table[row[x]], 8);
        }
    } else {
        uint32_t table[256];
        for (int i = 0; i < 256; ++i) {
            const uint8_t* e = palette256 + 4 * i;
            // Swaps the first and third bytes, unlike the 16-bit table: entry 10 20 30 00 becomes
            // 30 20 10 00.
            uint8_t px[4] = {e[2], e[1], e[0], e[3]};
            std::memcpy(&table[i], px, 4);
        }
        auto* out = static_cast<uint8_t*>(pixels);
        for (size_t r = 0; r < height; ++r) {
            const uint8_t* row = indices + r * index_stride;
            uint8_t* o = out + r * width * 4;
            size_t x = 0;
#if defined(__SSE2__)
            // Four pixels per 16-byte store: the stores, not the lookups,
            // bound a loop that writes one word per pixel.
            for (; x + 4 <= width; x += 4) {
                const __m128i a = _mm_cvtsi32_si128(int(table[row[x]]));
                const __m128i b = _mm_cvtsi32_si128(int(table[row[x + 1]]));
                const __m128i c = _mm_cvtsi32_si128(int(table[row[x + 2]]));
                const __m128i d = _mm_cvtsi32_si128(int(table[row[x + 3]]));
                // The inner unpacks pair a with b and c with d, and the outer one joins the pairs,
                // so pixels land in memory as a, b, c, d.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x * 4),
                                 _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d)));
            }
#endif
            // Finishes the last width % 4 pixels, or the whole row where SSE2 is not compiled in.
            for (; x < width; ++x) std::memcpy(o + x * 4, &table[row[x]], 4);
        }
    }
}

}  // namespace vola
