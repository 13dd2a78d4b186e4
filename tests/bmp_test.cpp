// BMP reader and writer: layouts, refusals, hostile headers and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16le;
using vola::test::put_u32le;

// What a fixture file holds; the defaults describe a valid 8-bit file.
struct BmpFile {
    int32_t width = 0;
    int32_t height = 0;  // negative: rows stored top row first
    uint16_t bits = 8;
    std::vector<std::vector<uint8_t>> rows;  // indices, top row first
    std::vector<uint32_t> palette;           // Bgrx32 entries as little-endian words
    uint16_t type = 0x4D42;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint32_t info_size = 40;
    uint16_t planes = 1;
    uint32_t compression = 0;
    int64_t image_size = -1;    // -1: height x L
    int64_t colours_used = -1;  // -1: the palette's entry count
    uint32_t gap = 0;           // bytes between the palette and the rows
    int64_t offset = -1;        // -1: directly after the gap
    Bytes raw_rows;             // when not empty, stored in place of packed rows
};

size_t row_len(int bits, int width) { return size_t((bits * int64_t(width) + 31) / 32 * 4); }

// One stored row: indices packed at the file's depth (1, 2, 4 or 8 bits),
// zero padded to L.
Bytes pack_row(const std::vector<uint8_t>& idx, int bits, int width) {
    Bytes row(row_len(bits, width), 0);
    for (int x = 0; x < width; ++x) {
        const int bit = x * bits;
        row[bit / 8] |= uint8_t(idx[x] << (8 - bits - bit % 8));
    }
    return row;
}

Bytes make_bmp(const BmpFile& f) {
    const int abs_h = f.height < 0 ? -f.height : f.height;
    const size_t L = row_len(f.bits, f.width);
    Bytes rows = f.raw_rows;
    if (rows.empty()) {
        for (int i = 0; i < int(f.rows.size()); ++i) {
            const int r = f.height < 0 ? i : int(f.rows.size()) - 1 - i;
            const Bytes row = pack_row(f.rows[r], f.bits, f.width);
            rows.insert(rows.end(), row.begin(), row.end());
        }
    }
    const uint32_t pal_end = uint32_t(14 + f.info_size + 4 * f.palette.size());
    const uint32_t offset = f.offset >= 0 ? uint32_t(f.offset) : pal_end + f.gap;
    Bytes b;
    put_u16le(b, f.type);
    put_u32le(b, uint32_t(offset + rows.size()));
    put_u16le(b, f.reserved1);
    put_u16le(b, f.reserved2);
    put_u32le(b, offset);
    put_u32le(b, f.info_size);
    put_u32le(b, uint32_t(f.width));
    put_u32le(b, uint32_t(f.height));
    put_u16le(b, f.planes);
    put_u16le(b, f.bits);
    put_u32le(b, f.compression);
    put_u32le(b, uint32_t(f.image_size >= 0 ? f.image_size : int64_t(L) * abs_h));
    put_u32le(b, 2835);
    put_u32le(b, 2835);
    put_u32le(b, uint32_t(f.colours_used >= 0 ? f.colours_used : int64_t(f.palette.size())));
    put_u32le(b, 0);
    b.resize(14 + std::max<uint32_t>(f.info_size, 40), 0x5A);  // longer headers: not read
    for (uint32_t e : f.palette) put_u32le(b, e);
    b.resize(b.size() + f.gap, 0x77);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// A palette of n distinct entries with non-zero fourth bytes.
std::vector<uint32_t> test_palette(int n) {
    std::vector<uint32_t> p;
    for (int i = 0; i < n; ++i)
        p.push_back(uint32_t(i * 3 + 1) | uint32_t(i * 5 + 2) << 8 | uint32_t(255 - i) << 16 |
                    uint32_t(i * 7 + 9) << 24);
    return p;
}

// Indices of a w x h image cycling through 0 .. levels - 1.
std::vector<std::vector<uint8_t>> test_rows(int w, int h, int levels) {
    std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(w));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) rows[y][x] = uint8_t((x * 7 + y * 3) % levels);
    return rows;
}

// The pixel words the reader must produce for one index, from the palette
// the file supplies (entries beyond it give colour 0).
Bytes expected_pixel(const std::vector<uint32_t>& pal, size_t supplied, uint8_t index, int bps) {
    const uint32_t e = index < supplied ? pal[index] : 0;
    const uint8_t b = uint8_t(e), g = uint8_t(e >> 8), r = uint8_t(e >> 16), x = uint8_t(e >> 24);
    if (bps == 1) return {r, g, b, x};
    return {0, b, 0, g, 0, r, 0, x};
}

