// TPX reader and writer: header bytes, layouts, fields, refusals, hostile headers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tpx/tpx_format.h"
#include "test_util.h"
#include "vola.h"

namespace {

using vola::test::Bytes;

const std::string FILLER(57, ' ');

// A header as the writer lays it out, from its numbers.
std::string header_text(int bits, int x, int y, int width, int lines, const char* marker,
                        int code) {
    char buf[129];
    std::snprintf(buf, sizeof buf, "2Bpx16  %8d%8d%8d%8d%8d  100000  100000%s 0x%2d", bits, x, y,
                  width, lines, marker, code);
    return std::string(buf) + FILLER;
}

// A TPX file: the header text (128 characters) followed by the pixel bytes.
Bytes make_file(const std::string& header, const Bytes& rows) {
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// The header with the text replacing the characters at offset.
std::string with_field(std::string header, size_t offset, const std::string& text) {
    header.replace(offset, text.size(), text);
    return header;
}

// Deterministic, varied bytes.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

int bits_for(int file_samples) { return file_samples * 8; }
int code_for(int file_samples) { return file_samples == 1 ? 2 : file_samples == 3 ? 4 : 6; }

// ---- Writer ----

TEST(TpxWrite, HeaderIsByteExact) {
    struct Case {
        const char* name;
        int file_samples, spp, bps, width, height, field, row_length;
        std::string header;
    };
    const std::string fixed = "  100000  100000";
    const Case cases[] = {
        {"frame, 3 samples", 3, 4, 1, 4, 2, 0, 4,
         "2Bpx16  " "      24" "       0" "       0" "       4" "       2" + fixed + " B" " 0x" " 4" +
             FILLER},
        {"odd field, 1 sample", 1, 1, 2, 7, 6, 1, 7,
         "2Bpx16  " "       8" "       0" "       1" "       7" "       5" + fixed + " O" " 0x" " 2" +
             FILLER},
        {"even field, 4 samples", 4, 4, 2, 3, 5, 2, 3,
         "2Bpx16  " "      32" "       0" "       0" "       3" "       4" + fixed + " E" " 0x" " 6" +
             FILLER},
        {"widest width, no rows", 4, 4, 1, 99999999, 0, 0, 99999999,
         "2Bpx16  " "      32" "       0" "       0" "99999999" "       0" + fixed + " B" " 0x" " 6" +
             FILLER},
        {"even field of one line", 3, 4, 2, 2, 1, 2, 2,
         "2Bpx16  " "      24" "       0" "       0" "       2" "       0" + fixed + " E" " 0x" " 4" +
             FILLER},
    };
    vola::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.header.size(), 128u);
        const std::string path = dir.file("h.tpx");
        const Bytes src = pattern(256, 7);  // more than any case's rows
        vola_errno = 99;
        ASSERT_EQ(vola_write_tpx(path.c_str(), src.data(), c.row_length, c.file_samples, c.spp,
                                 c.bps, c.width, c.height, c.field),
                  0);
        EXPECT_EQ(vola_errno, 0);
        const Bytes file = vola::test::read_file(path);
        ASSERT_GE(file.size(), 128u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 128), c.header);
    }
}

TEST(TpxWrite, FrameOfThreeSamplesDropsX) {
    // Width 4, height 2, 3 file samples from Rgbx32: 128 + 2 x 12 bytes.
    vola::test::TempDir dir;
    const std::string path = dir.file("f.tpx");
    const Bytes src = pattern(2 * 4 * 4, 3);
    ASSERT_EQ(vola_write_tpx(path.c_str(), src.data(), 4, 3, 4, 1, 4, 2, 0), 0);
    const Bytes file = vola::test::read_file(path);
    ASSERT_EQ(file.size(), 152u);
    for (int p = 0; p < 8; ++p)
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(file[128 + 3 * p + s], src[4 * p + s]) << "pixel " << p << " sample " << s;
}

