// Sample-layout converters: the exported duplicate and lut functions and the
// internal cvt family that the TIFF and TPX code selects by function pointer.
#include "convert.h"

#include "common.h"
#include "convert_simd.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vola {

namespace {

// The rounding table, entry v = round(v / 257): v / 257 is never a half, so
// adding 128 before the division rounds it. These are exactly the entries of
// trunc(v x s + 0.5) for s the float 0x3B7F00FF (16711935 / 2^32) in
// extended precision; the tests check every one of them.
constexpr std::array<unsigned char, 65536> make_lut16to8() {
    std::array<unsigned char, 65536> t{};
    for (unsigned v = 0; v < 65536; ++v) t[v] = static_cast<unsigned char>((v + 128) / 257);
    return t;
}

}  // namespace

// Built by the compiler, so calls from any number of threads only ever read it.
constinit const std::array<unsigned char, 65536> lut16to8 = make_lut16to8();

namespace {

// Converts `pixels` pixels of K::SRC source bytes into K::DST destination
// bytes each, K::GROUP pixels per step of K::group and the rest one at a time
// with K::pixel; the buffers must not overlap. The fixed-size inner block lets
// the vectoriser replace whole iterations even under the cheap cost model of
// -O2, and keeping the function out of line keeps the restrict promise, which
// GCC drops when it inlines.
template <class K>
[[gnu::noinline]] void run_pixels(const uint8_t* __restrict s, uint8_t* __restrict d, size_t pixels) {
    constexpr size_t BLOCK = 32 / K::GROUP;
    constexpr size_t SRC_STEP = K::GROUP * K::SRC, DST_STEP = K::GROUP * K::DST;
    const size_t steps = pixels / K::GROUP;
    size_t i = 0;
    for (; i + BLOCK <= steps; i += BLOCK)
        for (size_t k = 0; k < BLOCK; ++k) K::group(s + (i + k) * SRC_STEP, d + (i + k) * DST_STEP);
    for (; i < steps; ++i) K::group(s + i * SRC_STEP, d + i * DST_STEP);
    for (size_t p = steps * K::GROUP; p < pixels; ++p) K::pixel(s + p * K::SRC, d + p * K::DST);
}

// Converts `pixels` whole pixels, the first of them through the vector
// kernel `fast` where there is one; a count of zero or less converts none.
template <class K>
inline void convert_pixels(const void* src, void* dst, int pixels, simd::Kernel fast = nullptr) {
    if (pixels <= 0) return;
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    const size_t done = fast ? fast(s, d, size_t(pixels)) : 0;
    if (done < size_t(pixels)) run_pixels<K>(s + done * K::SRC, d + done * K::DST, size_t(pixels) - done);
}

// Gives a one-pixel kernel the group interface of run_pixels.
template <class P>
struct OnePixel : P {
    static constexpr size_t GROUP = 1;
    static void group(const uint8_t* s, uint8_t* d) { P::pixel(s, d); }
};

// One pixel of the cvt family: SN source samples of SB bytes become
// sizeof...(ORDER) destination samples of DB bytes; destination sample k takes
// source sample ORDER[k], or 0 where ORDER[k] is -1. Widening multiplies by
// 256, narrowing keeps the high byte.
template <int SB, int SN, int DB, int... ORDER>
struct CvtPixel {
    using SrcSample = std::conditional_t<SB == 1, uint8_t, uint16_t>;
    using DstSample = std::conditional_t<DB == 1, uint8_t, uint16_t>;
    static constexpr int SAMPLES = int(sizeof...(ORDER));
    static constexpr size_t SRC = size_t(SB) * SN;
    static constexpr size_t DST = size_t(DB) * SAMPLES;

