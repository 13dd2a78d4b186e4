// vola convert --layout: places the pixel blocks and CLUTs of a batch's TIM
// targets into one region of the frame buffer.
#ifndef VOLA_TOOLS_LAYOUT_H
#define VOLA_TOOLS_LAYOUT_H

#include <string>
#include <vector>

#include "vram.h"

namespace vola::tool {

// One block to place: its size in words and lines; a CLUT's x is a multiple
// of 16. x and y are set by place_blocks.
struct LayoutBlock {
    int w = 0, h = 0;
    bool clut = false;
    std::string name;  // for messages: "a.tim (pixels)"
    int x = -1, y = -1;
};

// Places every block inside region without overlaps, each pixel block that
// fits in one texture page (64 words by 256 lines) inside one, CLUTs at x
// multiples of 16: the tallest blocks first, each at the lowest, then
// leftmost place that takes it. False with err naming the first block that
// finds no room.
bool place_blocks(const VramRect& region, std::vector<LayoutBlock>& blocks, std::string& err);

}  // namespace vola::tool

#endif
