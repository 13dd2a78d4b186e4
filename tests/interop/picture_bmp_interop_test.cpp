// BMP through the picture layer against ImageMagick, netpbm and Pillow: the
// variants each peer writes (OS/2 1.x, 40- and 124-byte headers, palettes,
// RLE8, bit fields) load pixel for pixel as the peer itself decodes them;
// hand-built RLE files with deltas load as ImageMagick shows them; and the
// peers read vola's 1-, 4-, 8-, 24- and 32-bit (alpha) files back unchanged.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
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

enum class Peer { ImageMagick, Netpbm, Pillow };

const char* peer_name(Peer p) {
    return p == Peer::Netpbm ? "netpbm" : p == Peer::ImageMagick ? "imagemagick" : "pillow";
}

// A loaded picture that frees itself.
struct Loaded {
    vola_picture* pic = nullptr;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    ~Loaded() { vola_picture_free(pic); }
};

uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// What the source picture given to the peer holds.
enum class Source {
    Colours12,  // 12 palette colours
    Colours40,  // 40 palette colours
    Bilevel,    // black and white
    Rgb,        // 8-bit samples, runs and noise
    Rgba,       // the same with varied alpha
};

Raster source_raster(Source s, int w, int h) {
    switch (s) {
    case Source::Colours12: return vola::interop::indexed_picture(w, h, 12);
    case Source::Colours40: return vola::interop::indexed_picture(w, h, 40);
    case Source::Bilevel: {
        Raster r(w, h, 3, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) r.at(x, y, c) = ((x * 7 + y * 3) % 5) < 2 ? 255 : 0;
        return r;
    }
    case Source::Rgb: return vola::interop::sample_picture(w, h, 3, 8);
    case Source::Rgba: return vola::interop::sample_picture(w, h, 4, 8);
    }
    return Raster();
}

struct PeerFile {
    const char* name;
    Peer peer;
    Source source;
    std::vector<std::string> args;  // ImageMagick: options, "OUT" for the output; ppmtobmp: options;
                                    // Pillow: the mode to save
    uint32_t info_size;             // what the peer is expected to write
    int bits;
    uint32_t compression;
    // Bits of each sample (red, green, blue, alpha) compared: ImageMagick
    // widens 4-, 5- and 6-bit fields by copying their high bits down and a
    // 1-bit alpha to 128, where vola scales exactly ((v * 255 + 15) / 31 for
    // 5 bits), so for bit fields the stored bits are compared.
    std::array<int, 4> precision = {8, 8, 8, 8};
};

const int W = 23, H = 9;

