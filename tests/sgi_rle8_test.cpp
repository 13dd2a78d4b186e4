// SGI writer, 8-bit rows from Rgbx32: the packets match a plain greedy
// encoder, one sample at a time, over many row patterns and widths (the
// writer finds the packets of 64 samples at once, so the widths cross those
// words, and runs of about 127, the longest packet, and runs at both row ends
// are common).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "formats/sgi/sgi_format.h"
#include "test_util.h"
#include "vola.h"

namespace {

using vola::test::Bytes;

// The compressed row of s[0] to s[n - 1] by the greedy rule: a repeat
// whenever the next sample equals this one (at most 127), otherwise a literal
// that stops before a sample beginning a run, before the last sample of the
// row and at 127 samples; then the end marker.
Bytes greedy_row(const uint8_t* s, size_t n) {
    Bytes out;
    size_t i = 0;
    while (i < n) {
        size_t r = 0;
        while (i + 1 + r < n && r < 126 && s[i + 1 + r] == s[i]) ++r;
        if (r > 0) {
            out.push_back(uint8_t(r + 1));
            out.push_back(s[i]);
            i += r + 1;
            continue;
        }
        const size_t to = std::min(i + 127, n - 1);
        size_t j = i + 1;
        while (j < to && s[j] != s[j + 1]) ++j;
        out.push_back(uint8_t(0x80 | (j - i)));
        out.insert(out.end(), s + i, s + j);
        i = j;
    }
    out.push_back(0);
    return out;
}

uint32_t load_u32be(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Fills channel row s of n samples with runs whose lengths follow one of
// several patterns, chosen by mode (0 to 8).
void fill_row(std::mt19937& rng, int mode, uint8_t* s, size_t n) {
    auto below = [&rng](uint32_t k) { return uint32_t(rng() % k); };
    if (mode == 8) {
        // Pieces of the other patterns, so that busy and quiet stretches
        // (which the encoders may take different ways) alternate in a row.
        for (size_t x = 0; x < n;) {
            const size_t piece = std::min<size_t>(n - x, 10 + below(200));
            fill_row(rng, int(below(8)), s + x, piece);
            x += piece;
        }
        return;
    }
    uint8_t v = uint8_t(rng());
    size_t x = 0;
    while (x < n) {
        size_t len = 1;
        switch (mode) {
            case 0: break;                                   // literals, with chance pairs
            case 1: len = 1 + below(3); break;               // short runs and pairs
            case 2: len = 1 + below(9); break;
            case 3: len = 125 + below(6); break;             // about the longest repeat
            case 4: len = below(3) ? 1 + below(2) : 120 + below(140); break;
            // Repeats that the cut at 127 leaves one sample short.
            case 5: len = below(2) ? 128 + 127 * below(2) : 1 + below(3); break;
            // Such repeats before literals of up to 400 samples, which take
            // in the sample left over and are cut again.
            case 7: len = below(2) ? 128 + 127 * below(3) : 1; break;
            default: len = 1 + below(300); break;
        }
        if (mode == 7 && len == 1) {
            const size_t literal = 1 + below(400);
            for (size_t k = 0; k < literal && x < n; ++k) s[x++] = v = uint8_t(v + 1 + below(255));
            continue;
        }
        // Mode 0 draws from three values, so equal neighbours come by chance.
        v = mode == 0 ? uint8_t(below(3)) : uint8_t(v + 1 + below(255));
        for (size_t k = 0; k < len && x < n; ++k) s[x++] = v;
    }
    // Runs of one to four samples at the row ends.
    if (n > 1 && below(2)) std::fill(s, s + std::min<size_t>(n, 1 + below(4)), s[0]);
    if (n > 1 && below(2)) std::fill(s + n - std::min<size_t>(n, 1 + below(4)), s + n, s[n - 1]);
}

TEST(SgiWriteRle8, PacketsMatchTheGreedyRuleForEveryWidthAndPattern) {
    std::vector<int> widths;
    for (int w = 1; w <= 70; ++w) widths.push_back(w);
    for (int w : {126, 127, 128, 129, 130, 131, 132, 191, 192, 193, 255, 256, 257, 258, 259, 383,
                  1000, 4099})
        widths.push_back(w);
    std::mt19937 rng(2024);
    vola::test::TempDir dir;
    const std::string path = dir.file("p.rgb");
    for (int w : widths)
        for (int zsize : {4, 3}) {
            SCOPED_TRACE("width " + std::to_string(w) + " zsize " + std::to_string(zsize));
            const int height = 12, buffer_width = w + 1;
            // Rgbx32, channel z in byte z; every channel row has its own pattern.
            Bytes pixels(size_t(buffer_width) * height * 4, 0x5C);
            std::vector<uint8_t> row(static_cast<size_t>(w));
            for (int r = 0; r < height; ++r)
                for (int z = 0; z < 4; ++z) {
                    fill_row(rng, int(rng() % 9), row.data(), row.size());
                    for (int x = 0; x < w; ++x) pixels[(size_t(r) * buffer_width + x) * 4 + z] = row[x];
                }
            ASSERT_EQ(vola_write_rgb(path.c_str(), pixels.data(), buffer_width, zsize, 1, 4, 1, w,
                                     height),
                      0);
            const Bytes file = vola::test::read_file(path);
            const size_t entries = size_t(height) * zsize;
            ASSERT_GE(file.size(), 512 + 8 * entries);
            // Rows follow the tables, file row 0 (the bottom row) first, each
            // row's channels from the last to the first.
            size_t at = 512 + 8 * entries;
            for (int y = 0; y < height; ++y)
                for (int z = zsize - 1; z >= 0; --z) {
                    for (int x = 0; x < w; ++x)
                        row[x] = pixels[(size_t(height - 1 - y) * buffer_width + x) * 4 + z];
                    const Bytes want = greedy_row(row.data(), row.size());
                    const size_t index = size_t(z) * height + y;
                    ASSERT_EQ(load_u32be(file, 512 + 4 * index), at) << "row " << y << " channel " << z;
                    ASSERT_EQ(load_u32be(file, 512 + 4 * (entries + index)), want.size())
                        << "row " << y << " channel " << z;
                    ASSERT_LE(at + want.size(), file.size());
                    ASSERT_EQ(Bytes(file.begin() + at, file.begin() + at + want.size()), want)
                        << "row " << y << " channel " << z;
                    at += want.size();
                }
            EXPECT_EQ(at, file.size());
        }
}

// Every row encoder this processor can run (the packet walk, byte shuffles,
// AVX-512), straight on rows of every pattern, up to the widest row a file
// holds, with the samples past the row (which they read) of any value or
// equal to the last sample.
TEST(SgiWriteRle8, EveryRowEncoderMatchesTheGreedyRule) {
    using vola::sgi::Row8Path;
    std::vector<size_t> widths = {0, 1, 2, 3, 63, 64, 65, 127, 128, 129, 190, 191, 192, 255, 256, 383,
                                  384, 385, 1000, 4096, 4099, 65535};
    std::mt19937 rng(77);
    for (int w = 0; w < 40; ++w) widths.push_back(1 + rng() % 3000);
    for (Row8Path path : {Row8Path::walk, Row8Path::shuffled, Row8Path::wide}) {
        if (!vola::sgi::row8_path_available(path)) continue;
        SCOPED_TRACE("path " + std::to_string(int(path)));
        for (size_t n : widths)
            for (int mode = 0; mode < 9; ++mode)
                for (int round = 0; round < (n > 5000 ? 2 : 6); ++round) {
                    SCOPED_TRACE("width " + std::to_string(n) + " mode " + std::to_string(mode));
                    std::vector<uint8_t> row(n + vola::sgi::ROW8_READ_PAST);
                    for (uint8_t& b : row) b = uint8_t(rng());
                    fill_row(rng, mode, row.data(), n);
                    // In every other round the samples past the row repeat the last.
                    if (n > 0 && round % 2) std::fill(row.begin() + n, row.end(), row[n - 1]);
                    const Bytes want = greedy_row(row.data(), n);
                    std::vector<uint8_t> out(vola::sgi::row_room<1>(n));
                    const size_t got = vola::sgi::encode_row8_by(path, row.data(), n, out.data());
                    ASSERT_EQ(Bytes(out.begin(), out.begin() + got), want);
                }
    }
}

}  // namespace