    // The destination value of source sample O (0 for O = -1).
    template <int O>
    static uint32_t value(uint32_t v) {
        if constexpr (O < 0) return 0;
        else if constexpr (SB == DB) return v;
        else if constexpr (SB == 1) return v << 8;
        else return v >> 8;
    }
    template <int O>
    static DstSample sample(const uint8_t* s) {
        if constexpr (O < 0) return 0;
        else return DstSample(value<O>(load_word<SrcSample>(s + O * SB)));
    }
    template <size_t... K>
    static void pixel(const uint8_t* s, uint8_t* d, std::index_sequence<K...>) {
        (store_word<DstSample>(d + K * DB, sample<ORDER>(s)), ...);
    }
    static void pixel(const uint8_t* s, uint8_t* d) {
        pixel(s, d, std::make_index_sequence<SAMPLES>{});
    }
};

// Four pixels of CvtPixel at a time on whole words. A word holds four samples
// (a uint32_t of bytes, a uint64_t of 16-bit samples), so four pixels are SN
// source words and as many destination words as samples per pixel. Baseline
// x86-64 has no byte shuffle to vectorise three-sample layouts, and for most of
// them these word operations beat the byte-by-byte loop two to three times;
// they serve where the vector kernels of convert_simd.h do not run.
template <int SB, int SN, int DB, int... ORDER>
struct CvtQuad : CvtPixel<SB, SN, DB, ORDER...> {
    using Base = CvtPixel<SB, SN, DB, ORDER...>;
    using SrcWord = std::conditional_t<SB == 1, uint32_t, uint64_t>;
    using DstWord = std::conditional_t<DB == 1, uint32_t, uint64_t>;
    static constexpr int DN = Base::SAMPLES;
    static constexpr size_t GROUP = 4;
    static constexpr int ORDERS[DN] = {ORDER...};
    static constexpr unsigned SRC_BITS = 8 * SB, DST_BITS = 8 * DB;

