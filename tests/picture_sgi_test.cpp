// SGI through the picture layer: verbatim and run-length files of 8 and 16
// bits and 1 to 4 channels, refusals of broken files, and saves whose bytes
// are those of vola_write_rgb.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16be;
using vola::test::put_u32be;

// A 512-byte header; every field not given is 0.
Bytes header(int storage, int bpc, int dimension, int x, int y, int z, uint32_t colormap = 0) {
    Bytes b;
    put_u16be(b, 474);
    b.push_back(uint8_t(storage));
    b.push_back(uint8_t(bpc));
    put_u16be(b, dimension);
    put_u16be(b, x);
    put_u16be(b, y);
    put_u16be(b, z);
    b.resize(104, 0);
    put_u32be(b, colormap);
    b.resize(512, 0);
    return b;
}

// Samples by channel, top row first.
struct Image {
    int x, y, z, bits;
    std::vector<uint16_t> v;
    uint16_t at(int c, int row, int col) const { return v[(size_t(c) * y + row) * x + col]; }
};

// Runs on the left of each row, varied samples on the right.
Image make_image(int x, int y, int z, int bits) {
    Image im{x, y, z, bits, {}};
    uint32_t seed = 99;
    for (int c = 0; c < z; ++c)
        for (int r = 0; r < y; ++r)
            for (int i = 0; i < x; ++i) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t v = i < x / 2 ? uint32_t(c * 4099 + r * 517 + i / 5) : seed >> 9;
                im.v.push_back(uint16_t(bits == 8 ? v & 0xFF : v & 0xFFFF));
            }
    return im;
}

void put_sample(Bytes& b, int bpc, uint32_t v) {
    if (bpc == 1) b.push_back(uint8_t(v));
    else put_u16be(b, v);
}

// A simple encoding of one row: repeats of three or more, literals between.
Bytes encode(const std::vector<uint16_t>& s, int bpc) {
    Bytes b;
    size_t i = 0;
    while (i < s.size()) {
        size_t run = 1;
        while (i + run < s.size() && s[i + run] == s[i] && run < 127) ++run;
        if (run >= 3) {
            put_sample(b, bpc, uint32_t(run));
            put_sample(b, bpc, s[i]);
            i += run;
            continue;
        }
        size_t n = 0;
        while (i + n < s.size() && n < 127 &&
               !(i + n + 2 < s.size() && s[i + n] == s[i + n + 1] && s[i + n] == s[i + n + 2]))
            ++n;
        if (n == 0) n = 1;
        put_sample(b, bpc, uint32_t(0x80 | n));
        for (size_t k = 0; k < n; ++k) put_sample(b, bpc, s[i + k]);
        i += n;
    }
    put_sample(b, bpc, 0);
    return b;
}

std::vector<uint16_t> file_row(const Image& im, int c, int fy) {
    std::vector<uint16_t> s;
    for (int i = 0; i < im.x; ++i) s.push_back(im.at(c, im.y - 1 - fy, i));
    return s;
}

