// TIM through the picture layer: every CLUT row, STP bits, 24-bit rows, the
// refusals of broken files, and saves that give the loaded file back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16le;
using vola::test::put_u32le;

// A TIM file in parts: flags, an optional CLUT block and the pixel block.
// A length of 0 means the length the block's size gives.
struct TimFile {
    // The low three bits pick the pixel mode (0 is 4-bit, 1 is 8-bit, 2 is 16-bit, 3 is 24-bit)
    // and bit 3 says a CLUT block comes first, so 9 is an 8-bit picture with a CLUT.
    uint32_t flags = 2;
    // This alone decides whether bytes() writes a CLUT block; bit 3 of flags is not consulted. A
    // builder that wants a well-formed file has to set both.
    bool clut = false;
    // The width is the number of entries in one CLUT row and the height is the number of rows.
    // Neither is derived from clut_words, so a change to one of them alone gives a file whose size
    // fields disagree.
    int clut_x = 320, clut_y = 481, clut_w = 0, clut_h = 0;
    uint32_t clut_len = 0;
    std::vector<uint16_t> clut_words;
    // The pixel block stores its width in 16-bit words, not in pixels: a 4-bit row of 8 pixels has
    // words = 2.
    int x = 640, y = 7, words = 0, height = 0;
    uint32_t pixel_len = 0;
    Bytes pixels;  // the pixel block's data bytes

    // Writes the fields as they stand and checks nothing, which is what lets the refusal cases
    // describe a broken file by changing one or two members.
    Bytes bytes() const {
        Bytes b;
        // 16 (0x10) is the identifier that opens a TIM file.
        put_u32le(b, 16);
        put_u32le(b, flags);
        if (clut) {
            // A block's length counts its own 12-byte header: 4 bytes of length and four 16-bit
            // fields. Two rows of 16 entries give 12 + 2 * 32 = 76.
            put_u32le(b, clut_len ? clut_len : uint32_t(12 + 2 * clut_words.size()));
            put_u16le(b, clut_x);
            put_u16le(b, clut_y);
            put_u16le(b, clut_w);
            put_u16le(b, clut_h);
            for (uint16_t w : clut_words) put_u16le(b, w);
        }
        // The same 12-byte header is counted here, so 8 bytes of pixels give a length of 20.
        put_u32le(b, pixel_len ? pixel_len : uint32_t(12 + pixels.size()));
        put_u16le(b, x);
        put_u16le(b, y);
        put_u16le(b, words);
        put_u16le(b, height);
        b.insert(b.end(), pixels.begin(), pixels.end());
        return b;
    }
};

// A 4-bit picture 8 x 2 with a CLUT of two 16-entry rows: row 0 holds
// 0x0000 (transparent) at entry 0 and STP bits on entries 3 and 5; row 1
// is another palette with 0x8000 (black drawn opaque) at entry 0.
TimFile four_bit() {
    TimFile t;
    t.flags = 8;
    t.clut = true;
    t.clut_w = 16;
    t.clut_h = 2;
    // The conditional covers the whole expression, so entry 0 is exactly 0x0000. The other entries
    // have red 2i, no green and blue 31 - i; entry 3 is 6 | 28 << 10 | 0x8000 = 0xF006.
    for (int i = 0; i < 16; ++i) t.clut_words.push_back(uint16_t(i == 0 ? 0 : (i * 2) | ((31 - i) << 10) | (i == 3 || i == 5 ? 0x8000 : 0)));
    // Full red with green i keeps every entry of this row away from 0x0000, so a picture coloured
    // through row 1 has no transparent pixel.
    for (int i = 0; i < 16; ++i) t.clut_words.push_back(uint16_t(i == 0 ? 0x8000 : (i << 5) | 0x1F));
    t.words = 2;
    t.height = 2;
    // Two words a row and two rows make 8 bytes. The low nibble of 0x0F puts index 15, the last
    // entry of a row, into the picture; the refusal of a short CLUT row counts on it.
    t.pixels = {0x10, 0x32, 0x54, 0x76, 0xBA, 0xDC, 0x0F, 0x35};
    return t;
}

// An 8-bit picture 4 x 3 with three CLUT rows of 256 entries.
TimFile eight_bit() {
    TimFile t;
    t.flags = 9;
    t.clut = true;
    t.clut_w = 256;
    t.clut_h = 3;
    // Only entry 0 of row 0 is 0x0000. The largest sum is 255 * 131 + 2 * 7777 = 48959, which fits
    // 16 bits, and sums from 0x8000 up carry the STP bit without the i % 7 term.
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) t.clut_words.push_back(uint16_t(i == 0 && r == 0 ? 0 : (i * 131 + r * 7777) | (i % 7 == 0 ? 0x8000 : 0)));
    t.words = 2;
    t.height = 3;
    // Each byte is one index. The twelve include both 0 and 255, so the first and the last entry
    // of a CLUT row are reached.
    t.pixels = {0, 1, 2, 255, 128, 7, 7, 0, 64, 65, 66, 200};
    return t;
}

// A 16-bit picture 5 x 2 of words with and without STP, including 0x0000.
TimFile sixteen_bit() {
    TimFile t;
    t.flags = 2;
    t.words = 5;
    t.height = 2;
    // Ten words for 5 x 2 pixels. 0x0000 and 0x8000 stand side by side because both are black and
    // only the STP bit tells transparent from drawn.
    for (uint16_t w : {0x0000, 0x8000, 0x7FFF, 0x001F, 0x83E0, 0x7C00, 0x0421, 0xFFFF, 0x1234, 0x0001})
        put_u16le(t.pixels, w);
    return t;
}

// A 24-bit picture of `width` pixels by 2 rows: 3 bytes a pixel and a pad
// byte when the width is odd.
TimFile twenty_four_bit(int width) {
    TimFile t;
    t.flags = 3;
    t.height = 2;
    // The pad makes the row even, so the division by 2 below is exact: width 3 gives 9 + 1 = 10
    // bytes or 5 words, width 2 gives 6 bytes or 3 words.
    const int row = 3 * width + (width & 1);
    t.words = row / 2;
    for (int y = 0; y < 2; ++y) {
        // Values past 255 wrap in the cast, for example 281 to 25 at the end of row 1 for width 7.
        // The tests compare with these stored bytes, so the wrap does not matter to them.
        for (int i = 0; i < 3 * width; ++i) t.pixels.push_back(uint8_t(y * 100 + i * 9 + 1));
        // The pad is 0 because the round-trip test expects a save to write the same byte back.
        if (width & 1) t.pixels.push_back(0);
    }
    return t;
}

// Widens 5 bits to 8 by repeating the top three bits below the value, so both ends of the range
// are reached: 0 stays 0, 16 becomes 128 | 4 = 132 and 31 becomes 248 | 7 = 255.
uint8_t widen(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }

// Loads bytes; fails the test unless the status is OK.
struct Loaded {
    // Owned by this struct: load() fills it through a reference and the destructor frees it, also
    // when a failed ASSERT leaves the test early. It stays null when a load is refused.
    vola_picture* pic = nullptr;
    ~Loaded() { vola_picture_free(pic); }
};

// Returns the status for the caller to judge. The pointer in `out` is overwritten without being
// freed, so each load that may succeed needs its own Loaded; one whose last load was refused can
// be used again.
int load(const Bytes& b, Loaded& out, uint32_t flags = 0, int clut_row = 0, std::string* msg = nullptr,
         bool probe = false) {
    vola_load_options o;
    // The defaults go in first, because the two assignments below set only the members the tests
    // vary.
    vola_load_options_init(&o);
    o.flags = flags;
    o.clut_row = clut_row;
    vola_message m;
    // A probe takes the same bytes and options as a full load, so both are held to the same checks
    // by one helper.
    const int st = probe ? vola_probe_memory(b.data(), b.size(), &o, &out.pic, &m)
                         : vola_load_memory(b.data(), b.size(), &o, &out.pic, &m);
    // The text is copied out because the message lives only in this call.
    if (msg) *msg = m.text;
    return st;
}

