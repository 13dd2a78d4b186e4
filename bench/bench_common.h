// Shared pieces of the vola benchmarks: the test pictures, the files made
// from them, the limit of the machine measured beside every case, and the
// timing loop that reports throughput, ratios and peak heap use.
#ifndef VOLA_BENCH_COMMON_H
#define VOLA_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vbench {

// Picture size: 4096 x 4096 unless VOLA_BENCH_SIZE says otherwise (for quick runs).
int width();
int height();
inline size_t pixels() { return size_t(width()) * size_t(height()); }

// ---- Pictures ----

// Sample c (0 red, 1 green, 2 blue, 3 fourth) of pixel (x, y). The picture has
// four quadrants so that run-length coders see mixed content: a smooth
// gradient (short runs), flat tiles (long runs), fine detail (no runs) and
// rings (runs of varying length).
uint8_t sample(int x, int y, int c);

// Buffers derived from sample(), built once on first use.
const std::vector<uint8_t>& rgbx32();   // W*H Rgbx32
const std::vector<uint8_t>& bgrx64();   // W*H Bgrx64, samples x 257
const std::vector<uint8_t>& grey8();    // W*H bytes, the red channel
const std::vector<uint8_t>& grey16();   // W*H 16-bit samples, grey8 x 257

// The photo-like picture: a plasma fractal (diamond-square from a fixed
// seed, one field per channel), blurred, with a few flat shapes drawn over
// it, so neighbours differ by small steps and runs are short except in the
// shapes. The fourth sample is 255. Built once on first use.
const std::vector<uint8_t>& photo_rgbx32();  // W*H Rgbx32
// The same kind of picture, size x size pixels (for cases that take a
// smaller photo whatever VOLA_BENCH_SIZE says).
const std::vector<uint8_t>& photo_rgbx32(int size);
const std::vector<uint8_t>& photo_bgrx64();  // W*H Bgrx64, samples x 257
const std::vector<uint8_t>& photo_grey8();   // W*H bytes, the luma of photo_rgbx32
// W*H palette indices of the photo of the given depth (4 or 8 bits), one
// per byte: the luma's top bits.
const std::vector<uint8_t>& photo_indices(int bits);

// Which of the two pictures a case reads or writes, and the word that names
// it in case and file names ("" for the test picture, "photo-").
enum class Picture { test, photo };
inline const char* prefix(Picture p) { return p == Picture::photo ? "photo-" : ""; }

// A caller layout by samples per pixel and bytes per sample, and the test
// picture in it.
struct Layout {
    const char* name;
    int samples;
    int bytes;
};
constexpr Layout RGBX32{"rgbx32", 4, 1};
constexpr Layout BGRX64{"bgrx64", 4, 2};
constexpr Layout GREY8{"grey8", 1, 1};
constexpr Layout GREY16{"grey16", 1, 2};
inline const std::vector<uint8_t>& source(const Layout& l) {
    if (l.samples == 1) return l.bytes == 1 ? grey8() : grey16();
    return l.bytes == 1 ? rgbx32() : bgrx64();
}
// W*H palette indices of the given depth (1, 4 or 8 bits), one per byte.
const std::vector<uint8_t>& indices(int bits);
inline const std::vector<uint8_t>& rgbx32(Picture p) {
    return p == Picture::photo ? photo_rgbx32() : rgbx32();
}
inline const std::vector<uint8_t>& indices(int bits, Picture p) {
    return p == Picture::photo ? photo_indices(bits) : indices(bits);
}
inline const std::vector<uint8_t>& source(const Layout& l, Picture p) {
    if (p == Picture::test) return source(l);
    return l.bytes == 1 ? photo_rgbx32() : photo_bgrx64();  // only four-sample layouts
}
// A 256-entry Bgrx32 palette whose fourth bytes are zero.
const std::vector<uint8_t>& palette_bgrx();
// The same palette as Xrgb32 CLUT entries (an Rgbx32 colour shifted up 8 bits).
const std::vector<uint32_t>& clut_xrgb();

// Index pixels looked up in a Bgrx32 palette: Rgbx32 (bytes_per_sample 1)
// or Bgrx64 with samples x 256 (bytes_per_sample 2).
std::vector<uint8_t> expand(const std::vector<uint8_t>& idx, const uint8_t* palette,
                            int bytes_per_sample);

// Empty when the n bytes at got equal those at want, else where they differ.
std::string same(const void* got, const void* want, size_t n, const std::string& what);

// ---- Files ----

// A path in the benchmark's scratch directory (VOLA_BENCH_DIR, else /dev/shm,
// else /tmp), which is removed at exit.
std::string path(const std::string& name);
// Makes the file name once by calling make(full path); returns the full path.
// make reports failure by returning false; the benchmark then stops.
const std::string& input(const std::string& name, const std::function<bool(const std::string&)>& make);
size_t file_size(const std::string& p);
// Writes bytes to a file; false on failure.
bool write_bytes(const std::string& p, const std::vector<uint8_t>& bytes);
// The whole file; empty when it cannot be read whole.
std::vector<uint8_t> read_bytes(const std::string& p);

// ---- Reusable, pre-faulted scratch memory ----

// A buffer of at least n bytes with every page touched; slot picks one of a
// few independent buffers. The pointer stays valid until the slot grows.
uint8_t* scratch(int slot, size_t n);

// ---- Limits of the machine ----

// One read() of the whole file (from the page cache) plus one memcpy of out_bytes.
std::function<double()> read_limit(const std::string& file, size_t out_bytes);
// One memcpy of in_bytes plus one write() of a file of file_bytes.
std::function<double()> write_limit(size_t in_bytes, size_t file_bytes);
// One memcpy of out_bytes.
std::function<double()> copy_limit(size_t out_bytes);

// ---- Cases ----

// The picture layer's load of bytes from memory, freed at once: a case's run.
std::function<int()> layer_load(std::shared_ptr<const std::vector<uint8_t>> bytes);

struct Case {
    std::function<int()> run;           // the code under test; 0 on success
    std::function<double()> limit;      // seconds of one limit measurement
    // Optional second reference for code that reads more than it writes:
    // one memcpy of the bytes it reads; reported as x_copy_in, no target.
    std::function<double()> copy_in;
    std::function<void()> peer;         // optional peer doing the same job
    std::string peer_name;              // e.g. "libtiff", "stb_image"
    std::function<std::string()> check; // empty string when the output is right
    size_t bytes = 0;                   // pixel bytes of the caller's buffer
    double target = 0;                  // largest time / limit allowed; 0: none
    double peer_target = 0;             // largest time / peer's time allowed; 0: none
    double size_x_peer = 0;             // a writer's file size over the peer's; 0: not given
    double other_target = 0;            // largest time / the outside program's allowed; 0: none
    // Optional program outside this one doing the same job (Pillow,
    // ImageMagick), run once after the check: it times itself and returns
    // the median seconds of one job, or a negative value when it could not
    // run. Reported as other_ms and x_other, no target. other_base, when
    // set, times the same program doing no work on the same file (start
    // and reading), reported as other_base_ms.
    std::function<double()> other;
    std::function<double()> other_base;
    std::string other_name;
    // Why a case without run cannot be timed, for the results.
    std::string skip;
};

// Runs command with /bin/sh and returns its standard output; empty when it fails.
std::string run_command(const std::string& command);

// Registers a case under name; the factory runs once, when the case is first
// run, so that only the inputs of the selected cases are made.
void add(const std::string& name, std::function<Case()> factory);

// Runs the registered cases with Google Benchmark's command line.
int main(int argc, char** argv);

// Times of a seconds-returning clock.
double now();

}  // namespace vbench

#endif
