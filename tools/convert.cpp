// vola convert: one picture to another file or to standard output, or many
// into a directory, read and written by the picture layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authoring.h"
#include "batch.h"
#include "layout.h"
#include "output.h"
#include "tool.h"
#include "vola_picture.h"

namespace vola::tool {

namespace {

// What the user chose for the targets.
struct Request {
    int format = VOLA_FILE_UNKNOWN;
    vola_save_options save{};
    vola_load_options load{};
    bool field_given = false;
    bool verbose = false;
    Authoring authoring;  // palettes and shared palettes of TIM targets
    bool layout = false;  // --layout: the region below, and each input's places in it
    VramRect region{0, 0, 0, 0};
    struct Place {
        int x, y, clut_x, clut_y;
    };
    std::map<std::string, Place> places;
};

// The extension (with the dot) batch targets of a format get.
const char* format_extension(int f) {
    switch (f) {
        case VOLA_FILE_TIM: return ".tim";
        case VOLA_FILE_BMP: return ".bmp";
        case VOLA_FILE_SGI: return ".rgb";
        case VOLA_FILE_TIFF: return ".tif";
        case VOLA_FILE_ILBM: return ".lbm";
        case VOLA_FILE_TPX: return ".tpx";
        case VOLA_FILE_PNG: return ".png";
        default: return "";
    }
}

// The format a file name's extension selects; unknown without an extension.
int format_of_extension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return VOLA_FILE_UNKNOWN;
    return vola_format_from_name(path.c_str() + dot + 1);
}

const std::vector<KnownOption> CONVERT_OPTIONS = {
    {"-h", "--help", false},       {"-v", "--verbose", false},   {"-o", "--output-dir", true},
    {nullptr, "--to", true},       {nullptr, "--bpp", true},     {nullptr, "--stp", true},
    {nullptr, "--pos", true},      {nullptr, "--clut-pos", true}, {nullptr, "--bpc", true},
    {nullptr, "--channels", true}, {nullptr, "--bits", true},    {nullptr, "--planes", true},
    {nullptr, "--field", true},    {nullptr, "--black", true},   {nullptr, "--page", true},
    {"-j", "--jobs", true},        {nullptr, "--no-fsync", false}, {"-q", "--quiet", false},
    {nullptr, "--pad", false},     {nullptr, "--layout", true},
    {nullptr, "--alpha-threshold", true}, {nullptr, "--semi-threshold", true}, {nullptr, "--transparent", true},
    {nullptr, "--transparent-index", true}, {nullptr, "--dither", true}, {nullptr, "--palette", true},
    {nullptr, "--add-palette", true}, {nullptr, "--shared-palette", false}, {nullptr, "--clut-row", true},
};

// Takes one target option into req; false with a usage message in err.
bool take_option(const std::string& a, const std::string& v, Request& req, std::string& err) {
    vola_save_options& s = req.save;
    auto bad = [&](const char* want) {
        err = a + " wants " + want + ", not '" + v + "'";
        return false;
    };
    int n = 0;
    if (is_authoring_option(a)) return take_authoring_option(a, v, s, req.authoring, err);
    if (a == "--bpp") {
        if (!parse_int(v, 1, 24, n) || (n != 1 && n != 4 && n != 8 && n != 15 && n != 16 && n != 24))
            return bad("4, 8 or 16 (or 24) for TIM, 1, 4, 8 or 24 for BMP");
        if (n == 15) n = 16;
        s.bits_per_pixel = n;
    } else if (a == "--stp") {
        static const char* const names[] = {"none", "black", "colours", "all"};
        int rule = -1;
        for (int i = 0; i < 4; ++i)
            if (v == names[i]) rule = i;
        if (v == "colors") rule = 2;
        if (rule < 0 && v != "keep" && !parse_int(v, 0, 3, rule)) return bad("none, black, colours or all, or keep");
        s.stp_rule = v == "keep" ? VOLA_STP_KEEP : VOLA_STP_NONE + rule;
    } else if (a == "--pos") {
        if (!parse_position(v, s.tim_x, s.tim_y)) return bad("X,Y with each 0 to 65535");
        s.flags |= VOLA_SAVE_TIM_POS;
    } else if (a == "--clut-pos") {
        if (!parse_position(v, s.clut_x, s.clut_y)) return bad("X,Y with each 0 to 65535");
        s.flags |= VOLA_SAVE_TIM_CLUT_POS;
    } else if (a == "--pad") {
        s.flags |= VOLA_SAVE_TIM_PAD;
    } else if (a == "--layout") {
        int x, y, w, h;
        const size_t c = v.find(',', v.find(',') + 1);
        if (c == std::string::npos || !parse_position(v.substr(0, c), x, y) ||
            !parse_position(v.substr(c + 1), w, h) || w < 1 || h < 1 || x + w > 1024 || y + h > 512)
            return bad("a region X,Y,W,H of the 1024 x 512 frame buffer (words and lines)");
        req.layout = true;
        req.region = {x, y, w, h};
    } else if (a == "--bpc") {
        if (!parse_int(v, 1, 2, n)) return bad("1 or 2");
        s.bits_per_sample = 8 * n;
    } else if (a == "--channels") {
        if (!parse_int(v, 1, 4, n) || n == 2) return bad("1, 3 or 4");
        s.channels = n;
    } else if (a == "--bits") {
        if (!parse_int(v, 8, 16, n) || (n != 8 && n != 16)) return bad("8 or 16");
        s.bits_per_sample = n;
    } else if (a == "--planes") {
        if (!parse_int(v, 1, 8, n)) return bad("1 to 8");
        s.bits_per_pixel = n;
    } else if (a == "--black") {
        if (v == "visible") s.black_rule = VOLA_BLACK_VISIBLE;
        else if (v == "nudge") s.black_rule = VOLA_BLACK_NUDGE;
        else if (v == "transparent") s.black_rule = VOLA_BLACK_TRANSPARENT;
        else return bad("visible, nudge or transparent");
    } else if (a == "--field") {
        if (v == "frame") n = 0;
        else if (v == "odd") n = 1;
        else if (v == "even") n = 2;
        else return bad("frame, odd or even");
        s.tpx_field = n;
        req.field_given = true;
    }
    return true;
}

// Checks that every option given applies to the target format.
bool check_options_apply(const CommandLine& cl, const Request& req, std::string& err) {
    const int f = req.format;
    auto refuse = [&](const char* option, const char* formats) {
        err = std::string(option) + " applies to " + formats + " targets, not " + vola_format_name(f);
        return false;
    };
    for (const auto& [a, v] : cl.options) {
        if (a == "--bpp") {
            if (f != VOLA_FILE_TIM && f != VOLA_FILE_BMP) return refuse("--bpp", "TIM and BMP");
            if (f == VOLA_FILE_BMP && req.save.bits_per_pixel == 16) {
                err = "--bpp for BMP targets is 1, 4, 8 or 24";
                return false;
            }
            if (f == VOLA_FILE_TIM && req.save.bits_per_pixel == 1) {
                err = "--bpp for TIM targets is 4, 8, 16 or 24";
                return false;
            }
        } else if (a == "--stp" || a == "--pos" || a == "--clut-pos" || a == "--black" || a == "--pad" ||
                   a == "--layout") {
            if (f != VOLA_FILE_TIM) return refuse(a.c_str(), "TIM");
            if (a == "--layout" && (cl.has("--pos") || cl.has("--clut-pos"))) {
                err = "--layout places the blocks itself; give it without --pos and --clut-pos";
                return false;
            }
        } else if (a == "--bpc") {
            if (f != VOLA_FILE_SGI) return refuse("--bpc", "SGI");
        } else if (a == "--channels") {
            if (f != VOLA_FILE_SGI && f != VOLA_FILE_TIFF && f != VOLA_FILE_TPX)
                return refuse("--channels", "SGI, TIFF and TPX");
        } else if (a == "--bits") {
            if (f != VOLA_FILE_TIFF && f != VOLA_FILE_PNG) return refuse("--bits", "TIFF and PNG");
        } else if (a == "--planes") {
            if (f != VOLA_FILE_ILBM) return refuse("--planes", "ILBM");
        } else if (a == "--field") {
            if (f != VOLA_FILE_TPX) return refuse("--field", "TPX");
        } else if (is_authoring_option(a)) {
            if (const char* targets = authoring_option_targets(a, f)) return refuse(a.c_str(), targets);
        }
    }
    const int bpp = req.save.bits_per_pixel;
    if (req.authoring.maps() && (bpp == 16 || bpp == 24)) {
        err = "palettes become CLUT rows, which 4- and 8-bit TIM targets have, not --bpp " + std::to_string(bpp);
        return false;
    }
    return true;
}

// Regular files up to this size are read here into a buffer kept for the
// next file, rather than by vola_load: each file is then opened once (a batch
// pays for every look-up in a directory) and no buffer is allocated per file.
constexpr off_t READ_LIMIT = off_t(1) << 20;

// Reads the regular file fd of size bytes (1 to READ_LIMIT) whole into buf.
// False on any failure, which vola_load then meets again and reports in its
// own words.
bool read_small_file(int fd, off_t size, std::vector<uint8_t>& buf) {
    buf.resize(size_t(size));
    size_t used = 0;
    while (used < buf.size()) {
        const ssize_t r = ::read(fd, buf.data() + used, buf.size() - used);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;  // cut short meanwhile: taken as it is now
        used += size_t(r);
    }
    buf.resize(used);
    return used > 0;
}

// Loads in (a file, or standard input for "-"). Null with the message shown
// on failure. With any_row, a TIM with fewer CLUT rows than the one asked
// for is read through its first (its colours are mapped onto given
// palettes, whose row that is).
vola_picture* load(const std::string& in, const vola_load_options& options, bool any_row = false) {
    vola_picture* pic = nullptr;
    vola_message msg;
    int st;
    std::vector<uint8_t> data;
    const std::vector<uint8_t>* bytes = nullptr;  // what was read, when it was read into memory
    if (is_stdio(in)) {
        std::string err;
        if (!read_stdin(data, options.max_bytes, err)) {
            file_error(display_name(in, false), err);
            return nullptr;
        }
        st = vola_load_memory(data.data(), data.size(), &options, &pic, &msg);
        bytes = &data;
    } else {
        thread_local std::vector<uint8_t> buf;
        const Descriptor file(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info;
        const bool known = file.get() >= 0 && ::fstat(file.get(), &info) == 0;
        if (known && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            // A named pipe or a device is read through the descriptor open
            // now: opening a pipe again would wait for a writer that may
            // have gone.
            std::string err;
            if (!read_through(file.get(), buf, options.max_bytes, err)) {
                file_error(display_name(in, false), err);
                return nullptr;
            }
            st = vola_load_memory(buf.data(), buf.size(), &options, &pic, &msg);
            bytes = &buf;
        } else if (known && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= READ_LIMIT &&
                   read_small_file(file.get(), info.st_size, buf)) {
            st = vola_load_memory(buf.data(), buf.size(), &options, &pic, &msg);
            bytes = &buf;
        } else {
            st = vola_load(in.c_str(), &options, &pic, &msg);
        }
    }
    if (st == VOLA_STATUS_ARGUMENT && any_row && options.clut_row > 0) {
        vola_load_options first = options;
        first.clut_row = 0;
        st = bytes ? vola_load_memory(bytes->data(), bytes->size(), &first, &pic, &msg)
                   : vola_load(in.c_str(), &first, &pic, &msg);
    }
    if (st != VOLA_STATUS_OK) file_error(display_name(in, false), msg.text);
    return pic;
}

// Converts one file; messages go to standard error. True on success. With
// target_absent, out is known not to have existed a moment ago.
bool convert_one(const std::string& in, const std::string& out, const Request& req, bool target_absent = false) {
    const bool maps = req.format == VOLA_FILE_TIM && req.authoring.maps();
    vola_picture* pic = load(in, req.load, maps);
    if (!pic) return false;
    std::unique_ptr<vola_picture, decltype(&vola_picture_free)> owner(pic, &vola_picture_free);

    vola_save_options s = req.save;
    if (const auto at = req.places.find(in); at != req.places.end()) {
        s.tim_x = at->second.x;
        s.tim_y = at->second.y;
        s.clut_x = at->second.clut_x;
        s.clut_y = at->second.clut_y;
        s.flags |= VOLA_SAVE_TIM_POS | VOLA_SAVE_TIM_CLUT_POS;
    }
    // A TPX field stays a field unless told otherwise.
    if (!req.field_given && pic->format == VOLA_FILE_TPX && pic->tpx_field > 0) s.tpx_field = pic->tpx_field;

    SafeOutput target;
    std::string err;
    if (!is_stdio(out) && !target.open(out, err, target_absent)) {
        file_error(out, err);
        return false;
    }
    // A TIM target mapped onto palettes saves the colours as the mapping sees them.
    const vola_picture* source = pic;
    vola_picture mapped;
    std::vector<uint8_t> mapped_pixels, palettes, palette_stp;
    std::string map_notes;
    vola_picture row_view;
    if (!maps && s.format != VOLA_FILE_TIM && pic->indices && pic->palette && pic->palette_rows > 1 &&
        req.load.clut_row > 0 && req.load.clut_row < pic->palette_rows) {
        // Indexed targets write the indices with the palette's first row: let
        // that be the row asked for (TIM targets keep every row).
        row_view = *pic;
        const int entries = pic->palette_size / pic->palette_rows;
        row_view.palette = pic->palette + 4 * size_t(req.load.clut_row) * size_t(entries);
        if (pic->palette_stp) row_view.palette_stp = pic->palette_stp + size_t(req.load.clut_row) * size_t(entries);
        row_view.palette_size = entries;
        row_view.palette_rows = 1;
        source = &row_view;
    }
    if (maps) {
        source = map_onto_palettes(*pic, req.authoring, s, mapped, mapped_pixels, palettes, palette_stp, map_notes,
                                   err);
        if (!source) {
            file_error(display_name(in, false), err);
            return false;
        }
    }
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    const int st = vola_save_memory(source, &s, &data, &size, &msg);
    std::unique_ptr<void, decltype(&vola_free)> bytes(data, &vola_free);
    if (st != VOLA_STATUS_OK) {
        file_error(display_name(out, true), msg.text);
        return false;
    }
    std::string notes = map_notes;
    if (msg.text[0]) notes += (notes.empty() ? "" : "\n") + std::string(msg.text);
    if (!notes.empty()) file_note(display_name(in, false), notes);
    if (s.format == VOLA_FILE_TIM) {
        // A TIM is loaded into the frame buffer: its blocks must fit there.
        std::string refused, warnings;
        check_tim_placement(data, size, refused, warnings);
        if (!warnings.empty()) file_note(display_name(out, true), warnings);
        if (!refused.empty()) {
            file_error(display_name(out, true), refused);
            return false;
        }
    }
    if (req.verbose)
        file_error(display_name(in, false),
                   std::string("read as ") + vola_format_name(pic->format) + " " + std::to_string(pic->width) +
                       " x " + std::to_string(pic->height) + (pic->detail[0] ? std::string(", ") + pic->detail : "") +
                       "; written as " + vola_format_name(s.format) + " to " + display_name(out, true) +
                       " (" + std::to_string(size) + " bytes)");
    const bool ok = is_stdio(out) ? write_stdout(data, size, err) : target.write(data, size, err) && target.commit(err);
    if (!ok) file_error(display_name(out, true), err);
    return ok;
}

// The file name of a path without its directory and its last extension.
std::string stem_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// Converts every input into dir on up to jobs threads, going on past
// failures; prints a summary.
int convert_batch(const std::vector<std::string>& inputs, const std::string& dir, int jobs, const Request& req) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0777) != 0) {
            file_error(dir, std::string("cannot make the output directory: ") + std::strerror(errno));
            return EXIT_FAILED;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        file_error(dir, "not a directory");
        return EXIT_FAILED;
    }
    std::vector<BatchFile> batch;
    batch.reserve(inputs.size());
    for (const std::string& in : inputs)
        batch.push_back({in, dir + (dir.back() == '/' ? "" : "/") + stem_of(in) + format_extension(req.format), false});
    return run_batch(std::move(batch), dir, jobs,
                     [&req](const BatchFile& f) { return convert_one(f.in, f.out, req, f.target_absent); });
}

