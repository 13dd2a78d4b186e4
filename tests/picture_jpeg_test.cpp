// JPEG through the picture layer: files libjpeg's encoder makes here (grey,
// YCbCr, progressive, Adobe CMYK, long scan scripts) read as RGB; cut,
// damaged and oversized files refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;

using vola::test::Loaded;
using vola::test::load;

struct Encoding {
    J_COLOR_SPACE in = JCS_RGB;  // of the samples given
    int components = 3;
    J_COLOR_SPACE file = JCS_YCbCr;
    int quality = 100;
    int h0 = 1, v0 = 1;  // the first component's sampling factors
    bool progressive = false;
    std::vector<jpeg_scan_info> scans;  // a scan script of the test's own
};

// A JPEG file of width x height samples (components per pixel) that libjpeg
// writes; the encoder's errors end the test program, which only happens for
// a broken test.
Bytes jpeg_file(const Encoding& e, int width, int height, const std::vector<uint8_t>& samples) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = e.components;
    c.in_color_space = e.in;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, e.file);
    jpeg_set_quality(&c, e.quality, TRUE);
    if (e.file == JCS_YCbCr) {
        c.comp_info[0].h_samp_factor = e.h0;
        c.comp_info[0].v_samp_factor = e.v0;
    }
    if (e.progressive) jpeg_simple_progression(&c);
    if (!e.scans.empty()) {
        c.scan_info = e.scans.data();
        c.num_scans = int(e.scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + size_t(c.next_scanline) * width * e.components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

std::vector<uint8_t> gradient(int width, int height, int components) {
    std::vector<uint8_t> s;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) s.push_back(uint8_t(std::min(255, x * 3 + y * 2 + c * 20)));  // smooth: no wrap
    return s;
}

// Largest difference between rgba's colour and want (components 1 or 3).
int largest_difference(const vola_picture& p, const std::vector<uint8_t>& want, int components) {
    int worst = 0;
    for (int i = 0; i < p.width * p.height; ++i)
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(p.rgba[4 * i + c]) - int(want[size_t(i) * components + (components == 1 ? 0 : c)])));
    return worst;
}

TEST(PictureJpeg, ReadsGreyYcbcrAndProgressive) {
    const int W = 45, H = 29;
    struct Case {
        const char* name;
        Encoding e;
        const char* detail;
        int tolerance;  // quality 100 still rounds in the DCT and colour conversion
    };
    Encoding grey;
    grey.in = JCS_GRAYSCALE;
    grey.components = 1;
    grey.file = JCS_GRAYSCALE;
    Encoding s444;
    Encoding s420;
    s420.h0 = s420.v0 = 2;
    Encoding s422;
    s422.h0 = 2;
    Encoding prog = s420;
    prog.progressive = true;
    Encoding rgb;
    rgb.file = JCS_RGB;
    const Case cases[] = {
        {"grey", grey, "baseline grey", 2},
        {"444", s444, "baseline YCbCr 4:4:4", 2},
        {"422", s422, "baseline YCbCr 4:2:2", 2},
        {"420", s420, "baseline YCbCr 4:2:0", 2},
        {"progressive", prog, "progressive YCbCr 4:2:0", 2},
        {"rgb", rgb, "baseline RGB", 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> s = gradient(W, H, k.e.components);
        const Bytes file = jpeg_file(k.e, W, H, s);
        const Loaded l = load(file);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        const vola_picture& p = *l.pic;
        EXPECT_EQ(p.format, VOLA_FILE_JPEG);
        EXPECT_EQ(p.width, W);
        EXPECT_EQ(p.height, H);
        EXPECT_STREQ(p.detail, k.detail);
        EXPECT_EQ(p.bits_per_sample, 8);
        EXPECT_EQ(p.bits_per_pixel, 8 * k.e.components);
        EXPECT_EQ(p.channels, k.e.components == 1 ? 1 : 3);
        EXPECT_EQ(p.has_alpha, 0);
        EXPECT_EQ(p.indices, nullptr);
        EXPECT_LE(largest_difference(p, s, k.e.components), k.tolerance);
        for (int i = 0; i < W * H; ++i) ASSERT_EQ(p.rgba[4 * i + 3], 255);

        const Loaded pr = load(file, nullptr, true);
        ASSERT_EQ(pr.status, VOLA_STATUS_OK) << pr.message;
        EXPECT_EQ(pr.pic->rgba, nullptr);
        EXPECT_STREQ(pr.pic->detail, k.detail);
    }
}

TEST(PictureJpeg, AdobeCmykBecomesRgb) {
    // Flat areas survive the DCT nearly unchanged, so each block's colour is
    // the formula's on the stored (inverted) values: r = c * k / 255.
    const int W = 64, H = 32;  // flat columns of 16 pixels, wider than YCCK's chroma blocks
    const uint8_t inks[4][4] = {{255, 255, 255, 255}, {200, 100, 50, 128}, {0, 255, 128, 255}, {180, 180, 180, 0}};
    std::vector<uint8_t> s;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) s.insert(s.end(), inks[x / 16], inks[x / 16] + 4);
    for (J_COLOR_SPACE file : {JCS_CMYK, JCS_YCCK}) {
        SCOPED_TRACE(file == JCS_CMYK ? "CMYK" : "YCCK");
        Encoding e;
        e.in = JCS_CMYK;
        e.components = 4;
        e.file = file;
        const Loaded l = load(jpeg_file(e, W, H, s));
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        EXPECT_STREQ(l.pic->detail, file == JCS_CMYK ? "baseline CMYK (Adobe)" : "baseline YCCK (Adobe)");
        EXPECT_EQ(l.pic->channels, 3);
        EXPECT_EQ(l.pic->bits_per_pixel, 32);
        for (int block = 0; block < 4; ++block) {
            const uint8_t* q = l.pic->rgba + (size_t(H / 2) * W + block * 16 + 8) * 4;
            for (int c = 0; c < 3; ++c) {
                const int want = inks[block][c] * inks[block][3] / 255;
                EXPECT_NEAR(q[c], want, 2) << "block " << block << " sample " << c;
            }
            EXPECT_EQ(q[3], 255);
        }
    }
}

