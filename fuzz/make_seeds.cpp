// Writes the seed corpora of the fuzz targets: small valid files of every
// format, one per depth, compression and layout the readers take, into
// DIR/<format>/. Most come from the library's own writers; the kinds no
// writer here produces (OS/2, bit-field, RLE and top-down BMP, verbatim SGI,
// TIFF files of other layouts, compressions and sample formats, HAM, EHB,
// deep and chunky ILBM, odd TIM blocks, the PNG colour types and JPEG
// codings other tools write) are built byte by byte or through libtiff,
// libspng and libjpeg.
//   vola_make_seeds DIR
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vola.h"
#include "vola_picture.h"

#include <jpeglib.h>
#include <spng.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::string out_dir;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vola_make_seeds: %s\n", what.c_str());
    std::exit(1);
}

// The path of a seed, its format directory made on first use.
std::string seed(const std::string& format, const std::string& name) {
    const std::string dir = out_dir + "/" + format;
    ::mkdir(dir.c_str(), 0777);
    return dir + "/" + name;
}

void write_bytes(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0)
        die("cannot write " + path);
}

Bytes read_bytes(const std::string& path) {
    Bytes b;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) die("cannot read " + path);
    int c;
    while ((c = std::getc(f)) != EOF) b.push_back(uint8_t(c));
    std::fclose(f);
    return b;
}

void expect_ok(int status, const std::string& what) {
    if (status != 0) die(what + ": status " + std::to_string(status));
}

void expect_no_text(const char* message, const std::string& what) {
    if (message) die(what + ": " + message);
}

