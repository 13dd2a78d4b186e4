// The shared harness of the vola benchmarks.
#include "bench_common.h"

#include "heap_probe.h"
#include "vola_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <memory>

namespace vbench {
namespace {

int size_from_env() {
    const char* s = std::getenv("VOLA_BENCH_SIZE");
    const int n = s ? std::atoi(s) : 0;
    return n >= 16 && n <= 16384 ? n : 4096;
}

template <class T, class Make>
const std::vector<T>& cached(std::unique_ptr<std::vector<T>>& slot, Make&& make) {
    if (!slot) {
        slot = std::make_unique<std::vector<T>>();
        make(*slot);
    }
    return *slot;
}

// The scratch directory, made on first use and removed at exit.
const std::string& directory() {
    static std::string dir;
    if (dir.empty()) {
        std::string base = "/tmp";
        if (const char* env = std::getenv("VOLA_BENCH_DIR")) base = env;
        else if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
        std::string templ = base + "/vola-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) {
            std::perror("vola bench: mkdtemp");
            std::exit(1);
        }
        dir = templ;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The case being run; a new name replaces it, so only one case's buffers live.
struct Current {
    std::string name;
    std::unique_ptr<Case> c;
    std::string error;
};
Current g_current;

Case& current_case(const std::string& name, const std::function<Case()>& factory) {
    if (!g_current.c || g_current.name != name) {
        g_current.c.reset();
        g_current.error.clear();
        g_current.name = name;
        g_current.c = std::make_unique<Case>(factory());
    }
    return *g_current.c;
}

// Reads a buffer three times the size of the last-level cache, so that every
// timed run starts with the caches holding none of its data, as a reader
// called on a fresh file and a fresh buffer would. Reading leaves the lines
// clean, so their eviction costs the timed run nothing.
void cold_caches() {
    constexpr size_t BYTES = size_t(48) << 20;
    static const uint8_t* buf = scratch(4, BYTES);
    uint64_t sum = 0;
    for (size_t i = 0; i < BYTES; i += 64) sum += buf[i];
    benchmark::DoNotOptimize(sum);
}

void run_case(benchmark::State& st, const std::string& name, const std::function<Case()>& factory) {
    Case& c = current_case(name, factory);
    if (!c.run) {
        st.SkipWithError(c.skip.empty() ? "the case could not be set up" : c.skip.c_str());
        return;
    }
    // One untimed call checks the result and measures the heap it takes.
    heap::reset_peak();
    const size_t base = heap::current();
    const int status = c.run();
    const size_t heap_bytes = heap::peak() - base;
    if (status != 0) {
        const std::string msg = "status " + std::to_string(status);
        st.SkipWithError(msg.c_str());
        return;
    }
    if (c.check) {
        const std::string why = c.check();
        if (!why.empty()) {
            st.SkipWithError(why.c_str());
            return;
        }
    }

    // The outside program, once, untimed here (it times itself).
    double other = -1, other_base = -1;
    if (c.other) other = c.other();
    if (c.other_base) other_base = c.other_base();

    std::vector<double> ours, limit, peer, copy_in;
    unsigned turn = 0;
    for (auto _ : st) {
        // The order rotates so that none of the four always runs first.
        double t_ours = 0, t_limit = 0, t_peer = 0, t_copy_in = 0;
        for (unsigned j = 0; j < 4; ++j) {
            switch ((j + turn) % 4) {
                case 0: {
                    cold_caches();
                    const double t0 = now();
                    benchmark::DoNotOptimize(c.run());
                    t_ours = now() - t0;
                    break;
                }
                case 1:
                    if (c.limit) {
                        cold_caches();
                        t_limit = c.limit();
                    }
                    break;
                case 2:
                    if (c.peer) {
                        cold_caches();
                        const double t0 = now();
                        c.peer();
                        t_peer = now() - t0;
                    }
                    break;
                default:
                    if (c.copy_in) {
                        cold_caches();
                        t_copy_in = c.copy_in();
                    }
                    break;
            }
        }
        ++turn;
        st.SetIterationTime(t_ours);
        ours.push_back(t_ours);
        if (c.limit) limit.push_back(t_limit);
        if (c.peer) peer.push_back(t_peer);
        if (c.copy_in) copy_in.push_back(t_copy_in);
    }

    const double mb = double(c.bytes) / 1e6;
    const double m_ours = median(ours);
    st.SetBytesProcessed(int64_t(c.bytes) * int64_t(st.iterations()));
    st.counters["MB/s"] = mb / m_ours;
    st.counters["ms"] = m_ours * 1e3;
    // The tail: the slowest round over the median one.
    st.counters["slowest_x_median"] = *std::max_element(ours.begin(), ours.end()) / m_ours;
    if (c.limit) {
        const double m_limit = median(limit);
        st.counters["limit_MB/s"] = mb / m_limit;
        st.counters["x_limit"] = m_ours / m_limit;
        if (c.peer) st.counters["peer_x_limit"] = median(peer) / m_limit;
    }
    if (c.copy_in) st.counters["x_copy_in"] = m_ours / median(copy_in);
    if (c.peer) {
        st.counters["peer_MB/s"] = mb / median(peer);
        st.counters["x_peer"] = m_ours / median(peer);
        st.counters["peer_slowest_x_median"] = *std::max_element(peer.begin(), peer.end()) / median(peer);
    }
    if (c.size_x_peer > 0) st.counters["size_x_peer"] = c.size_x_peer;
    if (other > 0) {
        st.counters["other_ms"] = other * 1e3;
        st.counters["x_other"] = m_ours / other;
    }
    if (other_base > 0) st.counters["other_base_ms"] = other_base * 1e3;
    if (heap::active()) st.counters["heap_KiB"] = double(heap_bytes) / 1024.0;
    // The label names the targets, so that a results file says what it was held to.
    std::string label;
    char t[64];
    if (c.target > 0) {
        std::snprintf(t, sizeof t, "x_limit<=%.2f", c.target);
        label = t;
    }
    if (c.peer_target > 0) {
        std::snprintf(t, sizeof t, "x_peer<=%.2f", c.peer_target);
        label += (label.empty() ? "" : " ") + std::string(t);
    }
    if (c.other_target > 0) {
        std::snprintf(t, sizeof t, "x_other<=%.2f", c.other_target);
        label += (label.empty() ? "" : " ") + std::string(t);
    }
    if (c.peer) label += (label.empty() ? "" : " ") + std::string("peer=") + c.peer_name;
    if (c.other) label += (label.empty() ? "" : " ") + std::string("other=") + c.other_name;
    st.SetLabel(label);
}

}  // namespace

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int width() {
    static const int w = size_from_env();
    return w;
}
int height() { return width(); }

uint8_t sample(int x, int y, int c) {
    const int w = width(), h = height();
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!bottom && !right)  // smooth: each value holds for 4 pixels across
        return uint8_t((x >> 2) + (y >> 3) + 64 * c);
    if (!bottom)  // flat tiles of 256 x 256
        return uint8_t(((x >> 8) * 37 + (y >> 8) * 91 + c * 53) * 7);
    if (!right)  // fine detail: neighbours differ
        return uint8_t(x * 7 + y * 13 + c * 29 + ((x * y) >> 3));
    const int dx = x - 3 * w / 4, dy = y - 3 * h / 4;  // rings
    return uint8_t(((dx * dx + dy * dy) >> 9) + c * 30);
}

const std::vector<uint8_t>& rgbx32() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        v.resize(pixels() * 4);
        size_t i = 0;
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x)
                for (int c = 0; c < 4; ++c) v[i++] = sample(x, y, c);
    });
}

