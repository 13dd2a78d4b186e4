// WriteTIM: a TIM file from index rows and an Xrgb32 CLUT, or from Bgrx64 pixels.
#include "tim_format.h"

#include "../core/common.h"

#include <vector>

namespace vola::tim {
namespace {

constexpr const char* MSG_UNKNOWN_MODE = "WriteTIM: Unknown mode";
constexpr const char* MSG_WRONG_SIZE = "WriteTIM: Sorry, wrong raster size.";

// The block fields are 16 bits wide and the length 32 bits; a raster beyond
// them would be stored with wrapped fields that describe another image.
constexpr int MAX_FIELD = 0xFFFF;

// Xrgb32 to a 15-bit colour: the top five bits of bytes 1, 2 and 3.
inline uint16_t colour_from_xrgb(uint32_t e) {
    return uint16_t(((e >> 11) & 31) | (((e >> 19) & 31) << 5) | (((e >> 27) & 31) << 10));
}

// A stream that remembers the error number of its first failed write and
// writes nothing after it, so the caller checks once, at the end.
class TimWriter {
public:
    explicit TimWriter(FILE* f) : f_(f) {}
    void put(const void* data, size_t n) {
        if (error_ == 0 && n != 0 && std::fwrite(data, 1, n, f_) != n) error_ = errno ? errno : EIO;
    }
    bool failed() const { return error_ != 0; }
    // Closes the stream; the result is the first error number, 0 if none.
    int close(StreamHandle& handle) {
        if (handle.reset() != 0 && error_ == 0) error_ = errno ? errno : EIO;
        return error_;
    }

private:
    FILE* f_;
    int error_ = 0;
};

// Writes one 12-byte block header.
void put_block_header(TimWriter& out, uint32_t length, int x, int y, int width, int height) {
    uint8_t head[BLOCK_HEADER_BYTES];
    store_block_header(head, length, x, y, width, height);
    out.put(head, sizeof head);
}

// Writes a one-row CLUT block of n (16 or 256) entries, each converted from
// Xrgb32 and given its STP bit, and announces it on standard output.
void TimPutClut(TimWriter& out, const uint32_t* clut, unsigned n, int x, int y, unsigned stp) {
    put_block_header(out, uint32_t(n * 2 + BLOCK_HEADER_BYTES), x, y, int(n), 1);
    std::fputs("writing cluts..\n", stdout);
    const StpRule rule = stp_rule(stp);
    uint8_t words[2 * 256];
    for (unsigned i = 0; i < n; ++i) store_u16le(words + 2 * i, rule.apply(colour_from_xrgb(clut[i])));
    out.put(words, 2 * size_t(n));
}

// Converts one row of Bgrx64 pixels to TimColour words with their STP bits.
void pack_direct_row(const uint8_t* in, size_t words, const StpRule& rule, uint8_t* row) {
    for (size_t i = 0; i < words; ++i) {
        const uint8_t* s = in + 8 * i;
        const unsigned blue = load_sample16(s) >> 11;
        const unsigned green = load_sample16(s + 2) >> 11;
        const unsigned red = load_sample16(s + 4) >> 11;
        store_u16le(row + 2 * i, rule.apply(uint16_t(red | (green << 5) | (blue << 10))));
    }
}

// Writes the whole file to an open stream; failures are left in out.
void write_tim(TimWriter& out, const uint8_t* pixels, int width, int height, int x, int y,
               int mode, unsigned stp, const uint32_t* clut, int clut_x, int clut_y) {
    uint8_t head[8];
    store_u32le(head, TIM_ID);
    store_u32le(head + 4, mode == 4 ? FLAGS_4BIT : mode == 8 ? FLAGS_8BIT : FLAGS_16BIT);
    out.put(head, sizeof head);
    if (mode != 15) TimPutClut(out, clut, mode == 4 ? 16 : 256, clut_x, clut_y, stp);

    const size_t words = size_t(width);
    put_block_header(out, uint32_t(2 * words * size_t(height) + BLOCK_HEADER_BYTES), x, y,
                     width, height);
    const size_t in_row = words * (mode == 4 ? 4 : mode == 8 ? 2 : 8);
    if (words == 0) return;
    if (mode == 8) {
        // Two index bytes are one little-endian word already.
        for (int r = 0; r < height && !out.failed(); ++r) out.put(pixels + r * in_row, in_row);
        return;
    }
    std::vector<uint8_t> row(2 * words);
    const StpRule rule = stp_rule(stp);
    for (int r = 0; r < height && !out.failed(); ++r) {
        const uint8_t* in = pixels + r * in_row;
        if (mode == 4) pack_4bit_row(in, words, row.data());
        else pack_direct_row(in, words, rule, row.data());
        out.put(row.data(), row.size());
    }
}

}  // namespace
}  // namespace vola::tim

extern "C" VOLA_API const char* WriteTIM(const char* path, const void* pixels, int width,
                                         int height, int x, int y, int mode, unsigned int stp,
                                         const uint32_t* clut, int clutX, int clutY) {
    using namespace vola::tim;
    return guard_message([&]() -> const char* {
        // Every refusal comes before the file is created, so it never truncates one.
        if (mode != 4 && mode != 8 && mode != 15) return MSG_UNKNOWN_MODE;
        if (width < 0 || height < 0 || width > MAX_FIELD || height > MAX_FIELD ||
            2 * uint64_t(width) * uint64_t(height) + BLOCK_HEADER_BYTES > UINT32_MAX)
            return MSG_WRONG_SIZE;
        if ((!pixels && width != 0 && height != 0) || (mode != 15 && !clut))
            return std::strerror(EINVAL);
        vola::StreamHandle f(open_tim_stream(path, "wb"));
        if (!f) return std::strerror(errno);
        TimWriter out(f.get());
        write_tim(out, static_cast<const uint8_t*>(pixels), width, height, x, y, mode, stp, clut,
                  clutX, clutY);
        const int error = out.close(f);
        return error ? std::strerror(error) : nullptr;
    });
}
