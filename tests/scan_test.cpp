// TIMs inside other data: the scanner's structural rules, raw and ISO
// sectors as one stream, EDC and ECC, extraction and replacement.
//
// The EDC and ECC expectations are computed here, independently of the
// library's table-driven code: the EDC by a bit-at-a-time CRC whose
// polynomial is multiplied out from ECMA-130's two factors, the parity by
// checking that every P and Q vector, laid out by the standard's word
// formulas, satisfies the two check equations of its Reed-Solomon code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/cd/cd_format.h"
#include "picture_test_util.h"
#include "test_util.h"
#include "timIO/tim_scan.h"
#include "vola_scan.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16le;
using vola::test::put_u32le;
namespace cd = vola::cd;

// ---- Fixtures ----

// A TIM built byte by byte: mode, CLUT geometry, pixel geometry, and the
// block lengths as a writer may have got them wrong.
struct TimShape {
    int mode = 0;  // 0 4-bit, 1 8-bit, 2 16-bit, 3 24-bit
    int clut_w = 16, clut_h = 1, cx = 0, cy = 480;
    int ww = 4, h = 4, x = 640, y = 0;  // pixel block in words
    int clut_len_delta = 0;
    long pixel_len = -1;  // -1: exact; otherwise stored as given
    bool trailing_pad = false;
    bool clut_pad = false;      // a pad word after the CLUT's entries
    bool zero_first = false;    // the first pixel word is 0
    uint32_t seed = 1;
    bool has_clut() const { return mode < 2; }
};

Bytes make_tim(const TimShape& s) {
    Bytes b;
    std::mt19937 rng(s.seed);
    put_u32le(b, 16);
    put_u32le(b, uint32_t(s.mode | (s.has_clut() ? 8 : 0)));
    if (s.has_clut()) {
        put_u32le(b, uint32_t(12 + 2 * s.clut_w * s.clut_h + s.clut_len_delta));
        for (int v : {s.cx, s.cy, s.clut_w, s.clut_h}) put_u16le(b, uint32_t(v));
        for (int i = 0; i < s.clut_w * s.clut_h; ++i) put_u16le(b, rng() & 0xFFFF);
        if (s.clut_pad) put_u16le(b, 0);
    }
    const long words = 12 + 2L * s.ww * s.h;
    put_u32le(b, uint32_t(s.pixel_len < 0 ? words : s.pixel_len));
    for (int v : {s.x, s.y, s.ww, s.h}) put_u16le(b, uint32_t(v));
    for (long i = 0; i < 2L * s.ww * s.h; ++i) {
        // Indices within a 16-entry row, so the layer loads every fixture.
        uint8_t v = uint8_t(rng());
        if (s.mode == 1) v &= 15;
        b.push_back(s.zero_first && i < 2 ? 0 : v);
    }
    if (s.trailing_pad) put_u16le(b, 0);
    return b;
}

// Bytes that hold no TIM: a fixed pseudo-random stream.
Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

struct ScanFree {
    void operator()(vola_scan_result* r) const { vola_scan_free(r); }
};
using Result = std::unique_ptr<vola_scan_result, ScanFree>;

Result scan(const Bytes& b, int threads = 1, uint32_t flags = 0) {
    vola_scan_options o;
    vola_scan_options_init(&o);
    o.threads = threads;
    o.flags = flags;
    vola_scan_result* r = nullptr;
    vola_message m;
    EXPECT_EQ(vola_scan_memory(b.data(), b.size(), &o, &r, &m), VOLA_STATUS_OK) << m.text;
    return Result(r);
}

std::vector<uint64_t> offsets(const vola_scan_result& r) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < r.hit_count; ++i) v.push_back(vola_scan_hit_at(&r, i)->offset);
    return v;
}

// ---- The structural rules ----

struct RuleCase {
    const char* name;
    TimShape shape;
    size_t cut;  // bytes taken off the end
    bool found;
    uint32_t quirks;
};

