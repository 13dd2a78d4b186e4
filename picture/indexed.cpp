// Palettes for indexed targets: the picture's own palette when it fits, an
// exact palette when the picture has few enough colours, otherwise a
// deterministic reduction (median cut refined by k-means), onto which the
// pixels are mapped with or without dithering.
#include "layer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace vola::codec {

namespace {

// Colours are packed as red << 24 | green << 16 | blue << 8 | alpha, so that
// their numeric order is the order of red, then green, blue and alpha.
inline uint32_t pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return (r << 24) | (g << 16) | (b << 8) | a;
}
inline uint8_t channel(uint32_t c, int i) { return uint8_t(c >> (24 - 8 * i)); }

// The colour of every pixel at the target's precision: bits per colour
// channel (the top bits of each 8-bit value), alpha at 8 bits. True in
// `opaque` when every pixel has alpha 255.
std::vector<uint32_t> pixel_colours(const vola_picture& pic, int bits, bool& opaque) {
    const uint32_t m = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    const uint32_t mask = pack(m, m, m, 0xFF);
    const size_t n = size_t(pic.width) * size_t(pic.height);
    std::vector<uint32_t> out(n);
    const uint8_t* p = pic.rgba;
    uint32_t alpha_and = 0xFF;
    for (size_t i = 0; i < n; ++i, p += 4) {
        out[i] = pack(p[0], p[1], p[2], p[3]) & mask;
        alpha_and &= p[3];
    }
    opaque = alpha_and == 0xFF;
    return out;
}

// Tries the exact palette: the distinct colours in order of first appearance.
// False when there are more than capacity of them.
bool exact_palette(const std::vector<uint32_t>& colours, int capacity, Indexed& out) {
    std::unordered_map<uint32_t, uint8_t> seen;
    seen.reserve(size_t(capacity) * 2);
    out.make(colours.size());
    out.palette.clear();
    uint32_t last = 0;
    uint8_t last_index = 0;
    bool have_last = false;
    for (size_t i = 0; i < colours.size(); ++i) {
        const uint32_t c = colours[i];
        if (!have_last || c != last) {
            auto it = seen.find(c);
            if (it == seen.end()) {
                if (seen.size() == size_t(capacity)) return false;
                it = seen.emplace(c, uint8_t(seen.size())).first;
                for (int k = 0; k < 4; ++k) out.palette.push_back(channel(c, k));
            }
            last = c;
            last_index = it->second;
            have_last = true;
        }
        out.made[i] = last_index;
    }
    if (out.palette.empty()) out.palette = {0, 0, 0, 255};
    return true;
}

// A group of equal (or nearly equal) colours: its pixel count and the sums of
// its channels, so that means stay exact.
struct Bin {
    double count;
    double sum[4];
    double mean(int c) const { return sum[c] / count; }
};

struct Box {
    size_t begin, end;  // range of bins
    double error;       // sum of squared distances to the box's mean
    int axis;           // channel of the largest spread
};

using Centre = std::array<double, 4>;

// Measures bins [begin, end) over the first `ch` channels (3, or 4 with alpha).
Box measure(const std::vector<Bin>& bins, size_t begin, size_t end, int ch) {
    double n = 0, s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        const Bin& b = bins[i];
        n += b.count;
        for (int c = 0; c < ch; ++c) {
            s[c] += b.sum[c];
            q[c] += b.sum[c] * b.mean(c);
        }
    }
    Box box{begin, end, 0.0, 0};
    double widest = -1;
    for (int c = 0; c < ch; ++c) {
        const double spread = q[c] - s[c] * s[c] / n;
        box.error += spread;
        if (spread > widest) {
            widest = spread;
            box.axis = c;
        }
    }
    if (end - begin < 2) box.error = 0;
    return box;
}

