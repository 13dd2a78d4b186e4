// TIFF: vola_read_tif on files that libtiff itself writes here, the two
// writers checked through libtiff and through the reader, the refusals, write
// failures, and silence on broken files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::TempDir;

// ---- Fixtures written by libtiff itself ----

// A picture for libtiff to write; data holds the scanlines in file order
// (for planar configuration 2, one plane after another).
struct LibtiffImage {
    uint32_t width = 5;
    uint32_t height = 7;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rows_per_strip = 0;  // 0: one strip for the whole image
    uint16_t orientation = 0;     // 0: no Orientation tag at all
    uint16_t planar = PLANARCONFIG_CONTIG;
    bool tiled = false;
    std::vector<uint16_t> colormap;  // red, then green, then blue, 2^bits each
    Bytes data;
};

size_t scanline_bytes(const LibtiffImage& im) {
    const size_t samples = im.planar == PLANARCONFIG_CONTIG ? im.samples : 1;
    return (size_t(im.width) * samples * im.bits + 7) / 8;
}

// Bytes that differ from pixel to pixel and row to row.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + seed * 11 + (i >> 8) * 5);
    return b;
}

void make_tiff(const std::string& path, const LibtiffImage& im) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, im.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, im.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, im.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, im.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, im.planar);
    if (im.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, im.orientation);
    if ((im.photometric == PHOTOMETRIC_RGB && im.samples == 4) ||
        (im.photometric == PHOTOMETRIC_MINISBLACK && im.samples == 2)) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (!im.colormap.empty()) {
        const size_t n = size_t(1) << im.bits;
        ASSERT_EQ(im.colormap.size(), 3 * n);
        TIFFSetField(t, TIFFTAG_COLORMAP, im.colormap.data(), im.colormap.data() + n,
                     im.colormap.data() + 2 * n);
    }
    const size_t line = scanline_bytes(im);
    Bytes data = im.data;
    if (im.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        Bytes tile(size_t(TIFFTileSize(t)), 0);
        for (uint32_t y = 0; y < im.height; y += 16)
            for (uint32_t x = 0; x < im.width; x += 16)
                ASSERT_GE(TIFFWriteTile(t, tile.data(), x, y, 0, 0), 0);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.rows_per_strip ? im.rows_per_strip : im.height);
        const int planes = im.planar == PLANARCONFIG_CONTIG ? 1 : im.samples;
        ASSERT_GE(data.size(), line * im.height * planes);
        for (int p = 0; p < planes; ++p)
            for (uint32_t r = 0; r < im.height; ++r)
                ASSERT_EQ(TIFFWriteScanline(t, data.data() + (size_t(p) * im.height + r) * line, r,
                                            uint16_t(p)),
                          1);
    }
    TIFFClose(t);
}

// What libtiff reads back from a file: the tags the writers set and the scanlines.
struct Decoded {
    uint32_t width = 0, height = 0, rows_per_strip = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 0, orientation = 0,
             resolution_unit = 0;
    float x_resolution = 0, y_resolution = 0;
    bool has_extra_samples = false;
    std::vector<uint16_t> colormap;  // red, green, blue
    Bytes data;
};

// Keeps the test's own libtiff calls quiet: libtiff warns, for one, about a
// fourth sample without an ExtraSamples tag, which the writers never add.
int ignore_diagnostic(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Decoded decode_with_libtiff(const std::string& path) {
    Decoded d;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetWarningHandlerExtR(opts, ignore_diagnostic, nullptr);
    TIFF* t = TIFFOpenExt(path.c_str(), "r", opts);
    TIFFOpenOptionsFree(opts);
    EXPECT_NE(t, nullptr) << path;
    if (!t) return d;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &d.photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &d.rows_per_strip);
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &d.planar);
    TIFFGetField(t, TIFFTAG_ORIENTATION, &d.orientation);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &d.x_resolution);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &d.y_resolution);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &d.resolution_unit);
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    d.has_extra_samples = TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1;
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) {
        const size_t n = size_t(1) << d.bits;
        d.colormap.insert(d.colormap.end(), r, r + n);
        d.colormap.insert(d.colormap.end(), g, g + n);
        d.colormap.insert(d.colormap.end(), b, b + n);
    }
    const size_t line = size_t(TIFFScanlineSize64(t));
    d.data.resize(line * d.height);
    for (uint32_t row = 0; row < d.height; ++row)
        EXPECT_EQ(TIFFReadScanline(t, d.data.data() + row * line, row, 0), 1) << path << " row " << row;
    TIFFClose(t);
    return d;
}

// The tag numbers of a little-endian file's first directory, as stored.
std::vector<unsigned> directory_tags(const Bytes& file) {
    std::vector<unsigned> tags;
    auto u16 = [&](size_t at) { return unsigned(file.at(at) | file.at(at + 1) << 8); };
    const size_t ifd = file.at(4) | file.at(5) << 8 | file.at(6) << 16 | size_t(file.at(7)) << 24;
    for (unsigned i = 0, n = u16(ifd); i < n; ++i) tags.push_back(u16(ifd + 2 + 12 * i));
    return tags;
}

// ---- Expected values, from first principles ----

// Sample i of a file's scanline data (8 or 16 bits in host order).
unsigned file_sample(const Bytes& data, int bits, size_t i) {
    if (bits == 8) return data[i];
    uint16_t v;
    std::memcpy(&v, data.data() + 2 * i, 2);
    return v;
}

void put_sample(uint8_t* p, int bytes, unsigned v) {
    if (bytes == 1) {
        *p = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(p, &s, 2);
    }
}

