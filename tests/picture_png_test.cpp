// PNG through the picture layer: every colour type and depth read from files
// libspng's encoder makes here, with tRNS and interlacing; refusals of cut,
// damaged and oversized files; what the writer chooses, and round trips.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

namespace {

using vola::test::Bytes;

using vola::test::Loaded;
using vola::test::load;

// A PNG file libspng writes: rows as the IHDR lays them out (16-bit samples
// big-endian), with the PLTE and tRNS given.
Bytes spng_file(spng_ihdr h, const Bytes& raw, const spng_plte* plte = nullptr, const spng_trns* trns = nullptr) {
    spng_ctx* c = spng_ctx_new(SPNG_CTX_ENCODER);
    EXPECT_NE(c, nullptr);
    spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1);
    EXPECT_EQ(spng_set_ihdr(c, &h), 0);
    if (plte) EXPECT_EQ(spng_set_plte(c, const_cast<spng_plte*>(plte)), 0);
    if (trns) EXPECT_EQ(spng_set_trns(c, const_cast<spng_trns*>(trns)), 0);
    const int err = spng_encode_image(c, raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
    EXPECT_EQ(err, 0) << spng_strerror(err);
    size_t len = 0;
    int e2 = 0;
    void* buf = spng_get_png_buffer(c, &len, &e2);
    Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    std::free(buf);
    spng_ctx_free(c);
    return out;
}

int channels_of(int colour_type) {
    switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
    }
}

// The stored value of sample c at (x, y) for a picture of depth bits.
unsigned sample_value(int x, int y, int c, int depth) {
    const unsigned max = (1u << depth) - 1;
    return (unsigned(x) * 37u + unsigned(y) * 101u + unsigned(c) * 53u + unsigned(x * y) * 7u) % (max + 1);
}

// Packs samples (one entry each, in file order) into PNG rows.
Bytes pack_rows(const std::vector<unsigned>& samples, int width, int height, int per_pixel, int depth) {
    const size_t row_bytes = (size_t(width) * per_pixel * depth + 7) / 8;
    Bytes raw(row_bytes * height, 0);
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * per_pixel; ++i) {
            const unsigned v = samples[size_t(y) * width * per_pixel + i];
            uint8_t* row = raw.data() + y * row_bytes;
            if (depth == 16) {
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else if (depth == 8) {
                row[i] = uint8_t(v);
            } else {
                const int per_byte = 8 / depth;
                row[i / per_byte] |= uint8_t(v << (8 - depth * (i % per_byte + 1)));
            }
        }
    return raw;
}

struct Case {
    int colour_type;
    int depth;
    bool interlaced;
    bool trns;
};

std::string case_name(const Case& k) {
    return "type" + std::to_string(k.colour_type) + "_depth" + std::to_string(k.depth) +
           (k.interlaced ? "_adam7" : "") + (k.trns ? "_trns" : "");
}