// Splits the colour space into at most k boxes, always cutting the box with
// the largest squared error along its widest channel at the pixel median;
// returns the boxes' mean colours.
std::vector<Centre> median_cut(std::vector<Bin>& bins, int k, int ch) {
    std::vector<Box> boxes{measure(bins, 0, bins.size(), ch)};
    while (int(boxes.size()) < k) {
        size_t pick = 0;
        for (size_t i = 1; i < boxes.size(); ++i)
            if (boxes[i].error > boxes[pick].error) pick = i;
        const Box box = boxes[pick];
        if (box.error <= 0) break;
        const int axis = box.axis;
        std::sort(bins.begin() + long(box.begin), bins.begin() + long(box.end),
                  [axis, ch](const Bin& a, const Bin& b) {
                      const double ma = a.mean(axis), mb = b.mean(axis);
                      if (ma != mb) return ma < mb;
                      for (int c = 0; c < ch; ++c)
                          if (a.mean(c) != b.mean(c)) return a.mean(c) < b.mean(c);
                      return false;
                  });
        double total = 0;
        for (size_t i = box.begin; i < box.end; ++i) total += bins[i].count;
        double run = 0;
        size_t cut = box.begin + 1;
        for (size_t i = box.begin; i < box.end - 1; ++i) {
            run += bins[i].count;
            cut = i + 1;
            if (run >= total / 2) break;
        }
        boxes[pick] = measure(bins, box.begin, cut, ch);
        boxes.push_back(measure(bins, cut, box.end, ch));
    }
    std::vector<Centre> means;
    for (const Box& box : boxes) {
        double n = 0, s[4] = {0, 0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            n += bins[i].count;
            for (int c = 0; c < 4; ++c) s[c] += bins[i].sum[c];
        }
        means.push_back({s[0] / n, s[1] / n, s[2] / n, s[3] / n});
    }
    return means;
}

// Moves each centre to the mean of the bins nearest to it, four times over.
// Centres are searched in order of red, outwards from the bin's red, and the
// walk stops once red alone is farther than the best centre so far.
void refine(const std::vector<Bin>& bins, std::vector<Centre>& centres, int ch) {
    const size_t k = centres.size();
    std::vector<size_t> order(k);
    for (int round = 0; round < 4; ++round) {
        for (size_t j = 0; j < k; ++j) order[j] = j;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return centres[a][0] != centres[b][0] ? centres[a][0] < centres[b][0] : a < b;
        });
        std::vector<double> reds(k);
        for (size_t j = 0; j < k; ++j) reds[j] = centres[order[j]][0];
        std::vector<std::array<double, 5>> acc(k, {0, 0, 0, 0, 0});
        for (const Bin& b : bins) {
            const double m[4] = {b.mean(0), b.mean(1), b.mean(2), b.mean(3)};
            const size_t start = size_t(std::lower_bound(reds.begin(), reds.end(), m[0]) - reds.begin());
            size_t best = order[start < k ? start : k - 1];
            double best_d = INFINITY;
            auto consider = [&](size_t j) {
                double d = 0;
                for (int c = 0; c < ch; ++c) d += (m[c] - centres[j][c]) * (m[c] - centres[j][c]);
                if (d < best_d || (d == best_d && j < best)) {
                    best_d = d;
                    best = j;
                }
            };
            for (size_t i = start; i < k; ++i) {
                const double dr = reds[i] - m[0];
                if (dr * dr > best_d) break;
                consider(order[i]);
            }
            for (size_t i = start; i-- > 0;) {
                const double dr = m[0] - reds[i];
                if (dr * dr > best_d) break;
                consider(order[i]);
            }
            for (int c = 0; c < 4; ++c) acc[best][c] += b.sum[c];
            acc[best][4] += b.count;
        }
        for (size_t j = 0; j < k; ++j)
            if (acc[j][4] > 0)
                for (int c = 0; c < 4; ++c) centres[j][c] = acc[j][c] / acc[j][4];
    }
}

// Rounds a channel mean to the nearest value the target keeps.
uint8_t to_grid(double v, int bits) {
    const int step = 1 << (8 - std::min(bits, 8));
    long level = std::lround(v / step);
    const long top = 255 / step;
    level = std::clamp(level, 0L, top);
    return uint8_t(level * step);
}

