// TIFF through the picture layer: files that libtiff itself writes here in
// every layout it can make (strips and tiles, both planar configurations,
// all orientations, 1 to 16-bit, signed and floating-point samples, alpha
// of each kind, CMYK, palettes, YCbCr), pages, broken files, and saves read
// back through libtiff and through the loader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::TempDir;

int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Opens path through libtiff with its diagnostics kept off the test's output.
TIFF* open_quietly(const std::string& path, const char* mode) {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(o, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(o, quiet, nullptr);
    TIFF* t = TIFFOpenExt(path.c_str(), mode, o);
    TIFFOpenOptionsFree(o);
    return t;
}

// ---- Fixtures written by libtiff ----

// A picture for libtiff to write. value(x, y, c) gives sample c of the stored
// pixel at column x of stored row y: an integer (signed ones negative) or,
// for floating-point samples, the float itself.
struct Fixture {
    uint32_t width = 5, height = 4;
    uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = 0;  // 0: no tag
    int extra = -1;            // ExtraSamples type of the sample after the colour ones; -1 none
    int extra_count = 1;       // ExtraSamples entries: the first `extra`, the rest unspecified
    bool tiled = false;
    uint32_t rows_per_strip = 0;  // 0: one strip
    const char* mode = "wl";  // libtiff's open mode: byte order, BigTIFF
    uint16_t inkset = INKSET_CMYK;
    bool jpeg_rgb = false;  // JPEG compression of YCbCr, given RGB scanlines for libtiff to convert
    std::vector<uint16_t> colormap;  // red, green, blue, 2^bits each
    bool resolution = false;         // X- and YResolution tags
    std::function<double(uint32_t, uint32_t, int)> value;
};

uint16_t to_half(float f) {
    if (f == 0) return 0;
    uint32_t b;
    std::memcpy(&b, &f, 4);
    const uint32_t sign = (b >> 16) & 0x8000;
    const int e = int((b >> 23) & 0xFF) - 127 + 15;
    return uint16_t(sign | uint32_t(e) << 10 | ((b >> 13) & 0x3FF));
}

// Appends sample v of the fixture's kind to a row being packed at bit.
void put(Bytes& row, uint64_t& bit, const Fixture& f, double v) {
    auto bytes = [&](const void* p, size_t n) {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) row[size_t(bit / 8) + i] = s[i];
        bit += 8 * n;
    };
    if (f.format == SAMPLEFORMAT_IEEEFP) {
        if (f.bits == 16) {
            const uint16_t h = to_half(float(v));
            bytes(&h, 2);
        } else if (f.bits == 32) {
            const float x = float(v);
            bytes(&x, 4);
        } else {
            bytes(&v, 8);
        }
        return;
    }
    const uint64_t u = uint64_t(int64_t(v)) & (f.bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << f.bits) - 1);
    if (f.bits == 64) {
        bytes(&u, 8);
    } else if (f.bits == 16) {
        const uint16_t s = uint16_t(u);
        bytes(&s, 2);
    } else if (f.bits == 32) {
        const uint32_t s = uint32_t(u);
        bytes(&s, 4);
    } else {
        for (int k = f.bits - 1; k >= 0; --k, ++bit)
            if ((u >> k) & 1) row[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
    }
}

// Packs count pixels of stored row y from column x0 (zeros past the width),
// all samples or only plane's.
Bytes pack(const Fixture& f, uint32_t y, uint32_t x0, uint32_t count, int plane) {
    const int n = plane < 0 ? f.samples : 1;
    Bytes row((size_t(count) * n * f.bits + 7) / 8, 0);
    uint64_t bit = 0;
    for (uint32_t x = x0; x < x0 + count; ++x)
        for (int c = 0; c < n; ++c)
            put(row, bit, f, x < f.width && y < f.height ? f.value(x, y, plane < 0 ? c : plane) : 0);
    return row;
}

Bytes write_fixture(const TempDir& dir, const Fixture& f, int pages = 1) {
    const std::string path = dir.file("fixture.tif");
    TIFF* t = open_quietly(path, f.mode);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    for (int page = 0; page < pages; ++page) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.samples);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, f.format);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, f.planar);
        if (f.jpeg_rgb) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (f.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, f.inkset);
        if (f.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, f.orientation);
        if (f.resolution) {
            TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0);
        }
        if (f.extra >= 0) {
            std::vector<uint16_t> extra(size_t(f.extra_count), EXTRASAMPLE_UNSPECIFIED);
            extra[0] = uint16_t(f.extra);
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, f.extra_count, extra.data());
        }
        if (!f.colormap.empty()) {
            const size_t n = size_t(1) << f.bits;
            TIFFSetField(t, TIFFTAG_COLORMAP, f.colormap.data(), f.colormap.data() + n, f.colormap.data() + 2 * n);
        }
        const int planes = f.planar == PLANARCONFIG_SEPARATE ? f.samples : 1;
        if (f.tiled) {
            const uint32_t tw = 16, th = 16;
            TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
            TIFFSetField(t, TIFFTAG_TILELENGTH, th);
            for (int p = 0; p < planes; ++p)
                for (uint32_t y0 = 0; y0 < f.height; y0 += th)
                    for (uint32_t x0 = 0; x0 < f.width; x0 += tw) {
                        Bytes tile;
                        for (uint32_t y = y0; y < y0 + th; ++y) {
                            const Bytes r = pack(f, y, x0, tw, planes == 1 ? -1 : p);
                            tile.insert(tile.end(), r.begin(), r.end());
                        }
                        EXPECT_EQ(size_t(TIFFTileSize(t)), tile.size());
                        EXPECT_GE(TIFFWriteTile(t, tile.data(), x0, y0, 0, uint16_t(p)), 0);
                    }
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip ? f.rows_per_strip : f.height);
            for (int p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < f.height; ++y) {
                    Bytes r = pack(f, y, 0, f.width, planes == 1 ? -1 : p);
                    EXPECT_EQ(TIFFWriteScanline(t, r.data(), y, uint16_t(p)), 1);
                }
        }
        if (pages > 1) TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return vola::test::read_file(path);
}

// ---- Loading through the public calls ----

using vola::test::Loaded;

void load(const Bytes& file, Loaded& out, int page = 0, bool probe = false, uint64_t max_pixels = 0) {
    vola_load_options o;
    vola_load_options_init(&o);
    o.page = page;
    o.max_pixels = max_pixels;
    vola_message msg;
    vola_picture* p = nullptr;
    out.status = probe ? vola_probe_memory(file.data(), file.size(), &o, &p, &msg)
                       : vola_load_memory(file.data(), file.size(), &o, &p, &msg);
    out.pic.reset(p);
    out.message = msg.text;
}

// ---- Expected pixels, worked out from the sample values ----

// A sample as 16 bits: integers scaled from their range (signed ones offset
// by half of it first), floats from 0..1.
uint32_t expect16(const Fixture& f, double v) {
    if (f.format == SAMPLEFORMAT_IEEEFP) return v <= 0 ? 0 : v >= 1 ? 65535 : uint32_t(v * 65535 + 0.5);
    int bits = f.bits;
    uint64_t u = uint64_t(int64_t(v));
    if (f.format == SAMPLEFORMAT_INT) u = uint64_t(int64_t(v) + (int64_t(1) << (bits - 1)));
    if (bits > 16) {
        u >>= bits - 16;
        bits = 16;
    }
    const uint64_t max = (uint64_t(1) << bits) - 1;
    return uint32_t((u * 65535 + max / 2) / max);
}

struct Pixel16 {
    uint32_t c[4];
};

// The picture's pixel at stored (x, y) in straight RGBA at 16 bits.
Pixel16 expected_pixel(const Fixture& f, uint32_t x, uint32_t y) {
    auto s = [&](int c) { return expect16(f, f.value(x, y, c)); };
    Pixel16 p{{0, 0, 0, 65535}};
    int base = 1;
    switch (f.photometric) {
    case PHOTOMETRIC_MINISBLACK: p.c[0] = p.c[1] = p.c[2] = s(0); break;
    case PHOTOMETRIC_MINISWHITE: p.c[0] = p.c[1] = p.c[2] = 65535 - s(0); break;
    case PHOTOMETRIC_RGB:
        for (int c = 0; c < 3; ++c) p.c[c] = s(c);
        base = 3;
        break;
    case PHOTOMETRIC_SEPARATED:
        for (int c = 0; c < 3; ++c) p.c[c] = ((65535 - s(c)) * (65535 - s(3)) + 32767) / 65535;
        base = 4;
        break;
    case PHOTOMETRIC_PALETTE: {
        const size_t n = size_t(1) << f.bits;
        const size_t i = size_t(f.value(x, y, 0));
        // The fixtures' maps hold full 16-bit values, which round to 8 bits.
        for (int c = 0; c < 3; ++c) p.c[c] = vola::test::rounded8(f.colormap[c * n + i]) * 257u;
        break;
    }
    }
    if (f.extra == EXTRASAMPLE_UNASSALPHA || f.extra == EXTRASAMPLE_ASSOCALPHA) {
        p.c[3] = s(base);
        if (f.extra == EXTRASAMPLE_ASSOCALPHA && p.c[3] != 65535)
            for (int c = 0; c < 3; ++c)
                p.c[c] = p.c[3] ? std::min<uint32_t>(65535, (p.c[c] * 65535 + p.c[3] / 2) / p.c[3]) : 0;
    }
    return p;
}

