// TIM files that vola_save writes, read by ImageMagick: 4- and 8-bit CLUT
// pictures, 16-bit direct colour compared at the 5 bits a channel the file
// holds, and 24-bit pictures (odd widths padded) compared exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;

struct LayerTim {
    const char* name;
    int bpp;
    int width, height;
    int colours;  // distinct colours of the picture (indexed depths)
    int stp_rule;
};

const LayerTim LAYER_TIMS[] = {
    {"clut4_w4", 4, 4, 3, 5, VOLA_STP_NONE},          {"clut4_w64_black", 4, 64, 5, 16, VOLA_STP_BLACK},
    {"clut8_w2", 8, 2, 3, 3, VOLA_STP_NONE},          {"clut8_w130_all", 8, 130, 4, 200, VOLA_STP_ALL},
    {"direct16_w1", 16, 1, 1, 0, VOLA_STP_NONE},      {"direct16_w301_colours", 16, 301, 3, 0, VOLA_STP_COLOURS},
    {"direct24_w7", 24, 7, 3, 0, VOLA_STP_NONE},      {"direct24_w40", 24, 40, 2, 0, VOLA_STP_NONE},
};

void PrintTo(const LayerTim& c, std::ostream* os) { *os << c.name; }

class PictureTimToPeer : public vola::interop::CaseTest<LayerTim> {};

TEST_P(PictureTimToPeer, ImageMagickReadsTheColoursSaved) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    const LayerTim& c = GetParam();
    const int w = c.width, h = c.height;
    const size_t n = size_t(w) * h;
    // Opaque pixels: of `colours` colours for the indexed depths, else of runs and noise.
    std::vector<uint8_t> rgba(n * 4);
    const Raster src = vola::interop::sample_picture(w, h, 3, 8);
    std::vector<uint8_t> palette_rgb;
    std::vector<int> idx;
    if (c.colours) vola::interop::indexed_picture(w, h, c.colours, &idx, &palette_rgb);
    for (size_t i = 0; i < n; ++i) {
        for (int s = 0; s < 3; ++s)
            rgba[4 * i + s] = uint8_t(c.colours ? palette_rgb[3 * size_t(idx[i]) + s] : src.samples[3 * i + s]);
        rgba[4 * i + 3] = 255;
    }
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    vola_save_options o;
    vola_save_options_init(&o);
    o.bits_per_pixel = c.bpp;
    o.stp_rule = c.stp_rule;
    const std::string file = dir.file("layer.tim");
    vola_message m;
    ASSERT_EQ(vola_save(&pic, file.c_str(), &o, &m), VOLA_STATUS_OK) << m.text;

    const Raster got = vola::interop::decode_with_convert(convert, file, 8, dir.path());
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // 24-bit pixels are exact; colour words hold 5 bits a channel, which both
    // sides widen their own way, so those are compared at 5 bits.
    const int shift = c.bpp == 24 ? 0 : 3;
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return rgba[(size_t(y) * w + x) * 4 + s] >> shift; },
        [&](int x, int y, int s) { return got.colour(x, y, s) >> shift; }));

    // And the layer reads back what ImageMagick saw.
    vola_picture* back = nullptr;
    ASSERT_EQ(vola_load(file.c_str(), nullptr, &back, &m), VOLA_STATUS_OK) << m.text;
    EXPECT_EQ(back->bits_per_pixel, c.bpp);
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return back->rgba[(size_t(y) * w + x) * 4 + s] >> shift; },
        [&](int x, int y, int s) { return got.colour(x, y, s) >> shift; }));
    vola_picture_free(back);
}

INSTANTIATE_TEST_SUITE_P(ImageMagick, PictureTimToPeer, ::testing::ValuesIn(LAYER_TIMS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
