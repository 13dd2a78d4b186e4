// BMP against netpbm (ppmtobmp, bmptopnm), ImageMagick and Pillow: files the
// peers write are read by vola_read_bmp, files vola_write_bmp writes are read
// by the peers, pixel for pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "test_util.h"
#include "vola.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;

// Selects the program to run in BmpFromPeer and BmpToPeer, and through peer_name the suffix of the
// test names.
enum class Peer { Netpbm, ImageMagick, Pillow };

const char* peer_name(Peer p) {
    return p == Peer::Netpbm ? "netpbm" : p == Peer::ImageMagick ? "imagemagick" : "pillow";
}

// colours must not exceed 2^bits, and width x height must leave room for that many pixels: 3 x 171
// = 513 is enough for 256 colours.
struct PeerBmp {
    const char* name;
    Peer peer;
    int bits;  // the depth the peer is expected to choose
    int width;
    int height;
    int colours;
};

// Odd widths put pixel data in the last byte's high bits and padding after it;
// ImageMagick and ppmtobmp store full palettes (zero entries after the used
// ones), Pillow stores only the entries its palette holds (colours used < 2^bits).
const PeerBmp PEER_BMPS[] = {
    {"ppmtobmp_1bit_w1", Peer::Netpbm, 1, 1, 5, 2},
    {"ppmtobmp_1bit_w13", Peer::Netpbm, 1, 13, 4, 2},
    {"ppmtobmp_1bit_w33", Peer::Netpbm, 1, 33, 3, 2},
    {"ppmtobmp_4bit_w3", Peer::Netpbm, 4, 3, 4, 5},
    {"ppmtobmp_4bit_w9", Peer::Netpbm, 4, 9, 5, 16},
    {"ppmtobmp_4bit_w31", Peer::Netpbm, 4, 31, 2, 11},
    {"ppmtobmp_8bit_w5", Peer::Netpbm, 8, 5, 3, 7},
    {"ppmtobmp_8bit_w17", Peer::Netpbm, 8, 17, 31, 256},
    {"imagemagick_1bit_w7", Peer::ImageMagick, 1, 7, 3, 2},
    {"imagemagick_4bit_w9", Peer::ImageMagick, 4, 9, 5, 5},
    {"imagemagick_4bit_w15", Peer::ImageMagick, 4, 15, 3, 16},
    {"imagemagick_8bit_w13", Peer::ImageMagick, 8, 13, 7, 40},
    {"imagemagick_8bit_w35", Peer::ImageMagick, 8, 35, 16, 256},
    {"pillow_1bit_w11", Peer::Pillow, 1, 11, 3, 2},
    {"pillow_8bit_w5_3colours", Peer::Pillow, 8, 5, 3, 3},
    {"pillow_8bit_w21_100colours", Peer::Pillow, 8, 21, 11, 100},
    {"pillow_8bit_w3_256colours", Peer::Pillow, 8, 3, 171, 256},
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const PeerBmp& c, std::ostream* os) { *os << c.name; }

class BmpFromPeer : public vola::interop::CaseTest<PeerBmp> {};

