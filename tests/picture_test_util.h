// Helpers shared by the picture layer's format tests: a picture record over
// a caller's pixels, a load that keeps its status, picture and message
// together, and the check that files with bytes
// changed and cut anywhere either load whole or are refused.
#ifndef VOLA_TESTS_PICTURE_TEST_UTIL_H
#define VOLA_TESTS_PICTURE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vola_picture.h"

namespace vola::test {

struct PictureFree {
    void operator()(vola_picture* p) const { vola_picture_free(p); }
};
using Picture = std::unique_ptr<vola_picture, PictureFree>;

// A picture record of w x h RGBA8 pixels that the caller owns, every other
// field zero.
inline vola_picture rgba_picture(int w, int h, uint8_t* rgba) {
    vola_picture p{};
    p.struct_size = sizeof p;
    p.width = w;
    p.height = h;
    p.rgba = rgba;
    return p;
}

// One load or probe from memory: its status, picture and message.
struct Loaded {
    int status = -1;
    Picture pic;
    std::string message;
};

inline Loaded load(const std::vector<uint8_t>& b, const vola_load_options* opt = nullptr, bool probe = false) {
    Loaded l;
    vola_picture* p = nullptr;
    vola_message msg;
    l.status = probe ? vola_probe_memory(b.data(), b.size(), opt, &p, &msg)
                     : vola_load_memory(b.data(), b.size(), opt, &p, &msg);
    l.pic.reset(p);
    l.message = msg.text;
    return l;
}

// The picture saved to memory in format with the default options; empty
// when the save fails, its message in *msg when asked for.
inline std::vector<uint8_t> saved(const vola_picture& pic, int format, std::string* msg = nullptr) {
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = format;
    void* data = nullptr;
    size_t size = 0;
    vola_message m;
    const int st = vola_save_memory(&pic, &o, &data, &size, &m);
    if (msg) *msg = m.text;
    std::vector<uint8_t> out;
    if (st == VOLA_STATUS_OK) out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return out;
}

// Loads and probes 400 mutations of each seed (one to four bytes changed,
// every fifth also cut short): each either succeeds with a whole picture or
// refuses with no picture. Out-of-bounds reads show in the sanitizer build.
inline void expect_mutations_load_or_refuse(const std::vector<std::vector<uint8_t>>& seeds) {
    uint32_t r = 2024;
    auto next = [&r] {
        r = r * 1103515245u + 12345u;
        return r >> 8;
    };
    for (const auto& seed : seeds)
        for (int k = 0; k < 400; ++k) {
            std::vector<uint8_t> b = seed;
            const int flips = 1 + int(next() % 4);
            for (int f = 0; f < flips; ++f) b[next() % b.size()] = uint8_t(next());
            if (k % 5 == 0) b.resize(next() % b.size());
            for (const bool probe : {false, true}) {
                vola_picture* pic = nullptr;
                const int st = probe ? vola_probe_memory(b.data(), b.size(), nullptr, &pic, nullptr)
                                     : vola_load_memory(b.data(), b.size(), nullptr, &pic, nullptr);
                if (st == VOLA_STATUS_OK) {
                    ASSERT_NE(pic, nullptr);
                    EXPECT_GT(pic->width, 0);
                    EXPECT_GT(pic->height, 0);
                    if (!probe) {
                        ASSERT_NE(pic->rgba, nullptr);
                        // Touch the last pixel so that a short buffer shows.
                        const size_t last = (size_t(pic->width) * pic->height - 1) * 4;
                        EXPECT_LE(pic->rgba[last + 3], 255);
                    }
                } else {
                    EXPECT_EQ(pic, nullptr);
                }
                vola_picture_free(pic);
            }
        }
}

}  // namespace vola::test

#endif