TEST(Scanner, TakesTimsByTheirStructureAndTheLengthsRealFilesCarry) {
    auto with = [](auto f) {
        TimShape s;
        f(s);
        return s;
    };
    const RuleCase cases[] = {
        {"4-bit exact", with([](TimShape&) {}), 0, true, 0},
        {"8-bit with two CLUT rows", with([](TimShape& s) { s.mode = 1; s.clut_w = 256; s.clut_h = 2; }), 0, true, 0},
        {"16-bit exact", with([](TimShape& s) { s.mode = 2; }), 0, true, 0},
        {"24-bit, odd width (8 words = 5 pixels and a pad byte)", with([](TimShape& s) { s.mode = 3; s.ww = 8; }), 0, true, 0},
        {"16-bit length + 2 with the pad word", with([](TimShape& s) { s.mode = 2; s.pixel_len = 12 + 32 + 2; s.trailing_pad = true; }), 0, true, vola::tim::QUIRK_PIXEL_PLUS2},
        {"16-bit length + 2 at the data's end", with([](TimShape& s) { s.mode = 2; s.pixel_len = 12 + 32 + 2; }), 0, true, vola::tim::QUIRK_PIXEL_PLUS2},
        {"4-bit, 64 x 128 words, length 268", with([](TimShape& s) { s.clut_h = 8; s.ww = 64; s.h = 128; s.pixel_len = 268; s.x = 0; }), 0, true, vola::tim::QUIRK_PIXEL_SHORT},
        {"CLUT length + 2, pixels where the geometry puts them", with([](TimShape& s) { s.clut_len_delta = 2; }), 0, true, vola::tim::QUIRK_CLUT_PLUS2},
        {"CLUT length + 2 and its pad word, pixels after it", with([](TimShape& s) { s.clut_len_delta = 2; s.clut_pad = true; }), 0, true, vola::tim::QUIRK_CLUT_PLUS2},
        // Read two bytes early, the pixel header's zero first word becomes a
        // height of 0 that fits the data as well as the real block does.
        {"CLUT and pixel lengths + 2, pixels where the geometry puts them, a zero first word", with([](TimShape& s) { s.clut_len_delta = 2; s.pixel_len = 12 + 32 + 2; s.trailing_pad = true; s.zero_first = true; }), 0, true, vola::tim::QUIRK_CLUT_PLUS2 | vola::tim::QUIRK_PIXEL_PLUS2},
        {"16-bit with a short length", with([](TimShape& s) { s.mode = 2; s.pixel_len = 20; }), 0, false, 0},
        {"pixel length off by 4", with([](TimShape& s) { s.pixel_len = 12 + 32 + 4; }), 0, false, 0},
        {"CLUT length off by 4", with([](TimShape& s) { s.clut_len_delta = 4; }), 0, false, 0},
        {"pixels past x 1024", with([](TimShape& s) { s.x = 1021; }), 0, false, 0},
        {"pixels past y 512", with([](TimShape& s) { s.y = 509; }), 0, false, 0},
        {"CLUT past y 512", with([](TimShape& s) { s.cy = 512; }), 0, false, 0},
        {"no rows", with([](TimShape& s) { s.h = 0; }), 0, false, 0},
        {"cut by one byte", with([](TimShape&) {}), 1, false, 0},
        {"24-bit row of whole words but not whole pixels", with([](TimShape& s) { s.mode = 3; s.ww = 4; }), 0, false, 0},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = make_tim(c.shape);
        b.resize(b.size() - c.cut);
        Bytes data = noise(37, 5);
        data.insert(data.end(), b.begin(), b.end());
        const Result r = scan(data);
        ASSERT_EQ(r->hit_count, c.found ? 1u : 0u);
        if (!c.found) continue;
        const vola_scan_hit& h = *vola_scan_hit_at(r.get(), 0);
        EXPECT_EQ(h.offset, 37u);
        EXPECT_EQ(h.quirks, c.quirks);
        EXPECT_EQ(h.tim_word_width, c.shape.ww);
        EXPECT_EQ(h.height, c.shape.h);
        EXPECT_EQ(h.tim_x, c.shape.x);
        const int depths[] = {4, 8, 16, 24};
        EXPECT_EQ(h.bits_per_pixel, depths[c.shape.mode]);
        EXPECT_EQ(h.width, c.shape.mode == 3 ? c.shape.ww * 2 / 3 : c.shape.ww * (c.shape.mode == 0 ? 4 : c.shape.mode == 1 ? 2 : 1));
        EXPECT_EQ(h.tim_has_clut, c.shape.has_clut() ? 1 : 0);
        EXPECT_EQ(h.tim_clut_height, c.shape.has_clut() ? c.shape.clut_h : 0);
        EXPECT_EQ(h.sector, -1);
        // The hit's length runs to the end of its pixels, and of a pad word the data holds.
        EXPECT_EQ(h.length, b.size());
    }
}