// Finds the palette entry nearest to a colour, the lowest index on a tie.
// Entries are kept sorted by red, so the search walks outwards from the
// colour's red and stops once red alone is farther than the best so far.
class NearestSearch {
public:
    NearestSearch(const std::vector<uint8_t>& palette, int ch) : ch_(ch) {
        for (size_t i = 0; i < palette.size() / 4; ++i)
            entries_.push_back(Entry{{palette[4 * i], palette[4 * i + 1], palette[4 * i + 2],
                                      palette[4 * i + 3]},
                                     int(i)});
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.c[0] != b.c[0] ? a.c[0] < b.c[0] : a.index < b.index;
        });
    }

    uint8_t find(uint32_t colour) const {
        const int want[4] = {channel(colour, 0), channel(colour, 1), channel(colour, 2), channel(colour, 3)};
        const size_t n = entries_.size();
        const size_t start = size_t(std::lower_bound(entries_.begin(), entries_.end(), want[0],
                                                     [](const Entry& e, int v) { return e.c[0] < v; }) -
                                    entries_.begin());
        int best = 0, best_d = 1 << 30;
        auto consider = [&](const Entry& e) {
            int d = 0;
            for (int c = 0; c < ch_; ++c) d += (want[c] - e.c[c]) * (want[c] - e.c[c]);
            if (d < best_d || (d == best_d && e.index < best)) {
                best_d = d;
                best = e.index;
            }
        };
        for (size_t i = start; i < n; ++i) {
            const int dr = entries_[i].c[0] - want[0];
            if (dr * dr > best_d) break;
            consider(entries_[i]);
        }
        for (size_t i = start; i-- > 0;) {
            const int dr = want[0] - entries_[i].c[0];
            if (dr * dr > best_d) break;
            consider(entries_[i]);
        }
        return uint8_t(best);
    }

private:
    struct Entry {
        int c[4];
        int index;
    };
    int ch_;
    std::vector<Entry> entries_;
};

// The distinct colours of a picture with their pixel counts, in colour order,
// and the way back from a colour to its place in that list.
struct Histogram {
    std::vector<uint32_t> colours;
    std::vector<uint32_t> counts;
    // Large opaque pictures: a table over every colour of the target's precision.
    bool table = false;
    int bits = 8;
    std::vector<uint32_t> slot;  // colour key -> position in colours (table only)

    static uint32_t key(uint32_t c, int bits) {
        const int s = 8 - bits;
        const uint32_t m = (1u << bits) - 1;
        return ((c >> (24 + s)) & m) << (2 * bits) | ((c >> (16 + s)) & m) << bits | ((c >> (8 + s)) & m);
    }

    size_t position(uint32_t c) const {
        if (table) return slot[key(c, bits)];
        return size_t(std::lower_bound(colours.begin(), colours.end(), c) - colours.begin());
    }
};

Histogram histogram(const std::vector<uint32_t>& colours, int bits, bool opaque) {
    Histogram h;
    h.bits = bits;
    // A table of every colour costs 4 bytes a colour (64 MiB at 8 bits);
    // sorting costs more once the picture has a million pixels or so. A
    // table over alpha as well would be too large, so pictures with alpha sort.
    h.table = opaque && (3 * bits <= 15 || colours.size() >= (size_t(1) << 20));
    if (h.table) {
        const size_t cells = size_t(1) << (3 * bits);
        std::vector<uint32_t> count(cells, 0u);
        for (uint32_t c : colours) ++count[Histogram::key(c, bits)];
        h.slot.assign(cells, 0u);
        const int s = 8 - bits;
        const uint32_t m = (1u << bits) - 1;
        for (size_t k = 0; k < cells; ++k)
            if (count[k]) {
                h.slot[k] = uint32_t(h.colours.size());
                const uint32_t r = (uint32_t(k) >> (2 * bits)) & m, g = (uint32_t(k) >> bits) & m,
                               b = uint32_t(k) & m;
                h.colours.push_back(pack(r << s, g << s, b << s, 0xFF));
                h.counts.push_back(count[k]);
            }
        return h;
    }
    std::vector<uint32_t> sorted(colours);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        h.colours.push_back(sorted[i]);
        h.counts.push_back(uint32_t(j - i));
        i = j;
    }
    return h;
}