// Where stored (x, y) appears in a picture of the orientation.
void displayed(uint16_t orientation, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t& dx, uint32_t& dy) {
    switch (orientation) {
    case ORIENTATION_TOPRIGHT: dx = w - 1 - x; dy = y; break;
    case ORIENTATION_BOTRIGHT: dx = w - 1 - x; dy = h - 1 - y; break;
    case ORIENTATION_BOTLEFT: dx = x; dy = h - 1 - y; break;
    case ORIENTATION_LEFTTOP: dx = y; dy = x; break;
    case ORIENTATION_RIGHTTOP: dx = h - 1 - y; dy = x; break;
    case ORIENTATION_RIGHTBOT: dx = h - 1 - y; dy = w - 1 - x; break;
    case ORIENTATION_LEFTBOT: dx = y; dy = w - 1 - x; break;
    default: dx = x; dy = y; break;
    }
}

// Checks every pixel of a loaded picture against the fixture's values.
::testing::AssertionResult same_pixels(const Fixture& f, const vola_picture& pic, bool want16) {
    const bool transposed = f.orientation >= ORIENTATION_LEFTTOP;
    const uint32_t w = transposed ? f.height : f.width, h = transposed ? f.width : f.height;
    if (uint32_t(pic.width) != w || uint32_t(pic.height) != h)
        return ::testing::AssertionFailure() << "size " << pic.width << " x " << pic.height;
    if (want16 != (pic.rgba16 != nullptr)) return ::testing::AssertionFailure() << "rgba16 presence";
    int bad = 0;
    std::string first;
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
            uint32_t dx, dy;
            displayed(f.orientation, f.width, f.height, x, y, dx, dy);
            const Pixel16 e = expected_pixel(f, x, y);
            const size_t at = 4 * (size_t(dy) * w + dx);
            for (int c = 0; c < 4; ++c) {
                const unsigned got8 = pic.rgba[at + c], want8 = vola::test::rounded8(e.c[c]);
                const bool ok = got8 == want8 && (!pic.rgba16 || pic.rgba16[at + c] == e.c[c]);
                if (!ok && ++bad <= 4)
                    first += " stored (" + std::to_string(x) + "," + std::to_string(y) + ")[" + std::to_string(c) +
                             "]: " + std::to_string(got8) + "/" + std::to_string(pic.rgba16 ? pic.rgba16[at + c] : 0) +
                             " want " + std::to_string(want8) + "/" + std::to_string(e.c[c]) + ";";
            }
        }
    if (bad) return ::testing::AssertionFailure() << bad << " samples differ:" << first;
    return ::testing::AssertionSuccess();
}

// Values that reach both ends of each sample's range and vary everywhere.
double varied(const Fixture& f, uint32_t x, uint32_t y, int c) {
    const uint32_t i = (y * f.width + x) * 7 + uint32_t(c) * 5 + y;
    if (f.format == SAMPLEFORMAT_IEEEFP) {
        static const double V[] = {0.0, 1.0, 0.5, 0.25, -0.5, 2.0, 0.125, 0.75, 0.375};
        return V[i % 9];
    }
    const int bits = f.bits;
    const uint64_t max = (uint64_t(1) << bits) - 1;
    uint64_t u = i % 4 == 0 ? 0 : i % 4 == 1 ? max : (uint64_t(i) * 2654435761u) & max;
    if (f.format == SAMPLEFORMAT_INT) return double(int64_t(u) - (int64_t(1) << (bits - 1)));
    return double(u);
}

std::vector<uint16_t> grey_ramp_map(int bits) {
    const size_t n = size_t(1) << bits;
    std::vector<uint16_t> m(3 * n);
    for (size_t i = 0; i < n; ++i) {
        m[i] = uint16_t(i * 65535 / (n - 1));
        m[n + i] = uint16_t((n - 1 - i) * 257 * 255 / (n - 1));
        m[2 * n + i] = uint16_t((i * 97 % n) << 8);
    }
    return m;
}

struct LayoutCase {
    const char* name;
    uint16_t photometric, bits, samples, format;
    int extra;
    uint16_t planar;
    bool tiled;
    uint16_t compression;
    uint16_t orientation;
    // The facts the picture reports.
    int channels, bits_per_sample, has_alpha;
    const char* detail;
};

constexpr uint16_t U = SAMPLEFORMAT_UINT, S = SAMPLEFORMAT_INT, F = SAMPLEFORMAT_IEEEFP;
constexpr uint16_t C = PLANARCONFIG_CONTIG, P = PLANARCONFIG_SEPARATE;
constexpr int UA = EXTRASAMPLE_UNASSALPHA, AA = EXTRASAMPLE_ASSOCALPHA, UX = EXTRASAMPLE_UNSPECIFIED;
constexpr uint16_t GREY = PHOTOMETRIC_MINISBLACK, WHITE = PHOTOMETRIC_MINISWHITE, RGB = PHOTOMETRIC_RGB,
                   PAL = PHOTOMETRIC_PALETTE, CMYK = PHOTOMETRIC_SEPARATED;
constexpr uint16_t NONE = COMPRESSION_NONE, LZW = COMPRESSION_LZW, ZIP = COMPRESSION_ADOBE_DEFLATE,
                   PACK = COMPRESSION_PACKBITS;

