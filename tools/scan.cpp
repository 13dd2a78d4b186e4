// vola scan: lists the TIMs inside files of any kind, disc images too.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"
#include "vola_scan.h"

namespace vola::tool {

namespace {

const char* container_name(int c) {
    switch (c) {
    case VOLA_CONTAINER_ISO: return "iso";
    case VOLA_CONTAINER_RAW_CD: return "raw-cd";
    default: return "bytes";
    }
}

const char* sector_kind_name(int k) {
    switch (k) {
    case VOLA_SECTOR_MODE1: return "mode1";
    case VOLA_SECTOR_MODE2_FORM1: return "mode2-form1";
    case VOLA_SECTOR_MODE2_FORM2: return "mode2-form2";
    case VOLA_SECTOR_ISO: return "iso";
    default: return "none";
    }
}

// Scans a file, or standard input for "-"; the message is printed on failure.
int scan_input(const std::string& file, const vola_scan_options& opt, vola_scan_result** r) {
    vola_message msg;
    int st;
    if (is_stdio(file)) {
        std::vector<uint8_t> data;
        std::string err;
        if (!read_stdin(data, uint64_t(64) << 30, err)) {
            file_error(file, err);
            return VOLA_STATUS_IO;
        }
        st = vola_scan_memory(data.data(), data.size(), &opt, r, &msg);
    } else {
        st = vola_scan(file.c_str(), &opt, r, &msg);
    }
    if (st != VOLA_STATUS_OK) file_error(file, msg.text);
    return st;
}

std::string quirk_list(uint32_t q) {
    std::string s;
    auto add = [&](const char* n) { s += (s.empty() ? "" : ",") + std::string(n); };
    if (q & VOLA_QUIRK_CLUT_PLUS2) add("clut-length+2");
    if (q & VOLA_QUIRK_PIXEL_PLUS2) add("pixel-length+2");
    if (q & VOLA_QUIRK_PIXEL_SHORT) add("pixel-length-short");
    return s;
}

std::string hit_json(const vola_scan_hit& h) {
    std::string s = "{\"offset\":" + std::to_string(h.offset) + ",\"length\":" + std::to_string(h.length) +
                    ",\"data_offset\":" + std::to_string(h.data_offset);
    if (h.sector >= 0)
        s += ",\"sector\":" + std::to_string(h.sector) + ",\"sector_offset\":" + std::to_string(h.sector_offset) +
             ",\"sector_kind\":" + json_string(sector_kind_name(h.sector_kind)) +
             ",\"sectors\":" + std::to_string(h.sectors);
    if (h.path[0]) s += ",\"path\":" + json_string(h.path) + ",\"file_offset\":" + std::to_string(h.file_offset);
    s += ",\"bits_per_pixel\":" + std::to_string(h.bits_per_pixel) + ",\"width\":" + std::to_string(h.width) +
         ",\"height\":" + std::to_string(h.height) + ",\"x\":" + std::to_string(h.tim_x) +
         ",\"y\":" + std::to_string(h.tim_y) + ",\"flags\":" + std::to_string(h.tim_flags);
    if (h.tim_has_clut)
        s += ",\"clut\":{\"x\":" + std::to_string(h.tim_clut_x) + ",\"y\":" + std::to_string(h.tim_clut_y) +
             ",\"width\":" + std::to_string(h.tim_clut_width) + ",\"height\":" + std::to_string(h.tim_clut_height) +
             "}";
    else
        s += ",\"clut\":null";
    s += ",\"quirks\":[";
    const std::string q = quirk_list(h.quirks);
    for (size_t a = 0; a < q.size();) {
        const size_t b = std::min(q.find(',', a), q.size());
        s += (a ? "," : "") + json_string(q.substr(a, b - a));
        a = b + 1;
    }
    return s + "]}";
}

std::string container_text(const vola_scan_result& r) {
    switch (r.container) {
    case VOLA_CONTAINER_RAW_CD:
        return "raw CD image, " + plural(long(r.sectors), "sector", "sectors") + " of 2352 bytes" +
               (r.has_iso9660 ? ", ISO 9660" : "");
    case VOLA_CONTAINER_ISO:
        return "ISO image, " + plural(long(r.sectors), "sector", "sectors") + " of 2048 bytes" +
               (r.has_iso9660 ? ", ISO 9660" : "");
    default: return plural(long(r.size), "byte", "bytes");
    }
}

std::string hit_text(const vola_scan_hit& h) {
    char line[512];
    std::snprintf(line, sizeof line, "  %10llu  %2d-bit %4d x %-4d pos %d,%d", (unsigned long long)h.offset,
                  h.bits_per_pixel, h.width, h.height, h.tim_x, h.tim_y);
    std::string s = line;
    if (h.tim_has_clut)
        s += "  CLUT " + std::to_string(h.tim_clut_width) + " x " + std::to_string(h.tim_clut_height) + " at " +
             std::to_string(h.tim_clut_x) + "," + std::to_string(h.tim_clut_y);
    s += "  " + plural(long(h.length), "byte", "bytes");
    if (h.sector >= 0) s += "  sector " + std::to_string(h.sector) + "+" + std::to_string(h.sector_offset);
    if (h.path[0]) s += "  " + std::string(h.path) + "+" + std::to_string(h.file_offset);
    if (h.quirks) s += "  (" + quirk_list(h.quirks) + ")";
    return s;
}

}  // namespace

// vola scan FILE... [--json] [--plain]
int cmd_scan(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false}, {nullptr, "--json", false}, {nullptr, "--plain", false}},
                                    cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_SCAN, stdout);
        return 0;
    }
    if (cl.arguments.empty()) return usage_error("scan: give at least one FILE");
    const bool json = cl.has("--json");
    vola_scan_options opt;
    vola_scan_options_init(&opt);
    if (cl.has("--plain")) opt.flags |= VOLA_SCAN_PLAIN;
    int rc = 0;
    for (const std::string& file : cl.arguments) {
        vola_scan_result* r = nullptr;
        if (scan_input(file, opt, &r) != VOLA_STATUS_OK) {
            rc = EXIT_FAILED;
            continue;
        }
        const std::string name = display_name(file, false);
        if (json) {
            std::string s = "{\"file\":" + json_string(name) + ",\"container\":" +
                            json_string(container_name(r->container)) + ",\"size\":" + std::to_string(r->size) +
                            ",\"sectors\":" + std::to_string(r->sectors) +
                            ",\"iso9660\":" + (r->has_iso9660 ? "true" : "false") +
                            ",\"truncated\":" + (r->truncated ? "true" : "false") + ",\"hits\":[";
            for (uint64_t i = 0; i < r->hit_count; ++i) s += (i ? "," : "") + hit_json(*vola_scan_hit_at(r, i));
            std::printf("%s]}\n", s.c_str());
        } else {
            std::printf("%s: %s; %s%s\n", name.c_str(), container_text(*r).c_str(),
                        plural(long(r->hit_count), "TIM", "TIMs").c_str(),
                        r->truncated ? " (the first only: there are more)" : "");
            for (uint64_t i = 0; i < r->hit_count; ++i) std::printf("%s\n", hit_text(*vola_scan_hit_at(r, i)).c_str());
        }
        vola_scan_free(r);
    }
    return rc;
}

}  // namespace vola::tool
