// TIMs inside disc images that independent programs make and read: files
// mastered by genisoimage (or xorriso), wrapped into raw Mode 1 and Mode 2
// Form 1 sectors by the library's sector writer, scanned, replaced, then
// turned back into an ISO image by bchunk and read by libcdio's iso-read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "formats/cd/cd_format.h"
#include "peers.h"
#include "test_util.h"
#include "vola_scan.h"

namespace {

using vola::test::Bytes;
using vola::test::put_u16le;
using vola::test::put_u32le;
namespace cd = vola::cd;
using namespace vola::interop;

// A 4-bit TIM of 32 x 40 words (2.6 KB, more than a sector), pixels from seed.
Bytes make_tim(uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    put_u32le(b, 16);
    put_u32le(b, 8);
    put_u32le(b, 12 + 32);
    for (int v : {0, 481, 16, 1}) put_u16le(b, uint32_t(v));
    for (int i = 0; i < 16; ++i) put_u16le(b, rng() & 0x7FFF);
    put_u32le(b, 12 + 2 * 32 * 40);
    for (int v : {512, 0, 32, 40}) put_u16le(b, uint32_t(v));
    for (int i = 0; i < 2 * 32 * 40; ++i) b.push_back(uint8_t(rng()));
    return b;
}

Bytes filler(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng() & 0x7F);  // never the 0x10 0 0 0 of a header
    return b;
}

struct Tools {
    std::string master, bchunk, iso_read;
    bool xorriso = false;
};

Tools find_tools() {
    Tools t;
    t.master = find_program("genisoimage");
    if (t.master.empty()) {
        t.master = find_program("xorriso");
        t.xorriso = !t.master.empty();
    }
    t.bchunk = find_program("bchunk");
    t.iso_read = find_program("iso-read");
    return t;
}

// The file holding TIMs: one across the first block boundary, one at the
// third block's start, one ending at the file's end.
struct Content {
    Bytes bytes;
    std::vector<uint64_t> at;
};

Content a_bin(const Bytes& t1, const Bytes& t2, const Bytes& t3) {
    Content c;
    c.bytes = filler(2048 - 10, 1);
    c.at.push_back(c.bytes.size());
    c.bytes.insert(c.bytes.end(), t1.begin(), t1.end());
    Bytes gap = filler(3 * 2048 - c.bytes.size() % 2048, 2);
    c.bytes.insert(c.bytes.end(), gap.begin(), gap.end());
    c.at.push_back(c.bytes.size());
    c.bytes.insert(c.bytes.end(), t2.begin(), t2.end());
    gap = filler(777, 3);
    c.bytes.insert(c.bytes.end(), gap.begin(), gap.end());
    c.at.push_back(c.bytes.size());
    c.bytes.insert(c.bytes.end(), t3.begin(), t3.end());
    return c;
}

Bytes wrap(const Bytes& iso, cd::Kind kind) {
    Bytes image(iso.size() / 2048 * 2352);
    for (size_t i = 0; i < iso.size() / 2048; ++i)
        cd::write_raw_sector(image.data() + i * 2352, int64_t(i), kind, iso.data() + i * 2048);
    return image;
}

// What iso-read finds as path in the ISO image iso.
Bytes read_back(const Tools& t, const std::string& iso, const std::string& path, const vola::test::TempDir& dir) {
    const std::string out = dir.file("read-back");
    // Plain ISO 9660 names carry their version number.
    run_peer({t.iso_read, "-i", iso, "-e", path + ";1", "-o", out}, "", "", dir.path());
    return vola::test::read_file(out);
}

class DiscImages : public ::testing::TestWithParam<int> {};

