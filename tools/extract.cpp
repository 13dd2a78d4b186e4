// vola extract: writes every TIM found in a file as a TIM or PNG file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output.h"
#include "tool.h"
#include "vola_scan.h"

namespace vola::tool {

namespace {

// A hit's file name: the ISO 9660 file it lies in (its path with '/' as
// '_') and the offset in it, else the input's name and the image offset.
std::string hit_name(const std::string& input, const vola_scan_hit& h, const char* ext) {
    std::string base;
    uint64_t at = h.offset;
    if (h.path[0]) {
        base = h.path[0] == '/' ? h.path + 1 : h.path;
        for (char& c : base)
            if (c == '/') c = '_';
        at = h.file_offset;
    } else {
        base = is_stdio(input) ? "stdin" : input.substr(input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1);
    }
    return base + "+" + std::to_string(at) + "." + ext;
}

}  // namespace

// vola extract FILE -o DIR [--to png|tim] [--plain] [--as-stored]
int cmd_extract(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false},
                                     {"-o", "--output-dir", true},
                                     {nullptr, "--to", true},
                                     {nullptr, "--plain", false},
                                     {nullptr, "--as-stored", false}},
                                    cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_EXTRACT, stdout);
        return 0;
    }
    std::string dir, to = "png";
    for (const auto& [a, v] : cl.options) {
        if (a == "--output-dir") dir = v;
        if (a == "--to") to = v;
    }
    if (cl.arguments.size() != 1) return usage_error("extract: give exactly one FILE");
    if (dir.empty()) return usage_error("extract: give -o DIR");
    if (to != "png" && to != "tim") return usage_error("extract: --to wants png or tim, not '" + to + "'");
    const bool as_png = to == "png";
    if (as_png && cl.has("--as-stored")) return usage_error("extract: --as-stored keeps TIM bytes; it needs --to tim");
    const std::string& file = cl.arguments[0];
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        file_error(dir, std::strerror(errno));
        return EXIT_FAILED;
    }
    vola_scan_options opt;
    vola_scan_options_init(&opt);
    if (cl.has("--plain")) opt.flags |= VOLA_SCAN_PLAIN;
    std::vector<uint8_t> input;
    if (is_stdio(file)) {
        std::string err;
        if (!read_stdin(input, uint64_t(64) << 30, err)) {
            file_error(file, err);
            return EXIT_FAILED;
        }
    }
    vola_scan_result* r = nullptr;
    vola_message msg;
    int st = is_stdio(file) ? vola_scan_memory(input.data(), input.size(), &opt, &r, &msg)
                            : vola_scan(file.c_str(), &opt, &r, &msg);
    if (st != VOLA_STATUS_OK) {
        file_error(file, msg.text);
        return EXIT_FAILED;
    }
    const uint32_t flags = cl.has("--as-stored") ? VOLA_EXTRACT_AS_STORED : 0;
    int rc = 0;
    for (uint64_t i = 0; i < r->hit_count; ++i) {
        const vola_scan_hit& h = *vola_scan_hit_at(r, i);
        const std::string target = dir + "/" + hit_name(file, h, as_png ? "png" : "tim");
        const std::string where = display_name(file, false) + " at " + std::to_string(h.offset);
        void* data = nullptr;
        size_t size = 0;
        st = is_stdio(file) ? vola_extract_memory(input.data(), input.size(), h.offset, flags, &opt, &data, &size, &msg)
                            : vola_extract(file.c_str(), h.offset, flags, &opt, &data, &size, &msg);
        if (st != VOLA_STATUS_OK) {
            file_error(where, msg.text);
            rc = EXIT_FAILED;
            continue;
        }
        std::string err;
        bool ok;
        if (as_png) {
            vola_picture* pic = nullptr;
            ok = vola_load_memory(data, size, nullptr, &pic, &msg) == VOLA_STATUS_OK;
            if (ok) {
                vola_save_options so;
                vola_save_options_init(&so);
                so.format = VOLA_FILE_PNG;
                ok = vola_save(pic, target.c_str(), &so, &msg) == VOLA_STATUS_OK;
            }
            if (!ok) err = msg.text;
            vola_picture_free(pic);
        } else {
            SafeOutput out;
            ok = out.open(target, err) && out.write(data, size, err) && out.commit(err);
        }
        vola_free(data);
        if (!ok) {
            file_error(where, err);
            rc = EXIT_FAILED;
            continue;
        }
        std::printf("%s\n", target.c_str());
    }
    vola_scan_free(r);
    return rc;
}

}  // namespace vola::tool
