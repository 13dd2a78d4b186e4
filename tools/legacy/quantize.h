// Palettes for indexed targets: the source's own palette when it fits, an
// exact palette when the picture has few enough colours, otherwise a
// deterministic reduction (median cut refined by k-means, no dithering).
#ifndef VOLA_TOOLS_QUANTIZE_H
#define VOLA_TOOLS_QUANTIZE_H

#include <string>
#include <vector>

#include "picture.h"

namespace vola::tool::legacy {

struct IndexedPicture {
    Buffer<uint8_t> indices;  // width x height
    std::vector<Rgb> palette; // at most the capacity asked for, at least one entry
};

// Gives pic as palette indices with at most capacity (1 to 256) entries.
// Colours are compared at the target's precision: bits (5 or 8) per channel,
// the top bits of each 8-bit value. note is set to a line for the user when
// the palette was rearranged or the colours reduced, and left empty otherwise.
IndexedPicture make_indexed(const Picture& pic, int capacity, int bits, std::string& note);

// The picture's colours as Bgrx64 pixels (palette pictures expanded).
Buffer<uint16_t> direct_pixels(const Picture& pic);

}  // namespace vola::tool::legacy

#endif
