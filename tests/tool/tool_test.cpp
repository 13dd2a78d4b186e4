// The vola tool as its users see it: exit codes, usage, messages, info,
// conversions between every pair of formats, batch runs and safe output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

extern char** environ;

namespace {

using vola::test::Bytes;
using vola::test::TempDir;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    const Bytes b = vola::test::read_file(path);
    return std::string(b.begin(), b.end());
}

// How to start the tool: standard input from a file, a working directory,
// standard output to a given descriptor (a terminal) instead of a file, and
// a wrapper (such as a shell) to run before the tool's path.
struct Spawn {
    std::string stdin_path = "/dev/null";
    std::string cwd;
    int stdout_fd = -1;
    std::vector<std::string> prefix;
};

// Runs the tool with args; standard output and error are captured in files.
Result run_with(const std::vector<std::string>& args, const Spawn& how) {
    TempDir io;
    const std::string out = io.file("out"), err = io.file("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, how.stdin_path.c_str(), O_RDONLY, 0);
    if (how.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, how.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.cwd.c_str());
    std::vector<std::string> all = how.prefix;
    all.push_back(VOLA_TOOL);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (how.stdout_fd < 0) r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

Result run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    Spawn how;
    how.prefix = prefix;
    return run_with(args, how);
}

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// ---- Pictures built in code, written by the library's own writers ----

struct Rgb8 {
    uint8_t r, g, b;
    bool operator==(const Rgb8&) const = default;
};

// An indexed reference picture. Every channel is a multiple of 8, so even
// TIM's 5-bit colours hold it exactly.
struct Reference {
    int w = 8, h = 4;
    std::vector<Rgb8> palette;
    std::vector<uint8_t> indices;
    Rgb8 at(int i) const { return palette[indices[size_t(i)]]; }
};

Reference reference(int w = 8, int h = 4, int colours = 12) {
    Reference ref;
    ref.w = w;
    ref.h = h;
    for (int k = 0; k < colours; ++k)
        ref.palette.push_back(Rgb8{uint8_t(8 * ((k * 5) % 32)), uint8_t(8 * ((k * 11 + 3) % 32)),
                                   uint8_t(8 * ((k * 7 + 1) % 32))});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ref.indices.push_back(uint8_t((x + 3 * y) % colours));
    return ref;
}

std::vector<uint8_t> bgrx_palette(const Reference& ref, size_t entries) {
    std::vector<uint8_t> p(entries * 4, 0);
    for (size_t i = 0; i < ref.palette.size(); ++i) {
        p[4 * i] = ref.palette[i].b;
        p[4 * i + 1] = ref.palette[i].g;
        p[4 * i + 2] = ref.palette[i].r;
    }
    return p;
}

std::vector<uint8_t> rgbx_pixels(const Reference& ref) {
    std::vector<uint8_t> p;
    for (int i = 0; i < ref.w * ref.h; ++i) {
        const Rgb8 c = ref.at(i);
        p.insert(p.end(), {c.r, c.g, c.b, 0});
    }
    return p;
}

// Bgrx64 pixels of 16-bit samples c x 257 (full-scale 16-bit values).
std::vector<uint16_t> bgrx64_pixels(const Reference& ref) {
    std::vector<uint16_t> p;
    for (int i = 0; i < ref.w * ref.h; ++i) {
        const Rgb8 c = ref.at(i);
        p.insert(p.end(), {uint16_t(c.b * 257), uint16_t(c.g * 257), uint16_t(c.r * 257), 0});
    }
    return p;
}

std::vector<uint32_t> xrgb_clut(const Reference& ref) {
    std::vector<uint32_t> clut(256, 0);
    for (size_t i = 0; i < ref.palette.size(); ++i)
        clut[i] = uint32_t(ref.palette[i].r) << 8 | uint32_t(ref.palette[i].g) << 16 |
                  uint32_t(ref.palette[i].b) << 24;
    return clut;
}

// Writes the reference picture as a source file of the named kind.
void write_source(const std::string& kind, const std::string& path, const Reference& ref) {
    const int w = ref.w, h = ref.h;
    int status = 0;
    const char* text = nullptr;
    if (kind == "tim4") {
        text = WriteTIM(path.c_str(), ref.indices.data(), w / 4, h, 320, 0, 4, 0,
                        xrgb_clut(ref).data(), 0, 481);
    } else if (kind == "tim8") {
        text = WriteTIM(path.c_str(), ref.indices.data(), w / 2, h, 320, 0, 8, 0,
                        xrgb_clut(ref).data(), 0, 481);
    } else if (kind == "tim16") {
        const auto px = bgrx64_pixels(ref);
        text = WriteTIM(path.c_str(), px.data(), w, h, 64, 8, 15, 0, nullptr, 0, 0);
    } else if (kind == "bmp4" || kind == "bmp8") {
        const auto pal = bgrx_palette(ref, ref.palette.size());
        status = vola_write_bmp(path.c_str(), ref.indices.data(), w, kind == "bmp4" ? 4 : 8, 1, 1,
                                w, h, pal.data(), int(ref.palette.size()));
    } else if (kind == "sgi8") {
        const auto px = rgbx_pixels(ref);
        status = vola_write_rgb(path.c_str(), px.data(), w, 3, 1, 4, 1, w, h);
    } else if (kind == "sgi16") {
        const auto px = bgrx64_pixels(ref);
        status = vola_write_rgb(path.c_str(), px.data(), w, 3, 2, 4, 2, w, h);
    } else if (kind == "tif8") {
        const auto px = rgbx_pixels(ref);
        status = vola_write_tif(path.c_str(), px.data(), w, 3, 1, 4, 1, w, h);
    } else if (kind == "tif16") {
        const auto px = bgrx64_pixels(ref);
        status = vola_write_tif(path.c_str(), px.data(), w, 3, 2, 4, 2, w, h);
    } else if (kind == "tifpal") {
        const auto pal = bgrx_palette(ref, 256);
        status = vola_write_tif_color_index(path.c_str(), ref.indices.data(), w, 8, 0, 0, w, h,
                                            pal.data());
    } else if (kind == "lbm") {
        const auto pal = bgrx_palette(ref, ref.palette.size());
        status = vola_write_lbm(path.c_str(), ref.indices.data(), 0, 4, 1, 1, w, h, pal.data(),
                                int(ref.palette.size()));
    } else if (kind == "tpx") {
        const auto px = rgbx_pixels(ref);
        status = vola_write_tpx(path.c_str(), px.data(), w, 3, 4, 1, w, h, 0);
    } else {
        FAIL() << "no source kind " << kind;
    }
    ASSERT_EQ(text, nullptr) << text;
    ASSERT_EQ(status, 0) << kind;
}

// ---- Reading results back through the library ----

struct Image {
    int w = 0, h = 0;
    std::vector<Rgb8> px;
    std::vector<uint16_t> bgrx64;  // 16-bit samples where the file has them
    bool indexed = false;
    std::vector<uint8_t> indices;
};

bool has_magic(const std::string& path, const char* magic, size_t n) {
    const Bytes b = vola::test::read_file(path);
    return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

// Reads a picture through the picture layer, for variants that the design's
// readers do not read; each channel is masked with mask.
void read_through_layer(const std::string& path, uint8_t mask, Image& img) {
    vola_picture* pic = nullptr;
    vola_message msg;
    ASSERT_EQ(vola_load(path.c_str(), nullptr, &pic, &msg), VOLA_STATUS_OK) << path << ": " << msg.text;
    img.w = pic->width;
    img.h = pic->height;
    for (int i = 0; i < img.w * img.h; ++i)
        img.px.push_back(Rgb8{uint8_t(pic->rgba[4 * i] & mask), uint8_t(pic->rgba[4 * i + 1] & mask),
                              uint8_t(pic->rgba[4 * i + 2] & mask)});
    if (pic->indices) {
        img.indexed = true;
        img.indices.assign(pic->indices, pic->indices + img.w * img.h);
    }
    vola_picture_free(pic);
}

// Reads any picture the library reads, as 8-bit RGB, top row first.
void read_back(const std::string& path, Image& img) {
    img = Image{};
    if (has_magic(path, "\x10\0\0\0", 4)) {
        TimInfo t;
        ASSERT_EQ(GetTIMInfo(path.c_str(), &t), nullptr);
        if ((t.flags & 7) == 3) {
            // 24-bit, which the design's reader does not read.
            read_through_layer(path, 0xFF, img);
            return;
        }
        if ((t.flags & 7) >= 2 && (t.flags & 8)) {
            // Direct colour with a CLUT beside it, which the design's reader
            // refuses: the picture layer reads it, and 5-bit channels are
            // compared as ReadTIM gives them, c << 3.
            read_through_layer(path, 0xF8, img);
            return;
        }
        img.w = t.width;
        img.h = t.height;
        std::vector<uint32_t> px(size_t(t.width * t.height));
        std::vector<uint8_t> idx(px.size());
        std::vector<uint32_t> clut(256);
        ASSERT_EQ(ReadTIM(path.c_str(), px.data(), idx.data(), clut.data()), nullptr);
        for (uint32_t p : px) img.px.push_back(Rgb8{uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
        if (t.flags & 8) {
            img.indexed = true;
            img.indices = idx;
        }
        return;
    }
    if (has_magic(path, "\x89PNG", 4)) {
        read_through_layer(path, 0xFF, img);
        return;
    }
    if (has_magic(path, "FORM", 4)) {
        const ImageInfo* info = vola_get_lbm_image_info(path.c_str());
        ASSERT_NE(info, nullptr);
        img.w = info->width;
        img.h = info->height;
        std::vector<uint8_t> px(size_t(img.w * img.h) * 4);
        img.indices.resize(size_t(img.w * img.h));
        std::vector<uint8_t> pal(size_t(std::max(info->palette_entries, 1)) * 4);
        ASSERT_EQ(vola_read_lbm(path.c_str(), px.data(), 0, 4, 1, img.indices.data(), pal.data()), 0);
        for (size_t i = 0; i < px.size(); i += 4) img.px.push_back(Rgb8{px[i], px[i + 1], px[i + 2]});
        img.indexed = true;
        return;
    }
    const ImageInfo* p = vola_get_image_info(path.c_str());
    ASSERT_NE(p, nullptr) << path;
    const ImageInfo info = *p;
    img.w = info.width;
    img.h = std::abs(info.height);
    const size_t n = size_t(img.w * img.h);
    const size_t stride = (size_t(img.w) + 3) & ~size_t(3);
    if (info.format == VOLA_FORMAT_BMP && info.bits_per_pixel > 8) {
        // Direct colour, which the design's reader does not read.
        read_through_layer(path, 0xFF, img);
        return;
    }
    if (info.format == VOLA_FORMAT_BMP) {
        std::vector<uint8_t> px(n * 4), idx(stride * size_t(img.h)), pal(1024);
        ASSERT_EQ(vola_read_bmp(path.c_str(), px.data(), 0, 4, 1, idx.data(), pal.data()), 0);
        for (size_t i = 0; i < n; ++i) img.px.push_back(Rgb8{px[4 * i], px[4 * i + 1], px[4 * i + 2]});
        img.indexed = true;
        for (int y = 0; y < img.h; ++y)
            img.indices.insert(img.indices.end(), idx.begin() + long(size_t(y) * stride),
                               idx.begin() + long(size_t(y) * stride + size_t(img.w)));
        return;
    }
    if (info.format == VOLA_FORMAT_TIFF && info.palette_entries > 0) {
        std::vector<uint16_t> px(n * 4);
        std::vector<uint8_t> idx(stride * size_t(img.h)), pal(1024);
        ASSERT_EQ(vola_read_tif(path.c_str(), px.data(), img.w, 4, 2, idx.data(), pal.data()), 0);
        for (size_t i = 0; i < n; ++i)
            img.px.push_back(Rgb8{uint8_t(px[4 * i + 2] >> 8), uint8_t(px[4 * i + 1] >> 8),
                                  uint8_t(px[4 * i] >> 8)});
        img.indexed = true;
        for (int y = 0; y < img.h; ++y)
            img.indices.insert(img.indices.end(), idx.begin() + long(size_t(y) * stride),
                               idx.begin() + long(size_t(y) * stride + size_t(img.w)));
        return;
    }
    // Direct colour: 16-bit samples, grey spread to three channels.
    const bool grey = info.samples_per_pixel == 1;
    std::vector<uint16_t> buf(n * (grey ? 1 : 4));
    int status = -100;
    if (info.format == VOLA_FORMAT_SGI)
        status = vola_read_rgb(path.c_str(), buf.data(), img.w, grey ? 1 : 4, 2);
    else if (info.format == VOLA_FORMAT_TIFF)
        status = vola_read_tif(path.c_str(), buf.data(), img.w, grey ? 1 : 4, 2, nullptr, nullptr);
    else if (info.format == VOLA_FORMAT_TPX)
        status = vola_read_tpx(path.c_str(), buf.data(), img.w, grey ? 1 : 4, 2);
    ASSERT_EQ(status, 0) << path;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t b = grey ? buf[i] : buf[4 * i], g = grey ? buf[i] : buf[4 * i + 1],
                       r = grey ? buf[i] : buf[4 * i + 2], a = grey ? 0 : buf[4 * i + 3];
        img.bgrx64.insert(img.bgrx64.end(), {b, g, r, a});
        img.px.push_back(Rgb8{uint8_t(r >> 8), uint8_t(g >> 8), uint8_t(b >> 8)});
    }
}

// The reference as the picture layer reads it from a TIM file: each 5-bit
// channel widened to full scale, (c << 3) | (c >> 2).
Reference as_read_from_tim(Reference ref) {
    for (auto& c : ref.palette)
        for (uint8_t* v : {&c.r, &c.g, &c.b}) *v = uint8_t((*v & 0xF8) | (*v >> 5));
    return ref;
}

void expect_pixels(const Image& img, const Reference& ref) {
    ASSERT_EQ(img.w, ref.w);
    ASSERT_EQ(img.h, ref.h);
    ASSERT_EQ(img.px.size(), size_t(ref.w * ref.h));
    int bad = 0;
    for (int i = 0; i < ref.w * ref.h && bad < 3; ++i) {
        const Rgb8 want = ref.at(i), got = img.px[size_t(i)];
        if (!(want == got)) {
            ++bad;
            ADD_FAILURE() << "pixel " << i << ": want " << int(want.r) << "," << int(want.g) << ","
                          << int(want.b) << " got " << int(got.r) << "," << int(got.g) << ","
                          << int(got.b);
        }
    }
}

// ---- Usage and exit codes ----

TEST(Tool, UsageAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool on_stdout;
        const char* text;
    };
    const Case cases[] = {
        {{}, 2, false, "usage: vola"},
        {{"help"}, 0, true, "usage: vola"},
        {{"--help"}, 0, true, "vola tim-pos"},
        {{"help", "convert"}, 0, true, "--clut-pos X,Y"},
        {{"convert", "--help"}, 0, true, "--field frame|odd|even"},
        {{"info", "-h"}, 0, true, "--json"},
        {{"dump", "--help"}, 0, true, "ILBM"},
        {{"tim-pos", "--help"}, 0, true, "--pos X,Y"},
        {{"vram", "--help"}, 0, true, "--png OUT.png"},
        {{"--version"}, 0, true, "vola "},
        {{"frobnicate"}, 2, false, "unknown command 'frobnicate'"},
        {{"help", "frobnicate"}, 2, false, "no command"},
        {{"info"}, 2, false, "no FILE"},
        {{"info", "--bogus", "x"}, 2, false, "vola: unknown option --bogus\n"},
        {{"convert", "a.bmp"}, 2, false, "give IN and OUT"},
        {{"convert", "a.bmp", "b.xyz"}, 2, false, "cannot tell the target format"},
        {{"convert", "a.bmp", "b.tim", "--bpp", "5"}, 2, false, "--bpp wants 4, 8 or 16"},
        {{"convert", "a.bmp", "b.bmp", "--bpp", "16"}, 2, false, "1, 4, 8 or 24"},
        {{"convert", "a.bmp", "b.tim", "--bpp", "1"}, 2, false, "4, 8, 16 or 24"},
        {{"convert", "a.bmp", "b.bmp", "--stp", "all"}, 2, false, "--stp applies to TIM"},
        {{"convert", "a.bmp", "b.tim", "--stp", "some"}, 2, false, "none, black, colours or all"},
        {{"convert", "a.bmp", "b.tim", "--pos", "1"}, 2, false, "X,Y"},
        {{"convert", "a.bmp", "b.tim", "--pos", "70000,0"}, 2, false, "0 to 65535"},
        {{"convert", "a.bmp", "b.rgb", "--channels", "2"}, 2, false, "1, 3 or 4"},
        {{"convert", "a.bmp", "b.tif", "--bpc", "2"}, 2, false, "--bpc applies to SGI"},
        {{"convert", "a.bmp", "b.tim", "--bits", "8"}, 2, false, "--bits applies to TIFF"},
        {{"convert", "a.bmp", "b.tpx", "--field", "top"}, 2, false, "frame, odd or even"},
        {{"convert", "a.bmp", "b.lbm", "--planes", "9"}, 2, false, "1 to 8"},
        {{"convert", "a.bmp", "b.tim", "--black", "grey"}, 2, false, "visible, nudge or transparent"},
        {{"convert", "a.bmp", "b.bmp", "--black", "nudge"}, 2, false, "--black applies to TIM"},
        {{"convert", "a.bmp", "b.tim", "--to"}, 2, false, "needs a value"},
        {{"convert", "a.bmp", "b.tim", "--to", "gif"}, 2, false, "--to wants"},
        {{"convert", "a.bmp", "b.bmp", "c.bmp"}, 2, false, "-o DIR"},
        {{"convert", "a.bmp", "-o", "dir"}, 2, false, "needs --to"},
        {{"convert", "a.bmp", "-o", "dir", "--to", "tim", "-j", "0"}, 2, false, "--jobs wants a number of jobs 1 to 256, not '0'"},
        {{"convert", "a.bmp", "-o", "dir", "--to", "tim", "-j", "x"}, 2, false, "--jobs wants a number of jobs 1 to 256, not 'x'"},
        {{"convert", "a.bmp", "-o", "dir", "--to", "tim", "--jobs=257"}, 2, false, "not '257'"},
        {{"convert", "a.bmp", "-o", "dir", "--to", "tim", "--jobs", "-3"}, 2, false, "not '-3'"},
        {{"convert", "a.bmp", "-o", "dir", "--to", "tim", "-j"}, 2, false, "-j needs a value"},
        {{"tim-pos", "a.tim"}, 2, false, "--pos X,Y, --clut-pos X,Y or both"},
        {{"dump"}, 2, false, "exactly one FILE"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(contains(c.on_stdout ? r.out : r.err, c.text)) << r.out << r.err;
        if (c.code == 2) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

TEST(Tool, AnUnknownOptionIsReportedAsUnknownWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
    };
    const Case cases[] = {
        {{"--foo", "info", "a.tim"}, "--foo"},
        {{"--foo=1"}, "--foo"},
        {{"info", "a.tim", "--foo"}, "--foo"},
        {{"info", "--foo"}, "--foo"},
        {{"help", "--foo"}, "--foo"},
        // Before a bad value, before a missing argument, with a value of its own.
        {{"convert", "a.bmp", "b.tim", "--bpp", "5", "--foo"}, "--foo"},
        {{"convert", "--foo=3"}, "--foo"},
        {{"convert", "a.bmp", "b.tim", "-x"}, "-x"},
        // An option of another command is unknown to this one.
        {{"info", "--bpp", "4", "a.tim"}, "--bpp"},
        {{"dump", "a.lbm", "--json"}, "--json"},
        {{"tim-pos", "a.tim", "--pos", "1,2", "--to", "tim"}, "--to"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.rfind(std::string("vola: unknown option ") + c.name + "\n", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // After "--" it is a file name; a value that looks like an option is a value.
    const Result r = run({"info", "--", "--foo"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "vola: --foo: cannot open")) << r.err;
    EXPECT_TRUE(contains(run({"convert", "a.bmp", "b.tim", "--pos", "--foo"}).err, "--pos wants X,Y"));
}

TEST(Tool, StandardOutputNeedsToAndIsNeverATerminal) {
    TempDir dir;
    // OUT '-' without --to, and '-' as a directory, are usage errors.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"convert", "a.bmp", "-"}, {"convert", "a.bmp", "-o", "-", "--to", "tim"}}) {
        const Result r = run_with(args, Spawn{"/dev/null", dir.path(), -1, {}});
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(contains(r.err, "-")) << r.err;
    }
    EXPECT_TRUE(contains(run({"convert", "a.bmp", "-"}).err, "OUT '-' (standard output) needs --to FORMAT"));
    // Standard input cannot go into a directory: it has no name to give its target.
    EXPECT_EQ(run_with({"convert", "-", "-o", "out", "--to", "tim"}, Spawn{"/dev/null", dir.path(), -1, {}}).code, 2);

    // Binary data is never written to a terminal.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const Reference ref = reference();
    write_source("bmp8", dir.file("a.bmp"), ref);
    const Result r = run_with({"convert", dir.file("a.bmp"), "-", "--to", "tim"}, Spawn{"/dev/null", dir.path(), slave, {}});
    ::close(slave);
    ::close(master);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(contains(r.err, "standard output is a terminal; refusing to write TIM data there")) << r.err;
    // Nor is a picture read from one.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const Result in = run_with({"convert", "-", dir.file("x.tim")}, Spawn{ttyname(slave), dir.path(), -1, {}});
    ::close(slave);
    ::close(master);
    EXPECT_EQ(in.code, 2);
    EXPECT_TRUE(contains(in.err, "standard input is a terminal")) << in.err;
    // No file named '-' is ever made.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.bmp"}));
}

TEST(Tool, UsageNamesEveryOptionWithItsDefault) {
    const Result r = run({"help"});
    ASSERT_EQ(r.code, 0);
    for (const char* option : {"--json", "--to FORMAT", "-o, --output-dir DIR", "--bpp 4|8|16|24",
                               "--bpp 1|4|8|24", "--stp none|black|colours|all", "--pos X,Y",
                               "--clut-pos X,Y", "--bpc 1|2", "--channels 1|3|4", "--bits 8|16",
                               "--planes 1-8", "--field frame|odd|even", "--verbose",
                               "--black visible|nudge|transparent", "--page N", "--scale N",
                               "-j, --jobs N"})
        EXPECT_TRUE(contains(r.out, option)) << option;
    size_t defaults = 0;
    for (size_t at = 0; (at = r.out.find("default", at)) != std::string::npos; ++at) ++defaults;
    EXPECT_GE(defaults, 10u);
    EXPECT_TRUE(contains(r.out, "Exit status: 0 success, 1 a file failed, 2 a usage error"));
}

// ---- Errors name the file and give the library's message ----

TEST(Tool, ErrorsNameTheFileWithTheLibrarysMessage) {
    TempDir dir;
    const std::string missing = dir.file("missing.bmp");
    const std::string junk = dir.file("junk.dat");
    vola::test::write_file(junk, Bytes(100, 'x'));
    const std::string short_tim = dir.file("short.tim");
    vola::test::write_file(short_tim, Bytes{0x10, 0, 0, 0, 8, 0});
    const std::string bad_flags = dir.file("flags.tim");
    {
        Bytes b;
        vola::test::put_u32le(b, 16);
        vola::test::put_u32le(b, 4);  // mixed mode: reported, not read
        vola::test::put_u32le(b, 12 + 6);
        vola::test::put_u32le(b, 0);
        vola::test::put_u16le(b, 3);
        vola::test::put_u16le(b, 1);
        b.resize(b.size() + 6, 0);
        vola::test::write_file(bad_flags, b);
    }
    const std::string bad_bmp = dir.file("bad.bmp");
    {
        Bytes b{'B', 'M'};
        b.resize(100, 0);
        b[6] = 1;  // reserved field not 0
        vola::test::write_file(bad_bmp, b);
    }
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {{"info", missing}, missing + ": cannot open: No such file or directory"},
        {{"info", junk}, junk + ": not a picture format vola reads"},
        {{"info", short_tim}, short_tim + ": "},
        {{"convert", missing, dir.file("out.tim")}, missing + ": cannot open: No such file or directory"},
        {{"convert", short_tim, dir.file("out.bmp")}, short_tim + ": "},
        {{"convert", bad_flags, dir.file("out.bmp")}, bad_flags + ": TIM: "},
        {{"convert", bad_bmp, dir.file("out.tim")}, bad_bmp + ": BMP: "},
        {{"dump", junk}, junk + ": not a picture format vola reads"},
        {{"tim-pos", junk, "--pos", "1,2"}, junk + ": not a picture format vola reads"},
        {{"tim-pos", bad_bmp, "--pos", "1,2"}, bad_bmp + ": BMP: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(contains(r.err, "vola: " + c.text)) << r.err;
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.bmp", "flags.tim", "junk.dat", "short.tim"}));
}

// ---- vola info ----

TEST(Tool, InfoReportsEveryFormat) {
    TempDir dir;
    const Reference ref = reference();
    struct Case {
        const char* kind;
        const char* name;
        std::vector<std::string> json;
    };
    const Case cases[] = {
        {"tim4", "a.tim", {"\"format\":\"TIM\"", "\"width\":8", "\"height\":4", "\"depth\":4",
                           "\"palette_entries\":16", "\"x\":320", "\"y\":0", "\"clut_x\":0",
                           "\"clut_y\":481", "\"flags\":8"}},
        {"tim16", "b.tim", {"\"depth\":16", "\"x\":64", "\"y\":8", "\"flags\":2", "\"palette_entries\":0"}},
        {"bmp8", "c.bmp", {"\"format\":\"BMP\"", "\"depth\":8", "\"palette_entries\":12"}},
        {"sgi16", "d.rgb", {"\"format\":\"SGI\"", "\"samples_per_pixel\":3", "\"bytes_per_sample\":2"}},
        {"tif8", "e.tif", {"\"format\":\"TIFF\"", "\"depth\":24", "\"palette_entries\":0"}},
        {"tifpal", "f.tif", {"\"format\":\"TIFF\"", "\"depth\":8", "\"palette_entries\":256"}},
        {"lbm", "g.lbm", {"\"format\":\"ILBM\"", "\"depth\":4", "\"palette_entries\":12",
                          "\"compression\":\"none\""}},
        {"tpx", "h.tpx", {"\"format\":\"TPX\"", "\"depth\":24", "\"field\":\"frame\""}},
    };
    std::vector<std::string> args{"info", "--json"};
    for (const auto& c : cases) {
        write_source(c.kind, dir.file(c.name), ref);
        args.push_back(dir.file(c.name));
    }
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].kind);
        EXPECT_EQ(lines[i].rfind("{\"file\":\"" + dir.file(cases[i].name) + "\"", 0), 0u) << lines[i];
        EXPECT_EQ(lines[i].back(), '}');
        for (const auto& field : cases[i].json) EXPECT_TRUE(contains(lines[i], field)) << lines[i];
    }

    // The text form: one block per file, a failure in the middle does not stop the rest.
    const Result t = run({"info", dir.file("a.tim"), dir.file("missing"), dir.file("h.tpx")});
    EXPECT_EQ(t.code, 1);
    EXPECT_TRUE(contains(t.out, dir.file("a.tim") + "\n  format      TIM\n  size        8 x 4\n")) << t.out;
    EXPECT_TRUE(contains(t.out, "  pixels at   320,0\n  CLUT at     0,481 (16 x 1)\n  flags       8 (4-bit, CLUT)\n")) << t.out;
    EXPECT_TRUE(contains(t.out, "  field       frame\n")) << t.out;
    EXPECT_TRUE(contains(t.err, "missing: cannot open: No such file or directory"));
}

TEST(Tool, InfoReportsTheTpxField) {
    TempDir dir;
    const Reference ref = reference(8, 6);
    const auto px = rgbx_pixels(ref);
    ASSERT_EQ(vola_write_tpx(dir.file("odd.tpx").c_str(), px.data(), 8, 3, 4, 1, 8, 6, 1), 0);
    ASSERT_EQ(vola_write_tpx(dir.file("even.tpx").c_str(), px.data(), 8, 3, 4, 1, 8, 6, 2), 0);
    const Result r = run({"info", "--json", dir.file("odd.tpx"), dir.file("even.tpx")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"field\":\"odd\""));
    EXPECT_TRUE(contains(r.out, "\"field\":\"even\""));

    // A field stays a field through a TPX-to-TPX conversion, rows intact.
    ASSERT_EQ(run({"convert", dir.file("odd.tpx"), dir.file("copy.tpx")}).code, 0);
    EXPECT_TRUE(contains(run({"info", dir.file("copy.tpx")}).out, "field       odd"));
    EXPECT_EQ(vola::test::read_file(dir.file("copy.tpx")), vola::test::read_file(dir.file("odd.tpx")));
}

// ---- Every format pair converts with the pixels intact ----

TEST(Tool, EveryFormatPairKeepsThePixels) {
    const char* const sources[] = {"tim4", "tim8", "tim16", "bmp4", "bmp8", "sgi8", "sgi16",
                                   "tif8", "tif16", "tifpal", "lbm", "tpx"};
    struct Target {
        const char* name;
        std::vector<std::string> options;
    };
    const Target targets[] = {
        {"out.tim", {}},
        {"out4.tim", {"--bpp", "4"}},
        {"out8.tim", {"--bpp", "8"}},
        {"out16.tim", {"--bpp", "16"}},
        {"out24.tim", {"--bpp", "24"}},
        {"out.bmp", {}},
        {"out8.bmp", {"--bpp", "8"}},
        {"out24.bmp", {"--bpp", "24"}},
        {"out.png", {}},
        {"out16.png", {"--bits", "16"}},
        {"out.rgb", {}},
        {"out16.rgb", {"--bpc", "2"}},
        {"out.tif", {}},
        {"out16.tif", {"--bits", "16"}},
        {"out.lbm", {}},
        {"out.tpx", {}},
        {"out.x", {"--to", "sgi", "--channels", "4"}},
    };
    const Reference ref = reference();
    for (const char* kind : sources) {
        TempDir dir;
        const std::string src = dir.file(std::string("src.") + kind);
        write_source(kind, src, ref);
        for (const auto& t : targets) {
            SCOPED_TRACE(std::string(kind) + " -> " + t.name);
            std::vector<std::string> args{"convert", src, dir.file(t.name)};
            args.insert(args.end(), t.options.begin(), t.options.end());
            const Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            // Twelve colours fit every palette: no reduction is ever announced,
            // and the library's progress lines stay off standard output.
            EXPECT_FALSE(contains(r.err, "reduced")) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
            Image img;
            read_back(dir.file(t.name), img);
            // TIM targets of 5-bit colour are read back at 5 bits; the others
            // keep what a TIM source gave.
            const std::string name = t.name;
            const bool five_bit_tim = name.size() > 4 && name.substr(name.size() - 4) == ".tim" && name != "out24.tim";
            const bool widened = std::string(kind).rfind("tim", 0) == 0 && !five_bit_tim;
            expect_pixels(img, widened ? as_read_from_tim(ref) : ref);
        }
    }
}

TEST(Tool, SixteenBitSamplesSurviveSixteenBitTargets) {
    TempDir dir;
    Reference ref = reference();
    // Samples whose low bytes matter.
    std::vector<uint16_t> px;
    for (int i = 0; i < ref.w * ref.h; ++i)
        px.insert(px.end(), {uint16_t(0x1234 + i), uint16_t(0xA001 + 7 * i), uint16_t(0x00FF * i), 0});
    ASSERT_EQ(vola_write_rgb(dir.file("a.rgb").c_str(), px.data(), ref.w, 3, 2, 4, 2, ref.w, ref.h), 0);
    ASSERT_EQ(run({"convert", dir.file("a.rgb"), dir.file("b.tif")}).code, 0);
    ASSERT_EQ(run({"convert", dir.file("b.tif"), dir.file("c.rgb")}).code, 0);
    Image b, c;
    read_back(dir.file("b.tif"), b);
    read_back(dir.file("c.rgb"), c);
    EXPECT_EQ(b.bgrx64, px);
    EXPECT_EQ(c.bgrx64, px);

    // 8-bit samples widen to full scale: 0xFF becomes 0xFFFF, not 0xFF00.
    write_source("bmp8", dir.file("d.bmp"), ref);
    ASSERT_EQ(run({"convert", dir.file("d.bmp"), dir.file("e.rgb"), "--bpc", "2"}).code, 0);
    Image e;
    read_back(dir.file("e.rgb"), e);
    for (int i = 0; i < ref.w * ref.h; ++i) {
        EXPECT_EQ(e.bgrx64[size_t(4 * i + 2)], ref.at(i).r * 257);
        EXPECT_EQ(e.bgrx64[size_t(4 * i)], ref.at(i).b * 257);
    }
}

TEST(Tool, GreyAndAlphaFollowTheChannels) {
    TempDir dir;
    const int w = 6, h = 2;
    std::vector<uint16_t> grey;
    for (int i = 0; i < w * h; ++i) grey.push_back(uint16_t((i * 20) << 8));
    ASSERT_EQ(vola_write_tif(dir.file("g.tif").c_str(), grey.data(), w, 1, 1, 1, 2, w, h), 0);
    // Grey stays one channel, and fits an exact palette.
    ASSERT_EQ(run({"convert", dir.file("g.tif"), dir.file("g.rgb")}).code, 0);
    EXPECT_TRUE(contains(run({"info", "--json", dir.file("g.rgb")}).out, "\"samples_per_pixel\":1"));
    const Result r = run({"convert", dir.file("g.tif"), dir.file("g.bmp")});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    Image img;
    read_back(dir.file("g.bmp"), img);
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(img.px[size_t(i)], (Rgb8{uint8_t(i * 20), uint8_t(i * 20), uint8_t(i * 20)}));

    // Alpha goes through four-channel targets and is announced where it is dropped.
    std::vector<uint16_t> rgba;
    for (int i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {0x1000, 0x2000, 0x3000, uint16_t(i << 12)});
    ASSERT_EQ(vola_write_rgb(dir.file("a.rgb").c_str(), rgba.data(), w, 4, 1, 4, 2, w, h), 0);
    ASSERT_EQ(run({"convert", dir.file("a.rgb"), dir.file("a.tif")}).code, 0);
    Image a;
    read_back(dir.file("a.tif"), a);
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(a.bgrx64[size_t(4 * i + 3)], uint16_t(i << 12));
    const Result dropped = run({"convert", dir.file("a.rgb"), dir.file("a.tim")});
    EXPECT_EQ(dropped.code, 0);
    // The TIM writer says what became of the alpha.
    EXPECT_TRUE(contains(dropped.err, "a.rgb: TIM: ")) << dropped.err;
    EXPECT_TRUE(contains(dropped.err, "transparent")) << dropped.err;
}

// ---- Palettes for indexed targets ----

TEST(Tool, IndexedTargetsKeepAnIndexedSourcesPalette) {
    TempDir dir;
    const Reference ref = reference(8, 4, 200);
    write_source("bmp8", dir.file("a.bmp"), ref);
    for (const char* target : {"b.tim", "c.tif", "d.lbm", "e.bmp"}) {
        SCOPED_TRACE(target);
        const Result r = run({"convert", dir.file("a.bmp"), dir.file(target)});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        Image img;
        read_back(dir.file(target), img);
        ASSERT_TRUE(img.indexed);
        EXPECT_EQ(img.indices, ref.indices);
    }
}

TEST(Tool, DirectColourGetsAnExactPaletteOrAStatedReduction) {
    TempDir dir;
    // A 20 x 15 RGB TIFF whose pixel i has colour(i % count).
    auto write_colours = [&](const std::string& path, int count, auto colour) {
        const int w = 20, h = 15;
        std::vector<uint8_t> px;
        for (int i = 0; i < w * h; ++i) {
            const Rgb8 c = colour(i % count);
            px.insert(px.end(), {c.r, c.g, c.b, 0});
        }
        EXPECT_EQ(vola_write_tif(path.c_str(), px.data(), w, 3, 1, 4, 1, w, h), 0);
        return px;
    };
    auto spread = [](int k) { return Rgb8{uint8_t(k * 37), uint8_t(k * 101), uint8_t(k * 7 + k / 256)}; };
    auto error = [](const Image& img, const std::vector<uint8_t>& px) {
        double sum = 0;
        for (size_t i = 0; i < img.px.size(); ++i) {
            const int dr = img.px[i].r - px[4 * i], dg = img.px[i].g - px[4 * i + 1],
                      db = img.px[i].b - px[4 * i + 2];
            sum += dr * dr + dg * dg + db * db;
        }
        return std::sqrt(sum / double(img.px.size()));
    };

    const auto exact = write_colours(dir.file("exact.tif"), 256, spread);
    Result r = run({"convert", dir.file("exact.tif"), dir.file("exact.bmp")});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    Image img;
    read_back(dir.file("exact.bmp"), img);
    EXPECT_EQ(error(img, exact), 0.0);

    const auto many = write_colours(dir.file("many.tif"), 300, spread);
    // BMP keeps direct colour at 24 bits unless asked for a palette.
    r = run({"convert", dir.file("many.tif"), dir.file("many.bmp"), "--bpp", "8"});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.err, "many.tif: 300 colours reduced to 256 by median cut")) << r.err;
    read_back(dir.file("many.bmp"), img);
    EXPECT_LT(error(img, many), 12.0);
    // Deterministic: the same input gives the same file.
    ASSERT_EQ(run({"convert", dir.file("many.tif"), dir.file("again.bmp"), "--bpp", "8"}).code, 0);
    EXPECT_EQ(vola::test::read_file(dir.file("many.bmp")), vola::test::read_file(dir.file("again.bmp")));
    r = run({"convert", dir.file("many.tif"), dir.file("many4.tim"), "--bpp", "4"});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.err, "reduced to 16")) << r.err;

    // TIM counts colours at its own 5-bit precision: 300 colours that differ
    // only below it are 16 TIM colours, an exact CLUT.
    auto fine = [](int k) { return Rgb8{uint8_t(8 * (k % 16) + (k / 16) % 8), uint8_t(k / 128), 40}; };
    const auto close = write_colours(dir.file("close.tif"), 300, fine);
    r = run({"convert", dir.file("close.tif"), dir.file("close.tim"), "--bpp", "4"});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    read_back(dir.file("close.tim"), img);
    for (size_t i = 0; i < img.px.size(); ++i)
        EXPECT_EQ(img.px[i], (Rgb8{uint8_t(close[4 * i] & 0xF8), uint8_t(close[4 * i + 1] & 0xF8), 40}));
}