struct ReadResult {
    int status;
    int errno_after;
    Bytes pixels, indices, palette;
    std::string printed;
};

// Reads path with caller buffers sized for w x h (indices at R bytes a row),
// every byte preset to 0xEE so bytes left alone can be seen.
ReadResult read_bmp(const std::string& path, int w, int h, int bps, bool caller_indices = true,
                    bool caller_palette = true) {
    const size_t R = (size_t(w) + 3) & ~size_t(3);
    ReadResult r;
    r.pixels.assign(size_t(w) * h * 4 * bps, 0xEE);
    r.indices.assign(R * h, 0xEE);
    r.palette.assign(1024, 0xEE);
    vola_errno = 99;
    testing::internal::CaptureStdout();
    r.status = vola_read_bmp(path.c_str(), r.pixels.data(), 12345, 4, bps,
                             caller_indices ? r.indices.data() : nullptr,
                             caller_palette ? r.palette.data() : nullptr);
    r.printed = testing::internal::GetCapturedStdout();
    r.errno_after = vola_errno;
    return r;
}

TEST(ReadBmp, DeliversIndicesPixelsAndPalette) {
    struct Case {
        const char* name;
        BmpFile file;
        size_t palette_taken;  // entries the reader takes from the file
    };
    auto file = [](int w, int h, uint16_t bits, int entries, int levels) {
        BmpFile f;
        f.width = w;
        f.height = h;
        f.bits = bits;
        f.palette = test_palette(entries);
        f.rows = test_rows(w, h < 0 ? -h : h, levels);
        return f;
    };
    std::vector<Case> cases = {
        {"8-bit 3x2, colours used 0", file(3, 2, 8, 256, 256), 256},
        {"8-bit 5x3", file(5, 3, 8, 256, 256), 256},
        {"8-bit width a multiple of 4", file(8, 3, 8, 256, 256), 256},
        {"4-bit odd width", file(5, 3, 4, 16, 16), 16},
        {"4-bit 9 wide", file(9, 2, 4, 16, 16), 16},
        {"1-bit 10 wide", file(10, 3, 1, 2, 2), 2},
        {"1-bit 33 wide", file(33, 2, 1, 2, 2), 2},
        // Indices beyond the supplied entries give colour 0.
        {"8-bit partial palette", file(7, 4, 8, 16, 40), 16},
        {"4-bit partial palette", file(6, 2, 4, 3, 16), 3},
        {"top-down 8-bit", file(3, -2, 8, 256, 256), 256},
        {"top-down 4-bit", file(5, -4, 4, 16, 16), 16},
    };
    {
        Case c{"colours used 0 takes the full palette", file(4, 2, 4, 16, 16), 16};
        c.file.colours_used = 0;
        cases.push_back(c);
    }
    {
        // More entries than the depth allows: only the first 2^bits are taken,
        // and the rows are found at the stored offset.
        Case c{"colours used 300", file(4, 2, 8, 300, 256), 256};
        cases.push_back(c);
    }
    {
        Case c{"bytes between palette and rows", file(3, 3, 8, 20, 20), 20};
        c.file.gap = 37;
        cases.push_back(c);
    }
    {
        Case c{"image size 0", file(6, 2, 8, 256, 256), 256};
        c.file.image_size = 0;
        cases.push_back(c);
    }
    {
        Case c{"last row without its padding", file(5, 2, 8, 256, 256), 256};
        const Bytes all = make_bmp(c.file);
        c.file.raw_rows.assign(all.end() - 16, all.end() - 3);  // 2 rows of 8, minus 3 pad bytes
        cases.push_back(c);
    }

    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    for (const auto& c : cases) {
        for (int bps : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (bps == 1 ? " Rgbx32" : " Bgrx64"));
            vola::test::write_file(path, make_bmp(c.file));
            const int w = c.file.width, h = c.file.height < 0 ? -c.file.height : c.file.height;
            const ReadResult r = read_bmp(path, w, h, bps);
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.errno_after, 0);
            const size_t R = (size_t(w) + 3) & ~size_t(3);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const uint8_t want = c.file.rows[y][x];
                    ASSERT_EQ(r.indices[y * R + x], want) << "index at " << x << "," << y;
                    const Bytes px = expected_pixel(c.file.palette, c.palette_taken, want, bps);
                    const size_t at = (size_t(y) * w + x) * px.size();
                    ASSERT_EQ(Bytes(r.pixels.begin() + at, r.pixels.begin() + at + px.size()), px)
                        << "pixel at " << x << "," << y;
                }
                for (size_t x = w; x < R; ++x) ASSERT_EQ(r.indices[y * R + x], 0xEE);
            }
            Bytes want_palette;
            for (size_t i = 0; i < c.palette_taken; ++i) put_u32le(want_palette, c.file.palette[i]);
            want_palette.resize(1024, 0xEE);
            EXPECT_EQ(r.palette, want_palette);

            // Without caller index and palette buffers the pixels are the same.
            const ReadResult own = read_bmp(path, w, h, bps, false, false);
            ASSERT_EQ(own.status, 0);
            EXPECT_EQ(own.pixels, r.pixels);
            EXPECT_EQ(own.indices, Bytes(R * h, 0xEE));
            EXPECT_EQ(own.palette, Bytes(1024, 0xEE));
        }
    }
}

