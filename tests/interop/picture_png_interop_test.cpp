// PNG through the picture layer against ImageMagick, Pillow and netpbm: PNGs
// of every colour type and depth that the peers write (with tRNS and Adam7
// interlacing where the peer offers them) are read by vola_load and compared
// with the writing peer's own decoding; PNGs vola_save writes (indexed, grey,
// grey and alpha, RGB, RGBA, 16-bit) are read by all three.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::interop::Raster;
using vola::interop::same_samples;

using vola::test::Picture;

enum class Peer { ImageMagick, Pillow, Netpbm };

const char* peer_name(Peer p) {
    return p == Peer::ImageMagick ? "imagemagick" : p == Peer::Pillow ? "pillow" : "netpbm";
}

// Pillow writing a PNG from raw samples, and decoding one to PAM (mode I,
// which Pillow gives 16-bit grey files, as 16-bit grey).
const char* const PILLOW_PNG = R"PY(
import sys
from PIL import Image

def write(out, mode, w, h, raw, opts):
    data = open(raw, "rb").read()
    size = (int(w), int(h))
    if mode == "1":
        im = Image.frombytes("L", size, data).convert("1", dither=Image.Dither.NONE)
    else:
        im = Image.frombytes(mode, size, data)
    kw = {}
    for o in opts:
        k, v = o.split("=", 1)
        if k == "palette":
            im.putpalette(bytes.fromhex(v))
        elif k == "alphas":
            kw["transparency"] = bytes.fromhex(v)
        elif k == "key":
            parts = [int(p) for p in v.split(",")]
            kw["transparency"] = parts[0] if len(parts) == 1 else tuple(parts)
        else:
            kw[k] = int(v)
    im.save(out, "PNG", **kw)

def decode(src, dst):
    im = Image.open(src)
    im.load()
    if im.mode == "I":
        vals = list(im.getdata())
        depth, maxval = 1, 65535
        data = b"".join(int(v).to_bytes(2, "big") for v in vals)
    else:
        if im.mode == "P":
            im = im.convert("RGBA" if "transparency" in im.info else "RGB")
        elif im.mode == "1":
            im = im.convert("L")
        depth, maxval, data = len(im.mode), 255, im.tobytes()
    with open(dst, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nENDHDR\n" % (im.width, im.height, depth, maxval))
        f.write(data)

if sys.argv[1] == "write":
    write(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7:])
else:
    decode(sys.argv[2], sys.argv[3])
)PY";

using vola::test::Loaded;

// The raw pointer goes straight into the Loaded record, so the picture is released with it even
// when an assertion leaves the test early. p starts out null, for a load that sets nothing.
Loaded load_file(const std::string& path) {
    Loaded l;
    vola_picture* p = nullptr;
    vola_message msg;
    l.status = vola_load(path.c_str(), nullptr, &p, &msg);
    l.pic.reset(p);
    l.message = msg.text;
    return l;
}

// Sample c (red, green, blue, alpha) of pixel (x, y) of a peer's decoding,
// at maxval's scale; missing alpha is full.
unsigned peer_sample(const Raster& r, int x, int y, int c) {
    // Alpha is the last channel when a raster has two (index 1) or four (index 3); with one or
    // three channels there is none and maxval stands in.
    if (c == 3) return r.depth == 2 || r.depth == 4 ? r.at(x, y, r.depth - 1) : r.maxval;
    return r.at(x, y, r.depth <= 2 ? 0 : c);
}

