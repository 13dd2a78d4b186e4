// TIFF through the picture layer against its peers: files that ImageMagick,
// libtiff's tiffcp and ppm2tiff, netpbm's pnmtotiff and Pillow write (LZW,
// Deflate, PackBits, JPEG, CCITT, tiles, separate planes, orientations,
// CMYK, L*a*b*, premultiplied alpha, floats, palettes) are loaded by vola and
// compared with the peer's own decoding; files vola saves are read by them.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peers.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::interop::Raster;
using vola::test::Bytes;
using vola::test::TempDir;

struct Picture {
    int status = -1;
    std::string message;
    vola_picture* pic = nullptr;
    Picture() = default;
    Picture(const Picture&) = delete;
    ~Picture() { vola_picture_free(pic); }
};

void load_file(const std::string& path, Picture& out) {
    vola_message msg;
    out.status = vola_load(path.c_str(), nullptr, &out.pic, &msg);
    out.message = msg.text;
}

// vola's picture against a peer's decoding: each sample within tolerance
// (at 16 bits when both have them, else at 8), colours of fully transparent
// pixels skipped when skip_clear is set (premultiplied files keep none).
::testing::AssertionResult matches(const vola_picture& p, const Raster& ref, unsigned tolerance, bool skip_clear) {
    if (p.width != ref.width || p.height != ref.height)
        return ::testing::AssertionFailure() << "size " << p.width << " x " << p.height << ", peer " << ref.width
                                             << " x " << ref.height;
    const bool wide = ref.maxval > 255 && p.rgba16;
    const unsigned top = wide ? 65535 : 255;
    long bad = 0;
    unsigned worst = 0;
    std::string first;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            const size_t at = 4 * (size_t(y) * p.width + x);
            auto mine = [&](int c) -> unsigned { return wide ? p.rgba16[at + c] : p.rgba[at + c]; };
            auto theirs = [&](int c) -> unsigned {
                const bool alpha = c == 3;
                const bool has_alpha = ref.depth == 2 || ref.depth == 4;
                if (alpha && !has_alpha) return top;
                const int k = alpha ? ref.depth - 1 : ref.depth <= 2 ? 0 : c;
                const unsigned v = ref.at(x, y, k);
                return ref.maxval > 255 && !wide ? vola::test::rounded8(v) : ref.maxval <= 255 && wide ? v * 257 : v;
            };
            const bool clear = skip_clear && theirs(3) == 0;
            for (int c = clear ? 3 : 0; c < 4; ++c) {
                const unsigned a = mine(c), b = theirs(c);
                const unsigned d = a > b ? a - b : b - a;
                worst = std::max(worst, d);
                if (d > tolerance && ++bad <= 5)
                    first += " (" + std::to_string(x) + "," + std::to_string(y) + ")[" + std::to_string(c) +
                             "]: vola " + std::to_string(a) + ", peer " + std::to_string(b) + ";";
            }
        }
    if (bad)
        return ::testing::AssertionFailure() << bad << " samples differ by more than " << tolerance << " (worst "
                                             << worst << "):" << first;
    return ::testing::AssertionSuccess();
}

// ---- Files the peers write ----

enum class Maker { ImageMagick, Tiffcp, Ppm2tiff, Pnmtotiff, Pillow };
// How the reference pixels are had: ImageMagick's decoding (as stored,
// turned upright, or converted to sRGB), Pillow's, or the source itself.
enum class Reference { ImageMagick, ImageMagickUpright, ImageMagickSrgb, Pillow, Source };

struct PeerCase {
    const char* name;
    Maker maker;
    int depth;  // samples of the source picture: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int bits;   // of the source
    std::vector<std::string> args;
    Reference reference;
    unsigned tolerance;  // at the compared width
    bool skip_clear;
    const char* detail;  // what vola should report, or nullptr
    bool light = false;    // source samples kept in 96..255
    bool bilevel = false;  // source samples 0 or 255, given to netpbm and libtiff's tools as PBM
};