void put_u16le(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put_u32le(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void put_u16be(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put_u32be(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void put_text(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

// n bytes of a pattern with repeats and changes, below limit.
Bytes pattern(size_t n, unsigned limit, unsigned salt = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(((i / 3) * 7 + i % 3 + salt) % limit);
    return b;
}

// 8-bit samples widened to the 16-bit samples (value x 256) the writers
// take for one-sample pixels.
Bytes grey16_of(const Bytes& grey) {
    Bytes b;
    for (uint8_t v : grey) put_u16le(b, uint32_t(v) << 8);
    return b;
}

// A Bgrx32 palette of n entries.
Bytes palette(size_t n) {
    Bytes p(4 * n);
    for (size_t i = 0; i < n; ++i) {
        p[4 * i + 0] = uint8_t(i * 37);
        p[4 * i + 1] = uint8_t(i * 11 + 5);
        p[4 * i + 2] = uint8_t(255 - i * 3);
        p[4 * i + 3] = 0;
    }
    return p;
}

// ---- TIM ----

void tim_seeds() {
    std::vector<uint32_t> clut(256);
    for (size_t i = 0; i < clut.size(); ++i) clut[i] = uint32_t(i * 0x01030507u) << 8;
    const Bytes idx4 = pattern(8 * 2, 16);  // 2 words x 2 rows = 8 x 2 pixels
    expect_no_text(WriteTIM(seed("tim", "mode4_8x2.tim").c_str(), idx4.data(), 2, 2, 16, 32, 4, 1,
                            clut.data(), 0, 480),
                   "4-bit TIM");
    const Bytes idx8 = pattern(4 * 2, 256);  // 2 words x 2 rows = 4 x 2 pixels
    expect_no_text(WriteTIM(seed("tim", "mode8_4x2.tim").c_str(), idx8.data(), 2, 2, 0, 0, 8, 2,
                            clut.data(), 16, 481),
                   "8-bit TIM");
    Bytes bgrx64;
    for (int i = 0; i < 3 * 2; ++i)
        for (int s = 0; s < 4; ++s) put_u16le(bgrx64, uint32_t(i * 9000 + s * 20000) & 0xFFFF);
    expect_no_text(WriteTIM(seed("tim", "mode15_3x2.tim").c_str(), bgrx64.data(), 3, 2, 5, 6, 15, 3,
                            nullptr, 0, 0),
                   "15-bit TIM");
}

// ---- TIMs inside other data (the scan and replace targets) ----

// A TIM of w x h words: mode, CLUT rows (0 for none), the pixel block's
// length as stored (0 for the exact one) and a trailing pad word.
Bytes scan_tim(int mode, int w, int h, int clut_rows, uint32_t pixel_length, bool pad) {
    Bytes b;
    put_u32le(b, 16);
    put_u32le(b, uint32_t(mode | (clut_rows ? 8 : 0)));
    if (clut_rows) {
        const int entries = mode == 0 ? 16 : 256;
        put_u32le(b, uint32_t(12 + 2 * entries * clut_rows));
        for (int v : {0, 480, entries, clut_rows}) put_u16le(b, uint32_t(v));
        for (int i = 0; i < entries * clut_rows; ++i) put_u16le(b, uint32_t(i * 2117) & 0xFFFF);
    }
    put_u32le(b, pixel_length ? pixel_length : uint32_t(12 + 2 * w * h));
    for (int v : {640, 0, w, h}) put_u16le(b, uint32_t(v));
    for (int i = 0; i < 2 * w * h; ++i) b.push_back(uint8_t(mode == 1 ? i % 256 : i * 7));
    if (pad) put_u16le(b, 0);
    return b;
}

// Bytes with no header in them.
Bytes scan_filler(size_t n, unsigned salt) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + salt) % 251 + 17);
    return b;
}

// One 2048-byte directory record list: "." and "..", then the entries.
struct IsoEntry {
    const char* name;
    uint32_t lba, size;
    bool directory;
};
Bytes iso_directory(uint32_t self, uint32_t parent, const std::vector<IsoEntry>& entries) {
    Bytes b;
    auto record = [&](const std::string& name, uint32_t lba, uint32_t size, bool dir) {
        const size_t len = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
        Bytes r(len, 0);
        r[0] = uint8_t(len);
        for (int k = 0; k < 4; ++k) {
            r[2 + k] = uint8_t(lba >> (8 * k));
            r[9 - k] = uint8_t(lba >> (8 * k));
            r[10 + k] = uint8_t(size >> (8 * k));
            r[17 - k] = uint8_t(size >> (8 * k));
        }
        r[25] = dir ? 2 : 0;
        r[28] = 1;
        r[32] = uint8_t(name.size());
        std::memcpy(&r[33], name.data(), name.size());
        b.insert(b.end(), r.begin(), r.end());
    };
    record(std::string(1, '\0'), self, 2048, true);
    record(std::string(1, '\1'), parent, 2048, true);
    for (const auto& e : entries) record(e.name, e.lba, e.size, e.directory);
    b.resize(2048, 0);
    return b;
}

void scan_seeds() {
    // Plain bytes: an exact 4-bit TIM, a 16-bit one whose length is 2 more
    // with its pad word, an 8-bit one with a length far too small.
    Bytes mixed = scan_filler(101, 1);
    for (const Bytes& t : {scan_tim(0, 8, 4, 2, 0, false), scan_tim(2, 6, 3, 0, 12 + 36 + 2, true),
                           scan_tim(1, 16, 8, 1, 268, false)}) {
        mixed.insert(mixed.end(), t.begin(), t.end());
        const Bytes gap = scan_filler(57, unsigned(mixed.size()));
        mixed.insert(mixed.end(), gap.begin(), gap.end());
    }
    // The same bytes as ISO, raw Mode 1 and raw Mode 2 images (selector bits 0-1).
    for (unsigned layout = 0; layout < 4; ++layout) {
        Bytes b = mixed;
        b.push_back(uint8_t(layout));
        write_bytes(seed("scan", "three_tims_layout" + std::to_string(layout)), b);
    }
    // An ISO 9660 volume from block 16: the descriptor, a root directory with
    // a file and a directory that names the root again, and the file's data,
    // a TIM across its blocks.
    Bytes v(2048, 0);
    v[0] = 1;
    std::memcpy(&v[1], "CD001", 5);
    v[6] = 1;
    v[128] = 0x00;
    v[129] = 0x08;  // 2048-byte blocks
    const Bytes root = iso_directory(17, 17, {{"A.TIM;1", 18, 5096, false}, {"LOOP", 17, 2048, true}});
    std::memcpy(&v[156], root.data(), 34);
    Bytes iso = v;
    iso.insert(iso.end(), root.begin(), root.end());
    Bytes data = scan_filler(5096, 9);
    const Bytes t = scan_tim(0, 16, 40, 1, 0, false);
    std::copy(t.begin(), t.end(), data.begin() + 2048 + 700);
    iso.insert(iso.end(), data.begin(), data.end());
    for (unsigned layout = 1; layout < 4; ++layout) {
        Bytes b = iso;
        b.push_back(uint8_t(layout));
        write_bytes(seed("scan", "iso_tree_layout" + std::to_string(layout)), b);
    }
}

// ---- BMP ----

void bmp_seeds() {
    const Bytes pal = palette(256);
    const Bytes idx8 = pattern(3 * 2, 4);
    expect_ok(vola_write_bmp(seed("bmp", "8bit_3x2_4colours.bmp").c_str(), idx8.data(), 3, 8, 1, 1, 3,
                             2, pal.data(), 4),
              "8-bit BMP");
    const Bytes idx4 = pattern(5 * 3, 16);
    expect_ok(vola_write_bmp(seed("bmp", "4bit_5x3.bmp").c_str(), idx4.data(), 5, 4, 1, 1, 5, 3,
                             pal.data(), 16),
              "4-bit BMP");
    const Bytes idx8b = pattern(4 * 2, 256);
    expect_ok(vola_write_bmp(seed("bmp", "8bit_4x2_full_palette.bmp").c_str(), idx8b.data(), 4, 8, 1,
                             1, 4, 2, pal.data(), 256),
              "8-bit BMP, full palette");

    // Top-down rows: the 8-bit file with its height negated.
    Bytes top_down = read_bytes(seed("bmp", "8bit_3x2_4colours.bmp"));
    const uint32_t h = uint32_t(-2);
    std::memcpy(top_down.data() + 22, &h, 4);
    write_bytes(seed("bmp", "8bit_3x2_top_down.bmp"), top_down);

    // A 1-bit file 10 x 4: rows of 4 bytes, 2 of them pixel data (and long
    // enough for format detection, which wants 72 bytes).
    Bytes one;
    put_u16le(one, 0x4D42);
    put_u32le(one, 54 + 8 + 4 * 4);
    put_u16le(one, 0);
    put_u16le(one, 0);
    put_u32le(one, 54 + 8);
    put_u32le(one, 40);
    put_u32le(one, 10);
    put_u32le(one, 4);
    put_u16le(one, 1);
    put_u16le(one, 1);
    put_u32le(one, 0);
    put_u32le(one, 4 * 4);
    put_u32le(one, 2835);
    put_u32le(one, 2835);
    put_u32le(one, 0);
    put_u32le(one, 0);
    one.insert(one.end(), {0, 0, 0, 0, 255, 255, 255, 0});
    one.insert(one.end(), {0xA5, 0x80, 0, 0, 0x5A, 0x40, 0, 0, 0xFF, 0xC0, 0, 0, 0x01, 0x00, 0, 0});
    write_bytes(seed("bmp", "1bit_10x4.bmp"), one);
}

// ---- TPX ----

void tpx_seeds() {
    // The writers take one-sample pixels as 16-bit samples only.
    const Bytes grey = grey16_of(pattern(4 * 3, 256));
    expect_ok(vola_write_tpx(seed("tpx", "grey_4x3.tpx").c_str(), grey.data(), 4, 1, 1, 2, 4, 3, 0),
              "grey TPX");
    const Bytes rgbx = pattern(3 * 2 * 4, 256, 1);
    expect_ok(vola_write_tpx(seed("tpx", "rgb_3x2.tpx").c_str(), rgbx.data(), 3, 3, 4, 1, 3, 2, 0),
              "RGB TPX");
    expect_ok(vola_write_tpx(seed("tpx", "rgba_3x2.tpx").c_str(), rgbx.data(), 3, 4, 4, 1, 3, 2, 0),
              "RGBA TPX");
    const Bytes grey5 = grey16_of(pattern(2 * 5, 256, 2));
    expect_ok(vola_write_tpx(seed("tpx", "odd_field_2x5.tpx").c_str(), grey5.data(), 2, 1, 1, 2, 2, 5,
                             1),
              "odd-field TPX");
    expect_ok(vola_write_tpx(seed("tpx", "even_field_2x5.tpx").c_str(), grey5.data(), 2, 1, 1, 2, 2, 5,
                             2),
              "even-field TPX");
}

// ---- SGI ----

void sgi_seeds() {
    const Bytes grey = grey16_of(pattern(4 * 3, 256));
    expect_ok(vola_write_rgb(seed("sgi", "rle_grey8_4x3.rgb").c_str(), grey.data(), 4, 1, 1, 1, 2, 4, 3),
              "8-bit grey SGI");
    const Bytes rgbx = pattern(3 * 2 * 4, 256, 1);
    expect_ok(vola_write_rgb(seed("sgi", "rle_rgb8_3x2.rgb").c_str(), rgbx.data(), 3, 3, 1, 4, 1, 3, 2),
              "8-bit RGB SGI");
    Bytes bgrx64;
    for (int i = 0; i < 2 * 2 * 4; ++i) put_u16le(bgrx64, uint32_t(i * 4099) & 0xFFFF);
    expect_ok(vola_write_rgb(seed("sgi", "rle_rgba16_2x2.rgb").c_str(), bgrx64.data(), 2, 4, 2, 4, 2, 2,
                             2),
              "16-bit RGBA SGI");
    Bytes grey16;
    for (int i = 0; i < 3 * 2; ++i) put_u16le(grey16, uint32_t(i * 10007) & 0xFFFF);
    expect_ok(vola_write_rgb(seed("sgi", "rle_grey16_3x2.rgb").c_str(), grey16.data(), 3, 1, 2, 1, 2, 3,
                             2),
              "16-bit grey SGI");

    // Verbatim storage: the header, then each channel's rows bottom row first.
    Bytes verbatim;
    put_u16be(verbatim, 474);
    verbatim.push_back(0);  // verbatim
    verbatim.push_back(1);  // one byte per sample
    put_u16be(verbatim, 3);
    put_u16be(verbatim, 2);
    put_u16be(verbatim, 2);
    put_u16be(verbatim, 3);
    put_u32be(verbatim, 0);
    put_u32be(verbatim, 255);
    verbatim.resize(512, 0);
    const Bytes planes = pattern(2 * 2 * 3, 256, 3);
    verbatim.insert(verbatim.end(), planes.begin(), planes.end());
    write_bytes(seed("sgi", "verbatim_rgb8_2x2.rgb"), verbatim);
}

// ---- TIFF ----

// Writes a direct-colour TIFF through libtiff with the given compression,
// byte order ("w" little-endian, "wb" big-endian) and rows per strip.
void libtiff_seed(const std::string& path, const char* mode, uint32_t width, uint32_t height,
                  uint16_t samples, uint16_t bits, uint16_t photometric, uint16_t compression,
                  uint32_t rows_per_strip) {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (!tif) die("libtiff cannot create " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (samples == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const size_t row_bytes = size_t(width) * samples * bits / 8;
    for (uint32_t r = 0; r < height; ++r) {
        Bytes row = pattern(row_bytes, 256, r);
        if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) die("libtiff cannot write " + path);
    }
    TIFFClose(tif);
}

void tiff_seeds() {
    const Bytes grey = grey16_of(pattern(4 * 3, 256));
    expect_ok(vola_write_tif(seed("tiff", "lzw_grey8_4x3.tif").c_str(), grey.data(), 4, 1, 1, 1, 2, 4, 3),
              "8-bit grey TIFF");
    const Bytes rgbx = pattern(3 * 2 * 4, 256, 1);
    expect_ok(vola_write_tif(seed("tiff", "lzw_rgb8_3x2.tif").c_str(), rgbx.data(), 3, 3, 1, 4, 1, 3, 2),
              "8-bit RGB TIFF");
    Bytes bgrx64;
    for (int i = 0; i < 2 * 3 * 4; ++i) put_u16le(bgrx64, uint32_t(i * 4099) & 0xFFFF);
    expect_ok(vola_write_tif(seed("tiff", "lzw_rgba16_2x3.tif").c_str(), bgrx64.data(), 2, 4, 2, 4, 2, 2,
                             3),
              "16-bit RGBA TIFF");
    Bytes grey16;
    for (int i = 0; i < 3 * 2; ++i) put_u16le(grey16, uint32_t(i * 10007) & 0xFFFF);
    expect_ok(vola_write_tif(seed("tiff", "lzw_grey16_3x2.tif").c_str(), grey16.data(), 3, 1, 2, 1, 2, 3,
                             2),
              "16-bit grey TIFF");

    const Bytes pal = palette(256);
    const Bytes idx8 = pattern(4 * 2, 256);
    expect_ok(vola_write_tif_color_index(seed("tiff", "lzw_palette8_4x2.tif").c_str(), idx8.data(), 4, 8,
                                         0, 0, 4, 2, pal.data()),
              "8-bit palette TIFF");
    const Bytes idx4 = {0x01, 0x23, 0x40, 0x56, 0x78, 0x90};  // 5 x 2, packed two to a byte
    expect_ok(vola_write_tif_color_index(seed("tiff", "lzw_palette4_5x2.tif").c_str(), idx4.data(), 3, 4,
                                         0, 0, 5, 2, pal.data()),
              "4-bit palette TIFF");

    libtiff_seed(seed("tiff", "raw_rgb8_3x2_big_endian.tif"), "wb", 3, 2, 3, 8, PHOTOMETRIC_RGB,
                 COMPRESSION_NONE, 1);
    libtiff_seed(seed("tiff", "packbits_grey8_5x3.tif"), "w", 5, 3, 1, 8, PHOTOMETRIC_MINISBLACK,
                 COMPRESSION_PACKBITS, 2);
    if (TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE))
        libtiff_seed(seed("tiff", "deflate_rgba8_2x2.tif"), "w", 2, 2, 4, 8, PHOTOMETRIC_RGB,
                     COMPRESSION_ADOBE_DEFLATE, 2);
}

// ---- ILBM ----

// ByteRun1: repeats of two or more bytes as runs, the rest as literals.
Bytes byterun1(const Bytes& in) {
    Bytes out;
    size_t i = 0;
    while (i < in.size()) {
        size_t run = 1;
        while (i + run < in.size() && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(1 - int(run)));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        size_t lit = 1;
        while (i + lit < in.size() && lit < 128 &&
               !(i + lit + 1 < in.size() && in[i + lit] == in[i + lit + 1]))
            ++lit;
        out.push_back(uint8_t(lit - 1));
        out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + lit));
        i += lit;
    }
    return out;
}

