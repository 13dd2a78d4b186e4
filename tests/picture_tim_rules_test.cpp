// The rules that turn colours into TIM words, and dithering to palettes and
// to 15-bit colour.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "picture/layer.h"

using namespace vola::picture;

namespace {

// Every case starts from the library's own initialised options, so a row changes only the fields
// it is about and a changed default shows up as a failing row.
vola_save_options defaults() {
    vola_save_options o;
    vola_save_options_init(&o);
    return o;
}

TEST(TimWordRules, EachRuleGivesItsWord) {
    // Each row gives a change to the default options, one pixel and the exact word expected. The
    // alpha rows sit on both sides of a limit: 63 is transparent and 128 semi-transparent, while
    // 192 is already opaque, so a limit is the first alpha value its rule no longer catches.
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*set)(vola_save_options&);
        uint8_t rgba[4];
        // Three states, not two: 0 means the picture states a clear bit, which overrides the alpha
        // rule and keeps black at 0x0000, while -1 leaves the choice to the options.
        int stp;    // the picture's own bit, -1 none
        int index;  // -1 direct colour
        // Red is in bits 0 to 4, green in 5 to 9, blue in 10 to 14 and STP in bit 15. Colour 255,
        // 8, 0 reduces to 31, 1, 0 and gives 0x001F | (1 << 5). Nudged black, 0x0400, is therefore
        // blue 1.
        uint16_t word;
    } cases[] = {
        {"opaque colour", [](vola_save_options&) {}, {255, 8, 0, 255}, -1, -1, 0x001F | (1 << 5)},
        {"alpha 0 is transparent", [](vola_save_options&) {}, {255, 255, 255, 0}, -1, -1, 0x0000},
        {"alpha 63 is transparent", [](vola_save_options&) {}, {255, 255, 255, 63}, -1, -1, 0x0000},
        {"alpha 128 is semi-transparent", [](vola_save_options&) {}, {248, 0, 0, 128}, -1, -1, 0x801F},
        {"alpha 192 is opaque", [](vola_save_options&) {}, {248, 0, 0, 192}, -1, -1, 0x001F},
        {"the picture's STP bit is kept", [](vola_save_options&) {}, {0, 0, 248, 255}, 1, -1, 0xFC00},
        {"the picture's clear bit wins over alpha 128", [](vola_save_options&) {}, {0, 0, 248, 128}, 0, -1, 0x7C00},
        {"opaque black stays visible", [](vola_save_options&) {}, {0, 0, 0, 255}, -1, -1, 0x8000},
        {"a TIM's own stored black stays", [](vola_save_options&) {}, {0, 0, 0, 255}, 0, -1, 0x0000},
        {"black nudged", [](vola_save_options& o) { o.black_rule = VOLA_BLACK_NUDGE; }, {7, 7, 7, 255}, -1, -1, 0x0400},
        {"black transparent", [](vola_save_options& o) { o.black_rule = VOLA_BLACK_TRANSPARENT; }, {0, 0, 0, 255}, -1, -1, 0x0000},
        {"threshold never", [](vola_save_options& o) { o.alpha_threshold = -1; o.semi_threshold = -1; }, {248, 0, 0, 0}, -1, -1, 0x001F},
        {"threshold 200", [](vola_save_options& o) { o.alpha_threshold = 200; }, {248, 0, 0, 199}, -1, -1, 0x0000},
        {"colour key", [](vola_save_options& o) { o.flags |= VOLA_SAVE_COLOUR_KEY; o.transparent_colour = 0xFF00FF; }, {255, 0, 255, 255}, -1, -1, 0x0000},
        {"colour key other colour", [](vola_save_options& o) { o.flags |= VOLA_SAVE_COLOUR_KEY; o.transparent_colour = 0xFF00FF; }, {255, 0, 254, 255}, -1, -1, 0x7C1F},
        {"index key", [](vola_save_options& o) { o.flags |= VOLA_SAVE_INDEX_KEY; o.transparent_index = 3; }, {255, 255, 255, 255}, -1, 3, 0x0000},
        {"stp none ignores alpha 128", [](vola_save_options& o) { o.stp_rule = VOLA_STP_NONE; }, {248, 0, 0, 128}, -1, -1, 0x001F},
        {"stp colours", [](vola_save_options& o) { o.stp_rule = VOLA_STP_COLOURS; }, {248, 0, 0, 255}, -1, -1, 0x801F},
        {"stp colours leaves black to the black rule", [](vola_save_options& o) { o.stp_rule = VOLA_STP_COLOURS; o.black_rule = VOLA_BLACK_TRANSPARENT; }, {0, 0, 0, 255}, -1, -1, 0x0000},
        {"stp black", [](vola_save_options& o) { o.stp_rule = VOLA_STP_BLACK; o.black_rule = VOLA_BLACK_TRANSPARENT; }, {0, 0, 0, 255}, -1, -1, 0x8000},
        {"stp all", [](vola_save_options& o) { o.stp_rule = VOLA_STP_ALL; }, {8, 0, 0, 255}, -1, -1, 0x8001},
    };
    for (const auto& c : cases) {
        vola_save_options o = defaults();
        c.set(o);
        TimWordRules rules(o);
        // The five-bit channels and the full pixel are both passed because the colour key compares
        // all eight bits: 255, 0, 254 reduces to the same five-bit colour as the key 0xFF00FF, yet
        // must come out as 0x7C1F and not as transparent.
        const uint16_t w = rules.word(c.rgba[0] >> 3, c.rgba[1] >> 3, c.rgba[2] >> 3, c.rgba, c.stp, c.index);
        EXPECT_EQ(w, c.word) << c.name << std::hex << ": 0x" << w;
    }
}