TEST(Tool, TimWritesTheChosenStpAndPositions) {
    TempDir dir;
    const Reference ref = reference();
    write_source("bmp8", dir.file("a.bmp"), ref);
    ASSERT_EQ(run({"convert", dir.file("a.bmp"), dir.file("a.tim"), "--bpp", "16", "--stp", "all",
                   "--pos", "100,200"}).code, 0);
    const Bytes tim = vola::test::read_file(dir.file("a.tim"));
    ASSERT_EQ(tim.size(), 8 + 12 + 2u * 32);
    for (size_t i = 20; i < tim.size(); i += 2) EXPECT_TRUE(tim[i + 1] & 0x80) << i;
    // A TIM source keeps its STP bits by default; --stp none clears them.
    for (const auto& [rule, set] : std::vector<std::pair<std::string, bool>>{{"", true}, {"keep", true}, {"none", false}}) {
        SCOPED_TRACE(rule);
        std::vector<std::string> args{"convert", dir.file("a.tim"), dir.file("kept.tim")};
        if (!rule.empty()) args.insert(args.end(), {"--stp", rule});
        ASSERT_EQ(run(args).code, 0);
        const Bytes kept = vola::test::read_file(dir.file("kept.tim"));
        ASSERT_EQ(kept.size(), tim.size());
        for (size_t i = 20; i < kept.size(); i += 2) EXPECT_EQ((kept[i + 1] & 0x80) != 0, set) << i;
    }
    TimInfo t;
    ASSERT_EQ(GetTIMInfo(dir.file("a.tim").c_str(), &t), nullptr);
    EXPECT_EQ(t.x, 100);
    EXPECT_EQ(t.y, 200);

    // Indexed: the CLUT position is the default 0,480 for a source without one.
    ASSERT_EQ(run({"convert", dir.file("a.bmp"), dir.file("b.tim"), "--stp", "black"}).code, 0);
    ASSERT_EQ(GetTIMInfo(dir.file("b.tim").c_str(), &t), nullptr);
    EXPECT_EQ(t.bitsPerPixel, 4);
    EXPECT_EQ(t.clutX, 0);
    EXPECT_EQ(t.clutY, 480);

    // Opaque black: 0x8000 (drawn) by default, 0x0000 or 0x0400 when asked.
    {
        Reference dark = reference(8, 4, 2);
        dark.palette[0] = Rgb8{0, 0, 0};
        write_source("bmp8", dir.file("dark.bmp"), dark);
        for (const auto& [rule, word] : std::vector<std::pair<std::string, uint16_t>>{
                 {"", 0x8000}, {"visible", 0x8000}, {"transparent", 0x0000}, {"nudge", 0x0400}}) {
            SCOPED_TRACE(rule);
            std::vector<std::string> args{"convert", dir.file("dark.bmp"), dir.file("dark.tim"), "--bpp", "16"};
            if (!rule.empty()) args.insert(args.end(), {"--black", rule});
            ASSERT_EQ(run(args).code, 0);
            const Bytes d = vola::test::read_file(dir.file("dark.tim"));
            ASSERT_EQ(d.size(), 8 + 12 + 2u * 32);
            EXPECT_EQ(d[20] | d[21] << 8, word);  // pixel 0 is palette entry 0
        }
    }

    // TIM to TIM keeps both positions unless told otherwise.
    write_source("tim4", dir.file("c.tim"), ref);
    ASSERT_EQ(run({"convert", dir.file("c.tim"), dir.file("d.tim"), "--bpp", "8"}).code, 0);
    ASSERT_EQ(GetTIMInfo(dir.file("d.tim").c_str(), &t), nullptr);
    EXPECT_EQ((std::vector<int>{t.bitsPerPixel, t.x, t.y, t.clutX, t.clutY}),
              (std::vector<int>{8, 320, 0, 0, 481}));

    // What each file was read and written as shows on standard error only
    // when asked for; the library itself never prints.
    Result quiet = run({"convert", dir.file("a.bmp"), dir.file("e.tim")});
    EXPECT_TRUE(quiet.out.empty() && quiet.err.empty()) << quiet.out << quiet.err;
    Result verbose = run({"convert", "-v", dir.file("a.bmp"), dir.file("e.tim")});
    EXPECT_TRUE(verbose.out.empty()) << verbose.out;
    EXPECT_TRUE(contains(verbose.err, "vola: " + dir.file("a.bmp") + ": read as BMP 8 x 4")) << verbose.err;
    EXPECT_TRUE(contains(verbose.err, "written as TIM to " + dir.file("e.tim"))) << verbose.err;

    // tim-pos moves both blocks and keeps every other byte.
    const Bytes before = vola::test::read_file(dir.file("b.tim"));
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--pos", "5,6", "--clut-pos", "16,8"}).code, 0);
    const Bytes after = vola::test::read_file(dir.file("b.tim"));
    ASSERT_EQ(GetTIMInfo(dir.file("b.tim").c_str(), &t), nullptr);
    EXPECT_EQ((std::vector<int>{t.x, t.y, t.clutX, t.clutY}), (std::vector<int>{5, 6, 16, 8}));
    ASSERT_EQ(before.size(), after.size());
    size_t differ = 0;
    for (size_t i = 0; i < before.size(); ++i) differ += before[i] != after[i];
    EXPECT_LE(differ, 8u);
    // Only --pos: the CLUT stays where it is.
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--pos", "9,10"}).code, 0);
    ASSERT_EQ(GetTIMInfo(dir.file("b.tim").c_str(), &t), nullptr);
    EXPECT_EQ((std::vector<int>{t.x, t.y, t.clutX, t.clutY}), (std::vector<int>{9, 10, 16, 8}));
}

