// The tool's own readers and writers on the design's calls, used for a
// format that the picture layer does not read or write yet in this build.
#include "legacy.h"

#include <cstdio>
#include <cstring>

#include "../output.h"
#include "picture.h"
#include "save.h"
#include "vola.h"
#include "vola_picture.h"

namespace vola::tool::legacy {

namespace {

// Fills r from GetTIMInfo.
bool report_tim(const std::string& path, Report& r, std::string& err) {
    TimInfo t;
    if (!tim_info(path, t, err)) return false;
    // The low three bits are the pixel mode and bit 3 marks a CLUT. Flags 9 give mode 1 with a
    // CLUT, printed as "9 (8-bit, CLUT)".
    const int mode = t.flags & 7;
    const bool clut = (t.flags & 8) != 0;
    const int samples = mode < 2 ? 1 : 3;
    r.string("format", "TIM");
    r.number("width", t.width);
    r.number("height", t.height);
    r.number("depth", t.bitsPerPixel);
    r.number("samples_per_pixel", samples);
    r.number("palette_entries", t.clutEntries);
    r.number("x", t.x);
    r.number("y", t.y);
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
    static const char* const modes[] = {"4-bit", "8-bit", "16-bit", "24-bit"};
    // The table names modes 0 to 3, so mode 4 and above are printed by number.
    std::string flags = std::to_string(t.flags) + " (" +
                        (mode < 4 ? std::string(modes[mode]) : "mode " + std::to_string(mode)) +
                        (clut ? ", CLUT" : ", no CLUT") + ")";
    r.line("flags", flags);
    return true;
}

// Fills r from vola_get_lbm_image_info and the BMHD header.
bool report_lbm(const std::string& path, Report& r, std::string& err) {
    ImageInfo info;
    if (!lbm_info(path, info, err)) return false;
    LBMImage head;
    // Zeroed so that the fields read below are defined even if the file cannot be opened again.
    std::memset(&head, 0, sizeof head);
    {
        // diag lives just for this block, so it is gone before the report is built.
        LibraryOutput diag(LibraryOutput::Diagnostics);
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            ReadLBMHeader(f, &head);
            std::fclose(f);
        }
    }
    // Three characters are compared, so the fourth byte of the type does not affect the test.
    const bool chunky = std::memcmp(head.fileType, "PBM", 3) == 0;
    // The type is taken as exactly four bytes, without relying on a terminator after them.
    const std::string form(head.fileType, head.fileType + 4);
    r.string("format", "ILBM");
    r.number("width", info.width);
    r.number("height", info.height);
    r.number("depth", info.bits_per_pixel);
    r.number("samples_per_pixel", info.samples_per_pixel);
    r.number("bytes_per_sample", info.bytes_per_sample);
    r.number("palette_entries", info.palette_entries);
    r.string("form", form);
    // Any nonzero encoding is reported as ByteRun1, here and in the text line.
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
    // 66 bytes just reach offsets 64 and 65, the two that are examined.
    char head[66];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // The marker is a space followed by a letter, so " O" means odd. A file too short to hold it,
    // or one with another byte at 64, gives "unknown".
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
    // A negative height in a BMP means that its rows are stored from the top down. A height of
    // -480 is reported as 480 with top_down set.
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
    // Added straight to the JSON list to stay an unquoted true. The member is absent for other
    // pictures instead of being false.
    if (top_down) r.json.emplace_back("top_down", "true");

    const char* long_name = f == Format::Sgi   ? "SGI RGB"
                            : f == Format::Bmp ? "BMP"
                            : f == Format::Ffd8 ? "FF D8 raster (no reader)"
                                                : name;
    r.line("format", long_name);
    r.line("size", std::to_string(info.width) + " x " + std::to_string(height) +
                       (top_down ? " (stored top row first)" : ""));
    r.line("depth", std::to_string(depth) + " bits per pixel");
    // With a palette the samples describe its colours; otherwise the line gives the number and
    // byte size of the samples in a pixel.
    r.line("samples", palette > 0 ? std::to_string(info.samples_per_pixel) + " per palette colour"
                                  : std::to_string(info.samples_per_pixel) + " of " +
                                        plural(info.bytes_per_sample, "byte", "bytes"));
    r.line("palette", palette_text(palette));
    if (f == Format::Tpx) {
        // The field is not taken from the shared record, so the file is opened again to read its
        // marker.
        const std::string field = tpx_field(path);
        r.string("field", field);
        r.line("field", field);
    }
    (void)err;
    return true;
}

}  // namespace

bool report(const std::string& path, Report& r, std::string& err) {
    // Detection must run first: it picks the reporter and also fills the record that report_other
    // reads. For an unknown format the result is false and err stays as detect_format left it.
    const Format f = detect_format(path, err);
    if (f == Format::Tim) return report_tim(path, r, err);
    if (f == Format::Lbm) return report_lbm(path, r, err);
    if (f != Format::Unknown) return report_other(path, f, r, err);
    return false;
}

std::string identify(const std::string& path, std::string& err) {
    const Format f = detect_format(path, err);
    // An empty result means that the format was not recognised; "unknown" is not returned for it.
    return f == Format::Unknown ? std::string() : format_name(f);
}

// Converts one file; messages go to standard error. True on success.
bool convert(const std::string& in, const std::string& out, const TargetOptions& opt) {
    Picture pic;
    std::string err;
    // The input is loaded before the output is opened, so an unreadable input leaves the output
    // path alone.
    if (!load_picture(in, pic, err)) {
        file_error(in, err);
        return false;
    }
    SafeOutput target;
    if (!target.open(out, err)) {
        file_error(out, err);
        return false;
    }
    std::vector<std::string> notes;
    // The picture is written to the temporary path, and commit is reached only after a successful
    // save.
    const bool saved = save_picture(pic, opt, target.temp_path(), notes, err);
    // Notes are printed before the result is checked, so they appear even when saving fails. They
    // name the input, while save errors name the output.
    for (const auto& n : notes) file_error(in, n);
    if (!saved) {
        file_error(out, err);
        return false;
    }
    if (!target.commit(err)) {
        file_error(out, err);
        return false;
    }
    return true;
}

bool layer_lacks(int status, const char* message) {
    // The status alone is not enough, since it may have other causes, so the message is searched
    // too. The phrase must match the picture layer's wording exactly; a change there would make
    // this return false. message must not be null.
    return status == VOLA_STATUS_UNSUPPORTED && std::strstr(message, "through the picture layer is not built yet");
}

void set_verbose(bool verbose) { set_library_chatter(verbose); }

}  // namespace vola::tool::legacy
