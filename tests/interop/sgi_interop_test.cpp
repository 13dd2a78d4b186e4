// SGI RGB against netpbm (pnmtosgi, sgitopnm), ImageMagick and Pillow: files
// the peers write, verbatim and run-length encoded, 8 and 16 bits, 1, 3 and 4
// channels, are read by vola_read_rgb into every buffer layout it accepts for
// them; files vola_write_rgb writes are read back by the peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "test_util.h"
#include "vola.h"

namespace {

using vola::interop::at_width;
using vola::interop::buffer_sample;
using vola::interop::Layout;
using vola::interop::Raster;
using vola::interop::same_samples;

enum class Peer { Netpbm, ImageMagick, Pillow };

const char* peer_name(Peer p) {
    return p == Peer::Netpbm ? "netpbm" : p == Peer::ImageMagick ? "imagemagick" : "pillow";
}

struct PeerSgi {
    const char* name;
    Peer peer;
    int bits;
    int channels;
    bool rle;
    int width;
    int height;
};

// pnmtosgi writes 1 and 3 channels at 8 or 16 bits (by the input's maxval),
// either storage; ImageMagick writes 4 channels and run-length encodes 8-bit
// files only; Pillow writes verbatim 8-bit files. Width 300 gives repeat runs
// longer than a packet holds and literal runs as long as one holds.
const PeerSgi PEER_SGIS[] = {
    {"pnmtosgi_grey8_verbatim", Peer::Netpbm, 8, 1, false, 7, 3},
    {"pnmtosgi_grey8_rle", Peer::Netpbm, 8, 1, true, 300, 4},
    {"pnmtosgi_rgb8_verbatim", Peer::Netpbm, 8, 3, false, 1, 1},
    {"pnmtosgi_rgb8_rle", Peer::Netpbm, 8, 3, true, 300, 5},
    {"pnmtosgi_grey16_verbatim", Peer::Netpbm, 16, 1, false, 9, 2},
    {"pnmtosgi_grey16_rle", Peer::Netpbm, 16, 1, true, 300, 3},
    {"pnmtosgi_rgb16_verbatim", Peer::Netpbm, 16, 3, false, 5, 4},
    {"pnmtosgi_rgb16_rle", Peer::Netpbm, 16, 3, true, 300, 3},
    {"imagemagick_rgba8_rle", Peer::ImageMagick, 8, 4, true, 300, 4},
    {"imagemagick_rgba8_verbatim", Peer::ImageMagick, 8, 4, false, 11, 3},
    {"imagemagick_rgb8_rle", Peer::ImageMagick, 8, 3, true, 13, 6},
    {"imagemagick_rgba16_verbatim", Peer::ImageMagick, 16, 4, false, 300, 2},
    {"imagemagick_rgb16_verbatim", Peer::ImageMagick, 16, 3, false, 6, 5},
    {"pillow_grey8_verbatim", Peer::Pillow, 8, 1, false, 17, 4},
    {"pillow_rgb8_verbatim", Peer::Pillow, 8, 3, false, 300, 3},
    {"pillow_rgba8_verbatim", Peer::Pillow, 8, 4, false, 5, 7},
};

void PrintTo(const PeerSgi& c, std::ostream* os) { *os << c.name; }

class SgiFromPeer : public vola::interop::CaseTest<PeerSgi> {};

TEST_P(SgiFromPeer, ReadsPixelExactInEveryLayout) {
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
    ASSERT_EQ(bytes[10] << 8 | bytes[11], c.channels) << "the peer chose another channel count";
    ASSERT_EQ(expected.width, c.width);
    ASSERT_EQ(expected.height, c.height);
    ASSERT_EQ(expected.maxval, c.bits == 16 ? 65535u : 255u);
    ASSERT_EQ(expected.depth, c.channels);

    const ImageInfo* info = vola_get_image_info(file.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, VOLA_FORMAT_SGI);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->samples_per_pixel, c.channels);
    EXPECT_EQ(info->bytes_per_sample, c.bits / 8);

