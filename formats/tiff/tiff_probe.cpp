// The TIFF part of vola_get_image_info: the sizes and depth from the first
// directory's tags, through libtiff.
#include "tiff_codec.h"

#include "../../core/probes.h"

#include <climits>

namespace vola::tiff {

// False when libtiff cannot open the file, a required tag is missing or a
// value does not fit the record; the fields read before that stay filled.
bool probe(const char* path, ImageInfo* info) {
    int status = VOLA_OK;
    Diagnostics diag;
    TiffHandle tif = open_file(path, diag, &status);
    if (!tif) return false;
    Directory dir;
    read_directory(tif.get(), dir);
    if (!dir.has_width || dir.width > INT_MAX) return false;
    info->width = int(dir.width);
    if (!dir.has_height || dir.height > INT_MAX) return false;
    info->height = int(dir.height);
    // Grey and palette files often omit SamplesPerPixel; its default is 1.
    const uint16_t samples = dir.samples, bits = dir.bits;
    if (!dir.has_bits) return false;
    const int64_t bits_per_pixel = int64_t(bits / 8) * samples * 8;
    if (bits_per_pixel > INT_MAX) return false;
    info->samples_per_pixel = samples;
    info->bytes_per_sample = bits / 8;
    info->bits_per_pixel = int(bits_per_pixel);
    if (!dir.has_photometric) return false;
    if (dir.photometric == PHOTOMETRIC_PALETTE) {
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
