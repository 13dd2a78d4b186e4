// Palettes for indexed targets (picture/indexed.cpp): an indexed picture's
// own palette, exact palettes at the target's precision, and the stated,
// deterministic reduction of pictures with more colours than fit.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "picture/layer.h"

namespace {

using vola::picture::Context;
using vola::picture::Indexed;
using vola::picture::make_indexed;

// A direct-colour picture and its storage.
struct Direct {
    std::vector<uint8_t> rgba;
    vola_picture pic{};
    Direct(int w, int h, const std::vector<uint8_t>& pixels) : rgba(pixels) {
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        pic.rgba = rgba.data();
        pic.tpx_field = -1;
    }
};

// w x h pixels, pixel i coloured colour(i % count), opaque.
template <class F>
std::vector<uint8_t> pixels(int w, int h, int count, F colour) {
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) {
        const auto c = colour(i % count);
        px.insert(px.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255});
    }
    return px;
}

std::array<int, 3> spread(int k) { return {(k * 37) & 255, (k * 101) & 255, (k * 7 + k / 256) & 255}; }

struct Outcome {
    int status;
    Indexed out;
    std::string notes;
};

Outcome run(const vola_picture& pic, int max_colours, int bits, int dither = VOLA_DITHER_NONE) {
    vola_load_options o;
    vola_load_options_init(&o);
    Context ctx(o, false);
    Outcome r;
    r.status = make_indexed(pic, max_colours, bits, dither, ctx, r.out);
    r.notes = ctx.notes();
    return r;
}

// Root mean square distance between the picture and its indexed form.
double rms(const std::vector<uint8_t>& rgba, const Indexed& ix) {
    double sum = 0;
    const size_t n = ix.indices.size();
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) {
            const double d = double(rgba[4 * i + c]) - ix.palette[4 * ix.indices[i] + c];
            sum += d * d;
        }
    return std::sqrt(sum / double(n));
}

TEST(PictureIndexed, AnIndexedPictureKeepsItsPaletteOrIsCutToTheEntriesInUse) {
    // 200 palette entries, 12 of them in use.
    std::vector<uint8_t> palette, indices, rgba;
    for (int k = 0; k < 200; ++k) palette.insert(palette.end(), {uint8_t(k), uint8_t(255 - k), 9, 255});
    for (int i = 0; i < 32; ++i) {
        const uint8_t idx = uint8_t((i % 12) * 15);
        indices.push_back(idx);
        rgba.insert(rgba.end(), palette.begin() + 4 * idx, palette.begin() + 4 * idx + 4);
    }
    Direct d(8, 4, rgba);
    d.pic.indices = indices.data();
    d.pic.palette = palette.data();
    d.pic.palette_size = 200;
    d.pic.palette_rows = 1;

    Outcome r = run(d.pic, 256, 8);
    ASSERT_EQ(r.status, VOLA_STATUS_OK);
    EXPECT_EQ(r.out.indices, indices);
    EXPECT_EQ(r.out.palette, palette);
    EXPECT_EQ(r.notes, "");

    r = run(d.pic, 16, 5);
    ASSERT_EQ(r.status, VOLA_STATUS_OK);
    EXPECT_EQ(r.notes, "palette of 200 entries cut to the 12 in use");
    ASSERT_EQ(r.out.entries(), 12u);
    EXPECT_EQ(rms(rgba, r.out), 0.0);
    // The kept entries stay in their order.
    EXPECT_EQ(r.out.indices[0], 0);
    EXPECT_EQ(r.out.indices[11], 11);

    // Too many in use: a palette is made from the colours, and that is said.
    r = run(d.pic, 8, 8);
    ASSERT_EQ(r.status, VOLA_STATUS_OK);
    EXPECT_EQ(r.out.entries(), 8u);
    EXPECT_EQ(r.notes, "12 colours reduced to 8 by median cut refined by k-means (no dithering)");
}

