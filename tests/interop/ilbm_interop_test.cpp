// IFF ILBM against netpbm (ppmtoilbm, ilbmtoppm): planar files of 1 to 8
// planes, ByteRun1-compressed and not, are read by vola_read_lbm; files
// vola_write_lbm writes are read by ilbmtoppm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "test_util.h"
#include "vola.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;

// Reads two bytes, high byte first: 01 2C gives 300. It does not check the range, so at + 1 must
// lie inside b.
unsigned be16(const vola::test::Bytes& b, size_t at) { return unsigned(b[at] << 8 | b[at + 1]); }

// planes is forced on the peer, so it may be more than the colours need, but colours must not
// exceed 2^planes.
struct PeerIlbm {
    const char* name;
    int planes;
    bool compress;
    int width;
    int height;
    int colours;  // odd counts give an odd-length CMAP and its pad byte
};

// Widths below, at and above 16 and between words: plane rows of one, two
// and three words, with bits after the last pixel.
const PeerIlbm PEER_ILBMS[] = {
    {"planes1_compressed_w5", 1, true, 5, 3, 2},        {"planes1_plain_w17", 1, false, 17, 4, 2},
    {"planes2_compressed_w16", 2, true, 16, 3, 3},      {"planes2_plain_w7", 2, false, 7, 5, 4},
    {"planes3_compressed_w33", 3, true, 33, 3, 5},      {"planes3_plain_w9", 3, false, 9, 5, 8},
    {"planes4_compressed_w13", 4, true, 13, 6, 16},     {"planes4_plain_w31", 4, false, 31, 3, 11},
    {"planes5_compressed_w300", 5, true, 300, 3, 32},   {"planes5_plain_w21", 5, false, 21, 4, 25},
    {"planes6_compressed_w41", 6, true, 41, 5, 63},     {"planes6_plain_w48", 6, false, 48, 4, 64},
    {"planes7_compressed_w35", 7, true, 35, 11, 100},   {"planes7_plain_w65", 7, false, 65, 5, 128},
    {"planes8_compressed_w300", 8, true, 300, 4, 256},  {"planes8_plain_w3", 8, false, 3, 171, 255},
    {"planes8_compressed_few_colours", 8, true, 19, 3, 3},
};

void PrintTo(const PeerIlbm& c, std::ostream* os) { *os << c.name; }

class IlbmFromPeer : public vola::interop::CaseTest<PeerIlbm> {};

// ilbmtoppm decodes the file that ppmtoilbm wrote, and its raster is the reference for the
// colours, the index and palette pair, and the 16-bit samples.
TEST_P(IlbmFromPeer, ReadsPixelExact) {
    VOLA_REQUIRE_PROGRAM(ppmtoilbm, "ppmtoilbm", "netpbm");
    VOLA_REQUIRE_PROGRAM(ilbmtoppm, "ilbmtoppm", "netpbm");
    const PeerIlbm& c = GetParam();
    const int w = c.width, h = c.height;
    const std::string file = dir.file("peer.lbm");
    vola::interop::write_netpbm(dir.file("src.ppm"), vola::interop::indexed_picture(w, h, c.colours));
    // -fixplanes holds the plane count at the given number. Otherwise it would follow from the
    // colours: 3 colours fit in 2 planes, and the 8-plane case with few colours would not exist.
    vola::interop::run_peer({ppmtoilbm, c.compress ? "-compress" : "-nocompress", "-fixplanes",
                             std::to_string(c.planes), dir.file("src.ppm")},
                            "", file, dir.path());
    vola::interop::run_peer({ilbmtoppm, file}, "", dir.file("peer.ppm"), dir.path());
    const Raster expected = vola::interop::read_netpbm(dir.file("peer.ppm"));
    ASSERT_EQ(expected.width, w);
    ASSERT_EQ(expected.height, h);
    // The samples are compared below without scaling, which is right only for a maxval of 255.
    ASSERT_EQ(expected.maxval, 255u);

    // What ppmtoilbm chose: FORM ILBM, BMHD, then CMAP of one entry per colour.
    const vola::test::Bytes b = vola::test::read_file(file);
    // FORM, its size and ILBM take 12 bytes, the BMHD chunk header 8 and its data 20, so CMAP
    // starts at byte 40 and its entries at 48. Within BMHD, bytes 28, 29 and 30 are planes,
    // masking and compression.
    ASSERT_GE(b.size(), 48u);
    ASSERT_EQ(std::string(b.begin() + 40, b.begin() + 44), "CMAP") << "another chunk before CMAP";
    ASSERT_EQ(b[28], c.planes) << "the peer chose another plane count";
    ASSERT_EQ(b[29], 0) << "a mask plane";
    ASSERT_EQ(b[30], c.compress ? 1 : 0) << "the peer chose another compression";
    // Joins two halves into the 32-bit chunk length. At 3 bytes per colour, 5 colours give 15; the
    // pad byte after an odd length is not counted.
    ASSERT_EQ(be16(b, 44) << 16 | be16(b, 46), 3u * c.colours);

    const ImageInfo* info = vola_get_lbm_image_info(file.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, VOLA_FORMAT_LBM);
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);
    EXPECT_EQ(info->bits_per_pixel, c.planes);
    // The count is what CMAP stores, not 2^planes: 3 planes with 5 colours must report 5.
    EXPECT_EQ(info->palette_entries, c.colours);

    const size_t n = size_t(w) * h;
    // Index rows are packed here, w bytes each, and the palette has room for just the stored
    // colours.
    std::vector<uint8_t> px8(n * 4), indices(n), palette(4u * c.colours);
    ASSERT_EQ(vola_read_lbm(file.c_str(), px8.data(), 0, 4, 1, indices.data(), palette.data()), VOLA_OK);
    const auto want = [&](int x, int y, int s) { return expected.at(x, y, s); };
    EXPECT_TRUE(same_samples(w, h, 3, [&](int x, int y, int s) { return px8[(size_t(y) * w + x) * 4 + s]; }, want));
    // Looks each index up in the returned palette, whose entries are blue, green, red and a fourth
    // byte: for index 4, red is at byte 4 * 4 + 2 = 18. This ties the two outputs together, so
    // neither can be wrong alone.
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return palette[4 * indices[size_t(y) * w + x] + 2 - s]; }, want))
        << "indices and palette";

    // Rxbg64: the samples red, 0, blue, green, each x 256.
    std::vector<uint16_t> px16(n * 4);
    ASSERT_EQ(vola_read_lbm(file.c_str(), px16.data(), 0, 4, 2, nullptr, nullptr), VOLA_OK);
    // Maps red, green and blue to their places in the pixel: green is sample 3 and blue sample 2.
    // Sample 1 is not compared.
    static constexpr int RXBG[3] = {0, 3, 2};
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return px16[(size_t(y) * w + x) * 4 + RXBG[s]]; },
        [&](int x, int y, int s) { return want(x, y, s) * 256u; }));
}