// An ILBM file of the given form type ("ILBM" or "PBM "), header fields,
// colours (three bytes each) and body bytes.
Bytes ilbm_file(const char* type, int width, int height, int planes, int mask, int encoding,
                size_t colours, const Bytes& body) {
    Bytes b;
    put_text(b, "FORM");
    put_u32be(b, uint32_t(4 + 28 + 8 + 3 * colours + 8 + body.size()));
    put_text(b, type);
    put_text(b, "BMHD");
    put_u32be(b, 20);
    put_u16be(b, uint32_t(width));
    put_u16be(b, uint32_t(height));
    put_u16be(b, 0);
    put_u16be(b, 0);
    b.push_back(uint8_t(planes));
    b.push_back(uint8_t(mask));
    b.push_back(uint8_t(encoding));
    b.push_back(0);
    put_u16be(b, 0);
    b.push_back(1);
    b.push_back(1);
    put_u16be(b, uint32_t(width));
    put_u16be(b, uint32_t(height));
    put_text(b, "CMAP");
    put_u32be(b, uint32_t(3 * colours));
    for (size_t i = 0; i < colours; ++i) b.insert(b.end(), {uint8_t(i * 40), uint8_t(i * 7), uint8_t(~i)});
    put_text(b, "BODY");
    put_u32be(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

void ilbm_seeds() {
    const Bytes pal = palette(256);
    const Bytes idx1 = pattern(9 * 2, 2);
    expect_ok(vola_write_lbm(seed("ilbm", "planar1_9x2.lbm").c_str(), idx1.data(), 0, 1, 1, 1, 9, 2,
                             pal.data(), 2),
              "1-plane ILBM");
    const Bytes idx4 = pattern(16 * 2, 16);
    expect_ok(vola_write_lbm(seed("ilbm", "planar4_16x2.lbm").c_str(), idx4.data(), 0, 4, 1, 1, 16, 2,
                             pal.data(), 16),
              "4-plane ILBM");
    const Bytes idx8 = pattern(17 * 2, 256);
    expect_ok(vola_write_lbm(seed("ilbm", "planar8_17x2.lbm").c_str(), idx8.data(), 0, 8, 1, 1, 17, 2,
                             pal.data(), 256),
              "8-plane ILBM");

    // The 4-plane body ByteRun1-coded plane row by plane row.
    const Bytes plain = read_bytes(seed("ilbm", "planar4_16x2.lbm"));
    const size_t body_at = 48 + 3 * 16 + 8;
    Bytes packed;
    for (size_t at = body_at; at < plain.size(); at += 2) {
        const Bytes row(plain.begin() + long(at), plain.begin() + long(at + 2));
        const Bytes p = byterun1(row);
        packed.insert(packed.end(), p.begin(), p.end());
    }
    write_bytes(seed("ilbm", "planar4_16x2_byterun1.lbm"), ilbm_file("ILBM", 16, 2, 4, 0, 1, 16, packed));

    // Two planes and a mask plane row after each picture row: 8 pixels, R = 2.
    Bytes masked;
    for (int r = 0; r < 2; ++r) masked.insert(masked.end(), {0xA5, 0, 0x3C, 0, 0xFF, 0});
    write_bytes(seed("ilbm", "planar2_8x2_mask.lbm"), ilbm_file("ILBM", 8, 2, 2, 1, 0, 4, masked));

    // Chunky pictures, 5 wide so every row carries a pad byte.
    Bytes chunky;
    for (int r = 0; r < 3; ++r) {
        const Bytes row = pattern(5, 32, unsigned(r));
        chunky.insert(chunky.end(), row.begin(), row.end());
        chunky.push_back(0);
    }
    write_bytes(seed("ilbm", "chunky_5x3.lbm"), ilbm_file("PBM ", 5, 3, 8, 0, 0, 32, chunky));
    write_bytes(seed("ilbm", "chunky_5x3_byterun1.lbm"),
                ilbm_file("PBM ", 5, 3, 8, 0, 1, 32, byterun1(chunky)));
}


// ---- Variants that real files use, for the picture layer ----

// A TIM file: flags, an optional CLUT block (entries per row x rows) and the
// pixel block of word_width x height words.
Bytes tim_file(uint32_t flags, const std::vector<uint16_t>& clut, int clut_w, int clut_h,
               const Bytes& pixels, int word_width, int height) {
    Bytes b;
    put_u32le(b, 0x10);
    put_u32le(b, flags);
    if (flags & 8) {
        put_u32le(b, uint32_t(12 + 2 * clut.size()));
        put_u16le(b, 0);
        put_u16le(b, 480);
        put_u16le(b, uint32_t(clut_w));
        put_u16le(b, uint32_t(clut_h));
        for (uint16_t w : clut) put_u16le(b, w);
    }
    put_u32le(b, uint32_t(12 + pixels.size()));
    put_u16le(b, 320);
    put_u16le(b, 0);
    put_u16le(b, uint32_t(word_width));
    put_u16le(b, uint32_t(height));
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

void tim_variant_seeds() {
    // 24-bit, 3 pixels wide: 9 bytes and a pad byte a row, 5 words.
    Bytes rgb = pattern(10 * 2, 256, 4);
    rgb[9] = rgb[19] = 0;
    write_bytes(seed("tim", "mode24_3x2_odd_width.tim"), tim_file(3, {}, 0, 0, rgb, 5, 2));
    // 4-bit with flag bits beyond the mode and the CLUT bit set.
    std::vector<uint16_t> clut16(16);
    for (size_t i = 0; i < clut16.size(); ++i) clut16[i] = uint16_t(i * 0x0843u | (i & 1 ? 0x8000 : 0));
    write_bytes(seed("tim", "mode4_8x2_extra_flag_bits.tim"),
                tim_file(0x8 | 0x100 | 0x40, clut16, 16, 1, pattern(4 * 2, 256, 1), 2, 2));
    // 4-bit with two CLUT rows of 16 entries.
    std::vector<uint16_t> clut32(32);
    for (size_t i = 0; i < clut32.size(); ++i) clut32[i] = uint16_t(i * 0x0421u + (i >= 16 ? 0x1F : 0));
    write_bytes(seed("tim", "mode4_8x2_two_clut_rows.tim"),
                tim_file(0x8, clut32, 16, 2, pattern(4 * 2, 256, 2), 2, 2));
    // 16-bit words, some with bit 15 (STP), some 0x0000 and 0x8000.
    Bytes words;
    const uint16_t w16[] = {0x0000, 0x8000, 0x7FFF, 0xFFFF, 0x001F, 0x83E0, 0x7C00, 0x8421};
    for (uint16_t w : w16) put_u16le(words, w);
    write_bytes(seed("tim", "mode16_4x2_stp_words.tim"), tim_file(2, {}, 0, 0, words, 4, 2));

    // Block lengths that disagree with the blocks' words, as real files carry
    // them, and palette-only files. Each ends in a selector byte (the last
    // byte of a fuzz input), so the fuzzers see the file whole; 4 selects
    // CLUT row 1 for load_picture.
    auto with_selector = [](Bytes b, uint8_t selector) {
        b.push_back(selector);
        return b;
    };
    auto set_length = [](Bytes b, size_t at, uint32_t length) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(length >> (8 * i));
        return b;
    };
    const Bytes direct = tim_file(2, {}, 0, 0, words, 4, 2);
    write_bytes(seed("tim", "mode16_4x2_pixel_length_2_long.tim"),
                with_selector(set_length(direct, 8, uint32_t(direct.size() - 8 + 2)), 0));
    const Bytes four = tim_file(0x8, clut32, 16, 2, pattern(4 * 2, 256, 2), 2, 2);
    const size_t pixel_block = 8 + 12 + 64;
    write_bytes(seed("tim", "mode4_8x2_pixel_length_short.tim"), with_selector(set_length(four, pixel_block, 14), 0));
    write_bytes(seed("tim", "mode4_8x2_clut_length_2_long.tim"), with_selector(set_length(four, 8, 12 + 64 + 2), 0));
    write_bytes(seed("tim", "mode4_8x2_clut_length_one_row.tim"), with_selector(set_length(four, 8, 12 + 32), 4));
    Bytes padded = set_length(four, 8, 12 + 64 + 4);
    padded.insert(padded.begin() + ptrdiff_t(pixel_block), 4, 0xEE);
    write_bytes(seed("tim", "mode4_8x2_clut_padded.tim"), with_selector(padded, 0));
    write_bytes(seed("tim", "palette_only_16x2_no_pixel_block.tim"),
                with_selector(Bytes(four.begin(), four.begin() + ptrdiff_t(pixel_block)), 0));
    write_bytes(seed("tim", "palette_only_16x2_empty_pixel_block.tim"),
                with_selector(tim_file(0x8, clut32, 16, 2, {}, 0, 0), 0));
    // Two CLUT rows of the same colours, the second with STP bits, read
    // through row 1.
    std::vector<uint16_t> pair(32);
    for (size_t i = 0; i < 16; ++i) {
        pair[i] = uint16_t(i * 0x0421u + 1);
        pair[16 + i] = uint16_t(pair[i] | 0x8000);
    }
    write_bytes(seed("tim", "mode4_8x2_stp_row_pair.tim"),
                with_selector(tim_file(0x8, pair, 16, 2, pattern(4 * 2, 256, 3), 2, 2), 4));
}

// A BMP file: the 14-byte file header, an information header of info_size
// bytes (12 the OS/2 1.x form), the masks after a 40-byte header, a palette
// of entries (3 bytes each for OS/2 1.x, else 4) and the pixel bytes.
struct BmpSpec {
    uint32_t info_size = 40;
    int32_t width = 0, height = 0;
    uint16_t bits = 8;
    uint32_t compression = 0;
    std::vector<uint32_t> masks;  // after a 40-byte header, or inside a longer one
    size_t entries = 0;
    uint32_t colours_used = 0;
};

Bytes bmp_file(const BmpSpec& s, const Bytes& pixels) {
    const bool core = s.info_size == 12;
    const size_t masks_after = s.info_size == 40 ? 4 * s.masks.size() : 0;
    const size_t pal = s.entries * (core ? 3 : 4);
    const uint32_t offset = uint32_t(14 + s.info_size + masks_after + pal);
    Bytes b;
    put_u16le(b, 0x4D42);
    put_u32le(b, uint32_t(offset + pixels.size()));
    put_u32le(b, 0);
    put_u32le(b, offset);
    put_u32le(b, s.info_size);
    if (core) {
        put_u16le(b, uint32_t(s.width));
        put_u16le(b, uint32_t(s.height));
        put_u16le(b, 1);
        put_u16le(b, s.bits);
    } else {
        put_u32le(b, uint32_t(s.width));
        put_u32le(b, uint32_t(s.height));
        put_u16le(b, 1);
        put_u16le(b, s.bits);
        put_u32le(b, s.compression);
        put_u32le(b, uint32_t(pixels.size()));
        put_u32le(b, 2835);
        put_u32le(b, 2835);
        put_u32le(b, s.colours_used);
        put_u32le(b, 0);
        if (s.info_size > 40) {
            for (size_t i = 0; i < 4; ++i) put_u32le(b, i < s.masks.size() ? s.masks[i] : 0);
            if (s.info_size >= 108) {
                put_text(b, "BGRs");  // colour space
                b.resize(14 + 108, 0);
            }
            if (s.info_size == 124) {
                put_u32le(b, 4);  // intent
                put_u32le(b, 0);
                put_u32le(b, 0);
                put_u32le(b, 0);
            }
        } else {
            for (uint32_t m : s.masks) put_u32le(b, m);
        }
    }
    for (size_t i = 0; i < s.entries; ++i) {
        b.insert(b.end(), {uint8_t(i * 60), uint8_t(255 - i * 13), uint8_t(i * 7 + 3)});
        if (!core) b.push_back(0);
    }
    b.insert(b.end(), pixels.begin(), pixels.end());
    // Format detection wants 72 bytes.
    if (b.size() < 72) b.resize(72, 0);
    return b;
}

// Rows of width x bytes_per_pixel pattern bytes, padded to four bytes.
Bytes bmp_rows(size_t row_bytes, int rows, unsigned limit = 256) {
    Bytes b;
    const size_t padded = (row_bytes + 3) / 4 * 4;
    for (int r = 0; r < rows; ++r) {
        Bytes row = pattern(row_bytes, limit, unsigned(r) * 5);
        row.resize(padded, 0);
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

void bmp_variant_seeds() {
    BmpSpec s;
    // OS/2 1.x: 12-byte header, 3-byte palette entries, 8 bits.
    s.info_size = 12, s.width = 5, s.height = 3, s.bits = 8, s.entries = 8;
    write_bytes(seed("bmp", "os2_core_8bit_5x3.bmp"), bmp_file(s, bmp_rows(5, 3, 8)));
    // 124-byte header, 8 bits, 6 colours used.
    s = BmpSpec{};
    s.info_size = 124, s.width = 4, s.height = 3, s.bits = 8, s.entries = 6, s.colours_used = 6;
    write_bytes(seed("bmp", "v5_8bit_4x3.bmp"), bmp_file(s, bmp_rows(4, 3, 6)));
    // 16-bit 5-6-5 bit fields after a 40-byte header.
    s = BmpSpec{};
    s.width = 3, s.height = 2, s.bits = 16, s.compression = 3, s.masks = {0xF800, 0x07E0, 0x001F};
    write_bytes(seed("bmp", "bitfields565_3x2.bmp"), bmp_file(s, bmp_rows(6, 2)));
    // 32 bits with an alpha mask in a 108-byte header.
    s = BmpSpec{};
    s.info_size = 108, s.width = 3, s.height = 2, s.bits = 32, s.compression = 3,
    s.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    write_bytes(seed("bmp", "v4_32bit_alpha_3x2.bmp"), bmp_file(s, bmp_rows(12, 2)));
    // 32 bits, alpha mask in a 124-byte header, with its 10-bit colour masks.
    s.info_size = 124, s.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
    write_bytes(seed("bmp", "v5_32bit_10bit_fields_3x2.bmp"), bmp_file(s, bmp_rows(12, 2)));
    // RLE8: a run, a literal, end of line, a delta, end of bitmap; 6 x 4.
    s = BmpSpec{};
    s.width = 6, s.height = 4, s.bits = 8, s.compression = 1, s.entries = 4;
    const Bytes rle8 = {3, 1, 0, 3, 2, 3, 1, 0, 0, 0, 2, 2, 0, 2, 1, 0, 1, 3, 0, 0, 0, 2, 2, 1, 4, 3, 0, 1};
    write_bytes(seed("bmp", "rle8_delta_eol_eob_6x4.bmp"), bmp_file(s, rle8));
    // RLE4: runs of two nibbles, an odd literal, delta, end of line, end of bitmap; 7 x 4.
    s.width = 7, s.bits = 4, s.compression = 2, s.entries = 16;
    const Bytes rle4 = {5, 0x12, 0, 2, 0x34, 0, 0, 0, 0, 3, 0x56, 0x70, 0, 2, 2, 1, 2, 0x77, 0, 0, 7, 0xAB, 0, 1};
    write_bytes(seed("bmp", "rle4_delta_eol_eob_7x4.bmp"), bmp_file(s, rle4));
    // Top-down 24-bit.
    s = BmpSpec{};
    s.width = 3, s.height = -3, s.bits = 24;
    write_bytes(seed("bmp", "24bit_3x3_top_down.bmp"), bmp_file(s, bmp_rows(9, 3)));
    // 2 bits per pixel, 4 colours.
    s = BmpSpec{};
    s.width = 7, s.height = 2, s.bits = 2, s.entries = 4;
    write_bytes(seed("bmp", "2bit_7x2.bmp"), bmp_file(s, bmp_rows(2, 2)));
    // The pixel-data offset at the end of the header, 6 entries declared:
    // the pixels follow the palette.
    s = BmpSpec{};
    s.width = 4, s.height = 3, s.bits = 8, s.entries = 6, s.colours_used = 6;
    Bytes at_header_end = bmp_file(s, bmp_rows(4, 3, 6));
    at_header_end[10] = 14 + 40;
    write_bytes(seed("bmp", "8bit_offset_at_header_end_4x3.bmp"), at_header_end);
}

// An SGI file stored verbatim: channels planes of rows bottom row first.
Bytes sgi_verbatim(int bpc, int width, int height, int channels) {
    Bytes b;
    put_u16be(b, 474);
    b.push_back(0);
    b.push_back(uint8_t(bpc));
    put_u16be(b, channels == 1 ? 2 : 3);
    put_u16be(b, uint32_t(width));
    put_u16be(b, uint32_t(height));
    put_u16be(b, uint32_t(channels));
    put_u32be(b, 0);
    put_u32be(b, bpc == 2 ? 65535 : 255);
    b.resize(512, 0);
    const Bytes planes = pattern(size_t(width) * height * channels * bpc, 256, 5);
    b.insert(b.end(), planes.begin(), planes.end());
    return b;
}

// An SGI file run-length encoded without the closing 0 of each row (some
// writers leave it out): every row a literal of its samples, and a selector
// byte after the file (the last byte of a fuzz input).
Bytes sgi_rle_unclosed(int bpc, int width, int height, int channels) {
    Bytes b = sgi_verbatim(bpc, 0, 0, 0);
    b[2] = 1;
    b[6] = uint8_t(width >> 8), b[7] = uint8_t(width);
    b[8] = uint8_t(height >> 8), b[9] = uint8_t(height);
    b[10] = uint8_t(channels >> 8), b[11] = uint8_t(channels);
    b[4] = 0, b[5] = channels == 1 ? 2 : 3;
    const size_t rows = size_t(height) * size_t(channels);
    const size_t row_bytes = size_t(bpc) * (1 + size_t(width));
    for (size_t i = 0; i < rows; ++i) put_u32be(b, uint32_t(512 + 8 * rows + i * row_bytes));
    for (size_t i = 0; i < rows; ++i) put_u32be(b, uint32_t(row_bytes));
    const Bytes samples = pattern(rows * size_t(width) * size_t(bpc), 256, 6);
    for (size_t i = 0; i < rows; ++i) {
        if (bpc == 2) b.push_back(0);
        b.push_back(uint8_t(0x80 | width));
        b.insert(b.end(), samples.begin() + ptrdiff_t(i * width * bpc), samples.begin() + ptrdiff_t((i + 1) * width * bpc));
    }
    b.push_back(0);
    return b;
}

void sgi_variant_seeds() {
    write_bytes(seed("sgi", "verbatim_grey_alpha8_3x2.rgb"), sgi_verbatim(1, 3, 2, 2));
    write_bytes(seed("sgi", "verbatim_rgb16_2x2.rgb"), sgi_verbatim(2, 2, 2, 3));
    write_bytes(seed("sgi", "rle_rgb8_5x3_unclosed_rows.rgb"), sgi_rle_unclosed(1, 5, 3, 3));
    write_bytes(seed("sgi", "rle_grey16_4x2_unclosed_rows.rgb"), sgi_rle_unclosed(2, 4, 2, 1));
}

// ---- TIFF variants through libtiff ----

struct TiffSeed {
    uint32_t width = 4, height = 3;
    uint16_t samples = 1, bits = 8;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    uint16_t extra = 0;  // EXTRASAMPLE_* for the last sample, 0 none
    uint32_t tile = 0;   // tile side, 0 for strips
    uint16_t ink = 0;    // INKSET_CMYK when set
};

// Writes one directory of the seed's layout, filled with pattern bytes, to an open file.
void tiff_directory(TIFF* tif, const TiffSeed& s, unsigned salt, const std::string& path) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.sample_format);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
    if (s.ink) TIFFSetField(tif, TIFFTAG_INKSET, s.ink);
    if (s.extra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
    if (s.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 50);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    const uint16_t per_plane = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.samples;
    const uint16_t planes = s.planar == PLANARCONFIG_SEPARATE ? s.samples : 1;
    if (s.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
        const size_t tile_bytes = size_t(TIFFTileSize(tif));
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < s.height; y += s.tile)
                for (uint32_t x = 0; x < s.width; x += s.tile) {
                    Bytes t = pattern(tile_bytes, 4, salt + x + 3 * y + 7 * p);
                    if (TIFFWriteTile(tif, t.data(), x, y, 0, p) < 0) die("libtiff cannot write " + path);
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.compression == COMPRESSION_JPEG ? s.height : 2);
        const size_t row_bytes = (size_t(s.width) * per_plane * s.bits + 7) / 8;
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t r = 0; r < s.height; ++r) {
                Bytes row = pattern(row_bytes, 256, salt + r + 5 * p);
                if (s.sample_format == SAMPLEFORMAT_IEEEFP && s.bits == 16) {
                    // Half floats from 0 to about 1: sign 0, exponents below 15.
                    for (size_t i = 1; i < row.size(); i += 2) row[i] = uint8_t(0x30 + row[i] % 12);
                }
                if (TIFFWriteScanline(tif, row.data(), r, p) != 1) die("libtiff cannot write " + path);
            }
    }
}

void tiff_variant(const std::string& name, const TiffSeed& s, int pages = 1) {
    const std::string path = seed("tiff", name);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) die("libtiff cannot create " + path);
    for (int page = 0; page < pages; ++page) {
        tiff_directory(tif, s, unsigned(page) * 11, path);
        if (pages > 1 && !TIFFWriteDirectory(tif)) die("libtiff cannot write a directory of " + path);
    }
    TIFFClose(tif);
}

