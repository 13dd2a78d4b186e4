// Each format's half of vola_get_image_info. The core reads the first bytes of
// a file, picks the format by its magic number and hands them to that
// format's probe, which decodes its own header and fills the format's fields
// of the record; each probe lives in its format's folder.
#ifndef VOLA_CORE_PROBES_H
#define VOLA_CORE_PROBES_H

#include "vola.h"

#include <cstddef>
#include <cstdint>

namespace vola {

// The probes see the first PROBE_BYTES bytes of the file, of which n (at
// least MIN_PROBE_BYTES) were read and the rest are zero.
constexpr size_t PROBE_BYTES = 128;
constexpr size_t MIN_PROBE_BYTES = 72;

}  // namespace vola

// Each fills width, height, samples_per_pixel, bytes_per_sample,
// bits_per_pixel and palette_entries of info; false when the call must
// return null.
namespace vola::sgi {
bool probe(const uint8_t* head, size_t n, ImageInfo* info);
}
namespace vola::tiff {
// Opens path itself, through libtiff.
bool probe(const char* path, ImageInfo* info);
}
namespace vola::tpx {
bool probe(const uint8_t* head, size_t n, ImageInfo* info);
}
namespace vola::bmp {
bool probe(const uint8_t* head, size_t n, ImageInfo* info);
}

#endif