// The caller's pixel for a file pixel: Rgbx32, Bgrx64 or one sample; false
// when the reader has no conversion between the two layouts.
bool expected_pixel(const Bytes& data, int bits, int samples, size_t pixel, int spp, int bps,
                    uint8_t* out) {
    const bool grey = samples == 1;
    if (samples != 1 && samples != 3 && samples != 4) return false;
    if (grey != (spp == 1) || (bits == 16 && grey && bps == 1)) return false;
    auto to_caller = [&](unsigned v) { return bits == 8 && bps == 2 ? v << 8 : bits == 16 && bps == 1 ? v >> 8 : v; };
    auto sample = [&](int k) { return k < samples ? to_caller(file_sample(data, bits, pixel * samples + k)) : 0u; };
    if (grey) {
        put_sample(out, bps, sample(0));
        return true;
    }
    const int order_rgb[4] = {0, 1, 2, 3};
    const int order_bgr[4] = {2, 1, 0, 3};
    const int* order = bps == 1 ? order_rgb : order_bgr;
    for (int k = 0; k < 4; ++k) put_sample(out + k * bps, bps, sample(order[k]));
    return true;
}

// ---- Reader: direct colour and grey ----

constexpr uint8_t UNTOUCHED = 0xEE;

struct Layout { int spp, bps; };
constexpr Layout CALLER_LAYOUTS[] = {{1, 1}, {1, 2}, {4, 1}, {4, 2}};

// Reads im through every caller layout into rows three pixels wider than the
// image and checks each delivered pixel and that the spare pixels stay untouched.
void check_every_layout(const std::string& path, const LibtiffImage& im, const std::string& what) {
    for (const Layout& l : CALLER_LAYOUTS) {
        SCOPED_TRACE(what + " into " + std::to_string(l.spp) + "x" + std::to_string(l.bps));
        const size_t pixel = size_t(l.spp) * l.bps;
        const int buffer_width = int(im.width) + 3;
        const size_t stride = size_t(buffer_width) * pixel;
        Bytes out(stride * im.height, UNTOUCHED);
        uint8_t want[8];
        const bool supported = expected_pixel(im.data, im.bits, im.samples, 0, l.spp, l.bps, want);
        vola_errno = 99;
        const int s = vola_read_tif(path.c_str(), out.data(), buffer_width, l.spp, l.bps, nullptr, nullptr);
        EXPECT_EQ(vola_errno, s);
        if (!supported) {
            EXPECT_EQ(s, VOLA_NO_SUPPORT);
            continue;
        }
        ASSERT_EQ(s, VOLA_OK);
        for (uint32_t r = 0; r < im.height; ++r) {
            const uint8_t* row = out.data() + r * stride;
            for (uint32_t x = 0; x < im.width; ++x) {
                expected_pixel(im.data, im.bits, im.samples, size_t(r) * im.width + x, l.spp, l.bps, want);
                ASSERT_EQ(0, std::memcmp(row + x * pixel, want, pixel)) << "row " << r << " pixel " << x;
            }
            for (size_t i = im.width * pixel; i < stride; ++i) ASSERT_EQ(row[i], UNTOUCHED) << "row " << r;
        }
    }
}

TEST(TiffRead, EveryDepthSampleCountCompressionAndStripSizeInEveryLayout) {
    TempDir dir;
    const uint16_t compressions[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                     COMPRESSION_PACKBITS};
    const uint32_t strips[] = {1, 3, 0};
    int n = 0;
    for (uint16_t bits : {8, 16})
        for (uint16_t samples : {1, 3, 4})
            for (uint16_t compression : compressions)
                for (uint32_t rows_per_strip : strips) {
                    LibtiffImage im;
                    im.bits = bits;
                    im.samples = samples;
                    im.photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
                    im.compression = compression;
                    im.rows_per_strip = rows_per_strip;
                    im.orientation = (n % 2) ? ORIENTATION_TOPLEFT : 0;  // a missing tag means top-left
                    im.data = pattern(scanline_bytes(im) * im.height, unsigned(n));
                    const std::string path = dir.file("f" + std::to_string(n++) + ".tif");
                    make_tiff(path, im);
                    check_every_layout(path, im,
                                       std::to_string(bits) + "-bit, " + std::to_string(samples) +
                                           " samples, compression " + std::to_string(compression) +
                                           ", rows per strip " + std::to_string(rows_per_strip));
                }
}

