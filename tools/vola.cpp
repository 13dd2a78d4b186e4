// vola: inspect and convert pictures with the vola library.
#include <cstdio>
#include <cstring>

#include "vola.h"

namespace {

int usage(FILE* out) {
    std::fprintf(out,
                 "usage: vola info FILE...\n");
    return out == stdout ? 0 : 2;
}

// Prints what GetTIMInfo reports; returns false when the file is not a TIM file.
bool info_tim(const char* path) {
    TimInfo t;
    const char* err = GetTIMInfo(path, &t);
    if (err) return false;
    std::printf("%s: TIM %dx%d %d-bit, %d CLUT entries, pixels at (%d,%d), CLUT at (%d,%d), flags %d\n",
                path, t.width, t.height, t.bitsPerPixel, t.clutEntries, t.x, t.y, t.clutX, t.clutY,
                t.flags);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(stderr);
    if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) return usage(stdout);
    if (!std::strcmp(argv[1], "info")) {
        int rc = 0;
        for (int i = 2; i < argc; ++i) {
            if (!info_tim(argv[i])) {
                std::fprintf(stderr, "vola: %s: not a recognised picture\n", argv[i]);
                rc = 1;
            }
        }
        return rc;
    }
    return usage(stderr);
}
