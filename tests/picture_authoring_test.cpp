// TIM authoring through the picture layer: STP bits that survive a PNG,
// several CLUT rows from given palettes, dithering reaching the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

using vola::test::Bytes;

namespace {

// A TIM file: a CLUT block of clut_w x clut_rows words when clut is given,
// then a pixel block of words_w x h words.
Bytes tim_file(int mode, const std::vector<uint16_t>& clut, int clut_w, const std::vector<uint16_t>& pixels,
               int words_w, int h) {
    Bytes b;
    vola::test::put_u32le(b, 0x10);
    vola::test::put_u32le(b, uint32_t(mode | (clut.empty() ? 0 : 8)));
    if (!clut.empty()) {
        vola::test::put_u32le(b, uint32_t(12 + 2 * clut.size()));
        vola::test::put_u16le(b, 0);
        vola::test::put_u16le(b, 480);
        vola::test::put_u16le(b, uint32_t(clut_w));
        vola::test::put_u16le(b, uint32_t(clut.size() / size_t(clut_w)));
        for (uint16_t w : clut) vola::test::put_u16le(b, w);
    }
    vola::test::put_u32le(b, uint32_t(12 + 2 * pixels.size()));
    vola::test::put_u16le(b, 640);
    vola::test::put_u16le(b, 0);
    vola::test::put_u16le(b, uint32_t(words_w));
    vola::test::put_u16le(b, uint32_t(h));
    for (uint16_t w : pixels) vola::test::put_u16le(b, w);
    return b;
}

struct Loaded {
    vola_picture* pic = nullptr;
    ~Loaded() { vola_picture_free(pic); }
};

int load(const Bytes& b, Loaded& out) {
    vola_message msg;
    const int st = vola_load_memory(b.data(), b.size(), nullptr, &out.pic, &msg);
    EXPECT_EQ(st, VOLA_STATUS_OK) << msg.text;
    return st;
}

Bytes save(const vola_picture& pic, vola_save_options o, std::string* notes = nullptr) {
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    const int st = vola_save_memory(&pic, &o, &data, &size, &msg);
    EXPECT_EQ(st, VOLA_STATUS_OK) << msg.text;
    if (notes) *notes = msg.text;
    Bytes b(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return b;
}

vola_save_options to(int format, int bpp = 0) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = format;
    o.bits_per_pixel = bpp;
    return o;
}

// The words of a 16-bit TIM's pixel block (no CLUT).
std::vector<uint16_t> pixel_words(const Bytes& tim, size_t count) {
    std::vector<uint16_t> w(count);
    const size_t at = tim.size() - 2 * count;
    for (size_t i = 0; i < count; ++i) w[i] = uint16_t(tim[at + 2 * i] | tim[at + 2 * i + 1] << 8);
    return w;
}

TEST(TimAuthoring, StpBitsSurviveAPngInBetween) {
    // Transparent, visible black, semi-transparent red, red, white with STP, blue.
    const std::vector<uint16_t> words = {0x0000, 0x8000, 0x801F, 0x001F, 0xFFFF, 0x7C00};
    Loaded tim;
    ASSERT_EQ(load(tim_file(2, {}, 0, words, 6, 1), tim), VOLA_STATUS_OK);
    const Bytes png = save(*tim.pic, to(VOLA_FILE_PNG));
    Loaded back;
    ASSERT_EQ(load(png, back), VOLA_STATUS_OK);
    EXPECT_EQ(back.pic->format, VOLA_FILE_PNG);
    // The convention: alpha 0 transparent, 128 STP, 255 opaque; the visible
    // black 0x8000 is opaque black, which the black rule makes 0x8000 again.
    const uint8_t alpha[6] = {0, 255, 128, 255, 128, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back.pic->rgba[4 * i + 3], alpha[i]) << i;
    vola_save_options o = to(VOLA_FILE_TIM, 16);
    EXPECT_EQ(pixel_words(save(*back.pic, o), 6), words);
}

TEST(TimAuthoring, ClutStpBitsSurviveAnIndexedPng) {
    std::vector<uint16_t> clut(16, 0x4210);
    clut[0] = 0x0000;  // transparent
    clut[1] = 0x8000;  // visible black
    clut[2] = 0x83E0;  // green with STP
    clut[3] = 0x03E0;  // green
    const std::vector<uint16_t> pixels = {0x3210, 0x0004};  // indices 0 1 2 3 4 0 0 0
    Loaded tim;
    ASSERT_EQ(load(tim_file(0, clut, 16, pixels, 2, 1), tim), VOLA_STATUS_OK);
    const Bytes png = save(*tim.pic, to(VOLA_FILE_PNG));
    Loaded back;
    ASSERT_EQ(load(png, back), VOLA_STATUS_OK);
    ASSERT_NE(back.pic->indices, nullptr);
    const Bytes again = save(*back.pic, to(VOLA_FILE_TIM, 4));
    const Bytes want = tim_file(0, clut, 16, pixels, 2, 1);
    // The same CLUT words and indices; only the positions are the defaults.
    ASSERT_EQ(again.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin() + 20, want.begin() + 20 + 32, again.begin() + 20));
    EXPECT_TRUE(std::equal(want.end() - 4, want.end(), again.end() - 4));
}

