// SGI through the picture layer against netpbm, ImageMagick and Pillow: files
// the peers write are loaded by vola_load pixel-exact (rgba16 at 16 bits), and
// the files vola_save writes are read back by the peers.
//
// No peer here writes two-channel (grey and alpha) files: ImageMagick stores
// grey and alpha as four channels and Pillow refuses the mode, so those are
// tested with files built in code (tests/picture_sgi_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "peers.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;

enum class Peer { Netpbm, ImageMagick, Pillow };

const char* peer_name(Peer p) { return p == Peer::Netpbm ? "netpbm" : p == Peer::ImageMagick ? "imagemagick" : "pillow"; }

struct PeerSgi {
    const char* name;
    Peer peer;
    int bits;
    int channels;  // of the source given to the peer
    bool rle;
    int width, height;
    int file_channels;  // what the peer stores
};

const PeerSgi PEER_SGIS[] = {
    {"pnmtosgi_grey8_rle", Peer::Netpbm, 8, 1, true, 300, 4, 1},
    {"pnmtosgi_grey16_verbatim", Peer::Netpbm, 16, 1, false, 9, 2, 1},
    {"pnmtosgi_rgb8_verbatim", Peer::Netpbm, 8, 3, false, 5, 3, 3},
    {"pnmtosgi_rgb16_rle", Peer::Netpbm, 16, 3, true, 300, 3, 3},
    {"imagemagick_rgba8_rle", Peer::ImageMagick, 8, 4, true, 300, 4, 4},
    {"imagemagick_rgba16_verbatim", Peer::ImageMagick, 16, 4, false, 70, 2, 4},
    {"imagemagick_rgb8_rle", Peer::ImageMagick, 8, 3, true, 13, 6, 3},
    {"imagemagick_grey_alpha8_rle", Peer::ImageMagick, 8, 2, true, 40, 3, 4},
    {"pillow_grey8_verbatim", Peer::Pillow, 8, 1, false, 17, 4, 1},
    {"pillow_rgba8_verbatim", Peer::Pillow, 8, 4, false, 300, 3, 4},
};

void PrintTo(const PeerSgi& c, std::ostream* os) { *os << c.name; }

class PictureSgiFromPeer : public vola::interop::CaseTest<PeerSgi> {};