const PeerFile PEER_FILES[] = {
    {"im_default_24bit", Peer::ImageMagick, Source::Rgb, {"OUT"}, 124, 24, 0},
    {"im_bmp3_24bit", Peer::ImageMagick, Source::Rgb, {"BMP3:OUT"}, 40, 24, 0},
    {"im_bmp2_24bit", Peer::ImageMagick, Source::Rgb, {"BMP2:OUT"}, 12, 24, 0},
    {"im_default_32bit_alpha", Peer::ImageMagick, Source::Rgba, {"OUT"}, 124, 32, 3},
    {"im_default_8bit", Peer::ImageMagick, Source::Colours40, {"-type", "Palette", "-compress", "None", "OUT"}, 124, 8, 0},
    {"im_default_4bit", Peer::ImageMagick, Source::Colours12, {"-type", "Palette", "-compress", "None", "OUT"}, 124, 4, 0},
    {"im_default_1bit", Peer::ImageMagick, Source::Bilevel, {"-type", "Bilevel", "OUT"}, 108, 1, 0},
    {"im_bmp3_8bit", Peer::ImageMagick, Source::Colours40, {"-type", "Palette", "-compress", "None", "BMP3:OUT"}, 40, 8, 0},
    {"im_bmp2_8bit", Peer::ImageMagick, Source::Colours40, {"-type", "Palette", "BMP2:OUT"}, 12, 8, 0},
    {"im_bmp2_4bit", Peer::ImageMagick, Source::Colours12, {"-type", "Palette", "BMP2:OUT"}, 12, 4, 0},
    {"im_bmp3_rle8", Peer::ImageMagick, Source::Colours40, {"-type", "Palette", "-compress", "RLE", "BMP3:OUT"}, 40, 8, 1},
    {"im_default_rle8", Peer::ImageMagick, Source::Colours40, {"-type", "Palette", "-compress", "RLE", "OUT"}, 124, 8, 1},
    {"im_rgb565", Peer::ImageMagick, Source::Rgb, {"-define", "bmp:subtype=RGB565", "OUT"}, 124, 16, 3, {5, 6, 5, 8}},
    {"im_rgb555", Peer::ImageMagick, Source::Rgb, {"-define", "bmp:subtype=RGB555", "OUT"}, 124, 16, 3, {5, 5, 5, 8}},
    {"im_argb1555", Peer::ImageMagick, Source::Rgba, {"-define", "bmp:subtype=ARGB1555", "OUT"}, 124, 16, 3,
     {5, 5, 5, 1}},
    {"im_argb4444", Peer::ImageMagick, Source::Rgba, {"-define", "bmp:subtype=ARGB4444", "OUT"}, 124, 16, 3,
     {4, 4, 4, 4}},
    {"im_argb8888", Peer::ImageMagick, Source::Rgba, {"-define", "bmp:subtype=ARGB8888", "OUT"}, 124, 32, 3},
    {"ppmtobmp_1bit", Peer::Netpbm, Source::Bilevel, {"-bpp", "1"}, 40, 1, 0},
    {"ppmtobmp_4bit", Peer::Netpbm, Source::Colours12, {"-bpp", "4"}, 40, 4, 0},
    {"ppmtobmp_8bit", Peer::Netpbm, Source::Colours40, {"-bpp", "8"}, 40, 8, 0},
    {"ppmtobmp_24bit", Peer::Netpbm, Source::Rgb, {"-bpp", "24"}, 40, 24, 0},
    {"ppmtobmp_os2_4bit", Peer::Netpbm, Source::Colours12, {"-os2", "-bpp", "4"}, 12, 4, 0},
    {"ppmtobmp_os2_8bit", Peer::Netpbm, Source::Colours40, {"-os2", "-bpp", "8"}, 12, 8, 0},
    {"ppmtobmp_os2_24bit", Peer::Netpbm, Source::Rgb, {"-os2", "-bpp", "24"}, 12, 24, 0},
    {"pillow_1bit", Peer::Pillow, Source::Bilevel, {"1"}, 40, 1, 0},
    {"pillow_8bit_grey", Peer::Pillow, Source::Rgb, {"L"}, 40, 8, 0},
    {"pillow_8bit_palette", Peer::Pillow, Source::Colours40, {"P"}, 40, 8, 0},
    {"pillow_24bit", Peer::Pillow, Source::Rgb, {"RGB"}, 40, 24, 0},
    // Pillow stores RGBA as 32-bit BGRA without bit fields, whose fourth byte
    // readers (Pillow itself among them) do not take for alpha.
    {"pillow_32bit", Peer::Pillow, Source::Rgba, {"RGBA"}, 40, 32, 0},
};

void PrintTo(const PeerFile& c, std::ostream* os) { *os << c.name; }

class PictureBmpFromPeer : public vola::interop::CaseTest<PeerFile> {};