// The caller layouts the writer takes, with the file samples each can make.
struct Layout {
    int file_samples, spp, bps;
};
constexpr Layout WRITE_LAYOUTS[] = {{3, 4, 1}, {4, 4, 1}, {3, 4, 2}, {4, 4, 2}, {1, 1, 2}};

// The file bytes one caller pixel becomes: Rgbx32 keeps its order, Bgrx64
// turns back to red first, 16-bit samples give their high bytes.
Bytes file_pixel(const uint8_t* p, const Layout& l) {
    Bytes out;
    if (l.bps == 1) {
        out.assign(p, p + l.file_samples);
    } else if (l.spp == 1) {
        out.push_back(p[1]);
    } else {
        out = {p[5], p[3], p[1]};
        if (l.file_samples == 4) out.push_back(p[7]);
    }
    return out;
}

// What the reader gives back for one caller pixel written in the same layout.
Bytes read_back_pixel(const uint8_t* p, const Layout& l) {
    Bytes out(p, p + l.spp * l.bps);
    if (l.bps == 2)
        for (int s = 0; s < l.spp; ++s) out[2 * s] = 0;  // the low bytes are not stored
    if (l.file_samples == 3) std::fill(out.end() - l.bps, out.end(), 0);  // nor is X
    return out;
}

TEST(TpxRoundTrip, EveryLayoutFieldAndHeight) {
    vola::test::TempDir dir;
    const std::string path = dir.file("rt.tpx");
    const int width = 3, row_length = 5;
    for (const Layout& l : WRITE_LAYOUTS) {
        for (int field = 0; field <= 2; ++field) {
            for (int height : {1, 2, 5, 6}) {
                SCOPED_TRACE(::testing::Message() << "file samples " << l.file_samples << ", layout "
                                                  << l.spp << "x" << l.bps << ", field " << field
                                                  << ", height " << height);
                const size_t px = size_t(l.spp * l.bps);
                const size_t stride = row_length * px;
                const Bytes src = pattern(stride * height, uint32_t(height * 31 + field));
                ASSERT_EQ(vola_write_tpx(path.c_str(), src.data(), row_length, l.file_samples,
                                         l.spp, l.bps, width, height, field),
                          0);
                // Frame lines y offset + k x step below y offset + line count.
                const int y = field == 1 ? 1 : 0, step = field == 0 ? 1 : 2;
                const int end = y + (field == 0 ? height : height - 1);
                std::vector<int> lines;
                for (int r = y; r < end; r += step) lines.push_back(r);

                Bytes want_file;
                for (int r : lines)
                    for (int x = 0; x < width; ++x) {
                        const Bytes fp = file_pixel(&src[r * stride + x * px], l);
                        want_file.insert(want_file.end(), fp.begin(), fp.end());
                    }
                const Bytes file = vola::test::read_file(path);
                ASSERT_GE(file.size(), 128u);
                EXPECT_EQ(Bytes(file.begin() + 128, file.end()), want_file);

                // Read back into a frame-sized buffer: rows of the other field
                // and pixels past the width stay as they were.
                Bytes got(stride * height, 0xA5);
                Bytes want = got;
                for (int r : lines)
                    for (int x = 0; x < width; ++x) {
                        const Bytes rp = read_back_pixel(&src[r * stride + x * px], l);
                        std::copy(rp.begin(), rp.end(), want.begin() + r * stride + x * px);
                    }
                vola_errno = 99;
                ASSERT_EQ(vola_read_tpx(path.c_str(), got.data(), row_length, l.spp, l.bps), 0);
                EXPECT_EQ(vola_errno, 0);
                EXPECT_EQ(got, want);
            }
        }
    }
}

