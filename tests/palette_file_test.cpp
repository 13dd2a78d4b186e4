// Palette files for mapping pictures onto a given palette: GIMP, JASC,
// RIFF and Adobe files, and what is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

using vola::test::Bytes;
using vola::test::TempDir;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes act(int used) {
    Bytes b;
    for (int i = 0; i < 256; ++i) {
        b.push_back(uint8_t(i));
        b.push_back(uint8_t(255 - i));
        b.push_back(uint8_t(i / 2));
    }
    if (used) {
        vola::test::put_u16be(b, uint32_t(used));
        vola::test::put_u16be(b, 0xFFFF);
    }
    return b;
}

Bytes riff() {
    Bytes b = text("RIFF");
    vola::test::put_u32le(b, 4 + 8 + 4 + 8);
    vola::test::put_text(b, "PAL data");
    vola::test::put_u32le(b, 4 + 8);
    vola::test::put_u16le(b, 0x300);
    vola::test::put_u16le(b, 2);
    for (uint8_t v : {10, 20, 30, 0, 40, 50, 60, 0}) b.push_back(v);
    return b;
}

TEST(PaletteFile, ReadsEachKindOfFile) {
    const struct {
        const char* name;
        const char* file;
        Bytes bytes;
        int entries;
        uint8_t second[3];
    } cases[] = {
        {"GIMP", "a.gpl",
         text("GIMP Palette\nName: Test\nColumns: 4\n#\n  0   0   0\tBlack\n255 128 7 Orange\r\n"), 2,
         {255, 128, 7}},
        {"JASC", "a.pal", text("JASC-PAL\r\n0100\r\n3\r\n1 2 3\r\n4 5 6\r\n7 8 9\r\n"), 3, {4, 5, 6}},
        {"RIFF", "r.pal", riff(), 2, {40, 50, 60}},
        {"Adobe 768", "a.act", act(0), 256, {1, 254, 0}},
        {"Adobe 772 with a count", "b.act", act(5), 5, {1, 254, 0}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file(c.file);
        vola::test::write_file(path, c.bytes);
        uint8_t pal[1024];
        int n = -1;
        vola_message msg;
        ASSERT_EQ(vola_load_palette(path.c_str(), pal, &n, &msg), VOLA_STATUS_OK) << c.name << ": " << msg.text;
        EXPECT_EQ(n, c.entries) << c.name;
        EXPECT_EQ(pal[4], c.second[0]) << c.name;
        EXPECT_EQ(pal[5], c.second[1]) << c.name;
        EXPECT_EQ(pal[6], c.second[2]) << c.name;
        EXPECT_EQ(pal[7], 255) << c.name;
    }
}

TEST(PaletteFile, RefusesWhatIsNotAPalette) {
    std::string many = "GIMP Palette\n";
    for (int i = 0; i < 257; ++i) many += "1 2 3\n";
    const struct {
        const char* name;
        Bytes bytes;
        int status;
        const char* message;
    } cases[] = {
        {"GIMP value above 255", text("GIMP Palette\n1 2 256\n"), VOLA_STATUS_CORRUPT,
         "GIMP palette: line 2 is not a colour of three values from 0 to 255"},
        {"GIMP two values", text("GIMP Palette\n1 2\n"), VOLA_STATUS_CORRUPT,
         "GIMP palette: line 2 is not a colour of three values from 0 to 255"},
        {"GIMP too many", text(many), VOLA_STATUS_UNSUPPORTED, "GIMP palette: more than 256 colours"},
        {"GIMP empty", text("GIMP Palette\nName: x\n"), VOLA_STATUS_CORRUPT, "GIMP palette: no colours"},
        {"JASC short", text("JASC-PAL\n0100\n3\n1 2 3\n"), VOLA_STATUS_CORRUPT,
         "JASC palette: fewer colours than its count says"},
        {"JASC count 0", text("JASC-PAL\n0100\n0\n"), VOLA_STATUS_CORRUPT,
         "JASC palette: the colour count is not 1 to 256"},
        {"text", text("hello\n"), VOLA_STATUS_UNKNOWN_FORMAT,
         "not a palette file (GIMP, JASC, RIFF or Adobe) nor a picture vola reads"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("p.gpl");
        vola::test::write_file(path, c.bytes);
        uint8_t pal[1024];
        int n = -1;
        vola_message msg;
        EXPECT_EQ(vola_load_palette(path.c_str(), pal, &n, &msg), c.status) << c.name;
        EXPECT_STREQ(msg.text, c.message) << c.name;
        EXPECT_EQ(n, 0) << c.name;
    }
    int n;
    uint8_t pal[1024];
    EXPECT_EQ(vola_load_palette(dir.file("none.gpl").c_str(), pal, &n, nullptr), VOLA_STATUS_IO);
    EXPECT_EQ(vola_load_palette(nullptr, pal, &n, nullptr), VOLA_STATUS_ARGUMENT);
}

}  // namespace

namespace {

// A picture file of w x h pixels of one colour, saved by the library.
Bytes picture_file(int w, int h, int format) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 0x40);
    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = w;
    pic.height = h;
    pic.rgba = px.data();
    std::string msg;
    const Bytes out = vola::test::saved(pic, format, &msg);
    EXPECT_FALSE(out.empty()) << msg;
    return out;
}

}  // namespace

TEST(PaletteFile, ANamedPipeIsReadOnce) {
    // A pipe's writer gives the bytes once; a second open of the path would
    // wait for a writer that never comes. The load runs in a child so that a
    // hang fails the test instead of stalling the suite.
    TempDir dir;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"GIMP", text("GIMP Palette\n1 2 3\n4 5 6\n")},
        {"a picture", picture_file(4, 4, VOLA_FILE_BMP)},
    };
    for (const auto& c : cases) {
        const std::string fifo = dir.file("pipe");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const pid_t reader = ::fork();
        if (reader == 0) {
            uint8_t pal[1024];
            int n = 0;
            vola_message msg;
            ::_exit(vola_load_palette(fifo.c_str(), pal, &n, &msg) == VOLA_STATUS_OK && n >= 1 ? 0 : 1);
        }
        {
            FILE* w = std::fopen(fifo.c_str(), "wb");
            ASSERT_NE(w, nullptr);
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), w);
            std::fclose(w);
        }
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 5000 && (done = ::waitpid(reader, &status, WNOHANG)) == 0; waited += 10)
            ::usleep(10000);
        if (done == 0) {
            ::kill(reader, SIGKILL);
            ::waitpid(reader, &status, 0);
            ADD_FAILURE() << c.name << ": vola_load_palette on a named pipe did not return within 5 s";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        }
        ::unlink(fifo.c_str());
    }
}

TEST(PaletteFile, APictureIsLoadedWithinTheCallersLimits) {
    TempDir dir;
    const std::string path = dir.file("big.png");
    vola::test::write_file(path, picture_file(512, 512, VOLA_FILE_PNG));
    uint8_t pal[1024];
    int n = 0;
    vola_message msg;
    vola_load_options limits;
    vola_load_options_init(&limits);
    limits.max_pixels = 512 * 511;
    EXPECT_EQ(vola_load_palette_ex(path.c_str(), &limits, pal, &n, &msg), VOLA_STATUS_LIMIT) << msg.text;
    EXPECT_EQ(n, 0);
    limits.max_pixels = 512 * 512;
    ASSERT_EQ(vola_load_palette_ex(path.c_str(), &limits, pal, &n, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_EQ(n, 1);
    ASSERT_EQ(vola_load_palette_ex(path.c_str(), nullptr, pal, &n, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_EQ(n, 1);
}
