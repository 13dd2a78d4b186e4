// BMP through the picture layer: every information header and depth, bit
// fields, RLE8 and RLE4, odd palettes and offsets, refusals of bad files, and
// the writer, all on fixtures built here.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16le;
using vola::test::put_u32le;

struct Rgb {
    uint8_t r, g, b;
};

// A BMP file as a fixture describes it; the defaults make a valid 8-bit file.
struct Bmp {
    uint32_t info_size = 40;
    int32_t width = 1;
    int32_t height = 1;  // negative: top row first
    uint16_t planes = 1;
    uint16_t bits = 8;
    uint32_t compression = 0;
    std::vector<uint32_t> masks;  // after a 40-byte header, or inside a 52-byte and longer one
    std::vector<Rgb> palette;
    int64_t colours_used = -1;    // -1: the palette's entry count
    Bytes pixels;                 // as stored: rows in file order, or an RLE stream
    int64_t offset = -1;          // -1: after the palette and the gap
    int64_t image_size = -1;      // -1: the pixel bytes' count
    uint32_t gap = 0;             // bytes between the palette and the pixels
};

bool os2_v2(uint32_t size) { return size >= 16 && size <= 64 && size != 40 && size != 52 && size != 56; }

Bytes build(const Bmp& f) {
    Bytes info;
    if (f.info_size == 12) {
        put_u32le(info, 12);
        put_u16le(info, uint32_t(f.width));
        put_u16le(info, uint32_t(f.height));
        put_u16le(info, f.planes);
        put_u16le(info, f.bits);
    } else {
        put_u32le(info, f.info_size);
        put_u32le(info, uint32_t(f.width));
        put_u32le(info, uint32_t(f.height));
        put_u16le(info, f.planes);
        put_u16le(info, f.bits);
        put_u32le(info, f.compression);
        put_u32le(info, uint32_t(f.image_size >= 0 ? f.image_size : int64_t(f.pixels.size())));
        put_u32le(info, 2835);
        put_u32le(info, 2835);
        put_u32le(info, uint32_t(f.colours_used >= 0 ? f.colours_used : int64_t(f.palette.size())));
        put_u32le(info, 0);
        if (f.info_size > 40 && !os2_v2(f.info_size))
            for (uint32_t m : f.masks) put_u32le(info, m);
        info.resize(f.info_size, 0);  // cuts an OS/2 2.x short form; zero fills the rest
    }
    Bytes tail;
    if (f.info_size == 40)
        for (uint32_t m : f.masks) put_u32le(tail, m);
    for (const Rgb& c : f.palette) {
        tail.push_back(c.b);
        tail.push_back(c.g);
        tail.push_back(c.r);
        if (f.info_size != 12) tail.push_back(0);
    }
    tail.resize(tail.size() + f.gap, 0x77);
    const uint32_t natural = uint32_t(14 + info.size() + tail.size());
    const uint32_t offset = f.offset >= 0 ? uint32_t(f.offset) : natural;
    Bytes b;
    b.push_back('B');
    b.push_back('M');
    put_u32le(b, uint32_t(natural + f.pixels.size()));
    put_u32le(b, 0);
    put_u32le(b, offset);
    b.insert(b.end(), info.begin(), info.end());
    b.insert(b.end(), tail.begin(), tail.end());
    b.insert(b.end(), f.pixels.begin(), f.pixels.end());
    return b;
}

