// Vector kernels for the converters: byte shuffles (SSSE3, chosen at run
// time, since baseline x86-64 has none) for the three-sample and reordering
// layouts, and SSE2 arithmetic for the rounding narrowing.
#include "convert_simd.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define VOLA_X86_KERNELS 1
#include <cpuid.h>
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace vola::simd {

#if VOLA_X86_KERNELS

namespace {

// True when the processor has SSSE3 (CPUID leaf 1, ECX bit 9).
bool detect_ssse3() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
}

// Set while the library loads, before any call can read it; constant after.
const bool HAVE_SSSE3 = detect_ssse3();

#define VOLA_SSSE3 __attribute__((target("ssse3")))

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Joins four vectors whose low 12 bytes hold the result into 48 bytes at d.
VOLA_SSSE3 inline void store_4x12(uint8_t* d, __m128i a, __m128i b, __m128i c, __m128i e) {
    store(d, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store(d + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store(d + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
}

VOLA_SSSE3 size_t k_8x3_8x4(const uint8_t* s, uint8_t* d, size_t pixels) {
    const __m128i m = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    size_t i = 0;
    // A load takes 16 bytes for the 12 of four pixels.
    for (; 3 * i + 16 <= 3 * pixels; i += 4) store(d + 4 * i, _mm_shuffle_epi8(load(s + 3 * i), m));
    return i;
}

VOLA_SSSE3 size_t k_8x3_16x4_rev(const uint8_t* s, uint8_t* d, size_t pixels) {
    const __m128i lo = _mm_setr_epi8(-1, 2, -1, 1, -1, 0, -1, -1, -1, 5, -1, 4, -1, 3, -1, -1);
    const __m128i hi = _mm_setr_epi8(-1, 8, -1, 7, -1, 6, -1, -1, -1, 11, -1, 10, -1, 9, -1, -1);
    size_t i = 0;
    for (; 3 * i + 16 <= 3 * pixels; i += 4) {
        const __m128i v = load(s + 3 * i);
        store(d + 8 * i, _mm_shuffle_epi8(v, lo));
        store(d + 8 * i + 16, _mm_shuffle_epi8(v, hi));
    }
    return i;
}

// Drops a quarter of the bytes: each of `steps` steps shuffles four 16-byte
// source blocks by m into 12 bytes each, 48 output bytes.
VOLA_SSSE3 inline void shuffle_64_to_48(const uint8_t* s, uint8_t* d, size_t steps, __m128i m) {
    for (size_t k = 0; k < steps; ++k, s += 64, d += 48)
        store_4x12(d, _mm_shuffle_epi8(load(s), m), _mm_shuffle_epi8(load(s + 16), m),
                   _mm_shuffle_epi8(load(s + 32), m), _mm_shuffle_epi8(load(s + 48), m));
}

VOLA_SSSE3 size_t k_8x4_8x3(const uint8_t* s, uint8_t* d, size_t pixels) {
    const __m128i m = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    shuffle_64_to_48(s, d, pixels / 16, m);
    return pixels / 16 * 16;
}

// Sixteen bytes picked from two 16-byte blocks at a and b: those that mask
// ma takes from a and those that mb takes from b (each mask leaves the
// other's bytes zero).
VOLA_SSSE3 inline __m128i pick2(const uint8_t* a, __m128i ma, const uint8_t* b, __m128i mb) {
    return _mm_or_si128(_mm_shuffle_epi8(load(a), ma), _mm_shuffle_epi8(load(b), mb));
}

// The high bytes of samples 2, 1, 0 of four 16-bit four-sample pixels at p,
// in the low 12 bytes.
VOLA_SSSE3 inline __m128i high_rqp(const uint8_t* p) {
    const __m128i first = _mm_setr_epi8(5, 3, 1, 13, 11, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 5, 3, 1, 13, 11, 9, -1, -1, -1, -1);
    return pick2(p, first, p + 16, second);
}

VOLA_SSSE3 size_t k_16x4_8x3_rev(const uint8_t* s, uint8_t* d, size_t pixels) {
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const uint8_t* p = s + 8 * i;
        store_4x12(d + 3 * i, high_rqp(p), high_rqp(p + 32), high_rqp(p + 64), high_rqp(p + 96));
    }
    return i;
}

VOLA_SSSE3 size_t k_16x4_8x4_rev(const uint8_t* s, uint8_t* d, size_t pixels) {
    const __m128i first = _mm_setr_epi8(5, 3, 1, 7, 13, 11, 9, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 5, 3, 1, 7, 13, 11, 9, 15);
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const uint8_t* p = s + 8 * i;
        store(d + 4 * i, pick2(p, first, p + 16, second));
    }
    return i;
}

VOLA_SSSE3 size_t k_16x3_8x4(const uint8_t* s, uint8_t* d, size_t pixels) {
    // Bytes 0-15 and 8-23 of four pixels: the high bytes are the odd ones.
    const __m128i first = _mm_setr_epi8(1, 3, 5, -1, 7, 9, 11, -1, 13, 15, -1, -1, -1, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 11, 13, 15, -1);
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const uint8_t* p = s + 6 * i;
        store(d + 4 * i, pick2(p, first, p + 8, second));
    }
    return i;
}

VOLA_SSSE3 size_t k_16x3_16x4_rev(const uint8_t* s, uint8_t* d, size_t pixels) {
    const __m128i first = _mm_setr_epi8(4, 5, 2, 3, 0, 1, -1, -1, 10, 11, 8, 9, 6, 7, -1, -1);
    const __m128i second = _mm_setr_epi8(8, 9, 6, 7, 4, 5, -1, -1, 14, 15, 12, 13, 10, 11, -1, -1);
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const uint8_t* p = s + 6 * i;
        store(d + 8 * i, _mm_shuffle_epi8(load(p), first));
        store(d + 8 * i + 16, _mm_shuffle_epi8(load(p + 8), second));
    }
    return i;
}