// Reduces the colours to at most capacity palette entries; distinct is the
// number of colours there were.
void reduce(const std::vector<uint32_t>& colours, int capacity, int bits, bool opaque, Indexed& out,
            size_t& distinct) {
    const Histogram hist = histogram(colours, bits, opaque);
    distinct = hist.colours.size();
    const int ch = opaque ? 3 : 4;

    // Many distinct colours are grouped by their top six bits per channel
    // (top five, and three of alpha, when there is alpha) first, which keeps
    // the cut and the refinement fast.
    std::vector<Bin> bins;
    if (hist.colours.size() <= 65536) {
        bins.reserve(hist.colours.size());
        for (size_t i = 0; i < hist.colours.size(); ++i) {
            const double n = hist.counts[i];
            const uint32_t c = hist.colours[i];
            bins.push_back(Bin{n, {channel(c, 0) * n, channel(c, 1) * n, channel(c, 2) * n, channel(c, 3) * n}});
        }
    } else {
        std::vector<Bin> grid(size_t(1) << 18, Bin{0, {0, 0, 0, 0}});
        for (size_t i = 0; i < hist.colours.size(); ++i) {
            const uint32_t c = hist.colours[i];
            const size_t r = channel(c, 0), g = channel(c, 1), b = channel(c, 2), a = channel(c, 3);
            const size_t cell = opaque ? (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2)
                                       : (r >> 3) << 13 | (g >> 3) << 8 | (b >> 3) << 3 | (a >> 5);
            Bin& bin = grid[cell];
            const double n = hist.counts[i];
            bin.count += n;
            for (int k = 0; k < 4; ++k) bin.sum[k] += channel(c, k) * n;
        }
        for (const Bin& b : grid)
            if (b.count > 0) bins.push_back(b);
    }

    std::vector<Centre> centres = median_cut(bins, capacity, ch);
    refine(bins, centres, ch);
    out.palette.clear();
    for (const auto& c : centres)
        out.palette.insert(out.palette.end(), {to_grid(c[0], bits), to_grid(c[1], bits),
                                               to_grid(c[2], bits), to_grid(c[3], 8)});

    // Every distinct colour goes to its nearest entry; pixels look theirs up.
    const NearestSearch search(out.palette, ch);
    std::vector<uint8_t> choice(hist.colours.size());
    for (size_t i = 0; i < hist.colours.size(); ++i) choice[i] = search.find(hist.colours[i]);
    out.make(colours.size());
    for (size_t i = 0; i < colours.size(); ++i) out.made[i] = choice[hist.position(colours[i])];
}

// The picture's own indices and first palette row, when they fit in
// capacity entries: as they are, or cut to the entries in use (noted).
// Indices past the row are black, as the picture's rgba has them.
bool own_palette(const vola_picture& pic, int capacity, Context& ctx, Indexed& out) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const int row = pic.palette_size / std::max(pic.palette_rows, 1);
    auto entry = [&](int i) -> std::array<uint8_t, 4> {
        if (i < row) return {pic.palette[4 * i], pic.palette[4 * i + 1], pic.palette[4 * i + 2], pic.palette[4 * i + 3]};
        return {0, 0, 0, 255};
    };
    const int entries = std::max(row, int(highest_index(pic.indices, n)) + 1);
    if (entries <= capacity) {
        // The indices as they are, without a copy.
        out.indices = {pic.indices, n};
        out.palette.clear();
        for (int i = 0; i < entries; ++i) {
            const auto e = entry(i);
            out.palette.insert(out.palette.end(), e.begin(), e.end());
        }
        return true;
    }
    // A palette larger than the target holds may use few enough entries.
    std::array<bool, 256> used{};
    for (size_t i = 0; i < n; ++i) used[pic.indices[i]] = true;
    std::array<uint8_t, 256> remap{};
    int kept = 0;
    for (int i = 0; i < 256; ++i)
        if (used[size_t(i)]) remap[size_t(i)] = uint8_t(kept++);
    if (kept > capacity) return false;
    out.palette.clear();
    for (int i = 0; i < 256; ++i)
        if (used[size_t(i)]) {
            const auto e = entry(i);
            out.palette.insert(out.palette.end(), e.begin(), e.end());
        }
    out.make(n);
    for (size_t i = 0; i < n; ++i) out.made[i] = remap[pic.indices[i]];
    ctx.note("palette of " + std::to_string(entries) + " entries cut to the " + std::to_string(kept) +
             " in use");
    return true;
}

}  // namespace

