// Sample-layout converters: the exported duplicate and lut functions and the
// internal cvt family that the TIFF and TPX code selects by function pointer.
#include "convert.h"

#include "common.h"

#include <cstring>

namespace vola {

unsigned char lut16to8[65536];

namespace {

// Number of whole destination pixels of n samples within count samples.
inline int whole_pixels(int count, int n) { return count > 0 ? count / n : 0; }

inline uint16_t ld16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void st16(uint8_t* p, unsigned v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

// Source pixel of SN samples of SB bytes into a destination pixel of DN
// samples of DB bytes. ORDER maps destination sample i to source sample
// ORDER[i]; -1 writes 0. Widening puts the byte high, narrowing keeps the high byte.
template <int SB, int SN, int DB, int DN, int O0, int O1, int O2, int O3>
void convert_row(const void* src, void* dst, int count) {
    const int pixels = whole_pixels(count, DN);
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    constexpr int order[4] = {O0, O1, O2, O3};
    for (int i = 0; i < pixels; ++i) {
        const uint8_t* sp = s + size_t(i) * SN * SB;
        uint8_t* dp = d + size_t(i) * DN * DB;
        for (int k = 0; k < DN; ++k) {
            const int o = order[k];
            if constexpr (DB == 1) {
                dp[k] = o < 0 ? 0 : sp[o * SB + (SB - 1)];  // 8-bit or high byte
            } else {
                if (o < 0) {
                    dp[2 * k] = 0;
                    dp[2 * k + 1] = 0;
                } else if constexpr (SB == 1) {
                    dp[2 * k] = 0;
                    dp[2 * k + 1] = sp[o];
                } else {
                    dp[2 * k] = sp[2 * o];
                    dp[2 * k + 1] = sp[2 * o + 1];
                }
            }
        }
    }
}

// Fills lut16to8 with round(v / 257) as trunc(v * s + 0.5), s the float
// 0x3B7F00FF, the sum formed in extended precision.
void build_lut16to8() {
    uint32_t bits = 0x3B7F00FFu;
    float s;
    std::memcpy(&s, &bits, sizeof s);
    const long double ls = s;
    for (unsigned v = 0; v < 65536; ++v)
        lut16to8[v] = static_cast<unsigned char>(static_cast<unsigned long>(v * ls + 0.5L));
}

inline void ensure_lut() {
    if (lut16to8[65535] != 255) build_lut16to8();
}

}  // namespace

void cvt_8x1_16x1(const void* s, void* d, int n) { convert_row<1, 1, 2, 1, 0, -1, -1, -1>(s, d, n); }
void cvt_16x1_8x1(const void* s, void* d, int n) { convert_row<2, 1, 1, 1, 0, -1, -1, -1>(s, d, n); }
void cvt_8x3_8x4(const void* s, void* d, int n) { convert_row<1, 3, 1, 4, 0, 1, 2, -1>(s, d, n); }
void cvt_8x3_16x4_rev(const void* s, void* d, int n) { convert_row<1, 3, 2, 4, 2, 1, 0, -1>(s, d, n); }
void cvt_8x4_8x3(const void* s, void* d, int n) { convert_row<1, 4, 1, 3, 0, 1, 2, -1>(s, d, n); }
void cvt_8x4_8x4(const void* s, void* d, int n) {
    const int pixels = whole_pixels(n, 4);
    if (pixels > 0) std::memcpy(d, s, size_t(pixels) * 4);
}
void cvt_8x4_16x4_rev(const void* s, void* d, int n) { convert_row<1, 4, 2, 4, 2, 1, 0, 3>(s, d, n); }
void cvt_16x4_8x3_rev(const void* s, void* d, int n) { convert_row<2, 4, 1, 3, 2, 1, 0, -1>(s, d, n); }
void cvt_16x4_8x4_rev(const void* s, void* d, int n) { convert_row<2, 4, 1, 4, 2, 1, 0, 3>(s, d, n); }
void cvt_16x3_8x4(const void* s, void* d, int n) { convert_row<2, 3, 1, 4, 0, 1, 2, -1>(s, d, n); }
void cvt_16x3_16x4_rev(const void* s, void* d, int n) { convert_row<2, 3, 2, 4, 2, 1, 0, -1>(s, d, n); }
void cvt_16x4_16x4_rev(const void* s, void* d, int n) { convert_row<2, 4, 2, 4, 2, 1, 0, 3>(s, d, n); }
void cvt_16x4_16x3_rev(const void* s, void* d, int n) { convert_row<2, 4, 2, 3, 2, 1, 0, -1>(s, d, n); }
void cvt_16x4_8x4(const void* s, void* d, int n) { convert_row<2, 4, 1, 4, 0, 1, 2, 3>(s, d, n); }

}  // namespace vola

using vola::ld16;
using vola::st16;

extern "C" {

VOLA_API void duplicate_8_16_1(const void* src, void* dst, int count) {
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int i = 0; i < count; ++i) {
        d[2 * i] = s[i];
        d[2 * i + 1] = s[i];
    }
}

VOLA_API void duplicate_16_16(const void* src, void* dst, int count) {
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int i = 0; i < count; ++i) {
        const unsigned v = ld16(s + 2 * i);
        st16(d + 2 * i, v | (v >> 8));
    }
}

VOLA_API void duplicate_8_16_4(const void* src, void* dst, int count) {
    // Rgbx32 in, Rxbg64 out: p0, p3, p2, p1, each byte repeated.
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = s + size_t(i) * 4;
        uint8_t* q = d + size_t(i) * 8;
        q[0] = q[1] = p[0];
        q[2] = q[3] = p[3];
        q[4] = q[5] = p[2];
        q[6] = q[7] = p[1];
    }
}

VOLA_API void lut_16_8_1(const void* src, void* dst, int count) {
    vola::ensure_lut();
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int i = 0; i < count; ++i) d[i] = vola::lut16to8[ld16(s + 2 * i)];
}

VOLA_API void lut_16_8_4(const void* src, void* dst, int count) {
    // Rxbg64 in, Rgbx32 out: s0, s3, s2, s1.
    vola::ensure_lut();
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = s + size_t(i) * 8;
        uint8_t* q = d + size_t(i) * 4;
        q[0] = vola::lut16to8[ld16(p)];
        q[1] = vola::lut16to8[ld16(p + 6)];
        q[2] = vola::lut16to8[ld16(p + 4)];
        q[3] = vola::lut16to8[ld16(p + 2)];
    }
}

}  // extern "C"
