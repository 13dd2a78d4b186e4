// TIM header inspection, readers, writer and position update.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A TIM file: ID, flags, an optional CLUT block of clut_w x clut_h entries
// (declared length clut_len, 0 for the natural one), then a pixel block header
// and word_count words of pixel data.
Bytes make_tim(uint32_t flags, bool clut, int clut_w, int clut_h, uint32_t clut_len,
               int x, int y, int w, int h) {
    Bytes b;
    // The ID is the 32-bit value 16, so a good file starts with the bytes 10 00 00 00 in hex.
    // Tests make a wrong ID by setting byte 0 to 0x11.
    put_u32le(b, 16);
    put_u32le(b, flags);
    if (clut) {
        // A block's length counts its own 12 header bytes (the length field and four 16-bit
        // fields) plus two bytes per entry. A 16 x 1 CLUT gives 12 + 32 = 44, which puts the pixel
        // block at 8 + 44 = 52.
        const uint32_t natural = 12 + 2 * clut_w * clut_h;
        put_u32le(b, clut_len ? clut_len : natural);
        put_u16le(b, 320);  // clut x
        put_u16le(b, 480);  // clut y
        put_u16le(b, clut_w);
        put_u16le(b, clut_h);
        for (int i = 0; i < clut_w * clut_h; ++i) put_u16le(b, i);
        // Filler keeps the file consistent with a longer declared length: for clut_len 100 and 16
        // entries, 56 bytes are added and the pixel block starts at 108. A shorter non-zero
        // clut_len changes only the length field.
        if (clut_len > natural) b.resize(b.size() + (clut_len - natural), 0xEE);
    }
    put_u32le(b, 12 + 2 * w * h);
    put_u16le(b, x);
    put_u16le(b, y);
    put_u16le(b, w);
    put_u16le(b, h);
    b.resize(b.size() + 2 * w * h, 0x11);
    return b;
}

// Each case is compared as a whole struct, so a field that is wrongly written or wrongly left
// alone fails just like a wrong value. The order of the numbers in want is the order in which the
// failure message prints the fields.
TEST(GetTIMInfo, ReportsTheHeaderFields) {
    struct Case {
        const char* name;
        Bytes file;
        const char* result;
        TimInfo want;
    };
    // The stored width counts 16-bit words and the expected width counts pixels: 4 words at 4 bits
    // give 16, 3 words at 8 bits give 6. The 24-bit case keeps its 9 words as 9. The 256 x 2 CLUT
    // holds 512 words, yet 256 entries are expected.
    const Case cases[] = {
        {"4-bit with CLUT", make_tim(8, true, 16, 1, 0, 10, 20, 4, 16), nullptr,
         {16, 16, 4, 16, 10, 20, 16, 1, 320, 480, 8}},
        {"8-bit with CLUT", make_tim(9, true, 256, 2, 0, 1, 2, 3, 5), nullptr,
         {6, 5, 8, 256, 1, 2, 256, 2, 320, 480, 9}},
        {"16-bit without CLUT", make_tim(2, false, 0, 0, 0, 7, 8, 5, 3), nullptr,
         {5, 3, 16, 0, 7, 8, 0, 0, 0, 0, 2}},
        {"24-bit reported as stored", make_tim(3, false, 0, 0, 0, 0, 0, 9, 2), nullptr,
         {9, 2, 24, 0, 0, 0, 0, 0, 0, 0, 3}},
        // The pixel block is found at 8 + the CLUT block's declared length.
        {"long CLUT block", make_tim(8, true, 16, 1, 100, 3, 4, 2, 2), nullptr,
         {8, 2, 4, 16, 3, 4, 16, 1, 320, 480, 8}},
        // Mode 4 to 7: everything but bitsPerPixel filled, width in words.
        {"unknown mode", make_tim(4, false, 0, 0, 0, 5, 6, 7, 8), "GetTIMInfo: Unknown format",
         {7, 8, -1, 0, 5, 6, 0, 0, 0, 0, 4}},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("a.tim");
        vola::test::write_file(path, c.file);
        TimInfo info;
        // Filling with 0xFF makes any field the call skips read as -1. That is where the -1 for
        // bitsPerPixel in the unknown mode case comes from.
        std::memset(&info, 0xFF, sizeof info);
        // 55 is an arbitrary marker. The check after the call shows that vola_errno is left alone
        // both on success and on a format error.
        vola_errno = 55;
        const char* r = GetTIMInfo(path.c_str(), &info);
        // The streamed r is evaluated only when the check fails, and then it is not null, so the
        // message can be printed.
        if (c.result) EXPECT_STREQ(r, c.result); else EXPECT_EQ(r, nullptr) << r;
        EXPECT_EQ(std::memcmp(&info, &c.want, sizeof info), 0)
            << info.width << " " << info.height << " " << info.bitsPerPixel << " "
            << info.clutEntries << " " << info.x << " " << info.y << " " << info.clutWidth
            << " " << info.clutHeight << " " << info.clutX << " " << info.clutY << " "
            << info.flags;
        EXPECT_EQ(vola_errno, 55);
    }
}

TEST(GetTIMInfo, WrongIdLeavesOnlyTheSizeCleared) {
    vola::test::TempDir dir;
    Bytes b = make_tim(8, true, 16, 1, 0, 1, 1, 4, 4);
    b[0] = 0x11;
    vola::test::write_file(dir.file("bad.tim"), b);
    TimInfo info;
    // The 0x5A pattern tells untouched fields from cleared ones: width and height must become 0,
    // while flags must still hold the pattern.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_STREQ(GetTIMInfo(dir.file("bad.tim").c_str(), &info), "GetTIMInfo: wrong header");
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.flags, 0x5A5A5A5A);
}

TEST(GetTIMInfo, MissingFileGivesTheSystemMessage) {
    vola::test::TempDir dir;
    TimInfo info;
    // The struct is deliberately not initialised, so the width of 0 checked next has to come from
    // the call, even though the file can't be opened.
    EXPECT_STREQ(GetTIMInfo(dir.file("none.tim").c_str(), &info), std::strerror(ENOENT));
    EXPECT_EQ(info.width, 0);
}

// A file that ends inside the headers GetTIMInfo reads is not valid: its
// missing bytes would otherwise read as 0xFF and pass for 65535-wide images.
TEST(GetTIMInfo, FileCutInsideItsHeadersIsRefused) {
    const Bytes whole = make_tim(8, true, 16, 1, 0, 10, 20, 4, 16);
    const size_t headers_end = 8 + 44 + 12;  // ID, flags, CLUT block, pixel block header
    vola::test::TempDir dir;
    const std::string path = dir.file("short.tim");
    for (size_t n : {size_t(0), size_t(2), size_t(4), size_t(7), size_t(8), size_t(20),
                     size_t(8 + 44), headers_end - 1}) {
        SCOPED_TRACE(n);
        vola::test::write_file(path, Bytes(whole.begin(), whole.begin() + ptrdiff_t(n)));
        TimInfo info{};
        EXPECT_STREQ(GetTIMInfo(path.c_str(), &info), "GetTIMInfo: unexpected end of file");
    }
    // The pixel data itself is not read: a file cut right after the headers passes.
    vola::test::write_file(path, Bytes(whole.begin(), whole.begin() + ptrdiff_t(headers_end)));
    TimInfo info{};
    EXPECT_EQ(GetTIMInfo(path.c_str(), &info), nullptr);
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 16);
    // A CLUT block whose length points past the end: the pixel block follows
    // the entries when the file holds its words, and is not found otherwise.
    Bytes far = whole;
    far[8] = 0xFF;
    far[9] = 0xFF;
    vola::test::write_file(path, far);
    ASSERT_EQ(GetTIMInfo(path.c_str(), &info), nullptr);
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 16);
    vola::test::write_file(path, Bytes(far.begin(), far.begin() + ptrdiff_t(headers_end)));
    EXPECT_STREQ(GetTIMInfo(path.c_str(), &info), "GetTIMInfo: unexpected end of file");
}

