// ILBM through the picture layer: chunks in any order, planar, EHB, HAM,
// deep and PBM bodies, masks and transparent colours, 4-bit colour tables,
// refusals of hostile files, and saving planar ByteRun1 files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_text;
using vola::test::put_u16be;
using vola::test::put_u32be;

// ---- Fixtures built in code ----

// A chunk: identifier, length (the data's own unless declared is given), data,
// and the pad byte of an odd length.
Bytes chunk(const std::string& id, const Bytes& data, int64_t declared = -1, bool pad = true) {
    Bytes b;
    put_text(b, id);
    put_u32be(b, declared >= 0 ? uint32_t(declared) : uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (pad && (data.size() & 1)) b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes form(const std::string& type, const Bytes& chunks) {
    Bytes b;
    put_text(b, "FORM");
    put_u32be(b, uint32_t(4 + chunks.size()));
    put_text(b, type);
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

Bytes u32(uint32_t v) {
    Bytes b;
    put_u32be(b, v);
    return b;
}

// ByteRun1 as a plain packer writes it: repeats for runs of two or more,
// literals of up to 128 bytes otherwise.
Bytes pack(const Bytes& row) {
    Bytes out;
    size_t i = 0;
    while (i < row.size()) {
        size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(1 - int(run)));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t n = 0;
        while (i + n < row.size() && n < 128 && (i + n + 1 >= row.size() || row[i + n + 1] != row[i + n])) ++n;
        if (n == 0) n = 1;
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), row.begin() + i, row.begin() + i + n);
        i += n;
    }
    return out;
}

// A picture to store: one raw value per pixel (its bits go to the planes,
// plane 0 the least significant), and a mask bit per pixel for masking 1.
struct Pic {
    int w = 0, h = 0;
    std::vector<uint32_t> values;
    std::vector<uint8_t> mask;
};

Pic pattern(int w, int h, uint32_t modulo, uint32_t seed = 7) {
    Pic p;
    p.w = w;
    p.h = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            // Runs on the left of each row, varied values on the right.
            p.values.push_back(x < w / 2 ? uint32_t(y * 3 + x / 4) % modulo
                                         : uint32_t(x * seed + y * 13 + (x * x) / 3) % modulo);
    return p;
}

// Plane rows of each picture row, plane 0 first, each a whole number of
// 16-bit words, then the mask plane; packed row by row when compress is set.
Bytes planar_body(const Pic& p, int planes, bool with_mask, bool compress) {
    const size_t r = size_t((p.w + 15) / 16) * 2;
    Bytes body;
    for (int y = 0; y < p.h; ++y) {
        for (int pl = 0; pl < planes + (with_mask ? 1 : 0); ++pl) {
            Bytes row(r, 0);
            for (int x = 0; x < p.w; ++x) {
                const size_t i = size_t(y) * p.w + x;
                const bool bit = pl < planes ? (p.values[i] >> pl) & 1 : p.mask[i] != 0;
                if (bit) row[x / 8] |= uint8_t(0x80 >> (x % 8));
            }
            const Bytes out = compress ? pack(row) : row;
            body.insert(body.end(), out.begin(), out.end());
        }
    }
    return body;
}

// Rows of one byte per pixel and a pad byte after an odd width.
Bytes chunky_body(const Pic& p, bool compress) {
    Bytes body;
    for (int y = 0; y < p.h; ++y) {
        Bytes row(size_t(p.w + (p.w & 1)), 0);
        for (int x = 0; x < p.w; ++x) row[x] = uint8_t(p.values[size_t(y) * p.w + x]);
        const Bytes out = compress ? pack(row) : row;
        body.insert(body.end(), out.begin(), out.end());
    }
    return body;
}

struct Header {
    int w, h, planes, masking = 0, compression = 0, flags = 0, transparent = 0;
};

Bytes bmhd(const Header& hd) {
    Bytes b;
    put_u16be(b, hd.w);
    put_u16be(b, hd.h);
    put_u16be(b, 0);
    put_u16be(b, 0);
    b.push_back(uint8_t(hd.planes));
    b.push_back(uint8_t(hd.masking));
    b.push_back(uint8_t(hd.compression));
    b.push_back(uint8_t(hd.flags));
    put_u16be(b, hd.transparent);
    b.push_back(10);
    b.push_back(11);
    put_u16be(b, 320);
    put_u16be(b, 200);
    return b;
}

// A colour table of n entries, entry i = (i * 40 + 5, 255 - i * 3, i * 7 + 1) mod 256.
Bytes colours(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(i * 40 + 5), uint8_t(255 - i * 3), uint8_t(i * 7 + 1)});
    return b;
}

// A whole file: BMHD, the extra chunks, CMAP (unless empty), BODY.
Bytes ilbm_file(const Header& hd, const Bytes& cmap, const Bytes& body, const Bytes& extra = {},
                const std::string& type = "ILBM") {
    return form(type, cat({chunk("BMHD", bmhd(hd)), extra, cmap.empty() ? Bytes{} : chunk("CMAP", cmap),
                           chunk("BODY", body)}));
}

// ---- Loading through the C interface ----

struct Loaded {
    int status = -1;
    vola_picture* pic = nullptr;
    std::string message;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    ~Loaded() { vola_picture_free(pic); }
};

void load(const Bytes& file, Loaded& l, bool probe = false) {
    vola_message msg;
    l.status = probe ? vola_probe_memory(file.data(), file.size(), nullptr, &l.pic, &msg)
                     : vola_load_memory(file.data(), file.size(), nullptr, &l.pic, &msg);
    l.message = msg.text;
}

using Rgba = std::vector<uint8_t>;

Rgba rgba_of(const vola_picture* p) {
    return Rgba(p->rgba, p->rgba + size_t(p->width) * p->height * 4);
}

// The colours an indexed picture's values stand for through an RGB table.
Rgba through_table(const Pic& p, const Bytes& table) {
    Rgba out;
    for (uint32_t v : p.values) out.insert(out.end(), {table[3 * v], table[3 * v + 1], table[3 * v + 2], 255});
    return out;
}

// ---- Tests ----

// The same picture with the chunks it needs in any order, among chunks
// the reader has no use for (odd lengths with their pad bytes among them).
TEST(PictureIlbm, ReadsChunksInAnyOrder) {
    const Pic p = pattern(13, 5, 16);
    const Bytes table = colours(16);
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "ByteRun1" : "uncompressed");
        const Header hd{13, 5, 4, 0, compress ? 1 : 0};
        const Bytes bm = chunk("BMHD", bmhd(hd)), cm = chunk("CMAP", table),
                    bo = chunk("BODY", planar_body(p, 4, false, compress));
        const Bytes camg = chunk("CAMG", u32(0x8000)), dpps = chunk("DPPS", Bytes(110, 0x11)),
                    crng = chunk("CRNG", {0, 0, 0x0A, 0xAA, 0, 1, 2, 4}), grab = chunk("GRAB", {0, 6, 0, 2}),
                    dest = chunk("DEST", {4, 0, 0, 0xFF, 0, 0, 0, 0}), anno = chunk("ANNO", {'v', 'o', 'l', 'a', '!'}),
                    ccrt = chunk("CCRT", Bytes(14, 0)), dpi = chunk("DPI ", {0, 72, 0, 72}),
                    empty = chunk("XTRA", {});
        struct Case {
            const char* name;
            Bytes chunks;
        };
        const Case cases[] = {
            {"plain order", cat({bm, cm, bo})},
            {"the usual extras", cat({bm, cm, grab, dest, camg, crng, crng, dpps, bo})},
            {"odd-length chunks", cat({anno, bm, anno, cm, anno, bo, anno})},
            {"CMAP after BODY", cat({bm, bo, cm, ccrt})},
            {"BMHD last", cat({dpi, cm, bo, empty, bm})},
            {"BODY first", cat({bo, camg, cm, bm})},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Loaded l;
            load(form("ILBM", c.chunks), l);
            ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
            const vola_picture* pic = l.pic;
            EXPECT_EQ(pic->format, VOLA_FILE_ILBM);
            ASSERT_EQ(pic->width, 13);
            ASSERT_EQ(pic->height, 5);
            ASSERT_NE(pic->indices, nullptr);
            EXPECT_EQ(std::vector<uint32_t>(pic->indices, pic->indices + 65), p.values);
            ASSERT_EQ(pic->palette_size, 16);
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(Bytes(pic->palette + 4 * i, pic->palette + 4 * i + 4),
                          (Bytes{table[3 * i], table[3 * i + 1], table[3 * i + 2], 255}));
            EXPECT_EQ(rgba_of(pic), through_table(p, table));
            EXPECT_EQ(pic->has_alpha, 0);
        }
    }
}