TEST(Scanner, FindsEveryTimAtAnyOffsetUpToTheLastByte) {
    // Offsets of every residue modulo 16 (the candidate search works in
    // blocks of 16), one ending exactly at the data's end.
    Bytes data = noise(70000, 9);
    std::vector<uint64_t> want;
    const Bytes tim = make_tim(TimShape{});
    for (uint64_t at = 3; at + tim.size() < 60000; at += 4099) {
        std::copy(tim.begin(), tim.end(), data.begin() + long(at));
        want.push_back(at);
    }
    const uint64_t last = data.size() - tim.size();
    std::copy(tim.begin(), tim.end(), data.begin() + long(last));
    want.push_back(last);
    EXPECT_EQ(offsets(*scan(data)), want);
    // Cut by one byte, the last is gone and nothing else changes.
    data.pop_back();
    want.pop_back();
    EXPECT_EQ(offsets(*scan(data)), want);
}

// Named for the ThreadSanitizer run (scripts/tsan.sh runs Thread*).
TEST(ThreadScan, ThreadsFindWhatOneThreadFinds) {
    // 80 MiB in five shares: TIMs straddle each share's edge.
    Bytes data = noise(size_t(80) << 20, 3);
    const Bytes tim = make_tim(TimShape{});
    for (uint64_t edge = 0; edge <= data.size(); edge += data.size() / 5)
        for (long d : {-300L, -150L, 0L, 150L}) {
            const long at = long(edge) + d;
            if (at >= 0 && size_t(at) + tim.size() <= data.size()) std::copy(tim.begin(), tim.end(), data.begin() + at);
        }
    const auto one = offsets(*scan(data, 1));
    EXPECT_EQ(one.size(), 20u);
    EXPECT_EQ(offsets(*scan(data, 5)), one);
    EXPECT_EQ(offsets(*scan(data, 0)), one);
}

TEST(Scanner, KeepsTheFirstHitsWhenThereAreTooMany) {
    Bytes data;
    const Bytes tim = make_tim(TimShape{});
    for (int i = 0; i < 10; ++i) data.insert(data.end(), tim.begin(), tim.end());
    vola_scan_options o;
    vola_scan_options_init(&o);
    o.max_hits = 4;
    vola_scan_result* r = nullptr;
    ASSERT_EQ(vola_scan_memory(data.data(), data.size(), &o, &r, nullptr), VOLA_STATUS_OK);
    Result held(r);
    EXPECT_EQ(r->hit_count, 4u);
    EXPECT_EQ(r->truncated, 1);
    EXPECT_EQ(vola_scan_hit_at(r, 3)->offset, 3 * tim.size());
}

// ---- EDC and ECC, from the definitions ----

uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        b >>= 1;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1D : 0));  // x^8 = x^4 + x^3 + x^2 + 1
    }
    return p;
}

uint8_t alpha_pow(int k) {
    uint8_t v = 1;
    for (int i = 0; i < k; ++i) v = gf_mul(v, 2);
    return v;
}