INSTANTIATE_TEST_SUITE_P(Netpbm, IlbmFromPeer, ::testing::ValuesIn(PEER_ILBMS),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike PeerIlbm it has no compression choice, since the test passes none to the writer.
struct LibIlbm {
    const char* name;
    int planes;
    int width;
    int height;
    int colours;  // palette entries written; at most 2^planes
};

// A plane row is padded to whole 16-bit words, so width 1 takes 2 bytes, 17 takes 4 and 300 takes
// 38. The cases with fewer than 2^planes colours check that a short palette is enough.
const LibIlbm LIB_ILBMS[] = {
    {"planes1_w9", 1, 9, 3, 2},     {"planes2_w17_3colours", 2, 17, 3, 3}, {"planes3_w16", 3, 16, 4, 8},
    {"planes4_w33", 4, 33, 3, 16},  {"planes5_w5_21colours", 5, 5, 9, 21}, {"planes6_w300", 6, 300, 2, 64},
    {"planes7_w1", 7, 1, 300, 128}, {"planes8_w31", 8, 31, 17, 256},       {"planes8_w40_7colours", 8, 40, 2, 7},
};

void PrintTo(const LibIlbm& c, std::ostream* os) { *os << c.name; }

class IlbmToPeer : public vola::interop::CaseTest<LibIlbm> {};

// Writes a generated picture with vola_write_lbm and compares what ilbmtoppm decodes with the
// source colours, not with the library's own reader.
TEST_P(IlbmToPeer, IlbmtoppmReadsPixelExact) {
    VOLA_REQUIRE_PROGRAM(ilbmtoppm, "ilbmtoppm", "netpbm");
    const LibIlbm& c = GetParam();
    const int w = c.width, h = c.height;
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    vola::interop::indexed_picture(w, h, c.colours, &idx, &rgb);
    // Narrows the indices to bytes, which loses nothing because colours is at most 256. The rows
    // lie directly one after another, which goes with the step of 0 passed below.
    std::vector<uint8_t> indices(idx.begin(), idx.end()), palette;
    // Reorders each entry from red, green, blue to blue, green, red, 0, the order in which
    // IlbmFromPeer reads the palette back.
    for (int i = 0; i < c.colours; ++i) palette.insert(palette.end(), {rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i], 0});

    const std::string file = dir.file("vola.lbm");
    ASSERT_EQ(vola_write_lbm(file.c_str(), indices.data(), 0, c.planes, 1, 1, w, h, palette.data(), c.colours),
              VOLA_OK);
    vola::interop::run_peer({ilbmtoppm, file}, "", dir.file("peer.ppm"), dir.path());
    const Raster got = vola::interop::read_netpbm(dir.file("peer.ppm"));
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    // Needed because got.at is compared with the 8-bit source values as they are.
    ASSERT_EQ(got.maxval, 255u);
    EXPECT_TRUE(same_samples(
        w, h, 3, [&](int x, int y, int s) { return rgb[size_t(idx[size_t(y) * w + x]) * 3 + s]; },
        [&](int x, int y, int s) { return got.at(x, y, s); }));
}

INSTANTIATE_TEST_SUITE_P(Netpbm, IlbmToPeer, ::testing::ValuesIn(LIB_ILBMS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
