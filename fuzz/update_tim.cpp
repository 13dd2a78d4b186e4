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

// The file after a successful update, or nothing when the update must fail:
// a wrong ID, a block shorter than its own length and position fields, or
// bytes missing anywhere up to the end of the pixel block.
std::optional<std::vector<uint8_t>> expected_update(std::vector<uint8_t> b, int x, int y, int cx,
                                                    int cy) {
    if (b.size() < 8 || load_u32le(b, 0) != 16) return std::nullopt;
    size_t at = 8;
    // Places the block at `at` at (px, py) and steps past it; false when it cannot be whole.
    auto block = [&](int px, int py) {
        if (b.size() - at < 8) return false;
        const uint32_t length = load_u32le(b, at);
        if (length < 8 || b.size() - at < length) return false;
        store_u16le(b, at + 4, px);
        store_u16le(b, at + 6, py);
        at += length;
        return true;
    };
    if ((load_u32le(b, 4) & 8) && !block(cx, cy)) return std::nullopt;
    if (!block(x, y)) return std::nullopt;
    b.resize(at);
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