const std::vector<uint8_t>& bgrx64() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        const auto& rgbx = rgbx32();
        v.resize(pixels() * 8);
        static constexpr int from[4] = {2, 1, 0, 3};
        for (size_t p = 0; p < pixels(); ++p)
            for (int k = 0; k < 4; ++k) {
                v[8 * p + 2 * k] = rgbx[4 * p + from[k]];
                v[8 * p + 2 * k + 1] = rgbx[4 * p + from[k]];
            }
    });
}

const std::vector<uint8_t>& grey8() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        const auto& rgbx = rgbx32();
        v.resize(pixels());
        for (size_t p = 0; p < pixels(); ++p) v[p] = rgbx[4 * p];
    });
}

const std::vector<uint8_t>& grey16() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        const auto& g = grey8();
        v.resize(pixels() * 2);
        for (size_t p = 0; p < pixels(); ++p) v[2 * p] = v[2 * p + 1] = g[p];
    });
}

const std::vector<uint8_t>& indices(int bits) {
    static std::unique_ptr<std::vector<uint8_t>> slots[9];
    return cached(slots[bits & 7 ? bits : 8], [bits](std::vector<uint8_t>& v) {
        const auto& g = grey8();
        v.resize(pixels());
        for (size_t p = 0; p < pixels(); ++p) v[p] = uint8_t(g[p] >> (8 - bits));
    });
}

namespace {

// A deterministic random source (splitmix64), so every run builds the same photo.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float signed_unit() { return float(int64_t(next() >> 11) - (int64_t(1) << 52)) / float(int64_t(1) << 52); }
};

