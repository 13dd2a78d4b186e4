// vola_get_image_info: a file's format, size and depth from its first bytes.
#include "common.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>

namespace vola {
namespace {

// Files shorter than this are not inspected at all.
constexpr size_t MIN_PROBE_BYTES = 72;
// A TPX header is 128 bytes; its number fields are scanned within them.
constexpr size_t TPX_HEADER_BYTES = 128;

// Discards one libtiff message; the non-zero result keeps libtiff from
// passing it on to its process-wide handlers.
int discard_tiff_message(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens path for reading with libtiff, its diagnostics discarded for this
// handle only; null when libtiff cannot open it.
TiffPtr open_tiff_silently(const char* path) {
#if TIFFLIB_VERSION >= 20221213
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return TiffPtr();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, discard_tiff_message, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, discard_tiff_message, nullptr);
    TiffPtr tif(TIFFOpenExt(path, "ru", opts));
    TIFFOpenOptionsFree(opts);  // the handle keeps its own copy of the handlers
    return tif;
#else
    return TiffPtr(TIFFOpen(path, "ru"));
#endif
}

// Fills the TIFF fields of info; false when libtiff cannot open the file,
// a required tag is missing or a value does not fit the record.
bool probe_tiff(const char* path, ImageInfo* info) {
    TiffPtr tif = open_tiff_silently(path);
    if (!tif) return false;
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0, photometric = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || width > INT_MAX) return false;
    info->width = int(width);
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) || height > INT_MAX) return false;
    info->height = int(height);
    // Grey and palette files often omit SamplesPerPixel; its default is 1.
    if (!TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples)) return false;
    if (!TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits)) return false;
    const int64_t bits_per_pixel = int64_t(bits / 8) * samples * 8;
    if (bits_per_pixel > INT_MAX) return false;
    info->samples_per_pixel = samples;
    info->bytes_per_sample = bits / 8;
    info->bits_per_pixel = int(bits_per_pixel);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric)) return false;
    if (photometric == PHOTOMETRIC_PALETTE) {
        // 2^bits must fit the record's int.
        if (bits > 30) return false;
        info->samples_per_pixel = 3;
        info->palette_entries = 1 << bits;
    } else {
        info->palette_entries = 0;
    }
    return true;
}

// The characters that scanf skips before a number.
bool is_scan_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Scans a decimal number the way "%Nd" does (blanks skipped, then at most
// max_chars characters of an optionally signed number) from buf[pos],
// never past buf[end]; false when no digit is found.
bool scan_field(const uint8_t* buf, size_t pos, size_t end, size_t max_chars, int* out) {
    while (pos < end && is_scan_space(buf[pos])) ++pos;
    const size_t limit = std::min(end, pos + max_chars);
    bool negative = false;
    if (pos < limit && (buf[pos] == '+' || buf[pos] == '-')) negative = buf[pos++] == '-';
    int value = 0;  // at most 8 digits: no overflow
    const size_t first = pos;
    while (pos < limit && buf[pos] >= '0' && buf[pos] <= '9') value = value * 10 + (buf[pos++] - '0');
    if (pos == first) return false;
    *out = negative ? -value : value;
    return true;
}

// Fills the TPX fields of info from the header bytes at hand; false when a
// field holds no number or a negative one.
bool probe_tpx(const uint8_t* buf, size_t n, ImageInfo* info) {
    int x = 0, y = 0, width = 0, lines = 0, layout = 0;
    if (!scan_field(buf, 16, n, 8, &x) || !scan_field(buf, 24, n, 8, &y) ||
        !scan_field(buf, 32, n, 8, &width) || !scan_field(buf, 40, n, 8, &lines) ||
        !scan_field(buf, 69, n, 2, &layout))
        return false;
    if (x < 0 || y < 0 || width < 0 || lines < 0 || layout < 0) return false;
    const bool even_field = buf[64] == ' ' && buf[65] == 'E';
    info->width = width + x;
    info->height = lines + y + (even_field ? 1 : 0);
    info->samples_per_pixel = layout == 2 ? 1 : layout == 4 ? 3 : 4;
    info->bytes_per_sample = 1;
    info->bits_per_pixel = info->samples_per_pixel * 8;
    info->palette_entries = 0;
    return true;
}

// Fills the BMP fields of info; the stored values are reported unchanged.
void probe_bmp(const uint8_t* buf, ImageInfo* info) {
    info->width = int(int32_t(load_u32le(buf + 18)));
    info->height = int(int32_t(load_u32le(buf + 22)));
    const int bits = load_u16le(buf + 28);
    info->bits_per_pixel = bits;
    info->samples_per_pixel = 3;
    info->bytes_per_sample = 1;
    const uint32_t colours_used = load_u32le(buf + 46);
    if (bits == 24)
        info->palette_entries = 0;
    else if (colours_used != 0)
        info->palette_entries = int(colours_used);
    else
        // Deeper pixels hold colours, not indices: no palette to report.
        info->palette_entries = bits <= 8 ? 1 << bits : 0;
}

// Fills info for the file at path; false when the call must return null.
bool probe(const char* path, ImageInfo* info) {
    uint8_t buf[TPX_HEADER_BYTES];
    size_t n = 0;
    {
        FdHandle fd = open_for_reading(path);
        if (!fd) return false;
        n = read_full(fd.get(), buf, sizeof buf);
    }
    if (n < MIN_PROBE_BYTES) return false;

    const uint16_t magic = load_u16be(buf);
    if (magic == 0x01DA) {
        info->format = VOLA_FORMAT_SGI;
        info->width = load_u16be(buf + 6);
        info->height = load_u16be(buf + 8);
        info->samples_per_pixel = load_u16be(buf + 10);
        info->bytes_per_sample = buf[3];
        info->bits_per_pixel = info->bytes_per_sample * info->samples_per_pixel * 8;
        info->palette_entries = 0;
    } else if (magic == 0x4D4D || magic == 0x4949) {
        info->format = VOLA_FORMAT_TIFF;
        return probe_tiff(path, info);
    } else if (magic == 0xFFD8) {
        info->format = VOLA_FORMAT_FFD8;
        info->width = 720;
        info->height = 486;
        info->samples_per_pixel = 3;
        info->bytes_per_sample = 1;
        info->bits_per_pixel = 24;
        info->palette_entries = 0;
    } else if (buf[0] == '2' && buf[1] == 'B' && buf[2] == 'p' && buf[3] == 'x') {
        info->format = VOLA_FORMAT_TPX;
        return probe_tpx(buf, n, info);
    } else if (magic == 0x424D) {
        info->format = VOLA_FORMAT_BMP;
        probe_bmp(buf, info);
    }
    return true;
}

}  // namespace
}  // namespace vola

extern "C" VOLA_API ImageInfo* vola_get_image_info(const char* path) {
    return vola::guard_value<ImageInfo*>(nullptr, [&]() -> ImageInfo* {
        ImageInfo* info = vola::acquire_info_record();
        if (!info) return nullptr;
        info->format = VOLA_FORMAT_UNKNOWN;
        info->width = -1;
        info->height = -1;
        info->samples_per_pixel = -1;
        info->bytes_per_sample = -1;
        return vola::probe(path, info) ? info : nullptr;
    });
}