// Every variant read, with its facts.
TEST(PictureIlbm, DecodesEachVariant) {
    struct Case {
        const char* name;
        Bytes file;
        Rgba rgba;             // expected colours
        std::vector<uint32_t> indices;  // expected indices; empty for direct colour
        int palette_size;
        int bits_per_pixel, bits_per_sample, has_alpha, planes, masking, transparent, compression;
        uint32_t camg;
        std::string detail;
    };
    std::vector<Case> cases;

    // Planar pictures of 1 to 8 planes, odd widths, both compressions.
    for (int planes = 1; planes <= 8; ++planes) {
        for (const bool compress : {false, true}) {
            const int w = 3 + 14 * planes, h = 4, n = 1 << planes;
            const Pic p = pattern(w, h, uint32_t(n));
            const Bytes table = colours(n);
            const std::string detail = std::to_string(planes) + (planes == 1 ? " plane" : " planes") +
                                       (compress ? ", ByteRun1" : "");
            cases.push_back({"", ilbm_file({w, h, planes, 0, compress}, table, planar_body(p, planes, false, compress)),
                             through_table(p, table), p.values, n, planes, 8, 0, planes, 0, 0, compress, 0, detail});
        }
    }
    // A colour table with more entries than the planes reach: every entry kept.
    {
        const Pic p = pattern(9, 2, 4);
        const Bytes table = colours(7);
        cases.push_back({"", ilbm_file({9, 2, 2}, table, planar_body(p, 2, false, false)), through_table(p, table),
                         p.values, 7, 2, 8, 0, 2, 0, 0, 0, 0, "2 planes"});
    }
    // PBM: one byte per pixel, odd width.
    for (const bool compress : {false, true}) {
        const Pic p = pattern(11, 3, 256);
        const Bytes table = colours(256);
        cases.push_back({"", ilbm_file({11, 3, 8, 0, compress}, table, chunky_body(p, compress), {}, "PBM "),
                         through_table(p, table), p.values, 256, 8, 8, 0, 8, 0, 0, compress, 0,
                         compress ? "PBM, ByteRun1" : "PBM"});
    }
    // PBM rows of odd width without their pad bytes, as some writers store them.
    for (const bool compress : {false, true}) {
        const Pic p = pattern(11, 3, 256);
        const Bytes table = colours(256);
        Bytes body;
        for (int y = 0; y < 3; ++y) {
            Bytes row;
            for (int x = 0; x < 11; ++x) row.push_back(uint8_t(p.values[size_t(y) * 11 + x]));
            const Bytes out = compress ? pack(row) : row;
            body.insert(body.end(), out.begin(), out.end());
        }
        cases.push_back({"", ilbm_file({11, 3, 8, 0, compress}, table, body, {}, "PBM "), through_table(p, table),
                         p.values, 256, 8, 8, 0, 8, 0, 0, compress, 0,
                         compress ? "PBM, rows unpadded, ByteRun1" : "PBM, rows unpadded"});
    }
    // EHB: colours 32 to 63 are colours 0 to 31 at half brightness, whatever
    // the table holds there.
    {
        const Pic p = pattern(21, 3, 64);
        Bytes table = colours(32);
        Bytes full = table;
        for (int i = 0; i < 96; ++i) full.push_back(uint8_t(table[i] >> 1));
        Bytes stored64 = table;
        for (int i = 0; i < 96; ++i) stored64.push_back(0x77);
        for (const Bytes* t : {&table, &stored64})
            cases.push_back({"", ilbm_file({21, 3, 6, 0, 1}, *t, planar_body(p, 6, false, true), chunk("CAMG", u32(0x80))),
                             through_table(p, full), p.values, 64, 6, 8, 0, 6, 0, 0, 1, 0x80, "EHB, ByteRun1"});
    }
    // HAM6 and HAM8: codes 00 take a base colour, 01 modify blue, 10 red,
    // 11 green (the whole gun, the new value widened to 8 bits), each row
    // starting from colour 0.
    for (const int planes : {6, 8}) {
        const int bits = planes - 2, w = 37, h = 3, base = 1 << bits;
        Pic p = pattern(w, h, 1u << planes, 5);
        const Bytes table = colours(base);
        Rgba want;
        for (int y = 0; y < h; ++y) {
            unsigned c[3] = {table[0], table[1], table[2]};
            for (int x = 0; x < w; ++x) {
                const uint32_t code = p.values[size_t(y) * w + x], v = code & (base - 1);
                const unsigned wide = v << (8 - bits) | v >> (2 * bits - 8);
                switch (code >> bits) {
                case 0: c[0] = table[3 * v]; c[1] = table[3 * v + 1]; c[2] = table[3 * v + 2]; break;
                case 1: c[2] = wide; break;
                case 2: c[0] = wide; break;
                case 3: c[1] = wide; break;
                }
                want.insert(want.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255});
            }
        }
        cases.push_back({"", ilbm_file({w, h, planes}, table, planar_body(p, planes, false, false), chunk("CAMG", u32(0x800))),
                         want, {}, 0, planes, 8, 0, planes, 0, 0, 0, 0x800, "HAM" + std::to_string(planes)});
    }
    // A mask plane: alpha 0 where its bit is clear.
    for (const bool compress : {false, true}) {
        Pic p = pattern(19, 4, 8);
        for (size_t i = 0; i < p.values.size(); ++i) p.mask.push_back((i * 7 / 3) % 3 != 0);
        const Bytes table = colours(8);
        Rgba want = through_table(p, table);
        for (size_t i = 0; i < p.mask.size(); ++i)
            if (!p.mask[i]) want[4 * i + 3] = 0;
        cases.push_back({"", ilbm_file({19, 4, 3, 1, compress}, table, planar_body(p, 3, true, compress)), want, p.values,
                         8, 3, 8, 1, 3, 1, 0, compress, 0, compress ? "3 planes, ByteRun1, mask plane" : "3 planes, mask plane"});
    }
    // A transparent colour: alpha 0 for its pixels and in its palette entry.
    {
        const Pic p = pattern(10, 3, 4);
        const Bytes table = colours(4);
        Rgba want = through_table(p, table);
        for (size_t i = 0; i < p.values.size(); ++i)
            if (p.values[i] == 2) want[4 * i + 3] = 0;
        cases.push_back({"", ilbm_file({10, 3, 2, 2, 0, 0, 2}, table, planar_body(p, 2, false, false)), want, p.values, 4,
                         2, 8, 1, 2, 2, 2, 0, 0, "2 planes, transparent colour 2"});
        // An index past the colour table (as ppmtoilbm writes it): the
        // palette reaches it, black and transparent there.
        Pic q = p;
        for (auto& v : q.values) v = v == 2 ? 5 : v;
        Rgba black = want;
        for (size_t i = 0; i < q.values.size(); ++i)
            if (q.values[i] == 5) black[4 * i] = black[4 * i + 1] = black[4 * i + 2] = 0;
        cases.push_back({"", ilbm_file({10, 3, 3, 2, 0, 0, 5}, table, planar_body(q, 3, false, false)), black, q.values,
                         6, 3, 8, 1, 3, 2, 5, 0, 0, "3 planes, transparent colour 5"});
        // The same in a PBM picture.
        cases.push_back({"", ilbm_file({10, 3, 8, 2, 1, 0, 2}, table, chunky_body(p, true), {}, "PBM "), want, p.values, 4,
                         8, 8, 1, 8, 2, 2, 1, 0, "PBM, ByteRun1, transparent colour 2"});
    }
    // Lasso masking needs no pixel data and is ignored.
    {
        const Pic p = pattern(8, 2, 2);
        const Bytes table = colours(2);
        cases.push_back({"", ilbm_file({8, 2, 1, 3}, table, planar_body(p, 1, false, false)), through_table(p, table),
                         p.values, 2, 1, 8, 0, 1, 3, 0, 0, 0, "1 plane, lasso (ignored)"});
    }
    // Colour tables written from 4-bit registers (every low nibble zero) are
    // widened by copying the high nibble down; not when one low nibble is
    // set, nor when the BMHD flags say the table holds 8-bit values.
    {
        const Pic p = pattern(12, 2, 4);
        const Bytes nibbles = {0x00, 0x10, 0x20, 0xF0, 0x80, 0x40, 0xA0, 0xB0, 0x00, 0x30, 0xC0, 0xE0};
        Bytes widened = nibbles;
        for (auto& v : widened) v = uint8_t(v | v >> 4);
        Bytes one_low = nibbles;
        one_low[11] = 0xE1;
        cases.push_back({"", ilbm_file({12, 2, 2}, nibbles, planar_body(p, 2, false, false)), through_table(p, widened),
                         p.values, 4, 2, 4, 0, 2, 0, 0, 0, 0, "2 planes, 4-bit CMAP widened"});
        cases.push_back({"", ilbm_file({12, 2, 2}, one_low, planar_body(p, 2, false, false)), through_table(p, one_low),
                         p.values, 4, 2, 8, 0, 2, 0, 0, 0, 0, "2 planes"});
        cases.push_back({"", ilbm_file({12, 2, 2, 0, 0, 0x80}, nibbles, planar_body(p, 2, false, false)),
                         through_table(p, nibbles), p.values, 4, 2, 8, 0, 2, 0, 0, 0, 0, "2 planes"});
    }
    // No colour table: the indices are grey levels.
    {
        const Pic p = pattern(6, 2, 8);
        Bytes grey;
        for (int i = 0; i < 8; ++i) grey.insert(grey.end(), 3, uint8_t(i * 255 / 7));
        cases.push_back({"", ilbm_file({6, 2, 3, 0, 1}, {}, planar_body(p, 3, false, true)), through_table(p, grey),
                         p.values, 8, 3, 8, 0, 3, 0, 0, 1, 0, "3 planes, ByteRun1, no CMAP: grey levels"});
    }
    // 24-bit and 32-bit deep pictures: eight planes each of red, green, blue
    // (and alpha), least significant bit first.
    for (const int planes : {24, 32}) {
        for (const bool compress : {false, true}) {
            Pic p = pattern(17, 3, 0xFFFFFFFFu, 977);
            for (auto& v : p.values) v = v * 2654435761u;
            Rgba want;
            for (uint32_t v : p.values)
                want.insert(want.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                         planes == 32 ? uint8_t(v >> 24) : uint8_t(255)});
            cases.push_back({"", ilbm_file({17, 3, planes, 0, compress}, colours(2), planar_body(p, planes, false, compress)),
                             want, {}, 0, planes, 8, planes == 32, planes, 0, 0, compress, 0,
                             std::to_string(planes) + "-bit" + (compress ? ", ByteRun1" : "")});
            // ILBM defines the transparent colour for indices: a deep picture
            // shows its pixels as they are.
            if (!compress)
                cases.push_back({"", ilbm_file({17, 3, planes, 2, 0, 0, 3}, {}, planar_body(p, planes, false, false)),
                                 want, {}, 0, planes, 8, planes == 32, planes, 2, 3, 0, 0,
                                 std::to_string(planes) + "-bit, transparent colour 3 (ignored)"});
        }
    }
    // A 24-bit picture with a mask plane.
    {
        Pic p = pattern(9, 2, 0xFFFFFFu, 99);
        for (auto& v : p.values) v = (v * 40503u) & 0xFFFFFF;
        for (size_t i = 0; i < p.values.size(); ++i) p.mask.push_back(i % 3 != 1);
        Rgba want;
        for (size_t i = 0; i < p.values.size(); ++i)
            want.insert(want.end(), {uint8_t(p.values[i]), uint8_t(p.values[i] >> 8), uint8_t(p.values[i] >> 16),
                                     uint8_t(p.mask[i] ? 255 : 0)});
        cases.push_back({"", ilbm_file({9, 2, 24, 1, 1}, {}, planar_body(p, 24, true, true)), want, {}, 0, 24, 8, 1, 24,
                         1, 0, 1, 0, "24-bit, ByteRun1, mask plane"});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        Loaded l;
        load(c.file, l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        const vola_picture* pic = l.pic;
        EXPECT_EQ(rgba_of(pic), c.rgba);
        if (c.indices.empty()) {
            EXPECT_EQ(pic->indices, nullptr);
            EXPECT_EQ(pic->palette, nullptr);
        } else {
            ASSERT_NE(pic->indices, nullptr);
            EXPECT_EQ(std::vector<uint32_t>(pic->indices, pic->indices + c.indices.size()), c.indices);
            EXPECT_EQ(pic->palette_size, c.palette_size);
            // Indices and palette tell what rgba tells, except the mask plane's alpha.
            for (size_t i = 0; i < c.indices.size() && pic->palette_size; ++i) {
                const uint8_t* e = pic->palette + 4 * pic->indices[i];
                ASSERT_EQ(Bytes(e, e + 3), Bytes(pic->rgba + 4 * i, pic->rgba + 4 * i + 3)) << i;
                if (c.masking != 1) ASSERT_EQ(e[3], pic->rgba[4 * i + 3]) << i;
            }
        }
        EXPECT_EQ(pic->bits_per_pixel, c.bits_per_pixel);
        EXPECT_EQ(pic->bits_per_sample, c.bits_per_sample);
        EXPECT_EQ(pic->has_alpha, c.has_alpha);
        EXPECT_EQ(pic->channels, c.has_alpha ? 4 : 3);
        EXPECT_EQ(pic->ilbm_planes, c.planes);
        EXPECT_EQ(pic->ilbm_masking, c.masking);
        EXPECT_EQ(pic->ilbm_transparent, c.transparent);
        EXPECT_EQ(pic->ilbm_compression, c.compression);
        EXPECT_EQ(pic->ilbm_camg, c.camg);
        EXPECT_EQ(std::string(pic->detail), c.detail);
        EXPECT_EQ(pic->rgba16, nullptr);

        // A probe gives the same facts and no pixels.
        Loaded pr;
        load(c.file, pr, true);
        ASSERT_EQ(pr.status, VOLA_STATUS_OK) << pr.message;
        EXPECT_EQ(pr.pic->rgba, nullptr);
        EXPECT_EQ(pr.pic->indices, nullptr);
        EXPECT_EQ(pr.pic->width, pic->width);
        EXPECT_EQ(pr.pic->bits_per_pixel, c.bits_per_pixel);
        EXPECT_EQ(pr.pic->ilbm_camg, c.camg);
        EXPECT_EQ(std::string(pr.pic->detail), c.detail);
    }
}