uint32_t reference_edc(const uint8_t* p, size_t n) {
    // (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), multiplied out without carries.
    const uint64_t f1 = (1u << 16) | (1u << 15) | (1u << 2) | 1u, f2 = (1u << 16) | (1u << 2) | (1u << 1) | 1u;
    uint64_t poly = 0;
    for (int i = 0; i < 17; ++i)
        if (f2 >> i & 1) poly ^= f1 << i;
    uint32_t reflected = 0;  // bits 0..31 of the polynomial, reversed
    for (int i = 0; i < 32; ++i)
        if (poly >> i & 1) reflected |= 1u << (31 - i);
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? reflected : 0);
    }
    return crc;
}

// Word n of the sector's ECC matrix (from the header on), in byte plane b.
uint8_t word_byte(const uint8_t* s, int n, int b, bool zero_header) {
    const int at = 12 + 2 * n + b;
    if (zero_header && at < 16) return 0;
    return s[at];
}

// True when every P vector (43 columns of 26 words: S(43 Mp + Np)) and Q
// vector (26 diagonals of 45 words: S(44 Mq + 43 Nq mod 1118), parity at
// S(1118 + Nq), S(1144 + Nq)) has zero syndromes in both byte planes.
bool parity_holds(const uint8_t* s, bool zero_header) {
    for (int b = 0; b < 2; ++b) {
        for (int np = 0; np < 43; ++np) {
            uint8_t s0 = 0, s1 = 0;
            for (int mp = 0; mp < 26; ++mp) {
                const uint8_t v = word_byte(s, 43 * mp + np, b, zero_header);
                s0 ^= v;
                s1 ^= gf_mul(alpha_pow(25 - mp), v);
            }
            if (s0 || s1) return false;
        }
        for (int nq = 0; nq < 26; ++nq) {
            uint8_t s0 = 0, s1 = 0;
            for (int mq = 0; mq < 45; ++mq) {
                const int n = mq < 43 ? (44 * mq + 43 * nq) % 1118 : mq == 43 ? 1118 + nq : 1144 + nq;
                const uint8_t v = word_byte(s, n, b, zero_header);
                s0 ^= v;
                s1 ^= gf_mul(alpha_pow(44 - mq), v);
            }
            if (s0 || s1) return false;
        }
    }
    return true;
}

// Whether a raw sector's EDC and parity are those its kind needs.
void expect_valid_sector(const uint8_t* s, cd::Kind kind) {
    switch (kind) {
    case cd::KIND_MODE1:
        EXPECT_EQ(vola::load_u32le(s + 2064), reference_edc(s, 2064));
        EXPECT_TRUE(parity_holds(s, false));
        break;
    case cd::KIND_FORM1:
        EXPECT_EQ(vola::load_u32le(s + 2072), reference_edc(s + 16, 2056));
        EXPECT_TRUE(parity_holds(s, true));
        break;
    case cd::KIND_FORM2: EXPECT_EQ(vola::load_u32le(s + 2348), reference_edc(s + 16, 2332)); break;
    default: FAIL();
    }
}

TEST(Sectors, WrittenSectorsCarryTheEdcAndParityOfTheirKind) {
    const Bytes user = noise(2324, 77);
    for (cd::Kind k : {cd::KIND_MODE1, cd::KIND_FORM1, cd::KIND_FORM2}) {
        SCOPED_TRACE(int(k));
        uint8_t s[2352];
        cd::write_raw_sector(s, 4321, k, user.data());
        expect_valid_sector(s, k);
        // One user byte changed breaks the parity; repairing mends it.
        s[1000] ^= 0x40;
        if (k != cd::KIND_FORM2) EXPECT_FALSE(parity_holds(s, k == cd::KIND_FORM1));
        cd::repair_sector(s, k);
        expect_valid_sector(s, k);
        // The header's address: 4321 + 150 frames = 00:59:46.
        EXPECT_EQ(s[12], 0x00);
        EXPECT_EQ(s[13], 0x59);
        EXPECT_EQ(s[14], 0x46);
    }
    // An all-zero Mode 1 sector body: the EDC over nothing but the sync and
    // header is the reference's too.
    uint8_t s[2352];
    std::vector<uint8_t> zeros(2048, 0);
    cd::write_raw_sector(s, 0, cd::KIND_MODE1, zeros.data());
    expect_valid_sector(s, cd::KIND_MODE1);
}

