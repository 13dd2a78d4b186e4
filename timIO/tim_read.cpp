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

// The message for a read that came up short.
const char* short_read_message(const StreamSource& src) {
    return src.failed() ? system_message(errno) : MSG_END_OF_FILE;
}

// Loads the CLUT block at file offset 8: its first min(width, needed) entries
// become Rgbx32 colours and the entries the file does not hold are black.
// pixels is where the pixel block's header starts. Null on success.
const char* TimLoadClut(StreamSource& src, unsigned needed, Clut& clut, uint64_t& pixels) {
    BlockHeader block;
    if (!read_block_header(src, CLUT_BLOCK_OFFSET, block)) return short_read_message(src);
    const unsigned entries = std::min<unsigned>(block.width, needed);
    uint8_t words[2 * CLUT_CAPACITY];
    if (!src.read_all(block.data_offset(), words, 2 * size_t(entries))) return short_read_message(src);
    clut.fill(0);
    for (unsigned i = 0; i < entries; ++i) clut[i] = rgbx_from_tim(load_u16le(words + 2 * i));
    pixels = pixel_block_offset(src, block);
    return nullptr;
}

// Reads the pixel block header at offset and leaves the stream at its words;
// pixels_per_word is 4, 2 or 1 by the mode. The block's length is not used:
// its width and height say how many words follow. Null on success.
const char* read_raster(StreamSource& src, uint64_t offset, unsigned pixels_per_word, Raster& raster) {
    BlockHeader block;
    if (!read_block_header(src, offset, block)) return short_read_message(src);
    raster.row_bytes = 2 * size_t(block.width);
    raster.width = pixels_per_word * size_t(block.width);
    raster.height = block.height;
    return nullptr;
}

// The raster is read in bands of whole rows of about this many bytes, so a
// picture costs a few hundred block reads instead of one per row, and each
// band is converted while it is in the cache.
constexpr size_t BAND_BYTES = size_t(1) << 16;

// Reads the raster in bands of rows and hands each run of whole rows to
// convert(rows, first_row, row_count). Null on success; on a short read the
// whole rows before it are converted and the short row is not.
template <class Convert>
const char* read_rows(FILE* f, const Raster& raster, Convert&& convert) {
    if (raster.row_bytes == 0 || raster.height == 0) return nullptr;
    const size_t band_rows = std::max<size_t>(1, BAND_BYTES / raster.row_bytes);
    std::vector<uint8_t> band(std::min(band_rows, raster.height) * raster.row_bytes);
    for (size_t y = 0; y < raster.height;) {
        const size_t rows = std::min(band_rows, raster.height - y);
        const size_t want = rows * raster.row_bytes;
        const size_t got = std::fread(band.data(), 1, want, f);
        const size_t whole = got / raster.row_bytes;
        if (whole > 0) convert(band.data(), y, whole);
        if (got < want) return std::ferror(f) ? system_message(errno) : MSG_END_OF_FILE;
        y += rows;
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

// Pixels of each byte of a 4-bit row: the low nibble's pixel first, as one
// 64-bit word (two 32-bit pixels, little-endian), so a byte is one lookup
// and one store.
using PairTable = std::array<uint64_t, 256>;

// Converts the pixel rows of an indexed file (4 or 8 bits per index).
template <Reader K, unsigned Bits>
const char* read_indexed(FILE* f, const Raster& raster, const Clut& clut, const Outputs& out) {
    uint32_t* const pixels = out.pixels;
    unsigned char* const indices = out.indices;
    const size_t width = raster.width;
    const size_t bytes = raster.row_bytes;
    // What a byte (8 bits) or a nibble (4 bits) becomes in the pixel buffer.
    std::array<uint32_t, 256> colour;
    for (unsigned v = 0; v < 256; ++v) colour[v] = K == Reader::with_clut ? v << 24 : clut[v & 255];
    [[maybe_unused]] PairTable pairs{};
    [[maybe_unused]] std::array<uint16_t, 256> index_pairs{};
    if constexpr (Bits == 4)
        for (unsigned b = 0; b < 256; ++b) {
            pairs[b] = uint64_t(colour[b & 15]) | uint64_t(colour[b >> 4]) << 32;
            index_pairs[b] = uint16_t((b & 15) | (b >> 4) << 8);
        }
    return read_rows(f, raster, [&](const uint8_t* band, size_t y0, size_t rows) {
        for (size_t k = 0; k < rows; ++k) {
            const uint8_t* row = band + k * bytes;
            const size_t y = y0 + k;
            uint8_t* p = reinterpret_cast<uint8_t*>(pixels + y * width);
            [[maybe_unused]] unsigned char* q = K == Reader::full ? indices + y * width : nullptr;
            if constexpr (Bits == 4) {
                for (size_t i = 0; i < bytes; ++i) std::memcpy(p + 8 * i, &pairs[row[i]], 8);
                if constexpr (K == Reader::full)
                    for (size_t i = 0; i < bytes; ++i) std::memcpy(q + 2 * i, &index_pairs[row[i]], 2);
            } else {
                for (size_t i = 0; i < bytes; ++i) std::memcpy(p + 4 * i, &colour[row[i]], 4);
                if constexpr (K == Reader::full) std::memcpy(q, row, bytes);
            }
        }
    });
}

// Converts the pixel rows of a 16-bit direct-colour file.
const char* read_direct(FILE* f, const Raster& raster, uint32_t* pixels) {
    const size_t width = raster.width;
    return read_rows(f, raster, [&](const uint8_t* band, size_t y0, size_t rows) {
        for (size_t k = 0; k < rows; ++k) {
            const uint8_t* row = band + k * raster.row_bytes;
            uint32_t* p = pixels + (y0 + k) * width;
            for (size_t i = 0; i < width; ++i) p[i] = rgbx_from_tim(load_u16le(row + 2 * i));
        }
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
    StreamSource src(f);
    const FileHeader head = read_file_header(src);
    if (head.id != TIM_ID) return MSG_WRONG_HEADER;
    const uint32_t flags = head.flags;
    if constexpr (K == Reader::with_clut) *out.flags = int(flags);

    if (flags == FLAGS_16BIT) {
        Raster raster;
        if (const char* m = read_raster(src, CLUT_BLOCK_OFFSET, 1, raster)) return m;
        if (K == Reader::with_clut && !raster_matches(raster, out)) return MSG_WRONG_SIZE;
        if (missing(out.pixels, raster.width * raster.height)) return std::strerror(EINVAL);
        return read_direct(f, raster, out.pixels);
    }
    if (flags != FLAGS_4BIT && flags != FLAGS_8BIT) return MSG_UNKNOWN_FLAGS;

    const bool four = flags == FLAGS_4BIT;
    const unsigned needed = four ? 16 : 256;
    Clut clut;
    uint64_t at = 0;
    if (const char* m = TimLoadClut(src, needed, clut, at)) return m;
    if constexpr (K == Reader::with_clut) {
        if (!out.clut) return std::strerror(EINVAL);
        std::memcpy(out.clut, clut.data(), needed * sizeof(uint32_t));
    } else if constexpr (K == Reader::full) {
        if (!out.clut) return std::strerror(EINVAL);
        auto* dst = static_cast<uint32_t*>(out.clut);
        for (unsigned i = 0; i < needed; ++i) dst[i] = clut[i] << 8;
    }

    Raster raster;
    if (const char* m = read_raster(src, at, four ? 4 : 2, raster)) return m;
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