TEST(TiffRead, KnownPixelValues) {
    TempDir dir;
    struct Case {
        const char* name;
        uint16_t bits, samples, photometric;
        Bytes file_pixel;  // one pixel's samples as stored (16-bit ones little-endian)
        Layout layout;
        Bytes want;
    };
    const Case cases[] = {
        {"8-bit RGB into Rgbx32", 8, 3, PHOTOMETRIC_RGB, {10, 20, 30}, {4, 1}, {10, 20, 30, 0}},
        {"8-bit RGB into Bgrx64", 8, 3, PHOTOMETRIC_RGB, {10, 20, 30}, {4, 2}, {0, 30, 0, 20, 0, 10, 0, 0}},
        {"16-bit RGBA into Rgbx32", 16, 4, PHOTOMETRIC_RGB, {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE},
         {4, 1}, {0x12, 0x56, 0x9A, 0xDE}},
        {"8-bit grey into 16 bits", 8, 1, PHOTOMETRIC_MINISBLACK, {0x7F}, {1, 2}, {0x00, 0x7F}},
        {"0-is-white grey unchanged", 8, 1, PHOTOMETRIC_MINISWHITE, {0x21}, {1, 1}, {0x21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibtiffImage im;
        im.width = 1;
        im.height = 1;
        im.bits = c.bits;
        im.samples = c.samples;
        im.photometric = c.photometric;
        im.data = c.file_pixel;
        const std::string path = dir.file("k.tif");
        make_tiff(path, im);
        Bytes out(8, UNTOUCHED);
        ASSERT_EQ(vola_read_tif(path.c_str(), out.data(), 1, c.layout.spp, c.layout.bps, nullptr, nullptr), 0);
        out.resize(c.want.size());
        EXPECT_EQ(out, c.want);
    }
}

// ---- Reader: palette images ----

// Packs one index per byte into scanlines of bits per index, first pixel high.
Bytes pack_indices(const Bytes& indices, uint32_t width, uint32_t height, int bits) {
    const size_t line = (size_t(width) * bits + 7) / 8;
    Bytes out(line * height, 0);
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t x = 0; x < width; ++x)
            for (int k = 0; k < bits; ++k) {  // bit by bit: an index may straddle two bytes
                const size_t bit = size_t(x) * bits + k;
                if (indices[r * width + x] >> (bits - 1 - k) & 1) out[r * line + bit / 8] |= uint8_t(0x80 >> bit % 8);
            }
    return out;
}

TEST(TiffRead, PaletteImagesOfEveryDepthGiveIndicesPaletteAndPixels) {
    TempDir dir;
    for (int bits : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit palette");
        const uint32_t width = 13, height = 3;
        const size_t entries = size_t(1) << bits;
        LibtiffImage im;
        im.width = width;
        im.height = height;
        im.bits = uint16_t(bits);
        im.photometric = PHOTOMETRIC_PALETTE;
        im.compression = COMPRESSION_LZW;
        im.rows_per_strip = 2;
        for (int channel = 0; channel < 3; ++channel)
            for (size_t i = 0; i < entries; ++i)
                im.colormap.push_back(uint16_t(((i * 53 + channel * 97 + 1) & 0xFF) << 8 | 0x7F));
        Bytes indices(width * height);
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 7 + 3) % entries);
        im.data = pack_indices(indices, width, height, bits);
        const std::string path = dir.file("p.tif");
        make_tiff(path, im);

        const size_t row = 16;  // width rounded up to a multiple of 4
        Bytes idx(row * height, UNTOUCHED), pal(1024, UNTOUCHED), px(width * height * 8, UNTOUCHED);
        // Buffer width and layout are not consulted for palette images.
        ASSERT_EQ(vola_read_tif(path.c_str(), px.data(), 0, 3, 7, idx.data(), pal.data()), 0);
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t want[4] = {uint8_t(im.colormap[2 * entries + i] >> 8),
                                     uint8_t(im.colormap[entries + i] >> 8), uint8_t(im.colormap[i] >> 8), 0};
            ASSERT_EQ(0, std::memcmp(&pal[4 * i], want, 4)) << "entry " << i;
        }
        for (size_t i = 4 * entries; i < pal.size(); ++i) ASSERT_EQ(pal[i], UNTOUCHED) << i;
        for (uint32_t r = 0; r < height; ++r) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t k = indices[r * width + x];
                ASSERT_EQ(idx[r * row + x], k) << "row " << r << " pixel " << x;
                const uint8_t* p = &px[(size_t(r) * width + x) * 8];
                const uint8_t want[8] = {0, pal[4 * k], 0, pal[4 * k + 1], 0, pal[4 * k + 2], 0, 0};
                ASSERT_EQ(0, std::memcmp(p, want, 8)) << "row " << r << " pixel " << x;
            }
            for (size_t x = width; x < row; ++x) ASSERT_EQ(idx[r * row + x], UNTOUCHED);
        }
    }
}

TEST(TiffRead, PaletteEntryBecomesBgrx32AndBgrx64) {
    TempDir dir;
    LibtiffImage im;
    im.width = 5;
    im.height = 2;
    im.photometric = PHOTOMETRIC_PALETTE;
    im.colormap.assign(3 * 256, 0);
    im.colormap[9] = 0xFF00;        // red
    im.colormap[256 + 9] = 0x8000;  // green
    im.colormap[512 + 9] = 0x0100;  // blue
    im.data.assign(10, 9);
    const std::string path = dir.file("p.tif");
    make_tiff(path, im);
    Bytes idx(8 * 2, UNTOUCHED), pal(1024), px(5 * 2 * 8);
    ASSERT_EQ(vola_read_tif(path.c_str(), px.data(), 99, 4, 1, idx.data(), pal.data()), 0);
    EXPECT_EQ(Bytes(pal.begin() + 36, pal.begin() + 40), (Bytes{0x01, 0x80, 0xFF, 0x00}));
    const Bytes want_pixel{0x00, 0x01, 0x00, 0x80, 0x00, 0xFF, 0x00, 0x00};
    for (int i = 0; i < 10; ++i)  // rows 40 bytes apart: packed whatever the buffer width
        EXPECT_EQ(Bytes(px.begin() + 8 * i, px.begin() + 8 * i + 8), want_pixel) << i;
    EXPECT_EQ(Bytes(idx.begin(), idx.begin() + 8), (Bytes{9, 9, 9, 9, 9, UNTOUCHED, UNTOUCHED, UNTOUCHED}));
    EXPECT_EQ(idx[8], 9);
}

// ---- Reader: refusals ----