// Has the peer write the source picture; returns the peer's own decoding.
Raster peer_writes(const PeerFile& c, const Raster& src, const std::string& file, const vola::test::TempDir& dir) {
    const bool pam = src.depth == 4;
    const std::string in = dir.file(pam ? "src.pam" : "src.ppm");
    vola::interop::write_netpbm(in, src, pam);
    if (c.peer == Peer::ImageMagick) {
        const std::string convert = vola::interop::find_program("convert");
        std::vector<std::string> argv = {convert, in};
        for (const std::string& a : c.args) {
            const size_t at = a.find("OUT");
            argv.push_back(at == std::string::npos ? a : a.substr(0, at) + file);
        }
        vola::interop::run_peer(argv, "", "", dir.path());
        return vola::interop::decode_with_convert(convert, file, 8, dir.path());
    }
    if (c.peer == Peer::Netpbm) {
        std::vector<std::string> argv = {vola::interop::find_program("ppmtobmp")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(in);
        vola::interop::run_peer(argv, "", file, dir.path());
        vola::interop::run_peer({vola::interop::find_program("bmptopnm"), file}, "", dir.file("peer.pnm"), dir.path());
        return vola::interop::read_netpbm(dir.file("peer.pnm"));
    }
    const std::string python = vola::interop::find_pillow_python();
    const std::string mode = c.args[0];
    Bytes raw;
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    if (mode == "P") vola::interop::indexed_picture(src.width, src.height, 40, &idx, &rgb);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            if (mode == "P") raw.push_back(uint8_t(idx[size_t(y) * src.width + x]));
            else if (mode == "1" || mode == "L") raw.push_back(uint8_t(src.at(x, y, 0)));
            else
                for (int k = 0; k < int(mode.size()); ++k) raw.push_back(uint8_t(src.at(x, y, k)));
        }
    vola::test::write_file(dir.file("src.raw"), raw);
    std::vector<std::string> argv = {python, "-c", vola::interop::PILLOW_SCRIPT, "encode", file, "BMP", mode,
                                     std::to_string(src.width), std::to_string(src.height), dir.file("src.raw")};
    if (mode == "P") {
        vola::test::write_file(dir.file("src.pal"), Bytes(rgb.begin(), rgb.end()));
        argv.push_back(dir.file("src.pal"));
    }
    vola::interop::run_peer(argv, "", "", dir.path());
    return vola::interop::decode_with_pillow(python, file, dir.path());
}

