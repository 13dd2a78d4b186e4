// The TIFF part of vola_get_image_info: the sizes and depth from the first
// directory's tags, through libtiff.
#include "tiff_format.h"

#include "../../core/probes.h"

#include <climits>

namespace vola::tiff {

// False when libtiff cannot open the file, a required tag is missing or a
// value does not fit the record; the fields read before that stay filled.
bool probe(const char* path, ImageInfo* info) {
    int status = VOLA_OK;
    TiffHandle tif = open_tiff_for_reading(path, &status);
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

}  // namespace vola::tiff