TEST(TimWordRules, TheNoteCountsWhatEachRuleChanged) {
    vola_save_options o = defaults();
    o.flags |= VOLA_SAVE_COLOUR_KEY;
    o.transparent_colour = 0x00FF00;
    TimWordRules rules(o);
    // One pixel for the colour key, two under alpha 64, one opaque black, one with alpha 100 for
    // the semi-transparent rule, and a last one that no rule changes and the note must not
    // mention.
    const uint8_t px[][4] = {{0, 255, 0, 255}, {1, 2, 3, 10}, {1, 2, 3, 20}, {0, 0, 0, 255}, {9, 9, 9, 100}, {50, 50, 50, 255}};
    // The returned words are ignored; the calls matter for the counts that the rules object keeps
    // until report reads them.
    for (const auto& p : px) rules.word(p[0] >> 3, p[1] >> 3, p[2] >> 3, p, -1, -1);
    vola_load_options lo;
    vola_load_options_init(&lo);
    Context ctx(lo, false);
    rules.report(ctx, "pixels");
    EXPECT_EQ(ctx.notes(),
              "TIM: 1 pixel of colour #00ff00 made transparent (0x0000); 2 pixels with alpha below 64 made "
              "transparent (0x0000); 1 pixel with alpha below 192 made semi-transparent (STP); 1 pixel of "
              "opaque black kept visible (0x8000)");
    // Rules that have seen no pixel must add nothing at all, not a line of zero counts.
    Context quiet(lo, false);
    TimWordRules(defaults()).report(quiet, "pixels");
    EXPECT_EQ(quiet.notes(), "");
}

