// Format detection: every branch and failure path of vola_get_image_info.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "test_util.h"
#include "vola.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16be;
using vola::test::put_u16le;
using vola::test::put_u32le;
using vola::test::put_text;

// A nonzero return tells libtiff that the message has been dealt with, so it does not go on to the
// global handlers, which print to stderr. check_cases later requires an empty stderr.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// What a TIFF fixture holds; a zero samples or bits, or a negative
// photometric, leaves that tag out of the file.
struct TiffFile {
    uint32_t width = 5;
    uint32_t height = 3;
    uint16_t samples = 1;
    uint16_t bits = 8;
    int photometric = PHOTOMETRIC_MINISBLACK;
    bool big_endian = false;
};

// Sets the tags first, then writes the scanlines, and TIFFClose writes the directory. It returns
// void because the ASSERT below needs that; a failed open leaves only this helper, not the calling
// test.
void write_tiff(const std::string& path, const TiffFile& f) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
    TIFF* t = TIFFOpenExt(path.c_str(), f.big_endian ? "wb" : "wl", opts);
    // The options are needed only during the open: the TIFF handle keeps the handlers, so they can
    // be freed before the handle is checked.
    TIFFOpenOptionsFree(opts);
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
    // The value is tested before the call so that the tag is really absent from the file, rather
    // than present with the value 0.
    if (f.samples) TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    if (f.bits) TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bits);
    if (f.photometric >= 0) TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // libtiff reads 2^BitsPerSample entries from each colour map array, so the size follows the
    // depth: 256 for 8 bits, 16 for 4. With bits 0 the tag is missing and the 1-bit default gives
    // 2. One grey map serves as red, green and blue.
    std::vector<uint16_t> map(size_t(1) << (f.bits ? f.bits : 1), 0x8000);
    if (f.photometric == PHOTOMETRIC_PALETTE)
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    // The scanline size depends on the tags set above: width 5 with 3 samples of 8 bits gives 15
    // bytes. The same zeroed row is written for each line, since the detection tests look only at
    // the header fields.
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)) + 16, 0);
    for (uint32_t y = 0; y < f.height; ++y) TIFFWriteScanline(t, row.data(), y, 0);
    TIFFClose(t);
}

// Right-aligns s in eight columns. The text must have at most 8 characters, because 8 - s.size()
// is unsigned and would wrap to a huge count for a longer one.
std::string field8(const std::string& s) { return std::string(8 - s.size(), ' ') + s; }

// A 128-byte TPX header with the given field texts.
Bytes make_tpx(const std::string& x, const std::string& y, const std::string& width,
               const std::string& lines, const char* marker, const char* layout) {
    // Each field8 text fills 8 bytes, which puts x at byte 16, y at 24, width at 32 and lines at
    // 40. The two-character marker follows at byte 64, and the two-character layout comes after "
    // 0x", at byte 69. A text of another length would shift what follows it.
    std::string h = "2Bpx16  " + field8("8") + field8(x) + field8(y) + field8(width) +
                    field8(lines) + "  100000  100000" + marker + " 0x" + layout;
    h.resize(128, ' ');
    Bytes b;
    put_text(b, h);
    return b;
}

// The 72 and more bytes that begin a BMP file.
Bytes make_bmp_header(int32_t width, int32_t height, uint16_t bits, uint32_t colours_used,
                      size_t size = 80) {
    // Builds a 14-byte file header and a 40-byte information header, 54 bytes in all, then pads
    // with zeros to size. The order of the puts is the file layout, so none may be moved: bits
    // lands at byte 28 and colours_used at byte 46.
    Bytes b;
    put_text(b, "BM");
    put_u32le(b, uint32_t(size));
    put_u32le(b, 0);
    put_u32le(b, 54);
    put_u32le(b, 40);
    put_u32le(b, uint32_t(width));
    // A negative height is stored as two's complement, so -2 becomes 0xFFFFFFFE. This is how a BMP
    // marks rows stored from the top down.
    put_u32le(b, uint32_t(height));
    put_u16le(b, 1);
    put_u16le(b, bits);
    put_u32le(b, 0);
    put_u32le(b, 0);
    put_u32le(b, 2835);
    put_u32le(b, 2835);
    put_u32le(b, colours_used);
    put_u32le(b, 0);
    b.resize(size, 0);
    return b;
}

