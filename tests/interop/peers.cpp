#include "peers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "test_util.h"

extern char** environ;

namespace vola::interop {

namespace {

// True for a regular file that this process may execute.
bool is_executable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads the next header token of a PNM file, skipping white space and comments.
std::string next_token(const test::Bytes& b, size_t& pos) {
    for (;;) {
        while (pos < b.size() && std::isspace(b[pos])) ++pos;
        if (pos < b.size() && b[pos] == '#') {
            while (pos < b.size() && b[pos] != '\n') ++pos;
            continue;
        }
        break;
    }
    std::string t;
    while (pos < b.size() && !std::isspace(b[pos])) t += char(b[pos++]);
    return t;
}

// A header number of a PNM file; throws on anything but a plausible size or maxval.
int to_int(const std::string& s, const std::string& path) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < 0 || v > 1000000) throw std::runtime_error("bad PNM header in " + path);
    return int(v);
}

}  // namespace

bool is_imagemagick(const std::string& program) {
    test::TempDir scratch;
    const std::string out = scratch.file("version.txt");
    const RunResult r = run({program, "-version"}, "", out, scratch.path());
    const test::Bytes text = test::read_file(out);
    return r.status == 0 && std::string(text.begin(), text.end()).find("ImageMagick") != std::string::npos;
}

namespace {

std::string find_on_path(const std::string& name);

// ImageMagick's converter: `convert` where it is ImageMagick's, else
// ImageMagick 7's `magick`, which takes the same arguments.
std::string find_imagemagick() {
    static const std::string found = [] {
        for (const char* name : {"convert", "magick"}) {
            const std::string p = find_on_path(name);
            if (!p.empty() && is_imagemagick(p)) return p;
        }
        return std::string();
    }();
    return found;
}

}  // namespace

std::string find_program(const std::string& name) {
    if (name == "convert" || name == "magick") return find_imagemagick();
    return find_on_path(name);
}

namespace {

std::string find_on_path(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (is_executable(p)) return p;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && is_executable(dir + "/" + name)) return dir + "/" + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

}  // namespace

std::string find_pillow_python() {
    static const std::string found = [] {
        const std::string python = find_program("python3");
        if (python.empty()) return std::string();
        test::TempDir scratch;
        const RunResult r = run({python, "-c", "import PIL.Image"}, "", "", scratch.path());
        return r.status == 0 ? python : std::string();
    }();
    return found;
}

