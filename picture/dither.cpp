// Dithering for palette targets and for the 15-bit colour of TIM words.
// The error is measured against what the target shows: a TIM shows a 5-bit
// channel v as (v << 3) | (v >> 2), so that, not the 8-bit source value, is
// what the eye compares with the picture.
#include "layer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace vola::codec {

namespace {

// 4 x 4 Bayer thresholds, 0 to 15.
constexpr int BAYER[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The palette as the target shows it, and a nearest-entry search with a
// cache, since pictures repeat colours far more often than not. The entries
// are kept sorted by green, the heaviest weight, so a search walks out from
// the query's green and stops on each side once green alone is further than
// the best entry found; the answer is the linear search's, ties going to
// the lowest index.
class Nearest {
public:
    Nearest(const uint8_t* palette, int entries, int bits) {
        shown_.resize(size_t(entries));
        for (int i = 0; i < entries; ++i) {
            Entry& e = shown_[size_t(i)];
            for (int c = 0; c < 4; ++c) {
                const int v = palette[4 * i + c];
                e.c[c] = c < 3 && bits == 5 ? widen5(v >> 3) : v;
            }
            e.index = i;
        }
        by_green_ = shown_;
        std::stable_sort(by_green_.begin(), by_green_.end(),
                         [](const Entry& x, const Entry& y) { return x.c[1] < y.c[1]; });
    }
    // The entry nearest to r, g, b, a (each may stray outside 0 to 255 by the
    // diffused error); alpha differences weigh most, so that transparent
    // pixels find transparent entries.
    int find(int r, int g, int b, int a) {
        r = std::clamp(r, 0, 255);
        g = std::clamp(g, 0, 255);
        b = std::clamp(b, 0, 255);
        a = std::clamp(a, 0, 255);
        const uint32_t key = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
        Slot& slot = cache_[(key * 2654435761u) >> (32 - CACHE_BITS)];
        if (slot.index >= 0 && slot.key == key) return slot.index;
        int best = INT_MAX;
        long best_d = LONG_MAX;
        auto consider = [&](const Entry& e) {
            const long dr = r - e.c[0], dg = g - e.c[1], db = b - e.c[2], da = a - e.c[3];
            // Weights near the eye's: green most, blue least.
            const long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db + 16 * da * da;
            if (d < best_d || (d == best_d && e.index < best)) {
                best_d = d;
                best = e.index;
            }
        };
        const auto start = std::lower_bound(by_green_.begin(), by_green_.end(), g,
                                            [](const Entry& e, int v) { return e.c[1] < v; });
        auto up = start;
        auto down = start;
        while (up != by_green_.end() || down != by_green_.begin()) {
            if (up != by_green_.end()) {
                const long dg = up->c[1] - g;
                if (4 * dg * dg > best_d) up = by_green_.end();
                else consider(*up++);
            }
            if (down != by_green_.begin()) {
                const long dg = g - (down - 1)->c[1];
                if (4 * dg * dg > best_d) down = by_green_.begin();
                else consider(*--down);
            }
        }
        slot = {key, best};
        return best;
    }
    const int* shown(int i) const { return shown_[size_t(i)].c; }
    // The median, over the entries, of the distance (the largest channel
    // difference) from each to the nearest other entry: how far apart the
    // palette's neighbouring colours are.
    int spacing() const {
        std::vector<int> nearest;
        for (const Entry& a : shown_) {
            int best = 255;
            for (const Entry& b : shown_)
                if (&a != &b)
                    best = std::min(best, std::max({std::abs(a.c[0] - b.c[0]), std::abs(a.c[1] - b.c[1]),
                                                    std::abs(a.c[2] - b.c[2])}));
            nearest.push_back(best);
        }
        if (nearest.empty()) return 255;
        std::nth_element(nearest.begin(), nearest.begin() + long(nearest.size() / 2), nearest.end());
        return nearest[nearest.size() / 2];
    }

private:
    struct Entry {
        int c[4];
        int index;
    };
    std::vector<Entry> shown_;     // in palette order
    std::vector<Entry> by_green_;  // sorted by green
    // A direct-mapped cache of answers: a miss costs one compare, where a
    // hash map's insertions would cost more than the search on pictures whose
    // colours seldom repeat (photographs, dithered rows).
    static constexpr int CACHE_BITS = 16;
    struct Slot {
        uint32_t key;
        int index;
    };
    std::vector<Slot> cache_ = std::vector<Slot>(size_t(1) << CACHE_BITS, Slot{0, -1});
};

// The 5-bit channel nearest to an 8-bit value, as the target shows them.
int nearest5(int v) {
    v = std::clamp(v, 0, 255);
    int q = (v * 31 + 127) / 255;
    // The shown value of q may be further than a neighbour's; check both.
    int best = q, best_d = std::abs(widen5(q) - v);
    for (int c : {q - 1, q + 1})
        if (c >= 0 && c <= 31 && std::abs(widen5(c) - v) < best_d) {
            best = c;
            best_d = std::abs(widen5(c) - v);
        }
    return best;
}

// The correction a pixel takes from the errors diffused to it is held to
// half the distance between neighbouring colours of the palette (`limit`,
// per channel; at least two 5-bit steps), and 7/8 of each error is passed on: where the palette cannot
// reach a colour, error otherwise piles up and bleeds into streaks of a
// wrong colour far from where it arose, and the full error adds noise that
// costs more than it gains (1.5 to 2 dB of PSNR at 16 colours, with no
// better fidelity once blurred; bench/README.md).
constexpr int PASSED_ON = 14;  // sixteenths of the error
// Two 5-bit steps: the limit for 15-bit colour, and the least for a palette.
constexpr int LEAST_LIMIT = 16;

// Floyd-Steinberg over serpentine rows (left to right, then right to left,
// so that no direction of drift builds up): choose(x, y, want, a, shown)
// picks the output for the corrected colour and returns the colour it shows.
template <class Choose>
void diffuse(const uint8_t* rgba, int width, int height, int limit, Choose&& choose) {
    // Errors of this row and the next, three channels, one pixel of margin
    // each side, in 256ths (a sixteenth of the weights' sixteenths).
    std::vector<int> cur(size_t(width + 2) * 3, 0), next(size_t(width + 2) * 3, 0);
    for (int y = 0; y < height; ++y) {
        std::fill(next.begin(), next.end(), 0);
        const uint8_t* row = rgba + size_t(y) * size_t(width) * 4;
        const int d = (y & 1) ? -1 : 1;  // the direction of this row
        for (int k = 0; k < width; ++k) {
            const int x = d > 0 ? k : width - 1 - k;
            const size_t at = size_t(x + 1) * 3, ahead = size_t(x + 1 + d) * 3, behind = size_t(x + 1 - d) * 3;
            int want[3];
            for (int c = 0; c < 3; ++c)
                want[c] = row[4 * x + c] + std::clamp((cur[at + size_t(c)] + 128) / 256, -limit, limit);
            int shown[3];
            choose(x, y, want, row[4 * x + 3], shown);
            for (int c = 0; c < 3; ++c) {
                const int err = (std::clamp(want[c], 0, 255) - shown[c]) * PASSED_ON;
                cur[ahead + size_t(c)] += err * 7;
                next[behind + size_t(c)] += err * 3;
                next[at + size_t(c)] += err * 5;
                next[ahead + size_t(c)] += err * 1;
            }
        }
        std::swap(cur, next);
    }
}

}  // namespace

void map_to_palette(const uint8_t* rgba, int width, int height, const uint8_t* palette, int entries,
                    int bits, int dither, uint8_t* indices) {
    Nearest nearest(palette, entries, bits);
    const size_t n = size_t(width) * size_t(height);
    if (dither == VOLA_DITHER_FLOYD_STEINBERG) {
        diffuse(rgba, width, height, std::max(LEAST_LIMIT, nearest.spacing() / 2),
                [&](int x, int y, const int* want, int a, int* shown) {
            const int i = nearest.find(want[0], want[1], want[2], a);
            indices[size_t(y) * size_t(width) + size_t(x)] = uint8_t(i);
            for (int c = 0; c < 3; ++c) shown[c] = nearest.shown(i)[c];
        });
        return;
    }
    if (dither == VOLA_DITHER_ORDERED) {
        // The threshold's spread is about the distance between neighbouring
        // entries of an evenly spread palette of that size.
        int side = 1;
        while ((side + 1) * (side + 1) * (side + 1) <= entries) ++side;
        const int spread = 255 / std::max(1, side);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const size_t i = size_t(y) * size_t(width) + size_t(x);
                const uint8_t* p = rgba + 4 * i;
                const int off = (2 * BAYER[y & 3][x & 3] - 15) * spread / 32;
                indices[i] = uint8_t(nearest.find(p[0] + off, p[1] + off, p[2] + off, p[3]));
            }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = rgba + 4 * i;
        indices[i] = uint8_t(nearest.find(p[0], p[1], p[2], p[3]));
    }
}

