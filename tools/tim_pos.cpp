// vola tim-pos: moves the pixel and CLUT blocks of a TIM file in the frame
// buffer, keeping every other byte.
#include <cstdio>
#include <string>

#include "tool.h"
#include "vola.h"

namespace vola::tool {

// vola tim-pos FILE [--pos X,Y] [--clut-pos X,Y]
int cmd_tim_pos(int argc, char** argv, int first) {
    CommandLine cl;
    // A nonzero result means the usage error is already printed, so it is passed on as the exit
    // status.
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false}, {nullptr, "--pos", true}, {nullptr, "--clut-pos", true}},
                                    cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_TIM_POS, stdout);
        return 0;
    }
    // Position 0,0 is a valid request, so flags rather than the numbers record what was given.
    bool pos_set = false, clut_set = false;
    int x = 0, y = 0, cx = 0, cy = 0;
    // Options come in the order given, so a repeated one overrides the earlier. --help has
    // returned above, which leaves --clut-pos as the only other name.
    for (const auto& [a, v] : cl.options) {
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
    TimInfo t;
    // The library answers null for success and a message otherwise.
    if (const char* e = GetTIMInfo(path.c_str(), &t)) {
        file_error(path, e);
        return EXIT_FAILED;
    }
    // The update below takes all four coordinates, so a pair not given is filled in from the file
    // itself.
    if (!pos_set) {
        x = t.x;
        y = t.y;
    }
    // This is only a note: the run goes on, and the exit status can still be 0.
    if (clut_set && !(t.flags & 8)) file_error(path, "has no CLUT; --clut-pos is ignored");
    if (!clut_set) {
        cx = t.clutX;
        cy = t.clutY;
    }
    if (const char* e = UpdateTIMposition(path.c_str(), x, y, cx, cy)) {
        file_error(path, e);
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace vola::tool