// vola's picture against a peer's decoding: at 16 bits through rgba16 when
// the peer gave 16-bit samples, else through rgba with the peer's samples
// brought to 8 bits. channels 3 leaves alpha out.
::testing::AssertionResult matches_peer(const vola_picture& p, const Raster& r, int channels = 4) {
    // The size is compared first because the lambdas below index vola's buffers and the raster
    // with the same x and y; with differing sizes they would pair wrong pixels or read past the
    // end.
    if (p.width != r.width || p.height != r.height)
        return ::testing::AssertionFailure() << "size " << p.width << "x" << p.height << ", peer " << r.width
                                             << "x" << r.height;
    if (r.maxval == 65535) {
        if (!p.rgba16) return ::testing::AssertionFailure() << "no rgba16 for a 16-bit peer decoding";
        return same_samples(
            p.width, p.height, channels, [&](int x, int y, int c) { return p.rgba16[(size_t(y) * p.width + x) * 4 + c]; },
            [&](int x, int y, int c) { return peer_sample(r, x, y, c); });
    }
    // Multiplying before dividing keeps the scaling exact: 255 is a multiple of 1, 3 and 15, so a
    // 2-bit sample 2 gives 2 * 255 / 3 = 170 and a 4-bit 7 gives 7 * 255 / 15 = 119. Eight-bit
    // samples come through unchanged.
    return same_samples(
        p.width, p.height, channels, [&](int x, int y, int c) { return p.rgba[(size_t(y) * p.width + x) * 4 + c]; },
        [&](int x, int y, int c) { return peer_sample(r, x, y, c) * 255 / r.maxval; });
}

// The colour type and bit depth in a PNG's IHDR.
std::pair<int, int> ihdr_of(const std::string& path) {
    const vola::test::Bytes b = vola::test::read_file(path);
    // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type (4 bytes each),
    // width and height (4 each), which puts the depth at byte 24 and the colour type at 25. A
    // shorter file gives -1 for both, which no table row expects, so the callers' assertions fail.
    if (b.size() < 26) return {-1, -1};
    return {b[25], b[24]};
}