// ---- Raw images ----

// A stream of user data wrapped into raw sectors of the kinds given, one
// kind per sector (repeating the list).
Bytes wrap(const Bytes& stream, const std::vector<cd::Kind>& kinds, std::vector<cd::Kind>* used = nullptr) {
    Bytes image;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const cd::Kind k = kinds[i % kinds.size()];
        const size_t n = k == cd::KIND_FORM2 ? 2324 : 2048;
        Bytes user(n, 0);
        std::copy(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + n)), user.begin());
        uint8_t s[2352];
        cd::write_raw_sector(s, int64_t(i), k, user.data());
        image.insert(image.end(), s, s + 2352);
        if (used) used->push_back(k);
        at += n;
    }
    return image;
}

struct Layout {
    const char* name;
    std::vector<cd::Kind> kinds;
};

const Layout LAYOUTS[] = {
    {"Mode 1", {cd::KIND_MODE1}},
    {"Mode 2 Form 1", {cd::KIND_FORM1}},
    {"Mode 2, Form 1 and Form 2 mixed", {cd::KIND_FORM1, cd::KIND_FORM2, cd::KIND_FORM2}},
};

// A stream with TIMs at a sector's start, across a boundary, and at its end.
struct Placed {
    Bytes stream;
    std::vector<uint64_t> at;
    Bytes tim;
};

Placed placed(size_t stream_size, const std::vector<uint64_t>& at) {
    Placed p;
    p.stream = noise(stream_size, 11);
    TimShape s;
    s.ww = 32;
    s.h = 40;  // 2.6 KB: more than one sector
    p.tim = make_tim(s);
    for (uint64_t a : at) std::copy(p.tim.begin(), p.tim.end(), p.stream.begin() + long(a));
    p.at = at;
    return p;
}

TEST(RawImages, HitsAreFoundAcrossSectorsAndNamedBySectorAndOffset) {
    for (const Layout& lay : LAYOUTS) {
        SCOPED_TRACE(lay.name);
        std::vector<cd::Kind> used;
        const size_t form = lay.kinds.size() == 1 ? 2048 : 0;
        // Offsets: a sector start, 5 bytes before a boundary, the end.
        const size_t total = 20 * 2300;
        Placed p = placed(total, {});
        const Bytes probe = wrap(p.stream, lay.kinds, &used);
        const cd::Disc disc(probe.data(), probe.size(), false);
        const uint64_t s3 = disc.sector_stream_start(3), s7 = disc.sector_stream_start(7);
        p = placed(disc.stream_size(), {s3, s7 - 5, disc.stream_size() - p.tim.size()});
        used.clear();
        const Bytes image = wrap(p.stream, lay.kinds, &used);
        const Result r = scan(image);
        ASSERT_EQ(r->container, VOLA_CONTAINER_RAW_CD);
        ASSERT_EQ(r->hit_count, 3u);
        for (int i = 0; i < 3; ++i) {
            const vola_scan_hit& h = *vola_scan_hit_at(r.get(), uint64_t(i));
            uint64_t sector;
            uint32_t off;
            disc.locate(p.at[size_t(i)], sector, off);
            EXPECT_EQ(h.data_offset, p.at[size_t(i)]);
            EXPECT_EQ(h.sector, int64_t(sector));
            EXPECT_EQ(h.sector_offset, off);
            EXPECT_EQ(h.offset, sector * 2352 + (used[sector] == cd::KIND_MODE1 ? 16 : 24) + off);
            EXPECT_EQ(h.sector_kind, int(used[sector]));
            EXPECT_GE(h.sectors, 2u);
            // What extract gives back is the TIM as written.
            void* data = nullptr;
            size_t size = 0;
            ASSERT_EQ(vola_extract_memory(image.data(), image.size(), h.offset, 0, nullptr, &data, &size, nullptr), 0);
            EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), p.tim);
            vola_free(data);
        }
        (void)form;
        // Read as plain bytes, the sector headers break every TIM but the
        // one inside a single sector's user data.
        EXPECT_LT(scan(image, 1, VOLA_SCAN_PLAIN)->hit_count, 3u);
    }
}