RunResult run(const std::vector<std::string>& argv, const std::string& in_path,
              const std::string& out_path, const std::string& scratch) {
    static int serial = 0;
    const std::string err_path = scratch + "/stderr-" + std::to_string(++serial) + ".txt";
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.empty() ? "/dev/null" : in_path.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    RunResult result;
    if (rc != 0) {
        result.diagnostics = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    const test::Bytes err = test::read_file(err_path);
    result.diagnostics.assign(err.begin(), err.end());
    ::unlink(err_path.c_str());
    return result;
}

void run_peer(const std::vector<std::string>& argv, const std::string& in_path,
              const std::string& out_path, const std::string& scratch) {
    const RunResult r = run(argv, in_path, out_path, scratch);
    if (r.status == 0) return;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + (a.size() > 60 ? a.substr(0, 60) + "..." : a);
    throw std::runtime_error(line + " failed (status " + std::to_string(r.status) + "): " + r.diagnostics);
}

Raster decode_with_convert(const std::string& convert, const std::string& file, int bits,
                           const std::string& scratch) {
    const std::string out = file + ".im.pam";
    run_peer({convert, file, "-depth", std::to_string(bits), "pam:" + out}, "", "", scratch);
    return read_netpbm(out);
}

Raster decode_with_pillow(const std::string& python, const std::string& file,
                          const std::string& scratch) {
    const std::string out = file + ".pil.pam";
    run_peer({python, "-c", PILLOW_SCRIPT, "decode", file, out}, "", "", scratch);
    return read_netpbm(out);
}

Raster read_netpbm(const std::string& path) {
    const test::Bytes b = test::read_file(path);
    size_t pos = 0;
    const std::string magic = next_token(b, pos);
    Raster r;
    if (magic == "P7") {
        for (std::string key = next_token(b, pos); key != "ENDHDR"; key = next_token(b, pos)) {
            if (key.empty()) throw std::runtime_error("PAM header without ENDHDR in " + path);
            if (key == "TUPLTYPE") {
                next_token(b, pos);
                continue;
            }
            const int v = to_int(next_token(b, pos), path);
            if (key == "WIDTH") r.width = v;
            else if (key == "HEIGHT") r.height = v;
            else if (key == "DEPTH") r.depth = v;
            else if (key == "MAXVAL") r.maxval = unsigned(v);
        }
    } else if (magic == "P4" || magic == "P5" || magic == "P6") {
        r.width = to_int(next_token(b, pos), path);
        r.height = to_int(next_token(b, pos), path);
        r.depth = magic == "P6" ? 3 : 1;
        r.maxval = magic == "P4" ? 1 : unsigned(to_int(next_token(b, pos), path));
    } else {
        throw std::runtime_error("not a binary PNM or PAM file: " + path);
    }
    if (r.depth < 1 || r.depth > 4 || r.maxval < 1 || r.maxval > 65535)
        throw std::runtime_error("unsupported PNM layout in " + path);
    ++pos;  // the single white-space character before the samples
    r.samples.assign(size_t(r.width) * r.height * r.depth, 0);
    if (magic == "P4") {
        const size_t row = (size_t(r.width) + 7) / 8;
        if (b.size() < pos + row * r.height) throw std::runtime_error("short PBM data in " + path);
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) {
                const bool black = (b[pos + y * row + x / 8] >> (7 - x % 8)) & 1;
                r.at(x, y, 0) = black ? 0 : 1;
            }
        return r;
    }
    const size_t bytes = r.maxval > 255 ? 2 : 1;
    if (b.size() < pos + r.samples.size() * bytes) throw std::runtime_error("short PNM data in " + path);
    for (size_t i = 0; i < r.samples.size(); ++i)
        r.samples[i] = bytes == 2 ? uint16_t(b[pos + 2 * i] << 8 | b[pos + 2 * i + 1]) : b[pos + i];
    return r;
}

void write_netpbm(const std::string& path, const Raster& r, bool pam) {
    std::string head;
    if (pam || r.depth == 2 || r.depth == 4) {
        head = "P7\nWIDTH " + std::to_string(r.width) + "\nHEIGHT " + std::to_string(r.height) +
               "\nDEPTH " + std::to_string(r.depth) + "\nMAXVAL " + std::to_string(r.maxval) +
               "\nTUPLTYPE " +
               (r.depth == 1 ? "GRAYSCALE" : r.depth == 2 ? "GRAYSCALE_ALPHA" : r.depth == 3 ? "RGB" : "RGB_ALPHA") +
               "\nENDHDR\n";
    } else {
        head = std::string(r.depth == 1 ? "P5" : "P6") + "\n" + std::to_string(r.width) + " " +
               std::to_string(r.height) + "\n" + std::to_string(r.maxval) + "\n";
    }
    test::Bytes b(head.begin(), head.end());
    for (const uint16_t s : r.samples) {
        if (r.maxval > 255) b.push_back(uint8_t(s >> 8));
        b.push_back(uint8_t(s));
    }
    test::write_file(path, b);
}

const char* const PILLOW_SCRIPT = R"PY(
import sys
from PIL import Image

def decode(src, dst):
    im = Image.open(src)
    im.load()
    m = im.mode
    if m in ("I;16", "I;16B", "I;16L", "I;16N"):
        depth, maxval, data = 1, 65535, im.tobytes("raw", "I;16B")
    else:
        if m == "P":
            im = im.convert("RGBA" if "transparency" in im.info else "RGB")
        elif m == "1":
            im = im.convert("L")
        elif m == "PA":
            im = im.convert("RGBA")
        elif m not in ("L", "LA", "RGB", "RGBA"):
            raise SystemExit("no neutral form for Pillow mode " + m)
        depth, maxval, data = len(im.mode), 255, im.tobytes()
    with open(dst, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nENDHDR\n"
                % (im.width, im.height, depth, maxval))
        f.write(data)