// Saves to memory as TIM with the options given.
int save(const vola_picture& pic, vola_save_options o, Bytes& out, std::string* msg = nullptr) {
    // `o` is a copy, so forcing the format leaves the caller's options as they were and they can
    // be changed and used for another save.
    o.format = VOLA_FILE_TIM;
    void* data = nullptr;
    size_t size = 0;
    vola_message m;
    const int st = vola_save_memory(&pic, &o, &data, &size, &m);
    if (msg) *msg = m.text;
    // On a failure `out` keeps its earlier bytes. On success they are copied before the library's
    // buffer is released below.
    if (st == VOLA_STATUS_OK) out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return st;
}

// Saves to memory in the given format with the default options, and loads
// the file back through CLUT row clut_row.
int save_and_reload(const vola_picture& pic, int format, Loaded& back, int clut_row = 0) {
    std::string msg;
    const Bytes file = vola::test::saved(pic, format, &msg);
    EXPECT_FALSE(file.empty()) << msg;
    return file.empty() ? VOLA_STATUS_ARGUMENT : load(file, back, 0, clut_row);
}

vola_save_options save_options() {
    vola_save_options o;
    vola_save_options_init(&o);
    return o;
}

TEST(PictureTim, FourBitKeepsEveryClutRowAndColoursThroughTheChosenOne) {
    // Kept for the whole test, since the expected colours are worked out again from its CLUT words
    // instead of being written down a second time.
    const TimFile t = four_bit();
    Loaded a;
    ASSERT_EQ(load(t.bytes(), a), VOLA_STATUS_OK);
    const vola_picture& p = *a.pic;
    EXPECT_EQ(p.format, VOLA_FILE_TIM);
    EXPECT_EQ(p.width, 8);
    EXPECT_EQ(p.height, 2);
    EXPECT_EQ(p.bits_per_pixel, 4);
    EXPECT_EQ(p.bits_per_sample, 5);
    EXPECT_EQ(p.channels, 3);
    EXPECT_EQ(p.has_alpha, 1);  // entry 0 of row 0 is 0x0000
    EXPECT_STREQ(p.detail, "4-bit CLUT, 2 CLUT rows");
    // The palette holds all rows one after another, 2 x 16 = 32 entries, so entry k of row r is at
    // 16 * r + k.
    EXPECT_EQ(p.palette_size, 32);
    EXPECT_EQ(p.palette_rows, 2);
    EXPECT_EQ(p.tim_flags, 8);
    EXPECT_EQ(p.tim_x, 640);
    EXPECT_EQ(p.tim_y, 7);
    EXPECT_EQ(p.tim_word_width, 2);
    EXPECT_EQ(p.tim_has_clut, 1);
    EXPECT_EQ(p.tim_clut_x, 320);
    EXPECT_EQ(p.tim_clut_y, 481);
    EXPECT_EQ(p.tim_clut_width, 16);
    EXPECT_EQ(p.tim_clut_height, 2);
    // Per-pixel words and STP bits belong to direct colour. An indexed picture carries them per
    // CLUT entry, which is checked next.
    EXPECT_EQ(p.tim_words, nullptr);
    EXPECT_EQ(p.stp, nullptr);
    // ASSERT and not EXPECT, because the loop below reads through both pointers.
    ASSERT_NE(p.tim_clut_words, nullptr);
    ASSERT_NE(p.palette_stp, nullptr);
    for (int i = 0; i < 32; ++i) {
        const uint16_t w = t.clut_words[size_t(i)];
        EXPECT_EQ(p.tim_clut_words[i], w) << i;
        EXPECT_EQ(p.palette_stp[i], w >> 15) << i;
        EXPECT_EQ(p.palette[4 * i], widen(w & 31)) << i;
        EXPECT_EQ(p.palette[4 * i + 1], widen((w >> 5) & 31)) << i;
        EXPECT_EQ(p.palette[4 * i + 2], widen((w >> 10) & 31)) << i;
        // Only the exact word 0x0000 is transparent. A black with its STP bit set, 0x8000 at entry
        // 16, has alpha 255.
        EXPECT_EQ(p.palette[4 * i + 3], w == 0 ? 0 : 255) << i;
    }
    // The low nibble of each byte is the earlier pixel.
    const uint8_t want[16] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 15, 0, 5, 3};
    // 0x10 gives pixels 0 and 1, 0xBA gives 10 and 11, and 0x0F gives 15 and then 0. The colour of
    // each pixel is compared with row 0 of the palette, the row a load takes by default.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p.indices[i], want[i]) << i;
        EXPECT_EQ(0, std::memcmp(p.rgba + 4 * i, p.palette + 4 * want[i], 4)) << i;
    }

    // The same bytes through row 1: the indices mean the same, but the colours start 16 entries
    // later, so index 10 takes entry 26.
    Loaded b;
    ASSERT_EQ(load(t.bytes(), b, 0, 1), VOLA_STATUS_OK);
    EXPECT_EQ(b.pic->has_alpha, 0);  // row 1 has no 0x0000
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(0, std::memcmp(b.pic->rgba + 4 * i, b.pic->palette + 4 * (16 + want[i]), 4)) << i;
    EXPECT_EQ(b.pic->rgba[3], 255);  // 0x8000: black, drawn

    Loaded c;
    std::string msg;
    // Rows count from 0, so with two rows 2 is the first number out of range. A negative row is
    // refused as well, below.
    EXPECT_EQ(load(t.bytes(), c, 0, 2, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(c.pic, nullptr);
    EXPECT_EQ(msg, "TIM: CLUT row 2 was asked for; the file has 2 CLUT rows (0 to 1)");
    EXPECT_EQ(load(t.bytes(), c, 0, -1, &msg), VOLA_STATUS_ARGUMENT);

    Loaded r;
    // The raw flag gives the zero word alpha 255, so the picture has no alpha left, although its
    // CLUT still holds 0x0000.
    ASSERT_EQ(load(t.bytes(), r, VOLA_LOAD_TIM_RAW), VOLA_STATUS_OK);
    EXPECT_EQ(r.pic->has_alpha, 0);
    EXPECT_EQ(r.pic->palette[3], 255);  // 0x0000 is opaque black when raw
    EXPECT_EQ(r.pic->rgba[3], 255);
}

TEST(PictureTim, EightBitWithThreeClutRowsAndExtraFlagBits) {
    TimFile t = eight_bit();
    // 0x109 is 0x100 on top of 9. The mode and the CLUT bit are read from the low bits, while the
    // whole word is kept in tim_flags and named in the detail text.
    t.flags = 0x109;  // bits above the CLUT bit are set in real files and ignored
    Loaded a;
    // The last of three rows, so a wrong row stride shows up in the colours.
    ASSERT_EQ(load(t.bytes(), a, 0, 2), VOLA_STATUS_OK);
    const vola_picture& p = *a.pic;
    EXPECT_EQ(p.width, 4);
    EXPECT_EQ(p.height, 3);
    EXPECT_EQ(p.bits_per_pixel, 8);
    EXPECT_EQ(p.tim_flags, 0x109);
    EXPECT_EQ(p.palette_size, 768);
    EXPECT_EQ(p.palette_rows, 3);
    EXPECT_STREQ(p.detail, "8-bit CLUT, 3 CLUT rows, flags 0x109");
    // At 8 bits the file's byte is the index itself. Row 2 starts at entry 2 * 256 = 512, so index
    // 255 takes entry 767, the last one.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(p.indices[i], t.pixels[size_t(i)]);
        EXPECT_EQ(0, std::memcmp(p.rgba + 4 * i, p.palette + 4 * (512 + t.pixels[size_t(i)]), 4)) << i;
    }
}