// Every sector of image valid for its kind.
void expect_image_valid(const Bytes& image, const std::vector<cd::Kind>& used) {
    for (size_t i = 0; i < used.size(); ++i) {
        SCOPED_TRACE("sector " + std::to_string(i));
        expect_valid_sector(image.data() + i * 2352, used[i]);
    }
}

TEST(RawImages, ReplacingRewritesTheUserDataAndRepairsEveryTouchedSector) {
    for (const Layout& lay : LAYOUTS) {
        SCOPED_TRACE(lay.name);
        Placed p = placed(16 * 2048, {});
        std::vector<cd::Kind> used;
        Bytes image = wrap(p.stream, lay.kinds, &used);
        const cd::Disc probe(image.data(), image.size(), false);
        const uint64_t at = probe.sector_stream_start(5) - 100;
        p = placed(probe.stream_size(), {at});
        used.clear();
        image = wrap(p.stream, lay.kinds, &used);
        const Bytes before = image;
        TimShape s;
        s.ww = 32;
        s.h = 40;
        s.seed = 99;
        const Bytes nu = make_tim(s);
        const uint64_t offset = cd::Disc(image.data(), image.size(), false).image_offset(at);
        vola_message m;
        ASSERT_EQ(vola_replace_memory(image.data(), image.size(), offset, nu.data(), nu.size(), nullptr, nullptr, &m),
                  VOLA_STATUS_OK)
            << m.text;
        const cd::Disc after(image.data(), image.size(), false);
        Bytes got(nu.size());
        ASSERT_TRUE(after.read(at, got.data(), got.size()));
        EXPECT_EQ(got, nu);
        expect_image_valid(image, used);
        // Sectors the TIM does not reach keep every byte.
        uint64_t first, last;
        uint32_t off;
        after.locate(at, first, off);
        after.locate(at + nu.size() - 1, last, off);
        for (size_t i = 0; i < used.size(); ++i)
            if (i < first || i > last)
                EXPECT_EQ(0, std::memcmp(image.data() + i * 2352, before.data() + i * 2352, 2352)) << i;
    }
}

// ---- Replacing through the picture layer ----

