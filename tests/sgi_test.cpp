// SGI RGB reading and writing: packet decoding, channel placement in every
// buffer layout, the writer's exact packets and layout, refusals, hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16be;
using vola::test::put_u32be;

constexpr uint8_t SENTINEL = 0xA5;

// A 512-byte header with the given fields; magic 474, every other byte 0.
Bytes sgi_header(int storage, int bpc, int xsize, int ysize, int zsize) {
    Bytes b;
    put_u16be(b, 474);
    b.push_back(uint8_t(storage));
    b.push_back(uint8_t(bpc));
    put_u16be(b, 3);
    put_u16be(b, xsize);
    put_u16be(b, ysize);
    put_u16be(b, zsize);
    b.resize(512, 0);
    return b;
}

// Samples of an image by channel, top row first: at(z, r, x).
struct Image {
    int xsize, ysize, zsize;
    std::vector<uint32_t> v;
    uint32_t at(int z, int r, int x) const { return v[(size_t(z) * ysize + r) * xsize + x]; }
};

// A test image with repeats, literals and long runs; values below 1 << bits.
Image make_image(int xsize, int ysize, int zsize, int bits) {
    Image im{xsize, ysize, zsize, {}};
    uint32_t seed = 12345;
    for (int z = 0; z < zsize; ++z)
        for (int r = 0; r < ysize; ++r)
            for (int x = 0; x < xsize; ++x) {
                seed = seed * 1103515245u + 12345u;
                uint32_t value = (seed >> 8) & ((1u << bits) - 1);
                if (x % 50 < 20 + r) value = uint32_t(z * 1000 + r * 77 + x / 7) & ((1u << bits) - 1);
                if (x >= 100 && x < 300) value = uint32_t(0x5A5A + z) & ((1u << bits) - 1);
                im.v.push_back(value);
            }
    return im;
}

// The samples of channel z of file row y (0 = bottom) as stored, BPC bytes each.
Bytes file_row(const Image& im, int bpc, int z, int y) {
    Bytes b;
    for (int x = 0; x < im.xsize; ++x) {
        const uint32_t v = im.at(z, im.ysize - 1 - y, x);
        if (bpc == 1) b.push_back(uint8_t(v)); else put_u16be(b, v);
    }
    return b;
}

// A verbatim file of im's samples at bpc bytes each.
Bytes make_verbatim(const Image& im, int bpc) {
    Bytes b = sgi_header(0, bpc, im.xsize, im.ysize, im.zsize);
    for (int z = 0; z < im.zsize; ++z)
        for (int y = 0; y < im.ysize; ++y) {
            const Bytes row = file_row(im, bpc, z, y);
            b.insert(b.end(), row.begin(), row.end());
        }
    return b;
}

// A run-length file whose table entries are index z * ysize + y and whose
// compressed rows (rows[index]) are laid out last index first.
Bytes make_rle(int bpc, int xsize, int ysize, int zsize, const std::vector<Bytes>& rows) {
    Bytes b = sgi_header(1, bpc, xsize, ysize, zsize);
    const size_t n = rows.size();
    std::vector<uint32_t> start(n), length(n);
    uint32_t offset = uint32_t(512 + 8 * n);
    for (size_t i = n; i-- > 0;) {
        start[i] = offset;
        length[i] = uint32_t(rows[i].size());
        offset += length[i];
    }
    for (size_t i = 0; i < n; ++i) put_u32be(b, start[i]);
    for (size_t i = 0; i < n; ++i) put_u32be(b, length[i]);
    for (size_t i = n; i-- > 0;) b.insert(b.end(), rows[i].begin(), rows[i].end());
    return b;
}

// A compressed row of literal packets only, unlike the writer's packets.
Bytes literal_packets(const Bytes& samples, int bpc) {
    Bytes b;
    const size_t count = samples.size() / bpc;
    for (size_t i = 0; i < count;) {
        const size_t n = std::min<size_t>(count - i, 100);
        if (bpc == 1) b.push_back(uint8_t(0x80 | n)); else put_u16be(b, uint32_t(0x80 | n));
        b.insert(b.end(), samples.begin() + i * bpc, samples.begin() + (i + n) * bpc);
        i += n;
    }
    if (bpc == 1) b.push_back(0); else put_u16be(b, 0);
    return b;
}

Bytes make_rle_image(const Image& im, int bpc) {
    std::vector<Bytes> rows;
    for (int z = 0; z < im.zsize; ++z)
        for (int y = 0; y < im.ysize; ++y) rows.push_back(literal_packets(file_row(im, bpc, z, y), bpc));
    return make_rle(bpc, im.xsize, im.ysize, im.zsize, rows);
}