// Stored rows of a width x height picture whose pixel (x, y), y from the top,
// is value(x, y): an index for 1 to 8 bits, 0xRRGGBB for 24, the stored word
// for 16 and 32. Rows padded to 4 bytes, bottom row first unless top_down.
Bytes pack_rows(int width, int height, int bits, const std::function<uint32_t(int, int)>& value,
                bool top_down = false) {
    const size_t L = size_t((int64_t(bits) * width + 31) / 32 * 4);
    Bytes out;
    for (int i = 0; i < height; ++i) {
        const int y = top_down ? i : height - 1 - i;
        Bytes row(L, 0);
        for (int x = 0; x < width; ++x) {
            const uint32_t v = value(x, y);
            if (bits <= 8) {
                const int bit = x * bits;
                row[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
            } else if (bits == 24) {
                row[3 * x] = uint8_t(v), row[3 * x + 1] = uint8_t(v >> 8), row[3 * x + 2] = uint8_t(v >> 16);
            } else {
                for (int k = 0; k < bits / 8; ++k) row[size_t(bits / 8) * x + k] = uint8_t(v >> (8 * k));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::vector<Rgb> test_palette(int n) {
    std::vector<Rgb> p;
    for (int i = 0; i < n; ++i) p.push_back({uint8_t(255 - i), uint8_t(i * 7 + 3), uint8_t(i * 13 + 40)});
    return p;
}

using vola::test::Loaded;

void load(const Bytes& file, Loaded& out, bool probe = false, uint64_t max_pixels = 0) {
    vola_load_options o;
    vola_load_options_init(&o);
    if (max_pixels) o.max_pixels = max_pixels;
    vola_message m;
    vola_picture* p = nullptr;
    out.status = probe ? vola_probe_memory(file.data(), file.size(), &o, &p, &m)
                       : vola_load_memory(file.data(), file.size(), &o, &p, &m);
    out.pic.reset(p);
    out.message = m.text;
}

Bytes rgba_of(const vola_picture* p) {
    return Bytes(p->rgba, p->rgba + size_t(p->width) * p->height * 4);
}

// The picture saved in format and loaded back; its rgba, empty when the
// save or the load failed.
Bytes rgba_after_save(const vola_picture& pic, int format) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = format;
    void* data = nullptr;
    size_t size = 0;
    vola_message m;
    if (vola_save_memory(&pic, &o, &data, &size, &m) != VOLA_STATUS_OK) return {};
    Loaded back;
    load(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), back);
    vola_free(data);
    return back.status == VOLA_STATUS_OK ? rgba_of(back.pic.get()) : Bytes{};
}

// The exact 8-bit value of an n-bit sample: v * 255 / (2^n - 1), halves up.
unsigned scaled(unsigned v, unsigned n, unsigned top = 255) {
    const uint64_t max = (uint64_t(1) << n) - 1;
    return unsigned((uint64_t(v) * top * 2 + max) / (2 * max));
}

std::string header_words(uint32_t size) {
    if (size == 12) return "OS/2 1.x header";
    if (os2_v2(size)) return "OS/2 2.x " + std::to_string(size) + "-byte header";
    return std::to_string(size) + "-byte header";
}

// ---- Every header and depth ----

TEST(PictureBmp, EveryHeaderAndDepthReadsTheSamePicture) {
    const int W = 7, H = 3;
    for (uint32_t size : {12u, 16u, 24u, 40u, 52u, 56u, 64u, 108u, 124u}) {
        for (int bits : {1, 2, 4, 8, 16, 24, 32}) {
            for (bool top_down : {false, true}) {
                if (size == 12 && (bits == 16 || bits == 32 || top_down)) continue;
                SCOPED_TRACE(header_words(size) + ", " + std::to_string(bits) + " bits" +
                             (top_down ? ", top-down" : ""));
                Bmp f;
                f.info_size = size;
                f.width = W;
                f.height = top_down ? -H : H;
                f.bits = uint16_t(bits);
                const uint32_t levels = bits <= 8 ? 1u << bits : 0;
                if (bits <= 8) f.palette = test_palette(int(levels));
                // Pixel values: indices, 0xRRGGBB, 5-5-5 words, BGRX words with a stray X.
                auto value = [&](int x, int y) -> uint32_t {
                    if (bits <= 8) return uint32_t(x * 3 + y * 5) % levels;
                    if (bits == 16) return uint32_t((x * 9 + y) % 32) << 10 | uint32_t(x * 4 % 32) << 5 | uint32_t(31 - y * 7);
                    return uint32_t(x * 36) << 16 | uint32_t(y * 80) << 8 | uint32_t(x * y + 1) | (bits == 32 ? 0x5A000000u : 0);
                };
                f.pixels = pack_rows(W, H, bits, value, top_down);
                Loaded l;
                load(build(f), l);
                ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
                const vola_picture* p = l.pic.get();
                EXPECT_EQ(p->format, VOLA_FILE_BMP);
                ASSERT_EQ(p->width, W);
                ASSERT_EQ(p->height, H);
                EXPECT_EQ(p->bits_per_pixel, bits);
                EXPECT_EQ(p->bits_per_sample, bits == 16 ? 5 : 8);
                EXPECT_EQ(p->channels, 3);
                EXPECT_EQ(p->has_alpha, 0);
                EXPECT_EQ(p->rgba16, nullptr);
                const std::string detail = p->detail;
                EXPECT_NE(detail.find(header_words(size)), std::string::npos) << detail;
                EXPECT_EQ(detail.find("top-down") != std::string::npos, top_down) << detail;
                const char* kind = bits <= 8 ? "-bit palette" : bits == 16 ? "16-bit 5-5-5" : bits == 24 ? "24-bit BGR" : "32-bit BGRX";
                EXPECT_NE(detail.find(kind), std::string::npos) << detail;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const uint32_t v = value(x, y);
                        uint8_t want[4] = {0, 0, 0, 255};
                        if (bits <= 8) {
                            const Rgb c = f.palette[v];
                            want[0] = c.r, want[1] = c.g, want[2] = c.b;
                            ASSERT_EQ(p->indices[y * W + x], v) << x << "," << y;
                        } else if (bits == 16) {
                            for (int c = 0; c < 3; ++c) want[c] = uint8_t(((v >> (10 - 5 * c) & 31) * 255 + 15) / 31);
                        } else {
                            want[0] = uint8_t(v >> 16), want[1] = uint8_t(v >> 8), want[2] = uint8_t(v);
                        }
                        ASSERT_EQ(0, std::memcmp(p->rgba + 4 * (y * W + x), want, 4)) << x << "," << y;
                    }
                if (bits <= 8) {
                    ASSERT_EQ(p->palette_size, int(levels));
                    EXPECT_EQ(p->palette_rows, 1);
                    for (uint32_t i = 0; i < levels; ++i) {
                        const uint8_t want[4] = {f.palette[i].r, f.palette[i].g, f.palette[i].b, 255};
                        ASSERT_EQ(0, std::memcmp(p->palette + 4 * i, want, 4)) << "entry " << i;
                    }
                } else {
                    EXPECT_EQ(p->indices, nullptr);
                    EXPECT_EQ(p->palette, nullptr);
                    EXPECT_EQ(p->palette_size, 0);
                }
            }
        }
    }
}

// ---- Bit fields ----

TEST(PictureBmp, BitFieldsScaleEachFieldExactly) {
    struct Case {
        const char* name;
        uint32_t info_size;
        uint16_t bits;
        uint32_t compression;
        std::vector<uint32_t> masks;
        std::vector<uint32_t> values;               // one row of stored words
        std::vector<std::array<uint8_t, 4>> rgba;   // what each reads as
        std::vector<std::array<uint16_t, 4>> rgba16;  // empty: no rgba16
        const char* detail;
        int bits_per_sample;
        int alpha;
    };
    const std::vector<Case> cases = {
        {"5-6-5 after a 40-byte header", 40, 16, 3, {0xF800, 0x07E0, 0x001F},
         {0xFFFF, 0x0000, 16u << 11 | 32u << 5 | 1u, 1u << 11 | 1u << 5 | 30u},
         {{255, 255, 255, 255}, {0, 0, 0, 255}, {132, 130, 8, 255}, {8, 4, 247, 255}}, {},
         "16-bit bit fields 5-6-5, 40-byte header", 6, 0},
        // 3, 7 and 24 are where copying the high bits down would miss by one.
        {"default 5-5-5, the top bit unused", 40, 16, 0, {},
         {0x7FFF, 0x8000, 3u << 10 | 7u << 5 | 24u},
         {{255, 255, 255, 255}, {0, 0, 0, 255}, {25, 58, 197, 255}}, {},
         "16-bit 5-5-5, 40-byte header", 5, 0},
        {"4-4-4-4 alpha bit fields after a 40-byte header", 40, 16, 6, {0x0F00, 0x00F0, 0x000F, 0xF000},
         {0xF8C1, 0x0FFF}, {{136, 204, 17, 255}, {255, 255, 255, 0}}, {},
         "16-bit bit fields 4-4-4-4, 40-byte header", 4, 1},
        {"1-5-5-5 inside a 56-byte header", 56, 16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000},
         {0x8000 | 31u << 10, 31u}, {{255, 0, 0, 255}, {0, 0, 255, 0}}, {},
         "16-bit bit fields 5-5-5-1, 56-byte header", 5, 1},
        {"5-6-5 inside a 52-byte header", 52, 16, 3, {0xF800, 0x07E0, 0x001F}, {0x07E0},
         {{0, 255, 0, 255}}, {}, "16-bit bit fields 5-6-5, 52-byte header", 6, 0},
        {"BGRX ignores the fourth byte", 40, 32, 0, {}, {0x7F112233, 0x00FFFFFF},
         {{0x11, 0x22, 0x33, 255}, {255, 255, 255, 255}}, {}, "32-bit BGRX, 40-byte header", 8, 0},
        {"8-8-8-8 in a 108-byte header", 108, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         {0x7F112233, 0x00445566}, {{0x11, 0x22, 0x33, 0x7F}, {0x44, 0x55, 0x66, 0}}, {},
         "32-bit bit fields 8-8-8-8, 108-byte header", 8, 1},
        // Without bit-field compression the header's masks are not used.
        {"BI_RGB in a 124-byte header ignores its masks", 124, 32, 0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
         {0x7F112233}, {{0x11, 0x22, 0x33, 255}}, {}, "32-bit BGRX, 124-byte header", 8, 0},
        {"X-B-G-R masks", 40, 32, 3, {0xFF, 0xFF00, 0xFF0000}, {0x00332211},
         {{0x11, 0x22, 0x33, 255}}, {}, "32-bit bit fields 8-8-8, 40-byte header", 8, 0},
        {"alpha bit fields 8-8-8-8 after a 40-byte header", 40, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         {0x80102030}, {{0x10, 0x20, 0x30, 0x80}}, {}, "32-bit bit fields 8-8-8-8, 40-byte header", 8, 1},
        {"10-10-10-2 fills rgba16", 124, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
         {1023u << 20 | 512u << 10 | 1u | 1u << 30, 0xC0000000},
         {{255, 128, 0, 85}, {0, 0, 0, 255}}, {{65535, 32800, 64, 21845}, {0, 0, 0, 65535}},
         "32-bit bit fields 10-10-10-2, 124-byte header", 10, 1},
        // A field wider than 16 bits: 17-bit green. Its samples are kept at
        // 16 bits, and bits_per_sample stays in its documented 1 to 16.
        {"6-17-5-4", 56, 32, 3, {0x0FC00000, 0x003FFFE0, 0x0000001F, 0xF0000000},
         {0x1FFFFu << 5, 65536u << 5 | 1u << 22, 1u << 5 | 0xF0000000},
         {{0, 255, 0, 0}, {4, 128, 0, 0}, {0, 0, 0, 255}},
         {{0, 65535, 0, 0}, {1040, 32768, 0, 0}, {0, 0, 0, 65535}},
         "32-bit bit fields 6-17-5-4, 56-byte header", 16, 1},
        {"24-8: one field of 24 bits", 40, 32, 3, {0xFFFFFF00, 0x000000FF, 0},
         {0xFFFFFFFF, 0x80000000}, {{255, 255, 0, 255}, {128, 0, 0, 255}},
         {{65535, 65535, 0, 65535}, {32768, 0, 0, 65535}}, "32-bit bit fields 24-8-0, 40-byte header", 16, 0},
        {"11-11-10", 40, 32, 3, {0xFFE00000, 0x001FFC00, 0x000003FF}, {0xFFFFFFFF, 1024u << 21},
         {{255, 255, 255, 255}, {128, 0, 0, 255}}, {{65535, 65535, 65535, 65535}, {32784, 0, 0, 65535}},
         "32-bit bit fields 11-11-10, 40-byte header", 11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bmp f;
        f.info_size = c.info_size;
        f.width = int32_t(c.values.size());
        f.bits = c.bits;
        f.compression = c.compression;
        f.masks = c.masks;
        f.pixels = pack_rows(f.width, 1, c.bits, [&](int x, int) { return c.values[x]; });
        Loaded l;
        load(build(f), l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        const vola_picture* p = l.pic.get();
        EXPECT_STREQ(p->detail, c.detail);
        EXPECT_EQ(p->bits_per_sample, c.bits_per_sample);
        EXPECT_EQ(p->has_alpha, c.alpha);
        EXPECT_EQ(p->channels, c.alpha ? 4 : 3);
        EXPECT_EQ(p->indices, nullptr);
        for (size_t i = 0; i < c.values.size(); ++i) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(p->rgba[4 * i + k], c.rgba[i][k]) << "pixel " << i << " sample " << k;
            if (c.rgba16.empty()) continue;
            ASSERT_NE(p->rgba16, nullptr);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(p->rgba16[4 * i + k], c.rgba16[i][k]) << "pixel " << i << " sample " << k;
        }
        if (c.rgba16.empty()) EXPECT_EQ(p->rgba16, nullptr);
    }
    // Every value of 5- and 6-bit fields against the rounding rule, e.g. (v * 255 + 15) / 31.
    Bmp f;
    f.width = 64;
    f.bits = 16;
    f.compression = 3;
    f.masks = {0xF800, 0x07E0, 0x001F};
    f.pixels = pack_rows(64, 1, 16, [](int x, int) { return uint32_t(x % 32) << 11 | uint32_t(x) << 5 | uint32_t(31 - x % 32); });
    Loaded l;
    load(build(f), l);
    ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
    for (unsigned x = 0; x < 64; ++x) {
        EXPECT_EQ(l.pic->rgba[4 * x], (x % 32 * 255 + 15) / 31) << x;
        EXPECT_EQ(l.pic->rgba[4 * x + 1], (x * 255 + 31) / 63) << x;
        EXPECT_EQ(l.pic->rgba[4 * x + 2], scaled(31 - x % 32, 5)) << x;
    }
}

// ---- RLE ----

TEST(PictureBmp, RleRunsLiteralsDeltasAndSkippedPixels) {
    struct Case {
        const char* name;
        uint16_t bits;  // 8 or 4
        int width, height;
        Bytes stream;
        std::vector<std::vector<int>> rows;  // indices top row first, -1 skipped
    };
    const std::vector<Case> cases = {
        {"RLE8 runs and an odd literal with its pad byte", 8, 5, 2,
         {3, 7, 1, 9, 1, 8, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 1},
         {{1, 2, 3, 4, 5}, {7, 7, 7, 9, 8}}},
        {"RLE8 delta, end of line and end of bitmap", 8, 4, 3,
         {2, 1, 0, 2, 1, 1, 1, 5, 0, 0, 4, 2, 0, 1},
         {{2, 2, 2, 2}, {-1, -1, -1, 5}, {1, 1, -1, -1}}},
        {"RLE8 end of bitmap early leaves the rest transparent", 8, 3, 3, {3, 4, 0, 0, 1, 6, 0, 1},
         {{-1, -1, -1}, {6, -1, -1}, {4, 4, 4}}},
        {"RLE8 runs and literals past the row end are cut there", 8, 3, 2,
         {5, 1, 0, 0, 0, 5, 9, 8, 7, 6, 5, 0, 0, 1},
         {{9, 8, 7}, {1, 1, 1}}},
        {"RLE8 without end of bitmap after the last row", 8, 2, 2, {2, 3, 0, 0, 2, 4, 0, 0},
         {{4, 4}, {3, 3}}},
        {"RLE8 without any end code, every pixel covered", 8, 2, 2, {2, 3, 0, 0, 2, 4},
         {{4, 4}, {3, 3}}},
        {"RLE8 delta past the picture, then end of bitmap", 8, 2, 2, {1, 3, 0, 2, 5, 9, 0, 1},
         {{-1, -1}, {3, -1}}},
        {"RLE8 index beyond the palette", 8, 2, 1, {2, 200, 0, 1}, {{200, 200}}},
        {"RLE4 runs alternate the two nibbles", 4, 5, 1, {5, 0x12, 0, 1}, {{1, 2, 1, 2, 1}}},
        {"RLE4 literals of 3 and 5 nibbles with their pad bytes", 4, 8, 2,
         {0, 3, 0x34, 0x50, 0, 0, 0, 5, 0xAB, 0xCD, 0xE0, 0, 0, 3, 0xF6, 0, 0, 1},
         {{10, 11, 12, 13, 14, 15, 6, 0}, {3, 4, 5, -1, -1, -1, -1, -1}}},
        {"RLE4 delta and a run cut at the row end", 4, 4, 2, {0, 2, 2, 1, 9, 0x78, 0, 1},
         {{-1, -1, 7, 8}, {-1, -1, -1, -1}}},
    };
    const std::vector<Rgb> pal = test_palette(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bmp f;
        f.info_size = 124;
        f.width = c.width;
        f.height = c.height;
        f.bits = c.bits;
        f.compression = c.bits == 8 ? 1 : 2;
        f.palette = pal;
        f.pixels = c.stream;
        const Bytes file = build(f);
        Loaded l, probe;
        load(file, l);
        load(file, probe, true);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        ASSERT_EQ(probe.status, VOLA_STATUS_OK) << probe.message;
        const vola_picture* p = l.pic.get();
        bool skipped = false;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const int v = c.rows[y][x];
                skipped |= v < 0;
                const size_t i = size_t(y) * c.width + x;
                EXPECT_EQ(p->indices[i], v < 0 ? 0 : v) << x << "," << y;
                const Rgb e = pal[v >= 0 && v < 16 ? v : 0];
                const uint8_t want[4] = {uint8_t(v < 0 ? 0 : e.r), uint8_t(v < 0 ? 0 : e.g),
                                         uint8_t(v < 0 ? 0 : e.b), uint8_t(v < 0 ? 0 : 255)};
                EXPECT_EQ(0, std::memcmp(p->rgba + 4 * i, want, 4)) << x << "," << y;
            }
        EXPECT_EQ(p->has_alpha, skipped ? 1 : 0);
        EXPECT_EQ(probe.pic->has_alpha, p->has_alpha);
        EXPECT_EQ(probe.pic->rgba, nullptr);
        EXPECT_EQ(p->palette_size, 16);
        EXPECT_STREQ(p->detail, c.bits == 8 ? "RLE8, 124-byte header" : "RLE4, 124-byte header");
        // Skipped pixels stay transparent, and indices past the palette keep
        // entry 0's colour, when the picture is saved: its indices alone
        // would give neither.
        EXPECT_EQ(rgba_after_save(*p, VOLA_FILE_PNG), rgba_of(p));
        if (!skipped) EXPECT_EQ(rgba_after_save(*p, VOLA_FILE_BMP), rgba_of(p));
    }
}

// ---- Palettes and offsets ----

TEST(PictureBmp, PalettesAndPixelOffsets) {
    struct Case {
        const char* name;
        Bmp file;
        std::vector<Rgb> palette;        // what the picture's palette must hold
        std::vector<uint8_t> indices;    // top row first
        std::vector<Rgb> colours;        // what rgba must hold, alpha 255
    };
    std::vector<Case> cases;
    const std::vector<Rgb> pal = test_palette(16);
    auto indexed = [&](int w, int h, int bits, std::vector<Rgb> palette, std::vector<uint8_t> idx) {
        Bmp f;
        f.width = w;
        f.height = h;
        f.bits = uint16_t(bits);
        f.palette = palette;
        f.pixels = pack_rows(w, h, bits, [&](int x, int y) { return idx[size_t(y) * w + x]; });
        return f;
    };
    auto colours_of = [](const std::vector<Rgb>& p, const std::vector<uint8_t>& idx) {
        std::vector<Rgb> out;
        for (uint8_t i : idx) out.push_back(p[i < p.size() ? i : 0]);
        return out;
    };
    {
        // Colours used 0 implies 256 entries; only 5 fit before the pixels.
        const std::vector<uint8_t> idx = {0, 4, 2, 1};
        std::vector<Rgb> five(pal.begin(), pal.begin() + 5);
        Case c{"colours used 0, a short palette cut at the pixel offset", indexed(4, 1, 8, five, idx), five, idx,
               colours_of(five, idx)};
        c.file.colours_used = 0;
        cases.push_back(c);
    }
    {
        const std::vector<uint8_t> idx = {6, 0, 3};
        std::vector<Rgb> seven(pal.begin(), pal.begin() + 7);
        Case c{"OS/2 1.x palette sized by the pixel offset", indexed(3, 1, 8, seven, idx), seven, idx,
               colours_of(seven, idx)};
        c.file.info_size = 12;
        cases.push_back(c);
    }
    {
        std::vector<Rgb> big = test_palette(300);
        const std::vector<uint8_t> idx = {255, 0, 17};
        Case c{"colours used 300 keeps the 256 an index can reach", indexed(3, 1, 8, big, idx),
               std::vector<Rgb>(big.begin(), big.begin() + 256), idx, colours_of(big, idx)};
        cases.push_back(c);
    }
    {
        const std::vector<uint8_t> idx = {1, 0, 1, 1, 0};
        const std::vector<Rgb> two(pal.begin(), pal.begin() + 2);
        Case c{"bytes between the palette and the pixels", indexed(5, 1, 1, two, idx), two, idx, colours_of(two, idx)};
        c.file.gap = 13;
        cases.push_back(c);
    }
    {
        // Sixteen entries declared, the pixel offset 8 bytes before their end:
        // the palette is all sixteen, the pixels are the last two entries' bytes.
        Bmp f;
        f.width = 8;
        f.bits = 8;
        f.palette = pal;
        f.offset = 14 + 40 + 16 * 4 - 8;
        const std::vector<uint8_t> idx = {pal[14].b, pal[14].g, pal[14].r, 0, pal[15].b, pal[15].g, pal[15].r, 0};
        cases.push_back({"pixel offset inside the palette", f, pal, idx, colours_of(pal, idx)});
    }
    {
        const std::vector<uint8_t> idx = {3, 9, 200, 0};
        const std::vector<Rgb> ten(pal.begin(), pal.begin() + 10);
        cases.push_back({"indices beyond the palette take entry 0's colour", indexed(2, 2, 8, ten, idx), ten, idx,
                         colours_of(ten, idx)});
    }
    {
        const std::vector<uint8_t> idx = {1, 2, 3, 4, 5, 6};
        Case c{"image size 2 bytes too large", indexed(3, 2, 4, pal, idx), pal, idx, colours_of(pal, idx)};
        c.file.image_size = int64_t(c.file.pixels.size()) + 2;
        cases.push_back(c);
    }
    {
        const std::vector<uint8_t> idx = {1, 2, 3, 4, 5, 6};
        Case c{"image size 0", indexed(3, 2, 4, pal, idx), pal, idx, colours_of(pal, idx)};
        c.file.image_size = 0;
        cases.push_back(c);
    }
    {
        const std::vector<uint8_t> idx = {7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
        Case c{"last row without its padding", indexed(5, 2, 8, pal, idx), pal, idx, colours_of(pal, idx)};
        c.file.pixels.resize(c.file.pixels.size() - 3);
        cases.push_back(c);
    }
    {
        // A 24-bit file may carry a palette for display on fewer colours; it is skipped.
        Bmp f;
        f.width = 2;
        f.bits = 24;
        f.palette = test_palette(4);
        f.pixels = pack_rows(2, 1, 24, [](int x, int) { return x ? 0x102030u : 0xA0B0C0u; });
        cases.push_back({"24-bit file with a palette", f, {}, {}, {{0xA0, 0xB0, 0xC0}, {0x10, 0x20, 0x30}}});
    }
    {
        const std::vector<uint8_t> idx = {4, 1, 0};
        const std::vector<Rgb> five(pal.begin(), pal.begin() + 5);
        Case c{"pixel offset 0: straight after the palette", indexed(3, 1, 8, five, idx), five, idx,
               colours_of(five, idx)};
        c.file.offset = 0;
        cases.push_back(c);
    }
    {
        // The offset at the end of the header, the palette declared: the
        // pixels follow the palette, as Pillow reads such files.
        struct AtHeaderEnd {
            const char* name;
            uint32_t info_size;
            int bits, entries;
            int64_t colours_used;  // -1: entries
            std::vector<uint8_t> idx;
        };
        const AtHeaderEnd rows[] = {
            {"pixel offset at the end of a 40-byte header, 16 entries declared", 40, 4, 16, -1, {9, 0, 15, 3, 7, 1}},
            {"pixel offset at the end of a 40-byte header, colours used 0", 40, 8, 256, 0, {255, 0, 128}},
            {"pixel offset at the end of an OS/2 1.x header", 12, 8, 256, -1, {200, 1, 77}},
            {"pixel offset at the end of a 124-byte header", 124, 1, 2, -1, {1, 0, 1}},
        };
        for (const AtHeaderEnd& r : rows) {
            const std::vector<Rgb> p = test_palette(r.entries);
            const int w = 3, h = int(r.idx.size()) / w;
            Case c{r.name, indexed(w, h, r.bits, p, r.idx),
                   p, r.idx, colours_of(p, r.idx)};
            c.file.info_size = r.info_size;
            c.file.colours_used = r.colours_used;
            c.file.offset = 14 + r.info_size;
            cases.push_back(c);
        }
    }
    {
        Bmp f;
        f.width = 2;
        f.bits = 24;
        f.offset = 0;
        f.pixels = pack_rows(2, 1, 24, [](int x, int) { return x ? 0x102030u : 0xA0B0C0u; });
        cases.push_back({"24-bit pixel offset 0", f, {}, {}, {{0xA0, 0xB0, 0xC0}, {0x10, 0x20, 0x30}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(build(c.file), l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        const vola_picture* p = l.pic.get();
        ASSERT_EQ(p->palette_size, int(c.palette.size()));
        for (size_t i = 0; i < c.palette.size(); ++i) {
            const uint8_t want[4] = {c.palette[i].r, c.palette[i].g, c.palette[i].b, 255};
            ASSERT_EQ(0, std::memcmp(p->palette + 4 * i, want, 4)) << "entry " << i;
        }
        const size_t n = size_t(p->width) * p->height;
        ASSERT_EQ(n, c.colours.size());
        if (!c.indices.empty()) EXPECT_EQ(Bytes(p->indices, p->indices + n), c.indices);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t want[4] = {c.colours[i].r, c.colours[i].g, c.colours[i].b, 255};
            ASSERT_EQ(0, std::memcmp(p->rgba + 4 * i, want, 4)) << "pixel " << i;
        }
        EXPECT_EQ(p->has_alpha, 0);
    }
}

// ---- Refusals ----

TEST(PictureBmp, RefusesBadAndUnsupportedFiles) {
    struct Case {
        std::string name;
        Bytes file;
        int status;
        const char* words;     // in the message
        uint64_t max_pixels = 0;
    };
    auto valid = [] {
        Bmp f;
        f.width = 3;
        f.height = 2;
        f.palette = test_palette(4);
        f.pixels = pack_rows(3, 2, 8, [](int x, int y) { return uint32_t(x + y) % 4; });
        return f;
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, const std::function<void(Bmp&)>& change, int status, const char* words,
                   uint64_t max_pixels = 0) {
        Bmp f = valid();
        change(f);
        cases.push_back({std::move(name), build(f), status, words, max_pixels});
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    const int C = VOLA_STATUS_CORRUPT, U = VOLA_STATUS_UNSUPPORTED;
    cases.push_back({"only the magic", {'B', 'M'}, C, "cut short inside its headers"});
    cases.push_back({"cut in the file header", cut(build(valid()), 16), C, "cut short inside its headers"});
    cases.push_back({"cut in the 40-byte header", cut(build(valid()), 50), C, "cut short inside its headers"});
    {
        Bmp f = valid();
        f.info_size = 124;
        cases.push_back({"cut in the 124-byte header", cut(build(f), 120), C, "cut short inside its headers"});
    }
    add("header size 66", [](Bmp& f) { f.info_size = 66; }, C, "66 bytes is not a BMP header");
    add("header size 8", [](Bmp& f) { f.info_size = 8; }, C, "8 bytes");
    add("header size 200", [](Bmp& f) { f.info_size = 200; }, C, "200 bytes");
    add("no planes", [](Bmp& f) { f.planes = 0; }, C, "planes field is 0");
    add("3 bits", [](Bmp& f) { f.bits = 3; }, C, "3 bits per pixel is not a BMP depth");
    add("64 bits", [](Bmp& f) { f.bits = 64; }, U, "64-bit pixels are not supported");
    add("JPEG inside", [](Bmp& f) { f.bits = 24; f.compression = 4; }, U, "JPEG compression");
    add("PNG inside", [](Bmp& f) { f.bits = 24; f.compression = 5; }, U, "PNG compression");
    add("CMYK", [](Bmp& f) { f.bits = 32; f.compression = 11; }, U, "CMYK");
    add("compression 9", [](Bmp& f) { f.compression = 9; }, U, "compression 9 is not supported");
    add("OS/2 2.x Huffman 1D", [](Bmp& f) { f.info_size = 64; f.bits = 1; f.compression = 3; }, U, "Huffman 1D");
    add("OS/2 2.x RLE24", [](Bmp& f) { f.info_size = 64; f.bits = 24; f.compression = 4; }, U, "RLE24");
    add("16 bits in OS/2 1.x", [](Bmp& f) { f.info_size = 12; f.bits = 16; }, C, "OS/2 1.x");
    add("RLE8 at 4 bits", [](Bmp& f) { f.bits = 4; f.compression = 1; }, C, "RLE8 compression with 4 bits");
    add("RLE4 at 8 bits", [](Bmp& f) { f.compression = 2; }, C, "RLE4 compression with 8 bits");
    add("bit fields at 24 bits", [](Bmp& f) { f.bits = 24; f.compression = 3; f.masks = {0xFF, 0xFF00, 0xFF0000}; },
        C, "bit fields with 24 bits");
    add("RLE stored top row first", [](Bmp& f) { f.height = -2; f.compression = 1; f.pixels = {0, 1}; }, C,
        "RLE rows stored top row first");
    auto fields = [](std::vector<uint32_t> m, uint16_t bits = 16) {
        return [m, bits](Bmp& f) {
            f.bits = bits;
            f.compression = 3;
            f.masks = m;
            f.palette.clear();
            f.pixels.assign(64, 0);
        };
    };
    add("a mask with a gap", fields({0xF00F, 0x07E0, 0x0010}), C, "gaps (0x0000F00F)");
    add("overlapping masks", fields({0xF800, 0x0FE0, 0x001F}), C, "overlap");
    add("a 16-bit mask past the pixel", fields({0x1F0000, 0x07E0, 0x001F}), C, "past the pixel's bits");
    add("no colour masks", fields({0, 0, 0}), C, "hold no colour");
    {
        Bmp f = valid();
        fields({0xF800, 0x07E0, 0x001F})(f);
        cases.push_back({"masks cut short", cut(build(f), 60), C, "bit field masks"});
    }
    add("pixel offset inside the headers", [](Bmp& f) { f.offset = 40; }, C, "points inside the headers");
    add("pixel offset inside the masks",
        [&](Bmp& f) { fields({0xF800, 0x07E0, 0x001F})(f); f.offset = 60; }, C, "points inside the headers");
    add("pixel offset past the end", [](Bmp& f) { f.offset = 5000; }, C, "past the end of the file");
    add("a row missing", [](Bmp& f) { f.pixels.resize(4); }, C, "pixel data is cut short (1 of 2 rows");
    add("the last row one byte short", [](Bmp& f) { f.pixels.resize(6); }, C, "cut short (1 of 2 rows");
    add("colours used beyond the file", [](Bmp& f) { f.colours_used = 0x7FFFFFFF; }, C,
        "palette of 2147483647 entries runs past the end of the file");
    add("OS/2 1.x palette beyond the file, offset 0", [](Bmp& f) { f.info_size = 12; f.offset = 0; }, C,
        "palette of 256 entries runs past the end");
    // Colours used 0 and an offset that leaves room for no entry.
    add("no palette entries", [](Bmp& f) { f.palette.clear(); f.colours_used = 0; f.offset = 14 + 40 + 2; }, C,
        "no entries");
    // The offset at the end of the header puts the pixels after the declared
    // palette (PalettesAndPixelOffsets); here the file cannot hold it.
    add("offset at the header's end, no palette stored", [](Bmp& f) { f.palette.clear(); f.colours_used = 0; }, C,
        "palette of 256 entries runs past the end");
    add("width 0", [](Bmp& f) { f.width = 0; }, C, "no pixels");
    add("negative width", [](Bmp& f) { f.width = -3; }, C, "no pixels");
    add("height 0", [](Bmp& f) { f.height = 0; }, C, "no pixels");
    add("70000 x 70000", [](Bmp& f) { f.width = 70000; f.height = 70000; }, VOLA_STATUS_LIMIT, "limit");
    add("most negative height", [](Bmp& f) { f.height = INT32_MIN; }, VOLA_STATUS_LIMIT, "limit");
    // With the limits raised the rows are found missing before anything is allocated.
    add("widest 1-bit row, not in the file", [](Bmp& f) { f.bits = 1; f.width = INT32_MAX; f.height = 2; }, C,
        "pixel data is cut short", uint64_t(1) << 40);
    add("many rows, not in the file", [](Bmp& f) { f.width = 4; f.height = -100000000; }, C,
        "pixel data is cut short (2 of 100000000 rows", uint64_t(1) << 40);
    auto rle = [](uint16_t bits, Bytes stream) {
        return [bits, stream](Bmp& f) {
            f.bits = bits;
            f.compression = bits == 8 ? 1 : 2;
            f.pixels = stream;
            f.palette = test_palette(16);
        };
    };
    add("RLE8 cut short", rle(8, {3, 1, 0, 0}), C, "RLE data is cut short");
    add("RLE8 cut inside a code", rle(8, {3, 1, 0}), C, "RLE data is cut short");
    add("RLE8 literal cut short", rle(8, {0, 5, 1, 2}), C, "RLE data is cut short");
    add("RLE8 delta cut short", rle(8, {0, 2, 1}), C, "RLE data is cut short");
    add("RLE8 run below the last row", rle(8, {3, 1, 0, 0, 3, 1, 0, 0, 1, 1, 0, 1}), C, "past the last row");
    add("RLE8 literal below the last row", rle(8, {0, 2, 0, 2, 0, 3, 1, 2, 3, 0}), C, "past the last row");
    add("RLE4 cut short", rle(4, {3, 0x11}), C, "RLE data is cut short");
    add("RLE4 literal cut short", rle(4, {0, 5, 0x12, 0x34}), C, "RLE data is cut short");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool probe : {false, true}) {
            Loaded l;
            load(c.file, l, probe, c.max_pixels);
            EXPECT_EQ(l.status, c.status) << (probe ? "probe: " : "load: ") << l.message;
            EXPECT_EQ(l.pic, nullptr);
            EXPECT_EQ(l.message.rfind("BMP: ", 0), 0u) << l.message;
            EXPECT_NE(l.message.find(c.words), std::string::npos) << l.message;
        }
    }
}

// ---- Probe ----

TEST(PictureBmp, ProbeGivesTheFactsWithoutPixels) {
    std::vector<Bmp> files;
    {
        Bmp f;
        f.info_size = 124;
        f.width = 5;
        f.height = -4;
        f.bits = 4;
        f.palette = test_palette(16);
        f.pixels = pack_rows(5, 4, 4, [](int x, int y) { return uint32_t(x ^ y); }, true);
        files.push_back(f);
    }
    {
        Bmp f;
        f.width = 2;
        f.bits = 32;
        f.compression = 6;
        f.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
        f.pixels.assign(8, 0x41);
        files.push_back(f);
    }
    for (const Bmp& f : files) {
        const Bytes file = build(f);
        Loaded l, probe;
        load(file, l);
        load(file, probe, true);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        ASSERT_EQ(probe.status, VOLA_STATUS_OK) << probe.message;
        const vola_picture *a = l.pic.get(), *b = probe.pic.get();
        SCOPED_TRACE(a->detail);
        EXPECT_EQ(b->format, VOLA_FILE_BMP);
        EXPECT_EQ(b->width, a->width);
        EXPECT_EQ(b->height, a->height);
        EXPECT_EQ(b->bits_per_pixel, a->bits_per_pixel);
        EXPECT_EQ(b->bits_per_sample, a->bits_per_sample);
        EXPECT_EQ(b->channels, a->channels);
        EXPECT_EQ(b->has_alpha, a->has_alpha);
        EXPECT_STREQ(b->detail, a->detail);
        EXPECT_EQ(b->rgba, nullptr);
        EXPECT_EQ(b->rgba16, nullptr);
        EXPECT_EQ(b->indices, nullptr);
        EXPECT_EQ(b->palette, nullptr);
    }
}

// ---- Writer ----

uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A caller's picture: rgba of count colours, or indices into a palette of count entries.
struct Source {
    vola_picture pic{};
    Bytes rgba, indices, palette;
};

void make_source(Source& s, int w, int h, int count, bool indexed, uint8_t alpha = 255) {
    s.pic = vola_picture{};
    s.pic.struct_size = sizeof s.pic;
    s.pic.width = w;
    s.pic.height = h;
    s.rgba.resize(size_t(w) * h * 4);
    s.indices.resize(size_t(w) * h);
    s.palette.clear();
    for (int i = 0; i < count; ++i) {
        s.palette.insert(s.palette.end(), {uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 101 % 256), 255});
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            s.indices[i] = uint8_t((x * 5 + y * 3) % count);
            std::memcpy(&s.rgba[4 * i], &s.palette[4 * s.indices[i]], 4);
            s.rgba[4 * i + 3] = alpha;
        }
    s.pic.rgba = s.rgba.data();
    if (indexed) {
        s.pic.indices = s.indices.data();
        s.pic.palette = s.palette.data();
        s.pic.palette_size = count;
        s.pic.palette_rows = 1;
    }
}

// pic saved as BMP at bits per pixel (0: the writer's choice): the file,
// empty when the save failed, and the save's notes in *notes.
Bytes saved_bmp(const vola_picture& pic, int bits, std::string* notes) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_BMP;
    o.bits_per_pixel = bits;
    void* data = nullptr;
    size_t size = 0;
    vola_message m;
    const int st = vola_save_memory(&pic, &o, &data, &size, &m);
    EXPECT_EQ(st, VOLA_STATUS_OK) << m.text;
    const Bytes file(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + (data ? size : 0));
    vola_free(data);
    *notes = m.text;
    return file;
}

TEST(PictureBmp, WritesOneFourEightAndTwentyFourBits) {
    struct Case {
        const char* name;
        int count;      // colours
        bool indexed;
        int asked;      // bits_per_pixel option
        int written;    // the depth of the file
        int own_bits = 0;  // the picture's bits_per_pixel
    };
    const std::vector<Case> cases = {
        {"2 indexed colours choose 1 bit", 2, true, 0, 1},
        {"16 indexed colours choose 4 bits", 16, true, 0, 4},
        {"3 indexed colours choose 4 bits", 3, true, 0, 4},
        {"200 indexed colours choose 8 bits", 200, true, 0, 8},
        {"an 8-bit picture of 2 colours keeps its depth", 2, true, 0, 8, 8},
        {"direct colour chooses 24 bits", 5, false, 0, 24},
        {"direct colour as 1 bit", 2, false, 1, 1},
        {"direct colour as 4 bits", 13, false, 4, 4},
        {"direct colour as 8 bits", 256, false, 8, 8},
        {"indexed as 24 bits", 7, true, 24, 24},
    };
    for (const Case& c : cases) {
        for (int w : {1, 3, 5, 13, 33}) {
            SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(w));
            const int h = 3;
            Source s;
            make_source(s, w, h, c.count, c.indexed);
            s.pic.bits_per_pixel = c.own_bits;
            std::string notes;
            const Bytes file = saved_bmp(s.pic, c.asked, &notes);
            EXPECT_EQ(notes, "");
            const uint32_t L = uint32_t((c.written * w + 31) / 32 * 4);
            ASSERT_GE(file.size(), 54u);
            EXPECT_EQ(file[0], 'B');
            EXPECT_EQ(file[1], 'M');
            EXPECT_EQ(get32(file, 2), file.size());
            EXPECT_EQ(get32(file, 14), 40u);
            EXPECT_EQ(get32(file, 18), uint32_t(w));
            EXPECT_EQ(get32(file, 22), uint32_t(h));  // positive: bottom row first
            EXPECT_EQ(file[28], c.written);
            EXPECT_EQ(get32(file, 30), 0u);
            EXPECT_EQ(get32(file, 34), L * h);
            // An indexed picture keeps its palette; direct colour gets one of the colours in use.
            std::set<uint32_t> distinct;
            for (size_t i = 0; i < s.rgba.size(); i += 4) distinct.insert(get32(s.rgba, i));
            const uint32_t entries = c.written == 24 ? 0 : c.indexed ? uint32_t(c.count) : uint32_t(distinct.size());
            EXPECT_EQ(get32(file, 46), entries == (1u << c.written) ? 0 : entries);
            EXPECT_EQ(get32(file, 10), 54 + 4 * entries);
            EXPECT_EQ(file.size(), 54 + 4 * entries + L * h);
            // The bottom row is stored first.
            if (c.written == 8 && c.indexed) EXPECT_EQ(file[54 + 4 * entries], s.indices[size_t(h - 1) * w]);

            Loaded l;
            load(file, l);
            ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
            EXPECT_EQ(l.pic->bits_per_pixel, c.written);
            EXPECT_EQ(rgba_of(l.pic.get()), s.rgba);
            if (c.indexed && c.written <= 8)
                EXPECT_EQ(Bytes(l.pic->indices, l.pic->indices + size_t(w) * h), s.indices);
        }
    }
}

// A picture that shows alpha is written as 32-bit BGRA with an alpha mask in
// a 108-byte header, unless a palette depth or 24 bits is asked for.
TEST(PictureBmp, WritesAlphaAsThirtyTwoBitsWithAnAlphaMask) {
    struct Case {
        const char* name;
        bool indexed;     // handed over as indices and palette only
        uint8_t alpha;    // of every pixel (or palette entry)
        int asked;
    };
    const Case cases[] = {
        {"alpha, the writer's choice", false, 128, 0},
        {"alpha, 32 bits asked", false, 0, 32},
        {"an indexed picture with alpha in its palette", true, 77, 0},
        {"opaque, 32 bits asked", false, 255, 32},
    };
    for (const Case& c : cases) {
        for (int w : {1, 3, 6}) {
            SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(w));
            const int h = 2;
            Source s;
            make_source(s, w, h, 6, c.indexed, c.alpha);
            // Each pixel its own alpha, so that a lost or moved alpha byte shows.
            if (!c.indexed && c.alpha != 255)
                for (size_t i = 0; i < s.rgba.size() / 4; ++i) s.rgba[4 * i + 3] = uint8_t(c.alpha + 11 * i);
            if (c.indexed) {
                for (size_t i = 0; i < s.palette.size(); i += 4) s.palette[i + 3] = uint8_t(c.alpha + i);
                for (size_t i = 0; i < s.indices.size(); ++i)
                    std::memcpy(&s.rgba[4 * i], &s.palette[4 * s.indices[i]], 4);
                s.pic.rgba = nullptr;
            }
            std::string notes;
            const Bytes file = saved_bmp(s.pic, c.asked, &notes);
            EXPECT_EQ(notes, "");
            ASSERT_EQ(file.size(), 14 + 108 + size_t(w) * h * 4);
            EXPECT_EQ(get32(file, 10), 14u + 108u);
            EXPECT_EQ(get32(file, 14), 108u);
            EXPECT_EQ(file[28], 32);
            EXPECT_EQ(get32(file, 30), 3u);  // bit fields
            EXPECT_EQ(get32(file, 34), uint32_t(w) * h * 4);
            EXPECT_EQ(get32(file, 46), 0u);
            EXPECT_EQ(get32(file, 54), 0x00FF0000u);
            EXPECT_EQ(get32(file, 58), 0x0000FF00u);
            EXPECT_EQ(get32(file, 62), 0x000000FFu);
            EXPECT_EQ(get32(file, 66), 0xFF000000u);
            EXPECT_EQ(get32(file, 70), 0x73524742u);  // sRGB
            // The bottom row first, each pixel blue, green, red, alpha.
            const uint8_t* first = &s.rgba[4 * size_t(h - 1) * w];
            EXPECT_EQ(Bytes(file.begin() + 122, file.begin() + 126), (Bytes{first[2], first[1], first[0], first[3]}));
            Loaded l;
            load(file, l);
            ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
            EXPECT_EQ(rgba_of(l.pic.get()), s.rgba);
            EXPECT_EQ(l.pic->has_alpha, 1);
            EXPECT_STREQ(l.pic->detail, "32-bit bit fields 8-8-8-8, 108-byte header");
        }
    }
}