TEST(TimWordRules, DirectWordsAreEachPixelsWordAndCountAlike) {
    // Every alpha, black and near-black colours among others, and a count
    // that leaves a tail past the pixels taken several at a time.
    const size_t n = 1037;
    std::vector<uint8_t> px(4 * n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = &px[4 * i];
        // Every fifth pixel has red below 8, green below 3 and blue 0, so all three channels
        // become 0 after the shift by 3 and reach the black rules, though the eight-bit colour is
        // often not pure black.
        const bool dark = i % 5 == 0;
        p[0] = dark ? uint8_t(i % 8) : uint8_t(i * 37);
        p[1] = dark ? uint8_t(i % 3) : uint8_t(i * 101 >> 2);
        p[2] = dark ? 0 : uint8_t(i * 7);
        // 13 is odd, so the low byte of i * 13 takes all 256 values in each run of 256 pixels.
        p[3] = uint8_t(i * 13);
    }
    // Pixel 10 becomes opaque 0xFF00FF, so the colour key case is sure to have a match.
    px[4 * 10 + 0] = 255, px[4 * 10 + 1] = 0, px[4 * 10 + 2] = 255, px[4 * 10 + 3] = 255;
    const struct {
        const char* name;
        void (*set)(vola_save_options&);
    } cases[] = {
        {"defaults", [](vola_save_options&) {}},
        {"stp none", [](vola_save_options& o) { o.stp_rule = VOLA_STP_NONE; }},
        {"stp black, black nudged", [](vola_save_options& o) { o.stp_rule = VOLA_STP_BLACK; o.black_rule = VOLA_BLACK_NUDGE; }},
        {"stp colours, black transparent", [](vola_save_options& o) { o.stp_rule = VOLA_STP_COLOURS; o.black_rule = VOLA_BLACK_TRANSPARENT; }},
        {"stp all", [](vola_save_options& o) { o.stp_rule = VOLA_STP_ALL; }},
        {"thresholds never", [](vola_save_options& o) { o.alpha_threshold = -1; o.semi_threshold = -1; }},
        {"thresholds above every alpha", [](vola_save_options& o) { o.alpha_threshold = 300; o.semi_threshold = 256; }},
        {"thresholds 1 and 255", [](vola_save_options& o) { o.alpha_threshold = 1; o.semi_threshold = 255; }},
        {"index key 3 (no pixel has an index)", [](vola_save_options& o) { o.flags |= VOLA_SAVE_INDEX_KEY; o.transparent_index = 3; }},
        {"index key -1", [](vola_save_options& o) { o.flags |= VOLA_SAVE_INDEX_KEY; o.transparent_index = -1; }},
        {"colour key", [](vola_save_options& o) { o.flags |= VOLA_SAVE_COLOUR_KEY; o.transparent_colour = 0xFF00FF; }},
    };
    vola_load_options lo;
    vola_load_options_init(&lo);
    for (const auto& c : cases) {
        vola_save_options o = defaults();
        c.set(o);
        // Two separate objects, since each keeps its own counts and the two reports are compared
        // at the end.
        TimWordRules one(o), many(o);
        // The 0xAA fill makes a word that was never written differ from the expected one, where a
        // zero fill would pass for a transparent pixel.
        std::vector<uint8_t> expected(2 * n), got(2 * n, 0xAA);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = &px[4 * i];
            const uint16_t w = one.word(p[0] >> 3, p[1] >> 3, p[2] >> 3, p, -1, -1);
            // The expected bytes are low byte first, whatever the byte order of the machine
            // running the test.
            expected[2 * i] = uint8_t(w);
            expected[2 * i + 1] = uint8_t(w >> 8);
        }
        // In two calls, the first ending mid-way through a group.
        many.direct_words(px.data(), 21, got.data());
        // The input moves on by 4 bytes a pixel and the output by 2, so this call starts at byte
        // 84 of px and byte 42 of got. The counts must add up over both calls for the notes to
        // match.
        many.direct_words(px.data() + 4 * 21, n - 21, got.data() + 2 * 21);
        EXPECT_EQ(got, expected) << c.name;
        Context a(lo, false), b(lo, false);
        one.report(a, "pixels");
        many.report(b, "pixels");
        EXPECT_EQ(b.notes(), a.notes()) << c.name;
        // Two empty notes would also be equal, so each case has to prove that at least one rule
        // took effect.
        EXPECT_NE(a.notes(), "") << c.name;
    }
}

// A horizontal grey ramp, rows alike.
std::vector<uint8_t> ramp(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // The width must be at least 2, or this divides by zero. At width 256 the grey equals
            // x, which makes the expected errors easy to work out.
            p[0] = p[1] = p[2] = uint8_t(x * 255 / (w - 1));
            p[3] = 255;
        }
    return px;
}

// Mean absolute difference between the ramp and what the output shows,
// averaged over 8 x 8 blocks: what a viewer sees from a distance.
double block_error(const std::vector<uint8_t>& src, const std::vector<int>& shown, int w, int h) {
    double total = 0;
    int blocks = 0;
    for (int by = 0; by + 8 <= h; by += 8)
        for (int bx = 0; bx + 8 <= w; bx += 8) {
            double a = 0, b = 0;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    // Red alone is read, which is enough because the ramp has equal channels.
                    a += src[(size_t(y) * w + x) * 4];
                    b += shown[size_t(y) * w + x];
                }
            total += std::fabs(a - b) / 64;
            ++blocks;
        }
    return total / blocks;
}

TEST(Dither, DiffusionTracksTheSourceBetterThanNearestColour) {
    const int w = 256, h = 16;
    const auto src = ramp(w, h);
    // Black and white only: the plainest test of diffusion.
    const uint8_t bw[] = {0, 0, 0, 255, 255, 255, 255, 255};
    double err[3];
    // The dither constants index err below, so they have to lie in the range this loop covers.
    for (int d = 0; d < 3; ++d) {
        std::vector<uint8_t> idx(size_t(w) * h), again(size_t(w) * h);
        map_to_palette(src.data(), w, h, bw, 2, 8, d, idx.data());
        map_to_palette(src.data(), w, h, bw, 2, 8, d, again.data());
        EXPECT_EQ(idx, again) << "dither " << d << " is not deterministic";
        std::vector<int> shown(idx.size());
        for (size_t i = 0; i < idx.size(); ++i) shown[i] = idx[i] ? 255 : 0;
        err[d] = block_error(src, shown, w, h);
    }
    // Nearest colour turns greys up to 127 black and the rest white, so block errors run from 3.5
    // to 123.5 and average 63.5.
    EXPECT_GT(err[VOLA_DITHER_NONE], 50);
    EXPECT_LT(err[VOLA_DITHER_FLOYD_STEINBERG], 12);
    EXPECT_LT(err[VOLA_DITHER_ORDERED], 20);
}