TEST(TimAuthoring, GivenPalettesBecomeClutRows) {
    // Two 16-entry rows: greys, then the same greys tinted red.
    std::vector<uint8_t> rows(2 * 16 * 4);
    for (int r = 0; r < 2; ++r)
        for (int e = 0; e < 16; ++e) {
            uint8_t* p = &rows[(size_t(r) * 16 + e) * 4];
            p[0] = uint8_t(std::min(255, e * 17 + r * 40));
            p[1] = p[2] = uint8_t(e * 17);
            p[3] = 255;
        }
    // A 4 x 1 picture of reds that match row 1 exactly.
    uint8_t px[16];
    for (int i = 0; i < 4; ++i) std::memcpy(px + 4 * i, &rows[(16 + 3 * i) * 4], 4);
    vola_picture pic = vola::test::rgba_picture(4, 1, px);
    vola_save_options o = to(VOLA_FILE_TIM, 4);
    o.palettes = rows.data();
    o.palette_length = 16;
    o.palette_count = 2;
    o.clut_row = 1;
    Loaded back;
    ASSERT_EQ(load(save(pic, o), back), VOLA_STATUS_OK);
    EXPECT_EQ(back.pic->palette_rows, 2);
    EXPECT_EQ(back.pic->palette_size, 32);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.pic->indices[i], 3 * i) << i;
    o.clut_row = 2;
    void* data;
    size_t size;
    vola_message msg;
    EXPECT_EQ(vola_save_memory(&pic, &o, &data, &size, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_STREQ(msg.text, "TIM: CLUT row 2 is not one of the 2 given palettes");
}

TEST(TimAuthoring, DitheringReachesTheWords) {
    // A slow ramp: without dithering every 8 values of 8 bits share a word.
    const int w = 64;
    std::vector<uint8_t> px(size_t(w) * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = p[1] = p[2] = uint8_t(100 + x / 4);
            p[3] = 255;
        }
    vola_picture pic = vola::test::rgba_picture(w, 4, px.data());
    vola_save_options o = to(VOLA_FILE_TIM, 16);
    const auto plain = pixel_words(save(pic, o), size_t(w) * 4);
    o.dither = VOLA_DITHER_FLOYD_STEINBERG;
    const auto dithered = pixel_words(save(pic, o), size_t(w) * 4);
    EXPECT_NE(plain, dithered);
    EXPECT_EQ(pixel_words(save(pic, o), size_t(w) * 4), dithered);  // deterministic
    // Every dithered word is one of the two 5-bit greys around the source.
    for (size_t i = 0; i < dithered.size(); ++i) {
        const int r = dithered[i] & 31;
        EXPECT_GE(r, 12) << i;
        EXPECT_LE(r, 14) << i;
    }
}

TEST(TimAuthoring, AReducedClutHoldsNoWordTwiceAndOneTransparentEntry) {
    // Pictures whose colours crowd a few words: low bits that 5 bits drop,
    // alpha ramps that give one STP word for many alphas, transparent pixels
    // of every colour, and a plain gradient; each at 4 and 8 bits, with and
    // without dithering.
    struct Case {
        const char* name;
        int w, h;
        void (*fill)(int x, int y, uint8_t* p);
    } cases[] = {
        {"low bits", 64, 64, [](int x, int y, uint8_t* p) {
             p[0] = uint8_t(128 + (x & 7)), p[1] = uint8_t(64 + (y & 7)), p[2] = uint8_t(8 * (x / 8) + (x ^ y) % 8);
             p[3] = 255;
         }},
        {"alpha ramps", 64, 64, [](int x, int y, uint8_t* p) {
             p[0] = uint8_t(4 * x), p[1] = uint8_t(4 * y), p[2] = 90, p[3] = uint8_t((x * 4 + y) & 255);
         }},
        {"gradient", 256, 16, [](int x, int y, uint8_t* p) {
             p[0] = uint8_t(x), p[1] = uint8_t(255 - x), p[2] = uint8_t(16 * y), p[3] = 255;
         }},
    };
    for (const auto& c : cases)
        for (int bpp : {4, 8})
            for (int dither : {VOLA_DITHER_NONE, VOLA_DITHER_FLOYD_STEINBERG}) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bpp) + " bits, dither " + std::to_string(dither));
                std::vector<uint8_t> px(size_t(c.w) * size_t(c.h) * 4);
                for (int y = 0; y < c.h; ++y)
                    for (int x = 0; x < c.w; ++x) c.fill(x, y, &px[4 * (size_t(y) * size_t(c.w) + size_t(x))]);
                const vola_picture pic = vola::test::rgba_picture(c.w, c.h, px.data());
                vola_save_options o = to(VOLA_FILE_TIM, bpp);
                o.dither = dither;
                Loaded back;
                ASSERT_EQ(load(save(pic, o), back), VOLA_STATUS_OK);
                const size_t n = size_t(c.w) * size_t(c.h);
                std::vector<bool> used(256, false);
                for (size_t i = 0; i < n; ++i) used[back.pic->indices[i]] = true;
                std::vector<uint16_t> words;
                bool transparent_pixels = false;
                for (size_t i = 0; i < n; ++i) transparent_pixels |= px[4 * i + 3] < 64;
                for (int e = 0; e < back.pic->tim_clut_width; ++e)
                    if (used[size_t(e)]) words.push_back(back.pic->tim_clut_words[e]);
                std::vector<uint16_t> sorted = words;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a word twice";
                EXPECT_EQ(std::count(words.begin(), words.end(), uint16_t(0)), transparent_pixels ? 1 : 0);
                // Every entry is spent when there are more words than entries
                // (the rules' words: 5-bit colour, STP for alpha 64 to 191,
                // 0x0000 below, opaque black 0x8000).
                std::vector<bool> seen(65536, false);
                size_t distinct = 0;
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* q = &px[4 * i];
                    uint16_t w = q[3] < 64 ? 0 : uint16_t(q[0] >> 3 | (q[1] >> 3) << 5 | (q[2] >> 3) << 10 | (q[3] < 192 ? 0x8000 : 0));
                    if (q[3] >= 64 && w == 0) w = 0x8000;
                    if (!seen[w]) seen[w] = true, ++distinct;
                }
                const size_t want = std::min<size_t>(distinct, bpp == 4 ? 16 : 256);
                if (dither == VOLA_DITHER_NONE) {
                    EXPECT_EQ(words.size(), want);
                } else {
                    EXPECT_LE(words.size(), want);
                }
                // Transparency is decided before the reduction: exactly the
                // pixels of alpha below 64 are 0x0000.
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(back.pic->tim_clut_words[back.pic->indices[i]] == 0, px[4 * i + 3] < 64) << i;
            }
}

