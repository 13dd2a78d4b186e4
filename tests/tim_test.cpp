// TIM header inspection, readers, writer and position update.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "test_util.h"
#include "vola.h"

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
    put_u32le(b, 16);
    put_u32le(b, flags);
    if (clut) {
        const uint32_t natural = 12 + 2 * clut_w * clut_h;
        put_u32le(b, clut_len ? clut_len : natural);
        put_u16le(b, 320);  // clut x
        put_u16le(b, 480);  // clut y
        put_u16le(b, clut_w);
        put_u16le(b, clut_h);
        for (int i = 0; i < clut_w * clut_h; ++i) put_u16le(b, i);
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

TEST(GetTIMInfo, ReportsTheHeaderFields) {
    struct Case {
        const char* name;
        Bytes file;
        const char* result;
        TimInfo want;
    };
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
        std::memset(&info, 0xFF, sizeof info);
        vola_errno = 55;
        const char* r = GetTIMInfo(path.c_str(), &info);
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
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_STREQ(GetTIMInfo(dir.file("bad.tim").c_str(), &info), "GetTIMInfo: wrong header");
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.flags, 0x5A5A5A5A);
}

TEST(GetTIMInfo, MissingFileGivesTheSystemMessage) {
    vola::test::TempDir dir;
    TimInfo info;
    EXPECT_STREQ(GetTIMInfo(dir.file("none.tim").c_str(), &info), std::strerror(ENOENT));
    EXPECT_EQ(info.width, 0);
}

TEST(GetTIMInfo, ShortFileReadsPastTheEndAsFF) {
    vola::test::TempDir dir;
    Bytes b;
    put_u32le(b, 16);
    put_u32le(b, 2);  // flags; nothing follows
    vola::test::write_file(dir.file("short.tim"), b);
    TimInfo info{};
    EXPECT_EQ(GetTIMInfo(dir.file("short.tim").c_str(), &info), nullptr);
    EXPECT_EQ(info.width, 0xFFFF);
    EXPECT_EQ(info.height, 0xFFFF);
    EXPECT_EQ(info.x, 0xFFFF);
}

}  // namespace