TEST(TiffRead, RefusalsGiveTheirStatus) {
    TempDir dir;
    auto grey = [](uint16_t bits) {
        LibtiffImage im;
        im.bits = bits;
        im.data = pattern(scanline_bytes(im) * im.height, bits);
        return im;
    };
    auto palette = [](uint16_t bits) {
        LibtiffImage im;
        im.bits = bits;
        im.photometric = PHOTOMETRIC_PALETTE;
        im.colormap.assign(3 * (size_t(1) << bits), 0x1234);
        im.data.assign(scanline_bytes(im) * im.height, 0);
        return im;
    };
    struct Case {
        const char* name;
        LibtiffImage im;
        Layout layout;
        int buffer_width;  // -1: the image width
        bool with_palette_buffers;
        int want;
    };
    std::vector<Case> cases;
    {
        LibtiffImage im = grey(8);
        im.orientation = ORIENTATION_BOTRIGHT;
        cases.push_back({"orientation 4", im, {1, 1}, -1, false, VOLA_NO_SUPPORT});
    }
    {
        LibtiffImage im = grey(8);
        im.samples = 3;
        im.photometric = PHOTOMETRIC_RGB;
        im.planar = PLANARCONFIG_SEPARATE;
        im.data = pattern(scanline_bytes(im) * im.height * 3, 1);
        cases.push_back({"planar configuration 2", im, {4, 1}, -1, false, VOLA_NO_SUPPORT});
    }
    {
        LibtiffImage im = grey(8);
        im.tiled = true;
        cases.push_back({"tiled", im, {1, 1}, -1, false, VOLA_NO_SUPPORT});
    }
    cases.push_back({"4-bit grey", grey(4), {1, 1}, -1, false, VOLA_NO_SUPPORT});
    cases.push_back({"32-bit grey", grey(32), {1, 2}, -1, false, VOLA_NO_SUPPORT});
    cases.push_back({"8-bit grey into 4 samples", grey(8), {4, 1}, -1, false, VOLA_NO_SUPPORT});
    cases.push_back({"16-bit grey into bytes", grey(16), {1, 1}, -1, false, VOLA_NO_SUPPORT});
    cases.push_back({"buffer width below the width", grey(8), {1, 1}, 4, false, VOLA_NO_SUPPORT});
    cases.push_back({"negative buffer width", grey(8), {1, 1}, -5, false, VOLA_NO_SUPPORT});
    cases.push_back({"buffer width above the width", grey(8), {1, 1}, 6, false, VOLA_OK});
    {
        LibtiffImage im = grey(8);
        im.samples = 2;
        im.data = pattern(scanline_bytes(im) * im.height, 2);
        cases.push_back({"2 samples", im, {4, 1}, -1, false, VOLA_NO_SUPPORT});
    }
    {
        LibtiffImage im = grey(8);
        im.samples = 3;
        im.photometric = PHOTOMETRIC_RGB;
        im.data = pattern(scanline_bytes(im) * im.height, 3);
        cases.push_back({"colour into 1 sample", im, {1, 1}, -1, false, VOLA_NO_SUPPORT});
    }
    {
        // 4:2:0 YCbCr scanlines are not W x S bytes; reading one into a
        // buffer sized for that would overrun it.
        LibtiffImage im = grey(8);
        im.width = 4;
        im.height = 2;
        im.samples = 3;
        im.photometric = PHOTOMETRIC_YCBCR;
        im.data.assign(64, 0x40);
        cases.push_back({"subsampled YCbCr", im, {4, 1}, -1, false, VOLA_NO_SUPPORT});
    }
    cases.push_back({"16-bit palette", palette(16), {4, 2}, -1, true, VOLA_NO_SUPPORT});
    cases.push_back({"palette without its buffers", palette(8), {4, 2}, -1, false, VOLA_BAD_TYPE});
    {
        LibtiffImage im = palette(8);
        im.samples = 3;
        im.data.assign(scanline_bytes(im) * im.height, 0);
        cases.push_back({"palette of 3 samples", im, {4, 2}, -1, true, VOLA_NO_SUPPORT});
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("r" + std::to_string(i) + ".tif");
        if (c.im.photometric == PHOTOMETRIC_YCBCR) {
            // libtiff writes subsampled YCbCr only as whole strips.
            TIFF* t = TIFFOpen(path.c_str(), "w");
            ASSERT_NE(t, nullptr);
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.im.width);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.im.height);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.im.height);
            ASSERT_GT(TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(c.im.data.data()), 12), 0);
            TIFFClose(t);
        } else {
            make_tiff(path, c.im);
        }
        const int bw = c.buffer_width == -1 ? int(c.im.width) : c.buffer_width;
        Bytes px(64 * 64 * 8), idx(64 * 64), pal(4 * 65536);
        vola_errno = 99;
        const int s = vola_read_tif(path.c_str(), px.data(), bw, c.layout.spp, c.layout.bps,
                                    c.with_palette_buffers ? idx.data() : nullptr,
                                    c.with_palette_buffers ? pal.data() : nullptr);
        EXPECT_EQ(s, c.want);
        EXPECT_EQ(vola_errno, c.want);
    }

    // Each of the palette outputs alone is not enough either.
    const std::string path = dir.file("pal.tif");
    make_tiff(path, palette(8));
    Bytes px(5 * 7 * 8), idx(8 * 7), pal(1024);
    EXPECT_EQ(vola_read_tif(path.c_str(), px.data(), 5, 4, 2, idx.data(), nullptr), VOLA_BAD_TYPE);
    EXPECT_EQ(vola_read_tif(path.c_str(), px.data(), 5, 4, 2, nullptr, pal.data()), VOLA_BAD_TYPE);
    EXPECT_EQ(vola_errno, VOLA_BAD_TYPE);
}

