// TIM against ImageMagick, the one peer that reads it (none writes it): files
// WriteTIM writes in its three modes are decoded by ImageMagick and by ReadTIM,
// and both must give the colours that were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peers.h"
#include "test_util.h"
#include "vola.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;

struct LibTim {
    const char* name;
    int mode;  // WriteTIM's: 4, 8 or 15
    int width;  // in pixels: a multiple of 4 in mode 4, of 2 in mode 8
    int height;
    unsigned stp;  // the semi-transparency selector
};

const LibTim LIB_TIMS[] = {
    {"clut4_w4", 4, 4, 1, 0},      {"clut4_w12_stp3", 4, 12, 5, 3}, {"clut4_w64_stp1", 4, 64, 3, 1},
    {"clut8_w2", 8, 2, 3, 0},      {"clut8_w14_stp2", 8, 14, 7, 2}, {"clut8_w256_stp3", 8, 256, 4, 3},
    {"direct15_w1", 15, 1, 1, 0},  {"direct15_w7_stp1", 15, 7, 5, 1}, {"direct15_w300_stp3", 15, 300, 3, 3},
};

void PrintTo(const LibTim& c, std::ostream* os) { *os << c.name; }

class TimToPeer : public vola::interop::CaseTest<LibTim> {};

TEST_P(TimToPeer, ImageMagickAndReadTimAgreeWithTheWrittenColours) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    const LibTim& c = GetParam();
    const int w = c.width, h = c.height;
    const size_t n = size_t(w) * h;

    // five(i, s): the 5-bit channel s (red, green, blue) of pixel i as written.
    std::vector<uint8_t> indices;
    std::vector<uint32_t> clut;
    std::vector<uint16_t> direct;
    std::vector<uint8_t> five(n * 3);
    int words = w;
    if (c.mode == 15) {
        const Raster src = vola::interop::sample_picture(w, h, 4, 16);
        for (size_t i = 0; i < n; ++i) {
            // Bgrx64; every third pixel black, so that the STP rule sees both kinds.
            for (const int s : {2, 1, 0, 3}) direct.push_back(i % 3 == 0 && s < 3 ? 0 : src.samples[4 * i + s]);
            for (int s = 0; s < 3; ++s) five[3 * i + s] = uint8_t(direct[4 * i + 2 - s] >> 11);
        }
    } else {
        const int entries = c.mode == 4 ? 16 : 256;
        words = c.mode == 4 ? w / 4 : w / 2;
        std::vector<int> idx;
        std::vector<uint8_t> rgb;
        vola::interop::indexed_picture(w, h, std::min(entries, int(n) / 2), &idx, &rgb);
        rgb.resize(size_t(entries) * 3, 0);  // entries the picture does not use are black
        for (int i = 0; i < entries; ++i)
            clut.push_back(uint32_t(rgb[3 * i]) << 8 | uint32_t(rgb[3 * i + 1]) << 16 | uint32_t(rgb[3 * i + 2]) << 24);
        for (size_t i = 0; i < n; ++i) {
            // Mode 4 takes the low four bits of each byte; the high ones must not matter.
            indices.push_back(uint8_t(c.mode == 4 ? idx[i] | 0xA0 : idx[i]));
            for (int s = 0; s < 3; ++s) five[3 * i + s] = uint8_t(rgb[size_t(idx[i]) * 3 + s] >> 3);
        }
    }
    const std::string file = dir.file("vola.tim");
    const void* pixels = c.mode == 15 ? static_cast<const void*>(direct.data()) : indices.data();
    ASSERT_EQ(WriteTIM(file.c_str(), pixels, words, h, 320, 8, c.mode, c.stp, clut.data(), 0, 480), nullptr);

    const Raster got = vola::interop::decode_with_convert(convert, file, 8, dir.path());
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    ASSERT_EQ(got.maxval, 255u);
    // ImageMagick widens a 5-bit channel v to (v << 3) | (v >> 2), the library
    // to v << 3: both are compared at the 5 bits the file holds. ImageMagick
    // gives no alpha for the semi-transparency bit, so only colours are compared.
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return five[(size_t(y) * w + x) * 3 + s]; },
        [&](int x, int y, int s) { return got.colour(x, y, s) >> 3; }))
        << "ImageMagick against what was written";

    std::vector<uint32_t> read(n), read_clut(256);
    std::vector<uint8_t> read_indices(n);
    ASSERT_EQ(ReadTIM(file.c_str(), read.data(), read_indices.data(), read_clut.data()), nullptr);
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return (read[size_t(y) * w + x] >> (8 * s)) & 0xFF; },
        [&](int x, int y, int s) { return unsigned(got.colour(x, y, s)) & ~7u; }))
        << "ReadTIM against ImageMagick, at five bits";
}

INSTANTIATE_TEST_SUITE_P(ImageMagick, TimToPeer, ::testing::ValuesIn(LIB_TIMS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
