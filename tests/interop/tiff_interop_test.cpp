// TIFF against libtiff's tools (tiffcp, tiffinfo), ImageMagick and Pillow:
// grey, RGB, RGBA and palette files at 8 and 16 bits, uncompressed, LZW,
// deflate and PackBits, are read by vola_read_tif; files vola_write_tif and
// vola_write_tif_color_index write are read by the peers.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <functional>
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

// Carries one picture in two directions and compares samples at a common width. In the first, a
// row of PEER_TIFFS has a peer write a file, read_tags confirms it has the storage the row asks
// for, and the library's reading is compared with a peer's own decoding of the same file. In the
// second, a row of LIB_TIFFS is packed into a buffer, written by the library, then inspected or
// decoded by each peer in turn. Peer tools work through files in the test's directory, so each
// step needs the output of the one before it.
enum class Peer { Libtiff, ImageMagick, Pillow };

const char* peer_name(Peer p) {
    return p == Peer::Libtiff ? "libtiff" : p == Peer::ImageMagick ? "imagemagick" : "pillow";
}

enum class Kind { Grey, Rgb, Rgba, Palette };

// Counts what one pixel stores in the file, so a palette pixel counts as 1, its index, and not as
// the 3 samples of its colour.
int samples_of(Kind k) { return k == Kind::Rgb ? 3 : k == Kind::Rgba ? 4 : 1; }

// The tags that say what a peer wrote.
struct Tags {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, compression = 0, photometric = 0, predictor = 1;
    bool opened = false;
};

// A file that will not open returns with opened false and the initial values. The Defaulted
// getters supply the standard's value when a tag is absent, such as 1 for BitsPerSample and
// SamplesPerPixel. Width, height and photometric have no such default and stay 0 if the file lacks
// them.
Tags read_tags(const std::string& path) {
    Tags t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return t;
    t.opened = true;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &t.predictor);
    TIFFClose(tif);
    return t;
}

// One file for a peer to make. The bits and tag fields are also checked against the finished file,
// so a row states what must come out as well as what is asked for.
struct PeerTiff {
    const char* name;
    Peer peer;  // Libtiff: ImageMagick writes an uncompressed file, tiffcp compresses it
    Kind kind;
    int bits;                 // bits per sample; for palette files bits per index
    const char* compression;  // tiffcp's -c argument or Pillow's compression name
    uint16_t tag;             // the Compression tag expected in the file
    int width;
    int height;
    int colours;  // palette files only
};

