// Palette files: GIMP .gpl, JASC .pal, Microsoft RIFF .pal, Adobe .act, or
// the colours of any picture the layer loads.
#include "layer.h"
#include "file_bytes.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "../core/common.h"

namespace vola::picture {

namespace {

// Turns a file into at most 256 RGBA entries. Control runs from vola_load_palette to load_palette,
// which reads the start of the file and picks a reader by signature, or by extension and size;
// whatever matches none of them goes through vola_load and read_picture. Each reader appends to
// one shared Palette over a work buffer on the stack and returns a status, leaving its message in
// the Context. The caller's array is written only after a reader has succeeded, so a half-read
// palette never reaches it.
constexpr int MAX_ENTRIES = 256;
// Text palettes of 256 named colours fit easily; a larger file is a picture.
constexpr size_t TEXT_LIMIT = 65536;

// A palette being read: RGBA entries, alpha 255.
struct Palette {
    // Not owned: it must point to room for 4 * MAX_ENTRIES bytes, since add checks the count
    // alone.
    uint8_t* rgba;
    int count = 0;
    // Appends an opaque entry, or returns false and changes nothing once 256 are held. Values are
    // cut to a byte, so callers pass 0 to 255; read_picture overwrites the alpha afterwards.
    bool add(int r, int g, int b) {
        if (count == MAX_ENTRIES) return false;
        uint8_t* e = rgba + 4 * count++;
        e[0] = uint8_t(r);
        e[1] = uint8_t(g);
        e[2] = uint8_t(b);
        e[3] = 255;
        return true;
    }
};

// The text's lines, without their line ends.
std::vector<std::string> lines_of(Bytes in) {
    // Empty lines are kept so that an index plus one is the line number the error messages give:
    // "a\r\n\nb" yields "a", "" and "b". A last line without a line end counts too, unless it is
    // empty.
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < in.size; ++i) {
        const char c = char(in.data[i]);
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Parses "R G B ..." (0 to 255 each) at the start of line; false otherwise.
bool parse_rgb(const std::string& line, int* rgb) {
    const char* p = line.c_str();
    for (int k = 0; k < 3; ++k) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') return false;
        // Digits stop being taken once v passes 255, so a long run cannot overflow: "99999" stops
        // at v = 999 and is refused.
        long v = 0;
        while (*p >= '0' && *p <= '9' && v <= 255) v = v * 10 + (*p++ - '0');
        if (v > 255 || (*p >= '0' && *p <= '9')) return false;
        rgb[k] = int(v);
        // A value must end at a blank or the line's end, so "12,5,7" is refused. Whatever follows
        // the third value, such as a colour's name, is not looked at.
        if (*p && *p != ' ' && *p != '\t') return false;
    }
    return true;
}

int read_gpl(Bytes in, Palette& pal, Context& ctx) {
    const auto lines = lines_of(in);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const size_t start = l.find_first_not_of(" \t");
        if (start == std::string::npos || l[start] == '#') continue;
        if (l.compare(0, 5, "Name:") == 0 || l.compare(0, 8, "Columns:") == 0) continue;
        int rgb[3];
        if (!parse_rgb(l, rgb))
            return ctx.fail(VOLA_STATUS_CORRUPT, "GIMP palette: line " + std::to_string(i + 1) +
                                                     " is not a colour of three values from 0 to 255");
        if (!pal.add(rgb[0], rgb[1], rgb[2]))
            return ctx.fail(VOLA_STATUS_UNSUPPORTED, "GIMP palette: more than 256 colours");
    }
    return pal.count ? VOLA_STATUS_OK : ctx.fail(VOLA_STATUS_CORRUPT, "GIMP palette: no colours");
}

int read_jasc(Bytes in, Palette& pal, Context& ctx) {
    const auto lines = lines_of(in);
    if (lines.size() < 3 || lines[1] != "0100")
        return ctx.fail(VOLA_STATUS_CORRUPT, "JASC palette: the version line is not 0100");
    int declared = 0;
    for (char c : lines[2]) {
        // The test on declared comes before the multiplication and bounds it: "2560" gets as far
        // as 2560 and is refused below, while a further digit gives -1. An empty line leaves 0,
        // refused as well.
        if (c < '0' || c > '9' || declared > MAX_ENTRIES) {
            declared = -1;
            break;
        }
        declared = declared * 10 + (c - '0');
    }
    if (declared < 1 || declared > MAX_ENTRIES)
        return ctx.fail(VOLA_STATUS_CORRUPT, "JASC palette: the colour count is not 1 to 256");
    if (lines.size() < size_t(3 + declared))
        return ctx.fail(VOLA_STATUS_CORRUPT, "JASC palette: fewer colours than its count says");
    for (int i = 0; i < declared; ++i) {
        int rgb[3];
        if (!parse_rgb(lines[size_t(3 + i)], rgb))
            return ctx.fail(VOLA_STATUS_CORRUPT, "JASC palette: line " + std::to_string(4 + i) +
                                                     " is not a colour of three values from 0 to 255");
        pal.add(rgb[0], rgb[1], rgb[2]);
    }
    return VOLA_STATUS_OK;
}

// RIFF "PAL " files: a "data" chunk of version, count and RGBX entries.
int read_riff(Bytes in, Palette& pal, Context& ctx) {
    // Skips "RIFF", the size field and "PAL "; chunks start at byte 12.
    size_t pos = 12;
    while (pos + 8 <= in.size) {
        const uint32_t len = load_u32le(in.data + pos + 4);
        if (std::memcmp(in.data + pos, "data", 4) == 0) {
            // The loop condition guarantees pos + 8 <= in.size, so the subtraction cannot wrap. At
            // least 4 bytes are needed to read the version and count.
            if (len < 4 || len > in.size - pos - 8)
                return ctx.fail(VOLA_STATUS_CORRUPT, "RIFF palette: the data chunk is cut short");
            const uint8_t* d = in.data + pos + 8;
            const unsigned count = load_u16le(d + 2);
            if (count < 1 || count > MAX_ENTRIES || 4 + size_t(count) * 4 > len)
                return ctx.fail(VOLA_STATUS_CORRUPT, "RIFF palette: the colour count does not fit its chunk");
            for (unsigned i = 0; i < count; ++i) pal.add(d[4 + 4 * i], d[5 + 4 * i], d[6 + 4 * i]);
            return VOLA_STATUS_OK;
        }
        if (len > in.size - pos - 8) break;
        // Chunks are padded to an even length: one of 5 bytes moves pos on by 8 + 5 + 1 = 14.
        pos += 8 + size_t(len) + (len & 1);
    }
    return ctx.fail(VOLA_STATUS_CORRUPT, "RIFF palette: no data chunk");
}

// Adobe colour tables: 256 RGB triples, optionally followed by the number
// of colours in use and a transparent index (both 16-bit big-endian).
int read_act(Bytes in, Palette& pal, Context& ctx) {
    // A stored count of 0 or above 256 leaves all 256 entries in use. The transparent index is not
    // read, so every entry stays opaque.
    int count = MAX_ENTRIES;
    if (in.size == 772) {
        const int used = load_u16be(in.data + 768);
        if (used >= 1 && used <= MAX_ENTRIES) count = used;
    }
    for (int i = 0; i < count; ++i) pal.add(in.data[3 * i], in.data[3 * i + 1], in.data[3 * i + 2]);
    return VOLA_STATUS_OK;
}

// A picture's palette (its first row; a palette-only TIM has one without
// indices), or its colours in order of first appearance when it has no more
// than 256.
int read_picture(const vola_picture& pic, Palette& pal, Context& ctx) {
    if (pic.palette && pic.palette_size > 0) {
        const int row = pic.palette_size / std::max(1, pic.palette_rows);
        for (int i = 0; i < row && i < MAX_ENTRIES; ++i) {
            const uint8_t* e = pic.palette + 4 * i;
            pal.add(e[0], e[1], e[2]);
            pal.rgba[4 * i + 3] = e[3];
            // A TIM's STP bits travel as alpha 128, as in a PNG made from it
            // (black with STP is the visible black, which stays opaque).
            const bool stp = pic.palette_stp && pic.palette_stp[i];
            if (stp && e[3] == 255 && (e[0] | e[1] | e[2]) != 0) pal.rgba[4 * i + 3] = TIM_STP_ALPHA;
        }
        return VOLA_STATUS_OK;
    }
    std::unordered_map<uint32_t, int> seen;
    const size_t n = size_t(pic.width) * size_t(pic.height);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pic.rgba + 4 * i;
        const uint32_t key = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (seen.count(key)) continue;
        if (pal.count == MAX_ENTRIES)
            return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                            std::string(vola_format_name(pic.format)) +
                                ": the picture has more than 256 colours and no palette to take");
        seen.emplace(key, pal.count);
        pal.add(p[0], p[1], p[2]);
        pal.rgba[4 * (pal.count - 1) + 3] = p[3];
    }
    return VOLA_STATUS_OK;
}

