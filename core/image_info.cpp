// vola_get_image_info: a file's format, size and depth from its first bytes.
// The core picks the format by its magic number; each format's probe
// (core/probes.h) decodes its own header.
#include "common.h"
#include "probes.h"

namespace vola {
namespace {

// The first two bytes, read big-endian, of each format told apart here.
constexpr uint16_t MAGIC_SGI = 0x01DA;
constexpr uint16_t MAGIC_TIFF_BIG = 0x4D4D;     // "MM"
constexpr uint16_t MAGIC_TIFF_LITTLE = 0x4949;  // "II"
constexpr uint16_t MAGIC_FFD8 = 0xFFD8;
constexpr uint16_t MAGIC_BMP = 0x424D;          // "BM"
constexpr uint8_t MAGIC_TPX[4] = {'2', 'B', 'p', 'x'};

// The fixed record of an FFD8 file: one frame size, whatever the file holds.
void describe_ffd8(ImageInfo* info) {
    info->width = 720;
    info->height = 486;
    info->samples_per_pixel = 3;
    info->bytes_per_sample = 1;
    info->bits_per_pixel = 24;
    info->palette_entries = 0;
}

// Fills info for the file at path; false when the call must return null. A
// file of no known format keeps the record as the caller set it.
bool probe(const char* path, ImageInfo* info) {
    uint8_t head[PROBE_BYTES] = {};
    size_t n = 0;
    {
        FdHandle fd = open_for_reading(path);
        if (!fd) return false;
        n = read_full(fd.get(), head, sizeof head);
    }
    // Files shorter than this are not inspected at all.
    if (n < MIN_PROBE_BYTES) return false;

    const uint16_t magic = load_u16be(head);
    if (magic == MAGIC_SGI) {
        info->format = VOLA_FORMAT_SGI;
        return sgi::probe(head, n, info);
    }
    if (magic == MAGIC_TIFF_BIG || magic == MAGIC_TIFF_LITTLE) {
        info->format = VOLA_FORMAT_TIFF;
        return tiff::probe(path, info);
    }
    if (magic == MAGIC_FFD8) {
        info->format = VOLA_FORMAT_FFD8;
        describe_ffd8(info);
        return true;
    }
    if (std::memcmp(head, MAGIC_TPX, sizeof MAGIC_TPX) == 0) {
        info->format = VOLA_FORMAT_TPX;
        return tpx::probe(head, n, info);
    }
    if (magic == MAGIC_BMP) {
        info->format = VOLA_FORMAT_BMP;
        return bmp::probe(head, n, info);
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
