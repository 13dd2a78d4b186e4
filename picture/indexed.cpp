// Palettes for indexed targets.
#include "layer.h"

#include <cstring>
#include <unordered_map>

namespace vola::picture {

int make_indexed(const vola_picture& pic, int max_colours, int bits, Context& ctx, Indexed& out) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const int row = pic.indices ? pic.palette_size / pic.palette_rows : 0;
    if (pic.indices && row <= max_colours) {
        out.indices.assign(pic.indices, pic.indices + n);
        out.palette.assign(pic.palette, pic.palette + size_t(row) * 4);
        return VOLA_STATUS_OK;
    }
    // An exact palette of the colours in use, in order of first appearance,
    // compared at the target's precision.
    const uint32_t keep = bits >= 8 ? 0xFFFFFFFFu : ((0xFFu << (8 - bits)) & 0xFFu) * 0x01010101u;
    std::unordered_map<uint32_t, uint8_t> seen;
    out.indices.resize(n);
    out.palette.clear();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c;
        std::memcpy(&c, pic.rgba + 4 * i, 4);
        c &= keep | 0xFF000000u;
        auto it = seen.find(c);
        if (it == seen.end()) {
            if (int(seen.size()) == max_colours)
                return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                                "the picture has more than " + std::to_string(max_colours) +
                                    " colours; colour reduction is not built yet");
            it = seen.emplace(c, uint8_t(seen.size())).first;
            out.palette.insert(out.palette.end(), pic.rgba + 4 * i, pic.rgba + 4 * i + 4);
        }
        out.indices[i] = it->second;
    }
    return VOLA_STATUS_OK;
}

}  // namespace vola::picture
