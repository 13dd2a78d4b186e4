// vola: inspect and convert pictures with the vola library.
//
// Exit status: 0 success, 1 when a file failed, 2 on a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "output.h"
#include "picture.h"
#include "save.h"
#include "vola.h"

#ifndef VOLA_VERSION
// Used only when the build does not define the version itself; --version then prints "vola
// unknown".
#define VOLA_VERSION "unknown"
#endif

namespace vola::tool {
namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The usage text is kept in parts so that "vola help COMMAND" can print one command's part, while
// print_usage joins them all. The head ends with its own blank line; the command parts do not, so
// print_usage adds one after each.
const char* const USAGE_HEAD =
    "usage: vola COMMAND [ARGUMENTS]\n"
    "\n"
    "Inspect and convert TIM, BMP, SGI RGB, TIFF, ILBM and TPX pictures.\n"
    "\n";

const char* const USAGE_INFO =
    "vola info [--json] FILE...\n"
    "    Show each FILE's format, size, depth, samples per pixel and palette\n"
    "    entries; for TIM files also both frame-buffer positions and the flags,\n"
    "    for TPX files the field. TIM and ILBM files are recognised by their\n"
    "    magic, the others as the library's format detection reports them.\n"
    "    --json              one JSON object per file, one per line\n";

const char* const USAGE_CONVERT =
    "vola convert IN OUT [OPTIONS]\n"
    "vola convert IN... -o DIR --to FORMAT [OPTIONS]\n"
    "    Convert pictures. The target format is --to FORMAT, else OUT's\n"
    "    extension: .tim .bmp .rgb/.sgi .tif/.tiff .lbm/.iff .tpx. Each target\n"
    "    is written to a temporary file beside it and renamed into place only\n"
    "    when complete, so a failed conversion leaves an existing file as it was.\n"
    "    --to FORMAT         tim, bmp, sgi (or rgb), tiff (or tif), lbm (or iff,\n"
    "                        ilbm), tpx\n"
    "    -o, --output-dir DIR\n"
    "                        convert every IN to DIR/NAME.EXT (DIR is made if\n"
    "                        missing); goes on past a failed file, prints a\n"
    "                        summary, exits 1 if any file failed\n"
    "    -v, --verbose       show the library's own progress lines (on standard\n"
    "                        error); by default they are discarded\n"
    "  TIM targets:\n"
    "    --bpp 4|8|16        depth. The width must be a multiple of 4 at 4 bits\n"
    "                        and even at 8 bits (rows are 16-bit words). Default:\n"
    "                        4 for indexed sources with at most 16 palette entries\n"
    "                        and a width that allows it, else 8 for indexed\n"
    "                        sources of even width, else 16\n"
    "    --stp none|black|colours|all\n"
    "                        which colours get the semi-transparency bit; default\n"
    "                        none\n"
    "    --pos X,Y           frame-buffer position of the pixels; default the\n"
    "                        source's for TIM sources, else 0,0\n"
    "    --clut-pos X,Y      frame-buffer position of the CLUT; default the\n"
    "                        source's for TIM sources with a CLUT, else 0,480\n"
    "  BMP targets:\n"
    "    --bpp 4|8           depth; default 4 when the palette has at most 16\n"
    "                        entries, else 8\n"
    "  SGI targets:\n"
    "    --bpc 1|2           bytes per channel; default 2 for 16-bit sources, else 1\n"
    "    --channels 1|3|4    default 1 for grey sources, 4 for sources with alpha,\n"
    "                        else 3 (colour becomes grey by Rec. 601 luma)\n"
    "  TIFF targets:\n"
    "    --bits 8|16         direct colour of 8 or 16 bits per sample; default the\n"
    "                        source's depth. Without --bits and --channels an\n"
    "                        indexed source gives a palette TIFF (4-bit indices\n"
    "                        for up to 16 entries, else 8-bit)\n"
    "    --channels 1|3|4    as for SGI; implies direct colour\n"
    "  ILBM targets:\n"
    "    --planes 1-8        bit-planes; default the fewest that hold the palette\n"
    "  TPX targets:\n"
    "    --field frame|odd|even\n"
    "                        whole frame or one field; default the source's field\n"
    "                        for TPX sources, else frame\n"
    "    --channels 1|3|4    as for SGI\n"
    "  Indexed targets (TIM 4/8, BMP, ILBM, palette TIFF) keep an indexed\n"
    "  source's palette. From direct colour a palette is built exactly when the\n"
    "  picture has few enough colours (counted at the target's precision: 5 bits\n"
    "  per channel for TIM); otherwise the colours are reduced by median cut\n"
    "  refined by k-means, without dithering, which is said on standard error.\n";

const char* const USAGE_TIM_POS =
    "vola tim-pos FILE [--pos X,Y] [--clut-pos X,Y]\n"
    "    Rewrite the frame-buffer positions stored in a TIM file, keeping every\n"
    "    other byte. A position not given keeps its current value; at least one\n"
    "    is needed. X and Y are 0 to 65535.\n";

const char* const USAGE_DUMP =
    "vola dump FILE\n"
    "    Print the header, the colour table and the pixel indices of an ILBM file.\n";

const char* const USAGE_TAIL =
    "vola help [COMMAND]     this text, or one command's part of it\n"
    "vola --version         the tool's version\n"
    "\n"
    "Errors name the file and give the library's message on standard error.\n"
    "Exit status: 0 success, 1 a file failed, 2 a usage error.\n";

// The whole usage text.
void print_usage(FILE* out) {
    std::fputs(USAGE_HEAD, out);
    for (const char* part : {USAGE_INFO, USAGE_CONVERT, USAGE_TIM_POS, USAGE_DUMP}) {
        std::fputs(part, out);
        std::fputc('\n', out);
    }
    std::fputs(USAGE_TAIL, out);
}

// The usage of one command, or null for an unknown name.
const char* command_usage(const std::string& cmd) {
    // The names here have to match those run() dispatches on, or a command would work but have no
    // help. The result points at a constant string, so the caller must not free it.
    if (cmd == "info") return USAGE_INFO;
    if (cmd == "convert") return USAGE_CONVERT;
    if (cmd == "tim-pos") return USAGE_TIM_POS;
    if (cmd == "dump") return USAGE_DUMP;
    return nullptr;
}

// Reports a usage error and returns the usage exit status.
int usage_error(const std::string& message) {
    // Returning the status lets a caller report and leave in one statement, as in "return
    // usage_error(...)".
    std::fprintf(stderr, "vola: %s\nTry 'vola help' for more information.\n", message.c_str());
    return EXIT_USAGE;
}

// Clears a progress line so that a message gets a line of its own.
class Progress;
// Set by convert_batch to its own local object while its loop runs, and back to null before that
// object goes. It owns nothing.
Progress* g_progress = nullptr;
// Declared ahead because file_error needs it here, where Progress is still an incomplete type
// whose members cannot be called.
void clear_progress();

void file_error(const std::string& path, const std::string& message) {
    // A progress line has no newline at its end, so without this step the message would be printed
    // on the tail of it.
    clear_progress();
    std::fprintf(stderr, "vola: %s: %s\n", path.c_str(), message.c_str());
}

// ---- Argument parsing ----

// Walks the arguments of one command: options with values ("--name VALUE" or
// "--name=VALUE") and positional arguments; "--" ends the options.
class Args {
public:
    // Copies the arguments from first on. first may equal argc, which gives an empty list, but
    // must not be greater. run() passes 2 after checking that argc is at least 2.
    Args(int argc, char** argv, int first) : argv_(argv + first, argv + argc) {}