// The peer encodes a generated picture and then decodes its own file. That decoded raster is the
// reference for vola_read_bmp, so both readers are compared on the same bytes.
TEST_P(BmpFromPeer, ReadsPixelExact) {
    const PeerBmp& c = GetParam();
    const std::string file = dir.file("peer.bmp");
    Raster expected;
    if (c.peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(ppmtobmp, "ppmtobmp", "netpbm");
        VOLA_REQUIRE_PROGRAM(bmptopnm, "bmptopnm", "netpbm");
        vola::interop::write_netpbm(dir.file("src.ppm"), vola::interop::indexed_picture(c.width, c.height, c.colours));
        // ppmtobmp and bmptopnm write to standard output, which run_peer puts in the file named by
        // its third argument. The convert and Pillow calls name their output file in the arguments
        // and leave this one empty.
        vola::interop::run_peer({ppmtobmp, "-bpp", std::to_string(c.bits), dir.file("src.ppm")}, "", file, dir.path());
        vola::interop::run_peer({bmptopnm, file}, "", dir.file("peer.pnm"), dir.path());
        expected = vola::interop::read_netpbm(dir.file("peer.pnm"));
    } else if (c.peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        vola::interop::write_netpbm(dir.file("src.ppm"), vola::interop::indexed_picture(c.width, c.height, c.colours));
        // BMP3: a 40-byte information header; -compress None: no RLE8 (see below).
        vola::interop::run_peer({convert, dir.file("src.ppm"), "-type", "Palette", "-compress", "None", "BMP3:" + file},
                                "", "", dir.path());
        expected = vola::interop::decode_with_convert(convert, file, 8, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        std::vector<int> idx;
        std::vector<uint8_t> rgb;
        vola::interop::indexed_picture(c.width, c.height, c.colours, &idx, &rgb);
        vola::test::Bytes raw;
        // One byte per pixel. For mode "1" the indices 0 and 1 become 0 and 255, while mode "P"
        // takes the index as it is.
        for (const int i : idx) raw.push_back(uint8_t(c.bits == 1 ? i * 255 : i));
        vola::test::write_file(dir.file("src.raw"), raw);
        vola::test::write_file(dir.file("src.pal"), vola::test::Bytes(rgb.begin(), rgb.end()));
        std::vector<std::string> argv = {python, "-c", vola::interop::PILLOW_SCRIPT, "encode", file, "BMP",
                                         c.bits == 1 ? "1" : "P", std::to_string(c.width),
                                         std::to_string(c.height), dir.file("src.raw")};
        // Only mode "P" is given a palette file; a 1-bit image is plain black and white.
        if (c.bits != 1) argv.push_back(dir.file("src.pal"));
        vola::interop::run_peer(argv, "", "", dir.path());
        expected = vola::interop::decode_with_pillow(python, file, dir.path());
    }

    const vola::test::Bytes bytes = vola::test::read_file(file);
    // Bytes 28 and beyond are read directly, so the two BMP headers, 14 + 40 bytes, must be there
    // first.
    ASSERT_GE(bytes.size(), 54u);
    // Byte 28 is the low byte of the bit count. If the peer picked another depth, the case would
    // pass without testing the depth in its name.
    ASSERT_EQ(bytes[28], c.bits) << "the peer chose another depth";
    ASSERT_EQ(expected.width, c.width);
    ASSERT_EQ(expected.height, c.height);

    const ImageInfo* info = vola_get_image_info(file.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, VOLA_FORMAT_BMP);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);

    const int w = c.width, h = c.height;
    const unsigned max = expected.maxval;  // 1 when bmptopnm writes a black-and-white PBM
    // Scales the reference to 0..255: with maxval 1 a sample of 1 becomes 255, with maxval 255
    // nothing changes.
    const auto want = [&](int x, int y, int s) { return expected.colour(x, y, s) * 255u / max; };
    // Index rows are given room up to a multiple of 4, so width 13 takes 16 bytes. The palette has
    // 4 bytes for each of the 2^bits entries, however few the file stores: 1024 bytes at 8 bits.
    std::vector<uint8_t> px8(size_t(w) * h * 4), indices(size_t((w + 3) / 4 * 4) * h), palette(4u << c.bits);
    ASSERT_EQ(vola_read_bmp(file.c_str(), px8.data(), 0, 4, 1, indices.data(), palette.data()), VOLA_OK);
    // With 1-byte samples, red, green and blue are samples 0, 1 and 2 of each pixel. The fourth
    // sample is not compared.
    EXPECT_TRUE(same_samples(w, h, 3, [&](int x, int y, int s) { return px8[(size_t(y) * w + x) * 4 + s]; }, want));

    std::vector<uint16_t> px16(size_t(w) * h * 4);
    // The same file again with 2-byte samples, and with null for indices and palette, which the
    // reader must accept.
    ASSERT_EQ(vola_read_bmp(file.c_str(), px16.data(), 0, 4, 2, nullptr, nullptr), VOLA_OK);
    // Here the order is blue, green, red, hence 2 - s. Each value is the 8-bit one times 256, so
    // 255 is expected as 65280.
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return px16[(size_t(y) * w + x) * 4 + 2 - s]; },
        [&](int x, int y, int s) { return want(x, y, s) * 256u; }));
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, BmpFromPeer, ::testing::ValuesIn(PEER_BMPS),
                         [](const auto& info) { return std::string(info.param.name); });

// ImageMagick writes 8-bit palette BMP3 files run-length encoded unless told
// otherwise; the reader handles uncompressed files only and says so.
TEST(BmpFromImageMagick, RunLengthEncodedFileIsRefusedAsUnsupported) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    vola::test::TempDir dir;
    vola::interop::write_netpbm(dir.file("src.ppm"), vola::interop::indexed_picture(13, 7, 40));
    const std::string file = dir.file("rle.bmp");
    // The same picture as imagemagick_8bit_w13, but without -compress None.
    vola::interop::run_peer({convert, dir.file("src.ppm"), "-type", "Palette", "BMP3:" + file}, "", "", dir.path());
    const vola::test::Bytes bytes = vola::test::read_file(file);
    ASSERT_GE(bytes.size(), 54u);
    // Byte 30 is the low byte of the compression field. Without this check the refusal below could
    // have some other cause.
    ASSERT_EQ(bytes[30], 1) << "expected RLE8 compression from ImageMagick";
    std::vector<uint8_t> px(13 * 7 * 4);
    EXPECT_EQ(vola_read_bmp(file.c_str(), px.data(), 0, 4, 1, nullptr, nullptr), VOLA_NO_SUPPORT);
}

