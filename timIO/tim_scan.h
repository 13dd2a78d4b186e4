// Finding TIM files inside other data by their structure: the magic word,
// a flags word of a known mode, blocks inside the 1024 x 512 frame buffer
// whose lengths agree with their geometry (or are off in the two ways real
// files are), all within the data that remains.
#ifndef VOLA_TIM_SCAN_H
#define VOLA_TIM_SCAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vola::tim {

constexpr int FRAME_WIDTH = 1024;
constexpr int FRAME_HEIGHT = 512;
// The most bytes a TIM that the scanner takes can span: its header, a CLUT
// block and a pixel block of the whole frame buffer each, and a pad word
// after each block.
constexpr uint64_t MAX_TIM_BYTES = 8 + 2 * (12 + 2 * uint64_t(FRAME_WIDTH) * FRAME_HEIGHT + 2);

// How the block lengths of a hit differ from its geometry.
enum Quirk : uint32_t {
    QUIRK_CLUT_PLUS2 = 1,    // the CLUT block's length is 2 bytes more than its words
    QUIRK_PIXEL_PLUS2 = 2,   // the pixel block's length is 2 bytes more than its words
    QUIRK_PIXEL_SHORT = 4    // the pixel block's length is too small; its geometry is used
};

// One TIM found: where it starts, how long it is, and its facts. Offsets of
// the blocks' words are from the TIM's first byte.
struct Found {
    uint64_t at = 0;
    uint64_t length = 0;
    uint32_t flags = 0;
    int bpp = 0;
    int width = 0, height = 0;  // pixels
    int x = 0, y = 0, word_width = 0;
    bool has_clut = false;
    int clut_x = 0, clut_y = 0, clut_width = 0, clut_height = 0;
    uint32_t clut_length = 0, pixel_length = 0;  // as stored
    uint64_t clut_words = 0, pixel_block = 0, pixel_words = 0;
    uint32_t quirks = 0;
};

// Checks whether a TIM starts at the data read by read(offset, out, n)
// (offsets from the candidate, n at most 12), of which remaining bytes are
// left. Fills found (but its at) and returns true for a TIM.
template <class Read>
bool check_tim(Read&& read, uint64_t remaining, Found& f);

// The positions p in [0, n - 8) where the 8 bytes are those of a TIM
// header: 10 00 00 00, then a flags byte of a known mode and three zero
// bytes. Calls found(p) for each, in order.
template <class F>
void each_candidate(const uint8_t* data, size_t n, F&& found);

// Scans contiguous bytes: the hits whose first byte lies in [begin, end),
// at most max_hits of them (more sets truncated).
void scan_bytes(const uint8_t* data, uint64_t size, uint64_t begin, uint64_t end, size_t max_hits,
                std::vector<Found>& hits, bool& truncated);

// Whether a TIM starts at offset at of contiguous bytes.
bool tim_at(const uint8_t* data, uint64_t size, uint64_t at, Found& f);

}  // namespace vola::tim

#include "tim_scan.inl"

#endif