TEST(PictureTim, SixteenBitWordsStpBitsAndTransparentBlack) {
    const TimFile t = sixteen_bit();
    // Raw loading changes the alpha of 0x0000 and has_alpha, nothing else: the words, STP bits and
    // colours are expected to be the same in both passes.
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "default");
        Loaded a;
        ASSERT_EQ(load(t.bytes(), a, raw ? VOLA_LOAD_TIM_RAW : 0), VOLA_STATUS_OK);
        const vola_picture& p = *a.pic;
        EXPECT_EQ(p.width, 5);
        EXPECT_EQ(p.bits_per_pixel, 16);
        EXPECT_EQ(p.has_alpha, raw ? 0 : 1);
        EXPECT_EQ(p.indices, nullptr);
        EXPECT_EQ(p.palette, nullptr);
        EXPECT_EQ(p.tim_has_clut, 0);
        EXPECT_STREQ(p.detail, "16-bit direct colour");
        ASSERT_NE(p.stp, nullptr);
        ASSERT_NE(p.tim_words, nullptr);
        for (int i = 0; i < 10; ++i) {
            // The word is put together from the file's bytes, low byte first, so the expectation
            // does not depend on the machine's byte order.
            const uint16_t w = uint16_t(t.pixels[size_t(2 * i)] | t.pixels[size_t(2 * i + 1)] << 8);
            EXPECT_EQ(p.tim_words[i], w);
            EXPECT_EQ(p.stp[i], w >> 15);
            const uint8_t want[4] = {widen(w & 31), widen((w >> 5) & 31), widen((w >> 10) & 31),
                                     uint8_t(w == 0 && !raw ? 0 : 255)};
            EXPECT_EQ(0, std::memcmp(p.rgba + 4 * i, want, 4)) << i;
        }
        // Pixel 2 starts at byte 8 of the RGBA data, so this is its red channel.
        EXPECT_EQ(p.rgba[8], 255);  // 0x7FFF is white: 31 widens to 255
    }
}

TEST(PictureTim, TwentyFourBitRowsWithAndWithoutThePadByte) {
    // The picture's width has to be found from the words: width 3 is stored as 5 words or 10
    // bytes, which hold three whole pixels and one byte over, while width 6 fills its 9 words
    // exactly.
    for (const int width : {1, 2, 3, 6, 7}) {
        SCOPED_TRACE(width);
        const TimFile t = twenty_four_bit(width);
        Loaded a;
        ASSERT_EQ(load(t.bytes(), a), VOLA_STATUS_OK);
        const vola_picture& p = *a.pic;
        EXPECT_EQ(p.width, width);
        EXPECT_EQ(p.height, 2);
        EXPECT_EQ(p.bits_per_pixel, 24);
        EXPECT_EQ(p.bits_per_sample, 8);
        EXPECT_EQ(p.has_alpha, 0);
        EXPECT_STREQ(p.detail, "24-bit direct colour");
        // The file's rows include the pad byte and the RGBA rows do not. At width 3 the second row
        // starts at byte 10 of the file's pixels but at pixel 3 of the result.
        const size_t row = size_t(3 * width + (width & 1));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(p.rgba[4 * (y * width + x) + c], c == 3 ? 255 : t.pixels[y * row + 3 * x + c]);
    }
}

// Pictures wide enough for the decoders' 16-byte steps, and of widths that
// leave every kind of tail: each pixel checked against its word, and an
// index past the CLUT found wherever it stands.
TEST(PictureTim, EveryPixelOfWidePicturesComesFromItsWord) {
    struct Case {
        uint32_t flags;
        int words;
    };
    // A row of 8 words is exactly 16 bytes. 9 words leave a tail of 2 bytes, 23 words are 2 x 16 +
    // 14 bytes and 37 words are 4 x 16 + 10.
    const Case cases[] = {{8, 8}, {8, 9}, {8, 23}, {9, 8}, {9, 17}, {9, 31}, {2, 8}, {2, 9}, {2, 37}};
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + ", " + std::to_string(c.words) + " words");
        const int bpp = c.flags == 8 ? 4 : c.flags == 9 ? 8 : 16;
        TimFile t;
        t.flags = c.flags;
        t.words = c.words;
        t.height = 3;
        if (bpp < 16) {
            t.clut = true;
            t.clut_w = bpp == 4 ? 16 : 256;
            t.clut_h = 1;
            // The product wraps at 32 bits and its upper half is taken, which scatters the entries
            // over the 16-bit range, so a wrong index is very likely to show as a wrong colour.
            for (int i = 0; i < t.clut_w; ++i) t.clut_words.push_back(uint16_t(i * 2654435761u >> 16));
            t.clut_words[0] = 0;
        }
        // A fixed seed gives the same pixels on every run, so a failure can be repeated.
        uint32_t seed = 12345;
        for (int i = 0; i < 2 * c.words * t.height; ++i) {
            seed = seed * 1103515245u + 12345u;
            // The middle bits are taken because the low bits of such a generator repeat after a
            // short period.
            t.pixels.push_back(uint8_t(seed >> 16));
        }
        // Bytes 2 and 3 form word 1, so pixel 1 is 0x0000 at 16 bits. In the CLUT pictures the
        // same bytes are indices 0, whose entry is 0x0000, so every case has a transparent pixel.
        t.pixels[3] = 0;  // 0x0000 somewhere in the 16-bit pictures
        t.pixels[2] = 0;
        Loaded a;
        ASSERT_EQ(load(t.bytes(), a), VOLA_STATUS_OK);
        const vola_picture& p = *a.pic;
        // Four pixels a word at 4 bits, two at 8 and one at 16, so 23 words at 4 bits are 92
        // pixels wide.
        const int per_word = 16 / bpp;
        ASSERT_EQ(p.width, c.words * per_word);
        bool any_zero = false;
        for (int i = 0; i < p.width * p.height; ++i) {
            uint16_t w;
            if (bpp == 16) {
                w = uint16_t(t.pixels[2 * i] | t.pixels[2 * i + 1] << 8);
                ASSERT_EQ(p.tim_words[i], w) << i;
                ASSERT_EQ(p.stp[i], w >> 15) << i;
            } else {
                // Even pixels take the low nibble and odd ones the high nibble. Rows are whole
                // words and so have an even number of pixels, which lets i / 2 run on from one row
                // into the next.
                const int index = bpp == 8 ? t.pixels[i] : (t.pixels[i / 2] >> (4 * (i & 1))) & 15;
                ASSERT_EQ(p.indices[i], index) << i;
                w = t.clut_words[index];
            }
            any_zero |= w == 0;
            const uint8_t want[4] = {widen(w & 31), widen((w >> 5) & 31), widen((w >> 10) & 31),
                                     uint8_t(w == 0 ? 0 : 255)};
            ASSERT_EQ(std::memcmp(p.rgba + 4 * i, want, 4), 0) << i;
        }
        EXPECT_EQ(p.has_alpha, any_zero ? 1 : 0);
        // Direct colour has no index that could be out of range.
        if (bpp == 16) continue;
        // One index past a shorter CLUT, inside the 16-byte steps and in the tail.
        for (size_t at : {size_t(5), t.pixels.size() - 1}) {
            TimFile bad = t;
            // Clears the top bit of every index, leaving 0 to 7 at 4 bits and 0 to 127 at 8. The
            // one planted below is then the only index past the shorter CLUT.
            for (uint8_t& b : bad.pixels) b = bpp == 4 ? uint8_t(b & 0x77) : uint8_t(b & 0x7F);
            // 0x90 puts the 9 in the high nibble, so the bad pixel is the odd one of its pair; for
            // byte 5 that is pixel 11.
            bad.pixels[at] = bpp == 4 ? 0x9 << 4 : 200;
            bad.clut_w = bpp == 4 ? 8 : 128;
            // The words shrink together with the width, so the block's length still agrees with
            // its size and the file is refused for the index alone.
            bad.clut_words.resize(bad.clut_w);
            Loaded b;
            std::string msg;
            EXPECT_EQ(load(bad.bytes(), b, 0, 0, &msg), VOLA_STATUS_CORRUPT) << at;
            EXPECT_EQ(msg, std::string("TIM: a pixel uses CLUT entry ") + (bpp == 4 ? "9" : "200") +
                               ", but the CLUT rows hold " + (bpp == 4 ? "8" : "128") + " entries");
        }
    }
}