// A little-endian uncompressed TIFF of 8-bit samples, its directory before
// its data so that cutting the file short removes image data only. The
// strips hold data_bytes of pattern (0: all that the rows need).
Bytes handmade_tiff(uint32_t width, uint32_t height, uint32_t rows_per_strip, uint16_t samples = 1,
                    size_t data_bytes = 0) {
    using namespace vola::test;
    const uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
    const uint32_t row_bytes = width * samples;
    const uint16_t entries = 9;
    const uint32_t offsets_at = 8 + 2 + entries * 12 + 4;
    const uint32_t counts_at = offsets_at + 4 * strips;
    const uint32_t data_at = strips == 1 ? offsets_at : counts_at + 4 * strips;
    Bytes b;
    put_text(b, "II");
    put_u16le(b, 42);
    put_u32le(b, 8);
    put_u16le(b, entries);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put_u16le(b, tag);
        put_u16le(b, type);
        put_u32le(b, count);
        if (type == 3) {  // one SHORT, left-justified in the value field
            put_u16le(b, value);
            put_u16le(b, 0);
        } else {
            put_u32le(b, value);
        }
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, 1, 8);
    entry(259, 3, 1, COMPRESSION_NONE);
    entry(262, 3, 1, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    entry(273, 4, strips, strips == 1 ? data_at : offsets_at);
    entry(277, 3, 1, samples);
    entry(278, 4, 1, rows_per_strip);
    entry(279, 4, strips, strips == 1 ? row_bytes * height : counts_at);
    put_u32le(b, 0);
    if (strips > 1) {
        for (uint32_t s = 0; s < strips; ++s) put_u32le(b, data_at + s * row_bytes * rows_per_strip);
        for (uint32_t s = 0; s < strips; ++s)
            put_u32le(b, row_bytes * std::min(rows_per_strip, height - s * rows_per_strip));
    }
    const Bytes data = pattern(data_bytes ? data_bytes : size_t(row_bytes) * height, 5);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(TiffRead, FilesCutShortGiveReadError) {
    TempDir dir;
    for (uint32_t rows_per_strip : {1u, 4u, 16u}) {
        SCOPED_TRACE("rows per strip " + std::to_string(rows_per_strip));
        Bytes file = handmade_tiff(8, 16, rows_per_strip);
        const std::string path = dir.file("cut.tif");
        vola::test::write_file(path, file);
        Bytes px(8 * 16);
        ASSERT_EQ(vola_read_tif(path.c_str(), px.data(), 8, 1, 1, nullptr, nullptr), VOLA_OK);
        EXPECT_EQ(Bytes(px.begin(), px.end()), Bytes(file.end() - 128, file.end()));
        file.erase(file.end() - 60, file.end());
        vola::test::write_file(path, file);
        EXPECT_EQ(vola_read_tif(path.c_str(), px.data(), 8, 1, 1, nullptr, nullptr), VOLA_READ_ERROR);
        EXPECT_EQ(vola_errno, VOLA_READ_ERROR);
    }
}

TEST(TiffRead, HugeDimensionsGiveAStatusWithoutTouchingTheBuffer) {
    TempDir dir;
    // Scanlines of 3 GiB: more than any work buffer the library takes.
    const std::string path = dir.file("huge.tif");
    vola::test::write_file(path, handmade_tiff(uint32_t(1) << 30, 1, 1, 3, 64));
    Bytes px(64, UNTOUCHED);
    const int s = vola_read_tif(path.c_str(), px.data(), 1 << 30, 4, 1, nullptr, nullptr);
    EXPECT_EQ(s, VOLA_NO_MEMORY);
    EXPECT_EQ(px, Bytes(64, UNTOUCHED));
}

TEST(TiffRead, FilesLibtiffCannotOpenGiveBadOpen) {
    TempDir dir;
    vola::test::write_file(dir.file("bmp.tif"), Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes px(16);
    EXPECT_EQ(vola_read_tif(dir.file("bmp.tif").c_str(), px.data(), 1, 1, 1, nullptr, nullptr), VOLA_BAD_OPEN);
    EXPECT_EQ(vola_read_tif(dir.file("none.tif").c_str(), px.data(), 1, 1, 1, nullptr, nullptr), VOLA_BAD_OPEN);
    EXPECT_EQ(vola_read_tif(nullptr, px.data(), 1, 1, 1, nullptr, nullptr), VOLA_BAD_OPEN);
    EXPECT_EQ(vola_errno, VOLA_BAD_OPEN);
}

// libtiff's messages about a broken file never reach the terminal, while the
// process-wide handlers, which belong to the host program, stay as they were.
TEST(TiffRead, BrokenFilesPrintNothing) {
    TempDir dir;
    Bytes cut = handmade_tiff(8, 16, 4);
    cut.erase(cut.end() - 60, cut.end());
    vola::test::write_file(dir.file("cut.tif"), cut);
    Bytes junk{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
    for (int i = 0; i < 40; ++i) junk.push_back(uint8_t(i * 13));
    vola::test::write_file(dir.file("junk.tif"), junk);
    // LZW data overwritten with garbage.
    LibtiffImage im;
    im.compression = COMPRESSION_LZW;
    im.data = pattern(5 * 7, 3);
    make_tiff(dir.file("lzw.tif"), im);
    Bytes lzw = vola::test::read_file(dir.file("lzw.tif"));
    for (size_t i = 8; i < 20; ++i) lzw[i] = 0xFF;
    vola::test::write_file(dir.file("lzw.tif"), lzw);

    Bytes px(5 * 16 * 8);
    testing::internal::CaptureStderr();
    const int cut_status = vola_read_tif(dir.file("cut.tif").c_str(), px.data(), 8, 1, 1, nullptr, nullptr);
    const int junk_status = vola_read_tif(dir.file("junk.tif").c_str(), px.data(), 8, 1, 1, nullptr, nullptr);
    const int lzw_status = vola_read_tif(dir.file("lzw.tif").c_str(), px.data(), 5, 1, 1, nullptr, nullptr);
    const int none_status = vola_read_tif(dir.file("none.tif").c_str(), px.data(), 8, 1, 1, nullptr, nullptr);
    const int nodir_status =
        vola_write_tif(dir.file("no/such/dir.tif").c_str(), px.data(), 1, 1, 2, 1, 2, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cut_status, VOLA_READ_ERROR);
    EXPECT_NE(junk_status, VOLA_OK);
    EXPECT_EQ(lzw_status, VOLA_READ_ERROR);
    EXPECT_EQ(none_status, VOLA_BAD_OPEN);
    EXPECT_EQ(nodir_status, VOLA_BAD_OPEN);

    testing::internal::CaptureStderr();
    TIFF* t = TIFFOpen(dir.file("none.tif").c_str(), "r");
    EXPECT_EQ(t, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "") << "the host's own libtiff calls still report";
}

// One decoder stands under both faces, so a fix to it shows in both. libjpeg
// only warns about damaged JPEG data and fills it in with grey; both the
// design's reader and the picture layer refuse the file instead of
// delivering the grey.
TEST(TiffRead, DamagedJpegDataIsRefusedThroughBothFaces) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff lacks its JPEG codec";
    TempDir dir;
    const std::string path = dir.file("jpeg.tif");
    const uint32_t w = 32, h = 16;
    {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);  // RGB scanlines, which the design's reader takes
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        const Bytes row = pattern(size_t(w) * 3, 1);
        for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, const_cast<uint8_t*>(row.data()), y, 0), 1);
        TIFFClose(t);
    }
    Bytes file = vola::test::read_file(path);
    uint64_t offset = 0, count = 0;
    {
        TIFF* r = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(r, nullptr);
        offset = TIFFGetStrileOffset(r, 0);
        count = TIFFGetStrileByteCount(r, 0);
        TIFFClose(r);
    }
    Bytes px(size_t(w) * h * 4);
    ASSERT_EQ(vola_read_tif(path.c_str(), px.data(), int(w), 4, 1, nullptr, nullptr), VOLA_OK);
    vola_picture* pic = nullptr;
    vola_message msg;
    ASSERT_EQ(vola_load_memory(file.data(), file.size(), nullptr, &pic, &msg), VOLA_STATUS_OK) << msg.text;
    vola_picture_free(pic);

    // Entropy-coded data near the strip's end, clear of its markers.
    for (uint64_t i = offset + count * 3 / 4; i < offset + count - 2; ++i) file.at(size_t(i)) = 0;
    vola::test::write_file(path, file);
    EXPECT_EQ(vola_read_tif(path.c_str(), px.data(), int(w), 4, 1, nullptr, nullptr), VOLA_READ_ERROR);
    EXPECT_EQ(vola_errno, VOLA_READ_ERROR);
    pic = nullptr;
    EXPECT_EQ(vola_load_memory(file.data(), file.size(), nullptr, &pic, &msg), VOLA_STATUS_CORRUPT);
    EXPECT_EQ(std::string(msg.text).rfind("TIFF: the JPEG data is damaged: ", 0), 0u) << msg.text;
    EXPECT_EQ(pic, nullptr);
}