// The 108- and 124-byte information headers of later Windows versions start
// with the 40-byte one; the palette follows them at 14 + their size.
TEST(ReadBmp, ReadsLongerWindowsHeaders) {
    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    for (uint32_t size : {108u, 124u}) {
        for (uint16_t bits : {uint16_t(1), uint16_t(4), uint16_t(8)}) {
            SCOPED_TRACE(std::to_string(size) + "-byte header, " + std::to_string(bits) + " bits");
            BmpFile f;
            f.width = 5;
            f.height = 3;
            f.bits = bits;
            f.palette = test_palette(bits == 8 ? 20 : 1 << bits);
            f.rows = test_rows(5, 3, int(f.palette.size()));
            BmpFile plain = f;
            f.info_size = size;
            vola::test::write_file(path, make_bmp(plain));
            const ReadResult want = read_bmp(path, 5, 3, 1);
            ASSERT_EQ(want.status, 0);
            vola::test::write_file(path, make_bmp(f));
            const ReadResult got = read_bmp(path, 5, 3, 1);
            ASSERT_EQ(got.status, 0);
            EXPECT_EQ(got.errno_after, 0);
            EXPECT_EQ(got.indices, want.indices);
            EXPECT_EQ(got.pixels, want.pixels);
            EXPECT_EQ(got.palette, want.palette);
            EXPECT_EQ(got.printed, want.printed);
            // The palette comes from after the long header, not from offset 54.
            EXPECT_EQ(got.palette[0], uint8_t(f.palette[0]));
            EXPECT_EQ(got.palette[4], uint8_t(f.palette[1]));
        }
    }
}

// Writers that leave the palette out of the pixel-data offset store 14 + the
// header size there although the header declares a palette: the pixels
// follow the palette, as Pillow reads such files. The shared decoder finds
// them there for vola_read_bmp and for vola_load alike.
TEST(ReadBmp, PixelOffsetAtTheHeaderEndMeansAfterThePalette) {
    struct Case {
        const char* name;
        uint32_t info_size;
        uint16_t bits;
        int entries;          // stored in the file
        int64_t colours_used;  // -1: entries
    };
    const Case cases[] = {
        {"4-bit, 16 entries declared", 40, 4, 16, -1},
        {"8-bit, colours used 0: all 256", 40, 8, 256, 0},
        {"8-bit, 20 entries declared", 40, 8, 20, -1},
        {"1-bit", 40, 1, 2, -1},
        {"124-byte header", 124, 8, 7, -1},
    };
    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpFile f;
        f.width = 5;
        f.height = 3;
        f.bits = c.bits;
        f.info_size = c.info_size;
        f.palette = test_palette(c.entries);
        f.colours_used = c.colours_used;
        f.rows = test_rows(5, 3, c.entries);
        f.offset = 14 + c.info_size;
        vola::test::write_file(path, make_bmp(f));

        const ReadResult r = read_bmp(path, 5, 3, 1);
        ASSERT_EQ(r.status, 0);
        vola_picture* pic = nullptr;
        vola_message m;
        ASSERT_EQ(vola_load(path.c_str(), nullptr, &pic, &m), VOLA_STATUS_OK) << m.text;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                const uint8_t want = f.rows[y][x];
                EXPECT_EQ(r.indices[y * 8 + x], want) << "vola_read_bmp, index at " << x << "," << y;
                EXPECT_EQ(Bytes(r.pixels.begin() + 4 * (y * 5 + x), r.pixels.begin() + 4 * (y * 5 + x) + 4),
                          expected_pixel(f.palette, f.palette.size(), want, 1))
                    << "vola_read_bmp, pixel at " << x << "," << y;
                EXPECT_EQ(pic->indices[y * 5 + x], want) << "vola_load, index at " << x << "," << y;
                Bytes px = expected_pixel(f.palette, f.palette.size(), want, 1);
                px[3] = 255;
                EXPECT_EQ(Bytes(pic->rgba + 4 * (y * 5 + x), pic->rgba + 4 * (y * 5 + x) + 4), px)
                    << "vola_load, pixel at " << x << "," << y;
            }
        EXPECT_EQ(pic->palette_size, c.entries);
        vola_picture_free(pic);
    }
}

