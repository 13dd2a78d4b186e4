// ILBM through the picture layer against netpbm: files ppmtoilbm writes
// (planar, HAM6, HAM8, 24-bit, mask planes, transparent colours) and files
// built here that it cannot write (EHB, PBM, 4-bit colour tables, chunks in
// odd orders) load as ilbmtoppm decodes them; ilbmtoppm reads the files
// vola_save writes. ppmtoilbm has no EHB or PBM output and no dithering
// (-floyd was dropped in netpbm 10.98); ImageMagick has no ILBM coder.
//
// Where ilbmtoppm and vola part: a HAM row starts from colour 0 in vola (the
// display's background) and from black in ilbmtoppm, so the HAM files here
// have a black colour 0; a HAM modify code replaces the whole gun in vola
// and only its top bits in ilbmtoppm; ilbmtoppm widens 4-bit colour tables only when
// asked (-adjustcolors), vola always; and ilbmtoppm reads odd-width PBM rows
// without their pad byte, which vola reads as well as padded rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "peers.h"
#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;
using vola::test::Bytes;

struct Loaded {
    int status = -1;
    vola_picture* pic = nullptr;
    std::string message;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    ~Loaded() { vola_picture_free(pic); }
};

void load(const std::string& path, Loaded& l) {
    vola_message msg;
    l.status = vola_load(path.c_str(), nullptr, &l.pic, &msg);
    l.message = msg.text;
}

// ilbmtoppm's decoding of file: its colours, and its mask when it writes
// one (white for a transparent pixel); extra are options put first.
struct PeerDecoding {
    Raster rgb;
    bool has_mask = false;
    Raster mask;
};

PeerDecoding decode_with_ilbmtoppm(const std::string& ilbmtoppm, const std::string& file, const std::string& dir,
                                   const std::vector<std::string>& extra = {}, bool want_mask = true) {
    const std::string mask = dir + "/peer_mask.pbm";
    std::remove(mask.c_str());
    std::vector<std::string> argv = {ilbmtoppm};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (want_mask) argv.insert(argv.end(), {"-maskfile", mask});
    argv.push_back(file);
    vola::interop::run_peer(argv, "", dir + "/peer.ppm", dir);
    PeerDecoding d;
    d.rgb = vola::interop::read_netpbm(dir + "/peer.ppm");
    d.has_mask = vola::test::file_exists(mask) && !vola::test::read_file(mask).empty();
    if (d.has_mask) d.mask = vola::interop::read_netpbm(mask);
    return d;
}

// Compares the loaded picture with the peer's colours (their top bits
// alone when bits is less than 8) and, when the peer wrote a mask, its alpha.
void expect_same(const vola_picture* pic, const PeerDecoding& d, int bits = 8) {
    ASSERT_EQ(pic->width, d.rgb.width);
    ASSERT_EQ(pic->height, d.rgb.height);
    ASSERT_EQ(d.rgb.maxval, 255u);
    const int w = pic->width, drop = 8 - bits;
    EXPECT_TRUE(same_samples(
        w, pic->height, 3, [&](int x, int y, int c) { return pic->rgba[(size_t(y) * w + x) * 4 + c] >> drop; },
        [&](int x, int y, int c) { return d.rgb.colour(x, y, c) >> drop; }));
    if (!d.has_mask) return;
    EXPECT_TRUE(same_samples(
        w, pic->height, 1, [&](int x, int y, int) { return pic->rgba[(size_t(y) * w + x) * 4 + 3]; },
        [&](int x, int y, int) { return d.mask.at(x, y, 0) == 1 ? 0 : 255; }))
        << "alpha";
}

// A mask for ppmtoilbm, as PBM: black (opaque) with white (transparent)
// pixels in a pattern that reaches both row ends.
void write_mask(const std::string& path, int w, int h) {
    Bytes b;
    vola::test::put_text(b, "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n");
    const size_t row = (size_t(w) + 7) / 8;
    for (int y = 0; y < h; ++y) {
        Bytes bits(row, 0);
        for (int x = 0; x < w; ++x)
            if (!((x * 3 + y) % 5 == 0 || x == w - 1)) bits[x / 8] |= uint8_t(0x80 >> (x % 8));
        b.insert(b.end(), bits.begin(), bits.end());
    }
    vola::test::write_file(path, b);
}

