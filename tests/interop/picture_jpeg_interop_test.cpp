// JPEG through the picture layer against ImageMagick, Pillow and cjpeg: grey,
// YCbCr at 4:4:4, 4:2:2 and 4:2:0, progressive, arithmetic-coded and Adobe
// CMYK and YCCK files the peers write are read by vola_load and compared with the
// writing peer's own decoding; cut files are refused.
//
// Decoders may differ by a step or two: their inverse DCTs, chroma upsampling
// and CMYK arithmetic round differently, so samples are compared within a
// step rather than exactly. (Debian's peers share libjpeg-turbo: their grey
// and YCbCr decodings match vola's exactly, and ImageMagick's CMYK to RGB
// rounds up to one step apart.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::interop::Raster;

using vola::test::Picture;

enum class Peer { ImageMagick, Pillow, Cjpeg };

// Pillow writing a JPEG from a PAM or PPM, and decoding one as RGB or grey PAM.
const char* const PILLOW_JPEG = R"PY(
import sys
from PIL import Image

if sys.argv[1] == "write":
    im = Image.open(sys.argv[3])
    mode = sys.argv[4]
    im = im.convert(mode)
    kw = {}
    for o in sys.argv[5:]:
        k, v = o.split("=", 1)
        kw[k] = int(v)
    im.save(sys.argv[2], "JPEG", **kw)
else:
    im = Image.open(sys.argv[2])
    im.load()
    if im.mode != "L":
        im = im.convert("RGB")
    with open(sys.argv[3], "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nENDHDR\n" % (im.width, im.height, len(im.mode)))
        f.write(im.tobytes())
)PY";

struct PeerJpeg {
    const char* name;
    Peer peer;
    std::vector<std::string> args;  // the writer's options
    bool grey;                      // a grey source
    const char* detail;             // what vola must call it
    int tolerance;                  // largest difference allowed from the peer's decoding
};

const PeerJpeg PEER_JPEGS[] = {
    {"im_grey", Peer::ImageMagick, {"-quality", "90"}, true, "baseline grey", 1},
    {"im_444", Peer::ImageMagick, {"-quality", "92", "-sampling-factor", "4:4:4"}, false, "baseline YCbCr 4:4:4", 1},
    {"im_422", Peer::ImageMagick, {"-quality", "85", "-sampling-factor", "4:2:2"}, false, "baseline YCbCr 4:2:2", 1},
    {"im_420", Peer::ImageMagick, {"-quality", "75", "-sampling-factor", "4:2:0"}, false, "baseline YCbCr 4:2:0", 1},
    {"im_progressive", Peer::ImageMagick, {"-quality", "80", "-interlace", "JPEG"}, false, "progressive YCbCr 4:2:0", 1},
    {"im_progressive_grey", Peer::ImageMagick, {"-interlace", "JPEG"}, true, "progressive grey", 1},
    {"im_ycck", Peer::ImageMagick, {"-quality", "90", "-colorspace", "CMYK"}, false, "baseline YCCK (Adobe)", 1},
    {"pil_grey", Peer::Pillow, {"L", "quality=90"}, true, "baseline grey", 1},
    {"pil_444", Peer::Pillow, {"RGB", "quality=95", "subsampling=0"}, false, "baseline YCbCr 4:4:4", 1},
    {"pil_422", Peer::Pillow, {"RGB", "subsampling=1"}, false, "baseline YCbCr 4:2:2", 1},
    {"pil_420", Peer::Pillow, {"RGB", "quality=60", "subsampling=2"}, false, "baseline YCbCr 4:2:0", 1},
    {"pil_progressive", Peer::Pillow, {"RGB", "progressive=1", "subsampling=2"}, false, "progressive YCbCr 4:2:0", 1},
    {"pil_cmyk", Peer::Pillow, {"CMYK", "quality=90"}, false, "baseline CMYK (Adobe)", 1},
    {"cjpeg_420", Peer::Cjpeg, {"-quality", "85"}, false, "baseline YCbCr 4:2:0", 1},
    {"cjpeg_grey", Peer::Cjpeg, {"-grayscale"}, false, "baseline grey", 1},
    {"cjpeg_progressive_444", Peer::Cjpeg, {"-progressive", "-sample", "1x1"}, false, "progressive YCbCr 4:4:4", 1},
    {"cjpeg_arithmetic", Peer::Cjpeg, {"-arithmetic"}, false, "arithmetic YCbCr 4:2:0", 1},
};