const LayoutCase LAYOUTS[] = {
    {"grey8", GREY, 8, 1, U, -1, C, false, NONE, 0, 1, 8, 0, "8-bit grey"},
    {"grey8_alpha", GREY, 8, 2, U, UA, C, false, LZW, 0, 2, 8, 1, "LZW, 8-bit grey and alpha"},
    {"grey8_premultiplied", GREY, 8, 2, U, AA, C, false, NONE, 0, 2, 8, 1, nullptr},
    {"rgb8", RGB, 8, 3, U, -1, C, false, LZW, 0, 3, 8, 0, "LZW, 8-bit RGB"},
    {"rgba8", RGB, 8, 4, U, UA, C, false, ZIP, 0, 4, 8, 1, "Deflate, 8-bit RGBA"},
    {"rgba8_premultiplied", RGB, 8, 4, U, AA, C, false, NONE, 0, 4, 8, 1, "8-bit RGBA (premultiplied)"},
    {"rgb8_unspecified_extra", RGB, 8, 4, U, UX, C, false, PACK, 0, 3, 8, 0, "PackBits, 8-bit RGB"},
    {"grey16", GREY, 16, 1, U, -1, C, false, LZW, 0, 1, 16, 0, "LZW, 16-bit grey"},
    {"rgb16", RGB, 16, 3, U, -1, C, false, NONE, 0, 3, 16, 0, "16-bit RGB"},
    {"rgba16_premultiplied", RGB, 16, 4, U, AA, C, false, ZIP, 0, 4, 16, 1, nullptr},
    {"bilevel", GREY, 1, 1, U, -1, C, false, NONE, 0, 1, 1, 0, "1-bit bilevel"},
    {"bilevel_white_zero", WHITE, 1, 1, U, -1, C, false, PACK, 0, 1, 1, 0, "PackBits, 1-bit bilevel (white is zero)"},
    {"grey2", GREY, 2, 1, U, -1, C, false, NONE, 0, 1, 2, 0, "2-bit grey"},
    {"grey4_white_zero", WHITE, 4, 1, U, -1, C, false, LZW, 0, 1, 4, 0, nullptr},
    {"grey12", GREY, 12, 1, U, -1, C, false, NONE, 0, 1, 12, 0, "12-bit grey"},
    {"rgb12", RGB, 12, 3, U, -1, C, false, LZW, 0, 3, 12, 0, nullptr},
    {"grey8_white_zero", WHITE, 8, 1, U, -1, C, false, NONE, 0, 1, 8, 0, nullptr},
    {"rgb4_alpha", RGB, 4, 4, U, UA, C, false, NONE, 0, 4, 4, 1, nullptr},
    {"signed8", GREY, 8, 1, S, -1, C, false, NONE, 0, 1, 8, 0, "8-bit grey, signed samples shown offset by half their range"},
    {"signed16_rgb", RGB, 16, 3, S, -1, C, false, LZW, 0, 3, 16, 0, nullptr},
    {"signed32", GREY, 32, 1, S, -1, C, false, NONE, 0, 1, 16, 0, nullptr},
    {"unsigned32_rgb", RGB, 32, 3, U, -1, C, false, NONE, 0, 3, 16, 0, nullptr},
    {"float32_grey", GREY, 32, 1, F, -1, C, false, NONE, 0, 1, 16, 0, "32-bit floating-point grey"},
    {"float32_rgba", RGB, 32, 4, F, UA, C, false, ZIP, 0, 4, 16, 1, nullptr},
    {"float16_rgb", RGB, 16, 3, F, -1, C, false, NONE, 0, 3, 16, 0, nullptr},
    {"float64_grey", GREY, 64, 1, F, -1, C, false, NONE, 0, 1, 16, 0, nullptr},
    {"cmyk8", CMYK, 8, 4, U, -1, C, false, LZW, 0, 3, 8, 0, "LZW, CMYK"},
    {"cmyk16_alpha", CMYK, 16, 5, U, UA, C, false, NONE, 0, 4, 16, 1, "16-bit CMYK and alpha"},
    {"tiled_rgb8", RGB, 8, 3, U, -1, C, true, LZW, 0, 3, 8, 0, "LZW, tiled, 8-bit RGB"},
    {"tiled_rgba16", RGB, 16, 4, U, UA, C, true, NONE, 0, 4, 16, 1, nullptr},
    {"tiled_bilevel", GREY, 1, 1, U, -1, C, true, NONE, 0, 1, 1, 0, nullptr},
    {"tiled_cmyk", CMYK, 8, 4, U, -1, C, true, NONE, 0, 3, 8, 0, "tiled, CMYK"},
    {"separate_rgb8", RGB, 8, 3, U, -1, P, false, LZW, 0, 3, 8, 0, "LZW, separate planes, 8-bit RGB"},
    {"separate_rgba16", RGB, 16, 4, U, AA, P, false, NONE, 0, 4, 16, 1, nullptr},
    {"separate_rgb12", RGB, 12, 3, U, -1, P, false, NONE, 0, 3, 12, 0, nullptr},
    {"separate_tiled_float", RGB, 32, 3, F, -1, P, true, ZIP, 0, 3, 16, 0, nullptr},
    // Planes past the colour and alpha ones are not read.
    {"separate_rgba8_extra_planes", RGB, 8, 7, U, UA, P, false, LZW, 0, 4, 8, 1, nullptr},
    {"separate_grey8_extra_planes", GREY, 8, 5, U, UX, P, true, NONE, 0, 1, 8, 0, nullptr},
    {"mirrored", RGB, 8, 3, U, -1, C, false, NONE, ORIENTATION_TOPRIGHT, 3, 8, 0, "mirrored, 8-bit RGB"},
    {"rotated_180", GREY, 16, 1, U, -1, C, false, NONE, ORIENTATION_BOTRIGHT, 1, 16, 0, nullptr},
    {"bottom_up", GREY, 4, 1, U, -1, C, false, NONE, ORIENTATION_BOTLEFT, 1, 4, 0, nullptr},
    {"transposed", RGB, 8, 4, U, UA, C, false, NONE, ORIENTATION_LEFTTOP, 4, 8, 1, nullptr},
    {"rotated_90", RGB, 8, 3, U, -1, C, true, NONE, ORIENTATION_RIGHTTOP, 3, 8, 0, nullptr},
    {"transverse", GREY, 1, 1, U, -1, C, false, NONE, ORIENTATION_RIGHTBOT, 1, 1, 0, nullptr},
    {"rotated_270", RGB, 16, 3, U, -1, P, false, LZW, ORIENTATION_LEFTBOT, 3, 16, 0, nullptr},
    {"palette1", PAL, 1, 1, U, -1, C, false, NONE, 0, 3, 1, 0, "1-bit palette"},
    {"palette2", PAL, 2, 1, U, -1, C, false, NONE, ORIENTATION_BOTLEFT, 3, 2, 0, nullptr},
    {"palette4", PAL, 4, 1, U, -1, C, false, LZW, 0, 3, 4, 0, nullptr},
    {"palette8", PAL, 8, 1, U, -1, C, true, NONE, ORIENTATION_RIGHTTOP, 3, 8, 0, nullptr},
};

// Makes f a width x height picture of layout lc in strips of rows_per_strip
// rows, its samples varied (f.value refers to f itself, so f is filled in
// place).
void set_layout(Fixture& f, const LayoutCase& lc, uint32_t width, uint32_t height, uint32_t rows_per_strip) {
    f.width = width;
    f.height = height;
    f.photometric = lc.photometric;
    f.bits = lc.bits;
    f.samples = lc.samples;
    f.format = lc.format;
    f.extra = lc.extra;
    f.planar = lc.planar;
    f.tiled = lc.tiled;
    f.compression = lc.compression;
    f.orientation = lc.orientation;
    f.rows_per_strip = rows_per_strip;
    if (lc.photometric == PAL) f.colormap = grey_ramp_map(lc.bits);
    f.value = [&f](uint32_t x, uint32_t y, int c) { return varied(f, x, y, c); };
}


class PictureTiffLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PictureTiffLayout, LoadsEveryPixel) {
    const LayoutCase& lc = GetParam();
    // Sizes that leave partial tiles, strips and bytes at the edges.
    for (const auto& size : {std::pair<uint32_t, uint32_t>{5, 4}, {37, 19}}) {
        // Little and big-endian files, and a BigTIFF one.
        for (const char* mode : {"wl", "wb", "w8b"}) {
            SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second) + " " + mode);
            Fixture f;
            set_layout(f, lc, size.first, size.second, 3);
            f.mode = mode;
            TempDir dir;
            const Bytes file = write_fixture(dir, f);
            Loaded got;
            load(file, got);
            ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
            const vola_picture& p = *got.pic;
            EXPECT_EQ(p.format, VOLA_FILE_TIFF);
            EXPECT_EQ(p.channels, lc.channels);
            EXPECT_EQ(p.bits_per_sample, lc.bits_per_sample);
            EXPECT_EQ(p.bits_per_pixel, lc.bits * lc.samples);
            EXPECT_EQ(p.has_alpha, lc.has_alpha);
            EXPECT_EQ(p.page_count, 1);
            if (lc.detail) EXPECT_STREQ(p.detail, lc.detail);
            EXPECT_TRUE(same_pixels(f, p, lc.bits_per_sample > 8));
            if (lc.photometric == PAL) {
                ASSERT_NE(p.indices, nullptr);
                ASSERT_EQ(p.palette_size, 1 << lc.bits);
                const size_t n = size_t(1) << lc.bits;
                for (size_t i = 0; i < n; ++i)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(p.palette[4 * i + c], vola::test::rounded8(f.colormap[c * n + i])) << i;
                for (uint32_t y = 0; y < f.height; ++y)
                    for (uint32_t x = 0; x < f.width; ++x) {
                        uint32_t dx, dy;
                        displayed(f.orientation, f.width, f.height, x, y, dx, dy);
                        ASSERT_EQ(p.indices[size_t(dy) * p.width + dx], uint8_t(f.value(x, y, 0)));
                    }
            } else {
                EXPECT_EQ(p.indices, nullptr);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PictureTiffLayout, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Worked examples of the conversions, independent of the helpers above.
TEST(PictureTiff, ConversionsByHand) {
    struct Case {
        const char* name;
        uint16_t photometric, bits, format;
        std::vector<double> values;       // a row of grey samples
        std::vector<uint16_t> expected;   // their 16-bit grey, or 8-bit when bits <= 8
    } cases[] = {
        {"white_zero_bilevel", WHITE, 1, U, {0, 1, 0}, {255, 0, 255}},
        {"signed8", GREY, 8, S, {-128, 0, 127}, {0, 128, 255}},
        {"signed16", GREY, 16, S, {-32768, 0, 32767}, {0, 32768, 65535}},
        {"float32", GREY, 32, F, {-1, 0.5, 3}, {0, 32768, 65535}},
        {"grey12", GREY, 12, U, {0, 4095, 2048}, {0, 65535, 32776}},
        {"grey2", GREY, 2, U, {1, 2, 3}, {85, 170, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.width = uint32_t(c.values.size());
        f.height = 1;
        f.photometric = c.photometric;
        f.bits = c.bits;
        f.format = c.format;
        f.value = [&c](uint32_t x, uint32_t, int) { return c.values[x]; };
        TempDir dir;
        Loaded got;
        load(write_fixture(dir, f), got);
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        for (size_t x = 0; x < c.values.size(); ++x) {
            if (c.bits > 8 || c.format == F) {
                ASSERT_NE(got.pic->rgba16, nullptr);
                EXPECT_EQ(got.pic->rgba16[4 * x], c.expected[x]) << x;
                EXPECT_EQ(got.pic->rgba[4 * x], vola::test::rounded8(c.expected[x])) << x;
            } else {
                EXPECT_EQ(got.pic->rgba[4 * x], c.expected[x]) << x;
            }
            EXPECT_EQ(got.pic->rgba[4 * x + 3], 255);
        }
    }
}

// Premultiplied alpha comes back straight; transparent pixels black.
TEST(PictureTiff, PremultipliedAlphaByHand) {
    Fixture f;
    f.width = 3;
    f.height = 1;
    f.photometric = RGB;
    f.samples = 4;
    f.extra = AA;
    const double px[3][4] = {{100, 50, 0, 200}, {0, 0, 0, 0}, {255, 128, 1, 255}};
    f.value = [&px](uint32_t x, uint32_t, int c) { return px[x][c]; };
    TempDir dir;
    Loaded got;
    load(write_fixture(dir, f), got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    const uint8_t want[12] = {128, 64, 0, 200, 0, 0, 0, 0, 255, 128, 1, 255};
    EXPECT_EQ(0, std::memcmp(got.pic->rgba, want, 12));
}

// The old 8-bit ColorMap: entries below 256 are taken as they stand.
TEST(PictureTiff, EightBitColorMap) {
    Fixture f;
    f.width = 4;
    f.height = 1;
    f.photometric = PAL;
    f.bits = 2;
    f.colormap = {0, 10, 200, 255, 1, 2, 3, 4, 255, 0, 128, 7};
    f.value = [](uint32_t x, uint32_t, int) { return double(x); };
    TempDir dir;
    Loaded got;
    load(write_fixture(dir, f), got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    const uint8_t want[16] = {0, 1, 255, 255, 10, 2, 0, 255, 200, 3, 128, 255, 255, 4, 7, 255};
    EXPECT_EQ(0, std::memcmp(got.pic->palette, want, 16));
    EXPECT_EQ(0, std::memcmp(got.pic->rgba, want, 16));
}

// YCbCr goes through libtiff's own conversion: neutral chroma gives grey.
TEST(PictureTiff, YCbCrSubsampled) {
    TempDir dir;
    const std::string path = dir.file("ycbcr.tif");
    TIFF* t = open_quietly(path, "w");
    ASSERT_NE(t, nullptr);
    const uint32_t w = 4, h = 4;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    // Data units of 2 x 2 luma samples, then Cb and Cr.
    Bytes strip;
    for (uint32_t by = 0; by < h; by += 2)
        for (uint32_t bx = 0; bx < w; bx += 2) {
            for (uint32_t y = by; y < by + 2; ++y)
                for (uint32_t x = bx; x < bx + 2; ++x) strip.push_back(uint8_t(16 * (y * w + x)));
            strip.push_back(128);
            strip.push_back(128);
        }
    ASSERT_EQ(TIFFWriteRawStrip(t, 0, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
    TIFFClose(t);
    Loaded got;
    load(vola::test::read_file(path), got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    EXPECT_STREQ(got.pic->detail, "bottom-up, YCbCr 2x2");
    EXPECT_EQ(got.pic->channels, 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int want = int(16 * ((h - 1 - y) * w + x));
            const uint8_t* p = got.pic->rgba + 4 * (y * w + x);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want, 2) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
}

// JPEG-compressed YCbCr, when libtiff has the codec: lossy, so near.
TEST(PictureTiff, JpegYCbCr) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff lacks its JPEG codec";
    TempDir dir;
    const std::string path = dir.file("jpeg.tif");
    TIFF* t = open_quietly(path, "w");
    ASSERT_NE(t, nullptr);
    const uint32_t w = 32, h = 16;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    // Flat colour blocks keep the lossy error small.
    auto colour = [](uint32_t x, int c) { return uint8_t(x < 16 ? (c == 0 ? 200 : 40) : (c == 2 ? 220 : 60)); };
    for (uint32_t y = 0; y < h; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) row.push_back(colour(x, c));
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    TIFFClose(t);
    Loaded got;
    load(vola::test::read_file(path), got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    EXPECT_STREQ(got.pic->detail, "JPEG, YCbCr 2x2");
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                if (x != 15 && x != 16) EXPECT_NEAR(got.pic->rgba[4 * (y * w + x) + c], colour(x, c), 8);

    // libjpeg only warns about damaged data and fills in grey; vola refuses.
    Bytes damaged = vola::test::read_file(path);
    TIFF* r = open_quietly(path, "r");
    ASSERT_NE(r, nullptr);
    const uint64_t offset = TIFFGetStrileOffset(r, 0), count = TIFFGetStrileByteCount(r, 0);
    TIFFClose(r);
    // Entropy-coded data near the strip's end, clear of its markers.
    for (uint64_t i = offset + count * 3 / 4; i < offset + count - 2; ++i) damaged.at(size_t(i)) = 0;
    Loaded bad;
    load(damaged, bad);
    EXPECT_EQ(bad.status, VOLA_STATUS_CORRUPT);
    EXPECT_EQ(bad.message.rfind("TIFF: the JPEG data is damaged: ", 0), 0u) << bad.message;
}

// CIE L*a*b* (a* and b* two's complement) and ICC L*a*b* (offset by 128),
// D65 white, to sRGB: white, black, mid grey and the sRGB red.
TEST(PictureTiff, Lab) {
    const double px[4][3] = {{255, 0, 0}, {0, 0, 0}, {128, 0, 0}, {136, 80, 67}};
    const uint8_t want[4][3] = {{255, 255, 255}, {0, 0, 0}, {120, 120, 120}, {255, 0, 0}};
    for (const uint16_t photometric : {uint16_t(PHOTOMETRIC_CIELAB), uint16_t(PHOTOMETRIC_ICCLAB)}) {
        for (const uint16_t bits : {uint16_t(8), uint16_t(16)}) {
            SCOPED_TRACE(std::to_string(photometric) + " " + std::to_string(bits));
            Fixture f;
            f.width = 4;
            f.height = 1;
            f.photometric = photometric;
            f.samples = 3;
            f.bits = bits;
            f.value = [&](uint32_t x, uint32_t, int c) {
                const double scale = bits == 16 ? 256.0 : 1.0;
                const double v = px[x][c] * scale;
                if (c == 0) return bits == 16 ? px[x][c] * 65535 / 255 : v;
                return photometric == PHOTOMETRIC_ICCLAB ? v + 128 * scale : v;
            };
            TempDir dir;
            Loaded got;
            load(write_fixture(dir, f), got);
            ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
            EXPECT_EQ(got.pic->channels, 3);
            EXPECT_EQ(got.pic->rgba16 != nullptr, bits == 16);
            for (int x = 0; x < 4; ++x)
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.pic->rgba[4 * x + c], want[x][c], 3) << x << " " << c;
        }
    }
}

// Pages: each directory by the page option, the count in every picture.
TEST(PictureTiff, Pages) {
    Fixture f;
    f.value = [](uint32_t x, uint32_t y, int) { return double(x * 10 + y); };
    TempDir dir;
    const Bytes file = write_fixture(dir, f, 3);
    for (int page = 0; page < 3; ++page) {
        Loaded got;
        load(file, got, page);
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        EXPECT_EQ(got.pic->page_count, 3);
        EXPECT_TRUE(same_pixels(f, *got.pic, false));
    }
    for (int page : {3, -1}) {
        Loaded got;
        load(file, got, page);
        EXPECT_EQ(got.status, VOLA_STATUS_ARGUMENT);
        EXPECT_EQ(got.message, "TIFF: the file has 3 pages");
        EXPECT_EQ(got.pic, nullptr);
    }
}

// A probe reports the facts and no pixels.
TEST(PictureTiff, ProbeFillsFactsOnly) {
    Fixture f;
    f.width = 6;
    f.height = 3;
    f.photometric = RGB;
    f.samples = 4;
    f.bits = 16;
    f.extra = UA;
    f.orientation = ORIENTATION_RIGHTTOP;
    f.compression = LZW;
    f.value = [&f](uint32_t x, uint32_t y, int c) { return varied(f, x, y, c); };
    TempDir dir;
    Loaded got;
    load(write_fixture(dir, f), got, 0, true);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    EXPECT_EQ(got.pic->width, 3);
    EXPECT_EQ(got.pic->height, 6);
    EXPECT_EQ(got.pic->channels, 4);
    EXPECT_EQ(got.pic->bits_per_pixel, 64);
    EXPECT_EQ(got.pic->rgba, nullptr);
    EXPECT_EQ(got.pic->rgba16, nullptr);
    EXPECT_STREQ(got.pic->detail, "LZW, rotated 90, 16-bit RGBA");
}

// Refusals name the feature; broken files fail cleanly, never with pixels.
// Sets the value of a SHORT tag that holds one value in the first
// directory of a little-endian classic file; false when it has no such tag.
bool patch_short(Bytes& b, uint32_t tag, uint32_t value) {
    auto u16 = [&](size_t at) { return uint32_t(b.at(at) | b.at(at + 1) << 8); };
    const size_t ifd = u16(4) | u16(6) << 16;
    for (uint32_t e = 0, n = u16(ifd); e < n; ++e) {
        const size_t entry = ifd + 2 + 12 * size_t(e);
        if (u16(entry) != tag || u16(entry + 2) != TIFF_SHORT || u16(entry + 4) != 1 || u16(entry + 6) != 0) continue;
        b.at(entry + 8) = uint8_t(value);
        b.at(entry + 9) = uint8_t(value >> 8);
        return true;
    }
    return false;
}

TEST(PictureTiff, RefusalsAndBrokenFiles) {
    TempDir dir;
    Fixture base;
    base.width = 40;
    base.height = 30;
    base.photometric = RGB;
    base.samples = 3;
    base.compression = LZW;
    base.rows_per_strip = 4;
    base.value = [&base](uint32_t x, uint32_t y, int c) { return varied(base, x, y, c); };
    const Bytes good = write_fixture(dir, base);

    struct Case {
        const char* name;
        Bytes file;
        int status;
        const char* message;  // the start of it; nullptr: any
    };
    std::vector<Case> cases;
    cases.push_back({"truncated_header", Bytes(good.begin(), good.begin() + 6), VOLA_STATUS_CORRUPT, "TIFF: "});
    // The directory sits at the end: cutting the file loses it.
    cases.push_back({"truncated_directory", Bytes(good.begin(), good.end() - 40), VOLA_STATUS_CORRUPT, "TIFF: "});
    {
        Bytes b = good;
        b[4] = b[5] = b[6] = 0xFF;  // first directory far beyond the end
        cases.push_back({"directory_offset_past_end", b, VOLA_STATUS_CORRUPT, "TIFF: "});
    }
    {
        // Strip data replaced by noise: LZW cannot decode it.
        Bytes b = good;
        for (size_t i = 8; i < 400 && i < b.size(); ++i) b[i] = uint8_t(i * 131);
        cases.push_back({"noise_in_strips", b, VOLA_STATUS_CORRUPT, "TIFF: "});
    }
    {
        Fixture f = base;
        f.bits = 12;
        f.photometric = PAL;
        f.samples = 1;
        f.colormap.assign(3 * 4096, 0);
        cases.push_back({"palette12", write_fixture(dir, f), VOLA_STATUS_UNSUPPORTED,
                         "TIFF: 12-bit palette images are not supported"});
    }
    {
        Fixture f = base;
        f.photometric = PHOTOMETRIC_YCBCR;
        f.format = F;
        f.bits = 32;
        f.compression = NONE;
        cases.push_back({"float_ycbcr", write_fixture(dir, f), VOLA_STATUS_UNSUPPORTED,
                         "TIFF: floating-point samples in this colour model are not supported"});
    }
    {
        Fixture f = base;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samples = 3;  // CMYK needs four
        f.compression = NONE;
        cases.push_back({"cmyk_three_samples", write_fixture(dir, f), VOLA_STATUS_UNSUPPORTED, "TIFF: "});
    }
    {
        Fixture f = base;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samples = 4;
        f.inkset = INKSET_MULTIINK;
        f.compression = NONE;
        // libtiff's RGBA interface gives the reason.
        cases.push_back({"separated_multiink", write_fixture(dir, f), VOLA_STATUS_UNSUPPORTED,
                         "TIFF: Sorry, can not handle separated image with InkSet=2"});
    }
    {
        Fixture f = base;
        f.bits = 64;
        f.samples = 1;
        f.photometric = GREY;
        f.compression = NONE;
        f.value = [](uint32_t, uint32_t, int) { return 0.0; };
        cases.push_back({"int64", write_fixture(dir, f), VOLA_STATUS_UNSUPPORTED,
                         "TIFF: 64-bit integer samples are not supported"});
    }
    {
        // Samples far too wide for libtiff's RGBA conversion, so many that
        // bits x samples passes an int.
        Fixture f = base;
        f.samples = 1;
        f.photometric = GREY;
        f.compression = NONE;
        Bytes b = write_fixture(dir, f);
        if (patch_short(b, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_ICCLAB) && patch_short(b, TIFFTAG_BITSPERSAMPLE, 65520) &&
            patch_short(b, TIFFTAG_SAMPLESPERPIXEL, 65534))
            cases.push_back({"rgba_model_65520_bit_samples", b, VOLA_STATUS_UNSUPPORTED,
                             "TIFF: 65520-bit samples in this colour model are not supported"});
        else
            ADD_FAILURE() << "the fixture's tags are not where they are expected";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded got;
        load(c.file, got);
        EXPECT_EQ(got.status, c.status) << got.message;
        if (c.message) EXPECT_EQ(got.message.rfind(c.message, 0), 0u) << got.message;
        EXPECT_EQ(got.pic, nullptr);
    }
    // Every prefix of a good file: refused or loaded, never a crash.
    for (size_t n = 8; n < good.size(); n += 7) {
        Loaded got;
        Bytes cut(good.begin(), good.begin() + n);
        load(cut, got);
        if (got.status == VOLA_STATUS_OK) EXPECT_NE(got.pic, nullptr);
    }
}

// Sets entry i of the StripByteCounts of a little-endian classic file's
// first directory; false when the tag is not where it is expected.
bool patch_strip_count(Bytes& b, uint32_t i, uint32_t value) {
    auto u16 = [&](size_t at) { return uint32_t(b.at(at) | b.at(at + 1) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    for (uint32_t e = 0, n = u16(ifd); e < n; ++e) {
        const size_t entry = ifd + 2 + 12 * size_t(e);
        if (u16(entry) != TIFFTAG_STRIPBYTECOUNTS) continue;
        const uint32_t type = u16(entry + 2), count = u32(entry + 4);
        const size_t width = type == TIFF_LONG ? 4 : type == TIFF_SHORT ? 2 : 0;
        if (!width || i >= count) return false;
        const size_t at = (count * width <= 4 ? entry + 8 : u32(entry + 8)) + width * size_t(i);
        if (width == 2) value = std::min<uint32_t>(value, 65535);
        for (size_t k = 0; k < width; ++k) b.at(at + k) = uint8_t(value >> (8 * k));
        return true;
    }
    return false;
}

// An uncompressed file cut inside its pixels is refused before any pixel
// is allocated, with the plain reason; so is one whose strips claim bytes
// past the end.
TEST(PictureTiff, CutPixelDataIsNamed) {
    Fixture f;
    f.width = 64;
    f.height = 64;
    f.rows_per_strip = 8;
    f.value = [](uint32_t x, uint32_t y, int) { return double((x + y) & 0xFF); };
    TempDir dir;
    const Bytes file = write_fixture(dir, f);
    // The last strip claims more bytes than the file has, then the last but
    // one claims more than the file holds after it.
    for (const uint32_t strip : {7u, 6u}) {
        SCOPED_TRACE(strip);
        Bytes b = file;
        ASSERT_TRUE(patch_strip_count(b, strip, strip == 7 ? 1u << 30 : uint32_t(b.size() - 512)));
        Loaded got;
        load(b, got);
        EXPECT_EQ(got.status, VOLA_STATUS_CORRUPT);
        EXPECT_EQ(got.message, "TIFF: the pixel data is cut short");
        EXPECT_EQ(got.pic, nullptr);
    }
    // Uncompressed strips shorter than their rows.
    Bytes b = file;
    ASSERT_TRUE(patch_strip_count(b, 3, 100));
    Loaded got;
    load(b, got);
    EXPECT_EQ(got.status, VOLA_STATUS_CORRUPT);
    EXPECT_EQ(got.message, "TIFF: the pixel data is cut short");
}

// Damaged copies of files of many layouts: every load ends with a status,
// and a success with a whole picture (run under the sanitizers to catch
// reads out of bounds).
TEST(PictureTiff, DamagedFilesNeverCrash) {
    std::vector<Bytes> files;
    TempDir dir;
    for (const LayoutCase& lc : LAYOUTS) {
        Fixture f;
        set_layout(f, lc, 21, 18, 5);
        files.push_back(write_fixture(dir, f));
    }
    // Files that go through libtiff's RGBA interface and the L*a*b* conversion.
    {
        Fixture f;
        f.width = 40;
        f.height = 32;
        f.samples = 3;
        f.rows_per_strip = 16;
        f.value = [](uint32_t x, uint32_t y, int c) { return double((x * 5 + y * 3 + c * 70) & 0xFF); };
        f.photometric = PHOTOMETRIC_CIELAB;
        files.push_back(write_fixture(dir, f));
        if (TIFFIsCODECConfigured(COMPRESSION_JPEG)) {
            f.photometric = PHOTOMETRIC_YCBCR;
            f.compression = COMPRESSION_JPEG;
            f.jpeg_rgb = true;
            files.push_back(write_fixture(dir, f));
            Loaded check;
            load(files.back(), check);
            EXPECT_EQ(check.status, VOLA_STATUS_OK) << check.message;
            if (check.pic) EXPECT_STREQ(check.pic->detail, "JPEG, YCbCr 2x2");
        }
    }
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int loaded = 0, refused = 0;
    for (const Bytes& good : files) {
        for (int round = 0; round < 40; ++round) {
            Bytes b = good;
            const int changes = 1 + int(next() % 4);
            for (int k = 0; k < changes; ++k) {
                const size_t at = next() % b.size();
                b[at] = uint8_t(round % 3 == 0 ? next() : b[at] ^ (1u << (next() % 8)));
            }
            if (round % 5 == 4) b.resize(next() % b.size());
            Loaded got;
            load(b, got);
            if (got.status == VOLA_STATUS_OK) {
                ++loaded;
                ASSERT_NE(got.pic, nullptr);
                ASSERT_NE(got.pic->rgba, nullptr);
            } else {
                ++refused;
                EXPECT_EQ(got.pic, nullptr);
                EXPECT_FALSE(got.message.empty());
            }
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

// Loads on several threads at once each keep their own message.
TEST(PictureTiff, ThreadsKeepTheirOwnMessages) {
    Fixture f;
    f.width = 50;
    f.height = 40;
    f.compression = LZW;
    f.rows_per_strip = 4;
    f.value = [](uint32_t x, uint32_t y, int) { return double((x * y) & 0xFF); };
    TempDir dir;
    const Bytes good = write_fixture(dir, f);
    Bytes bad = good;
    for (size_t i = 8; i < 200; ++i) bad[i] = uint8_t(i * 77);
    Loaded want_bad;
    load(bad, want_bad);
    ASSERT_NE(want_bad.status, VOLA_STATUS_OK);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                Loaded got;
                load(t % 2 ? bad : good, got);
                if (t % 2 ? got.message != want_bad.message : got.status != VOLA_STATUS_OK || !got.message.empty())
                    ++wrong[size_t(t)];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << t;
}

// LogLuv and LogL from the SGILog codec as XYZ floats: black, the D65
// white, a mid grey and, beyond the white, clipping.
TEST(PictureTiff, LogLuvAndLogL) {
    if (!TIFFIsCODECConfigured(COMPRESSION_SGILOG)) GTEST_SKIP() << "libtiff lacks SGILog";
    for (const uint16_t photometric : {uint16_t(PHOTOMETRIC_LOGLUV), uint16_t(PHOTOMETRIC_LOGL)}) {
        SCOPED_TRACE(photometric);
        const bool luv = photometric == PHOTOMETRIC_LOGLUV;
        TempDir dir;
        const std::string path = dir.file("log.tif");
        TIFF* t = open_quietly(path, "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, luv ? 3 : 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPRIGHT);
        const float Y[4] = {0, 1, 0.2140f, 4};  // sRGB 0, 255, 128 (0.2140 is 128's linear light), clipped
        std::vector<float> row;
        for (const float y : Y) {
            if (luv) row.insert(row.end(), {0.95047f * y, y, 1.08883f * y});
            else row.push_back(y);
        }
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
        TIFFClose(t);
        Loaded got;
        load(vola::test::read_file(path), got);
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        EXPECT_EQ(got.pic->channels, luv ? 3 : 1);
        EXPECT_STREQ(got.pic->detail, luv ? "SGILog, mirrored, LogLuv" : "SGILog, mirrored, LogL");
        ASSERT_NE(got.pic->rgba16, nullptr);
        const int want[4] = {0, 255, 128, 255};
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got.pic->rgba[4 * (3 - x) + c], want[x], 2) << x << " " << c;  // mirrored
    }
}

// The pixel limit applies before any decoding, to the displayed size.
TEST(PictureTiff, PixelLimit) {
    Fixture f;
    f.width = 100;
    f.height = 3;
    f.value = [](uint32_t, uint32_t, int) { return 7.0; };
    TempDir dir;
    const Bytes file = write_fixture(dir, f);
    Loaded got;
    load(file, got, 0, false, 299);
    EXPECT_EQ(got.status, VOLA_STATUS_LIMIT) << got.message;
    Loaded ok;
    load(file, ok, 0, false, 300);
    EXPECT_EQ(ok.status, VOLA_STATUS_OK) << ok.message;
}

// The offset of the directory entry of tag in the first directory of a
// little-endian classic file, or 0 when it has none.
size_t entry_of(const Bytes& b, uint32_t tag) {
    auto u16 = [&](size_t at) { return uint32_t(b.at(at) | b.at(at + 1) << 8); };
    const size_t ifd = u16(4) | u16(6) << 16;
    for (uint32_t e = 0, n = u16(ifd); e < n; ++e)
        if (u16(ifd + 2 + 12 * size_t(e)) == tag) return ifd + 2 + 12 * size_t(e);
    return 0;
}

void put_u16(Bytes& b, size_t at, uint32_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}
void put_u32(Bytes& b, size_t at, uint32_t v) {
    put_u16(b, at, v & 0xFFFF);
    put_u16(b, at + 2, v >> 16);
}

// YCbCr in three separate planes, uncompressed, with subsampled chroma
// planes: the same data units as a contiguous file, which libtiff converts
// itself, give the same pixels; neutral chroma gives the luma as grey.
TEST(PictureTiff, YCbCrSeparatePlanesWithSubsampledChroma) {
    struct Case {
        uint32_t w, h;
        uint16_t sh, sv;
    } cases[] = {{6, 4, 2, 2}, {8, 2, 4, 1}, {5, 3, 2, 2}, {4, 4, 1, 2}};
    for (const Case& c : cases) {
        for (const bool neutral : {true, false}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.sh) + "x" +
                         std::to_string(c.sv) + (neutral ? " neutral" : " coloured"));
            const uint32_t cw = (c.w + c.sh - 1) / c.sh, ch = (c.h + c.sv - 1) / c.sv;
            auto luma = [&](uint32_t x, uint32_t y) { return uint8_t(20 + 9 * (y * c.w + x)); };
            auto cb = [&](uint32_t x, uint32_t y) { return uint8_t(neutral ? 128 : 60 + 40 * x + 17 * y); };
            auto cr = [&](uint32_t x, uint32_t y) { return uint8_t(neutral ? 128 : 200 - 30 * x - 11 * y); };
            TempDir dir;
            auto start = [&](const std::string& path, uint16_t planar) {
                TIFF* t = open_quietly(path, "wl");
                TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.w);
                TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.h);
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
                TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
                TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
                TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, c.sh, c.sv);
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.h);
                return t;
            };
            // Separate planes: luma, then the two chroma planes of cw x ch.
            const std::string separate = dir.file("separate.tif");
            TIFF* t = start(separate, PLANARCONFIG_SEPARATE);
            ASSERT_NE(t, nullptr);
            Bytes y_plane, cb_plane, cr_plane;
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < c.w; ++x) y_plane.push_back(luma(x, y));
            for (uint32_t y = 0; y < ch; ++y)
                for (uint32_t x = 0; x < cw; ++x) {
                    cb_plane.push_back(cb(x, y));
                    cr_plane.push_back(cr(x, y));
                }
            const Bytes* planes[3] = {&y_plane, &cb_plane, &cr_plane};
            for (uint32_t p = 0; p < 3; ++p)
                ASSERT_EQ(TIFFWriteRawStrip(t, p, const_cast<uint8_t*>(planes[p]->data()), tmsize_t(planes[p]->size())),
                          tmsize_t(planes[p]->size()));
            TIFFClose(t);
            // Contiguous: data units of sh x sv luma samples (edges repeated), then Cb and Cr.
            const std::string contiguous = dir.file("contiguous.tif");
            t = start(contiguous, PLANARCONFIG_CONTIG);
            ASSERT_NE(t, nullptr);
            Bytes units;
            for (uint32_t by = 0; by < ch; ++by)
                for (uint32_t bx = 0; bx < cw; ++bx) {
                    for (uint32_t y = by * c.sv; y < (by + 1) * c.sv; ++y)
                        for (uint32_t x = bx * c.sh; x < (bx + 1) * c.sh; ++x)
                            units.push_back(luma(std::min(x, c.w - 1), std::min(y, c.h - 1)));
                    units.push_back(cb(bx, by));
                    units.push_back(cr(bx, by));
                }
            ASSERT_EQ(TIFFWriteRawStrip(t, 0, units.data(), tmsize_t(units.size())), tmsize_t(units.size()));
            TIFFClose(t);

            Loaded got, want;
            load(vola::test::read_file(separate), got);
            ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
            EXPECT_EQ(got.pic->width, int(c.w));
            EXPECT_EQ(got.pic->height, int(c.h));
            EXPECT_EQ(got.pic->channels, 3);
            EXPECT_EQ(got.pic->detail, "separate planes, YCbCr " + std::to_string(c.sh) + "x" + std::to_string(c.sv));
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < c.w; ++x) {
                    const uint8_t* px = got.pic->rgba + 4 * (y * c.w + x);
                    if (neutral)
                        for (int k = 0; k < 3; ++k) ASSERT_NEAR(px[k], luma(x, y), 1) << x << "," << y;
                    ASSERT_EQ(px[3], 255);
                }
            load(vola::test::read_file(contiguous), want);
            ASSERT_EQ(want.status, VOLA_STATUS_OK) << want.message;
            EXPECT_EQ(0, std::memcmp(got.pic->rgba, want.pic->rgba, size_t(4) * c.w * c.h));
            // A chroma plane cut short is named as such.
            Bytes cut = vola::test::read_file(separate);
            cut.resize(cut.size() - 1);
            TIFF* r = open_quietly(separate, "r");
            ASSERT_NE(r, nullptr);
            const uint64_t end = TIFFGetStrileOffset(r, 2) + TIFFGetStrileByteCount(r, 2);
            TIFFClose(r);
            if (end == cut.size() + 1) {
                Bytes b = vola::test::read_file(separate);
                const size_t counts = entry_of(b, TIFFTAG_STRIPBYTECOUNTS);
                ASSERT_NE(counts, 0u);
                // The last plane's strip claims a byte fewer than the plane needs.
                const uint32_t at = b[counts + 8] | b[counts + 9] << 8 | b[counts + 10] << 16 | uint32_t(b[counts + 11]) << 24;
                const uint16_t type = uint16_t(b[counts + 2] | b[counts + 3] << 8);
                const size_t slot = at + (type == TIFF_SHORT ? 4 : 8);
                if (type == TIFF_SHORT) put_u16(b, slot, uint32_t(cr_plane.size() - 1));
                else put_u32(b, slot, uint32_t(cr_plane.size() - 1));
                Loaded short_plane;
                load(b, short_plane);
                EXPECT_EQ(short_plane.status, VOLA_STATUS_CORRUPT);
                EXPECT_EQ(short_plane.message, "TIFF: the pixel data is cut short");
            }
        }
    }
}

// Real files' variants: undefined samples (SampleFormat 4) read as unsigned;
// a fax file without PhotometricInterpretation reads as white-is-zero.
TEST(PictureTiff, UndefinedSampleFormatAndFaxWithoutPhotometric) {
    {
        Fixture f;
        f.width = 4;
        f.height = 2;
        f.format = SAMPLEFORMAT_VOID;
        f.value = [](uint32_t x, uint32_t y, int) { return double(x * 70 + y); };
        TempDir dir;
        Loaded got;
        load(write_fixture(dir, f), got);
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        EXPECT_STREQ(got.pic->detail, "8-bit grey");
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(got.pic->rgba[4 * (y * 4 + x)], x * 70 + y);
    }
    for (const uint16_t compression : {uint16_t(COMPRESSION_CCITTFAX4), uint16_t(COMPRESSION_CCITTFAX3),
                                       uint16_t(COMPRESSION_CCITTRLE), uint16_t(COMPRESSION_NONE)}) {
        SCOPED_TRACE(compression);
        Fixture f;
        f.width = 16;
        f.height = 3;
        f.bits = 1;
        f.photometric = WHITE;
        f.compression = compression;
        f.value = [](uint32_t x, uint32_t y, int) { return double((x + y) % 3 == 0); };
        TempDir dir;
        Bytes b = write_fixture(dir, f);
        // The PhotometricInterpretation entry becomes Threshholding, the
        // next tag number, so the directory stays sorted.
        const size_t e = entry_of(b, TIFFTAG_PHOTOMETRIC);
        ASSERT_NE(e, 0u);
        put_u16(b, e, TIFFTAG_THRESHHOLDING);
        put_u16(b, e + 8, THRESHHOLD_BILEVEL);
        Loaded got;
        load(b, got);
        if (compression == COMPRESSION_NONE) {
            // Only fax data says which way round it is.
            EXPECT_EQ(got.status, VOLA_STATUS_CORRUPT);
            EXPECT_EQ(got.message, "TIFF: the directory has no PhotometricInterpretation");
            continue;
        }
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        EXPECT_EQ(got.pic->channels, 1);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const uint8_t* px = got.pic->rgba + 4 * (y * 16 + x);
                ASSERT_EQ(px[0], (x + y) % 3 == 0 ? 0 : 255) << x << "," << y;
            }
    }
}

// A palette of 16-bit indices: more entries than the picture's indices
// hold, so it loads as direct colour with the ColorMap's 16-bit values.
TEST(PictureTiff, Palette16) {
    Fixture f;
    f.width = 5;
    f.height = 2;
    f.bits = 16;
    f.photometric = PAL;
    f.colormap.assign(3 * 65536, 0);
    const uint32_t used[5] = {0, 1, 300, 40000, 65535};
    for (int i = 0; i < 5; ++i)
        for (int c = 0; c < 3; ++c) f.colormap[size_t(c) * 65536 + used[i]] = uint16_t(used[i] * (c + 1) + 1000 * c);
    f.value = [&used](uint32_t x, uint32_t y, int) { return double(used[(x + y) % 5]); };
    TempDir dir;
    Loaded got;
    load(write_fixture(dir, f), got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    const vola_picture& p = *got.pic;
    EXPECT_STREQ(p.detail, "16-bit palette");
    EXPECT_EQ(p.channels, 3);
    EXPECT_EQ(p.bits_per_sample, 16);
    EXPECT_EQ(p.indices, nullptr);
    EXPECT_EQ(p.palette_size, 0);
    ASSERT_NE(p.rgba16, nullptr);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint16_t want = f.colormap[size_t(c) * 65536 + used[(x + y) % 5]];
                ASSERT_EQ(p.rgba16[4 * (y * 5 + x) + c], want) << x << "," << y;
            }
}

// A tag whose data lies past the end of the file: libtiff warns and goes
// on without it. One the pixels do not need (a resolution) is of no
// account; on those they need (ExtraSamples, SampleFormat) libtiff fails.
TEST(PictureTiff, LostTagsThePixelsDoNotNeedAreIgnored) {
    TempDir dir;
    Fixture f;
    f.width = 4;
    f.height = 2;
    f.photometric = RGB;
    f.samples = 6;
    f.format = S;
    f.resolution = true;
    f.extra = UA;
    f.extra_count = 3;  // alpha and two unspecified samples: out of the entry
    f.value = [&f](uint32_t x, uint32_t y, int c) { return varied(f, x, y, c); };
    const Bytes good = write_fixture(dir, f);
    Loaded whole;
    load(good, whole);
    ASSERT_EQ(whole.status, VOLA_STATUS_OK) << whole.message;
    EXPECT_EQ(whole.pic->channels, 4);
    struct Case {
        uint32_t tag;
        const char* refusal;  // nullptr: loads as before
    } cases[] = {
        {TIFFTAG_XRESOLUTION, nullptr},
        {TIFFTAG_YRESOLUTION, nullptr},
        {TIFFTAG_EXTRASAMPLES, "TIFF: IO error during reading of \"ExtraSamples\""},
        {TIFFTAG_SAMPLEFORMAT, "TIFF: IO error during reading of \"SampleFormat\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        Bytes b = good;
        const size_t e = entry_of(b, c.tag);
        ASSERT_NE(e, 0u);
        put_u32(b, e + 8, uint32_t(b.size() + 64));  // the tag's data past the end
        Loaded got;
        load(b, got);
        if (c.refusal) {
            EXPECT_EQ(got.status, VOLA_STATUS_CORRUPT);
            EXPECT_EQ(got.message, c.refusal);
            continue;
        }
        ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
        EXPECT_EQ(0, std::memcmp(got.pic->rgba, whole.pic->rgba, 4 * 8));
    }
}

// A picture beyond max_bytes is refused before any buffer of its size is
// taken: a 8192 x 4096 RGBA16 file in one Deflate strip once had 256 MB of
// strip buffer zero-filled before the limit refused it. The load runs in a
// child process, whose peak resident size tells what was touched.
TEST(PictureTiff, OneStripBombIsRefusedBeforeAllocating) {
    if (!TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE)) GTEST_SKIP() << "libtiff lacks Deflate";
    TempDir dir;
    const std::string path = dir.file("bomb.tif");
    const uint32_t w = 8192, h = 4096;
    TIFF* t = open_quietly(path, "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    {
        const Bytes row(size_t(w) * 8, 0);
        for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, const_cast<uint8_t*>(row.data()), y, 0), 1);
    }
    TIFFClose(t);
    const Bytes file = vola::test::read_file(path);
    ASSERT_LT(file.size(), size_t(4) << 20);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        vola_load_options o;
        vola_load_options_init(&o);
        o.max_bytes = uint64_t(300) << 20;  // the 384 MB picture does not fit; the strip would
        vola_message msg;
        vola_picture* p = nullptr;
        const int st = vola_load_memory(file.data(), file.size(), &o, &p, &msg);
        getrusage(RUSAGE_SELF, &after);
        const long report[2] = {long(st), after.ru_maxrss - before.ru_maxrss};
        (void)!write(fds[1], report, sizeof report);
        _exit(0);
    }
    close(fds[1]);
    long report[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], report, sizeof report), ssize_t(sizeof report));
    close(fds[0]);
    int wst = 0;
    waitpid(child, &wst, 0);
    EXPECT_EQ(report[0], VOLA_STATUS_LIMIT);
    EXPECT_LT(report[1], 64L << 10) << "peak grew by " << report[1] << " KiB";
}