using vola::test::TempDir;
using vola::test::write_file;

// A TIM file built field by field: ID, flags, a one-row CLUT block of the
// given words when clut is set (declared length clut_len, 0 for the natural
// one, padded with 0xEE when longer), then a pixel block at (5, 6) of w words
// by h rows whose data bytes are data (which may be shorter or longer).
Bytes build_tim(uint32_t flags, const std::vector<uint16_t>* clut, int w, int h, const Bytes& data,
                uint32_t clut_len = 0) {
    Bytes b;
    put_u32le(b, 16);
    put_u32le(b, flags);
    if (clut) {
        // Same rule as in make_tim: 12 header bytes plus two per entry, so 16 entries give 44 and
        // 256 give 524.
        const uint32_t natural = uint32_t(12 + 2 * clut->size());
        put_u32le(b, clut_len ? clut_len : natural);
        put_u16le(b, 320);
        put_u16le(b, 480);
        // The CLUT is one row, so its width field carries the entry count. Tests can pass fewer or
        // more entries than the mode can index.
        put_u16le(b, uint32_t(clut->size()));
        put_u16le(b, 1);
        for (uint16_t v : *clut) put_u16le(b, v);
        if (clut_len > natural) b.resize(b.size() + (clut_len - natural), 0xEE);
    }
    // The length comes from w and h, not from data.size(). That lets a test declare more pixel
    // data than it supplies.
    put_u32le(b, uint32_t(12 + 2 * w * h));
    put_u16le(b, 5);
    put_u16le(b, 6);
    put_u16le(b, uint32_t(w));
    put_u16le(b, uint32_t(h));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes cut(Bytes b, size_t n) {
    // The parameter is a copy, so the caller's file stays whole for further cuts. n is expected to
    // be at most b.size(), since resize would otherwise append zero bytes.
    b.resize(n);
    return b;
}

// The file b with its CLUT block's length field set to length.
Bytes with_clut_length(Bytes b, uint32_t length) {
    // The length is stored low byte first at offset 8, straight after ID and flags. This holds
    // only for files with a CLUT; without one, offset 8 is the pixel block's length.
    for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(length >> (8 * i));
    return b;
}

// Red sits in the lowest byte and the top byte stays 0. Channels are not masked, so each must be
// at most 255 or it spills into the next one.
uint32_t rgbx(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }

// Rgbx32 expected from an Xrgb32 CLUT entry that went through a file: byte 0
// dropped, each channel cut to its top five bits.
uint32_t stored_colour(uint32_t xrgb) { return (xrgb >> 8) & 0x00F8F8F8; }

TEST(ReadTIM, DecodesEachModeAsDocumented) {
    TempDir dir;
    const std::string path = dir.file("a.tim");
    std::vector<uint16_t> clut(16);
    // Red is i in bits 0 to 4 and blue is 31 - i in bits 10 to 14, so each entry is distinct and a
    // red and blue swap shows. Entry 1 is 1 | 30 << 10, which decodes to red 8 and blue 240.
    for (unsigned i = 0; i < 16; ++i) clut[i] = uint16_t(i | (31 - i) << 10);

    // Mode 0: the low nibble of each byte is the earlier pixel.
    write_file(path, build_tim(8, &clut, 1, 1, {0x21, 0x43}));
    // One word of 4-bit data holds four pixels, hence four elements for the pixels and indices,
    // and sixteen for the CLUT.
    uint32_t px[4] = {}, outclut[16] = {};
    unsigned char idx[4] = {};
    ASSERT_EQ(ReadTIM(path.c_str(), px, idx, outclut), nullptr);
    EXPECT_EQ(std::vector<int>(idx, idx + 4), (std::vector<int>{1, 2, 3, 4}));
    // Pixel i has index i + 1, so its red is (i + 1) * 8 and its blue is (31 - (i + 1)) * 8 = (30
    // - i) * 8.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(px[i], rgbx((i + 1) * 8, 0, (30 - i) * 8)) << i;
    // ReadTIM delivers CLUT entries one byte higher than pixels. Entry 15 has red 15 * 8 = 120 and
    // blue 16 * 8 = 128, and is then shifted left by 8.
    EXPECT_EQ(outclut[15], rgbx(120, 0, 128) << 8);
    int flags = 0;
    ASSERT_EQ(ReadTIMwithCLUT(path.c_str(), &flags, outclut, px, 4, 1), nullptr);
    EXPECT_EQ(flags, 8);
    // ReadTIMwithCLUT gives indices instead of colours for files with a CLUT, placed in the top
    // byte: 16777216 is 1 << 24.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(px[i], (i + 1) * 16777216u) << i;
    EXPECT_EQ(outclut[15], rgbx(120, 0, 128));

    // Mode 1: a CLUT word 0x001F is red 248, shifted up a byte by ReadTIM only.
    std::vector<uint16_t> clut256(256, 0);
    clut256[0] = 0x001F;
    clut256[200] = 0x03E0;
    write_file(path, build_tim(9, &clut256, 1, 1, {200, 0}));
    // The filler makes an entry that ReadTIM fails to write stand out from the many entries that
    // are truly 0.
    std::vector<uint32_t> c(256, 0xABABABAB);
    ASSERT_EQ(ReadTIM(path.c_str(), px, idx, c.data()), nullptr);
    // This is red, not green: 248 in the red byte moves up by 8 bits and lands where rgbx puts
    // green. The pixels below are not shifted.
    EXPECT_EQ(c[0], rgbx(0, 248, 0));
    EXPECT_EQ(idx[0], 200);
    EXPECT_EQ(idx[1], 0);
    EXPECT_EQ(px[0], rgbx(0, 248, 0));
    EXPECT_EQ(px[1], rgbx(248, 0, 0));
    ASSERT_EQ(ReadTIMwithCLUT(path.c_str(), &flags, c.data(), px, 2, 1), nullptr);
    EXPECT_EQ(c[0], rgbx(248, 0, 0));
    EXPECT_EQ(px[0], 200u << 24);

    // Mode 2: five bits per channel shifted up by 3; the STP bit dropped.
    Bytes words;
    // The words are white, black with STP set, pure red, and blue with STP set. The second and
    // fourth show that bit 15 leaves no trace in the result.
    for (uint16_t w : {0x7FFF, 0x8000, 0x001F, 0xFC00}) put_u16le(words, w);
    write_file(path, build_tim(2, nullptr, 4, 1, words));
    const uint32_t want[4] = {rgbx(248, 248, 248), 0, rgbx(248, 0, 0), rgbx(0, 0, 248)};
    uint32_t px2[4], px3[4];
    // A 16-bit file has no indices and no CLUT, so the two readers that take such buffers are
    // given null for them.
    ASSERT_EQ(ReadTIM(path.c_str(), px, nullptr, nullptr), nullptr);
    ASSERT_EQ(ReadTimWithOutCLUT(path.c_str(), px2), nullptr);
    ASSERT_EQ(ReadTIMwithCLUT(path.c_str(), &flags, nullptr, px3, 4, 1), nullptr);
    EXPECT_EQ(flags, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(px[i], want[i]) << i;
        EXPECT_EQ(px2[i], want[i]) << i;
        EXPECT_EQ(px3[i], want[i]) << i;
    }
}

// Writes W x H words in each mode and selector, checks the stored STP bits,
// reads the file back through all three readers, and writes what ReadTIM
// delivered again: the second file must equal the first byte for byte.
TEST(TimRoundTrip, WriterOutputReadsBackAndRewritesIdentically) {
    TempDir dir;
    const std::string path = dir.file("a.tim"), again = dir.file("b.tim");
    // W counts 16-bit words, as WriteTIM does, so one width means 12, 6 or 3 pixels per row in
    // modes 4, 8 and 15.
    const int W = 3, H = 5;
    std::vector<uint32_t> clut(256);
    // The multiplier spreads the index over all 32 bits, so the entries differ in every channel
    // and byte 0 holds data that must be ignored.
    for (unsigned i = 0; i < 256; ++i) clut[i] = i * 0x9E3779B1u;
    clut[0] = 0;
    clut[1] = 0x070707FF;  // black once cut to five bits; byte 0 is ignored
    for (int mode : {4, 8, 15}) {
        const int per_word = mode == 4 ? 4 : mode == 8 ? 2 : 1;
        // pw is the row width in pixels and n the pixel count: 60, 30 and 15 for the three modes.
        const size_t pw = size_t(W * per_word), n = pw * H;
        const unsigned entries = mode == 4 ? 16 : mode == 8 ? 256 : 0;
        Bytes in;
        // Mode 15 takes four 16-bit samples per pixel, in all 8 bytes, while modes 4 and 8 take
        // one index byte per pixel.
        if (mode == 15) {
            for (size_t i = 0; i < n; ++i) {
                const uint32_t v = uint32_t(i * 2654435761u);
                for (int s = 0; s < 4; ++s) put_u16le(in, (v >> (8 * s)) * 0x0101);
            }
            for (int b = 0; b < 8; ++b) in[b] = 0;      // black
            for (int b = 8; b < 16; ++b) in[b] = 0x07;  // black once cut
        } else {
            // Mode 4 ignores the high nibble of each index byte.
            for (size_t i = 0; i < n; ++i) in.push_back(uint8_t((i * 37 + 11) % 256 | (mode == 4 ? 0xA0 : 0)));
            // The first two pixels use the two CLUT entries that are stored as black, one exactly
            // 0 and one only after the cut to five bits.
            in[0] = 0;
            in[1] = 1;
        }
        for (unsigned stp = 0; stp < 4; ++stp) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " stp " + std::to_string(stp));
            // WriteTIM prints a line to standard output when it writes a CLUT. Capturing it keeps
            // the test log readable; the text itself is checked in StoresTheDocumentedWords.
            testing::internal::CaptureStdout();
            const char* w = WriteTIM(path.c_str(), in.data(), W, H, 17, 18, mode, stp, clut.data(), 19, 20);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(w, nullptr) << w;
            const Bytes file = vola::test::read_file(path);
            // The pixel block starts at 8 without a CLUT, at 8 + 12 + 32 = 52 in mode 4 and at 8 +
            // 12 + 512 = 532 in mode 8.
            const size_t pixel_block = 8 + (entries ? 12 + 2 * entries : 0);
            ASSERT_EQ(file.size(), pixel_block + 12 + 2 * W * H);

            // Each stored colour: bit 15 by bit 0 of the selector for black, bit 1 otherwise.
            auto check_stp = [&](size_t offset, size_t count) {
                for (size_t i = 0; i < count; ++i) {
                    const unsigned word = file[offset + 2 * i] | file[offset + 2 * i + 1] << 8;
                    const unsigned bit = (word & 0x7FFF) == 0 ? (stp & 1) : (stp >> 1 & 1);
                    ASSERT_EQ(word >> 15, bit) << "word " << i << " at " << offset;
                }
            };
            // With a CLUT the STP bits are in its entries, which start at 8 + 12 = 20, and the
            // pixel data are plain indices. In mode 15 the pixel words themselves carry the bit,
            // and n equals W * H.
            if (entries) check_stp(20, entries);
            else check_stp(pixel_block + 12, n);

            TimInfo info;
            ASSERT_EQ(GetTIMInfo(path.c_str(), &info), nullptr);
            EXPECT_EQ(size_t(info.width), pw);
            EXPECT_EQ(info.height, H);
            EXPECT_EQ(info.x, 17);
            EXPECT_EQ(info.clutX, entries ? 19 : 0);

            // In mode 15 entries is 0, so both CLUT buffers are empty and the readers have to
            // leave them alone.
            std::vector<uint32_t> px(n), px2(n), px3(n), xrgb(entries), rgb(entries);
            std::vector<unsigned char> idx(n);
            int flags = -1;
            ASSERT_EQ(ReadTIM(path.c_str(), px.data(), idx.data(), xrgb.data()), nullptr);
            ASSERT_EQ(ReadTimWithOutCLUT(path.c_str(), px2.data()), nullptr);
            ASSERT_EQ(ReadTIMwithCLUT(path.c_str(), &flags, rgb.data(), px3.data(), int(pw), H), nullptr);
            EXPECT_EQ(flags, mode == 4 ? 8 : mode == 8 ? 9 : 2);
            // Dropping the index and CLUT outputs must not change the colours.
            EXPECT_EQ(px2, px);
            for (unsigned i = 0; i < entries; ++i) {
                ASSERT_EQ(rgb[i], stored_colour(clut[i])) << i;
                ASSERT_EQ(xrgb[i], stored_colour(clut[i]) << 8) << i;
            }
            for (size_t i = 0; i < n; ++i) {
                if (entries) {
                    // entries - 1 works as a mask because entries is a power of two: 15 drops the
                    // 0xA0 noise put into mode 4 input, and 255 keeps the whole byte in mode 8.
                    ASSERT_EQ(idx[i], in[i] & (entries - 1)) << i;
                    ASSERT_EQ(px[i], stored_colour(clut[idx[i]])) << i;
                    ASSERT_EQ(px3[i], uint32_t(idx[i]) << 24) << i;
                } else {
                    const uint8_t* s = &in[8 * i];
                    // The input samples are blue, green, red and a fourth one, low byte first, so
                    // the significant bytes are s[1], s[3] and s[5]. The mask keeps the five bits
                    // that survive storage; the fourth sample has no effect.
                    const uint32_t want = rgbx(s[5] & 0xF8, s[3] & 0xF8, s[1] & 0xF8);
                    ASSERT_EQ(px[i], want) << i;
                    ASSERT_EQ(px3[i], want) << i;
                }
            }

            Bytes source;
            if (entries) {
                source.assign(idx.begin(), idx.end());
            } else {
                // This turns each pixel back into the writer's sample order, blue, green, red,
                // then the top byte. Each channel goes into the high byte of its sample, because
                // the writer keeps a sample's top five bits.
                for (uint32_t p : px)
                    for (int s : {16, 8, 0, 24}) put_u16le(source, ((p >> s) & 0xFF) << 8);
            }
            testing::internal::CaptureStdout();
            // The CLUT passed back must be the one from ReadTIM, whose entries have the layout
            // WriteTIM takes. The one from ReadTIMwithCLUT sits a byte lower. Colours already cut
            // to five bits don't change when cut again, so the files can match exactly.
            w = WriteTIM(again.c_str(), source.data(), W, H, 17, 18, mode, stp, xrgb.data(), 19, 20);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(w, nullptr) << w;
            EXPECT_EQ(vola::test::read_file(again), file);
        }
    }
}

