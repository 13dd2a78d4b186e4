// The TIM at an offset of a disc's user data, and its bytes.
#include "scan_common.h"

namespace vola::scan {
namespace {

// Reads n bytes at offset off from a TIM that starts at stream offset at.
struct StreamReader {
    const Disc& disc;
    uint64_t at;
    bool operator()(uint64_t off, uint8_t* out, size_t n) const { return disc.read(at + off, out, n); }
};

}  // namespace

bool tim_in_stream(const Disc& disc, uint64_t at, Found& f) {
    if (at >= disc.stream_size()) return false;
    if (disc.contiguous()) return tim::tim_at(disc.image(), disc.stream_size(), at, f);
    if (!tim::check_tim(StreamReader{disc, at}, disc.stream_size() - at, f)) return false;
    f.at = at;
    return true;
}

int tim_at_offset(const Disc& disc, uint64_t offset, Found& f, Failure& fail, Window w) {
    uint64_t s;
    const uint64_t shown = w.base + offset, size = w.size ? w.size : disc.image_size();
    if (shown >= size || offset >= disc.image_size())
        return fail.fail(VOLA_STATUS_ARGUMENT, "offset " + std::to_string(shown) + " is past the end of the " +
                                                   std::to_string(size) + "-byte image");
    if (!disc.stream_offset(offset, s))
        return fail.fail(VOLA_STATUS_ARGUMENT,
                         "offset " + std::to_string(shown) + " is in sector " + std::to_string(shown / cd::RAW_SECTOR) +
                             (disc.sector_user_size(offset / cd::RAW_SECTOR) == 0
                                  ? ", which holds no user data (no sync pattern, or mode 0)"
                                  : "'s header or parity, not in its user data"));
    if (!tim_in_stream(disc, s, f))
        return fail.fail(VOLA_STATUS_UNKNOWN_FORMAT, "no TIM starts at offset " + std::to_string(shown) +
                                                         " (vola scan lists where they start)");
    return VOLA_STATUS_OK;
}

std::vector<uint8_t> gather(const Disc& disc, const Found& f, bool normal) {
    std::vector<uint8_t> raw(size_t(f.length));
    disc.read(f.at, raw.data(), raw.size());
    if (!normal || f.quirks == 0) return raw;
    const size_t clut_words = size_t(2) * size_t(f.clut_width) * size_t(f.clut_height);
    const size_t pixel_words = size_t(2) * size_t(f.word_width) * size_t(f.height);
    std::vector<uint8_t> out;
    out.reserve(8 + (f.has_clut ? 12 + clut_words : 0) + 12 + pixel_words);
    out.insert(out.end(), raw.begin(), raw.begin() + 8);
    uint8_t head[12];
    if (f.has_clut) {
        std::memcpy(head, &raw[8], 12);
        store_u32le(head, uint32_t(12 + clut_words));
        out.insert(out.end(), head, head + 12);
        out.insert(out.end(), raw.begin() + 20, raw.begin() + 20 + long(clut_words));
    }
    std::memcpy(head, &raw[size_t(f.pixel_block)], 12);
    store_u32le(head, uint32_t(12 + pixel_words));
    out.insert(out.end(), head, head + 12);
    const auto px = raw.begin() + long(f.pixel_words);
    out.insert(out.end(), px, px + long(pixel_words));
    return out;
}

}  // namespace vola::scan
