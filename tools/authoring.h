// vola convert's TIM authoring: the transparency rules, dithering, palette
// files and shared palettes, and the frame-buffer checks of a TIM target.
#ifndef VOLA_TOOLS_AUTHORING_H
#define VOLA_TOOLS_AUTHORING_H

#include <cstdint>
#include <string>
#include <vector>

#include "vola_picture.h"

namespace vola::tool {

// The palettes a TIM target is mapped onto, as the options gave them.
struct Authoring {
    std::vector<std::string> palette_files;      // --palette, one CLUT row each
    std::vector<std::string> add_palette_files;  // --add-palette, rows after the source's own
    bool shared = false;                         // --shared-palette
    int clut_row = 0;                            // --clut-row
    bool clut_row_given = false;

    // Read by prepare(): the rows of --palette (or the shared palette) and
    // of --add-palette, RGBA entries each.
    std::vector<std::vector<uint8_t>> rows;
    std::vector<std::vector<uint8_t>> add_rows;

    // True when the target's pixels are mapped onto given palettes.
    bool maps() const { return !palette_files.empty() || !add_palette_files.empty() || shared; }
};

// True when a is one of the authoring options (whether or not its value is
// good); takes it into save and au, or sets err to a usage message.
bool is_authoring_option(const std::string& a);
bool take_authoring_option(const std::string& a, const std::string& v, vola_save_options& save, Authoring& au,
                           std::string& err);

// The target formats an authoring option applies to ("TIM"; "TIM, BMP and
// ILBM"), or null when it applies to every target.
const char* authoring_option_targets(const std::string& a, int format);

// Reads the palette files; with --shared-palette builds one palette from
// every input. Messages are printed; false when the run cannot go on.
bool prepare_authoring(const std::vector<std::string>& inputs, const vola_load_options& load,
                       const vola_save_options& save, Authoring& au);

// The per-file settings of a TIM target mapped onto palettes: fills s
// (palettes, depth, row) and returns the picture to save, whose storage
// lives in `keep` and `pixels`. Null with err set when the file cannot be
// mapped. notes gets lines to show (one per line).
const vola_picture* map_onto_palettes(const vola_picture& pic, const Authoring& au, vola_save_options& s,
                                      vola_picture& keep, std::vector<uint8_t>& pixels,
                                      std::vector<uint8_t>& palettes, std::vector<uint8_t>& palette_stp,
                                      std::string& notes, std::string& err);

// Checks a TIM file's blocks against the frame buffer: errors (each a line)
// refuse it, warnings do not.
void check_tim_placement(const void* data, size_t size, std::string& errors, std::string& warnings);

}  // namespace vola::tool

#endif
