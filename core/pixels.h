// Source indices of the two nearest-neighbour scalers on 32-bit pixel arrays.
// vola_scale rounds i x ratio to nearest (halves up) in the x87 extended
// format; CopyTIMImage truncates i x ratio with a single-precision ratio.
// Both rules decide which source pixel a destination pixel takes.
#ifndef VOLA_CORE_PIXELS_H
#define VOLA_CORE_PIXELS_H

#include <cstddef>
#include <cstdint>

namespace vola {

// trunc(i x ratio + 0.5) with the product and the sum each rounded to a 64-bit
// significand, nearest-even (the x87 extended format), for a finite ratio > 0
// and i x ratio below 2^62; done in integers so that hosts without that
// format get the same index.
uint64_t round_index_extended(uint32_t i, double ratio);

// The same through the host's long double: exact where that is the x87 format.
inline uint64_t round_index_long_double(uint32_t i, double ratio) {
    return static_cast<uint64_t>(static_cast<long double>(i) * ratio + 0.5L);
}

// The source column (row) of vola_scale for destination column (row) i:
// i x ratio rounded halves up, the last of n source columns where that falls
// at or past n (as it does for the last column when scaling up twice or more).
uint32_t scale_source_index(uint32_t i, double ratio, uint32_t n);

// A single-precision ratio as an exact fixed-point multiplier: the ratio is
// mantissa x 2^-shift, mantissa below 2^32 and shift from 0 to 63.
struct FloatRatio {
    uint64_t mantissa;
    unsigned shift;
};

// The ratio a / b (both > 0) divided in double and rounded to float.
FloatRatio float_ratio(int a, int b);

// trunc(i x ratio), exact; the last of n source columns (rows) where that
// falls at or past n, which only the rounding of the ratio can cause.
inline uint32_t truncate_index(uint32_t i, FloatRatio ratio, uint32_t n) {
    const uint64_t index = (uint64_t(i) * ratio.mantissa) >> ratio.shift;
    return index < n ? uint32_t(index) : n - 1;
}

// Where source and destination share no word the scalers may write rows in
// any order and by faster means; these settings choose among those means
// (the exported functions use DEFAULT_PATHS, the tests force each of them).
struct PixelPaths {
    // Destinations of at least this many bytes are written with stores that
    // bypass the caches.
    size_t stream_bytes;
    // False: no column table, each column computed where it is used, as when
    // memory for the table is short.
    bool tables;
};

// An output of 8 MiB or more leaves the last-level cache of most machines
// before anyone reads it back; filling it through the cache would first read
// every line it overwrites.
inline constexpr PixelPaths DEFAULT_PATHS{size_t(8) << 20, true};

// vola_scale by the given means.
void scale_image(uint32_t* dst, int dw, int dh, const uint32_t* src, int sw, int sh, PixelPaths paths);

// CopyTIMImage by the given means.
void copy_rectangle(const uint32_t* src, int ss, int sx, int sy, int sw, int sh, uint32_t* dst, int ds,
                    int dx, int dy, int dw, int dh, PixelPaths paths);

}  // namespace vola

#endif