// One diamond-square field on a (n + 1) x (n + 1) grid, n a power of two:
// each level halves the step and scales the random offsets by roughness.
std::vector<float> plasma(size_t n, uint64_t seed, float roughness) {
    const size_t s = n + 1;
    std::vector<float> g(s * s, 0.0f);
    Random rnd{seed};
    auto at = [&](size_t x, size_t y) -> float& { return g[y * s + x]; };
    at(0, 0) = rnd.signed_unit();
    at(n, 0) = rnd.signed_unit();
    at(0, n) = rnd.signed_unit();
    at(n, n) = rnd.signed_unit();
    float scale = 1.0f;
    for (size_t step = n; step > 1; step /= 2) {
        const size_t half = step / 2;
        for (size_t y = half; y < n; y += step)  // diamonds: centres of squares
            for (size_t x = half; x < n; x += step)
                at(x, y) = 0.25f * (at(x - half, y - half) + at(x + half, y - half) +
                                    at(x - half, y + half) + at(x + half, y + half)) +
                           scale * rnd.signed_unit();
        for (size_t y = 0; y <= n; y += half)  // squares: midpoints of edges
            for (size_t x = (y / half) % 2 ? 0 : half; x <= n; x += step) {
                float sum = 0;
                int count = 0;
                if (x >= half) sum += at(x - half, y), ++count;
                if (x + half <= n) sum += at(x + half, y), ++count;
                if (y >= half) sum += at(x, y - half), ++count;
                if (y + half <= n) sum += at(x, y + half), ++count;
                at(x, y) = sum / float(count) + scale * rnd.signed_unit();
            }
        scale *= roughness;
    }
    return g;
}

// A box blur of radius r along rows of a w x h field with the given stride,
// edges clamped; twice across and down it is close to a Gaussian.
void box_blur(std::vector<float>& f, size_t w, size_t h, size_t stride, size_t step, int r) {
    std::vector<float> line(std::max(w, h));
    const float k = 1.0f / float(2 * r + 1);
    const size_t count = step == 1 ? h : w, length = step == 1 ? w : h;
    for (size_t l = 0; l < count; ++l) {
        float* base = step == 1 ? &f[l * stride] : &f[l];
        const size_t pitch = step == 1 ? 1 : stride;
        for (size_t i = 0; i < length; ++i) line[i] = base[i * pitch];
        auto get = [&](long i) { return line[size_t(std::clamp<long>(i, 0, long(length) - 1))]; };
        float sum = 0;
        for (long i = -r; i <= r; ++i) sum += get(i);
        for (size_t i = 0; i < length; ++i) {
            base[i * pitch] = sum * k;
            sum += get(long(i) + r + 1) - get(long(i) - r);
        }
    }
}

}  // namespace

namespace {

// The photo-like picture of w x h pixels as Rgbx32 (see photo_rgbx32).
void make_photo(std::vector<uint8_t>& v, size_t w, size_t h) {
    size_t n = 1;
    while (n < std::max(w, h)) n *= 2;
    v.assign(w * h * 4, 255);
    for (int c = 0; c < 3; ++c) {
        std::vector<float> f = plasma(n, 0x766F6C61u + uint64_t(c) * 7919u, 0.78f);
        for (int pass = 0; pass < 2; ++pass) {
            box_blur(f, w, h, n + 1, 1, 2);
            box_blur(f, w, h, n + 1, n + 1, 2);
        }
        float lo = f[0], hi = f[0];
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                lo = std::min(lo, f[y * (n + 1) + x]);
                hi = std::max(hi, f[y * (n + 1) + x]);
            }
        const float k = hi > lo ? 235.0f / (hi - lo) : 0.0f;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                v[4 * (y * w + x) + size_t(c)] = uint8_t(10.0f + (f[y * (n + 1) + x] - lo) * k + 0.5f);
    }
    // Flat shapes over the field: discs and rectangles of one colour.
    struct Shape {
        bool disc;
        double x0, y0, x1, y1;  // fractions of the picture; a disc: centre and radius
        uint8_t r, g, b;
    };
    static constexpr Shape shapes[] = {
        {false, 0.05, 0.08, 0.30, 0.22, 250, 250, 245},
        {true, 0.70, 0.25, 0.12, 0, 200, 30, 40},
        {false, 0.40, 0.55, 0.48, 0.95, 20, 20, 24},
        {true, 0.22, 0.72, 0.08, 0, 240, 200, 20},
        {false, 0.60, 0.70, 0.92, 0.78, 40, 90, 160},
        {true, 0.85, 0.88, 0.05, 0, 255, 255, 255},
    };
    for (const Shape& s : shapes) {
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const double fx = double(x) / double(w), fy = double(y) / double(h);
                const bool in = s.disc ? (fx - s.x0) * (fx - s.x0) + (fy - s.y0) * (fy - s.y0) <
                                             s.x1 * s.x1
                                       : fx >= s.x0 && fx < s.x1 && fy >= s.y0 && fy < s.y1;
                if (!in) continue;
                uint8_t* p = &v[4 * (y * w + x)];
                p[0] = s.r;
                p[1] = s.g;
                p[2] = s.b;
            }
    }
}

}  // namespace