// A caller sizes the buffers from GetTIMInfo; the widest rasters (pixel
// widths of 65536 and more) are read whole into exactly that much.
TEST(ReadTIM, WidestRastersFitTheBuffersGetTIMInfoSizes) {
    TempDir dir;
    const std::string path = dir.file("wide.tim");
    std::vector<uint16_t> clut(256, 0x7FFF);
    clut[0] = 0;
    struct Case { uint32_t flags; int words; };
    // These widths are 0x4000 * 4 = 65536, 0xFFFF * 4 = 262140, 0x8000 * 2 = 65536 and 0xFFFF * 2
    // = 131070 pixels, none of which fits in 16 bits.
    for (const Case c : {Case{8, 0x4000}, Case{8, 0xFFFF}, Case{9, 0x8000}, Case{9, 0xFFFF}}) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.words));
        const std::vector<uint16_t> used(clut.begin(), clut.begin() + (c.flags == 8 ? 16 : 256));
        const int H = 2;
        Bytes data(size_t(2 * c.words * H), 0);
        // Only the last byte is non-zero. As 4-bit data it holds index 3 and then 15, as 8-bit
        // data the single index 0xF3, so the very last pixel proves the raster was read to its
        // end.
        data.back() = 0xF3;
        write_file(path, build_tim(c.flags, &used, c.words, H, data));
        TimInfo info;
        ASSERT_EQ(GetTIMInfo(path.c_str(), &info), nullptr);
        const size_t n = size_t(info.width) * size_t(info.height);
        EXPECT_GE(info.width, 65536);
        std::vector<uint32_t> px(n), c16(used.size());
        std::vector<unsigned char> idx(n);
        ASSERT_EQ(ReadTIM(path.c_str(), px.data(), idx.data(), c16.data()), nullptr);
        EXPECT_EQ(idx[n - 1], c.flags == 8 ? 0xF : 0xF3);
        EXPECT_EQ(px[n - 1], rgbx(248, 248, 248));
        // n - 3 is the nearest pixel that is black in both modes: in 4-bit data the last byte
        // covers n - 2 and n - 1, and index 3 is white too.
        EXPECT_EQ(px[n - 3], 0u);
        ASSERT_EQ(ReadTimWithOutCLUT(path.c_str(), px.data()), nullptr);
        // Cutting the width to 16 bits gives 0 for 65536, 65532 for 262140 and 65534 for 131070. A
        // size check done in 16 bits would accept these.
        int flags;
        // The width cut to 16 bits is not the file's width.
        EXPECT_STREQ(ReadTIMwithCLUT(path.c_str(), &flags, c16.data(), px.data(), info.width & 0xFFFF, H),
                     "ReadTIM: Sorry, wrong raster size.");
        ASSERT_EQ(ReadTIMwithCLUT(path.c_str(), &flags, c16.data(), px.data(), info.width, H), nullptr);
        EXPECT_EQ(px[n - 1], (c.flags == 8 ? 0xFu : 0xF3u) << 24);
    }
}