    // Destination sample M of the four pixels, placed in its lane of word M / 4.
    template <int M>
    static DstWord part(const SrcWord* w) {
        constexpr int O = ORDERS[M % DN];
        if constexpr (O < 0) {
            return 0;
        } else {
            constexpr int J = (M / DN) * SN + O;  // source sample within the four pixels
            const auto v = uint32_t((w[J / 4] >> (SRC_BITS * (J % 4))) & ((SrcWord(1) << SRC_BITS) - 1));
            return DstWord(Base::template value<O>(v)) << (DST_BITS * (M % 4));
        }
    }
    template <size_t W, size_t... M>
    static DstWord word(const SrcWord* w, std::index_sequence<M...>) {
        return (part<int(4 * W + M)>(w) | ...);
    }
    template <size_t... Q, size_t... W>
    static void group(const uint8_t* s, uint8_t* d, std::index_sequence<Q...>, std::index_sequence<W...>) {
        const SrcWord w[SN] = {load_word<SrcWord>(s + Q * sizeof(SrcWord))...};
        (store_word<DstWord>(d + W * sizeof(DstWord), word<W>(w, std::make_index_sequence<4>{})), ...);
    }
    static void group(const uint8_t* s, uint8_t* d) {
        group(s, d, std::make_index_sequence<SN>{}, std::make_index_sequence<DN>{});
    }
};

// Runs a cvt kernel over the whole pixels within count destination samples.
template <class K>
inline void cvt(const void* src, void* dst, int count, simd::Kernel fast = nullptr) {
    convert_pixels<K>(src, dst, count > 0 ? count / K::SAMPLES : 0, fast);
}

// The cvt family by pixel or by four pixels, whichever runs faster.
template <int SB, int SN, int DB, int... ORDER>
using ByPixel = OnePixel<CvtPixel<SB, SN, DB, ORDER...>>;
template <int SB, int SN, int DB, int... ORDER>
using ByQuad = CvtQuad<SB, SN, DB, ORDER...>;

// A byte repeated into both halves of a 16-bit sample: b x 257.
inline uint16_t repeat_byte(uint8_t b) { return uint16_t(b * 257u); }

// duplicate_8_16_1: one byte to one sample, b x 257.
struct Dup8To16x1 {
    static constexpr size_t SRC = 1, DST = 2;
    static void pixel(const uint8_t* s, uint8_t* d) { store_word<uint16_t>(d, repeat_byte(s[0])); }
};

// duplicate_16_16: a sample widened by 256 becomes one widened by 257.
struct Dup16To16 {
    static constexpr size_t SRC = 2, DST = 2;
    static void pixel(const uint8_t* s, uint8_t* d) {
        const uint16_t v = load_word<uint16_t>(s);
        store_word<uint16_t>(d, uint16_t(v | (v >> 8)));
    }
};

// duplicate_8_16_4: Rgbx32 p0 p1 p2 p3 to Rxbg64 p0 p3 p2 p1, each x 257.
struct Dup8To16x4 {
    static constexpr size_t SRC = 4, DST = 8;
    static void pixel(const uint8_t* s, uint8_t* d) {
        store_word<uint16_t>(d, repeat_byte(s[0]));
        store_word<uint16_t>(d + 2, repeat_byte(s[3]));
        store_word<uint16_t>(d + 4, repeat_byte(s[2]));
        store_word<uint16_t>(d + 6, repeat_byte(s[1]));
    }
};

// lut_16_8_1: one sample to one byte, rounded through lut16to8. The vector
// kernels compute the same rounding, which the tests check for every value.
struct Lut16To8x1 {
    static constexpr size_t SRC = 2, DST = 1;
    static void pixel(const uint8_t* s, uint8_t* d) { d[0] = lut16to8[load_word<uint16_t>(s)]; }
};

// lut_16_8_4: Rxbg64 s0 s1 s2 s3 to Rgbx32 s0 s3 s2 s1, rounded; undoes Dup8To16x4.
struct Lut16To8x4 {
    static constexpr size_t SRC = 8, DST = 4;
    static void pixel(const uint8_t* s, uint8_t* d) {
        d[0] = lut16to8[load_word<uint16_t>(s)];
        d[1] = lut16to8[load_word<uint16_t>(s + 6)];
        d[2] = lut16to8[load_word<uint16_t>(s + 4)];
        d[3] = lut16to8[load_word<uint16_t>(s + 2)];
    }
};

// A cvt converter: kernel K, the vector kernel FAST first where there is one.
template <class K, simd::Kernel FAST = nullptr>
void cvt_by(const void* s, void* d, int n) {
    cvt<K>(s, d, n, FAST);
}

// An exported converter: kernel K on whole pixels, FAST first.
template <class K, simd::Kernel FAST = nullptr>
void convert_by(const void* s, void* d, int n) {
    convert_pixels<K>(s, d, n, FAST);
}

using K_8x1_16x1 = ByPixel<1, 1, 2, 0>;
using K_16x1_8x1 = ByPixel<2, 1, 1, 0>;
using K_8x3_8x4 = ByQuad<1, 3, 1, 0, 1, 2, -1>;
using K_8x3_16x4_rev = ByPixel<1, 3, 2, 2, 1, 0, -1>;
using K_8x4_8x3 = ByQuad<1, 4, 1, 0, 1, 2>;
using K_8x4_16x4_rev = ByPixel<1, 4, 2, 2, 1, 0, 3>;
using K_16x4_8x3_rev = ByQuad<2, 4, 1, 2, 1, 0>;
using K_16x4_8x4_rev = ByPixel<2, 4, 1, 2, 1, 0, 3>;
using K_16x3_8x4 = ByQuad<2, 3, 1, 0, 1, 2, -1>;
using K_16x3_16x4_rev = ByPixel<2, 3, 2, 2, 1, 0, -1>;
using K_16x4_16x4_rev = ByPixel<2, 4, 2, 2, 1, 0, 3>;
using K_16x4_16x3_rev = ByQuad<2, 4, 2, 2, 1, 0>;
using K_16x4_8x4 = ByPixel<2, 4, 1, 0, 1, 2, 3>;
using K_lut_16_8_1 = OnePixel<Lut16To8x1>;
using K_lut_16_8_4 = OnePixel<Lut16To8x4>;

}  // namespace

