// vola replace: puts a picture in place of a TIM inside a file or disc image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authoring.h"
#include "tool.h"
#include "vola_scan.h"

namespace vola::tool {

namespace {

// Decimal, or hexadecimal after 0x, as vola scan's offsets are given back.
bool parse_offset(const std::string& s, uint64_t& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, s.size() > 2 && (s[1] == 'x' || s[1] == 'X') ? 16 : 10);
    if (errno || *end) return false;
    out = v;
    return true;
}

// FILE's name with "-new" before its extension.
std::string default_target(const std::string& file) {
    const size_t slash = file.rfind('/');
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return file + "-new";
    return file.substr(0, dot) + "-new" + file.substr(dot);
}

}  // namespace

// vola replace FILE --at OFFSET NEW [-o OUT | --in-place] [OPTIONS]
int cmd_replace(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false},
                                     {nullptr, "--at", true},
                                     {"-o", "--output", true},
                                     {nullptr, "--in-place", false},
                                     {nullptr, "--new-clut", false},
                                     {nullptr, "--clut-row", true},
                                     {nullptr, "--plain", false},
                                     {nullptr, "--stp", true},
                                     {nullptr, "--black", true},
                                     {nullptr, "--alpha-threshold", true},
                                     {nullptr, "--semi-threshold", true},
                                     {nullptr, "--transparent", true},
                                     {nullptr, "--transparent-index", true},
                                     {nullptr, "--dither", true}},
                                    cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_REPLACE, stdout);
        return 0;
    }
    vola_save_options save;
    vola_save_options_init(&save);
    vola_replace_options ro;
    vola_replace_options_init(&ro);
    vola_scan_options so;
    vola_scan_options_init(&so);
    Authoring au;
    bool at_given = false;
    uint64_t at = 0;
    std::string out;
    for (const auto& [a, v] : cl.options) {
        std::string err;
        if (a == "--at") {
            if (!parse_offset(v, at)) return usage_error("replace: --at wants an offset (decimal or 0x hex), not '" + v + "'");
            at_given = true;
        } else if (a == "--output") {
            out = v;
        } else if (a == "--new-clut") {
            ro.flags |= VOLA_REPLACE_NEW_CLUT;
        } else if (a == "--plain") {
            so.flags |= VOLA_SCAN_PLAIN;
        } else if (a == "--clut-row") {
            if (!parse_int(v, 0, 65535, ro.clut_row)) return usage_error("replace: --clut-row wants 0 to 65535, not '" + v + "'");
        } else if (a == "--stp") {
            static const char* const names[] = {"keep", "none", "black", "colours", "all"};
            int rule = -1;
            for (int i = 0; i < 5; ++i)
                if (v == names[i]) rule = i;
            if (v == "colors") rule = VOLA_STP_COLOURS;
            if (rule < 0) return usage_error("replace: --stp wants keep, none, black, colours or all, not '" + v + "'");
            save.stp_rule = rule;
        } else if (a == "--black") {
            if (v == "visible") save.black_rule = VOLA_BLACK_VISIBLE;
            else if (v == "nudge") save.black_rule = VOLA_BLACK_NUDGE;
            else if (v == "transparent") save.black_rule = VOLA_BLACK_TRANSPARENT;
            else return usage_error("replace: --black wants visible, nudge or transparent, not '" + v + "'");
        } else if (is_authoring_option(a)) {
            if (!take_authoring_option(a, v, save, au, err)) return usage_error("replace: " + err);
        }
    }
    if (cl.arguments.size() != 2) return usage_error("replace: give FILE and NEW");
    if (!at_given) return usage_error("replace: give --at OFFSET (vola scan lists the offsets)");
    const bool in_place = cl.has("--in-place");
    if (in_place && !out.empty()) return usage_error("replace: give -o OUT or --in-place, not both");
    const std::string& file = cl.arguments[0];
    const std::string& pic = cl.arguments[1];
    if (is_stdio(file)) return usage_error("replace: FILE is read and rewritten, so it cannot be standard input");
    if (is_stdio(out)) return usage_error("replace: OUT cannot be standard output");
    const bool default_out = !in_place && out.empty();
    if (default_out) {
        out = default_target(file);
        struct stat st;
        if (::lstat(out.c_str(), &st) == 0) {
            file_error(out, "exists already; give -o OUT to replace it, or --in-place");
            return EXIT_FAILED;
        }
    }
    std::vector<uint8_t> data;
    std::string err;
    bool read_ok;
    if (is_stdio(pic)) {
        read_ok = read_stdin(data, uint64_t(1) << 32, err);
    } else {
        const int fd = ::open(pic.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = std::strerror(errno);
            read_ok = false;
        } else {
            Descriptor d(fd);
            read_ok = read_through(fd, data, uint64_t(1) << 32, err);
        }
    }
    if (!read_ok) {
        file_error(pic, err);
        return EXIT_FAILED;
    }
    ro.save = &save;
    vola_message msg;
    const int st = vola_replace(file.c_str(), at, data.data(), data.size(), in_place ? nullptr : out.c_str(), &ro,
                                &so, &msg);
    if (st != VOLA_STATUS_OK) {
        file_error(file, msg.text);
        return EXIT_FAILED;
    }
    if (msg.text[0]) file_error(pic, msg.text);  // notes: colours mapped, rules applied
    if (!in_place) std::printf("%s\n", out.c_str());
    return 0;
}

}  // namespace vola::tool