TEST(PictureTim, ProbeFillsTheFactsWithoutPixels) {
    Loaded a;
    // has_alpha is already set by a probe, although neither the pixels nor the palette are handed
    // out.
    ASSERT_EQ(load(four_bit().bytes(), a, 0, 0, nullptr, true), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->width, 8);
    EXPECT_EQ(a.pic->tim_clut_height, 2);
    EXPECT_EQ(a.pic->has_alpha, 1);
    EXPECT_EQ(a.pic->rgba, nullptr);
    EXPECT_EQ(a.pic->palette, nullptr);
    Loaded b;
    // A row the file does not have is refused by a probe too, before any pixels are asked for.
    EXPECT_EQ(load(four_bit().bytes(), b, 0, 5, nullptr, true), VOLA_STATUS_ARGUMENT);
}

TEST(PictureTim, RefusesBrokenFiles) {
    struct Case {
        const char* name;
        Bytes file;
        int status;
        const char* message;  // the start of the message
    };
    auto with = [](TimFile t, auto change) {
        change(t);
        return t.bytes();
    };
    const Bytes base4 = four_bit().bytes();
    const Case cases[] = {
        {"header cut short", Bytes{0x10, 0, 0, 0, 8, 0}, VOLA_STATUS_CORRUPT, "TIM: the file ends inside its 8-byte header"},
        {"mode 4", with(sixteen_bit(), [](TimFile& t) { t.flags = 4; }), VOLA_STATUS_UNSUPPORTED, "TIM: pixel mode 4 (flags 0x4)"},
        {"mode 7 with CLUT", with(four_bit(), [](TimFile& t) { t.flags = 15; }), VOLA_STATUS_UNSUPPORTED, "TIM: pixel mode 7"},
        {"4-bit without CLUT", with(sixteen_bit(), [](TimFile& t) { t.flags = 0; }), VOLA_STATUS_CORRUPT,
         "TIM: a 4-bit picture needs a CLUT"},
        {"CLUT header cut short", Bytes(base4.begin(), base4.begin() + 14), VOLA_STATUS_CORRUPT,
         "TIM: the file ends inside the CLUT block's header"},
        // Block lengths that disagree with the words are read by the words
        // (see below), unless the file does not hold them.
        {"CLUT length too long, CLUT cut short", Bytes(base4.begin(), base4.begin() + 50), VOLA_STATUS_CORRUPT,
         "TIM: the CLUT block is cut short: it needs 76 bytes and the file holds 42"},
        {"CLUT cut short", Bytes(base4.begin(), base4.begin() + 50), VOLA_STATUS_CORRUPT,
         "TIM: the CLUT block is cut short: it needs 76 bytes and the file holds 42"},
        {"CLUT without entries", with(four_bit(), [](TimFile& t) { t.clut_h = 0; t.clut_words.clear(); }),
         VOLA_STATUS_CORRUPT, "TIM: the CLUT block holds no entries"},
        // A file that ends where its CLUT block ends is a palette (see below).
        {"pixel header cut short", Bytes(base4.begin(), base4.begin() + 8 + 76 + 6), VOLA_STATUS_CORRUPT,
         "TIM: the file ends inside the pixel block's header"},
        {"pixel length disagrees, pixels cut short",
         [&] { Bytes b = with(four_bit(), [](TimFile& t) { t.pixel_len = 100; }); b.pop_back(); return b; }(),
         VOLA_STATUS_CORRUPT, "TIM: the pixel block is cut short: it needs 20 bytes and the file holds 19"},
        {"pixels cut short", Bytes(base4.begin(), base4.end() - 1), VOLA_STATUS_CORRUPT,
         "TIM: the pixel block is cut short: it needs 20 bytes and the file holds 19"},
        {"no pixels", with(sixteen_bit(), [](TimFile& t) { t.words = 0; t.pixels.clear(); }), VOLA_STATUS_CORRUPT,
         "TIM: the picture has no pixels (0 x 2)"},
        {"24-bit row of one word", with(twenty_four_bit(1), [](TimFile& t) { t.words = 1; t.pixels.resize(4); }),
         VOLA_STATUS_CORRUPT, "TIM: a 24-bit row of 1 words does not hold whole pixels"},
        {"24-bit row of four words", with(twenty_four_bit(2), [](TimFile& t) { t.words = 4; t.pixels.resize(16); }),
         VOLA_STATUS_CORRUPT, "TIM: a 24-bit row of 4 words does not hold whole pixels"},
        {"index past a short CLUT row",
         with(four_bit(), [](TimFile& t) { t.clut_w = 8; t.clut_h = 4; }), VOLA_STATUS_CORRUPT,
         "TIM: a pixel uses CLUT entry 15, but the CLUT rows hold 8 entries"},
        {"length field overflows", with(sixteen_bit(), [](TimFile& t) { t.words = 0xFFFF; t.height = 0xFFFF; t.pixel_len = 0xFFFFFFFF; }),
         VOLA_STATUS_CORRUPT, "TIM: the pixel block is cut short: it needs 8589672462 bytes and the file holds 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded a;
        std::string msg;
        EXPECT_EQ(load(c.file, a, 0, 0, &msg), c.status);
        EXPECT_EQ(a.pic, nullptr);
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    }
}

// Block lengths that disagree with the blocks' words, as many real files
// carry them: the blocks are read by their words, and the load's message
// names the disagreement. (tim_test.cpp reads the same files through the
// classic functions.)
TEST(PictureTim, BlockLengthsThatDisagreeAreReadByTheWordsWithANote) {
    // The CLUT block padded by 4 bytes its length counts: the pixel block follows the padding.
    Bytes padded = four_bit().bytes();
    padded.insert(padded.begin() + 8 + 76, 4, 0xEE);
    padded[8] = 80;
    struct Case {
        const char* name;
        Bytes file;
        const char* note;
    };
    const Case cases[] = {
        {"CLUT 2 bytes long", [] { TimFile t = four_bit(); t.clut_len = 78; return t.bytes(); }(),
         "TIM: the CLUT block's length of 78 bytes disagrees with its 16 x 2 entries (76 bytes); read by the entries"},
        {"CLUT of one row's length", [] { TimFile t = four_bit(); t.clut_len = 44; return t.bytes(); }(),
         "TIM: the CLUT block's length of 44 bytes disagrees with its 16 x 2 entries (76 bytes); read by the entries"},
        {"CLUT padded", padded,
         "TIM: the CLUT block's length of 80 bytes is longer than its entries; the pixel block follows it"},
        {"pixels of 100 bytes", [] { TimFile t = four_bit(); t.pixel_len = 100; return t.bytes(); }(),
         "TIM: the pixel block's length of 100 bytes disagrees with its 2 x 2 words (20 bytes); read by the words"},
        {"16-bit pixels 2 bytes long", [] { TimFile t = sixteen_bit(); t.pixel_len = 12 + 20 + 2; return t.bytes(); }(),
         "TIM: the pixel block's length of 34 bytes disagrees with its 5 x 2 words (32 bytes); read by the words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool direct = c.file[4] == 2;
        Loaded good, a;
        ASSERT_EQ(load(direct ? sixteen_bit().bytes() : four_bit().bytes(), good), VOLA_STATUS_OK);
        std::string msg;
        ASSERT_EQ(load(c.file, a, 0, 0, &msg), VOLA_STATUS_OK) << msg;
        EXPECT_EQ(msg, c.note);
        const size_t n = 4 * size_t(good.pic->width) * size_t(good.pic->height);
        EXPECT_EQ(Bytes(a.pic->rgba, a.pic->rgba + n), Bytes(good.pic->rgba, good.pic->rgba + n));
        Loaded probed;
        EXPECT_EQ(load(c.file, probed, 0, 0, nullptr, true), VOLA_STATUS_OK);
    }
}

// A TIM whose pixel block is empty, or that ends where its CLUT block ends,
// is a palette: it loads as a picture of its CLUT rows (a row of pixels a
// row), with the palette, STP bits and words beside it; a PNG of it keeps
// the STP bits as alpha 128, and vola_load_palette takes its first row.
TEST(PictureTim, PaletteOnlyFilesLoadAsTheirClutRows) {
    TimFile empty = four_bit();
    empty.words = empty.height = 0;
    empty.pixels.clear();
    const Bytes whole = four_bit().bytes();
    TimFile direct = empty;
    direct.flags = 10;  // 16-bit, with a CLUT
    // Saved as TIM, a palette stays one, with an empty pixel block.
    Bytes clut_only(whole.begin(), whole.begin() + 8 + 76), clut_only_saved = clut_only;
    for (const uint8_t b : {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) clut_only_saved.push_back(b);
    struct Case {
        const char* name;
        Bytes file;
        const char* detail;
        Bytes saved;
    };
    const Case cases[] = {
        {"0 x 0 pixel block", empty.bytes(), "palette only: 2 CLUT rows of 16 entries", empty.bytes()},
        {"no pixel block", clut_only, "palette only: 2 CLUT rows of 16 entries, no pixel block", clut_only_saved},
        {"16-bit flags", direct.bytes(), "palette only: 2 CLUT rows of 16 entries", direct.bytes()},
    };
    const std::vector<uint16_t>& words = empty.clut_words;
    vola::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded a, probed;
        std::string msg;
        ASSERT_EQ(load(c.file, a, 0, 0, &msg), VOLA_STATUS_OK) << msg;
        const vola_picture& p = *a.pic;
        EXPECT_EQ(p.width, 16);
        EXPECT_EQ(p.height, 2);
        EXPECT_STREQ(p.detail, c.detail);
        EXPECT_EQ(p.palette_rows, 2);
        EXPECT_EQ(p.palette_size, 32);
        EXPECT_EQ(p.indices, nullptr);
        EXPECT_EQ(p.has_alpha, 1);
        EXPECT_EQ(p.tim_has_clut, 1);
        EXPECT_EQ(p.tim_clut_x, 320);
        EXPECT_EQ(p.tim_clut_y, 481);
        EXPECT_EQ(p.tim_word_width, 0);
        ASSERT_NE(p.stp, nullptr);
        ASSERT_NE(p.palette_stp, nullptr);
        ASSERT_NE(p.tim_clut_words, nullptr);
        for (size_t i = 0; i < 32; ++i) {
            const uint16_t w = words[i];
            const uint8_t want[4] = {widen(w & 31), widen((w >> 5) & 31), widen((w >> 10) & 31), uint8_t(w ? 255 : 0)};
            EXPECT_EQ(0, std::memcmp(p.rgba + 4 * i, want, 4)) << i;
            EXPECT_EQ(0, std::memcmp(p.palette + 4 * i, want, 4)) << i;
            EXPECT_EQ(p.stp[i], w >> 15) << i;
            EXPECT_EQ(p.palette_stp[i], w >> 15) << i;
            EXPECT_EQ(p.tim_clut_words[i], w) << i;
        }
        ASSERT_EQ(load(c.file, probed, 0, 0, nullptr, true), VOLA_STATUS_OK);
        EXPECT_EQ(probed.pic->width, 16);
        EXPECT_STREQ(probed.pic->detail, c.detail);

        // To PNG: the CLUT rows as pixels, STP as alpha 128.
        Loaded png;
        ASSERT_EQ(save_and_reload(p, VOLA_FILE_PNG, png), VOLA_STATUS_OK);
        for (size_t i = 0; i < 32; ++i) {
            // STP as alpha 128, but for the visible black 0x8000, which is opaque.
            const uint8_t alpha = words[i] == 0 ? 0 : words[i] >> 15 && words[i] != 0x8000 ? 128 : 255;
            EXPECT_EQ(0, std::memcmp(png.pic->rgba + 4 * i, p.rgba + 4 * i, 3)) << i;
            EXPECT_EQ(png.pic->rgba[4 * i + 3], alpha) << i;
        }

        Bytes tim;
        ASSERT_EQ(save(p, save_options(), tim), VOLA_STATUS_OK);
        EXPECT_EQ(tim, c.saved);

        // As a palette file: the first CLUT row.
        const std::string path = dir.file("palette.tim");
        vola::test::write_file(path, c.file);
        uint8_t pal[1024];
        int entries = 0;
        vola_message m;
        ASSERT_EQ(vola_load_palette(path.c_str(), pal, &entries, &m), VOLA_STATUS_OK) << m.text;
        EXPECT_EQ(entries, 16);
        for (size_t i = 0; i < 16; ++i) {
            const uint16_t w = words[i];
            const uint8_t alpha = w == 0 ? 0 : w >> 15 && (w & 0x7FFF) ? 128 : 255;
            EXPECT_EQ(0, std::memcmp(pal + 4 * i, p.palette + 4 * i, 3)) << i;
            EXPECT_EQ(pal[4 * i + 3], alpha) << i;
        }
    }
    // A pixel block of words but no rows is no palette file, but a picture
    // without pixels.
    TimFile flat = empty;
    flat.words = 5;
    Loaded f;
    std::string flat_msg;
    EXPECT_EQ(load(flat.bytes(), f, 0, 0, &flat_msg), VOLA_STATUS_CORRUPT);
    EXPECT_EQ(flat_msg, "TIM: the picture has no pixels (20 x 0)");
    // A CLUT without entries and no pixels is still no picture.
    TimFile none = empty;
    none.flags = 10;
    none.clut_h = 0;
    none.clut_words.clear();
    Loaded b;
    std::string msg;
    EXPECT_EQ(load(none.bytes(), b, 0, 0, &msg), VOLA_STATUS_CORRUPT);
    EXPECT_EQ(msg, "TIM: the picture has no pixels (0 x 0)");
}

// Two CLUT rows of the same colours, row 0 without STP and row 1 with it (a
// common opaque and semi-transparent pair): a picture loaded through row 1
// keeps row 1's STP bits through a PNG (alpha 128), and one loaded through
// row 0 stays opaque; likewise with the rows the other way round.
TEST(PictureTim, StpBitsOfTheChosenRowSurviveAPngWhenAnEarlierRowHasTheSameColours) {
    for (const bool stp_in_row1 : {true, false}) {
        TimFile t = four_bit();
        t.clut_words.clear();
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 16; ++i) {
                const bool stp = (r == 1) == stp_in_row1 && i > 0;
                t.clut_words.push_back(uint16_t(i == 0 ? 0 : (i * 2) | ((31 - i) << 10) | (stp ? 0x8000 : 0)));
            }
        for (const int row : {0, 1}) {
            SCOPED_TRACE(std::string(stp_in_row1 ? "STP in row 1" : "STP in row 0") + ", loaded through row " +
                         std::to_string(row));
            Loaded a;
            ASSERT_EQ(load(t.bytes(), a, 0, row), VOLA_STATUS_OK);
            const bool stp = (row == 1) == stp_in_row1;
            for (const int format : {VOLA_FILE_PNG, VOLA_FILE_TIM}) {
                Loaded b;
                ASSERT_EQ(save_and_reload(*a.pic, format, b, format == VOLA_FILE_TIM ? row : 0), VOLA_STATUS_OK);
                for (size_t i = 0; i < 16; ++i) {
                    const int index = a.pic->indices[i];
                    const uint8_t alpha = index == 0 ? 0 : stp && format == VOLA_FILE_PNG ? 128 : 255;
                    EXPECT_EQ(b.pic->rgba[4 * i + 3], alpha) << vola_format_name(format) << " pixel " << i;
                }
            }
        }
    }
}

// Loads a file, saves the picture through a file path with the default
// options and checks that the bytes come back.
void expect_round_trip(const Bytes& file, uint32_t flags) {
    vola::test::TempDir dir;
    vola::test::write_file(dir.file("in.tim"), file);
    vola_load_options lo;
    vola_load_options_init(&lo);
    lo.flags = flags;
    vola_picture* pic = nullptr;
    vola_message m;
    // A failed ASSERT leaves this helper only; the calling test goes on with its next case.
    ASSERT_EQ(vola_load(dir.file("in.tim").c_str(), &lo, &pic, &m), VOLA_STATUS_OK) << m.text;
    // Null options stand for the defaults here.
    const int st = vola_save(pic, dir.file("out.tim").c_str(), nullptr, &m);
    // Freed before the status is checked, because a failed ASSERT would return past it.
    vola_picture_free(pic);
    ASSERT_EQ(st, VOLA_STATUS_OK) << m.text;
    EXPECT_EQ(vola::test::read_file(dir.file("out.tim")), file);
}

TEST(PictureTim, LoadAndSaveGiveTheFileBackByteForByte) {
    TimFile four = four_bit();
    // Entries 0 and 7 now have the same colour and differ in the STP bit alone, and the pixels use
    // both. A save that merged equal colours would not give the file back.
    four.clut_words[7] = 0x8000;  // opaque black in row 0 as well
    TimFile direct_with_clut = sixteen_bit();
    // 10 is mode 2 with the CLUT bit. The pixels never look into this CLUT, yet a save has to
    // write it back.
    direct_with_clut.flags = 10;
    direct_with_clut.clut = true;
    direct_with_clut.clut_w = 3;
    direct_with_clut.clut_h = 1;
    direct_with_clut.clut_words = {0x1111, 0x8000, 0};
    // A 4-bit file whose one CLUT row is wider than the 16 entries it reaches.
    TimFile wide_clut = four_bit();
    // The 32 words of the two old rows become the first entries of one row, and 224 more bring it
    // to 256.
    wide_clut.clut_w = 256;
    wide_clut.clut_h = 1;
    for (int i = 0; i < 224; ++i) wide_clut.clut_words.push_back(uint16_t(i * 97));
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"4-bit", four.bytes()},
        {"4-bit with a 256-entry CLUT row", wide_clut.bytes()},
        {"8-bit", eight_bit().bytes()},
        {"16-bit", sixteen_bit().bytes()},
        {"16-bit with a CLUT", direct_with_clut.bytes()},
        {"24-bit odd", twenty_four_bit(7).bytes()},
        {"24-bit even", twenty_four_bit(4).bytes()},
    };
    // Raw loading changes the alpha of 0x0000, so the second pass shows that the saved words do
    // not depend on how the alpha was presented.
    for (const auto& c : cases)
        for (const uint32_t flags : {0u, unsigned(VOLA_LOAD_TIM_RAW)}) {
            SCOPED_TRACE(std::string(c.name) + (flags ? ", raw" : ""));
            expect_round_trip(c.file, flags);
        }
}