// A 24-bit float file, built by hand (libtiff writes no such samples itself).
TEST(PictureTiff, Float24) {
    TempDir dir;
    const std::string path = dir.file("f24.tif");
    TIFF* w = open_quietly(path, "wl");
    ASSERT_NE(w, nullptr);
    TIFFSetField(w, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(w, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 24);
    TIFFSetField(w, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(w, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(w, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(w, TIFFTAG_ROWSPERSTRIP, 1);
    const uint8_t raw[9] = {0, 0, 0x3E, 0, 0, 0x3F, 0, 0, 0x3D};
    ASSERT_EQ(TIFFWriteRawStrip(w, 0, const_cast<uint8_t*>(raw), 9), 9);
    TIFFClose(w);
    Loaded got;
    load(vola::test::read_file(path), got);
    ASSERT_EQ(got.status, VOLA_STATUS_OK) << got.message;
    ASSERT_NE(got.pic->rgba16, nullptr);
    EXPECT_EQ(got.pic->rgba16[0], 32768);
    EXPECT_EQ(got.pic->rgba16[4], 65535);
    EXPECT_EQ(got.pic->rgba16[8], 16384);
}

// ---- Saving ----

struct Saved {
    int status = -1;
    std::string message;
    Bytes bytes;
};

Saved save(const vola_picture& pic, int bits = 0) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TIFF;
    o.bits_per_sample = bits;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    Saved s;
    s.status = vola_save_memory(&pic, &o, &data, &size, &msg);
    s.message = msg.text;
    if (data) s.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return s;
}

struct SavedTags {
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, predictor = 0, extra = 0;
    bool has_extra = false;
};

SavedTags saved_tags(const TempDir& dir, const Bytes& file) {
    const std::string path = dir.file("saved.tif");
    vola::test::write_file(path, file);
    SavedTags t;
    TIFF* tif = open_quietly(path, "r");
    EXPECT_NE(tif, nullptr);
    if (!tif) return t;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &t.predictor);
    uint16_t n = 0;
    uint16_t* e = nullptr;
    t.has_extra = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n, &e) == 1 && n == 1;
    if (t.has_extra) t.extra = e[0];
    TIFFClose(tif);
    return t;
}

TEST(PictureTiff, SavesAndReadsBack) {
    struct Case {
        const char* name;
        int channels;       // of the picture
        bool with16;        // the picture carries rgba16
        int bits;           // save option
        bool opaque;
        uint16_t photometric, samples, file_bits, predictor;
        int extra;
    } cases[] = {
        {"rgb8", 3, false, 0, true, RGB, 3, 8, PREDICTOR_HORIZONTAL, -1},
        {"rgba8", 4, false, 0, false, RGB, 4, 8, PREDICTOR_HORIZONTAL, UA},
        {"grey8", 1, false, 0, true, GREY, 1, 8, PREDICTOR_HORIZONTAL, -1},
        {"grey_alpha8", 2, false, 0, false, GREY, 2, 8, PREDICTOR_HORIZONTAL, UA},
        {"rgba16", 4, true, 0, false, RGB, 4, 16, PREDICTOR_HORIZONTAL, UA},
        {"grey16", 1, true, 0, true, GREY, 1, 16, PREDICTOR_HORIZONTAL, -1},
        {"rgb8_as16", 3, false, 16, true, RGB, 3, 16, PREDICTOR_HORIZONTAL, -1},
        {"rgb16_as8", 3, true, 8, true, RGB, 3, 8, PREDICTOR_HORIZONTAL, -1},
        // Transparent pixels get alpha though the picture says three channels.
        {"rgb_with_transparency", 3, false, 0, false, RGB, 4, 8, PREDICTOR_HORIZONTAL, UA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 23, h = 9;
        std::vector<uint8_t> rgba(size_t(w) * h * 4);
        std::vector<uint16_t> rgba16(size_t(w) * h * 4);
        for (int i = 0; i < w * h; ++i) {
            for (int k = 0; k < 4; ++k) {
                uint16_t v = uint16_t((i * 2654435761u >> (k * 5)) & 0xFFFF);
                if (k < 3 && c.channels < 3) v = uint16_t(i * 977);
                if (k == 3 && c.opaque) v = 65535;
                rgba16[4 * i + k] = v;
                rgba[4 * i + k] = uint8_t(vola::test::rounded8(v));
            }
            if (c.channels < 3) {
                rgba16[4 * i + 1] = rgba16[4 * i + 2] = rgba16[4 * i];
                rgba[4 * i + 1] = rgba[4 * i + 2] = rgba[4 * i];
            }
        }
        vola_picture pic{};
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        pic.channels = c.channels;
        pic.rgba = rgba.data();
        pic.rgba16 = c.with16 ? rgba16.data() : nullptr;
        const Saved s = save(pic, c.bits);
        ASSERT_EQ(s.status, VOLA_STATUS_OK) << s.message;
        TempDir dir;
        const SavedTags t = saved_tags(dir, s.bytes);
        EXPECT_EQ(t.photometric, c.photometric);
        EXPECT_EQ(t.samples, c.samples);
        EXPECT_EQ(t.bits, c.file_bits);
        EXPECT_EQ(t.compression, COMPRESSION_LZW);
        EXPECT_EQ(t.predictor, c.predictor);
        EXPECT_EQ(t.has_extra, c.extra >= 0);
        if (c.extra >= 0) EXPECT_EQ(t.extra, c.extra);

        Loaded back;
        load(s.bytes, back);
        ASSERT_EQ(back.status, VOLA_STATUS_OK) << back.message;
        EXPECT_EQ(back.pic->channels, c.samples < 3 ? c.samples : c.samples);
        EXPECT_EQ(0, std::memcmp(back.pic->rgba, rgba.data(), rgba.size()));
        if (c.file_bits == 16) {
            ASSERT_NE(back.pic->rgba16, nullptr);
            for (size_t i = 0; i < rgba16.size(); ++i) {
                const uint16_t want = c.with16 ? rgba16[i] : uint16_t(rgba[i] * 257);
                ASSERT_EQ(back.pic->rgba16[i], want) << i;
            }
        } else {
            EXPECT_EQ(back.pic->rgba16, nullptr);
        }
    }
}

TEST(PictureTiff, SavesPalettes) {
    for (int entries : {2, 3, 16, 200}) {
        SCOPED_TRACE(entries);
        const int w = 19, h = 5;
        std::vector<uint8_t> indices(size_t(w) * h), palette(size_t(entries) * 4), rgba(size_t(w) * h * 4);
        for (int i = 0; i < entries; ++i) {
            palette[4 * i] = uint8_t(i * 37);
            palette[4 * i + 1] = uint8_t(255 - i);
            palette[4 * i + 2] = uint8_t(i * i);
            palette[4 * i + 3] = 255;
        }
        for (int i = 0; i < w * h; ++i) {
            indices[i] = uint8_t((i * 7) % entries);
            std::memcpy(&rgba[4 * i], &palette[4 * indices[i]], 4);
        }
        vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
        pic.indices = indices.data();
        pic.palette = palette.data();
        pic.palette_size = entries;
        pic.palette_rows = 1;
        const Saved s = save(pic);
        ASSERT_EQ(s.status, VOLA_STATUS_OK) << s.message;
        TempDir dir;
        const SavedTags t = saved_tags(dir, s.bytes);
        EXPECT_EQ(t.photometric, PAL);
        const int bits = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
        EXPECT_EQ(t.bits, bits);
        Loaded back;
        load(s.bytes, back);
        ASSERT_EQ(back.status, VOLA_STATUS_OK) << back.message;
        ASSERT_NE(back.pic->indices, nullptr);
        EXPECT_EQ(back.pic->palette_size, 1 << bits);
        EXPECT_EQ(0, std::memcmp(back.pic->indices, indices.data(), indices.size()));
        EXPECT_EQ(0, std::memcmp(back.pic->palette, palette.data(), palette.size()));
        EXPECT_EQ(0, std::memcmp(back.pic->rgba, rgba.data(), rgba.size()));
    }
}

TEST(PictureTiff, SaveRefusesOtherDepths) {
    uint8_t rgba[4] = {1, 2, 3, 255};
    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = pic.height = 1;
    pic.rgba = rgba;
    for (int bits : {1, 12, 32}) {
        const Saved s = save(pic, bits);
        EXPECT_EQ(s.status, VOLA_STATUS_ARGUMENT);
        EXPECT_EQ(s.message.rfind("TIFF: bits_per_sample must be 8 or 16", 0), 0u) << s.message;
    }
}

}  // namespace
