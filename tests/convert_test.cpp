// Sample-layout converters: the rounding table, the duplicate and lut layouts
// and their inverse pairs, and every cvt converter's layout and count rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/convert.h"
#include "vola.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Converter = void (*)(const void*, void*, int);

// Little-endian bytes of 16-bit samples.
Bytes samples16(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

uint16_t sample16(const Bytes& b, size_t index) { return uint16_t(b[2 * index] | (b[2 * index + 1] << 8)); }

constexpr uint8_t UNTOUCHED = 0xEE;

// Every converter test runs twice: with the vector kernels where the host has
// them, and with the portable loops alone.
class KernelTest : public testing::TestWithParam<vola::Kernels> {
protected:
    // f running the kernels of this pass.
    Converter use(Converter f) const { return vola::with_kernels(f, GetParam()); }
};
class Lut16To8 : public KernelTest {};
class Duplicate : public KernelTest {};
class Cvt : public KernelTest {};

TEST_P(Lut16To8, RoundsAtTheBoundaries) {
    const struct { unsigned v; unsigned expected; } cases[] = {
        {0, 0}, {128, 0}, {129, 1}, {385, 1}, {386, 2}, {257 * 100 - 129, 99}, {257 * 100 - 128, 100},
        {65406, 254}, {65407, 255}, {65535, 255},
    };
    for (const auto& c : cases) {
        const Bytes src = samples16({c.v});
        uint8_t out = UNTOUCHED;
        use(lut_16_8_1)(src.data(), &out, 1);
        EXPECT_EQ(out, c.expected) << c.v;
    }
}

// The table is complete before any conversion runs (ctest runs each test in a
// process of its own), so threads converting at once only ever read it.
TEST(Lut16To8Table, IsCompleteBeforeTheFirstConversion) {
    static_assert(std::is_const_v<std::remove_reference_t<decltype(vola::lut16to8[0])>>);
    for (unsigned v = 0; v < 65536; ++v) ASSERT_EQ(vola::lut16to8[v], (v + 128) / 257) << v;
}

TEST_P(Lut16To8, EveryValueIsRoundedDivisionBy257) {
    Bytes src(2 * 65536);
    for (unsigned v = 0; v < 65536; ++v) {
        src[2 * v] = uint8_t(v);
        src[2 * v + 1] = uint8_t(v >> 8);
    }
    Bytes out(65536 + 1, UNTOUCHED);
    use(lut_16_8_1)(src.data(), out.data(), 65536);
    for (unsigned v = 0; v < 65536; ++v) {
        const unsigned expected = (v + 128) / 257;  // v / 257 is never a half
        ASSERT_EQ(out[v], expected) << v;
        ASSERT_EQ(vola::lut16to8[v], expected) << v;
    }
    EXPECT_EQ(out[65536], UNTOUCHED);
}

TEST_P(Duplicate, WidensEveryByteBy257AndLutGivesItBack) {
    Bytes bytes(256);
    for (int b = 0; b < 256; ++b) bytes[b] = uint8_t(b);
    Bytes wide(2 * 256 + 2, UNTOUCHED);
    use(duplicate_8_16_1)(bytes.data(), wide.data(), 256);
    Bytes back(256 + 1, UNTOUCHED);
    use(lut_16_8_1)(wide.data(), back.data(), 256);
    Bytes redone(2 * 256, 0);
    Bytes by256(2 * 256);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(sample16(wide, b), b * 257) << b;
        EXPECT_EQ(back[b], b);
        by256[2 * b + 1] = uint8_t(b);
    }
    EXPECT_EQ(wide[512], UNTOUCHED);
    EXPECT_EQ(back[256], UNTOUCHED);
    // A sample widened by 256 becomes the one widened by 257.
    use(duplicate_16_16)(by256.data(), redone.data(), 256);
    EXPECT_EQ(redone, Bytes(wide.begin(), wide.begin() + 512));
}