void reduce_to_5bit(const uint8_t* rgba, int width, int height, int dither, uint8_t* out) {
    const size_t n = size_t(width) * size_t(height);
    if (dither == VOLA_DITHER_FLOYD_STEINBERG) {
        diffuse(rgba, width, height, LEAST_LIMIT, [&](int x, int y, const int* want, int, int* shown) {
            uint8_t* o = out + 3 * (size_t(y) * size_t(width) + size_t(x));
            for (int c = 0; c < 3; ++c) {
                o[c] = uint8_t(nearest5(want[c]));
                shown[c] = widen5(o[c]);
            }
        });
        return;
    }
    if (dither == VOLA_DITHER_ORDERED) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const size_t i = size_t(y) * size_t(width) + size_t(x);
                // One 5-bit step is about 8 values of 8 bits.
                const int off = (2 * BAYER[y & 3][x & 3] - 15) * 8 / 32;
                for (int c = 0; c < 3; ++c) out[3 * i + c] = uint8_t(nearest5(rgba[4 * i + c] + off));
            }
        return;
    }
    // Without dithering a channel keeps its top five bits, as every TIM
    // writer of the library does.
    for (size_t i = 0; i < 3 * n; ++i) out[i] = uint8_t(rgba[4 * (i / 3) + i % 3] >> 3);
}

}  // namespace vola::codec
