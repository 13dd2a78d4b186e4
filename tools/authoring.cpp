// vola convert's TIM authoring options. The words themselves are the
// library's (vola_save_options' rules); this file parses the options, reads
// palette files, builds a palette shared by a batch and the per-file CLUT
// rows, and checks a TIM target's place in the frame buffer.
//
// Pixels meet palettes by colour and alpha (the library's map_to_palette),
// so both sides are first put in the same terms: a TIM source's STP bit is
// alpha 128 (as in a PNG made from a TIM), and whatever the rules will make
// 0x0000 (alpha below the threshold, the colour key, the index key) is
// alpha 0, so that transparent pixels find the transparent entries.
#include "authoring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "tool.h"
#include "vram.h"

namespace vola::tool {

namespace {

constexpr uint8_t STP_ALPHA = 128;  // the library's convention for an STP bit in alpha
constexpr int DEFAULT_ALPHA_THRESHOLD = 64;

using PicturePtr = std::unique_ptr<vola_picture, decltype(&vola_picture_free)>;

// "#rrggbb", "rrggbb" or "r,g,b".
bool parse_colour(const std::string& v, uint32_t& rgb) {
    std::string hex = v;
    if (!hex.empty() && hex[0] == '#') hex.erase(0, 1);
    if (hex.size() == 6 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        rgb = uint32_t(std::stoul(hex, nullptr, 16));
        return true;
    }
    const size_t a = v.find(','), b = a == std::string::npos ? a : v.find(',', a + 1);
    if (b == std::string::npos) return false;
    int r, g, bl;
    if (!parse_int(v.substr(0, a), 0, 255, r) || !parse_int(v.substr(a + 1, b - a - 1), 0, 255, g) ||
        !parse_int(v.substr(b + 1), 0, 255, bl))
        return false;
    rgb = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(bl);
    return true;
}

// The rules' view of transparency, resolved from the save options.
struct Transparency {
    int alpha_threshold;
    bool colour_key, index_key;
    uint8_t key[3];
    int key_index;
    explicit Transparency(const vola_save_options& s) {
        alpha_threshold = s.alpha_threshold == 0 ? DEFAULT_ALPHA_THRESHOLD : s.alpha_threshold < 0 ? 0 : s.alpha_threshold;
        colour_key = (s.flags & VOLA_SAVE_COLOUR_KEY) != 0;
        index_key = (s.flags & VOLA_SAVE_INDEX_KEY) != 0;
        key[0] = uint8_t(s.transparent_colour >> 16);
        key[1] = uint8_t(s.transparent_colour >> 8);
        key[2] = uint8_t(s.transparent_colour);
        key_index = s.transparent_index;
    }
    // True when the rules make this colour (of palette index `index`, -1
    // for none) the word 0x0000.
    bool clear(const uint8_t* c, int index) const {
        return (index_key && index == key_index) ||
               (colour_key && c[0] == key[0] && c[1] == key[1] && c[2] == key[2]) || c[3] < alpha_threshold;
    }
};

// The picture's colours in the mapping's terms (see the top of the file);
// keyed, when given, counts the pixels of the colour key.
std::vector<uint8_t> mapping_colours(const vola_picture& pic, const Transparency& t, size_t* keyed = nullptr) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    std::vector<uint8_t> out(pic.rgba, pic.rgba + 4 * n);
    const int row = pic.indices && pic.palette_rows > 0 ? pic.palette_size / pic.palette_rows : 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* c = &out[4 * i];
        const int index = pic.indices ? pic.indices[i] : -1;
        bool stp = pic.stp && pic.stp[i];
        if (pic.palette_stp && pic.indices && index < row) stp = pic.palette_stp[index] != 0;
        if (stp && c[3] == 255 && (c[0] | c[1] | c[2]) != 0) c[3] = STP_ALPHA;
        if (keyed && t.colour_key && c[0] == t.key[0] && c[1] == t.key[1] && c[2] == t.key[2]) ++*keyed;
        if (t.clear(c, index)) std::memset(c, 0, 4);
    }
    return out;
}

