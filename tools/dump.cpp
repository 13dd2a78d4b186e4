// vola dump: the header, colour table and pixel indices of an ILBM file, as
// the library's ILBM dumps print them; the header fields, CLUT words and STP
// map of a TIM file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <algorithm>

#include "tool.h"
#include "vola.h"
#include "vola_picture.h"

namespace vola::tool {

namespace {

// While alive, the library's prints to standard output go to standard error,
// so that a damaged file's diagnostics do not mix with the dump.
class StdoutToStderr {
public:
    StdoutToStderr() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    ~StdoutToStderr() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int saved_ = -1;
};

// The short name of path's format ("ILBM"), or "" with the reason in err.
std::string format_of(const std::string& path, std::string& err) {
    vola_picture* pic = nullptr;
    vola_message msg;
    const int st = vola_probe(path.c_str(), nullptr, &pic, &msg);
    if (st != VOLA_STATUS_OK) {
        err = msg.text;
        return "";
    }
    const std::string name = vola_format_name(pic->format);
    vola_picture_free(pic);
    return name;
}

// The 16-bit word of pixel i of a TIM loaded raw: its own, or its CLUT
// entry's in the row it was loaded through.
uint16_t pixel_word(const vola_picture& p, size_t i) {
    if (p.tim_words) return p.tim_words[i];
    const size_t row = size_t(p.tim_clut_row) * size_t(p.tim_clut_width);
    return p.indices && p.tim_clut_words && p.indices[i] < p.tim_clut_width ? p.tim_clut_words[row + p.indices[i]] : 0;
}

// Prints a TIM file's header fields, every CLUT row's words and the STP map
// of its pixels.
int dump_tim(const std::string& path) {
    vola_load_options lo;
    vola_load_options_init(&lo);
    lo.flags = VOLA_LOAD_TIM_RAW;
    vola_picture* pic = nullptr;
    vola_message msg;
    if (vola_load(path.c_str(), &lo, &pic, &msg) != VOLA_STATUS_OK) {
        file_error(path, msg.text);
        return EXIT_FAILED;
    }
    const std::unique_ptr<vola_picture, decltype(&vola_picture_free)> owner(pic, &vola_picture_free);
    const vola_picture& p = *pic;
    const int mode = p.tim_flags & 7;
    const int bpp = mode == 0 ? 4 : mode == 1 ? 8 : mode == 2 ? 16 : 24;
    std::printf("%s\n", path.c_str());
    std::printf("  id          0x10\n");
    std::printf("  flags       0x%08x (mode %d: %d bits per pixel%s)\n", unsigned(p.tim_flags), mode, bpp,
                p.tim_has_clut ? ", CLUT" : "");
    if (p.tim_has_clut)
        std::printf("  CLUT block  length %llu, x %d, y %d, %d x %d words\n",
                    12ull + 2ull * unsigned(p.tim_clut_width) * unsigned(p.tim_clut_height), p.tim_clut_x,
                    p.tim_clut_y, p.tim_clut_width, p.tim_clut_height);
    std::printf("  pixel block length %llu, x %d, y %d, %d x %d words (%d x %d pixels)\n",
                12ull + 2ull * unsigned(p.tim_word_width) * unsigned(p.height), p.tim_x, p.tim_y, p.tim_word_width,
                p.height, p.width, p.height);
    if (p.tim_has_clut && p.tim_clut_words) {
        std::printf("CLUT words (bit 15 is STP; 0000 is not drawn)\n");
        for (int r = 0; r < p.tim_clut_height; ++r) {
            std::printf("  row %d (y %d):\n", r, p.tim_clut_y + r);
            for (int e = 0; e < p.tim_clut_width; e += 16) {
                std::printf("    %3d:", e);
                for (int k = e; k < std::min(e + 16, p.tim_clut_width); ++k)
                    std::printf(" %04x", p.tim_clut_words[size_t(r) * size_t(p.tim_clut_width) + size_t(k)]);
                std::printf("\n");
            }
        }
    }
    if (bpp == 24) {
        std::printf("STP map: none (24-bit pixels have no STP bit)\n");
        return 0;
    }
    std::printf("STP map (%s): S STP set, . drawn without STP, blank 0x0000 (not drawn)\n",
                bpp == 16 ? "each pixel's word" : ("through CLUT row " + std::to_string(p.tim_clut_row)).c_str());
    std::string line;
    for (int y = 0; y < p.height; ++y) {
        line.assign("  ");
        for (int x = 0; x < p.width; ++x) {
            const uint16_t w = pixel_word(p, size_t(y) * size_t(p.width) + size_t(x));
            line += w == 0 ? ' ' : (w & 0x8000) ? 'S' : '.';
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

}  // namespace

// vola dump FILE
int cmd_dump(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first, {{"-h", "--help", false}}, cl)) return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_DUMP, stdout);
        return 0;
    }
    if (cl.arguments.size() != 1) return usage_error("dump: give exactly one FILE");
    const std::string& path = cl.arguments[0];
    if (is_stdio(path)) return usage_error("dump: the dump reads a named file; standard input is not supported");
    std::string err;
    const std::string format = format_of(path, err);
    if (format == "TIM") return dump_tim(path);
    if (format != "ILBM") {
        file_error(path, format.empty() ? err : "not an ILBM or TIM file (it is " + format + ")");
        return EXIT_FAILED;
    }
    LBMImage image;
    std::memset(&image, 0, sizeof image);
    signed char ok;
    {
        StdoutToStderr diagnostics;
        ok = ReadLBM(path.c_str(), &image);
    }
    int rc = 0;
    if (ok == 1) {
        PrintLBMHeader(image);
        PrintLBMClut(image);
        PrintLBMPixelData(image);
        std::printf("\n");
    } else {
        std::fflush(stdout);
        file_error(path, "cannot read the ILBM file");
        rc = EXIT_FAILED;
    }
    std::free(image.clut);
    std::free(image.pixels);
    return rc;
}

}  // namespace vola::tool