// The buffer the reader should deliver from a file of im's samples at bpc
// bytes: rows buffer_width pixels apart, bytes outside the image SENTINEL.
Bytes expected_buffer(const Image& im, int bpc, int spp, int bps, int buffer_width) {
    Bytes b(size_t(im.ysize) * buffer_width * spp * bps, SENTINEL);
    auto convert = [&](uint32_t v) {
        if (bpc == 1 && bps == 2) return v << 8;
        if (bpc == 2 && bps == 1) return v >> 8;
        return v;
    };
    for (int r = 0; r < im.ysize; ++r)
        for (int x = 0; x < im.xsize; ++x)
            for (int k = 0; k < spp; ++k) {
                // Rgbx32 holds channels 0-3 in order, Bgrx64 blue, green, red, X.
                const int z = (spp == 4 && bps == 2 && k < 3) ? 2 - k : k;
                const uint32_t v = z < im.zsize ? convert(im.at(z, r, x)) : 0;
                uint8_t* p = b.data() + ((size_t(r) * buffer_width + x) * spp + k) * bps;
                if (bps == 1) p[0] = uint8_t(v); else { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
            }
    return b;
}

// Reads path into a SENTINEL-filled buffer of ysize rows; returns the status.
int read_into(const std::string& path, Bytes& buf, int ysize, int buffer_width, int spp, int bps) {
    buf.assign(size_t(ysize) * buffer_width * spp * bps, SENTINEL);
    return vola_read_rgb(path.c_str(), buf.empty() ? nullptr : buf.data(), buffer_width, spp, bps);
}

struct Layout {
    int bpc, zsize, bps, spp;
};

// Every file / buffer combination the reader accepts.
const Layout READ_LAYOUTS[] = {
    {1, 1, 1, 1}, {1, 3, 1, 4}, {1, 4, 1, 4}, {1, 1, 2, 1}, {1, 3, 2, 4}, {1, 4, 2, 4},
    {2, 3, 1, 4}, {2, 4, 1, 4}, {2, 1, 2, 1}, {2, 3, 2, 4}, {2, 4, 2, 4},
};

TEST(SgiRead, PlacesChannelsInEveryAcceptedLayout) {
    vola::test::TempDir dir;
    for (const Layout& l : READ_LAYOUTS) {
        const Image im = make_image(310, 3, l.zsize, 8 * l.bpc);
        for (bool rle : {false, true}) {
            SCOPED_TRACE("bpc " + std::to_string(l.bpc) + " zsize " + std::to_string(l.zsize) +
                         " buffer " + std::to_string(l.spp) + "x" + std::to_string(l.bps) +
                         (rle ? " rle" : " verbatim"));
            const std::string path = dir.file("in.rgb");
            vola::test::write_file(path, rle ? make_rle_image(im, l.bpc) : make_verbatim(im, l.bpc));
            const int buffer_width = im.xsize + 3;
            Bytes buf;
            vola_errno = 77;
            ASSERT_EQ(read_into(path, buf, im.ysize, buffer_width, l.spp, l.bps), 0);
            EXPECT_EQ(vola_errno, 0);
            EXPECT_EQ(buf, expected_buffer(im, l.bpc, l.spp, l.bps, buffer_width));
        }
    }
}

TEST(SgiRead, TurnsBottomUpRowsIntoTopRowFirst) {
    // 2 x 2 RGB, verbatim: file row 0 (bottom) is 1..6 by channel, row 1 is 11..16.
    Bytes file = sgi_header(0, 1, 2, 2, 3);
    const uint8_t planes[] = {1, 2, 11, 12, 3, 4, 13, 14, 5, 6, 15, 16};
    file.insert(file.end(), planes, planes + sizeof planes);
    vola::test::TempDir dir;
    vola::test::write_file(dir.file("a.rgb"), file);

    Bytes buf;
    ASSERT_EQ(read_into(dir.file("a.rgb"), buf, 2, 2, 4, 1), 0);
    EXPECT_EQ(buf, (Bytes{11, 13, 15, 0, 12, 14, 16, 0, 1, 3, 5, 0, 2, 4, 6, 0}));

    ASSERT_EQ(read_into(dir.file("a.rgb"), buf, 2, 2, 4, 2), 0);
    EXPECT_EQ(buf, (Bytes{0, 15, 0, 13, 0, 11, 0, 0, 0, 16, 0, 14, 0, 12, 0, 0,
                          0, 5, 0, 3, 0, 1, 0, 0, 0, 6, 0, 4, 0, 2, 0, 0}));
}

TEST(SgiRead, DecodesPacketsAndRejectsMalformedRows) {
    struct Case {
        const char* name;
        int bpc;
        int xsize;
        Bytes row;
        int status;
        std::vector<uint32_t> samples;  // file values of the first pixels written
    };
    const Case cases[] = {
        {"literal then repeat", 1, 5, {0x83, 0x10, 0x20, 0x30, 0x02, 0x40, 0x00}, 0,
         {0x10, 0x20, 0x30, 0x40, 0x40}},
        {"0x80 is an empty literal", 1, 2, {0x80, 0x02, 0x55, 0x00}, 0, {0x55, 0x55}},
        {"16-bit repeat", 2, 3, {0x00, 0x03, 0x12, 0x34, 0x00, 0x00}, 0, {0x1234, 0x1234, 0x1234}},
        {"16-bit 0x0080 is an empty literal", 2, 1, {0x00, 0x80, 0x00, 0x01, 0xBE, 0xEF, 0x00, 0x00},
         0, {0xBEEF}},
        {"16-bit repeat count is the whole word", 2, 256, {0x01, 0x00, 0xAB, 0xCD, 0x00, 0x00}, 0,
         std::vector<uint32_t>(256, 0xABCD)},
        {"width 0 with an empty literal", 1, 0, {0x80, 0x00}, 0, {}},
        {"bytes after the closing 0 are ignored", 1, 1, {0x81, 0x07, 0x00, 0x99, 0x99}, 0, {0x07}},
        // A row that ends early delivers what it holds; the rest stays as it was.
        {"row shorter than xsize", 1, 4, {0x02, 0x09, 0x00}, 0, {0x09, 0x09}},
        {"repeat past the row", 1, 4, {0x05, 0x01, 0x00}, -5, {}},
        {"literal past the row", 1, 2, {0x83, 1, 2, 3, 0x00}, -5, {}},
        {"literal past the row's bytes", 1, 8, {0x85, 1, 2}, -5, {}},
        {"repeat without its sample", 1, 8, {0x03}, -5, {}},
        // A row ends with its bytes when it has no closing 0.
        {"no closing 0", 1, 2, {0x02, 0x07}, 0, {0x07, 0x07}},
        {"16-bit without the closing 0", 2, 3, {0x00, 0x03, 0x12, 0x34}, 0, {0x1234, 0x1234, 0x1234}},
        {"zero-length row", 1, 2, {}, -5, {}},
        {"no closing 0, the last packet past the bytes", 1, 4, {0x02, 0x07, 0x82, 0x01}, -5, {}},
        {"16-bit odd byte count", 2, 2, {0x00, 0x02, 0x12, 0x34, 0x00}, -5, {}},
        {"16-bit 0x8003 is a repeat past the row", 2, 4, {0x80, 0x03, 0x00, 0x01, 0x00, 0x00}, -5,
         {}},
    };
    vola::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("row.rgb");
        vola::test::write_file(path, make_rle(c.bpc, c.xsize, 1, 1, {c.row}));
        Bytes buf;
        vola_errno = 77;
        EXPECT_EQ(read_into(path, buf, 1, c.xsize, 1, 2), c.status);
        EXPECT_EQ(vola_errno, c.status);
        if (c.status != 0) continue;
        Bytes want(size_t(c.xsize) * 2, SENTINEL);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const uint32_t v = c.bpc == 1 ? c.samples[i] << 8 : c.samples[i];
            want[2 * i] = uint8_t(v);
            want[2 * i + 1] = uint8_t(v >> 8);
        }
        EXPECT_EQ(buf, want);
    }
}