// Files that cannot be read right are refused, naming the feature or the fault.
// Packed PBM rows long enough for the 16-byte stores of the row decoder,
// with and without the pad byte of an odd width, each row packed on its own.
TEST(PictureIlbm, DecodesLongPackedPbmRows) {
    struct Case {
        int w;
        bool padded;
    };
    const Case cases[] = {{33, true}, {33, false}, {61, false}, {64, true}, {255, true}, {255, false}};
    const Bytes table = colours(256);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.w << (c.padded ? ", padded" : ", unpadded"));
        const Pic p = pattern(c.w, 4, 256, 11);
        Bytes body;
        for (int y = 0; y < p.h; ++y) {
            Bytes row(size_t(c.w) + (c.padded ? size_t(c.w & 1) : 0), 0);
            for (int x = 0; x < c.w; ++x) row[size_t(x)] = uint8_t(p.values[size_t(y) * c.w + x]);
            const Bytes out = pack(row);
            body.insert(body.end(), out.begin(), out.end());
        }
        Loaded l;
        load(ilbm_file({c.w, p.h, 8, 0, 1}, table, body, {}, "PBM "), l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        ASSERT_NE(l.pic->indices, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(l.pic->indices, l.pic->indices + p.values.size()), p.values);
        EXPECT_EQ(rgba_of(l.pic), through_table(p, table));
        EXPECT_EQ(std::string(l.pic->detail), (c.padded || c.w % 2 == 0) ? "PBM, ByteRun1" : "PBM, rows unpadded, ByteRun1");
    }
}