Bytes make_file(const Image& im, bool rle) {
    const int bpc = im.bits / 8;
    Bytes b = header(rle ? 1 : 0, bpc, im.z == 1 ? 2 : 3, im.x, im.y, im.z);
    if (!rle) {
        for (int c = 0; c < im.z; ++c)
            for (int fy = 0; fy < im.y; ++fy)
                for (uint16_t v : file_row(im, c, fy)) put_sample(b, bpc, v);
        return b;
    }
    std::vector<Bytes> rows;
    for (int c = 0; c < im.z; ++c)
        for (int fy = 0; fy < im.y; ++fy) rows.push_back(encode(file_row(im, c, fy), bpc));
    // Rows in reverse order of their entries, so the tables are followed.
    Bytes starts, lengths, data;
    size_t offset = 512 + 8 * rows.size();
    std::vector<uint32_t> at(rows.size());
    for (size_t k = rows.size(); k-- > 0;) {
        at[k] = uint32_t(offset + data.size());
        data.insert(data.end(), rows[k].begin(), rows[k].end());
    }
    for (size_t k = 0; k < rows.size(); ++k) put_u32be(starts, at[k]);
    for (size_t k = 0; k < rows.size(); ++k) put_u32be(lengths, uint32_t(rows[k].size()));
    b.insert(b.end(), starts.begin(), starts.end());
    b.insert(b.end(), lengths.begin(), lengths.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

struct Loaded {
    vola_picture* pic = nullptr;
    ~Loaded() { vola_picture_free(pic); }
};

int load(const Bytes& b, Loaded& out, std::string* msg = nullptr, bool probe = false) {
    vola_message m;
    const int st = probe ? vola_probe_memory(b.data(), b.size(), nullptr, &out.pic, &m)
                         : vola_load_memory(b.data(), b.size(), nullptr, &out.pic, &m);
    if (msg) *msg = m.text;
    return st;
}

int save(const vola_picture& pic, int bits, int channels, Bytes& out, std::string* msg = nullptr) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_SGI;
    o.bits_per_sample = bits;
    o.channels = channels;
    void* data = nullptr;
    size_t size = 0;
    vola_message m;
    const int st = vola_save_memory(&pic, &o, &data, &size, &m);
    if (msg) *msg = m.text;
    if (st == VOLA_STATUS_OK) out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return st;
}

// The rgba16 (or rgba at 8 bits) sample s of pixel (col, row) that im should give.
unsigned expected(const Image& im, int row, int col, int s) {
    const unsigned full = im.bits == 16 ? 65535 : 255;
    if (im.z <= 2) return s < 3 ? im.at(0, row, col) : im.z == 2 ? im.at(1, row, col) : full;
    return s < im.z ? im.at(s, row, col) : full;
}

TEST(PictureSgi, LoadsEveryStorageDepthAndChannelCount) {
    for (const bool rle : {false, true})
        for (const int bits : {8, 16})
            for (const int z : {1, 2, 3, 4}) {
                const int w = bits == 8 ? 300 : 131, h = 5;
                SCOPED_TRACE(std::string(rle ? "RLE" : "verbatim") + ", " + std::to_string(bits) + " bits, " +
                             std::to_string(z) + " channels");
                const Image im = make_image(w, h, z, bits);
                Loaded a;
                std::string msg;
                ASSERT_EQ(load(make_file(im, rle), a, &msg), VOLA_STATUS_OK) << msg;
                const vola_picture& p = *a.pic;
                EXPECT_EQ(p.format, VOLA_FILE_SGI);
                EXPECT_EQ(p.width, w);
                EXPECT_EQ(p.height, h);
                EXPECT_EQ(p.channels, z);
                EXPECT_EQ(p.bits_per_sample, bits);
                EXPECT_EQ(p.bits_per_pixel, bits * z);
                EXPECT_EQ(p.has_alpha, z == 2 || z == 4 ? 1 : 0);
                EXPECT_EQ(p.indices, nullptr);
                const char* kinds[] = {"", "grey", "grey and alpha", "RGB", "RGBA"};
                EXPECT_EQ(std::string(p.detail),
                          std::string(rle ? "RLE" : "verbatim") + ", " + std::to_string(bits) + "-bit " + kinds[z]);
                ASSERT_EQ(p.rgba16 != nullptr, bits == 16);
                long bad = 0;
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c)
                        for (int s = 0; s < 4; ++s) {
                            const size_t k = (size_t(r) * w + c) * 4 + s;
                            const unsigned want = expected(im, r, c, s);
                            if (bits == 16) {
                                bad += p.rgba16[k] != want;
                                bad += p.rgba[k] != vola::test::rounded8(want);
                            } else {
                                bad += p.rgba[k] != want;
                            }
                        }
                EXPECT_EQ(bad, 0);
            }
}

TEST(PictureSgi, AgreesWithVolaReadRgb) {
    vola::test::TempDir dir;
    for (const int z : {3, 4}) {
        const Image im = make_image(40, 6, z, 8);
        const Bytes file = make_file(im, true);
        vola::test::write_file(dir.file("a.rgb"), file);
        std::vector<uint8_t> buf(40 * 6 * 4);
        ASSERT_EQ(vola_read_rgb(dir.file("a.rgb").c_str(), buf.data(), 40, 4, 1), VOLA_OK);
        Loaded a;
        ASSERT_EQ(load(file, a), VOLA_STATUS_OK);
        for (size_t i = 0; i < buf.size(); ++i)
            ASSERT_EQ(a.pic->rgba[i], i % 4 == 3 && z == 3 ? 255 : buf[i]) << i;
    }
}

