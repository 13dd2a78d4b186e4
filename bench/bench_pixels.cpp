// The pixel-array operations: vola_scale, CopyTIMImage and ClearTIMArea,
// each against one memcpy of the pixels it writes.
#include "bench_common.h"

#include "vola.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace vbench;

// The test picture as 32-bit words.
const std::vector<uint32_t>& words() {
    static std::vector<uint32_t> w;
    if (w.empty()) {
        w.resize(pixels());
        std::memcpy(w.data(), rgbx32().data(), w.size() * 4);
    }
    return w;
}

struct Buffers {
    std::vector<uint32_t> dst;
};

// vola_scale of the whole picture to dw x dh.
Case scale_case(int dw, int dh) {
    auto b = std::make_shared<Buffers>();
    b->dst.assign(size_t(dw) * size_t(dh), 0);
    Case c;
    c.bytes = b->dst.size() * 4;
    c.run = [b, dw, dh] {
        vola_scale(b->dst.data(), dw, dh, words().data(), width(), height());
        return 0;
    };
    c.limit = copy_limit(c.bytes);
    // Every source row it takes is read whole (nearest neighbour touches
    // every cache line of a row unless it skips 16 or more pixels).
    c.copy_in = copy_limit(size_t(std::min(dh, height())) * size_t(width()) * 4);
    c.check = [b, dw, dh]() -> std::string {
        const int sw = width(), sh = height();
        const double rx = double(sw) / dw, ry = double(sh) / dh;
        for (int j = 0; j < dh; ++j) {
            const int row = std::min(int(j * (long double)ry + 0.5L), sh - 1);
            for (int i = 0; i < dw; ++i) {
                const int col = std::min(int(i * (long double)rx + 0.5L), sw - 1);
                if (b->dst[size_t(j) * dw + i] != words()[size_t(row) * sw + col])
                    return "pixel " + std::to_string(i) + "," + std::to_string(j) + " differs";
            }
        }
        return {};
    };
    c.target = 1.5;
    return c;
}

// CopyTIMImage of a sw x sh rectangle at (16, 16) of the picture into a
// dw x dh rectangle at (8, 8) of a picture-sized destination.
Case copy_case(int sw, int sh, int dw, int dh) {
    auto b = std::make_shared<Buffers>();
    b->dst.assign(pixels(), 0);
    Case c;
    c.bytes = size_t(dw) * size_t(dh) * 4;
    c.run = [b, sw, sh, dw, dh] {
        CopyTIMImage(words().data(), width(), 16, 16, sw, sh, b->dst.data(), width(), 8, 8, dw, dh);
        return 0;
    };
    c.limit = copy_limit(c.bytes);
    c.copy_in = copy_limit(size_t(std::min(sh, dh)) * size_t(sw) * 4);
    c.check = [b, sw, sh, dw, dh]() -> std::string {
        const float fx = float(double(sw) / dw), fy = float(double(sh) / dh);
        for (int j = 0; j < dh; ++j)
            for (int g = 0; g < dw; ++g) {
                const size_t from = size_t(16 + int(j * fy)) * width() + size_t(16 + int(g * fx));
                if (b->dst[size_t(8 + j) * width() + size_t(8 + g)] != words()[from])
                    return "pixel " + std::to_string(g) + "," + std::to_string(j) + " differs";
            }
        return {};
    };
    c.target = 1.5;
    return c;
}

Case clear_case() {
    auto b = std::make_shared<Buffers>();
    b->dst.assign(pixels(), 1);
    Case c;
    c.bytes = b->dst.size() * 4;
    c.run = [b] {
        ClearTIMArea(b->dst.data(), width(), height());
        return 0;
    };
    c.limit = copy_limit(c.bytes);
    c.check = [b]() -> std::string {
        return std::all_of(b->dst.begin(), b->dst.end(), [](uint32_t v) { return v == 0; })
                   ? std::string()
                   : "a pixel is not cleared";
    };
    c.target = 1.5;
    return c;
}

void register_cases() {
    const int w = width(), h = height();
    add("pixels/vola_scale/same", [w, h] { return scale_case(w, h); });
    add("pixels/vola_scale/half", [w, h] { return scale_case(w / 2, h / 2); });
    add("pixels/vola_scale/double", [w, h] { return scale_case(2 * w, 2 * h); });
    add("pixels/vola_scale/0.7", [w, h] { return scale_case(w * 7 / 10, h * 7 / 10); });
    const int rw = w - 32, rh = h - 32;  // inside both pictures at their offsets
    add("pixels/CopyTIMImage/same", [rw, rh] { return copy_case(rw, rh, rw, rh); });
    add("pixels/CopyTIMImage/half", [rw, rh] { return copy_case(rw, rh, rw / 2, rh / 2); });
    add("pixels/CopyTIMImage/double",
        [rw, rh] { return copy_case(rw / 2, rh / 2, rw, rh); });
    add("pixels/ClearTIMArea", [] { return clear_case(); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