const PeerCase PEER_CASES[] = {
    {"im_rgb8_lzw", Maker::ImageMagick, 3, 8, {"-compress", "LZW"}, Reference::ImageMagick, 0, false, "LZW, 8-bit RGB"},
    {"im_rgba16_zip", Maker::ImageMagick, 4, 16, {"-depth", "16", "-compress", "Zip"}, Reference::ImageMagick, 0, false,
     "Deflate, 16-bit RGBA"},
    {"im_grey16_lzw", Maker::ImageMagick, 1, 16, {"-depth", "16", "-compress", "LZW"}, Reference::ImageMagick, 0, false,
     "LZW, 16-bit grey"},
    {"im_grey_alpha8_packbits", Maker::ImageMagick, 2, 8, {"-compress", "RLE"}, Reference::ImageMagick, 0, false,
     "PackBits, 8-bit grey and alpha"},
    // Lossy, yet exact: both decoders take the same JPEG stream through
    // libtiff's JPEG codec and libjpeg's own colour conversion.
    {"im_rgb8_jpeg", Maker::ImageMagick, 3, 8, {"-compress", "JPEG", "-quality", "90"}, Reference::ImageMagick, 0, false,
     nullptr},
    {"im_cmyk8", Maker::ImageMagick, 3, 8, {"-colorspace", "CMYK", "-compress", "LZW"}, Reference::ImageMagickSrgb, 0,
     false, "LZW, CMYK"},
    {"im_cmyk16", Maker::ImageMagick, 3, 16, {"-depth", "16", "-colorspace", "CMYK"}, Reference::ImageMagickSrgb, 0,
     false, "16-bit CMYK"},
    {"im_tiles16", Maker::ImageMagick, 3, 16, {"-depth", "16", "-define", "tiff:tile-geometry=16x16", "-compress", "LZW"},
     Reference::ImageMagick, 0, false, "LZW, tiled, 16-bit RGB"},
    // Both decoders divide the same premultiplied values and round alike.
    // vola un-premultiplies 8-bit samples with one rounding; the reference,
    // ImageMagick's 16-bit decoding rounded again to 8 bits, lands a step
    // away where the exact value is close to a half.
    {"im_associated8", Maker::ImageMagick, 4, 8, {"-define", "tiff:alpha=associated"}, Reference::ImageMagick, 1, true,
     "8-bit RGBA (premultiplied)"},
    {"im_associated16", Maker::ImageMagick, 4, 16, {"-depth", "16", "-define", "tiff:alpha=associated"},
     Reference::ImageMagick, 0, true, "16-bit RGBA (premultiplied)"},
    {"im_bilevel_g4", Maker::ImageMagick, 1, 8, {"-threshold", "50%", "-type", "Bilevel", "-compress", "Group4"},
     Reference::ImageMagick, 0, false, nullptr},
    {"im_palette_lzw", Maker::ImageMagick, 3, 8, {"-colors", "40", "-type", "Palette", "-compress", "LZW"},
     Reference::ImageMagick, 0, false, "LZW, 8-bit palette"},
    {"im_orient_righttop", Maker::ImageMagick, 3, 8, {"-orient", "RightTop"}, Reference::ImageMagickUpright, 0, false,
     "rotated 90, 8-bit RGB"},
    {"im_orient_leftbottom", Maker::ImageMagick, 4, 16, {"-depth", "16", "-orient", "LeftBottom"},
     Reference::ImageMagickUpright, 0, false, nullptr},
    {"im_orient_bottomright", Maker::ImageMagick, 1, 8, {"-orient", "BottomRight", "-compress", "Zip"},
     Reference::ImageMagickUpright, 0, false, nullptr},
    {"im_orient_lefttop", Maker::ImageMagick, 3, 8, {"-orient", "LeftTop", "-define", "tiff:tile-geometry=16x16"},
     Reference::ImageMagickUpright, 0, false, nullptr},
    // ImageMagick writes floats with the floating-point predictor.
    {"im_float32", Maker::ImageMagick, 3, 16,
     {"-depth", "32", "-define", "quantum:format=floating-point", "-compress", "Zip"}, Reference::ImageMagick, 0,
     false, "Deflate, 32-bit floating-point RGB"},
    {"im_float16", Maker::ImageMagick, 1, 16,
     {"-depth", "16", "-define", "quantum:format=floating-point", "-compress", "LZW"}, Reference::ImageMagick, 0,
     false, "LZW, 16-bit floating-point grey"},
    {"im_float64_separate", Maker::ImageMagick, 3, 16,
     {"-depth", "64", "-define", "quantum:format=floating-point", "-interlace", "Plane", "-compress", "Zip"},
     Reference::ImageMagick, 0, false, "Deflate, separate planes, 64-bit floating-point RGB"},
    // ImageMagick stores a* and b* about one unit low and reads them back
    // half a unit high; vola reads the bytes as they stand. Near black the
    // steep start of the sRGB curve turns that into tens of levels, so light
    // colours are used, where it stays within 8 (a misread sign or offset
    // would be far beyond that).
    {"im_lab8", Maker::ImageMagick, 3, 8, {"-colorspace", "Lab"}, Reference::ImageMagickSrgb, 8, false, "CIE L*a*b*",
     true},
    {"tiffcp_separate_lzw", Maker::Tiffcp, 3, 8, {"-p", "separate", "-c", "lzw"}, Reference::ImageMagick, 0, false,
     "LZW, separate planes, 8-bit RGB"},
    {"tiffcp_tiles_zip", Maker::Tiffcp, 4, 16, {"-t", "-w", "16", "-l", "16", "-c", "zip"}, Reference::ImageMagick, 0,
     false, "Deflate, tiled, 16-bit RGBA"},
    {"tiffcp_separate_tiles", Maker::Tiffcp, 4, 8, {"-p", "separate", "-t", "-w", "32", "-l", "16", "-c", "packbits"},
     Reference::ImageMagick, 0, false, "PackBits, tiled, separate planes, 8-bit RGBA"},
    // JPEG with YCbCr 2x2: the peer, like vola, has libtiff and libjpeg
    // upsample and convert the chroma, so even this lossy file matches.
    {"tiffcp_jpeg", Maker::Tiffcp, 3, 8, {"-c", "jpeg", "-r", "16"}, Reference::ImageMagick, 0, false,
     "JPEG, YCbCr 2x2"},
    {"ppm2tiff_rgb_lzw", Maker::Ppm2tiff, 3, 8, {"-c", "lzw"}, Reference::Source, 0, false, "LZW, 8-bit RGB"},
    {"ppm2tiff_grey_packbits", Maker::Ppm2tiff, 1, 8, {"-c", "packbits"}, Reference::Source, 0, false,
     "PackBits, 8-bit grey"},
    {"pnmtotiff_rgb_flate", Maker::Pnmtotiff, 3, 8, {"-flate", "-predictor=2"}, Reference::Source, 0, false,
     "Deflate, 8-bit RGB"},
    {"pnmtotiff_grey_miniswhite", Maker::Pnmtotiff, 1, 8, {"-miniswhite", "-lzw"}, Reference::Source, 0, false,
     "LZW, 8-bit grey (white is zero)"},
    {"pnmtotiff_grey16", Maker::Pnmtotiff, 1, 16, {"-packbits"}, Reference::Source, 0, false, nullptr},
    {"tiffcp_grey_jpeg", Maker::Tiffcp, 1, 8, {"-c", "jpeg", "-r", "16"}, Reference::ImageMagick, 0, false,
     "JPEG, 8-bit grey"},
    {"ppm2tiff_bilevel_g4", Maker::Ppm2tiff, 1, 8, {"-c", "g4"}, Reference::Source, 0, false,
     "CCITT G4, 1-bit bilevel (white is zero)", false, true},
    {"pnmtotiff_bilevel_g3", Maker::Pnmtotiff, 1, 8, {"-g3"}, Reference::Source, 0, false,
     "CCITT G3, 1-bit bilevel (white is zero)", false, true},
    {"pnmtotiff_bilevel_packbits_minisblack", Maker::Pnmtotiff, 1, 8, {"-packbits", "-minisblack"},
     Reference::Source, 0, false, "PackBits, 1-bit bilevel", false, true},
    {"pillow_rgb_jpeg", Maker::Pillow, 3, 8, {"compression=jpeg"}, Reference::Pillow, 0, false, nullptr},
    {"pillow_rgba_lzw", Maker::Pillow, 4, 8, {"compression=tiff_lzw"}, Reference::Pillow, 0, false, nullptr},
    {"pillow_grey_alpha_deflate", Maker::Pillow, 2, 8, {"compression=tiff_adobe_deflate"}, Reference::Pillow, 0, false,
     nullptr},
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PictureTiffFromPeer : public vola::interop::CaseTest<PeerCase> {};

TEST_P(PictureTiffFromPeer, LoadsLikeThePeer) {
    const PeerCase& c = GetParam();
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    const int w = 37, h = 23;
    Raster src = vola::interop::sample_picture(w, h, c.depth, c.bits);
    if (c.light)
        for (auto& v : src.samples) v = uint16_t(96 + v * 159 / 255);
    if (c.bilevel)
        for (auto& v : src.samples) v = v >= 128 ? 255 : 0;
    const std::string file = dir.file("peer.tif");
    const std::string pam = dir.file("src.pam");
    vola::interop::write_netpbm(pam, src, true);
    auto run = [&](const std::vector<std::string>& argv, const std::string& out = "") {
        vola::interop::run_peer(argv, "", out, dir.path());
    };
    switch (c.maker) {
    case Maker::ImageMagick: {
        std::vector<std::string> argv = {convert, pam};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("TIFF:" + file);
        run(argv);
        break;
    }
    case Maker::Tiffcp: {
        VOLA_REQUIRE_PROGRAM(tiffcp, "tiffcp", "libtiff-tools");
        run({convert, pam, "-depth", std::to_string(c.bits), "-compress", "None", "TIFF:" + dir.file("base.tif")});
        std::vector<std::string> argv = {tiffcp};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {dir.file("base.tif"), file});
        run(argv);
        break;
    }
    case Maker::Ppm2tiff:
    case Maker::Pnmtotiff: {
        const std::string pnm = dir.file(c.bilevel ? "src.pbm" : c.depth == 1 ? "src.pgm" : "src.ppm");
        if (c.bilevel) {
            const std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
            Bytes pbm(head.begin(), head.end());
            const size_t row = (size_t(w) + 7) / 8;
            for (int y = 0; y < h; ++y) {
                Bytes bits(row, 0);
                for (int x = 0; x < w; ++x)
                    if (src.at(x, y, 0) == 0) bits[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));  // 1 is black
                pbm.insert(pbm.end(), bits.begin(), bits.end());
            }
            vola::test::write_file(pnm, pbm);
        } else {
            vola::interop::write_netpbm(pnm, src);
        }
        if (c.maker == Maker::Ppm2tiff) {
            VOLA_REQUIRE_PROGRAM(ppm2tiff, "ppm2tiff", "libtiff-tools");
            std::vector<std::string> argv = {ppm2tiff};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.insert(argv.end(), {pnm, file});
            run(argv);
        } else {
            VOLA_REQUIRE_PROGRAM(pnmtotiff, "pnmtotiff", "netpbm");
            std::vector<std::string> argv = {pnmtotiff};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.push_back(pnm);
            run(argv, file);
        }
        break;
    }
    case Maker::Pillow: {
        VOLA_REQUIRE_PILLOW(python);
        Bytes raw(src.samples.begin(), src.samples.end());
        vola::test::write_file(dir.file("src.raw"), raw);
        const char* mode = c.depth == 1 ? "L" : c.depth == 2 ? "LA" : c.depth == 3 ? "RGB" : "RGBA";
        std::vector<std::string> argv = {python, "-c", vola::interop::PILLOW_SCRIPT, "encode", file, "TIFF", mode,
                                         std::to_string(w), std::to_string(h), dir.file("src.raw")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run(argv);
        break;
    }
    }

    Raster ref;
    switch (c.reference) {
    case Reference::ImageMagick:
        ref = vola::interop::decode_with_convert(convert, file, 16, dir.path());
        break;
    case Reference::ImageMagickUpright:
    case Reference::ImageMagickSrgb:
        run({convert, file, c.reference == Reference::ImageMagickUpright ? "-auto-orient" : "-colorspace",
             c.reference == Reference::ImageMagickUpright ? "-auto-orient" : "sRGB", "-depth", "16",
             "pam:" + dir.file("ref.pam")});
        ref = vola::interop::read_netpbm(dir.file("ref.pam"));
        break;
    case Reference::Pillow: {
        VOLA_REQUIRE_PILLOW(python);
        ref = vola::interop::decode_with_pillow(python, file, dir.path());
        break;
    }
    case Reference::Source: ref = src; break;
    }

    Picture got;
    load_file(file, got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    EXPECT_EQ(got.pic->format, VOLA_FILE_TIFF);
    if (c.detail) {
        EXPECT_STREQ(got.pic->detail, c.detail);
    }
    EXPECT_TRUE(matches(*got.pic, ref, c.tolerance, c.skip_clear)) << got.pic->detail;
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureTiffFromPeer, ::testing::ValuesIn(PEER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Pillow's float and 32-bit signed files, against the values written.
TEST(PictureTiffInterop, PillowFloatAndSignedFiles) {
    VOLA_REQUIRE_PILLOW(python);
    TempDir dir;
    const int w = 9, h = 4;
    for (const char* mode : {"F", "I"}) {
        SCOPED_TRACE(mode);
        Bytes raw;
        std::vector<double> values;
        for (int i = 0; i < w * h; ++i) {
            double v;
            if (mode[0] == 'F') {
                v = (i % 11) / 8.0 - 0.25;  // below 0, inside and above 1
                const float f = float(v);
                const uint8_t* b = reinterpret_cast<const uint8_t*>(&f);
                raw.insert(raw.end(), b, b + 4);
            } else {
                const int32_t s = int32_t(int64_t(i) * 123456789 % 2147483647) - (i % 2 ? 2147483647 : 0);
                v = s;
                const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
                raw.insert(raw.end(), b, b + 4);
            }
            values.push_back(v);
        }
        vola::test::write_file(dir.file("src.raw"), raw);
        const std::string file = dir.file(std::string(mode) + ".tif");
        vola::interop::run_peer({python, "-c", vola::interop::PILLOW_SCRIPT, "encode", file, "TIFF", mode,
                                 std::to_string(w), std::to_string(h), dir.file("src.raw")},
                                "", "", dir.path());
        Picture got;
        load_file(file, got);
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        ASSERT_NE(got.pic->rgba16, nullptr);
        for (int i = 0; i < w * h; ++i) {
            const double v = values[size_t(i)];
            const unsigned want = mode[0] == 'F'
                                      ? (v <= 0 ? 0u : v >= 1 ? 65535u : unsigned(v * 65535 + 0.5))
                                      : unsigned((int64_t(v) + 2147483648LL) >> 16);
            EXPECT_EQ(got.pic->rgba16[4 * i], want) << i;
            EXPECT_EQ(got.pic->rgba16[4 * i + 1], want) << i;
        }
    }
}

// Pages that ImageMagick writes: each one by the page option.
TEST(PictureTiffInterop, ImageMagickPages) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    TempDir dir;
    std::vector<std::string> argv = {convert};
    std::vector<Raster> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(vola::interop::sample_picture(5 + i, 3 + i, 3, 8));
        const std::string p = dir.file("p" + std::to_string(i) + ".ppm");
        vola::interop::write_netpbm(p, pages.back());
        argv.push_back(p);
    }
    argv.push_back("TIFF:" + dir.file("pages.tif"));
    vola::interop::run_peer(argv, "", "", dir.path());
    for (int i = 0; i < 3; ++i) {
        vola_load_options o;
        vola_load_options_init(&o);
        o.page = i;
        vola_picture* pic = nullptr;
        vola_message msg;
        ASSERT_EQ(vola_load(dir.file("pages.tif").c_str(), &o, &pic, &msg), VOLA_STATUS_OK) << msg.text;
        EXPECT_EQ(pic->page_count, 3);
        EXPECT_TRUE(matches(*pic, pages[size_t(i)], 0, false));
        vola_picture_free(pic);
    }
}

// ---- Files vola saves, read by the peers ----

enum class Reader { ImageMagick, Pillow, Libtiff };

const char* reader_name(Reader r) {
    return r == Reader::ImageMagick ? "imagemagick" : r == Reader::Pillow ? "pillow" : "libtiff";
}

struct SaveCase {
    const char* name;
    int depth;     // of the picture: 1, 2, 3, 4, or 0 for a palette of colours entries
    int bits;      // 8 or 16
    int colours;   // palette pictures
};

const SaveCase SAVE_CASES[] = {
    {"grey8", 1, 8, 0},   {"grey_alpha8", 2, 8, 0}, {"rgb8", 3, 8, 0},        {"rgba8", 4, 8, 0},
    {"grey16", 1, 16, 0}, {"rgb16", 3, 16, 0},      {"rgba16", 4, 16, 0},     {"palette2", 0, 8, 2},
    {"palette13", 0, 8, 13}, {"palette200", 0, 8, 200},
};

class PictureTiffToPeer : public vola::interop::CaseTest<std::tuple<SaveCase, Reader>> {};

TEST_P(PictureTiffToPeer, PeerReadsWhatVolaSaves) {
    const auto& [c, reader] = GetParam();
    const int w = 37, h = 11;
    std::vector<int> idx;
    std::vector<uint8_t> rgb;
    const Raster src = c.depth ? vola::interop::sample_picture(w, h, c.depth, c.bits)
                               : vola::interop::indexed_picture(w, h, c.colours, &idx, &rgb);
    std::vector<uint8_t> rgba(size_t(w) * h * 4), indices, palette;
    std::vector<uint16_t> rgba16(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k) {
                const bool has_alpha = src.depth == 2 || src.depth == 4;
                const unsigned v = k == 3 ? (has_alpha ? src.at(x, y, src.depth - 1) : src.maxval)
                                          : src.colour(x, y, k);
                const size_t at = 4 * (size_t(y) * w + x) + k;
                rgba16[at] = uint16_t(src.maxval > 255 ? v : v * 257);
                rgba[at] = uint8_t(src.maxval > 255 ? v >> 8 : v);
            }
    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = w;
    pic.height = h;
    pic.channels = c.depth ? c.depth : 3;
    pic.rgba = rgba.data();
    pic.rgba16 = c.bits == 16 ? rgba16.data() : nullptr;
    if (!c.depth) {
        for (const int i : idx) indices.push_back(uint8_t(i));
        for (int i = 0; i < c.colours; ++i)
            palette.insert(palette.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255});
        pic.indices = indices.data();
        pic.palette = palette.data();
        pic.palette_size = c.colours;
        pic.palette_rows = 1;
    }
    const std::string file = dir.file("vola.tif");
    vola_message msg;
    ASSERT_EQ(vola_save(&pic, file.c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;

    if (reader == Reader::Libtiff) {
        VOLA_REQUIRE_PROGRAM(tiffinfo, "tiffinfo", "libtiff-tools");
        VOLA_REQUIRE_PROGRAM(tiffcp, "tiffcp", "libtiff-tools");
        const auto info = vola::interop::run({tiffinfo, "-D", file}, "", dir.file("info.txt"), dir.path());
        ASSERT_EQ(info.status, 0) << info.diagnostics;
        EXPECT_EQ(info.diagnostics, "") << "libtiff has something to say about the file";
        const Bytes text = vola::test::read_file(dir.file("info.txt"));
        EXPECT_NE(std::string(text.begin(), text.end()).find("Compression Scheme: LZW"), std::string::npos);
        // tiffcp decodes every strip; a fault in the LZW data fails it.
        const auto copy = vola::interop::run({tiffcp, "-c", "none", file, dir.file("copy.tif")}, "", "", dir.path());
        ASSERT_EQ(copy.status, 0) << copy.diagnostics;
        EXPECT_EQ(copy.diagnostics, "");
        return;
    }
    Raster got;
    if (reader == Reader::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        got = vola::interop::decode_with_convert(convert, file, 16, dir.path());
    } else {
        VOLA_REQUIRE_PILLOW(python);
        got = vola::interop::decode_with_pillow(python, file, dir.path());
    }
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    EXPECT_EQ(got.depth, c.depth ? c.depth : 3);
    // Pillow reads 16-bit colour at 8 bits; a 16-bit grey or any 8-bit sample
    // must come back exactly.
    EXPECT_TRUE(matches(pic, got, 0, false));
}

INSTANTIATE_TEST_SUITE_P(Peers, PictureTiffToPeer,
                         ::testing::Combine(::testing::ValuesIn(SAVE_CASES),
                                            ::testing::Values(Reader::ImageMagick, Reader::Pillow, Reader::Libtiff)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    reader_name(std::get<1>(info.param));
                         });

}  // namespace