TEST_P(PictureBmpFromPeer, LoadsAsThePeerDecodes) {
    const PeerFile& c = GetParam();
    if (c.peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    } else if (c.peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(ppmtobmp, "ppmtobmp", "netpbm");
        VOLA_REQUIRE_PROGRAM(bmptopnm, "bmptopnm", "netpbm");
    } else {
        VOLA_REQUIRE_PILLOW(python);
    }
    const std::string file = dir.file("peer.bmp");
    const Raster expected = peer_writes(c, source_raster(c.source, W, H), file, dir);
    const Bytes bytes = vola::test::read_file(file);
    ASSERT_GE(bytes.size(), 30u);
    // The peer wrote the variant this case is about.
    ASSERT_EQ(get32(bytes, 14), c.info_size);
    ASSERT_EQ(bytes[c.info_size == 12 ? 24 : 28], c.bits);
    if (c.info_size != 12) {
        ASSERT_EQ(get32(bytes, 30), c.compression);
    }
    ASSERT_EQ(expected.width, W);
    ASSERT_EQ(expected.height, H);

    Loaded l;
    vola_message m;
    ASSERT_EQ(vola_load_memory(bytes.data(), bytes.size(), nullptr, &l.pic, &m), VOLA_STATUS_OK) << m.text;
    const vola_picture* p = l.pic;
    ASSERT_EQ(p->width, W);
    ASSERT_EQ(p->height, H);
    EXPECT_EQ(p->bits_per_pixel, c.bits);
    EXPECT_EQ(p->indices != nullptr, c.bits <= 8);
    const bool peer_alpha = expected.depth == 2 || expected.depth == 4;
    EXPECT_EQ(p->has_alpha, peer_alpha ? 1 : 0) << p->detail;
    const unsigned max = expected.maxval;  // 1 for a PBM from bmptopnm
    EXPECT_TRUE(same_samples(
        W, H, peer_alpha ? 4 : 3,
        [&](int x, int y, int s) { return p->rgba[(size_t(y) * W + x) * 4 + s] >> (8 - c.precision[s]); },
        [&](int x, int y, int s) {
            const unsigned v = s == 3 ? expected.at(x, y, expected.depth - 1) : expected.colour(x, y, s);
            return (v * 255u / max) >> (8 - c.precision[s]);
        }))
        << p->detail;
    if (!peer_alpha) {
        for (size_t i = 0; i < size_t(W) * H; ++i) ASSERT_EQ(p->rgba[4 * i + 3], 255);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureBmpFromPeer, ::testing::ValuesIn(PEER_FILES),
                         [](const auto& info) { return std::string(info.param.name); });

// Pillow reads RLE8 though it does not write it: ImageMagick's RLE8 files load
// in vola as Pillow decodes them too.
TEST(PictureBmpPeerRle, ImageMagickRle8LoadsAsPillowDecodesIt) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    VOLA_REQUIRE_PILLOW(python);
    vola::test::TempDir dir;
    const Raster src = vola::interop::indexed_picture(31, 12, 90);
    vola::interop::write_netpbm(dir.file("src.ppm"), src);
    const std::string file = dir.file("rle.bmp");
    vola::interop::run_peer({convert, dir.file("src.ppm"), "-type", "Palette", "-compress", "RLE", "BMP3:" + file}, "",
                            "", dir.path());
    const Bytes bytes = vola::test::read_file(file);
    ASSERT_EQ(get32(bytes, 30), 1u);
    const Raster expected = vola::interop::decode_with_pillow(python, file, dir.path());
    Loaded l;
    vola_message m;
    ASSERT_EQ(vola_load_memory(bytes.data(), bytes.size(), nullptr, &l.pic, &m), VOLA_STATUS_OK) << m.text;
    EXPECT_STREQ(l.pic->detail, "RLE8, 40-byte header");
    EXPECT_EQ(l.pic->has_alpha, 0);
    EXPECT_TRUE(same_samples(31, 12, 3, [&](int x, int y, int s) { return l.pic->rgba[(size_t(y) * 31 + x) * 4 + s]; },
                             [&](int x, int y, int s) { return expected.colour(x, y, s); }));
}

// Hand-built RLE8 and RLE4 streams with deltas, odd literals and skipped rows
// (each row closed by an end of line, which ImageMagick needs). ImageMagick
// shows skipped pixels in palette entry 0's colour; vola leaves them
// transparent with index 0, so those are compared by index.
TEST(PictureBmpPeerRle, HandBuiltRleLoadsAsImageMagickShowsIt) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    struct Case {
        const char* name;
        int bits, width, height;
        Bytes stream;
    };
    const std::vector<Case> cases = {
        {"rle8", 8, 6, 4,
         {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 0, 2, 2, 1, 2, 9, 0, 0, 0, 5, 5, 6, 7, 8, 9, 0, 1, 10, 0, 0, 0, 1}},
        {"rle4", 4, 7, 3, {7, 0x12, 0, 0, 0, 2, 3, 0, 0, 4, 0x34, 0x56, 0, 0, 0, 0, 0, 1}},
        {"rle4 delta", 4, 9, 3, {0, 2, 4, 1, 3, 0xAB, 0, 0, 0, 3, 0xCD, 0xE0, 4, 0x1F, 0, 0, 0, 1}},
    };
    vola::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = {'B', 'M'};
        const int entries = 1 << c.bits;
        const uint32_t offset = uint32_t(54 + 4 * entries);
        vola::test::put_u32le(b, uint32_t(offset + c.stream.size()));
        vola::test::put_u32le(b, 0);
        vola::test::put_u32le(b, offset);
        for (uint32_t v : {40u, uint32_t(c.width), uint32_t(c.height)}) vola::test::put_u32le(b, v);
        vola::test::put_u16le(b, 1);
        vola::test::put_u16le(b, uint32_t(c.bits));
        for (uint32_t v : {c.bits == 8 ? 1u : 2u, uint32_t(c.stream.size()), 2835u, 2835u, 0u, 0u})
            vola::test::put_u32le(b, v);
        for (int i = 0; i < entries; ++i) b.insert(b.end(), {uint8_t(i * 9), uint8_t(200 - i), uint8_t(i * 5 + 1), 0});
        b.insert(b.end(), c.stream.begin(), c.stream.end());
        const std::string file = dir.file("hand.bmp");
        vola::test::write_file(file, b);
        const Raster expected = vola::interop::decode_with_convert(convert, file, 8, dir.path());
        Loaded l;
        vola_message m;
        ASSERT_EQ(vola_load_memory(b.data(), b.size(), nullptr, &l.pic, &m), VOLA_STATUS_OK) << m.text;
        const vola_picture* p = l.pic;
        EXPECT_EQ(p->has_alpha, 1);
        EXPECT_TRUE(same_samples(
            c.width, c.height, 3,
            [&](int x, int y, int s) {
                const size_t i = size_t(y) * c.width + x;
                return p->rgba[4 * i + 3] == 0 ? p->palette[4 * p->indices[i] + s] : p->rgba[4 * i + s];
            },
            [&](int x, int y, int s) { return expected.colour(x, y, s); }));
    }
}