uint8_t highest_index(const uint8_t* indices, size_t n) {
    size_t i = 0;
    uint8_t top = 0;
#if defined(__SSE2__)
    if (n >= 64) {
        __m128i m0 = _mm_setzero_si128(), m1 = m0, m2 = m0, m3 = m0;
        for (; i + 64 <= n; i += 64) {
            const __m128i* p = reinterpret_cast<const __m128i*>(indices + i);
            m0 = _mm_max_epu8(m0, _mm_loadu_si128(p));
            m1 = _mm_max_epu8(m1, _mm_loadu_si128(p + 1));
            m2 = _mm_max_epu8(m2, _mm_loadu_si128(p + 2));
            m3 = _mm_max_epu8(m3, _mm_loadu_si128(p + 3));
        }
        top = largest_byte(_mm_max_epu8(_mm_max_epu8(m0, m1), _mm_max_epu8(m2, m3)));
    }
#endif
    for (; i < n; ++i) top = std::max(top, indices[i]);
    return top;
}

int rgba_from_indices(vola_picture& pic, Context& ctx, PixelBuffer<uint8_t>& storage) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const int st = ctx.reserve("picture", uint64_t(n) * 4);
    if (st != VOLA_STATUS_OK) return st;
    storage = {};
    storage.resize(n * 4);
    uint8_t* out = storage.data();
    // The first row's colours as words; indices past it are opaque black.
    const int row = pic.palette_size / std::max(pic.palette_rows, 1);
    uint32_t colours[256];
    static const uint8_t black[4] = {0, 0, 0, 255};
    for (int x = 0; x < 256; ++x) std::memcpy(&colours[x], x < row ? pic.palette + 4 * x : black, 4);
    for (size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, &colours[pic.indices[i]], 4);
    pic.rgba = out;
    return VOLA_STATUS_OK;
}

int make_indexed(const vola_picture& pic, int max_colours, int bits, int dither, Context& ctx, Indexed& out) {
    const int capacity = std::clamp(max_colours, 1, 256);
    bits = std::clamp(bits, 1, 8);
    const size_t n = size_t(pic.width) * size_t(pic.height);
    // The colours of every pixel and the indices.
    const int st = ctx.reserve("palette", uint64_t(n) * 5);
    if (st != VOLA_STATUS_OK) return st;
    out = Indexed{};
    if (pic.indices && pic.palette && pic.palette_size > 0 && own_palette(pic, capacity, ctx, out))
        return VOLA_STATUS_OK;
    // From here on the colours count: an indexed picture given without
    // rgba has it made now.
    vola_picture full = pic;
    PixelBuffer<uint8_t> expanded;
    if (!full.rgba) {
        const int made = rgba_from_indices(full, ctx, expanded);
        if (made != VOLA_STATUS_OK) return made;
    }
    bool opaque = true;
    const std::vector<uint32_t> colours = pixel_colours(full, bits, opaque);
    if (exact_palette(colours, capacity, out)) {
        if (pic.indices)
            ctx.note("palette rebuilt: " + std::to_string(out.entries()) + " distinct colours");
        return VOLA_STATUS_OK;
    }
    out.palette.clear();
    out.made.clear();
    out.indices = {};
    size_t distinct = 0;
    reduce(colours, capacity, bits, opaque, out, distinct);
    // The reduction's own mapping takes each colour's nearest entry; a
    // dithered one is made again from the pixels, measured at what the
    // target shows.
    if (dither == VOLA_DITHER_ORDERED || dither == VOLA_DITHER_FLOYD_STEINBERG)
        map_to_palette(full.rgba, pic.width, pic.height, out.palette.data(), int(out.entries()), bits == 5 ? 5 : 8,
                       dither, out.made.data());
    const char* how = dither == VOLA_DITHER_ORDERED           ? "ordered dithering"
                      : dither == VOLA_DITHER_FLOYD_STEINBERG ? "Floyd-Steinberg dithering"
                                                              : "no dithering";
    ctx.note(std::to_string(distinct) + " colours reduced to " + std::to_string(out.entries()) +
             " by median cut refined by k-means (" + how + ")");
    return VOLA_STATUS_OK;
}