// The blocks one input's TIM target will have: made as the conversion
// makes it, into memory, anywhere in the frame buffer. False when it cannot
// be made (the conversion proper says why).
bool target_blocks(const std::string& in, const Request& req, vola_picture*& tim) {
    std::string ignored;
    capture_file_errors(&ignored);
    const bool maps = req.authoring.maps();
    vola_picture* pic = load(in, req.load, maps);
    capture_file_errors(nullptr);
    if (!pic) return false;
    std::unique_ptr<vola_picture, decltype(&vola_picture_free)> owner(pic, &vola_picture_free);
    vola_save_options s = req.save;
    s.flags |= VOLA_SAVE_TIM_ANY_PLACE;
    const vola_picture* source = pic;
    vola_picture mapped;
    std::vector<uint8_t> pixels, palettes, palette_stp;
    std::string notes, err;
    if (maps && !(source = map_onto_palettes(*pic, req.authoring, s, mapped, pixels, palettes, palette_stp, notes, err)))
        return false;
    void* data = nullptr;
    size_t size = 0;
    if (vola_save_memory(source, &s, &data, &size, nullptr) != VOLA_STATUS_OK) return false;
    std::unique_ptr<void, decltype(&vola_free)> bytes(data, &vola_free);
    return vola_load_memory(data, size, nullptr, &tim, nullptr) == VOLA_STATUS_OK;
}

