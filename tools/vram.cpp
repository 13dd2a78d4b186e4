// vola vram: checks where TIM files sit in the 1024 x 512 frame buffer,
// prints the texture-page and CLUT words a program passes to the hardware,
// and draws the frame buffer as a picture.
#include "vram.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"
#include "vola_picture.h"

namespace vola::tool {

namespace {

constexpr int VRAM_W = 1024, VRAM_H = 512;
constexpr int PAGE_W = 64, PAGE_H = 256;

// One rectangle of the frame buffer, in 16-bit words and lines.
struct Block {
    int x, y, w, h;
    int right() const { return x + w; }
    int bottom() const { return y + h; }
};

bool overlap(const Block& a, const Block& b, Block* out) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
    if (x0 >= x1 || y0 >= y1) return false;
    *out = {x0, y0, x1 - x0, y1 - y0};
    return true;
}

bool inside(const Block& b) { return b.x >= 0 && b.y >= 0 && b.right() <= VRAM_W && b.bottom() <= VRAM_H; }

std::string describe(const Block& b) {
    return std::to_string(b.x) + "," + std::to_string(b.y) + " (" + std::to_string(b.w) + " x " +
           std::to_string(b.h) + ")";
}

struct TimFile {
    std::string path;
    const vola_picture* pic = nullptr;
    int mode = 0;  // 4, 8, 16 or 24 bits per pixel
    Block pixels{};
    bool has_clut = false;
    Block clut{};
};

// A 3 x 5 font for labels: digits, capitals (small letters drawn as
// capitals) and a few marks. Each glyph is five rows of three bits.
struct Glyph {
    char c;
    uint8_t rows[5];
};
constexpr Glyph FONT[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 3, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 2, 2}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}},
    {'C', {3, 4, 4, 4, 3}}, {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}},
    {'G', {3, 4, 5, 5, 3}}, {'H', {5, 5, 7, 5, 5}}, {'I', {7, 2, 2, 2, 7}}, {'J', {1, 1, 1, 5, 2}},
    {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}},
    {'O', {2, 5, 5, 5, 2}}, {'P', {6, 5, 6, 4, 4}}, {'Q', {2, 5, 5, 6, 3}}, {'R', {6, 5, 6, 5, 5}},
    {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}}, {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}},
    {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}}, {'_', {0, 0, 0, 0, 7}}, {'+', {0, 2, 7, 2, 0}},
    {'!', {2, 2, 2, 0, 2}}, {'(', {1, 2, 2, 2, 1}}, {')', {4, 2, 2, 2, 4}}, {',', {0, 0, 0, 2, 4}},
};

const uint8_t* glyph(char c) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const auto& g : FONT)
        if (g.c == c) return g.rows;
    return nullptr;  // drawn as a space
}