TEST(TimAuthoring, AnIndexedTimSavedAsDirectColourLeavesItsClutBehind) {
    // 4-bit, two CLUT rows; saved at 16 bits the pixels are words and the
    // CLUT would be unused: the flags say 2, no CLUT block follows.
    std::vector<uint16_t> clut(32);
    for (int i = 0; i < 32; ++i) clut[size_t(i)] = uint16_t(0x0421 * (i % 31 + 1));
    Loaded tim;
    ASSERT_EQ(load(tim_file(0, clut, 16, {0x3210, 0x7654}, 2, 1), tim), VOLA_STATUS_OK);
    const Bytes out = save(*tim.pic, to(VOLA_FILE_TIM, 16));
    ASSERT_EQ(out.size(), 8u + 12 + 2 * 8);
    EXPECT_EQ(out[4], 2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pixel_words(out, 8)[size_t(i)], clut[size_t(i)]) << i;
    Loaded back;
    ASSERT_EQ(load(out, back), VOLA_STATUS_OK);
    EXPECT_EQ(back.pic->tim_has_clut, 0);

    // A direct-colour TIM that has a CLUT beside it keeps it word for word.
    Loaded direct;
    ASSERT_EQ(load(tim_file(2, clut, 16, {0x1234, 0x4321}, 2, 1), direct), VOLA_STATUS_OK);
    const Bytes kept = save(*direct.pic, to(VOLA_FILE_TIM, 16));
    EXPECT_EQ(kept, tim_file(2, clut, 16, {0x1234, 0x4321}, 2, 1));
}

