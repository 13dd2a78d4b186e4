// vola vram: the frame-buffer layout of TIM files, checked and drawn.
#ifndef VOLA_TOOLS_VRAM_H
#define VOLA_TOOLS_VRAM_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vola_picture.h"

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

// One TIM file's place in the frame buffer, as run_vram reports it.
struct VramEntry {
    int mode = 0;  // 4, 8, 16 or 24 bits per pixel
    VramRect pixels{};
    bool has_clut = false;
    VramRect clut{};
    unsigned tpage = 0, clut_word = 0;  // the words a program passes (tpage: none for 24 bits)
    std::vector<std::string> errors, warnings;
};

// Where two files' blocks meet: files a and b, part 0 pixels and 1 CLUT.
struct VramOverlap {
    size_t a, b;
    int part_a, part_b;
    VramRect area;
};

// The checks and the drawing of TIM pictures already loaded: out and err
// are what run_vram prints to standard output and standard error (lines
// the same, in the order printed), status
// its exit status; rgba (width x height) the frame buffer drawn at `scale`
// pixels per word and per line, when scale is above 0.
struct VramReport {
    std::vector<VramEntry> entries;
    std::vector<VramOverlap> overlaps;
    std::vector<std::pair<size_t, size_t>> shared_cluts;
    std::string out, err;
    std::vector<std::pair<bool, std::string>> lines;  // (for standard error, text), in order
    int status = 0;
    std::vector<uint8_t> rgba;
    int width = 0, height = 0;
};
void vram_report(const std::vector<std::string>& names, const std::vector<const vola_picture*>& pictures, int scale,
                 VramReport& report);

// The checks of one TIM file's blocks (mode 4, 8, 16 or 24 bits per pixel):
// blocks that end past the 1024 x 512 frame buffer or a CLUT whose x is not
// a multiple of 16 are errors, pixels that cross texture pages a warning.
// One line each, without the file's name.
void placement_problems(int mode, const VramRect& pixels, bool has_clut, const VramRect& clut,
                        std::vector<std::string>& errors, std::vector<std::string>& warnings);

}  // namespace vola::tool

#endif