TEST(TpxWrite, RefusedCallsLeaveTheFileAlone) {
    struct Case {
        const char* name;
        int row_length, file_samples, spp, bps, width, height, field;
    };
    const Case cases[] = {
        {"2 file samples", 4, 2, 4, 1, 4, 2, 0},
        {"5 file samples", 4, 5, 4, 1, 4, 2, 0},
        {"field 3", 4, 3, 4, 1, 4, 2, 3},
        {"field -1", 4, 3, 4, 1, 4, 2, -1},
        {"one 8-bit sample per pixel", 4, 1, 1, 1, 4, 2, 0},
        {"Rgbx32 to one file sample", 4, 1, 4, 1, 4, 2, 0},
        {"one 16-bit sample to three", 4, 3, 1, 2, 4, 2, 0},
        {"three samples per pixel", 4, 3, 3, 1, 4, 2, 0},
        {"four bytes per sample", 4, 4, 4, 4, 4, 2, 0},
        {"width wider than 8 digits", 100000000, 3, 4, 1, 100000000, 1, 0},
        {"height longer than 8 digits", 4, 3, 4, 1, 4, 100000000, 0},
        {"odd field longer than 8 digits", 4, 3, 4, 1, 4, 100000001, 1},
        {"negative width", 4, 3, 4, 1, -1, 2, 0},
        {"negative height", 4, 3, 4, 1, 4, -1, 0},
        {"field of an empty frame", 4, 3, 4, 1, 4, 0, 2},
        {"row length below width", 3, 3, 4, 1, 4, 2, 0},
        {"negative row length", -4, 3, 4, 1, 0, 2, 0},
    };
    vola::test::TempDir dir;
    const Bytes keep = {'k', 'e', 'e', 'p'};
    const Bytes src(4 * 4 * 2, 0x11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string existing = dir.file("existing.tpx");
        vola::test::write_file(existing, keep);
        vola_errno = 0;
        EXPECT_EQ(vola_write_tpx(existing.c_str(), src.data(), c.row_length, c.file_samples, c.spp,
                                 c.bps, c.width, c.height, c.field),
                  -9);
        EXPECT_EQ(vola_errno, -9);
        EXPECT_EQ(vola::test::read_file(existing), keep);

        const std::string fresh = dir.file("fresh.tpx");
        EXPECT_EQ(vola_write_tpx(fresh.c_str(), src.data(), c.row_length, c.file_samples, c.spp,
                                 c.bps, c.width, c.height, c.field),
                  -9);
        EXPECT_FALSE(vola::test::file_exists(fresh));
    }
}

TEST(TpxWrite, OpenAndWriteFailures) {
    vola::test::TempDir dir;
    const Bytes src(4 * 4 * 2, 0x22);
    EXPECT_EQ(vola_write_tpx(dir.file("no/such/dir.tpx").c_str(), src.data(), 4, 3, 4, 1, 4, 2, 0),
              -2);
    EXPECT_EQ(vola_errno, -2);
    EXPECT_EQ(vola_write_tpx(nullptr, src.data(), 4, 3, 4, 1, 4, 2, 0), -2);
    if (vola::test::file_exists("/dev/full")) {
        EXPECT_EQ(vola_write_tpx("/dev/full", src.data(), 4, 3, 4, 1, 4, 2, 0), -6);
        EXPECT_EQ(vola_errno, -6);
    }
}

// ---- Reader ----

