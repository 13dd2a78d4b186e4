// The sample-layout converters: the internal cvt family and the exported
// duplicate and lut functions, converting a whole picture row by row from a
// source buffer into a destination buffer (both larger than the caches).
#include "bench_common.h"

#include "core/convert.h"
#include "vola.h"

#include <cmath>
#include <memory>

namespace {

using namespace vbench;

// One converter and what its rows look like. order maps destination sample
// k to source sample order[k] (-1: zero). count_unit is what its count
// argument counts per pixel: destination samples for the cvt family,
// source bytes, samples or pixels for the exported ones.
enum class Rule { cvt, duplicate, lut };
struct Converter {
    const char* name;
    void (*fn)(const void*, void*, int);
    int sb, sn, db, dn;
    int order[4];
    Rule rule;
    int count_per_pixel;
};

const Converter CONVERTERS[] = {
    {"cvt_8x1_16x1", vola::cvt_8x1_16x1, 1, 1, 2, 1, {0, -1, -1, -1}, Rule::cvt, 1},
    {"cvt_16x1_8x1", vola::cvt_16x1_8x1, 2, 1, 1, 1, {0, -1, -1, -1}, Rule::cvt, 1},
    {"cvt_8x3_8x4", vola::cvt_8x3_8x4, 1, 3, 1, 4, {0, 1, 2, -1}, Rule::cvt, 4},
    {"cvt_8x3_16x4_rev", vola::cvt_8x3_16x4_rev, 1, 3, 2, 4, {2, 1, 0, -1}, Rule::cvt, 4},
    {"cvt_8x4_8x3", vola::cvt_8x4_8x3, 1, 4, 1, 3, {0, 1, 2, -1}, Rule::cvt, 3},
    {"cvt_8x4_8x4", vola::cvt_8x4_8x4, 1, 4, 1, 4, {0, 1, 2, 3}, Rule::cvt, 4},
    {"cvt_8x4_16x4_rev", vola::cvt_8x4_16x4_rev, 1, 4, 2, 4, {2, 1, 0, 3}, Rule::cvt, 4},
    {"cvt_16x4_8x3_rev", vola::cvt_16x4_8x3_rev, 2, 4, 1, 3, {2, 1, 0, -1}, Rule::cvt, 3},
    {"cvt_16x4_8x4_rev", vola::cvt_16x4_8x4_rev, 2, 4, 1, 4, {2, 1, 0, 3}, Rule::cvt, 4},
    {"cvt_16x3_8x4", vola::cvt_16x3_8x4, 2, 3, 1, 4, {0, 1, 2, -1}, Rule::cvt, 4},
    {"cvt_16x3_16x4_rev", vola::cvt_16x3_16x4_rev, 2, 3, 2, 4, {2, 1, 0, -1}, Rule::cvt, 4},
    {"cvt_16x4_16x4_rev", vola::cvt_16x4_16x4_rev, 2, 4, 2, 4, {2, 1, 0, 3}, Rule::cvt, 4},
    {"cvt_16x4_16x3_rev", vola::cvt_16x4_16x3_rev, 2, 4, 2, 3, {2, 1, 0, -1}, Rule::cvt, 3},
    {"cvt_16x4_8x4", vola::cvt_16x4_8x4, 2, 4, 1, 4, {0, 1, 2, 3}, Rule::cvt, 4},
    {"duplicate_8_16_1", duplicate_8_16_1, 1, 1, 2, 1, {0, -1, -1, -1}, Rule::duplicate, 1},
    {"duplicate_16_16", duplicate_16_16, 2, 1, 2, 1, {0, -1, -1, -1}, Rule::duplicate, 1},
    {"duplicate_8_16_4", duplicate_8_16_4, 1, 4, 2, 4, {0, 3, 2, 1}, Rule::duplicate, 1},
    {"lut_16_8_1", lut_16_8_1, 2, 1, 1, 1, {0, -1, -1, -1}, Rule::lut, 1},
    {"lut_16_8_4", lut_16_8_4, 2, 4, 1, 4, {0, 3, 2, 1}, Rule::lut, 1},
};

// Sample s of pixel p of a source: the test picture, with 16-bit samples
// that use both bytes.
unsigned source_sample(const Converter& c, size_t p, int s) {
    const unsigned v = rgbx32()[4 * p + size_t(s)];
    return c.sb == 1 ? v : v * 257u ^ (unsigned(p) & 0x3F);
}

// Destination sample k of pixel p, by the converter's rule.
unsigned reference(const Converter& c, size_t p, int k) {
    const int o = c.order[k];
    if (o < 0) return 0;
    const unsigned v = source_sample(c, p, o);
    if (c.rule == Rule::duplicate) return c.sb == 1 ? v * 257u : v | v >> 8;
    if (c.rule == Rule::lut) return unsigned(std::lround(v / 257.0));
    if (c.sb == c.db) return v;
    return c.sb == 1 ? v << 8 : v >> 8;
}

struct Buffers {
    std::vector<uint8_t> src, dst;
};

Case convert_case(const Converter& conv) {
    auto b = std::make_shared<Buffers>();
    const size_t n = pixels();
    b->src.resize(n * size_t(conv.sn * conv.sb));
    for (size_t p = 0; p < n; ++p)
        for (int s = 0; s < conv.sn; ++s) {
            const unsigned v = source_sample(conv, p, s);
            uint8_t* q = &b->src[(p * size_t(conv.sn) + size_t(s)) * size_t(conv.sb)];
            q[0] = uint8_t(v);
            if (conv.sb == 2) q[1] = uint8_t(v >> 8);
        }
    b->dst.assign(n * size_t(conv.dn * conv.db), 0);
    Case c;
    c.bytes = b->dst.size();
    const size_t w = size_t(width()), src_row = w * size_t(conv.sn * conv.sb),
                 dst_row = w * size_t(conv.dn * conv.db);
    const int count = width() * conv.count_per_pixel;
    c.run = [b, fn = conv.fn, src_row, dst_row, count] {
        for (int y = 0; y < height(); ++y)
            fn(&b->src[size_t(y) * src_row], &b->dst[size_t(y) * dst_row], count);
        return 0;
    };
    c.limit = copy_limit(b->dst.size());
    c.copy_in = copy_limit(b->src.size());
    c.check = [b, conv]() -> std::string {
        for (size_t p = 0; p < pixels(); ++p)
            for (int k = 0; k < conv.dn; ++k) {
                const uint8_t* q = &b->dst[(p * size_t(conv.dn) + size_t(k)) * size_t(conv.db)];
                const unsigned got = conv.db == 1 ? q[0] : unsigned(q[0] | q[1] << 8);
                if (got != reference(conv, p, k))
                    return "pixel " + std::to_string(p) + " sample " + std::to_string(k) +
                           " is " + std::to_string(got);
            }
        return {};
    };
    c.target = 1.5;
    return c;
}

void register_cases() {
    for (const Converter& conv : CONVERTERS)
        add(std::string("convert/") + conv.name, [&conv] { return convert_case(conv); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