TEST(TimAuthoring, TheRuleNoteCountsOneEntryInTheSingular) {
    // An 8-bit picture of four colours, one of them transparent: the note
    // speaks of 1 pixel, and of 2 where there are two (direct colour is
    // judged pixel by pixel before its CLUT is made).
    for (int transparent : {1, 2}) {
        uint8_t px[16];
        for (int i = 0; i < 4; ++i) {
            px[4 * i] = uint8_t(40 * i + 8);
            px[4 * i + 1] = 16;
            px[4 * i + 2] = 24;
            px[4 * i + 3] = i < transparent ? 0 : 255;
        }
        vola_picture pic = vola::test::rgba_picture(4, 1, px);
        std::string notes;
        save(pic, to(VOLA_FILE_TIM, 8), &notes);
        const std::string want = transparent == 1
                                     ? "TIM: 1 pixel with alpha below 64 made transparent (0x0000)"
                                     : "TIM: 2 pixels with alpha below 64 made transparent (0x0000)";
        EXPECT_EQ(notes, want);
    }
}

TEST(TimAuthoring, AReducedClutIsDitheredOntoAndTheNoteSaysSo) {
    const int w = 32, h = 4;
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(8 * x), uint8_t(4 * x), uint8_t(200 - 2 * x), 255});
    vola_picture pic = vola::test::rgba_picture(w, h, px.data());
    std::string plain_notes, notes;
    const Bytes plain = save(pic, to(VOLA_FILE_TIM, 4), &plain_notes);
    vola_save_options o = to(VOLA_FILE_TIM, 4);
    o.dither = VOLA_DITHER_ORDERED;
    const Bytes dithered = save(pic, o, &notes);
    EXPECT_EQ(plain_notes, "32 colours reduced to 16 by median cut refined by k-means (no dithering)");
    EXPECT_EQ(notes, "32 colours reduced to 16 by median cut refined by k-means (ordered dithering)");
    // The same CLUT, other indices.
    ASSERT_EQ(plain.size(), dithered.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8 + 12 + 32, dithered.begin()));
    EXPECT_NE(plain, dithered);
}

}  // namespace

namespace {

// A TIM's CLUT is padded with 0x0000 words, which load as transparent; a
// TIFF of the picture is still a palette file, since no pixel uses them.
TEST(TimAuthoring, PaddedClutsStillMakePaletteTiffs) {
    std::vector<uint16_t> clut(16, 0x0000);
    clut[1] = 0x7C00;
    clut[2] = 0x03E0;
    Loaded tim;
    ASSERT_EQ(load(tim_file(0, clut, 16, {0x2121, 0x1212}, 2, 1), tim), VOLA_STATUS_OK);
    Loaded tiff;
    ASSERT_EQ(load(save(*tim.pic, to(VOLA_FILE_TIFF)), tiff), VOLA_STATUS_OK);
    ASSERT_NE(tiff.pic->indices, nullptr);
    EXPECT_EQ(tiff.pic->palette_size, 16);
    EXPECT_EQ(std::vector<uint8_t>(tiff.pic->indices, tiff.pic->indices + 8),
              std::vector<uint8_t>(tim.pic->indices, tim.pic->indices + 8));
}

}  // namespace

namespace {

// A palette TIFF cut anywhere is refused: libtiff only warns when a cut
// takes the ColorMap away, and then reads the file as grey.
TEST(TiffCuts, APaletteFileCutAnywhereIsRefused) {
    std::vector<uint8_t> idx(64), pal(4 * 200);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t(i * 3);
    for (size_t e = 0; e < 200; ++e) pal[4 * e] = uint8_t(e), pal[4 * e + 1] = uint8_t(255 - e), pal[4 * e + 3] = 255;
    std::vector<uint8_t> rgba(64 * 4);
    for (size_t i = 0; i < idx.size(); ++i) std::memcpy(&rgba[4 * i], &pal[4 * idx[i]], 4);
    vola_picture pic = vola::test::rgba_picture(8, 8, rgba.data());
    pic.indices = idx.data();
    pic.palette = pal.data();
    pic.palette_size = 200;
    pic.palette_rows = 1;
    const Bytes file = save(pic, to(VOLA_FILE_TIFF));
    for (size_t n = 0; n < file.size(); ++n) {
        vola_picture* got = nullptr;
        vola_message msg;
        const int st = vola_load_memory(file.data(), n, nullptr, &got, &msg);
        EXPECT_NE(st, VOLA_STATUS_OK) << "cut at " << n << " of " << file.size();
        vola_picture_free(got);
    }
    Loaded whole;
    ASSERT_EQ(load(file, whole), VOLA_STATUS_OK);
    ASSERT_NE(whole.pic->indices, nullptr);
}

}  // namespace