TEST(ReadTIM, EntriesTheClutDoesNotHoldAreBlack) {
    TempDir dir;
    const std::string path = dir.file("a.tim");
    const std::vector<uint16_t> four = {0x001F, 0x03E0, 0x7C00, 0x7FFF};
    // Four words hold eight 8-bit indices. The first four hit the entries present, the last four
    // lie beyond them, up to the highest index 255.
    write_file(path, build_tim(9, &four, 4, 1, {0, 1, 2, 3, 4, 5, 254, 255}));
    // The filler proves that black is actually written for missing entries, not just left over
    // from a zeroed buffer.
    std::vector<uint32_t> px(8, 0xABABABAB), c(256, 0xABABABAB);
    std::vector<unsigned char> idx(8);
    ASSERT_EQ(ReadTIM(path.c_str(), px.data(), idx.data(), c.data()), nullptr);
    const std::vector<uint32_t> want = {rgbx(248, 0, 0), rgbx(0, 248, 0), rgbx(0, 0, 248),
                                        rgbx(248, 248, 248), 0, 0, 0, 0};
    EXPECT_EQ(px, want);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(c[i], i < 4 ? want[i] << 8 : 0) << i;
    // The buffer is refilled so that the second reader can't pass on the first one's results.
    std::fill(px.begin(), px.end(), 0xABABABAB);
    ASSERT_EQ(ReadTimWithOutCLUT(path.c_str(), px.data()), nullptr);
    EXPECT_EQ(px, want);
    int flags;
    std::fill(c.begin(), c.end(), 0xABABABAB);
    ASSERT_EQ(ReadTIMwithCLUT(path.c_str(), &flags, c.data(), px.data(), 8, 1), nullptr);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(c[i], i < 4 ? want[i] : 0) << i;

    // A CLUT of more entries than the mode indexes, in a block longer than
    // they need: only the first 16 are used, and the pixels start at 8 + length.
    std::vector<uint16_t> many(300, 0x03E0);
    many[0] = 0x001F;
    write_file(path, build_tim(8, &many, 1, 1, {0x10, 0x00}, 700));
    uint32_t c16[17];
    // The seventeenth element is a guard: it must keep its value, which shows that ReadTIM stops
    // after 16 entries even though the file holds 300.
    c16[16] = 0x12345678;
    ASSERT_EQ(ReadTIM(path.c_str(), px.data(), idx.data(), c16), nullptr);
    EXPECT_EQ(c16[16], 0x12345678u);
    EXPECT_EQ(std::vector<uint32_t>(px.begin(), px.begin() + 4),
              (std::vector<uint32_t>{rgbx(248, 0, 0), rgbx(0, 248, 0), rgbx(248, 0, 0), rgbx(248, 0, 0)}));
}