TEST(SgiRead, SixteenBitSamplesKeepTheirHighByteInEightBitBuffers) {
    // RGB, 16-bit, one pixel: red 0x1234 by a repeat packet, green and blue literal.
    const Bytes file = make_rle(2, 1, 1, 3,
                                {{0x00, 0x01, 0x12, 0x34, 0x00, 0x00},
                                 {0x00, 0x81, 0xAB, 0xCD, 0x00, 0x00},
                                 {0x00, 0x81, 0x00, 0xFF, 0x00, 0x00}});
    vola::test::TempDir dir;
    vola::test::write_file(dir.file("a.rgb"), file);
    Bytes buf;
    ASSERT_EQ(read_into(dir.file("a.rgb"), buf, 1, 1, 4, 1), 0);
    EXPECT_EQ(buf, (Bytes{0x12, 0xAB, 0x00, 0x00}));
}

TEST(SgiRead, RefusesUnsupportedCombinations) {
    struct Case {
        const char* name;
        int bpc, zsize, spp, bps, buffer_width;
    };
    const Case cases[] = {
        {"two channels", 1, 2, 4, 1, 4},
        {"bpc 3", 3, 3, 4, 1, 4},
        {"bpc 0", 0, 1, 1, 1, 4},
        {"16-bit grey into one byte per pixel", 2, 1, 1, 1, 4},
        {"grey into four samples", 1, 1, 4, 1, 4},
        {"colour into one sample", 1, 3, 1, 2, 4},
        {"five channels", 1, 5, 4, 1, 4},
        {"three samples per pixel", 1, 3, 3, 1, 4},
        {"four bytes per sample", 1, 3, 4, 4, 4},
        {"buffer narrower than the image", 1, 3, 4, 1, 3},
        {"negative buffer width", 1, 3, 4, 1, -1},
    };
    vola::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = sgi_header(0, c.bpc, 4, 1, c.zsize);
        file.resize(file.size() + 4 * 5 * 2, 0);
        vola::test::write_file(dir.file("a.rgb"), file);
        Bytes buf(64, SENTINEL);
        vola_errno = 77;
        EXPECT_EQ(vola_read_rgb(dir.file("a.rgb").c_str(), buf.data(), c.buffer_width, c.spp, c.bps),
                  -9);
        EXPECT_EQ(vola_errno, -9);
        EXPECT_EQ(buf, Bytes(64, SENTINEL));
    }
}

