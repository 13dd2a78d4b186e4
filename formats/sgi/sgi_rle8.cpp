// The packet loop of 8-bit run-length rows: packets of up to 16 samples,
// several rows side by side, without a branch on the kind of a packet. On
// x86 a byte shuffle (SSSE3, chosen when the library loads) or a masked
// blend (SSE2) stores the 16 bytes of a literal or of a repeat alike.
#include "sgi_format.h"
#include <algorithm>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define VOLA_SGI_X86 1
#include <cpuid.h>
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace vola::sgi {
namespace {

// How one row's fast packets run: where they may read and write up to.
struct FastRow {
    const uint8_t* in;
    const uint8_t* in_end;
    uint8_t* out;
    const uint8_t* out_end;
};

// Stores 16 bytes at out: the 16 at p, or p[0] 16 times.
struct PutScalar {
    static void put(uint8_t* out, const uint8_t* p, uint32_t literal) {
        if (literal) std::memcpy(out, p, 16);
        else std::memset(out, p[0], 16);
    }
};

#if VOLA_SGI_X86
struct PutSse2 {
    static void put(uint8_t* out, const uint8_t* p, uint32_t literal) {
        const __m128i lit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i rep = _mm_set1_epi8(char(p[0]));
        const __m128i pick = _mm_set1_epi8(char(-int(literal)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_and_si128(pick, lit), _mm_andnot_si128(pick, rep)));
    }
};

// Byte shuffles: a literal keeps its bytes in place, a repeat spreads byte 0.
alignas(16) constexpr uint8_t SHUFFLES[2][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

struct PutSsse3 {
    __attribute__((target("ssse3"))) static void put(uint8_t* out, const uint8_t* p,
                                                      uint32_t literal) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(SHUFFLES[literal]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, m));
    }
};
#endif

// The bytes a packet of one or more samples takes, its control byte c
// included: c - 127 for a literal, 2 for a repeat. The next packet's address
// waits on this, so it is one conditional move; compilers make the plain
// expression a branch, which literals and repeats alternating unpredictably
// defeat, or a longer chain of operations.
inline size_t packet_take(uint32_t c) {
#if defined(__GNUC__) && defined(__x86_64__)
    size_t take = 2;
    asm("cmpl $0x80, %k1\n\tcmovae %2, %0" : "+r"(take) : "r"(c), "r"(size_t(c) - 127) : "cc");
    return take;
#else
    return c >= 0x80 ? size_t(c) - 127 : 2;
#endif
}

namespace plain {
#include "sgi_rle8_loop.inc"
}  // namespace plain

#if VOLA_SGI_X86
#pragma GCC push_options
#pragma GCC target("ssse3")
namespace shuffled {
#include "sgi_rle8_loop.inc"
}  // namespace shuffled
#pragma GCC pop_options
#endif

#if VOLA_SGI_X86
__attribute__((target("ssse3"))) void fast_ssse3(Rle8Row* rows, size_t z,
                                                 const uint8_t* readable_end) {
    shuffled::fast_any<PutSsse3>(rows, z, readable_end);
}
void fast_sse2(Rle8Row* rows, size_t z, const uint8_t* readable_end) {
    plain::fast_any<PutSse2>(rows, z, readable_end);
}

using FastRows = void (*)(Rle8Row*, size_t, const uint8_t*);
FastRows choose() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool ssse3 = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
    return ssse3 ? fast_ssse3 : fast_sse2;
}
// Set while the library loads, before any call can read it; constant after.
const FastRows FAST_ROWS = choose();
#endif

}  // namespace

void rle8_fast_rows(Rle8Row* rows, size_t z, const uint8_t* readable_end) {
#if VOLA_SGI_X86
    FAST_ROWS(rows, z, readable_end);
#else
    plain::fast_any<PutScalar>(rows, z, readable_end);
#endif
}

}  // namespace vola::sgi