// A progressive scan script for one component of n scans or more: the DC
// scan, then each AC coefficient alone, the first `refined` of them sent in
// ten successive-approximation steps.
std::vector<jpeg_scan_info> long_script(int refined) {
    std::vector<jpeg_scan_info> s;
    s.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k <= 63; ++k) {
        if (k > refined) {
            s.push_back({1, {0, 0, 0, 0}, k, k, 0, 0});
            continue;
        }
        s.push_back({1, {0, 0, 0, 0}, k, k, 0, 9});
        for (int al = 9; al > 0; --al) s.push_back({1, {0, 0, 0, 0}, k, k, al, al - 1});
    }
    return s;
}

TEST(PictureJpeg, RefusesEndlessScanScripts) {
    const int W = 16, H = 16;
    const std::vector<uint8_t> s = gradient(W, H, 1);
    Encoding e;
    e.in = JCS_GRAYSCALE;
    e.components = 1;
    e.file = JCS_GRAYSCALE;
    e.scans = long_script(40);  // 1 + 40 x 10 + 23 = 424 scans
    const Loaded fine = load(jpeg_file(e, W, H, s));
    ASSERT_EQ(fine.status, VOLA_STATUS_OK) << fine.message;
    EXPECT_STREQ(fine.pic->detail, "progressive grey");
    EXPECT_LE(largest_difference(*fine.pic, s, 1), 2);
    e.scans = long_script(63);  // 631 scans
    const Loaded refused = load(jpeg_file(e, W, H, s));
    EXPECT_EQ(refused.status, VOLA_STATUS_LIMIT);
    EXPECT_EQ(refused.message, "JPEG: more than 500 scans") << refused.message;
}

// The offset of the first marker of the given type, or 0.
size_t marker(const Bytes& b, uint8_t type) {
    for (size_t i = 2; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == type) return i;
    return 0;
}