// The first failed check decides: a layout the reader cannot deliver or a
// narrow buffer is -9 even when the file also lacks its data, which is -5.
TEST(SgiRead, RefusalsComeInTheirOrder) {
    Bytes cut_header = sgi_header(0, 3, 4, 1, 3);
    cut_header.resize(100);
    struct Case { const char* name; Bytes file; int spp, bps, buffer_width, status; };
    const Case cases[] = {
        {"bpc 3, no tables", sgi_header(1, 3, 4, 1, 3), 4, 1, 4, -9},
        {"two channels, no planes", sgi_header(0, 1, 4, 1, 2), 4, 1, 4, -9},
        {"grey into four samples, no planes", sgi_header(0, 1, 4, 1, 1), 4, 1, 4, -9},
        {"narrow buffer, no tables", sgi_header(1, 1, 4, 1, 3), 4, 1, 3, -9},
        {"narrow buffer, no planes", sgi_header(0, 2, 4, 1, 4), 4, 2, 3, -9},
        {"no tables", sgi_header(1, 1, 4, 1, 3), 4, 1, 4, -5},
        {"no planes", sgi_header(0, 1, 4, 1, 3), 4, 1, 4, -5},
        {"no planes, storage 7", sgi_header(7, 1, 4, 1, 1), 1, 1, 4, -5},
        {"header cut short, bpc 3", cut_header, 4, 1, 4, -5},
    };
    vola::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vola::test::write_file(dir.file("o.rgb"), c.file);
        Bytes buf(64, SENTINEL);
        vola_errno = 77;
        EXPECT_EQ(vola_read_rgb(dir.file("o.rgb").c_str(), buf.data(), c.buffer_width, c.spp, c.bps), c.status);
        EXPECT_EQ(vola_errno, c.status);
        EXPECT_EQ(buf, Bytes(64, SENTINEL));
    }
}

// Returns b with the big-endian 32-bit value v at offset.
Bytes patch_u32(Bytes b, size_t offset, uint32_t v) {
    b[offset] = uint8_t(v >> 24);
    b[offset + 1] = uint8_t(v >> 16);
    b[offset + 2] = uint8_t(v >> 8);
    b[offset + 3] = uint8_t(v);
    return b;
}

TEST(SgiRead, HostileFilesGiveStatusesAndNoHugeWork) {
    // 4 x 2 RGB, run-length: T = 6 entries, start table at 512, lengths at 536.
    const Image im = make_image(4, 2, 3, 8);
    const Bytes good = make_rle_image(im, 1);
    Bytes zero_lengths = good;
    for (size_t i = 0; i < 6; ++i) zero_lengths = patch_u32(zero_lengths, 536 + 4 * i, 0);
    const Bytes verbatim = make_verbatim(im, 1);
    Bytes storage_two = verbatim;
    storage_two[2] = 2;

    struct Case {
        const char* name;
        Bytes file;
        int status;
        int buffer_width;  // wider than the buffer's rows only where nothing may be written
    };
    const Case cases[] = {
        {"well formed", good, 0, 4},
        {"storage 2 is read as verbatim", storage_two, 0, 4},
        {"empty file", {}, -5, 4},
        {"header cut short", Bytes(good.begin(), good.begin() + 300), -5, 4},
        {"tables cut short", Bytes(good.begin(), good.begin() + 530), -5, 4},
        {"last row cut short", Bytes(good.begin(), good.end() - 1), -5, 4},
        {"start past the end", patch_u32(good, 512 + 4 * 5, 0x7FFFFFF0), -5, 4},
        {"start plus length past the end", patch_u32(good, 536, uint32_t(good.size())), -5, 4},
        {"length of 4 GiB", patch_u32(good, 536 + 4 * 2, 0xFFFFFFFF), -5, 4},
        {"zero-length rows", zero_lengths, -5, 4},
        {"verbatim data one byte short", Bytes(verbatim.begin(), verbatim.end() - 1), -5, 4},
        // Sizes the header claims but the file cannot hold fail before any
        // allocation or write.
        {"huge run-length image, header only", sgi_header(1, 2, 65535, 65535, 4), -5, 65535},
        {"huge verbatim image, header only", sgi_header(0, 2, 65535, 65535, 4), -5, 65535},
    };
    vola::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("h.rgb");
        vola::test::write_file(path, c.file);
        Bytes buf(size_t(im.ysize) * im.xsize * 4, SENTINEL);
        vola_errno = 77;
        EXPECT_EQ(vola_read_rgb(path.c_str(), buf.data(), c.buffer_width, 4, 1), c.status);
        EXPECT_EQ(vola_errno, c.status);
        if (c.status == 0) EXPECT_EQ(buf, expected_buffer(im, 1, 4, 1, im.xsize));
        if (c.buffer_width > im.xsize) EXPECT_EQ(buf, Bytes(buf.size(), SENTINEL));
    }

    vola_errno = 77;
    EXPECT_EQ(vola_read_rgb(dir.file("missing.rgb").c_str(), nullptr, 4, 4, 1), -2);
    EXPECT_EQ(vola_errno, -2);
}

