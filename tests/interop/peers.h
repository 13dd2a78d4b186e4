// Helpers for the interoperability tests: finding and running the peer
// programs (ImageMagick, netpbm, libtiff's tools, Pillow) without a shell, and
// exchanging pictures with them in a neutral form (PNM/PAM).
#ifndef VOLA_INTEROP_PEERS_H
#define VOLA_INTEROP_PEERS_H

#include <gtest/gtest.h>

#include "test_util.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vola::interop {

// A test run once for each case of type Case, with a scratch directory of its own.
template <class Case>
class CaseTest : public ::testing::TestWithParam<Case> {
protected:
    vola::test::TempDir dir;
};

// One picture in a neutral form: depth samples per pixel (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA), rows top row first, each sample from 0 to maxval.
struct Raster {
    int width = 0;
    int height = 0;
    int depth = 0;
    unsigned maxval = 255;
    std::vector<uint16_t> samples;

    Raster() = default;
    Raster(int w, int h, int d, unsigned max)
        : width(w), height(h), depth(d), maxval(max), samples(size_t(w) * h * d, 0) {}
    uint16_t& at(int x, int y, int c) { return samples[(size_t(y) * width + x) * depth + c]; }
    uint16_t at(int x, int y, int c) const { return samples[(size_t(y) * width + x) * depth + c]; }
    // Red, green, blue (c 0 to 2) of a grey or colour picture.
    uint16_t colour(int x, int y, int c) const { return at(x, y, depth < 3 ? 0 : c); }
};

// The full path of an installed program, or "" when there is none. Debian
// installs the peers in /usr/bin, which is searched before PATH so that a
// same-named wrapper earlier on PATH is not taken for the peer.
std::string find_program(const std::string& name);
// True when program answers -version as ImageMagick does: on some machines
// `convert` is another program altogether (a stand-in, or a file-system
// converter), whose answers would only make the tests fail. find_program
// takes "convert" for ImageMagick's converter, `magick` where `convert` is
// not ImageMagick's.
bool is_imagemagick(const std::string& program);

// The system Python, when it can import Pillow; "" otherwise.
std::string find_pillow_python();

struct RunResult {
    int status = -1;          // the exit status, or -1 when it did not exit normally
    std::string diagnostics;  // what it wrote on standard error
};

// Runs argv (argv[0] a full path) directly, never through a shell: standard
// input from in_path (or /dev/null when empty), standard output into out_path
// (discarded when empty). scratch is a directory for the standard-error file.
RunResult run(const std::vector<std::string>& argv, const std::string& in_path,
              const std::string& out_path, const std::string& scratch);

// Runs a peer as run() does; throws with its diagnostics unless it exits with 0.
void run_peer(const std::vector<std::string>& argv, const std::string& in_path,
              const std::string& out_path, const std::string& scratch);

// ImageMagick's decoding of file as PAM with samples of bits (8 or 16) bits.
Raster decode_with_convert(const std::string& convert, const std::string& file, int bits,
                           const std::string& scratch);

// Pillow's decoding of file as PAM (see PILLOW_SCRIPT).
Raster decode_with_pillow(const std::string& python, const std::string& file,
                          const std::string& scratch);

// Reads a PBM (P4), PGM (P5), PPM (P6) or PAM (P7) file; throws on anything else.
Raster read_netpbm(const std::string& path);

// Writes a PGM (depth 1), PPM (depth 3) or PAM (depth 2 or 4; also 1 and 3
// when pam is set) file; 16-bit samples big-endian when maxval is above 255.
void write_netpbm(const std::string& path, const Raster& r, bool pam = false);

// Python code for Pillow: "decode IN OUT" writes IN as PAM (grey, grey and
// alpha, RGB or RGBA at 8 or 16 bits, whatever keeps the file's values),
// "encode OUT FORMAT MODE W H RAW [PALETTE] [key=value...]" builds a picture
// from raw samples (and an RGB palette for mode P) and saves it.
extern const char* const PILLOW_SCRIPT;

// A picture of count distinct colours (at most 256) in a pattern that puts
// each colour next to each other one and at the row ends.
Raster indexed_picture(int width, int height, int count, std::vector<int>* indices = nullptr,
                       std::vector<uint8_t>* rgb_palette = nullptr);

// Colour i of the palette that indexed_picture uses.
void palette_colour(int i, uint8_t rgb[3]);

// Deterministic filler: a sample of channel c at (x, y) for a picture of the
// given maxval, with runs of equal values on the left half of each row
// (repeat packets) and varied values on the right (literal packets).
uint16_t test_sample(int x, int y, int c, int width, unsigned maxval);

// A caller buffer layout: samples per pixel (1 or 4) by bytes per sample (1 or 2).
struct Layout {
    int samples;
    int bytes;
};

// Sample c (0 red or grey, 1 green, 2 blue, 3 the fourth) of pixel i of a
// buffer: one sample, Rgbx32 for 4 x 1, Bgrx64 for 4 x 2.
unsigned buffer_sample(const std::vector<uint8_t>& buf, Layout l, size_t i, int c);

// A buffer of width x height pixels of the layout, holding r's samples (grey
// or red, green, blue, fourth) at the layout's width; r must have 1 sample per
// pixel for a one-sample layout and 4 for the others.
std::vector<uint8_t> make_buffer(const Raster& r, Layout l);

// A sample of from_bits seen at to_bits: widened by x256 or narrowed to its
// high byte, the library's rule.
inline unsigned at_width(unsigned v, int from_bits, int to_bits) {
    return from_bits == to_bits ? v : to_bits == 16 ? v << 8 : v >> 8;
}

// A picture of depth samples per pixel at 8 or 16 bits, of runs and noise.
Raster sample_picture(int width, int height, int depth, int bits);

// Compares got(x, y, c) with want(x, y, c) for every pixel and each c below
// channels; on a mismatch reports how many samples differ and the first few.
template <class Got, class Want>
::testing::AssertionResult same_samples(int width, int height, int channels, Got got, Want want) {
    long bad = 0;
    std::string first;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const unsigned g = unsigned(got(x, y, c));
                const unsigned w = unsigned(want(x, y, c));
                if (g == w) continue;
                if (++bad <= 6)
                    first += " (" + std::to_string(x) + "," + std::to_string(y) + ") sample " +
                             std::to_string(c) + ": library " + std::to_string(g) + ", peer " +
                             std::to_string(w) + ";";
            }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " samples differ:" << first;
}

}  // namespace vola::interop

// Skips the running test when a peer program is missing, naming the Debian
// package that installs it.
#define VOLA_REQUIRE_PROGRAM(var, program, package)                                       \
    const std::string var = ::vola::interop::find_program(program);                        \
    if (var.empty()) GTEST_SKIP() << program " is not installed (Debian package " package ")"

#define VOLA_REQUIRE_PILLOW(var)                                                          \
    const std::string var = ::vola::interop::find_pillow_python();                         \
    if (var.empty()) GTEST_SKIP() << "Pillow for python3 is not installed (Debian package python3-pil)"

#endif