// Only the path is lowered, so ext must be given in lower case: "X.ACT" matches ".act".
bool has_extension(const char* path, const char* ext) {
    const size_t n = std::strlen(path), m = std::strlen(ext);
    if (n < m) return false;
    for (size_t i = 0; i < m; ++i)
        if (std::tolower(static_cast<unsigned char>(path[n - m + i])) != ext[i]) return false;
    return true;
}

// Reads path once (a named pipe has nothing to give a second open) and takes
// its palette: a palette file's, else the colours of the picture it holds,
// loaded within the caller's limits.
int load_palette(const char* path, Palette& pal, Context& ctx) {
    FileBytes file;
    const int opened = file.open(path, ctx);
    if (opened != VOLA_STATUS_OK) return opened;
    const Bytes head = file.bytes();
    const bool text_sized = head.size < TEXT_LIMIT;
    if (head.size >= 12 && std::memcmp(head.data, "GIMP Palette", 12) == 0 && text_sized)
        return read_gpl(head, pal, ctx);
    if (head.size >= 8 && std::memcmp(head.data, "JASC-PAL", 8) == 0 && text_sized)
        return read_jasc(head, pal, ctx);
    if (head.size >= 12 && std::memcmp(head.data, "RIFF", 4) == 0 && std::memcmp(head.data + 8, "PAL ", 4) == 0)
        return read_riff(head, pal, ctx);
    if (has_extension(path, ".act") && (head.size == 768 || head.size == 772)) return read_act(head, pal, ctx);
    vola_picture* pic = nullptr;
    vola_message msg;
    const vola_load_options limits = ctx.options();
    const int st = vola_load_memory(head.data, head.size, &limits, &pic, &msg);
    if (st != VOLA_STATUS_OK) {
        if (st == VOLA_STATUS_UNKNOWN_FORMAT)
            return ctx.fail(st, "not a palette file (GIMP, JASC, RIFF or Adobe) nor a picture vola reads");
        return ctx.fail(st, msg.text);
    }
    const int r = read_picture(*pic, pal, ctx);
    vola_picture_free(pic);
    return r;
}

}  // namespace

}  // namespace vola::picture

extern "C" VOLA_API int vola_load_palette_ex(const char* path, const vola_load_options* options, uint8_t* rgba,
                                             int* entries, vola_message* message) {
    using namespace vola::picture;
    if (entries) *entries = 0;
    Context ctx(effective_load_options(options), false);
    return run(ctx, message, [&]() -> int {
        if (!path || !rgba || !entries) return ctx.fail(VOLA_STATUS_ARGUMENT, "a null path, palette or count");
        uint8_t work[4 * MAX_ENTRIES] = {};
        Palette pal{work};
        const int st = load_palette(path, pal, ctx);
        if (st != VOLA_STATUS_OK) return st;
        std::memcpy(rgba, work, size_t(pal.count) * 4);
        *entries = pal.count;
        return VOLA_STATUS_OK;
    });
}

extern "C" VOLA_API int vola_load_palette(const char* path, uint8_t* rgba, int* entries, vola_message* message) {
    return vola_load_palette_ex(path, nullptr, rgba, entries, message);
}
