// TPX through the picture layer: frames and fields of 8, 24 and 32 bits,
// refusals of broken headers, and saves whose bytes are vola_write_tpx's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;

// A header as vola_write_tpx lays it out, from its numbers.
std::string header_text(int bits, int x, int y, int width, int lines, const char* marker, int code) {
    char buf[129];
    std::snprintf(buf, sizeof buf, "2Bpx16  %8d%8d%8d%8d%8d  100000  100000%s 0x%2d", bits, x, y, width, lines,
                  marker, code);
    return std::string(buf) + std::string(57, ' ');
}

Bytes make_file(const std::string& header, const Bytes& rows) {
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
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

int save(const vola_picture& pic, int field, int channels, Bytes& out, std::string* msg = nullptr) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TPX;
    o.tpx_field = field;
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

TEST(PictureTpx, LoadsFramesAndFieldsOfEveryDepth) {
    const struct {
        const char* marker;
        int field, y_offset, lines, step, frame_height;
    } fields[] = {
        {" B", 0, 0, 4, 1, 4},
        {" O", 1, 1, 5, 2, 6},  // lines 1, 3, 5
        {" E", 2, 0, 5, 2, 6},  // lines 0, 2, 4 and the frame reaches one line further
    };
    for (const int samples : {1, 3, 4})
        for (const auto& f : fields) {
            SCOPED_TRACE(std::to_string(samples) + " samples, marker" + f.marker);
            const int bits = samples * 8, code = samples == 1 ? 2 : samples == 3 ? 4 : 6;
            const int w = 5;
            const int rows = (f.lines + f.step - 1) / f.step;
            const Bytes data = pattern(size_t(rows) * w * samples, uint32_t(samples * 10 + f.field));
            Loaded a;
            std::string msg;
            ASSERT_EQ(load(make_file(header_text(bits, 0, f.y_offset, w, f.lines, f.marker, code), data), a, &msg),
                      VOLA_STATUS_OK)
                << msg;
            const vola_picture& p = *a.pic;
            EXPECT_EQ(p.format, VOLA_FILE_TPX);
            EXPECT_EQ(p.width, w);
            EXPECT_EQ(p.height, f.frame_height);
            EXPECT_EQ(p.tpx_field, f.field);
            EXPECT_EQ(p.bits_per_pixel, bits);
            EXPECT_EQ(p.bits_per_sample, 8);
            EXPECT_EQ(p.channels, samples);
            EXPECT_EQ(p.has_alpha, samples == 4 ? 1 : 0);
            const char* kinds[] = {"", "grey", "", "RGB", "RGBA"};
            const char* names[] = {"frame", "odd field", "even field"};
            EXPECT_EQ(std::string(p.detail), std::string(names[f.field]) + ", " + std::to_string(bits) + "-bit " +
                                                 kinds[samples]);
            for (int line = 0; line < p.height; ++line) {
                const int k = line - f.y_offset;
                const bool held = k >= 0 && k % f.step == 0 && k < f.lines;
                for (int x = 0; x < w; ++x)
                    for (int s = 0; s < 4; ++s) {
                        unsigned want = s == 3 ? 255 : 0;  // lines the file lacks: opaque black
                        if (held) {
                            const uint8_t* px = &data[(size_t(k / f.step) * w + x) * samples];
                            want = samples == 1 ? (s < 3 ? px[0] : 255) : s < samples ? px[s] : 255;
                        }
                        EXPECT_EQ(p.rgba[(size_t(line) * w + x) * 4 + s], want) << line << "," << x << "," << s;
                    }
            }
        }
}

TEST(PictureTpx, XOffsetPixelsArePartOfEachRow) {
    // As vola_read_tpx places them: a row holds x offset + width pixels from pixel 0.
    const Bytes data = pattern(2 * 5 * 3, 7);
    const Bytes file = make_file(header_text(24, 2, 0, 3, 2, " B", 4), data);
    Loaded a;
    ASSERT_EQ(load(file, a), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->width, 5);
    vola::test::TempDir dir;
    vola::test::write_file(dir.file("a.tpx"), file);
    std::vector<uint8_t> buf(5 * 2 * 4);
    ASSERT_EQ(vola_read_tpx(dir.file("a.tpx").c_str(), buf.data(), 5, 4, 1), VOLA_OK);
    for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(a.pic->rgba[i], i % 4 == 3 ? 255 : buf[i]) << i;
}

TEST(PictureTpx, RefusesBrokenHeaders) {
    const std::string good = header_text(24, 0, 0, 4, 2, " B", 4);
    auto with = [&](size_t offset, const std::string& text) {
        std::string h = good;
        h.replace(offset, text.size(), text);
        return make_file(h, Bytes(24, 1));
    };
    const struct {
        const char* name;
        Bytes file;
        int status;
        const char* message;
    } cases[] = {
        {"header cut short", Bytes(good.begin(), good.begin() + 127), VOLA_STATUS_CORRUPT,
         "TPX: the file is shorter than its 128-byte header"},
        {"no bits per pixel", with(8, "        "), VOLA_STATUS_CORRUPT, "TPX: the bits-per-pixel field holds no number"},
        {"no width", with(32, "     abc"), VOLA_STATUS_CORRUPT, "TPX: the width field holds no number"},
        {"negative line count", with(40, "      -2"), VOLA_STATUS_CORRUPT, "TPX: the line count is negative (-2)"},
        {"24 bits with code 6", with(69, " 6"), VOLA_STATUS_UNSUPPORTED,
         "TPX: 24 bits per pixel with layout code 6 is not supported"},
        {"16 bits", with(8, "      16"), VOLA_STATUS_UNSUPPORTED, "TPX: 16 bits per pixel"},
        // vola_read_tpx gives -8 for these (a negative number); the layer names the depth pair.
        {"negative bits", with(8, "     -24"), VOLA_STATUS_UNSUPPORTED,
         "TPX: -24 bits per pixel with layout code 4 is not supported"},
        {"negative layout code", with(69, "-4"), VOLA_STATUS_UNSUPPORTED,
         "TPX: 24 bits per pixel with layout code -4 is not supported"},
        {"marker X", with(64, " X"), VOLA_STATUS_CORRUPT, "TPX: the field marker is not"},
        {"width 0", with(32, "       0"), VOLA_STATUS_CORRUPT, "TPX: the header declares no pixels (width 0, line count 2)"},
        {"rows cut short", make_file(good, Bytes(23, 1)), VOLA_STATUS_CORRUPT,
         "TPX: the pixel data is cut short: 152 bytes needed, the file holds 151"},
        {"huge y offset", with(24, "99999999"), VOLA_STATUS_LIMIT, "TPX: 4 x 100000001 pixels exceeds the limit"},
        {"huge and cut short", with(40, "     300"), VOLA_STATUS_CORRUPT, "TPX: the pixel data is cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded a;
        std::string msg;
        EXPECT_EQ(load(c.file, a, &msg), c.status);
        EXPECT_EQ(a.pic, nullptr);
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    }
    Loaded p;
    ASSERT_EQ(load(make_file(good, Bytes(24, 1)), p, nullptr, true), VOLA_STATUS_OK);
    EXPECT_EQ(p.pic->rgba, nullptr);
    EXPECT_EQ(p.pic->tpx_field, 0);
}

TEST(PictureTpx, SavesTheBytesVolaWriteTpxWrites) {
    vola::test::TempDir dir;
    const int w = 6, h = 5;
    const Bytes px = pattern(size_t(w) * h * 4, 3);
    for (const int channels : {3, 4})
        for (const int field : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, field " + std::to_string(field));
            vola_picture pic = vola::test::rgba_picture(w, h, const_cast<uint8_t*>(px.data()));
            Bytes out;
            ASSERT_EQ(save(pic, field, channels, out), VOLA_STATUS_OK);
            const std::string file = dir.file("direct.tpx");
            ASSERT_EQ(vola_write_tpx(file.c_str(), px.data(), w, channels, 4, 1, w, h, field), VOLA_OK);
            EXPECT_EQ(out, vola::test::read_file(file));
            Loaded back;
            ASSERT_EQ(load(out, back), VOLA_STATUS_OK);
            EXPECT_EQ(back.pic->tpx_field, field);
            EXPECT_EQ(back.pic->width, w);
            // The frame height comes back for every field.
            EXPECT_EQ(back.pic->height, h);
        }
}

TEST(PictureTpx, SaveChoicesAndRefusals) {
    // A grey picture is saved as one sample; colour as grey is noted.
    const Bytes grey_px = {10, 10, 10, 255, 200, 200, 200, 255};
    vola_picture grey{};
    grey.struct_size = sizeof grey;
    grey.width = 2;
    grey.height = 1;
    grey.channels = 1;
    grey.rgba = const_cast<uint8_t*>(grey_px.data());
    Bytes out;
    std::string notes;
    ASSERT_EQ(save(grey, 0, 0, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(notes, "");
    ASSERT_EQ(out.size(), 128u + 2);
    EXPECT_EQ(out[128], 10);
    EXPECT_EQ(out[129], 200);
    const Bytes colour_px = {255, 0, 0, 128, 0, 0, 255, 255};
    vola_picture colour = grey;
    colour.channels = 4;
    colour.has_alpha = 1;
    colour.rgba = const_cast<uint8_t*>(colour_px.data());
    ASSERT_EQ(save(colour, 0, 0, out, &notes), VOLA_STATUS_OK);  // alpha: four samples
    EXPECT_EQ(out.size(), 128u + 8);
    ASSERT_EQ(save(colour, 0, 1, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(notes, "TPX: colours turned to grey\nTPX: alpha channel dropped");
    EXPECT_EQ(out[128], (299 * 255 + 500) / 1000);

    std::string msg;
    EXPECT_EQ(save(colour, 3, 0, out, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(msg, "TPX: tpx_field 3 is not 0 (frame), 1 (odd field) or 2 (even field)");
    EXPECT_EQ(save(colour, 0, 2, out, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(msg, "TPX: 2 channels cannot be written (1, 3 or 4)");
    EXPECT_EQ(save(colour, 1, 0, out, &msg), VOLA_STATUS_UNSUPPORTED);
    EXPECT_EQ(msg, "TPX: a field needs a frame of at least 2 lines");
}

// A caller's picture need fill only the size and rgba: alpha in the pixels
// is kept (four samples) though has_alpha is 0, and its loss to fewer
// samples is noted; an opaque picture stays three samples.
TEST(PictureTpx, AlphaInTheRgbaIsKeptWithoutHasAlpha) {
    Bytes px = {255, 0, 0, 255, 0, 0, 255, 255, 9, 8, 7, 255, 1, 2, 3, 40};
    vola_picture pic = vola::test::rgba_picture(2, 2, px.data());
    Bytes out;
    std::string notes;
    ASSERT_EQ(save(pic, 0, 0, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(notes, "");
    Loaded a;
    ASSERT_EQ(load(out, a), VOLA_STATUS_OK);
    EXPECT_EQ(a.pic->has_alpha, 1);
    EXPECT_EQ(Bytes(a.pic->rgba, a.pic->rgba + 16), px);
    ASSERT_EQ(save(pic, 0, 3, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(notes, "TPX: alpha channel dropped");
    px[15] = 255;
    ASSERT_EQ(save(pic, 0, 0, out, &notes), VOLA_STATUS_OK);
    EXPECT_EQ(out.size(), 128u + 12);
}

// Bytes changed and files cut anywhere: every load either succeeds with a
// whole picture or refuses; none reads out of bounds (the sanitizer build
// checks that).
TEST(PictureTpx, MutatedFilesLoadOrAreRefused) {
    vola::test::expect_mutations_load_or_refuse({make_file(header_text(24, 0, 0, 4, 3, " B", 4), pattern(36, 1)), make_file(header_text(8, 1, 1, 4, 5, " O", 2), pattern(15, 2))});
}

}  // namespace
