// vola_get_image_info: a file's format, size and depth from its first bytes.
#include "common.h"
#include "text_field.h"
#include "tiff_silent.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace vola {
namespace {

// Files shorter than this are not inspected at all.
constexpr size_t MIN_PROBE_BYTES = 72;
// A TPX header is 128 bytes; its number fields are scanned within them.
constexpr size_t TPX_HEADER_BYTES = 128;

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens path for reading with libtiff, silently; null when libtiff cannot.
TiffPtr open_tiff_silently(const char* path) {
    TiffOptions opts = silent_tiff_options();
    if (!opts) return TiffPtr();
    return TiffPtr(TIFFOpenExt(path, "r", opts.get()));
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

// Fills the TPX fields of info from the header bytes at hand; false when a
// field holds no number or a negative one.
bool probe_tpx(const uint8_t* buf, size_t n, ImageInfo* info) {
    int x = 0, y = 0, width = 0, lines = 0, layout = 0;
    if (!parse_field_number(buf, n, 16, 8, &x) || !parse_field_number(buf, n, 24, 8, &y) ||
        !parse_field_number(buf, n, 32, 8, &width) || !parse_field_number(buf, n, 40, 8, &lines) ||
        !parse_field_number(buf, n, 69, 2, &layout))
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