// Builds the 512-byte SGI header without pixel data. Its numbers are big-endian, unlike those of
// the BMP header, so the magic 474 is stored as 01 DA.
Bytes make_sgi(uint8_t bytes_per_sample, uint16_t width, uint16_t height, uint16_t samples) {
    Bytes b;
    put_u16be(b, 474);
    b.push_back(0);  // verbatim
    b.push_back(bytes_per_sample);
    put_u16be(b, 3);
    put_u16be(b, width);
    put_u16be(b, height);
    put_u16be(b, samples);
    b.resize(512, 0);
    return b;
}

// Fills up to size with 0x41 after the prefix, so a file can be long enough for the header read
// while only its first bytes carry meaning. A size below the prefix length would cut the prefix.
Bytes with_prefix(std::initializer_list<uint8_t> prefix, size_t size) {
    Bytes b(prefix);
    b.resize(size, 0x41);
    return b;
}

// Neither value is a real result in the tables below, and they differ from each other, so a field
// that was wrongly written, or swapped with its neighbour, shows up.
constexpr int KEPT_BITS = 77;     // fields 6 and 7 before each call
constexpr int KEPT_ENTRIES = 88;

// One row of a table. A set tiff takes precedence over file and missing, and the TiffFile it
// points to must outlive check_cases. An empty file with missing false still creates a file of
// zero bytes, which is a different case from no file.
struct Case {
    const char* name;
    Bytes file;          // written unless tiff is set or the file is to be missing
    const TiffFile* tiff;
    bool missing;
    bool null_result;
    // In order: format, width, height, samples per pixel, bytes per sample, bits per pixel,
    // palette entries.
    ImageInfo want;
};

// Runs vola_get_image_info on each case with fields 6 and 7 preset, and
// checks the result, every field of the record and that vola_errno is kept.
void check_cases(const std::vector<Case>& cases) {
    vola::test::TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The names f0, f1 and so on have no extension, so the format can be found only from the
        // content.
        const std::string path = dir.file("f" + std::to_string(i));
        if (c.tiff)
            write_tiff(path, *c.tiff);
        else if (!c.missing)
            vola::test::write_file(path, c.file);
        vola_get_image_info(path.c_str());  // makes sure the record exists
        // The preset below writes through file_desc, so a null pointer has to end the run here.
        // The first five fields are preset to 55, a value no case expects, which shows whether the
        // call resets them.
        ASSERT_NE(file_desc, nullptr);
        *file_desc = ImageInfo{55, 55, 55, 55, 55, KEPT_BITS, KEPT_ENTRIES};
        vola_errno = 42;
        testing::internal::CaptureStderr();
        const ImageInfo* info = vola_get_image_info(path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // libtiff kept quiet
        EXPECT_EQ(vola_errno, 42);
        if (c.null_result)
            EXPECT_EQ(info, nullptr);
        else
            EXPECT_EQ(info, file_desc);
        // Read through file_desc rather than info, because the record is also checked in the cases
        // where the call returns null.
        const ImageInfo& r = *file_desc;
        const ImageInfo& w = c.want;
        // Comparing two vectors reports the seven fields together when one of them differs.
        EXPECT_EQ(std::vector<int>({r.format, r.width, r.height, r.samples_per_pixel,
                                    r.bytes_per_sample, r.bits_per_pixel, r.palette_entries}),
                  std::vector<int>({w.format, w.width, w.height, w.samples_per_pixel,
                                    w.bytes_per_sample, w.bits_per_pixel, w.palette_entries}));
    }
}