TEST(ReadBmp, UnpacksStoredBitsMostSignificantFirst) {
    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    {
        BmpFile f;
        f.width = 10;
        f.height = 1;
        f.bits = 1;
        f.palette = {0x00000000, 0x40302010};
        f.raw_rows = {0xA5, 0x80, 0xFF, 0xFF};  // the padding is not pixel data
        vola::test::write_file(path, make_bmp(f));
        const ReadResult r = read_bmp(path, 10, 1, 2);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(Bytes(r.indices.begin(), r.indices.begin() + 10),
                  (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 0}));
        // Entry 1 is blue 0x10, green 0x20, red 0x30, fourth 0x40.
        EXPECT_EQ(Bytes(r.pixels.begin(), r.pixels.begin() + 8),
                  (Bytes{0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40}));
    }
    {
        BmpFile f;
        f.width = 3;
        f.height = 1;
        f.bits = 4;
        f.palette = test_palette(16);
        f.palette[10] = 0x40302010;
        f.raw_rows = {0x3A, 0xC7, 0x00, 0x00};  // the 7 has no pixel behind it
        vola::test::write_file(path, make_bmp(f));
        const ReadResult r = read_bmp(path, 3, 1, 1);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(Bytes(r.indices.begin(), r.indices.begin() + 4), (Bytes{3, 10, 12, 0xEE}));
        EXPECT_EQ(Bytes(r.pixels.begin() + 4, r.pixels.begin() + 8),
                  (Bytes{0x30, 0x20, 0x10, 0x40}));
    }
}

TEST(ReadBmp, PrintsRowGeometryForFourBitFilesOnly) {
    struct Case {
        int width;
        uint16_t bits;
        int height;
        const char* printed;
    };
    const Case cases[] = {
        {5, 4, 2, "4 1 5\n"}, {9, 4, 2, "8 3 9\n"}, {8, 4, 1, "4 0 8\n"},
        {4, 4, 0, "4 2 4\n"},  // printed before the rows, even when there are none
        {5, 8, 2, ""},         {10, 1, 2, ""},
    };
    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " wide, " + std::to_string(c.bits) + " bits");
        BmpFile f;
        f.width = c.width;
        f.height = c.height;
        f.bits = c.bits;
        f.palette = test_palette(1 << c.bits);
        f.rows = test_rows(c.width, c.height, 1 << c.bits);
        vola::test::write_file(path, make_bmp(f));
        const ReadResult r = read_bmp(path, c.width, c.height, 1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.printed, c.printed);
    }
}

TEST(ReadBmp, HeightZeroReadsThePaletteAndWritesNoPixel) {
    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    BmpFile f;
    f.width = 3;
    f.palette = test_palette(2);
    vola::test::write_file(path, make_bmp(f));
    const ReadResult r = read_bmp(path, 3, 1, 1);  // buffers of one row, to see them untouched
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.pixels, Bytes(12, 0xEE));
    EXPECT_EQ(r.indices, Bytes(4, 0xEE));
    Bytes want;
    for (uint32_t e : f.palette) put_u32le(want, e);
    want.resize(1024, 0xEE);
    EXPECT_EQ(r.palette, want);
}

TEST(ReadBmp, TruncatedRowsKeepTheRowsReadSoFar) {
    vola::test::TempDir dir;
    const std::string path = dir.file("a.bmp");
    BmpFile f;
    f.width = 3;
    f.height = 3;
    f.palette = test_palette(256);
    f.rows = test_rows(3, 3, 256);
    Bytes b = make_bmp(f);
    b.resize(b.size() - 3);  // the top row is cut short
    vola::test::write_file(path, b);
    for (bool caller_indices : {true, false}) {
        SCOPED_TRACE(caller_indices ? "caller index buffer" : "own index buffer");
        const ReadResult r = read_bmp(path, 3, 3, 1, caller_indices);
        EXPECT_EQ(r.status, VOLA_READ_ERROR);
        EXPECT_EQ(r.errno_after, VOLA_READ_ERROR);
        EXPECT_EQ(r.pixels, Bytes(36, 0xEE));
        if (caller_indices) {
            // The bottom rows came first in the file.
            for (int y = 1; y < 3; ++y)
                EXPECT_EQ(Bytes(r.indices.begin() + 4 * y, r.indices.begin() + 4 * y + 3),
                          Bytes(f.rows[y].begin(), f.rows[y].end()));
        }
    }
}