// A picture record over w x h RGBA pixels the caller owns.
vola_picture picture_of(uint8_t* rgba, int w, int h) {
    vola_picture p;
    std::memset(&p, 0, sizeof p);
    p.struct_size = sizeof p;
    p.width = w;
    p.height = h;
    p.rgba = rgba;
    p.channels = 4;
    p.has_alpha = 1;
    p.tpx_field = -1;
    return p;
}

// Distinct colours as a TIM tells them apart (5 bits a channel, alpha as
// is), counted up to limit + 1.
size_t distinct_colours(const uint8_t* rgba, size_t n, size_t limit) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i < n && seen.size() <= limit; ++i) {
        const uint8_t* c = rgba + 4 * i;
        seen.insert(uint32_t(c[0] >> 3) | uint32_t(c[1] >> 3) << 5 | uint32_t(c[2] >> 3) << 10 |
                    uint32_t(c[3]) << 16);
    }
    return seen.size();
}

// A palette of at most capacity entries for colours in the mapping's terms,
// made by the library's own reduction: the colours, laid out in rows of up
// to 1024 pixels (a multiple of 4, as a 4-bit TIM needs) and the last row
// filled with the first colour, are saved as an indexed TIM under the
// thresholds of `rules` (so that the transparent pixels share one entry and
// semi-transparent ones stay apart from opaque ones; opaque black is nudged
// so that it stays apart from black with STP), and each entry is the mean
// of the pixels that went to it. The reduction's note, if any, goes to notes.
bool made_palette(const std::vector<uint8_t>& colours, int capacity, const vola_save_options& rules,
                  std::vector<uint8_t>& out, std::string& notes, std::string& err) {
    const size_t n = colours.size() / 4;
    if (n == 0) {
        out = {0, 0, 0, 0};
        return true;
    }
    const int w = int((std::min<size_t>(n, 1024) + 3) / 4 * 4);
    const size_t h = (n + size_t(w) - 1) / size_t(w);
    if (h > 65535) {
        err = "too many pixels to make one palette of (at most 65535 x 1024)";
        return false;
    }
    std::vector<uint8_t> laid(colours);
    for (size_t i = n; i < h * size_t(w); ++i) laid.insert(laid.end(), colours.begin(), colours.begin() + 4);
    const vola_picture src = picture_of(laid.data(), w, int(h));
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TIM;
    o.bits_per_pixel = capacity <= 16 ? 4 : 8;
    o.alpha_threshold = rules.alpha_threshold;
    o.semi_threshold = rules.semi_threshold;
    o.black_rule = VOLA_BLACK_NUDGE;
    o.flags |= VOLA_SAVE_TIM_ANY_PLACE;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    if (vola_save_memory(&src, &o, &data, &size, &msg) != VOLA_STATUS_OK) {
        err = msg.text;
        return false;
    }
    std::unique_ptr<void, decltype(&vola_free)> bytes(data, &vola_free);
    const std::string text = msg.text;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, nl - at);
        if (line.find("reduced to") != std::string::npos) notes += (notes.empty() ? "" : "\n") + line;
        at = nl + 1;
    }
    vola_picture* back = nullptr;
    if (vola_load_memory(data, size, nullptr, &back, &msg) != VOLA_STATUS_OK) {
        err = msg.text;
        return false;
    }
    PicturePtr owner(back, &vola_picture_free);
    const int entries = back->palette_size / std::max(1, back->palette_rows);
    std::vector<double> sum(size_t(entries) * 5, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double* s = &sum[size_t(back->indices[i]) * 5];
        for (int c = 0; c < 4; ++c) s[c] += colours[4 * i + size_t(c)];
        s[4] += 1;
    }
    // The entries in use, in their order; the pixels find them again by
    // colour. Each keeps the colour its word shows, so that no two become
    // one word when the rules turn them into words again, and its pixels'
    // mean alpha; but black that was nudged to blue 1 to stay apart from
    // black with STP is black again, for the caller's black rule.
    out.clear();
    for (int e = 0; e < entries; ++e) {
        const double* s = &sum[size_t(e) * 5];
        if (s[4] <= 0) continue;
        const uint8_t* shown = back->palette + 4 * size_t(e);
        const bool black = back->tim_clut_words && back->tim_clut_words[e] == 0x0400 && s[2] / s[4] < 4;
        for (int c = 0; c < 3; ++c) out.push_back(black ? 0 : shown[c]);
        out.push_back(uint8_t(s[3] / s[4] + 0.5));
    }
    if (out.empty()) out = {0, 0, 0, 0};
    return true;
}

// A file's own palette row in the mapping's terms, when it is indexed and
// the row fits capacity; false otherwise.
bool own_row(const vola_picture& pic, int row, int capacity, const Transparency& t, std::vector<uint8_t>& out) {
    if (!pic.indices || !pic.palette || pic.palette_rows < 1) return false;
    const int entries = pic.palette_size / pic.palette_rows;
    if (entries < 1 || entries > capacity) return false;
    const int r = row < pic.palette_rows ? row : 0;
    const size_t n = size_t(pic.width) * size_t(pic.height);
    for (size_t i = 0; i < n; ++i)
        if (pic.indices[i] >= entries) return false;
    out.assign(pic.palette + 4 * size_t(r) * size_t(entries), pic.palette + 4 * size_t(r + 1) * size_t(entries));
    for (int e = 0; e < entries; ++e) {
        uint8_t* c = &out[size_t(e) * 4];
        const size_t at = size_t(r) * size_t(entries) + size_t(e);
        if (pic.palette_stp && pic.palette_stp[at] && c[3] == 255 && (c[0] | c[1] | c[2]) != 0) c[3] = STP_ALPHA;
        if (t.clear(c, e)) std::memset(c, 0, 4);
    }
    return true;
}

bool read_palette(const std::string& file, std::vector<uint8_t>& row) {
    uint8_t rgba[1024];
    int entries = 0;
    vola_message msg;
    if (vola_load_palette(file.c_str(), rgba, &entries, &msg) != VOLA_STATUS_OK) {
        file_error(file, msg.text);
        return false;
    }
    row.assign(rgba, rgba + 4 * entries);
    return true;
}

// The capacity of a CLUT row at the depth asked for, or chosen from the
// colours (16 when they fit, else 256).
int capacity_for(int bpp, size_t distinct) { return bpp == 4 ? 16 : bpp == 8 ? 256 : distinct <= 16 ? 16 : 256; }

}  // namespace

bool is_authoring_option(const std::string& a) {
    for (const char* o : {"--alpha-threshold", "--semi-threshold", "--transparent", "--transparent-index",
                          "--dither", "--palette", "--add-palette", "--shared-palette", "--clut-row"})
        if (a == o) return true;
    return false;
}

bool take_authoring_option(const std::string& a, const std::string& v, vola_save_options& s, Authoring& au,
                           std::string& err) {
    auto bad = [&](const char* want) {
        err = a + " wants " + want + ", not '" + v + "'";
        return false;
    };
    int n = 0;
    if (a == "--alpha-threshold") {
        if (!parse_int(v, 0, 256, n)) return bad("an alpha of 0 to 256");
        s.alpha_threshold = n == 0 ? -1 : n;
    } else if (a == "--semi-threshold") {
        if (v == "none") n = 0;
        else if (!parse_int(v, 0, 256, n)) return bad("an alpha of 0 to 256, or none");
        s.semi_threshold = n == 0 ? -1 : n;
    } else if (a == "--transparent") {
        uint32_t rgb = 0;
        if (!parse_colour(v, rgb)) return bad("a colour #rrggbb, rrggbb or r,g,b");
        s.transparent_colour = rgb;
        s.flags |= VOLA_SAVE_COLOUR_KEY;
    } else if (a == "--transparent-index") {
        if (!parse_int(v, 0, 255, n)) return bad("a palette index 0 to 255");
        s.transparent_index = n;
        s.flags |= VOLA_SAVE_INDEX_KEY;
    } else if (a == "--dither") {
        if (v == "none") s.dither = VOLA_DITHER_NONE;
        else if (v == "ordered") s.dither = VOLA_DITHER_ORDERED;
        else if (v == "floyd-steinberg" || v == "fs") s.dither = VOLA_DITHER_FLOYD_STEINBERG;
        else return bad("none, ordered or floyd-steinberg");
    } else if (a == "--palette" || a == "--add-palette") {
        if (v.empty() || is_stdio(v)) return bad("a palette file");
        (a == "--palette" ? au.palette_files : au.add_palette_files).push_back(v);
    } else if (a == "--shared-palette") {
        au.shared = true;
    } else if (a == "--clut-row") {
        if (!parse_int(v, 0, 65534, n)) return bad("a CLUT row 0 to 65534");
        au.clut_row = n;
        au.clut_row_given = true;
        s.clut_row = n;
    }
    return true;
}

const char* authoring_option_targets(const std::string& a, int format) {
    if (a == "--clut-row") return nullptr;  // also selects the row a TIM source is read through
    if (a == "--dither")
        return format == VOLA_FILE_TIM || format == VOLA_FILE_BMP || format == VOLA_FILE_ILBM ? nullptr
                                                                                               : "TIM, BMP and ILBM";
    return format == VOLA_FILE_TIM ? nullptr : "TIM";
}

bool prepare_authoring(const std::vector<std::string>& inputs, const vola_load_options& load,
                       const vola_save_options& save, Authoring& au) {
    au.rows.clear();
    au.add_rows.clear();
    bool ok = true;
    for (const auto& f : au.palette_files) {
        au.rows.emplace_back();
        ok = read_palette(f, au.rows.back()) && ok;
    }
    for (const auto& f : au.add_palette_files) {
        au.add_rows.emplace_back();
        ok = read_palette(f, au.add_rows.back()) && ok;
    }
    if (!ok || !au.shared || !au.palette_files.empty()) return ok;

    // One palette for every input: their colours stacked into one picture,
    // 1024 pixels a row, reduced by the library.
    const Transparency t(save);
    std::vector<uint8_t> all;
    for (const auto& in : inputs) {
        if (is_stdio(in)) continue;
        vola_picture* pic = nullptr;
        vola_message msg;
        vola_load_options lo = load;
        int st = vola_load(in.c_str(), &lo, &pic, &msg);
        if (st == VOLA_STATUS_ARGUMENT && lo.clut_row) {  // a TIM with fewer rows: its first
            lo.clut_row = 0;
            st = vola_load(in.c_str(), &lo, &pic, &msg);
        }
        if (st != VOLA_STATUS_OK) continue;  // reported when it is converted
        PicturePtr owner(pic, &vola_picture_free);
        const std::vector<uint8_t> c = mapping_colours(*pic, t);
        all.insert(all.end(), c.begin(), c.end());
    }
    if (all.empty()) return true;
    const int capacity = capacity_for(save.bits_per_pixel, distinct_colours(all.data(), all.size() / 4, 16));
    std::vector<uint8_t> row;
    std::string notes, err;
    if (!made_palette(all, capacity, save, row, notes, err)) {
        std::fprintf(stderr, "vola: --shared-palette: %s\n", err.c_str());
        return false;
    }
    if (!notes.empty()) file_error("shared palette", notes);
    au.rows.push_back(row);
    return true;
}

const vola_picture* map_onto_palettes(const vola_picture& pic, const Authoring& au, vola_save_options& s,
                                      vola_picture& keep, std::vector<uint8_t>& pixels,
                                      std::vector<uint8_t>& palettes, std::vector<uint8_t>& palette_stp,
                                      std::string& notes, std::string& err) {
    if (s.bits_per_pixel == 16 || s.bits_per_pixel == 24) {
        err = "palettes are CLUT rows: they need a 4- or 8-bit target, not --bpp " + std::to_string(s.bits_per_pixel);
        return nullptr;
    }
    // The frame buffer is checked before any colour work, at the least the
    // blocks can be (4 bits, one CLUT row of 16), so a misplaced file is
    // refused at once; the save checks the blocks as made.
    if (!(s.flags & VOLA_SAVE_TIM_ANY_PLACE)) {
        const int bpp = s.bits_per_pixel ? s.bits_per_pixel : 4;
        const int per_word = bpp == 4 ? 4 : 2;
        const bool tim = pic.format == VOLA_FILE_TIM;
        const int x = s.flags & VOLA_SAVE_TIM_POS ? s.tim_x : tim ? pic.tim_x : 0;
        const int y = s.flags & VOLA_SAVE_TIM_POS ? s.tim_y : tim ? pic.tim_y : 0;
        const int cx = s.flags & VOLA_SAVE_TIM_CLUT_POS ? s.clut_x : tim && pic.tim_has_clut ? pic.tim_clut_x : 0;
        const int cy = s.flags & VOLA_SAVE_TIM_CLUT_POS ? s.clut_y : tim && pic.tim_has_clut ? pic.tim_clut_y : 480;
        std::vector<std::string> errors, warnings;
        placement_problems(bpp, {x, y, (pic.width + per_word - 1) / per_word, pic.height}, true, {cx, cy, 16, 1},
                           errors, warnings);
        if (!errors.empty()) {
            for (const auto& line : errors) err += (err.empty() ? "" : "\n") + line;
            return nullptr;
        }
    }
    const Transparency t(s);
    size_t keyed = 0;
    pixels = mapping_colours(pic, t, &keyed);
    const size_t n = size_t(pic.width) * size_t(pic.height);
    if (t.colour_key) {
        // Applied here, before the mapping; the library sees transparent pixels.
        s.flags &= ~uint32_t(VOLA_SAVE_COLOUR_KEY);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", t.key[0], t.key[1], t.key[2]);
        notes += std::string(notes.empty() ? "" : "\n") + "TIM: " +
                 (keyed ? std::to_string(keyed) + (keyed == 1 ? " pixel" : " pixels") + " of colour #" + hex +
                              " made transparent (0x0000)"
                        : std::string("the colour key #") + hex + " matched no pixel; nothing was made transparent by it");
    }

    std::vector<std::vector<uint8_t>> rows = au.rows;
    // Rows read from palette files (not made here from colours in the
    // mapping's terms).
    std::vector<bool> from_file(rows.size(), !au.palette_files.empty());
    if (rows.empty()) {
        // The source's own row, or one made from its colours.
        const int capacity = capacity_for(s.bits_per_pixel, distinct_colours(pixels.data(), n, 16));
        std::vector<uint8_t> row;
        if (own_row(pic, au.clut_row, capacity, t, row)) {
            // Each pixel is its entry, so that it maps back onto it.
            for (size_t i = 0; i < n; ++i) std::memcpy(&pixels[4 * i], &row[4 * size_t(pic.indices[i])], 4);
        } else if (!made_palette(pixels, capacity, s, row, notes, err)) {
            return nullptr;
        }
        rows.push_back(row);
    }
    rows.insert(rows.end(), au.add_rows.begin(), au.add_rows.end());
    from_file.resize(rows.size(), true);
    // A file's trailing entries that repeat an earlier colour (the padding
    // of a 768-byte .act, of a 256-entry PNG palette) never take a pixel,
    // which takes the first of equal entries: they are left out, so that a
    // palette of 16 colours in use makes a 4-bit CLUT.
    for (size_t r = 0; r < rows.size(); ++r) {
        if (!from_file[r]) continue;
        std::vector<uint8_t>& row = rows[r];
        while (row.size() > 4) {
            const size_t last = row.size() / 4 - 1;
            bool repeat = false;
            for (size_t e = 0; e < last && !repeat; ++e) repeat = std::memcmp(&row[4 * e], &row[4 * last], 4) == 0;
            if (!repeat) break;
            row.resize(4 * last);
        }
    }

    size_t length = 1;
    for (const auto& r : rows) length = std::max(length, r.size() / 4);
    const bool pad = (s.flags & VOLA_SAVE_TIM_PAD) != 0;
    const int bpp = s.bits_per_pixel ? s.bits_per_pixel : length <= 16 && (pic.width % 4 == 0 || pad) ? 4 : 8;
    const size_t capacity = bpp == 4 ? 16 : 256;
    if (length > capacity) {
        err = "a palette of " + std::to_string(length) + " colours does not fit a " + std::to_string(bpp) +
              "-bit CLUT row of " + std::to_string(capacity) + " entries";
        return nullptr;
    }
    if (size_t(au.clut_row) >= rows.size()) {
        err = "--clut-row " + std::to_string(au.clut_row) + " is not one of the " + std::to_string(rows.size()) +
              " CLUT rows given";
        return nullptr;
    }
    // Every row as wide as the widest, a shorter one padded with its last
    // colour (a pixel takes the first of equal entries); the entries the
    // rules make 0x0000 are transparent for the mapping too.
    palettes.assign(rows.size() * length * 4, 0);
    palette_stp.assign(rows.size() * length, 0);
    const int semi = s.semi_threshold == 0 ? 192 : s.semi_threshold < 0 ? 0 : s.semi_threshold;
    bool clear_entry = false;
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t e = 0; e < length; ++e) {
            const size_t have = rows[r].size() / 4;
            if (have == 0) continue;
            uint8_t* c = &palettes[(r * length + e) * 4];
            std::memcpy(c, &rows[r][std::min(e, have - 1) * 4], 4);
            if (t.clear(c, int(e))) std::memset(c, 0, 4);
            // A file's semi-transparent entry (a TIM's STP bit, as vola reads
            // it) keeps its STP bit and meets pixels by its colour.
            if (from_file[r] && c[3] != 0 && c[3] < semi) {
                palette_stp[r * length + e] = 1;
                c[3] = 255;
            }
            if (r == size_t(au.clut_row) && c[3] == 0) clear_entry = true;
        }
    if (!clear_entry) {
        size_t lost = 0;
        for (size_t i = 0; i < n; ++i) lost += pixels[4 * i + 3] == 0;
        if (lost)
            notes += std::string(notes.empty() ? "" : "\n") + std::to_string(lost) + " transparent pixel" +
                     (lost == 1 ? "" : "s") + " took the nearest colour: CLUT row " + std::to_string(au.clut_row) +
                     " has no transparent entry (name one with --transparent-index or --transparent)";
    }
    s.bits_per_pixel = bpp;
    s.palettes = palettes.data();
    s.palette_stp = palette_stp.data();
    s.palette_length = int(length);
    s.palette_count = int(rows.size());
    s.clut_row = au.clut_row;
    keep = picture_of(pixels.data(), pic.width, pic.height);
    return &keep;
}

void check_tim_placement(const void* data, size_t size, std::string& errors, std::string& warnings) {
    vola_picture* p = nullptr;
    vola_message msg;
    if (vola_probe_memory(data, size, nullptr, &p, &msg) != VOLA_STATUS_OK) return;
    PicturePtr owner(p, &vola_picture_free);
    const int m = p->tim_flags & 7;
    std::vector<std::string> e, w;
    placement_problems(m == 0 ? 4 : m == 1 ? 8 : m == 2 ? 16 : 24, {p->tim_x, p->tim_y, p->tim_word_width, p->height},
                       p->tim_has_clut != 0, {p->tim_clut_x, p->tim_clut_y, p->tim_clut_width, p->tim_clut_height},
                       e, w);
    for (const auto& line : e) errors += (errors.empty() ? "" : "\n") + line;
    for (const auto& line : w) warnings += (warnings.empty() ? "" : "\n") + ("warning: " + line);
}

}  // namespace vola::tool