void tiff_variant_seeds() {
    TiffSeed s;
    s.width = 20, s.height = 18, s.samples = 3, s.photometric = PHOTOMETRIC_RGB, s.tile = 16;
    s.compression = COMPRESSION_LZW;
    tiff_variant("tiled_lzw_rgb8_20x18.tif", s);
    s = TiffSeed{};
    s.samples = 3, s.photometric = PHOTOMETRIC_RGB, s.planar = PLANARCONFIG_SEPARATE;
    tiff_variant("separate_planes_rgb8_4x3.tif", s);
    s = TiffSeed{};
    s.width = 5, s.height = 2, s.orientation = ORIENTATION_RIGHTTOP;
    tiff_variant("orientation6_grey8_5x2.tif", s);
    if (TIFFIsCODECConfigured(COMPRESSION_CCITTFAX4)) {
        s = TiffSeed{};
        s.width = 19, s.height = 6, s.bits = 1, s.photometric = PHOTOMETRIC_MINISWHITE;
        s.compression = COMPRESSION_CCITTFAX4;
        tiff_variant("g4_miniswhite1_19x6.tif", s);
    }
    s = TiffSeed{};
    s.width = 3, s.height = 2, s.bits = 16, s.sample_format = SAMPLEFORMAT_IEEEFP;
    tiff_variant("float16_grey_3x2.tif", s);
    s = TiffSeed{};
    s.width = 3, s.height = 2, s.bits = 16, s.sample_format = SAMPLEFORMAT_INT;
    tiff_variant("int16_grey_3x2.tif", s);
    s = TiffSeed{};
    s.width = 3, s.height = 2, s.samples = 4, s.photometric = PHOTOMETRIC_SEPARATED, s.ink = INKSET_CMYK;
    tiff_variant("cmyk8_3x2.tif", s);
    if (TIFFIsCODECConfigured(COMPRESSION_JPEG)) {
        s = TiffSeed{};
        s.width = 16, s.height = 16, s.samples = 3, s.photometric = PHOTOMETRIC_YCBCR;
        s.compression = COMPRESSION_JPEG;
        tiff_variant("jpeg_ycbcr_16x16.tif", s);
    }
    s = TiffSeed{};
    s.width = 3, s.height = 2;
    tiff_variant("two_pages_grey8_3x2.tif", s, 2);
    s = TiffSeed{};
    s.width = 3, s.height = 2, s.samples = 4, s.photometric = PHOTOMETRIC_RGB, s.extra = EXTRASAMPLE_ASSOCALPHA;
    tiff_variant("associated_alpha_rgba8_3x2.tif", s);
}