void cvt_8x1_16x1(const void* s, void* d, int n) { cvt_by<K_8x1_16x1>(s, d, n); }
void cvt_16x1_8x1(const void* s, void* d, int n) { cvt_by<K_16x1_8x1>(s, d, n); }
void cvt_8x3_8x4(const void* s, void* d, int n) { cvt_by<K_8x3_8x4, simd::cvt_8x3_8x4>(s, d, n); }
void cvt_8x3_16x4_rev(const void* s, void* d, int n) { cvt_by<K_8x3_16x4_rev, simd::cvt_8x3_16x4_rev>(s, d, n); }
void cvt_8x4_8x3(const void* s, void* d, int n) { cvt_by<K_8x4_8x3, simd::cvt_8x4_8x3>(s, d, n); }
void cvt_8x4_8x4(const void* s, void* d, int n) {
    if (n >= 4) std::memcpy(d, s, size_t(n / 4) * 4);
}
void cvt_8x4_16x4_rev(const void* s, void* d, int n) { cvt_by<K_8x4_16x4_rev>(s, d, n); }
void cvt_16x4_8x3_rev(const void* s, void* d, int n) { cvt_by<K_16x4_8x3_rev, simd::cvt_16x4_8x3_rev>(s, d, n); }
void cvt_16x4_8x4_rev(const void* s, void* d, int n) { cvt_by<K_16x4_8x4_rev, simd::cvt_16x4_8x4_rev>(s, d, n); }
void cvt_16x3_8x4(const void* s, void* d, int n) { cvt_by<K_16x3_8x4, simd::cvt_16x3_8x4>(s, d, n); }
void cvt_16x3_16x4_rev(const void* s, void* d, int n) { cvt_by<K_16x3_16x4_rev, simd::cvt_16x3_16x4_rev>(s, d, n); }
void cvt_16x4_16x4_rev(const void* s, void* d, int n) { cvt_by<K_16x4_16x4_rev>(s, d, n); }
void cvt_16x4_16x3_rev(const void* s, void* d, int n) { cvt_by<K_16x4_16x3_rev, simd::cvt_16x4_16x3_rev>(s, d, n); }
void cvt_16x4_8x4(const void* s, void* d, int n) { cvt_by<K_16x4_8x4>(s, d, n); }

RowConverter with_kernels(RowConverter c, Kernels kernels) {
    if (kernels == Kernels::best) return c;
    // The converters with a vector kernel, each beside its portable form.
    struct Pair { RowConverter best, portable; };
    static constexpr Pair PAIRS[] = {
        {cvt_8x3_8x4, cvt_by<K_8x3_8x4>},
        {cvt_8x3_16x4_rev, cvt_by<K_8x3_16x4_rev>},
        {cvt_8x4_8x3, cvt_by<K_8x4_8x3>},
        {cvt_16x4_8x3_rev, cvt_by<K_16x4_8x3_rev>},
        {cvt_16x4_8x4_rev, cvt_by<K_16x4_8x4_rev>},
        {cvt_16x3_8x4, cvt_by<K_16x3_8x4>},
        {cvt_16x3_16x4_rev, cvt_by<K_16x3_16x4_rev>},
        {cvt_16x4_16x3_rev, cvt_by<K_16x4_16x3_rev>},
        {lut_16_8_1, convert_by<K_lut_16_8_1>},
        {lut_16_8_4, convert_by<K_lut_16_8_4>},
    };
    for (const Pair& p : PAIRS)
        if (p.best == c) return p.portable;
    return c;  // no vector kernel: the converter is portable already
}

}  // namespace vola

extern "C" {

VOLA_API void duplicate_8_16_1(const void* src, void* dst, int count) {
    vola::convert_pixels<vola::OnePixel<vola::Dup8To16x1>>(src, dst, count);
}

VOLA_API void duplicate_16_16(const void* src, void* dst, int count) {
    vola::convert_pixels<vola::OnePixel<vola::Dup16To16>>(src, dst, count);
}

VOLA_API void duplicate_8_16_4(const void* src, void* dst, int count) {
    vola::convert_pixels<vola::OnePixel<vola::Dup8To16x4>>(src, dst, count);
}

VOLA_API void lut_16_8_1(const void* src, void* dst, int count) {
    vola::convert_by<vola::K_lut_16_8_1, vola::simd::lut_16_8_1>(src, dst, count);
}

VOLA_API void lut_16_8_4(const void* src, void* dst, int count) {
    vola::convert_by<vola::K_lut_16_8_4, vola::simd::lut_16_8_4>(src, dst, count);
}

}  // extern "C"