struct PeerCase {
    const char* name;
    std::vector<std::string> options;
    int width, height;
    int colours;   // colours of the source picture; 0 for a noisy full-colour one
    bool mask;     // a mask file for ppmtoilbm
    int planes;    // what the file must say
    int masking;
    uint32_t camg;
};

const PeerCase PEER_CASES[] = {
    {"planes1_plain_w13", {"-nocompress", "-fixplanes", "1"}, 13, 4, 2, false, 1, 0, 0},
    {"planes3_packed_w33", {"-compress", "-fixplanes", "3"}, 33, 5, 7, false, 3, 0, 0},
    {"planes5_plain_w21", {"-nocompress", "-fixplanes", "5"}, 21, 4, 25, false, 5, 0, 0},
    {"planes8_packed_w300", {"-compress", "-fixplanes", "8"}, 300, 4, 256, false, 8, 0, 0},
    {"ham6_packed_w37", {"-ham6", "-compress"}, 37, 6, 0, false, 6, 0, 0x800},
    {"ham6_plain_w16", {"-ham6", "-nocompress"}, 16, 3, 0, false, 6, 0, 0x800},
    {"ham8_packed_w65", {"-ham8", "-compress"}, 65, 4, 0, false, 8, 0, 0x800},
    {"ham8_plain_w9", {"-ham8", "-nocompress"}, 9, 5, 0, false, 8, 0, 0x800},
    {"deep24_packed_w19", {"-24force", "-compress"}, 19, 4, 0, false, 24, 0, 0},
    {"deep24_plain_w40", {"-24force", "-nocompress"}, 40, 3, 0, false, 24, 0, 0},
    {"mask_plane_planes4_w23", {"-mmethod", "maskplane", "-fixplanes", "4"}, 23, 5, 12, true, 4, 1, 0},
    {"mask_plane_plain_w8", {"-mmethod", "maskplane", "-nocompress", "-fixplanes", "2"}, 8, 3, 3, true, 2, 1, 0},
    {"transparent_colour_from_mask_w17", {"-mmethod", "transparentcolor", "-fixplanes", "4"}, 17, 4, 9, true, 4, 2, 0},
    // "@colour0" stands for the first colour of the picture.
    {"transparent_option_w14", {"-transparent", "@colour0", "-fixplanes", "3"}, 14, 4, 6, false, 3, 2, 0},
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PictureIlbmFromPeer : public vola::interop::CaseTest<PeerCase> {};

TEST_P(PictureIlbmFromPeer, LoadsAsIlbmtoppmDecodes) {
    VOLA_REQUIRE_PROGRAM(ppmtoilbm, "ppmtoilbm", "netpbm");
    VOLA_REQUIRE_PROGRAM(ilbmtoppm, "ilbmtoppm", "netpbm");
    const PeerCase& c = GetParam();
    const Raster src = c.colours ? vola::interop::indexed_picture(c.width, c.height, c.colours)
                                 : vola::interop::sample_picture(c.width, c.height, 3, 8);
    vola::interop::write_netpbm(dir.file("src.ppm"), src);
    std::vector<std::string> argv = {ppmtoilbm};
    for (const std::string& o : c.options) {
        if (o != "@colour0") {
            argv.push_back(o);
            continue;
        }
        uint8_t rgb[3];
        vola::interop::palette_colour(0, rgb);
        char colour_arg[32];
        std::snprintf(colour_arg, sizeof colour_arg, "rgb:%02x/%02x/%02x", rgb[0], rgb[1], rgb[2]);
        argv.push_back(colour_arg);
    }
    if (c.mask) {
        write_mask(dir.file("mask.pbm"), c.width, c.height);
        argv.insert(argv.end(), {"-maskfile", dir.file("mask.pbm")});
    }
    argv.push_back(dir.file("src.ppm"));
    const std::string file = dir.file("peer.lbm");
    vola::interop::run_peer(argv, "", file, dir.path());
    const PeerDecoding want = decode_with_ilbmtoppm(ilbmtoppm, file, dir.path());

    Loaded l;
    load(file, l);
    ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
    const vola_picture* pic = l.pic;
    // What the peer wrote.
    EXPECT_EQ(pic->ilbm_planes, c.planes);
    EXPECT_EQ(pic->ilbm_masking, c.masking);
    EXPECT_EQ(pic->ilbm_camg, c.camg);
    // A HAM modify code sets a gun to its 4 (HAM6) or 6 (HAM8) bits, widened
    // to 8 as the display shows them; ilbmtoppm keeps the low bits of the
    // pixel to the left instead, so only the bits the code sets are compared.
    expect_same(pic, want, c.camg & 0x800 ? c.planes - 2 : 8);
    EXPECT_EQ(want.has_mask, c.masking != 0);
    EXPECT_EQ(pic->has_alpha != 0, c.masking != 0);
    const bool direct = c.camg != 0 || c.planes > 8;
    EXPECT_EQ(pic->indices == nullptr, direct);
    // HAM and deep pictures keep all the source's colours.
    // A 24-bit picture keeps every colour of the source.
    if (c.planes > 8) {
        EXPECT_TRUE(same_samples(
            c.width, c.height, 3, [&](int x, int y, int k) { return pic->rgba[(size_t(y) * c.width + x) * 4 + k]; },
            [&](int x, int y, int k) { return src.colour(x, y, k); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Netpbm, PictureIlbmFromPeer, ::testing::ValuesIn(PEER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Files built here that ppmtoilbm cannot write ----

Bytes chunk(const std::string& id, const Bytes& data) {
    Bytes b;
    vola::test::put_text(b, id);
    vola::test::put_u32be(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    return b;
}

Bytes bmhd(int w, int h, int planes, int masking, int compression, int transparent) {
    Bytes b;
    vola::test::put_u16be(b, w);
    vola::test::put_u16be(b, h);
    vola::test::put_u32be(b, 0);
    b.insert(b.end(), {uint8_t(planes), uint8_t(masking), uint8_t(compression), 0});
    vola::test::put_u16be(b, transparent);
    b.insert(b.end(), {1, 1});
    vola::test::put_u16be(b, w);
    vola::test::put_u16be(b, h);
    return b;
}

// Literal packets of up to 128 bytes, and a repeat for each run of four or more.
Bytes pack(const Bytes& row) {
    Bytes out;
    for (size_t i = 0; i < row.size();) {
        size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 4) {
            out.insert(out.end(), {uint8_t(1 - int(run)), row[i]});
            i += run;
            continue;
        }
        const size_t n = std::min<size_t>(run, 128);
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), row.begin() + i, row.begin() + i + n);
        i += n;
    }
    return out;
}

struct BuiltCase {
    const char* name;
    bool chunky;
    int width, height, planes, masking, compression, transparent;
    uint32_t camg;       // 0: no CAMG chunk
    int entries;
    bool nibbles;        // a colour table of 4-bit values in the high nibbles
    std::vector<std::string> peer_options;
};

const BuiltCase BUILT_CASES[] = {
    {"ehb_packed_w21", false, 21, 5, 6, 0, 1, 0, 0x80, 32, false, {}},
    {"ehb_plain_w64", false, 64, 3, 6, 0, 0, 0, 0x80, 32, false, {}},
    {"pbm_packed_w13", true, 13, 4, 8, 0, 1, 0, 0, 256, false, {}},
    {"pbm_plain_w7", true, 7, 4, 8, 0, 0, 0, 0, 100, false, {}},
    {"pbm_plain_w6", true, 6, 5, 8, 0, 0, 0, 0, 200, false, {}},
    {"pbm_transparent_w9", true, 9, 4, 8, 2, 1, 7, 0, 16, false, {}},
    {"planar_transparent_w15", false, 15, 4, 4, 2, 1, 3, 0, 16, false, {}},
    {"nibble_cmap_w11", false, 11, 4, 4, 0, 1, 0, 0, 16, true, {"-adjustcolors"}},
    {"nibble_cmap_ehb_w10", false, 10, 3, 6, 0, 0, 0, 0x80, 32, true, {"-adjustcolors"}},
};

void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class PictureIlbmBuilt : public vola::interop::CaseTest<BuiltCase> {};

TEST_P(PictureIlbmBuilt, LoadsAsIlbmtoppmDecodes) {
    VOLA_REQUIRE_PROGRAM(ilbmtoppm, "ilbmtoppm", "netpbm");
    const BuiltCase& c = GetParam();
    const int w = c.width, h = c.height;
    const int values = c.camg == 0x80 ? 64 : c.chunky ? std::min(c.entries, 256) : 1 << c.planes;
    Bytes cmap;
    for (int i = 0; i < c.entries; ++i) {
        uint8_t rgb[3];
        vola::interop::palette_colour(i, rgb);
        for (uint8_t v : rgb) cmap.push_back(c.nibbles ? uint8_t(v & 0xF0) : v);
    }
    if (c.nibbles) cmap[4] = 0xF0;  // at least one value is not zero
    std::vector<int> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.push_back(x < w / 3 ? (y + x / 3) % values : (x * 7 + y * 5 + x * x) % values);
    Bytes body;
    for (int y = 0; y < h; ++y) {
        std::vector<Bytes> rows;
        if (c.chunky) {
            // Rows of the width alone, as ilbmtoppm reads them.
            Bytes row(size_t(w), 0);
            for (int x = 0; x < w; ++x) row[x] = uint8_t(px[size_t(y) * w + x]);
            rows.push_back(row);
        } else {
            for (int p = 0; p < c.planes; ++p) {
                Bytes row(size_t((w + 15) / 16) * 2, 0);
                for (int x = 0; x < w; ++x)
                    if ((px[size_t(y) * w + x] >> p) & 1) row[x / 8] |= uint8_t(0x80 >> (x % 8));
                rows.push_back(row);
            }
        }
        for (const Bytes& r : rows) {
            const Bytes out = c.compression ? pack(r) : r;
            body.insert(body.end(), out.begin(), out.end());
        }
    }
    // The chunks ilbmtoppm needs before BODY, among others it skips, odd
    // lengths with their pad bytes among them.
    Bytes camg;
    if (c.camg) vola::test::put_u32be(camg, c.camg);
    Bytes chunks;
    for (const Bytes& part : {chunk("ANNO", {'v', 'o', 'l', 'a', '.'}), chunk("BMHD", bmhd(w, h, c.planes, c.masking,
                                                                                       c.compression, c.transparent)),
                              chunk("GRAB", {0, 1, 0, 2}), chunk("CMAP", cmap), chunk("DPPS", Bytes(29, 3)),
                              c.camg ? chunk("CAMG", camg) : Bytes{}, chunk("CRNG", {0, 0, 0x0A, 0xAA, 0, 1, 2, 4}),
                              chunk("BODY", body), chunk("DEST", Bytes(8, 0))})
        chunks.insert(chunks.end(), part.begin(), part.end());
    Bytes file;
    vola::test::put_text(file, "FORM");
    vola::test::put_u32be(file, uint32_t(4 + chunks.size()));
    vola::test::put_text(file, c.chunky ? "PBM " : "ILBM");
    file.insert(file.end(), chunks.begin(), chunks.end());
    const std::string path = dir.file("built.lbm");
    vola::test::write_file(path, file);

    // ilbmtoppm makes no mask of a PBM picture, and asked for one it paints
    // every pixel in the transparent colour.
    const PeerDecoding want = decode_with_ilbmtoppm(ilbmtoppm, path, dir.path(), c.peer_options, !c.chunky);
    Loaded l;
    load(path, l);
    ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
    expect_same(l.pic, want);
    EXPECT_EQ(want.has_mask, c.masking != 0 && !c.chunky);
    EXPECT_EQ(l.pic->has_alpha != 0, c.masking != 0);
    ASSERT_NE(l.pic->indices, nullptr);
    EXPECT_EQ(std::vector<int>(l.pic->indices, l.pic->indices + w * h), px);
    EXPECT_EQ(l.pic->ilbm_camg, c.camg);
    EXPECT_EQ(l.pic->bits_per_sample, c.nibbles ? 4 : 8);
}

INSTANTIATE_TEST_SUITE_P(Netpbm, PictureIlbmBuilt, ::testing::ValuesIn(BUILT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Files vola_save writes, read by ilbmtoppm ----

struct SaveCase {
    const char* name;
    int planes;  // asked for; 0 the fewest that hold the colours
    int width, height, colours;
    int alpha;   // 0 opaque, 1 one transparent colour, 2 transparent pixels of many colours
    int expect_planes, expect_masking;
    bool uncompressed = false;
};

const SaveCase SAVE_CASES[] = {
    {"planes1_w9", 1, 9, 3, 2, 0, 1, 0},          {"planes2_w17_3colours", 2, 17, 3, 3, 0, 2, 0},
    {"planes3_w16", 3, 16, 4, 8, 0, 3, 0},        {"planes4_w33", 4, 33, 3, 16, 0, 4, 0},
    {"planes5_w5_21colours", 5, 5, 9, 21, 0, 5, 0}, {"planes6_w300", 6, 300, 2, 64, 0, 6, 0},
    {"planes7_w1", 7, 1, 300, 128, 0, 7, 0},      {"planes8_w31", 8, 31, 17, 256, 0, 8, 0},
    {"planes8_w40_7colours", 8, 40, 2, 7, 0, 8, 0}, {"fewest_w23_11colours", 0, 23, 5, 11, 0, 4, 0},
    {"transparent_colour_w19", 0, 19, 4, 6, 1, 3, 2}, {"mask_plane_w27", 0, 27, 5, 12, 2, 5, 1},
    {"uncompressed_planes3_w13", 3, 13, 4, 6, 0, 3, 0, true}, {"uncompressed_mask_w21", 0, 21, 3, 9, 2, 5, 1, true},
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class PictureIlbmToPeer : public vola::interop::CaseTest<SaveCase> {};

TEST_P(PictureIlbmToPeer, IlbmtoppmReadsWhatVolaSaves) {
    VOLA_REQUIRE_PROGRAM(ilbmtoppm, "ilbmtoppm", "netpbm");
    const SaveCase& c = GetParam();
    const int w = c.width, h = c.height;
    const Raster src = vola::interop::indexed_picture(w, h, c.colours);
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            uint8_t a = 255;
            // One colour wholly transparent, or a scatter of pixels.
            if (c.alpha == 1 && src.at(x, y, 0) == src.at(0, 0, 0) && src.at(x, y, 1) == src.at(0, 0, 1) &&
                src.at(x, y, 2) == src.at(0, 0, 2))
                a = 0;
            if (c.alpha == 2 && i % 4 == 1) a = 0;
            rgba.insert(rgba.end(), {uint8_t(src.at(x, y, 0)), uint8_t(src.at(x, y, 1)), uint8_t(src.at(x, y, 2)), a});
        }
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    vola_save_options o;
    vola_save_options_init(&o);
    o.bits_per_pixel = c.planes;
    if (c.uncompressed) o.flags = VOLA_SAVE_UNCOMPRESSED;
    const std::string file = dir.file("vola.iff");
    vola_message msg;
    ASSERT_EQ(vola_save(&pic, file.c_str(), &o, &msg), VOLA_STATUS_OK) << msg.text;
    const Bytes b = vola::test::read_file(file);
    ASSERT_GE(b.size(), 40u);
    EXPECT_EQ(b[28], c.expect_planes);
    EXPECT_EQ(b[29], c.expect_masking);
    EXPECT_EQ(b[30], c.uncompressed ? 0 : 1) << "ByteRun1";

    const PeerDecoding got = decode_with_ilbmtoppm(ilbmtoppm, file, dir.path());
    ASSERT_EQ(got.rgb.width, w);
    ASSERT_EQ(got.rgb.height, h);
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int k) { return got.rgb.colour(x, y, k); },
        [&](int x, int y, int k) { return rgba[(size_t(y) * w + x) * 4 + k]; }));
    EXPECT_EQ(got.has_mask, c.alpha != 0);
    if (got.has_mask) {
        EXPECT_TRUE(same_samples(
            w, h, 1, [&](int x, int y, int) { return got.mask.at(x, y, 0) == 1 ? 0 : 255; },
            [&](int x, int y, int) { return rgba[(size_t(y) * w + x) * 4 + 3]; }))
            << "alpha";
    }
}

INSTANTIATE_TEST_SUITE_P(Netpbm, PictureIlbmToPeer, ::testing::ValuesIn(SAVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