VOLA_SSSE3 size_t k_16x4_16x3_rev(const uint8_t* s, uint8_t* d, size_t pixels) {
    const __m128i m = _mm_setr_epi8(4, 5, 2, 3, 0, 1, 12, 13, 10, 11, 8, 9, -1, -1, -1, -1);
    shuffle_64_to_48(s, d, pixels / 8, m);
    return pixels / 8 * 8;
}

// round(v / 257) of eight 16-bit samples: floor(x / 257) for x = v + 128,
// which is (x - (x >> 8)) >> 8 over 0..65535; from v = 65407 on, where x
// passes 16 bits, the saturated 65535 gives the right 255.
inline __m128i round_div257(__m128i v) {
    const __m128i x = _mm_adds_epu16(v, _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_sub_epi16(x, _mm_srli_epi16(x, 8)), 8);
}

size_t k_lut_16_8_1(const uint8_t* s, uint8_t* d, size_t samples) {
    size_t i = 0;
    // Two stores a step keep more loads in flight.
    for (; i + 32 <= samples; i += 32) {
        const uint8_t* p = s + 2 * i;
        store(d + i, _mm_packus_epi16(round_div257(load(p)), round_div257(load(p + 16))));
        store(d + i + 16, _mm_packus_epi16(round_div257(load(p + 32)), round_div257(load(p + 48))));
    }
    return i;
}

// Samples s0 s1 s2 s3 of each pixel to s0 s3 s2 s1.
inline __m128i to_rgbx(__m128i v) {
    constexpr int ORDER = _MM_SHUFFLE(1, 2, 3, 0);
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, ORDER), ORDER);
}

size_t k_lut_16_8_4(const uint8_t* s, uint8_t* d, size_t pixels) {
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const uint8_t* p = s + 8 * i;
        store(d + 4 * i, _mm_packus_epi16(to_rgbx(round_div257(load(p))), to_rgbx(round_div257(load(p + 16)))));
        store(d + 4 * i + 16,
              _mm_packus_epi16(to_rgbx(round_div257(load(p + 32))), to_rgbx(round_div257(load(p + 48)))));
    }
    return i;
}

}  // namespace

size_t cvt_8x3_8x4(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_8x3_8x4(s, d, n) : 0; }
size_t cvt_8x3_16x4_rev(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_8x3_16x4_rev(s, d, n) : 0; }
size_t cvt_8x4_8x3(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_8x4_8x3(s, d, n) : 0; }
size_t cvt_16x4_8x3_rev(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_16x4_8x3_rev(s, d, n) : 0; }
size_t cvt_16x4_8x4_rev(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_16x4_8x4_rev(s, d, n) : 0; }
size_t cvt_16x3_8x4(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_16x3_8x4(s, d, n) : 0; }
size_t cvt_16x3_16x4_rev(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_16x3_16x4_rev(s, d, n) : 0; }
size_t cvt_16x4_16x3_rev(const uint8_t* s, uint8_t* d, size_t n) { return HAVE_SSSE3 ? k_16x4_16x3_rev(s, d, n) : 0; }
size_t lut_16_8_1(const uint8_t* s, uint8_t* d, size_t n) { return k_lut_16_8_1(s, d, n); }
size_t lut_16_8_4(const uint8_t* s, uint8_t* d, size_t n) { return k_lut_16_8_4(s, d, n); }

#else

size_t cvt_8x3_8x4(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_8x3_16x4_rev(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_8x4_8x3(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_16x4_8x3_rev(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_16x4_8x4_rev(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_16x3_8x4(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_16x3_16x4_rev(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t cvt_16x4_16x3_rev(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t lut_16_8_1(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t lut_16_8_4(const uint8_t*, uint8_t*, size_t) { return 0; }

#endif

}  // namespace vola::simd
