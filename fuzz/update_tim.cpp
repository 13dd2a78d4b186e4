// UpdateTIMposition on any bytes, checked against a model of the update: on
// success the file is its blocks with the new positions and nothing after
// the pixel block; on failure the file is unchanged; never is a temporary
// file left beside it.
//
// Selector: two bits per position (x, y, clutX, clutY) choose its value.
#include <algorithm>
#include <optional>
#include <vector>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

namespace {

// Values that cover 0, the 16-bit range, and ints beyond it (only the low
// 16 bits are stored).
constexpr int POSITIONS[4] = {0, 0x1234, 0xFFFF, -0x10001};

uint32_t load_u32le(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

void store_u16le(std::vector<uint8_t>& b, size_t at, int v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(unsigned(v) >> 8);
}

// A block header at an offset of the file.
struct Head {
    uint64_t length, words;  // as stored, and the bytes of its width x height words
};

// The header at `at`, or nothing when the file ends inside it.
std::optional<Head> head_at(const std::vector<uint8_t>& b, uint64_t at) {
    if (at > b.size() || b.size() - at < 12) return std::nullopt;
    const uint64_t w = uint64_t(b[at + 8]) | uint64_t(b[at + 9]) << 8;
    const uint64_t h = uint64_t(b[at + 10]) | uint64_t(b[at + 11]) << 8;
    return Head{load_u32le(b, size_t(at)), 2 * w * h};
}

// How a pixel block at `at` fits the file: 2 its words are there and its
// length agrees with them, 1 its words are there, 0 they are not.
int fit(const std::vector<uint8_t>& b, uint64_t at) {
    const auto h = head_at(b, at);
    if (!h || at + 12 + h->words > b.size()) return 0;
    return h->length == 12 + h->words ? 2 : 1;
}

// The file after a successful update, or nothing when the update must fail.
// The blocks are found and measured as the TIM parser documents: the pixel
// block follows the CLUT's entries, or the CLUT's stated length where that
// is longer and leads to a block that fits the file better (or where the
// entries' end fits worse than a shorter length); each block reaches the
// longer of its length and its words, cut at the end of the file where that
// still holds its words. A wrong ID, a missing header and missing words fail.
std::optional<std::vector<uint8_t>> expected_update(std::vector<uint8_t> b, int x, int y, int cx,
                                                    int cy) {
    if (b.size() < 8 || load_u32le(b, 0) != 16) return std::nullopt;
    uint64_t at = 8;
    if (load_u32le(b, 4) & 8) {
        const auto clut = head_at(b, 8);
        if (!clut) return std::nullopt;
        const uint64_t by_entries = 8 + 12 + clut->words, by_length = 8 + clut->length;
        at = by_entries;
        if (by_length != by_entries && clut->length >= 12) {
            const bool longer = clut->length > 12 + clut->words;
            const uint64_t first = longer ? by_length : by_entries, second = longer ? by_entries : by_length;
            at = fit(b, second) > fit(b, first) ? second : first;
        }
        if (at > b.size()) return std::nullopt;
        store_u16le(b, 12, cx);
        store_u16le(b, 14, cy);
    }
    const auto pixels = head_at(b, at);
    if (!pixels) return std::nullopt;
    uint64_t end = at + std::max<uint64_t>(pixels->length, 12 + pixels->words);
    if (end > b.size()) {
        if (at + 12 + pixels->words > b.size()) return std::nullopt;
        end = b.size();
    }
    store_u16le(b, size_t(at) + 4, x);
    store_u16le(b, size_t(at) + 6, y);
    b.resize(size_t(end));
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    TempFile file(in.data, in.size);
    const int x = POSITIONS[in.selector & 3], y = POSITIONS[(in.selector >> 2) & 3];
    const int cx = POSITIONS[(in.selector >> 4) & 3], cy = POSITIONS[(in.selector >> 6) & 3];
    const std::vector<uint8_t> before(in.data, in.data + in.size);
    const auto expected = expected_update(before, x, y, cx, cy);

    mark_errno();
    const char* message = UpdateTIMposition(file.path(), x, y, cx, cy);
    expect_errno_untouched();
    if (message && !*message) fail("UpdateTIMposition returned an empty message");
    if (!file.strays().empty()) fail("UpdateTIMposition left a file beside the one it updated");
    const std::vector<uint8_t> after = file.contents();
    if (message) {
        if (expected) fail("UpdateTIMposition refused a whole TIM file");
        if (after != before) fail("a failed UpdateTIMposition changed the file");
    } else {
        if (!expected) fail("UpdateTIMposition accepted a file that is not whole");
        if (after != *expected) fail("UpdateTIMposition wrote other bytes than the new positions");
    }
    return 0;
}