    // Every buffer layout the reader accepts for the file.
    std::vector<Layout> layouts;
    if (c.channels == 1) {
        if (c.bits == 8) layouts.push_back({1, 1});
        layouts.push_back({1, 2});
    } else {
        layouts.push_back({4, 1});
        layouts.push_back({4, 2});
    }
    for (const Layout l : layouts) {
        SCOPED_TRACE("buffer of " + std::to_string(l.samples) + " x " + std::to_string(l.bytes) + " bytes");
        std::vector<uint8_t> buf(size_t(c.width) * c.height * l.samples * l.bytes, 0xA5);
        ASSERT_EQ(vola_read_rgb(file.c_str(), buf.data(), c.width, l.samples, l.bytes), VOLA_OK);
        EXPECT_TRUE(same_samples(
            c.width, c.height, l.samples,
            [&](int x, int y, int s) { return buffer_sample(buf, l, size_t(y) * c.width + x, s); },
            [&](int x, int y, int s) {
                // The fourth sample is alpha for 4 channels and 0 for 3.
                const unsigned v = s < c.channels ? expected.at(x, y, s) : 0;
                return at_width(v, c.bits, l.bytes * 8);
            }));
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, SgiFromPeer, ::testing::ValuesIn(PEER_SGIS),
                         [](const auto& info) { return std::string(info.param.name); });

struct LibSgi {
    const char* name;
    int channels;
    int bits;    // of the file
    Layout buffer;
    int width;
    int height;
};

// Every layout pair the writer accepts.
const LibSgi LIB_SGIS[] = {
    {"grey8_from_16x1", 1, 8, {1, 2}, 300, 3},   {"grey16_from_16x1", 1, 16, {1, 2}, 7, 5},
    {"rgb8_from_8x4", 3, 8, {4, 1}, 300, 4},     {"rgb8_from_16x4", 3, 8, {4, 2}, 9, 2},
    {"rgba8_from_8x4", 4, 8, {4, 1}, 1, 1},      {"rgba8_from_16x4", 4, 8, {4, 2}, 300, 2},
    {"rgb16_from_16x4", 3, 16, {4, 2}, 300, 3},  {"rgba16_from_16x4", 4, 16, {4, 2}, 13, 6},
};

void PrintTo(const LibSgi& c, std::ostream* os) { *os << c.name; }
void PrintTo(Peer p, std::ostream* os) { *os << peer_name(p); }

class SgiToPeer : public vola::interop::CaseTest<std::tuple<LibSgi, Peer>> {};

TEST_P(SgiToPeer, PeerReadsPixelExact) {
    const auto& [c, peer] = GetParam();
    const int w = c.width, h = c.height;
    const Layout l = c.buffer;
    const Raster src = vola::interop::sample_picture(w, h, l.samples, l.bytes * 8);
    const std::vector<uint8_t> buf = vola::interop::make_buffer(src, l);
    // What the file holds: the source's channels at the file's width.
    const auto want = [&](int x, int y, int s) {
        return at_width(src.at(x, y, l.samples == 1 ? 0 : s), l.bytes * 8, c.bits);
    };

    const std::string file = dir.file("vola.rgb");
    const auto write = [&] {
        return vola_write_rgb(file.c_str(), buf.data(), w, c.channels, c.bits / 8, l.samples, l.bytes, w, h);
    };
    if (peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(sgitopnm, "sgitopnm", "netpbm");
        ASSERT_EQ(write(), VOLA_OK);
        vola::interop::run_peer({sgitopnm, file}, "", dir.file("peer.pnm"), dir.path());
        const Raster got = vola::interop::read_netpbm(dir.file("peer.pnm"));
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        ASSERT_EQ(got.maxval, c.bits == 16 ? 65535u : 255u);
        EXPECT_TRUE(same_samples(w, h, c.channels == 1 ? 1 : 3, want,
                                 [&](int x, int y, int s) { return got.at(x, y, s); }));
        if (c.channels == 4) {
            // sgitopnm makes a PPM of the first three channels; the fourth comes on its own.
            vola::interop::run_peer({sgitopnm, "-channel=3", file}, "", dir.file("alpha.pnm"), dir.path());
            const Raster alpha = vola::interop::read_netpbm(dir.file("alpha.pnm"));
            EXPECT_TRUE(same_samples(w, h, 1, [&](int x, int y, int) { return want(x, y, 3); },
                                     [&](int x, int y, int) { return alpha.at(x, y, 0); }));
        }
        return;
    }
    Raster got;
    if (peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        ASSERT_EQ(write(), VOLA_OK);
        got = vola::interop::decode_with_convert(convert, file, c.bits, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        ASSERT_EQ(write(), VOLA_OK);
        got = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // ImageMagick holds a one-channel file as RGB of equal samples.
    const bool grey_as_rgb = c.channels == 1 && got.depth == 3;
    ASSERT_TRUE(got.depth == c.channels || grey_as_rgb) << got.depth << " samples per pixel";
    // Pillow has no 16-bit colour mode: it keeps the high byte of 16-bit samples.
    const int peer_bits = got.maxval == 255 ? 8 : 16;
    EXPECT_TRUE(same_samples(
        w, h, got.depth, [&](int x, int y, int s) { return at_width(want(x, y, s), c.bits, peer_bits); },
        [&](int x, int y, int s) { return got.at(x, y, s); }));
}

// Every case with every peer, but for one: Pillow's mode table lists
// one-channel files only with dimension 1 or 2 and refuses the others, while
// the writer stores dimension 3 for every channel count, as the format allows
// (zsize says how many channels there are; sgitopnm and ImageMagick read them).
std::vector<std::tuple<LibSgi, Peer>> lib_sgi_cases() {
    std::vector<std::tuple<LibSgi, Peer>> out;
    for (const LibSgi& c : LIB_SGIS)
        for (const Peer p : {Peer::Netpbm, Peer::ImageMagick, Peer::Pillow})
            if (!(p == Peer::Pillow && c.channels == 1)) out.emplace_back(c, p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Peers, SgiToPeer, ::testing::ValuesIn(lib_sgi_cases()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    peer_name(std::get<1>(info.param));
                         });

}  // namespace