TEST(ReadTIM, RefusedFilesGiveTheirMessage) {
    const std::vector<uint16_t> clut16(16, 0x7FFF);
    const Bytes four = build_tim(8, &clut16, 2, 2, Bytes(8, 0x21));  // 8 x 2 pixels
    const Bytes direct = build_tim(2, nullptr, 2, 2, Bytes(8, 0x55));
    Bytes bad_id = direct;
    bad_id[0] = 0x11;
    const char* const header = "ReadTIM: wrong header !!!";
    const char* const flags = "ReadTIM: Unknown flags.";
    const char* const end = "ReadTIM: unexpected end of file";
    struct Case { const char* name; Bytes file; int width; const char* result; };
    const Case cases[] = {
        {"ID 0x11", bad_id, 2, header},
        {"empty file", {}, 2, header},
        {"flags 0: 4-bit without CLUT", build_tim(0, nullptr, 2, 2, Bytes(8)), 8, flags},
        {"flags 1: 8-bit without CLUT", build_tim(1, nullptr, 2, 2, Bytes(8)), 4, flags},
        {"flags 3: 24-bit", build_tim(3, nullptr, 2, 2, Bytes(8)), 2, flags},
        {"flags 10: 16-bit with CLUT", build_tim(10, &clut16, 2, 2, Bytes(8)), 2, flags},
        {"flags 0x108: unknown bits", build_tim(0x108, &clut16, 2, 2, Bytes(8)), 8, flags},
        {"ends inside the flags", cut(direct, 6), 2, flags},
        {"ends inside the CLUT header", cut(four, 14), 8, end},
        {"ends inside the CLUT entries", cut(four, 8 + 12 + 31), 8, end},
        {"ends inside the pixel header", cut(four, 8 + 44 + 11), 8, end},
        {"ends inside the pixel data", cut(four, four.size() - 1), 8, end},
        {"16-bit ends before the pixel header", cut(direct, 8), 2, end},
        {"16-bit ends inside the pixel data", cut(direct, direct.size() - 1), 2, end},
        {"CLUT length points past the end, pixels cut short",
         cut(with_clut_length(four, 0x7FFFFFF0), four.size() - 1), 8, end},
    };
    TempDir dir;
    const std::string path = dir.file("a.tim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.file);
        std::vector<uint32_t> px(16), clut(256);
        std::vector<unsigned char> idx(16);
        int f = 0;
        vola_errno = 55;
        EXPECT_STREQ(ReadTIM(path.c_str(), px.data(), idx.data(), clut.data()), c.result);
        EXPECT_STREQ(ReadTimWithOutCLUT(path.c_str(), px.data()), c.result);
        EXPECT_STREQ(ReadTIMwithCLUT(path.c_str(), &f, clut.data(), px.data(), c.width, 2), c.result);
        EXPECT_EQ(vola_errno, 55);
    }
    const std::string none = dir.file("none.tim");
    uint32_t px[1];
    int f;
    EXPECT_STREQ(ReadTIM(none.c_str(), px, nullptr, nullptr), std::strerror(ENOENT));
    EXPECT_STREQ(ReadTimWithOutCLUT(none.c_str(), px), std::strerror(ENOENT));
    EXPECT_STREQ(ReadTIMwithCLUT(none.c_str(), &f, nullptr, px, 1, 1), std::strerror(ENOENT));
}

// The file b with the length field of the block whose header is at offset
// set to length.
Bytes with_length_at(Bytes b, size_t offset, uint32_t length) {
    for (int i = 0; i < 4; ++i) b[offset + size_t(i)] = uint8_t(length >> (8 * i));
    return b;
}

// What every reader and GetTIMInfo make of the file at path, side by side.
struct ClassicRead {
    const char* info_result;
    TimInfo info{};
    const char* results[3] = {};
    std::vector<uint32_t> pixels, plain, with_clut, clut, clut_rgbx;
    std::vector<unsigned char> indices;
    int flags = 0;
};

ClassicRead read_classic(const std::string& path) {
    ClassicRead r;
    r.info_result = GetTIMInfo(path.c_str(), &r.info);
    if (r.info_result) return r;
    const size_t n = size_t(r.info.width) * size_t(r.info.height);
    r.pixels.assign(n, 0xABABABAB);
    r.plain = r.with_clut = r.pixels;
    r.indices.assign(n, 0xAB);
    r.clut.assign(256, 0xABABABAB);
    r.clut_rgbx = r.clut;
    r.results[0] = ReadTIM(path.c_str(), r.pixels.data(), r.indices.data(), r.clut.data());
    r.results[1] = ReadTimWithOutCLUT(path.c_str(), r.plain.data());
    r.results[2] = ReadTIMwithCLUT(path.c_str(), &r.flags, r.clut_rgbx.data(), r.with_clut.data(), r.info.width,
                                   r.info.height);
    return r;
}

