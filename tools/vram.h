// vola vram: the frame-buffer layout of TIM files, checked and drawn.
#ifndef VOLA_TOOLS_VRAM_H
#define VOLA_TOOLS_VRAM_H

#include <string>
#include <vector>

namespace vola::tool {

// Checks and prints the blocks of the TIM files; draws the frame buffer into
// png (a PNG file) unless it is empty, scale pixels per word and per line;
// with json the facts are one JSON object on standard output instead of
// lines. Returns the exit status: 0, or 1 when a file failed or a check failed.
int run_vram(const std::vector<std::string>& files, const std::string& png, int scale, bool json = false);

// A rectangle of the frame buffer in 16-bit words and lines.
struct VramRect {
    int x, y, w, h;
};

// The checks of one TIM file's blocks (mode 4, 8, 16 or 24 bits per pixel):
// blocks that end past the 1024 x 512 frame buffer or a CLUT whose x is not
// a multiple of 16 are errors, pixels that cross texture pages a warning.
// One line each, without the file's name.
void placement_problems(int mode, const VramRect& pixels, bool has_clut, const VramRect& clut,
                        std::vector<std::string>& errors, std::vector<std::string>& warnings);

}  // namespace vola::tool

#endif