    // True when no argument is left; steps over the "--" that ends the options.
    bool done() {
        // Only the first "--" is dropped. After it, "--" is an argument like the others: "-- -- x"
        // yields "--" and "x". Because of this step done() has to be called before each next(),
        // which would otherwise hand out the "--" as an option.
        if (!options_over_ && at_ < argv_.size() && argv_[at_] == "--") {
            options_over_ = true;
            ++at_;
        }
        return at_ >= argv_.size();
    }
    // The next argument; sets is_option for options (with their value split off).
    std::string next(bool& is_option) {
        // Needs a done() that has just returned false, since nothing here checks that an argument
        // is left.
        std::string a = argv_[at_++];
        // Forgets a value the previous option did not use; otherwise it would be taken for this
        // option's.
        value_.reset();
        is_option = false;
        // The size test keeps a lone "-" an ordinary argument. Short options are not taken apart,
        // so "-vh" is one option of that name.
        if (!options_over_ && a.size() > 1 && a[0] == '-') {
            is_option = true;
            const size_t eq = a.find('=');
            // Only long options are split, at the first "=": "--pos=1,2" becomes "--pos" with the
            // value "1,2", and "--to=a=b" has the value "a=b". "-o=DIR" stays whole and so matches
            // no option name.
            if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
                value_ = a.substr(eq + 1);
                a.resize(eq);
            }
        }
        return a;
    }
    // True when the option just read came with "=VALUE".
    bool has_inline_value() const { return value_.has_value(); }
    // True when option a, just read, is the value-less flag short or long.
    bool is_flag(const std::string& a, const char* short_name, const char* long_name) const {
        // A flag written with a value, such as "--verbose=1", does not count as the flag, so the
        // commands go on to treat it as something else and refuse it.
        return (a == short_name || a == long_name) && !has_inline_value();
    }
    // The value of the option just read; false when there is none.
    bool value(std::string& out) {
        // An inline value comes first, even an empty one as in "--pos=". Otherwise the next
        // argument is consumed whatever it looks like, so in "--pos --json" the text "--json"
        // becomes the value, and a "--" there does not end the options.
        if (value_) {
            out = *value_;
            value_.reset();
            return true;
        }
        if (at_ >= argv_.size()) return false;
        out = argv_[at_++];
        return true;
    }

private:
    std::vector<std::string> argv_;
    // Index of the next argument to read; it equals the size of argv_ when all have been used.
    size_t at_ = 0;
    bool options_over_ = false;
    // Optional, so that "--name=" (an empty value) can be told from "--name" (no inline value).
    std::optional<std::string> value_;
};