// --layout: every input's target made once to learn its blocks, which are
// then placed in the region; a CLUT that several targets hold word for word
// is placed once for all of them. The places go to req.places.
bool plan_layout(const std::vector<std::string>& inputs, Request& req) {
    using PicturePtr = std::unique_ptr<vola_picture, decltype(&vola_picture_free)>;
    std::vector<std::pair<std::string, PicturePtr>> tims;
    for (const auto& in : inputs) {
        vola_picture* t = nullptr;
        if (is_stdio(in) || req.places.count(in) || !target_blocks(in, req, t)) continue;
        tims.emplace_back(in, PicturePtr(t, &vola_picture_free));
        req.places[in] = {0, 0, 0, 480};
    }
    std::vector<LayoutBlock> blocks;
    std::vector<size_t> clut_of(tims.size(), SIZE_MAX);  // each target's CLUT block
    for (size_t i = 0; i < tims.size(); ++i) {
        const vola_picture& p = *tims[i].second;
        blocks.push_back({p.tim_word_width, p.height, false, tims[i].first + " (pixels)"});
        if (!p.tim_has_clut) continue;
        const size_t words = size_t(p.tim_clut_width) * size_t(p.tim_clut_height);
        for (size_t j = 0; j < i && clut_of[i] == SIZE_MAX; ++j) {
            const vola_picture& q = *tims[j].second;
            if (q.tim_has_clut && q.tim_clut_width == p.tim_clut_width && q.tim_clut_height == p.tim_clut_height &&
                std::equal(p.tim_clut_words, p.tim_clut_words + words, q.tim_clut_words))
                clut_of[i] = clut_of[j];
        }
        if (clut_of[i] == SIZE_MAX) {
            clut_of[i] = blocks.size();
            blocks.push_back({p.tim_clut_width, p.tim_clut_height, true, tims[i].first + " (CLUT)"});
        }
    }
    std::string err;
    if (!place_blocks(req.region, blocks, err)) {
        std::fprintf(stderr, "vola: --layout: %s\n", err.c_str());
        return false;
    }
    size_t b = 0;
    for (size_t i = 0; i < tims.size(); ++i) {
        Request::Place& place = req.places[tims[i].first];
        place.x = blocks[b].x;
        place.y = blocks[b].y;
        b += 1;
        if (clut_of[i] != SIZE_MAX) {
            place.clut_x = blocks[clut_of[i]].x;
            place.clut_y = blocks[clut_of[i]].y;
            if (clut_of[i] == b) ++b;
        }
    }
    return true;
}

}  // namespace

