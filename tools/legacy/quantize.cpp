// Palette building and colour reduction for indexed targets.
#include "quantize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace vola::tool::legacy {

namespace {

// Colours are packed as red << 16 | green << 8 | blue.
inline uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return (r << 16) | (g << 8) | b; }
inline Rgb unpack(uint32_t c) { return Rgb{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }

// The colour of every pixel at the target's precision.
Buffer<uint32_t> pixel_colours(const Picture& pic, int bits) {
    const uint32_t mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    const size_t n = pic.pixel_count();
    Buffer<uint32_t> out(n);
    if (pic.indexed) {
        std::array<uint32_t, 256> lut{};
        for (size_t i = 0; i < pic.palette.size(); ++i) {
            const Rgb c = pic.palette[i];
            lut[i] = pack(c.r & mask, c.g & mask, c.b & mask);
        }
        for (size_t i = 0; i < n; ++i) out[i] = lut[pic.indices[i]];
    } else {
        const uint16_t* p = pic.pixels.data();
        for (size_t i = 0; i < n; ++i, p += 4)
            out[i] = pack((p[2] >> 8) & mask, (p[1] >> 8) & mask, (p[0] >> 8) & mask);
    }
    return out;
}

// Tries the exact palette: the distinct colours in order of first appearance.
// False when there are more than capacity of them.
bool exact_palette(const Buffer<uint32_t>& colours, int capacity, IndexedPicture& out) {
    std::unordered_map<uint32_t, uint8_t> seen;
    seen.reserve(size_t(capacity) * 2);
    out.indices.resize(colours.size());
    uint32_t last = 0;
    uint8_t last_index = 0;
    bool have_last = false;
    for (size_t i = 0; i < colours.size(); ++i) {
        const uint32_t c = colours[i];
        if (!have_last || c != last) {
            auto it = seen.find(c);
            if (it == seen.end()) {
                if (seen.size() == size_t(capacity)) return false;
                it = seen.emplace(c, uint8_t(out.palette.size())).first;
                out.palette.push_back(unpack(c));
            }
            last = c;
            last_index = it->second;
            have_last = true;
        }
        out.indices[i] = last_index;
    }
    if (out.palette.empty()) out.palette.push_back(Rgb{0, 0, 0});
    return true;
}

// A group of equal (or nearly equal) colours: its pixel count and the sums of
// its channels, so that means stay exact.
struct Bin {
    double count;
    double sum[3];
    double mean(int c) const { return sum[c] / count; }
};

struct Box {
    size_t begin, end;  // range of bins
    double error;       // sum of squared distances to the box's mean
    int axis;           // channel of the largest spread
};

Box measure(const std::vector<Bin>& bins, size_t begin, size_t end) {
    double n = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        const Bin& b = bins[i];
        n += b.count;
        for (int c = 0; c < 3; ++c) {
            s[c] += b.sum[c];
            q[c] += b.sum[c] * b.mean(c);
        }
    }
    Box box{begin, end, 0.0, 0};
    double widest = -1;
    for (int c = 0; c < 3; ++c) {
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
std::vector<std::array<double, 3>> median_cut(std::vector<Bin>& bins, int k) {
    std::vector<Box> boxes{measure(bins, 0, bins.size())};
    while (int(boxes.size()) < k) {
        size_t pick = 0;
        for (size_t i = 1; i < boxes.size(); ++i)
            if (boxes[i].error > boxes[pick].error) pick = i;
        const Box box = boxes[pick];
        if (box.error <= 0) break;
        const int axis = box.axis;
        std::sort(bins.begin() + long(box.begin), bins.begin() + long(box.end),
                  [axis](const Bin& a, const Bin& b) {
                      const double ma = a.mean(axis), mb = b.mean(axis);
                      if (ma != mb) return ma < mb;
                      for (int c = 0; c < 3; ++c)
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
        boxes[pick] = measure(bins, box.begin, cut);
        boxes.push_back(measure(bins, cut, box.end));
    }
    std::vector<std::array<double, 3>> means;
    for (const Box& box : boxes) {
        double n = 0, s[3] = {0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            n += bins[i].count;
            for (int c = 0; c < 3; ++c) s[c] += bins[i].sum[c];
        }
        means.push_back({s[0] / n, s[1] / n, s[2] / n});
    }
    return means;
}

// Moves each centre to the mean of the bins nearest to it, a few times over.
// Centres are searched in order of red, outwards from the bin's red, and the
// walk stops once red alone is farther than the best centre so far.
void refine(const std::vector<Bin>& bins, std::vector<std::array<double, 3>>& centres) {
    const size_t k = centres.size();
    std::vector<size_t> order(k);
    for (int round = 0; round < 4; ++round) {
        for (size_t j = 0; j < k; ++j) order[j] = j;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return centres[a][0] != centres[b][0] ? centres[a][0] < centres[b][0] : a < b;
        });
        std::vector<double> reds(k);
        for (size_t j = 0; j < k; ++j) reds[j] = centres[order[j]][0];
        std::vector<std::array<double, 4>> acc(k, {0, 0, 0, 0});
        for (const Bin& b : bins) {
            const double m[3] = {b.mean(0), b.mean(1), b.mean(2)};
            const size_t start = size_t(std::lower_bound(reds.begin(), reds.end(), m[0]) - reds.begin());
            size_t best = order[start < k ? start : k - 1];
            double best_d = INFINITY;
            auto consider = [&](size_t j) {
                const double d0 = m[0] - centres[j][0], d1 = m[1] - centres[j][1],
                             d2 = m[2] - centres[j][2];
                const double d = d0 * d0 + d1 * d1 + d2 * d2;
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
            for (int c = 0; c < 3; ++c) acc[best][c] += b.sum[c];
            acc[best][3] += b.count;
        }
        for (size_t j = 0; j < k; ++j)
            if (acc[j][3] > 0)
                for (int c = 0; c < 3; ++c) centres[j][c] = acc[j][c] / acc[j][3];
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
    explicit NearestSearch(const std::vector<Rgb>& palette) {
        for (size_t i = 0; i < palette.size(); ++i)
            entries_.push_back(Entry{palette[i].r, palette[i].g, palette[i].b, int(i)});
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.r != b.r ? a.r < b.r : a.index < b.index;
        });
    }

    uint8_t find(int r, int g, int b) const {
        const size_t n = entries_.size();
        size_t start = size_t(std::lower_bound(entries_.begin(), entries_.end(), r,
                                               [](const Entry& e, int v) { return e.r < v; }) -
                              entries_.begin());
        int best = 0, best_d = 1 << 30;
        auto consider = [&](const Entry& e) {
            const int dr = r - e.r, dg = g - e.g, db = b - e.b;
            const int d = dr * dr + dg * dg + db * db;
            if (d < best_d || (d == best_d && e.index < best)) {
                best_d = d;
                best = e.index;
            }
        };
        for (size_t i = start; i < n; ++i) {
            const int dr = entries_[i].r - r;
            if (dr * dr > best_d) break;
            consider(entries_[i]);
        }
        for (size_t i = start; i-- > 0;) {
            const int dr = r - entries_[i].r;
            if (dr * dr > best_d) break;
            consider(entries_[i]);
        }
        return uint8_t(best);
    }

private:
    struct Entry {
        int r, g, b, index;
    };
    std::vector<Entry> entries_;
};

// The distinct colours of a picture with their pixel counts, in colour order,
// and the way back from a colour to its place in that list.
struct Histogram {
    std::vector<uint32_t> colours;
    std::vector<uint32_t> counts;
    // Large pictures: a table over every colour of the target's precision.
    bool table = false;
    int bits = 8;
    Buffer<uint32_t> slot;  // colour key -> position in colours (table only)

    static uint32_t key(uint32_t c, int bits) {
        const int s = 8 - bits;
        return ((c >> (16 + s)) & ((1u << bits) - 1)) << (2 * bits) |
               ((c >> (8 + s)) & ((1u << bits) - 1)) << bits | ((c >> s) & ((1u << bits) - 1));
    }

    size_t position(uint32_t c) const {
        if (table) return slot[key(c, bits)];
        return size_t(std::lower_bound(colours.begin(), colours.end(), c) - colours.begin());
    }
};

Histogram histogram(const Buffer<uint32_t>& colours, int bits) {
    Histogram h;
    h.bits = bits;
    // A table of every colour costs 4 bytes a colour (64 MiB at 8 bits);
    // sorting costs more once the picture has a million pixels or so.
    h.table = 3 * bits <= 15 || colours.size() >= (size_t(1) << 20);
    if (h.table) {
        const size_t cells = size_t(1) << (3 * bits);
        Buffer<uint32_t> count(cells);
        std::fill(count.begin(), count.end(), 0u);
        for (uint32_t c : colours) ++count[Histogram::key(c, bits)];
        h.slot = Buffer<uint32_t>(cells);
        const int s = 8 - bits;
        const uint32_t m = (1u << bits) - 1;
        for (size_t k = 0; k < cells; ++k)
            if (count[k]) {
                h.slot[k] = uint32_t(h.colours.size());
                const uint32_t r = (uint32_t(k) >> (2 * bits)) & m, g = (uint32_t(k) >> bits) & m,
                               b = uint32_t(k) & m;
                h.colours.push_back(pack(r << s, g << s, b << s));
                h.counts.push_back(count[k]);
            }
        return h;
    }
    Buffer<uint32_t> sorted(colours.begin(), colours.end());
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

void reduce(const Buffer<uint32_t>& colours, int capacity, int bits, IndexedPicture& out,
            size_t& distinct) {
    const Histogram hist = histogram(colours, bits);
    distinct = hist.colours.size();

    // Many distinct colours are grouped by their top six bits per channel
    // first, which keeps the cut and the refinement fast.
    std::vector<Bin> bins;
    if (hist.colours.size() <= 65536) {
        bins.reserve(hist.colours.size());
        for (size_t i = 0; i < hist.colours.size(); ++i) {
            const double n = hist.counts[i];
            const Rgb c = unpack(hist.colours[i]);
            bins.push_back(Bin{n, {c.r * n, c.g * n, c.b * n}});
        }
    } else {
        std::vector<Bin> grid(1 << 18, Bin{0, {0, 0, 0}});
        for (size_t i = 0; i < hist.colours.size(); ++i) {
            const Rgb c = unpack(hist.colours[i]);
            Bin& b = grid[size_t(c.r >> 2) << 12 | size_t(c.g >> 2) << 6 | size_t(c.b >> 2)];
            const double n = hist.counts[i];
            b.count += n;
            b.sum[0] += c.r * n;
            b.sum[1] += c.g * n;
            b.sum[2] += c.b * n;
        }
        for (const Bin& b : grid)
            if (b.count > 0) bins.push_back(b);
    }

    std::vector<std::array<double, 3>> centres = median_cut(bins, capacity);
    refine(bins, centres);
    out.palette.clear();
    for (const auto& c : centres)
        out.palette.push_back(Rgb{to_grid(c[0], bits), to_grid(c[1], bits), to_grid(c[2], bits)});

    // Every distinct colour goes to its nearest entry; pixels look theirs up.
    const NearestSearch search(out.palette);
    std::vector<uint8_t> choice(hist.colours.size());
    for (size_t i = 0; i < hist.colours.size(); ++i) {
        const Rgb c = unpack(hist.colours[i]);
        choice[i] = search.find(c.r, c.g, c.b);
    }
    out.indices.resize(colours.size());
    for (size_t i = 0; i < colours.size(); ++i) out.indices[i] = choice[hist.position(colours[i])];
}

}  // namespace

Buffer<uint16_t> direct_pixels(const Picture& pic) {
    if (!pic.indexed) return pic.pixels;
    const size_t n = pic.pixel_count();
    Buffer<uint16_t> out(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const Rgb c = pic.palette[pic.indices[i]];
        out[4 * i] = uint16_t(c.b << 8);
        out[4 * i + 1] = uint16_t(c.g << 8);
        out[4 * i + 2] = uint16_t(c.r << 8);
        out[4 * i + 3] = 0;
    }
    return out;
}

IndexedPicture make_indexed(const Picture& pic, int capacity, int bits, std::string& note) {
    capacity = std::clamp(capacity, 1, 256);
    note.clear();
    IndexedPicture out;
    if (pic.indexed) {
        if (pic.palette.size() <= size_t(capacity)) {
            out.indices = pic.indices;
            out.palette = pic.palette;
            return out;
        }
        // A palette larger than the target holds may use few enough entries.
        std::array<bool, 256> used{};
        for (uint8_t i : pic.indices) used[i] = true;
        std::array<uint8_t, 256> remap{};
        for (size_t i = 0; i < pic.palette.size(); ++i)
            if (used[i]) {
                remap[i] = uint8_t(out.palette.size());
                out.palette.push_back(pic.palette[i]);
            }
        if (out.palette.size() <= size_t(capacity)) {
            out.indices.resize(pic.indices.size());
            for (size_t i = 0; i < pic.indices.size(); ++i) out.indices[i] = remap[pic.indices[i]];
            note = "palette of " + std::to_string(pic.palette.size()) + " entries cut to the " +
                   std::to_string(out.palette.size()) + " in use";
            return out;
        }
        out = IndexedPicture{};
    }
    const Buffer<uint32_t> colours = pixel_colours(pic, bits);
    if (exact_palette(colours, capacity, out)) {
        if (pic.indexed)
            note = "palette rebuilt: " + std::to_string(out.palette.size()) + " distinct colours";
        return out;
    }
    out = IndexedPicture{};
    size_t distinct = 0;
    reduce(colours, capacity, bits, out, distinct);
    note = std::to_string(distinct) + " colours reduced to " + std::to_string(out.palette.size()) +
           " by median cut refined by k-means (no dithering)";
    return out;
}

}  // namespace vola::tool::legacy