// ---- Writers ----

struct WriteCase { int bbps, bspp, bytes, samples; };
constexpr WriteCase WRITE_CASES[] = {
    {1, 4, 1, 3}, {1, 4, 1, 4}, {2, 4, 1, 3}, {2, 4, 1, 4},
    {2, 1, 1, 1}, {2, 1, 2, 1}, {2, 4, 2, 3}, {2, 4, 2, 4},
};

// The file samples a writer makes of one caller pixel: Rgbx32 in order,
// Bgrx64 reversed, 16 bits narrowed to their high byte for 8-bit files.
std::vector<unsigned> file_samples_of(const uint8_t* p, const WriteCase& c) {
    std::vector<unsigned> v;
    auto in = [&](int k) {
        if (c.bbps == 1) return unsigned(p[k]);
        uint16_t s;
        std::memcpy(&s, p + 2 * k, 2);
        return unsigned(s);
    };
    const int bgr[4] = {2, 1, 0, 3};
    for (int k = 0; k < c.samples; ++k) {
        unsigned s = in(c.bspp == 1 ? 0 : c.bbps == 1 ? k : bgr[k]);
        if (c.bbps == 2 && c.bytes == 1) s >>= 8;
        v.push_back(s);
    }
    return v;
}

TEST(TiffWrite, EveryCombinationIsReadBackExactlyByLibtiffAndByTheReader) {
    TempDir dir;
    const uint32_t width = 7, height = 5;
    for (const WriteCase& c : WRITE_CASES)
        for (int extra : {0, 2}) {
            SCOPED_TRACE("buffer " + std::to_string(c.bspp) + "x" + std::to_string(c.bbps) + " to file " +
                         std::to_string(c.samples) + "x" + std::to_string(c.bytes) + ", buffer width +" +
                         std::to_string(extra));
            const int buffer_width = int(width) + extra;
            const size_t in_pixel = size_t(c.bspp) * c.bbps;
            const size_t stride = buffer_width * in_pixel;
            const Bytes buffer = pattern(stride * height, unsigned(c.samples * 3 + c.bytes + extra));
            const std::string path = dir.file("w.tif");
            vola_errno = 99;
            ASSERT_EQ(vola_write_tif(path.c_str(), buffer.data(), buffer_width, c.samples, c.bytes, c.bspp,
                                     c.bbps, int(width), int(height)),
                      VOLA_OK);
            EXPECT_EQ(vola_errno, VOLA_OK);

            const Decoded d = decode_with_libtiff(path);
            EXPECT_EQ(d.width, width);
            EXPECT_EQ(d.height, height);
            EXPECT_EQ(d.bits, 8 * c.bytes);
            EXPECT_EQ(d.samples, c.samples);
            EXPECT_EQ(d.photometric, c.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
            EXPECT_EQ(d.compression, COMPRESSION_LZW);
            EXPECT_EQ(d.rows_per_strip, 2u);
            EXPECT_EQ(d.planar, PLANARCONFIG_CONTIG);
            EXPECT_EQ(d.orientation, ORIENTATION_TOPLEFT);
            EXPECT_EQ(d.x_resolution, 1.0f);
            EXPECT_EQ(d.y_resolution, 1.0f);
            EXPECT_EQ(d.resolution_unit, RESUNIT_NONE);
            EXPECT_FALSE(d.has_extra_samples);
            EXPECT_TRUE(d.colormap.empty());
            // The tags set, plus the strip offsets and counts libtiff adds: nothing else.
            EXPECT_EQ(directory_tags(vola::test::read_file(path)),
                      (std::vector<unsigned>{256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 282, 283, 284, 296}));

            LibtiffImage as_file;  // what the file should hold, for the reader's check
            as_file.width = width;
            as_file.height = height;
            as_file.bits = uint16_t(8 * c.bytes);
            as_file.samples = uint16_t(c.samples);
            for (uint32_t r = 0; r < height; ++r)
                for (uint32_t x = 0; x < width; ++x)
                    for (unsigned s : file_samples_of(&buffer[r * stride + x * in_pixel], c))
                        for (int k = 0; k < c.bytes; ++k) as_file.data.push_back(uint8_t(s >> (8 * k)));
            ASSERT_EQ(d.data, as_file.data);
            check_every_layout(path, as_file, "read back");
        }
}

TEST(TiffWrite, KnownSampleValues) {
    TempDir dir;
    const uint8_t bgrx64[8] = {0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40};
    struct Case { int bytes; Bytes want; };
    const Case cases[] = {{1, {0x30, 0x20, 0x10, 0x40}}, {2, {0x00, 0x30, 0x00, 0x20, 0x00, 0x10, 0x00, 0x40}}};
    for (const auto& c : cases) {
        const std::string path = dir.file("k.tif");
        ASSERT_EQ(vola_write_tif(path.c_str(), bgrx64, 1, 4, c.bytes, 4, 2, 1, 1), 0);
        EXPECT_EQ(decode_with_libtiff(path).data, c.want) << c.bytes;
    }
}

TEST(TiffWrite, ColorIndexFilesOfEveryDepthRoundTrip) {
    TempDir dir;
    for (int bits = 1; bits <= 8; ++bits)
        for (uint32_t width : {5u, 13u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width));
            const uint32_t height = 3;
            const size_t entries = size_t(1) << bits;
            const size_t line = (width * bits + 7) / 8;
            const int stride = int(line) + 3;
            Bytes indices(width * height);
            for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 5 + bits) % entries);
            const Bytes packed = pack_indices(indices, width, height, bits);
            Bytes rows(stride * height, 0xA5);  // bytes past each scanline are not taken
            for (uint32_t r = 0; r < height; ++r)
                std::memcpy(&rows[r * stride], &packed[r * line], line);
            const Bytes palette = pattern(4 * entries, unsigned(bits));
            const std::string path = dir.file("c.tif");
            ASSERT_EQ(vola_write_tif_color_index(path.c_str(), rows.data(), stride, bits, 0, 0, int(width),
                                                 int(height), palette.data()),
                      VOLA_OK);

            const Decoded d = decode_with_libtiff(path);
            EXPECT_EQ(d.bits, bits);
            EXPECT_EQ(d.samples, 1);
            EXPECT_EQ(d.photometric, PHOTOMETRIC_PALETTE);
            EXPECT_EQ(d.compression, COMPRESSION_LZW);
            EXPECT_EQ(d.rows_per_strip, 2u);
            EXPECT_EQ(d.orientation, ORIENTATION_TOPLEFT);
            EXPECT_EQ(d.resolution_unit, RESUNIT_NONE);
            EXPECT_EQ(d.x_resolution, 1.0f);
            EXPECT_EQ(d.data, packed);
            EXPECT_EQ(directory_tags(vola::test::read_file(path)),
                      (std::vector<unsigned>{256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 282, 283, 284, 296, 320}));
            ASSERT_EQ(d.colormap.size(), 3 * entries);
            for (size_t i = 0; i < entries; ++i) {
                EXPECT_EQ(d.colormap[i], palette[4 * i + 2] << 8) << "red " << i;
                EXPECT_EQ(d.colormap[entries + i], palette[4 * i + 1] << 8) << "green " << i;
                EXPECT_EQ(d.colormap[2 * entries + i], palette[4 * i] << 8) << "blue " << i;
            }

            const size_t row = (width + 3) & ~3u;
            Bytes idx(row * height), pal(1024, UNTOUCHED), px(width * height * 8);
            ASSERT_EQ(vola_read_tif(path.c_str(), px.data(), 0, 0, 0, idx.data(), pal.data()), VOLA_OK);
            for (uint32_t r = 0; r < height; ++r)
                EXPECT_EQ(Bytes(&idx[r * row], &idx[r * row] + width),
                          Bytes(&indices[r * width], &indices[r * width] + width));
            for (size_t i = 0; i < entries; ++i) {
                const Bytes want{palette[4 * i], palette[4 * i + 1], palette[4 * i + 2], 0};
                EXPECT_EQ(Bytes(&pal[4 * i], &pal[4 * i] + 4), want) << i;
            }
            EXPECT_EQ(pal[4 * entries % 1024], entries == 256 ? palette[0] : UNTOUCHED);
        }
}

