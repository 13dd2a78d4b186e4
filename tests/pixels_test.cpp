// Resampling, rectangle copy and clearing of 32-bit pixel arrays: which
// source pixel each scaler takes, the write order of overlapping copies and
// the exact extent of every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/pixels.h"
#include "vola.h"

namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t UNTOUCHED = 0xEEEEEEEEu;

// An image whose pixel (c, r) holds r * 1000 + c, in an array of exactly
// w x h words, so that reading past it is caught by the sanitizers.
std::unique_ptr<uint32_t[]> numbered(int w, int h) {
    std::unique_ptr<uint32_t[]> image(new uint32_t[size_t(w) * h]);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) image[size_t(r) * w + c] = uint32_t(r * 1000 + c);
    return image;
}

// Runs vola_scale into an array of exactly dw x dh words.
Words scale(int sw, int sh, int dw, int dh) {
    const auto src = numbered(sw, sh);
    std::unique_ptr<uint32_t[]> dst(new uint32_t[size_t(dw) * dh]);
    vola_scale(dst.get(), dw, dh, src.get(), sw, sh);
    return Words(dst.get(), dst.get() + size_t(dw) * dh);
}

// Runs CopyTIMImage from a numbered sw x sh image into a dw x dh one.
Words copy(int sw, int sh, int dw, int dh) {
    const auto src = numbered(sw, sh);
    std::unique_ptr<uint32_t[]> dst(new uint32_t[size_t(dw) * dh]);
    CopyTIMImage(src.get(), sw, 0, 0, sw, sh, dst.get(), dw, 0, 0, dw, dh);
    return Words(dst.get(), dst.get() + size_t(dw) * dh);
}

struct Choice {
    int from;          // source width (height)
    int to;            // destination width (height)
    Words expected;    // source column (row) of each destination column (row)
};