// Parses a whole decimal number in [lo, hi].
bool parse_int(const std::string& s, long lo, long hi, int& out) {
    if (s.empty()) return false;
    // strtol reports overflow through errno but does not reset it on success, so an old error
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // *end refuses trailing text such as "12x", and a lone "-" as well, because strtol then
    // converts nothing and leaves end at the start. The test of the first character refuses what
    // strtol itself would accept: leading blanks and "+5". out is written only on success, and lo
    // and hi must fit in an int for the cast to keep the value.
    if (errno || *end || v < lo || v > hi || !(std::isdigit((unsigned char)s[0]) || s[0] == '-'))
        return false;
    out = int(v);
    return true;
}

// Parses "X,Y", each 0 to 65535 (TIM positions are 16-bit words).
bool parse_position(const std::string& s, int& x, int& y) {
    // The first comma divides the text, so "1,2,3" fails on its second part "2,3" and "7," fails
    // on an empty one. x may already be written when y turns out to be bad, so the outputs count
    // only when the result is true.
    const size_t comma = s.find(',');
    if (comma == std::string::npos) return false;
    return parse_int(s.substr(0, comma), 0, 65535, x) && parse_int(s.substr(comma + 1), 0, 65535, y);
}

// Reads the value of option name into out; a usage message when missing.
bool option_value(Args& args, const std::string& name, std::string& out, std::string& err) {
    if (!args.value(out)) {
        err = "option " + name + " needs a value";
        return false;
    }
    return true;
}

// ---- vola info ----

// The text as a JSON string literal.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

// One file's facts: JSON members in order, and the lines of the text block.
struct Report {
    // The second of each pair is finished JSON text, a number or a quoted literal, because
    // cmd_info joins the pairs without further escaping. Keys are not escaped either, so they must
    // be plain words.
    std::vector<std::pair<std::string, std::string>> json;
    // Label and value as they will be printed; nothing in them is escaped.
    std::vector<std::pair<std::string, std::string>> text;
    void number(const char* key, long long v) { json.emplace_back(key, std::to_string(v)); }
    void string(const char* key, const std::string& v) { json.emplace_back(key, json_string(v)); }
    void line(const char* label, const std::string& v) { text.emplace_back(label, v); }
};

// "1 entry", "2 entries".
std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The palette line of a text block.
std::string palette_text(long long entries) {
    // Zero and negative counts both read "none"; 1 gives "1 entry" and 16 gives "16 entries".
    return entries > 0 ? plural(entries, "entry", "entries") : "none";
}

// Fills r from GetTIMInfo.
bool report_tim(const std::string& path, Report& r, std::string& err) {
    TimInfo t;
    if (!tim_info(path, t, err)) return false;
    // The low three bits of the flags are the pixel mode and the bit of value 8 says that a CLUT
    // is present. Flags 9, for example, are mode 1 with a CLUT.
    const int mode = t.flags & 7;
    const bool clut = (t.flags & 8) != 0;
    // Modes 0 and 1 store one palette index per pixel; the others are counted as three colour
    // samples.
    const int samples = mode < 2 ? 1 : 3;
    r.string("format", "TIM");
    r.number("width", t.width);
    r.number("height", t.height);
    r.number("depth", t.bitsPerPixel);
    r.number("samples_per_pixel", samples);
    r.number("palette_entries", t.clutEntries);
    r.number("x", t.x);
    r.number("y", t.y);
    // The CLUT members are written whether or not the file has a CLUT, so that each TIM object has
    // the same keys. The text block below says "none" instead.
    r.number("clut_x", t.clutX);
    r.number("clut_y", t.clutY);
    r.number("clut_width", t.clutWidth);
    r.number("clut_height", t.clutHeight);
    r.number("flags", t.flags);

    r.line("format", "TIM");
    r.line("size", std::to_string(t.width) + " x " + std::to_string(t.height));
    r.line("depth", std::to_string(t.bitsPerPixel) + " bits per pixel" +
                        (mode < 2 ? " (CLUT indices)" : " (direct colour)"));
    r.line("samples", mode < 2 ? "1 index per pixel" : "3 per pixel");
    r.line("palette", palette_text(t.clutEntries));
    r.line("pixels at", std::to_string(t.x) + "," + std::to_string(t.y));
    r.line("CLUT at", clut ? std::to_string(t.clutX) + "," + std::to_string(t.clutY) + " (" +
                                 std::to_string(t.clutWidth) + " x " +
                                 std::to_string(t.clutHeight) + ")"
                           : "none");
    // Covers modes 0 to 3 only. Three bits can hold up to 7, so a higher mode is printed by its
    // number rather than looked up past the end. Flags 8 give "8 (4-bit, CLUT)" and flags 2 give
    // "2 (16-bit, no CLUT)".
    static const char* const modes[] = {"4-bit", "8-bit", "16-bit", "24-bit"};
    std::string flags = std::to_string(t.flags) + " (" +
                        (mode < 4 ? std::string(modes[mode]) : "mode " + std::to_string(mode)) +
                        (clut ? ", CLUT" : ", no CLUT") + ")";
    r.line("flags", flags);
    return true;
}