TEST(PictureIlbm, RefusesWhatItCannotReadRight) {
    const Pic p = pattern(16, 4, 4);
    const Bytes table = colours(4);
    const Bytes plain = planar_body(p, 2, false, false);
    const Bytes packed = planar_body(p, 2, false, true);
    const Bytes good = ilbm_file({16, 4, 2}, table, plain);
    Bytes form_long = good;
    form_long[7] += 2;  // the FORM claims two bytes more than the file holds
    // A FORM that counts the pad byte of an odd last chunk the file lacks.
    Bytes odd_last = form("ILBM", cat({chunk("BMHD", bmhd({16, 4, 2})), chunk("CMAP", table), chunk("BODY", plain),
                                       chunk("ANNO", {'x'})}));
    odd_last.pop_back();
    Bytes truncated = good;
    truncated.resize(good.size() - 2);
    // A chunk that claims more than the FORM holds.
    const Bytes grab_long = form("ILBM", cat({chunk("BMHD", bmhd({16, 4, 2})), chunk("GRAB", {0, 0, 0, 0}, 400),
                                             chunk("CMAP", table), chunk("BODY", plain)}));
    // A BODY chunk whose length fits the file, but holds fewer rows than the picture.
    const Bytes short_plain = ilbm_file({16, 4, 2}, table, Bytes(plain.begin(), plain.end() - 2));
    // Packed: the last literal lacks its last byte; or a whole row missing.
    Bytes short_literal_body = planar_body(pattern(16, 1, 4), 2, false, false);
    short_literal_body = cat({Bytes{0x01}, Bytes(short_literal_body.begin(), short_literal_body.begin() + 2),
                              Bytes{0x01, 0xAA}});
    const Bytes short_literal = ilbm_file({16, 1, 2, 0, 1}, table, short_literal_body);
    const Bytes short_packed = ilbm_file({16, 4, 2, 0, 1}, table, Bytes(packed.begin(), packed.end() - 2));
    // A repeat of 3 bytes in a plane row of 2.
    const Bytes past_row = ilbm_file({16, 1, 1, 0, 1}, table, Bytes{0xFE, 0x11});
    const Bytes index_beyond = ilbm_file({16, 4, 2}, colours(3), plain);
    const Bytes big_tiny_body = ilbm_file({16000, 16000, 8, 0, 1}, table, {0x81, 0});
    Bytes bmhd_short = form("ILBM", cat({chunk("BMHD", Bytes(18, 0)), chunk("CMAP", table), chunk("BODY", plain)}));
    struct Case {
        const char* name;
        Bytes file;
        int status;
        std::string message;  // a part of the message
    };
    const Case cases[] = {
        {"FORM past the end of the file", form_long, VOLA_STATUS_CORRUPT, "ILBM: the FORM chunk is cut short"},
        {"file cut short in BODY", truncated, VOLA_STATUS_CORRUPT, "ILBM: the FORM chunk is cut short"},
        {"file one byte short in BODY", Bytes(good.begin(), good.end() - 1), VOLA_STATUS_CORRUPT,
         "ILBM: the pixel data is cut short"},
        {"chunk past the end of the FORM", grab_long, VOLA_STATUS_CORRUPT, "ILBM: the GRAB chunk is cut short"},
        {"BODY past the end of the FORM", form("ILBM", cat({chunk("BMHD", bmhd({16, 4, 2})), chunk("BODY", plain, 400)})),
         VOLA_STATUS_CORRUPT, "ILBM: the pixel data is cut short"},
        {"uncompressed BODY too short", short_plain, VOLA_STATUS_CORRUPT, "ILBM: the pixel data is cut short"},
        {"literal cut short", short_literal, VOLA_STATUS_CORRUPT, "ILBM: the pixel data is cut short"},
        {"packed rows missing", short_packed, VOLA_STATUS_CORRUPT, "ILBM: the pixel data is cut short"},
        {"run past the row", past_row, VOLA_STATUS_CORRUPT, "ILBM: a ByteRun1 run passes the end of a row"},
        {"large picture, tiny body", big_tiny_body, VOLA_STATUS_CORRUPT, "ILBM: the pixel data is cut short"},
        {"no BMHD", form("ILBM", cat({chunk("CMAP", table), chunk("BODY", plain)})), VOLA_STATUS_CORRUPT,
         "ILBM: the file has no BMHD chunk"},
        {"no BODY", form("ILBM", cat({chunk("BMHD", bmhd({16, 4, 2})), chunk("CMAP", table)})), VOLA_STATUS_CORRUPT,
         "ILBM: the file has no BODY chunk"},
        {"BMHD of 18 bytes", bmhd_short, VOLA_STATUS_CORRUPT, "ILBM: the BMHD chunk holds 18 bytes"},
        {"only the FORM header", Bytes(good.begin(), good.begin() + 12), VOLA_STATUS_CORRUPT, "ILBM: the FORM chunk is cut short"},
        {"FORM too short for its type", cat({Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 2, 'I', 'L', 'B', 'M'}}),
         VOLA_STATUS_CORRUPT, "ILBM: the FORM chunk is too short"},
        {"index beyond the CMAP", index_beyond, VOLA_STATUS_CORRUPT, "uses colour 3, beyond the 3 colours of the CMAP"},
        {"zero width", ilbm_file({0, 4, 2}, table, plain), VOLA_STATUS_CORRUPT, "ILBM: the picture has no pixels"},
        {"vertical RLE", ilbm_file({16, 4, 2, 0, 2}, table, plain), VOLA_STATUS_UNSUPPORTED,
         "ILBM: compression 2 (vertical RLE) is not supported"},
        {"compression 7", ilbm_file({16, 4, 2, 0, 7}, table, plain), VOLA_STATUS_UNSUPPORTED,
         "ILBM: compression method 7 is not supported"},
        {"masking 4", ilbm_file({16, 4, 2, 4}, table, plain), VOLA_STATUS_UNSUPPORTED, "ILBM: masking method 4 is unknown"},
        {"no planes", ilbm_file({16, 4, 0}, table, plain), VOLA_STATUS_UNSUPPORTED, "ILBM: a picture without bit planes"},
        {"12 planes", ilbm_file({16, 4, 12}, table, Bytes(4 * 12 * 2, 0)), VOLA_STATUS_UNSUPPORTED,
         "ILBM: 12-plane pictures are not supported"},
        {"HAM5", ilbm_file({16, 4, 5}, table, Bytes(4 * 5 * 2, 0), chunk("CAMG", u32(0x800))), VOLA_STATUS_UNSUPPORTED,
         "ILBM: HAM with 5 planes is not supported"},
        {"EHB with 5 planes", ilbm_file({16, 4, 5}, table, Bytes(4 * 5 * 2, 0), chunk("CAMG", u32(0x80))),
         VOLA_STATUS_UNSUPPORTED, "ILBM: extra half-brite with 5 planes is not supported"},
        {"PBM with a mask plane", ilbm_file({16, 4, 8, 1}, table, Bytes(4 * 16, 0), {}, "PBM "), VOLA_STATUS_UNSUPPORTED,
         "ILBM: a mask plane in a PBM picture is not supported"},
        {"mask plane in 32 bits", ilbm_file({16, 4, 32, 1}, table, Bytes(4 * 33 * 2, 0)), VOLA_STATUS_UNSUPPORTED,
         "ILBM: a mask plane in a 32-bit picture is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool probe : {false, true}) {
            Loaded l;
            load(c.file, l, probe);
            // A probe stops before the pixels, so body faults found while
            // decoding are not seen by it.
            const bool decoding_fault = c.message.find("uses colour") != std::string::npos ||
                                        c.message.find("passes the end") != std::string::npos ||
                                        std::string(c.name) == "literal cut short" ||
                                        std::string(c.name) == "packed rows missing";
            if (probe && decoding_fault) {
                EXPECT_EQ(l.status, VOLA_STATUS_OK) << l.message;
                continue;
            }
            EXPECT_EQ(l.status, c.status) << l.message;
            EXPECT_NE(l.message.find(c.message), std::string::npos) << l.message;
            EXPECT_EQ(l.pic, nullptr);
        }
    }
    for (const Bytes* file : {&good, static_cast<const Bytes*>(&odd_last)}) {
        Loaded ok;
        load(*file, ok);
        EXPECT_EQ(ok.status, VOLA_STATUS_OK) << ok.message;
    }
}