// The offset of tag's entry in the first directory of a little-endian
// classic file; dies when it has none.
size_t tiff_entry(const Bytes& b, uint16_t tag, const std::string& path) {
    auto u16 = [&](size_t at) { return size_t(b.at(at) | b.at(at + 1) << 8); };
    const size_t ifd = u16(4) | u16(6) << 16;
    for (size_t e = 0, n = u16(ifd); e < n; ++e)
        if (u16(ifd + 2 + 12 * e) == tag) return ifd + 2 + 12 * e;
    die(path + " has no tag " + std::to_string(tag));
    return 0;
}

void put_le(Bytes& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}

// Variants of real files: YCbCr in separate planes with subsampled chroma,
// undefined samples, a fax file without PhotometricInterpretation, a
// resolution whose data lies past the end, and JPEG-compressed RGB
// scanlines. (A 16-bit palette needs a ColorMap of 384 KiB, beyond the
// fuzzers' input length.)
void tiff_real_file_seeds() {
    {
        const std::string path = seed("tiff", "ycbcr_planes_2x2_6x4.tif");
        TIFF* tif = TIFFOpen(path.c_str(), "wl");
        if (!tif) die("libtiff cannot create " + path);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 6);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        const size_t sizes[3] = {24, 6, 6};
        for (uint32_t p = 0; p < 3; ++p) {
            Bytes plane = pattern(sizes[p], 256, 40 + p);
            if (TIFFWriteRawStrip(tif, p, plane.data(), tmsize_t(plane.size())) != tmsize_t(plane.size()))
                die("libtiff cannot write " + path);
        }
        TIFFClose(tif);
    }
    TiffSeed s;
    s.width = 3, s.height = 2, s.sample_format = SAMPLEFORMAT_VOID;
    tiff_variant("void_sampleformat_grey8_3x2.tif", s);
    if (TIFFIsCODECConfigured(COMPRESSION_CCITTFAX4)) {
        s = TiffSeed{};
        s.width = 16, s.height = 3, s.bits = 1, s.photometric = PHOTOMETRIC_MINISWHITE;
        s.compression = COMPRESSION_CCITTFAX4;
        const std::string path = seed("tiff", "g4_no_photometric_16x3.tif");
        tiff_variant("g4_no_photometric_16x3.tif", s);
        // The PhotometricInterpretation entry becomes Threshholding, the next tag.
        Bytes b = read_bytes(path);
        const size_t e = tiff_entry(b, TIFFTAG_PHOTOMETRIC, path);
        put_le(b, e, TIFFTAG_THRESHHOLDING, 2);
        put_le(b, e + 8, THRESHHOLD_BILEVEL, 2);
        write_bytes(path, b);
    }
    {
        const std::string path = seed("tiff", "lost_xresolution_rgb8_3x2.tif");
        TIFF* tif = TIFFOpen(path.c_str(), "wl");
        if (!tif) die("libtiff cannot create " + path);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
        for (uint32_t r = 0; r < 2; ++r) {
            Bytes row = pattern(9, 256, 60 + r);
            if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) die("libtiff cannot write " + path);
        }
        TIFFClose(tif);
        Bytes b = read_bytes(path);
        put_le(b, tiff_entry(b, TIFFTAG_XRESOLUTION, path) + 8, uint32_t(b.size() + 100), 4);
        write_bytes(path, b);
    }
    if (TIFFIsCODECConfigured(COMPRESSION_JPEG)) {
        s = TiffSeed{};
        s.width = 16, s.height = 8, s.samples = 3, s.photometric = PHOTOMETRIC_RGB;
        s.compression = COMPRESSION_JPEG;
        tiff_variant("jpeg_rgb_16x8.tif", s);
    }
}