// The frame buffer picture: `scale` pixels per word and per line.
class Canvas {
public:
    explicit Canvas(int scale) : s_(scale), w_(VRAM_W * scale), h_(VRAM_H * scale), px_(size_t(w_) * h_ * 4) {
        // An empty frame buffer is a dark checkerboard of texture pages, so
        // that the pages show.
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) {
                const bool odd = (((x / s_) / PAGE_W) + ((y / s_) / PAGE_H)) & 1;
                set(x, y, odd ? 0x202020 : 0x181818);
            }
    }
    int scale() const { return s_; }
    void set(int x, int y, uint32_t rgb, uint8_t a = 255) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        uint8_t* p = &px_[(size_t(y) * w_ + x) * 4];
        p[0] = uint8_t(rgb >> 16);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb);
        p[3] = a;
    }
    // Paints one cell of the frame buffer: word x, line y, sub-column sub of `subs`.
    void cell(int wx, int wy, int sub, int subs, uint32_t rgb) {
        const int x0 = wx * s_ + sub * s_ / subs, x1 = wx * s_ + (sub + 1) * s_ / subs;
        for (int y = wy * s_; y < (wy + 1) * s_; ++y)
            for (int x = x0; x < std::max(x1, x0 + 1); ++x) set(x, y, rgb);
    }
    // Red diagonal hatching over an area two blocks share.
    void hatch(const Block& b) {
        for (int y = b.y * s_; y < b.bottom() * s_; ++y)
            for (int x = b.x * s_; x < b.right() * s_; ++x)
                if (((x + y) & 7) < 2) set(x, y, 0xFF2020);
    }
    // A frame drawn around a block, outside it, so that the block's own
    // pixels all show.
    void frame(const Block& b, uint32_t rgb) {
        const int t = std::max(1, s_ / 2);
        const int x0 = b.x * s_ - t, y0 = b.y * s_ - t, x1 = b.right() * s_ + t - 1, y1 = b.bottom() * s_ + t - 1;
        for (int k = 0; k < t; ++k) {
            for (int x = x0; x <= x1; ++x) {
                set(x, y0 + k, rgb);
                set(x, y1 - k, rgb);
            }
            for (int y = y0; y <= y1; ++y) {
                set(x0 + k, y, rgb);
                set(x1 - k, y, rgb);
            }
        }
    }
    int width() const { return w_; }
    int height() const { return h_; }
    // A straight line of canvas pixels from x0, y0 to x1, y1.
    void line(int x0, int y0, int x1, int y1, uint32_t rgb) {
        const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int i = 0; i <= n; ++i)
            set(x0 + (n ? (x1 - x0) * i / n : 0), y0 + (n ? (y1 - y0) * i / n : 0), rgb);
    }
    // Text with its top left at x, y (canvas pixels), z canvas pixels a
    // glyph dot, on a black band when `band`.
    void text(int x, int y, const std::string& t, uint32_t rgb, int z, bool band) {
        if (band)
            for (int yy = y - z; yy < y + 6 * z; ++yy)
                for (int xx = x - z; xx < x + int(t.size()) * 4 * z; ++xx) set(xx, yy, 0x000000);
        for (size_t i = 0; i < t.size(); ++i) {
            const uint8_t* g = glyph(t[i]);
            if (!g) continue;
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 3; ++c)
                    if (g[r] & (4 >> c))
                        for (int dy = 0; dy < z; ++dy)
                            for (int dx = 0; dx < z; ++dx)
                                set(x + (int(i) * 4 + c) * z + dx, y + r * z + dy, rgb);
        }
    }
    vola_picture picture() {
        vola_picture p;
        std::memset(&p, 0, sizeof p);
        p.struct_size = sizeof p;
        p.width = w_;
        p.height = h_;
        p.rgba = px_.data();
        p.channels = 3;
        return p;
    }
    std::vector<uint8_t> take() { return std::move(px_); }

private:
    int s_, w_, h_;
    std::vector<uint8_t> px_;
};

uint32_t rgb_of(const uint8_t* e) { return uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2]; }

// The colour a 16-bit word shows (0x0000 too: the frame buffer holds it).
uint32_t rgb_of_word(uint16_t w) {
    auto widen = [](int v) { return uint32_t((v << 3) | (v >> 2)); };
    return widen(w & 31) << 16 | widen((w >> 5) & 31) << 8 | widen((w >> 10) & 31);
}

// Draws a file's blocks as the frame buffer holds them: 16-bit words as
// their colours, 4- and 8-bit words as the CLUT colours of the indices they
// pack, side by side within the word's cell, CLUT rows as their colours.
void draw(Canvas& cv, const TimFile& f) {
    const vola_picture& p = *f.pic;
    const int subs = f.mode == 4 ? 4 : f.mode == 8 ? 2 : 1;
    for (int y = 0; y < f.pixels.h; ++y)
        for (int wx = 0; wx < f.pixels.w; ++wx) {
            const int vx = f.pixels.x + wx, vy = f.pixels.y + y;
            if (f.mode == 16 && p.tim_words) {
                cv.cell(vx, vy, 0, 1, rgb_of_word(p.tim_words[size_t(y) * p.width + wx]));
            } else if (f.mode == 24) {
                // Three bytes a pixel across the words: show the pixel each word starts.
                const int px = std::min(p.width - 1, wx * 2 / 3);
                cv.cell(vx, vy, 0, 1, rgb_of(p.rgba + 4 * (size_t(y) * p.width + px)));
            } else {
                for (int s = 0; s < subs; ++s) {
                    const int px = wx * subs + s;
                    if (px >= p.width) break;
                    const size_t i = size_t(y) * p.width + px;
                    uint32_t c = p.rgba ? rgb_of(p.rgba + 4 * i) : 0;
                    if (p.indices && p.palette) {
                        const int row = p.palette_size / std::max(1, p.palette_rows);
                        if (p.indices[i] < row) c = rgb_of(p.palette + 4 * p.indices[i]);
                    }
                    cv.cell(vx, vy, s, subs, c);
                }
            }
        }
    if (f.has_clut && p.tim_clut_words)
        for (int y = 0; y < f.clut.h; ++y)
            for (int x = 0; x < f.clut.w; ++x)
                cv.cell(f.clut.x + x, f.clut.y + y, 0, 1, rgb_of_word(p.tim_clut_words[size_t(y) * f.clut.w + x]));
}