TEST(PictureJpeg, RefusesCutDamagedAndOversizedFiles) {
    const int W = 64, H = 48;
    Encoding e;
    e.h0 = e.v0 = 2;
    const Bytes good = jpeg_file(e, W, H, gradient(W, H, 3));
    const size_t sof = marker(good, 0xC0);
    const size_t sos = marker(good, 0xDA);
    ASSERT_GT(sof, 0u);
    ASSERT_GT(sos, sof);
    Bytes huge = good;  // SOF0: length, precision, height, width
    huge[sof + 5] = 0xEA;
    huge[sof + 6] = 0x60;
    huge[sof + 7] = 0xEA;
    huge[sof + 8] = 0x60;
    Bytes zero_height = good;
    zero_height[sof + 5] = 0;
    zero_height[sof + 6] = 0;
    Bytes precision = good;
    precision[sof + 4] = 12;
    Bytes bad_table = good;
    bad_table[marker(good, 0xC4) + 4] = 0x7F;  // a Huffman table class and index past the limits
    struct Bad {
        const char* name;
        Bytes file;
        int status;
        const char* message;  // exact when set
    };
    const Bad cases[] = {
        {"cut_in_scan", Bytes(good.begin(), good.begin() + sos + 200), VOLA_STATUS_CORRUPT,
         "JPEG: Premature end of JPEG file"},
        {"cut_before_scan", Bytes(good.begin(), good.begin() + sos), VOLA_STATUS_CORRUPT, nullptr},
        {"cut_in_header", Bytes(good.begin(), good.begin() + sof + 4), VOLA_STATUS_CORRUPT, nullptr},
        {"no_eoi", Bytes(good.begin(), good.end() - 2), VOLA_STATUS_CORRUPT, "JPEG: Premature end of JPEG file"},
        {"huge", huge, VOLA_STATUS_LIMIT, nullptr},
        {"zero_height", zero_height, VOLA_STATUS_CORRUPT, nullptr},
        {"precision12", precision, VOLA_STATUS_UNSUPPORTED, nullptr},
        {"bad_huffman_table", bad_table, VOLA_STATUS_CORRUPT, nullptr},
        {"soi_only", Bytes{0xFF, 0xD8, 0xFF}, VOLA_STATUS_CORRUPT, nullptr},
    };
    for (const Bad& k : cases) {
        SCOPED_TRACE(k.name);
        const Loaded l = load(k.file);
        EXPECT_EQ(l.status, k.status) << l.message;
        EXPECT_EQ(l.pic, nullptr);
        EXPECT_EQ(l.message.rfind("JPEG: ", 0), 0u) << l.message;
        if (k.message) EXPECT_EQ(l.message, k.message);
    }
    // A scan damaged in the middle: refused, or (where the damage still
    // decodes) a whole picture, never a crash. Most flips are refused.
    int refused = 0, tried = 0;
    for (size_t at = sos + 20; at + 2 < good.size(); at += 7, ++tried) {
        Bytes d = good;
        d[at] ^= 0x55;
        const Loaded l = load(d);
        if (l.status != VOLA_STATUS_OK) {
            ++refused;
            EXPECT_EQ(l.message.rfind("JPEG: ", 0), 0u) << l.message;
        }
    }
    EXPECT_GT(refused, 0) << tried;
}

TEST(PictureJpeg, KeepsToTheCallersLimits) {
    const int W = 64, H = 48;
    Encoding e;
    e.progressive = true;
    const Bytes file = jpeg_file(e, W, H, gradient(W, H, 3));
    vola_load_options opt;
    vola_load_options_init(&opt);
    opt.max_pixels = uint64_t(W) * H - 1;
    EXPECT_EQ(load(file, &opt).status, VOLA_STATUS_LIMIT);
    EXPECT_EQ(load(file, &opt, true).status, VOLA_STATUS_LIMIT);
    opt.max_pixels = 0;
    // The RGBA picture and the coefficients a progressive file is held in.
    opt.max_bytes = uint64_t(W) * H * 4;
    EXPECT_EQ(load(file, &opt).status, VOLA_STATUS_LIMIT);
    opt.max_bytes = uint64_t(W) * H * 4 * 4;
    const Loaded l = load(file, &opt);
    EXPECT_EQ(l.status, VOLA_STATUS_OK) << l.message;

    // A sequential file whose three components come in scans of their own
    // is held whole as coefficients too, and counts them with the picture:
    // a limit above what libjpeg takes but below that and the RGBA picture
    // together refuses it.
    const int S = 512;
    Encoding three;
    three.scans = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    const Bytes sequential = jpeg_file(three, S, S, gradient(S, S, 3));
    const uint64_t coefficients = uint64_t(S / 8) * (S / 8) * 3 * 128;
    opt.max_bytes = coefficients + 200 * 1024;
    const Loaded refused = load(sequential, &opt);
    EXPECT_EQ(refused.status, VOLA_STATUS_LIMIT) << refused.message;
    opt.max_bytes = coefficients * 2 + uint64_t(S) * S * 4;
    const Loaded whole = load(sequential, &opt);
    EXPECT_EQ(whole.status, VOLA_STATUS_OK) << whole.message;
    EXPECT_STREQ(whole.pic->detail, "baseline YCbCr 4:4:4");
}

}  // namespace