// Fills r from vola_get_lbm_image_info and the BMHD header.
bool report_lbm(const std::string& path, Report& r, std::string& err) {
    ImageInfo info;
    // Size, depth and palette come from this call; the form name, compression and mask are taken
    // from the header read separately below.
    if (!lbm_info(path, info, err)) return false;
    LBMImage head;
    // Zeroed first, so that fields have a defined value even if the file cannot be opened again or
    // the header read stops early.
    std::memset(&head, 0, sizeof head);
    {
        // The inner block limits diag to the header read; it is gone before the report is built.
        LibraryOutput diag(LibraryOutput::Diagnostics);
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            ReadLBMHeader(f, &head);
            std::fclose(f);
        }
    }
    const bool chunky = std::memcmp(head.fileType, "PBM", 3) == 0;
    // Built from a range of exactly four bytes because the field need not end in a zero. A form
    // name of three letters keeps its fourth byte, so "PBM " includes the blank, and the
    // comparison above looks at three bytes only.
    const std::string form(head.fileType, head.fileType + 4);
    r.string("format", "ILBM");
    r.number("width", info.width);
    r.number("height", info.height);
    r.number("depth", info.bits_per_pixel);
    r.number("samples_per_pixel", info.samples_per_pixel);
    r.number("bytes_per_sample", info.bytes_per_sample);
    r.number("palette_entries", info.palette_entries);
    r.string("form", form);
    r.string("compression", head.encoding ? "ByteRun1" : "none");
    r.number("mask", head.mask);

    r.line("format", "ILBM (form " + form + (chunky ? ", chunky)" : ", planar)"));
    r.line("size", std::to_string(info.width) + " x " + std::to_string(info.height));
    r.line("depth", plural(info.bits_per_pixel, "bit-plane", "bit-planes"));
    r.line("samples", std::to_string(info.samples_per_pixel) + " per palette colour");
    r.line("palette", palette_text(info.palette_entries));
    r.line("compression", head.encoding ? "ByteRun1" : "none");
    return true;
}

// The TPX field marker at offset 64 of the header.
std::string tpx_field(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "unknown";
    // Just long enough for the marker: a blank at offset 64 and the field letter at 65. A shorter
    // file, a missing blank or another letter gives "unknown" and does not make the report fail.
    char head[66];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got < sizeof head || head[64] != ' ') return "unknown";
    switch (head[65]) {
        case 'B': return "frame";
        case 'O': return "odd";
        case 'E': return "even";
        default: return "unknown";
    }
}

// Fills r from the record vola_get_image_info has just filled.
bool report_other(const std::string& path, Format f, Report& r, std::string& err) {
    // detect_format has just filled the shared record for this file.
    const ImageInfo info = *file_desc;
    const char* name = format_name(f);
    long long height = info.height;
    bool top_down = false;
    // A negative height in a BMP means the rows are stored from the top down. The sign is turned
    // into a fact of its own: -480 is reported as height 480 with top_down set.
    if (f == Format::Bmp && height < 0) {
        height = -height;
        top_down = true;
    }
    int depth = info.bits_per_pixel;
    long long palette = info.palette_entries;
    if (f == Format::Ffd8) {
        // Detection sets no depth or palette for these rasters.
        depth = info.samples_per_pixel * info.bytes_per_sample * 8;
        palette = 0;
    }
    // Finds the smallest depth whose indices reach every palette entry, doubling from 1: 16
    // entries give 4 bits, 17 give 5. Palettes of one entry or none are left out, as they tell
    // nothing about the depth.
    if (depth <= 0 && palette > 1) {
        // Palette TIFF files below 8 bits report no byte depth; the palette tells it.
        depth = 0;
        while ((1LL << depth) < palette) ++depth;
    }
    r.string("format", name);
    r.number("width", info.width);
    r.number("height", height);
    r.number("depth", depth);
    r.number("samples_per_pixel", info.samples_per_pixel);
    r.number("bytes_per_sample", info.bytes_per_sample);
    r.number("palette_entries", palette);
    // Added directly because true is a JSON literal, which string() would put in quotes. The
    // member is present only when it holds, so its absence means false.
    if (top_down) r.json.emplace_back("top_down", "true");

    // The longer names are for the text block only; the JSON keeps the short name from
    // format_name.
    const char* long_name = f == Format::Sgi   ? "SGI RGB"
                            : f == Format::Bmp ? "BMP"
                            : f == Format::Ffd8 ? "FF D8 raster (no reader)"
                                                : name;
    r.line("format", long_name);
    r.line("size", std::to_string(info.width) + " x " + std::to_string(height) +
                       (top_down ? " (stored top row first)" : ""));
    r.line("depth", std::to_string(depth) + " bits per pixel");
    // With a palette the samples describe a colour table entry, not a pixel, so the wording
    // changes with it.
    r.line("samples", palette > 0 ? std::to_string(info.samples_per_pixel) + " per palette colour"
                                  : std::to_string(info.samples_per_pixel) + " of " +
                                        plural(info.bytes_per_sample, "byte", "bytes"));
    r.line("palette", palette_text(palette));
    if (f == Format::Tpx) {
        const std::string field = tpx_field(path);
        r.string("field", field);
        r.line("field", field);
    }
    (void)err;
    // A field marker that cannot be read has become "unknown" by now and is not an error. err is
    // there so that the three report functions are called alike.
    return true;
}