TEST(TiffWrite, RefusedCallsLeaveAnExistingFileUntouched) {
    TempDir dir;
    const std::string path = dir.file("keep.tif");
    const Bytes before{'k', 'e', 'e', 'p'};
    const Bytes pixels(16 * 16 * 8, 1), palette(1024, 2);
    struct Case { const char* name; std::function<int()> call; };
    const char* p = path.c_str();
    const Case cases[] = {
        {"1-sample 8-bit buffer", [&] { return vola_write_tif(p, pixels.data(), 4, 1, 1, 1, 1, 4, 4); }},
        {"8-bit buffer as 16-bit file", [&] { return vola_write_tif(p, pixels.data(), 4, 4, 2, 4, 1, 4, 4); }},
        {"2 samples", [&] { return vola_write_tif(p, pixels.data(), 4, 2, 1, 4, 1, 4, 4); }},
        {"1-sample buffer as colour", [&] { return vola_write_tif(p, pixels.data(), 4, 3, 1, 1, 2, 4, 4); }},
        {"buffer width below the width", [&] { return vola_write_tif(p, pixels.data(), 3, 3, 1, 4, 1, 4, 4); }},
        {"width 0", [&] { return vola_write_tif(p, pixels.data(), 4, 3, 1, 4, 1, 0, 4); }},
        {"negative height", [&] { return vola_write_tif(p, pixels.data(), 4, 3, 1, 4, 1, 4, -1); }},
        {"no pixels", [&] { return vola_write_tif(p, nullptr, 4, 3, 1, 4, 1, 4, 4); }},
        {"bits 0", [&] { return vola_write_tif_color_index(p, pixels.data(), 8, 0, 0, 0, 4, 4, palette.data()); }},
        {"bits 9", [&] { return vola_write_tif_color_index(p, pixels.data(), 8, 9, 0, 0, 4, 4, palette.data()); }},
        {"bits 16", [&] { return vola_write_tif_color_index(p, pixels.data(), 8, 16, 0, 0, 4, 4, palette.data()); }},
        {"8-bit stride short of a scanline",
         [&] { return vola_write_tif_color_index(p, pixels.data(), 4, 8, 0, 0, 5, 4, palette.data()); }},
        {"4-bit stride short of a scanline",
         [&] { return vola_write_tif_color_index(p, pixels.data(), 2, 4, 0, 0, 5, 4, palette.data()); }},
        {"index width 0", [&] { return vola_write_tif_color_index(p, pixels.data(), 8, 8, 0, 0, 0, 4, palette.data()); }},
        {"no palette", [&] { return vola_write_tif_color_index(p, pixels.data(), 8, 8, 0, 0, 4, 4, nullptr); }},
    };
    for (const auto& c : cases) {
        vola::test::write_file(path, before);
        vola_errno = 99;
        EXPECT_EQ(c.call(), VOLA_NO_SUPPORT) << c.name;
        EXPECT_EQ(vola_errno, VOLA_NO_SUPPORT) << c.name;
        EXPECT_EQ(vola::test::read_file(path), before) << c.name;
    }
    // The smallest stride that holds a scanline is accepted.
    EXPECT_EQ(vola_write_tif_color_index(p, pixels.data(), 3, 4, 0, 0, 5, 4, palette.data()), VOLA_OK);
}