TEST_P(Duplicate, SixteenToSixteenRepeatsTheHighByteIntoTheLow) {
    const Bytes src = samples16({0xAB00, 0x1234, 0x00FF, 0xFFFF, 0});
    Bytes out(src.size() + 2, UNTOUCHED);
    use(duplicate_16_16)(src.data(), out.data(), 5);
    const Bytes expected = samples16({0xABAB, 0x1236, 0x00FF, 0xFFFF, 0});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), expected);
    EXPECT_EQ(out[10], UNTOUCHED);
}

TEST_P(Duplicate, FourSamplesGoToRxbgAndLutFourUndoesIt) {
    const Bytes rgbx = {1, 2, 3, 4};
    Bytes wide(8, 0);
    use(duplicate_8_16_4)(rgbx.data(), wide.data(), 1);
    EXPECT_EQ(wide, (Bytes{1, 1, 4, 4, 3, 3, 2, 2}));
    Bytes back(4, 0);
    use(lut_16_8_4)(wide.data(), back.data(), 1);
    EXPECT_EQ(back, rgbx);

    // Every byte value in every position, over a row long enough for the
    // blocked loop and its tail.
    const int pixels = 256 + 37;
    Bytes row(4 * pixels);
    for (int i = 0; i < pixels; ++i) {
        row[4 * i] = uint8_t(i);
        row[4 * i + 1] = uint8_t(255 - i);
        row[4 * i + 2] = uint8_t(i * 7 + 3);
        row[4 * i + 3] = uint8_t(i ^ 0x5A);
    }
    Bytes widened(8 * pixels + 8, UNTOUCHED);
    use(duplicate_8_16_4)(row.data(), widened.data(), pixels);
    for (int i = 0; i < pixels; ++i) {
        const uint8_t* p = &row[4 * i];
        ASSERT_EQ(sample16(widened, 4 * i), p[0] * 257) << i;
        ASSERT_EQ(sample16(widened, 4 * i + 1), p[3] * 257) << i;
        ASSERT_EQ(sample16(widened, 4 * i + 2), p[2] * 257) << i;
        ASSERT_EQ(sample16(widened, 4 * i + 3), p[1] * 257) << i;
    }
    EXPECT_EQ(widened[8 * pixels], UNTOUCHED);
    Bytes narrowed(4 * pixels + 4, UNTOUCHED);
    use(lut_16_8_4)(widened.data(), narrowed.data(), pixels);
    EXPECT_EQ(Bytes(narrowed.begin(), narrowed.begin() + 4 * pixels), row);
    EXPECT_EQ(narrowed[4 * pixels], UNTOUCHED);
}

TEST_P(Lut16To8, FourSamplesRoundEachAndReorder) {
    // Rxbg64 s0..s3 to s0, s3, s2, s1, each rounded.
    const Bytes src = samples16({128, 129, 65406, 65407});
    Bytes out(4, 0);
    use(lut_16_8_4)(src.data(), out.data(), 1);
    EXPECT_EQ(out, (Bytes{0, 255, 254, 1}));
}

struct Layout {
    const char* name;
    Converter convert;
    int src_sample_bytes;
    int src_bytes;  // per pixel
    int dst_bytes;  // per pixel
    int n;          // destination samples per pixel
    Bytes expected; // of the pixel 10, 20, 30, 40 or 0x1234, 0x5678, 0x9ABC, 0xDEF0
};

const Bytes SRC8 = {10, 20, 30, 40};
const Bytes SRC16 = samples16({0x1234, 0x5678, 0x9ABC, 0xDEF0});