namespace {

// The word the rules give each pixel of pic (which has rgba): its own STP
// bit (pixel or CLUT entry) when it has one, its index for the index key.
void pixel_words(const vola_picture& pic, TimWordRules& rules, std::vector<uint16_t>& words) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    words.resize(n);
    const int row = pic.indices ? pic.palette_size / std::max(pic.palette_rows, 1) : 0;
    const bool own_stp = pic.stp || (pic.indices && pic.palette_stp);
    if (!own_stp && !(rules.index_key() && pic.indices)) {
        // Several pixels at a time; the words come out little-endian, which
        // is the host's order (see core/).
        rules.direct_words(pic.rgba, n, reinterpret_cast<uint8_t*>(words.data()));
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* c = pic.rgba + 4 * i;
        const int index = pic.indices ? pic.indices[i] : -1;
        int stp = -1;
        if (pic.stp) stp = pic.stp[i];
        else if (pic.indices && pic.palette_stp && index < row) stp = pic.palette_stp[index];
        words[i] = rules.word(c[0] >> 3, c[1] >> 3, c[2] >> 3, c, stp, index);
    }
}

// The colour a visible word stands for in a reduction: its 5-bit channels
// as the top bits of 8, and alpha 128 with STP, 255 without.
uint32_t word_colour(uint16_t w) {
    return pack(uint32_t(w & 31) << 3, uint32_t((w >> 5) & 31) << 3, uint32_t((w >> 10) & 31) << 3,
                (w & 0x8000) ? TIM_STP_ALPHA : 255u);
}

// The 5-bit channel whose shown value, (v << 3) | (v >> 2), is nearest to v.
int nearest_level(double v) {
    int best = 0;
    double best_d = 1e9;
    for (int q = std::clamp(int(v / 8.25) - 1, 0, 31); q <= std::min(31, int(v / 8.25) + 1); ++q) {
        const double d = std::abs(widen5(q) - v);
        if (d < best_d) best_d = d, best = q;
    }
    return best;
}

// The word of a reduced entry: the 5-bit colour shown nearest its mean. A
// mean that rounds to black without STP would be 0x0000, which is not drawn:
// it takes the black rule's word, and blue 1 where that rule makes black
// transparent.
uint16_t entry_word(const Centre& c, int black_rule) {
    uint16_t w = uint16_t(nearest_level(c[0]) | nearest_level(c[1]) << 5 | nearest_level(c[2]) << 10);
    if (c[3] < (int(TIM_STP_ALPHA) + 255) / 2.0) w |= 0x8000;
    if (w == 0) w = black_rule == VOLA_BLACK_VISIBLE ? 0x8000 : 0x0400;
    return w;
}

}  // namespace

size_t count_tim_words(const vola_picture& pic, const vola_save_options& opt, size_t limit) {
    vola_save_options own = opt;
    if (!pic.indices) own.flags &= ~uint32_t(VOLA_SAVE_INDEX_KEY);  // it names an entry made later
    TimWordRules rules(own);
    std::vector<uint16_t> words;
    pixel_words(pic, rules, words);
    std::vector<uint8_t> seen(65536, 0);
    size_t distinct = 0;
    for (const uint16_t w : words)
        if (!seen[w]) {
            seen[w] = 1;
            if (++distinct > limit) break;
        }
    return distinct;
}