TEST(PictureBmp, WriterDropsAlphaWithANoteAndRefusesOtherDepths) {
    Source s;
    make_source(s, 4, 2, 6, false, 128);
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_BMP;
    // The palette depths and 24 bits, asked for, have no place for alpha.
    for (int bits : {8, 24}) {
        SCOPED_TRACE(bits);
        o.bits_per_pixel = bits;
        void* data = nullptr;
        size_t size = 0;
        vola_message m;
        ASSERT_EQ(vola_save_memory(&s.pic, &o, &data, &size, &m), VOLA_STATUS_OK) << m.text;
        EXPECT_STREQ(m.text, "BMP: alpha dropped");
        Loaded l;
        load(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), l);
        vola_free(data);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        Bytes opaque = s.rgba;
        for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
        EXPECT_EQ(rgba_of(l.pic.get()), opaque);
        EXPECT_EQ(l.pic->has_alpha, 0);
    }
    for (int bits : {2, 16, -1}) {
        SCOPED_TRACE(bits);
        o.bits_per_pixel = bits;
        void* data = nullptr;
        size_t size = 0;
        vola_message m;
        EXPECT_EQ(vola_save_memory(&s.pic, &o, &data, &size, &m), VOLA_STATUS_UNSUPPORTED);
        EXPECT_EQ(std::string(m.text).rfind("BMP: ", 0), 0u) << m.text;
        EXPECT_EQ(data, nullptr);
    }
    // More colours than the depth holds are reduced, and the note says so.
    make_source(s, 4, 2, 3, false);
    o.bits_per_pixel = 1;
    void* data = nullptr;
    size_t size = 0;
    vola_message m;
    EXPECT_EQ(vola_save_memory(&s.pic, &o, &data, &size, &m), VOLA_STATUS_OK);
    EXPECT_NE(std::string(m.text).find("colours reduced to 2"), std::string::npos) << m.text;
    vola_free(data);
}

}  // namespace