std::vector<Layout> layouts() {
    using namespace vola;
    return {
        {"cvt_8x1_16x1", cvt_8x1_16x1, 1, 1, 2, 1, samples16({10 * 256})},
        {"cvt_16x1_8x1", cvt_16x1_8x1, 2, 2, 1, 1, {0x12}},
        {"cvt_8x3_8x4", cvt_8x3_8x4, 1, 3, 4, 4, {10, 20, 30, 0}},
        {"cvt_8x3_16x4_rev", cvt_8x3_16x4_rev, 1, 3, 8, 4, samples16({7680, 5120, 2560, 0})},
        {"cvt_8x4_8x3", cvt_8x4_8x3, 1, 4, 3, 3, {10, 20, 30}},
        {"cvt_8x4_8x4", cvt_8x4_8x4, 1, 4, 4, 4, {10, 20, 30, 40}},
        {"cvt_8x4_16x4_rev", cvt_8x4_16x4_rev, 1, 4, 8, 4, samples16({30 * 256, 20 * 256, 10 * 256, 40 * 256})},
        {"cvt_16x4_8x3_rev", cvt_16x4_8x3_rev, 2, 8, 3, 3, {0x9A, 0x56, 0x12}},
        {"cvt_16x4_8x4_rev", cvt_16x4_8x4_rev, 2, 8, 4, 4, {0x9A, 0x56, 0x12, 0xDE}},
        {"cvt_16x3_8x4", cvt_16x3_8x4, 2, 6, 4, 4, {0x12, 0x56, 0x9A, 0}},
        {"cvt_16x3_16x4_rev", cvt_16x3_16x4_rev, 2, 6, 8, 4, samples16({0x9ABC, 0x5678, 0x1234, 0})},
        {"cvt_16x4_16x4_rev", cvt_16x4_16x4_rev, 2, 8, 8, 4, samples16({0x9ABC, 0x5678, 0x1234, 0xDEF0})},
        {"cvt_16x4_16x3_rev", cvt_16x4_16x3_rev, 2, 8, 6, 3, samples16({0x9ABC, 0x5678, 0x1234})},
        {"cvt_16x4_8x4", cvt_16x4_8x4, 2, 8, 4, 4, {0x12, 0x56, 0x9A, 0xDE}},
    };
}

TEST_P(Cvt, EachConverterWritesItsLayout) {
    for (const Layout& l : layouts()) {
        const Bytes& pixel = l.src_sample_bytes == 1 ? SRC8 : SRC16;
        const Bytes src(pixel.begin(), pixel.begin() + l.src_bytes);
        Bytes out(l.dst_bytes + 8, UNTOUCHED);
        use(l.convert)(src.data(), out.data(), l.n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + l.dst_bytes), l.expected) << l.name;
        EXPECT_EQ(out[l.dst_bytes], UNTOUCHED) << l.name;
    }
}

// A row of distinct bytes, pixels long, for a converter reading src_bytes a pixel.
Bytes varied_row(int pixels, int src_bytes) {
    Bytes row(size_t(pixels) * src_bytes);
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 131 + (i >> 8) * 17 + 5);
    return row;
}

// Row lengths short and long: every length up to a few vector blocks, where
// the vector loops stop at the end of the buffers and hand over to the pixel
// loop, and one long enough for every loop of the scalar path.
std::vector<int> row_lengths() {
    std::vector<int> lengths;
    for (int pixels = 1; pixels <= 40; ++pixels) lengths.push_back(pixels);
    lengths.push_back(4 * 32 * 2 + 7);
    return lengths;
}

TEST_P(Cvt, WholeRowsMatchPixelByPixelAndStopAtTheLastWholePixel) {
    for (const int pixels : row_lengths()) {
        for (const Layout& l : layouts()) {
            const Bytes row = varied_row(pixels, l.src_bytes);
            Bytes expected(size_t(pixels) * l.dst_bytes);
            for (int i = 0; i < pixels; ++i)
                use(l.convert)(&row[size_t(i) * l.src_bytes], &expected[size_t(i) * l.dst_bytes], l.n);

            // A count that is not a whole number of pixels converts the whole
            // pixels only and writes nothing past them.
            for (int extra = 0; extra < l.n; ++extra) {
                Bytes out(expected.size() + 16, UNTOUCHED);
                use(l.convert)(row.data(), out.data(), pixels * l.n + extra);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected)
                    << l.name << " " << pixels << " pixels +" << extra;
                EXPECT_EQ(Bytes(out.begin() + expected.size(), out.end()), Bytes(16, UNTOUCHED))
                    << l.name << " " << pixels << " pixels +" << extra;
            }
            // Two pixels for count 2n, none for counts below n.
            for (int count : {0, -1, -l.n, l.n - 1, 2 * l.n}) {
                if (count / l.n > pixels) continue;
                Bytes out(expected.size(), UNTOUCHED);
                use(l.convert)(row.data(), out.data(), count);
                const size_t written = count >= l.n ? size_t(count / l.n) * l.dst_bytes : 0;
                EXPECT_EQ(Bytes(out.begin(), out.begin() + written), Bytes(expected.begin(), expected.begin() + written))
                    << l.name << " count " << count;
                EXPECT_EQ(Bytes(out.begin() + written, out.end()), Bytes(out.size() - written, UNTOUCHED))
                    << l.name << " count " << count;
            }
        }
    }
}