TEST(PictureSgi, DimensionOneAndTwoAreOneRowAndOneChannel) {
    // The size fields past the dimension hold junk that must not be used.
    Bytes one = header(0, 1, 1, 4, 9, 3);
    for (uint8_t v : {10, 20, 30, 40}) one.push_back(v);
    Loaded a;
    ASSERT_EQ(load(one, a), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->width, 4);
    EXPECT_EQ(a.pic->height, 1);
    EXPECT_EQ(a.pic->channels, 1);
    EXPECT_EQ(a.pic->rgba[4 * 3], 40);
    Bytes two = header(0, 1, 2, 2, 2, 4);
    for (uint8_t v : {1, 2, 3, 4}) two.push_back(v);
    Loaded b;
    ASSERT_EQ(load(two, b), VOLA_STATUS_OK);
    EXPECT_EQ(b.pic->channels, 1);
    EXPECT_EQ(b.pic->rgba[0], 3);  // the bottom row comes first in the file
    EXPECT_EQ(b.pic->rgba[8], 1);
}

TEST(PictureSgi, ProbeChecksTheTablesWithoutDecoding) {
    const Bytes file = make_file(make_image(20, 3, 3, 16), true);
    Loaded a;
    ASSERT_EQ(load(file, a, nullptr, true), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->width, 20);
    EXPECT_EQ(a.pic->bits_per_sample, 16);
    EXPECT_EQ(a.pic->rgba, nullptr);
    EXPECT_EQ(a.pic->rgba16, nullptr);
    Loaded b;
    EXPECT_EQ(load(Bytes(file.begin(), file.begin() + 600), b, nullptr, true), VOLA_STATUS_CORRUPT);
}

// An RLE file of one 4-sample row whose only row is `row`.
Bytes one_row_file(const Bytes& row, int bpc = 1) {
    Bytes b = header(1, bpc, 2, 4, 1, 1);
    put_u32be(b, 520);
    put_u32be(b, uint32_t(row.size()));
    b.insert(b.end(), row.begin(), row.end());
    return b;
}

