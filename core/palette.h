// Expansion of palette-index rows into four-sample pixels, shared by the
// BMP and TIFF readers.
#ifndef VOLA_CORE_PALETTE_H
#define VOLA_CORE_PALETTE_H

#include <cstddef>
#include <cstdint>

namespace vola {

// Expands width x height indices (rows index_stride bytes apart) into packed
// pixel rows of width pixels through a palette of 256 Bgrx32 entries
// (entries the file did not supply must be zero):
//   bytes_per_sample 1: Rgbx32 bytes red, green, blue, fourth byte;
//   bytes_per_sample 2: Bgrx64 samples blue, green, red, fourth, each x 256.
void expand_indices(const uint8_t* indices, size_t index_stride, size_t width, size_t height,
                    const uint8_t* palette256, void* pixels, int bytes_per_sample);

}  // namespace vola

#endif