TEST(Scale, RoundsHalvesUpAndTakesTheLastColumnPastTheEnd) {
    const Choice cases[] = {
        {5, 5, {0, 1, 2, 3, 4}},
        {4, 2, {0, 2}},
        {3, 2, {0, 2}},        // 1.5 + 0.5 = 2
        {2, 4, {0, 1, 1, 1}},  // 1.5 rounds to 2, one past the last column
        {2, 5, {0, 0, 1, 1, 1}},
        {1, 3, {0, 0, 0}},
        {3, 10, {0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},  // 5 x 0.3 stays below 1.5; 9 x 0.3 + 0.5 is past the end
        {11, 6, {0, 2, 4, 5, 7, 9}},              // 3 x 11/6 stays below 5.5
        {7, 3, {0, 2, 5}},
    };
    for (const Choice& c : cases) {
        EXPECT_EQ(scale(c.from, 1, c.to, 1), c.expected) << c.from << " -> " << c.to << " columns";
        Words rows;
        for (uint32_t r : c.expected) rows.push_back(r * 1000);
        EXPECT_EQ(scale(1, c.from, 1, c.to), rows) << c.from << " -> " << c.to << " rows";
    }
}

TEST(Scale, CombinesRowAndColumnChoicesInOrder) {
    // 3 x 2 to 2 x 3: columns 0 and 2 (1.5 + 0.5); rows 0, 1 (1.17) and 1 (1.83).
    const Words expected = {0, 2, 1000, 1002, 1000, 1002};
    EXPECT_EQ(scale(3, 2, 2, 3), expected);
    // Upscaling by 2 or more in both directions reads only the source.
    const Words big = scale(2, 2, 5, 4);
    const Words up = {0,    0,    1,    1,    1,    1000, 1000, 1001, 1001, 1001,
                      1000, 1000, 1001, 1001, 1001, 1000, 1000, 1001, 1001, 1001};
    EXPECT_EQ(big, up);
}

TEST(Scale, EmptySizesWriteNothing) {
    const auto src = numbered(2, 2);
    const struct { int dw, dh, sw, sh; } cases[] = {
        {0, 2, 2, 2}, {2, 0, 2, 2}, {-1, 2, 2, 2}, {2, 2, 0, 2}, {2, 2, 2, 0}, {2, 2, -2, 2},
    };
    for (const auto& c : cases) {
        Words dst(4, UNTOUCHED);
        vola_scale(dst.data(), c.dw, c.dh, src.get(), c.sw, c.sh);
        EXPECT_EQ(dst, Words(4, UNTOUCHED)) << c.dw << "x" << c.dh << " from " << c.sw << "x" << c.sh;
    }
}

TEST(Scale, DownscalingInPlaceReadsBeforeItOverwrites) {
    // The destination is written word 0 first, so halving an image in its
    // own array takes every source pixel before it is overwritten.
    auto image = numbered(4, 4);
    vola_scale(image.get(), 2, 2, image.get(), 4, 4);
    EXPECT_EQ(Words(image.get(), image.get() + 4), (Words{0, 2, 2000, 2002}));
}

// Indices where the rounding of the product to the 64-bit significand of the
// extended format decides the result: exact arithmetic on the same double
// ratio would give one less.
TEST(ScaleIndex, ExtendedPrecisionDecidesNearHalves) {
    const struct { uint32_t sw, dw, i; uint64_t expected; } cases[] = {
        {60, 1921155600u, 720433350u, 23},
        {2600, 1965578000u, 879596155u, 1164},
        {367, 881638228u, 640208686u, 267},
        {260, 553022080u, 96778864u, 46},
        {3, 10, 5, 1},
        {11, 6, 3, 5},
        {3, 2, 1, 2},
        {1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        const double ratio = double(c.sw) / c.dw;
        EXPECT_EQ(vola::round_index_extended(c.i, ratio), c.expected) << c.sw << "/" << c.dw << " at " << c.i;
        EXPECT_EQ(vola::scale_source_index(c.i, ratio, c.sw), c.expected) << c.sw << "/" << c.dw << " at " << c.i;
    }
}

TEST(ScaleIndex, IntegerFormMatchesTheX87Format) {
    if (std::numeric_limits<long double>::digits != 64) GTEST_SKIP() << "long double is not the x87 format";
    // Indices next to every kind of half, across the whole range of sizes.
    std::mt19937_64 random(20240601);
    for (int t = 0; t < 200000; ++t) {
        const uint32_t dw = 1 + uint32_t(random() % 0x7FFFFFFFu);
        const uint32_t sw = (t & 1) ? 1 + uint32_t(random() % 4096) : 1 + uint32_t(random() % 0x7FFFFFFFu);
        const double ratio = double(sw) / dw;
        const uint64_t k = random() % sw;
        const auto near_half = uint64_t(((unsigned __int128)(2 * k + 1) * dw) / (2 * uint64_t(sw)));
        for (uint64_t i = near_half ? near_half - 1 : 0; i <= near_half + 1 && i < dw; ++i)
            ASSERT_EQ(vola::round_index_extended(uint32_t(i), ratio),
                      vola::round_index_long_double(uint32_t(i), ratio))
                << sw << "/" << dw << " at " << i;
    }
}

TEST(Copy, TruncatesWithASinglePrecisionRatio) {
    const Choice cases[] = {
        {5, 5, {0, 1, 2, 3, 4}},
        {4, 2, {0, 2}},
        {3, 2, {0, 1}},  // 1.5 truncated, unlike vola_scale
        {2, 4, {0, 0, 1, 1}},
        {1, 3, {0, 0, 0}},
        {7, 3, {0, 2, 4}},
    };
    for (const Choice& c : cases) {
        EXPECT_EQ(copy(c.from, 1, c.to, 1), c.expected) << c.from << " -> " << c.to << " columns";
        Words rows;
        for (uint32_t r : c.expected) rows.push_back(r * 1000);
        EXPECT_EQ(copy(1, c.from, 1, c.to), rows) << c.from << " -> " << c.to << " rows";
    }
    // 100 / 6 as a float is below 16.666..., so 3 x ratio truncates to 49; a
    // double ratio would give 50.
    EXPECT_EQ(copy(100, 1, 6, 1), (Words{0, 16, 33, 49, 66, 83}));
}

TEST(Copy, ClampsTheColumnThatARoundedUpRatioPushesPastTheSource) {
    // (2^25) / (2^25 + 1) rounds up to 1.0 as a float, which would take
    // column 2^25 of a source 2^25 columns wide.
    const uint32_t sw = 1u << 25, dw = sw + 1;
    const vola::FloatRatio ratio = vola::float_ratio(int(sw), int(dw));
    EXPECT_EQ(vola::truncate_index(dw - 1, ratio, sw), sw - 1);
    EXPECT_EQ(vola::truncate_index(dw - 2, ratio, sw), sw - 1);
    EXPECT_EQ(vola::truncate_index(7, ratio, sw), 7u);
}

TEST(Copy, WritesExactlyTheDestinationRectangle) {
    // A 3 x 2 rectangle at (2, 1) of a 6 x 4 array, from a 3 x 2 one at (1, 2)
    // of a 5 x 5 source: unchanged, and nothing outside it.
    const auto src = numbered(5, 5);
    Words dst(6 * 4, UNTOUCHED);
    CopyTIMImage(src.get(), 5, 1, 2, 3, 2, dst.data(), 6, 2, 1, 3, 2);
    const uint32_t U = UNTOUCHED;
    const Words expected = {
        U, U, U,    U,    U,    U,
        U, U, 2001, 2002, 2003, U,
        U, U, 3001, 3002, 3003, U,
        U, U, U,    U,    U,    U,
    };
    EXPECT_EQ(dst, expected);
}

TEST(Copy, EmptyRectanglesWriteNothing) {
    const auto src = numbered(4, 4);
    const struct { int sw, sh, dw, dh; } cases[] = {
        {4, 4, 0, 4}, {4, 4, 4, 0}, {4, 4, -1, 4}, {4, 4, 4, -3}, {0, 4, 4, 4}, {4, -1, 4, 4},
    };
    for (const auto& c : cases) {
        Words dst(16, UNTOUCHED);
        CopyTIMImage(src.get(), 4, 0, 0, c.sw, c.sh, dst.data(), 4, 0, 0, c.dw, c.dh);
        EXPECT_EQ(dst, Words(16, UNTOUCHED)) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    }
}

TEST(Copy, OverlapsInOneArrayFollowTheWriteOrder) {
    // Last row first and, within a row, last column first: copying towards
    // higher addresses behaves like a move, copying towards lower addresses
    // re-reads what it has just written.
    struct Case {
        const char* name;
        int stride, sx, sy, sw, sh;
        int dx, dy, dw, dh;
        Words expected;  // the array of 0..8 afterwards
    };
    const Case cases[] = {
        {"right by 2", 9, 0, 0, 4, 1, 2, 0, 4, 1, {0, 1, 0, 1, 2, 3, 6, 7, 8}},
        {"left by 2", 9, 2, 0, 4, 1, 0, 0, 4, 1, {4, 5, 4, 5, 4, 5, 6, 7, 8}},
        {"down by 2", 1, 0, 0, 1, 4, 0, 2, 1, 4, {0, 1, 0, 1, 2, 3, 6, 7, 8}},
        {"up by 2", 1, 0, 2, 1, 4, 0, 0, 1, 4, {4, 5, 4, 5, 4, 5, 6, 7, 8}},
        // Every read lies at or before its write, so doubling in place works.
        {"doubled in place", 9, 0, 0, 4, 1, 0, 0, 8, 1, {0, 0, 1, 1, 2, 2, 3, 3, 8}},
        // Column 1 reads column 2 after column 2 has taken column 4.
        {"halved in place", 9, 0, 0, 8, 1, 0, 0, 4, 1, {0, 4, 4, 6, 4, 5, 6, 7, 8}},
        // In a 3 x 3 array, from (1, 0) to (0, 1): row by row, pixel (1, 1) is
        // read before it is written; column by column it would be read after.
        {"down and left", 3, 1, 0, 2, 2, 0, 1, 2, 2, {0, 1, 2, 1, 2, 5, 4, 5, 8}},
    };
    for (const Case& c : cases) {
        Words a = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        CopyTIMImage(a.data(), c.stride, c.sx, c.sy, c.sw, c.sh, a.data(), c.stride, c.dx, c.dy, c.dw, c.dh);
        EXPECT_EQ(a, c.expected) << c.name;
    }
}

// The ways the scalers may go where the arrays share no word: rows streamed
// past the caches (forced here at any size), rows through the caches, and
// every column computed where it is used (as without memory for a table).
struct Paths {
    const char* name;
    vola::PixelPaths paths;
};
const Paths PATHS[] = {
    {"streamed", {0, true}},
    {"cached", {std::numeric_limits<size_t>::max(), true}},
    {"per pixel", {std::numeric_limits<size_t>::max(), false}},
};

// Source and destination sizes that reach every way of building a row: the
// same columns, halving, scaling up by whole ratios (one source word to
// 2, 3, 4 or 5 destination words) and odd ones (mostly one, or one and two),
// single pixels, and rows taken more than once.
struct Sizes {
    int sw, sh, dw, dh;
};
const Sizes SIZES[] = {
    {1, 1, 1, 1},    {1, 1, 7, 3},    {9, 5, 1, 1},     {13, 1, 1, 9},    {40, 6, 40, 6},  {40, 6, 40, 11},
    {64, 8, 32, 4},  {64, 3, 32, 3},  {130, 2, 65, 2},  {65, 9, 32, 4},   {64, 8, 33, 5},  {5, 3, 2, 2},
    {37, 5, 74, 10}, {37, 5, 111, 3}, {37, 5, 148, 7},  {37, 5, 185, 2},  {30, 4, 43, 4},  {43, 4, 30, 9},
    {100, 3, 6, 2},  {7, 3, 10, 7},   {10, 7, 7, 3},    {3, 2, 1000, 2},  {2, 3, 9, 1},    {1000, 2, 3, 5},
    {100, 2, 101, 3}, {64, 12, 32, 6}, {64, 9, 32, 9},
};

// Pixel (c, r) of a w x h image of distinct words, in an array of exactly
// w x h words.
std::unique_ptr<uint32_t[]> distinct(int w, int h) {
    std::unique_ptr<uint32_t[]> image(new uint32_t[size_t(w) * h]);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) image[size_t(r) * w + c] = 0x80000000u | uint32_t(r) << 16 | uint32_t(c);
    return image;
}

// vola_scale pixel by pixel, from the index rule alone.
Words scale_by_rule(const uint32_t* src, int sw, int sh, int dw, int dh) {
    const double rx = double(sw) / dw, ry = double(sh) / dh;
    Words out;
    for (int j = 0; j < dh; ++j) {
        const uint32_t r = vola::scale_source_index(uint32_t(j), ry, uint32_t(sh));
        for (int i = 0; i < dw; ++i)
            out.push_back(src[size_t(r) * sw + vola::scale_source_index(uint32_t(i), rx, uint32_t(sw))]);
    }
    return out;
}

// CopyTIMImage pixel by pixel in its own order, from the index rule alone.
void copy_by_rule(const uint32_t* src, int ss, int sx, int sy, int sw, int sh, uint32_t* dst, int ds, int dx,
                  int dy, int dw, int dh) {
    const vola::FloatRatio fx = vola::float_ratio(sw, dw), fy = vola::float_ratio(sh, dh);
    for (int j = dh - 1; j >= 0; --j)
        for (int g = dw - 1; g >= 0; --g)
            dst[size_t(dy + j) * ds + size_t(dx + g)] =
                src[size_t(sy + int(vola::truncate_index(uint32_t(j), fy, uint32_t(sh)))) * ss +
                    size_t(sx + int(vola::truncate_index(uint32_t(g), fx, uint32_t(sw))))];
}

TEST(Scale, EveryWayOfBuildingRowsFollowsTheRule) {
    for (const Sizes& z : SIZES) {
        const auto src = distinct(z.sw, z.sh);
        const Words expected = scale_by_rule(src.get(), z.sw, z.sh, z.dw, z.dh);
        const size_t n = size_t(z.dw) * z.dh;
        for (const Paths& p : PATHS) {
            // Each start within a 16-byte line, with guard words around.
            for (size_t lead = 0; lead < 4; ++lead) {
                Words dst(lead + n + 4, UNTOUCHED);
                vola::scale_image(dst.data() + lead, z.dw, z.dh, src.get(), z.sw, z.sh, p.paths);
                Words want(lead, UNTOUCHED);
                want.insert(want.end(), expected.begin(), expected.end());
                want.insert(want.end(), 4, UNTOUCHED);
                ASSERT_EQ(dst, want) << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << ", " << p.name
                                     << ", " << lead << " words in";
            }
        }
    }
}

TEST(Copy, EveryWayOfBuildingRowsFollowsTheRule) {
    for (const Sizes& z : SIZES) {
        // The source rectangle ends at the last word of its array, so that a
        // read past its last column or row leaves the array.
        const int sx = 3, sy = 1, ss = sx + z.sw;
        std::unique_ptr<uint32_t[]> src = distinct(ss, sy + z.sh);
        for (const Paths& p : PATHS) {
            for (int dx = 0; dx < 4; ++dx) {
                const int dy = 2, ds = dx + z.dw + 3, rows = dy + z.dh + 1;
                Words dst(size_t(ds) * rows, UNTOUCHED), want = dst;
                copy_by_rule(src.get(), ss, sx, sy, z.sw, z.sh, want.data(), ds, dx, dy, z.dw, z.dh);
                vola::copy_rectangle(src.get(), ss, sx, sy, z.sw, z.sh, dst.data(), ds, dx, dy, z.dw, z.dh,
                                     p.paths);
                ASSERT_EQ(dst, want) << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh << ", " << p.name
                                     << ", at x " << dx;
            }
        }
    }
}

TEST(Copy, RectanglesInOneArrayFollowTheRule) {
    // One 24 x 16 array of distinct words; rectangles that share no word take
    // the faster ways, overlapping ones the fixed order, and both must match
    // that order pixel by pixel.
    struct Case {
        const char* name;
        int sx, sy, sw, sh, dx, dy, dw, dh;
    };
    const Case cases[] = {
        {"apart, halved", 0, 0, 20, 6, 2, 8, 10, 3},
        {"apart, doubled", 0, 0, 5, 3, 0, 4, 10, 6},
        {"interleaved rows", 0, 0, 8, 16, 12, 0, 12, 16},
        {"overlap, doubled", 0, 0, 6, 4, 1, 2, 12, 8},
        {"overlap, halved", 0, 0, 24, 16, 3, 3, 12, 8},
        {"overlap, odd ratio up", 2, 2, 7, 5, 0, 0, 17, 11},
        {"overlap, odd ratio down", 1, 1, 17, 11, 4, 3, 7, 5},
        {"overlap, same size", 0, 0, 20, 12, 3, 2, 20, 12},
    };
    for (const Case& c : cases) {
        for (const Paths& p : PATHS) {
            const auto initial = distinct(24, 16);
            Words got(initial.get(), initial.get() + 24 * 16), want = got;
            copy_by_rule(want.data(), 24, c.sx, c.sy, c.sw, c.sh, want.data(), 24, c.dx, c.dy, c.dw, c.dh);
            vola::copy_rectangle(got.data(), 24, c.sx, c.sy, c.sw, c.sh, got.data(), 24, c.dx, c.dy, c.dw, c.dh,
                                 p.paths);
            ASSERT_EQ(got, want) << c.name << ", " << p.name;
        }
    }
}

TEST(Scale, LargeOutputsThroughTheExportedFunctionsFollowTheRule) {
    // Large enough for the exported functions to stream their rows.
    const int sw = 512, sh = 512, dw = 2048, dh = int(vola::DEFAULT_PATHS.stream_bytes / 4 / 2048) + 1;
    const auto src = distinct(sw, sh);
    Words dst(size_t(dw) * dh + 1, UNTOUCHED);
    vola_scale(dst.data(), dw, dh, src.get(), sw, sh);
    Words want = scale_by_rule(src.get(), sw, sh, dw, dh);
    want.push_back(UNTOUCHED);
    ASSERT_EQ(dst, want);

    Words rect(size_t(dw) * dh, UNTOUCHED);
    want = rect;
    copy_by_rule(src.get(), sw, 1, 1, sw - 2, sh - 2, want.data(), dw, 0, 0, dw, dh);
    CopyTIMImage(src.get(), sw, 1, 1, sw - 2, sh - 2, rect.data(), dw, 0, 0, dw, dh);
    ASSERT_EQ(rect, want);
}

TEST(Clear, ZeroesExactlyWidthTimesHeightWords) {
    const struct { int width, height; size_t zeroed; } cases[] = {
        {3, 2, 6}, {1, 1, 1}, {3, 0, 0}, {0, 3, 0}, {-3, 2, 0},
        {-2, -3, 6},          // the product is what counts
        {65537, -65535, 0},   // a product that wraps to 131071 in 32 bits
    };
    for (const auto& c : cases) {
        Words a(10, UNTOUCHED);
        ClearTIMArea(a.data(), c.width, c.height);
        Words expected(10, UNTOUCHED);
        std::fill_n(expected.begin(), c.zeroed, 0u);
        EXPECT_EQ(a, expected) << c.width << " x " << c.height;
    }
}

}  // namespace