// Many files from SDK samples and homebrew carry block lengths that disagree
// with the blocks' width x height words: a 16-bit pixel block 2 bytes longer
// than its words in a file that ends at them, an indexed one of 268 bytes
// for 64 x 128 words, CLUT blocks longer or shorter than their entries. The
// console's loaders go by the words, and so does every face of the one TIM
// parser: GetTIMInfo and the readers, UpdateTIMposition (which keeps the
// whole block) and vola_load (which notes the disagreement). A file whose
// words are not all there is refused.
TEST(TimBlockLengths, DisagreeingLengthsAreReadByTheGeometryThroughEveryFace) {
    std::vector<uint16_t> clut16(16), clut256(256);
    for (size_t i = 0; i < clut256.size(); ++i)
        clut256[i] = uint16_t((i * 37 + 5) & 0x7FFF) | (i % 5 == 1 ? 0x8000 : 0);
    std::copy_n(clut256.begin(), 16, clut16.begin());
    Bytes data4(2 * 64 * 128), data8(2 * 3 * 2), data16(2 * 3 * 2);
    for (size_t i = 0; i < data4.size(); ++i) data4[i] = uint8_t(i * 7 + i / 128);
    for (size_t i = 0; i < data8.size(); ++i) data8[i] = uint8_t(i * 41 + 3);
    for (size_t i = 0; i < data16.size(); ++i) data16[i] = uint8_t(i * 29 + 1);
    const Bytes four = build_tim(8, &clut16, 64, 128, data4);
    const Bytes eight = build_tim(9, &clut256, 3, 2, data8);
    const Bytes direct = build_tim(2, nullptr, 3, 2, data16);
    // Two CLUT rows of 16 entries, the pixels after them at 8 + 76.
    const Bytes two_rows = make_tim(8, true, 16, 2, 0, 1, 2, 2, 3);
    Bytes direct_tail = with_length_at(direct, 8, 12 + 12 + 2);
    direct_tail.push_back(0);
    struct Case {
        const char* name;
        Bytes good;    // the same file with lengths that agree
        Bytes file;
        size_t pixel_block;
    };
    const Case cases[] = {
        {"4-bit pixel block of 268 bytes for 64 x 128 words", four, with_length_at(four, 52, 268), 52},
        {"8-bit pixel block length below 8", eight, with_length_at(eight, 532, 2), 532},
        {"16-bit pixel block 2 bytes long, the file ends at the words", direct,
         with_length_at(direct, 8, 12 + 12 + 2), 8},
        {"16-bit pixel block 2 bytes long, the file ends 1 byte later", direct, direct_tail, 8},
        {"CLUT block 2 bytes longer than its entries", four, with_clut_length(four, 46), 52},
        {"CLUT block length of one row of two", two_rows, with_clut_length(two_rows, 12 + 32), 84},
        {"CLUT block length below 8", two_rows, with_clut_length(two_rows, 4), 84},
    };
    TempDir dir;
    const std::string good_path = dir.file("good.tim"), path = dir.file("a.tim");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(good_path, c.good);
        write_file(path, c.file);
        const ClassicRead want = read_classic(good_path), got = read_classic(path);
        ASSERT_EQ(want.info_result, nullptr);
        ASSERT_EQ(got.info_result, nullptr) << got.info_result;
        EXPECT_EQ(std::memcmp(&got.info, &want.info, sizeof got.info), 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(want.results[k], nullptr);
            EXPECT_EQ(got.results[k], nullptr) << k << ": " << got.results[k];
        }
        EXPECT_EQ(got.pixels, want.pixels);
        EXPECT_EQ(got.plain, want.plain);
        EXPECT_EQ(got.with_clut, want.with_clut);
        EXPECT_EQ(got.indices, want.indices);
        EXPECT_EQ(got.clut, want.clut);
        EXPECT_EQ(got.clut_rgbx, want.clut_rgbx);
        EXPECT_EQ(got.flags, want.flags);

        const vola::test::Loaded layer = vola::test::load(c.file), good = vola::test::load(c.good);
        ASSERT_EQ(good.status, VOLA_STATUS_OK);
        ASSERT_EQ(layer.status, VOLA_STATUS_OK) << layer.message;
        const size_t bytes = 4 * size_t(good.pic->width) * size_t(good.pic->height);
        EXPECT_EQ(Bytes(layer.pic->rgba, layer.pic->rgba + bytes), Bytes(good.pic->rgba, good.pic->rgba + bytes));
        EXPECT_NE(layer.message.find("block's length of"), std::string::npos) << layer.message;

        // The update keeps every byte of both blocks, new positions aside.
        ASSERT_EQ(UpdateTIMposition(path.c_str(), 0x0102, 0x0304, 0x0506, 0x0708), nullptr);
        Bytes updated = c.file;
        const uint8_t pos[] = {2, 1, 4, 3}, clut_pos[] = {6, 5, 8, 7};
        std::memcpy(&updated[c.pixel_block + 4], pos, 4);
        if (c.file[4] & 8) std::memcpy(&updated[12], clut_pos, 4);
        EXPECT_EQ(vola::test::read_file(path), updated);

        // One byte of the words missing: every face refuses the file.
        const Bytes short_file = cut(c.file, c.pixel_block + 12 + (c.good.size() - c.pixel_block - 12) - 1);
        write_file(path, short_file);
        std::vector<uint32_t> px(want.pixels.size()), clut(256);
        std::vector<unsigned char> idx(px.size());
        EXPECT_STREQ(ReadTIM(path.c_str(), px.data(), idx.data(), clut.data()), "ReadTIM: unexpected end of file");
        EXPECT_STREQ(UpdateTIMposition(path.c_str(), 1, 2, 3, 4), "UpdateTIM: unexpected end of file");
        EXPECT_EQ(vola::test::load(short_file).status, VOLA_STATUS_CORRUPT);
    }
}

// The flags and CLUT are delivered before the raster size is compared, so a caller still gets them
// on this error. The pixel buffer must stay as it was.
TEST(ReadTIMwithCLUT, WrongRasterSizeWritesOnlyFlagsAndClut) {
    TempDir dir;
    const std::string path = dir.file("a.tim");
    const std::vector<uint16_t> clut16(16, 0x001F);
    struct Case { const char* name; Bytes file; int flags; int width; int height; };
    // The 4-bit file is 2 words, so 8 pixels, by 3 rows, and the 16-bit file 2 pixels by 3 rows.
    // Each case differs from that in one dimension only.
    const Case cases[] = {
        {"4-bit, width one less", build_tim(8, &clut16, 2, 3, Bytes(12)), 8, 7, 3},
        {"4-bit, height one more", build_tim(8, &clut16, 2, 3, Bytes(12)), 8, 8, 4},
        {"16-bit, width in words of a 4-bit file", build_tim(2, nullptr, 2, 3, Bytes(12)), 2, 8, 3},
        {"16-bit, negative height", build_tim(2, nullptr, 2, 3, Bytes(12)), 2, 2, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.file);
        std::vector<uint32_t> px(64, 0xABABABAB), clut(16, 0xCDCDCDCD);
        int flags = -1;
        EXPECT_STREQ(ReadTIMwithCLUT(path.c_str(), &flags, clut.data(), px.data(), c.width, c.height),
                     "ReadTIM: Sorry, wrong raster size.");
        EXPECT_EQ(flags, c.flags);
        // For the 16-bit file the filler must remain, since there is no CLUT to deliver.
        EXPECT_EQ(clut[15], c.flags == 8 ? rgbx(248, 0, 0) : 0xCDCDCDCD);
        EXPECT_EQ(px, std::vector<uint32_t>(64, 0xABABABAB));
    }
}