TEST(PictureIndexed, DirectColourGetsAnExactPaletteAtTheTargetsPrecision) {
    struct Case {
        const char* name;
        int count;
        int bits;
        size_t entries;
    };
    // fine(k) differs from fine(k + 16) only below the top five bits.
    auto fine = [](int k) { return std::array<int, 3>{8 * (k % 16) + (k / 16) % 8, 40, 200}; };
    const Case cases[] = {
        {"256 colours at 8 bits", 256, 8, 256},
        {"300 fine colours at 5 bits", 300, 5, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto px = c.bits == 8 ? pixels(20, 15, c.count, spread) : pixels(20, 15, c.count, fine);
        const Direct d(20, 15, px);
        const Outcome r = run(d.pic, 256, c.bits);
        ASSERT_EQ(r.status, VOLA_STATUS_OK);
        EXPECT_EQ(r.notes, "");
        ASSERT_EQ(r.out.entries(), c.entries);
        // First appearance order, colours at the target's precision.
        const uint8_t keep = uint8_t(0xFF << (8 - c.bits));
        for (size_t i = 0; i < r.out.indices.size(); ++i) {
            if (i < c.entries) EXPECT_EQ(r.out.indices[i], i);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(r.out.palette[4 * r.out.indices[i] + k], px[4 * i + k] & keep) << i;
        }
    }
}

TEST(PictureIndexed, MoreColoursAreReducedDeterministicallyAndSaidSo) {
    const auto px = pixels(20, 15, 300, spread);
    const Direct d(20, 15, px);
    struct Case {
        int max_colours, bits;
        const char* note;
        double worst;
    };
    const Case cases[] = {
        {256, 8, "300 colours reduced to 256 by median cut refined by k-means (no dithering)", 12},
        // Counted at five bits, 38 of the colours fall together.
        {16, 5, "262 colours reduced to 16 by median cut refined by k-means (no dithering)", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const Outcome a = run(d.pic, c.max_colours, c.bits);
        ASSERT_EQ(a.status, VOLA_STATUS_OK);
        EXPECT_EQ(a.notes, c.note);
        ASSERT_EQ(a.out.entries(), size_t(c.max_colours));
        ASSERT_EQ(a.out.indices.size(), 300u);
        for (uint8_t i : a.out.indices) ASSERT_LT(i, a.out.entries());
        EXPECT_LT(rms(px, a.out), c.worst);
        // Entries lie on the target's grid.
        for (size_t e = 0; e < a.out.entries(); ++e)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(a.out.palette[4 * e + k] % (1 << (8 - c.bits)), 0);
        // Deterministic.
        const Outcome b = run(d.pic, c.max_colours, c.bits);
        EXPECT_EQ(a.out.indices, b.out.indices);
        EXPECT_EQ(a.out.palette, b.out.palette);
    }

    // A picture large enough for the histogram table gives a reduction too.
    std::vector<uint8_t> big;
    for (int i = 0; i < 1100 * 1000; ++i)
        big.insert(big.end(), {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 255});
    const Direct large(1100, 1000, big);
    const Outcome r = run(large.pic, 256, 8);
    ASSERT_EQ(r.status, VOLA_STATUS_OK);
    EXPECT_EQ(r.out.entries(), 256u);
    EXPECT_LT(rms(big, r.out), 24.0);
}

TEST(PictureIndexed, AlphaKeepsTransparentPixelsApart) {
    // Half the pixels are transparent versions of the other half's colours.
    auto with_alpha = [](int count) {
        std::vector<uint8_t> px = pixels(20, 20, count, spread);
        for (size_t i = 0; i < px.size() / 4; i += 2) px[4 * i + 3] = 0;
        return px;
    };
    const auto few = with_alpha(20);
    const Direct exact(20, 20, few);
    Outcome r = run(exact.pic, 256, 8);
    ASSERT_EQ(r.status, VOLA_STATUS_OK);
    EXPECT_EQ(rms(few, r.out), 0.0);

    const auto many = with_alpha(400);
    const Direct reduced(20, 20, many);
    r = run(reduced.pic, 64, 8);
    ASSERT_EQ(r.status, VOLA_STATUS_OK);
    for (size_t i = 0; i < r.out.indices.size(); ++i)
        ASSERT_EQ(r.out.palette[4 * r.out.indices[i] + 3], many[4 * i + 3]) << i;
}


TEST(PictureIndexed, ATimOfFourBitsGetsTheReductionThroughVolaSave) {
    // 17 colours at 4 bits: reduced to 16 CLUT entries, and the note says so.
    std::vector<uint8_t> px;
    for (int i = 0; i < 8 * 3; ++i) {
        const int c = i % 17;
        px.insert(px.end(), {uint8_t(c * 8), uint8_t(255 - c * 8), uint8_t(c * 40 % 256), 255});
    }
    const Direct d(8, 3, px);
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TIM;
    o.bits_per_pixel = 4;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    ASSERT_EQ(vola_save_memory(&d.pic, &o, &data, &size, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_NE(std::string(msg.text).find("17 colours reduced to 16 by median cut refined by k-means (no dithering)"),
              std::string::npos)
        << msg.text;
    vola_picture* back = nullptr;
    ASSERT_EQ(vola_load_memory(data, size, nullptr, &back, &msg), VOLA_STATUS_OK) << msg.text;
    vola_free(data);
    EXPECT_EQ(back->tim_flags, 8);
    double sum = 0;
    for (size_t i = 0; i < px.size(); ++i)
        if (i % 4 != 3) sum += (double(back->rgba[i]) - px[i]) * (double(back->rgba[i]) - px[i]);
    EXPECT_LT(std::sqrt(sum / 24), 30.0);
    vola_picture_free(back);
}

}  // namespace

namespace {

TEST(PictureIndexed, AReductionIsDitheredWhenAskedAndTheNoteSaysHow) {
    // A grey ramp of 64 levels across, the same on every row: reduced to 4
    // colours, undithered rows are runs of one colour each.
    const int w = 64, h = 8;
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(4 * x), uint8_t(4 * x), uint8_t(4 * x), 255});
    const Direct d(w, h, px);
    auto runs = [&](const Indexed& ix) {
        int n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 1; x < w; ++x) n += ix.indices[size_t(y * w + x)] != ix.indices[size_t(y * w + x - 1)];
        return n;
    };
    const Outcome plain = run(d.pic, 4, 8);
    ASSERT_EQ(plain.status, VOLA_STATUS_OK);
    EXPECT_EQ(plain.notes, "64 colours reduced to 4 by median cut refined by k-means (no dithering)");
    EXPECT_EQ(runs(plain.out), 3 * h);
    const struct {
        int dither;
        const char* note;
    } cases[] = {
        {VOLA_DITHER_ORDERED, "64 colours reduced to 4 by median cut refined by k-means (ordered dithering)"},
        {VOLA_DITHER_FLOYD_STEINBERG,
         "64 colours reduced to 4 by median cut refined by k-means (Floyd-Steinberg dithering)"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(d.pic, 4, 8, c.dither);
        ASSERT_EQ(r.status, VOLA_STATUS_OK);
        EXPECT_EQ(r.notes, c.note);
        // The same palette, the pixels spread between its entries...
        EXPECT_EQ(r.out.palette, plain.out.palette);
        EXPECT_GT(runs(r.out), 3 * runs(plain.out)) << c.dither;
        EXPECT_EQ(run(d.pic, 4, 8, c.dither).out.indices, r.out.indices);  // deterministic
        // ...and error diffusion keeps each column's mean grey nearer the
        // source than the undithered runs do.
        if (c.dither != VOLA_DITHER_FLOYD_STEINBERG) continue;
        double err_plain = 0, err = 0;
        for (int x = 0; x < w; ++x) {
            double m = 0, mp = 0;
            for (int y = 0; y < h; ++y) {
                m += r.out.palette[4 * r.out.indices[size_t(y * w + x)]];
                mp += plain.out.palette[4 * plain.out.indices[size_t(y * w + x)]];
            }
            err += std::abs(m / h - 4 * x);
            err_plain += std::abs(mp / h - 4 * x);
        }
        EXPECT_LT(err, err_plain) << c.dither;
    }
    // An exact palette needs no dithering and is not dithered.
    const Outcome exact = run(d.pic, 64, 8, VOLA_DITHER_FLOYD_STEINBERG);
    EXPECT_EQ(exact.notes, "");
    EXPECT_EQ(rms(px, exact.out), 0.0);
}

TEST(PictureIndexed, BmpAndIlbmTargetsDitherTheirReduction) {
    const int w = 32, h = 4;
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(8 * x), 0, uint8_t(255 - 8 * x), 255});
    const Direct d(w, h, px);
    for (int format : {VOLA_FILE_BMP, VOLA_FILE_ILBM}) {
        std::string plain_bytes;
        for (int dither : {VOLA_DITHER_NONE, VOLA_DITHER_FLOYD_STEINBERG}) {
            vola_save_options o;
            vola_save_options_init(&o);
            o.format = format;
            o.bits_per_pixel = 1;
            o.dither = dither;
            void* data = nullptr;
            size_t size = 0;
            vola_message msg;
            ASSERT_EQ(vola_save_memory(&d.pic, &o, &data, &size, &msg), VOLA_STATUS_OK) << msg.text;
            const std::string bytes(static_cast<char*>(data), size);
            vola_free(data);
            const std::string note = msg.text;
            if (dither == VOLA_DITHER_NONE) {
                EXPECT_NE(note.find("(no dithering)"), std::string::npos) << note;
                plain_bytes = bytes;
            } else {
                EXPECT_NE(note.find("(Floyd-Steinberg dithering)"), std::string::npos) << note;
                EXPECT_NE(bytes, plain_bytes) << format;
            }
        }
    }
}

}  // namespace
