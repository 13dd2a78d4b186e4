// Calls from several threads at once: the converters, the pixel-array
// operations and the picture layer share no mutable state, so each thread
// gets what a lone call gets; the status-style readers and writers of vola.h
// share only their status word. scripts/tsan.sh runs these tests (all named
// Thread*) under ThreadSanitizer, which reports any access two threads race on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola.h"
#include "vola_picture.h"

#if defined(__SANITIZE_THREAD__)
#define VOLA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOLA_UNDER_TSAN 1
#endif
#endif

namespace {

using vola::test::Bytes;

constexpr int THREADS = 4;
// Rounds per thread: enough for the threads' calls to overlap.
constexpr int ROUNDS = 8;

// Runs work(t) for t = 0 .. THREADS - 1, each on a thread of its own, all
// started before any is joined.
void run_threads(const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
}

// A row of distinct bytes.
Bytes varied(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + (i >> 8) * 17 + seed);
    return b;
}

using Converter = void (*)(const void*, void*, int);

TEST(Thread, ConvertersGiveEveryThreadTheLoneResult) {
    struct Case { const char* name; Converter f; int src_bytes; int dst_bytes; };
    const Case cases[] = {
        {"duplicate_8_16_1", duplicate_8_16_1, 1, 2}, {"duplicate_16_16", duplicate_16_16, 2, 2},
        {"duplicate_8_16_4", duplicate_8_16_4, 4, 8}, {"lut_16_8_1", lut_16_8_1, 2, 1},
        {"lut_16_8_4", lut_16_8_4, 8, 4},
    };
    // Long enough for the vector loops and the tail.
    const int pixels = 4099;
    std::vector<Bytes> sources, expected;
    for (const Case& c : cases) {
        sources.push_back(varied(size_t(pixels) * c.src_bytes, unsigned(sources.size())));
        Bytes out(size_t(pixels) * c.dst_bytes);
        c.f(sources.back().data(), out.data(), pixels);
        expected.push_back(out);
    }
    std::vector<int> mismatches(THREADS, 0);
    run_threads([&](int t) {
        for (int round = 0; round < ROUNDS; ++round)
            for (size_t k = 0; k < std::size(cases); ++k) {
                Bytes out(expected[k].size(), 0xEE);
                cases[k].f(sources[k].data(), out.data(), pixels);
                if (out != expected[k]) ++mismatches[t];
            }
    });
    EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

TEST(Thread, PixelArraysGiveEveryThreadTheLoneResult) {
    const int sw = 37, sh = 23, dw = 101, dh = 59;
    std::vector<uint32_t> src(size_t(sw) * sh);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i * 2654435761u);
    std::vector<uint32_t> scaled(size_t(dw) * dh), copied(size_t(dw) * dh, 7);
    vola_scale(scaled.data(), dw, dh, src.data(), sw, sh);
    CopyTIMImage(src.data(), sw, 3, 2, 30, 20, copied.data(), dw, 5, 4, 90, 50);
    std::vector<int> mismatches(THREADS, 0);
    run_threads([&](int t) {
        for (int round = 0; round < ROUNDS; ++round) {
            std::vector<uint32_t> s(scaled.size()), c(copied.size(), 7);
            vola_scale(s.data(), dw, dh, src.data(), sw, sh);
            CopyTIMImage(src.data(), sw, 3, 2, 30, 20, c.data(), dw, 5, 4, 90, 50);
            if (s != scaled || c != copied) ++mismatches[t];
        }
    });
    EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

// What one save to memory and the load of its bytes gave.
struct RoundTrip {
    int save_status = -1;
    Bytes file;
    int load_status = -1;
    Bytes rgba;
    std::string detail;
    bool operator==(const RoundTrip&) const = default;
};

// Saves a small picture as format through the picture layer and loads the
// bytes back; formats the layer cannot handle yet give their statuses only.
RoundTrip round_trip(int format) {
    const int w = 5, h = 3;
    Bytes rgba = varied(size_t(w) * h * 4, unsigned(format));
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    vola_picture pic = vola::test::rgba_picture(w, h, rgba.data());
    vola_save_options so;
    vola_save_options_init(&so);
    so.format = format;
    RoundTrip r;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    r.save_status = vola_save_memory(&pic, &so, &data, &size, &msg);
    if (r.save_status != VOLA_STATUS_OK) return r;
    r.file.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    vola_free(data);
    vola_picture* loaded = nullptr;
    r.load_status = vola_load_memory(r.file.data(), r.file.size(), nullptr, &loaded, &msg);
    if (r.load_status == VOLA_STATUS_OK && loaded) {
        r.rgba.assign(loaded->rgba, loaded->rgba + size_t(loaded->width) * loaded->height * 4);
        r.detail = loaded->detail;
    }
    vola_picture_free(loaded);
    return r;
}

TEST(Thread, PictureLayerGivesEveryThreadTheLoneResult) {
    const int formats[] = {VOLA_FILE_TIM, VOLA_FILE_BMP, VOLA_FILE_SGI, VOLA_FILE_TIFF,
                           VOLA_FILE_ILBM, VOLA_FILE_TPX, VOLA_FILE_PNG};
    std::vector<RoundTrip> expected;
    for (int f : formats) expected.push_back(round_trip(f));
    std::vector<int> mismatches(THREADS, 0);
    run_threads([&](int t) {
        for (int round = 0; round < ROUNDS; ++round)
            for (size_t k = 0; k < std::size(formats); ++k)
                if (!(round_trip(formats[k]) == expected[k])) ++mismatches[t];
    });
    EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

// What one thread's status-style writers and readers gave on its own files.
struct StatusStyleResult {
    int statuses[6] = {};
    Bytes files[3];
    Bytes pixels[3];
    bool operator==(const StatusStyleResult& o) const {
        return std::equal(std::begin(statuses), std::end(statuses), std::begin(o.statuses)) &&
               std::equal(std::begin(files), std::end(files), std::begin(o.files)) &&
               std::equal(std::begin(pixels), std::end(pixels), std::begin(o.pixels));
    }
};

// Writes a 9x4 picture as SGI, TIFF and TPX files of thread t in dir and
// reads each back.
StatusStyleResult status_style_io(const vola::test::TempDir& dir, int t) {
    const int w = 9, h = 4;
    const Bytes rgba = varied(size_t(w) * h * 4, 3);
    const std::string base = dir.file("t" + std::to_string(t));
    const std::string paths[3] = {base + ".rgb", base + ".tif", base + ".tpx"};
    StatusStyleResult r;
    r.statuses[0] = vola_write_rgb(paths[0].c_str(), rgba.data(), w, 4, 1, 4, 1, w, h);
    r.statuses[1] = vola_write_tif(paths[1].c_str(), rgba.data(), w, 4, 1, 4, 1, w, h);
    r.statuses[2] = vola_write_tpx(paths[2].c_str(), rgba.data(), w, 4, 4, 1, w, h, 0);
    for (int k = 0; k < 3; ++k) {
        r.files[k] = vola::test::read_file(paths[k]);
        r.pixels[k].assign(rgba.size(), 0xEE);
    }
    r.statuses[3] = vola_read_rgb(paths[0].c_str(), r.pixels[0].data(), w, 4, 1);
    r.statuses[4] = vola_read_tif(paths[1].c_str(), r.pixels[1].data(), w, 4, 1, nullptr, nullptr);
    r.statuses[5] = vola_read_tpx(paths[2].c_str(), r.pixels[2].data(), w, 4, 1);
    return r;
}

// The status-style readers and writers store their status in the process-wide
// vola_errno, so calls of theirs must not overlap; everything else they do
// is per call. Here they run side by side on separate files and only their
// return values and files are compared. ThreadSanitizer reports the status
// word itself unless told otherwise, as scripts/tsan.sh does with
// tests/tsan.supp; everything else the calls touch must be race-free.
TEST(ThreadStatusStyle, ReadersAndWritersOnSeparateFiles) {
#ifdef VOLA_UNDER_TSAN
    const char* options = std::getenv("TSAN_OPTIONS");
    if (!options || !std::strstr(options, "tsan.supp"))
        GTEST_SKIP() << "every status-style call stores its status in vola_errno; run through scripts/tsan.sh";
#endif
    vola::test::TempDir dir;
    const StatusStyleResult expected = status_style_io(dir, THREADS);
    for (int s : expected.statuses) ASSERT_EQ(s, VOLA_OK);
    std::vector<int> mismatches(THREADS, 0);
    run_threads([&](int t) {
        for (int round = 0; round < ROUNDS; ++round)
            if (!(status_style_io(dir, t) == expected)) ++mismatches[t];
    });
    EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

}  // namespace