const std::vector<uint8_t>& photo_rgbx32() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) { make_photo(v, size_t(width()), size_t(height())); });
}

const std::vector<uint8_t>& photo_rgbx32(int size) {
    if (size == width() && size == height()) return photo_rgbx32();
    static std::map<int, std::unique_ptr<std::vector<uint8_t>>> slots;
    return cached(slots[size], [size](std::vector<uint8_t>& v) { make_photo(v, size_t(size), size_t(size)); });
}

const std::vector<uint8_t>& photo_bgrx64() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        const auto& rgbx = photo_rgbx32();
        v.resize(pixels() * 8);
        static constexpr int from[4] = {2, 1, 0, 3};
        for (size_t p = 0; p < pixels(); ++p)
            for (int k = 0; k < 4; ++k) v[8 * p + 2 * k] = v[8 * p + 2 * k + 1] = rgbx[4 * p + from[k]];
    });
}

const std::vector<uint8_t>& photo_grey8() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        const auto& rgbx = photo_rgbx32();
        v.resize(pixels());
        for (size_t p = 0; p < pixels(); ++p)
            v[p] = uint8_t((77 * rgbx[4 * p] + 150 * rgbx[4 * p + 1] + 29 * rgbx[4 * p + 2] + 128) >> 8);
    });
}

const std::vector<uint8_t>& photo_indices(int bits) {
    static std::unique_ptr<std::vector<uint8_t>> slots[9];
    return cached(slots[bits & 7 ? bits : 8], [bits](std::vector<uint8_t>& v) {
        const auto& g = photo_grey8();
        v.resize(pixels());
        for (size_t p = 0; p < pixels(); ++p) v[p] = uint8_t(g[p] >> (8 - bits));
    });
}

const std::vector<uint8_t>& palette_bgrx() {
    static std::unique_ptr<std::vector<uint8_t>> slot;
    return cached(slot, [](std::vector<uint8_t>& v) {
        v.resize(1024);
        for (int i = 0; i < 256; ++i) {
            v[4 * i] = uint8_t(i);            // blue
            v[4 * i + 1] = uint8_t(255 - i);  // green
            v[4 * i + 2] = uint8_t(i * 5);    // red
            v[4 * i + 3] = 0;
        }
    });
}

const std::vector<uint32_t>& clut_xrgb() {
    static std::unique_ptr<std::vector<uint32_t>> slot;
    return cached(slot, [](std::vector<uint32_t>& v) {
        const auto& pal = palette_bgrx();
        v.resize(256);
        for (int i = 0; i < 256; ++i)
            v[i] = (uint32_t(pal[4 * i + 2]) | uint32_t(pal[4 * i + 1]) << 8 |
                    uint32_t(pal[4 * i]) << 16)
                   << 8;
    });
}

std::vector<uint8_t> expand(const std::vector<uint8_t>& idx, const uint8_t* palette,
                            int bytes_per_sample) {
    std::vector<uint8_t> out(idx.size() * 4 * size_t(bytes_per_sample), 0);
    for (size_t p = 0; p < idx.size(); ++p) {
        const uint8_t* e = palette + 4 * idx[p];
        if (bytes_per_sample == 1) {
            const uint8_t px[4] = {e[2], e[1], e[0], e[3]};
            std::memcpy(&out[4 * p], px, 4);
        } else {
            const uint8_t px[8] = {0, e[0], 0, e[1], 0, e[2], 0, e[3]};
            std::memcpy(&out[8 * p], px, 8);
        }
    }
    return out;
}

std::string same(const void* got, const void* want, size_t n, const std::string& what) {
    const auto* a = static_cast<const uint8_t*>(got);
    const auto* b = static_cast<const uint8_t*>(want);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return what + " differs at byte " + std::to_string(i) + ": " + std::to_string(a[i]) +
                   " instead of " + std::to_string(b[i]);
    return {};
}