// ---- vola writes, the peers read ----

struct VolaFile {
    const char* name;
    int colours;   // 0: direct colour, many colours
    bool indexed;  // handed over as indices and palette
    int bits;      // asked for; 0 the writer's choice
    int written;
    int width;
};

const VolaFile VOLA_FILES[] = {
    {"indexed_2_as_1bit_w13", 2, true, 1, 1, 13},
    {"indexed_2_default_w33", 2, true, 0, 1, 33},
    {"indexed_9_default_w5", 9, true, 0, 4, 5},
    {"indexed_16_as_4bit_w31", 16, true, 4, 4, 31},
    {"indexed_100_default_w21", 100, true, 0, 8, 21},
    {"indexed_256_as_8bit_w17", 256, true, 8, 8, 17},
    {"colours_12_as_4bit_w7", 12, false, 4, 4, 7},
    {"colours_40_as_8bit_w9", 40, false, 8, 8, 9},
    {"rgb_default_w1", 0, false, 0, 24, 1},
    {"rgb_default_w23", 0, false, 0, 24, 23},
    {"indexed_40_as_24bit_w9", 40, true, 24, 24, 9},
};

void PrintTo(const VolaFile& c, std::ostream* os) { *os << c.name; }
void PrintTo(Peer p, std::ostream* os) { *os << peer_name(p); }

class PictureBmpToPeer : public vola::interop::CaseTest<std::tuple<VolaFile, Peer>> {};