// vola info [--json] FILE...
int cmd_info(Args& args) {
    bool json = false;
    std::vector<std::string> files;
    while (!args.done()) {
        bool opt;
        std::string a = args.next(opt);
        if (!opt) {
            files.push_back(a);
        } else if (a == "--json" && !args.has_inline_value()) {
            json = true;
        } else if (args.is_flag(a, "-h", "--help")) {
            std::fputs(USAGE_INFO, stdout);
            return 0;
        } else {
            return usage_error("info: unknown option '" + a + "'");
        }
    }
    if (files.empty()) return usage_error("info: no FILE given");
    // One bad file sets the exit status but does not stop the loop, so the remaining files are
    // still reported.
    int rc = 0;
    bool first = true;
    for (const auto& path : files) {
        Report r;
        std::string err;
        bool ok = false;
        // For the formats report_other handles, this call also fills the shared record that
        // function reads, so no other detection may come between the two. For an unknown format
        // the reason is left in err, which is printed below.
        const Format f = detect_format(path, err);
        if (f == Format::Tim)
            ok = report_tim(path, r, err);
        else if (f == Format::Lbm)
            ok = report_lbm(path, r, err);
        else if (f != Format::Unknown)
            ok = report_other(path, f, r, err);
        if (!ok) {
            // Standard output is buffered and standard error is not. Flushing first keeps the
            // message after the reports of earlier files when both go to the same place.
            std::fflush(stdout);
            file_error(path, err);
            rc = EXIT_FAILED;
            continue;
        }
        if (json) {
            // Builds one object on one line, with the file name first and the facts in the order
            // they were added, as in {"file":"a.bmp","format":"BMP",...}.
            std::string line = "{\"file\":" + json_string(path);
            for (const auto& [k, v] : r.json) line += ",\"" + k + "\":" + v;
            std::printf("%s}\n", line.c_str());
        } else {
            // The blank line goes between blocks. first is cleared only after a file has been
            // reported, so failed files at the start leave no blank line at the top.
            if (!first) std::putchar('\n');
            std::printf("%s\n", path.c_str());
            for (const auto& [label, v] : r.text) std::printf("  %-12s%s\n", label.c_str(), v.c_str());
        }
        first = false;
    }
    return rc;
}

// ---- vola dump ----

// vola dump FILE
int cmd_dump(Args& args) {
    std::vector<std::string> files;
    while (!args.done()) {
        bool opt;
        std::string a = args.next(opt);
        if (!opt) {
            files.push_back(a);
        } else if (args.is_flag(a, "-h", "--help")) {
            std::fputs(USAGE_DUMP, stdout);
            return 0;
        } else {
            return usage_error("dump: unknown option '" + a + "'");
        }
    }
    if (files.size() != 1) return usage_error("dump: give exactly one FILE");
    const std::string& path = files[0];
    std::string err;
    const Format f = detect_format(path, err);
    // Checking the format first allows a message that names what the file really is. An unknown
    // format has no name to give, so the reason from detection is used.
    if (f != Format::Lbm) {
        file_error(path, f == Format::Unknown ? err : std::string("not an ILBM file (it is ") +
                                                           format_name(f) + ")");
        return EXIT_FAILED;
    }
    LBMImage image;
    // The clean-up at the end frees clut and pixels on failure too, so both must start out null;
    // free accepts null.
    std::memset(&image, 0, sizeof image);
    signed char ok;
    {
        LibraryOutput diag(LibraryOutput::Diagnostics);
        ok = ReadLBM(path.c_str(), &image);
    }
    int rc = 0;
    // Only 1 counts as success; other results are reported as a file that cannot be read.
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
    // The buffers belong to this function once ReadLBM returns, and both outcomes pass through
    // here.
    std::free(image.clut);
    std::free(image.pixels);
    return rc;
}

// ---- vola tim-pos ----

