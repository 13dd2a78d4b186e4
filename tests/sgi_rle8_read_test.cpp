// SGI reader, 8-bit run-length rows decoded side by side: for rows of
// random packets (short and long, literal and repeat), rows that run past
// their samples, rows cut before their end marker and rows that end early,
// the side-by-side decoder gives the samples and the verdict of the plain
// one-row decoder. The fast loop runs rounds of short packets without a
// check each, so rows of every length around its 17-byte and 16-sample
// steps are drawn.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../formats/sgi/sgi_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A compressed row of random packets for about `samples` samples. kind 0:
// well formed; 1: the last packet runs past the samples; 2: cut before the
// end marker; 3: ends early (fewer samples than the row holds).
Bytes random_row(std::mt19937& rng, size_t samples, int kind, bool long_packets) {
    Bytes b;
    size_t x = 0;
    const size_t want = kind == 3 && samples > 1 ? samples - 1 - rng() % (samples - 1) : samples;
    while (x < want) {
        size_t n = rng() % 4 == 0 && long_packets ? 17 + rng() % 111 : 1 + rng() % 16;
        n = std::min(n, want - x);
        if (rng() % 2) {
            b.push_back(uint8_t(0x80 | n));
            for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(rng()));
        } else {
            b.push_back(uint8_t(n));
            b.push_back(uint8_t(rng()));
        }
        x += n;
    }
    if (kind == 1) {
        b.push_back(uint8_t(2 + rng() % 20));
        b.push_back(7);
    }
    if (kind != 2) b.push_back(0);
    return b;
}

TEST(SgiReadRle8, SideBySideRowsAgreeWithTheOneRowDecoder) {
    std::mt19937 rng(20261224);
    for (int trial = 0; trial < 3000; ++trial) {
        const size_t x = 1 + rng() % (trial < 1500 ? 40 : 700);
        const bool long_packets = trial % 3 != 0;
        // Three rows in one buffer; the buffer ends either well past the
        // rows (the fast loop takes them) or right after the last one.
        Bytes rows[3];
        for (auto& r : rows) r = random_row(rng, x, rng() % 8 < 5 ? 0 : int(1 + rng() % 3), long_packets);
        const bool slack = trial % 4 != 0;
        Bytes file;
        size_t at[3];
        for (int c = 0; c < 3; ++c) {
            at[c] = file.size();
            file.insert(file.end(), rows[c].begin(), rows[c].end());
        }
        if (slack) file.resize(file.size() + 200, 0xEE);
        std::vector<uint8_t> out(3 * (x + vola::sgi::RLE8_WRITE_PAST));
        vola::sgi::Rle8Row r[3];
        for (int c = 0; c < 3; ++c) {
            uint8_t* o = out.data() + c * (x + vola::sgi::RLE8_WRITE_PAST);
            r[c] = {file.data() + at[c], file.data() + at[c] + rows[c].size(), o, o + x, 0};
        }
        vola::sgi::decode_rle_rows8<3>(r, file.data() + file.size());
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", row " + std::to_string(c));
            std::vector<uint8_t> want(x);
            size_t produced = 0;
            const bool ok = vola::sgi::decode_rle_row<1>(rows[c].data(), rows[c].size(), want.data(), x, &produced);
            ASSERT_EQ(r[c].state, ok ? 1 : 2);
            if (!ok) continue;
            const uint8_t* o = out.data() + c * (x + vola::sgi::RLE8_WRITE_PAST);
            ASSERT_EQ(size_t(r[c].out - o), produced);
            ASSERT_TRUE(std::equal(want.begin(), want.begin() + long(produced), o));
        }
    }
}

}  // namespace