// Every colour type at every depth PNG allows, plain and interlaced, with
// and without tRNS where the type takes one.
std::vector<Case> every_case() {
    const struct {
        int type;
        std::vector<int> depths;
    } types[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    std::vector<Case> all;
    for (const auto& t : types)
        for (int d : t.depths)
            for (bool il : {false, true})
                for (bool trns : {false, true})
                    if (!trns || t.type == 0 || t.type == 2 || t.type == 3) all.push_back({t.type, d, il, trns});
    return all;
}

TEST(PicturePng, ReadsEveryColourTypeAndDepth) {
    const int W = 13, H = 7;  // odd sizes leave Adam7 passes partly empty
    for (const Case& k : every_case()) {
        SCOPED_TRACE(case_name(k));
        const int per = channels_of(k.colour_type);
        const unsigned max = (1u << k.depth) - 1;
        const int entries = k.colour_type == 3 ? (k.depth == 8 ? 200 : 1 << k.depth) : 0;
        std::vector<unsigned> samples(size_t(W) * H * per);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < per; ++c)
                    samples[(size_t(y) * W + x) * per + c] =
                        entries ? sample_value(x, y, c, 8) % entries : sample_value(x, y, c, k.depth);
        spng_ihdr h{};
        h.width = W;
        h.height = H;
        h.bit_depth = uint8_t(k.depth);
        h.color_type = uint8_t(k.colour_type);
        h.interlace_method = k.interlaced ? 1 : 0;
        spng_plte plte{};
        spng_trns trns{};
        plte.n_entries = uint32_t(entries);
        for (int i = 0; i < entries; ++i) {
            plte.entries[i].red = uint8_t(i * 3);
            plte.entries[i].green = uint8_t(255 - i);
            plte.entries[i].blue = uint8_t(i * 7 + 1);
        }
        // The key colour is the one at (1, 0), so it occurs.
        const unsigned key[3] = {samples[per + 0], samples[per + (per > 1 ? 1 : 0)], samples[per + (per > 2 ? 2 : 0)]};
        if (k.trns && k.colour_type == 3) {
            trns.n_type3_entries = uint32_t(entries / 2 + 1);
            for (uint32_t i = 0; i < trns.n_type3_entries; ++i) trns.type3_alpha[i] = uint8_t(i * 40 % 256);
        } else if (k.trns) {
            trns.gray = uint16_t(key[0]);
            trns.red = uint16_t(key[0]);
            trns.green = uint16_t(key[1]);
            trns.blue = uint16_t(key[2]);
        }
        const Bytes file = spng_file(h, pack_rows(samples, W, H, per, k.depth), entries ? &plte : nullptr,
                                     k.trns ? &trns : nullptr);
        const Loaded l = load(file);
        ASSERT_EQ(l.status, VOLA_STATUS_OK) << l.message;
        const vola_picture& p = *l.pic;
        EXPECT_EQ(p.format, VOLA_FILE_PNG);
        EXPECT_EQ(p.width, W);
        EXPECT_EQ(p.height, H);
        EXPECT_EQ(p.bits_per_pixel, k.depth * per);
        EXPECT_EQ(p.bits_per_sample, entries ? 8 : k.depth);
        EXPECT_EQ(p.channels, entries ? (k.trns ? 4 : 3) : per);
        EXPECT_EQ(p.has_alpha, per == 2 || per == 4 || k.trns);
        EXPECT_EQ(std::string(p.detail).find("interlaced") != std::string::npos, k.interlaced) << p.detail;
        EXPECT_EQ(std::string(p.detail).find("tRNS") != std::string::npos, k.trns) << p.detail;
        ASSERT_NE(p.rgba, nullptr);
        EXPECT_EQ(p.rgba16 != nullptr, k.depth == 16);
        EXPECT_EQ(p.indices != nullptr, entries != 0);
        if (entries) {
            ASSERT_EQ(p.palette_size, entries);
            EXPECT_EQ(p.palette_rows, 1);
            for (int i = 0; i < entries; ++i) {
                const uint8_t want[4] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue,
                                         k.trns && uint32_t(i) < trns.n_type3_entries ? trns.type3_alpha[i] : uint8_t(255)};
                ASSERT_EQ(std::memcmp(p.palette + 4 * i, want, 4), 0) << "entry " << i;
            }
        }
        long bad = 0;
        for (int i = 0; i < W * H; ++i) {
            const unsigned* s = &samples[size_t(i) * per];
            unsigned want[4];
            if (entries) {
                ASSERT_EQ(p.indices[i], s[0]) << "pixel " << i;
                for (int c = 0; c < 4; ++c) want[c] = p.palette[4 * s[0] + c];
            } else {
                const bool grey = per <= 2;
                for (int c = 0; c < 3; ++c) want[c] = s[grey ? 0 : c];
                want[3] = per == 2 ? s[1] : per == 4 ? s[3] : max;
                if (k.trns) {
                    const bool keyed = grey ? s[0] == key[0] : (s[0] == key[0] && s[1] == key[1] && s[2] == key[2]);
                    want[3] = keyed ? 0 : max;
                }
            }
            for (int c = 0; c < 4; ++c) {
                unsigned w8 = want[c];
                if (!entries && k.depth < 8) w8 = want[c] * 255 / max;
                if (!entries && k.depth == 16) {
                    bad += p.rgba16[4 * i + c] != want[c];
                    w8 = vola::test::rounded8(want[c]);
                }
                bad += p.rgba[4 * i + c] != w8;
            }
        }
        EXPECT_EQ(bad, 0);

        // A probe gives the same facts and no pixels.
        const Loaded pr = load(file, nullptr, true);
        ASSERT_EQ(pr.status, VOLA_STATUS_OK) << pr.message;
        EXPECT_EQ(pr.pic->rgba, nullptr);
        EXPECT_EQ(pr.pic->bits_per_pixel, p.bits_per_pixel);
        EXPECT_STREQ(pr.pic->detail, p.detail);
    }
}