std::string path(const std::string& name) { return directory() + "/" + name; }

std::string run_command(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return ::pclose(p) == 0 ? out : std::string();
}

const std::string& input(const std::string& name,
                         const std::function<bool(const std::string&)>& make) {
    static std::map<std::string, std::string> made;
    static const std::string none;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string p = path(name);
    if (!make(p)) {
        std::fprintf(stderr, "vola bench: could not make %s\n", name.c_str());
        return none;
    }
    return made.emplace(name, p).first->second;
}

size_t file_size(const std::string& p) {
    struct stat s;
    return ::stat(p.c_str(), &s) == 0 ? size_t(s.st_size) : 0;
}

bool write_bytes(const std::string& p, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> read_bytes(const std::string& p) {
    std::vector<uint8_t> b(file_size(p));
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return {};
    const size_t got = std::fread(b.data(), 1, b.size(), f);
    std::fclose(f);
    if (got != b.size()) b.clear();
    return b;
}

std::function<int()> layer_load(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    return [bytes = std::move(bytes)] {
        vola_picture* p = nullptr;
        const int st = vola_load_memory(bytes->data(), bytes->size(), nullptr, &p, nullptr);
        vola_picture_free(p);
        return st;
    };
}

uint8_t* scratch(int slot, size_t n) {
    static std::vector<uint8_t> slots[5];
    std::vector<uint8_t>& v = slots[slot % 5];
    if (v.size() < n) {
        v.clear();
        v.shrink_to_fit();
        v.resize(n, 1);  // touches every page
    }
    return v.data();
}

std::function<double()> read_limit(const std::string& file, size_t out_bytes) {
    const size_t fsize = file_size(file);
    return [file, fsize, out_bytes] {
        uint8_t* fb = scratch(0, fsize);
        const uint8_t* src = scratch(1, out_bytes);
        uint8_t* dst = scratch(2, out_bytes);
        const double t0 = now();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = ::read(fd, fb, fsize);
        ::close(fd);
        std::memcpy(dst, src, out_bytes);
        const double t = now() - t0;
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(dst);
        return t;
    };
}

std::function<double()> write_limit(size_t in_bytes, size_t file_bytes) {
    const std::string out = path("limit.out");
    return [out, in_bytes, file_bytes] {
        const uint8_t* fb = scratch(0, file_bytes);
        const uint8_t* src = scratch(1, in_bytes);
        uint8_t* dst = scratch(2, in_bytes);
        const double t0 = now();
        std::memcpy(dst, src, in_bytes);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ssize_t put = ::write(fd, fb, file_bytes);
        ::close(fd);
        const double t = now() - t0;
        benchmark::DoNotOptimize(put);
        benchmark::DoNotOptimize(dst);
        return t;
    };
}

std::function<double()> copy_limit(size_t out_bytes) {
    return [out_bytes] {
        const uint8_t* src = scratch(1, out_bytes);
        uint8_t* dst = scratch(2, out_bytes);
        const double t0 = now();
        std::memcpy(dst, src, out_bytes);
        const double t = now() - t0;
        benchmark::DoNotOptimize(dst);
        return t;
    };
}

void add(const std::string& name, std::function<Case()> factory) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                           [name, factory](benchmark::State& st) { run_case(st, name, factory); })
                  ->UseManualTime()
                  ->Unit(benchmark::kMillisecond);
    // A fixed number of rounds, so that the slowest of them means the same
    // in every case (the tail measurements take 20).
    if (const char* rounds = std::getenv("VOLA_BENCH_ROUNDS"))
        if (std::atoi(rounds) > 0) b->Iterations(std::atoi(rounds));
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("picture", std::to_string(width()) + "x" + std::to_string(height()));
    benchmark::AddCustomContext("heap_probe", heap::active() ? "on" : "off");
    // Several functions print progress lines on standard output by design;
    // they go to /dev/null, and the results to the original standard output.
    std::fflush(stdout);
    const int results_fd = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (results_fd < 0 || null_fd < 0 || ::dup2(null_fd, 1) < 0) {
        std::perror("vola bench: redirecting standard output");
        return 1;
    }
    ::close(null_fd);
    {
        __gnu_cxx::stdio_filebuf<char> buf(results_fd, std::ios::out);
        std::ostream results(&buf);
        const bool colour = ::isatty(results_fd) && !std::getenv("NO_COLOR");
        benchmark::ConsoleReporter console(colour ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_Tabular);
        console.SetOutputStream(&results);
        console.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&console);
        results.flush();
    }
    benchmark::Shutdown();
    g_current.c.reset();
    return 0;
}

}  // namespace vbench