TEST(TpxRead, ConvertsEveryCallerLayout) {
    // Two pixels of each depth; the caller row holds three, the third must
    // stay as it was.
    const Bytes one = {0x10, 0x20};
    const Bytes three = {1, 2, 3, 4, 5, 6};
    const Bytes four = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        int file_samples;
        Bytes rows;
        int spp, bps, status;
        Bytes want;  // the two pixels read
    };
    const Case cases[] = {
        {"1 sample as 1x1", 1, one, 1, 1, 0, {0x10, 0x20}},
        {"1 sample as 1x2", 1, one, 1, 2, 0, {0, 0x10, 0, 0x20}},
        {"3 samples as Rgbx32", 3, three, 4, 1, 0, {1, 2, 3, 0, 4, 5, 6, 0}},
        {"4 samples as Rgbx32", 4, four, 4, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"3 samples as Bgrx64", 3, three, 4, 2, 0,
         {0, 3, 0, 2, 0, 1, 0, 0, 0, 6, 0, 5, 0, 4, 0, 0}},
        {"4 samples as Bgrx64", 4, four, 4, 2, 0,
         {0, 3, 0, 2, 0, 1, 0, 4, 0, 7, 0, 6, 0, 5, 0, 8}},
        {"1 sample as Rgbx32", 1, one, 4, 1, -9, {}},
        {"3 samples as 1x1", 3, three, 1, 1, -9, {}},
        {"4 samples as 1x2", 4, four, 1, 2, -9, {}},
        {"three samples per pixel", 3, three, 3, 1, -9, {}},
        {"four bytes per sample", 4, four, 4, 4, -9, {}},
    };
    vola::test::TempDir dir;
    const std::string path = dir.file("l.tpx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vola::test::write_file(
            path, make_file(header_text(bits_for(c.file_samples), 0, 0, 2, 1, " B",
                                        code_for(c.file_samples)),
                            c.rows));
        Bytes got(3 * 16, 0xEE);
        Bytes want = got;
        std::copy(c.want.begin(), c.want.end(), want.begin());
        vola_errno = 99;
        EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 3, c.spp, c.bps), c.status);
        EXPECT_EQ(vola_errno, c.status);
        EXPECT_EQ(got, want);
    }
}

TEST(TpxRead, RowsGoToTheirFrameLines) {
    // One-sample files, width 1: file row k holds the value k + 1.
    struct Case {
        const char* name;
        const char* marker;
        int y_offset, lines;
        std::vector<int> frame_lines;
    };
    const Case cases[] = {
        {"odd field", " O", 1, 5, {1, 3, 5}},
        {"even field", " E", 0, 4, {0, 2}},
        {"even field, odd line count", " E", 0, 5, {0, 2, 4}},
        {"frame below a y offset", " B", 2, 3, {2, 3, 4}},
        // The first line comes from the y offset, not from the marker.
        {"even marker, y offset 1", " E", 1, 3, {1, 3}},
    };
    vola::test::TempDir dir;
    const std::string path = dir.file("y.tpx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rows;
        for (size_t k = 0; k < c.frame_lines.size(); ++k) rows.push_back(uint8_t(k + 1));
        vola::test::write_file(path, make_file(header_text(8, 0, c.y_offset, 1, c.lines, c.marker, 2),
                                               rows));
        for (int bps : {1, 2}) {
            SCOPED_TRACE(bps);
            Bytes got(size_t(8 * bps), 0xEE);
            Bytes want = got;
            for (size_t k = 0; k < c.frame_lines.size(); ++k) {
                const size_t at = size_t(c.frame_lines[k] * bps);
                if (bps == 1) want[at] = uint8_t(k + 1);
                else { want[at] = 0; want[at + 1] = uint8_t(k + 1); }
            }
            EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 1, 1, bps), 0);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(TpxRead, HeaderChecks) {
    const std::string good = header_text(24, 0, 0, 2, 1, " B", 4);
    using vola::tpx::OFF_BITS_PER_PIXEL;
    using vola::tpx::OFF_LAYOUT_CODE;
    using vola::tpx::OFF_LINE_COUNT;
    using vola::tpx::OFF_WIDTH;
    using vola::tpx::OFF_X_OFFSET;
    using vola::tpx::OFF_Y_OFFSET;
    struct Case {
        const char* name;
        std::string header;
        int status;
    };
    std::vector<Case> cases = {
        {"the writer's header", good, 0},
        {"magic differs in its first 4 bytes", with_field(good, 0, "2Bpy"), -8},
        {"magic starts with 2Bpx only", with_field(good, 0, "2Bpx99xy"), 0},
        {"24 bits with layout code 6", with_field(good, OFF_LAYOUT_CODE, " 6"), -9},
        {"16 bits", with_field(good, OFF_BITS_PER_PIXEL, "      16"), -9},
        {"unknown marker", with_field(good, 64, " X"), -8},
        {"marker with the blank behind", with_field(good, 64, "B "), -8},
        {"left-aligned width", with_field(good, OFF_WIDTH, "2       "), 0},
        {"width with a plus sign", with_field(good, OFF_WIDTH, "      +2"), 0},
        {"width with leading zeros", with_field(good, OFF_WIDTH, "00000002"), 0},
        {"width after a tab", with_field(good, OFF_WIDTH, "\t      2"), 0},
        {"negative zero x offset", with_field(good, OFF_X_OFFSET, "      -0"), 0},
        // The layout code is its own 2 characters; a digit in the filler
        // after it is not part of it.
        {"digit after the layout code", with_field(good, OFF_LAYOUT_CODE, " 47"), 0},
    };
    const struct {
        const char* name;
        size_t offset, width;
    } numbers[] = {{"bits per pixel", OFF_BITS_PER_PIXEL, 8}, {"x offset", OFF_X_OFFSET, 8},
                   {"y offset", OFF_Y_OFFSET, 8},             {"width", OFF_WIDTH, 8},
                   {"line count", OFF_LINE_COUNT, 8},         {"layout code", OFF_LAYOUT_CODE, 2}};
    for (const auto& n : numbers) {
        // A blank field must not borrow the number of the field after it.
        cases.push_back({n.name, with_field(good, n.offset, std::string(n.width, ' ')), -8});
        cases.push_back({n.name, with_field(good, n.offset, std::string(n.width - 1, ' ') + "x"), -8});
        cases.push_back({n.name, with_field(good, n.offset, std::string(n.width - 2, ' ') + "-1"), -8});
        cases.push_back({n.name, with_field(good, n.offset, std::string(n.width - 1, ' ') + "-"), -8});
    }
    vola::test::TempDir dir;
    const std::string path = dir.file("hd.tpx");
    const Bytes rows = {1, 2, 3, 4, 5, 6};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ": [" << c.header << "]");
        ASSERT_EQ(c.header.size(), 128u);
        vola::test::write_file(path, make_file(c.header, rows));
        Bytes got(2 * 4, 0xEE);
        vola_errno = 99;
        EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 2, 4, 1), c.status);
        EXPECT_EQ(vola_errno, c.status);
        if (c.status == 0) EXPECT_EQ(got, (Bytes{1, 2, 3, 0, 4, 5, 6, 0}));
    }
}