// The largest difference between vola's rgba and a peer's 8-bit decoding
// (grey or RGB), and how many samples differ by more than tolerance.
struct Difference {
    int largest = 0;
    long beyond = 0;
};

Difference compare(const vola_picture& p, const Raster& r, int tolerance) {
    Difference d;
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int diff = std::abs(int(p.rgba[(size_t(y) * p.width + x) * 4 + c]) - int(r.colour(x, y, c)));
                d.largest = std::max(d.largest, diff);
                d.beyond += diff > tolerance;
            }
    return d;
}

class PeerWritesJpeg : public ::testing::TestWithParam<PeerJpeg> {};

TEST_P(PeerWritesJpeg, VolaReadsWhatThePeerDecodes) {
    const PeerJpeg& k = GetParam();
    const int W = 67, H = 45;  // partial MCUs at the right and bottom
    vola::test::TempDir dir;
    const std::string jpg = dir.file("peer.jpg");
    // A picture of smooth gradients with some edges, JPEG's usual diet.
    Raster src(W, H, k.grey ? 1 : 3, 255);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < src.depth; ++c)
                src.at(x, y, c) = uint16_t((x * (3 + c) + y * (5 - c) + ((x / 9 + y / 7) % 2) * 60 + c * 40) % 256);
    const std::string pnm = dir.file(k.grey ? "in.pgm" : "in.ppm");
    vola::interop::write_netpbm(pnm, src);
    Raster peer;
    if (k.peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        std::vector<std::string> argv = {convert, pnm};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        argv.push_back("jpg:" + jpg);
        vola::interop::run_peer(argv, "", "", dir.path());
        // Back to RGB (from CMYK too) in ImageMagick's own arithmetic.
        const std::string out = dir.file("im.pam");
        vola::interop::run_peer({convert, jpg, "-colorspace", "sRGB", "-depth", "8", "pam:" + out}, "", "", dir.path());
        peer = vola::interop::read_netpbm(out);
    } else if (k.peer == Peer::Pillow) {
        VOLA_REQUIRE_PILLOW(python);
        std::vector<std::string> argv = {python, "-c", PILLOW_JPEG, "write", jpg, pnm};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        vola::interop::run_peer(argv, "", "", dir.path());
        const std::string out = dir.file("pil.pam");
        vola::interop::run_peer({python, "-c", PILLOW_JPEG, "decode", jpg, out}, "", "", dir.path());
        peer = vola::interop::read_netpbm(out);
    } else {
        VOLA_REQUIRE_PROGRAM(cjpeg, "cjpeg", "libjpeg-turbo-progs");
        VOLA_REQUIRE_PROGRAM(djpeg, "djpeg", "libjpeg-turbo-progs");
        std::vector<std::string> argv = {cjpeg};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        argv.insert(argv.end(), {"-outfile", jpg, pnm});
        vola::interop::run_peer(argv, "", "", dir.path());
        const std::string out = dir.file("djpeg.pnm");
        vola::interop::run_peer({djpeg, "-pnm", "-outfile", out, jpg}, "", "", dir.path());
        peer = vola::interop::read_netpbm(out);
    }

    vola_picture* raw = nullptr;
    vola_message msg;
    ASSERT_EQ(vola_load(jpg.c_str(), nullptr, &raw, &msg), VOLA_STATUS_OK) << msg.text;
    const Picture p(raw);
    EXPECT_EQ(p->format, VOLA_FILE_JPEG);
    ASSERT_EQ(p->width, W);
    ASSERT_EQ(p->height, H);
    ASSERT_EQ(peer.width, W);
    ASSERT_EQ(peer.height, H);
    EXPECT_STREQ(p->detail, k.detail);
    const bool grey_file = std::string(k.detail).find("grey") != std::string::npos;
    const bool cmyk = std::string(k.detail).find("(Adobe)") != std::string::npos;
    EXPECT_EQ(p->channels, grey_file ? 1 : 3);
    EXPECT_EQ(p->bits_per_pixel, grey_file ? 8 : cmyk ? 32 : 24);
    EXPECT_EQ(p->has_alpha, 0);
    EXPECT_EQ(p->rgba16, nullptr);
    long not_opaque = 0;
    for (int i = 0; i < W * H; ++i) not_opaque += p->rgba[4 * i + 3] != 255;
    EXPECT_EQ(not_opaque, 0);
    const Difference d = compare(*p, peer, k.tolerance);
    EXPECT_EQ(d.beyond, 0) << d.beyond << " samples differ by more than " << k.tolerance << "; the largest by "
                           << d.largest;

    // A probe reads the same facts without decoding.
    vola_picture* probed = nullptr;
    ASSERT_EQ(vola_probe(jpg.c_str(), nullptr, &probed, &msg), VOLA_STATUS_OK) << msg.text;
    const Picture pr(probed);
    EXPECT_EQ(pr->rgba, nullptr);
    EXPECT_STREQ(pr->detail, k.detail);

    // Cut anywhere in the scans, the file is refused, never read as a
    // picture with a grey remainder.
    const vola::test::Bytes whole = vola::test::read_file(jpg);
    for (size_t cut : {whole.size() / 2, whole.size() * 3 / 4, whole.size() - 40, whole.size() - 2}) {
        vola_picture* q = nullptr;
        const int st = vola_load_memory(whole.data(), cut, nullptr, &q, &msg);
        EXPECT_EQ(st, VOLA_STATUS_CORRUPT) << "cut at " << cut << " of " << whole.size();
        EXPECT_EQ(q, nullptr);
        vola_picture_free(q);
        EXPECT_EQ(std::string(msg.text).rfind("JPEG: ", 0), 0u) << msg.text;
    }

    // The caller's limits hold before any pixel is decoded.
    vola_load_options opt;
    vola_load_options_init(&opt);
    opt.max_pixels = uint64_t(W) * H - 1;
    vola_picture* q = nullptr;
    EXPECT_EQ(vola_load(jpg.c_str(), &opt, &q, &msg), VOLA_STATUS_LIMIT) << msg.text;
    vola_picture_free(q);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerWritesJpeg, ::testing::ValuesIn(PEER_JPEGS),
                         [](const ::testing::TestParamInfo<PeerJpeg>& i) { return std::string(i.param.name); });

TEST(PictureJpeg, PrematureEndIsNamed) {
    VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
    vola::test::TempDir dir;
    const std::string pnm = dir.file("in.ppm");
    vola::interop::write_netpbm(pnm, vola::interop::sample_picture(64, 64, 3, 8));
    const std::string jpg = dir.file("out.jpg");
    vola::interop::run_peer({convert, pnm, "jpg:" + jpg}, "", "", dir.path());
    const vola::test::Bytes whole = vola::test::read_file(jpg);
    vola_picture* q = nullptr;
    vola_message msg;
    EXPECT_EQ(vola_load_memory(whole.data(), whole.size() / 2, nullptr, &q, &msg), VOLA_STATUS_CORRUPT);
    EXPECT_STREQ(msg.text, "JPEG: Premature end of JPEG file");
    EXPECT_EQ(vola_load_memory(whole.data(), 300, nullptr, &q, &msg), VOLA_STATUS_CORRUPT);
    EXPECT_EQ(std::string(msg.text).rfind("JPEG: ", 0), 0u) << msg.text;
    EXPECT_EQ(q, nullptr);
}

}  // namespace
