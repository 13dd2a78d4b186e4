// vola tim-pos: moves the pixel and CLUT blocks of a TIM file in the frame
// buffer, keeping every other byte.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tool.h"
#include "vola.h"
#include "vola_picture.h"
#include "vram.h"

namespace vola::tool {

// vola tim-pos FILE [--pos X,Y] [--clut-pos X,Y]
int cmd_tim_pos(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false},
                                     {nullptr, "--pos", true},
                                     {nullptr, "--clut-pos", true},
                                     {nullptr, "--any-place", false},
                                     {"-q", "--quiet", false}},
                                    cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_TIM_POS, stdout);
        return 0;
    }
    bool pos_set = false, clut_set = false;
    int x = 0, y = 0, cx = 0, cy = 0;
    bool any_place = false;
    for (const auto& [a, v] : cl.options) {
        if (a == "--any-place" || a == "--quiet") {
            if (a == "--quiet") set_quiet(true);
            else any_place = true;
            continue;
        }
        int px, py;
        if (!parse_position(v, px, py))
            return usage_error("tim-pos: " + a + " wants X,Y with each 0 to 65535, not '" + v + "'");
        if (a == "--pos") {
            pos_set = true;
            x = px;
            y = py;
        } else {
            clut_set = true;
            cx = px;
            cy = py;
        }
    }
    if (cl.arguments.size() != 1) return usage_error("tim-pos: give exactly one FILE");
    if (!pos_set && !clut_set) return usage_error("tim-pos: give --pos X,Y, --clut-pos X,Y or both");
    const std::string& path = cl.arguments[0];
    if (is_stdio(path)) return usage_error("tim-pos: FILE is rewritten in place, so it cannot be standard input");
    // The picture layer tells a file that is not a TIM, or a damaged one, in
    // the words the other commands use.
    VramRect pixels{0, 0, 0, 0}, clut{0, 0, 0, 0};
    {
        vola_picture* p = nullptr;
        vola_message msg;
        if (vola_probe(path.c_str(), nullptr, &p, &msg) != VOLA_STATUS_OK) {
            file_error(path, msg.text);
            return EXIT_FAILED;
        }
        const std::unique_ptr<vola_picture, decltype(&vola_picture_free)> owner(p, &vola_picture_free);
        if (p->format != VOLA_FILE_TIM) {
            file_error(path, std::string("not a TIM file (it is ") + vola_format_name(p->format) + ")");
            return EXIT_FAILED;
        }
        pixels = {0, 0, p->tim_word_width, p->height};
        clut = {0, 0, p->tim_clut_width, p->tim_clut_height};
    }
    TimInfo t;
    if (const char* e = GetTIMInfo(path.c_str(), &t)) {
        file_error(path, e);
        return EXIT_FAILED;
    }
    if (!pos_set) {
        x = t.x;
        y = t.y;
    }
    if (clut_set && !(t.flags & 8)) file_error(path, "has no CLUT; --clut-pos is ignored");
    if (!clut_set) {
        cx = t.clutX;
        cy = t.clutY;
    }
    // The blocks must stay inside the frame buffer, as vola convert and
    // vola_save keep them; the file is left as it was otherwise.
    const int mode = int(t.flags & 7);
    const int bpp = mode == 0 ? 4 : mode == 1 ? 8 : mode == 2 ? 16 : 24;
    std::vector<std::string> errors, warnings;
    placement_problems(bpp, {x, y, pixels.w, pixels.h}, (t.flags & 8) != 0, {cx, cy, clut.w, clut.h}, errors,
                       warnings);
    if (!errors.empty() && !any_place) {
        for (const auto& e : errors) file_error(path, e);
        return EXIT_FAILED;
    }
    for (const auto& w : warnings) file_note(path, "warning: " + w);
    if (any_place)
        for (const auto& e : errors) file_note(path, "warning: " + e);
    if (const char* e = UpdateTIMposition(path.c_str(), x, y, cx, cy)) {
        file_error(path, e);
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace vola::tool