// ---- Safe output ----

TEST(Tool, AFailedConversionLeavesTheTargetUntouched) {
    TempDir dir;
    const Reference wide = reference(10, 2);  // 10 pixels: not whole 16-bit words at 4 bits
    write_source("bmp8", dir.file("wide.bmp"), wide);
    vola::test::write_file(dir.file("junk.bmp"), Bytes(200, 'B'));
    const Bytes old{'o', 'l', 'd'};
    vola::test::write_file(dir.file("keep.tim"), old);
    ::chmod(dir.file("keep.tim").c_str(), 0640);

    Result r = run({"convert", dir.file("wide.bmp"), dir.file("keep.tim"), "--bpp", "4"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "keep.tim: TIM: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "10")) << r.err;
    r = run({"convert", dir.file("junk.bmp"), dir.file("keep.tim")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(vola::test::read_file(dir.file("keep.tim")), old);
    // No temporary file is left behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"junk.bmp", "keep.tim", "wide.bmp"}));

    // The default depth fits the width, and a replaced file keeps its permissions.
    r = run({"convert", dir.file("wide.bmp"), dir.file("keep.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(dir.file("keep.tim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    Image img;
    read_back(dir.file("keep.tim"), img);
    expect_pixels(img, wide);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"junk.bmp", "keep.tim", "wide.bmp"}));

    // A new file gets the permissions of any new file.
    ASSERT_EQ(run({"convert", dir.file("wide.bmp"), dir.file("new.bmp")}).code, 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(::stat(dir.file("new.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~unsigned(mask));

    // A link is followed: the file it names is replaced, the link stays.
    ASSERT_EQ(::symlink("new.bmp", dir.file("link.bmp").c_str()), 0);
    ASSERT_EQ(run({"convert", dir.file("keep.tim"), dir.file("link.bmp")}).code, 0);
    struct stat lst;
    ASSERT_EQ(::lstat(dir.file("link.bmp").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    ::unlink(dir.file("link.bmp").c_str());
    // Devices and other special files are never renamed over.
    r = run({"convert", dir.file("wide.bmp"), "/dev/null", "--to", "bmp"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "/dev/null: not a regular file")) << r.err;

    // Odd widths fit only 16-bit TIM.
    const Reference odd = reference(5, 2);
    write_source("bmp8", dir.file("odd.bmp"), odd);
    r = run({"convert", dir.file("odd.bmp"), dir.file("odd.tim"), "--bpp", "8"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "odd.tim: TIM: ")) << r.err;
    ASSERT_EQ(run({"convert", dir.file("odd.bmp"), dir.file("odd.tim")}).code, 0);
    read_back(dir.file("odd.tim"), img);
    expect_pixels(img, odd);
}

TEST(Tool, RunningOutOfMemoryIsAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    TempDir dir;
    // 3000 x 3000 pixels of 16-bit samples: 72 MB of pixels, more than the
    // 50 MB the tool may have.
    const int w = 3000, h = 3000;
    std::vector<uint16_t> px(size_t(w) * h * 4, 0x1234);
    ASSERT_EQ(vola_write_tif(dir.file("big.tif").c_str(), px.data(), w, 3, 2, 4, 2, w, h), 0);
    vola::test::write_file(dir.file("keep.rgb"), Bytes{'o', 'l', 'd'});
    // The limit applies to the tool alone; the paths stay separate arguments.
    const Result r = run({"convert", dir.file("big.tif"), dir.file("keep.rgb")},
                         {"/bin/sh", "-c", "ulimit -v 51200 && exec \"$0\" \"$@\""});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "out of memory")) << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("keep.rgb")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.tif", "keep.rgb"}));
#endif
}

TEST(Tool, StandardInputIsBoundedByTheAllocationLimitAsItArrives) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    // More than the default allocation limit of 4 GiB arrives on standard
    // input; the tool stops reading at the limit, holding little more than
    // it, instead of growing without bound (or by doubling, to half as much
    // again as the limit).
    TempDir dir;
    const Result r = run({"convert", "-", dir.file("out.png")},
                         {"/bin/sh", "-c",
                          "ulimit -v 4500000 && head -c 4500000000 /dev/zero | \"$0\" \"$@\""});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "the input is larger than the allocation limit")) << r.err;
    EXPECT_TRUE(dir.entries().empty());
#endif
}

TEST(Tool, TargetsAreReplacedSafely) {
    TempDir dir;
    write_source("bmp8", dir.file("in.bmp"), reference(4, 2, 3));
    struct stat st;
    // A link to a file that does not exist yet: the file is made, the link stays.
    ASSERT_EQ(::symlink("later.tim", dir.file("link.tim").c_str()), 0);
    Result r = run({"convert", dir.file("in.bmp"), dir.file("link.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(::lstat(dir.file("link.tim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Image img;
    read_back(dir.file("later.tim"), img);
    expect_pixels(img, reference(4, 2, 3));
    // Without flushing, the same file; and a name near the file system's
    // limit can still be replaced.
    const std::string longest = dir.file(std::string(251, 'n') + ".tim");
    vola::test::write_file(longest, Bytes{'o', 'l', 'd'});
    r = run({"convert", dir.file("in.bmp"), longest, "--no-fsync"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vola::test::read_file(longest), vola::test::read_file(dir.file("later.tim")));
    // Set-id bits do not pass to a file that someone else now owns.
    if (::geteuid() == 0) {
        const std::string prog = dir.file("prog.tim");
        vola::test::write_file(prog, Bytes{'o'});
        ASSERT_EQ(::chown(prog.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(prog.c_str(), 06755), 0);
        r = run({"convert", dir.file("in.bmp"), prog});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(::stat(prog.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST(Tool, ABatchKilledOutrightLeavesNoTemporaryFiles) {
    // SIGKILL gives the tool no chance to clean up: files in flight must
    // have no names until they are whole.
    TempDir dir;
    const std::string src = dir.file("src"), out = dir.file("out");
    std::filesystem::create_directories(src);
    for (int i = 0; i < 400; ++i) write_source("bmp8", src + "/s" + std::to_string(i) + ".bmp", reference(64, 64, 1 + i % 200));
    std::vector<std::string> args = {VOLA_TOOL, "convert"};
    for (int i = 0; i < 400; ++i) args.push_back(src + "/s" + std::to_string(i) + ".bmp");
    for (const char* a : {"-o", out.c_str(), "--to", "png", "-j", "8"}) args.push_back(a);
    ASSERT_EQ(run(std::vector<std::string>(args.begin() + 1, args.end())).code, 0);  // the targets exist
    for (int delay_ms : {2, 5, 10, 20, 40}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid, VOLA_TOOL, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A file takes a temporary name only once it is whole, for the two
        // calls that link and rename it: a kill in between may leave a
        // whole picture under that name, never an empty or partial file.
        for (const auto& e : std::filesystem::directory_iterator(out)) {
            if (e.path().filename().string().rfind('.', 0) != 0) continue;
            vola_picture* pic = nullptr;
            vola_message msg;
            EXPECT_EQ(vola_load(e.path().c_str(), nullptr, &pic, &msg), VOLA_STATUS_OK)
                << "after " << delay_ms << " ms: " << e.path().filename() << " is not a whole file: " << msg.text;
            vola_picture_free(pic);
            std::filesystem::remove(e.path());
        }
    }
}

// ---- Batch conversion ----

TEST(Tool, BatchGoesOnPastABadFileAndSummarises) {
    TempDir dir;
    const Reference ref = reference();
    write_source("bmp8", dir.file("one.bmp"), ref);
    write_source("tim4", dir.file("two.tim"), ref);
    vola::test::write_file(dir.file("bad.bmp"), Bytes(120, 'B'));
    const std::string out = dir.file("out");
    const Result r = run({"convert", dir.file("one.bmp"), dir.file("bad.bmp"), dir.file("two.tim"),
                          "-o", out, "--to", "tiff"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "vola: " + dir.file("bad.bmp") + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, "converted 2 of 3 files to " + out + "; 1 failed")) << r.err;
    // Standard error is not a terminal here: no progress line.
    EXPECT_FALSE(contains(r.err, "\r")) << r.err;
    for (const char* name : {"one.tif", "two.tif"}) {
        SCOPED_TRACE(name);
        Image img;
        read_back(out + "/" + name, img);
        expect_pixels(img, name[1] == 'w' ? as_read_from_tim(ref) : ref);
    }
    EXPECT_FALSE(vola::test::file_exists(out + "/bad.tif"));
    // All good: exit 0 and the summary still shows.
    const Result ok = run({"convert", dir.file("one.bmp"), "-o", out, "--to", "lbm"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_TRUE(contains(ok.err, "converted 1 of 1 files")) << ok.err;
    for (const char* name : {"one.tif", "two.tif", "one.lbm"}) ::unlink((out + "/" + name).c_str());
    ::rmdir(out.c_str());
}

TEST(Tool, BatchShowsProgressOnATerminal) {
    TempDir dir;
    const Reference ref = reference();
    write_source("bmp8", dir.file("one.bmp"), ref);
    write_source("bmp4", dir.file("two.bmp"), ref);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out = dir.file("out");
    std::vector<std::string> all{VOLA_TOOL, "convert", dir.file("one.bmp"), dir.file("two.bmp"),
                                 "-o", out, "--to", "tpx"};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    posix_spawn_file_actions_addclose(&fa, master);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(slave);
    std::string tty;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) tty.append(buf, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(contains(tty, "[1/2] " + dir.file("one.bmp"))) << tty;
    EXPECT_TRUE(contains(tty, "[2/2] " + dir.file("two.bmp"))) << tty;
    // The line is taken away before the summary.
    EXPECT_TRUE(contains(tty, "\r\033[Kvola: converted 2 of 2 files")) << tty;
    for (const char* name : {"one.tpx", "two.tpx"}) ::unlink((out + "/" + name).c_str());
    ::rmdir(out.c_str());
}

// ---- Batch conversion on several jobs ----

namespace fs = std::filesystem;

// Every regular file and link under dir by name: its bytes, or "-> TARGET"
// for a link.
std::vector<std::pair<std::string, std::string>> tree_of(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink()) out.emplace_back(name, "-> " + fs::read_symlink(e.path()).string());
        else out.emplace_back(name, slurp(e.path().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What one batch run left: its exit status, standard error and targets.
struct BatchRun {
    int code = -1;
    std::string err;
    std::vector<std::pair<std::string, std::string>> targets;
};

// Runs vola convert with args in cwd, the targets going to cwd/out, which
// prepare (if given) makes first and which is removed afterwards.
BatchRun run_batch_in(const std::string& cwd, std::vector<std::string> args,
                      const std::function<void(const std::string&)>& prepare = nullptr) {
    const std::string out = cwd + "/out";
    fs::remove_all(out);
    if (prepare) prepare(out);
    args.insert(args.begin(), "convert");
    args.insert(args.end(), {"-o", "out"});
    const Result r = run_with(args, Spawn{"/dev/null", cwd, -1, {}});
    BatchRun b{r.code, r.err, {}};
    if (fs::is_directory(out)) b.targets = tree_of(out);
    fs::remove_all(out);
    return b;
}

// The jobs options every batch below is run with: -j 1 is the order the
// others must match.
const std::vector<std::vector<std::string>> JOBS = {{"-j", "1"}, {"-j", "3"}, {}, {"--jobs=16"}};

// The job options of a run, for the trace of a failure.
std::string jobs_text(const std::vector<std::string>& jobs) {
    return jobs.empty() ? "default jobs" : jobs[0] + (jobs.size() > 1 ? " " + jobs[1] : "");
}

TEST(Tool, BatchIsTheSameForAnyNumberOfJobs) {
    TempDir dir;
    const std::string src = dir.file("src");
    fs::create_directories(src + "/again");
    const char* const kinds[] = {"bmp8", "bmp4", "tim4", "tim8", "tim16", "sgi8",
                                 "sgi16", "tif8", "tif16", "tifpal", "lbm", "tpx"};
    std::vector<std::string> inputs;
    for (int k = 0; k < 36; ++k) {
        const std::string kind = kinds[k % 12];
        const std::string path = src + "/f" + std::to_string(k) + "." + kind;
        write_source(kind, path, reference(8 + 4 * (k % 3), 2 + k % 4, 4 + k % 9));
        inputs.push_back(path);
        // Broken inputs among the good ones, each failing its own way.
        switch (k % 9) {
            case 2: inputs.push_back(src + "/missing" + std::to_string(k) + ".bmp"); break;
            case 4:
                vola::test::write_file(src + "/junk" + std::to_string(k) + ".bmp", Bytes(90 + k, 'x'));
                inputs.push_back(src + "/junk" + std::to_string(k) + ".bmp");
                break;
            case 6: {
                // A good file cut short within its header.
                Bytes b = vola::test::read_file(path);
                b.resize(12);
                vola::test::write_file(src + "/cut" + std::to_string(k) + ".bin", b);
                inputs.push_back(src + "/cut" + std::to_string(k) + ".bin");
                break;
            }
            case 8: inputs.push_back(src + "/again"); break;  // a directory
        }
    }
    // Two inputs whose targets have the same name: the first one's it is.
    write_source("bmp8", src + "/again/f3.bmp", reference(4, 4, 3));
    inputs.push_back(src + "/again/f3.bmp");
    inputs.insert(inputs.begin() + 5, src + "/again/f3.bmp");
    ASSERT_GE(inputs.size(), 40u);

    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--to", "tim", "-v"});
    std::vector<BatchRun> runs;
    for (const auto& jobs : JOBS) {
        std::vector<std::string> a = args;
        a.insert(a.end(), jobs.begin(), jobs.end());
        runs.push_back(run_batch_in(dir.path(), a));
    }
    const BatchRun& first = runs[0];
    EXPECT_EQ(first.code, 1);
    // Every file is named in input order; each broken one is reported.
    size_t at = 0;
    for (const std::string& in : inputs) {
        const size_t found = first.err.find("vola: " + in + ": ", at);
        EXPECT_NE(found, std::string::npos) << in << " after offset " << at << "\n" << first.err;
        if (found != std::string::npos) at = found;
    }
    EXPECT_TRUE(contains(first.err, "vola: " + src + "/again/f3.bmp: not converted: out/f3.tim is the output of an earlier input\n"))
        << first.err;
    // Missing, junk, cut; the directory, and later the same directory again;
    // both copies of again/f3.bmp.
    const size_t bad = 4 + 4 + 4 + 1 + 3 + 2;
    const std::string summary = "vola: converted " + std::to_string(inputs.size() - bad) + " of " +
                                std::to_string(inputs.size()) + " files to out; " + std::to_string(bad) + " failed\n";
    EXPECT_EQ(first.err.substr(first.err.size() - std::min(first.err.size(), summary.size())), summary) << first.err;
    EXPECT_EQ(first.targets.size(), 36u) << first.err;
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(jobs_text(JOBS[i]));
        EXPECT_EQ(runs[i].code, first.code);
        EXPECT_EQ(runs[i].err, first.err);
        EXPECT_TRUE(runs[i].targets == first.targets);
    }
    fs::remove_all(src);
}

TEST(Tool, BatchJobsSeeWhatEarlierFilesLeft) {
    // out/q.tim is a link to out/p.tim, which the batch's first file makes:
    // in order, q's picture then replaces p's through the link, and r, an
    // earlier target read again, is read as the batch left it.
    TempDir dir;
    const std::string src = dir.file("src");
    fs::create_directories(src);
    write_source("bmp8", src + "/p.bmp", reference(8, 4, 5));
    write_source("bmp4", src + "/q.bmp", reference(12, 2, 9));
    write_source("tif8", src + "/r.tif", reference(4, 4, 2));
    std::vector<std::string> args{src + "/p.bmp", src + "/q.bmp", src + "/r.tif"};
    for (int k = 0; k < 12; ++k) {
        write_source("sgi8", src + "/s" + std::to_string(k) + ".rgb", reference(4, 2 + k % 3, 3));
        args.push_back(src + "/s" + std::to_string(k) + ".rgb");
    }
    // Read out/r.tim (r's target) back as a BMP source after it is made,
    // through a link that names nothing yet.
    ASSERT_EQ(::symlink((dir.path() + "/out/r.tim").c_str(), (src + "/t.tim").c_str()), 0);
    args.push_back(src + "/t.tim");
    args.insert(args.end(), {"--to", "tim"});
    auto prepare = [](const std::string& out) {
        fs::create_directories(out);
        fs::create_symlink("p.tim", out + "/q.tim");
    };
    std::vector<BatchRun> runs;
    for (const auto& jobs : JOBS) {
        std::vector<std::string> a = args;
        a.insert(a.end(), jobs.begin(), jobs.end());
        runs.push_back(run_batch_in(dir.path(), a, prepare));
    }
    const BatchRun& first = runs[0];
    ASSERT_EQ(first.code, 0) << first.err;
    std::map<std::string, std::string> got(first.targets.begin(), first.targets.end());
    EXPECT_EQ(got["q.tim"], "-> p.tim");
    EXPECT_EQ(got["t.tim"], got["r.tim"]);
    EXPECT_EQ(got.size(), 16u);
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].code, first.code);
        EXPECT_EQ(runs[i].err, first.err);
        EXPECT_TRUE(runs[i].targets == first.targets);
    }
    fs::remove_all(src);
}

TEST(Tool, BatchMakesNewTargetsAndReplacesOldOnesForAnyNumberOfJobs) {
    // out/ holds some targets already: a file to replace (its permissions
    // kept), a directory in a target's place (refused) and a link to a file
    // elsewhere (replaced through the link); every other target is new and
    // gets the permissions of a new file under the umask.
    TempDir dir;
    const std::string src = dir.file("src");
    fs::create_directories(src);
    std::vector<std::string> args{"convert"};
    for (int k = 0; k < 24; ++k) {
        const std::string path = src + "/s" + std::to_string(k) + ".bmp";
        write_source(k % 2 ? "bmp8" : "bmp4", path, reference(8, 2 + k % 5, 3 + k % 7));
        args.push_back(path);
    }
    args.insert(args.end(), {"--to", "tim", "-o", "out"});
    const std::string out = dir.file("out");
    const std::string elsewhere = dir.file("elsewhere.tim");
    struct Left {
        int code;
        std::string err;
        std::map<std::string, std::pair<unsigned, std::string>> files;  // name: permissions, bytes or link
    };
    std::vector<Left> runs;
    const mode_t old_mask = ::umask(027);
    for (const auto& jobs : JOBS) {
        fs::create_directories(out + "/s5.tim");
        vola::test::write_file(out + "/s3.tim", Bytes{'o', 'l', 'd'});
        ::chmod((out + "/s3.tim").c_str(), 0600);
        vola::test::write_file(elsewhere, Bytes{'e'});
        ::chmod(elsewhere.c_str(), 0604);
        fs::create_symlink(elsewhere, out + "/s8.tim");
        std::vector<std::string> a = args;
        a.insert(a.end(), jobs.begin(), jobs.end());
        const Result r = run_with(a, Spawn{"/dev/null", dir.path(), -1, {}});
        Left left{r.code, r.err, {}};
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string path = e.path().string();
            struct stat st;
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            left.files[e.path().filename().string()] = {
                unsigned(st.st_mode & 07777),
                S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(e.path()).string()
                                    : S_ISDIR(st.st_mode) ? "directory" : slurp(path)};
        }
        struct stat st;
        ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
        left.files["elsewhere, through s8.tim"] = {unsigned(st.st_mode & 07777), slurp(elsewhere)};
        runs.push_back(left);
        fs::remove_all(out);
    }
    ::umask(old_mask);
    const Left& first = runs[0];
    EXPECT_EQ(first.code, 1);
    EXPECT_TRUE(contains(first.err, "out/s5.tim: is a directory")) << first.err;
    EXPECT_TRUE(contains(first.err, "vola: converted 23 of 24 files to out; 1 failed\n")) << first.err;
    EXPECT_EQ(first.files.size(), 25u);
    for (const auto& [name, left] : first.files) {
        SCOPED_TRACE(name);
        EXPECT_NE(name[0], '.');
        const unsigned mode = name == "s3.tim" ? 0600u : name == "elsewhere, through s8.tim" ? 0604u : 0640u;
        if (name != "s5.tim" && name != "s8.tim") {
            EXPECT_EQ(left.first, mode);
        }
        if (name == "s8.tim") {
            EXPECT_EQ(left.second, "-> " + elsewhere);
        } else if (name != "s5.tim") {
            EXPECT_EQ(left.second.substr(0, 4), std::string("\x10\0\0\0", 4));  // a TIM
        }
    }
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(jobs_text(JOBS[i]));
        EXPECT_EQ(runs[i].code, first.code);
        EXPECT_EQ(runs[i].err, first.err);
        EXPECT_TRUE(runs[i].files == first.files);
    }
    fs::remove_all(src);
}

TEST(Tool, BatchReplacesATargetMadeWhileItRuns) {
    // The batch finds out/p.tim missing, and p.bmp (a named pipe) gives its
    // picture only once out/p.tim has been made meanwhile: the target is
    // then replaced as an existing one is, keeping its permissions, with
    // nothing else left in out/.
    TempDir dir;
    const std::string src = dir.file("src"), out = dir.file("out");
    fs::create_directories(src);
    write_source("bmp8", dir.file("picture.bmp"), reference(8, 4, 5));
    const Bytes picture = vola::test::read_file(dir.file("picture.bmp"));
    write_source("bmp8", src + "/q.bmp", reference(4, 2, 3));
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        ASSERT_EQ(::mkfifo((src + "/p.bmp").c_str(), 0600), 0);
        Result r;
        std::atomic<bool> done{false};
        std::thread tool([&] {
            r = run_with({"convert", src + "/p.bmp", src + "/q.bmp", "-o", out, "--to", "tim", "-j", jobs}, Spawn{});
            done = true;
        });
        // Opened once the tool opens it to read (and not waited for forever
        // should the tool never come to it).
        int pipe = -1;
        for (int k = 0; k < 40000 && pipe < 0; ++k) {
            pipe = ::open((src + "/p.bmp").c_str(), O_WRONLY | O_NONBLOCK);
            if (pipe < 0 && errno != ENXIO) break;
            if (pipe < 0) ::usleep(500);
        }
        if (pipe >= 0) ::fcntl(pipe, F_SETFL, 0);
        vola::test::write_file(out + "/p.tim", Bytes{'o', 'l', 'd'});
        ::chmod((out + "/p.tim").c_str(), 0600);
        const bool written = pipe >= 0 && ::write(pipe, picture.data(), picture.size()) == ssize_t(picture.size());
        // The writer goes at once: the tool must read the picture through
        // the descriptor it opened, not wait to open the pipe again for a
        // writer that is gone.
        if (pipe >= 0) ::close(pipe);
        for (int k = 0; k < 20000 && !done; ++k) ::usleep(500);
        if (!done) {
            ADD_FAILURE() << "the tool waits for a second writer";
            const int again = ::open((src + "/p.bmp").c_str(), O_WRONLY | O_NONBLOCK);
            if (again >= 0) ::close(again);
        }
        tool.join();
        EXPECT_TRUE(written);
        EXPECT_EQ(r.code, 0) << r.err;
        Image img;
        read_back(out + "/p.tim", img);
        expect_pixels(img, reference(8, 4, 5));
        struct stat st;
        ASSERT_EQ(::stat((out + "/p.tim").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"p.tim", "q.tim"}));
        fs::remove_all(out);
        ::unlink((src + "/p.bmp").c_str());
    }
}

// Runs the tool with standard error on a terminal; returns what it showed.
std::string run_on_terminal(const std::vector<std::string>& args, int& code) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    std::vector<std::string> all{VOLA_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    posix_spawn_file_actions_addclose(&fa, master);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(slave);
    std::string tty;
    char buf[4096];
    if (spawned == 0)
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) tty.append(buf, size_t(n));
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    ::close(master);
    code = spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return tty;
}

TEST(Tool, BatchProgressIsOneLineForAnyNumberOfJobs) {
    TempDir dir;
    std::vector<std::string> args{"convert"};
    for (int k = 0; k < 8; ++k) {
        write_source(k % 2 ? "bmp8" : "tim8", dir.file("f" + std::to_string(k) + ".src"), reference(8, 2 + k, 6));
        args.push_back(dir.file("f" + std::to_string(k) + ".src"));
    }
    vola::test::write_file(dir.file("bad.bmp"), Bytes(120, 'B'));
    args.insert(args.begin() + 4, dir.file("bad.bmp"));
    const std::string out = dir.file("out");
    args.insert(args.end(), {"-o", out, "--to", "bmp"});
    std::vector<std::string> shown;
    for (const char* jobs : {"1", "3", "9"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-j", jobs});
        int code = -1;
        shown.push_back(run_on_terminal(a, code));
        EXPECT_EQ(code, 1);
        fs::remove_all(out);
    }
    const std::string& tty = shown[0];
    // One line rewritten in place, for each file in order, taken away before
    // a message and before the summary.
    EXPECT_TRUE(contains(tty, "\r\033[K[2/9] " + dir.file("f1.src") + "\r\033[K[3/9] ")) << tty;
    EXPECT_TRUE(contains(tty, "[4/9] " + dir.file("bad.bmp") + "\r\033[Kvola: " + dir.file("bad.bmp") + ": ")) << tty;
    EXPECT_TRUE(contains(tty, "[9/9] " + dir.file("f7.src") + "\r\033[Kvola: converted 8 of 9 files")) << tty;
    EXPECT_EQ(shown[1], tty);
    EXPECT_EQ(shown[2], tty);
}

TEST(Tool, AnInterruptedBatchLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string src = dir.file("src");
    fs::create_directories(src);
    std::vector<std::string> all{VOLA_TOOL, "convert"};
    for (int k = 0; k < 400; ++k) {
        const std::string path = src + "/s" + std::to_string(k) + ".bmp";
        if (k < 8) write_source("bmp8", path, reference(64, 64, 12));
        else fs::copy_file(src + "/s" + std::to_string(k % 8) + ".bmp", path);
        all.push_back(path);
    }
    const std::string out = dir.file("out");
    all.insert(all.end(), {"-o", out, "--to", "tiff", "-j", "4"});
    for (int delay_ms : {2, 10, 30}) {
        SCOPED_TRACE(delay_ms);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::usleep(useconds_t(delay_ms) * 1000);
        ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // Ended by the signal, or done before it came.
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        if (fs::is_directory(out)) {
            for (const auto& e : fs::directory_iterator(out)) {
                EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
            }
        }
        fs::remove_all(out);
    }
    fs::remove_all(src);
}

// ---- vola dump ----

TEST(Tool, DumpPrintsTheIlbmRecord) {
    TempDir dir;
    const Reference ref = reference(4, 2, 3);
    write_source("lbm", dir.file("a.lbm"), ref);
    const Result r = run({"dump", dir.file("a.lbm")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("    ID: FORM\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "    width: 4\n    height: 2\n"));
    EXPECT_TRUE(contains(r.out, "    Color Lookup Table Length = 3\n"));
    EXPECT_TRUE(contains(r.out, "    index[1]\t red: 40, green: 112, blue: 64\n")) << r.out;
    write_source("bmp8", dir.file("a.bmp"), ref);
    const Result bmp = run({"dump", dir.file("a.bmp")});
    EXPECT_EQ(bmp.code, 1);
    EXPECT_TRUE(contains(bmp.err, "not an ILBM or TIM file (it is BMP)")) << bmp.err;
}

// ---- Standard input and output ----

TEST(Tool, StandardInputAndOutputStandForFiles) {
    TempDir dir;
    const Reference ref = reference();
    write_source("bmp8", dir.file("a.bmp"), ref);
    ASSERT_EQ(run({"convert", dir.file("a.bmp"), dir.file("want.tim")}).code, 0);
    const Bytes want = vola::test::read_file(dir.file("want.tim"));

    // A source on standard input: the format comes from the content.
    Result r = run_with({"convert", "-", dir.file("in.tim")}, Spawn{dir.file("a.bmp"), dir.path(), -1, {}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("in.tim")), want);
    // A target on standard output, and both at once.
    r = run_with({"convert", dir.file("a.bmp"), "-", "--to", "tim"}, Spawn{"/dev/null", dir.path(), -1, {}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), want);
    r = run_with({"convert", "-", "-", "--to", "tim"}, Spawn{dir.file("a.bmp"), dir.path(), -1, {}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), want);
    // info reads standard input too.
    r = run_with({"info", "--json", "-"}, Spawn{dir.file("a.bmp"), dir.path(), -1, {}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "{\"file\":\"-\",\"format\":\"BMP\",\"width\":8,\"height\":4")) << r.out;
    // Not a picture: the message names standard input.
    vola::test::write_file(dir.file("junk"), Bytes(64, 'x'));
    r = run_with({"convert", "-", dir.file("out.bmp")}, Spawn{dir.file("junk"), dir.path(), -1, {}});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "vola: standard input: ")) << r.err;
    // No file named '-' is ever made.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.bmp", "in.tim", "junk", "want.tim"}));
}

// ---- Sources written by peers ----

// Runs a script with the system Python (which has Pillow); its exit status,
// or -1 when it cannot be run.
int python(const std::string& script) {
    if (::access("/usr/bin/python3", X_OK) != 0) return -1;
    std::vector<std::string> all{"/usr/bin/python3", "-c", script};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Tool, PngAndJpegSourcesConvertToTim) {
    TempDir dir;
    const Reference ref = reference();
    // Pillow writes an indexed PNG of the reference, an RGB PNG and a JPEG.
    std::string palette, data;
    for (const auto& c : ref.palette)
        palette += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ",";
    for (uint8_t i : ref.indices) data += std::to_string(i) + ",";
    const std::string script =
        "from PIL import Image\n"
        "p = Image.new('P', (8, 4)); p.putpalette([" + palette + "]); p.putdata([" + data + "])\n"
        "p.save('" + dir.file("p.png") + "')\n"
        "p.convert('RGB').save('" + dir.file("rgb.png") + "')\n"
        "Image.new('RGB', (16, 8), (200, 40, 80)).save('" + dir.file("a.jpg") + "', quality=95)\n";
    if (python("import PIL") != 0) GTEST_SKIP() << "needs Pillow (python3-pil)";
    ASSERT_EQ(python(script), 0);

    // Indexed stays indexed: the 4-bit TIM's indices are the PNG's.
    Result r = run({"convert", dir.file("p.png"), dir.file("p.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    Image img;
    read_back(dir.file("p.tim"), img);
    expect_pixels(img, ref);
    EXPECT_TRUE(img.indexed);
    EXPECT_EQ(img.indices, ref.indices);
    // Direct colour of 12 colours becomes a 4-bit TIM, exact for these colours.
    r = run({"convert", dir.file("rgb.png"), dir.file("rgb.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    read_back(dir.file("rgb.tim"), img);
    expect_pixels(img, ref);
    // JPEG is a source only.
    r = run({"convert", dir.file("a.jpg"), dir.file("j.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    read_back(dir.file("j.tim"), img);
    ASSERT_EQ(img.w, 16);
    for (const Rgb8& c : img.px) EXPECT_LE(std::abs(c.r - 200) + std::abs(c.g - 40) + std::abs(c.b - 80), 24);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"convert", dir.file("p.png"), dir.file("x.jpg")}, {"convert", dir.file("p.png"), "x", "--to", "jpeg"}}) {
        r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(contains(r.err, "does not write")) << r.err;
    }
    // info gives both formats' facts.
    r = run({"info", "--json", dir.file("p.png"), dir.file("a.jpg")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"format\":\"PNG\",\"width\":8,\"height\":4")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"palette_entries\":12")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"format\":\"JPEG\",\"width\":16,\"height\":8")) << r.out;
    // And a PNG target: the pixels come back.
    ASSERT_EQ(run({"convert", dir.file("p.png"), dir.file("back.png")}).code, 0);
    ASSERT_EQ(run({"convert", dir.file("back.png"), dir.file("back.bmp")}).code, 0);
    read_back(dir.file("back.bmp"), img);
    expect_pixels(img, ref);
}

TEST(Tool, InfoShowsTimWidthsInPixelsAndEveryClutRow) {
    TempDir dir;
    // A 24-bit TIM of 2 x 1 pixels: one row of three 16-bit words.
    Bytes b;
    vola::test::put_u32le(b, 16);
    vola::test::put_u32le(b, 3);
    vola::test::put_u32le(b, 12 + 6);
    vola::test::put_u16le(b, 10);
    vola::test::put_u16le(b, 20);
    vola::test::put_u16le(b, 3);
    vola::test::put_u16le(b, 1);
    for (uint8_t v : {1, 2, 3, 4, 5, 6}) b.push_back(v);
    vola::test::write_file(dir.file("rgb24.tim"), b);
    // A 4-bit TIM with two CLUT rows.
    Bytes c;
    vola::test::put_u32le(c, 16);
    vola::test::put_u32le(c, 8);
    vola::test::put_u32le(c, 12 + 2 * 16 * 2);
    vola::test::put_u16le(c, 0);
    vola::test::put_u16le(c, 480);
    vola::test::put_u16le(c, 16);
    vola::test::put_u16le(c, 2);
    for (int i = 0; i < 32; ++i) vola::test::put_u16le(c, uint32_t(i * 33));
    vola::test::put_u32le(c, 12 + 2);
    vola::test::put_u16le(c, 64);
    vola::test::put_u16le(c, 0);
    vola::test::put_u16le(c, 1);
    vola::test::put_u16le(c, 1);
    vola::test::put_u16le(c, 0x3210);
    vola::test::write_file(dir.file("rows.tim"), c);

    Result r = run({"info", dir.file("rgb24.tim"), dir.file("rows.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  size        2 x 1 (3 16-bit words a row)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  flags       3 (24-bit, no CLUT)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  CLUT at     0,480 (16 x 2)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  CLUT row 0  0,480, 16 entries\n  CLUT row 1  0,481, 16 entries\n")) << r.out;
    r = run({"info", "--json", dir.file("rgb24.tim"), dir.file("rows.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"width\":2,\"word_width\":3,\"height\":1,\"depth\":24")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"x\":10,\"y\":20")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"palette_entries\":32")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"clut_rows\":[{\"x\":0,\"y\":480,\"entries\":16},{\"x\":0,\"y\":481,\"entries\":16}]"))
        << r.out;
}


TEST(Tool, InfoShowsIlbmMaskingAndDisplayModeAndTiffPages) {
    TempDir dir;
    // A 2 x 1 ILBM of one plane, colour 1 transparent, high resolution and
    // interlaced (CAMG 0x8004), built chunk by chunk.
    auto chunk = [](Bytes& b, const char* id, const Bytes& body) {
        vola::test::put_text(b, id);
        vola::test::put_u32be(b, uint32_t(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        if (body.size() & 1) b.push_back(0);
    };
    Bytes bmhd;
    for (uint32_t v : {2u, 1u, 0u, 0u}) vola::test::put_u16be(bmhd, v);
    for (uint8_t v : {1, 2, 0, 0}) bmhd.push_back(v);  // planes, masking, compression, pad
    for (uint32_t v : {1u}) vola::test::put_u16be(bmhd, v);  // transparent colour
    bmhd.push_back(10);
    bmhd.push_back(11);
    vola::test::put_u16be(bmhd, 320);
    vola::test::put_u16be(bmhd, 200);
    Bytes camg;
    vola::test::put_u32be(camg, 0x8004);
    Bytes form;
    vola::test::put_text(form, "ILBM");
    chunk(form, "BMHD", bmhd);
    chunk(form, "CMAP", Bytes{0, 0, 0, 255, 255, 255});
    chunk(form, "CAMG", camg);
    chunk(form, "BODY", Bytes{0x40, 0x00});
    Bytes file;
    chunk(file, "FORM", form);
    vola::test::write_file(dir.file("a.lbm"), file);

    Result r = run({"info", dir.file("a.lbm")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  depth       1 bit-plane\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  palette     2 entries\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  masking     transparent colour 1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  CAMG        0x00008004 (high resolution, interlaced)\n")) << r.out;
    r = run({"info", "--json", dir.file("a.lbm")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* member : {"\"planes\":1", "\"mask\":2", "\"masking\":\"transparent colour 1\"",
                               "\"transparent\":1", "\"camg\":32772", "\"compression\":\"none\""})
        EXPECT_TRUE(contains(r.out, member)) << member << " in " << r.out;

    // A TIFF of two directories says so.
    write_source("tif8", dir.file("one.tif"), reference());
    if (python("import PIL") != 0) GTEST_SKIP() << "needs Pillow (python3-pil) for a TIFF of two pages";
    ASSERT_EQ(python("from PIL import Image\n"
                     "a = Image.new('RGB', (8, 4), (10, 20, 30)); b = Image.new('RGB', (8, 4), (200, 20, 30))\n"
                     "a.save('" + dir.file("two.tif") + "', save_all=True, append_images=[b])\n"),
              0);
    r = run({"info", dir.file("two.tif"), dir.file("one.tif")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  pages       2\n")) << r.out;
    EXPECT_EQ(r.out.find("pages", r.out.find("one.tif")), std::string::npos) << r.out;
    r = run({"info", "--json", dir.file("two.tif")});
    EXPECT_TRUE(contains(r.out, "\"pages\":2")) << r.out;
    // --page picks the directory to convert; one past the last is refused.
    r = run({"convert", dir.file("two.tif"), dir.file("second.rgb"), "--page", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    Image img;
    read_back(dir.file("second.rgb"), img);
    ASSERT_EQ(img.px.size(), 32u);
    EXPECT_EQ(img.px[0], (Rgb8{200, 20, 30}));
    r = run({"convert", dir.file("two.tif"), dir.file("third.rgb"), "--page", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "two.tif: TIFF: the file has 2 pages")) << r.err;
    EXPECT_EQ(run({"info", "--page", "-1", dir.file("two.tif")}).code, 2);
}


// ---- vola vram ----

TEST(Tool, VramPlacesTimFilesInTheFrameBuffer) {
    TempDir dir;
    const Reference ref = reference();
    write_source("tim4", dir.file("a.tim"), ref);   // pixels at 320,0, CLUT at 0,481
    write_source("tim16", dir.file("b.tim"), ref);  // pixels at 64,8
    Result r = run({"vram", dir.file("a.tim"), dir.file("b.tim"), "--png", dir.file("vram.png"), "--scale", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, dir.file("a.tim") + ": 4-bit, pixels at 320,0 (2 x 4), CLUT at 0,481 (16 x 1)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, dir.file("b.tim") + ": 16-bit, pixels at 64,8 (8 x 4)\n")) << r.out;
    r = run({"info", "--json", dir.file("vram.png")});
    EXPECT_TRUE(contains(r.out, "\"format\":\"PNG\",\"width\":1024,\"height\":512")) << r.out;
    // Two files on the same words overlap: that is an error.
    write_source("tim4", dir.file("c.tim"), ref);
    r = run({"vram", dir.file("a.tim"), dir.file("c.tim")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "overlap at 320,0 (2 x 4)")) << r.err;
    // The drawing is never standard output, and no file named '-' is made.
    r = run_with({"vram", dir.file("a.tim"), "--png", "-"}, Spawn{"/dev/null", dir.path(), -1, {}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(run({"vram", dir.file("a.tim"), "--scale", "9"}).code, 2);
    EXPECT_EQ(run({"vram"}).code, 2);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.tim", "b.tim", "c.tim", "vram.png"}));
}


// ---- TIM authoring ----

// Saves w x h RGBA pixels as a PNG through the library.
void write_png(const std::string& path, int w, int h, std::vector<uint8_t> rgba) {
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_PNG;
    vola_message msg;
    ASSERT_EQ(vola_save(&pic, path.c_str(), &o, &msg), VOLA_STATUS_OK) << msg.text;
}

// A TIM file's blocks as stored.
struct TimBlocks {
    uint32_t flags = 0;
    int clut_x = 0, clut_y = 0, clut_w = 0, clut_h = 0;
    std::vector<uint16_t> clut;
    int x = 0, y = 0, words_w = 0, h = 0;
    std::vector<uint16_t> words;
};

TimBlocks tim_blocks(const std::string& path) {
    const Bytes b = vola::test::read_file(path);
    TimBlocks t;
    auto u16 = [&](size_t at) { return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : uint16_t(0); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    if (b.size() < 8 || u32(0) != 0x10) {
        ADD_FAILURE() << path << " is not a TIM file";
        return t;
    }
    t.flags = u32(4);
    size_t at = 8;
    auto block = [&](int& x, int& y, int& w, int& h, std::vector<uint16_t>& words) {
        const uint32_t len = u32(at);
        x = u16(at + 4), y = u16(at + 6), w = u16(at + 8), h = u16(at + 10);
        for (size_t k = 0; k < size_t(w) * size_t(h); ++k) words.push_back(u16(at + 12 + 2 * k));
        at += len;
    };
    if (t.flags & 8) block(t.clut_x, t.clut_y, t.clut_w, t.clut_h, t.clut);
    block(t.x, t.y, t.words_w, t.h, t.words);
    return t;
}

// One pixel: r, g, b, a.
void px(std::vector<uint8_t>& v, int r, int g, int b, int a) {
    v.insert(v.end(), {uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a)});
}

// The lines of text that start with prefix.
size_t lines_with(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        n += text.substr(at, nl - at).find(part) != std::string::npos;
        at = nl + 1;
    }
    return n;
}

TEST(Tool, TimRuleOptionsGiveTheirWords) {
    TempDir dir;
    // Alpha 0, 40, 100, 150, 200, 255 in red; opaque black; opaque pure blue
    // (248 is exact in five bits); a grey of alpha 255.
    std::vector<uint8_t> v;
    for (int a : {0, 40, 100, 150, 200, 255}) px(v, 248, 0, 0, a);
    px(v, 0, 0, 0, 255);
    px(v, 0, 0, 248, 255);
    write_png(dir.file("a.png"), 8, 1, v);
    const uint16_t R = 0x001F, S = 0x8000, B = 0x7C00;
    struct Case {
        std::vector<std::string> options;
        std::vector<uint16_t> words;
        const char* note;  // part of the one note line
    } cases[] = {
        {{}, {0, 0, R | S, R | S, R, R, 0x8000, B},
         "TIM: 2 pixels with alpha below 64 made transparent (0x0000); 2 pixels with alpha below 192 made "
         "semi-transparent (STP); 1 pixel of opaque black kept visible (0x8000)"},
        {{"--alpha-threshold", "30"}, {0, R | S, R | S, R | S, R, R, 0x8000, B}, "1 pixel with alpha below 30"},
        {{"--alpha-threshold", "0", "--semi-threshold", "none"}, {R, R, R, R, R, R, 0x8000, B}, "opaque black"},
        {{"--semi-threshold", "250"}, {0, 0, R | S, R | S, R | S, R, 0x8000, B}, "alpha below 250"},
        {{"--transparent", "#0000f8", "--black", "nudge"}, {0, 0, R | S, R | S, R, R, 0x0400, 0},
         "1 pixel of colour #0000f8 made transparent (0x0000)"},
        {{"--transparent", "0,0,248", "--black", "transparent"}, {0, 0, R | S, R | S, R, R, 0, 0},
         "1 pixel of opaque black made transparent (0x0000)"},
        {{"--transparent", "0000F8"}, {0, 0, R | S, R | S, R, R, 0x8000, 0}, "of colour #0000f8"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"convert", dir.file("a.png"), dir.file("a.tim"), "--bpp", "16"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(tim_blocks(dir.file("a.tim")).words, c.words) << c.options.size();
        // The rules' note is one line on standard error, after the input's name.
        EXPECT_EQ(lines_with(r.err, "vola: " + dir.file("a.png") + ": TIM: "), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, c.note)) << r.err;
    }
    // The index key on a palette target: the second colour seen is entry 1.
    Result r = run({"convert", dir.file("a.png"), dir.file("i.tim"), "--bpp", "8", "--transparent-index", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const TimBlocks t = tim_blocks(dir.file("i.tim"));
    ASSERT_GE(t.clut.size(), 4u);
    EXPECT_EQ(t.clut[1], 0);
    EXPECT_TRUE(contains(r.err, "1 CLUT entry of index 1 made transparent (0x0000)")) << r.err;
    // Bad values and other targets are usage errors.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--alpha-threshold", "300"}, {"--semi-threshold", "some"},
          {"--transparent", "#12345"}, {"--transparent", "1,2"}, {"--transparent-index", "256"},
          {"--dither", "random"}, {"--clut-row", "-1"}}) {
        std::vector<std::string> args = {"convert", dir.file("a.png"), dir.file("b.tim")};
        args.insert(args.end(), bad.begin(), bad.end());
        r = run(args);
        EXPECT_EQ(r.code, 2) << bad[0] << " " << bad[1];
        EXPECT_TRUE(contains(r.err, bad[0] + " wants")) << r.err;
    }
    for (const char* option : {"--alpha-threshold", "--semi-threshold", "--transparent-index", "--palette"}) {
        r = run({"convert", dir.file("a.png"), dir.file("b.bmp"), option, "1"});
        EXPECT_EQ(r.code, 2) << option;
        EXPECT_TRUE(contains(r.err, std::string(option) + " applies to TIM targets, not BMP")) << r.err;
    }
    r = run({"convert", dir.file("a.png"), dir.file("b.rgb"), "--dither", "ordered"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(contains(r.err, "--dither applies to TIM, BMP and ILBM targets, not SGI")) << r.err;
    for (const auto& e : dir.entries()) EXPECT_NE(e.rfind("b.", 0), 0u) << e << " was written";
}

TEST(Tool, StpBitsRoundTripThroughPngAndTim) {
    TempDir dir;
    // 16-bit words: transparent, visible black, semi-transparent colours,
    // opaque colours, white with STP.
    const std::vector<uint16_t> words = {0x0000, 0x8000, 0x801F, 0x001F, 0xFFFF, 0x7C00, 0x83E0, 0x4210};
    Bytes b;
    vola::test::put_u32le(b, 16);
    vola::test::put_u32le(b, 2);
    vola::test::put_u32le(b, 12 + 2 * 8);
    for (uint32_t v : {128u, 64u, 4u, 2u}) vola::test::put_u16le(b, v);
    for (uint16_t w : words) vola::test::put_u16le(b, w);
    vola::test::write_file(dir.file("w.tim"), b);
    ASSERT_EQ(run({"convert", dir.file("w.tim"), dir.file("w.png")}).code, 0);
    Result r = run({"convert", dir.file("w.png"), dir.file("back.tim"), "--bpp", "16", "--pos", "128,64"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("back.tim")), b);

    // A 4-bit TIM of two CLUT rows with STP entries: to PNG and back through
    // the tool gives the same CLUT words, both rows (kept in the PNG's TIM
    // facts), and indices; TIM to TIM keeps both rows.
    Bytes c;
    vola::test::put_u32le(c, 16);
    vola::test::put_u32le(c, 8);
    vola::test::put_u32le(c, 12 + 2 * 32);
    for (uint32_t v : {0u, 480u, 16u, 2u}) vola::test::put_u16le(c, v);
    std::vector<uint16_t> clut(32);
    for (int i = 0; i < 32; ++i) clut[size_t(i)] = uint16_t(i < 16 ? 0x0421 * i : 0x7C00 + i);
    clut[0] = 0x0000;
    clut[1] = 0x8000;
    clut[2] = 0x83E0;
    for (uint16_t w : clut) vola::test::put_u16le(c, w);
    vola::test::put_u32le(c, 12 + 4);
    for (uint32_t v : {256u, 0u, 2u, 1u}) vola::test::put_u16le(c, v);
    vola::test::put_u16le(c, 0x3210);
    vola::test::put_u16le(c, 0x7654);
    vola::test::write_file(dir.file("c.tim"), c);
    ASSERT_EQ(run({"convert", dir.file("c.tim"), dir.file("c.png")}).code, 0);
    r = run({"convert", dir.file("c.png"), dir.file("c2.tim"), "--bpp", "4", "--pos", "256,0"});
    ASSERT_EQ(r.code, 0) << r.err;
    TimBlocks t = tim_blocks(dir.file("c2.tim"));
    EXPECT_EQ(t.clut, clut);
    EXPECT_EQ(t.words, (std::vector<uint16_t>{0x3210, 0x7654}));
    r = run({"convert", dir.file("c.tim"), dir.file("c3.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("c3.tim")), c);
    // Read through row 1 (--clut-row): a PNG of the second row's colours.
    r = run({"convert", dir.file("c.tim"), dir.file("row1.png"), "--clut-row", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    Image img;
    read_back(dir.file("row1.png"), img);
    ASSERT_EQ(img.px.size(), 8u);
    EXPECT_EQ(img.px[3], (Rgb8{uint8_t(((16 + 3) << 3) | ((16 + 3) >> 2)), 0, 255}));
    EXPECT_EQ(run({"convert", dir.file("c.tim"), dir.file("row2.png"), "--clut-row", "2"}).code, 1);
}

TEST(Tool, DitherReachesPaletteTargetsAndSixteenBitTim) {
    TempDir dir;
    std::vector<uint8_t> v;
    const int w = 64, h = 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px(v, 3 * x, 100 + x / 2, 200 - x, 255);
    write_png(dir.file("g.png"), w, h, v);
    struct Case {
        const char* target;
        std::vector<std::string> options;
        const char* note;
    } cases[] = {
        {"g4.tim", {"--bpp", "4"}, "reduced to 16 by median cut refined by k-means (no dithering)"},
        {"g4fs.tim", {"--bpp", "4", "--dither", "floyd-steinberg"}, "(Floyd-Steinberg dithering)"},
        {"g4o.tim", {"--bpp", "4", "--dither", "ordered"}, "(ordered dithering)"},
        {"g1.bmp", {"--bpp", "1", "--dither", "floyd-steinberg"}, "(Floyd-Steinberg dithering)"},
        {"g.lbm", {"--planes", "2", "--dither", "ordered"}, "(ordered dithering)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"convert", dir.file("g.png"), dir.file(c.target)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.note)) << c.target << ": " << r.err;
    }
    EXPECT_NE(tim_blocks(dir.file("g4.tim")).words, tim_blocks(dir.file("g4fs.tim")).words);
    EXPECT_EQ(tim_blocks(dir.file("g4.tim")).clut, tim_blocks(dir.file("g4fs.tim")).clut);
    ASSERT_EQ(run({"convert", dir.file("g.png"), dir.file("g16.tim"), "--bpp", "16"}).code, 0);
    ASSERT_EQ(run({"convert", dir.file("g.png"), dir.file("g16o.tim"), "--bpp", "16", "--dither", "ordered"}).code, 0);
    EXPECT_NE(tim_blocks(dir.file("g16.tim")).words, tim_blocks(dir.file("g16o.tim")).words);
}

// A GIMP palette of the colours.
void write_gpl(const std::string& path, const std::vector<Rgb8>& colours) {
    std::string text = "GIMP Palette\nName: test\n#\n";
    for (const auto& c : colours)
        text += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\tcolour\n";
    vola::test::write_file(path, Bytes(text.begin(), text.end()));
}

TEST(Tool, PaletteFilesBecomeClutRows) {
    TempDir dir;
    // Four opaque colours and a transparent pixel, 8 x 1.
    std::vector<uint8_t> v;
    for (int i = 0; i < 8; ++i) {
        if (i == 7) px(v, 0, 0, 0, 0);
        else px(v, i % 2 ? 200 : 16, i % 4 < 2 ? 8 : 240, 64, 255);
    }
    write_png(dir.file("s.png"), 8, 1, v);
    write_gpl(dir.file("a.gpl"), {{0, 0, 0}, {16, 8, 64}, {200, 8, 64}, {16, 240, 64}, {200, 240, 64}});
    write_gpl(dir.file("b.gpl"), {{8, 8, 8}, {24, 16, 72}, {208, 16, 72}, {24, 248, 72}, {208, 248, 72}, {1, 2, 3}});
    Result r = run({"convert", dir.file("s.png"), dir.file("two.tim"), "--palette", dir.file("a.gpl"), "--palette",
                    dir.file("b.gpl"), "--transparent-index", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    TimBlocks t = tim_blocks(dir.file("two.tim"));
    EXPECT_EQ(t.flags, 8u);  // 6 entries at most: 4 bits
    EXPECT_EQ(t.clut_w, 16);
    EXPECT_EQ(t.clut_h, 2);
    ASSERT_EQ(t.clut.size(), 32u);
    EXPECT_EQ(t.clut[0], 0);
    EXPECT_EQ(t.clut[2], uint16_t(25 | 1 << 5 | 8 << 10));
    EXPECT_EQ(t.clut[16 + 2], uint16_t(26 | 2 << 5 | 9 << 10));
    // Row 0 is the one mapped onto: indices 1 2 3 4 1 2 3 0.
    EXPECT_EQ(t.words, (std::vector<uint16_t>{0x4321, 0x0321}));
    // --clut-row 1 maps onto the second file's colours, nearest each.
    r = run({"convert", dir.file("s.png"), dir.file("row1.tim"), "--palette", dir.file("a.gpl"), "--palette",
             dir.file("b.gpl"), "--clut-row", "1", "--transparent-index", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tim_blocks(dir.file("row1.tim")).words, (std::vector<uint16_t>{0x4321, 0x0321}));
    // TIM to TIM keeps both rows.
    ASSERT_EQ(run({"convert", dir.file("two.tim"), dir.file("copy.tim"), "--pos", "64,0"}).code, 0);
    EXPECT_EQ(tim_blocks(dir.file("copy.tim")).clut, t.clut);
    r = run({"info", "--json", dir.file("copy.tim")});
    EXPECT_TRUE(contains(r.out, "\"clut_rows\":[{\"x\":0,\"y\":480,\"entries\":16},{\"x\":0,\"y\":481,\"entries\":16}]"))
        << r.out;
    // Without a transparent entry the transparent pixel takes a colour, and that is said.
    r = run({"convert", dir.file("s.png"), dir.file("opaque.tim"), "--palette", dir.file("a.gpl")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "1 transparent pixel took the nearest colour: CLUT row 0 has no transparent entry"))
        << r.err;
    // A row past the palettes, or a direct-colour depth, is refused.
    r = run({"convert", dir.file("s.png"), dir.file("x.tim"), "--palette", dir.file("a.gpl"), "--clut-row", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "--clut-row 1 is not one of the 1 CLUT rows given")) << r.err;
    r = run({"convert", dir.file("s.png"), dir.file("x.tim"), "--palette", dir.file("a.gpl"), "--bpp", "16"});
    EXPECT_EQ(r.code, 2);
    r = run({"convert", dir.file("s.png"), dir.file("x.tim"), "--palette", dir.file("missing.gpl")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "missing.gpl")) << r.err;

    // --add-palette: the source's own colours are row 0, the file row 1.
    r = run({"convert", dir.file("s.png"), dir.file("add.tim"), "--add-palette", dir.file("b.gpl")});
    ASSERT_EQ(r.code, 0) << r.err;
    t = tim_blocks(dir.file("add.tim"));
    EXPECT_EQ(t.clut_h, 2);
    ASSERT_EQ(t.clut.size(), 32u);
    EXPECT_EQ(t.clut[16], uint16_t(1 | 1 << 5 | 1 << 10));
    Image img;
    read_back(dir.file("add.tim"), img);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(img.px[size_t(i)], (Rgb8{uint8_t(v[4 * i] & 0xF8), uint8_t(v[4 * i + 1] & 0xF8), uint8_t(v[4 * i + 2] & 0xF8)}))
            << i;
    vola_picture* pic = nullptr;
    ASSERT_EQ(vola_load(dir.file("add.tim").c_str(), nullptr, &pic, nullptr), VOLA_STATUS_OK);
    EXPECT_EQ(pic->rgba[4 * 7 + 3], 0);  // the transparent pixel stays so
    vola_picture_free(pic);
    // A width that 4 bits cannot hold gives 8 bits, its own row made all the same.
    write_png(dir.file("s6.png"), 6, 1, std::vector<uint8_t>(v.begin(), v.begin() + 24));
    r = run({"convert", dir.file("s6.png"), dir.file("add6.tim"), "--add-palette", dir.file("b.gpl")});
    ASSERT_EQ(r.code, 0) << r.err;
    t = tim_blocks(dir.file("add6.tim"));
    EXPECT_EQ(t.flags, 9u);
    EXPECT_EQ(t.clut_h, 2);
    read_back(dir.file("add6.tim"), img);
    ASSERT_EQ(img.px.size(), 6u);
    EXPECT_EQ(img.px[5], (Rgb8{200, 8, 64}));
}

TEST(Tool, SharedPaletteGivesEveryTargetOneClut) {
    TempDir dir;
    std::vector<uint8_t> a, b;
    for (int i = 0; i < 16; ++i) px(a, 8 * i, 0, 0, i == 0 ? 0 : 255);
    for (int i = 0; i < 16; ++i) px(b, 0, 8 * i, 128, i == 5 ? 128 : 255);
    write_png(dir.file("a.png"), 16, 1, a);
    write_png(dir.file("b.png"), 16, 1, b);
    Result r = run({"convert", dir.file("a.png"), dir.file("b.png"), "-o", dir.file("out"), "--to", "tim", "--bpp", "8",
                    "--shared-palette"});
    ASSERT_EQ(r.code, 0) << r.err;
    const TimBlocks ta = tim_blocks(dir.file("out/a.tim")), tb = tim_blocks(dir.file("out/b.tim"));
    EXPECT_EQ(ta.clut, tb.clut);
    ASSERT_EQ(ta.clut.size(), 256u);
    // 32 colours in one CLUT: every pixel kept, transparency and STP too.
    for (const auto& [file, src] : {std::pair{"out/a.tim", &a}, std::pair{"out/b.tim", &b}}) {
        vola_picture* pic = nullptr;
        ASSERT_EQ(vola_load(dir.file(file).c_str(), nullptr, &pic, nullptr), VOLA_STATUS_OK);
        for (int i = 0; i < 16; ++i) {
            const uint8_t* want = &(*src)[4 * size_t(i)];
            if (want[3] == 0) {
                EXPECT_EQ(pic->rgba[4 * i + 3], 0) << file << " " << i;
                continue;
            }
            for (int c = 0; c < 3; ++c) EXPECT_EQ(pic->rgba[4 * i + c] & 0xF8, want[c]) << file << " " << i;
            EXPECT_EQ(pic->palette_stp[pic->indices[i]], want[3] == 128 ? 1 : 0) << file << " " << i;
        }
        vola_picture_free(pic);
    }
    // Without it each file gets its own.
    r = run({"convert", dir.file("a.png"), dir.file("b.png"), "-o", dir.file("own"), "--to", "tim", "--bpp", "8"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(tim_blocks(dir.file("own/a.tim")).clut, tim_blocks(dir.file("own/b.tim")).clut);
    // At 4 bits the 32 colours are reduced, once, for both.
    r = run({"convert", dir.file("a.png"), dir.file("b.png"), "-o", dir.file("four"), "--to", "tim", "--bpp", "4",
             "--shared-palette"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines_with(r.err, "shared palette: 32 colours reduced to 16"), 1u) << r.err;
    EXPECT_EQ(tim_blocks(dir.file("four/a.tim")).clut, tim_blocks(dir.file("four/b.tim")).clut);
    // One input: its own colours alone, whatever OUT held before.
    ASSERT_EQ(run({"convert", dir.file("b.png"), dir.file("one.tim"), "--bpp", "8"}).code, 0);
    ASSERT_EQ(run({"convert", dir.file("a.png"), dir.file("one.tim"), "--bpp", "8", "--shared-palette"}).code, 0);
    EXPECT_EQ(tim_blocks(dir.file("one.tim")).clut, tim_blocks(dir.file("own/a.tim")).clut);
}

TEST(Tool, TimTargetsMustFitTheFrameBuffer) {
    TempDir dir;
    std::vector<uint8_t> v;
    for (int i = 0; i < 32 * 16; ++i) px(v, (i % 4) * 64, 0, 0, 255);
    write_png(dir.file("sprite.png"), 32, 16, v);  // 8 x 16 words at 4 bits
    struct Case {
        std::vector<std::string> options;
        int code;
        const char* message;
    } cases[] = {
        {{"--pos", "1020,510"}, 1,
         "vola: TARGET: the pixel block at 1020,510 (8 x 16 words) ends past the 1024 x 512 frame buffer"},
        {{"--pos", "0,497"}, 1, "the pixel block at 0,497 (8 x 16 words) ends past the 1024 x 512 frame buffer"},
        {{"--clut-pos", "1024,0"}, 1, "the CLUT at 1024,0 (16 x 1 words) ends past the 1024 x 512 frame buffer"},
        {{"--clut-pos", "0,512"}, 1, "the CLUT at 0,512 (16 x 1 words) ends past"},
        {{"--clut-pos", "3,480"}, 1, "the CLUT at 3,480 starts at x 3, which is not a multiple of 16"},
        {{"--pos", "60,0"}, 0,
         "vola: TARGET: warning: the pixel block at 60,0 (8 x 16 words) crosses texture pages, from page 0 to page 1"},
        {{"--pos", "1016,496", "--clut-pos", "1008,511"}, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string target = dir.file("sprite.tim");
        std::vector<std::string> args = {"convert", dir.file("sprite.png"), target, "--bpp", "4"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, c.code) << c.options[1] << ": " << r.err;
        std::string want = c.message;
        if (want.rfind("vola: TARGET", 0) == 0) want.replace(6, 6, target);
        EXPECT_TRUE(contains(r.err, want)) << r.err;
        if (c.code) {
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"sprite.png"}) << "a refused target is not written";
        }
        if (!*c.message) {
            EXPECT_FALSE(contains(r.err, target)) << r.err;
        }
        ::unlink(target.c_str());
    }
    // A 16-bit picture wider than the frame buffer is refused too.
    std::vector<uint8_t> wide;
    for (int i = 0; i < 1100; ++i) px(wide, 8, 8, 8, 255);
    write_png(dir.file("wide.png"), 1100, 1, wide);
    const Result r = run({"convert", dir.file("wide.png"), dir.file("wide.tim"), "--bpp", "16"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "the pixel block at 0,0 (1100 x 1 words) ends past the 1024 x 512 frame buffer"))
        << r.err;
}

TEST(Tool, VramChecksTheLayoutAndPrintsTheWords) {
    TempDir dir;
    const Reference ref = reference();
    write_source("tim4", dir.file("a.tim"), ref);  // 2 x 4 words at 320,0, CLUT at 0,481
    write_source("tim8", dir.file("b.tim"), ref);  // 4 x 4 words
    write_source("tim16", dir.file("c.tim"), ref); // 8 x 4 words at 64,8
    ASSERT_EQ(run({"tim-pos", dir.file("a.tim"), "--pos", "640,256", "--clut-pos", "16,481"}).code, 0);
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--pos", "128,0", "--clut-pos", "32,490"}).code, 0);
    Result r = run({"vram", dir.file("a.tim"), dir.file("b.tim"), dir.file("c.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // tpage = x/64 | (y/256) << 4 | mode << 7; clut = x/16 | y << 6.
    EXPECT_TRUE(contains(r.out, dir.file("a.tim") + ": 4-bit, pixels at 640,256 (2 x 4), CLUT at 16,481 (16 x 1)\n"
                                "  tpage 0x001a  clut 0x7841\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "  tpage 0x0082  clut 0x7a82\n")) << r.out;
    EXPECT_TRUE(contains(r.out, dir.file("c.tim") + ": 16-bit, pixels at 64,8 (8 x 4)\n  tpage 0x0101\n")) << r.out;

    // A CLUT at x = 3 is an error; so is a block past the edge, and an overlap.
    // tim-pos refuses to write them, as vola convert does, unless told the
    // file is placed later.
    const Bytes before = vola::test::read_file(dir.file("b.tim"));
    r = run({"tim-pos", dir.file("b.tim"), "--clut-pos", "3,490"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vola: " + dir.file("b.tim") +
                         ": the CLUT at 3,490 starts at x 3, which is not a multiple of 16 as the hardware needs\n");
    r = run({"tim-pos", dir.file("b.tim"), "--pos", "1022,0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "the pixel block at 1022,0 (4 x 4 words) ends past the 1024 x 512 frame buffer"))
        << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("b.tim")), before);
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--clut-pos", "3,490", "--any-place"}).code, 0);
    r = run({"vram", dir.file("a.tim"), dir.file("b.tim")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, dir.file("b.tim") + ": the CLUT at 3,490 starts at x 3, which is not a multiple of 16"))
        << r.err;
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--clut-pos", "1024,0", "--any-place"}).code, 0);
    r = run({"vram", dir.file("b.tim")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "the CLUT at 1024,0 (256 x 1 words) ends past the 1024 x 512 frame buffer")) << r.err;
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--pos", "641,258", "--clut-pos", "32,490"}).code, 0);
    // Not a TIM: said in the tool's words.
    write_source("bmp8", dir.file("x.bmp"), ref);
    r = run({"tim-pos", dir.file("x.bmp"), "--pos", "0,0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vola: " + dir.file("x.bmp") + ": not a TIM file (it is BMP)\n");
    r = run({"vram", dir.file("a.tim"), dir.file("b.tim")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "overlap at 641,258 (1 x 2)")) << r.err;
    // A file's CLUT on its own pixels.
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--pos", "32,490"}).code, 0);
    r = run({"vram", dir.file("b.tim")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "its pixels and its CLUT overlap at 32,490 (4 x 1)")) << r.err;
    // A texture-page crossing is a warning.
    ASSERT_EQ(run({"tim-pos", dir.file("b.tim"), "--pos", "62,254"}).code, 0);
    r = run({"vram", dir.file("b.tim")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, dir.file("b.tim") + ": warning: the pixel block at 62,254 (4 x 4 words) crosses "
                                                    "texture pages, from page 0 to page 17"))
        << r.err;
    // Two files may share one CLUT: the same words at the same place.
    ASSERT_EQ(run({"convert", dir.file("a.tim"), dir.file("a2.tim"), "--pos", "704,0"}).code, 0);
    r = run({"vram", dir.file("a.tim"), dir.file("a2.tim")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, " share the CLUT at 16,481 (16 x 1)\n")) << r.out;
}

TEST(Tool, VramDrawsEachBlockAtItsPlace) {
    TempDir dir;
    // A 16-bit block of one colour at 100,50, 4 words x 3 lines.
    Bytes b;
    vola::test::put_u32le(b, 16);
    vola::test::put_u32le(b, 2);
    vola::test::put_u32le(b, 12 + 2 * 12);
    for (uint32_t v : {100u, 50u, 4u, 3u}) vola::test::put_u16le(b, v);
    for (int i = 0; i < 12; ++i) vola::test::put_u16le(b, 0x03FF);  // yellow: red 31, green 31
    vola::test::write_file(dir.file("y.tim"), b);
    Result r = run({"vram", dir.file("y.tim"), "--png", dir.file("vram.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    vola_picture* pic = nullptr;
    vola_message msg;
    ASSERT_EQ(vola_load(dir.file("vram.png").c_str(), nullptr, &pic, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_EQ(pic->width, 2048);
    EXPECT_EQ(pic->height, 1024);
    auto at = [&](int x, int y) {
        const uint8_t* p = pic->rgba + 4 * (size_t(y) * 2048 + size_t(x));
        return Rgb8{p[0], p[1], p[2]};
    };
    // Every canvas pixel of the block is the block's colour; around it is
    // its frame, not the colour.
    for (int y = 100; y < 106; ++y)
        for (int x = 200; x < 208; ++x) ASSERT_EQ(at(x, y), (Rgb8{255, 255, 0})) << x << "," << y;
    EXPECT_NE(at(199, 103), (Rgb8{255, 255, 0}));
    EXPECT_NE(at(208, 103), (Rgb8{255, 255, 0}));
    EXPECT_NE(at(204, 99), (Rgb8{255, 255, 0}));
    // Far from it the empty frame buffer is dark.
    const Rgb8 empty = at(1500, 900);
    EXPECT_LT(empty.r, 64);
    vola_picture_free(pic);
}

TEST(Tool, HelpAndManualNameTheAuthoringOptions) {
    const Result r = run({"help", "convert"});
    ASSERT_EQ(r.code, 0);
    const std::string man = slurp(std::string(VOLA_SOURCE_DIR) + "/tools/vola.1");
    for (const char* option : {"--alpha-threshold", "--semi-threshold", "--transparent", "--transparent-index",
                               "--dither", "--palette", "--add-palette", "--shared-palette", "--clut-row"}) {
        EXPECT_TRUE(contains(r.out, std::string(option) + " ")) << option;
        std::string roff = option;
        for (size_t at = 0; (at = roff.find('-', at)) != std::string::npos; at += 2) roff.insert(at, "\\");
        EXPECT_TRUE(contains(man, roff)) << roff;
    }
    for (const char* text : {"default 64", "default 192", "default none, since", "pixel-art sources must keep",
                             "dithering is for photographs and gradients"})
        EXPECT_TRUE(contains(r.out, text)) << text;
}

// ---- TIM authoring as artists meet it ----

// How many CLUT entries of the first `entries` hold each word.
std::map<uint16_t, int> word_counts(const std::vector<uint16_t>& clut, size_t entries) {
    std::map<uint16_t, int> n;
    for (size_t i = 0; i < std::min(entries, clut.size()); ++i) ++n[clut[i]];
    return n;
}

// The CLUT entries the pixels of a 4- or 8-bit TIM use, and for each pixel its word.
std::vector<uint16_t> pixel_words_of(const TimBlocks& t) {
    std::vector<uint16_t> out;
    const bool four = (t.flags & 7) == 0;
    for (uint16_t w : t.words)
        for (int k = 0; k < (four ? 4 : 2); ++k) {
            const unsigned i = four ? (w >> (4 * k)) & 15 : (w >> (8 * k)) & 255;
            out.push_back(i < t.clut.size() ? t.clut[i] : 0xFFFF);
        }
    return out;
}

// A pixel-art sprite on a magenta key, as an RGBA PNG: 16 x 8, the key all
// round, and `colours` colours inside.
std::vector<uint8_t> keyed_sprite(int colours) {
    std::vector<uint8_t> v;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            if (x < 2 || x > 13 || y == 0 || y == 7) px(v, 255, 0, 255, 255);
            else {
                const int c = (x - 2 + 12 * (y - 1)) % colours;
                px(v, 8 * (c % 32), 64 + 4 * c, 200 - 2 * c, 255);
            }
        }
    return v;
}

TEST(Tool, AColourKeyOnAnRgbaPngIsOneTransparentEntry) {
    TempDir dir;
    struct Case {
        int colours;
        const char* bpp;
        const char* reduced;  // part of the note when colours are reduced, else ""
    } cases[] = {{12, "4", ""}, {40, "4", "41 colours reduced to 16"}, {40, "8", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " colours at " + c.bpp + " bits");
        write_png(dir.file("key.png"), 16, 8, keyed_sprite(c.colours));
        const Result r = run({"convert", dir.file("key.png"), dir.file("key.tim"), "--bpp", c.bpp, "--transparent", "#ff00ff"});
        ASSERT_EQ(r.code, 0) << r.err;
        const TimBlocks t = tim_blocks(dir.file("key.tim"));
        const size_t used = std::min<size_t>(size_t(c.colours) + 1, c.bpp[0] == '4' ? 16 : 256);
        const auto counts = word_counts(t.clut, used);
        // The key is one entry of 0x0000; magenta (0x7C1F) is not in the CLUT.
        EXPECT_EQ(counts.count(0) ? counts.at(0) : 0, 1);
        EXPECT_EQ(counts.count(0x7C1F), 0u);
        // Every other entry is a visible word, none twice.
        EXPECT_EQ(counts.size(), used);
        const std::vector<uint16_t> words = pixel_words_of(t);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool key = x < 2 || x > 13 || y == 0 || y == 7;
                EXPECT_EQ(words[size_t(16 * y + x)] == 0, key) << x << "," << y;
            }
        EXPECT_TRUE(contains(r.err, "56 pixels of colour #ff00ff made transparent (0x0000)")) << r.err;
        if (*c.reduced) {
            EXPECT_TRUE(contains(r.err, c.reduced)) << r.err;
        }
    }
    // A key that matches nothing is said.
    const Result r = run({"convert", dir.file("key.png"), dir.file("none.tim"), "--bpp", "4", "--transparent", "00ff00"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "TIM: the colour key #00ff00 matched no pixel; nothing was made transparent by it"))
        << r.err;
}

// An antialiased sprite: a disc whose edge fades through every alpha, on
// transparent pixels whose colour is whatever the editor left there.
std::vector<uint8_t> antialiased_sprite(int w, int h) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - w / 2.0 + 0.5, y - h / 2.0 + 0.5) / (w / 2.0);
            const int a = std::clamp(int((1.0 - d) * 4 * 255), 0, 255);
            px(v, a ? 40 + 5 * x : (x * 37) & 255, a ? 200 - 4 * y : (y * 91) & 255, a ? 90 : 17, a);
        }
    return v;
}

TEST(Tool, AnAntialiasedSpriteSpendsOneEntryOnTransparency) {
    TempDir dir;
    write_png(dir.file("aa.png"), 32, 32, antialiased_sprite(32, 32));
    for (const char* bpp : {"4", "8"}) {
        SCOPED_TRACE(std::string(bpp) + " bits");
        const Result r = run({"convert", dir.file("aa.png"), dir.file("aa.tim"), "--bpp", bpp});
        ASSERT_EQ(r.code, 0) << r.err;
        const TimBlocks t = tim_blocks(dir.file("aa.tim"));
        const size_t capacity = bpp[0] == '4' ? 16 : 256;
        ASSERT_EQ(t.clut.size(), capacity);
        // Entries past those used are padding; the used ones are one 0x0000
        // and distinct visible words.
        std::vector<bool> used(capacity, false);
        const std::vector<uint16_t> words = pixel_words_of(t);
        const TimBlocks& tb = t;
        for (size_t i = 0; i < words.size(); ++i) {
            const bool four = capacity == 16;
            const uint16_t w = tb.words[i / (four ? 4 : 2)];
            used[four ? (w >> (4 * (i % 4))) & 15 : (w >> (8 * (i % 2))) & 255] = true;
        }
        std::map<uint16_t, int> counts;
        for (size_t e = 0; e < capacity; ++e)
            if (used[e]) ++counts[t.clut[e]];
        EXPECT_EQ(counts[0], 1);
        for (const auto& [w, n] : counts) EXPECT_EQ(n, 1) << std::hex << w;
        // At 4 bits all 16 entries are in use: 15 visible colours.
        if (capacity == 16) {
            EXPECT_EQ(counts.size(), 16u);
        }
    }
}

TEST(Tool, APaddedPalettePngGivesAFourBitTim) {
    TempDir dir;
    // A palette PNG whose PLTE has 256 entries, of which the pixels use 16
    // (index 0 transparent), as editors save them.
    std::vector<uint8_t> indices, palette(256 * 4, 0);
    for (int i = 0; i < 256; ++i) palette[4 * size_t(i) + 3] = 255;
    for (int i = 0; i < 16; ++i) {
        palette[4 * i] = uint8_t(16 * i);
        palette[4 * i + 1] = uint8_t(255 - 16 * i);
        palette[4 * i + 2] = 64;
    }
    palette[3] = 0;
    for (int i = 0; i < 8 * 4; ++i) indices.push_back(uint8_t(i % 16));
    vola_picture pic = vola::test::rgba_picture(8, 4, nullptr);
    pic.indices = indices.data();
    pic.palette = palette.data();
    pic.palette_size = 256;
    pic.palette_rows = 1;
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_PNG;
    ASSERT_EQ(vola_save(&pic, dir.file("padded.png").c_str(), &o, nullptr), VOLA_STATUS_OK);
    Result r = run({"info", "--json", dir.file("padded.png")});
    ASSERT_TRUE(contains(r.out, "\"palette_entries\":256")) << r.out;

    r = run({"convert", dir.file("padded.png"), dir.file("padded.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    TimBlocks t = tim_blocks(dir.file("padded.tim"));
    EXPECT_EQ(t.flags, 8u);  // 4 bits, CLUT
    ASSERT_EQ(t.clut.size(), 16u);
    EXPECT_EQ(t.clut[0], 0);
    EXPECT_EQ(t.clut[5], uint16_t((80 >> 3) | ((255 - 80) >> 3) << 5 | (64 >> 3) << 10));
    EXPECT_EQ(t.words[0], 0x3210);

    // A 768-byte .act of those colours, padded with black, given as the palette.
    Bytes act(768, 0);
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) act[3 * size_t(i) + size_t(c)] = palette[4 * size_t(i) + size_t(c)];
    act[0] = act[1] = act[2] = 0;  // black is entry 0 (and the padding)
    vola::test::write_file(dir.file("p.act"), act);
    r = run({"convert", dir.file("padded.png"), dir.file("act.tim"), "--palette", dir.file("p.act")});
    ASSERT_EQ(r.code, 0) << r.err;
    t = tim_blocks(dir.file("act.tim"));
    EXPECT_EQ(t.flags, 8u) << "the padding entries are left out: 16 colours, 4 bits";
    EXPECT_EQ(t.clut_w, 16);
}

// A 4-bit TIM as an artist gets it from a programmer: two CLUT rows, an
// opaque black outline (0x8000), semi-transparent entries, transparent 0, at
// 640,0 with its CLUT at 0,481.
Bytes artist_tim() {
    Bytes c;
    vola::test::put_u32le(c, 16);
    vola::test::put_u32le(c, 8);
    vola::test::put_u32le(c, 12 + 2 * 32);
    for (uint32_t v : {0u, 481u, 16u, 2u}) vola::test::put_u16le(c, v);
    for (int i = 0; i < 32; ++i) {
        uint16_t w = uint16_t(i < 16 ? 0x0421 * i + 2 : 0x7C00 + i);
        if (i == 0) w = 0x0000;
        if (i == 1) w = 0x8000;
        if (i == 2 || i == 18) w = uint16_t(0x83E0 + i);
        vola::test::put_u16le(c, w);
    }
    vola::test::put_u32le(c, 12 + 2 * 8);
    for (uint32_t v : {640u, 0u, 2u, 4u}) vola::test::put_u16le(c, v);
    // An outline of 1 round 2 and 3..9 inside, 0 outside.
    for (uint16_t w : {0x0110, 0x0110, 0x9321, 0x1234, 0x1a41, 0x14a3, 0x0110, 0x0110}) vola::test::put_u16le(c, w);
    return c;
}

TEST(Tool, TimThroughAnImageEditorComesBack) {
    TempDir dir;
    if (python("import PIL") != 0) GTEST_SKIP() << "needs Pillow (python3-pil)";
    const Bytes tim = artist_tim();
    vola::test::write_file(dir.file("art.tim"), tim);
    Result r = run({"convert", dir.file("art.tim"), dir.file("art.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The PNG: the visible black is opaque black, an STP colour alpha 128;
    // the TIM's facts are in its vola-tim text chunk.
    const std::string check =
        "from PIL import Image\n"
        "im = Image.open('" + dir.file("art.png") + "')\n"
        "assert 'vola-tim' in im.text, im.text\n"
        "t = im.text['vola-tim']\n"
        "assert 'pos 640,0 2x4' in t and 'clut 0,481 16x2' in t and 'depth 4' in t, t\n"
        "a = im.convert('RGBA')\n"
        "assert a.getpixel((1, 0)) == (0, 0, 0, 255), a.getpixel((1, 0))\n"
        "assert a.getpixel((0, 0)) [3] == 0\n"
        "assert a.getpixel((1, 1))[3] == 128, a.getpixel((1, 1))\n";
    ASSERT_EQ(python(check), 0);
    // The editor re-saves it three ways: as it was (palette and text kept),
    // as RGBA with the text kept, and as a palette PNG without the text.
    const std::string resave =
        "from PIL import Image, PngImagePlugin\n"
        "im = Image.open('" + dir.file("art.png") + "')\n"
        "info = PngImagePlugin.PngInfo()\n"
        "for k, v in im.text.items(): info.add_text(k, v)\n"
        "im.save('" + dir.file("kept.png") + "', pnginfo=info, transparency=im.info['transparency'])\n"
        "im.convert('RGBA').save('" + dir.file("rgba.png") + "', pnginfo=info)\n"
        "im.save('" + dir.file("dropped.png") + "', transparency=im.info['transparency'])\n";
    ASSERT_EQ(python(resave), 0);
    for (const char* name : {"kept", "rgba"}) {
        SCOPED_TRACE(name);
        const std::string back = dir.file(std::string(name) + ".tim");
        r = run({"convert", dir.file(std::string(name) + ".png"), back});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(vola::test::read_file(back), tim) << "positions, depth, both CLUT rows and the pixels";
        // The command line still decides.
        r = run({"convert", dir.file(std::string(name) + ".png"), back, "--pos", "704,0"});
        ASSERT_EQ(r.code, 0) << r.err;
        const TimBlocks t = tim_blocks(back);
        EXPECT_EQ(t.x, 704);
        EXPECT_EQ(t.clut_y, 481);
        EXPECT_EQ(t.clut_h, 2);
    }
    // Painted in the editor in a colour the CLUT lacks: it takes the nearest
    // entry, and that is said.
    ASSERT_EQ(python("from PIL import Image, PngImagePlugin\n"
                     "im = Image.open('" + dir.file("rgba.png") + "')\n"
                     "info = PngImagePlugin.PngInfo()\n"
                     "for k, v in im.text.items(): info.add_text(k, v)\n"
                     "im.putpixel((3, 2), (255, 255, 255, 255))\n"
                     "im.save('" + dir.file("painted.png") + "', pnginfo=info)\n"),
              0);
    r = run({"convert", dir.file("painted.png"), dir.file("painted.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "TIM: 1 pixel of colours that CLUT row 0 of the PNG's TIM facts lacks took the nearest "
                                "entry"))
        << r.err;
    // Without the facts: the pixels and the first row come back, the black
    // outline as 0x8000, and a note says which defaults were used.
    r = run({"convert", dir.file("dropped.png"), dir.file("dropped.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "no TIM facts in the PNG (vola's vola-tim text chunk), so the defaults were used: "
                                "pixels at 0,0, CLUT at 0,480"))
        << r.err;
    const TimBlocks t = tim_blocks(dir.file("dropped.tim"));
    const TimBlocks want = tim_blocks(dir.file("art.tim"));
    EXPECT_EQ(t.words, want.words);
    EXPECT_EQ(t.clut, std::vector<uint16_t>(want.clut.begin(), want.clut.begin() + 16));
    // Unused CLUT entries (the transparent 0x0000 no pixel takes) cause no
    // "alpha dropped" in a format without alpha; used ones do.
    Bytes opaque = tim;
    for (size_t i = opaque.size() - 16; i < opaque.size(); ++i) opaque[i] = 0x21;
    vola::test::write_file(dir.file("opaque.tim"), opaque);
    r = run({"convert", dir.file("opaque.tim"), dir.file("opaque.bmp")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "alpha dropped")) << r.err;
    r = run({"convert", dir.file("opaque.tim"), dir.file("opaque.rgb")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run({"info", "--json", dir.file("opaque.rgb")});
    EXPECT_TRUE(contains(r.out, "\"samples_per_pixel\":3")) << "no alpha channel made for it: " << r.out;
    // A BMP of the writer's choice keeps such alpha (32 bits with an alpha
    // mask); a palette BMP asked for drops it and says so.
    r = run({"convert", dir.file("art.tim"), dir.file("art.bmp")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "alpha dropped")) << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("art.bmp"))[28], 32);
    r = run({"convert", dir.file("art.tim"), dir.file("art8.bmp"), "--bpp", "8"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "BMP: alpha dropped")) << r.err;
}

TEST(Tool, AClutFromATimKeepsItsStpBits) {
    TempDir dir;
    vola::test::write_file(dir.file("pal.tim"), artist_tim());
    // An opaque RGB picture in the CLUT's colours (entry 2 has STP).
    std::vector<uint8_t> v;
    for (int i = 1; i < 9; ++i) {
        const uint16_t w = uint16_t(i == 1 ? 0x8000 : i == 2 ? 0x83E2 : 0x0421 * i + 2);
        px(v, (w & 31) << 3 | (w & 31) >> 2, ((w >> 5) & 31) << 3 | ((w >> 5) & 31) >> 2,
           ((w >> 10) & 31) << 3 | ((w >> 10) & 31) >> 2, 255);
    }
    write_png(dir.file("p.png"), 8, 1, v);
    const Result r = run({"convert", dir.file("p.png"), dir.file("p.tim"), "--palette", dir.file("pal.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    const TimBlocks t = tim_blocks(dir.file("p.tim"));
    const TimBlocks want = tim_blocks(dir.file("pal.tim"));
    EXPECT_EQ(t.clut, std::vector<uint16_t>(want.clut.begin(), want.clut.begin() + 16));
    // Each pixel took its own colour's entry, STP or not.
    EXPECT_EQ(t.words, (std::vector<uint16_t>{0x4321, 0x8765}));
}

TEST(Tool, TheLibraryKeepsTheFrameBufferRules) {
    TempDir dir;
    std::vector<uint8_t> v(32 * 16 * 4, 255);
    vola_picture pic = vola::test::rgba_picture(32, 16, v.data());
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TIM;
    o.bits_per_pixel = 4;
    o.flags = VOLA_SAVE_TIM_POS | VOLA_SAVE_TIM_CLUT_POS;
    o.tim_x = 1020;
    o.tim_y = 510;
    o.clut_x = 3;
    o.clut_y = 480;
    vola_message msg;
    EXPECT_EQ(vola_save(&pic, dir.file("x.tim").c_str(), &o, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(std::string(msg.text),
              "the pixel block at 1020,510 (8 x 16 words) ends past the 1024 x 512 frame buffer\n"
              "the CLUT at 3,480 starts at x 3, which is not a multiple of 16 as the hardware needs");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    o.flags |= VOLA_SAVE_TIM_ANY_PLACE;
    ASSERT_EQ(vola_save(&pic, dir.file("x.tim").c_str(), &o, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_EQ(tim_blocks(dir.file("x.tim")).x, 1020);
    // A 2048 x 2048 photograph is refused as it is, before its colours are reduced.
    std::vector<uint8_t> big;
    big.reserve(size_t(2048) * 2048 * 4);
    for (int y = 0; y < 2048; ++y)
        for (int x = 0; x < 2048; ++x) px(big, x / 8, y / 8, (x ^ y) & 255, 255);
    const vola_picture photo = vola::test::rgba_picture(2048, 2048, big.data());
    vola_save_options_init(&o);
    o.format = VOLA_FILE_TIM;
    void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(vola_save_memory(&photo, &o, &data, &size, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(std::string(msg.text), "the pixel block at 0,0 (2048 x 2048 words) ends past the 1024 x 512 frame buffer");
}

TEST(Tool, PadStoresAWidthTheDepthCannot) {
    TempDir dir;
    std::vector<uint8_t> v;
    for (int i = 0; i < 30 * 2; ++i) px(v, (i % 3) * 80, 40, 200, 255);
    write_png(dir.file("s30.png"), 30, 2, v);
    Result r = run({"convert", dir.file("s30.png"), dir.file("s.tim"), "--bpp", "4"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "a width of 30 pixels cannot be stored at 4 bits per pixel")) << r.err;
    EXPECT_TRUE(contains(r.err, "--pad")) << r.err;
    r = run({"convert", dir.file("s30.png"), dir.file("s.tim"), "--bpp", "4", "--pad"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "TIM: the width of 30 pixels was padded to 32 with transparent pixels on the right"))
        << r.err;
    const TimBlocks t = tim_blocks(dir.file("s.tim"));
    EXPECT_EQ(t.words_w, 8);
    const std::vector<uint16_t> words = pixel_words_of(t);
    ASSERT_EQ(words.size(), 64u);
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(words[size_t(32 * y + 30)], 0);
        EXPECT_EQ(words[size_t(32 * y + 31)], 0);
        EXPECT_NE(words[size_t(32 * y + 29)], 0);
    }
    // Without --bpp the depth is by the colours: 4 bits, padded.
    r = run({"convert", dir.file("s30.png"), dir.file("d.tim"), "--pad"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tim_blocks(dir.file("d.tim")).flags, 8u);
}

TEST(Tool, QuietLeavesOnlyTheErrors) {
    TempDir dir;
    write_png(dir.file("key.png"), 16, 8, keyed_sprite(40));
    Result r = run({"convert", "-q", dir.file("key.png"), dir.file("a.tim"), "--bpp", "4", "--pos", "62,0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run({"convert", dir.file("key.png"), dir.file("missing.png"), "-o", dir.file("out"), "--to", "tim", "--quiet"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "missing.png: cannot open")) << r.err;
    EXPECT_TRUE(contains(r.err, "converted 1 of 2 files")) << "the summary of a failed batch stays: " << r.err;
    EXPECT_FALSE(contains(r.err, "reduced")) << r.err;
    r = run({"convert", dir.file("key.png"), "-o", dir.file("out2"), "--to", "tim", "-q"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Tool, InfoJsonHasARecordForAFileItCannotRead) {
    TempDir dir;
    vola::test::write_file(dir.file("junk.dat"), Bytes{'n', 'o', 'p', 'e'});
    vola::test::write_file(dir.file("a.tim"), artist_tim());
    const Result r = run({"info", "--json", dir.file("junk.dat"), dir.file("a.tim"), dir.file("gone.png")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, std::string("{\"file\":\"") + dir.file("junk.dat") + "\"" +
                                    ",\"status\":\"unknown format\",\"message\":\"not a picture format vola reads\"}\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"format\":\"TIM\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"status\":\"input or output error\",\"message\":\"cannot open: No such file or directory\"}"))
        << r.out;
    EXPECT_EQ(lines_with(r.out, "{\"file\":"), 3u) << r.out;
}

TEST(Tool, DumpShowsATimsWordsAndStpMap) {
    TempDir dir;
    vola::test::write_file(dir.file("a.tim"), artist_tim());
    const Result r = run({"dump", dir.file("a.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* part : {"  flags       0x00000008 (mode 0: 4 bits per pixel, CLUT)\n",
                             "  CLUT block  length 76, x 0, y 481, 16 x 2 words\n",
                             "  pixel block length 28, x 640, y 0, 2 x 4 words (8 x 4 pixels)\n",
                             "  row 1 (y 482):\n", "      0: 0000 8000 83e2 0c65",
                             // Outline 0x8000 (STP, drawn), entry 2 STP, 0 blank.
                             "STP map (through CLUT row 0)", "\n   SS  SS\n", "\n  SS....SS\n"})
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
}

TEST(Tool, LayoutPlacesABatchAndVramConfirmsIt) {
    TempDir dir;
    // Sprites of several sizes sharing one palette, and a 16-bit background.
    const int sizes[][2] = {{64, 64}, {32, 32}, {128, 16}, {16, 16}, {48, 40}, {256, 8}};
    std::vector<std::string> args = {"convert"};
    for (size_t k = 0; k < std::size(sizes); ++k) {
        std::vector<uint8_t> v;
        for (int i = 0; i < sizes[k][0] * sizes[k][1]; ++i) px(v, 8 * (i % 12), 16 * int(k), 100, 255);
        const std::string f = dir.file("s" + std::to_string(k) + ".png");
        write_png(f, sizes[k][0], sizes[k][1], v);
        args.push_back(f);
    }
    for (const char* a : {"-o", "", "--to", "tim", "--bpp", "4", "--shared-palette", "--layout", "640,0,384,512"})
        args.push_back(*a ? a : dir.file("out"));
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "warning")) << r.err;
    std::vector<std::string> vram = {"vram", "--json"};
    for (size_t k = 0; k < std::size(sizes); ++k) vram.push_back(dir.file("out/s" + std::to_string(k) + ".tim"));
    r = run(vram);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no overlaps, nothing past the region, no page crossed";
    EXPECT_TRUE(contains(r.out, "\"overlaps\":[]")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"problems\":[]")) << r.out;
    // One CLUT for all: each later file shares the first one's.
    EXPECT_EQ(lines_with(r.out, "\"shared_cluts\":[{"), 1u);
    size_t shared = 0;
    for (size_t at = 0; (at = r.out.find("\"clut\":{", at)) != std::string::npos; ++at) ++shared;
    EXPECT_GE(shared, std::size(sizes) - 1 + std::size(sizes)) << r.out;
    // Every pixel block lies inside the region.
    for (size_t at = 0; (at = r.out.find("\"pixels\":{\"x\":", at)) != std::string::npos; ++at) {
        const int x = std::atoi(r.out.c_str() + at + 14);
        EXPECT_GE(x, 640) << r.out.substr(at, 60);
    }
    // A region too small for them is refused, naming the block without room.
    args.back() = "640,0,64,64";
    r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "vola: --layout: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "finds no room in 640,0 (64 x 64 words)")) << r.err;
    args.push_back("--pos");
    args.push_back("0,0");
    EXPECT_EQ(run(args).code, 2);
}

TEST(Tool, VramJsonGivesTheWordsAndThePlaceInThePage) {
    TempDir dir;
    vola::test::write_file(dir.file("a.tim"), artist_tim());
    ASSERT_EQ(run({"convert", dir.file("a.tim"), dir.file("b.tim"), "--pos", "700,300"}).code, 0);
    const Result r = run({"vram", "--json", dir.file("a.tim"), dir.file("b.tim")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string a = std::string("{\"file\":\"") + dir.file("a.tim") + "\"" +
                          ",\"depth\":4,\"pixels\":{\"x\":640,\"y\":0,\"w\":2,\"h\":4},\"clut\":{\"x\":0,\"y\":481,"
                          "\"w\":16,\"h\":2},\"tpage\":10,\"page\":10,\"u\":0,\"v\":0,\"clut_word\":30784}";
    EXPECT_TRUE(contains(r.out, a)) << r.out;
    // 700 is 60 words into page 10 of the lower half: u 240 texels, v 44.
    EXPECT_TRUE(contains(r.out, "\"tpage\":26,\"page\":26,\"u\":240,\"v\":44")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"shared_cluts\":[{\"files\":[")) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(Tool, VramLabelsCoverNoBlockAndStayInTheDrawing) {
    TempDir dir;
    // Eight 16-bit blocks of one colour each, 8 x 8 words, packed two words
    // apart in two rows at the frame buffer's bottom right: no label fits
    // beside a block without covering its neighbour, and the edge is near.
    std::vector<std::string> args = {"vram"};
    std::vector<std::pair<int, int>> at;
    for (int k = 0; k < 8; ++k) {
        const int x = 984 - 10 * (k % 4), y = 494 - 10 * (k / 4);
        Bytes b;
        vola::test::put_u32le(b, 16);
        vola::test::put_u32le(b, 2);
        vola::test::put_u32le(b, 12 + 2 * 64);
        for (uint32_t v : {uint32_t(x), uint32_t(y), 8u, 8u}) vola::test::put_u16le(b, v);
        for (int i = 0; i < 64; ++i) vola::test::put_u16le(b, uint16_t(0x001F + 0x0400 * uint16_t(3 * k)));
        const std::string f = dir.file("block_with_a_long_name_" + std::to_string(k) + ".tim");
        vola::test::write_file(f, b);
        args.push_back(f);
        at.emplace_back(x, y);
    }
    args.insert(args.end(), {"--png", dir.file("v.png"), "--scale", "2"});
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    vola_picture* pic = nullptr;
    ASSERT_EQ(vola_load(dir.file("v.png").c_str(), nullptr, &pic, nullptr), VOLA_STATUS_OK);
    for (int k = 0; k < 8; ++k) {
        const uint8_t blue = uint8_t((3 * k << 3) | (3 * k >> 2));
        for (int y = 2 * at[size_t(k)].second; y < 2 * at[size_t(k)].second + 16; ++y)
            for (int x = 2 * at[size_t(k)].first; x < 2 * at[size_t(k)].first + 16; ++x) {
                const uint8_t* p = pic->rgba + 4 * (size_t(y) * 2048 + size_t(x));
                ASSERT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{255, 0, blue}))
                    << "block " << k << " covered at " << x << "," << y;
            }
    }
    vola_picture_free(pic);
}

TEST(Tool, ASharedPaletteHoldsNoWordTwice) {
    TempDir dir;
    // Two photo-like gradients of many close colours, one with an
    // antialiased edge: the shared CLUT holds each word once, and 0x0000 once.
    std::vector<uint8_t> a, b;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            px(a, 3 * x + y, 2 * y + x / 4, 128 + x, 255);
            px(b, 200 - x, 3 * y, x * 2 + y, x < 4 ? x * 80 : 255);
        }
    write_png(dir.file("a.png"), 64, 32, a);
    write_png(dir.file("b.png"), 64, 32, b);
    for (const char* bpp : {"4", "8"}) {
        SCOPED_TRACE(std::string(bpp) + " bits");
        const std::string out = dir.file(std::string("out") + bpp);
        const Result r = run({"convert", dir.file("a.png"), dir.file("b.png"), "-o", out, "--to", "tim", "--bpp", bpp,
                              "--shared-palette", "-q"});
        ASSERT_EQ(r.code, 0) << r.err;
        const TimBlocks ta = tim_blocks(out + "/a.tim"), tb = tim_blocks(out + "/b.tim");
        EXPECT_EQ(ta.clut, tb.clut);
        // The entries the pixels use hold distinct words.
        std::set<unsigned> used;
        for (const TimBlocks* t : {&ta, &tb}) {
            const bool four = (t->flags & 7) == 0;
            for (uint16_t w : t->words)
                for (int k = 0; k < (four ? 4 : 2); ++k) used.insert(four ? (w >> (4 * k)) & 15 : (w >> (8 * k)) & 255);
        }
        std::map<uint16_t, int> holders;
        for (unsigned e : used) ++holders[ta.clut.at(e)];
        for (const auto& [w, n] : holders) EXPECT_EQ(n, 1) << std::hex << w;
        EXPECT_EQ(holders.count(0), 1u);
    }
}

// ---- TIMs inside other files: scan, extract, replace ----

// Bytes with two TIMs inside (a 4-bit one and a 16-bit one), and their offsets.
struct Archive {
    Bytes bytes;
    std::vector<uint64_t> at;
    Bytes first, second;
};

Archive archive() {
    Archive a;
    Bytes t4;
    vola::test::put_u32le(t4, 16);
    vola::test::put_u32le(t4, 8);
    vola::test::put_u32le(t4, 12 + 32);
    for (int v : {0, 480, 16, 1}) vola::test::put_u16le(t4, uint32_t(v));
    for (int i = 0; i < 16; ++i) vola::test::put_u16le(t4, uint32_t(i * 0x0421 + 1));
    vola::test::put_u32le(t4, 12 + 2 * 2 * 4);
    for (int v : {640, 0, 2, 4}) vola::test::put_u16le(t4, uint32_t(v));
    for (int i = 0; i < 16; ++i) t4.push_back(uint8_t(i * 0x11 + 1));
    Bytes t16;
    vola::test::put_u32le(t16, 16);
    vola::test::put_u32le(t16, 2);
    vola::test::put_u32le(t16, 12 + 2 * 3 * 2 + 2);  // 2 more than the words, as many files have
    for (int v : {0, 0, 3, 2}) vola::test::put_u16le(t16, uint32_t(v));
    for (int i = 0; i < 6; ++i) vola::test::put_u16le(t16, uint32_t(0x1234 + i * 0x111));
    vola::test::put_u16le(t16, 0);
    a.bytes.assign(100, 0x7F);
    a.at.push_back(a.bytes.size());
    a.bytes.insert(a.bytes.end(), t4.begin(), t4.end());
    a.bytes.insert(a.bytes.end(), 50, 0x7F);
    a.at.push_back(a.bytes.size());
    a.bytes.insert(a.bytes.end(), t16.begin(), t16.end());
    a.first = t4;
    a.second = t16;
    return a;
}

TEST(Tool, ScanListsTheTimsInAnyFile) {
    TempDir dir;
    const Archive a = archive();
    vola::test::write_file(dir.file("game.dat"), a.bytes);
    Result r = run({"scan", dir.file("game.dat")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "2 TIMs")) << r.out;
    EXPECT_TRUE(contains(r.out, "100   4-bit    8 x 4    pos 640,0  CLUT 16 x 1 at 0,480  80 bytes")) << r.out;
    EXPECT_TRUE(contains(r.out, "(pixel-length+2)")) << r.out;
    r = run({"scan", "--json", dir.file("game.dat"), dir.file("missing")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "\"container\":\"bytes\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"offset\":100,\"length\":80,\"data_offset\":100,\"bits_per_pixel\":4,\"width\":8,"
                                "\"height\":4,\"x\":640,\"y\":0,\"flags\":8,\"clut\":{\"x\":0,\"y\":480,\"width\":16,"
                                "\"height\":1},\"quirks\":[]}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"quirks\":[\"pixel-length+2\"]")) << r.out;
    EXPECT_TRUE(contains(r.err, "missing: No such file or directory")) << r.err;
}

TEST(Tool, ExtractWritesEachTimAndPrintsItsName) {
    TempDir dir;
    const Archive a = archive();
    vola::test::write_file(dir.file("game.dat"), a.bytes);
    Result r = run({"extract", dir.file("game.dat"), "-o", dir.file("out"), "--to", "tim", "--as-stored"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string t1 = dir.file("out/game.dat+100.tim"), t2 = dir.file("out/game.dat+230.tim");
    EXPECT_EQ(r.out, t1 + "\n" + t2 + "\n");
    EXPECT_EQ(vola::test::read_file(t1), a.first);
    EXPECT_EQ(vola::test::read_file(t2), a.second);
    r = run({"extract", dir.file("game.dat"), "-o", dir.file("png")});
    ASSERT_EQ(r.code, 0) << r.err;
    const vola::test::Loaded png = vola::test::load(vola::test::read_file(dir.file("png/game.dat+230.png")));
    ASSERT_EQ(png.status, 0);
    EXPECT_EQ(png.pic->width, 3);
    EXPECT_EQ(run({"extract", dir.file("game.dat"), "-o", dir.file("x"), "--to", "bmp"}).code, 2);
}

TEST(Tool, ReplacePutsAPictureBackAndRefusesOneThatDoesNotFit) {
    TempDir dir;
    const Archive a = archive();
    const std::string game = dir.file("game.dat");
    vola::test::write_file(game, a.bytes);
    ASSERT_EQ(run({"extract", game, "-o", dir.file("out")}).code, 0);
    // An unedited PNG puts back the same bytes: into game-new.dat by default.
    Result r = run({"replace", game, "--at", "100", dir.file("out/game.dat+100.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, dir.file("game-new.dat") + "\n");
    EXPECT_EQ(vola::test::read_file(dir.file("game-new.dat")), a.bytes);
    // That name is taken now; a second run says so and writes nothing.
    r = run({"replace", game, "--at", "100", dir.file("out/game.dat+100.png")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "game-new.dat: exists already")) << r.err;
    // A new 16-bit TIM in place: only its words change (the +2 length stays).
    Bytes t16 = a.second;
    t16.resize(t16.size() - 2);
    vola::test::write_file(dir.file("new.tim"), t16);
    Bytes words = t16;
    for (size_t i = 20; i < words.size(); ++i) words[i] ^= 0x21;
    vola::test::write_file(dir.file("new.tim"), words);
    r = run({"replace", game, "--at", "0xe6", dir.file("new.tim"), "--in-place"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Bytes want = a.bytes;
    std::copy(words.begin() + 20, words.end(), want.begin() + 230 + 20);
    EXPECT_EQ(vola::test::read_file(game), want);
    // -o onto an existing file replaces it whole and keeps its permissions.
    vola::test::write_file(dir.file("kept.dat"), Bytes{1, 2, 3});
    ::chmod(dir.file("kept.dat").c_str(), 0600);
    r = run({"replace", game, "--at", "230", dir.file("new.tim"), "-o", dir.file("kept.dat")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vola::test::read_file(dir.file("kept.dat")), want);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("kept.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A picture of another size is refused with both sizes named.
    std::vector<uint8_t> rgba(5 * 4 * 4, 255);
    const vola_picture big = vola::test::rgba_picture(5, 4, rgba.data());
    ASSERT_EQ(vola_save(&big, dir.file("big.png").c_str(), nullptr, nullptr), 0);
    r = run({"replace", game, "--at", "100", dir.file("big.png"), "-o", dir.file("x.dat")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "game.dat: the new picture is 5 \u00d7 4, the TIM in the file is 8 \u00d7 4")) << r.err;
    EXPECT_FALSE(vola::test::file_exists(dir.file("x.dat")));
    EXPECT_EQ(run({"replace", game, dir.file("big.png")}).code, 2);
    EXPECT_EQ(run({"replace", game, "--at", "1", dir.file("big.png"), "-o", "o", "--in-place"}).code, 2);
}

}  // namespace
