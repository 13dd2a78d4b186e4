// vola vram: its command line. The checks, the words and the drawing are in
// vram.cpp.
#include <cstdio>
#include <string>

#include "tool.h"
#include "vram.h"

namespace vola::tool {

// vola vram FILE... [--png OUT.png] [--scale N]
int cmd_vram(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false},
                                     {nullptr, "--png", true},
                                     {nullptr, "--scale", true},
                                     {nullptr, "--json", false}},
                                    cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_VRAM, stdout);
        return 0;
    }
    std::string png;
    int scale = 2;
    bool json = false;
    for (const auto& [a, v] : cl.options) {
        if (a == "--json") {
            json = true;
        } else if (a == "--png") {
            if (v.empty() || is_stdio(v))
                return usage_error("vram: --png wants a file name; the drawing is not written to standard output");
            png = v;
        } else if (!parse_int(v, 1, 8, scale)) {
            return usage_error("vram: --scale wants 1 to 8, not '" + v + "'");
        }
    }
    if (cl.arguments.empty()) return usage_error("vram: no FILE given");
    for (const auto& f : cl.arguments)
        if (is_stdio(f)) return usage_error("vram: each FILE must be a named TIM file, not standard input");
    return run_vram(cl.arguments, png, scale, json);
}

}  // namespace vola::tool