// The tiffcp palette rows have more colours than the next smaller depth can index: 4 need 2 bits,
// 10 need 4 and 40 need 8. convert is not told a depth for them, so a row with too few colours
// could come out shallower and fail the depth check. Pillow's palette rows store a byte per index,
// so 3 colours still make an 8-bit file. Widths such as 13 at 1 bit end a row inside a byte.
const PeerTiff PEER_TIFFS[] = {
    {"tiffcp_grey8_none", Peer::Libtiff, Kind::Grey, 8, "none", COMPRESSION_NONE, 7, 5, 0},
    {"tiffcp_grey8_lzw", Peer::Libtiff, Kind::Grey, 8, "lzw", COMPRESSION_LZW, 300, 3, 0},
    {"tiffcp_grey16_zip", Peer::Libtiff, Kind::Grey, 16, "zip", COMPRESSION_ADOBE_DEFLATE, 9, 4, 0},
    {"tiffcp_grey16_packbits", Peer::Libtiff, Kind::Grey, 16, "packbits", COMPRESSION_PACKBITS, 300, 2, 0},
    {"tiffcp_rgb8_packbits", Peer::Libtiff, Kind::Rgb, 8, "packbits", COMPRESSION_PACKBITS, 300, 3, 0},
    {"tiffcp_rgb8_lzw_predictor", Peer::Libtiff, Kind::Rgb, 8, "lzw:2", COMPRESSION_LZW, 11, 6, 0},
    {"tiffcp_rgb16_none", Peer::Libtiff, Kind::Rgb, 16, "none", COMPRESSION_NONE, 5, 3, 0},
    {"tiffcp_rgb16_lzw", Peer::Libtiff, Kind::Rgb, 16, "lzw", COMPRESSION_LZW, 300, 4, 0},
    {"tiffcp_rgb16_zip_predictor", Peer::Libtiff, Kind::Rgb, 16, "zip:2", COMPRESSION_ADOBE_DEFLATE, 13, 3, 0},
    {"tiffcp_rgba8_zip", Peer::Libtiff, Kind::Rgba, 8, "zip", COMPRESSION_ADOBE_DEFLATE, 300, 2, 0},
    {"tiffcp_rgba8_none", Peer::Libtiff, Kind::Rgba, 8, "none", COMPRESSION_NONE, 1, 1, 0},
    {"tiffcp_rgba16_packbits", Peer::Libtiff, Kind::Rgba, 16, "packbits", COMPRESSION_PACKBITS, 17, 5, 0},
    {"tiffcp_rgba16_lzw", Peer::Libtiff, Kind::Rgba, 16, "lzw", COMPRESSION_LZW, 300, 3, 0},
    {"tiffcp_palette1_packbits", Peer::Libtiff, Kind::Palette, 1, "packbits", COMPRESSION_PACKBITS, 13, 3, 2},
    {"tiffcp_palette2_lzw", Peer::Libtiff, Kind::Palette, 2, "lzw", COMPRESSION_LZW, 7, 5, 4},
    {"tiffcp_palette4_none", Peer::Libtiff, Kind::Palette, 4, "none", COMPRESSION_NONE, 9, 5, 10},
    {"tiffcp_palette4_zip", Peer::Libtiff, Kind::Palette, 4, "zip", COMPRESSION_ADOBE_DEFLATE, 31, 2, 16},
    {"tiffcp_palette8_lzw", Peer::Libtiff, Kind::Palette, 8, "lzw", COMPRESSION_LZW, 13, 7, 40},
    {"tiffcp_palette8_packbits", Peer::Libtiff, Kind::Palette, 8, "packbits", COMPRESSION_PACKBITS, 33, 17, 256},
    {"pillow_grey8_raw", Peer::Pillow, Kind::Grey, 8, "raw", COMPRESSION_NONE, 5, 7, 0},
    {"pillow_grey8_packbits", Peer::Pillow, Kind::Grey, 8, "packbits", COMPRESSION_PACKBITS, 300, 2, 0},
    {"pillow_grey16_lzw", Peer::Pillow, Kind::Grey, 16, "tiff_lzw", COMPRESSION_LZW, 300, 3, 0},
    {"pillow_grey16_raw", Peer::Pillow, Kind::Grey, 16, "raw", COMPRESSION_NONE, 3, 3, 0},
    {"pillow_rgb8_deflate", Peer::Pillow, Kind::Rgb, 8, "tiff_adobe_deflate", COMPRESSION_ADOBE_DEFLATE, 300, 3, 0},
    {"pillow_rgb8_raw", Peer::Pillow, Kind::Rgb, 8, "raw", COMPRESSION_NONE, 9, 2, 0},
    {"pillow_rgba8_lzw", Peer::Pillow, Kind::Rgba, 8, "tiff_lzw", COMPRESSION_LZW, 300, 4, 0},
    {"pillow_rgba8_packbits", Peer::Pillow, Kind::Rgba, 8, "packbits", COMPRESSION_PACKBITS, 7, 7, 0},
    {"pillow_palette8_raw", Peer::Pillow, Kind::Palette, 8, "raw", COMPRESSION_NONE, 5, 3, 3},
    {"pillow_palette8_deflate", Peer::Pillow, Kind::Palette, 8, "tiff_adobe_deflate", COMPRESSION_ADOBE_DEFLATE, 21, 11, 100},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; failures then show the row's name instead of its raw bytes.
void PrintTo(const PeerTiff& c, std::ostream* os) { *os << c.name; }

class TiffFromPeer : public vola::interop::CaseTest<PeerTiff> {};

TEST_P(TiffFromPeer, ReadsPixelExact) {
    const PeerTiff& c = GetParam();
    const std::string file = dir.file("peer.tif");
    const int w = c.width, h = c.height;
    const int file_samples = samples_of(c.kind);
    const bool palette = c.kind == Kind::Palette;
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    // Only the palette branch fills idx and rgb; for the other kinds both stay empty.
    const Raster src = palette ? vola::interop::indexed_picture(w, h, c.colours, &idx, &rgb)
                               : vola::interop::sample_picture(w, h, file_samples, c.bits);
    Raster expected;
    if (c.peer == Peer::Libtiff) {
        VOLA_REQUIRE_PROGRAM(tiffcp, "tiffcp", "libtiff-tools");
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        vola::interop::write_netpbm(dir.file("src.pam"), src, true);
        const char* type = c.kind == Kind::Grey ? "Grayscale"
                           : c.kind == Kind::Rgb ? "TrueColor"
                           : c.kind == Kind::Rgba ? "TrueColorAlpha"
                                                  : "Palette";
        std::vector<std::string> argv = {convert, dir.file("src.pam"), "-type", type};
        // A palette file gets no -depth, because for it c.bits is the width of an index and not of
        // a colour sample.
        if (!palette) argv.insert(argv.end(), {"-depth", std::to_string(c.bits)});
        argv.insert(argv.end(), {"-compress", "None", "TIFF:" + dir.file("base.tif")});
        vola::interop::run_peer(argv, "", "", dir.path());
        // tiffcp changes only how base.tif is stored. In arguments such as "lzw:2" the number
        // after the colon is the predictor, here horizontal differencing, which the reader has to
        // undo after decompressing.
        vola::interop::run_peer({tiffcp, "-c", c.compression, dir.file("base.tif"), file}, "", "", dir.path());
        // Palette colours at 16 bits: the ColorMap's own width.
        expected = vola::interop::decode_with_convert(convert, file, palette ? 16 : c.bits, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        vola::test::Bytes raw;
        if (palette) {
            // Pillow takes mode P as one byte per index. The table has no Pillow palette row below
            // 8 bits, so nothing is packed here.
            for (const int i : idx) raw.push_back(uint8_t(i));
        } else {
            for (const uint16_t v : src.samples) {
                // The low byte goes first: 0x1234 becomes 34 12. At 8 bits the sample already fits
                // this one byte.
                raw.push_back(uint8_t(v));
                if (c.bits == 16) raw.push_back(uint8_t(v >> 8));  // Pillow's I;16 is little-endian
            }
        }
        vola::test::write_file(dir.file("src.raw"), raw);
        vola::test::write_file(dir.file("src.pal"), vola::test::Bytes(rgb.begin(), rgb.end()));
        // The 16-bit case is reached only after RGB and RGBA are ruled out, so a 16-bit colour row
        // for Pillow would be encoded as 8-bit RGB or RGBA. The table has only grey rows at 16
        // bits for this peer.
        const char* mode = palette ? "P" : c.kind == Kind::Rgb ? "RGB" : c.kind == Kind::Rgba ? "RGBA" : c.bits == 16 ? "I;16" : "L";
        std::vector<std::string> argv = {python, "-c", vola::interop::PILLOW_SCRIPT, "encode", file, "TIFF", mode,
                                         std::to_string(w), std::to_string(h), dir.file("src.raw")};
        if (palette) argv.push_back(dir.file("src.pal"));
        argv.push_back(std::string("compression=") + c.compression);
        vola::interop::run_peer(argv, "", "", dir.path());
        expected = vola::interop::decode_with_pillow(python, file, dir.path());
    }

    // These checks come before the library reads anything, so a peer that picks other storage
    // fails as a wrong input file and not as a reading error.
    const Tags tags = read_tags(file);
    ASSERT_TRUE(tags.opened);
    ASSERT_EQ(tags.compression, c.tag) << "the peer chose another compression";
    ASSERT_EQ(tags.bits, c.bits) << "the peer chose another depth";
    ASSERT_EQ(tags.samples, file_samples);
    ASSERT_EQ(tags.photometric == PHOTOMETRIC_PALETTE, palette);
    ASSERT_EQ(expected.width, w);
    ASSERT_EQ(expected.height, h);

    const ImageInfo* info = vola_get_image_info(file.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, VOLA_FORMAT_TIFF);
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);

    // Taken from the decoded picture and not from the row, since a peer may return fewer bits than
    // the file holds.
    const int peer_bits = expected.maxval > 255 ? 16 : 8;
    if (palette) {
        // The index rows are padded to a multiple of 4 bytes, so width 13 takes 16 and width 33
        // takes 36. Indices come back one to a byte whatever the file's depth. The palette has 4
        // bytes for each possible index, 64 for a 4-bit file, and each pixel in px takes 4 samples
        // of 2 bytes.
        const size_t row = size_t(w + 3) / 4 * 4;
        std::vector<uint8_t> indices(row * h), pal(4u << c.bits), px(size_t(w) * h * 8);
        ASSERT_EQ(vola_read_tif(file.c_str(), px.data(), w, 4, 2, indices.data(), pal.data()), VOLA_OK);
        // The library keeps the ColorMap's high bytes, x256 in the pixels.
        EXPECT_TRUE(same_samples(
            w, h, 3, [&](int x, int y, int s) { return buffer_sample(px, {4, 2}, size_t(y) * w + x, s) >> 8; },
            [&](int x, int y, int s) { return at_width(expected.colour(x, y, s), peer_bits, 8); }));
        // Looks each colour up through the index instead of taking it from px. Palette entries are
        // stored blue, green, red, so red (s = 0) is at offset 2 and blue (s = 2) at offset 0.
        EXPECT_TRUE(same_samples(
            w, h, 3, [&](int x, int y, int s) { return pal[4 * indices[y * row + x] + 2 - s]; },
            [&](int x, int y, int s) { return at_width(expected.colour(x, y, s), peer_bits, 8); }))
            << "indices and palette";
        return;
    }

    std::vector<Layout> layouts;
    if (file_samples == 1) {
        // 16-bit grey is read only into 2-byte samples, while colour files of either depth are
        // read into both sample widths.
        if (c.bits == 8) layouts.push_back({1, 1});
        layouts.push_back({1, 2});
    } else {
        layouts.push_back({4, 1});
        layouts.push_back({4, 2});
    }
    for (const Layout l : layouts) {
        SCOPED_TRACE("buffer of " + std::to_string(l.samples) + " x " + std::to_string(l.bytes) + " bytes");
        // The filler makes a sample the reader leaves untouched show up, notably the fourth one of
        // an RGB file, which has to be written as 0.
        std::vector<uint8_t> buf(size_t(w) * h * l.samples * l.bytes, 0xA5);
        ASSERT_EQ(vola_read_tif(file.c_str(), buf.data(), w, l.samples, l.bytes, nullptr, nullptr), VOLA_OK);
        EXPECT_TRUE(same_samples(
            w, h, l.samples, [&](int x, int y, int s) { return buffer_sample(buf, l, size_t(y) * w + x, s); },
            [&](int x, int y, int s) {
                // The fourth sample is alpha for RGBA and 0 for RGB.
                const unsigned v = s < file_samples ? expected.at(x, y, s) : 0;
                // Brings the peer's sample to the buffer's width, which may be wider or narrower:
                // an 8-bit file fills a 2-byte buffer and a 16-bit file a 1-byte one.
                return at_width(v, peer_bits, l.bytes * 8);
            }));
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, TiffFromPeer, ::testing::ValuesIn(PEER_TIFFS),
                         [](const auto& info) { return std::string(info.param.name); });

// One file for the library to write. Palette rows carry a buffer layout only to fill the field;
// their indices are packed from bits.
struct LibTiff {
    const char* name;
    Kind kind;
    int bits;       // bits per sample of the file; bits per index for palette files
    Layout buffer;  // direct colour only
    int width;
    int height;
    int colours;  // palette files only
};

// Every layout pair vola_write_tif accepts, and colour-index files of every
// depth that packs into bytes.
const LibTiff LIB_TIFFS[] = {
    {"grey8_from_16x1", Kind::Grey, 8, {1, 2}, 300, 3, 0},
    {"grey16_from_16x1", Kind::Grey, 16, {1, 2}, 7, 5, 0},
    {"rgb8_from_8x4", Kind::Rgb, 8, {4, 1}, 300, 4, 0},
    {"rgb8_from_16x4", Kind::Rgb, 8, {4, 2}, 9, 3, 0},
    {"rgb16_from_16x4", Kind::Rgb, 16, {4, 2}, 300, 3, 0},
    {"rgba8_from_8x4", Kind::Rgba, 8, {4, 1}, 5, 5, 0},
    {"rgba8_from_16x4", Kind::Rgba, 8, {4, 2}, 300, 2, 0},
    {"rgba16_from_16x4", Kind::Rgba, 16, {4, 2}, 13, 6, 0},
    {"palette1", Kind::Palette, 1, {1, 1}, 13, 3, 2},
    {"palette2", Kind::Palette, 2, {1, 1}, 7, 5, 4},
    {"palette4", Kind::Palette, 4, {1, 1}, 9, 5, 11},
    {"palette8", Kind::Palette, 8, {1, 1}, 33, 17, 256},
};

void PrintTo(const LibTiff& c, std::ostream* os) { *os << c.name; }
void PrintTo(Peer p, std::ostream* os) { *os << peer_name(p); }

// The parameter pairs a row with a peer, so the library writes the file anew for each of the three
// peers.
class TiffToPeer : public vola::interop::CaseTest<std::tuple<LibTiff, Peer>> {};

TEST_P(TiffToPeer, PeerReadsPixelExact) {
    const auto& [c, peer] = GetParam();
    const int w = c.width, h = c.height;
    const bool palette = c.kind == Kind::Palette;
    const int file_samples = samples_of(c.kind);
    const std::string file = dir.file("vola.tif");

    // want(x, y, s): what the file holds, at file_bits.
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    Raster src;
    // Both kinds of file are written through this one call, which each peer's branch makes only
    // after its VOLA_REQUIRE lines.
    std::function<int()> write;
    std::vector<uint8_t> buf, indices, pal;
    if (palette) {
        src = vola::interop::indexed_picture(w, h, c.colours, &idx, &rgb);
        // Three spare bytes follow each packed row, so the writer must step by the stride it is
        // given and not by the scanline length. Width 13 at 1 bit needs 2 bytes and gets 5.
        const size_t stride = (size_t(w) * c.bits + 7) / 8 + 3;  // rows wider than a scanline
        indices.assign(stride * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t bit = size_t(x) * c.bits;
                // Indices are packed from the high bit down. At 2 bits, x = 5 starts at bit 10,
                // which is byte 1, and shifts by 8 - 2 - 2 = 4. The OR relies on the zero fill
                // above, and no index crosses a byte because every depth in the table divides 8.
                indices[y * stride + bit / 8] |= uint8_t(idx[size_t(y) * w + x] << (8 - c.bits - bit % 8));
            }
        pal.assign(4u << c.bits, 0);
        // Entries go in as blue, green, red and an unused zero byte. Those past c.colours stay
        // zero: 11 colours at 4 bits leave 5 of the 16 blank.
        for (int i = 0; i < c.colours; ++i)
            for (int s = 0; s < 3; ++s) pal[4 * i + s] = rgb[3 * i + 2 - s];
        // stride is local to this block and is captured by value because write runs after the
        // block has ended; what it takes by reference outlives it. The same goes for l in the
        // other branch.
        write = [&, stride] {
            return vola_write_tif_color_index(file.c_str(), indices.data(), int(stride), c.bits, 0, 0, w, h,
                                              pal.data());
        };
    } else {
        const Layout l = c.buffer;
        // The picture is made at the buffer's depth, not the file's, so rows such as
        // rgb8_from_16x4 make the writer narrow its samples.
        src = vola::interop::sample_picture(w, h, l.samples, l.bytes * 8);
        buf = vola::interop::make_buffer(src, l);
        write = [&, l] {
            return vola_write_tif(file.c_str(), buf.data(), w, file_samples, c.bits / 8, l.samples, l.bytes, w, h);
        };
    }
    const int file_bits = palette ? 16 : c.bits;  // a ColorMap holds 16-bit values
    const auto want = [&](int x, int y, int s) -> unsigned {
        if (palette) return rgb[size_t(idx[size_t(y) * w + x]) * 3 + s] * 256u;  // a byte 0xFF becomes 0xFF00
        // An RGB row draws on a 4-sample buffer, but its fourth sample is never asked for, because
        // only the file's 3 channels are compared.
        return at_width(src.at(x, y, c.buffer.samples == 1 ? 0 : s), c.buffer.bytes * 8, c.bits);
    };

    // This peer checks structure and decodability, not colours; the samples are compared in the
    // ImageMagick and Pillow runs.
    if (peer == Peer::Libtiff) {
        VOLA_REQUIRE_PROGRAM(tiffinfo, "tiffinfo", "libtiff-tools");
        VOLA_REQUIRE_PROGRAM(tiffcp, "tiffcp", "libtiff-tools");
        ASSERT_EQ(write(), VOLA_OK);
        // With -D tiffinfo also reads the image data instead of printing the directory alone, so
        // its status and diagnostics cover the strips too.
        const vola::interop::RunResult info = vola::interop::run({tiffinfo, "-D", file}, "", dir.file("info.txt"), dir.path());
        ASSERT_EQ(info.status, 0) << info.diagnostics;
        // A fourth sample goes without an ExtraSamples tag, as the writer
        // intends (it may be alpha, a CLUT index or nothing); libtiff warns
        // about it and counts the sample as an extra one, so only files of
        // 1 or 3 samples are to be read without a word.
        if (file_samples != 4) {
            EXPECT_EQ(info.diagnostics, "");
        }
        const vola::test::Bytes text = vola::test::read_file(dir.file("info.txt"));
        EXPECT_NE(std::string(text.begin(), text.end()).find("Compression Scheme: LZW"), std::string::npos);
        // tiffcp decodes every strip; a fault in the LZW data fails it.
        const vola::interop::RunResult copy =
            vola::interop::run({tiffcp, "-c", "none", file, dir.file("copy.tif")}, "", "", dir.path());
        ASSERT_EQ(copy.status, 0) << copy.diagnostics;
        // The tags are read from the uncompressed copy, so they show what tiffcp understood of the
        // library's file. Compression is left out here because the copy no longer has the
        // original's.
        const Tags t = read_tags(dir.file("copy.tif"));
        EXPECT_EQ(t.width, uint32_t(w));
        EXPECT_EQ(t.height, uint32_t(h));
        EXPECT_EQ(t.bits, c.bits);
        EXPECT_EQ(t.samples, file_samples);
        EXPECT_EQ(t.photometric, palette ? PHOTOMETRIC_PALETTE : file_samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        return;
    }
    Raster got;
    if (peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        ASSERT_EQ(write(), VOLA_OK);
        // Palette files are decoded at 16 bits, so the full ColorMap values reach the comparison.
        got = vola::interop::decode_with_convert(convert, file, file_bits, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        ASSERT_EQ(write(), VOLA_OK);
        got = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    const int channels = palette ? 3 : file_samples;
    // The depth must match exactly: grey comes back as one sample and palette files as their 3
    // colour samples.
    ASSERT_EQ(got.depth, channels);
    // Pillow has no 16-bit colour mode and keeps the high byte of such samples
    // and of ColorMap values.
    const int peer_bits = got.maxval > 255 ? 16 : 8;
    EXPECT_TRUE(same_samples(
        w, h, channels, [&](int x, int y, int s) { return at_width(want(x, y, s), file_bits, peer_bits); },
        [&](int x, int y, int s) { return got.at(x, y, s); }));
}

// Runs every row with every peer, 12 by 3, or 36 tests. Names join the two, as in palette1_pillow;
// GoogleTest needs them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, TiffToPeer,
                         ::testing::Combine(::testing::ValuesIn(LIB_TIFFS),
                                            ::testing::Values(Peer::Libtiff, Peer::ImageMagick, Peer::Pillow)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    peer_name(std::get<1>(info.param));
                         });

}  // namespace
