// The TIM readers: pixel block into 32-bit pixels, with or without the CLUT
// and the indices beside them.
#include "tim_format.h"

#include "../core/common.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vola::tim {
namespace {

constexpr const char* MSG_WRONG_HEADER = "ReadTIM: wrong header !!!";
constexpr const char* MSG_UNKNOWN_FLAGS = "ReadTIM: Unknown flags.";
constexpr const char* MSG_WRONG_SIZE = "ReadTIM: Sorry, wrong raster size.";
constexpr const char* MSG_END_OF_FILE = "ReadTIM: unexpected end of file";

// A 4-bit index reaches 16 entries and an 8-bit one 256, so no pixel can look
// past this array, whatever the CLUT block declares.
constexpr unsigned CLUT_CAPACITY = 256;
using Clut = std::array<uint32_t, CLUT_CAPACITY>;

enum class Reader { with_clut, without_clut, full };

// What the pixel block header says, widths already in pixels. The pixel
// width is kept whole (up to 4 x 65535), so it always equals the width
// GetTIMInfo reports and a buffer sized from that is never overrun.
struct Raster {
    size_t row_bytes;
    size_t width;
    size_t height;
};

// TimColour to Rgbx32: 5-bit channels shifted up by 3, the STP bit dropped.
inline uint32_t rgbx_from_tim(uint32_t v) {
    return ((v & 0x001F) << 3) | ((v & 0x03E0) << 6) | ((v & 0x7C00) << 9);
}

// The message for a block read that came up short.
const char* short_read_message(ReadResult r) {
    return r == ReadResult::end_of_file ? MSG_END_OF_FILE : system_message(errno);
}

// Loads the CLUT block at file offset 8: its first min(width, needed) entries
// become Rgbx32 colours, the entries the file does not hold are black, and the
// stream is left at the pixel block, 8 + the block's length. Null on success.
const char* TimLoadClut(FILE* f, unsigned needed, Clut& clut) {
    uint8_t head[BLOCK_HEADER_BYTES];
    if (const ReadResult r = read_exact(f, head, sizeof head); r != ReadResult::ok)
        return short_read_message(r);
    const uint32_t length = load_u32le(head);
    const unsigned entries = std::min<unsigned>(load_u16le(head + 8), needed);
    uint8_t words[2 * CLUT_CAPACITY];
    if (const ReadResult r = read_exact(f, words, 2 * size_t(entries)); r != ReadResult::ok)
        return short_read_message(r);
    clut.fill(0);
    for (unsigned i = 0; i < entries; ++i) clut[i] = rgbx_from_tim(load_u16le(words + 2 * i));
    if (fseeko(f, off_t(CLUT_BLOCK_OFFSET) + off_t(length), SEEK_SET) != 0)
        return system_message(errno);
    return nullptr;
}

// Reads the pixel block header at the stream position; pixels_per_word is
// 4, 2 or 1 by the mode. Null on success.
const char* read_raster(FILE* f, unsigned pixels_per_word, Raster& raster) {
    uint8_t head[BLOCK_HEADER_BYTES];
    if (const ReadResult r = read_exact(f, head, sizeof head); r != ReadResult::ok)
        return short_read_message(r);
    const size_t words = load_u16le(head + 8);
    raster.row_bytes = 2 * words;
    raster.width = pixels_per_word * words;
    raster.height = load_u16le(head + 10);
    return nullptr;
}

// Reads the raster row by row, one block read per row, and hands each row to
// convert(row, row_number). Null on success; a short row is not converted.
template <class Convert>
const char* read_rows(FILE* f, const Raster& raster, Convert&& convert) {
    if (raster.row_bytes == 0) return nullptr;
    std::vector<uint8_t> row(raster.row_bytes);
    for (size_t y = 0; y < raster.height; ++y) {
        if (const ReadResult r = read_exact(f, row.data(), row.size()); r != ReadResult::ok)
            return short_read_message(r);
        convert(row.data(), y);
    }
    return nullptr;
}

// The outputs of one reader call; which ones exist depends on the reader.
struct Outputs {
    uint32_t* pixels = nullptr;
    unsigned char* indices = nullptr;  // Reader::full
    void* clut = nullptr;              // Reader::with_clut (Rgbx32), Reader::full (Xrgb32)
    int* flags = nullptr;              // Reader::with_clut
    int width = 0;                     // Reader::with_clut: the expected raster
    int height = 0;
};

// Converts the pixel rows of an indexed file (4 or 8 bits per index).
template <Reader K, unsigned Bits>
const char* read_indexed(FILE* f, const Raster& raster, const Clut& clut, const Outputs& out) {
    uint32_t* const pixels = out.pixels;
    unsigned char* const indices = out.indices;
    const size_t width = raster.width;
    const size_t bytes = raster.row_bytes;
    return read_rows(f, raster, [&](const uint8_t* row, size_t y) {
        uint32_t* p = pixels + y * width;
        [[maybe_unused]] unsigned char* q = K == Reader::full ? indices + y * width : nullptr;
        for (size_t i = 0; i < bytes; ++i) {
            const unsigned b = row[i];
            if constexpr (Bits == 4) {
                const unsigned lo = b & 15, hi = b >> 4;
                if constexpr (K == Reader::with_clut) {
                    p[2 * i] = lo << 24;
                    p[2 * i + 1] = hi << 24;
                } else {
                    p[2 * i] = clut[lo];
                    p[2 * i + 1] = clut[hi];
                }
                if constexpr (K == Reader::full) {
                    q[2 * i] = uint8_t(lo);
                    q[2 * i + 1] = uint8_t(hi);
                }
            } else {
                if constexpr (K == Reader::with_clut) p[i] = b << 24;
                else p[i] = clut[b];
                if constexpr (K == Reader::full) q[i] = uint8_t(b);
            }
        }
    });
}

// Converts the pixel rows of a 16-bit direct-colour file.
const char* read_direct(FILE* f, const Raster& raster, uint32_t* pixels) {
    const size_t width = raster.width;
    return read_rows(f, raster, [&](const uint8_t* row, size_t y) {
        uint32_t* p = pixels + y * width;
        for (size_t i = 0; i < width; ++i) p[i] = rgbx_from_tim(load_u16le(row + 2 * i));
    });
}

// True when the caller passed no buffer for output that has entries to receive.
bool missing(const void* buffer, size_t count) { return buffer == nullptr && count != 0; }

// The check that only ReadTIMwithCLUT makes: the caller's raster must be the file's.
bool raster_matches(const Raster& raster, const Outputs& out) {
    return out.width >= 0 && out.height >= 0 && size_t(out.width) == raster.width &&
           size_t(out.height) == raster.height;
}

// The work of the reader K on a stream at offset 0. Null on success.
template <Reader K>
const char* read_tim(FILE* f, const Outputs& out) {
    if (TimGetLong(f) != TIM_ID) return MSG_WRONG_HEADER;
    const uint32_t flags = TimGetLong(f);
    if constexpr (K == Reader::with_clut) *out.flags = int(flags);

    if (flags == FLAGS_16BIT) {
        Raster raster;
        if (const char* m = read_raster(f, 1, raster)) return m;
        if (K == Reader::with_clut && !raster_matches(raster, out)) return MSG_WRONG_SIZE;
        if (missing(out.pixels, raster.width * raster.height)) return std::strerror(EINVAL);
        return read_direct(f, raster, out.pixels);
    }
    if (flags != FLAGS_4BIT && flags != FLAGS_8BIT) return MSG_UNKNOWN_FLAGS;

    const bool four = flags == FLAGS_4BIT;
    const unsigned needed = four ? 16 : 256;
    Clut clut;
    if (const char* m = TimLoadClut(f, needed, clut)) return m;
    if constexpr (K == Reader::with_clut) {
        if (!out.clut) return std::strerror(EINVAL);
        std::memcpy(out.clut, clut.data(), needed * sizeof(uint32_t));
    } else if constexpr (K == Reader::full) {
        if (!out.clut) return std::strerror(EINVAL);
        auto* dst = static_cast<uint32_t*>(out.clut);
        for (unsigned i = 0; i < needed; ++i) dst[i] = clut[i] << 8;
    }

    Raster raster;
    if (const char* m = read_raster(f, four ? 4 : 2, raster)) return m;
    if (K == Reader::with_clut && !raster_matches(raster, out)) return MSG_WRONG_SIZE;
    const size_t count = raster.width * raster.height;
    if (missing(out.pixels, count) || (K == Reader::full && missing(out.indices, count)))
        return std::strerror(EINVAL);
    return four ? read_indexed<K, 4>(f, raster, clut, out)
                : read_indexed<K, 8>(f, raster, clut, out);
}

// Opens path and runs the reader K on it; the stream closes on every path.
template <Reader K>
const char* open_and_read(const char* path, const Outputs& out) {
    StreamHandle f(open_tim_stream(path, "rb"));
    if (!f) return std::strerror(errno);
    return read_tim<K>(f.get(), out);
}

}  // namespace
}  // namespace vola::tim

extern "C" {

VOLA_API const char* ReadTIMwithCLUT(const char* path, int* flags, void* clut, uint32_t* pixels,
                                     int width, int height) {
    using namespace vola::tim;
    return guard_message([&]() -> const char* {
        if (!flags) return std::strerror(EINVAL);
        Outputs out;
        out.pixels = pixels;
        out.clut = clut;
        out.flags = flags;
        out.width = width;
        out.height = height;
        return open_and_read<Reader::with_clut>(path, out);
    });
}

VOLA_API const char* ReadTimWithOutCLUT(const char* path, uint32_t* pixels) {
    using namespace vola::tim;
    return guard_message([&]() -> const char* {
        Outputs out;
        out.pixels = pixels;
        return open_and_read<Reader::without_clut>(path, out);
    });
}

VOLA_API const char* ReadTIM(const char* path, uint32_t* pixels, unsigned char* indices,
                             uint32_t* clut) {
    using namespace vola::tim;
    return guard_message([&]() -> const char* {
        Outputs out;
        out.pixels = pixels;
        out.indices = indices;
        out.clut = clut;
        return open_and_read<Reader::full>(path, out);
    });
}

}  // extern "C"