// Saves a picture to PNG in memory, as `vola extract` writes it.
Bytes png_of(const Bytes& tim) {
    vola::test::Loaded l = vola::test::load(tim);
    EXPECT_EQ(l.status, 0) << l.message;
    vola_save_options so;
    vola_save_options_init(&so);
    so.format = VOLA_FILE_PNG;
    void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(vola_save_memory(l.pic.get(), &so, &data, &size, nullptr), 0);
    Bytes b(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    return b;
}

TEST(Replace, AnUneditedPngPutsBackTheSameBytes) {
    auto with = [](auto f) {
        TimShape s;
        f(s);
        return s;
    };
    const TimShape shapes[] = {
        with([](TimShape&) {}),
        with([](TimShape& s) { s.mode = 1; s.clut_w = 16; s.clut_h = 2; }),
        with([](TimShape& s) { s.mode = 2; }),
        with([](TimShape& s) { s.mode = 3; s.ww = 6; }),
    };
    for (const TimShape& base : shapes) {
        TimShape s = base;
        SCOPED_TRACE(s.mode);
        Bytes tim = make_tim(s);
        if (s.has_clut()) {
            // Twice the same colour, and a 0x0000 (transparent) entry.
            vola::store_u16le(&tim[20 + 2 * 3], vola::load_u16le(&tim[20 + 2 * 5]));
            vola::store_u16le(&tim[20 + 2 * 7], 0);
        }
        Bytes image = noise(1000, 4);
        image.insert(image.end(), tim.begin(), tim.end());
        const Bytes before = image;
        const Bytes png = png_of(tim);
        vola_message m;
        ASSERT_EQ(vola_replace_memory(image.data(), image.size(), 1000, png.data(), png.size(), nullptr, nullptr, &m), 0)
            << m.text;
        EXPECT_EQ(image, before);
    }
}

TEST(Replace, ANewClutRowTakesThePicturesColours) {
    TimShape s;
    s.clut_h = 2;
    Bytes tim = make_tim(s);
    const Bytes before = tim;
    // Four colours in a 16 x 4 picture.
    std::vector<uint8_t> rgba(16 * 4 * 4);
    for (size_t i = 0; i < 64; ++i) {
        const uint8_t c[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
        std::memcpy(&rgba[4 * i], c[i % 4], 4);
    }
    const vola_picture pic = vola::test::rgba_picture(16, 4, rgba.data());
    vola_save_options so;
    vola_save_options_init(&so);
    so.format = VOLA_FILE_PNG;
    void* png = nullptr;
    size_t png_size = 0;
    ASSERT_EQ(vola_save_memory(&pic, &so, &png, &png_size, nullptr), 0);
    vola_replace_options ro;
    vola_replace_options_init(&ro);
    ro.flags = VOLA_REPLACE_NEW_CLUT;
    ro.clut_row = 1;
    ASSERT_EQ(vola_replace_memory(tim.data(), tim.size(), 0, png, png_size, &ro, nullptr, nullptr), 0);
    vola_free(png);
    // Row 0 is as it was; the file now loads through row 1 as the picture.
    EXPECT_EQ(0, std::memcmp(tim.data(), before.data(), 20 + 32));
    vola_load_options lo;
    vola_load_options_init(&lo);
    lo.clut_row = 1;
    const vola::test::Loaded l = vola::test::load(tim, &lo);
    ASSERT_EQ(l.status, 0) << l.message;
    EXPECT_EQ(0, std::memcmp(l.pic->rgba, rgba.data(), rgba.size()));
}

struct Refusal {
    const char* name;
    uint64_t offset;
    Bytes picture;
    int clut_row;
    int status;
    const char* message;
};

TEST(Replace, RefusalsSayWhatIsWrong) {
    TimShape s;  // 4-bit, 16 x 4 pixels at 640,0, CLUT 16 x 1 at 0,480
    const Bytes tim = make_tim(s);
    Bytes image = noise(64, 2);
    image.insert(image.end(), tim.begin(), tim.end());
    std::vector<uint8_t> rgba(32 * 4 * 4, 255);
    const vola_picture wide = vola::test::rgba_picture(32, 4, rgba.data());
    vola_save_options so;
    vola_save_options_init(&so);
    so.format = VOLA_FILE_PNG;
    void* png = nullptr;
    size_t png_size = 0;
    ASSERT_EQ(vola_save_memory(&wide, &so, &png, &png_size, nullptr), 0);
    const Bytes wide_png(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + png_size);
    vola_free(png);
    TimShape other = s;
    other.mode = 1;
    other.clut_w = 256;
    other.ww = 8;
    other.x = 0;
    const Refusal cases[] = {
        {"another size", 64, wide_png, 0, VOLA_STATUS_ARGUMENT, "the new picture is 32 \u00d7 4, the TIM in the file is 16 \u00d7 4"},
        {"another TIM", 64, make_tim(other), 0, VOLA_STATUS_ARGUMENT,
         "the new TIM is 8-bit, the TIM in the file is 4-bit; the new TIM's pixels are at 0,0, the TIM in the file's at "
         "640,0; the new TIM's CLUT is 256 \u00d7 1 at 0,480, the TIM in the file's is 16 \u00d7 1 at 0,480"},
        {"no TIM there", 65, tim, 0, VOLA_STATUS_UNKNOWN_FORMAT, "no TIM starts at offset 65 (vola scan lists where they start)"},
        {"past the end", 9999, tim, 0, VOLA_STATUS_ARGUMENT, "offset 9999 is past the end of the 160-byte image"},
        {"a CLUT row the TIM lacks", 64, tim, 1, VOLA_STATUS_ARGUMENT,
         "CLUT row 1 was asked for; the TIM in the file has 1 (0 to 0)"},
        {"not a picture", 64, Bytes{1, 2, 3}, 0, VOLA_STATUS_UNKNOWN_FORMAT, "the new picture does not load: "},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes copy = image;
        vola_replace_options ro;
        vola_replace_options_init(&ro);
        ro.clut_row = c.clut_row;
        vola_message m;
        EXPECT_EQ(vola_replace_memory(copy.data(), copy.size(), c.offset, c.picture.data(), c.picture.size(), &ro,
                                      nullptr, &m),
                  c.status);
        EXPECT_EQ(std::string(m.text).substr(0, std::strlen(c.message)), c.message);
        EXPECT_EQ(copy, image);
    }
}

TEST(RawImages, SectorsWithoutTheSyncPatternHoldNoUserData) {
    // Data, audio (no sync pattern), data: the stream runs from the first
    // sector's user data straight into the third's.
    Placed p = placed(2 * 2048, {2048 - 600});
    Bytes image = wrap(p.stream, {cd::KIND_MODE1});
    Bytes audio = noise(2352, 8);
    audio[0] = 0x55;
    image.insert(image.begin() + 2352, audio.begin(), audio.end());
    const Result r = scan(image);
    ASSERT_EQ(r->hit_count, 1u);
    EXPECT_EQ(vola_scan_hit_at(r.get(), 0)->sectors, 3u);
    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(vola_extract_memory(image.data(), image.size(), vola_scan_hit_at(r.get(), 0)->offset, 0, nullptr, &data,
                                  &size, nullptr),
              0);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), p.tim);
    vola_free(data);
    vola_message m;
    EXPECT_EQ(vola_replace_memory(image.data(), image.size(), 2352 + 100, p.tim.data(), p.tim.size(), nullptr, nullptr, &m),
              VOLA_STATUS_ARGUMENT);
    EXPECT_STREQ(m.text, "offset 2452 is in sector 1, which holds no user data (no sync pattern, or mode 0)");
}