TEST(WriteTIM, StoresTheDocumentedWords) {
    TempDir dir;
    const std::string path = dir.file("a.tim");
    auto word_at = [](const Bytes& b, size_t at) { return unsigned(b[at] | b[at + 1] << 8); };

    // Mode 15, one pixel: the STP bit by the selector, samples cut to 5 bits.
    struct Pixel { uint16_t blue, green, red, x; unsigned stp; unsigned word; };
    // A sample of 0x0800 is the smallest that survives the cut: 0x0800 >> 11 is 1, which as green
    // gives 0x0020, while 0x07FF becomes 0. Three samples of 0x07FF therefore count as black, and
    // selector 1 sets their STP bit despite the non-zero fourth sample.
    const Pixel pixels[] = {
        {0, 0, 0, 0, 0, 0x0000},       {0, 0, 0, 0, 1, 0x8000},
        {0, 0, 0, 0, 2, 0x0000},       {0, 0, 0, 0, 3, 0x8000},
        {0, 0, 65535, 0, 0, 0x001F},   {0, 0, 65535, 0, 1, 0x001F},
        {0, 0, 65535, 0, 2, 0x801F},   {0, 0, 65535, 0, 3, 0x801F},
        {65535, 0, 0, 65535, 0, 0x7C00}, {0, 0x0800, 0x07FF, 0, 1, 0x0020},
        {0x07FF, 0x07FF, 0x07FF, 0xFFFF, 1, 0x8000},
    };
    for (const auto& p : pixels) {
        SCOPED_TRACE(std::to_string(p.word) + " stp " + std::to_string(p.stp));
        Bytes in;
        for (uint16_t s : {p.blue, p.green, p.red, p.x}) put_u16le(in, s);
        testing::internal::CaptureStdout();
        ASSERT_EQ(WriteTIM(path.c_str(), in.data(), 1, 1, 0, 0, 15, p.stp, nullptr, 0, 0), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no CLUT, no announcement
        const Bytes f = vola::test::read_file(path);
        // 22 bytes are 8 for ID and flags, 12 for the pixel block header and 2 for the one word,
        // which is at offset 20.
        ASSERT_EQ(f.size(), 22u);
        EXPECT_EQ(word_at(f, 4), 2u);
        EXPECT_EQ(word_at(f, 20), p.word);
    }

    // Mode 4, W 1, H 1: the whole 66-byte file.
    std::vector<uint32_t> clut(256, 0);
    clut[0] = 0x0000FF00;  // red 255
    clut[1] = 0x000000FF;  // byte 0 only: black
    // One word takes four index bytes, and only their low nibbles count. They are packed with the
    // first pixel lowest: 1 | 2 << 4 | 3 << 8 | 4 << 12 = 0x4321.
    const uint8_t four[] = {1, 2, 3, 0xF4};
    testing::internal::CaptureStdout();
    ASSERT_EQ(WriteTIM(path.c_str(), four, 1, 1, 0x1234, 0x5678, 4, 1, clut.data(), 0x0ABC, 0x7DEF), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "writing cluts..\n");
    Bytes want;
    put_u32le(want, 16);
    put_u32le(want, 8);
    put_u32le(want, 44);
    // Selector 1 sets STP on black entries only, so red stays 0x001F while entry 1, black once
    // byte 0 is dropped, becomes 0x8000. The 14 entries after it are black as well.
    for (unsigned v : {0x0ABC, 0x7DEF, 16, 1, 0x001F, 0x8000}) put_u16le(want, v);
    for (int i = 2; i < 16; ++i) put_u16le(want, 0x8000);
    // 12 header bytes plus one 2-byte word. With 8 bytes of ID and flags and the 44-byte CLUT
    // block this makes 66.
    put_u32le(want, 14);
    for (unsigned v : {0x1234, 0x5678, 1, 1, 0x4321}) put_u16le(want, v);
    EXPECT_EQ(vola::test::read_file(path), want);

    // Mode 8: a 524-byte CLUT block and the index bytes as they stand.
    const uint8_t eight[] = {7, 200, 0, 255};
    testing::internal::CaptureStdout();
    ASSERT_EQ(WriteTIM(path.c_str(), eight, 2, 1, 0, 0, 8, 0, clut.data(), 0, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "writing cluts..\n");
    const Bytes f = vola::test::read_file(path);
    ASSERT_EQ(f.size(), 8 + 524 + 12 + 4u);
    EXPECT_EQ(word_at(f, 4), 9u);
    // word_at reads only the low 16 bits of the length field, which is enough for 524.
    EXPECT_EQ(word_at(f, 8), 524u);
    EXPECT_EQ(Bytes(f.end() - 4, f.end()), Bytes(eight, eight + 4));
}

TEST(WriteTIM, RefusedArgumentsLeaveTheFileAlone) {
    TempDir dir;
    // One target exists and the other doesn't. A refused call must neither truncate the first nor
    // create the second, so the arguments have to be checked before the file is opened.
    const std::string path = dir.file("keep.tim"), fresh = dir.file("new.tim");
    const Bytes old = {1, 2, 3};
    const std::vector<uint32_t> clut(256);
    // 64 bytes are far too few for the large rasters below, which is fine only because the call
    // must refuse them before reading any pixels.
    const std::vector<uint8_t> pixels(64);
    struct Case { int mode; int width; int height; const char* result; };
    // 65535 x 65535 fits both 16-bit fields, but its block length of 12 + 2 * 65535 * 65535 =
    // 8589672462 does not fit in 32 bits.
    const Case cases[] = {
        {0, 1, 1, "WriteTIM: Unknown mode"},
        {16, 1, 1, "WriteTIM: Unknown mode"},
        {24, 1, 1, "WriteTIM: Unknown mode"},
        {-1, 1, 1, "WriteTIM: Unknown mode"},
        // The width and height fields are 16 bits, the block length 32.
        {15, 65536, 1, "WriteTIM: Sorry, wrong raster size."},
        {8, 1, -1, "WriteTIM: Sorry, wrong raster size."},
        {4, -1, 1, "WriteTIM: Sorry, wrong raster size."},
        {15, 65535, 65535, "WriteTIM: Sorry, wrong raster size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        write_file(path, old);
        vola_errno = 55;
        EXPECT_STREQ(WriteTIM(path.c_str(), pixels.data(), c.width, c.height, 0, 0, c.mode, 3,
                              clut.data(), 0, 0), c.result);
        EXPECT_STREQ(WriteTIM(fresh.c_str(), pixels.data(), c.width, c.height, 0, 0, c.mode, 3,
                              clut.data(), 0, 0), c.result);
        EXPECT_EQ(vola::test::read_file(path), old);
        EXPECT_FALSE(vola::test::file_exists(fresh));
        EXPECT_EQ(vola_errno, 55);
    }
}

// A full disk shows on a write inside the call (large image) or only when
// the stream is closed (small one); either way the call fails.
TEST(WriteTIM, FailedWritesGiveTheSystemMessage) {
    const std::vector<uint32_t> clut(256);
    // The buffer is sized for the hungriest call, mode 15 with 512 x 64 pixels of 8 bytes each.
    // The other modes read less of it.
    const std::vector<uint8_t> pixels(8 * 512 * 64, 0x5A);
    for (int mode : {4, 8, 15}) {
        for (int width : {1, 512}) {
            SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(width));
            testing::internal::CaptureStdout();
            // On Linux, /dev/full can be opened for writing, but each write to it fails with
            // ENOSPC, so no real disk has to be filled.
            const char* r = WriteTIM("/dev/full", pixels.data(), width, 64, 0, 0, mode, 0, clut.data(), 0, 0);
            testing::internal::GetCapturedStdout();
            EXPECT_STREQ(r, std::strerror(ENOSPC));
        }
    }
    TempDir dir;
    EXPECT_STREQ(WriteTIM(dir.file("no/such.tim").c_str(), pixels.data(), 1, 1, 0, 0, 15, 0, nullptr, 0, 0),
                 std::strerror(ENOENT));
}

// A WriteTIM mode and the offset of its pixel block, whose position fields
// are 4 bytes in; the CLUT block's are at offset 12.
struct Positioned { int mode; size_t pixel_block; };

TEST(UpdateTIMposition, ChangesOnlyThePositions) {
    TempDir dir;
    const std::string path = dir.file("a.tim");
    const std::vector<uint32_t> clut(256, 0x12345600);
    // Mode 15 needs 3 pixels of 8 bytes; the same buffer serves mode 4, which reads 12 bytes, and
    // mode 8, which reads 6.
    Bytes in(3 * 8);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 29 + 3);
    for (const Positioned p : {Positioned{4, 52}, Positioned{8, 532}, Positioned{15, 8}}) {
        SCOPED_TRACE(p.mode);
        testing::internal::CaptureStdout();
        ASSERT_EQ(WriteTIM(path.c_str(), in.data(), 3, 1, 1, 2, p.mode, 3, clut.data(), 3, 4), nullptr);
        testing::internal::GetCapturedStdout();
        Bytes want = vola::test::read_file(path);
        vola_errno = 55;
        // Positions are stored in 16 bits, so 0x17777 ends up as 0x7777, and 0xFEDC is kept as an
        // unsigned pattern.
        ASSERT_EQ(UpdateTIMposition(path.c_str(), 0x1234, 0xFEDC, 0x0BCD, 0x17777), nullptr);
        EXPECT_EQ(vola_errno, 55);
        const uint8_t pos[] = {0x34, 0x12, 0xDC, 0xFE}, clut_pos[] = {0xCD, 0x0B, 0x77, 0x77};
        std::memcpy(&want[p.pixel_block + 4], pos, 4);
        // Without a CLUT, offset 12 is the pixel block's own position (8 + 4). The CLUT arguments
        // must then be ignored, and patching here would overwrite the value just set.
        if (p.mode != 15) std::memcpy(&want[12], clut_pos, 4);
        EXPECT_EQ(vola::test::read_file(path), want);
        // UpdateTIMposition works through a temporary file, and none may be left beside the
        // result.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.tim"});
    }
}

TEST(UpdateTIMposition, KeepsThePermissionBits) {
    TempDir dir;
    const std::string path = dir.file("a.tim");
    // 0444 is the telling case: the update must succeed and keep the mode although the file grants
    // no write permission.
    for (mode_t mode : {0640, 0444, 0755, 0600}) {
        SCOPED_TRACE(mode);
        ::unlink(path.c_str());
        // The file is created afresh in each round, since one left with mode 0444 might not be
        // writable again.
        write_file(path, build_tim(2, nullptr, 1, 1, {1, 2}));
        // The mode is set by chmod because the umask could remove bits from a mode given at
        // creation.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(UpdateTIMposition(path.c_str(), 9, 9, 0, 0), nullptr);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type, which st_mode also holds, and keeps the permission, set-id
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(UpdateTIMposition, RefusedFilesStayUntouched) {
    const std::vector<uint16_t> clut16(16, 0x7FFF);
    const Bytes four = build_tim(8, &clut16, 2, 2, Bytes(8, 0x21));
    Bytes bad_id = four, short_clut = four, short_pixels = four, huge_pixels = four;
    bad_id[0] = 0x11;
    short_clut[8] = 7;  // CLUT block length 7
    for (int i = 0; i < 4; ++i) short_pixels[52 + i] = 0;
    for (int i = 0; i < 4; ++i) huge_pixels[52 + i] = 0xFF;
    const char* const end = "UpdateTIM: unexpected end of file";
    struct Case { const char* name; Bytes file; const char* result; };
    const Case cases[] = {
        {"ID 0x11", bad_id, "UpdateTIM: wrong header !!!"},
        {"empty file", {}, "UpdateTIM: wrong header !!!"},
        {"ends inside the flags", cut(four, 6), end},
        {"ends inside the CLUT header", cut(four, 13), end},
        {"ends inside the CLUT entries", cut(four, 40), end},
        {"ends inside the pixel header", cut(four, 58), end},
        {"ends inside the pixel data", cut(four, four.size() - 1), end},
        // Lengths that disagree with the blocks' words are refused only
        // when the words are not all in the file.
        {"CLUT block length below 8, pixels cut short", cut(short_clut, four.size() - 1), end},
        {"pixel block length 0, pixels cut short", cut(short_pixels, four.size() - 1), end},
        {"pixel block length 0xFFFFFFFF, pixels cut short", cut(huge_pixels, four.size() - 1), end},
        {"CLUT length points past the end, pixels cut short",
         cut(with_clut_length(four, 0x7FFFFFF0), four.size() - 1), end},
    };
    TempDir dir;
    const std::string path = dir.file("a.tim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.file);
        vola_errno = 55;
        EXPECT_STREQ(UpdateTIMposition(path.c_str(), 1, 2, 3, 4), c.result);
        EXPECT_EQ(vola::test::read_file(path), c.file);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.tim"});
        EXPECT_EQ(vola_errno, 55);
    }
    EXPECT_STREQ(UpdateTIMposition(dir.file("none.tim").c_str(), 1, 2, 3, 4), std::strerror(ENOENT));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.tim"});
    // A file that can be read where nothing can be created beside it.
    EXPECT_STREQ(UpdateTIMposition("/proc/self/stat", 1, 2, 3, 4),
                 "UpdateTIM: Sorry, can't create temporary file");
}

// A symbolic link is followed: the file it names gets the new positions and
// the link stays a link, whether it is relative, absolute or names a link.
TEST(UpdateTIMposition, UpdatesTheFileALinkNames) {
    // The link and its file are in different directories, so a result or temporary file put beside
    // the link instead of the real file would be noticed.
    TempDir real_dir, link_dir;
    const std::string real = real_dir.file("a.tim");
    // A relative target is resolved from the link's directory, not the working directory. This one
    // climbs to the common parent of the two temporary directories and goes down by the last part
    // of real_dir's path.
    const std::string relative = "../" + real_dir.path().substr(real_dir.path().rfind('/') + 1) + "/a.tim";
    // chain.tim names the real file, so the third case needs two steps: link.tim to chain.tim,
    // then chain.tim to a.tim in the other directory.
    ASSERT_EQ(::symlink(real.c_str(), link_dir.file("chain.tim").c_str()), 0);
    struct Case { const char* name; std::string target; };
    const Case cases[] = {
        {"relative link", relative},
        {"absolute link", real},
        {"link to a link", "chain.tim"},
    };
    const std::string link = link_dir.file("link.tim");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = build_tim(2, nullptr, 1, 1, {1, 2});
        write_file(real, original);
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        ASSERT_EQ(UpdateTIMposition(link.c_str(), 5, 6, 0, 0), nullptr);
        Bytes want = original;
        const uint8_t pos[] = {5, 0, 6, 0};
        // There is no CLUT, so the pixel block starts at 8 and its position fields at 12. The
        // trailing zeros passed as CLUT position have no effect.
        std::memcpy(&want[12], pos, 4);
        EXPECT_EQ(vola::test::read_file(real), want);
        struct stat st;
        // lstat looks at the link itself; stat would follow it and report a regular file even if
        // the link were intact.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(real_dir.entries(), std::vector<std::string>{"a.tim"});
        EXPECT_EQ(link_dir.entries(), (std::vector<std::string>{"chain.tim", "link.tim"}));
    }
}

TEST(UpdateTIMposition, WorksOnLongPaths) {
    TempDir dir;
    std::vector<std::string> dirs;
    std::string p = dir.path();
    // Each round adds 201 characters, a slash and a 200-character name, which keeps single names
    // short enough for common file systems while the whole path passes 1100.
    while (p.size() < 1100) {
        p += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        dirs.push_back(p);
    }
    const std::string path = p + "/a.tim";
    write_file(path, build_tim(2, nullptr, 1, 1, {1, 2}));
    // EXPECT and not ASSERT, so that a failed update doesn't skip the removal of the nested
    // directories at the end.
    EXPECT_EQ(UpdateTIMposition(path.c_str(), 0x0102, 0x0304, 0, 0), nullptr);
    const Bytes f = vola::test::read_file(path);
    // Both positions have two different bytes, so this also checks the order: 0x0102 is stored as
    // 2, 1 and 0x0304 as 4, 3.
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 16), (Bytes{2, 1, 4, 3}));
    ::unlink(path.c_str());
    // rmdir removes only empty directories, so the file goes first and the directories follow from
    // the innermost outwards, the reverse of their creation.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace
