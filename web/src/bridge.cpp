// The calls that the JavaScript package makes besides the picture layer's
// own: the layout of the public records (so that JavaScript reads and writes
// them by the offsets this compiler chose), a save that follows the vola
// tool's convert step (palette files mapped as --palette maps them, the
// CLUT row of an indexed target, the frame-buffer check of a TIM target), a
// palette file read from memory, and the tool's frame-buffer report.
//
// Results come back in a WebResult that JavaScript reads at fixed offsets
// and hands back to vola_web_result_free.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "vola_picture.h"
#include "authoring.h"
#include "tool.h"
#include "vram.h"

namespace {

struct WebResult {
    int32_t status;
    uint32_t size;  // bytes at data
    uint8_t* data;  // malloc'd: a saved file, or the frame buffer's RGBA
    char* text;     // malloc'd, NUL-terminated: the message, the notes or a JSON report
    int32_t width, height;
};
// The package reads these offsets.
static_assert(sizeof(void*) == 4, "the package reads a 32-bit WebAssembly module");
static_assert(offsetof(WebResult, status) == 0 && offsetof(WebResult, size) == 4 && offsetof(WebResult, data) == 8 &&
              offsetof(WebResult, text) == 12 && offsetof(WebResult, width) == 16 &&
              offsetof(WebResult, height) == 20 && sizeof(WebResult) == 24);

// Copies text into r->text; false when there is no memory for it.
bool set_text(WebResult* r, const std::string& text) {
    std::free(r->text);
    r->text = static_cast<char*>(std::malloc(text.size() + 1));
    if (!r->text) return false;
    std::memcpy(r->text, text.data(), text.size() + 1);
    return true;
}

int finish(WebResult* r, int status, const std::string& text) {
    r->status = status;
    if (!set_text(r, text)) r->status = VOLA_STATUS_NO_MEMORY;
    return r->status;
}

std::string json_rect(const vola::tool::VramRect& b) {
    return "{\"x\":" + std::to_string(b.x) + ",\"y\":" + std::to_string(b.y) + ",\"w\":" + std::to_string(b.w) +
           ",\"h\":" + std::to_string(b.h) + "}";
}

std::string json_lines(const std::vector<std::string>& lines) {
    std::string o = "[";
    for (size_t i = 0; i < lines.size(); ++i) o += (i ? "," : "") + vola::tool::json_string(lines[i]);
    return o + "]";
}

// The rows of the palettes, each row_entries[i] RGBA entries, one after another.
std::vector<std::vector<uint8_t>> rows_of(const uint8_t* data, const int32_t* entries, int first, int count) {
    std::vector<std::vector<uint8_t>> rows;
    size_t at = 0;
    for (int i = 0; i < first; ++i) at += size_t(entries[i]) * 4;
    for (int i = first; i < first + count; ++i) {
        rows.emplace_back(data + at, data + at + size_t(entries[i]) * 4);
        at += size_t(entries[i]) * 4;
    }
    return rows;
}

// True when a TIM picture's facts agree with its pixels as a load of the
// file makes them: the tool's drawing reads the stored words by them. The
// package's callers may hand in pictures of their own making.
bool consistent_tim(const vola_picture& p) {
    const int mode = p.tim_flags & 7;
    if (p.format != VOLA_FILE_TIM || mode > 3 || p.width < 1 || p.height < 1 || p.height > 65535) return false;
    const int64_t w = p.width, words = p.tim_word_width;
    const bool width_ok = mode == 0 ? words * 4 == w : mode == 1 ? words * 2 == w : mode == 2 ? words == w
                                                                                   : 3 * w + (w & 1) == 2 * words;
    auto field = [](int32_t v) { return v >= 0 && v <= 65535; };
    return width_ok && field(p.tim_word_width) && field(p.tim_x) && field(p.tim_y) &&
           (!p.tim_has_clut || (field(p.tim_clut_x) && field(p.tim_clut_y) && field(p.tim_clut_width) &&
                                field(p.tim_clut_height))) &&
           (!p.indices || (p.palette && p.palette_rows > 0 && p.palette_size % p.palette_rows == 0));
}

int save(const vola_picture* pic, const vola_save_options* options, int clut_row, const uint8_t* palette_data,
         const int32_t* palette_entries, int32_t palettes, int32_t add_palettes, WebResult* r) {
    using namespace vola::tool;
    if (!pic || !options || palettes < 0 || add_palettes < 0 || palettes > 4096 || add_palettes > 4096 ||
        ((palettes || add_palettes) && (!palette_data || !palette_entries)))
        return finish(r, VOLA_STATUS_ARGUMENT, "a null picture or options, or palettes without their colours");
    for (int i = 0; i < palettes + add_palettes; ++i)
        if (palette_entries[i] < 1 || palette_entries[i] > 256)
            return finish(r, VOLA_STATUS_ARGUMENT, "a palette row holds 1 to 256 entries");
    vola_save_options s = *options;
    if ((palettes > 0 || add_palettes > 0) &&
        (!pic->rgba || (pic->indices && (!pic->palette || pic->palette_rows < 1 ||
                                          pic->palette_size % pic->palette_rows != 0))))
        return finish(r, VOLA_STATUS_ARGUMENT,
                      "a picture mapped onto palettes needs its rgba, and its palette rows when it has indices");
    const bool maps = s.format == VOLA_FILE_TIM && (palettes > 0 || add_palettes > 0);
    if (maps && (s.bits_per_pixel == 16 || s.bits_per_pixel == 24))
        return finish(r, VOLA_STATUS_ARGUMENT,
                      "palettes become CLUT rows, which 4- and 8-bit TIM targets have, not " +
                          std::to_string(s.bits_per_pixel) + " bits per pixel");

    const vola_picture* source = pic;
    vola_picture row_view;
    if (!maps && s.format != VOLA_FILE_TIM && pic->indices && pic->palette && pic->palette_rows > 1 && clut_row > 0 &&
        clut_row < pic->palette_rows) {
        // Indexed targets write the indices with the palette's first row: let
        // that be the row asked for (TIM targets keep every row).
        row_view = *pic;
        const int entries = pic->palette_size / pic->palette_rows;
        row_view.palette = pic->palette + 4 * size_t(clut_row) * size_t(entries);
        if (pic->palette_stp) row_view.palette_stp = pic->palette_stp + size_t(clut_row) * size_t(entries);
        row_view.palette_size = entries;
        row_view.palette_rows = 1;
        source = &row_view;
    }
    vola_picture mapped;
    std::vector<uint8_t> mapped_pixels, palette_rows, palette_stp;
    std::string notes, err;
    if (maps) {
        Authoring au;
        au.rows = rows_of(palette_data, palette_entries, 0, palettes);
        au.add_rows = rows_of(palette_data, palette_entries, palettes, add_palettes);
        au.clut_row = clut_row;
        au.clut_row_given = true;
        source = map_onto_palettes(*pic, au, s, mapped, mapped_pixels, palette_rows, palette_stp, notes, err);
        if (!source) return finish(r, VOLA_STATUS_ARGUMENT, err);
    }
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    const int st = vola_save_memory(source, &s, &data, &size, &msg);
    std::unique_ptr<void, decltype(&vola_free)> bytes(data, &vola_free);
    if (st != VOLA_STATUS_OK) return finish(r, st, msg.text);
    if (msg.text[0]) notes += (notes.empty() ? "" : "\n") + std::string(msg.text);
    if (s.format == VOLA_FILE_TIM) {
        // A TIM is loaded into the frame buffer: its blocks must fit there.
        std::string refused, warnings;
        check_tim_placement(data, size, refused, warnings);
        if (!refused.empty()) return finish(r, VOLA_STATUS_ARGUMENT, refused);
        if (!warnings.empty()) notes += (notes.empty() ? "" : "\n") + warnings;
    }
    if (size > UINT32_MAX) return finish(r, VOLA_STATUS_LIMIT, "the file is larger than 4 GiB");
    r->data = static_cast<uint8_t*>(bytes.release());
    r->size = uint32_t(size);
    return finish(r, VOLA_STATUS_OK, notes);
}

}  // namespace

extern "C" {

// The offsets of the public records' fields, as "record.field:offset" pairs
// separated by commas, and each record's size as "record:size".
const char* vola_web_layout() {
#define SIZE(T) #T ":" + std::to_string(sizeof(T)) + ","
#define FIELD(T, f) #T "." #f ":" + std::to_string(offsetof(T, f)) + ","
    static const std::string layout = std::string() + SIZE(vola_picture) FIELD(vola_picture, struct_size)
        FIELD(vola_picture, format) FIELD(vola_picture, width) FIELD(vola_picture, height)
        FIELD(vola_picture, bits_per_pixel) FIELD(vola_picture, bits_per_sample) FIELD(vola_picture, channels)
        FIELD(vola_picture, has_alpha) FIELD(vola_picture, rgba) FIELD(vola_picture, rgba16)
        FIELD(vola_picture, indices) FIELD(vola_picture, palette) FIELD(vola_picture, palette_size)
        FIELD(vola_picture, palette_rows) FIELD(vola_picture, stp) FIELD(vola_picture, palette_stp)
        FIELD(vola_picture, tim_flags) FIELD(vola_picture, tim_x) FIELD(vola_picture, tim_y)
        FIELD(vola_picture, tim_word_width) FIELD(vola_picture, tim_has_clut) FIELD(vola_picture, tim_clut_x)
        FIELD(vola_picture, tim_clut_y) FIELD(vola_picture, tim_clut_width) FIELD(vola_picture, tim_clut_height)
        FIELD(vola_picture, tim_words) FIELD(vola_picture, tim_clut_words) FIELD(vola_picture, tpx_field)
        FIELD(vola_picture, ilbm_planes) FIELD(vola_picture, ilbm_masking) FIELD(vola_picture, ilbm_transparent)
        FIELD(vola_picture, ilbm_compression) FIELD(vola_picture, ilbm_camg) FIELD(vola_picture, page_count)
        FIELD(vola_picture, detail)
        SIZE(vola_load_options) FIELD(vola_load_options, flags) FIELD(vola_load_options, max_pixels)
        FIELD(vola_load_options, max_bytes) FIELD(vola_load_options, page) FIELD(vola_load_options, clut_row)
        SIZE(vola_save_options) FIELD(vola_save_options, flags) FIELD(vola_save_options, format)
        FIELD(vola_save_options, bits_per_pixel) FIELD(vola_save_options, bits_per_sample)
        FIELD(vola_save_options, channels) FIELD(vola_save_options, tim_x) FIELD(vola_save_options, tim_y)
        FIELD(vola_save_options, clut_x) FIELD(vola_save_options, clut_y) FIELD(vola_save_options, stp_rule)
        FIELD(vola_save_options, tpx_field) FIELD(vola_save_options, compression)
        FIELD(vola_save_options, alpha_threshold) FIELD(vola_save_options, semi_threshold)
        FIELD(vola_save_options, transparent_colour) FIELD(vola_save_options, transparent_index)
        FIELD(vola_save_options, black_rule) FIELD(vola_save_options, dither) FIELD(vola_save_options, palettes)
        FIELD(vola_save_options, palette_length) FIELD(vola_save_options, palette_count)
        FIELD(vola_save_options, clut_row) SIZE(vola_message);
#undef SIZE
#undef FIELD
    return layout.c_str();
}

// A zeroed WebResult for the calls below.
WebResult* vola_web_result_new() { return static_cast<WebResult*>(std::calloc(1, sizeof(WebResult))); }

void vola_web_result_free(WebResult* r) {
    if (!r) return;
    std::free(r->data);
    std::free(r->text);
    std::free(r);
}

// Saves pic as `vola convert` writes its target: options as given, the
// palettes (palettes rows for --palette, then add_palettes rows for
// --add-palette, palette_entries[i] RGBA entries each) mapped as the tool
// maps them, clut_row as --clut-row. The file, or the message, in r; the
// notes in r->text after success.
int vola_web_save(const vola_picture* pic, const vola_save_options* options, int32_t clut_row,
                  const uint8_t* palette_data, const int32_t* palette_entries, int32_t palettes,
                  int32_t add_palettes, WebResult* r) {
    if (!r) return VOLA_STATUS_ARGUMENT;
    try {
        return save(pic, options, clut_row, palette_data, palette_entries, palettes, add_palettes, r);
    } catch (const std::bad_alloc&) {
        return finish(r, VOLA_STATUS_NO_MEMORY, "out of memory");
    } catch (...) {
        return finish(r, VOLA_STATUS_CORRUPT, "internal failure while saving");
    }
}

// vola_load_palette on size bytes at data. name is the file's name, of
// which only the extension is used (an Adobe palette is known by ".act").
int vola_web_load_palette(const uint8_t* data, size_t size, const char* name, uint8_t* rgba, int* entries,
                          vola_message* message) {
    if (!data || !rgba || !entries) {
        if (message) std::snprintf(message->text, sizeof message->text, "a null palette, count or file");
        return VOLA_STATUS_ARGUMENT;
    }
    // The bytes become a file of the module's own memory file system, under
    // a name of this call's making: the caller's name gives only an
    // extension of letters and digits.
    std::string ext;
    if (name) {
        const char* dot = std::strrchr(name, '.');
        if (dot && std::strlen(dot) <= 8) {
            ext = dot;
            for (size_t i = 1; i < ext.size(); ++i)
                if (!std::isalnum(static_cast<unsigned char>(ext[i]))) ext.clear();
        }
    }
    const std::string path = "/tmp/vola-palette" + ext;
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
            std::remove(path.c_str());
            if (message) std::snprintf(message->text, sizeof message->text, "no room for the palette file");
            return VOLA_STATUS_NO_MEMORY;
        }
    }
    const int st = vola_load_palette(path.c_str(), rgba, entries, message);
    std::remove(path.c_str());
    return st;
}

// The tool's frame-buffer report for n TIM pictures named names: a JSON
// record in r->text, and the drawing (scale pixels per word and per line,
// none for 0) as RGBA in r->data.
int vola_web_vram(const vola_picture* const* pictures, const char* const* names, int32_t n, int32_t scale,
                  WebResult* r) {
    using namespace vola::tool;
    if (!r) return VOLA_STATUS_ARGUMENT;
    if (n < 0 || (n && (!pictures || !names)) || scale < 0 || scale > 4)
        return finish(r, VOLA_STATUS_ARGUMENT, "null pictures or names, or a scale outside 0 to 4");
    try {
        std::vector<std::string> files;
        std::vector<const vola_picture*> pics;
        for (int i = 0; i < n; ++i) {
            if (!pictures[i] || !names[i]) return finish(r, VOLA_STATUS_ARGUMENT, "a null picture or name");
            if (pictures[i]->format != VOLA_FILE_TIM)
                return finish(r, VOLA_STATUS_ARGUMENT,
                              std::string(names[i]) + ": not a TIM file (" + vola_format_name(pictures[i]->format) +
                                  ")");
            if (!consistent_tim(*pictures[i]))
                return finish(r, VOLA_STATUS_ARGUMENT,
                              std::string(names[i]) +
                                  ": its TIM facts do not match its pixels (a picture from load() has them right)");
            files.push_back(names[i]);
            pics.push_back(pictures[i]);
        }
        VramReport v;
        vram_report(files, pics, scale, v);
        std::string j = "{\"status\":" + std::to_string(v.status) + ",\"out\":" + vola::tool::json_string(v.out) +
                        ",\"err\":" + vola::tool::json_string(v.err) + ",\"entries\":[";
        for (size_t i = 0; i < v.entries.size(); ++i) {
            const VramEntry& e = v.entries[i];
            j += std::string(i ? "," : "") + "{\"name\":" + vola::tool::json_string(files[i]) + ",\"mode\":" +
                 std::to_string(e.mode) + ",\"pixels\":" + json_rect(e.pixels) +
                 ",\"hasClut\":" + (e.has_clut ? "true" : "false") + ",\"clut\":" + json_rect(e.clut) +
                 ",\"tpage\":" + (e.mode == 24 ? std::string("null") : std::to_string(e.tpage)) +
                 ",\"clutWord\":" + (e.has_clut ? std::to_string(e.clut_word) : std::string("null")) +
                 ",\"errors\":" + json_lines(e.errors) + ",\"warnings\":" + json_lines(e.warnings) + "}";
        }
        j += "],\"overlaps\":[";
        for (size_t i = 0; i < v.overlaps.size(); ++i) {
            const VramOverlap& o = v.overlaps[i];
            static const char* const parts[2] = {"\"pixels\"", "\"clut\""};
            j += std::string(i ? "," : "") + "{\"a\":" + std::to_string(o.a) + ",\"b\":" + std::to_string(o.b) +
                 ",\"partA\":" + parts[o.part_a] + ",\"partB\":" + parts[o.part_b] +
                 ",\"area\":" + json_rect(o.area) + "}";
        }
        j += "],\"sharedCluts\":[";
        for (size_t i = 0; i < v.shared_cluts.size(); ++i)
            j += std::string(i ? "," : "") + "[" + std::to_string(v.shared_cluts[i].first) + "," +
                 std::to_string(v.shared_cluts[i].second) + "]";
        j += "]}";
        if (scale > 0) {
            r->data = static_cast<uint8_t*>(std::malloc(v.rgba.size()));
            if (!r->data) return finish(r, VOLA_STATUS_NO_MEMORY, "out of memory");
            std::memcpy(r->data, v.rgba.data(), v.rgba.size());
            r->size = uint32_t(v.rgba.size());
            r->width = v.width;
            r->height = v.height;
        }
        return finish(r, VOLA_STATUS_OK, j);
    } catch (const std::bad_alloc&) {
        return finish(r, VOLA_STATUS_NO_MEMORY, "out of memory");
    }
}

}  // extern "C"