TEST(PictureSgi, RefusesBrokenFiles) {
    const Bytes verbatim = make_file(make_image(10, 4, 3, 8), false);
    const Bytes rle = make_file(make_image(10, 4, 3, 8), true);
    Bytes overlapping = header(1, 1, 3, 1, 200, 4);
    for (int i = 0; i < 800; ++i) put_u32be(overlapping, 0);  // every row starts at 0...
    for (int i = 0; i < 800; ++i) put_u32be(overlapping, 7000);  // ...and runs 7000 bytes
    overlapping.resize(7000, 0x80);
    Bytes cut_rle = rle;
    cut_rle.resize(rle.size() - 1);
    const struct {
        const char* name;
        Bytes file;
        int status;
        const char* message;
    } cases[] = {
        {"header cut short", Bytes(verbatim.begin(), verbatim.begin() + 511), VOLA_STATUS_CORRUPT,
         "SGI: the file is shorter than its 512-byte header"},
        {"storage 2", header(2, 1, 3, 1, 1, 1), VOLA_STATUS_UNSUPPORTED, "SGI: storage type 2 is not supported"},
        {"3 bytes a sample", header(0, 3, 3, 1, 1, 1), VOLA_STATUS_UNSUPPORTED, "SGI: 3 bytes per sample"},
        {"dimension 0", header(0, 1, 0, 1, 1, 1), VOLA_STATUS_CORRUPT, "SGI: dimension 0 is not 1, 2 or 3"},
        {"dimension 4", header(0, 1, 4, 1, 1, 1), VOLA_STATUS_CORRUPT, "SGI: dimension 4"},
        {"a colour map file", header(0, 1, 3, 1, 1, 1, 3), VOLA_STATUS_UNSUPPORTED, "SGI: colour map type 3"},
        {"5 channels", header(0, 1, 3, 1, 1, 5), VOLA_STATUS_UNSUPPORTED, "SGI: 5 channels are not supported"},
        {"no channels", header(0, 1, 3, 1, 1, 0), VOLA_STATUS_CORRUPT, "SGI: the file declares no channels"},
        {"no width", header(0, 1, 3, 0, 1, 1), VOLA_STATUS_CORRUPT, "SGI: the picture has no pixels (0 x 1)"},
        {"verbatim cut short", Bytes(verbatim.begin(), verbatim.end() - 1), VOLA_STATUS_CORRUPT,
         "SGI: the pixel data is cut short: 632 bytes needed, the file holds 631"},
        {"tables cut short", Bytes(rle.begin(), rle.begin() + 512 + 95), VOLA_STATUS_CORRUPT,
         "SGI: the file ends inside its row tables"},
        {"a row past the end", cut_rle, VOLA_STATUS_CORRUPT, "SGI: a run-length row lies past the end of the file"},
        {"a repeat past the row", one_row_file({5, 1, 0}), VOLA_STATUS_CORRUPT,
         "SGI: the run-length row 0 of channel 0 runs past its 4 samples"},
        {"a literal past the bytes", one_row_file({0x84, 1, 2, 3}), VOLA_STATUS_CORRUPT,
         "SGI: the run-length row 0 of channel 0 runs past"},
        // A row may end with its bytes instead of a 0, but not short of its samples.
        {"no closing 0, the row ends early", one_row_file({3, 9}), VOLA_STATUS_CORRUPT,
         "SGI: the run-length row 0 of channel 0 ends after 3 of its 4 samples"},
        {"a row that ends early", one_row_file({3, 9, 0}), VOLA_STATUS_CORRUPT,
         "SGI: the run-length row 0 of channel 0 ends after 3 of its 4 samples"},
        {"16-bit row that ends early", one_row_file({0, 3, 0, 9, 0, 0}, 2), VOLA_STATUS_CORRUPT,
         "SGI: the run-length row 0 of channel 0 ends after 3 of its 4 samples"},
        {"rows overlapping past any encoding", overlapping, VOLA_STATUS_CORRUPT,
         "SGI: the run-length rows overlap beyond any encoding's length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded a;
        std::string msg;
        EXPECT_EQ(load(c.file, a, &msg), c.status);
        EXPECT_EQ(a.pic, nullptr);
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    }
}

// A caller's picture need fill only the size and rgba (and rgba16): alpha
// in the pixels is kept (four channels) though has_alpha is 0, at 8 and 16
// bits, and its loss to fewer channels is noted; an opaque picture stays RGB.
TEST(PictureSgi, AlphaInTheRgbaIsKeptWithoutHasAlpha) {
    Bytes px = {255, 0, 0, 255, 0, 0, 255, 255, 9, 8, 7, 255, 1, 2, 3, 40};
    std::vector<uint16_t> px16(16);
    for (size_t i = 0; i < 16; ++i) px16[i] = uint16_t(px[i] * 257);
    px16[7] = 65534;  // translucent only at 16 bits
    for (const int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        vola_picture pic = vola::test::rgba_picture(2, 2, px.data());
        if (bits == 16) pic.rgba16 = px16.data();
        Bytes out;
        std::string notes;
        ASSERT_EQ(save(pic, bits, 0, out, &notes), VOLA_STATUS_OK);
        EXPECT_EQ(notes, "");
        Loaded a;
        ASSERT_EQ(load(out, a), VOLA_STATUS_OK);
        EXPECT_EQ(a.pic->channels, 4);
        EXPECT_EQ(a.pic->rgba[15], 40);
        if (bits == 16) EXPECT_EQ(a.pic->rgba16[7], 65534);
        ASSERT_EQ(save(pic, bits, 3, out, &notes), VOLA_STATUS_OK);
        EXPECT_EQ(notes, "SGI: alpha channel dropped");
    }
    px[15] = 255;
    vola_picture opaque = vola::test::rgba_picture(2, 2, px.data());
    Bytes out;
    ASSERT_EQ(save(opaque, 8, 0, out), VOLA_STATUS_OK);
    Loaded a;
    ASSERT_EQ(load(out, a), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->channels, 3);
}

// Run-length rows that reach their length without the closing 0, as some
// writers leave them, are read through both faces: vola_load and
// vola_read_rgb share the row decoders (one row at a time, and 8-bit rows
// side by side, with their fast packet loop). Only a row that runs past its
// bytes is refused.
TEST(PictureSgi, RowsWithoutTheClosingZeroAreRead) {
    // Three channels of two 40-pixel rows: a literal of 24 and a repeat of 16
    // each, no 0; the bytes after the rows let the fast loop take them.
    const int x = 40, y = 2, z = 3;
    Bytes file = header(1, 1, 3, x, y, z);
    const size_t first = 512 + 8 * y * z, row_bytes = 1 + 24 + 2;
    for (int i = 0; i < y * z; ++i) put_u32be(file, uint32_t(first + i * row_bytes));
    for (int i = 0; i < y * z; ++i) put_u32be(file, uint32_t(row_bytes));
    for (int i = 0; i < y * z; ++i) {
        file.push_back(0x80 | 24);
        for (int k = 0; k < 24; ++k) file.push_back(uint8_t(i * 40 + k));
        file.push_back(16);
        file.push_back(uint8_t(200 + i));
    }
    file.resize(file.size() + 256, 0x55);
    // Sample of channel c, file row r (bottom up), pixel k.
    auto sample = [](int c, int r, int k) { return uint8_t(k < 24 ? (c * 2 + r) * 40 + k : 200 + c * 2 + r); };

    Loaded a;
    std::string msg;
    ASSERT_EQ(load(file, a, &msg), VOLA_STATUS_OK) << msg;
    for (int row = 0; row < y; ++row)
        for (int k = 0; k < x; ++k)
            for (int c = 0; c < z; ++c)
                ASSERT_EQ(a.pic->rgba[4 * (size_t(row) * x + k) + c], sample(c, y - 1 - row, k)) << row << " " << k;

    vola::test::TempDir dir;
    const std::string path = dir.file("a.rgb");
    vola::test::write_file(path, file);
    Bytes buf(size_t(x) * y * 4);
    ASSERT_EQ(vola_read_rgb(path.c_str(), buf.data(), x, 4, 1), 0);
    for (int row = 0; row < y; ++row)
        for (int k = 0; k < x; ++k)
            for (int c = 0; c < z; ++c)
                ASSERT_EQ(buf[4 * (size_t(row) * x + k) + c], sample(c, y - 1 - row, k)) << row << " " << k;

    // One row of each depth through the one-row decoders.
    for (const auto& [bpc, row] : {std::pair<int, Bytes>{1, {4, 9}}, {2, {0, 4, 0x12, 0x34}}}) {
        SCOPED_TRACE(bpc);
        const Bytes one = one_row_file(row, bpc);
        Loaded b;
        ASSERT_EQ(load(one, b, &msg), VOLA_STATUS_OK) << msg;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(b.pic->rgba[4 * k], bpc == 1 ? 9 : 0x12) << k;
        vola::test::write_file(path, one);
        Bytes grey(8);
        ASSERT_EQ(vola_read_rgb(path.c_str(), grey.data(), 4, 1, 2), 0);
        EXPECT_EQ(grey[1], bpc == 1 ? 9 : 0x12);
        EXPECT_EQ(grey[7], bpc == 1 ? 9 : 0x12);
    }
}

// A caller's picture of im (channels 1 to 4) as rgba, and rgba16 at 16 bits.
struct Picture {
    vola_picture pic{};
    std::vector<uint8_t> rgba;
    std::vector<uint16_t> rgba16;
    explicit Picture(const Image& im) {
        pic.struct_size = sizeof pic;
        pic.width = im.x;
        pic.height = im.y;
        pic.channels = im.z;
        pic.has_alpha = im.z == 2 || im.z == 4;
        for (int r = 0; r < im.y; ++r)
            for (int c = 0; c < im.x; ++c)
                for (int s = 0; s < 4; ++s) {
                    const unsigned v = expected(im, r, c, s);
                    rgba.push_back(uint8_t(im.bits == 16 ? vola::test::rounded8(v) : v));
                    if (im.bits == 16) rgba16.push_back(uint16_t(v));
                }
        pic.rgba = rgba.data();
        if (!rgba16.empty()) pic.rgba16 = rgba16.data();
    }
};

TEST(PictureSgi, SavesTheBytesVolaWriteRgbWrites) {
    vola::test::TempDir dir;
    for (const int bits : {8, 16})
        for (const int z : {1, 3, 4}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(z) + " channels");
            const Image im = make_image(300, 4, z, bits);
            const Picture pc(im);
            Bytes out;
            ASSERT_EQ(save(pc.pic, 0, 0, out), VOLA_STATUS_OK);  // the picture's depth and channels
            // vola_write_rgb from its buffer layouts: Rgbx32, Bgrx64, or one 16-bit sample.
            std::vector<uint8_t> buf8;
            std::vector<uint16_t> buf16;
            const size_t n = size_t(im.x) * im.y;
            for (size_t i = 0; i < n; ++i) {
                if (z == 1) {
                    buf16.push_back(uint16_t(bits == 16 ? pc.rgba16[4 * i] : pc.rgba[4 * i] << 8));
                } else if (bits == 8) {
                    for (int s = 0; s < 4; ++s) buf8.push_back(pc.rgba[4 * i + s]);
                } else {
                    for (const int s : {2, 1, 0, 3}) buf16.push_back(pc.rgba16[4 * i + s]);
                }
            }
            const std::string file = dir.file("direct.rgb");
            const int spp = z == 1 ? 1 : 4, bps = z != 1 && bits == 8 ? 1 : 2;
            const void* px = bps == 1 ? static_cast<const void*>(buf8.data()) : buf16.data();
            ASSERT_EQ(vola_write_rgb(file.c_str(), px, im.x, z, bits / 8, spp, bps, im.x, im.y), VOLA_OK);
            Bytes direct = vola::test::read_file(file);
            // One channel is stored as dimension 2 here, 3 by vola_write_rgb.
            if (z == 1) direct[5] = 2;
            EXPECT_EQ(out, direct);

            Loaded back;
            ASSERT_EQ(load(out, back), VOLA_STATUS_OK);
            EXPECT_EQ(back.pic->channels, z);
            EXPECT_EQ(back.pic->bits_per_sample, bits);
            EXPECT_EQ(0, std::memcmp(back.pic->rgba, pc.rgba.data(), pc.rgba.size()));
            if (bits == 16) EXPECT_EQ(0, std::memcmp(back.pic->rgba16, pc.rgba16.data(), 2 * pc.rgba16.size()));
        }
}

