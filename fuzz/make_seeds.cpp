// Writes the seed corpora of the fuzz targets: small valid files of every
// format, one per depth, compression and layout the readers take, into
// DIR/<format>/. Most come from the library's own writers; the few kinds no
// writer here produces (1-bit and top-down BMP, verbatim SGI, TIFF files of
// other compressions and byte orders, compressed and chunky ILBM) are built
// byte by byte or through libtiff.
//   vola_make_seeds DIR
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vola.h"
#include "vola_picture.h"

#include <jpeglib.h>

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
// writers of the picture layer add: 24-bit BMP, 24-bit and two-row-CLUT TIM.
void layer_seeds() {
    LayerPicture direct(5, 3, false), indexed(6, 2, true);
    layer_seed("png", "rgba8_5x3.png", direct.pic, VOLA_FILE_PNG, 0, 8);
    layer_seed("png", "rgba16_5x3.png", direct.pic, VOLA_FILE_PNG, 0, 16);
    layer_seed("png", "palette_trns_6x2.png", indexed.pic, VOLA_FILE_PNG, 0, 0);
    LayerPicture grey(4, 4, false);
    for (size_t i = 0; i < grey.rgba.size(); i += 4) grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i], grey.rgba[i + 3] = 255;
    layer_seed("png", "grey8_4x4.png", grey.pic, VOLA_FILE_PNG, 0, 8);
    layer_seed("bmp", "24bit_5x3.bmp", direct.pic, VOLA_FILE_BMP, 24, 0);
    layer_seed("tim", "mode24_5x3.tim", direct.pic, VOLA_FILE_TIM, 24, 0);
    // Two CLUT rows: the same palette twice.
    indexed.palette.insert(indexed.palette.end(), indexed.palette.begin(), indexed.palette.end());
    indexed.pic.palette = indexed.palette.data();
    indexed.pic.palette_size = 10;
    indexed.pic.palette_rows = 2;
    layer_seed("tim", "mode8_6x2_two_clut_rows.tim", indexed.pic, VOLA_FILE_TIM, 8, 0);
}

// Baseline YCbCr, progressive and grey JPEG files through libjpeg.
void jpeg_seed(const std::string& name, int components, bool progressive) {
    const int w = 9, h = 7;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * components);
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 23 + y * 31);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    write_bytes(seed("jpeg", name), Bytes(mem, mem + size));
    std::free(mem);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vola_make_seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    ::mkdir(out_dir.c_str(), 0777);
    tim_seeds();
    bmp_seeds();
    tpx_seeds();
    sgi_seeds();
    tiff_seeds();
    ilbm_seeds();
    layer_seeds();
    jpeg_seed("ycbcr_9x7.jpg", 3, false);
    jpeg_seed("progressive_9x7.jpg", 3, true);
    jpeg_seed("grey_9x7.jpg", 1, false);
    return 0;
}