// ---- ILBM variants ----

// ByteRun1 each stored row of row_bytes on its own, as the rows must be.
Bytes byterun1_rows(const Bytes& in, size_t row_bytes) {
    Bytes out;
    for (size_t at = 0; at < in.size(); at += row_bytes) {
        const Bytes p = byterun1(Bytes(in.begin() + long(at), in.begin() + long(std::min(at + row_bytes, in.size()))));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct IlbmSpec {
    const char* type = "ILBM";
    int width = 8, height = 2, planes = 4, mask = 0, encoding = 0, transparent = 0;
    size_t colours = 16;
    uint32_t camg = 0;  // 0 writes no CAMG chunk
    bool extra_chunks = false;  // DPPS and CRNG before BODY
    Bytes more;  // whole chunks put before BODY
};

Bytes ilbm_chunk(const char* id, const Bytes& data) {
    Bytes b;
    put_text(b, id);
    put_u32be(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    return b;
}

Bytes ilbm_variant(const IlbmSpec& s, const Bytes& body) {
    Bytes bmhd;
    put_u16be(bmhd, uint32_t(s.width));
    put_u16be(bmhd, uint32_t(s.height));
    put_u32be(bmhd, 0);
    bmhd.insert(bmhd.end(), {uint8_t(s.planes), uint8_t(s.mask), uint8_t(s.encoding), 0});
    put_u16be(bmhd, uint32_t(s.transparent));
    bmhd.insert(bmhd.end(), {10, 11});
    put_u16be(bmhd, 320);
    put_u16be(bmhd, 200);
    Bytes chunks = ilbm_chunk("BMHD", bmhd);
    if (s.colours) {
        Bytes cmap;
        for (size_t i = 0; i < s.colours; ++i)
            cmap.insert(cmap.end(), {uint8_t(i * 16), uint8_t(255 - i * 8), uint8_t(i * 5 + 1)});
        const Bytes c = ilbm_chunk("CMAP", cmap);
        chunks.insert(chunks.end(), c.begin(), c.end());
    }
    if (s.camg) {
        Bytes camg;
        put_u32be(camg, s.camg);
        const Bytes c = ilbm_chunk("CAMG", camg);
        chunks.insert(chunks.end(), c.begin(), c.end());
    }
    if (s.extra_chunks) {
        const Bytes dpps = ilbm_chunk("DPPS", pattern(110, 256));
        chunks.insert(chunks.end(), dpps.begin(), dpps.end());
        for (int i = 0; i < 2; ++i) {
            Bytes crng = {0, 0};
            put_u16be(crng, 0x0AAA);
            put_u16be(crng, uint32_t(i));
            crng.insert(crng.end(), {uint8_t(i), uint8_t(i + 3)});
            const Bytes c = ilbm_chunk("CRNG", crng);
            chunks.insert(chunks.end(), c.begin(), c.end());
        }
    }
    chunks.insert(chunks.end(), s.more.begin(), s.more.end());
    const Bytes c = ilbm_chunk("BODY", body);
    chunks.insert(chunks.end(), c.begin(), c.end());
    Bytes b;
    put_text(b, "FORM");
    put_u32be(b, uint32_t(4 + chunks.size()));
    put_text(b, s.type);
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

void ilbm_variant_seeds() {
    IlbmSpec s;
    // HAM6: 6 planes of a 16-pixel row (2 bytes each), 16 base colours.
    s.width = 16, s.planes = 6, s.camg = 0x800;
    write_bytes(seed("ilbm", "ham6_16x2.lbm"), ilbm_variant(s, pattern(6 * 2 * 2, 256, 1)));
    // EHB: 6 planes and 32 colours.
    s = IlbmSpec{};
    s.width = 16, s.planes = 6, s.colours = 32, s.camg = 0x80;
    write_bytes(seed("ilbm", "ehb_16x2.lbm"), ilbm_variant(s, pattern(6 * 2 * 2, 256, 2)));
    // PBM with a CAMG chunk, 4 wide (no pad byte).
    s = IlbmSpec{};
    s.type = "PBM ", s.width = 4, s.planes = 8, s.colours = 16, s.camg = 0x4;
    write_bytes(seed("ilbm", "pbm_camg_4x2.lbm"), ilbm_variant(s, pattern(4 * 2, 16, 3)));
    // Three planes and a mask plane, ByteRun1.
    s = IlbmSpec{};
    s.width = 16, s.planes = 3, s.mask = 1, s.encoding = 1, s.colours = 8;
    write_bytes(seed("ilbm", "planar3_mask_byterun1_16x2.lbm"),
                ilbm_variant(s, byterun1_rows(pattern(4 * 2 * 2, 4, 4), 2)));
    // A transparent colour.
    s = IlbmSpec{};
    s.width = 16, s.planes = 2, s.mask = 2, s.transparent = 1, s.colours = 4;
    write_bytes(seed("ilbm", "planar2_transparent_colour_16x2.lbm"), ilbm_variant(s, pattern(2 * 2 * 2, 256, 5)));
    // DPPS and CRNG chunks before the BODY.
    s = IlbmSpec{};
    s.width = 16, s.planes = 4, s.extra_chunks = true, s.camg = 0x8000;
    write_bytes(seed("ilbm", "planar4_dpps_crng_16x2.lbm"), ilbm_variant(s, pattern(4 * 2 * 2, 256, 6)));
    // 24-bit deep: 24 planes, no CMAP.
    s = IlbmSpec{};
    s.width = 16, s.planes = 24, s.colours = 0;
    write_bytes(seed("ilbm", "deep24_16x2.lbm"), ilbm_variant(s, pattern(24 * 2 * 2, 256, 7)));
    // A transparent colour in a 24-bit picture, ignored with a note.
    s.mask = 2, s.transparent = 5;
    write_bytes(seed("ilbm", "deep24_transparent_colour_16x2.lbm"), ilbm_variant(s, pattern(24 * 2 * 2, 256, 8)));
    // HAM8: 8 planes, 64 base colours.
    s = IlbmSpec{};
    s.width = 16, s.planes = 8, s.colours = 64, s.camg = 0x800;
    write_bytes(seed("ilbm", "ham8_16x2.lbm"), ilbm_variant(s, pattern(8 * 2 * 2, 256, 9)));
    // HAM6 with a SHAM chunk: a version word and sixteen 12-bit colours per line.
    s = IlbmSpec{};
    s.width = 16, s.planes = 6, s.camg = 0x800;
    Bytes sham = {0, 0};
    for (int i = 0; i < 2 * 16; ++i) put_u16be(sham, uint32_t(i * 0x131) & 0xFFF);
    s.more = ilbm_chunk("SHAM", sham);
    write_bytes(seed("ilbm", "ham6_sham_16x2.lbm"), ilbm_variant(s, pattern(6 * 2 * 2, 256, 10)));
    // PCHG: a header, a line mask and the changes of the lines it marks.
    auto pchg = [](unsigned flags, unsigned lines, uint8_t mask, const Bytes& changes) {
        Bytes b;
        put_u16be(b, 0);
        put_u16be(b, flags);
        put_u16be(b, 0);
        put_u16be(b, lines);
        for (int i = 0; i < 4; ++i) put_u16be(b, 0);
        put_u32be(b, 0);
        b.insert(b.end(), {mask, 0, 0, 0});
        b.insert(b.end(), changes.begin(), changes.end());
        return ilbm_chunk("PCHG", b);
    };
    // 12-bit changes on lines 1 and 3: one register of 0 to 15 and one of 16 to 31.
    s = IlbmSpec{};
    s.width = 16, s.height = 4, s.planes = 2, s.colours = 4;
    s.more = pchg(1, 4, 0x50, {1, 1, 0x1F, 0x00, 0x20, 0x0F, 1, 0, 0x30, 0xA5});
    write_bytes(seed("ilbm", "planar2_pchg_12bit_16x4.lbm"), ilbm_variant(s, pattern(2 * 2 * 4, 256, 11)));
    // 32-bit changes on line 0: register, alpha, red, blue, green.
    s = IlbmSpec{};
    s.width = 16, s.planes = 4, s.colours = 16;
    s.more = pchg(2, 2, 0x80, {0, 2, 0, 3, 0, 1, 2, 3, 0, 9, 0, 0x40, 0x50, 0x60});
    write_bytes(seed("ilbm", "planar4_pchg_32bit_16x2.lbm"), ilbm_variant(s, pattern(4 * 2 * 2, 256, 12)));
}

// ---- PNG variants through libspng ----

void png_variant(const std::string& name, uint32_t w, uint32_t h, uint8_t bit_depth, uint8_t colour_type,
                 bool interlaced, const Bytes& pixels, const Bytes& plte_rgb, const Bytes& trns) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx) die("libspng: no encoder");
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = bit_depth;
    ihdr.color_type = colour_type;
    ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    int st = spng_set_ihdr(ctx, &ihdr);
    if (!st && !plte_rgb.empty()) {
        spng_plte plte{};
        plte.n_entries = uint32_t(plte_rgb.size() / 3);
        for (uint32_t i = 0; i < plte.n_entries; ++i)
            plte.entries[i] = {plte_rgb[3 * i], plte_rgb[3 * i + 1], plte_rgb[3 * i + 2], 255};
        st = spng_set_plte(ctx, &plte);
    }
    if (!st && !trns.empty()) {
        spng_trns t{};
        if (colour_type == SPNG_COLOR_TYPE_INDEXED) {
            t.n_type3_entries = uint32_t(trns.size());
            std::memcpy(t.type3_alpha, trns.data(), trns.size());
        } else {
            t.gray = uint16_t(trns[0] << 8 | trns[1]);
        }
        st = spng_set_trns(ctx, &t);
    }
    if (!st) {
        Bytes px = pixels;
        st = spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    }
    size_t size = 0;
    void* buf = st ? nullptr : spng_get_png_buffer(ctx, &size, &st);
    if (st || !buf) die(name + ": libspng: " + spng_strerror(st));
    write_bytes(seed("png", name), Bytes(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size));
    std::free(buf);
    spng_ctx_free(ctx);
}

void png_variant_seeds() {
    png_variant("interlaced_rgb8_9x9.png", 9, 9, 8, SPNG_COLOR_TYPE_TRUECOLOR, true, pattern(9 * 9 * 3, 256),
                {}, {});
    // 16-bit grey and alpha, big-endian samples.
    png_variant("grey_alpha16_3x2.png", 3, 2, 16, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, false,
                pattern(3 * 2 * 4, 256, 1), {}, {});
    // 2-bit palette of 4 entries, 3 of them with tRNS alpha; 7 wide (2 bytes a row).
    png_variant("palette2_trns_7x2.png", 7, 2, 2, SPNG_COLOR_TYPE_INDEXED, false, {0x1B, 0xE4, 0x6C, 0x90},
                {0, 0, 0, 255, 0, 0, 0, 255, 0, 9, 9, 9}, {0, 128, 255});
    // 8-bit grey with a tRNS key of grey 3.
    png_variant("grey8_trns_key_4x2.png", 4, 2, 8, SPNG_COLOR_TYPE_GRAYSCALE, false, {3, 4, 3, 250, 0, 3, 7, 3},
                {}, {0, 3});
    // Interlaced 1-bit grey, 5 x 5: passes with no pixels in narrow pictures.
    png_variant("interlaced_grey1_5x5.png", 5, 5, 1, SPNG_COLOR_TYPE_GRAYSCALE, true,
                {0xA8, 0x50, 0xF8, 0x08, 0x70}, {}, {});
}

// ---- JPEG variants through libjpeg ----

// A JPEG seed through libjpeg: w x h samples of a pattern (sample i of row
// y is i * mx + y * my), at the given quality; h_samp and v_samp set the
// first component's sampling (0: libjpeg's default).
struct JpegSeed {
    J_COLOR_SPACE space;
    int components, w, h, quality, mx, my;
    int h_samp = 0, v_samp = 0;
    bool arithmetic = false, progressive = false;
};

void jpeg_file(const std::string& name, const JpegSeed& j) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = j.w;
    c.image_height = j.h;
    c.input_components = j.components;
    c.in_color_space = j.space;
    jpeg_set_defaults(&c);
    if (j.space == JCS_CMYK) jpeg_set_colorspace(&c, JCS_CMYK);  // writes the Adobe marker
    jpeg_set_quality(&c, j.quality, TRUE);
    if (j.h_samp) {
        c.comp_info[0].h_samp_factor = j.h_samp;
        c.comp_info[0].v_samp_factor = j.v_samp;
    }
    if (j.arithmetic) c.arith_code = TRUE;
    if (j.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(j.w) * j.components);
    for (int y = 0; y < j.h; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * j.mx + y * j.my);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    write_bytes(seed("jpeg", name), Bytes(mem, mem + size));
    std::free(mem);
}

// CMYK with the Adobe marker, 4:4:4 YCbCr, and arithmetic coding.
void jpeg_variant(const std::string& name, J_COLOR_SPACE space, int components, int h_samp, int v_samp,
                  bool arithmetic) {
    JpegSeed j{space, components, 11, 9, 50, 19, 37};
    j.h_samp = h_samp;
    j.v_samp = v_samp;
    j.arithmetic = arithmetic;
    jpeg_file(name, j);
}

void jpeg_variant_seeds() {
    jpeg_variant("cmyk_adobe_11x9.jpg", JCS_CMYK, 4, 1, 1, false);
    jpeg_variant("ycbcr420_11x9.jpg", JCS_RGB, 3, 2, 2, false);
    jpeg_variant("ycbcr444_11x9.jpg", JCS_RGB, 3, 1, 1, false);
    jpeg_variant("ycbcr422_11x9.jpg", JCS_RGB, 3, 2, 1, false);
#ifdef C_ARITH_CODING_SUPPORTED
    jpeg_variant("arithmetic_11x9.jpg", JCS_RGB, 3, 2, 2, true);
#endif
}

void variant_seeds() {
    tim_variant_seeds();
    bmp_variant_seeds();
    sgi_variant_seeds();
    tiff_variant_seeds();
    tiff_real_file_seeds();
    ilbm_variant_seeds();
    png_variant_seeds();
    jpeg_variant_seeds();
}

}  // namespace