TEST(ImageInfo, RecognisesEachFormat) {
    TiffFile rgb;
    rgb.samples = 3;
    rgb.photometric = PHOTOMETRIC_RGB;
    TiffFile rgb_be = rgb;
    rgb_be.big_endian = true;
    TiffFile palette8;
    palette8.photometric = PHOTOMETRIC_PALETTE;
    TiffFile palette4 = palette8;
    palette4.bits = 4;
    TiffFile grey16_no_samples;
    grey16_no_samples.samples = 0;  // the tag defaults to 1
    grey16_no_samples.bits = 16;
    TiffFile palette_no_samples = palette8;
    palette_no_samples.samples = 0;

    // SGI 16-bit expects 3 samples x 2 bytes x 8 = 48 bits. TPX offsets are added to the size: 16
    // + 100 = 116 and 8 + 50 = 58. A BMP of up to 8 bits with colours used 0 expects 2^bits
    // entries, so 256, 16 or 2; above 8 bits it expects 0, even for depth 65535. The unrecognised
    // file is no failure: the record is returned with -1 in its first five fields.
    const std::vector<Case> cases = {
        {"SGI, width 80 00", make_sgi(1, 0x8000, 3, 4), nullptr, false, false,
         {3, 32768, 3, 4, 1, 32, 0}},
        {"SGI 16-bit", make_sgi(2, 7, 9, 3), nullptr, false, false, {3, 7, 9, 3, 2, 48, 0}},
        {"TIFF RGB", {}, &rgb, false, false, {1, 5, 3, 3, 1, 24, 0}},
        {"TIFF big-endian", {}, &rgb_be, false, false, {1, 5, 3, 3, 1, 24, 0}},
        {"TIFF 8-bit palette", {}, &palette8, false, false, {1, 5, 3, 3, 1, 8, 256}},
        {"TIFF 4-bit palette", {}, &palette4, false, false, {1, 5, 3, 3, 0, 0, 16}},
        {"TIFF grey without SamplesPerPixel", {}, &grey16_no_samples, false, false,
         {1, 5, 3, 1, 2, 16, 0}},
        {"TIFF palette without SamplesPerPixel", {}, &palette_no_samples, false, false,
         {1, 5, 3, 3, 1, 8, 256}},
        {"FF D8", with_prefix({0xFF, 0xD8, 0xFF, 0xE0}, 72), nullptr, false, false,
         {6, 720, 486, 3, 1, 24, 0}},
        {"TPX frame", make_tpx("0", "0", "640", "480", " B", " 6"), nullptr, false, false,
         {2, 640, 480, 4, 1, 32, 0}},
        {"TPX odd field", make_tpx("0", "1", "720", "485", " O", " 4"), nullptr, false, false,
         {2, 720, 486, 3, 1, 24, 0}},
        {"TPX even field", make_tpx("0", "0", "720", "485", " E", " 2"), nullptr, false, false,
         {2, 720, 486, 1, 1, 8, 0}},
        {"TPX offsets added", make_tpx("16", "8", "100", "50", " B", " 2"), nullptr, false,
         false, {2, 116, 58, 1, 1, 8, 0}},
        {"TPX signed field", make_tpx("+3", "0", "5", "6", " B", " 6"), nullptr, false, false,
         {2, 8, 6, 4, 1, 32, 0}},
        {"TPX unknown layout code", make_tpx("0", "0", "5", "6", " B", " 9"), nullptr, false,
         false, {2, 5, 6, 4, 1, 32, 0}},
        {"BMP 8-bit, colours used 0", make_bmp_header(640, 480, 8, 0), nullptr, false, false,
         {4, 640, 480, 3, 1, 8, 256}},
        {"BMP 8-bit, colours used 20", make_bmp_header(3, 2, 8, 20), nullptr, false, false,
         {4, 3, 2, 3, 1, 8, 20}},
        {"BMP 4-bit", make_bmp_header(3, 2, 4, 0), nullptr, false, false, {4, 3, 2, 3, 1, 4, 16}},
        {"BMP 1-bit", make_bmp_header(3, 2, 1, 0), nullptr, false, false, {4, 3, 2, 3, 1, 1, 2}},
        {"BMP 24-bit ignores colours used", make_bmp_header(3, 2, 24, 9), nullptr, false, false,
         {4, 3, 2, 3, 1, 24, 0}},
        {"BMP 16-bit, colours used 0", make_bmp_header(3, 2, 16, 0), nullptr, false, false,
         {4, 3, 2, 3, 1, 16, 0}},
        {"BMP 32-bit, colours used 0", make_bmp_header(3, 2, 32, 0), nullptr, false, false,
         {4, 3, 2, 3, 1, 32, 0}},
        {"BMP 16-bit, colours used 12", make_bmp_header(3, 2, 16, 12), nullptr, false, false,
         {4, 3, 2, 3, 1, 16, 12}},
        {"BMP hostile depth", make_bmp_header(3, 2, 65535, 0), nullptr, false, false,
         {4, 3, 2, 3, 1, 65535, 0}},
        {"BMP top-down keeps its height", make_bmp_header(3, -2, 8, 0), nullptr, false, false,
         {4, 3, -2, 3, 1, 8, 256}},
        {"BMP of exactly 72 bytes", make_bmp_header(3, 2, 8, 0, 72), nullptr, false, false,
         {4, 3, 2, 3, 1, 8, 256}},
        {"unrecognised", with_prefix({'P', '6'}, 100), nullptr, false, false,
         {-1, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
    };
    check_cases(cases);
}

// The expected records show how far detection got before it failed: fields reached keep their
// values, later ones stay at -1 or at the preset.
TEST(ImageInfo, ReturnsNullOnEveryFailurePath) {
    TiffFile no_bits;
    no_bits.bits = 0;
    TiffFile no_photometric;
    no_photometric.photometric = -1;
    // A little-endian TIFF signature whose directory offset, 0x7FFFFFFF, lies far past the end of
    // the 100 bytes.
    Bytes broken_tiff = with_prefix({'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 100);

    // The 71-byte BMP is one byte short of the 72-byte case that succeeds above, and its format
    // stays -1. The negative x offset must be refused by itself, since -1 + 5 would still give a
    // usable width of 4.
    const std::vector<Case> cases = {
        {"missing file", {}, nullptr, true, true, {-1, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"71-byte BMP", make_bmp_header(3, 2, 8, 0, 71), nullptr, false, true,
         {-1, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"empty file", {}, nullptr, false, true, {-1, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"TIFF that libtiff cannot open", broken_tiff, nullptr, false, true,
         {1, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"TIFF without BitsPerSample", {}, &no_bits, false, true,
         {1, 5, 3, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"TIFF without PhotometricInterpretation", {}, &no_photometric, false, true,
         {1, 5, 3, 1, 1, 8, KEPT_ENTRIES}},
        {"TPX width without a number", make_tpx("0", "0", "x", "6", " B", " 2"), nullptr, false,
         true, {2, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"TPX layout without a number", make_tpx("0", "0", "5", "6", " B", "x2"), nullptr,
         false, true, {2, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"TPX negative x offset", make_tpx("-1", "0", "5", "6", " B", " 2"), nullptr, false,
         true, {2, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
        {"TPX negative line count", make_tpx("0", "0", "5", "-6", " B", " 2"), nullptr, false,
         true, {2, -1, -1, -1, -1, KEPT_BITS, KEPT_ENTRIES}},
    };
    check_cases(cases);
}

// The returned pointer is no snapshot: after the second call, first shows the SGI data, so a
// caller must copy what it wants to keep.
TEST(ImageInfo, OneRecordOverwrittenByEachCall) {
    vola::test::TempDir dir;
    const std::string a = dir.file("a.bmp"), b = dir.file("b.rgb");
    vola::test::write_file(a, make_bmp_header(3, 2, 8, 0));
    vola::test::write_file(b, make_sgi(1, 9, 8, 3));
    const ImageInfo* first = vola_get_image_info(a.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, file_desc);
    EXPECT_EQ(first->format, VOLA_FORMAT_BMP);
    const ImageInfo* second = vola_get_image_info(b.c_str());
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->format, VOLA_FORMAT_SGI);
    EXPECT_EQ(first->width, 9);
    // The BMP left 256 here, so the SGI path has to write 0 itself; check_cases shows that an
    // unrecognised file leaves this field alone.
    EXPECT_EQ(first->palette_entries, 0);
}

}  // namespace