// A caller's RGBA picture of the given pixels.
struct RgbaPicture {
    // Borrows its pixels from the vectors below. They must not be resized once their pointers have
    // been set, and a copy of this struct would still point into the original's data.
    vola_picture pic{};
    std::vector<uint8_t> rgba;
    // The constructor does not connect these. A test fills the ones it needs and then sets the
    // matching pointers in pic; the others stay null.
    std::vector<uint8_t> indices, palette, stp;
    RgbaPicture(int w, int h, std::vector<uint8_t> px) : rgba(std::move(px)) {
        // pic{} leaves every member zero, so the size has to be filled in by hand.
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        pic.rgba = rgba.data();
    }
};

// Used on offset 4, where the flags word follows the identifier.
uint32_t load_u32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// In a file without a CLUT the first pixel word is at offset 20, after the 8-byte header and the
// pixel block's 12.
uint16_t word_at(const Bytes& file, size_t offset) { return uint16_t(file[offset] | file[offset + 1] << 8); }

TEST(PictureTim, SixteenBitWordsFollowTheStpRule) {
    // Opaque black, transparent, half-transparent either side of 128, a colour.
    RgbaPicture rp(5, 1, {0, 0, 0, 255, 200, 10, 10, 0, 90, 90, 90, 127, 90, 90, 90, 128, 255, 8, 16, 255});
    // The last pixel's 255, 8, 16 shifted right by 3 give 31, 1, 2. The grey is 90 >> 3 = 11 in
    // each channel.
    const uint16_t colour = 31 | (1 << 5) | (2 << 10);
    const uint16_t grey = 11 | (11 << 5) | (11 << 10);
    const struct {
        int rule;
        // The second pixel becomes 0 under every rule: with alpha 0 its colour 200, 10, 10 is
        // dropped, since 0x0000 is the transparent word.
        uint16_t want[5];
    } cases[] = {
        // Alpha 127 and 128 are both in the semi-transparent band; opaque
        // black stays visible (0x8000) under every selector.
        {VOLA_STP_KEEP, {0x8000, 0, uint16_t(grey | 0x8000), uint16_t(grey | 0x8000), colour}},
        {VOLA_STP_NONE, {0x8000, 0, grey, grey, colour}},
        {VOLA_STP_BLACK, {0x8000, 0, grey, grey, colour}},
        {VOLA_STP_COLOURS, {0x8000, 0, uint16_t(grey | 0x8000), uint16_t(grey | 0x8000), uint16_t(colour | 0x8000)}},
        {VOLA_STP_ALL, {0x8000, 0, uint16_t(grey | 0x8000), uint16_t(grey | 0x8000), uint16_t(colour | 0x8000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        vola_save_options o = save_options();
        o.stp_rule = c.rule;
        Bytes out;
        std::string notes;
        ASSERT_EQ(save(rp.pic, o, out, &notes), VOLA_STATUS_OK);
        // Header, pixel block header and five words: 30 bytes and no CLUT.
        ASSERT_EQ(out.size(), 8u + 12 + 10);
        EXPECT_EQ(load_u32(out, 4), 2u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(word_at(out, 20 + 2 * i), c.want[i]) << i;
        // Where the selector gives black its bit, the black rule has nothing left to do.
        const bool selector_black = c.rule == VOLA_STP_BLACK || c.rule == VOLA_STP_ALL;
        EXPECT_EQ(notes.find("1 pixel of opaque black kept visible (0x8000)") != std::string::npos, !selector_black)
            << notes;
    }
    // VOLA_STP_KEEP takes the picture's own bits, where it has them, over the
    // alpha band.
    rp.stp = {1, 0, 0, 1, 0};
    rp.pic.stp = rp.stp.data();
    Bytes out;
    ASSERT_EQ(save(rp.pic, save_options(), out), VOLA_STATUS_OK);
    const uint16_t kept[5] = {0x8000, 0, grey, uint16_t(grey | 0x8000), colour};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word_at(out, 20 + 2 * i), kept[i]) << i;
    vola_save_options bad = save_options();
    // 5 names no rule, and it is refused rather than replaced by a default.
    bad.stp_rule = 5;
    EXPECT_EQ(save(rp.pic, bad, out), VOLA_STATUS_ARGUMENT);
}

// An RGBA picture of `colours` colours (at most 32): pixel i has colour i % colours.
RgbaPicture colour_picture(int w, int h, int colours) {
    // Red is 8c, which is c again at 5 bits, so up to 32 colours stay distinct after the loss of
    // the low bits. Blue 40c may wrap without making two colours alike.
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) {
        const int c = i % colours;
        px.insert(px.end(), {uint8_t(c * 8), uint8_t(255 - c * 8), uint8_t(c * 40), 255});
    }
    return RgbaPicture(w, h, px);
}

TEST(PictureTim, DepthWidthRulesAndDefaults) {
    const struct {
        const char* name;
        int width, colours;
        bool indexed;  // give the picture indices and a palette
        int bpp;       // asked for
        int status;
        int flags_written;  // the stored flags word when it succeeds
        const char* message;
    } cases[] = {
        {"4-bit width 10", 10, 4, false, 4, VOLA_STATUS_UNSUPPORTED, 0,
         "TIM: a width of 10 pixels cannot be stored at 4 bits per pixel: rows are whole 16-bit words, so the width "
         "must be a multiple of 4"},
        {"8-bit width 3", 3, 4, false, 8, VOLA_STATUS_UNSUPPORTED, 0,
         "TIM: a width of 3 pixels cannot be stored at 8 bits per pixel"},
        {"12 bits", 4, 4, false, 12, VOLA_STATUS_ARGUMENT, 0, "TIM: 12 bits per pixel is not a TIM depth"},
        {"direct default, 4 colours", 8, 4, false, 0, VOLA_STATUS_OK, 8, ""},
        {"direct default, 4 colours, width 6", 6, 4, false, 0, VOLA_STATUS_OK, 9, ""},
        {"direct default, 4 colours, width 5", 5, 4, false, 0, VOLA_STATUS_OK, 2, ""},
        {"direct default, 24 colours", 8, 24, false, 0, VOLA_STATUS_OK, 9, ""},
        {"indexed default, 16 colours", 8, 16, true, 0, VOLA_STATUS_OK, 8, ""},
        {"indexed default, 17 colours", 8, 17, true, 0, VOLA_STATUS_OK, 9, ""},
        {"indexed default, width 6", 6, 4, true, 0, VOLA_STATUS_OK, 9, ""},
        {"indexed default, width 5", 5, 4, true, 0, VOLA_STATUS_OK, 2, ""},
        {"24-bit width 5", 5, 4, false, 24, VOLA_STATUS_OK, 3, ""},
        {"8-bit from RGBA", 6, 30, false, 8, VOLA_STATUS_OK, 9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RgbaPicture rp = colour_picture(c.width, 3, c.colours);
        if (c.indexed) {
            for (int i = 0; i < c.width * 3; ++i) rp.indices.push_back(uint8_t(i % c.colours));
            for (int k = 0; k < c.colours; ++k) rp.palette.insert(rp.palette.end(), {uint8_t(k * 8), uint8_t(255 - k * 8), uint8_t(k * 40), 255});
            rp.pic.indices = rp.indices.data();
            rp.pic.palette = rp.palette.data();
            rp.pic.palette_size = c.colours;
            rp.pic.palette_rows = 1;
        }
        vola_save_options o = save_options();
        o.bits_per_pixel = c.bpp;
        Bytes out;
        std::string msg;
        ASSERT_EQ(save(rp.pic, o, out, &msg), c.status) << msg;
        if (c.status != VOLA_STATUS_OK) {
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
            continue;
        }
        EXPECT_EQ(load_u32(out, 4), uint32_t(c.flags_written));
        // Whatever the depth, the colours read back at 5 bits a channel.
        Loaded back;
        ASSERT_EQ(load(out, back), VOLA_STATUS_OK);
        ASSERT_EQ(back.pic->width, c.width);
        for (int i = 0; i < c.width * 3; ++i)
            for (int s = 0; s < 3; ++s)
                EXPECT_EQ(back.pic->rgba[4 * i + s] >> 3, rp.rgba[size_t(4 * i + s)] >> 3) << i;
        if (c.flags_written == 8 || c.flags_written == 9) {
            // A picture from elsewhere gets a CLUT of 16 or 256 entries, padded
            // with black, at the default position.
            EXPECT_EQ(back.pic->tim_clut_width, c.flags_written == 8 ? 16 : 256);
            EXPECT_EQ(back.pic->tim_clut_x, 0);
            EXPECT_EQ(back.pic->tim_clut_y, 480);
        }
        EXPECT_EQ(back.pic->tim_x, 0);
        EXPECT_EQ(back.pic->tim_y, 0);
    }
}

TEST(PictureTim, PositionsFromTheOptionsElseThePicture) {
    Loaded a;
    ASSERT_EQ(load(four_bit().bytes(), a), VOLA_STATUS_OK);
    vola_save_options o = save_options();
    Bytes out;
    ASSERT_EQ(save(*a.pic, o, out), VOLA_STATUS_OK);
    EXPECT_EQ(out, four_bit().bytes());
    o.flags = VOLA_SAVE_TIM_POS | VOLA_SAVE_TIM_ANY_PLACE;  // past the frame buffer: placed later
    o.tim_x = 1000;
    o.tim_y = 511;
    o.clut_x = 5;  // not used: the flag for it is not set
    ASSERT_EQ(save(*a.pic, o, out), VOLA_STATUS_OK);
    Loaded b;
    ASSERT_EQ(load(out, b), VOLA_STATUS_OK);
    EXPECT_EQ(b.pic->tim_x, 1000);
    EXPECT_EQ(b.pic->tim_y, 511);
    EXPECT_EQ(b.pic->tim_clut_x, 320);
    EXPECT_EQ(b.pic->tim_clut_y, 481);
    o.flags = VOLA_SAVE_TIM_CLUT_POS;
    o.clut_x = 16;
    o.clut_y = 500;
    ASSERT_EQ(save(*a.pic, o, out), VOLA_STATUS_OK);
    Loaded c;
    ASSERT_EQ(load(out, c), VOLA_STATUS_OK);
    EXPECT_EQ(c.pic->tim_x, 640);
    EXPECT_EQ(c.pic->tim_clut_x, 16);
    EXPECT_EQ(c.pic->tim_clut_y, 500);
    o.clut_x = -1;
    std::string msg;
    EXPECT_EQ(save(*a.pic, o, out, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(msg, "TIM: the CLUT position -1, 500 does not fit the 16-bit fields (0 to 65535)");
}

TEST(PictureTim, IndexedSavesMatchWriteTim) {
    // An indexed picture from elsewhere at 4 and 8 bits and an opaque one at
    // 16 bits: the file is the one WriteTIM writes for the same request.
    vola::test::TempDir dir;
    for (const int bpp : {4, 8, 16}) {
        SCOPED_TRACE(bpp);
        const int w = 8, h = 3;
        RgbaPicture rp = colour_picture(w, h, 12);
        // WriteTIM is handed a full 256-entry table; the entries after the twelve colours are
        // zero, which matches the black padding of the saved CLUT.
        std::vector<uint32_t> clut(256, 0);
        for (int i = 0; i < w * h; ++i) rp.indices.push_back(uint8_t(i % 12));
        for (int k = 0; k < 12; ++k) {
            rp.palette.insert(rp.palette.end(), {uint8_t(k * 8), uint8_t(255 - k * 8), uint8_t(k * 40), 255});
            // Red goes to bits 8 to 15, green to 16 to 23 and blue to 24 to 31, leaving the lowest
            // byte empty.
            clut[size_t(k)] = uint32_t(k * 8) << 8 | uint32_t(255 - k * 8) << 16 | uint32_t(k * 40) << 24;
        }
        rp.pic.indices = rp.indices.data();
        rp.pic.palette = rp.palette.data();
        // palette_rows stays 0 from pic{}, and the save is still expected to succeed.
        rp.pic.palette_size = 12;
        // Four 16-bit samples a pixel in the order blue, green, red, alpha, with the 8-bit value
        // in the high byte: 0x28 becomes 0x2800.
        std::vector<uint16_t> bgrx;
        for (int i = 0; i < w * h; ++i)
            for (const int s : {2, 1, 0, 3}) bgrx.push_back(uint16_t(rp.rgba[size_t(4 * i + s)] << 8));
        // VOLA_STP_KEEP is left out. The other four map to WriteTIM's selectors by subtracting 1.
        for (const int rule : {VOLA_STP_NONE, VOLA_STP_BLACK, VOLA_STP_COLOURS, VOLA_STP_ALL}) {
            vola_save_options o = save_options();
            o.bits_per_pixel = bpp;
            o.stp_rule = rule;
            o.flags = VOLA_SAVE_TIM_POS | VOLA_SAVE_TIM_CLUT_POS;
            o.tim_x = 320;
            o.tim_y = 8;
            o.clut_x = 16;
            o.clut_y = 490;
            Bytes out;
            ASSERT_EQ(save(rp.pic, o, out), VOLA_STATUS_OK);
            const std::string file = dir.file("writetim.tim");
            const void* px = bpp == 16 ? static_cast<const void*>(bgrx.data()) : rp.indices.data();
            // WriteTIM takes the width in 16-bit words: the 8 pixels are 2, 4 or 8 of them.
            const int words = bpp == 4 ? w / 4 : bpp == 8 ? w / 2 : w;
            // The direct-colour depth is passed as 15 here, while the picture layer calls it 16. A
            // null result means success.
            ASSERT_EQ(WriteTIM(file.c_str(), px, words, h, 320, 8, bpp == 16 ? 15 : bpp, unsigned(rule - 1),
                               clut.data(), 16, 490),
                      nullptr);
            EXPECT_EQ(out, vola::test::read_file(file)) << "rule " << rule;
        }
    }
}

// A picture loaded through another CLUT row than the first is saved as it
// looks: other formats take that row as their palette, and a TIM keeps
// every row, so the same row colours it again.
TEST(PictureTim, SavesThePictureColouredThroughTheChosenRow) {
    struct Case {
        int format;
        int reload_row;
    };
    const Case cases[] = {{VOLA_FILE_PNG, 0}, {VOLA_FILE_BMP, 0}, {VOLA_FILE_TIFF, 0}, {VOLA_FILE_TIM, 1}};
    for (const TimFile& t : {four_bit(), eight_bit()}) {
        Loaded a;
        ASSERT_EQ(load(t.bytes(), a, 0, 1), VOLA_STATUS_OK);
        const size_t n = size_t(a.pic->width) * size_t(a.pic->height);
        const Bytes want(a.pic->rgba, a.pic->rgba + 4 * n);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(vola_format_name(c.format)) + " from " + std::to_string(a.pic->bits_per_pixel) + " bits");
            vola_save_options o = save_options();
            o.format = c.format;
            void* data = nullptr;
            size_t size = 0;
            vola_message m;
            ASSERT_EQ(vola_save_memory(a.pic, &o, &data, &size, &m), VOLA_STATUS_OK) << m.text;
            Loaded b;
            const int st = load(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), b, 0, c.reload_row);
            vola_free(data);
            ASSERT_EQ(st, VOLA_STATUS_OK);
            // Row 1 is opaque; a PNG carries its STP bits as alpha 128, but
            // for the visible black 0x8000, which stays opaque.
            Bytes expected = want;
            const size_t row = size_t(a.pic->palette_size / a.pic->palette_rows);
            if (c.format == VOLA_FILE_PNG)
                for (size_t i = 0; i < n; ++i)
                    if (a.pic->palette_stp[row + a.pic->indices[i]] && (want[4 * i] | want[4 * i + 1] | want[4 * i + 2]))
                        expected[4 * i + 3] = 128;
            EXPECT_EQ(Bytes(b.pic->rgba, b.pic->rgba + 4 * n), expected);
            ASSERT_NE(b.pic->indices, nullptr);
        }
    }
}

TEST(PictureTim, IndexedTimKeepsItsRowsWhenTheDepthChanges) {
    // A 4-bit picture of two 16-entry rows saved at 8 bits keeps both rows and
    // their width; an index past the palette's row is refused.
    Loaded a;
    ASSERT_EQ(load(four_bit().bytes(), a), VOLA_STATUS_OK);
    vola_save_options o = save_options();
    // Only the pixels change size. The rows stay 16 entries wide and are not padded to 256, as
    // they would be for a picture that brought no CLUT of its own.
    o.bits_per_pixel = 8;
    Bytes out;
    ASSERT_EQ(save(*a.pic, o, out), VOLA_STATUS_OK);
    Loaded b;
    ASSERT_EQ(load(out, b), VOLA_STATUS_OK);
    EXPECT_EQ(b.pic->bits_per_pixel, 8);
    EXPECT_EQ(b.pic->palette_rows, 2);
    EXPECT_EQ(b.pic->palette_size, 32);
    // 8 x 2 pixels at one byte an index are 16 bytes; the 32 CLUT words below are 64.
    EXPECT_EQ(0, std::memcmp(b.pic->indices, a.pic->indices, 16));
    EXPECT_EQ(0, std::memcmp(b.pic->tim_clut_words, a.pic->tim_clut_words, 64));

    RgbaPicture rp = colour_picture(4, 1, 2);
    // With two palette entries the valid indices are 0 and 1, so the third pixel is the only wrong
    // one. The vectors are filled before their pointers are taken, since assigning may move their
    // storage.
    rp.indices = {0, 1, 2, 1};
    rp.palette = {1, 2, 3, 255, 4, 5, 6, 255};
    rp.pic.indices = rp.indices.data();
    rp.pic.palette = rp.palette.data();
    rp.pic.palette_size = 2;
    std::string msg;
    EXPECT_EQ(save(rp.pic, save_options(), out, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(msg, "TIM: index 2 is past the palette's 2 entries");
}

// Bytes changed and files cut anywhere: every load either succeeds with a
// whole picture or refuses; none reads out of bounds (the sanitizer build
// checks that).
TEST(PictureTim, MutatedFilesLoadOrAreRefused) {
    // One starting file for each depth, so changed bytes reach every decoder; the 24-bit one has
    // an odd width and brings the pad byte along.
    vola::test::expect_mutations_load_or_refuse({four_bit().bytes(), eight_bit().bytes(), sixteen_bit().bytes(), twenty_four_bit(3).bytes()});
}

}  // namespace