TEST_P(Duplicate, CountsOfZeroOrLessWriteNothing) {
    const Bytes src(64, 0x77);
    for (Converter f : {duplicate_8_16_1, duplicate_16_16, duplicate_8_16_4, lut_16_8_1, lut_16_8_4}) {
        for (int count : {0, -1, -1000}) {
            Bytes out(64, UNTOUCHED);
            use(f)(src.data(), out.data(), count);
            EXPECT_EQ(out, Bytes(64, UNTOUCHED)) << count;
        }
    }
}

TEST_P(Duplicate, RowsMatchPixelByPixel) {
    struct Case { const char* name; Converter f; int src_bytes; int dst_bytes; };
    const Case cases[] = {
        {"duplicate_8_16_1", duplicate_8_16_1, 1, 2}, {"duplicate_16_16", duplicate_16_16, 2, 2},
        {"duplicate_8_16_4", duplicate_8_16_4, 4, 8}, {"lut_16_8_1", lut_16_8_1, 2, 1},
        {"lut_16_8_4", lut_16_8_4, 8, 4},
    };
    for (const int pixels : row_lengths()) {
        for (const Case& c : cases) {
            const Bytes row = varied_row(pixels, c.src_bytes);
            Bytes expected(size_t(pixels) * c.dst_bytes);
            for (int i = 0; i < pixels; ++i)
                use(c.f)(&row[size_t(i) * c.src_bytes], &expected[size_t(i) * c.dst_bytes], 1);
            Bytes out(expected.size() + 8, UNTOUCHED);
            use(c.f)(row.data(), out.data(), pixels);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected) << c.name << " " << pixels;
            EXPECT_EQ(Bytes(out.begin() + expected.size(), out.end()), Bytes(8, UNTOUCHED)) << c.name << " " << pixels;
        }
    }
}

// The portable loops replace the vector kernels of every converter that has one.
TEST(WithKernels, PortableReplacesExactlyTheVectorKernels) {
    using namespace vola;
    const Converter vector[] = {cvt_8x3_8x4, cvt_8x3_16x4_rev, cvt_8x4_8x3, cvt_16x4_8x3_rev,
                                cvt_16x4_8x4_rev, cvt_16x3_8x4, cvt_16x3_16x4_rev, cvt_16x4_16x3_rev,
                                lut_16_8_1, lut_16_8_4};
    for (Converter f : vector) {
        EXPECT_EQ(with_kernels(f, Kernels::best), f);
        EXPECT_NE(with_kernels(f, Kernels::portable), f);
    }
    const Converter portable[] = {cvt_8x1_16x1, cvt_16x1_8x1, cvt_8x4_8x4, cvt_8x4_16x4_rev,
                                  cvt_16x4_16x4_rev, cvt_16x4_8x4, duplicate_8_16_1,
                                  duplicate_16_16, duplicate_8_16_4};
    for (Converter f : portable) EXPECT_EQ(with_kernels(f, Kernels::portable), f);
}

std::string kernels_name(const testing::TestParamInfo<vola::Kernels>& info) {
    return info.param == vola::Kernels::best ? "Best" : "Portable";
}

const auto BOTH_KERNELS = testing::Values(vola::Kernels::best, vola::Kernels::portable);
INSTANTIATE_TEST_SUITE_P(Kernels, Lut16To8, BOTH_KERNELS, kernels_name);
INSTANTIATE_TEST_SUITE_P(Kernels, Duplicate, BOTH_KERNELS, kernels_name);
INSTANTIATE_TEST_SUITE_P(Kernels, Cvt, BOTH_KERNELS, kernels_name);

}  // namespace
