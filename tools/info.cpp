// vola info: each file's facts as the picture layer reports them.
#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"
#include "vola_picture.h"

namespace vola::tool {

namespace {

std::string position(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

// The samples line: palette colours, or samples of so many bytes.
std::string samples_text(const vola_picture& p) {
    if (p.palette_size > 0) return std::to_string(p.channels) + " per palette colour";
    const int bytes = p.bits_per_sample > 8 ? 2 : 1;
    return std::to_string(p.channels) + " of " + plural(bytes, "byte", "bytes");
}

// The members and lines every format shares, before its own.
void report_common(const vola_picture& p, const char* long_name, long long palette, Report& r) {
    r.string("format", vola_format_name(p.format));
    r.number("width", p.width);
    r.number("height", p.height);
    r.number("depth", p.bits_per_pixel);
    r.number("samples_per_pixel", p.channels);
    r.number("bytes_per_sample", p.bits_per_sample > 8 ? 2 : 1);
    r.number("bits_per_sample", p.bits_per_sample);
    r.number("palette_entries", palette);
    r.raw("has_alpha", p.has_alpha ? "true" : "false");

    r.line("format", long_name);
    r.line("size", std::to_string(p.width) + " x " + std::to_string(p.height));
    r.line("depth", std::to_string(p.bits_per_pixel) + " bits per pixel");
    r.line("samples", samples_text(p));
    r.line("palette", palette_text(palette));
}

void report_tim(const vola_picture& p, Report& r) {
    const int mode = p.tim_flags & 7;
    const bool clut = p.tim_has_clut != 0;
    const long long entries = clut ? (long long)p.tim_clut_width * p.tim_clut_height : 0;
    r.string("format", "TIM");
    r.number("width", p.width);
    r.number("word_width", p.tim_word_width);
    r.number("height", p.height);
    r.number("depth", p.bits_per_pixel);
    r.number("samples_per_pixel", mode < 2 ? 1 : 3);
    r.number("bits_per_sample", p.bits_per_sample);
    r.number("palette_entries", entries);
    r.number("x", p.tim_x);
    r.number("y", p.tim_y);
    r.number("clut_x", p.tim_clut_x);
    r.number("clut_y", p.tim_clut_y);
    r.number("clut_width", p.tim_clut_width);
    r.number("clut_height", p.tim_clut_height);
    std::string rows = "[";
    for (int i = 0; clut && i < p.tim_clut_height; ++i)
        rows += std::string(i ? "," : "") + "{\"x\":" + std::to_string(p.tim_clut_x) + ",\"y\":" +
                std::to_string(p.tim_clut_y + i) + ",\"entries\":" + std::to_string(p.tim_clut_width) + "}";
    r.raw("clut_rows", rows + "]");
    r.number("flags", p.tim_flags);
    r.raw("has_alpha", p.has_alpha ? "true" : "false");

    r.line("format", "TIM");
    std::string size = std::to_string(p.width) + " x " + std::to_string(p.height);
    // 24-bit rows hold a pixel and a half per word: say both.
    if (mode == 3) size += " (" + std::to_string(p.tim_word_width) + " 16-bit words a row)";
    r.line("size", size);
    r.line("depth", std::to_string(p.bits_per_pixel) + " bits per pixel" +
                        (mode < 2 ? " (CLUT indices)" : " (direct colour)"));
    r.line("samples", mode < 2 ? "1 index per pixel" : "3 per pixel");
    r.line("palette", palette_text(entries));
    r.line("pixels at", position(p.tim_x, p.tim_y));
    r.line("CLUT at", clut ? position(p.tim_clut_x, p.tim_clut_y) + " (" + std::to_string(p.tim_clut_width) +
                                 " x " + std::to_string(p.tim_clut_height) + ")"
                           : "none");
    static const char* const modes[] = {"4-bit", "8-bit", "16-bit", "24-bit", "mixed"};
    r.line("flags", std::to_string(p.tim_flags) + " (" +
                        (mode < 5 ? std::string(modes[mode]) : "mode " + std::to_string(mode)) +
                        (clut ? ", CLUT" : ", no CLUT") + ")");
    for (int i = 0; clut && i < p.tim_clut_height; ++i)
        r.line(("CLUT row " + std::to_string(i)).c_str(),
               position(p.tim_clut_x, p.tim_clut_y + i) + ", " + plural(p.tim_clut_width, "entry", "entries"));
}

// The Amiga display mode's best-known bits, in words.
std::string camg_text(uint32_t camg) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", unsigned(camg));
    std::string modes;
    auto add = [&](uint32_t bit, const char* name) {
        if (camg & bit) modes += std::string(modes.empty() ? "" : ", ") + name;
    };
    add(0x8000, "high resolution");
    add(0x0800, "HAM");
    add(0x0080, "extra half-brite");
    add(0x0004, "interlaced");
    return modes.empty() ? hex : std::string(hex) + " (" + modes + ")";
}

void report_ilbm(const vola_picture& p, Report& r) {
    report_common(p, "ILBM", p.palette_size, r);
    r.text[2].second = plural(p.ilbm_planes ? p.ilbm_planes : p.bits_per_pixel, "bit-plane", "bit-planes");
    static const char* const masks[] = {"none", "mask plane", "transparent colour", "lasso"};
    const int m = p.ilbm_masking;
    const std::string compression = p.ilbm_compression == 0   ? "none"
                                    : p.ilbm_compression == 1 ? "ByteRun1"
                                                              : "method " + std::to_string(p.ilbm_compression);
    std::string masking = m >= 0 && m < 4 ? masks[m] : "method " + std::to_string(m);
    if (m == 2) masking += " " + std::to_string(p.ilbm_transparent);
    r.number("planes", p.ilbm_planes);
    r.string("compression", compression);
    r.number("mask", m);
    r.string("masking", masking);
    r.number("transparent", p.ilbm_transparent);
    r.number("camg", p.ilbm_camg);
    r.line("compression", compression);
    r.line("masking", masking);
    if (p.ilbm_camg) r.line("CAMG", camg_text(p.ilbm_camg));
}

// Fills r with the facts of a probed picture.
void report(const vola_picture& p, Report& r) {
    switch (p.format) {
        case VOLA_FILE_TIM: report_tim(p, r); break;
        case VOLA_FILE_ILBM: report_ilbm(p, r); break;
        case VOLA_FILE_SGI: report_common(p, "SGI RGB", p.palette_size, r); break;
        default: report_common(p, vola_format_name(p.format), p.palette_size, r); break;
    }
    if (p.format == VOLA_FILE_TPX) {
        static const char* const fields[] = {"frame", "odd", "even"};
        const std::string field = p.tpx_field >= 0 && p.tpx_field < 3 ? fields[p.tpx_field] : "unknown";
        r.string("field", field);
        r.line("field", field);
    }
    if (p.format == VOLA_FILE_TIFF) {
        r.number("pages", p.page_count);
        if (p.page_count > 1) r.line("pages", std::to_string(p.page_count));
    }
    if (p.has_alpha && p.format != VOLA_FILE_TIM) r.line("alpha", "yes");
    r.string("detail", p.detail);
    if (p.detail[0]) r.line("detail", p.detail);
}

// Probes one file (or standard input) into r; false with the message in err.
// A probe reads no palette, so a picture of 8 bits or fewer per pixel, which
// may have one, is loaded whole for its palette's size.
bool probe(const std::string& file, const vola_load_options& options, Report& r, std::string& err, int& status) {
    vola_picture* pic = nullptr;
    vola_message msg;
    std::vector<uint8_t> data;
    const bool from_stdin = is_stdio(file);
    status = VOLA_STATUS_IO;
    if (from_stdin && !read_stdin(data, options.max_bytes, err)) return false;
    int st = from_stdin ? vola_probe_memory(data.data(), data.size(), &options, &pic, &msg)
                        : vola_probe(file.c_str(), &options, &pic, &msg);
    if (st == VOLA_STATUS_OK && pic->bits_per_pixel <= 8 && pic->format != VOLA_FILE_TIM) {
        vola_picture_free(pic);
        pic = nullptr;
        st = from_stdin ? vola_load_memory(data.data(), data.size(), &options, &pic, &msg)
                        : vola_load(file.c_str(), &options, &pic, &msg);
    }
    status = st;
    if (st != VOLA_STATUS_OK) {
        err = msg.text;
        return false;
    }
    report(*pic, r);
    vola_picture_free(pic);
    return true;
}

}  // namespace

std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string palette_text(long long entries) {
    return entries > 0 ? plural(entries, "entry", "entries") : "none";
}

// vola info [--json] FILE...
int cmd_info(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first,
                                    {{"-h", "--help", false}, {nullptr, "--json", false}, {nullptr, "--page", true}}, cl))
        return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_INFO, stdout);
        return 0;
    }
    const bool json = cl.has("--json");
    vola_load_options options;
    vola_load_options_init(&options);
    for (const auto& [a, v] : cl.options)
        if (a == "--page" && !parse_int(v, 0, 65535, options.page))
            return usage_error("info: --page wants a directory number 0 to 65535, not '" + v + "'");
    const std::vector<std::string>& files = cl.arguments;
    if (files.empty()) return usage_error("info: no FILE given");
    size_t from_stdin = 0;
    for (const auto& f : files) from_stdin += is_stdio(f);
    if (from_stdin > 1) return usage_error("info: standard input (-) can be given only once");
    int rc = 0;
    bool first_block = true;
    for (const auto& file : files) {
        Report r;
        std::string err;
        int status = 0;
        if (!probe(file, options, r, err, status)) {
            // A script reading the records meets every file, read or not.
            if (json)
                std::printf("{\"file\":%s,\"status\":%s,\"message\":%s}\n", json_string(file).c_str(),
                            json_string(vola_status_text(status)).c_str(), json_string(err).c_str());
            std::fflush(stdout);
            file_error(display_name(file, false), err);
            rc = EXIT_FAILED;
            continue;
        }
        if (json) {
            std::string line = "{\"file\":" + json_string(file);
            for (const auto& [k, v] : r.json) line += ",\"" + k + "\":" + v;
            std::printf("%s}\n", line.c_str());
        } else {
            if (!first_block) std::putchar('\n');
            std::printf("%s\n", file.c_str());
            for (const auto& [label, v] : r.text) std::printf("  %-12s%s\n", label.c_str(), v.c_str());
        }
        first_block = false;
    }
    return rc;
}

}  // namespace vola::tool
