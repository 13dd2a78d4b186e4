// TIM files written with the authoring rules (alpha thresholds and the STP
// band, colour and index keys, given palettes of several CLUT rows,
// dithering), read by ImageMagick: the colours it sees are the words vola
// wrote, compared at the 5 bits a channel the words hold with vola's own raw
// reading of the same file. ImageMagick reads 16 or 256 CLUT entries
// whatever the CLUT block holds, so files of several rows are left to the
// layer's and the tool's own tests; here a given palette is one row.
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

struct Authored {
    const char* name;
    int bpp;
    void (*set)(vola_save_options&);
};

// Two 16-entry rows: a ramp of reds and a ramp of blues, entry 0 of each
// transparent, which the pixels of little alpha find.
const std::vector<uint8_t>& ramps() {
    static const std::vector<uint8_t> rows = [] {
        std::vector<uint8_t> r;
        for (int row = 0; row < 2; ++row)
            for (int e = 0; e < 16; ++e)
                r.insert(r.end(), {uint8_t(row ? 0 : e * 16), uint8_t(e * 8), uint8_t(row ? e * 16 : 0), uint8_t(e ? 255 : 0)});
        return r;
    }();
    return rows;
}

const Authored CASES[] = {
    {"direct16_thresholds", 16, [](vola_save_options& o) { o.alpha_threshold = 100; o.semi_threshold = 250; }},
    {"direct16_colour_key_dithered", 16,
     [](vola_save_options& o) {
         o.flags |= VOLA_SAVE_COLOUR_KEY;
         o.transparent_colour = 0x000000;
         o.dither = VOLA_DITHER_FLOYD_STEINBERG;
     }},
    {"clut4_index_key_ordered", 4,
     [](vola_save_options& o) {
         o.flags |= VOLA_SAVE_INDEX_KEY;
         o.transparent_index = 2;
         o.dither = VOLA_DITHER_ORDERED;
     }},
    {"clut8_floyd_steinberg", 8, [](vola_save_options& o) { o.dither = VOLA_DITHER_FLOYD_STEINBERG; }},
    {"clut4_given_palette", 4,
     [](vola_save_options& o) {
         o.palettes = ramps().data();
         o.palette_length = 16;
         o.palette_count = 1;
     }},
    {"clut8_given_palette_nudged_black", 8,
     [](vola_save_options& o) {
         o.palettes = ramps().data() + 16 * 4;
         o.palette_length = 16;
         o.palette_count = 1;
         o.black_rule = VOLA_BLACK_NUDGE;
         o.dither = VOLA_DITHER_FLOYD_STEINBERG;
     }},
};

void PrintTo(const Authored& c, std::ostream* os) { *os << c.name; }

class AuthoredTimToPeer : public vola::interop::CaseTest<Authored> {};

TEST_P(AuthoredTimToPeer, ImageMagickSeesTheWordsWritten) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    const Authored& c = GetParam();
    const int w = 48, h = 6;
    const size_t n = size_t(w) * h;
    // A colour ramp with alpha from 0 up across the rows, and black pixels.
    std::vector<uint8_t> rgba(n * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 5);
            p[1] = uint8_t(255 - x * 5);
            p[2] = uint8_t(y * 40);
            p[3] = uint8_t(y * 51);
            if (x % 7 == 0) p[0] = p[1] = p[2] = 0;
        }
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TIM;
    o.bits_per_pixel = c.bpp;
    c.set(o);
    const std::string file = dir.file("authored.tim");
    vola_message m;
    ASSERT_EQ(vola_save(&pic, file.c_str(), &o, &m), VOLA_STATUS_OK) << m.text;

    const Raster got = vola::interop::decode_with_convert(convert, file, 8, dir.path());
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // The words as colours: raw, so 0x0000 is black as a reader without
    // transparency shows it.
    vola_load_options lo;
    vola_load_options_init(&lo);
    lo.flags = VOLA_LOAD_TIM_RAW;
    vola_picture* back = nullptr;
    ASSERT_EQ(vola_load(file.c_str(), &lo, &back, &m), VOLA_STATUS_OK) << m.text;
    EXPECT_EQ(back->bits_per_pixel, c.bpp);
    if (o.palettes) {
        EXPECT_EQ(back->palette_rows, 1);
    }
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return back->rgba[(size_t(y) * w + x) * 4 + s] >> 3; },
        [&](int x, int y, int s) { return got.colour(x, y, s) >> 3; }));
    // Some words are transparent (0x0000), so the rules took effect.
    int clear = 0;
    vola_picture* plain = nullptr;
    ASSERT_EQ(vola_load(file.c_str(), nullptr, &plain, &m), VOLA_STATUS_OK) << m.text;
    for (size_t i = 0; i < n; ++i) clear += plain->rgba[4 * i + 3] == 0;
    EXPECT_GT(clear, 0);
    vola_picture_free(plain);
    vola_picture_free(back);
}

INSTANTIATE_TEST_SUITE_P(ImageMagick, AuthoredTimToPeer, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