TEST(ReadBmp, RefusesWithTheStatusOfTheFirstFailedCheck) {
    auto valid = [] {
        BmpFile f;
        f.width = 3;
        f.height = 2;
        f.palette = test_palette(4);
        f.rows = test_rows(3, 2, 4);
        return f;
    };
    struct Case {
        const char* name;
        Bytes file;  // written unless the case is about a missing file
        int samples, bytes;
        int status;
        bool caller_indices = true;
        bool write = true;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto mutate, int status, bool caller_indices = true) {
        BmpFile f = valid();
        mutate(f);
        cases.push_back({name, make_bmp(f), 4, 1, status, caller_indices});
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    // The layout is refused before the file is opened: these files do not exist.
    cases.push_back({"three samples", {}, 3, 1, VOLA_NO_SUPPORT, true, false});
    cases.push_back({"one sample", {}, 1, 1, VOLA_NO_SUPPORT, true, false});
    cases.push_back({"four-byte samples", {}, 4, 4, VOLA_NO_SUPPORT, true, false});
    cases.push_back({"missing file", {}, 4, 2, VOLA_BAD_OPEN, true, false});
    cases.push_back({"empty file", {}, 4, 1, VOLA_READ_ERROR});
    cases.push_back({"header cut in the width", cut(make_bmp(valid()), 20), 4, 1,
                     VOLA_READ_ERROR});
    cases.push_back({"header one byte short", cut(make_bmp(valid()), 53), 4, 2, VOLA_READ_ERROR});
    add("type BA", [](BmpFile& f) { f.type = 0x4142; }, VOLA_INVALID_HEADER);
    add("reserved 1 set", [](BmpFile& f) { f.reserved1 = 1; }, VOLA_INVALID_HEADER);
    add("reserved 2 set", [](BmpFile& f) { f.reserved2 = 0x100; }, VOLA_INVALID_HEADER);
    add("12-byte information header", [](BmpFile& f) { f.info_size = 12; }, VOLA_INVALID_HEADER);
    add("64-byte information header", [](BmpFile& f) { f.info_size = 64; }, VOLA_INVALID_HEADER);
    add("two planes", [](BmpFile& f) { f.planes = 2; }, VOLA_INVALID_HEADER);
    add("image size off by one", [](BmpFile& f) { f.image_size = 9; }, VOLA_INVALID_HEADER);
    add("run-length encoded", [](BmpFile& f) { f.compression = 1; }, VOLA_NO_SUPPORT);
    // ImageMagick's RLE8 files hold the compressed size, which is no fault of the header.
    add("run-length encoded with its compressed size",
        [](BmpFile& f) { f.compression = 1; f.image_size = 7; }, VOLA_NO_SUPPORT);
    // Refused before the rows are read: the fixtures hold none.
    add("24 bits", [](BmpFile& f) { f.bits = 24; f.rows.clear(); }, VOLA_NO_SUPPORT);
    add("2 bits", [](BmpFile& f) { f.bits = 2; f.rows.clear(); }, VOLA_NO_SUPPORT);
    add("32 bits with bit fields",
        [](BmpFile& f) { f.bits = 32; f.compression = 3; f.rows.clear(); }, VOLA_NO_SUPPORT);
    add("header checks come before compression",
        [](BmpFile& f) { f.compression = 1; f.planes = 2; }, VOLA_INVALID_HEADER);
    add("palette cut short", [](BmpFile& f) { f.colours_used = 5; f.rows.clear(); },
        VOLA_READ_ERROR);
    add("pixel offset past the end", [](BmpFile& f) { f.offset = 100000; }, VOLA_READ_ERROR);
    add("pixel offset past the end, own index buffer", [](BmpFile& f) { f.offset = 100000; },
        VOLA_READ_ERROR, false);
    add("rows missing", [](BmpFile& f) { f.rows.resize(1); }, VOLA_READ_ERROR);
    add("rows missing, own index buffer", [](BmpFile& f) { f.rows.resize(1); }, VOLA_READ_ERROR,
        false);
    // The 108- and 124-byte headers are read (ReadsLongerWindowsHeaders);
    // sizes between and beyond them are not.
    add("56-byte information header", [](BmpFile& f) { f.info_size = 56; }, VOLA_INVALID_HEADER);
    add("109-byte information header", [](BmpFile& f) { f.info_size = 109; }, VOLA_INVALID_HEADER);
    add("128-byte information header", [](BmpFile& f) { f.info_size = 128; }, VOLA_INVALID_HEADER);
    add("124-byte header, other checks still apply",
        [](BmpFile& f) { f.info_size = 124; f.planes = 2; }, VOLA_INVALID_HEADER);
    add("124-byte header, compression still refused",
        [](BmpFile& f) { f.info_size = 124; f.compression = 1; }, VOLA_NO_SUPPORT);
    cases.push_back({"124-byte header cut short", [&] {
                         BmpFile f = valid();
                         f.info_size = 124;
                         return cut(make_bmp(f), 100);
                     }(), 4, 1, VOLA_READ_ERROR});
    // Hostile sizes: refused or found short, never a huge buffer or a write
    // past the caller's buffers (sized here for 3 x 2).
    add("negative width", [](BmpFile& f) { f.width = -3; f.rows.clear(); f.image_size = 0; },
        VOLA_INVALID_HEADER);
    add("rows beyond a 32-bit image size",
        [](BmpFile& f) { f.width = 70000; f.height = 70000; f.rows.clear(); f.image_size = 0; },
        VOLA_INVALID_HEADER);
    add("most negative height",
        [](BmpFile& f) { f.width = 1; f.height = INT32_MIN; f.rows.clear(); f.image_size = 0; },
        VOLA_INVALID_HEADER);
    add("widest 8-bit row twice",
        [](BmpFile& f) { f.width = INT32_MAX; f.height = 2; f.rows.clear(); f.image_size = 0; },
        VOLA_INVALID_HEADER);
    auto widest_1bit = [](BmpFile& f) {
        f.bits = 1;
        f.width = INT32_MAX;
        f.height = 1;
        f.rows.clear();
        f.palette.resize(2);
        f.image_size = 0;
    };
    add("widest 1-bit row, not in the file", widest_1bit, VOLA_READ_ERROR);
    add("widest 1-bit row, own index buffer", widest_1bit, VOLA_READ_ERROR, false);
    add("many rows, not in the file",
        [](BmpFile& f) { f.width = 4; f.height = 100000000; f.rows = {{0, 1, 2, 3}};
                         f.image_size = 0; },
        VOLA_READ_ERROR, false);

    vola::test::TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f" + std::to_string(i) + ".bmp");
        if (c.write) vola::test::write_file(path, c.file);
        Bytes pixels(3 * 2 * 4 * 2, 0), indices(4 * 2, 0), palette(1024, 0);
        vola_errno = 99;
        testing::internal::CaptureStdout();
        const int status = vola_read_bmp(path.c_str(), pixels.data(), 0, c.samples, c.bytes,
                                         c.caller_indices ? indices.data() : nullptr,
                                         palette.data());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(vola_errno, c.status);
    }
}