TEST(TpxRead, EmptyImageReadsNothing) {
    // Width or line count 0 succeeds whatever the caller layout, and the file
    // needs no pixel data.
    vola::test::TempDir dir;
    const std::string path = dir.file("e.tpx");
    for (const auto& header : {header_text(32, 0, 0, 0, 5, " B", 6),
                               header_text(32, 0, 0, 5, 0, " E", 6)}) {
        vola::test::write_file(path, make_file(header, {}));
        Bytes got(64, 0xEE);
        EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 5, 3, 1), 0);
        EXPECT_EQ(vola_errno, 0);
        EXPECT_EQ(got, Bytes(64, 0xEE));
    }
}

TEST(TpxRead, ShortFiles) {
    vola::test::TempDir dir;
    const std::string path = dir.file("s.tpx");
    Bytes got(64, 0xEE);

    EXPECT_EQ(vola_read_tpx(dir.file("missing.tpx").c_str(), got.data(), 2, 4, 1), -2);
    EXPECT_EQ(vola_errno, -2);

    const std::string header = header_text(24, 0, 0, 2, 3, " B", 4);
    vola::test::write_file(path, Bytes(header.begin(), header.begin() + 127));
    EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 2, 4, 1), -5);
    EXPECT_EQ(vola_errno, -5);

    // Three rows declared, the last one byte short: the first two are read.
    Bytes rows = pattern(3 * 6, 5);
    rows.pop_back();
    vola::test::write_file(path, make_file(header, rows));
    got.assign(64, 0xEE);
    EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 2, 4, 1), -5);
    EXPECT_EQ(vola_errno, -5);
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(Bytes(got.begin() + 4 * p, got.begin() + 4 * p + 4),
                  (Bytes{rows[3 * p], rows[3 * p + 1], rows[3 * p + 2], 0}));

    // The same straight into a one-byte-per-pixel buffer.
    const Bytes bytes = pattern(11, 9);
    vola::test::write_file(path, make_file(header_text(8, 0, 0, 4, 3, " B", 2), bytes));
    got.assign(64, 0xEE);
    EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 4, 1, 1), -5);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), Bytes(bytes.begin(), bytes.begin() + 8));
}