// Places the labels of blocks on the canvas so that no label covers
// another and none is cut by the canvas's edge: beside its block where
// there is room (below, above, right, left), else further away, joined to
// the block by a leader line. A place over no block is preferred.
class LabelPlacer {
public:
    LabelPlacer(Canvas& cv, int z, std::vector<Block> blocks) : cv_(cv), z_(z), blocks_(std::move(blocks)) {}

    void place(const Block& b, std::string t, uint32_t rgb) {
        const int s = cv_.scale();
        const int max_chars = std::max(1, (cv_.width() - 4 * z_) / (4 * z_));
        if (int(t.size()) > max_chars) t = t.substr(0, size_t(std::max(0, max_chars - 2))) + "..";
        const int tw = int(t.size()) * 4 * z_ + z_, th = 7 * z_;  // with the band around the glyphs
        const int gap = std::max(1, s / 2) + z_;
        const Px blk{b.x * s, b.y * s, b.w * s, b.h * s};
        std::vector<Px> near = {{blk.x, blk.y + blk.h + gap, tw, th},
                                {blk.x, blk.y - gap - th, tw, th},
                                {blk.x + blk.w + gap, blk.y, tw, th},
                                {blk.x - gap - tw, blk.y, tw, th}};
        // Further places: rows of label height below and above, then to the side.
        std::vector<Px> far;
        for (int k = 1; k <= 64; ++k)
            for (const int dy : {k * (th + z_), -k * (th + z_)})
                for (const int dx : {0, -tw / 2, tw / 2, -tw, tw}) {
                    far.push_back({blk.x + dx, blk.y + blk.h + gap + dy, tw, th});
                    far.push_back({blk.x + blk.w + gap + dx, blk.y + dy, tw, th});
                }
        for (const bool over_blocks : {false, true}) {
            for (int set = 0; set < 2; ++set)
                for (Px p : set == 0 ? near : far) {
                    p.x = std::clamp(p.x, 0, std::max(0, cv_.width() - tw));
                    if (p.y < 0 || p.y + th > cv_.height() || !free(p, over_blocks)) continue;
                    const bool leader = set == 1 || !touches(p, blk, gap + z_);
                    if (leader && !over_blocks && crosses_a_block(p, blk)) continue;
                    draw(p, blk, t, rgb, leader);
                    return;
                }
        }
        // No free place at all: the first beside the block, inside the canvas.
        Px p = near[0];
        p.x = std::clamp(p.x, 0, std::max(0, cv_.width() - tw));
        p.y = std::clamp(p.y, 0, std::max(0, cv_.height() - th));
        draw(p, blk, t, rgb, false);
    }

private:
    struct Px {
        int x, y, w, h;  // canvas pixels
        bool meets(const Px& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
    };
    bool free(const Px& p, bool over_blocks) const {
        for (const Px& l : labels_)
            if (l.meets(p)) return false;
        if (!over_blocks)
            for (const Block& b : blocks_) {
                const int s = cv_.scale();
                if (p.meets(Px{b.x * s - s, b.y * s - s, b.w * s + 2 * s, b.h * s + 2 * s})) return false;
            }
        return true;
    }
    // True when the leader from a label at p to its block blk would pass
    // over another block.
    bool crosses_a_block(const Px& p, const Px& blk) const {
        int x0, y0, x1, y1;
        leader_ends(p, blk, x0, y0, x1, y1);
        const int s = cv_.scale();
        const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (const Block& b : blocks_) {
            const Px o{b.x * s, b.y * s, b.w * s, b.h * s};
            if (o.x == blk.x && o.y == blk.y && o.w == blk.w && o.h == blk.h) continue;
            for (int i = 0; i <= n; ++i) {
                const int x = x0 + (n ? (x1 - x0) * i / n : 0), y = y0 + (n ? (y1 - y0) * i / n : 0);
                if (x >= o.x && x < o.x + o.w && y >= o.y && y < o.y + o.h) return true;
            }
        }
        return false;
    }
    // The ends of a leader: the label's edge nearest the block, and the
    // point of the block's frame nearest the label's middle, just outside
    // the block, so that the line covers none of its pixels.
    static void leader_ends(const Px& p, const Px& blk, int& x0, int& y0, int& x1, int& y1) {
        const int lx = p.x + p.w / 2, ly = p.y + p.h / 2;
        x1 = std::clamp(lx, blk.x - 1, blk.x + blk.w);
        y1 = std::clamp(ly, blk.y - 1, blk.y + blk.h);
        x0 = std::clamp(x1, p.x, p.x + p.w - 1);
        y0 = std::clamp(y1, p.y, p.y + p.h - 1);
    }
    static bool touches(const Px& p, const Px& b, int gap) {
        return p.meets(Px{b.x - gap, b.y - gap, b.w + 2 * gap, b.h + 2 * gap});
    }
    void draw(const Px& p, const Px& blk, const std::string& t, uint32_t rgb, bool leader) {
        if (leader) {
            int x0, y0, x1, y1;
            leader_ends(p, blk, x0, y0, x1, y1);
            cv_.line(x0, y0, x1, y1, rgb);
        }
        cv_.text(p.x + z_, p.y + z_, t, rgb, z_, true);
        labels_.push_back(p);
    }
    Canvas& cv_;
    int z_;
    std::vector<Block> blocks_;
    std::vector<Px> labels_;
};

// Outline colours, one per file, bright against the dark background.
constexpr uint32_t COLOURS[] = {0x40FF40, 0x40C0FF, 0xFFD040, 0xFF60FF, 0x60FFE0, 0xFF9040, 0xC0A0FF};

// True when two files have the same CLUT at the same place, word for word.
bool same_clut(const TimFile& a, const TimFile& b) {
    if (!a.has_clut || !b.has_clut || a.clut.x != b.clut.x || a.clut.y != b.clut.y || a.clut.w != b.clut.w ||
        a.clut.h != b.clut.h || !a.pic->tim_clut_words || !b.pic->tim_clut_words)
        return false;
    const size_t n = size_t(a.clut.w) * size_t(a.clut.h);
    return std::equal(a.pic->tim_clut_words, a.pic->tim_clut_words + n, b.pic->tim_clut_words);
}

std::string base_name(const std::string& p) {
    const size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

void placement_problems(int mode, const VramRect& pr, bool has_clut, const VramRect& cr,
                        std::vector<std::string>& errors, std::vector<std::string>& warnings) {
    const Block pixels{pr.x, pr.y, pr.w, pr.h}, clut{cr.x, cr.y, cr.w, cr.h};
    auto words = [](const Block& b) {
        return std::to_string(b.x) + "," + std::to_string(b.y) + " (" + std::to_string(b.w) + " x " +
               std::to_string(b.h) + " words)";
    };
    if (!inside(pixels))
        errors.push_back("the pixel block at " + words(pixels) + " ends past the 1024 x 512 frame buffer");
    if (has_clut && !inside(clut))
        errors.push_back("the CLUT at " + words(clut) + " ends past the 1024 x 512 frame buffer");
    if (has_clut && clut.x % 16 != 0)
        errors.push_back("the CLUT at " + std::to_string(clut.x) + "," + std::to_string(clut.y) + " starts at x " +
                         std::to_string(clut.x) + ", which is not a multiple of 16 as the hardware needs");
    if (mode == 24 || pixels.w <= 0 || pixels.h <= 0 || !inside(pixels)) return;
    const int px0 = pixels.x / PAGE_W, px1 = (pixels.right() - 1) / PAGE_W;
    const int py0 = pixels.y / PAGE_H, py1 = (pixels.bottom() - 1) / PAGE_H;
    if (px0 != px1 || py0 != py1)
        warnings.push_back("the pixel block at " + words(pixels) + " crosses texture pages, from page " +
                           std::to_string(px0 + 16 * py0) + " to page " + std::to_string(px1 + 16 * py1) +
                           " (pages are 64 words by 256 lines; a texture is sampled from the page it starts in)");
}

namespace {

std::string printed(const char* format, unsigned value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

void vram_report(const std::vector<std::string>& names, const std::vector<const vola_picture*>& pictures, int scale,
                 VramReport& r) {
    std::vector<TimFile> tims;
    for (size_t i = 0; i < pictures.size() && i < names.size(); ++i) {
        TimFile f;
        f.path = names[i];
        f.pic = pictures[i];
        const vola_picture& p = *f.pic;
        const int m = p.tim_flags & 7;
        f.mode = m == 0 ? 4 : m == 1 ? 8 : m == 2 ? 16 : 24;
        f.pixels = {p.tim_x, p.tim_y, p.tim_word_width, p.height};
        f.has_clut = p.tim_has_clut != 0;
        f.clut = {p.tim_clut_x, p.tim_clut_y, p.tim_clut_width, p.tim_clut_height};
        tims.push_back(f);
    }

    // Each line for standard output or standard error, kept in the order made.
    auto say = [&](const std::string& text) {
        r.out += text;
        r.lines.emplace_back(false, text);
    };
    auto complain = [&](const std::string& text) {
        r.err += text;
        r.lines.emplace_back(true, text);
    };
    for (const auto& f : tims) {
        VramEntry e;
        e.mode = f.mode;
        e.pixels = {f.pixels.x, f.pixels.y, f.pixels.w, f.pixels.h};
        e.has_clut = f.has_clut;
        e.clut = {f.clut.x, f.clut.y, f.clut.w, f.clut.h};
        std::string text = f.path + ": " + std::to_string(f.mode) + "-bit, pixels at " + describe(f.pixels);
        if (f.has_clut) text += ", CLUT at " + describe(f.clut);
        text += "\n";
        // The texture page word: page x in 64-word units, page y in 256-line
        // units, colour mode in bits 7-8 (semi-transparency mode 0).
        const int tmode = f.mode == 4 ? 0 : f.mode == 8 ? 1 : 2;
        e.tpage = unsigned((f.pixels.x / PAGE_W) & 15) | unsigned((f.pixels.y / PAGE_H) & 1) << 4 |
                  unsigned(tmode) << 7;
        if (f.mode == 24) text += "  no texture page: 24-bit pictures are displayed, not sampled";
        else text += printed("  tpage 0x%04x", e.tpage);
        if (f.has_clut) {
            // The CLUT word: x in 16-word units, y in lines.
            e.clut_word = unsigned((f.clut.x / 16) & 63) | unsigned(f.clut.y & 511) << 6;
            text += printed("  clut 0x%04x", e.clut_word);
        }
        say(text + "\n");
        placement_problems(f.mode, e.pixels, f.has_clut, e.clut, e.errors, e.warnings);
        // A file's own CLUT on its own pixels overwrites them.
        Block own;
        if (f.has_clut && overlap(f.pixels, f.clut, &own))
            e.errors.push_back("its pixels and its CLUT overlap at " + describe(own));
        for (const auto& line : e.errors) complain("vola: " + f.path + ": " + line + "\n");
        for (const auto& line : e.warnings) complain("vola: " + f.path + ": warning: " + line + "\n");
        if (!e.errors.empty()) r.status = 1;
        r.entries.push_back(std::move(e));
    }

    // The file whose label a CLUT is drawn with: its own, or the first of
    // those that share it.
    std::vector<size_t> clut_label(tims.size());
    for (size_t i = 0; i < tims.size(); ++i) clut_label[i] = i;
    for (size_t i = 0; i < tims.size(); ++i)
        for (size_t j = i + 1; j < tims.size(); ++j) {
            const TimFile &a = tims[i], &b = tims[j];
            const Block* ab[2] = {&a.pixels, a.has_clut ? &a.clut : nullptr};
            const Block* bb[2] = {&b.pixels, b.has_clut ? &b.clut : nullptr};
            const char* parts[2] = {"pixels", "CLUT"};
            for (int s = 0; s < 2; ++s)
                for (int t = 0; t < 2; ++t) {
                    Block o;
                    if (s == 1 && t == 1 && same_clut(a, b)) {
                        // One CLUT that both files load: shared, not overwritten.
                        say(a.path + " and " + b.path + " share the CLUT at " + describe(a.clut) + "\n");
                        r.shared_cluts.emplace_back(i, j);
                        if (clut_label[j] == j) clut_label[j] = clut_label[i];
                        continue;
                    }
                    if (ab[s] && bb[t] && overlap(*ab[s], *bb[t], &o)) {
                        complain("vola: " + a.path + " (" + parts[s] + ") and " + b.path + " (" + parts[t] +
                                 ") overlap at " + describe(o) + "\n");
                        r.overlaps.push_back({i, j, s, t, {o.x, o.y, o.w, o.h}});
                        r.status = 1;
                    }
                }
        }

    if (scale > 0) {
        Canvas cv(scale);
        // Texture page numbers, faint, at each page's top left, under the blocks.
        for (int page = 0; page < 32; ++page)
            cv.text((page % 16) * PAGE_W * scale + 3 * scale, (page / 16) * PAGE_H * scale + 3 * scale,
                    std::to_string(page), 0x585858, std::max(2, scale), false);
        for (const auto& f : tims) draw(cv, f);
        for (const auto& o : r.overlaps) cv.hatch({o.area.x, o.area.y, o.area.w, o.area.h});
        const int z = std::max(2, scale);  // label glyph size
        std::vector<Block> all;
        for (const auto& f : tims) {
            all.push_back(f.pixels);
            if (f.has_clut) all.push_back(f.clut);
        }
        for (size_t i = 0; i < tims.size(); ++i) {
            const TimFile& f = tims[i];
            const uint32_t c = COLOURS[i % (sizeof COLOURS / sizeof COLOURS[0])];
            cv.frame(f.pixels, c);
            if (f.has_clut && clut_label[i] == i) cv.frame(f.clut, c);
        }
        // Labels after every frame, so that none is drawn over.
        LabelPlacer labels(cv, z, all);
        for (size_t i = 0; i < tims.size(); ++i) {
            const TimFile& f = tims[i];
            const uint32_t c = COLOURS[i % (sizeof COLOURS / sizeof COLOURS[0])];
            labels.place(f.pixels, base_name(f.path), c);
            if (f.has_clut && clut_label[i] == i) {
                std::string names = base_name(f.path);
                for (size_t j = i + 1; j < tims.size(); ++j)
                    if (clut_label[j] == i) names += " + " + base_name(tims[j].path);
                labels.place(f.clut, "CLUT " + names, c);
            }
        }
        const vola_picture pic = cv.picture();
        r.width = pic.width;
        r.height = pic.height;
        r.rgba = cv.take();
    }
}

namespace {

// The report as one JSON object: each file's blocks, texture page (and the
// u, v offset of its texture within it, in texels and lines), tpage and
// clut words, its problems, then the overlaps and the shared CLUTs.
std::string json_of(const std::vector<std::string>& names, const VramReport& r) {
    auto rect = [](const VramRect& b) {
        return "{\"x\":" + std::to_string(b.x) + ",\"y\":" + std::to_string(b.y) + ",\"w\":" + std::to_string(b.w) +
               ",\"h\":" + std::to_string(b.h) + "}";
    };
    auto list = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
        return "[" + out + "]";
    };
    std::vector<std::string> files, problems, overlaps, shared;
    for (size_t i = 0; i < r.entries.size() && i < names.size(); ++i) {
        const VramEntry& e = r.entries[i];
        const int per_word = e.mode == 4 ? 4 : e.mode == 8 ? 2 : 1;
        std::string f = "{\"file\":" + json_string(names[i]) + ",\"depth\":" + std::to_string(e.mode) +
                        ",\"pixels\":" + rect(e.pixels) + ",\"clut\":" + (e.has_clut ? rect(e.clut) : "null");
        if (e.mode == 24)
            f += ",\"tpage\":null,\"page\":null,\"u\":null,\"v\":null";
        else
            f += ",\"tpage\":" + std::to_string(e.tpage) + ",\"page\":" +
                 std::to_string((e.pixels.x / PAGE_W) % 16 + 16 * ((e.pixels.y / PAGE_H) % 2)) + ",\"u\":" +
                 std::to_string((e.pixels.x % PAGE_W) * per_word) + ",\"v\":" + std::to_string(e.pixels.y % PAGE_H);
        f += ",\"clut_word\":" + (e.has_clut ? std::to_string(e.clut_word) : std::string("null")) + "}";
        files.push_back(f);
        for (const auto& line : e.errors)
            problems.push_back("{\"file\":" + json_string(names[i]) + ",\"error\":" + json_string(line) + "}");
        for (const auto& line : e.warnings)
            problems.push_back("{\"file\":" + json_string(names[i]) + ",\"warning\":" + json_string(line) + "}");
    }
    static const char* const parts[2] = {"pixels", "CLUT"};
    for (const auto& o : r.overlaps)
        overlaps.push_back("{\"a\":" + json_string(names[o.a]) + ",\"a_block\":\"" + parts[o.part_a] + "\",\"b\":" +
                           json_string(names[o.b]) + ",\"b_block\":\"" + parts[o.part_b] + "\",\"area\":" +
                           rect(o.area) + "}");
    for (const auto& [a, b] : r.shared_cluts)
        shared.push_back("{\"files\":[" + json_string(names[a]) + "," + json_string(names[b]) + "],\"clut\":" +
                         rect(r.entries[a].clut) + "}");
    return "{\"files\":" + list(files) + ",\"overlaps\":" + list(overlaps) + ",\"shared_cluts\":" + list(shared) +
           ",\"problems\":" + list(problems) + "}\n";
}

}  // namespace

int run_vram(const std::vector<std::string>& files, const std::string& png, int scale, bool json) {
    std::vector<std::string> names;
    std::vector<const vola_picture*> pictures;
    int status = 0;
    for (const auto& path : files) {
        vola_picture* pic = nullptr;
        vola_message msg;
        if (vola_load(path.c_str(), nullptr, &pic, &msg) != VOLA_STATUS_OK) {
            std::fprintf(stderr, "vola: %s: %s\n", path.c_str(), msg.text);
            status = 1;
            continue;
        }
        if (pic->format != VOLA_FILE_TIM) {
            std::fprintf(stderr, "vola: %s: not a TIM file (%s)\n", path.c_str(), vola_format_name(pic->format));
            vola_picture_free(pic);
            status = 1;
            continue;
        }
        names.push_back(path);
        pictures.push_back(pic);
    }
    VramReport r;
    vram_report(names, pictures, png.empty() ? 0 : scale, r);
    // With json the facts are one object on standard output; the problems
    // are still told on standard error.
    for (const auto& [to_stderr, text] : r.lines)
        if (to_stderr || !json) std::fputs(text.c_str(), to_stderr ? stderr : stdout);
    if (json) std::fputs(json_of(names, r).c_str(), stdout);
    if (r.status) status = 1;
    if (!png.empty()) {
        vola_picture pic;
        std::memset(&pic, 0, sizeof pic);
        pic.struct_size = sizeof pic;
        pic.width = r.width;
        pic.height = r.height;
        pic.rgba = r.rgba.data();
        pic.channels = 3;
        vola_save_options opt;
        vola_save_options_init(&opt);
        opt.format = VOLA_FILE_PNG;
        vola_message msg;
        if (vola_save(&pic, png.c_str(), &opt, &msg) != VOLA_STATUS_OK) {
            std::fprintf(stderr, "vola: %s: %s\n", png.c_str(), msg.text);
            status = 1;
        }
    }
    for (auto* p : pictures) vola_picture_free(const_cast<vola_picture*>(p));
    return status;
}

}  // namespace vola::tool