// vola tim-pos FILE [--pos X,Y] [--clut-pos X,Y]
int cmd_tim_pos(Args& args) {
    // Arguments are handled in the order given, so the first bad option ends the command even if
    // --help follows it, and --help wins over mistakes that come after it. Nothing is read or
    // changed in the file until all of them have been accepted.
    std::vector<std::string> files;
    bool pos_set = false, clut_set = false;
    int x = 0, y = 0, cx = 0, cy = 0;
    while (!args.done()) {
        bool opt;
        std::string a = args.next(opt);
        std::string v, err;
        if (!opt) {
            files.push_back(a);
        } else if (args.is_flag(a, "-h", "--help")) {
            std::fputs(USAGE_TIM_POS, stdout);
            return 0;
        } else if (a == "--pos" || a == "--clut-pos") {
            if (!option_value(args, a, v, err)) return usage_error("tim-pos: " + err);
            // Parsed into temporaries and checked at once, so the message can name the option and
            // quote the text. If an option is repeated, the last position holds.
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
        } else {
            return usage_error("tim-pos: unknown option '" + a + "'");
        }
    }
    if (files.size() != 1) return usage_error("tim-pos: give exactly one FILE");
    if (!pos_set && !clut_set) return usage_error("tim-pos: give --pos X,Y, --clut-pos X,Y or both");
    const std::string& path = files[0];
    TimInfo t;
    std::string err;
    if (!tim_info(path, t, err)) {
        file_error(path, err);
        return EXIT_FAILED;
    }
    // UpdateTIMposition takes both pairs, so the one not asked for is given the file's present
    // value. With --pos 320,0 alone, cx and cy are the stored CLUT position.
    if (!pos_set) {
        x = t.x;
        y = t.y;
    }
    if (clut_set && !(t.flags & 8))
        file_error(path, "has no CLUT; --clut-pos is ignored");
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

// ---- vola convert ----

// Parses one conversion option into opt; returns false with a usage message.
bool parse_convert_option(Args& args, const std::string& a, TargetOptions& opt, std::string& err) {
    std::string v;
    // All the options handled here take a value, so it is fetched once, before the name is looked
    // at.
    if (!option_value(args, a, v, err)) return false;
    // Builds the message from the option and the value at hand and returns false, so that each
    // branch can end in "return bad(...)".
    auto bad = [&](const char* want) {
        err = a + " wants " + want + ", not '" + v + "'";
        return false;
    };
    if (a == "--bpp") {
        if (!parse_int(v, 4, 16, opt.bpp) || (opt.bpp != 4 && opt.bpp != 8 && opt.bpp != 15 && opt.bpp != 16))
            return bad("4, 8 or 16");
        // 15 is accepted as another way to say 16. Turning it into 16 here means later code has
        // one value to test for.
        if (opt.bpp == 15) opt.bpp = 16;
    } else if (a == "--stp") {
        static const char* const names[] = {"none", "black", "colours", "all"};
        // Back to "not given" first: otherwise the choice of an earlier --stp would still stand
        // and a bad second value would pass the check below.
        opt.stp = -1;
        for (int i = 0; i < 4; ++i)
            if (v == names[i]) opt.stp = i;
        if (v == "colors") opt.stp = 2;
        // Reached when no name matched. The numbers 0 to 3 are accepted as well, in the order of
        // the names, so "2" means the same as "colours".
        if (opt.stp < 0 && !parse_int(v, 0, 3, opt.stp)) return bad("none, black, colours or all");
    } else if (a == "--pos") {
        if (!parse_position(v, opt.pos_x, opt.pos_y)) return bad("X,Y with each 0 to 65535");
        opt.pos_set = true;
    } else if (a == "--clut-pos") {
        if (!parse_position(v, opt.clut_x, opt.clut_y)) return bad("X,Y with each 0 to 65535");
        opt.clut_pos_set = true;
    } else if (a == "--bpc") {
        if (!parse_int(v, 1, 2, opt.bpc)) return bad("1 or 2");
    } else if (a == "--channels") {
        // parse_int can only test a range, so 2 is excluded separately.
        if (!parse_int(v, 1, 4, opt.channels) || opt.channels == 2) return bad("1, 3 or 4");
    } else if (a == "--bits") {
        if (!parse_int(v, 8, 16, opt.bits) || (opt.bits != 8 && opt.bits != 16)) return bad("8 or 16");
    } else if (a == "--planes") {
        if (!parse_int(v, 1, 8, opt.planes)) return bad("1 to 8");
    } else if (a == "--field") {
        // The numbers are the codes kept in field. Frame is 0, so a target without --field has to
        // be marked by a negative number.
        if (v == "frame") opt.field = 0;
        else if (v == "odd") opt.field = 1;
        else if (v == "even") opt.field = 2;
        else return bad("frame, odd or even");
    } else {
        // The "convert:" at the start tells cmd_convert that this message is complete; the others
        // from this function get that prefix there.
        err = "convert: unknown option '" + a + "'";
        return false;
    }
    return true;
}

// Checks that every option given applies to the target format.
bool check_options_apply(const TargetOptions& o, std::string& err) {
    // Can only run once the target format is settled, as --to may follow the options it affects.
    // Zero stands for "not given" in bpp, bpc, channels, bits and planes. stp and field use a
    // negative number instead because 0 is a real choice for them, and the positions have flags
    // because 0,0 is a real position.
    const Format f = o.format;
    auto refuse = [&](const char* option, const char* formats) {
        err = std::string(option) + " applies to " + formats + " targets, not " + format_name(f);
        return false;
    };
    if (o.bpp && f != Format::Tim && f != Format::Bmp) return refuse("--bpp", "TIM and BMP");
    // --bpp passes the check above for both formats, but the depth 16 exists only for TIM targets.
    if (o.bpp == 16 && f == Format::Bmp) {
        err = "--bpp for BMP targets is 4 or 8";
        return false;
    }
    if (o.stp >= 0 && f != Format::Tim) return refuse("--stp", "TIM");
    if (o.pos_set && f != Format::Tim) return refuse("--pos", "TIM");
    if (o.clut_pos_set && f != Format::Tim) return refuse("--clut-pos", "TIM");
    if (o.bpc && f != Format::Sgi) return refuse("--bpc", "SGI");
    if (o.channels && f != Format::Sgi && f != Format::Tiff && f != Format::Tpx)
        return refuse("--channels", "SGI, TIFF and TPX");
    if (o.bits && f != Format::Tiff) return refuse("--bits", "TIFF");
    if (o.planes && f != Format::Lbm) return refuse("--planes", "ILBM");
    if (o.field >= 0 && f != Format::Tpx) return refuse("--field", "TPX");
    return true;
}

// Converts one file; messages go to standard error. True on success.
bool convert_one(const std::string& in, const std::string& out, const TargetOptions& opt) {
    Picture pic;
    std::string err;
    // The source is loaded before the target is opened, so an input that cannot be read causes no
    // file to be made.
    if (!load_picture(in, pic, err)) {
        file_error(in, err);
        return false;
    }
    // Each return before a successful commit destroys this object, and its destructor discards the
    // unfinished file.
    SafeOutput target;
    if (!target.open(out, err)) {
        file_error(out, err);
        return false;
    }
    std::vector<std::string> notes;
    const bool saved = save_picture(pic, opt, target.temp_path(), notes, err);
    // Notes are printed even when saving failed, and under the input's name, since they concern
    // the picture; a failure to save is reported under the target's name.
    for (const auto& n : notes) file_error(in, n);
    if (!saved) {
        file_error(out, err);
        return false;
    }
    // Until this succeeds, a file that already has the target's name keeps its old contents.
    if (!target.commit(err)) {
        file_error(out, err);
        return false;
    }
    return true;
}

// The file name of a path without its directory and its last extension.
std::string stem_of(const std::string& path) {
    // The directory is cut off first, so a dot in its name is not mistaken for an extension. Only
    // the last extension goes: "pics/a.tar.gz" gives "a.tar". A dot in first place does not count,
    // so ".hidden" stays whole instead of becoming empty.
    const size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// Shows "[i/n] file" on a terminal's standard error, and takes it away again.
class Progress {
public:
    // Off unless standard error is a terminal, which keeps the control sequences out of files and
    // pipes.
    Progress() : on_(::isatty(STDERR_FILENO) == 1) {}
    void show(size_t i, size_t n, const std::string& file) {
        if (!on_) return;
        // Returns to the first column and erases to the end of the line, so a short name leaves
        // nothing of a longer one before it. There is no newline, which lets the next call write
        // over this line; the flush makes it appear before the conversion starts.
        std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", i, n, file.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (on_ && shown_) std::fputs("\r\033[K", stderr);
        // After this a second clear prints nothing until show() is called again, so several
        // messages for one file erase the line once.
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
};

// Takes a shown progress line away.
void clear_progress() {
    // The pointer is null outside a batch, so messages from the other commands pass through here
    // without effect.
    if (g_progress) g_progress->clear();
}

// Converts every input into dir, going on past failures; prints a summary.
int convert_batch(const std::vector<std::string>& inputs, const std::string& dir,
                  const TargetOptions& opt) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        // Makes only the last directory of the path; if its parent is missing, the batch ends here
        // with no file converted. The umask still applies to the permissions.
        if (::mkdir(dir.c_str(), 0777) != 0) {
            file_error(dir, std::string("cannot make the output directory: ") + std::strerror(errno));
            return EXIT_FAILED;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        file_error(dir, "not a directory");
        return EXIT_FAILED;
    }
    Progress progress;
    // From here on file_error takes the progress line away before it prints.
    g_progress = &progress;
    // The target paths used so far in this run. Files already in the directory are not in it, so
    // they may be replaced.
    std::set<std::string> outputs;
    size_t failed = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        // Reading the last character needs dir not to be empty, which cmd_convert makes sure of.
        // "out" and "out/" give the same path.
        const std::string out =
            dir + (dir.back() == '/' ? "" : "/") + stem_of(in) + format_extension(opt.format);
        progress.show(i + 1, inputs.size(), in);
        bool ok;
        // Inputs such as a/x.bmp and b/x.tif lead to the same target, and the second would
        // overwrite the first. The path is entered before the conversion is tried, so the later
        // input is refused even if the earlier one failed.
        if (!outputs.insert(out).second) {
            file_error(in, "not converted: " + out + " is the output of an earlier input");
            ok = false;
        } else {
            ok = convert_one(in, out, opt);
        }
        if (!ok) ++failed;
    }
    // The summary is printed directly and not through file_error, so the last progress line has to
    // be taken away here.
    progress.clear();
    // progress ends with this function, and the pointer must not outlive it.
    g_progress = nullptr;
    // With 5 inputs of which 2 failed, this prints "converted 3 of 5 files to DIR; 2 failed".
    std::fprintf(stderr, "vola: converted %zu of %zu files to %s", inputs.size() - failed,
                 inputs.size(), dir.c_str());
    if (failed) std::fprintf(stderr, "; %zu failed", failed);
    std::fputc('\n', stderr);
    return failed ? EXIT_FAILED : 0;
}

// vola convert IN OUT [OPTIONS], or IN... -o DIR --to FORMAT [OPTIONS]
int cmd_convert(Args& args) {
    TargetOptions opt;
    std::vector<std::string> files;
    std::string dir;
    bool have_dir = false;
    // Unknown doubles as "no --to given", which is why an unrecognised name is refused at once and
    // never stored for later.
    Format to = Format::Unknown;
    bool verbose = false;
    while (!args.done()) {
        bool is_opt;
        std::string a = args.next(is_opt);
        std::string v, err;
        if (!is_opt) {
            files.push_back(a);
        } else if (args.is_flag(a, "-h", "--help")) {
            std::fputs(USAGE_CONVERT, stdout);
            return 0;
        } else if (args.is_flag(a, "-v", "--verbose")) {
            verbose = true;
        } else if (a == "-o" || a == "--output-dir") {
            if (!option_value(args, a, dir, err)) return usage_error("convert: " + err);
            // convert_batch looks at the last character of dir, which an empty one does not have.
            if (dir.empty()) return usage_error("convert: " + a + " needs a directory");
            have_dir = true;
        } else if (a == "--to") {
            if (!option_value(args, a, v, err)) return usage_error("convert: " + err);
            to = format_from_name(v);
            if (to == Format::Unknown)
                return usage_error("convert: --to wants tim, bmp, sgi, tiff, lbm or tpx, not '" + v + "'");
        } else if (!parse_convert_option(args, a, opt, err)) {
            // Adds the command's name unless the message already begins with it.
            return usage_error(err.rfind("convert:", 0) == 0 ? err : "convert: " + err);
        }
    }
    // Done after the whole command line has been read, so -v counts wherever it stands, and before
    // any picture is loaded.
    set_library_chatter(verbose);
    if (have_dir) {
        if (files.empty()) return usage_error("convert: no input given");
        if (to == Format::Unknown) return usage_error("convert: -o DIR needs --to FORMAT");
        opt.format = to;
    } else {
        // Without -o the second name is the target, so exactly two are needed; with three it would
        // be unclear which one to write.
        if (files.size() != 2)
            return usage_error(files.size() < 2 ? "convert: give IN and OUT"
                                                : "convert: several inputs need -o DIR and --to FORMAT");
        // --to wins over the extension, so a target may have any name: "a.tif b.dat --to bmp"
        // writes a BMP file called b.dat.
        opt.format = to != Format::Unknown ? to : format_from_extension(files[1]);
        if (opt.format == Format::Unknown)
            return usage_error("convert: cannot tell the target format from '" + files[1] +
                               "'; name it with --to FORMAT");
    }
    std::string err;
    if (!check_options_apply(opt, err)) return usage_error("convert: " + err);
    // Installed once the command line has proved good and before the first target is opened, so an
    // interrupt cannot come between a temporary file and its handler.
    install_interrupt_cleanup();
    if (have_dir) return convert_batch(files, dir, opt);
    return convert_one(files[0], files[1], opt) ? 0 : EXIT_FAILED;
}

// Dispatches a command line; returns the exit status.
int run(int argc, char** argv) {
    // A call without a command is a mistake, so the text goes to standard error with status 2;
    // when help is asked for, the same text goes to standard output with status 0.
    if (argc < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    const std::string cmd = argv[1];
    if (cmd == "help" || cmd == "-h" || cmd == "--help") {
        if (argc > 2) {
            // Only the first word after help is looked at.
            const char* u = command_usage(argv[2]);
            if (!u) return usage_error(std::string("help: no command '") + argv[2] + "'");
            std::fputs(u, stdout);
            return 0;
        }
        print_usage(stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("vola %s\n", VOLA_VERSION);
        return 0;
    }
    // Skips the program name and the command. --version and help are answered above, without
    // parsing further arguments.
    Args args(argc, argv, 2);
    if (cmd == "info") return cmd_info(args);
    if (cmd == "convert") return cmd_convert(args);
    if (cmd == "tim-pos") return cmd_tim_pos(args);
    if (cmd == "dump") return cmd_dump(args);
    return usage_error("unknown command '" + cmd + "'");
}

}  // namespace
}  // namespace vola::tool

int main(int argc, char** argv) {
    // Standard library calls in the commands, such as growing a string or vector, report failure
    // by throwing. Caught here, that ends with a message and the status of a failed file instead
    // of an abort.
    try {
        return vola::tool::run(argc, argv);
    } catch (const std::bad_alloc&) {
        // bad_alloc is derived from std::exception, so this handler has to come first to be
        // chosen; it prints a fixed text, which needs no further string to be built.
        std::fprintf(stderr, "vola: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vola: %s\n", e.what());
    }
    return vola::tool::EXIT_FAILED;
}