int make_tim_clut(const vola_picture& pic, int capacity, const vola_save_options& opt, Context& ctx, Indexed& out,
                  std::vector<uint16_t>& clut) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    int st = ctx.reserve("palette", uint64_t(n) * 3);
    if (st != VOLA_STATUS_OK) return st;
    vola_picture full = pic;
    PixelBuffer<uint8_t> expanded;
    if (!full.rgba) {
        st = rgba_from_indices(full, ctx, expanded);
        if (st != VOLA_STATUS_OK) return st;
    }
    // For direct colour the index key names an entry of the CLUT made here,
    // so it waits until the CLUT is made.
    vola_save_options own = opt;
    const bool late_index_key = (opt.flags & VOLA_SAVE_INDEX_KEY) && !pic.indices;
    if (late_index_key) own.flags &= ~uint32_t(VOLA_SAVE_INDEX_KEY);
    TimWordRules rules(own);
    std::vector<uint16_t> words;
    pixel_words(full, rules, words);

    // The words in use, in order of first appearance, and their pixel counts.
    std::vector<uint32_t> count(65536, 0);
    std::vector<uint16_t> order;
    for (const uint16_t w : words)
        if (count[w]++ == 0 && w != 0) order.push_back(w);
    const bool clear = count[0] > 0;
    const size_t visible = std::max(1, capacity - (clear ? 1 : 0));

    clut.clear();
    if (clear) clut.push_back(0);
    std::vector<uint8_t> slot(65536, 0);  // word -> entry
    const bool reduced = order.size() > visible;
    if (!reduced) {
        for (const uint16_t w : order) {
            slot[w] = uint8_t(clut.size());
            clut.push_back(w);
        }
    } else {
        // The reduction works on the source's colours, not on the words'
        // truncated channels: pixels are summed in cells of 6 bits a channel
        // (one set of cells for each alpha class, STP or not), so the means
        // stay exact, and each entry is then the 5-bit colour whose shown
        // value is nearest its mean.
        constexpr size_t CELLS = size_t(1) << 18;
        bool stp = false;
        for (const uint16_t w : order) stp = stp || (w & 0x8000);
        std::vector<Bin> grid((stp ? 2 : 1) * CELLS, Bin{0, {0, 0, 0, 0}});
        auto cell_of = [&](size_t i) {
            const uint8_t* c = full.rgba + 4 * i;
            return ((words[i] & 0x8000) ? CELLS : 0) | size_t(c[0] >> 2) << 12 | size_t(c[1] >> 2) << 6 | size_t(c[2] >> 2);
        };
        for (size_t i = 0; i < n; ++i) {
            if (words[i] == 0) continue;
            const uint8_t* c = full.rgba + 4 * i;
            Bin& b = grid[cell_of(i)];
            b.count += 1;
            b.sum[0] += c[0];
            b.sum[1] += c[1];
            b.sum[2] += c[2];
            b.sum[3] += (words[i] & 0x8000) ? TIM_STP_ALPHA : 255;
        }
        // The cut and its refinement take the cells together by the word
        // their colours truncate to (eight cells a word), which bounds their
        // work at 65536 bins; the pixels then go to entries cell by cell.
        std::vector<uint32_t> filled;  // the cells in use
        std::vector<Bin> by_word(65536, Bin{0, {0, 0, 0, 0}});
        for (size_t k = 0; k < grid.size(); ++k) {
            const Bin& g = grid[k];
            if (g.count <= 0) continue;
            filled.push_back(uint32_t(k));
            const size_t w = (k >= CELLS ? 0x8000 : 0) | ((k >> 13) & 31) | ((k >> 7) & 31) << 5 | ((k >> 1) & 31) << 10;
            Bin& b = by_word[w];
            b.count += g.count;
            for (int c = 0; c < 4; ++c) b.sum[c] += g.sum[c];
        }
        std::vector<Bin> all;
        for (const Bin& b : by_word)
            if (b.count > 0) all.push_back(b);
        by_word = {};
        const int ch = stp ? 4 : 3;
        // Means that round to one word are one entry: the cut is asked for
        // more boxes until the distinct words fill the entries, or no
        // further split helps.
        std::vector<uint16_t> best;
        size_t ask = visible;
        for (int round = 0; round < 6; ++round) {
            std::vector<Bin> bins = all;
            std::vector<Centre> centres = median_cut(bins, int(std::min<size_t>(ask, 256)), ch);
            refine(bins, centres, ch);
            std::vector<uint16_t> got;
            std::vector<uint8_t> have(65536, 0);
            for (const Centre& c : centres) {
                const uint16_t w = entry_word(c, rules.black_rule());
                if (!have[w]) {
                    have[w] = 1;
                    got.push_back(w);
                }
            }
            if (got.size() > visible) break;
            best = std::move(got);
            if (best.size() == visible || centres.size() < std::min<size_t>(ask, 256) || ask >= 256) break;
            ask += visible - best.size();
        }
        // Each cell goes to the entry whose shown colour is nearest its mean.
        std::vector<uint8_t> palette;
        for (const uint16_t w : best)
            palette.insert(palette.end(), {uint8_t(widen5(w & 31)), uint8_t(widen5((w >> 5) & 31)),
                                           uint8_t(widen5((w >> 10) & 31)), uint8_t((w & 0x8000) ? TIM_STP_ALPHA : 255)});
        const NearestSearch search(palette, ch);
        const size_t first = clut.size();
        clut.insert(clut.end(), best.begin(), best.end());
        std::vector<uint8_t> cell_entry(grid.size(), 0);
        for (const uint32_t k : filled) {
            const Bin& b = grid[k];
            const uint32_t mean = pack(uint32_t(std::lround(b.mean(0))), uint32_t(std::lround(b.mean(1))),
                                       uint32_t(std::lround(b.mean(2))), uint32_t(std::lround(b.mean(3))));
            cell_entry[k] = uint8_t(first + search.find(mean));
        }
        grid = {};
        uint8_t* made = out.make(n);
        for (size_t i = 0; i < n; ++i) made[i] = words[i] == 0 ? 0 : cell_entry[cell_of(i)];
    }
    if (!reduced) {
        uint8_t* made = out.make(n);
        for (size_t i = 0; i < n; ++i) made[i] = slot[words[i]];
    }
    uint8_t* made = out.made.data();
    if (reduced && (opt.dither == VOLA_DITHER_ORDERED || opt.dither == VOLA_DITHER_FLOYD_STEINBERG)) {
        // Dithered onto the visible entries, each pixel with the alpha of its
        // word's class; transparent pixels keep entry 0.
        std::vector<uint8_t> shown(full.rgba, full.rgba + 4 * n), palette;
        for (size_t i = 0; i < n; ++i) shown[4 * i + 3] = channel(word_colour(words[i]), 3);
        const size_t first = clear ? 1 : 0;
        for (size_t e = first; e < clut.size(); ++e) {
            const uint32_t c = word_colour(clut[e]);
            palette.insert(palette.end(), {channel(c, 0), channel(c, 1), channel(c, 2), channel(c, 3)});
        }
        std::vector<uint8_t> mapped(n);
        map_to_palette(shown.data(), pic.width, pic.height, palette.data(), int(clut.size() - first), 5, opt.dither,
                       mapped.data());
        for (size_t i = 0; i < n; ++i)
            if (words[i] != 0) made[i] = uint8_t(mapped[i] + first);
    }
    // The index key names an entry of the CLUT made here.
    if (late_index_key) {
        const int k = opt.transparent_index;
        if (k >= 0 && size_t(k) < clut.size()) {
            if (clut[size_t(k)] != 0) {
                clut[size_t(k)] = 0;
                ctx.note("TIM: 1 CLUT entry of index " + std::to_string(k) + " made transparent (0x0000)");
            }
        } else {
            ctx.note("TIM: the index key " + std::to_string(k) + " matched no CLUT entry: the CLUT has " +
                     std::to_string(clut.size()) + (clut.size() == 1 ? " entry" : " entries"));
        }
    }
    rules.report(ctx, "pixels");
    out.palette.clear();
    for (const uint16_t w : clut) {
        uint8_t e[4] = {uint8_t(widen5(w & 31)), uint8_t(widen5((w >> 5) & 31)), uint8_t(widen5((w >> 10) & 31)),
                        uint8_t(w == 0 ? 0 : 255)};
        out.palette.insert(out.palette.end(), e, e + 4);
    }
    if (reduced) {
        const char* how = opt.dither == VOLA_DITHER_ORDERED           ? "ordered dithering"
                          : opt.dither == VOLA_DITHER_FLOYD_STEINBERG ? "Floyd-Steinberg dithering"
                                                                      : "no dithering";
        ctx.note(std::to_string(order.size() + (clear ? 1 : 0)) + " colours reduced to " +
                 std::to_string(clut.size()) + " by median cut refined by k-means (" + how + ")" +
                 (clear ? "; one entry is the transparent 0x0000" : ""));
    } else if (pic.indices) {
        ctx.note("palette rebuilt: " + std::to_string(clut.size()) + " distinct colours");
    }
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
