// vola: inspect and convert pictures with the vola library.
//
// Exit status: 0 success, 1 when a file failed, 2 on a usage error.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tool.h"

#ifndef VOLA_VERSION
// Used by --version when the build does not define the macro.
#define VOLA_VERSION "unknown"
#endif

namespace vola::tool {
namespace {

// Dispatches a command line; returns the exit status.
int run(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    const std::string cmd = argv[1];
    if (cmd == "help" || cmd == "-h" || cmd == "--help") return cmd_help(argc, argv, 2);
    if (cmd == "--version") {
        CommandLine cl;
        if (int rc = parse_command_line(argc, argv, 2, {}, cl)) return rc;
        if (!cl.arguments.empty()) return usage_error("--version takes no arguments");
        std::printf("vola %s\n", VOLA_VERSION);
        return 0;
    }
    if (cmd.size() > 1 && cmd[0] == '-') {
        const size_t eq = cmd.find('=');
        return usage_error("unknown option " + (eq == std::string::npos ? cmd : cmd.substr(0, eq)));
    }
    if (cmd == "info") return cmd_info(argc, argv, 2);
    if (cmd == "convert") return cmd_convert(argc, argv, 2);
    if (cmd == "tim-pos") return cmd_tim_pos(argc, argv, 2);
    if (cmd == "dump") return cmd_dump(argc, argv, 2);
    if (cmd == "vram") return cmd_vram(argc, argv, 2);
    if (cmd == "scan") return cmd_scan(argc, argv, 2);
    if (cmd == "extract") return cmd_extract(argc, argv, 2);
    if (cmd == "replace") return cmd_replace(argc, argv, 2);
    return usage_error("unknown command '" + cmd + "'");
}

}  // namespace
}  // namespace vola::tool

int main(int argc, char** argv) {
    // A batch loads, reduces and saves picture after picture of the same
    // size. With glibc's defaults each one's buffers of 128 KiB and more are
    // mapped afresh and given back, so every file faults its pages in again
    // (some 240 faults for a 256 x 256 sprite made a 4-bit TIM); kept in the
    // heap, they are reused. Pictures of 4 MiB and more are mapped by the
    // library itself either way.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    try {
        return vola::tool::run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vola: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vola: %s\n", e.what());
    }
    return vola::tool::EXIT_FAILED;
}