namespace {

// A file cut short either is refused or loads as the whole file does (a cut
// that takes only padding or an end marker): never a different picture.
TEST(PictureCuts, EveryCutIsRefusedOrLoadsTheSamePicture) {
    const int w = 6, h = 5;
    std::vector<uint8_t> idx(size_t(w) * h), pal(4 * 7), rgba(size_t(w) * h * 4);
    for (int e = 0; e < 7; ++e) {
        pal[4 * e] = uint8_t(e * 36);
        pal[4 * e + 1] = uint8_t(250 - e * 30);
        pal[4 * e + 2] = uint8_t(e * e * 5);
        pal[4 * e + 3] = 255;
    }
    for (size_t i = 0; i < idx.size(); ++i) {
        idx[i] = uint8_t((i * 5 + i / 7) % 7);
        std::memcpy(&rgba[4 * i], &pal[4 * idx[i]], 4);
    }
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    pic.indices = idx.data();
    pic.palette = pal.data();
    pic.palette_size = 7;
    pic.palette_rows = 1;
    vola_picture direct = pic;
    direct.indices = nullptr;
    direct.palette = nullptr;
    direct.palette_size = 0;
    const struct {
        const char* name;
        const vola_picture* pic;
        int format, bpp, bits;
    } cases[] = {
        {"TIM 8", &pic, VOLA_FILE_TIM, 8, 0},   {"TIM 16", &direct, VOLA_FILE_TIM, 16, 0},
        {"TIM 24", &direct, VOLA_FILE_TIM, 24, 0}, {"BMP 4", &pic, VOLA_FILE_BMP, 4, 0},
        {"BMP 8", &pic, VOLA_FILE_BMP, 8, 0},   {"BMP 24", &direct, VOLA_FILE_BMP, 24, 0},
        {"SGI 8", &direct, VOLA_FILE_SGI, 0, 8}, {"SGI 16", &direct, VOLA_FILE_SGI, 0, 16},
        {"TIFF palette", &pic, VOLA_FILE_TIFF, 0, 0}, {"TIFF RGB", &direct, VOLA_FILE_TIFF, 0, 8},
        {"ILBM", &pic, VOLA_FILE_ILBM, 0, 0},   {"TPX", &direct, VOLA_FILE_TPX, 0, 0},
        {"PNG palette", &pic, VOLA_FILE_PNG, 0, 0}, {"PNG RGB", &direct, VOLA_FILE_PNG, 0, 16},
    };
    for (const auto& c : cases) {
        vola_save_options o = to(c.format, c.bpp);
        o.bits_per_sample = c.bits;
        const Bytes file = save(*c.pic, o);
        Loaded whole;
        ASSERT_EQ(load(file, whole), VOLA_STATUS_OK) << c.name;
        const std::vector<uint8_t> want(whole.pic->rgba, whole.pic->rgba + size_t(w) * h * 4);
        for (size_t n = 0; n < file.size(); ++n) {
            vola_picture* got = nullptr;
            vola_message msg;
            // A TIM cut where its CLUT block ends is a palette-only file, and
            // loads as one: the picture of its CLUT rows.
            const bool palette_only = vola_load_memory(file.data(), n, nullptr, &got, &msg) == VOLA_STATUS_OK &&
                                      got->format == VOLA_FILE_TIM && got->tim_word_width == 0;
            if (palette_only) {
                EXPECT_EQ(std::string(got->detail).rfind("palette only", 0), 0u) << got->detail;
                EXPECT_EQ(n, 8 + 12 + 2 * size_t(got->tim_clut_width) * size_t(got->tim_clut_height)) << c.name;
            } else if (got) {
                EXPECT_EQ(std::vector<uint8_t>(got->rgba, got->rgba + size_t(w) * h * 4), want)
                    << c.name << ": cut at " << n << " of " << file.size() << " loads another picture";
                // PNG: the last IDAT's CRC and IEND (16 bytes) guard no pixel;
                // zlib's own check sum has already vouched for the data.
                const size_t slack = c.format == VOLA_FILE_PNG ? 16 : 4;
                EXPECT_GE(n + slack, file.size()) << c.name << ": cut at " << n << " of " << file.size()
                                              << " loads, though more than the end was cut";
            }
            vola_picture_free(got);
        }
    }
}

}  // namespace