// ---- Writer ----

uint16_t get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

TEST(WriteBmp, WritesTheHeaderValuesAndRowsBottomFirst) {
    vola::test::TempDir dir;
    const std::string path = dir.file("w.bmp");
    struct Case {
        const char* name;
        int bits, width, height, row_step, entries;
        Bytes indices;  // the caller's buffer, top row first
        uint32_t file_size, offset, colours_used;
        Bytes rows;     // the stored rows expected in the file
    };
    const uint8_t E = 0xEE;  // caller bytes beyond the width: never written
    const Case cases[] = {
        {"8-bit 3x2, 256 entries", 8, 3, 2, 3, 256, {1, 2, 3, 4, 5, 6}, 1086, 1078, 0,
         {4, 5, 6, 0, 1, 2, 3, 0}},
        {"8-bit 2 entries", 8, 4, 1, 4, 2, {1, 2, 3, 4}, 62 + 4, 62, 2, {1, 2, 3, 4}},
        {"8-bit 300 entries", 8, 1, 1, 1, 300, {9}, 1254 + 4, 1254, 300, {9, 0, 0, 0}},
        {"4-bit 5x1, 16 entries", 4, 5, 1, 5, 16, {1, 2, 3, 4, 5}, 122, 118, 0,
         {0x12, 0x34, 0x50, 0}},
        {"4-bit 3x2, 5 entries, row step 4", 4, 3, 2, 4, 5, {1, 2, 3, E, 4, 0, 15, E},
         54 + 20 + 8, 74, 5, {0x40, 0xF0, 0, 0, 0x12, 0x30, 0, 0}},
        {"8-bit row step beyond the width", 8, 2, 2, 7, 256,
         {1, 2, E, E, E, E, E, 3, 4, E, E, E, E, E}, 1078 + 8, 1078, 0, {3, 4, 0, 0, 1, 2, 0, 0}},
        {"height 0", 8, 5, 0, 5, 256, {}, 1078, 1078, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes palette;
        for (uint32_t e : test_palette(c.entries)) put_u32le(palette, e);
        vola_errno = 99;
        ASSERT_EQ(vola_write_bmp(path.c_str(), c.indices.data(), c.row_step, c.bits, 1, 1,
                                 c.width, c.height, palette.data(), c.entries),
                  0);
        EXPECT_EQ(vola_errno, 0);
        const Bytes b = vola::test::read_file(path);
        ASSERT_EQ(b.size(), c.file_size);
        EXPECT_EQ(get16(b, 0), 0x4D42);
        EXPECT_EQ(get32(b, 2), c.file_size);
        EXPECT_EQ(get32(b, 6), 0u);  // both reserved fields
        EXPECT_EQ(get32(b, 10), c.offset);
        EXPECT_EQ(get32(b, 14), 40u);
        EXPECT_EQ(int32_t(get32(b, 18)), c.width);
        EXPECT_EQ(int32_t(get32(b, 22)), c.height);
        EXPECT_EQ(get16(b, 26), 1);
        EXPECT_EQ(get16(b, 28), c.bits);
        EXPECT_EQ(get32(b, 30), 0u);
        EXPECT_EQ(get32(b, 34), c.rows.size());
        EXPECT_EQ(get32(b, 38), 4000u);
        EXPECT_EQ(get32(b, 42), 4000u);
        EXPECT_EQ(get32(b, 46), c.colours_used);
        EXPECT_EQ(get32(b, 50), 0u);
        EXPECT_EQ(Bytes(b.begin() + 54, b.begin() + c.offset), palette);
        EXPECT_EQ(Bytes(b.begin() + c.offset, b.end()), c.rows);
    }
}

// Rows long enough for the writer's sixteen-pairs-a-step packing and every
// tail after it: each byte is the first index << 4 | the second.
TEST(WriteBmp, PacksFourBitRowsOfEveryWidth) {
    vola::test::TempDir dir;
    const std::string path = dir.file("w4.bmp");
    Bytes palette;
    for (uint32_t e : test_palette(16)) put_u32le(palette, e);
    for (int width = 1; width <= 70; ++width) {
        SCOPED_TRACE(width);
        const int height = 2;
        Bytes indices(size_t(width) * height);
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 7 + i / 5) % 16);
        ASSERT_EQ(vola_write_bmp(path.c_str(), indices.data(), width, 4, 1, 1, width, height, palette.data(), 16), 0);
        const Bytes b = vola::test::read_file(path);
        const size_t L = row_len(4, width);
        ASSERT_EQ(b.size(), 118 + L * height);
        for (int r = 0; r < height; ++r) {
            const uint8_t* in = indices.data() + size_t(height - 1 - r) * width;  // bottom row first
            Bytes want(L, 0);
            for (int x = 0; x < width; ++x) want[x / 2] |= uint8_t(x % 2 ? in[x] : in[x] << 4);
            EXPECT_EQ(Bytes(b.begin() + 118 + r * L, b.begin() + 118 + (r + 1) * L), want) << "stored row " << r;
        }
    }
}