// A w x h picture with a few colours and an alpha ramp, for the picture
// layer's writers.
struct LayerPicture {
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> indices, palette;
    vola_picture pic;
    LayerPicture(int w, int h, bool indexed) : rgba(size_t(w) * h * 4) {
        for (int i = 0; i < w * h; ++i) {
            uint8_t* p = &rgba[4 * size_t(i)];
            p[0] = uint8_t(i * 40);
            p[1] = uint8_t(255 - i * 24);
            p[2] = uint8_t((i % 3) * 100);
            p[3] = uint8_t(i % 4 == 0 ? 0 : 255);
        }
        std::memset(&pic, 0, sizeof pic);
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        pic.rgba = rgba.data();
        if (indexed) {
            for (int i = 0; i < w * h; ++i) indices.push_back(uint8_t(i % 5));
            for (int e = 0; e < 5; ++e) palette.insert(palette.end(), {uint8_t(e * 50), uint8_t(e * 20), 9, uint8_t(e ? 255 : 0)});
            for (int i = 0; i < w * h; ++i) std::memcpy(&rgba[4 * size_t(i)], &palette[4 * size_t(indices[size_t(i)])], 4);
            pic.indices = indices.data();
            pic.palette = palette.data();
            pic.palette_size = 5;
            pic.palette_rows = 1;
        }
    }
};