TEST(SgiRead, SharedRowsCannotMultiplyTheReading) {
    // One row padded with empty literals: valid alone, but 200 table entries
    // pointing at it would read far more than the file and the image hold.
    Bytes padded(397, 0x80);
    padded.insert(padded.end(), {0x81, 0x07, 0x00});
    vola::test::TempDir dir;
    for (int ysize : {1, 200}) {
        SCOPED_TRACE(ysize);
        Bytes file = sgi_header(1, 1, 1, ysize, 1);
        const uint32_t row_at = uint32_t(512 + 8 * ysize);
        for (int i = 0; i < ysize; ++i) put_u32be(file, row_at);
        for (int i = 0; i < ysize; ++i) put_u32be(file, uint32_t(padded.size()));
        file.insert(file.end(), padded.begin(), padded.end());
        vola::test::write_file(dir.file("p.rgb"), file);
        Bytes buf;
        EXPECT_EQ(read_into(dir.file("p.rgb"), buf, ysize, 1, 1, 1), ysize == 1 ? 0 : -5);
        if (ysize == 1) EXPECT_EQ(buf, Bytes{0x07});
    }
    // Identical rows stored once and shared by every entry read as usual.
    Bytes file = sgi_header(1, 1, 3, 200, 1);
    for (int i = 0; i < 200; ++i) put_u32be(file, 512 + 8 * 200);
    for (int i = 0; i < 200; ++i) put_u32be(file, 3);
    file.insert(file.end(), {0x03, 0x42, 0x00});
    vola::test::write_file(dir.file("s.rgb"), file);
    Bytes buf;
    EXPECT_EQ(read_into(dir.file("s.rgb"), buf, 200, 3, 1, 1), 0);
    EXPECT_EQ(buf, Bytes(600, 0x42));
}

// Random 8-bit packets for one channel row of xsize samples: repeats and
// literals of every length from 1 to 127 (mostly short, as in photographs),
// now and then an empty literal, then the closing 0. The samples the row
// decodes to are appended to samples.
Bytes random_packets(size_t xsize, uint32_t& seed, std::vector<uint32_t>& samples) {
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    Bytes b;
    size_t done = 0;
    while (done < xsize) {
        if (next() % 50 == 0) b.push_back(0x80);
        const uint32_t r = next();
        const size_t longest = std::min<size_t>(xsize - done, 127);
        const size_t n = std::min<size_t>(longest, r % 8 == 0 ? 1 + next() % 127 : 1 + next() % 6);
        if (r & 1) {
            b.push_back(uint8_t(n));
            const uint8_t v = uint8_t(next());
            b.push_back(v);
            samples.insert(samples.end(), n, v);
        } else {
            b.push_back(uint8_t(0x80 | n));
            for (size_t i = 0; i < n; ++i) {
                const uint8_t v = uint8_t(next());
                b.push_back(v);
                samples.push_back(v);
            }
        }
        done += n;
    }
    b.push_back(0);
    return b;
}