// vola convert IN OUT [OPTIONS], or IN... -o DIR --to FORMAT [OPTIONS]
int cmd_convert(int argc, char** argv, int first) {
    CommandLine cl;
    if (int rc = parse_command_line(argc, argv, first, CONVERT_OPTIONS, cl)) return rc;
    if (cl.has("--help")) {
        std::fputs(USAGE_CONVERT, stdout);
        return 0;
    }
    Request req;
    vola_save_options_init(&req.save);
    vola_load_options_init(&req.load);
    std::string dir;
    bool have_dir = false;
    int jobs = 0;  // 0: one for each processor
    int to = VOLA_FILE_UNKNOWN;
    for (const auto& [a, v] : cl.options) {
        std::string err;
        if (a == "--verbose") {
            req.verbose = true;
        } else if (a == "--quiet") {
            set_quiet(true);
        } else if (a == "--no-fsync") {
            set_durable(false);
        } else if (a == "--output-dir") {
            if (v.empty()) return usage_error("convert: " + a + " needs a directory");
            if (is_stdio(v)) return usage_error("convert: -o wants a directory; standard output is OUT '-'");
            dir = v;
            have_dir = true;
        } else if (a == "--jobs") {
            if (!parse_int(v, 1, MAX_TARGETS_IN_FLIGHT, jobs))
                return usage_error("convert: --jobs wants a number of jobs 1 to " +
                                   std::to_string(MAX_TARGETS_IN_FLIGHT) + ", not '" + v + "'");
        } else if (a == "--page") {
            if (!parse_int(v, 0, 65535, req.load.page))
                return usage_error("convert: --page wants a directory number 0 to 65535, not '" + v + "'");
        } else if (a == "--to") {
            to = vola_format_from_name(v.c_str());
            if (to == VOLA_FILE_JPEG) return usage_error("convert: --to jpeg: vola reads JPEG files but does not write them");
            if (to == VOLA_FILE_UNKNOWN || v.find('.') != std::string::npos)
                return usage_error("convert: --to wants tim, bmp, sgi, tiff, lbm, tpx or png, not '" + v + "'");
        } else if (!take_option(a, v, req, err)) {
            return usage_error("convert: " + err);
        }
    }
    const std::vector<std::string>& files = cl.arguments;
    size_t from_stdin = 0;
    for (size_t i = 0; i < files.size(); ++i) from_stdin += is_stdio(files[i]) && (have_dir || i == 0);
    if (have_dir) {
        if (files.empty()) return usage_error("convert: no input given");
        if (to == VOLA_FILE_UNKNOWN) return usage_error("convert: -o DIR needs --to FORMAT");
        if (from_stdin)
            return usage_error("convert: standard input (-) has no name to give its target in DIR; give IN - OUT");
        req.format = to;
    } else {
        if (files.size() != 2)
            return usage_error(files.size() < 2 ? "convert: give IN and OUT"
                                                : "convert: several inputs need -o DIR and --to FORMAT");
        const std::string& out = files[1];
        if (is_stdio(out)) {
            if (to == VOLA_FILE_UNKNOWN)
                return usage_error("convert: OUT '-' (standard output) needs --to FORMAT");
            if (stdout_is_terminal())
                return usage_error("convert: standard output is a terminal; refusing to write " +
                                   std::string(vola_format_name(to)) + " data there (redirect it or give OUT)");
        }
        req.format = to != VOLA_FILE_UNKNOWN ? to : format_of_extension(out);
        if (req.format == VOLA_FILE_JPEG)
            return usage_error("convert: vola reads JPEG files but does not write them; name another format");
        if (req.format == VOLA_FILE_UNKNOWN)
            return usage_error("convert: cannot tell the target format from '" + out + "'; name it with --to FORMAT");
    }
    if (from_stdin && stdin_is_terminal())
        return usage_error("convert: standard input is a terminal; refusing to read a picture from it");
    req.save.format = req.format;
    std::string err;
    if (!check_options_apply(cl, req, err)) return usage_error("convert: " + err);
    if (req.authoring.clut_row_given) req.load.clut_row = req.authoring.clut_row;
    if (req.format == VOLA_FILE_TIM && req.authoring.maps() &&
        !prepare_authoring(have_dir ? files : std::vector<std::string>{files[0]}, req.load, req.save,
                           req.authoring))
        return EXIT_FAILED;
    if (req.layout && !plan_layout(have_dir ? files : std::vector<std::string>{files[0]}, req)) return EXIT_FAILED;
    install_interrupt_cleanup();
    if (have_dir) return convert_batch(files, dir, jobs ? jobs : default_jobs(files.size()), req);
    return convert_one(files[0], files[1], req) ? 0 : EXIT_FAILED;
}

}  // namespace vola::tool