// Two digits per byte with leading zeros, so {0, 10, 255} becomes "000aff"; the Python script
// turns it back with bytes.fromhex, which needs both digits.
std::string hex(const std::vector<uint8_t>& v) {
    std::string s;
    char buf[3];
    for (uint8_t b : v) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

// Builds the colour argument for pnmtopng's -transparent. Samples above 8 bits keep all four hex
// digits, so the key stays exact; narrower ones are scaled to two digits, as a 2-bit sample 2
// becomes 170, written aa.
std::string colour_spec(const Raster& r, int x, int y) {
    char buf[64];
    const bool wide = r.maxval > 255;
    const unsigned c0 = r.colour(x, y, 0), c1 = r.colour(x, y, 1), c2 = r.colour(x, y, 2);
    if (wide) std::snprintf(buf, sizeof buf, "rgb:%04x/%04x/%04x", c0, c1, c2);
    else std::snprintf(buf, sizeof buf, "rgb:%02x/%02x/%02x", c0 * 255 / r.maxval, c1 * 255 / r.maxval, c2 * 255 / r.maxval);
    return buf;
}

// One row is one test. colour_type and depth choose the source and the peer's options, and are
// then asserted against the IHDR of the file that comes out. colours matters to the ImageMagick
// and netpbm rows, since the Pillow branch makes its own palette source from depth.
struct PeerPng {
    const char* name;
    Peer peer;
    int colour_type;  // what the peer must write
    int depth;
    bool trns;
    bool interlaced;
    int colours = 0;  // palette files: colours of the source, 0 for 2^depth (200 at 8 bits)
};

// ImageMagick keeps a palette entry spare: 2^depth - 1 colours fit its depth.
const PeerPng PEER_PNGS[] = {
    {"im_grey1", Peer::ImageMagick, 0, 1, false, false},
    {"im_grey2", Peer::ImageMagick, 0, 2, false, false},
    {"im_grey4_adam7", Peer::ImageMagick, 0, 4, false, true},
    {"im_grey8", Peer::ImageMagick, 0, 8, false, false},
    {"im_grey16_adam7", Peer::ImageMagick, 0, 16, false, true},
    {"im_rgb8", Peer::ImageMagick, 2, 8, false, false},
    {"im_rgb16", Peer::ImageMagick, 2, 16, false, false},
    {"im_palette1", Peer::ImageMagick, 3, 1, false, false, 1},
    {"im_palette2_adam7", Peer::ImageMagick, 3, 2, false, true, 3},
    {"im_palette4", Peer::ImageMagick, 3, 4, false, false, 15},
    {"im_palette8", Peer::ImageMagick, 3, 8, false, false},
    {"im_palette8_trns", Peer::ImageMagick, 3, 8, true, false},
    {"im_grey_alpha8", Peer::ImageMagick, 4, 8, false, false},
    {"im_grey_alpha16", Peer::ImageMagick, 4, 16, false, false},
    {"im_rgba8_adam7", Peer::ImageMagick, 6, 8, false, true},
    {"im_rgba16", Peer::ImageMagick, 6, 16, false, false},
    {"pil_grey1", Peer::Pillow, 0, 1, false, false},
    {"pil_grey8", Peer::Pillow, 0, 8, false, false},
    {"pil_grey8_trns", Peer::Pillow, 0, 8, true, false},
    {"pil_grey16", Peer::Pillow, 0, 16, false, false},
    {"pil_rgb8", Peer::Pillow, 2, 8, false, false},
    {"pil_rgb8_trns", Peer::Pillow, 2, 8, true, false},
    {"pil_palette1", Peer::Pillow, 3, 1, false, false},
    {"pil_palette2_trns", Peer::Pillow, 3, 2, true, false},
    {"pil_palette4", Peer::Pillow, 3, 4, false, false},
    {"pil_palette8_trns", Peer::Pillow, 3, 8, true, false},
    {"pil_grey_alpha8", Peer::Pillow, 4, 8, false, false},
    {"pil_rgba8", Peer::Pillow, 6, 8, false, false},
    {"pnm_grey1", Peer::Netpbm, 0, 1, false, false},
    {"pnm_grey2_trns", Peer::Netpbm, 0, 2, true, false},
    {"pnm_grey4_adam7", Peer::Netpbm, 0, 4, false, true},
    {"pnm_grey8_trns_adam7", Peer::Netpbm, 0, 8, true, true},
    {"pnm_grey16_trns", Peer::Netpbm, 0, 16, true, false},
    {"pnm_rgb8_trns", Peer::Netpbm, 2, 8, true, false},
    {"pnm_rgb16_adam7", Peer::Netpbm, 2, 16, false, true},
    {"pnm_rgb16_trns", Peer::Netpbm, 2, 16, true, false},
    {"pnm_palette1", Peer::Netpbm, 3, 1, false, false},
    {"pnm_palette2_trns", Peer::Netpbm, 3, 2, true, false},
    {"pnm_palette4_adam7", Peer::Netpbm, 3, 4, false, true},
    {"pnm_palette8_trns", Peer::Netpbm, 3, 8, true, false},
    {"pnm_grey_alpha8", Peer::Netpbm, 4, 8, false, false},
    {"pnm_grey_alpha16", Peer::Netpbm, 4, 16, false, true},
    {"pnm_rgba8", Peer::Netpbm, 6, 8, false, false},
    {"pnm_rgba16_adam7", Peer::Netpbm, 6, 16, false, true},
};

class PeerWritesPng : public ::testing::TestWithParam<PeerPng> {};

// The source picture of a case: grey, grey and alpha, RGB, RGBA at the
// case's depth, or (palette) a picture of at most 2^depth colours.
Raster source_of(const PeerPng& k, int w, int h) {
    if (k.colour_type == 3) {
        const int count = k.colours ? k.colours : k.depth == 8 ? 200 : 1 << k.depth;
        return vola::interop::indexed_picture(w, h, count);
    }
    // Maps the PNG colour type to a channel count: 0 to 1, 4 to 2, 2 to 3, and what remains, 6, to
    // 4. Type 3 has returned above.
    const int depth = k.colour_type == 0 ? 1 : k.colour_type == 4 ? 2 : k.colour_type == 2 ? 3 : 4;
    const unsigned maxval = (1u << k.depth) - 1;
    Raster r(w, h, depth, maxval);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < depth; ++c) r.at(x, y, c) = vola::interop::test_sample(x, y, c, w, maxval);
    return r;
}

// Widens a picture of fewer than 8 bits to 8 for writers that want bytes.
Raster at_8_bits(const Raster& r) {
    if (r.maxval >= 255) return r;
    Raster o = r;
    o.maxval = 255;
    for (auto& s : o.samples) s = uint16_t(s * 255 / r.maxval);
    return o;
}