TEST(TpxRead, XOffsetRowsStartAtPixelZero) {
    // Each file row holds x offset + width pixels; all of them land at pixel 0
    // of the caller's row and nothing is written past them.
    vola::test::TempDir dir;
    const std::string path = dir.file("x.tpx");
    const Bytes rows = pattern(2 * 4 * 3, 11);  // 2 rows of 4 pixels of 3 samples
    vola::test::write_file(path, make_file(header_text(24, 2, 0, 2, 2, " B", 4), rows));
    const int row_length = 5;
    for (int bps : {1, 2}) {
        SCOPED_TRACE(bps);
        const size_t px = size_t(4 * bps);
        Bytes got(2 * row_length * px, 0xEE);
        Bytes want = got;
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 4; ++x)
                for (int s = 0; s < 3; ++s) {
                    const uint8_t v = rows[(r * 4 + x) * 3 + s];
                    const size_t at = (r * row_length + x) * px;
                    if (bps == 1) want[at + s] = v;
                    else { want[at + 2 * (2 - s)] = 0; want[at + 2 * (2 - s) + 1] = v; }
                    if (bps == 1) want[at + 3] = 0;
                    else { want[at + 6] = 0; want[at + 7] = 0; }
                }
        EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), row_length, 4, bps), 0);
        EXPECT_EQ(got, want);
    }
    // A caller row too short for x offset + width is refused before any write.
    Bytes got(64, 0xEE);
    EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), 3, 4, 1), -9);
    EXPECT_EQ(vola_errno, -9);
    EXPECT_EQ(got, Bytes(64, 0xEE));
}

TEST(TpxRead, HostileSizes) {
    struct Case {
        const char* name;
        std::string header;
        size_t pixel_bytes;
        int row_length, spp, bps, status;
        size_t bytes_written;  // how much of the caller's buffer the call may fill
    };
    const Case cases[] = {
        // A row of 400 MB in a file of a few bytes: refused without allocating it.
        {"huge width, tiny file", header_text(32, 0, 0, 99999999, 99999999, " B", 6), 12, 99999999,
         4, 2, -5, 0},
        {"huge x offset, tiny file", header_text(24, 99999999, 0, 99999999, 3, " O", 4), 12,
         INT_MAX, 4, 1, -5, 0},
        {"huge x offset, short caller row", header_text(24, 99999999, 0, 1, 1, " B", 4), 12, 4, 4,
         1, -9, 0},
        {"row length below width", header_text(24, 0, 0, 4, 1, " B", 4), 12, 3, 4, 1, -9, 0},
        {"negative row length", header_text(24, 0, 0, 4, 1, " B", 4), 12, -1, 4, 1, -9, 0},
        // Far more lines declared than the file holds: the rows it has, then -5.
        {"line count past the file", header_text(32, 0, 0, 1, 99999999, " B", 6), 8, 1, 4, 1, -5,
         8},
    };
    vola::test::TempDir dir;
    const std::string path = dir.file("hs.tpx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vola::test::write_file(path, make_file(c.header, Bytes(c.pixel_bytes, 0x33)));
        Bytes got(64, 0xEE);
        EXPECT_EQ(vola_read_tpx(path.c_str(), got.data(), c.row_length, c.spp, c.bps), c.status);
        EXPECT_EQ(vola_errno, c.status);
        Bytes want(64, 0xEE);
        std::fill(want.begin(), want.begin() + c.bytes_written, 0x33);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