TEST_P(PictureSgiFromPeer, LoadsPixelExact) {
    const PeerSgi& c = GetParam();
    const std::string file = dir.file("peer.rgb");
    const Raster src = vola::interop::sample_picture(c.width, c.height, c.channels, c.bits);
    Raster expected;
    if (c.peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(pnmtosgi, "pnmtosgi", "netpbm");
        VOLA_REQUIRE_PROGRAM(sgitopnm, "sgitopnm", "netpbm");
        vola::interop::write_netpbm(dir.file("src.pnm"), src);
        vola::interop::run_peer({pnmtosgi, c.rle ? "-rle" : "-verbatim", dir.file("src.pnm")}, "", file, dir.path());
        vola::interop::run_peer({sgitopnm, file}, "", dir.file("peer.pnm"), dir.path());
        expected = vola::interop::read_netpbm(dir.file("peer.pnm"));
    } else if (c.peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        vola::interop::write_netpbm(dir.file("src.pam"), src, true);
        vola::interop::run_peer({convert, dir.file("src.pam"), "-depth", std::to_string(c.bits), "-compress",
                                 c.rle ? "RLE" : "None", "SGI:" + file},
                                "", "", dir.path());
        expected = vola::interop::decode_with_convert(convert, file, c.bits, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        vola::test::Bytes raw(src.samples.begin(), src.samples.end());
        vola::test::write_file(dir.file("src.raw"), raw);
        const char* mode = c.channels == 1 ? "L" : c.channels == 3 ? "RGB" : "RGBA";
        vola::interop::run_peer({python, "-c", vola::interop::PILLOW_SCRIPT, "encode", file, "SGI", mode,
                                 std::to_string(c.width), std::to_string(c.height), dir.file("src.raw")},
                                "", "", dir.path());
        expected = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    const vola::test::Bytes bytes = vola::test::read_file(file);
    ASSERT_GE(bytes.size(), 512u);
    ASSERT_EQ(bytes[2], c.rle ? 1 : 0) << "the peer chose another storage";
    ASSERT_EQ(bytes[3], c.bits / 8) << "the peer chose another sample width";
    ASSERT_EQ(bytes[10] << 8 | bytes[11], c.file_channels) << "the peer chose another channel count";
    ASSERT_EQ(expected.width, c.width);
    ASSERT_EQ(expected.height, c.height);

    vola_picture* pic = nullptr;
    vola_message m;
    ASSERT_EQ(vola_load(file.c_str(), nullptr, &pic, &m), VOLA_STATUS_OK) << m.text;
    EXPECT_EQ(pic->width, c.width);
    EXPECT_EQ(pic->height, c.height);
    EXPECT_EQ(pic->channels, c.file_channels);
    EXPECT_EQ(pic->bits_per_sample, c.bits);
    ASSERT_EQ(pic->rgba16 != nullptr, c.bits == 16);
    const unsigned full = c.bits == 16 ? 65535 : 255;
    // The peer's decoding: grey gives red, green and blue alike; alpha is
    // full where the file has none (ImageMagick may decode grey as RGB).
    const auto want = [&](int x, int y, int s) -> unsigned {
        const int d = expected.depth;
        if (s == 3) return d == 2 || d == 4 ? expected.at(x, y, d - 1) : full;
        return d <= 2 ? expected.at(x, y, 0) : expected.at(x, y, s);
    };
    const auto got = [&](int x, int y, int s) -> unsigned {
        const size_t k = (size_t(y) * c.width + x) * 4 + s;
        return c.bits == 16 ? pic->rgba16[k] : pic->rgba[k];
    };
    EXPECT_TRUE(same_samples(c.width, c.height, 4, got, want));
    if (c.bits == 16) {
        EXPECT_TRUE(same_samples(
            c.width, c.height, 4, [&](int x, int y, int s) { return pic->rgba[(size_t(y) * c.width + x) * 4 + s]; },
            [&](int x, int y, int s) { return vola::test::rounded8(want(x, y, s)); }));
    }
    vola_picture_free(pic);
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureSgiFromPeer, ::testing::ValuesIn(PEER_SGIS),
                         [](const auto& info) { return std::string(info.param.name); });

struct LayerSgi {
    const char* name;
    int channels;  // of the picture and the file
    int bits;
    int width, height;
};

const LayerSgi LAYER_SGIS[] = {
    {"grey8", 1, 8, 300, 3},  {"grey16", 1, 16, 7, 5}, {"rgb8", 3, 8, 300, 4},
    {"rgb16", 3, 16, 9, 2},   {"rgba8", 4, 8, 1, 1},   {"rgba16", 4, 16, 300, 2},
};

void PrintTo(const LayerSgi& c, std::ostream* os) { *os << c.name; }
void PrintTo(Peer p, std::ostream* os) { *os << peer_name(p); }

class PictureSgiToPeer : public vola::interop::CaseTest<std::tuple<LayerSgi, Peer>> {};

TEST_P(PictureSgiToPeer, PeerReadsPixelExact) {
    const auto& [c, peer] = GetParam();
    const int w = c.width, h = c.height;
    const Raster src = vola::interop::sample_picture(w, h, c.channels, c.bits);
    // The picture: rgba (the high byte at 16 bits) and rgba16 at 16 bits.
    std::vector<uint8_t> rgba;
    std::vector<uint16_t> rgba16;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < 4; ++s) {
                const unsigned v = s == 3 ? (c.channels == 4 ? src.at(x, y, 3) : src.maxval)
                                          : src.at(x, y, c.channels == 1 ? 0 : s);
                rgba.push_back(uint8_t(c.bits == 16 ? v >> 8 : v));
                if (c.bits == 16) rgba16.push_back(uint16_t(v));
            }
    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = w;
    pic.height = h;
    pic.channels = c.channels;
    pic.has_alpha = c.channels == 4;
    pic.rgba = rgba.data();
    if (c.bits == 16) pic.rgba16 = rgba16.data();
    const std::string file = dir.file("layer.rgb");
    vola_message m;
    ASSERT_EQ(vola_save(&pic, file.c_str(), nullptr, &m), VOLA_STATUS_OK) << m.text;

    Raster got;
    if (peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(sgitopnm, "sgitopnm", "netpbm");
        vola::interop::run_peer({sgitopnm, file}, "", dir.file("peer.pnm"), dir.path());
        got = vola::interop::read_netpbm(dir.file("peer.pnm"));
        ASSERT_EQ(got.maxval, c.bits == 16 ? 65535u : 255u);
        if (c.channels == 4) {
            // sgitopnm makes a PPM of the first three channels; the fourth comes on its own.
            vola::interop::run_peer({sgitopnm, "-channel=3", file}, "", dir.file("alpha.pnm"), dir.path());
            const Raster alpha = vola::interop::read_netpbm(dir.file("alpha.pnm"));
            EXPECT_TRUE(same_samples(w, h, 1, [&](int x, int y, int) { return src.at(x, y, 3); },
                                     [&](int x, int y, int) { return alpha.at(x, y, 0); }));
        }
    } else if (peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        got = vola::interop::decode_with_convert(convert, file, c.bits, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        got = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // Pillow has no 16-bit colour mode: it keeps the high byte of 16-bit samples.
    const int peer_bits = got.maxval == 255 ? 8 : 16;
    const int channels = std::min(got.depth, c.channels == 1 ? 3 : c.channels);
    EXPECT_TRUE(same_samples(
        w, h, channels,
        [&](int x, int y, int s) {
            return vola::interop::at_width(src.at(x, y, c.channels == 1 ? 0 : s), c.bits, peer_bits);
        },
        [&](int x, int y, int s) { return got.at(x, y, s); }));
}

// Every case with every peer: one channel is stored as dimension 2, which
// Pillow reads too.
std::vector<std::tuple<LayerSgi, Peer>> layer_sgi_cases() {
    std::vector<std::tuple<LayerSgi, Peer>> out;
    for (const LayerSgi& c : LAYER_SGIS)
        for (const Peer p : {Peer::Netpbm, Peer::ImageMagick, Peer::Pillow}) out.emplace_back(c, p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureSgiToPeer, ::testing::ValuesIn(layer_sgi_cases()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    peer_name(std::get<1>(info.param));
                         });

}  // namespace