TEST(Dither, FifteenBitReductionMeasuresAgainstTheShownColour) {
    const int w = 256, h = 16;
    const auto src = ramp(w, h);
    double err[3];
    for (int d = 0; d < 3; ++d) {
        std::vector<uint8_t> out(size_t(w) * h * 3);
        reduce_to_5bit(src.data(), w, h, d, out.data());
        std::vector<int> shown(size_t(w) * h);
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_LE(out[3 * i], 31);
            // The five-bit value is widened back to the eight-bit scale first, so that the error
            // is measured on the same scale as the source.
            shown[i] = widen5(out[3 * i]);
        }
        err[d] = block_error(src, shown, w, h);
    }
    // Without dithering the top five bits are kept, as the writers always did.
    std::vector<uint8_t> plain(size_t(w) * h * 3);
    reduce_to_5bit(src.data(), w, h, VOLA_DITHER_NONE, plain.data());
    // Pixel 200 of the ramp has grey 200, which must give 25.
    EXPECT_EQ(plain[3 * 200], src[4 * 200] >> 3);
    EXPECT_LT(err[VOLA_DITHER_FLOYD_STEINBERG], err[VOLA_DITHER_NONE] / 2);
    EXPECT_LT(err[VOLA_DITHER_ORDERED], err[VOLA_DITHER_NONE]);
    // A colour that 5 bits show exactly is left alone by every method.
    std::vector<uint8_t> flat(64 * 4);
    for (int i = 0; i < 64; ++i) {
        // Three different levels, so swapped channels would fail too.
        flat[4 * i] = uint8_t(widen5(19));
        flat[4 * i + 1] = uint8_t(widen5(3));
        flat[4 * i + 2] = uint8_t(widen5(31));
        flat[4 * i + 3] = 255;
    }
    for (int d = 0; d < 3; ++d) {
        std::vector<uint8_t> out(64 * 3);
        reduce_to_5bit(flat.data(), 8, 8, d, out.data());
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(out[3 * i], 19) << d;
            EXPECT_EQ(out[3 * i + 1], 3) << d;
            EXPECT_EQ(out[3 * i + 2], 31) << d;
        }
    }
}

}  // namespace

namespace {

// The nearest-entry search gives what a plain search of every entry gives,
// ties to the lowest index, at both precisions, duplicates in the palette
// included.
TEST(Dither, NearestEntryIsTheLinearSearchsAnswer) {
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods; without the shift, next() %
        // 2 would simply alternate.
        return seed >> 8;
    };
    for (int entries : {1, 2, 16, 100, 256}) {
        for (int bits : {5, 8}) {
            std::vector<uint8_t> pal(size_t(entries) * 4);
            for (auto& v : pal) v = uint8_t(next() & 0xF0);  // coarse values make ties
            // About half the entries become fully opaque, the others keep a coarse alpha, so alpha
            // takes part in the choice.
            for (int e = 0; e < entries; ++e)
                if (next() % 2) pal[4 * size_t(e) + 3] = 255;
            const int w = 64, h = 16;
            std::vector<uint8_t> px(size_t(w) * h * 4);
            for (auto& v : px) v = uint8_t(next());
            std::vector<uint8_t> got(size_t(w) * h);
            map_to_palette(px.data(), w, h, pal.data(), entries, bits, VOLA_DITHER_NONE, got.data());
            for (size_t i = 0; i < got.size(); ++i) {
                const uint8_t* p = &px[4 * i];
                int best = 0;
                long best_d = -1;
                for (int e = 0; e < entries; ++e) {
                    long d = 0;
                    // Alpha weighs most: a difference of 10 costs 1600 in alpha but 400 in green.
                    const int weight[4] = {3, 4, 2, 16};
                    for (int c = 0; c < 4; ++c) {
                        const int v = pal[4 * size_t(e) + size_t(c)];
                        // At 5 bits a palette colour is compared as it will be shown, after
                        // narrowing and widening; alpha is compared in full at both precisions.
                        const int shown = c < 3 && bits == 5 ? widen5(v >> 3) : v;
                        d += long(weight[c]) * (p[c] - shown) * (p[c] - shown);
                    }
                    // The strict comparison keeps the earlier entry on a tie, so duplicates
                    // resolve to the lowest index.
                    if (best_d < 0 || d < best_d) best_d = d, best = e;
                }
                ASSERT_EQ(got[i], best) << entries << " entries, " << bits << " bits, pixel " << i;
            }
        }
    }
}

}  // namespace