// A HAM modify code replaces the whole gun: the previous pixel's low bits do
// not show through. A 4-bit CMAP is widened first, so every value there has
// both nibbles set, and a modified gun must be the new value at 8 bits.
TEST(PictureIlbm, HamModifyReplacesTheWholeGun) {
    struct Case {
        const char* name;
        int planes;
        std::vector<uint32_t> codes;  // one picture row
        Rgba want;
    };
    // Base colour 1 is 0xF0, 0x80, 0x10 in the file: 0xFF, 0x88, 0x11 once widened.
    const Case cases[] = {
        {"HAM6", 6, {0x01, 0x23, 0x3A, 0x15, 0x20},
         {0xFF, 0x88, 0x11, 255, 0x33, 0x88, 0x11, 255, 0x33, 0xAA, 0x11, 255, 0x33, 0xAA, 0x55, 255,
          0x00, 0xAA, 0x55, 255}},
        // Six bits: v << 2 | v >> 4, so 0x3F is 0xFF and 0x21 is 0x86.
        {"HAM8", 8, {0x01, 0x80 | 0x21, 0xC0 | 0x3F, 0x40 | 0x01, 0x80},
         {0xFF, 0x88, 0x11, 255, 0x86, 0x88, 0x11, 255, 0x86, 0xFF, 0x11, 255, 0x86, 0xFF, 0x04, 255,
          0x00, 0xFF, 0x04, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pic p;
        p.w = int(c.codes.size());
        p.h = 1;
        p.values = c.codes;
        Bytes table(3 * size_t(1 << (c.planes - 2)), 0);
        table[3] = 0xF0;
        table[4] = 0x80;
        table[5] = 0x10;
        Loaded l;
        load(ilbm_file({p.w, 1, c.planes}, table, planar_body(p, c.planes, false, false), chunk("CAMG", u32(0x800))),
             l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(rgba_of(l.pic), c.want);
    }
}

// A PCHG chunk: its 20-byte header (the counts it carries beside the lines
// are not needed to read it), a line mask for count lines from start and
// the changes of each line whose bit is set.
Bytes pchg(unsigned compression, unsigned flags, int start, unsigned count,
           const std::vector<std::pair<unsigned, Bytes>>& lines) {
    Bytes b;
    put_u16be(b, compression);
    put_u16be(b, flags);
    put_u16be(b, uint32_t(start) & 0xFFFF);
    put_u16be(b, count);
    put_u16be(b, uint32_t(lines.size()));
    for (int i = 0; i < 3; ++i) put_u16be(b, 0);
    put_u32be(b, 0);
    Bytes mask(4 * ((count + 31) / 32), 0);
    for (const auto& [line, changes] : lines) mask[line / 8] |= uint8_t(0x80 >> (line % 8));
    b.insert(b.end(), mask.begin(), mask.end());
    for (const auto& [line, changes] : lines) b.insert(b.end(), changes.begin(), changes.end());
    return b;
}

// One big-form change: the register, then alpha, red, blue, green.
Bytes big(unsigned reg, uint8_t r, uint8_t g, uint8_t bl) { return {uint8_t(reg >> 8), uint8_t(reg), 0x77, r, bl, g}; }

// The colours of an indexed picture whose table changes line by line:
// tables[y] is the RGB table of row y.
Rgba through_tables(const Pic& p, const std::vector<Bytes>& tables) {
    Rgba out;
    for (size_t i = 0; i < p.values.size(); ++i) {
        const Bytes& t = tables[i / size_t(p.w)];
        const uint32_t v = p.values[i];
        out.insert(out.end(), {t[3 * v], t[3 * v + 1], t[3 * v + 2], 255});
    }
    return out;
}

// SHAM and PCHG line palettes: each row shows its own colours, and the
// picture is direct colour (no one palette fits it).
TEST(PictureIlbm, AppliesLinePalettes) {
    const Pic p = pattern(9, 4, 4);
    const Bytes table = colours(4);
    // The table of each row, from the CMAP and the changes of the rows above it.
    auto tables = [&](const std::vector<std::tuple<int, unsigned, Bytes>>& changes) {
        std::vector<Bytes> t(4, table);
        for (const auto& [row, reg, rgb] : changes)
            for (int y = std::max(row, 0); y < 4; ++y) std::copy(rgb.begin(), rgb.end(), t[size_t(y)].begin() + 3 * reg);
        return t;
    };
    struct Case {
        const char* name;
        Bytes extra;
        std::vector<Bytes> rows;
        std::string detail;
    };
    // Small form: registers 0 to 15 first, then 16 to 31 (none here has a pixel).
    const Bytes small1 = {1, 1, 0x1F, 0x00, 0xF1, 0x23}, small3 = {1, 0, 0x20, 0xA5};
    // SHAM: sixteen 12-bit words per line; line y gives colour 1 the red y * 5.
    Bytes sham = {0, 0};
    std::vector<Bytes> sham_rows;
    for (int y = 0; y < 4; ++y) {
        Bytes row = table;
        for (int i = 0; i < 16; ++i) {
            const unsigned word = i == 1 ? unsigned(y * 5) << 8 | 0x0F3 : 0x100 * i + 0x10 * i + i;
            put_u16be(sham, word);
            if (i < 4) {
                row[3 * size_t(i)] = uint8_t((word >> 8 & 15) * 17);
                row[3 * size_t(i) + 1] = uint8_t((word >> 4 & 15) * 17);
                row[3 * size_t(i) + 2] = uint8_t((word & 15) * 17);
            }
        }
        sham_rows.push_back(row);
    }
    Bytes laced_sham = {0, 0};
    laced_sham.insert(laced_sham.end(), sham.begin() + 2, sham.begin() + 2 + 64);
    const Case cases[] = {
        {"PCHG, 12-bit changes",
         chunk("PCHG", pchg(0, 1, 0, 4, {{1, small1}, {3, small3}})),
         tables({{1, 1, {0xFF, 0, 0}}, {3, 2, {0, 0xAA, 0x55}}}), "2 planes, ByteRun1, PCHG line palettes"},
        {"PCHG, 32-bit changes, a register past the picture's",
         chunk("PCHG", pchg(0, 2, 0, 3, {{0, cat({Bytes{0, 2}, big(0, 1, 2, 3), big(300, 9, 9, 9)})},
                                          {2, cat({Bytes{0, 1}, big(3, 0x10, 0x20, 0x30)})}})),
         tables({{0, 0, {1, 2, 3}}, {2, 3, {0x10, 0x20, 0x30}}}), "2 planes, ByteRun1, PCHG line palettes"},
        // Lines above the picture change the colours its first row starts from.
        {"PCHG from line -2",
         chunk("PCHG", pchg(0, 1, -2, 8, {{0, {1, 0, 0x20, 0x00}}, {1, {1, 0, 0x30, 0x0F}}, {5, {1, 0, 0x1F, 0xFF}}})),
         tables({{-2, 2, {0, 0, 0}}, {-1, 3, {0, 0, 0xFF}}, {3, 1, {0xFF, 0xFF, 0xFF}}}),
         "2 planes, ByteRun1, PCHG line palettes"},
        {"SHAM", chunk("SHAM", sham), sham_rows, "2 planes, ByteRun1, SHAM line palettes"},
        // An interlaced picture may keep one palette for each pair of lines.
        {"SHAM, laced", cat({chunk("CAMG", u32(0x4)), chunk("SHAM", laced_sham)}),
         {sham_rows[0], sham_rows[0], sham_rows[1], sham_rows[1]}, "2 planes, ByteRun1, SHAM line palettes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(ilbm_file({9, 4, 2, 0, 1}, table, planar_body(p, 2, false, true), c.extra), l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(rgba_of(l.pic), through_tables(p, c.rows));
        EXPECT_EQ(l.pic->indices, nullptr);
        EXPECT_EQ(l.pic->palette, nullptr);
        EXPECT_EQ(std::string(l.pic->detail), c.detail);
    }
    // A chunky picture takes line palettes too.
    {
        Loaded l;
        load(ilbm_file({9, 4, 8, 0, 1}, table, chunky_body(p, true),
                       chunk("PCHG", pchg(0, 1, 0, 4, {{1, small1}, {3, small3}})), "PBM "),
             l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(rgba_of(l.pic), through_tables(p, tables({{1, 1, {0xFF, 0, 0}}, {3, 2, {0, 0xAA, 0x55}}})));
        EXPECT_EQ(l.pic->indices, nullptr);
        EXPECT_EQ(std::string(l.pic->detail), "PBM, ByteRun1, PCHG line palettes");
    }
    // HAM6 with a SHAM chunk: the base colours of each row are its own.
    {
        Pic ham;
        ham.w = 3;
        ham.h = 2;
        ham.values = {0x01, 0x2A, 0x01, 0x01, 0x2A, 0x01};
        Loaded l;
        load(ilbm_file({3, 2, 6}, colours(16), planar_body(ham, 6, false, false),
                       cat({chunk("CAMG", u32(0x800)), chunk("SHAM", sham)})),
             l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        const Rgba want = {0x00, 0xFF, 0x33, 255, 0xAA, 0xFF, 0x33, 255, 0x00, 0xFF, 0x33, 255,
                           0x55, 0xFF, 0x33, 255, 0xAA, 0xFF, 0x33, 255, 0x55, 0xFF, 0x33, 255};
        EXPECT_EQ(rgba_of(l.pic), want);
        EXPECT_EQ(std::string(l.pic->detail), "HAM6, SHAM line palettes");
    }
}

// Line palettes that cannot be applied right are refused by name.
TEST(PictureIlbm, RefusesLinePalettesItCannotApply) {
    const Pic p = pattern(9, 4, 4);
    const Bytes table = colours(4), body = planar_body(p, 2, false, true);
    Bytes sham_two = {0, 0};
    sham_two.resize(2 + 2 * 32, 0);
    Bytes sham_v1 = sham_two;
    sham_v1[1] = 1;
    const Bytes long_mask = pchg(0, 1, 0, 40, {});
    struct Case {
        const char* name;
        Bytes extra;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"Huffman-compressed PCHG", chunk("PCHG", pchg(1, 1, 0, 4, {{0, {1, 0, 0x10, 0}}})), VOLA_STATUS_UNSUPPORTED,
         "ILBM: a Huffman-compressed PCHG chunk is not supported"},
        {"PCHG compression 5", chunk("PCHG", pchg(5, 1, 0, 4, {})), VOLA_STATUS_UNSUPPORTED,
         "ILBM: PCHG compression 5 is unknown"},
        {"PCHG alpha", chunk("PCHG", pchg(0, 2 | 4, 0, 4, {})), VOLA_STATUS_UNSUPPORTED,
         "ILBM: PCHG alpha changes are not supported"},
        {"PCHG of both forms", chunk("PCHG", pchg(0, 3, 0, 4, {})), VOLA_STATUS_UNSUPPORTED, "ILBM: PCHG flags 3"},
        {"PCHG of no form", chunk("PCHG", pchg(0, 0, 0, 4, {})), VOLA_STATUS_UNSUPPORTED, "ILBM: PCHG flags 0"},
        {"PCHG header cut short", chunk("PCHG", Bytes(12, 0)), VOLA_STATUS_CORRUPT,
         "ILBM: the PCHG chunk holds 12 bytes, its header needs 20"},
        {"PCHG line mask cut short", chunk("PCHG", Bytes(long_mask.begin(), long_mask.begin() + 26)),
         VOLA_STATUS_CORRUPT, "ILBM: the PCHG chunk is cut short in its line mask"},
        {"PCHG changes cut short", chunk("PCHG", pchg(0, 1, 0, 4, {{2, {3, 0, 0x10, 0}}})), VOLA_STATUS_CORRUPT,
         "ILBM: the PCHG chunk is cut short (line 2)"},
        {"PCHG big changes cut short", chunk("PCHG", pchg(0, 2, 0, 4, {{1, {0, 2, 0, 1, 0, 0, 0, 0}}})),
         VOLA_STATUS_CORRUPT, "ILBM: the PCHG chunk is cut short (line 1)"},
        {"SHAM version 1", chunk("SHAM", sham_v1), VOLA_STATUS_UNSUPPORTED, "ILBM: SHAM version 1 is not supported"},
        {"SHAM of two lines for four", chunk("SHAM", sham_two), VOLA_STATUS_CORRUPT,
         "ILBM: the SHAM chunk holds 2 line palettes for 4 rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(ilbm_file({9, 4, 2, 0, 1}, table, body, c.extra), l);
        EXPECT_EQ(l.status, c.status) << l.message;
        EXPECT_NE(l.message.find(c.message), std::string::npos) << l.message;
        EXPECT_EQ(l.pic, nullptr);
    }
}

// A deep picture's transparent colour is ignored with a note, not refused.
TEST(PictureIlbm, NotesTheIgnoredTransparentColourOfADeepPicture) {
    for (const int planes : {24, 32}) {
        SCOPED_TRACE(planes);
        Loaded l;
        load(ilbm_file({5, 2, planes, 2, 0, 0, 3}, {}, Bytes(size_t(2 * planes * 2), 0)), l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(l.message, "ILBM: the transparent colour 3 of a " + std::to_string(planes) +
                                 "-bit picture is ignored: ILBM defines it for colour indices");
    }
}

// Small files with each byte replaced by values that upset lengths and runs:
// a status, never a crash (the sanitizer build runs this too).
TEST(PictureIlbm, SurvivesCorruptedBytes) {
    Pic masked = pattern(13, 3, 8);
    for (size_t i = 0; i < masked.values.size(); ++i) masked.mask.push_back(i & 1);
    const Bytes seeds[] = {
        ilbm_file({13, 3, 3, 1, 1}, colours(8), planar_body(masked, 3, true, true), chunk("CAMG", u32(0))),
        ilbm_file({7, 3, 8, 2, 1, 0, 3}, colours(5), chunky_body(pattern(7, 3, 5), true), {}, "PBM "),
        ilbm_file({9, 2, 6, 0, 1}, colours(16), planar_body(pattern(9, 2, 64), 6, false, true), chunk("CAMG", u32(0x800))),
        ilbm_file({9, 2, 24, 0, 1}, {}, planar_body(pattern(9, 2, 1u << 24), 24, false, true)),
    };
    for (const auto& seed : seeds) {
        for (size_t i = 0; i < seed.size(); ++i) {
            for (const uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
                Bytes file = seed;
                file[i] = v;
                Loaded l;
                load(file, l);
                EXPECT_TRUE(l.status == VOLA_STATUS_OK || l.status == VOLA_STATUS_CORRUPT ||
                            l.status == VOLA_STATUS_UNSUPPORTED || l.status == VOLA_STATUS_LIMIT ||
                            l.status == VOLA_STATUS_UNKNOWN_FORMAT)
                    << i << " " << l.status;
                EXPECT_EQ(l.status == VOLA_STATUS_OK, l.pic != nullptr);
            }
        }
    }
}

// Files the design's writer makes are read by the layer.
TEST(PictureIlbm, ReadsWhatVolaWriteLbmWrites) {
    vola::test::TempDir dir;
    const int w = 21, h = 5, entries = 11;
    std::vector<uint8_t> indices(w * h), palette;
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 5 + i / 7) % entries);
    for (int i = 0; i < entries; ++i) palette.insert(palette.end(), {uint8_t(i * 9), uint8_t(200 - i), uint8_t(i * 20 + 1), 0});
    const std::string path = dir.file("a.lbm");
    ASSERT_EQ(vola_write_lbm(path.c_str(), indices.data(), 0, 4, 1, 1, w, h, palette.data(), entries), VOLA_OK);
    vola_picture* pic = nullptr;
    vola_message msg;
    ASSERT_EQ(vola_load(path.c_str(), nullptr, &pic, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_EQ(std::vector<uint8_t>(pic->indices, pic->indices + w * h), indices);
    ASSERT_EQ(pic->palette_size, entries);
    for (int i = 0; i < entries; ++i) {
        // vola_write_lbm takes blue, green, red.
        EXPECT_EQ(pic->palette[4 * i], palette[4 * i + 2]);
        EXPECT_EQ(pic->palette[4 * i + 2], palette[4 * i]);
    }
    EXPECT_EQ(std::string(pic->detail), "4 planes");
    vola_picture_free(pic);
}

// ---- Saving ----

// A caller's indexed picture: width x height indices into entries colours.
struct Source {
    std::vector<uint8_t> indices, palette, rgba;
    vola_picture pic{};
    Source(int w, int h, int entries, bool alpha_of_entries = false) {
        for (int i = 0; i < entries; ++i)
            palette.insert(palette.end(), {uint8_t(i * 37 + 3), uint8_t(i * 11), uint8_t(255 - i),
                                           alpha_of_entries ? uint8_t(i == 1 ? 0 : 255) : uint8_t(255)});
        for (int i = 0; i < w * h; ++i) indices.push_back(uint8_t((i * 7 + i / w) % entries));
        for (uint8_t v : indices) rgba.insert(rgba.end(), palette.begin() + 4 * v, palette.begin() + 4 * v + 4);
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        pic.rgba = rgba.data();
        pic.indices = indices.data();
        pic.palette = palette.data();
        pic.palette_size = entries;
        pic.palette_rows = 1;
    }
};

Bytes save(const vola_picture& pic, int bits, int* status, std::string* message = nullptr, uint32_t flags = 0) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_ILBM;
    o.bits_per_pixel = bits;
    o.flags = flags;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    *status = vola_save_memory(&pic, &o, &data, &size, &msg);
    if (message) *message = msg.text;
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return out;
}

unsigned be32(const Bytes& b, size_t at) { return unsigned(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]); }

// Chunk identifiers and lengths of a file, and the offset of each chunk's data.
struct ChunkInfo {
    std::string id;
    size_t length, at;
};
std::vector<ChunkInfo> chunks_of(const Bytes& b) {
    std::vector<ChunkInfo> out;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const size_t n = be32(b, pos + 4);
        out.push_back({std::string(b.begin() + pos, b.begin() + pos + 4), n, pos + 8});
        pos += 8 + n + (n & 1);
    }
    return out;
}

TEST(PictureIlbm, SavesPlanarByteRun1AndReadsItBack) {
    struct Case {
        int w, h, entries, bits, planes;  // bits asked for, planes expected
    };
    const Case cases[] = {
        {1, 1, 1, 0, 1},   {9, 3, 2, 0, 1},   {17, 4, 3, 0, 2},  {16, 2, 4, 0, 2},   {33, 3, 5, 0, 3},
        {31, 5, 16, 0, 4}, {5, 9, 21, 0, 5},  {300, 2, 64, 0, 6}, {1, 300, 65, 0, 7}, {31, 17, 256, 0, 8},
        {40, 2, 7, 8, 8},  {13, 3, 2, 5, 5},  {65, 1, 100, 7, 7}, {3, 171, 255, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.entries) + " colours");
        Source s(c.w, c.h, c.entries);
        int status;
        const Bytes file = save(s.pic, c.bits, &status);
        ASSERT_EQ(status, VOLA_STATUS_OK);
        // The layout: FORM ILBM, BMHD of 20 bytes, CMAP of every colour (padded
        // to an even length), BODY packed with ByteRun1.
        ASSERT_GE(file.size(), 48u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "FORM");
        EXPECT_EQ(be32(file, 4), file.size() - 8);
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "ILBM");
        const auto ch = chunks_of(file);
        ASSERT_EQ(ch.size(), 3u);
        EXPECT_EQ(ch[0].id, "BMHD");
        EXPECT_EQ(ch[0].length, 20u);
        EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 40),
                  (Bytes{uint8_t(c.w >> 8), uint8_t(c.w), uint8_t(c.h >> 8), uint8_t(c.h), 0, 0, 0, 0, uint8_t(c.planes),
                         0, 1, 0, 0, 0, 1, 1, uint8_t(c.w >> 8), uint8_t(c.w), uint8_t(c.h >> 8), uint8_t(c.h)}));
        EXPECT_EQ(ch[1].id, "CMAP");
        EXPECT_EQ(ch[1].length, 3u * c.entries);
        EXPECT_EQ(ch[2].id, "BODY");
        EXPECT_EQ(ch[2].at + ch[2].length + (ch[2].length & 1), file.size());

        Loaded l;
        load(file, l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(l.pic->ilbm_planes, c.planes);
        EXPECT_EQ(l.pic->ilbm_compression, 1);
        EXPECT_EQ(std::vector<uint8_t>(l.pic->indices, l.pic->indices + c.w * c.h), s.indices);
        EXPECT_EQ(std::vector<uint8_t>(l.pic->palette, l.pic->palette + 4 * l.pic->palette_size), s.palette);
        EXPECT_EQ(rgba_of(l.pic), s.rgba);
    }
}

// A direct-colour picture gets an exact palette; alpha becomes a transparent
// colour when one colour is wholly transparent, else a mask plane.
TEST(PictureIlbm, SavesColoursAndAlpha) {
    const int w = 23, h = 4;
    struct Case {
        const char* name;
        std::function<uint8_t(int)> alpha;  // per pixel
        int masking;
    };
    const Case cases[] = {
        {"opaque", [](int) { return uint8_t(255); }, 0},
        {"one transparent colour", [](int i) { return uint8_t(i % 5 == 0 ? 0 : 255); }, 2},
        {"transparent pixels of several colours", [](int i) { return uint8_t(i % 3 == 0 ? 0 : 255); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rgba;
        for (int i = 0; i < w * h; ++i) {
            // A colour per pixel class: 5 classes by i % 5 for the transparent
            // colour case to keep one transparent entry.
            const int k = i % 5;
            rgba.insert(rgba.end(), {uint8_t(k * 50), uint8_t(k * 20 + (i % 3 == 0 && c.masking == 1 ? i % 2 : 0)),
                                     uint8_t(7), c.alpha(i)});
        }
        vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
        int status;
        const Bytes file = save(pic, 0, &status);
        ASSERT_EQ(status, VOLA_STATUS_OK);
        EXPECT_EQ(file[29], c.masking);
        Loaded l;
        load(file, l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(rgba_of(l.pic), rgba);
        EXPECT_EQ(l.pic->has_alpha, c.masking != 0);
    }
}

// A colour table whose values all end in a zero nibble reads as 4-bit
// registers unless the BMHD flags say otherwise, so the writer sets the flag
// for such a table (and only then, so other files stay as they were).
TEST(PictureIlbm, SavesATableOfHighNibblesWithItsFlag) {
    struct Case {
        const char* name;
        Rgba colours;  // two pixels
        uint8_t flags;
    };
    const Case cases[] = {
        {"high nibbles only", {0, 0, 128, 255, 0, 0, 0, 255}, 0x80},
        {"every value 0x?0", {0x10, 0x20, 0xF0, 255, 0xA0, 0x30, 0x50, 255}, 0x80},
        {"a low nibble", {0, 0, 128, 255, 0, 0, 1, 255}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rgba rgba = c.colours;
        vola_picture pic = vola::test::rgba_picture(2, 1, rgba.data());
        int status;
        const Bytes file = save(pic, 0, &status);
        ASSERT_EQ(status, VOLA_STATUS_OK);
        EXPECT_EQ(file[31], c.flags);
        Loaded l;
        load(file, l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(rgba_of(l.pic), rgba);
        EXPECT_EQ(std::string(l.pic->detail).find("widened"), std::string::npos) << l.pic->detail;
    }
}

// A loaded picture with a mask plane has indices and an opaque palette: its
// alpha is in rgba alone, and saving keeps it.
TEST(PictureIlbm, SavesTheMaskOfALoadedPicture) {
    Pic p = pattern(14, 3, 4);
    for (size_t i = 0; i < p.values.size(); ++i) p.mask.push_back(i % 4 != 2);
    Loaded first;
    load(ilbm_file({14, 3, 2, 1, 1}, colours(4), planar_body(p, 2, true, true)), first);
    ASSERT_EQ(first.status, VOLA_STATUS_OK) << first.message;
    ASSERT_NE(first.pic->indices, nullptr);
    int status;
    const Bytes file = save(*first.pic, 0, &status);
    ASSERT_EQ(status, VOLA_STATUS_OK);
    EXPECT_EQ(file[28], 2);  // planes
    EXPECT_EQ(file[29], 1);  // a mask plane
    Loaded again;
    load(file, again);
    ASSERT_EQ(again.status, VOLA_STATUS_OK) << again.message;
    EXPECT_EQ(rgba_of(again.pic), rgba_of(first.pic));
    // A PNG has no mask plane: the palette alone is opaque, so the picture
    // is saved from its rgba.
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_PNG;
    void* png = nullptr;
    size_t png_size = 0;
    vola_message msg;
    ASSERT_EQ(vola_save_memory(first.pic, &o, &png, &png_size, &msg), VOLA_STATUS_OK) << msg.text;
    Loaded from_png;
    load(Bytes(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + png_size), from_png);
    vola_free(png);
    ASSERT_EQ(from_png.status, VOLA_STATUS_OK) << from_png.message;
    EXPECT_EQ(rgba_of(from_png.pic), rgba_of(first.pic));

    // Partial alpha becomes a one-bit mask, with a note.
    std::vector<uint8_t> rgba = {1, 2, 3, 255, 1, 2, 3, 127, 1, 2, 3, 128, 4, 5, 6, 0};
    vola_picture pic = vola::test::rgba_picture(2, 2, rgba.data());
    std::string note;
    const Bytes reduced = save(pic, 0, &status, &note);
    ASSERT_EQ(status, VOLA_STATUS_OK);
    EXPECT_EQ(note, "ILBM: alpha reduced to a mask plane (alpha of 128 or more is opaque)");
    Loaded back;
    load(reduced, back);
    ASSERT_EQ(back.status, VOLA_STATUS_OK) << back.message;
    EXPECT_EQ(rgba_of(back.pic), (Rgba{1, 2, 3, 255, 1, 2, 3, 0, 1, 2, 3, 255, 4, 5, 6, 0}));
}

// Uncompressed, the file is byte for byte what vola_write_lbm writes.
TEST(PictureIlbm, SavesUncompressedAsVolaWriteLbmDoes) {
    struct Case {
        int w, h, entries, planes;
    };
    const Case cases[] = {{9, 3, 2, 1}, {17, 4, 3, 2}, {70, 2, 16, 4}, {5, 9, 21, 5}, {31, 5, 255, 8}, {64, 3, 7, 8}};
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.planes) + " planes");
        Source s(c.w, c.h, c.entries);
        int status;
        const Bytes ours = save(s.pic, c.planes, &status, nullptr, VOLA_SAVE_UNCOMPRESSED);
        ASSERT_EQ(status, VOLA_STATUS_OK);
        std::vector<uint8_t> bgrx;
        for (int i = 0; i < c.entries; ++i)
            bgrx.insert(bgrx.end(), {s.palette[4 * i + 2], s.palette[4 * i + 1], s.palette[4 * i], 0});
        const std::string path = dir.file("a.lbm");
        ASSERT_EQ(vola_write_lbm(path.c_str(), s.indices.data(), 0, c.planes, 1, 1, c.w, c.h, bgrx.data(), c.entries),
                  VOLA_OK);
        EXPECT_EQ(ours, vola::test::read_file(path));
        Loaded l;
        load(ours, l);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_EQ(l.pic->ilbm_compression, 0);
        EXPECT_EQ(rgba_of(l.pic), s.rgba);
    }
    // With a mask plane and with a transparent colour too.
    Source clear(11, 3, 5, true);
    int status;
    const Bytes file = save(clear.pic, 0, &status, nullptr, VOLA_SAVE_UNCOMPRESSED);
    ASSERT_EQ(status, VOLA_STATUS_OK);
    EXPECT_EQ(file[29], 2);
    EXPECT_EQ(file[30], 0);
    Loaded l;
    load(file, l);
    ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
    EXPECT_EQ(rgba_of(l.pic), clear.rgba);
}

TEST(PictureIlbm, SaveRefusals) {
    Source s(5, 2, 5);
    Source wide(70000, 1, 2);
    int status;
    std::string message;
    save(s.pic, 9, &status, &message);
    EXPECT_EQ(status, VOLA_STATUS_ARGUMENT);
    EXPECT_NE(message.find("ILBM: 9 planes"), std::string::npos) << message;
    save(s.pic, 2, &status, &message);  // five colours in four: reduced, and said so
    EXPECT_EQ(status, VOLA_STATUS_OK) << message;
    EXPECT_NE(message.find("5 colours reduced to 4"), std::string::npos) << message;
    save(wide.pic, 0, &status, &message);
    EXPECT_EQ(status, VOLA_STATUS_UNSUPPORTED);
    EXPECT_NE(message.find("ILBM: 70000 x 1 pixels do not fit"), std::string::npos) << message;
}

}  // namespace