TEST(WriteBmp, RefusesWithoutCreatingAFile) {
    struct Case {
        const char* name;
        int bits, samples, bytes, width, height, row_step, entries;
        bool null_indices = false, null_palette = false;
    };
    const Case cases[] = {
        {"24 bits", 24, 1, 1, 2, 2, 2, 0},
        {"1 bit", 1, 1, 1, 2, 2, 2, 2},
        {"three samples", 8, 3, 1, 2, 2, 2, 256},
        {"two-byte samples", 8, 1, 2, 2, 2, 2, 256},
        {"negative width", 8, 1, 1, -2, 2, 2, 256},
        {"negative height", 8, 1, 1, 2, -2, 2, 256},
        {"row step below the width", 8, 1, 1, 4, 2, 3, 256},
        {"negative palette count", 8, 1, 1, 2, 2, 2, -1},
        {"no indices", 8, 1, 1, 2, 2, 2, 256, true, false},
        {"no palette", 8, 1, 1, 2, 2, 2, 256, false, true},
        // No 32-bit size field could hold these files.
        {"rows beyond 4 GiB", 8, 1, 1, 65536, 65536, 65536, 256},
        {"palette beyond 4 GiB", 8, 1, 1, 1, 1, 1, INT_MAX},
    };
    vola::test::TempDir dir;
    const std::string path = dir.file("never.bmp");
    const Bytes indices(16, 1), palette(1024, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vola_errno = 99;
        EXPECT_EQ(vola_write_bmp(path.c_str(), c.null_indices ? nullptr : indices.data(),
                                 c.row_step, c.bits, c.samples, c.bytes, c.width, c.height,
                                 c.null_palette ? nullptr : palette.data(), c.entries),
                  VOLA_NO_SUPPORT);
        EXPECT_EQ(vola_errno, VOLA_NO_SUPPORT);
        EXPECT_FALSE(vola::test::file_exists(path));
    }
}