TEST(PictureSgi, SaveChoicesAndRefusals) {
    const Image grey_alpha = make_image(7, 3, 2, 8);
    const Picture ga(grey_alpha);
    Bytes out;
    std::string notes;
    // Grey and alpha: four channels by default, so the alpha stays.
    ASSERT_EQ(save(ga.pic, 0, 0, out), VOLA_STATUS_OK);
    Loaded a;
    ASSERT_EQ(load(out, a), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->channels, 4);
    EXPECT_EQ(0, std::memcmp(a.pic->rgba, ga.rgba.data(), ga.rgba.size()));
    // 8-bit samples widen to 16 bits by repeating the byte.
    ASSERT_EQ(save(ga.pic, 16, 3, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(notes, "SGI: alpha channel dropped");
    Loaded b;
    ASSERT_EQ(load(out, b), VOLA_STATUS_OK);
    EXPECT_EQ(b.pic->rgba16[0], ga.rgba[0] * 257);
    EXPECT_EQ(b.pic->rgba16[3], 65535);
    // Colour to one channel: Rec. 601 grey.
    const Picture rgb(make_image(5, 2, 3, 8));
    ASSERT_EQ(save(rgb.pic, 8, 1, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(notes, "SGI: colours turned to grey");
    Loaded c;
    ASSERT_EQ(load(out, c), VOLA_STATUS_OK);
    const uint8_t* p = rgb.rgba.data();
    EXPECT_EQ(c.pic->rgba[0], (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);

    std::string msg;
    EXPECT_EQ(save(rgb.pic, 12, 0, out, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(msg, "SGI: 12 bits per sample cannot be written (8 or 16)");
    EXPECT_EQ(save(rgb.pic, 8, 2, out, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(msg, "SGI: 2 channels cannot be written (1, 3 or 4)");
    std::vector<uint8_t> wide(size_t(70000) * 4, 255);
    vola_picture big = vola::test::rgba_picture(70000, 1, wide.data());
    EXPECT_EQ(save(big, 0, 0, out, &msg), VOLA_STATUS_UNSUPPORTED);
    EXPECT_EQ(msg, "SGI: a file holds at most 65535 x 65535 pixels; the picture is 70000 x 1");
}

// Bytes changed and files cut anywhere: every load either succeeds with a
// whole picture or refuses; none reads out of bounds (the sanitizer build
// checks that).
TEST(PictureSgi, MutatedFilesLoadOrAreRefused) {
    vola::test::expect_mutations_load_or_refuse({make_file(make_image(9, 4, 3, 8), true), make_file(make_image(9, 4, 2, 16), true), make_file(make_image(5, 3, 4, 8), false)});
}

}  // namespace
