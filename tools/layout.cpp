// vola convert --layout: a bottom-left placement of a batch's blocks. The
// candidate places are the region's corner, the texture-page corners inside
// it and the right and lower edges of what is placed; each block takes the
// first in line order (top to bottom, then left to right) where it fits.
#include "layout.h"

#include <algorithm>
#include <numeric>

namespace vola::tool {

namespace {

constexpr int PAGE_W = 64, PAGE_H = 256;

struct Rect {
    int x, y, w, h;
    bool meets(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

// Moves a candidate place to one the block may take: a CLUT to the next x
// that is a multiple of 16, a pixel block that fits in one page past the
// page edge it would cross.
Rect adjusted(int x, int y, const LayoutBlock& b) {
    if (b.clut) x = (x + 15) / 16 * 16;
    if (!b.clut && b.w <= PAGE_W && x / PAGE_W != (x + b.w - 1) / PAGE_W) x = (x / PAGE_W + 1) * PAGE_W;
    if (!b.clut && b.h <= PAGE_H && y / PAGE_H != (y + b.h - 1) / PAGE_H) y = (y / PAGE_H + 1) * PAGE_H;
    return {x, y, b.w, b.h};
}

}  // namespace

bool place_blocks(const VramRect& region, std::vector<LayoutBlock>& blocks, std::string& err) {
    std::vector<size_t> order(blocks.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Pixel blocks before CLUTs, tallest and then widest first; ties in input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const LayoutBlock &p = blocks[a], &q = blocks[b];
        if (p.clut != q.clut) return !p.clut;
        if (p.h != q.h) return p.h > q.h;
        return p.w > q.w;
    });
    std::vector<Rect> placed;
    std::vector<std::pair<int, int>> corners = {{region.x, region.y}};
    for (int x = (region.x / PAGE_W + 1) * PAGE_W; x < region.x + region.w; x += PAGE_W) corners.push_back({x, region.y});
    for (int y = (region.y / PAGE_H + 1) * PAGE_H; y < region.y + region.h; y += PAGE_H) {
        corners.push_back({region.x, y});
        for (int x = (region.x / PAGE_W + 1) * PAGE_W; x < region.x + region.w; x += PAGE_W) corners.push_back({x, y});
    }
    for (const size_t i : order) {
        LayoutBlock& b = blocks[i];
        bool found = false;
        Rect best{0, 0, 0, 0};
        for (const auto& [cx, cy] : corners) {
            const Rect r = adjusted(cx, cy, b);
            if (r.x < region.x || r.y < region.y || r.x + r.w > region.x + region.w || r.y + r.h > region.y + region.h)
                continue;
            if (found && (r.y > best.y || (r.y == best.y && r.x >= best.x))) continue;
            if (std::any_of(placed.begin(), placed.end(), [&](const Rect& o) { return o.meets(r); })) continue;
            best = r;
            found = true;
        }
        if (!found) {
            err = b.name + " (" + std::to_string(b.w) + " x " + std::to_string(b.h) + " words) finds no room in " +
                  std::to_string(region.x) + "," + std::to_string(region.y) + " (" + std::to_string(region.w) +
                  " x " + std::to_string(region.h) + " words) beside the blocks placed before it";
            return false;
        }
        b.x = best.x;
        b.y = best.y;
        placed.push_back(best);
        corners.push_back({best.x + best.w, best.y});
        corners.push_back({best.x, best.y + best.h});
        corners.push_back({region.x, best.y + best.h});
        corners.push_back({best.x + best.w, region.y});
    }
    return true;
}

}  // namespace vola::tool
