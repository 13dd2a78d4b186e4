// Writing pictures in every format the library writes.
#ifndef VOLA_TOOLS_SAVE_H
#define VOLA_TOOLS_SAVE_H

#include <string>
#include <vector>

#include "picture.h"

namespace vola::tool::legacy {

// What the user chose for the target; 0 or -1 means "the default".
struct TargetOptions {
    Format format = Format::Unknown;
    int bpp = 0;        // TIM 4, 8 or 16; BMP 4 or 8
    int stp = -1;       // TIM semi-transparency selector 0 to 3
    bool pos_set = false;
    int pos_x = 0, pos_y = 0;
    bool clut_pos_set = false;
    int clut_x = 0, clut_y = 0;
    int bpc = 0;        // SGI bytes per channel 1 or 2
    int channels = 0;   // SGI, TIFF, TPX: 1, 3 or 4
    int bits = 0;       // TIFF direct colour, 8 or 16 bits per sample
    int planes = 0;     // ILBM 1 to 8
    int field = -1;     // TPX 0 frame, 1 odd, 2 even
};

// Default CLUT position for TIM files made from pictures without one.
constexpr int DEFAULT_CLUT_X = 0;
constexpr int DEFAULT_CLUT_Y = 480;

// Writes pic as a file of opt.format at path, replacing what is there.
// Lines worth telling the user (colour reduction, dropped alpha) are added to
// notes; on failure returns false with the reason in err.
bool save_picture(const Picture& pic, const TargetOptions& opt, const std::string& path,
                  std::vector<std::string>& notes, std::string& err);

}  // namespace vola::tool::legacy

#endif