TEST(PicturePng, DetailNamesTheVariant) {
    spng_ihdr h{};
    h.width = 2;
    h.height = 2;
    h.bit_depth = 16;
    h.color_type = 6;
    EXPECT_STREQ(load(spng_file(h, Bytes(32, 0))).pic->detail, "16-bit RGBA");
    spng_plte plte{};
    plte.n_entries = 2;
    spng_trns trns{};
    trns.n_type3_entries = 1;
    h.bit_depth = 8;
    h.color_type = 3;
    h.interlace_method = 1;
    EXPECT_STREQ(load(spng_file(h, Bytes(4, 1), &plte, &trns)).pic->detail, "interlaced, palette with tRNS");
}

// A crc32 for chunks the tests build by hand.
uint32_t crc32_of(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A signature and an IHDR of the given size, then the IDAT and IEND of a
// 1 x 1 grey file: enough for a reader that checks the header first.
Bytes header_only_file(uint32_t width, uint32_t height) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    vola::test::put_text(ihdr, "IHDR");
    vola::test::put_u32be(ihdr, width);
    vola::test::put_u32be(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    vola::test::put_u32be(b, 13);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    vola::test::put_u32be(b, crc32_of(ihdr.data(), ihdr.size()));
    spng_ihdr h{};
    h.width = 1;
    h.height = 1;
    h.bit_depth = 8;
    const Bytes small = spng_file(h, Bytes(1, 0));
    b.insert(b.end(), small.begin() + 33, small.end());  // past the small file's own IHDR
    return b;
}

// A 64 x 64 RGB file whose image data is several kilobytes.
Bytes noisy_file() {
    spng_ihdr h{};
    h.width = 64;
    h.height = 64;
    h.bit_depth = 8;
    h.color_type = 2;
    Bytes raw(64 * 64 * 3);
    uint32_t s = 1;
    for (auto& v : raw) v = uint8_t((s = s * 1103515245u + 12345u) >> 24);
    return spng_file(h, raw);
}

// The offset of the first byte of the named chunk's data.
size_t chunk_data(const Bytes& b, const char* type) {
    for (size_t pos = 8; pos + 8 <= b.size();) {
        const uint32_t len = uint32_t(b[pos]) << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
        if (std::memcmp(&b[pos + 4], type, 4) == 0) return pos + 8;
        pos += 12 + len;
    }
    return 0;
}

TEST(PicturePng, RefusesDamagedFiles) {
    const Bytes good = noisy_file();
    const size_t idat = chunk_data(good, "IDAT");
    ASSERT_GT(idat, 0u);
    struct Damaged {
        const char* name;
        Bytes file;
        int status;
        const char* says;  // part of the message after "PNG: "
    };
    Bytes bad_crc = good;
    bad_crc[idat + 100] ^= 0x40;
    Bytes bad_ihdr_crc = good;
    bad_ihdr_crc[29] ^= 1;
    std::vector<Damaged> cases = {
        {"cut_in_idat", Bytes(good.begin(), good.begin() + idat + 1000), VOLA_STATUS_CORRUPT, ""},
        {"cut_after_ihdr", Bytes(good.begin(), good.begin() + 33), VOLA_STATUS_CORRUPT, ""},
        {"cut_in_ihdr", Bytes(good.begin(), good.begin() + 20), VOLA_STATUS_CORRUPT, ""},
        {"idat_crc", bad_crc, VOLA_STATUS_CORRUPT, spng_strerror(SPNG_ECHUNK_CRC)},
        {"ihdr_crc", bad_ihdr_crc, VOLA_STATUS_CORRUPT, spng_strerror(SPNG_ECHUNK_CRC)},
        {"huge", header_only_file(100000, 100000), VOLA_STATUS_LIMIT, ""},
        {"widest", header_only_file(0x7FFFFFFF, 1), VOLA_STATUS_LIMIT, ""},
        {"zero_width", header_only_file(0, 5), VOLA_STATUS_CORRUPT, ""},
    };
    for (const Damaged& d : cases) {
        SCOPED_TRACE(d.name);
        for (bool probe : {false, true}) {
            const Loaded l = load(d.file, nullptr, probe);
            if (probe && d.status == VOLA_STATUS_CORRUPT && std::string(d.name).find("idat") != std::string::npos) {
                EXPECT_EQ(l.status, VOLA_STATUS_OK) << "a probe reads no image data";
                continue;
            }
            EXPECT_EQ(l.status, d.status) << l.message;
            EXPECT_EQ(l.pic, nullptr);
            EXPECT_EQ(l.message.rfind("PNG: ", 0), 0u) << l.message;
            EXPECT_NE(l.message.find(d.says), std::string::npos) << l.message;
        }
    }
    // Every cut inside the image data is refused, never a picture.
    for (size_t cut = idat; cut + 12 < chunk_data(good, "IEND"); cut += 97) {
        const Loaded l = load(Bytes(good.begin(), good.begin() + cut));
        EXPECT_EQ(l.status, VOLA_STATUS_CORRUPT) << "cut at " << cut << ": " << l.message;
    }
}

TEST(PicturePng, KeepsToTheCallersLimits) {
    const Bytes good = noisy_file();
    vola_load_options opt;
    vola_load_options_init(&opt);
    opt.max_pixels = 64 * 63;
    Loaded l = load(good, &opt);
    EXPECT_EQ(l.status, VOLA_STATUS_LIMIT) << l.message;
    opt.max_pixels = 0;
    opt.max_bytes = 64 * 64 * 4 - 1;
    l = load(good, &opt);
    EXPECT_EQ(l.status, VOLA_STATUS_LIMIT) << l.message;
    opt.max_bytes = 64 * 64 * 4;
    l = load(good, &opt);
    EXPECT_EQ(l.status, VOLA_STATUS_OK) << l.message;
}

TEST(PicturePng, RefusesAnIndexPastThePalette) {
    spng_ihdr h{};
    h.width = 4;
    h.height = 1;
    h.bit_depth = 2;
    h.color_type = 3;
    spng_plte plte{};
    plte.n_entries = 3;
    const Loaded l = load(spng_file(h, Bytes{0x1B}, &plte));  // indices 0, 1, 2, 3
    EXPECT_EQ(l.status, VOLA_STATUS_CORRUPT);
    EXPECT_EQ(l.message.rfind("PNG: ", 0), 0u) << l.message;
}

// ---- Saving ----

struct Saved {
    int status = -1;
    Bytes file;
    std::string message;
};

Saved save(const vola_picture& pic, int bits = 0, int compression = -1) {
    vola_save_options opt;
    vola_save_options_init(&opt);
    opt.format = VOLA_FILE_PNG;
    opt.bits_per_sample = bits;
    opt.compression = compression;
    Saved s;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    s.status = vola_save_memory(&pic, &opt, &data, &size, &msg);
    if (data) s.file.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    s.message = msg.text;
    return s;
}

// A caller's picture over buffers the test keeps.
struct Given {
    vola_picture pic{};
    std::vector<uint8_t> rgba, indices, palette;
    std::vector<uint16_t> rgba16;
    Given(int w, int h) {
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        rgba.resize(size_t(w) * h * 4);
    }
    vola_picture& done() {
        pic.rgba = rgba.data();
        pic.rgba16 = rgba16.empty() ? nullptr : rgba16.data();
        pic.indices = indices.empty() ? nullptr : indices.data();
        pic.palette = palette.empty() ? nullptr : palette.data();
        pic.palette_size = int32_t(palette.size() / 4);
        pic.palette_rows = pic.palette_size ? 1 : 0;
        return pic;
    }
};

TEST(PicturePng, WriterChoosesTheLayout) {
    const int W = 9, H = 5, N = W * H;
    struct Layout {
        const char* name;
        int channels;     // the picture's channels field
        bool has_alpha;   // the picture's has_alpha field
        bool grey;        // pixels with r = g = b
        bool some_alpha;  // some alpha below full
        int palette;      // entries, 0 for direct colour
        bool wide;        // rgba16 given
        int bits;         // the bits_per_sample option
        int colour_type, depth;  // what the file must hold
    };
    const Layout layouts[] = {
        {"rgb", 3, false, false, false, 0, false, 0, 2, 8},
        {"rgba_by_pixels", 3, false, false, true, 0, false, 0, 6, 8},
        {"rgba_by_flag", 3, true, false, false, 0, false, 0, 6, 8},
        {"grey", 1, false, true, false, 0, false, 0, 0, 8},
        {"grey_alpha", 2, true, true, true, 0, false, 0, 4, 8},
        {"grey_pixels_of_rgb_source", 3, false, true, false, 0, false, 0, 2, 8},
        {"grey_channel_colour_pixels", 1, false, false, false, 0, false, 0, 2, 8},
        {"rgb16", 3, false, false, false, 0, true, 0, 2, 16},
        {"rgba16", 4, true, false, true, 0, true, 0, 6, 16},
        {"grey16", 1, false, true, false, 0, true, 0, 0, 16},
        {"rgb16_asked_8", 3, false, false, false, 0, true, 8, 2, 8},
        {"rgb8_asked_16", 3, false, false, false, 0, false, 16, 2, 16},
        {"palette2", 3, false, false, false, 2, false, 0, 3, 1},
        {"palette4_alpha", 4, true, false, true, 4, false, 0, 3, 2},
        {"palette16", 3, false, false, false, 16, false, 0, 3, 4},
        {"palette17", 3, false, false, false, 17, false, 0, 3, 8},
        {"palette256_alpha", 4, true, false, true, 256, false, 0, 3, 8},
        {"palette_asked_16", 3, false, false, false, 5, false, 16, 2, 16},
    };
    for (const Layout& L : layouts) {
        SCOPED_TRACE(L.name);
        Given g(W, H);
        g.pic.channels = L.channels;
        g.pic.has_alpha = L.has_alpha;
        if (L.palette) {
            for (int i = 0; i < L.palette; ++i)
                g.palette.insert(g.palette.end(), {uint8_t(i), uint8_t(i * 5), uint8_t(255 - i),
                                                   uint8_t(L.some_alpha && i % 3 == 1 ? i : 255)});
            for (int i = 0; i < N; ++i) g.indices.push_back(uint8_t((i * 7) % L.palette));
            for (int i = 0; i < N; ++i) std::memcpy(&g.rgba[4 * i], &g.palette[4 * g.indices[i]], 4);
        } else {
            for (int i = 0; i < N; ++i) {
                const uint8_t v = uint8_t(i * 29 + 3);
                g.rgba[4 * i] = v;
                g.rgba[4 * i + 1] = L.grey ? v : uint8_t(v + 1 + i % 3);
                g.rgba[4 * i + 2] = L.grey ? v : uint8_t(v * 3);
                g.rgba[4 * i + 3] = L.some_alpha && i % 4 == 1 ? uint8_t(i) : 255;
            }
            if (L.wide) {
                for (int i = 0; i < 4 * N; ++i) g.rgba16.push_back(uint16_t(g.rgba[i] << 8 | (i % 4 == 3 ? 0xFF : i & 0x7F)));
                if (L.grey)
                    for (int i = 0; i < N; ++i) g.rgba16[4 * i + 1] = g.rgba16[4 * i + 2] = g.rgba16[4 * i];
                // rgba as a loaded 16-bit picture has it: its samples rounded.
                for (int i = 0; i < 4 * N; ++i) g.rgba[i] = uint8_t(vola::test::rounded8(g.rgba16[i]));
            }
        }
        const Saved s = save(g.done(), L.bits);
        ASSERT_EQ(s.status, VOLA_STATUS_OK) << s.message;
        ASSERT_GT(s.file.size(), 33u);
        EXPECT_EQ(s.file[24], L.depth);
        EXPECT_EQ(s.file[25], L.colour_type);
        EXPECT_EQ(chunk_data(s.file, "tRNS") != 0, L.palette && L.some_alpha && L.bits != 16);

        const Loaded back = load(s.file);
        ASSERT_EQ(back.status, VOLA_STATUS_OK) << back.message;
        EXPECT_EQ(std::memcmp(back.pic->rgba, g.rgba.data(), g.rgba.size()), 0);
        if (L.palette && L.colour_type == 3) {
            ASSERT_EQ(back.pic->palette_size, L.palette);
            EXPECT_EQ(std::memcmp(back.pic->palette, g.palette.data(), g.palette.size()), 0);
            EXPECT_EQ(std::memcmp(back.pic->indices, g.indices.data(), g.indices.size()), 0);
        }
        if (L.depth == 16) {
            ASSERT_NE(back.pic->rgba16, nullptr);
            for (int i = 0; i < 4 * N; ++i) {
                const unsigned want = L.wide ? g.rgba16[i] : g.rgba[i] * 257u;
                ASSERT_EQ(back.pic->rgba16[i], want) << "sample " << i;
            }
        }
    }
}

TEST(PicturePng, CompressionLevelsAndBadOptions) {
    Given g(40, 30);
    for (size_t i = 0; i < g.rgba.size(); ++i) g.rgba[i] = uint8_t(i % 4 == 3 ? 255 : (i / 4) % 40 * 6);
    const vola_picture& pic = g.done();
    size_t fastest = 0, best = 0;
    for (int level : {-1, 0, 1, 5, 9}) {
        SCOPED_TRACE(level);
        const Saved s = save(pic, 0, level);
        ASSERT_EQ(s.status, VOLA_STATUS_OK) << s.message;
        const Loaded back = load(s.file);
        ASSERT_EQ(back.status, VOLA_STATUS_OK);
        EXPECT_EQ(std::memcmp(back.pic->rgba, g.rgba.data(), g.rgba.size()), 0);
        if (level == 1) fastest = s.file.size();
        if (level == 9) best = s.file.size();
    }
    EXPECT_LE(best, fastest);
    for (int level : {-2, 10}) EXPECT_EQ(save(pic, 0, level).status, VOLA_STATUS_ARGUMENT);
    for (int bits : {1, 12, 32}) EXPECT_EQ(save(pic, bits).status, VOLA_STATUS_ARGUMENT);
}

TEST(PicturePng, IndicesPastThePaletteBecomeBlack) {
    Given g(3, 1);
    g.palette = {10, 20, 30, 255, 40, 50, 60, 128};
    g.indices = {0, 1, 3};
    // The rgba the indices give: the layer saves indices only when they do.
    g.rgba = {10, 20, 30, 255, 40, 50, 60, 128, 0, 0, 0, 255};
    g.pic.has_alpha = 1;
    const vola_picture& pic = g.done();
    const Saved s = save(pic);
    ASSERT_EQ(s.status, VOLA_STATUS_OK) << s.message;
    EXPECT_NE(s.message.find("black"), std::string::npos) << s.message;
    const Loaded back = load(s.file);
    ASSERT_EQ(back.status, VOLA_STATUS_OK);
    ASSERT_EQ(back.pic->palette_size, 4);
    const uint8_t want[12] = {10, 20, 30, 255, 40, 50, 60, 128, 0, 0, 0, 255};
    EXPECT_EQ(std::memcmp(back.pic->rgba, want, 12), 0);
}

// png with a tEXt chunk of keyword and text put after its IHDR.
Bytes with_text(Bytes png, const std::string& keyword, const std::string& text) {
    Bytes chunk;
    vola::test::put_text(chunk, "tEXt");
    vola::test::put_text(chunk, keyword.c_str());
    chunk.push_back(0);
    chunk.insert(chunk.end(), text.begin(), text.end());
    Bytes b;
    vola::test::put_u32be(b, uint32_t(chunk.size() - 4));
    b.insert(b.end(), chunk.begin(), chunk.end());
    vola::test::put_u32be(b, crc32_of(chunk.data(), chunk.size()));
    png.insert(png.begin() + 33, b.begin(), b.end());
    return png;
}

TEST(PicturePng, TimFactsAreTakenOnlyFromAWholeVolaTimText) {
    spng_ihdr h{};
    h.width = 8;
    h.height = 1;
    h.bit_depth = 8;
    const Bytes plain = spng_file(h, Bytes(8, 100));
    const std::string head = "vola-tim 1\ndepth 4\nflags 0x00000008\npos 640,0 2x1\nrow 1\n";
    const std::string rows = "0000 8000 83e0\n7c00 001f 03e0\n";
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    } cases[] = {
        {"whole", head + "clut 16,481 3x2\n" + rows, true},
        {"direct colour without a CLUT", "vola-tim 1\ndepth 16\nflags 0x00000002\npos 5,6 8x1\nrow 0\n", true},
        {"another version", "vola-tim 2\n" + head.substr(11) + "clut 16,481 3x2\n" + rows, false},
        {"depth against flags", "vola-tim 1\ndepth 8\nflags 0x00000008\npos 640,0 2x1\n", false},
        {"no flags", "vola-tim 1\ndepth 4\npos 640,0 2x1\n", false},
        {"a position past 16 bits", "vola-tim 1\ndepth 16\nflags 0x00000002\npos 99999999999,0 8x1\n", false},
        {"a CLUT the text does not hold", head + "clut 16,481 65535x65535\n" + rows, false},
        {"a row cut short", head + "clut 16,481 3x2\n0000 8000 83e0\n7c00 001f\n", false},
        {"a word not in hex", head + "clut 16,481 3x2\n0000 8000 83e0\n7c00 001g 03e0\n", false},
        {"capitals", head + "clut 16,481 3x2\n0000 8000 83E0\n7c00 001f 03e0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded a = load(with_text(plain, "vola-tim", c.text));
        ASSERT_EQ(a.status, VOLA_STATUS_OK) << a.message;
        EXPECT_EQ(a.pic->tim_word_width > 0, c.kept);
        EXPECT_EQ(std::string(a.pic->detail).find("with TIM facts") != std::string::npos, c.kept) << a.pic->detail;
        if (!c.kept) {
            EXPECT_EQ(a.pic->tim_clut_words, nullptr);
            EXPECT_EQ(a.pic->tim_x, 0);
        }
    }
    const Loaded a = load(with_text(plain, "vola-tim", cases[0].text));
    EXPECT_EQ(a.pic->tim_flags, 8);
    EXPECT_EQ(a.pic->tim_x, 640);
    EXPECT_EQ(a.pic->tim_clut_x, 16);
    EXPECT_EQ(a.pic->tim_clut_y, 481);
    EXPECT_EQ(a.pic->tim_clut_row, 1);
    ASSERT_EQ(a.pic->tim_clut_width * a.pic->tim_clut_height, 6);
    EXPECT_EQ(std::vector<uint16_t>(a.pic->tim_clut_words, a.pic->tim_clut_words + 6),
              (std::vector<uint16_t>{0x0000, 0x8000, 0x83e0, 0x7c00, 0x001f, 0x03e0}));
    // Another keyword is someone else's text.
    EXPECT_EQ(load(with_text(plain, "Comment", cases[0].text)).pic->tim_word_width, 0);
    // Saved again as PNG the facts go with it; saved as TIM they are its defaults.
    void* data = nullptr;
    size_t size = 0;
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = VOLA_FILE_PNG;
    ASSERT_EQ(vola_save_memory(a.pic.get(), &o, &data, &size, nullptr), VOLA_STATUS_OK);
    const Loaded again = load(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size));
    vola_free(data);
    ASSERT_EQ(again.status, VOLA_STATUS_OK);
    EXPECT_EQ(again.pic->tim_x, 640);
    EXPECT_EQ(again.pic->tim_clut_row, 1);
    o.format = VOLA_FILE_TIM;
    vola_message msg;
    ASSERT_EQ(vola_save_memory(again.pic.get(), &o, &data, &size, &msg), VOLA_STATUS_OK) << msg.text;
    const Loaded tim = load(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size));
    vola_free(data);
    ASSERT_EQ(tim.status, VOLA_STATUS_OK);
    EXPECT_EQ(tim.pic->bits_per_pixel, 4);
    EXPECT_EQ(tim.pic->tim_x, 640);
    EXPECT_EQ(tim.pic->tim_clut_x, 16);
    EXPECT_EQ(tim.pic->tim_clut_height, 2);
    EXPECT_EQ(std::vector<uint16_t>(tim.pic->tim_clut_words, tim.pic->tim_clut_words + 6),
              (std::vector<uint16_t>{0x0000, 0x8000, 0x83e0, 0x7c00, 0x001f, 0x03e0}));
}

}  // namespace
