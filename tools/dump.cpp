// vola dump: the header, colour table and pixel indices of an ILBM file, as
// the library's ILBM dumps print them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    if (is_stdio(path)) return usage_error("dump: the ILBM dump reads a named file; standard input is not supported");
    std::string err;
    const std::string format = format_of(path, err);
    if (format != "ILBM") {
        file_error(path, format.empty() ? err : "not an ILBM file (it is " + format + ")");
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
