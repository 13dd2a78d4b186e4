// vola vram: the frame-buffer layout of TIM files, checked and drawn.
#ifndef VOLA_TOOLS_VRAM_H
#define VOLA_TOOLS_VRAM_H

#include <string>
#include <vector>

namespace vola::tool {

// Checks and prints the blocks of the TIM files; draws the frame buffer into
// png (a PNG file) unless it is empty, scale pixels per word and per line.
// Returns the exit status: 0, or 1 when a file failed or a check failed.
int run_vram(const std::vector<std::string>& files, const std::string& png, int scale);

}  // namespace vola::tool

#endif