TEST(SgiRead, RandomPacketsInEitherRowOrderDecodeExactly) {
    // Rows of a picture row stored together (as the writer stores them) and
    // planes stored one after the other, far apart; 8-bit files of 3 and 4
    // channels, rows wide enough for long runs of packets.
    vola::test::TempDir dir;
    for (int zsize : {1, 3, 4})
        for (bool planes_apart : {false, true}) {
            SCOPED_TRACE(std::to_string(zsize) + (planes_apart ? " planes apart" : " rows together"));
            // Three channels make a buffer of more than 8 MiB, which the
            // reader stores past the caches.
            const int xsize = 1500, ysize = zsize == 3 ? 1500 : 300;
            uint32_t seed = 977u + uint32_t(zsize);
            Image im{xsize, ysize, zsize, {}};
            std::vector<Bytes> rows(size_t(zsize) * ysize);
            // Image samples are by channel, top row first; file row y is image row ysize-1-y.
            im.v.assign(size_t(zsize) * ysize * xsize, 0);
            for (int z = 0; z < zsize; ++z)
                for (int y = 0; y < ysize; ++y) {
                    std::vector<uint32_t> samples;
                    rows[size_t(z) * ysize + y] = random_packets(xsize, seed, samples);
                    std::copy(samples.begin(), samples.end(),
                              im.v.begin() + (size_t(z) * ysize + (ysize - 1 - y)) * xsize);
                }
            Bytes file;
            if (!planes_apart) {
                file = make_rle(1, xsize, ysize, zsize, rows);
            } else {
                file = sgi_header(1, 1, xsize, ysize, zsize);
                uint32_t offset = uint32_t(512 + 8 * rows.size());
                for (const Bytes& r : rows) put_u32be(file, std::exchange(offset, offset + uint32_t(r.size())));
                for (const Bytes& r : rows) put_u32be(file, uint32_t(r.size()));
                for (const Bytes& r : rows) file.insert(file.end(), r.begin(), r.end());
                // Planes more than a read block (256 KiB) apart.
                ASSERT_GT(file.size(), size_t(zsize) * (size_t(1) << 18) + 512 + 8 * rows.size());
            }
            const std::string path = dir.file("random.rgb");
            vola::test::write_file(path, file);
            const int spp = zsize == 1 ? 1 : 4;
            Bytes buf;
            ASSERT_EQ(read_into(path, buf, ysize, xsize, spp, 1), 0);
            EXPECT_TRUE(buf == expected_buffer(im, 1, spp, 1, xsize));
            // The same rows through the picture layer.
            vola_picture* pic = nullptr;
            ASSERT_EQ(vola_load_memory(file.data(), file.size(), nullptr, &pic, nullptr),
                      VOLA_STATUS_OK);
            ASSERT_EQ(pic->width, xsize);
            bool same = true;
            for (int r = 0; r < ysize && same; ++r)
                for (int x = 0; x < xsize && same; ++x)
                    for (int c = 0; c < 4; ++c) {
                        const uint32_t want = c == 3 ? (zsize == 4 ? im.at(3, r, x) : 255)
                                                     : im.at(zsize == 1 ? 0 : c, r, x);
                        same = same && pic->rgba[(size_t(r) * xsize + x) * 4 + c] == want;
                    }
            EXPECT_TRUE(same);
            vola_picture_free(pic);
        }
}

TEST(SgiRead, NoRowsLeavesTheBufferUntouched) {
    vola::test::TempDir dir;
    for (int storage : {0, 1}) {
        SCOPED_TRACE(storage);
        vola::test::write_file(dir.file("e.rgb"), sgi_header(storage, 1, 5, 0, 3));
        Bytes buf(32, SENTINEL);
        EXPECT_EQ(vola_read_rgb(dir.file("e.rgb").c_str(), buf.data(), 5, 4, 1), 0);
        EXPECT_EQ(buf, Bytes(32, SENTINEL));
    }
}

// Writes one grey row of 16-bit buffer samples as a file of bpc bytes per
// sample and returns the file's bytes.
Bytes write_grey_row(const std::vector<uint16_t>& samples, int bpc, int* status) {
    vola::test::TempDir dir;
    const std::string path = dir.file("row.rgb");
    *status = vola_write_rgb(path.c_str(), samples.data(), int(samples.size()), 1, bpc, 1, 2,
                             int(samples.size()), 1);
    return vola::test::read_file(path);
}

// 8-bit values v as 16-bit buffer samples v x 256, which an 8-bit file stores as v.
std::vector<uint16_t> high_bytes(const std::vector<int>& values) {
    std::vector<uint16_t> out;
    for (int v : values) out.push_back(uint16_t(v << 8));
    return out;
}