TEST(Replace, AnOffsetInASectorsHeaderIsRefusedByName) {
    Placed p = placed(4 * 2048, {100});
    Bytes image = wrap(p.stream, {cd::KIND_MODE1});
    vola_message m;
    EXPECT_EQ(vola_replace_memory(image.data(), image.size(), 2352 + 4, p.tim.data(), p.tim.size(), nullptr, nullptr, &m),
              VOLA_STATUS_ARGUMENT);
    EXPECT_STREQ(m.text, "offset 2356 is in sector 1's header or parity, not in its user data");
}

TEST(Extract, SetsLengthsThatAreOffToTheGeometryUnlessAskedForTheStoredBytes) {
    TimShape s;
    s.mode = 2;
    s.pixel_len = 12 + 32 + 2;
    s.trailing_pad = true;
    const Bytes tim = make_tim(s);
    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(vola_extract_memory(tim.data(), tim.size(), 0, 0, nullptr, &data, &size, nullptr), 0);
    Bytes fixed(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    Bytes want(tim.begin(), tim.end() - 2);
    vola::store_u32le(&want[8], 12 + 32);
    EXPECT_EQ(fixed, want);
    EXPECT_EQ(vola::test::load(fixed).status, 0);
    ASSERT_EQ(vola_extract_memory(tim.data(), tim.size(), 0, VOLA_EXTRACT_AS_STORED, nullptr, &data, &size, nullptr), 0);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), tim);
    vola_free(data);
}

}  // namespace