// 0: the 2048-byte ISO itself; 1: raw Mode 1; 2: raw Mode 2 Form 1.
TEST_P(DiscImages, ScanNamesTheFilesAndReplacedTimsReadBackThroughIndependentReaders) {
    const Tools t = find_tools();
    if (t.master.empty()) GTEST_SKIP() << "no ISO 9660 mastering program (Debian package genisoimage or xorriso)";
    if (t.iso_read.empty()) GTEST_SKIP() << "no iso-read (Debian package libcdio-utils)";
    const int kind = GetParam();
    if (kind > 0 && t.bchunk.empty()) GTEST_SKIP() << "no bchunk (Debian package bchunk)";
    vola::test::TempDir dir;
    const Bytes t1 = make_tim(1), t2 = make_tim(2), t3 = make_tim(3);
    const Content a = a_bin(t1, t2, t3);
    ::mkdir(dir.file("root").c_str(), 0755);
    ::mkdir(dir.file("root/SUB").c_str(), 0755);
    vola::test::write_file(dir.file("root/A.BIN"), a.bytes);
    vola::test::write_file(dir.file("root/SUB/B.TIM"), t2);
    const std::string iso = dir.file("master.iso");
    if (t.xorriso)
        run_peer({t.master, "-as", "mkisofs", "-quiet", "-o", iso, dir.file("root")}, "", "", dir.path());
    else
        run_peer({t.master, "-quiet", "-o", iso, dir.file("root")}, "", "", dir.path());
    const cd::Kind kinds[] = {cd::KIND_ISO, cd::KIND_MODE1, cd::KIND_FORM1};
    const std::string image = dir.file(kind ? "disc.bin" : "disc.iso");
    if (kind == 0)
        vola::test::write_file(image, vola::test::read_file(iso));
    else
        vola::test::write_file(image, wrap(vola::test::read_file(iso), kinds[kind]));

    vola_scan_result* r = nullptr;
    vola_message m;
    ASSERT_EQ(vola_scan(image.c_str(), nullptr, &r, &m), VOLA_STATUS_OK) << m.text;
    EXPECT_EQ(r->container, kind ? VOLA_CONTAINER_RAW_CD : VOLA_CONTAINER_ISO);
    EXPECT_EQ(r->has_iso9660, 1);
    std::vector<std::pair<std::string, uint64_t>> where;
    std::vector<uint64_t> image_offsets;
    for (uint64_t i = 0; i < r->hit_count; ++i) {
        const vola_scan_hit* h = vola_scan_hit_at(r, i);
        where.emplace_back(h->path, h->file_offset);
        if (std::string(h->path) == "/A.BIN") image_offsets.push_back(h->offset);
        EXPECT_EQ(h->sector_kind, int(kinds[kind]));
    }
    vola_scan_free(r);
    std::vector<std::pair<std::string, uint64_t>> want = {{"/A.BIN", a.at[0]}, {"/A.BIN", a.at[1]},
                                                          {"/A.BIN", a.at[2]}, {"/SUB/B.TIM", 0}};
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, want);
    ASSERT_EQ(image_offsets.size(), 3u);
    std::sort(image_offsets.begin(), image_offsets.end());

    // Extracting by path reads only the hit's sectors; what it gives is each TIM.
    const Bytes* tims[] = {&t1, &t2, &t3};
    for (int i = 0; i < 3; ++i) {
        void* data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vola_extract(image.c_str(), image_offsets[size_t(i)], 0, nullptr, &data, &size, &m), VOLA_STATUS_OK)
            << m.text;
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), *tims[i]);
        vola_free(data);
    }
    void* none = nullptr;
    size_t none_size = 0;
    EXPECT_EQ(vola_extract(image.c_str(), image_offsets[0] + 2, 0, nullptr, &none, &none_size, &m),
              VOLA_STATUS_UNKNOWN_FORMAT);
    EXPECT_EQ(std::string(m.text), "no TIM starts at offset " + std::to_string(image_offsets[0] + 2) +
                                       " (vola scan lists where they start)");

    // The TIM across a sector boundary in place; the last one into a copy.
    const Bytes n1 = make_tim(11), n3 = make_tim(33);
    ASSERT_EQ(vola_replace(image.c_str(), image_offsets[0], n1.data(), n1.size(), nullptr, nullptr, nullptr, &m),
              VOLA_STATUS_OK)
        << m.text;
    const std::string copy = dir.file(kind ? "copy.bin" : "copy.iso");
    ASSERT_EQ(vola_replace(image.c_str(), image_offsets[2], n3.data(), n3.size(), copy.c_str(), nullptr, nullptr, &m),
              VOLA_STATUS_OK)
        << m.text;

    // Back to a 2048-byte ISO by bchunk, then the file through iso-read.
    auto as_iso = [&](const std::string& bin, const std::string& name) {
        if (kind == 0) return bin;
        const std::string cue = dir.file(name + ".cue");
        vola::test::write_file(cue, Bytes());
        const std::string text = "FILE \"" + bin + "\" BINARY\n  TRACK 01 " +
                                 (kind == 1 ? "MODE1/2352" : "MODE2/2352") + "\n    INDEX 01 00:00:00\n";
        vola::test::write_file(cue, Bytes(text.begin(), text.end()));
        run_peer({t.bchunk, bin, cue, dir.file(name)}, "", "", dir.path());
        return dir.file(name + "01.iso");
    };
    Bytes expect = a.bytes;
    std::copy(n1.begin(), n1.end(), expect.begin() + long(a.at[0]));
    EXPECT_EQ(read_back(t, as_iso(image, "in-place"), "/A.BIN", dir), expect);
    Bytes expect_copy = expect;  // copied after the first replacement
    std::copy(n3.begin(), n3.end(), expect_copy.begin() + long(a.at[2]));
    EXPECT_EQ(read_back(t, as_iso(copy, "copy"), "/A.BIN", dir), expect_copy);
    EXPECT_EQ(read_back(t, as_iso(copy, "copy2"), "/SUB/B.TIM", dir), t2);
}

std::string layout_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Iso2048", "RawMode1", "RawMode2Form1"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Layouts, DiscImages, ::testing::Values(0, 1, 2), layout_name);

}  // namespace
