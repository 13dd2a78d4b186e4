// The scanner over contiguous bytes.
#include "tim_scan.h"

#include <algorithm>

namespace vola::tim {

bool tim_at(const uint8_t* data, uint64_t size, uint64_t at, Found& f) {
    if (at >= size) return false;
    const uint8_t* base = data + at;
    const uint64_t remaining = size - at;
    auto read = [&](uint64_t off, uint8_t* out, size_t n) {
        if (off > remaining || remaining - off < n) return false;
        std::memcpy(out, base + off, n);
        return true;
    };
    if (!check_tim(read, remaining, f)) return false;
    f.at = at;
    return true;
}

void scan_bytes(const uint8_t* data, uint64_t size, uint64_t begin, uint64_t end, size_t max_hits,
                std::vector<Found>& hits, bool& truncated) {
    if (end > size) end = size;
    if (begin >= end) return;
    // Candidates need their 8 header bytes, which may lie past end.
    const uint64_t reach = std::min<uint64_t>(size, end + 7);
    each_candidate(data + begin, size_t(reach - begin), [&](size_t p) {
        const uint64_t at = begin + p;
        if (at >= end || truncated) return;
        Found f;
        if (!tim_at(data, size, at, f)) return;
        if (hits.size() >= max_hits) {
            truncated = true;
            return;
        }
        hits.push_back(f);
    });
}

}  // namespace vola::tim