// Describes a file for vola_write_bmp. The 4-bit and 8-bit cases both start from one index byte
// per pixel.
struct LibBmp {
    const char* name;
    int bits;
    int width;
    int height;
    int colours;  // palette entries written; fewer than 2^bits store colours used
    int row_slack;  // bytes between the end of one index row and the next
};

// The 4-bit widths are odd, so each row ends in half a byte: 5 pixels take 3 bytes and are padded
// to 4. No 8-bit width is a multiple of 4, so those rows need padding as well: 17 becomes 20.
const LibBmp LIB_BMPS[] = {
    {"4bit_w1_2colours", 4, 1, 4, 2, 0},       {"4bit_w5_16colours", 4, 5, 7, 16, 3},
    {"4bit_w33_9colours", 4, 33, 3, 9, 0},     {"8bit_w3_3colours", 8, 3, 5, 3, 1},
    {"8bit_w17_200colours", 8, 17, 25, 200, 0}, {"8bit_w31_256colours", 8, 31, 17, 256, 5},
};

void PrintTo(const LibBmp& c, std::ostream* os) { *os << c.name; }
// The parameter is a tuple, which GoogleTest prints element by element, so Peer needs its own
// overload beside the one for LibBmp.
void PrintTo(Peer p, std::ostream* os) { *os << peer_name(p); }

class BmpToPeer : public vola::interop::CaseTest<std::tuple<LibBmp, Peer>> {};

// The direction is reversed here: the reference is the generated picture itself, and the peer's
// decoder judges the file that vola_write_bmp wrote.
TEST_P(BmpToPeer, PeerReadsPixelExact) {
    // Plain references: a lambda below captures c, which C++20 does not allow
    // of a structured binding (clang refuses it).
    const LibBmp& c = std::get<0>(GetParam());
    const Peer peer = std::get<1>(GetParam());
    const int w = c.width, h = c.height, step = w + c.row_slack;
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    vola::interop::indexed_picture(w, h, c.colours, &idx, &rgb);
    // The slack bytes hold 0xEE, so a writer that ignored step and took the rows as adjacent would
    // pick them up as pixels. With width 5 and slack 3, row 1 starts at byte 8.
    std::vector<uint8_t> indices(size_t(step) * h, 0xEE), palette;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) indices[size_t(y) * step + x] = uint8_t(idx[size_t(y) * w + x]);
    // indexed_picture gives red, green, blue; the library's palette entry is blue, green, red and
    // a zero byte.
    for (int i = 0; i < c.colours; ++i) palette.insert(palette.end(), {rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0});

    const std::string file = dir.file("vola.bmp");
    Raster got;
    // Kept as a lambda so that each branch writes the file only after its VOLA_REQUIRE line.
    const auto write = [&] {
        return vola_write_bmp(file.c_str(), indices.data(), step, c.bits, 1, 1, w, h, palette.data(), c.colours);
    };
    if (peer == Peer::Netpbm) {
        VOLA_REQUIRE_PROGRAM(bmptopnm, "bmptopnm", "netpbm");
        ASSERT_EQ(write(), VOLA_OK);
        vola::interop::run_peer({bmptopnm, file}, "", dir.file("peer.pnm"), dir.path());
        got = vola::interop::read_netpbm(dir.file("peer.pnm"));
    } else if (peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        ASSERT_EQ(write(), VOLA_OK);
        got = vola::interop::decode_with_convert(convert, file, 8, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        ASSERT_EQ(write(), VOLA_OK);
        got = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // The source samples already run to 255, so only the decoded ones are scaled by their maxval.
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return rgb[size_t(idx[size_t(y) * w + x]) * 3 + s]; },
        [&](int x, int y, int s) { return got.colour(x, y, s) * 255u / got.maxval; }));
}

// Combines the 6 files with the 3 peers into 18 tests.
INSTANTIATE_TEST_SUITE_P(Peers, BmpToPeer,
                         ::testing::Combine(::testing::ValuesIn(LIB_BMPS),
                                            ::testing::Values(Peer::Netpbm, Peer::ImageMagick, Peer::Pillow)),
                         [](const auto& info) {
                             // Joins both parts, as in 4bit_w5_16colours_pillow, because the case
                             // name alone would occur three times.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    peer_name(std::get<1>(info.param));
                         });

}  // namespace
