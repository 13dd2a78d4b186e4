// IFF ILBM: chunk readers and ByteRun1 decoding, chunk writers, dumps and the
// LBM entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "formats/ilbm/ilbm_format.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_text;
using vola::test::put_u16be;
using vola::test::put_u32be;

// ---- Fixtures built in code ----

// A chunk: identifier, length (the data's own unless declared is given), data.
Bytes chunk(const std::string& id, const Bytes& data, int64_t declared = -1) {
    Bytes b;
    put_text(b, id);
    put_u32be(b, declared >= 0 ? uint32_t(declared) : uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The 20 BMHD bytes of a picture.
Bytes bmhd(int w, int h, int planes, int mask = 0, int encoding = 0) {
    Bytes b;
    put_u16be(b, w);
    put_u16be(b, h);
    put_u16be(b, 0);
    put_u16be(b, 0);
    b.push_back(uint8_t(planes));
    b.push_back(uint8_t(mask));
    b.push_back(uint8_t(encoding));
    b.push_back(0);
    put_u16be(b, 0);
    b.push_back(1);
    b.push_back(1);
    put_u16be(b, w);
    put_u16be(b, h);
    return b;
}

// "FORM", the length of what follows, the form type and the chunks.
Bytes form(const std::string& type, const Bytes& chunks) {
    Bytes b;
    put_text(b, "FORM");
    put_u32be(b, uint32_t(4 + chunks.size()));
    put_text(b, type);
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole file: BMHD, CMAP and BODY in the order the reader insists on.
Bytes make_lbm(const std::string& type, int w, int h, int planes, int mask, int encoding,
               const Bytes& cmap, const Bytes& body) {
    return form(type, cat({chunk("BMHD", bmhd(w, h, planes, mask, encoding)),
                           chunk("CMAP", cmap), chunk("BODY", body)}));
}

const Bytes RGB2 = {10, 20, 30, 40, 50, 60};

struct Output {
    std::string out, err;
};

// Runs f with standard output and standard error captured.
template <class F>
auto captured(Output& o, F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = f();
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return r;
}

// A record filled by ReadLBM, released with free like any caller does.
struct Loaded {
    signed char result = 0;
    LBMImage image{};
    Output io;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    ~Loaded() {
        std::free(image.clut);
        std::free(image.pixels);
    }
    Bytes pixels() const {
        if (!image.pixels) return {};
        return Bytes(image.pixels, image.pixels + size_t(image.width) * image.height);
    }
};

void load(const vola::test::TempDir& dir, const Bytes& file, Loaded& l) {
    const std::string path = dir.file("a.lbm");
    vola::test::write_file(path, file);
    std::memset(&l.image, 0xA5, sizeof l.image);  // the reader must not trust old contents
    l.result = captured(l.io, [&] { return ReadLBM(path.c_str(), &l.image); });
}

// ---- Reading and decoding ----

TEST(ReadLBM, DecodesPlanarAndChunkyBodies) {
    struct Case {
        const char* name;
        Bytes file;
        Bytes pixels;
    };
    const Case cases[] = {
        // (10 + 7) / 8 = 2 bytes per plane row, even: no skip; the last 6 bits are ignored.
        {"planar raw, width 10", make_lbm("ILBM", 10, 2, 1, 0, 0, RGB2, {0xA5, 0xFF, 0x00, 0x40}),
         {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // K = 3 is odd: the fourth byte of each plane row (0xFF here) is skipped.
        {"planar raw, width 20 skips a byte",
         make_lbm("ILBM", 20, 1, 2, 0, 0, RGB2, {0xFF, 0xFF, 0xF0, 0xFF, 0x0F, 0x00, 0x0F, 0xFF}),
         {1, 1, 1, 1, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"planar ByteRun1 repeat", make_lbm("ILBM", 16, 1, 1, 0, 1, RGB2, {0xFF, 0xAA}),
         {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        // -128 consumes only itself, before a literal and before a repeat.
        {"planar ByteRun1 no-op",
         make_lbm("ILBM", 16, 1, 2, 0, 1, RGB2, {0x80, 0x01, 0xF0, 0x0F, 0x80, 0xFF, 0x33}),
         {1, 1, 3, 3, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3}},
        // A repeat of 4 into a 2-byte plane row: the surplus is consumed and dropped.
        {"planar repeat past the plane row",
         make_lbm("ILBM", 8, 1, 2, 0, 1, RGB2, {0xFD, 0xFF, 0x01, 0x80, 0x00}),
         {3, 1, 1, 1, 1, 1, 1, 1}},
        {"planar literal past the plane row",
         make_lbm("ILBM", 8, 2, 1, 0, 1, RGB2, {0x03, 0x0F, 0xAA, 0xBB, 0xCC, 0xFF, 0xF0}),
         {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
        {"planar literal cut short by the body",
         make_lbm("ILBM", 16, 2, 1, 0, 1, RGB2, {0x05, 0xF0, 0x0F}),
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0}},
        // A control byte that is the last body byte ends the decoding.
        {"planar control byte last", make_lbm("ILBM", 8, 2, 1, 0, 1, RGB2, {0xFF, 0x81, 0x7F}),
         {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"planar no planes", make_lbm("ILBM", 4, 2, 0, 0, 0, RGB2, Bytes(8, 0xFF)),
         Bytes(8, 0)},
        // Two image planes, then one mask plane per row, which changes nothing.
        {"planar mask 1 with 2 planes",
         make_lbm("ILBM", 8, 2, 2, 1, 0, RGB2,
                  {0xF0, 0, 0x0F, 0, 0xFF, 0xFF, 0x80, 0, 0x01, 0, 0xFF, 0xFF}),
         {1, 1, 1, 1, 2, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 2}},
        {"planar mask 2 read like mask 0",
         make_lbm("ILBM", 8, 2, 2, 2, 0, RGB2, {0xF0, 0, 0x0F, 0, 0x80, 0, 0x01, 0}),
         {1, 1, 1, 1, 2, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 2}},
        // The ninth plane row of each row is consumed and changes no pixel.
        {"planar nine planes",
         make_lbm("ILBM", 8, 2, 9, 0, 0, RGB2,
                  cat({Bytes{0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0,
                             0x80, 0, 0xFF, 0xFF},
                       Bytes{0xFF, 0}, Bytes(14, 0), Bytes{0xFF, 0xFF}})),
         {255, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"planar body shorter than the picture", make_lbm("ILBM", 8, 3, 1, 0, 0, RGB2, {0x81}),
         {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"planar empty body", make_lbm("ILBM", 4, 2, 4, 0, 1, RGB2, {}), Bytes(8, 0)},
        // Odd width: the pad byte after each row is consumed, never stored.
        {"chunky raw, odd width", make_lbm("PBM ", 3, 2, 8, 0, 0, RGB2, {1, 2, 3, 99, 4, 5, 6, 99}),
         {1, 2, 3, 4, 5, 6}},
        {"chunky raw, even width", make_lbm("PBM ", 2, 2, 8, 0, 0, RGB2, {1, 2, 3, 4, 5}),
         {1, 2, 3, 4}},
        {"chunky raw, short body", make_lbm("PBMx", 3, 2, 8, 0, 0, RGB2, {1, 2, 3, 99, 4}),
         {1, 2, 3, 4, 0, 0}},
        // One literal of 8 bytes covers two rows of 3 and their pad bytes.
        {"chunky literal across rows",
         make_lbm("PBM ", 3, 2, 8, 0, 1, RGB2, {0x07, 1, 2, 3, 99, 4, 5, 6, 99}),
         {1, 2, 3, 4, 5, 6}},
        // Six repetitions over a row end lose one to the pad byte; -128 does nothing.
        {"chunky repeat across rows",
         make_lbm("PBM ", 3, 2, 8, 0, 1, RGB2, {0xFB, 7, 0x80, 0x00, 9}), {7, 7, 7, 7, 7, 9}},
        {"chunky repeat, even width", make_lbm("PBM ", 2, 2, 8, 0, 1, RGB2, {0xFD, 5}),
         {5, 5, 5, 5}},
        {"chunky repeat past the picture",
         make_lbm("PBM ", 2, 2, 8, 0, 1, RGB2, {0x81, 5, 0x00, 6}), {5, 5, 5, 5}},
        {"chunky literal cut short by the body",
         make_lbm("PBM ", 4, 1, 8, 0, 1, RGB2, {0x03, 1, 2}), {1, 2, 0, 0}},
        {"other form type", make_lbm("ACBM", 2, 2, 8, 0, 0, RGB2, {1, 2, 3, 4}), Bytes(4, 0)},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(dir, c.file, l);
        EXPECT_EQ(l.result, 1);
        EXPECT_EQ(l.io.out, "");
        EXPECT_EQ(l.io.err, "");
        EXPECT_EQ(l.pixels(), c.pixels);
        EXPECT_EQ(l.image.clutLength, 6);
        ASSERT_NE(l.image.clut, nullptr);
        EXPECT_EQ(Bytes(l.image.clut, l.image.clut + 6), RGB2);
    }
}

// ---- ByteRun1 packets at the edges of rows and bodies ----

// n bytes counting up from first, so that a misplaced byte shows.
Bytes counting(size_t n, uint8_t first) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(first + i));
    return b;
}

// Packets for test bodies: a literal of the n bytes counting up from first, a
// repeat of n copies of v, n no-ops.
Bytes lit(size_t n, uint8_t first) { return cat({Bytes{uint8_t(n - 1)}, counting(n, first)}); }
Bytes rep(size_t n, uint8_t v) { return {uint8_t(257 - n), v}; }
Bytes noops(size_t n) { return Bytes(n, 0x80); }

// The pixels a chunky ByteRun1 body holds, worked out one byte at a time: the
// packets make one stream of rows of the width and, when it is odd, a pad
// byte; the stream stops where the body does (a literal cut short keeps the
// bytes it has), and pixels it does not reach are 0.
Bytes chunky_pixels(const Bytes& body, size_t w, size_t h) {
    Bytes stream;
    for (size_t i = 0; i < body.size();) {
        const int n = int8_t(body[i++]);
        if (i == body.size()) break;
        if (n == -128) continue;
        if (n < 0) {
            stream.insert(stream.end(), size_t(1 - n), body[i++]);
        } else {
            const size_t take = std::min(size_t(n) + 1, body.size() - i);
            stream.insert(stream.end(), body.begin() + long(i), body.begin() + long(i + take));
            i += take;
        }
    }
    Bytes pixels;
    for (size_t s = 0; s < stream.size() && pixels.size() < w * h; ++s)
        if (w % 2 == 0 || s % (w + 1) != w) pixels.push_back(stream[s]);
    pixels.resize(w * h, 0);
    return pixels;
}

// ReadLBM and vola_read_lbm (into a caller's index buffer that holds other
// bytes first) of a ByteRun1 file must both give want.
void expect_decodes_to(const vola::test::TempDir& dir, const Bytes& file, const Bytes& want) {
    Loaded l;
    load(dir, file, l);
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.io.err, "");
    EXPECT_EQ(l.pixels(), want);
    Bytes indices(want.size(), 0xEE);
    std::vector<uint32_t> px(want.size(), 0xEEEEEEEE);
    ASSERT_EQ(vola_read_lbm(dir.file("a.lbm").c_str(), px.data(), 0, 4, 1, indices.data(), nullptr), VOLA_OK);
    EXPECT_EQ(indices, want);
}

// PBM rows of odd width without their pad bytes, as some writers store them,
// read right through both faces of the one decoder: ReadLBM and
// vola_read_lbm, and vola_load. Read with a pad byte after each row, every
// row after the first would lose its first pixel.
TEST(ReadLBM, UnpaddedChunkyRowsReadRightThroughBothFaces) {
    const Bytes want = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes ten;
    for (int i = 0; i < 10; ++i) ten.insert(ten.end(), {uint8_t(20 * i), uint8_t(i), uint8_t(255 - i)});
    struct Case {
        const char* name;
        int encoding;
        Bytes body;
        const char* detail;
    };
    const Case cases[] = {
        {"uncompressed", 0, want, "PBM, rows unpadded"},
        {"ByteRun1, one literal a row", 1, {0x02, 1, 2, 3, 0x02, 4, 5, 6, 0x02, 7, 8, 9}, "PBM, rows unpadded, ByteRun1"},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make_lbm("PBM ", 3, 3, 8, 0, c.encoding, ten, c.body);
        expect_decodes_to(dir, file, want);
        vola_picture* pic = nullptr;
        vola_message msg;
        ASSERT_EQ(vola_load_memory(file.data(), file.size(), nullptr, &pic, &msg), VOLA_STATUS_OK) << msg.text;
        EXPECT_EQ(Bytes(pic->indices, pic->indices + want.size()), want);
        EXPECT_EQ(std::string(pic->detail), c.detail);
        vola_picture_free(pic);
    }
}

// Packets that end exactly at the end of the picture, of a row or of the
// body, or that pass them, short (stored 16 bytes at a time) and long.
TEST(ReadLBM, ChunkyPacketsAtRowAndBodyEnds) {
    struct Case {
        const char* name;
        int w, h;
        Bytes body;
    };
    const Case cases[] = {
        {"even width: short packets up to the last pixel", 32, 2,
         cat({lit(16, 1), rep(16, 200), lit(15, 20), rep(2, 9), lit(1, 50), rep(14, 7)})},
        {"a 16-byte literal in the last 17 body bytes ends at the last pixel", 40, 1,
         cat({rep(24, 3), lit(16, 100)})},
        {"a 16-byte repeat ends at the last pixel, no-ops after it", 32, 1,
         cat({lit(16, 1), rep(16, 5), noops(15)})},
        {"a short repeat, then only no-ops to the end of the body", 64, 2, cat({rep(3, 9), noops(200)})},
        {"a short literal, then only no-ops to the end of the body", 64, 2, cat({lit(5, 30), noops(200)})},
        {"long packets of 17 to 128 bytes", 600, 1,
         cat({rep(17, 1), lit(17, 2), rep(31, 3), lit(33, 4), rep(128, 5), lit(128, 6), rep(100, 7),
              lit(100, 8), rep(46, 9)})},
        {"a long repeat passes the last pixel", 50, 2, cat({lit(30, 1), rep(128, 4), lit(3, 9)})},
        {"a long literal passes the last pixel", 50, 1, cat({rep(10, 2), lit(60, 100)})},
        {"a long literal cut short by the body", 100, 1, cat({rep(5, 1), Bytes{99}, Bytes(40, 7)})},
        {"a short literal cut short by the body", 64, 1, cat({rep(20, 1), Bytes{15}, Bytes(10, 7)})},
        {"a repeat without its byte", 64, 1, cat({lit(20, 1), Bytes{0xF0}})},
        {"odd width: packets end at each row's last pixel, the pad byte on its own", 33, 3,
         cat({lit(16, 1), rep(17, 2), lit(1, 99), rep(33, 3), rep(1, 99), lit(33, 40), lit(1, 99)})},
        {"odd width: 16-byte packets end at the pad byte", 33, 2,
         cat({lit(16, 1), rep(16, 2), lit(2, 50), rep(33, 4)})},
        {"odd width: one repeat over many rows and their pad bytes", 3, 40,
         cat({rep(128, 6), lit(16, 1), rep(16, 2)})},
        {"odd width: literals across row ends", 17, 4, cat({lit(40, 1), lit(32, 100)})},
        {"width 1", 1, 70, cat({rep(100, 3), lit(40, 10)})},
        {"odd width: the last row without its pad byte", 21, 2, cat({lit(22, 1), lit(21, 50)})},
        {"odd width: a long repeat passes the last pixel", 31, 2, cat({lit(40, 1), rep(128, 8)})},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_decodes_to(dir, make_lbm("PBM ", c.w, c.h, 8, 0, 1, RGB2, c.body),
                          chunky_pixels(c.body, size_t(c.w), size_t(c.h)));
    }
    // Random packets of every length and kind, bodies cut anywhere.
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        const int widths[] = {1, 2, 3, 16, 17, 33, 64, 127};
        const int w = widths[rng() % 8], h = 1 + int(rng() % 9);
        Bytes body;
        for (int k = int(rng() % 30); k > 0; --k) {
            const size_t n = rng() % 2 ? 1 + rng() % 20 : 1 + rng() % 128;
            const Bytes p = rng() % 8 == 0 ? noops(1) : rng() % 2 ? lit(n, uint8_t(rng())) : rep(std::max<size_t>(n, 2), uint8_t(rng()));
            body.insert(body.end(), p.begin(), p.end());
        }
        if (rng() % 3 == 0) body.resize(rng() % (body.size() + 1));
        SCOPED_TRACE(testing::Message() << "random body " << i << ", width " << w);
        expect_decodes_to(dir, make_lbm("PBM ", w, h, 8, 0, 1, RGB2, body), chunky_pixels(body, size_t(w), size_t(h)));
    }
}

// Plane rows long enough for the 16-byte stores: what the body does not reach
// stays 0, whatever a store wrote past a packet.
TEST(ReadLBM, PlanarPacketsAtRowAndBodyEnds) {
    struct Case {
        const char* name;
        Bytes body;
        Bytes rows;  // the two plane rows of 16 bytes the body makes
    };
    auto join = [](const Bytes& a, const Bytes& b) { return cat({a, b}); };
    const Bytes zeros(16, 0);
    const Case cases[] = {
        {"a short repeat, then only no-ops", cat({rep(3, 0xFF), noops(200)}),
         join(cat({Bytes(3, 0xFF), Bytes(13, 0)}), zeros)},
        {"a short literal, then no-ops and a packet's first byte", cat({lit(2, 0xF0), noops(150), Bytes{5}}),
         join(cat({Bytes{0xF0, 0xF1}, Bytes(14, 0)}), zeros)},
        {"16-byte packets end at each row's end", cat({lit(16, 0x81), rep(16, 0x3C)}),
         join(counting(16, 0x81), Bytes(16, 0x3C))},
        {"a long repeat passes the row end and is consumed whole",
         cat({lit(3, 0x11), rep(128, 0xAA), lit(16, 0x40), noops(20)}),
         join(cat({Bytes{0x11, 0x12, 0x13}, Bytes(13, 0xAA)}), counting(16, 0x40))},
        {"a literal cut short by the body", cat({rep(16, 0x0F), Bytes{15}, Bytes(9, 0xC3)}),
         join(Bytes(16, 0x0F), cat({Bytes(9, 0xC3), Bytes(7, 0)}))},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes want(128 * 2);
        for (size_t x = 0; x < want.size(); ++x) want[x] = (c.rows[x / 8] >> (7 - x % 8)) & 1;
        expect_decodes_to(dir, make_lbm("ILBM", 128, 2, 1, 0, 1, RGB2, c.body), want);
    }
}

TEST(ReadLBM, FillsEveryFieldOfTheRecord) {
    Bytes header = bmhd(5, 3, 2, 0, 0);
    header[4] = header[5] = 0xFF;  // xoffset -1
    header[6] = 0x80;              // yoffset -32768
    header[11] = 7;                // padding
    header[12] = header[13] = 0xFF;  // transparent 65535
    header[14] = 10;
    header[15] = 11;
    header[16] = 0xFF;  // pagewidth -2
    header[17] = 0xFE;
    const Bytes body(2 * 2 * 3, 0);
    Bytes file = form("ILBM", cat({chunk("BMHD", header), chunk("CMAP", RGB2), chunk("BODY", body)}));
    file[4] = 0xDE;  // the FORM length is stored, never used
    vola::test::TempDir dir;
    Loaded l;
    load(dir, file, l);
    ASSERT_EQ(l.result, 1);
    const LBMImage& m = l.image;
    EXPECT_EQ(std::string(m.id, 4), "FORM");
    EXPECT_EQ(uint32_t(m.fileLength), 0xDE000000u | (file.size() - 8));
    EXPECT_EQ(std::string(m.fileType, 4), "ILBM");
    EXPECT_EQ(std::string(m.bmhdId, 4), "BMHD");
    EXPECT_EQ(m.chunkSize, 20);
    EXPECT_EQ(m.width, 5);
    EXPECT_EQ(m.height, 3);
    EXPECT_EQ(m.xoffset, -1);
    EXPECT_EQ(m.yoffset, -32768);
    EXPECT_EQ(m.numberofplanes, 2);
    EXPECT_EQ(m.mask, 0);
    EXPECT_EQ(m.encoding, 0);
    EXPECT_EQ(m.padding, 7);
    EXPECT_EQ(m.transparent, 65535);
    EXPECT_EQ(m.xaspectratio, 10);
    EXPECT_EQ(m.yaspectratio, 11);
    EXPECT_EQ(m.pagewidth, -2);
    EXPECT_EQ(m.pageheight, 3);
    EXPECT_EQ(std::string(m.clutId, 4), "CMAP");
    EXPECT_EQ(std::string(m.bodyId, 4), "BODY");
    EXPECT_EQ(m.bodyLength, 12);
}

// The chunk readers stand the stream right after their part, also on a stream
// whose size cannot be learnt (a memory stream), and read nothing past the body.
TEST(ReadLBM, ChunkReadersLeaveTheStreamAfterTheirPart) {
    const Bytes cmap = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 3 whole entries and one byte
    Bytes file = cat({Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 0, 'I', 'L', 'B', 'M'},
                      chunk("BMHD", bmhd(16, 2, 1, 0, 0)), chunk("CMAP", cmap, 10)});
    file.pop_back();  // the left-over byte is not in the file
    file = cat({file, chunk("BODY", {0x80, 0x01, 0xFF, 0x00}), Bytes{'X', 'X'}});
    vola::test::TempDir dir;
    vola::test::write_file(dir.file("a.lbm"), file);
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory stream" : "file");
        FILE* f = memory ? fmemopen(file.data(), file.size(), "rb")
                         : std::fopen(dir.file("a.lbm").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        LBMImage m{};
        EXPECT_EQ(ReadLBMHeader(f, &m), 1);
        EXPECT_EQ(std::ftell(f), 40);
        EXPECT_EQ(ReadLBMClut(f, &m), 1);
        EXPECT_EQ(std::ftell(f), 57);
        EXPECT_EQ(m.clutLength, 10);
        EXPECT_EQ(Bytes(m.clut, m.clut + 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
        EXPECT_EQ(ReadLBMPixelData(f, &m), 1);
        EXPECT_EQ(std::ftell(f), 57 + 8 + 4);
        EXPECT_EQ(Bytes(m.pixels, m.pixels + 32),
                  cat({Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Bytes(8, 1),
                       Bytes(8, 0)}));
        std::free(m.clut);
        std::free(m.pixels);
        std::fclose(f);
    }
}

TEST(ReadLBM, AcceptsOnlyTheFourChunksInOrder) {
    const Bytes good_bmhd = chunk("BMHD", bmhd(2, 1, 1));
    const Bytes body = chunk("BODY", {0xC0, 0});
    const Bytes cmap9 = chunk("CMAP", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    Bytes bmhd22 = bmhd(2, 1, 1);
    bmhd22.push_back(0);
    bmhd22.push_back(0);
    Bytes riff = make_lbm("ILBM", 2, 1, 1, 0, 0, RGB2, {0xC0, 0});
    std::memcpy(riff.data(), "RIFF", 4);
    struct Case {
        const char* name;
        Bytes file;
        signed char result;
    };
    const Case cases[] = {
        {"all four in order", form("ILBM", cat({good_bmhd, cmap9, body})), 1},
        {"not FORM", riff, -1},
        {"BMHD missing", form("ILBM", cat({cmap9, body})), -1},
        // Exactly 20 BMHD bytes are read, so CMAP is looked for two bytes early.
        {"BMHD of 22 bytes", form("ILBM", cat({chunk("BMHD", bmhd22), cmap9, body})), -1},
        {"chunk between BMHD and CMAP",
         form("ILBM", cat({good_bmhd, chunk("GRAB", {0, 0, 0, 0}), cmap9, body})), -1},
        {"chunk between CMAP and BODY",
         form("ILBM", cat({good_bmhd, cmap9, chunk("CAMG", {0, 0, 0, 0}), body})), -1},
        // The tail of a CMAP chunk is skipped: the pad byte of an odd length
        // (as IFF writers put it) and a left-over byte of a partial entry.
        {"pad byte after an odd CMAP", form("ILBM", cat({good_bmhd, cmap9, Bytes{0}, body})), 1},
        {"left-over CMAP byte",
         form("ILBM", cat({good_bmhd, chunk("CMAP", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), body})), 1},
        {"two bytes after an odd CMAP",
         form("ILBM", cat({good_bmhd, cmap9, Bytes{0, 0}, body})), -1},
        // A left-over byte is inside the chunk, so its value does not matter,
        // not even when it is the 'B' that "BODY" starts with.
        {"left-over CMAP byte 0x42",
         form("ILBM", cat({good_bmhd, chunk("CMAP", {1, 2, 3, 0x42}), body})), 1},
        {"left-over CMAP byte 0x41",
         form("ILBM", cat({good_bmhd, chunk("CMAP", {1, 2, 3, 0x41}), body})), 1},
        {"two left-over CMAP bytes 0x42 and a pad byte",
         form("ILBM", cat({good_bmhd, chunk("CMAP", {1, 2, 3, 0x42, 0x42}), Bytes{0}, body})), 1},
        {"two left-over CMAP bytes 0x42, no pad byte",
         form("ILBM", cat({good_bmhd, chunk("CMAP", {1, 2, 3, 0x42, 0x42}), body})), 1},
        {"BODY missing", form("ILBM", cat({good_bmhd, cmap9})), -1},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(dir, c.file, l);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.io.out, "");
        // A missing BODY is a file that ends where the identifier should be.
        EXPECT_EQ(l.io.err, std::string(c.name) == "BODY missing" ? "ERROR, cannot read file\n" : "");
        // The entry point reads the same files.
        Output io;
        std::vector<uint8_t> px(4 * 2);
        const int status = captured(io, [&] {
            return vola_read_lbm(dir.file("a.lbm").c_str(), px.data(), 0, 4, 1, nullptr, nullptr);
        });
        EXPECT_EQ(status, c.result == 1 ? VOLA_OK : VOLA_READ_ERROR);
    }
}

// Short files fail the chunk they end in with one line on standard error;
// lengths and dimensions the file cannot back fail without a large allocation.
TEST(ReadLBM, HostileFilesFailWithoutFloodOrCrash) {
    const std::string read_error = "ERROR, cannot read file\n";
    const std::string no_memory = "\tERROR** \n\tCannot allocate memory\n\n";
    const Bytes whole = make_lbm("ILBM", 16, 4, 2, 0, 0, RGB2, Bytes(16, 0x55));
    Bytes huge_body = make_lbm("ILBM", 16, 4, 2, 0, 0, RGB2, Bytes(16, 0x55));
    vola::store_u32be(huge_body.data() + 52 + 6, 0x7FFFFFFF);
    Bytes negative_body = huge_body;
    vola::store_u32be(negative_body.data() + 52 + 6, 0xFFFFFFF0u);
    Bytes huge_clut = whole;
    vola::store_u32be(huge_clut.data() + 44, 0x7FFFFFFE);
    Bytes negative_clut = whole;
    vola::store_u32be(negative_clut.data() + 44, 0x80000000u);
    struct Case {
        const char* name;
        Bytes file;
        std::string out, err;
    };
    const Case cases[] = {
        {"empty file", {}, "", read_error},
        {"ends in FORM", {'F', 'O', 'R'}, "", read_error},
        {"ends in BMHD", Bytes(whole.begin(), whole.begin() + 30), "", read_error},
        {"ends in the CMAP length", Bytes(whole.begin(), whole.begin() + 46), "", read_error},
        {"ends in CMAP", Bytes(whole.begin(), whole.begin() + 50), "", read_error},
        {"ends in the BODY length", Bytes(whole.begin(), whole.begin() + 58), "", read_error},
        {"ends in BODY", Bytes(whole.begin(), whole.end() - 1), "", read_error},
        {"BODY length 2^31 - 1", huge_body, "", read_error},
        {"BODY length above 2^31", negative_body, "", read_error},
        {"CMAP length 2^31 - 2", huge_clut, "", read_error},
        {"negative CMAP length", negative_clut, no_memory, ""},
        {"65535 x 65535", make_lbm("ILBM", 65535, 65535, 1, 0, 1, RGB2, {0xFF, 0xAA}), "", ""},
        {"16 planes", make_lbm("ILBM", 16, 1, 16, 0, 0, RGB2, Bytes(32, 0)), "", ""},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(dir, c.file, l);
        EXPECT_EQ(l.result, -1);
        EXPECT_EQ(l.io.out, c.out);
        EXPECT_EQ(l.io.err, c.err);
        EXPECT_EQ(l.image.pixels, nullptr);
    }
    // The same promises on a stream whose size is unknown: the buffer grows
    // only with the data that really arrives.
    for (const Bytes* file : {&huge_body, &huge_clut}) {
        Bytes copy = *file;
        FILE* f = fmemopen(copy.data(), copy.size(), "rb");
        ASSERT_NE(f, nullptr);
        LBMImage m{};
        Output io;
        const int r = captured(io, [&] {
            if (ReadLBMHeader(f, &m) != 1 || ReadLBMClut(f, &m) != 1) return -1;
            return int(ReadLBMPixelData(f, &m));
        });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(io.err, read_error);
        std::free(m.clut);
        std::free(m.pixels);
        std::fclose(f);
    }
}

// Large dimensions with a tiny body: decoding stops with the body, the rest stays 0.
TEST(ReadLBM, LargePictureWithTinyBodyStaysZero) {
    struct Case {
        const char* type;
        std::vector<size_t> set;  // the pixels the body reaches
    };
    // One repeat of 0x81: two plane bytes in the planar body, two pixels in the chunky one.
    const Case cases[] = {{"ILBM", {0, 7, 8, 15}}, {"PBM ", {0, 1}}};
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Loaded l;
        load(dir, make_lbm(c.type, 4001, 3000, 8, 0, 1, RGB2, {0xFF, 0x81}), l);
        ASSERT_EQ(l.result, 1);
        const Bytes px = l.pixels();
        ASSERT_EQ(px.size(), 4001u * 3000u);
        for (size_t i : c.set) EXPECT_NE(px[i], 0) << i;
        EXPECT_EQ(size_t(std::count(px.begin(), px.end(), 0)), px.size() - c.set.size());
    }
}

// Every byte of small compressed files replaced by values that upset run
// lengths and sizes: a status, never a crash (run under the sanitizers).
TEST(ReadLBM, SurvivesCorruptedBytes) {
    const Bytes seeds[] = {
        make_lbm("ILBM", 13, 3, 3, 1, 1, RGB2,
                 {0x01, 0xAA, 0x55, 0xFE, 0x0F, 0x80, 0x00, 0xF0, 0x03, 1, 2, 3, 4, 0xFF, 0x81}),
        make_lbm("PBM ", 5, 3, 8, 0, 1, RGB2, {0x02, 1, 2, 3, 0xFB, 9, 0x80, 0x7F, 1, 2}),
        make_lbm("PBM ", 5, 3, 8, 0, 0, RGB2, Bytes(18, 4)),
        make_lbm("ILBM", 9, 2, 9, 0, 0, RGB2, Bytes(36, 0xC3)),
    };
    vola::test::TempDir dir;
    for (const auto& seed : seeds) {
        for (size_t i = 0; i < seed.size(); ++i) {
            for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
                Bytes file = seed;
                file[i] = v;
                Loaded l;
                load(dir, file, l);
                EXPECT_TRUE(l.result == 1 || l.result == -1) << i;
                EXPECT_LE(l.io.err.size(), std::string("ERROR, cannot read file\n").size());
            }
        }
    }
}

TEST(ReadLBM, ReportsAFileThatCannotBeOpened) {
    vola::test::TempDir dir;
    const std::string path = dir.file("missing.lbm");
    LBMImage m;
    std::memset(&m, 0xA5, sizeof m);
    Output io;
    EXPECT_EQ(captured(io, [&] { return ReadLBM(path.c_str(), &m); }), -1);
    EXPECT_EQ(io.out, "\tSorry, cannot open LBM file " + path + "\n");
    EXPECT_EQ(m.clut, nullptr);
    EXPECT_EQ(m.pixels, nullptr);
}

// ---- Chunk writers ----

// Writes through f into a temporary stream and returns the bytes and the result.
template <class F>
Bytes written(F f) {
    FILE* s = std::tmpfile();
    f(s);
    std::fflush(s);
    Bytes out(size_t(std::ftell(s)));
    std::rewind(s);
    if (!out.empty()) EXPECT_EQ(std::fread(out.data(), 1, out.size(), s), out.size());
    std::fclose(s);
    return out;
}

LBMImage body_record(int w, int h, int planes, unsigned char* pixels) {
    LBMImage m{};
    std::memcpy(m.bodyId, "BODY", 4);
    m.bodyLength = 77;
    m.width = uint16_t(w);
    m.height = uint16_t(h);
    m.numberofplanes = uint8_t(planes);
    m.pixels = pixels;
    return m;
}

TEST(WriteLBMPixelData, WritesEvenPlaneRows) {
    struct Case {
        const char* name;
        int w, h, planes;
        Bytes pixels, body;
    };
    const Case cases[] = {
        {"width 20, K = 3 is padded", 20, 1, 1, Bytes(20, 1), {0xFF, 0xFF, 0xF0, 0x00}},
        {"width 16, two planes", 16, 1, 2,
         {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, {0x55, 0x55, 0x33, 0x33}},
        {"width 9, K = 2", 9, 1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x80, 0x80}},
        {"width 17, K = 3", 17, 1, 1, Bytes(17, 1), {0xFF, 0xFF, 0x80, 0x00}},
        {"bits above the plane count are lost", 3, 1, 3, {9, 0xFF, 4}, {0xC0, 0, 0x40, 0, 0x60, 0}},
        {"planes beyond the eighth are zero", 8, 1, 10, Bytes(8, 0xFF),
         cat({Bytes{0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0},
              Bytes(4, 0)})},
        {"rows in order", 2, 2, 1, {1, 0, 0, 1}, {0x80, 0, 0x40, 0}},
        {"no planes", 4, 2, 0, Bytes(8, 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes px = c.pixels;
        int result = 0;
        const Bytes out = written([&](FILE* s) {
            result = WriteLBMPixelData(s, body_record(c.w, c.h, c.planes, px.data()));
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, cat({Bytes{'B', 'O', 'D', 'Y', 0, 0, 0, 77}, c.body}));
    }
}

TEST(WriteLBMPixelData, RefusesWhatItCannotEncodeAfterTheChunkHeader) {
    Bytes px(16, 1);
    LBMImage masked = body_record(16, 1, 1, px.data());
    masked.mask = 1;
    LBMImage packed = body_record(16, 1, 1, px.data());
    packed.encoding = 1;
    const LBMImage deep = body_record(16, 1, 16, px.data());
    for (const LBMImage& m : {masked, packed, deep}) {
        int result = 0;
        const Bytes out = written([&](FILE* s) { result = WriteLBMPixelData(s, m); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, (Bytes{'B', 'O', 'D', 'Y', 0, 0, 0, 77}));
    }
}

// Whole entries only, padded to an even length so that every IFF reader
// finds the next chunk.
TEST(WriteLBMClut, WritesWholeEntriesPaddedToEvenLength) {
    Bytes colours(768);
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = uint8_t(i * 7);
    struct Case {
        int32_t length;
        size_t entry_bytes;
    };
    for (const Case c : {Case{768, 768}, Case{9, 9}, Case{10, 9}, Case{0, 0}}) {
        SCOPED_TRACE(c.length);
        LBMImage m{};
        std::memcpy(m.clutId, "CMAP", 4);
        m.clutLength = c.length;
        m.clut = colours.data();
        const Bytes out = written([&](FILE* s) { WriteLBMClut(s, m); });
        Bytes want = {'C', 'M', 'A', 'P'};
        put_u32be(want, uint32_t(c.length));
        want.insert(want.end(), colours.begin(), colours.begin() + ptrdiff_t(c.entry_bytes));
        if (c.entry_bytes & 1) want.push_back(0);
        EXPECT_EQ(out, want);
    }
}

TEST(WriteLBMHeader, WritesTheRecordAsItStands) {
    LBMImage m{};
    std::memcpy(m.id, "FORM", 4);
    m.fileLength = -2;
    std::memcpy(m.fileType, "PBM ", 4);
    std::memcpy(m.bmhdId, "BMHD", 4);
    m.chunkSize = 22;
    m.width = 0x1234;
    m.height = 0xFEDC;
    m.xoffset = -1;
    m.yoffset = 5;
    m.numberofplanes = 8;
    m.mask = 2;
    m.encoding = 1;
    m.padding = 3;
    m.transparent = 0xABCD;
    m.xaspectratio = 10;
    m.yaspectratio = 11;
    m.pagewidth = 320;
    m.pageheight = -200;
    const Bytes out = written([&](FILE* s) { WriteLBMHeader(s, m); });
    const Bytes want = {'F', 'O', 'R', 'M', 0xFF, 0xFF, 0xFF, 0xFE, 'P', 'B', 'M', ' ',
                        'B', 'M', 'H', 'D', 0, 0, 0, 22, 0x12, 0x34, 0xFE, 0xDC,
                        0xFF, 0xFF, 0, 5, 8, 2, 1, 3, 0xAB, 0xCD, 10, 11,
                        0x01, 0x40, 0xFF, 0x38};
    EXPECT_EQ(out, want);
}

// ---- Dumps ----

TEST(PrintLBM, HeaderLinesAreExact) {
    Bytes header = bmhd(320, 200, 5, 1, 1);
    header[6] = header[7] = 0xFF;    // yoffset -1
    header[12] = header[13] = 0xFF;  // transparent 65535
    header[8] = 200;                 // planes print unsigned
    vola::test::TempDir dir;
    Loaded l;
    load(dir, form("ILBM", cat({chunk("BMHD", header), chunk("CMAP", {})})), l);
    // The body is missing; the header part is filled all the same.
    Output io;
    captured(io, [&] {
        PrintLBMHeader(l.image);
        return 0;
    });
    EXPECT_EQ(io.out,
              "    ID: FORM\n"
              "    FileLength: 40\n"
              "    FileType: ILBM\n"
              "    BMHD ID: BMHD\n"
              "    Chunk data size: 20\n"
              "    width: 320\n"
              "    height: 200\n"
              "    xoffset: 0\n"
              "    yoffset: -1\n"
              "    numberofplanes: 200\n"
              "    mask: 1\n"
              "    encoding: 1\n"
              "    padding: 0\n"
              "    transparent: 65535\n"
              "    xaspectratio: 1\n"
              "    yaspectratio: 1\n"
              "    pagewidth: 320\n"
              "    pageheight: 200\n");
}

TEST(PrintLBM, ClutCountsEntriesNotBytes) {
    Bytes colours(48);
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = uint8_t(i * 5);
    LBMImage m{};
    std::memcpy(m.clutId, "CMAP", 4);
    m.clutLength = 7;  // two whole entries
    m.clut = colours.data();
    Output io;
    captured(io, [&] {
        PrintLBMClut(m);
        return 0;
    });
    EXPECT_EQ(io.out,
              "\n    CMAP\n"
              "    Color Lookup Table Length = 2\n"
              "    index[0]\t red: 0, green: 5, blue: 10\n"
              "    index[1]\t red: 15, green: 20, blue: 25\n");
    m.clutLength = 48;
    captured(io, [&] {
        PrintLBMClut(m);
        return 0;
    });
    EXPECT_NE(io.out.find("    Color Lookup Table Length = 16\n"), std::string::npos);
    EXPECT_NE(io.out.find("    index[15]\t red: 225, green: 230, blue: 235\n"), std::string::npos);
    EXPECT_EQ(io.out.find("index[16]"), std::string::npos);
}

TEST(PrintLBM, PixelsShowTheShareOfTheDepth) {
    Bytes px = {7, 12, 200, 1, 0, 0, 0, 255};
    struct Case {
        int width, height, planes;
        std::string text;
    };
    const std::string both = "\nline #0\n  7 12200  1\nline #1\n  0  0  0255";
    const Case cases[] = {
        {4, 2, 8, "    Number of Pixels : 8\n" + both},
        {4, 2, 5, "    Number of Pixels : 8\n" + both},
        {4, 2, 4, "    Number of Pixels : 4\n\nline #0\n  7 12200  1"},
        {4, 2, 3, "    Number of Pixels : 4\n\nline #0\n  7 12200  1"},
        {4, 2, 2, "    Number of Pixels : 2\n\nline #0\n  7 12"},
        {3, 2, 1, "    Number of Pixels : 0\n"},
        {0, 2, 8, "    Number of Pixels : 0\n"},
        // No share is defined for these depths: every pixel is shown.
        {4, 2, 0, "    Number of Pixels : 8\n" + both},
        {2, 4, 9, "    Number of Pixels : 8\n\nline #0\n  7 12\nline #1\n200  1\nline #2\n"
                  "  0  0\nline #3\n  0255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planes);
        LBMImage m = body_record(c.width, c.height, c.planes, px.data());
        Output io;
        captured(io, [&] {
            PrintLBMPixelData(m);
            return 0;
        });
        EXPECT_EQ(io.out, "\n    BODY\n" + c.text);
    }
}

// ---- LBM entry points ----

// Indices of planes bits, a palette of 2^planes Bgrx32 entries.
struct Picture {
    int w, h, planes;
    Bytes indices, palette;
};

Picture make_picture(int w, int h, int planes, unsigned seed) {
    std::mt19937 rng(seed);
    Picture p{w, h, planes, Bytes(size_t(w) * h), Bytes(4u << planes)};
    for (auto& v : p.indices) v = uint8_t(rng() & ((1u << planes) - 1));
    for (size_t i = 0; i < p.palette.size(); ++i) p.palette[i] = i % 4 == 3 ? 0 : uint8_t(rng());
    return p;
}

int write_picture(const std::string& path, const Picture& p) {
    return vola_write_lbm(path.c_str(), p.indices.data(), 0, p.planes, 1, 1, p.w, p.h,
                          p.palette.data(), int(p.palette.size() / 4));
}

TEST(LbmEntryPoints, RoundTripEveryPlaneCountAndOddWidths) {
    vola::test::TempDir dir;
    const std::string path = dir.file("rt.lbm");
    for (int planes = 1; planes <= 8; ++planes) {
        for (int w : {1, 7, 8, 9, 15, 16, 17, 20, 33}) {
            SCOPED_TRACE(testing::Message() << planes << " planes, width " << w);
            const int h = 3;
            const Picture p = make_picture(w, h, planes, unsigned(planes * 100 + w));
            vola_errno = 99;
            ASSERT_EQ(write_picture(path, p), 0);
            EXPECT_EQ(vola_errno, 0);

            const size_t n = size_t(1) << planes;
            const size_t k = (size_t(w) + 7) / 8;
            const size_t d = (k + (k & 1)) * planes * h;
            const Bytes file = vola::test::read_file(path);
            ASSERT_EQ(file.size(), 56 + 3 * n + d);
            EXPECT_EQ(vola::load_u32be(file.data() + 4), 48 + 3 * n + d);

            const ImageInfo* info = vola_get_lbm_image_info(path.c_str());
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info, file_desc);
            const ImageInfo want_info = {5, w, h, 3, 1, planes, int(n)};
            EXPECT_EQ(std::memcmp(info, &want_info, sizeof want_info), 0);

            Bytes indices(p.indices.size(), 0xEE), palette(p.palette.size(), 0xEE);
            std::vector<uint32_t> pixels(p.indices.size(), 0xEEEEEEEE);
            vola_errno = 99;
            ASSERT_EQ(vola_read_lbm(path.c_str(), pixels.data(), 0, 4, 1, indices.data(),
                                    palette.data()),
                      0);
            EXPECT_EQ(vola_errno, 0);
            EXPECT_EQ(indices, p.indices);
            EXPECT_EQ(palette, p.palette);
            for (size_t i = 0; i < pixels.size(); ++i) {
                const uint8_t* e = p.palette.data() + 4 * p.indices[i];
                const uint32_t want = e[2] | (e[1] << 8) | (uint32_t(e[0]) << 16);
                ASSERT_EQ(pixels[i], want) << i;
            }
        }
    }
}

TEST(LbmEntryPoints, BodiesOfAnySizeReachTheCallerIndexBuffer) {
    vola::test::TempDir dir;
    const std::string path = dir.file("big.lbm");
    // A body of more than a megabyte (taken from the file as it stands).
    const Picture p = make_picture(1600, 800, 8, 42);
    ASSERT_EQ(write_picture(path, p), 0);
    for (bool caller_indices : {true, false}) {
        SCOPED_TRACE(caller_indices ? "caller index buffer" : "no index buffer");
        Bytes indices(p.indices.size(), 0xEE);
        std::vector<uint32_t> pixels(p.indices.size(), 0xEEEEEEEE);
        ASSERT_EQ(vola_read_lbm(path.c_str(), pixels.data(), 0, 4, 1,
                                caller_indices ? indices.data() : nullptr, nullptr),
                  0);
        if (caller_indices) EXPECT_TRUE(indices == p.indices);
        bool same = true;
        for (size_t i = 0; i < pixels.size() && same; ++i) {
            const uint8_t* e = p.palette.data() + 4 * p.indices[i];
            same = pixels[i] == (e[2] | (e[1] << 8) | (uint32_t(e[0]) << 16));
        }
        EXPECT_TRUE(same);
    }
    // A body that ends early: the caller's indices past it become 0.
    for (const char* type : {"ILBM", "PBM "}) {
        SCOPED_TRACE(type);
        vola::test::write_file(path, make_lbm(type, 401, 300, 8, 0, 1, RGB2, {0xFF, 0x81}));
        Bytes indices(401 * 300, 0xEE);
        std::vector<uint32_t> pixels(indices.size(), 0xEEEEEEEE);
        ASSERT_EQ(vola_read_lbm(path.c_str(), pixels.data(), 0, 4, 1, indices.data(), nullptr), 0);
        const std::vector<size_t> set = type[0] == 'I' ? std::vector<size_t>{0, 7, 8, 15}
                                                       : std::vector<size_t>{0, 1};
        for (size_t i : set) EXPECT_NE(indices[i], 0) << i;
        EXPECT_EQ(size_t(std::count(indices.begin(), indices.end(), 0)), indices.size() - set.size());
    }
}

TEST(LbmEntryPoints, WritesTheDocumentedFile) {
    // 16 x 2, 4 planes, 16 entries: 56 + 48 + 2 * 4 * 2 = 120 bytes.
    const Picture p = make_picture(16, 2, 4, 7);
    vola::test::TempDir dir;
    const std::string path = dir.file("a.lbm");
    ASSERT_EQ(write_picture(path, p), 0);
    const Bytes file = vola::test::read_file(path);
    ASSERT_EQ(file.size(), 120u);
    const Bytes head = {'F', 'O', 'R', 'M', 0, 0, 0, 112, 'I', 'L', 'B', 'M', 'B', 'M', 'H', 'D',
                        0, 0, 0, 20, 0, 16, 0, 2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 1, 1,
                        0, 16, 0, 2, 'C', 'M', 'A', 'P', 0, 0, 0, 48};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 48), head);
    EXPECT_EQ(Bytes(file.begin() + 96, file.begin() + 104),
              (Bytes{'B', 'O', 'D', 'Y', 0, 0, 0, 16}));
}

TEST(LbmEntryPoints, ConvertsColoursToBothLayouts) {
    // Entry 1 is 0x10, 0x20, 0x30, 0x40 in Bgrx32: red 0x30, green 0x20, blue 0x10.
    // Three entries give a CMAP of 9 bytes and a pad byte; index 3 has no colour.
    const Bytes palette = {1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40, 5, 6, 7, 8};
    const Bytes indices = {1, 0, 3, 2};
    vola::test::TempDir dir;
    const std::string path = dir.file("c.lbm");
    ASSERT_EQ(vola_write_lbm(path.c_str(), indices.data(), 0, 2, 1, 1, 2, 2, palette.data(), 3), 0);
    const Bytes file = vola::test::read_file(path);
    EXPECT_EQ(vola::load_u32be(file.data() + 4), 48u + 9 + 1 + 2 * 2 * 2);
    EXPECT_EQ(vola::load_u32be(file.data() + 44), 9u);
    EXPECT_EQ(Bytes(file.begin() + 48, file.begin() + 62),
              (Bytes{3, 2, 1, 0x30, 0x20, 0x10, 7, 6, 5, 0, 'B', 'O', 'D', 'Y'}));
    EXPECT_EQ(file.size(), 56u + 9 + 1 + 2 * 2 * 2);

    Bytes pal(12, 0xEE);
    Bytes px8(16, 0xEE);
    ASSERT_EQ(vola_read_lbm(path.c_str(), px8.data(), 0, 4, 1, nullptr, pal.data()), 0);
    EXPECT_EQ(pal, (Bytes{1, 2, 3, 0, 0x10, 0x20, 0x30, 0, 5, 6, 7, 0}));
    EXPECT_EQ(px8, (Bytes{0x30, 0x20, 0x10, 0, 3, 2, 1, 0, 0, 0, 0, 0, 7, 6, 5, 0}));

    std::vector<uint16_t> px16(16, 0xEEEE);
    ASSERT_EQ(vola_read_lbm(path.c_str(), px16.data(), 0, 4, 2, nullptr, nullptr), 0);
    EXPECT_EQ(px16, (std::vector<uint16_t>{0x3000, 0, 0x1000, 0x2000, 0x0300, 0, 0x0100, 0x0200,
                                            0, 0, 0, 0, 0x0700, 0, 0x0500, 0x0600}));

    // Another layout: -9, but the index and palette buffers are filled.
    Bytes idx(4, 0xEE);
    pal.assign(12, 0xEE);
    EXPECT_EQ(vola_read_lbm(path.c_str(), px8.data(), 0, 3, 1, idx.data(), pal.data()), -9);
    EXPECT_EQ(vola_errno, -9);
    EXPECT_EQ(idx, indices);
    EXPECT_EQ(pal, (Bytes{1, 2, 3, 0, 0x10, 0x20, 0x30, 0, 5, 6, 7, 0}));
}

TEST(LbmEntryPoints, ReadFailuresAreReadErrors) {
    vola::test::TempDir dir;
    const std::string missing = dir.file("missing.lbm");
    Bytes px(64);
    Output io;
    EXPECT_EQ(captured(io, [&] {
                  return vola_read_lbm(missing.c_str(), px.data(), 0, 4, 1, nullptr, nullptr);
              }),
              -5);
    EXPECT_EQ(vola_errno, -5);
    EXPECT_EQ(io.out, "\tSorry, cannot open LBM file " + missing + "\n");

    const std::string cut = dir.file("cut.lbm");
    const Bytes whole = make_lbm("ILBM", 4, 4, 1, 0, 0, RGB2, Bytes(8, 0xF0));
    vola::test::write_file(cut, Bytes(whole.begin(), whole.end() - 3));
    EXPECT_EQ(captured(io, [&] {
                  return vola_read_lbm(cut.c_str(), px.data(), 0, 4, 1, nullptr, nullptr);
              }),
              -5);
    EXPECT_EQ(io.err, "ERROR, cannot read file\n");
    EXPECT_EQ(vola_errno, -5);
}

TEST(LbmEntryPoints, WriterRefusals) {
    vola::test::TempDir dir;
    const std::string path = dir.file("w.lbm");
    const Bytes idx(16, 1);
    const Bytes pal(16, 0);
    struct Case {
        const char* name;
        const char* path;
        int planes, spp, bps, w, h, status;
    };
    const Case cases[] = {
        {"3 samples", path.c_str(), 4, 3, 1, 4, 4, -9},
        {"2 bytes per sample", path.c_str(), 4, 1, 2, 4, 4, -9},
        {"9 planes", path.c_str(), 9, 1, 1, 4, 4, -9},
        {"16 planes", path.c_str(), 16, 1, 1, 4, 4, -9},
        {"negative planes", path.c_str(), -1, 1, 1, 4, 4, -9},
        {"width above 16 bits", path.c_str(), 1, 1, 1, 65536, 1, -9},
        {"negative height", path.c_str(), 1, 1, 1, 4, -1, -9},
        {"no directory", "/nonexistent-dir/x.lbm", 4, 1, 1, 4, 4, -2},
        {"device full", "/dev/full", 4, 1, 1, 4, 4, -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vola_errno = 99;
        EXPECT_EQ(vola_write_lbm(c.path, idx.data(), 0, c.planes, c.spp, c.bps, c.w, c.h,
                                 pal.data(), 4),
                  c.status);
        EXPECT_EQ(vola_errno, c.status);
        if (c.path == path.c_str()) EXPECT_FALSE(vola::test::file_exists(path));
    }
    // Zero planes write an empty body that reads back as index 0.
    ASSERT_EQ(vola_write_lbm(path.c_str(), idx.data(), 0, 0, 1, 1, 4, 4, pal.data(), 4), 0);
    EXPECT_EQ(vola::test::read_file(path).size(), 56u + 12u);
    Bytes back(16, 0xEE);
    EXPECT_EQ(vola_read_lbm(path.c_str(), nullptr, 0, 1, 1, back.data(), nullptr), -9);
    EXPECT_EQ(back, Bytes(16, 0));
}

TEST(LbmEntryPoints, ImageInfo) {
    vola::test::TempDir dir;
    const std::string path = dir.file("i.lbm");
    vola::test::write_file(path, make_lbm("ILBM", 320, 200, 5, 0, 1, Bytes(96, 0), {}));
    vola_errno = 42;
    const ImageInfo* info = vola_get_lbm_image_info(path.c_str());
    ASSERT_NE(info, nullptr);
    const ImageInfo want = {5, 320, 200, 3, 1, 5, 32};
    EXPECT_EQ(std::memcmp(info, &want, sizeof want), 0);

    // CMAP after another chunk: null, the first five fields -1, the last two kept.
    vola::test::write_file(path, form("ILBM", cat({chunk("BMHD", bmhd(8, 8, 2)),
                                                   chunk("CAMG", {0, 0, 0, 0}),
                                                   chunk("CMAP", RGB2), chunk("BODY", {})})));
    EXPECT_EQ(vola_get_lbm_image_info(path.c_str()), nullptr);
    const ImageInfo failed = {-1, -1, -1, -1, -1, 5, 32};
    EXPECT_EQ(std::memcmp(file_desc, &failed, sizeof failed), 0);
    // A negative CMAP length, which ReadLBMClut refuses too, is no palette
    // size (fuzzing found it reported as one).
    Bytes negative = make_lbm("ILBM", 8, 8, 2, 0, 0, RGB2, {});
    vola::store_u32be(negative.data() + 44, 0xFFFF0800u);
    vola::test::write_file(path, negative);
    EXPECT_EQ(vola_get_lbm_image_info(path.c_str()), nullptr);
    EXPECT_EQ(std::memcmp(file_desc, &failed, sizeof failed), 0);
    EXPECT_EQ(vola_get_lbm_image_info(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(vola_errno, 42);
}

}  // namespace