TEST_P(PictureBmpToPeer, PeerReadsPixelExact) {
    const auto& [c, peer] = GetParam();
    const int w = c.width, h = c.colours > 100 ? 32 : 11;
    std::string convert, bmptopnm, python;
    if (peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(found, "convert", "imagemagick");
        convert = found;
    } else if (peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(found, "bmptopnm", "netpbm");
        bmptopnm = found;
    } else {
        VOLA_REQUIRE_PILLOW(found);
        python = found;
    }
    Raster src;
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    if (c.colours == 2) {
        // Black and white, so that every peer takes it for a bilevel picture.
        src = Raster(w, h, 3, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                idx.push_back((x + y * 2) % 3 == 0);
                for (int k = 0; k < 3; ++k) src.at(x, y, k) = idx.back() ? 255 : 0;
            }
        rgb = {0, 0, 0, 255, 255, 255};
    } else if (c.colours) {
        src = vola::interop::indexed_picture(w, h, c.colours, &idx, &rgb);
    } else {
        src = vola::interop::sample_picture(w, h, 3, 8);
    }
    Bytes rgba, indices, palette;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k) rgba.push_back(uint8_t(src.at(x, y, k)));
            rgba.push_back(255);
        }
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    if (c.indexed) {
        for (int i : idx) indices.push_back(uint8_t(i));
        for (size_t i = 0; i < rgb.size(); i += 3) palette.insert(palette.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
        pic.indices = indices.data();
        pic.palette = palette.data();
        pic.palette_size = int(palette.size() / 4);
        pic.palette_rows = 1;
    }
    vola_save_options o;
    vola_save_options_init(&o);
    o.bits_per_pixel = c.bits;
    const std::string file = dir.file("vola.bmp");
    vola_message m;
    ASSERT_EQ(vola_save(&pic, file.c_str(), &o, &m), VOLA_STATUS_OK) << m.text;
    const Bytes bytes = vola::test::read_file(file);
    ASSERT_EQ(bytes[28], c.written);

    Raster got;
    if (peer == Peer::ImageMagick) {
        got = vola::interop::decode_with_convert(convert, file, 8, dir.path());
    } else if (peer == Peer::Netpbm) {
        vola::interop::run_peer({bmptopnm, file}, "", dir.file("peer.pnm"), dir.path());
        got = vola::interop::read_netpbm(dir.file("peer.pnm"));
    } else {
        got = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return src.at(x, y, s); },
        [&](int x, int y, int s) { return got.colour(x, y, s) * 255u / got.maxval; }));
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureBmpToPeer,
                         ::testing::Combine(::testing::ValuesIn(VOLA_FILES),
                                            ::testing::Values(Peer::ImageMagick, Peer::Netpbm, Peer::Pillow)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    peer_name(std::get<1>(info.param));
                         });

// A picture with alpha is saved as 32-bit BGRA with an alpha mask (a 108-byte
// header); ImageMagick and Pillow read every sample, alpha included, as the
// file's bytes hold it.
class PictureBmpAlphaToPeer : public vola::interop::CaseTest<Peer> {};

TEST_P(PictureBmpAlphaToPeer, PeerReadsTheAlphaMask) {
    const Peer peer = GetParam();
    std::string program;
    if (peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(found, "convert", "imagemagick");
        program = found;
    } else {
        VOLA_REQUIRE_PILLOW(found);
        program = found;
    }
    const int w = 13, h = 7;
    Bytes rgba;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Every alpha from fully transparent to opaque, colours that differ in each channel.
            const int i = y * w + x;
            rgba.insert(rgba.end(), {uint8_t(i * 37), uint8_t(255 - i * 5), uint8_t(i * 11 + 3),
                                     uint8_t(i == 0 ? 0 : i == 1 ? 255 : i * 29)});
        }
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    const std::string file = dir.file("alpha.bmp");
    vola_message m;
    ASSERT_EQ(vola_save(&pic, file.c_str(), nullptr, &m), VOLA_STATUS_OK) << m.text;
    const Bytes bytes = vola::test::read_file(file);
    ASSERT_EQ(bytes[28], 32);
    ASSERT_EQ(get32(bytes, 14), 108u);
    const uint32_t offset = get32(bytes, 10);
    // Sample c (red, green, blue, alpha) of pixel (x, y) as the file stores it: BGRA, bottom row first.
    auto stored = [&](int x, int y, int c) {
        const size_t at = offset + (size_t(h - 1 - y) * w + x) * 4;
        return unsigned(bytes[at + (c == 3 ? 3 : 2 - c)]);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(stored(x, y, c), rgba[4 * (size_t(y) * w + x) + c]);

    const Raster got = peer == Peer::ImageMagick ? vola::interop::decode_with_convert(program, file, 8, dir.path())
                                                 : vola::interop::decode_with_pillow(program, file, dir.path());
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    ASSERT_EQ(got.depth, 4) << "the peer found no alpha";
    EXPECT_TRUE(same_samples(
        w, h, 4, stored, [&](int x, int y, int c) { return unsigned(got.at(x, y, c)) * 255u / got.maxval; }));
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureBmpAlphaToPeer, ::testing::Values(Peer::ImageMagick, Peer::Pillow),
                         [](const auto& info) { return std::string(peer_name(info.param)); });

}  // namespace