// Limits the size of files this process writes, so writes past it fail, and
// restores the limit on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(TiffWrite, FailedWritesAndAFailedCloseGiveWriteError) {
    TempDir dir;
    // Rows that do not fit: a scanline write fails.
    const Bytes noise = pattern(256 * 64 * 8, 9);
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(vola_write_tif(dir.file("big.tif").c_str(), noise.data(), 256, 4, 2, 4, 2, 256, 64),
                  VOLA_WRITE_ERROR);
        EXPECT_EQ(vola_errno, VOLA_WRITE_ERROR);
    }
    // All rows fit but the directory, written when the file is closed, does not.
    const Bytes pixels = pattern(3 * 2 * 2, 4), palette(8, 0x33);
    const std::string path = dir.file("small.tif");
    const std::function<int()> writes[] = {
        [&] { return vola_write_tif(path.c_str(), pixels.data(), 3, 1, 2, 1, 2, 3, 2); },
        [&] { return vola_write_tif_color_index(path.c_str(), pixels.data(), 1, 1, 0, 0, 3, 2, palette.data()); },
    };
    for (const auto& write : writes) {
        ASSERT_EQ(write(), VOLA_OK);
        const Bytes whole = vola::test::read_file(path);
        const uint32_t directory_at = whole[4] | whole[5] << 8 | whole[6] << 16 | uint32_t(whole[7]) << 24;
        ASSERT_GT(directory_at, 8u);
        ASSERT_LT(directory_at + 4, whole.size());
        FileSizeLimit limit(directory_at + 4);
        ASSERT_TRUE(limit.ok());
        vola_errno = 99;
        EXPECT_EQ(write(), VOLA_WRITE_ERROR);
        EXPECT_EQ(vola_errno, VOLA_WRITE_ERROR);
    }
}

}  // namespace