TEST(WriteBmp, ReportsOpenAndWriteFailures) {
    vola::test::TempDir dir;
    const Bytes indices(4, 1), palette(1024, 2);
    vola_errno = 99;
    EXPECT_EQ(vola_write_bmp(dir.file("no/such/dir.bmp").c_str(), indices.data(), 2, 8, 1, 1, 2,
                             2, palette.data(), 256),
              VOLA_BAD_OPEN);
    EXPECT_EQ(vola_errno, VOLA_BAD_OPEN);
    if (vola::test::file_exists("/dev/full")) {
        for (int bits : {8, 4}) {
            vola_errno = 99;
            EXPECT_EQ(vola_write_bmp("/dev/full", indices.data(), 2, bits, 1, 1, 2, 2,
                                     palette.data(), 16),
                      VOLA_WRITE_ERROR);
            EXPECT_EQ(vola_errno, VOLA_WRITE_ERROR);
        }
    }
}

TEST(BmpRoundTrip, AFileWrittenWithAnEmptyPaletteReadsBack) {
    // Its offset is the header's end and it counts no colours, as a file
    // whose pixels follow a palette the depth implies; but the file holds
    // only the pixels, so they are read from the stored offset.
    vola::test::TempDir dir;
    const std::string path = dir.file("empty.bmp");
    for (int bits : {8, 4}) {
        const int width = 5, height = 3;
        Bytes indices(size_t(width) * height);
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % (bits == 4 ? 16 : 200));
        ASSERT_EQ(vola_write_bmp(path.c_str(), indices.data(), width, bits, 1, 1, width, height, nullptr, 0), 0);
        const ReadResult r = read_bmp(path, width, height, 1);
        ASSERT_EQ(r.status, 0) << bits;
        const size_t R = (size_t(width) + 3) & ~size_t(3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) EXPECT_EQ(r.indices[y * R + x], indices[size_t(y) * width + x]) << bits;
    }
}

TEST(BmpRoundTrip, WrittenFilesReadBackUnchanged) {
    vola::test::TempDir dir;
    const std::string path = dir.file("rt.bmp");
    for (int bits : {8, 4}) {
        for (int width : {1, 2, 3, 4, 5, 7, 9, 17, 64}) {
            for (int entries : {1 << bits, 3, 300}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(width) +
                             " wide, " + std::to_string(entries) + " entries");
                const int height = 3, step = width + 5;
                const int levels = 1 << bits;
                Bytes indices(size_t(step) * height, 0xEE);
                for (int r = 0; r < height; ++r)
                    for (int x = 0; x < width; ++x)
                        indices[r * step + x] = uint8_t((x * 5 + r * 11 + 1) % levels);
                const std::vector<uint32_t> pal = test_palette(entries);
                Bytes palette;
                for (uint32_t e : pal) put_u32le(palette, e);
                ASSERT_EQ(vola_write_bmp(path.c_str(), indices.data(), step, bits, 1, 1, width,
                                         height, palette.data(), entries),
                          0);
                for (int bps : {1, 2}) {
                    const ReadResult r = read_bmp(path, width, height, bps);
                    ASSERT_EQ(r.status, 0);
                    const size_t R = (size_t(width) + 3) & ~size_t(3);
                    const size_t taken = std::min(entries, levels);
                    for (int y = 0; y < height; ++y) {
                        for (int x = 0; x < width; ++x) {
                            const uint8_t want = indices[y * step + x];
                            ASSERT_EQ(r.indices[y * R + x], want);
                            const Bytes px = expected_pixel(pal, taken, want, bps);
                            const size_t at = (size_t(y) * width + x) * px.size();
                            ASSERT_EQ(Bytes(r.pixels.begin() + at,
                                            r.pixels.begin() + at + px.size()),
                                      px);
                        }
                    }
                    EXPECT_EQ(Bytes(r.palette.begin(), r.palette.begin() + 4 * taken),
                              Bytes(palette.begin(), palette.begin() + 4 * taken));
                    EXPECT_EQ(Bytes(r.palette.begin() + 4 * taken, r.palette.end()),
                              Bytes(1024 - 4 * taken, 0xEE));
                }
            }
        }
    }
}

}  // namespace