def value(text):
    return int(text) if text.lstrip("-").isdigit() else text

def encode(dst, fmt, mode, w, h, raw, rest):
    with open(raw, "rb") as f:
        data = f.read()
    size = (int(w), int(h))
    if mode == "1":
        im = Image.frombytes("L", size, data).convert("1", dither=Image.Dither.NONE)
    else:
        im = Image.frombytes(mode, size, data)
    if mode == "P":
        with open(rest[0], "rb") as f:
            im.putpalette(f.read())
        rest = rest[1:]
    options = dict(kv.split("=", 1) for kv in rest)
    im.save(dst, fmt, **{k: value(v) for k, v in options.items()})

if sys.argv[1] == "decode":
    decode(sys.argv[2], sys.argv[3])
else:
    encode(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], sys.argv[8:])
)PY";

void palette_colour(int i, uint8_t rgb[3]) {
    rgb[0] = uint8_t(i * 73 + 19);  // 73 is odd: 256 different reds
    rgb[1] = uint8_t(i * 151 + 200);
    rgb[2] = uint8_t(255 - i * 29);
}

Raster indexed_picture(int width, int height, int count, std::vector<int>* indices,
                       std::vector<uint8_t>* rgb_palette) {
    Raster r(width, height, 3, 255);
    std::vector<bool> used(size_t(count), false);
    const int half = width * height / 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int n = y * width + x;
            // Runs of four in the first half, a new colour every pixel in the second.
            const int i = n < half ? (n / 4) % count : (n - half) % count;
            used[size_t(i)] = true;
            if (indices) indices->push_back(i);
            uint8_t rgb[3];
            palette_colour(i, rgb);
            for (int c = 0; c < 3; ++c) r.at(x, y, c) = rgb[c];
        }
    for (int i = 0; i < count; ++i)
        if (!used[size_t(i)]) throw std::logic_error("picture too small for its colours");
    if (rgb_palette) {
        for (int i = 0; i < count; ++i) {
            uint8_t rgb[3];
            palette_colour(i, rgb);
            rgb_palette->insert(rgb_palette->end(), rgb, rgb + 3);
        }
    }
    return r;
}

uint16_t test_sample(int x, int y, int c, int width, unsigned maxval) {
    uint32_t h = x < width / 2 ? uint32_t(y * 3 + c * 5 + 1) : uint32_t(x * 31 + y * 17 + c * 7);
    h *= 2654435761u;
    h ^= h >> 15;
    return uint16_t(h % (maxval + 1));
}

unsigned buffer_sample(const std::vector<uint8_t>& buf, Layout l, size_t i, int c) {
    if (l.bytes == 1) return buf[i * l.samples + (l.samples == 1 ? 0 : c)];
    const size_t s = i * l.samples + (l.samples == 1 ? 0 : c < 3 ? 2 - c : 3);
    return unsigned(buf[2 * s] | buf[2 * s + 1] << 8);
}

std::vector<uint8_t> make_buffer(const Raster& r, Layout l) {
    std::vector<uint8_t> buf;
    const int bits = r.maxval > 255 ? 16 : 8;
    for (size_t i = 0; i < size_t(r.width) * r.height; ++i)
        for (int s = 0; s < l.samples; ++s) {
            const int c = l.bytes == 2 && l.samples == 4 && s < 3 ? 2 - s : s;  // Bgrx64 order
            const unsigned v = at_width(r.samples[i * r.depth + c], bits, l.bytes * 8);
            if (l.bytes == 2) buf.push_back(uint8_t(v));
            buf.push_back(uint8_t(l.bytes == 2 ? v >> 8 : v));
        }
    return buf;
}

Raster sample_picture(int width, int height, int depth, int bits) {
    Raster r(width, height, depth, bits == 16 ? 65535 : 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < depth; ++c) r.at(x, y, c) = test_sample(x, y, c, width, r.maxval);
    return r;
}

}  // namespace vola::interop