// Each branch does the same three things in its peer's own way: puts the source in a file the peer
// can read, has it write peer.png, and has it decode that file into peer. The reference is thus
// what the peer reads back, not src, and the checks after the branches work from png and peer.
TEST_P(PeerWritesPng, VolaReadsWhatThePeerDecodes) {
    const PeerPng& k = GetParam();
    // Neither size is a multiple of 8, so rows of 1-bit samples end inside a byte (37 bits take 5
    // bytes, 3 bits unused) and Adam7's 8 by 8 pattern is cut off at the right and bottom edges.
    const int W = 37, H = 13;
    vola::test::TempDir dir;
    const std::string png = dir.file("peer.png");
    Raster src = source_of(k, W, H);
    // The key colour for tRNS: a pixel's own, so that it occurs.
    const int kx = W / 2 + 3, ky = 2;
    Raster peer;
    if (k.peer == Peer::ImageMagick) {
        VOLA_REQUIRE_PROGRAM(convert, "convert", "imagemagick");
        Raster in = src;
        if (k.colour_type == 3 && k.trns) {
            // Some colours see-through: alpha by colour, so the palette holds it.
            Raster a(W, H, 4, 255);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    for (int c = 0; c < 3; ++c) a.at(x, y, c) = src.at(x, y, c);
                    // Red divisible by 3 gets the alpha green % 200, other colours 255: green 250
                    // gives 50. Equal colours get equal alpha, so the RGBA picture has no more
                    // distinct values than the source has colours and still fits a palette; alpha
                    // by position could split one colour into many entries.
                    a.at(x, y, 3) = src.at(x, y, 0) % 3 == 0 ? uint16_t(src.at(x, y, 1) % 200) : 255;
                }
            in = a;
        }
        const std::string pam = dir.file("in.pam");
        vola::interop::write_netpbm(pam, in, true);
        // Without these defines convert picks colour type and depth from the picture's content,
        // and might store a grey picture or one with few colours in another form than the case
        // wants.
        std::vector<std::string> argv = {convert, pam, "-define", "png:color-type=" + std::to_string(k.colour_type),
                                         "-define", "png:bit-depth=" + std::to_string(k.depth)};
        if (k.interlaced) argv.insert(argv.end(), {"-interlace", "PNG"});
        argv.push_back("png:" + png);
        vola::interop::run_peer(argv, "", "", dir.path());
        // Depths below 8 are decoded at 8 bits. Sixteen is asked for just at depth 16, because
        // matches_peer demands rgba16 for a 16-bit decoding and vola is expected to give it at
        // that depth alone.
        peer = vola::interop::decode_with_convert(convert, png, k.depth == 16 ? 16 : 8, dir.path());
    } else if (k.peer == Peer::Pillow) {
        VOLA_REQUIRE_PILLOW(python);
        std::string mode;
        std::vector<uint8_t> raw;
        std::vector<std::string> opts;
        if (k.colour_type == 3) {
            mode = "P";
            std::vector<int> idx;
            std::vector<uint8_t> pal;
            // Pillow is given indices and a palette, not colours, so the source is made again with
            // both handed out.
            src = vola::interop::indexed_picture(W, H, k.depth == 8 ? 200 : 1 << k.depth, &idx, &pal);
            for (int i : idx) raw.push_back(uint8_t(i));
            opts.push_back("palette=" + hex(pal));
            opts.push_back("bits=" + std::to_string(k.depth));
            if (k.trns) {
                std::vector<uint8_t> alphas;
                // One alpha per palette entry: entries 1, 4, 7 and so on get i * 37 % 256, the
                // rest 255. So 1 gives 37, 4 gives 148 and 7 wraps from 259 to 3.
                for (size_t i = 0; i < pal.size() / 3; ++i) alphas.push_back(uint8_t(i % 3 == 1 ? i * 37 % 256 : 255));
                opts.push_back("alphas=" + hex(alphas));
            }
        } else {
            // The depth is tested first, since Pillow names 1-bit and 16-bit grey apart; the list
            // is indexed by colour type, with empty strings at 1, 3 and 5, which do not reach it.
            mode = k.depth == 1 ? "1" : k.depth == 16 ? "I;16" : std::vector<std::string>{"L", "", "RGB", "", "LA", "", "RGBA"}[k.colour_type];
            // A 1-bit source is widened too: the script reads it as mode L and converts it to mode
            // 1 by threshold, where 1 of 255 would come out black like 0, but 255 is white.
            const Raster s8 = k.depth == 16 ? src : at_8_bits(src);
            for (uint16_t v : s8.samples) {
                if (k.depth == 16) raw.push_back(uint8_t(v));  // I;16 is little-endian
                raw.push_back(uint8_t(k.depth == 16 ? v >> 8 : v));
            }
            // The key is taken from s8, the samples Pillow really gets, so it matches pixels of
            // the file. Channels are joined with commas: grey sends one number, which the script
            // passes as an int, and RGB sends three, passed as a tuple.
            if (k.trns) {
                std::string key;
                for (int c = 0; c < src.depth; ++c) key += (c ? "," : "") + std::to_string(s8.at(kx, ky, c));
                opts.push_back("key=" + key);
            }
        }
        const std::string raw_path = dir.file("in.raw");
        vola::test::write_file(raw_path, raw);
        std::vector<std::string> argv = {python, "-c", PILLOW_PNG, "write", png, mode, std::to_string(W), std::to_string(H), raw_path};
        argv.insert(argv.end(), opts.begin(), opts.end());
        vola::interop::run_peer(argv, "", "", dir.path());
        const std::string out = dir.file("pil.pam");
        vola::interop::run_peer({python, "-c", PILLOW_PNG, "decode", png, out}, "", "", dir.path());
        peer = vola::interop::read_netpbm(out);
    } else {
        VOLA_REQUIRE_PROGRAM(pnmtopng, "pnmtopng", "netpbm");
        VOLA_REQUIRE_PROGRAM(pngtopam, "pngtopam", "netpbm");
        // PNM has no alpha, so pnmtopng takes it as a second grey file: the source is split into
        // colour (one channel for grey, else three) and mask, which is written just for colour
        // types 4 and 6. Both keep the source's maxval, from which pnmtopng gets the depth.
        const bool alpha = k.colour_type == 4 || k.colour_type == 6;
        Raster colour(W, H, src.depth == 1 || src.depth == 2 ? 1 : 3, src.maxval);
        Raster mask(W, H, 1, src.maxval);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                for (int c = 0; c < colour.depth; ++c) colour.at(x, y, c) = src.at(x, y, c);
                if (alpha) mask.at(x, y, 0) = src.at(x, y, src.depth - 1);
            }
        const std::string pnm = dir.file("in.pnm");
        vola::interop::write_netpbm(pnm, colour);
        std::vector<std::string> argv = {pnmtopng};
        // pnmtopng by itself turns a picture of few colours into a palette file where it can;
        // -force holds it to the input's form. The palette cases depend on that conversion and so
        // go without it.
        if (k.colour_type != 3) argv.push_back("-force");
        if (k.interlaced) argv.push_back("-interlace");
        if (alpha) {
            const std::string pgm = dir.file("alpha.pgm");
            vola::interop::write_netpbm(pgm, mask);
            argv.push_back("-alpha=" + pgm);
        }
        if (k.trns) argv.push_back("-transparent=" + colour_spec(colour, kx, ky));
        argv.push_back(pnm);
        vola::interop::run_peer(argv, "", png, dir.path());
        const std::string out = dir.file("pnm.pam");
        // -alphapam makes pngtopam put alpha into the PAM as a last channel; by default it would
        // drop it and leave no alpha to compare.
        vola::interop::run_peer({pngtopam, "-alphapam", png}, "", out, dir.path());
        peer = vola::interop::read_netpbm(out);
    }
    // The peer wrote what the case is about.
    const auto [type, depth] = ihdr_of(png);
    ASSERT_EQ(type, k.colour_type) << peer_name(k.peer);
    ASSERT_EQ(depth, k.depth) << peer_name(k.peer);

    const Loaded l = load_file(png);
    ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
    const vola_picture& p = *l.pic;
    EXPECT_EQ(p.format, VOLA_FILE_PNG);
    EXPECT_EQ(p.rgba16 != nullptr, k.depth == 16);
    EXPECT_EQ(p.indices != nullptr, k.colour_type == 3);
    EXPECT_EQ(std::string(p.detail).find("interlaced") != std::string::npos, k.interlaced) << p.detail;
    // Pillow decodes grey and RGB files with a tRNS key without alpha, and
    // pngtopam (netpbm 11.1) gives an RGB file's key colour full alpha: the
    // colours are compared with them, and the key colour, alone, must be clear.
    const bool peer_alpha = (peer.depth == 2 || peer.depth == 4) && !(k.peer == Peer::Netpbm && k.colour_type == 2);
    // Alpha is left out just when the file has a tRNS and the peer's alpha cannot be used:
    // pil_rgb8_trns and pnm_rgb8_trns compare three channels. A file without tRNS compares four
    // even if the peer gives none, as peer_sample then demands full alpha.
    EXPECT_TRUE(matches_peer(p, peer, peer_alpha || !k.trns ? 4 : 3)) << peer_name(k.peer);
    // Palette files are left out because their tRNS holds an alpha per entry and not one key
    // colour.
    if (k.trns && k.colour_type != 3) {
        // The key is matched at the picture's full width: at 16 bits, 0x1200 and 0x12ff are
        // different colours, but their high bytes alone would make the second look keyed.
        auto sample = [&](int i, int c) -> unsigned { return p.rgba16 ? p.rgba16[4 * i + c] : p.rgba[4 * i + c]; };
        const int key = ky * W + kx;
        const unsigned full = p.rgba16 ? 65535 : 255;
        long wrong = 0, keyed = 0;
        for (int i = 0; i < W * H; ++i) {
            const bool same = sample(i, 0) == sample(key, 0) && sample(i, 1) == sample(key, 1) && sample(i, 2) == sample(key, 2);
            keyed += same;
            // A pixel is wrong if it has the key colour and is not wholly clear, or has another
            // colour and is not wholly opaque.
            wrong += sample(i, 3) != (same ? 0 : full);
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(keyed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerWritesPng, ::testing::ValuesIn(PEER_PNGS),
                         [](const ::testing::TestParamInfo<PeerPng>& i) { return std::string(i.param.name); });

// ---- vola writes, the peers read ----

struct VolaPng {
    const char* name;
    int kind;  // 0 grey, 1 grey and alpha, 2 RGB, 3 RGBA, 4 indexed, 5 indexed with alpha
    int bits;  // 8 or 16
    int colour_type;  // what vola must write
};

const VolaPng VOLA_PNGS[] = {
    {"grey8", 0, 8, 0},    {"grey16", 0, 16, 0},   {"grey_alpha8", 1, 8, 4}, {"grey_alpha16", 1, 16, 4},
    {"rgb8", 2, 8, 2},     {"rgb16", 2, 16, 2},    {"rgba8", 3, 8, 6},       {"rgba16", 3, 16, 6},
    {"indexed", 4, 8, 3},  {"indexed_alpha", 5, 8, 3},
};

class VolaWritesPng : public ::testing::TestWithParam<VolaPng> {};

// Builds one picture twice, as the RGBA raster want for the comparison and as the vola_picture to
// save, checks the header of the saved file and then lets each installed reader decode it.
TEST_P(VolaWritesPng, PeersReadIt) {
    const VolaPng& k = GetParam();
    const int W = 41, H = 9, N = W * H;
    const bool alpha = k.kind == 1 || k.kind == 3 || k.kind == 5;
    const bool grey = k.kind <= 1;
    const unsigned maxval = k.bits == 16 ? 65535 : 255;
    // The picture in neutral form (RGBA at maxval) and as vola's record.
    Raster want(W, H, 4, maxval);
    // pic below holds bare pointers into these vectors, so they must outlive vola_save and must
    // not grow once data() has been taken.
    std::vector<uint8_t> rgba(size_t(N) * 4), indices, palette;
    std::vector<uint16_t> rgba16;
    if (k.kind >= 4) {
        std::vector<int> idx;
        std::vector<uint8_t> pal;
        vola::interop::indexed_picture(W, H, 150, &idx, &pal);
        // Vola's palette has four bytes per entry where pal has three. In the alpha case entries
        // 2, 6, 10 up to 146 take their own number as alpha; the others are 255, as are all for
        // kind 4.
        for (int i = 0; i < 150; ++i)
            palette.insert(palette.end(), {pal[3 * i], pal[3 * i + 1], pal[3 * i + 2],
                                           uint8_t(k.kind == 5 && i % 4 == 2 ? i : 255)});
        for (int i : idx) indices.push_back(uint8_t(i));
        for (int i = 0; i < N; ++i) std::memcpy(&rgba[4 * i], &palette[4 * indices[i]], 4);
    } else {
        const Raster s = vola::interop::sample_picture(W, H, 4, k.bits);
        for (int i = 0; i < N; ++i)
            for (int c = 0; c < 4; ++c) {
                // The sample picture has four channels whatever the kind; grey repeats the first
                // in all three colours, and the next line makes alpha full where the kind has
                // none.
                unsigned v = s.samples[size_t(i) * 4 + (grey && c < 3 ? 0 : c)];
                if (c == 3 && !alpha) v = maxval;
                if (k.bits == 16) rgba16.push_back(uint16_t(v));
                rgba[4 * i + c] = uint8_t(k.bits == 16 ? v >> 8 : v);
            }
    }
    for (int i = 0; i < N; ++i)
        for (int c = 0; c < 4; ++c) want.samples[size_t(i) * 4 + c] = k.bits == 16 ? rgba16[4 * i + c] : rgba[4 * i + c];

    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = W;
    pic.height = H;
    pic.channels = grey ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    pic.has_alpha = alpha;
    pic.rgba = rgba.data();
    pic.rgba16 = rgba16.empty() ? nullptr : rgba16.data();
    pic.indices = indices.empty() ? nullptr : indices.data();
    pic.palette = palette.empty() ? nullptr : palette.data();
    pic.palette_size = int32_t(palette.size() / 4);
    pic.palette_rows = pic.palette_size ? 1 : 0;

    vola::test::TempDir dir;
    const std::string png = dir.file("vola.png");
    vola_message msg;
    ASSERT_EQ(vola_save(&pic, png.c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;
    const auto [type, depth] = ihdr_of(png);
    ASSERT_EQ(type, k.colour_type);
    ASSERT_EQ(depth, k.bits);

    auto compare = [&](const Raster& peer, const char* who) {
        // A peer that gave 8-bit samples of a 16-bit file is compared at 8 bits.
        const bool narrow = peer.maxval == 255 && maxval == 65535;
        EXPECT_TRUE(same_samples(
            W, H, 4,
            [&](int x, int y, int c) {
                const unsigned v = peer_sample(peer, x, y, c);
                // The product fits 32 bits even at its largest: 65535 * 65535 = 4294836225, below
                // 2^32. With equal maxvals v comes back unchanged.
                return narrow ? v : v * maxval / peer.maxval;
            },
            [&](int x, int y, int c) {
                const unsigned v = want.at(x, y, c);
                return narrow ? v >> 8 : v;
            }))
            << who;
    };
    {
        // Peers are looked up one by one, and a missing one is passed over, so those that are
        // installed still check the file.
        const std::string convert = vola::interop::find_program("convert");
        if (!convert.empty()) compare(vola::interop::decode_with_convert(convert, png, k.bits, dir.path()), "imagemagick");
    }
    {
        const std::string pngtopam = vola::interop::find_program("pngtopam");
        if (!pngtopam.empty()) {
            const std::string out = dir.file("pnm.pam");
            vola::interop::run_peer({pngtopam, "-alphapam", png}, "", out, dir.path());
            compare(vola::interop::read_netpbm(out), "netpbm");
        }
    }
    {
        const std::string python = vola::interop::find_pillow_python();
        if (!python.empty()) {
            const std::string out = dir.file("pil.pam");
            vola::interop::run_peer({python, "-c", PILLOW_PNG, "decode", png, out}, "", "", dir.path());
            compare(vola::interop::read_netpbm(out), "pillow");
        }
    }
    // By here the save and the header check have run; the test counts as skipped just when none of
    // the three readers was found.
    if (vola::interop::find_program("convert").empty() && vola::interop::find_program("pngtopam").empty() &&
        vola::interop::find_pillow_python().empty())
        GTEST_SKIP() << "no PNG reader installed (Debian packages imagemagick, netpbm, python3-pil)";
}

INSTANTIATE_TEST_SUITE_P(Peers, VolaWritesPng, ::testing::ValuesIn(VOLA_PNGS),
                         [](const ::testing::TestParamInfo<VolaPng>& i) { return std::string(i.param.name); });

}  // namespace