TEST(SgiWrite, EncodesRowsWithTheGreedyPackets) {
    std::vector<int> alternating;
    Bytes alternating_row{0xFF};
    for (int i = 0; i < 200; ++i) alternating.push_back(i % 2 ? 0x40 + i % 50 : 0x10);
    for (int i = 0; i < 127; ++i) alternating_row.push_back(uint8_t(alternating[i]));
    alternating_row.push_back(0xC8);
    for (int i = 127; i < 199; ++i) alternating_row.push_back(uint8_t(alternating[i]));
    alternating_row.insert(alternating_row.end(), {0x81, uint8_t(alternating[199]), 0x00});
    ASSERT_EQ(alternating_row.size(), 204u);

    struct Case {
        const char* name;
        std::vector<uint16_t> samples;
        int bpc;
        Bytes row;
    };
    const Case cases[] = {
        {"repeat then last sample", high_bytes({5, 5, 5, 7}), 1, {0x03, 0x05, 0x81, 0x07, 0x00}},
        {"literal stops before the last sample", high_bytes({1, 2, 3, 4}), 1,
         {0x83, 0x01, 0x02, 0x03, 0x81, 0x04, 0x00}},
        {"literal stops before a run", high_bytes({1, 1, 2, 3, 3}), 1,
         {0x02, 0x01, 0x81, 0x02, 0x02, 0x03, 0x00}},
        {"literal of two before a run", high_bytes({1, 2, 3, 3, 3}), 1,
         {0x82, 0x01, 0x02, 0x03, 0x03, 0x00}},
        {"two different samples", high_bytes({0xA, 0xB}), 1, {0x81, 0xA, 0x81, 0xB, 0x00}},
        {"one sample", high_bytes({9}), 1, {0x81, 0x09, 0x00}},
        {"empty row", {}, 1, {0x00}},
        {"127 equal", high_bytes(std::vector<int>(127, 3)), 1, {0x7F, 0x03, 0x00}},
        {"128 equal", high_bytes(std::vector<int>(128, 3)), 1, {0x7F, 0x03, 0x81, 0x03, 0x00}},
        {"300 equal", high_bytes(std::vector<int>(300, 0x66)), 1,
         {0x7F, 0x66, 0x7F, 0x66, 0x2E, 0x66, 0x00}},
        {"200 alternating", high_bytes(alternating), 1, alternating_row},
        {"16-bit repeat", {0x1234, 0x1234}, 2, {0x00, 0x02, 0x12, 0x34, 0x00, 0x00}},
        {"16-bit literal", {0x1234, 0xABCD, 0xABCD}, 2,
         {0x00, 0x81, 0x12, 0x34, 0x00, 0x02, 0xAB, 0xCD, 0x00, 0x00}},
        // Equality is that of the buffer samples, before the low byte is dropped.
        {"equal high bytes stay literal", {0x1200, 0x12FF}, 1, {0x81, 0x12, 0x81, 0x12, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 77;
        const Bytes file = write_grey_row(c.samples, c.bpc, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(file.size(), 520 + c.row.size());
        Bytes tables;
        put_u32be(tables, 520);
        put_u32be(tables, uint32_t(c.row.size()));
        EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 520), tables);
        EXPECT_EQ(Bytes(file.begin() + 520, file.end()), c.row);
    }
}

TEST(SgiWrite, WritesTheHeaderTablesAndRowsInFileOrder) {
    // RGBA 2 x 1 from Rgbx32: rows follow the tables at 512 + 8 x 4, channels
    // from alpha down to red, each 0x81 a 0x81 b 0x00.
    const uint8_t rgba[] = {0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41};
    Bytes want = sgi_header(1, 1, 2, 1, 4);
    want[19] = 255;  // pixmax
    std::memcpy(want.data() + 24, "unspecified", 11);
    for (uint32_t start : {559, 554, 549, 544}) put_u32be(want, start);
    for (int i = 0; i < 4; ++i) put_u32be(want, 5);
    for (int z = 3; z >= 0; --z) want.insert(want.end(), {0x81, rgba[z], 0x81, rgba[4 + z], 0x00});

    vola::test::TempDir dir;
    vola_errno = 77;
    ASSERT_EQ(vola_write_rgb(dir.file("a.rgb").c_str(), rgba, 2, 4, 1, 4, 1, 2, 1), 0);
    EXPECT_EQ(vola_errno, 0);
    EXPECT_EQ(vola::test::read_file(dir.file("a.rgb")), want);

    // Grey 16-bit, 1 x 2: file row 0 is the last buffer row; pixmax 65535.
    const uint16_t grey[] = {0x1111, 0x2222};
    want = sgi_header(1, 2, 1, 2, 1);
    want[18] = want[19] = 0xFF;
    std::memcpy(want.data() + 24, "unspecified", 11);
    for (uint32_t v : {528, 534, 6, 6}) put_u32be(want, v);
    want.insert(want.end(), {0x00, 0x81, 0x22, 0x22, 0x00, 0x00, 0x00, 0x81, 0x11, 0x11, 0x00, 0x00});
    ASSERT_EQ(vola_write_rgb(dir.file("g.rgb").c_str(), grey, 1, 1, 2, 1, 2, 1, 2), 0);
    EXPECT_EQ(vola::test::read_file(dir.file("g.rgb")), want);
}

TEST(SgiWrite, RefusalsLeaveExistingFilesAlone) {
    struct Case {
        const char* name;
        int buffer_width, channels, bpc, spp, bps, width, height;
    };
    const Case cases[] = {
        {"one 8-bit sample per pixel", 4, 1, 1, 1, 1, 4, 2},
        {"8-bit buffer as a 16-bit file", 4, 3, 2, 4, 1, 4, 2},
        {"two channels", 4, 2, 1, 4, 1, 4, 2},
        {"colour from one sample", 4, 3, 1, 1, 2, 4, 2},
        {"grey from four samples", 4, 1, 1, 4, 2, 4, 2},
        {"bpc 3", 4, 3, 3, 4, 2, 4, 2},
        {"three samples per pixel", 4, 3, 1, 3, 1, 4, 2},
        {"width above 65535", 65536, 3, 1, 4, 1, 65536, 1},
        {"height above 65535", 4, 3, 1, 4, 1, 4, 65536},
        {"negative width", 4, 3, 1, 4, 1, -1, 2},
        {"negative height", 4, 3, 1, 4, 1, 4, -1},
        {"buffer narrower than the image", 3, 3, 1, 4, 1, 4, 2},
    };
    vola::test::TempDir dir;
    const Bytes previous{'k', 'e', 'e', 'p'};
    const std::vector<uint8_t> pixels(64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vola::test::write_file(dir.file("old.rgb"), previous);
        vola_errno = 77;
        EXPECT_EQ(vola_write_rgb(dir.file("old.rgb").c_str(), pixels.data(), c.buffer_width,
                                 c.channels, c.bpc, c.spp, c.bps, c.width, c.height),
                  -9);
        EXPECT_EQ(vola_errno, -9);
        EXPECT_EQ(vola::test::read_file(dir.file("old.rgb")), previous);
        EXPECT_EQ(vola_write_rgb(dir.file("new.rgb").c_str(), pixels.data(), c.buffer_width,
                                 c.channels, c.bpc, c.spp, c.bps, c.width, c.height),
                  -9);
        EXPECT_FALSE(vola::test::file_exists(dir.file("new.rgb")));
    }

    vola_errno = 77;
    EXPECT_EQ(vola_write_rgb(dir.file("no/such/dir.rgb").c_str(), pixels.data(), 2, 3, 1, 4, 1, 2,
                             1),
              -2);
    EXPECT_EQ(vola_errno, -2);
}

TEST(SgiWrite, RoundTripsEveryAcceptedCombination) {
    struct Combination {
        int bps, spp, bpc, zsize, width;
    };
    const Combination combinations[] = {
        {1, 4, 1, 3, 310}, {1, 4, 1, 4, 310}, {2, 4, 1, 3, 310}, {2, 4, 1, 4, 310},
        {2, 1, 1, 1, 310}, {2, 4, 2, 3, 310}, {2, 4, 2, 4, 310}, {2, 1, 2, 1, 310},
        {2, 1, 2, 1, 65535},  // the widest image the header can describe
    };
    vola::test::TempDir dir;
    for (const Combination& c : combinations) {
        const Image im = make_image(c.width, 3, c.zsize, 8 * c.bps);
        const int buffer_width = c.width + 2;
        // The source buffer: channels in their places; with zsize 3 the fourth
        // sample holds junk that must not reach the file.
        Bytes source = expected_buffer(im, c.bps, c.spp, c.bps, buffer_width);
        if (c.zsize == 3)
            for (size_t p = 0; p < source.size() / (4 * c.bps); ++p)
                source[p * 4 * c.bps + 3 * c.bps] = 0x5C;
        const std::string path = dir.file("rt.rgb");
        ASSERT_EQ(vola_write_rgb(path.c_str(), source.data(), buffer_width, c.zsize, c.bpc, c.spp,
                                 c.bps, c.width, im.ysize),
                  0);

        Image stored = im;  // the file's samples: 16-bit into 8-bit keeps the high byte
        if (c.bps == 2 && c.bpc == 1)
            for (uint32_t& v : stored.v) v >>= 8;
        for (const Layout& l : READ_LAYOUTS) {
            if (l.bpc != c.bpc || l.zsize != c.zsize) continue;
            SCOPED_TRACE("written " + std::to_string(c.spp) + "x" + std::to_string(c.bps) +
                         " as bpc " + std::to_string(c.bpc) + " zsize " + std::to_string(c.zsize) +
                         " width " + std::to_string(c.width) + ", read " + std::to_string(l.spp) +
                         "x" + std::to_string(l.bps));
            Bytes back;
            ASSERT_EQ(read_into(path, back, im.ysize, c.width + 1, l.spp, l.bps), 0);
            EXPECT_EQ(back, expected_buffer(stored, c.bpc, l.spp, l.bps, c.width + 1));
        }
    }
}

}  // namespace