void layer_seed(const std::string& format, const std::string& name, const vola_picture& pic, int file_format,
                int bpp, int bits_per_sample) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = file_format;
    o.bits_per_pixel = bpp;
    o.bits_per_sample = bits_per_sample;
    vola_message msg;
    if (vola_save(&pic, seed(format, name).c_str(), &o, &msg) != VOLA_STATUS_OK) die(name + ": " + msg.text);
}

// PNG of each colour type the writer makes, and the variants the other
// writers of the picture layer add: 24-bit and 32-bit (alpha) BMP, 24-bit and
// two-row-CLUT TIM, and that TIM as a PNG carrying its facts.
void layer_seeds() {
    LayerPicture direct(5, 3, false), indexed(6, 2, true);
    layer_seed("png", "rgba8_5x3.png", direct.pic, VOLA_FILE_PNG, 0, 8);
    layer_seed("png", "rgba16_5x3.png", direct.pic, VOLA_FILE_PNG, 0, 16);
    layer_seed("png", "palette_trns_6x2.png", indexed.pic, VOLA_FILE_PNG, 0, 0);
    LayerPicture grey(4, 4, false);
    for (size_t i = 0; i < grey.rgba.size(); i += 4) grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i], grey.rgba[i + 3] = 255;
    layer_seed("png", "grey8_4x4.png", grey.pic, VOLA_FILE_PNG, 0, 8);
    layer_seed("bmp", "24bit_5x3.bmp", direct.pic, VOLA_FILE_BMP, 24, 0);
    layer_seed("bmp", "32bit_alpha_5x3.bmp", direct.pic, VOLA_FILE_BMP, 0, 0);
    layer_seed("tim", "mode24_5x3.tim", direct.pic, VOLA_FILE_TIM, 24, 0);
    // Two CLUT rows: the same palette twice.
    indexed.palette.insert(indexed.palette.end(), indexed.palette.begin(), indexed.palette.end());
    indexed.pic.palette = indexed.palette.data();
    indexed.pic.palette_size = 10;
    indexed.pic.palette_rows = 2;
    layer_seed("tim", "mode8_6x2_two_clut_rows.tim", indexed.pic, VOLA_FILE_TIM, 8, 0);
    // That TIM as a PNG: its facts in the vola-tim text chunk.
    vola_picture* tim = nullptr;
    vola_message msg;
    if (vola_load(seed("tim", "mode8_6x2_two_clut_rows.tim").c_str(), nullptr, &tim, &msg) != VOLA_STATUS_OK)
        die(std::string("mode8_6x2_two_clut_rows.tim: ") + msg.text);
    layer_seed("png", "palette_tim_facts_6x2.png", *tim, VOLA_FILE_PNG, 0, 0);
    vola_picture_free(tim);
}

// Baseline YCbCr, progressive and grey JPEG files through libjpeg.
void jpeg_seed(const std::string& name, int components, bool progressive) {
    JpegSeed j{components == 1 ? JCS_GRAYSCALE : JCS_RGB, components, 9, 7, 90, 23, 31};
    j.progressive = progressive;
    jpeg_file(name, j);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vola_make_seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    ::mkdir(out_dir.c_str(), 0777);
    tim_seeds();
    scan_seeds();
    bmp_seeds();
    tpx_seeds();
    sgi_seeds();
    tiff_seeds();
    ilbm_seeds();
    layer_seeds();
    jpeg_seed("ycbcr_9x7.jpg", 3, false);
    jpeg_seed("progressive_9x7.jpg", 3, true);
    jpeg_seed("grey_9x7.jpg", 1, false);
    variant_seeds();
    return 0;
}
