// Status codes, their texts, the status word and the exported symbol table.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/narrow.h"
#include "test_util.h"
#include "vola.h"

namespace {

TEST(ErrorString, EveryCodeHasItsText) {
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {0, "No Error"},         {-1, "Bad Type"},   {-2, "Bad Open"},
        {-3, "Undefined error code"},                 {-4, "Bad Scan"},
        {-5, "Read Error"},      {-6, "Write Error"}, {-7, "Encode/Decode Error"},
        {-8, "Invalid Header"},  {-9, "No Support"},  {-10, "Undefined error code"},
        {1, "Undefined error code"}, {INT32_MIN, "Undefined error code"},
    };
    for (const auto& c : cases) EXPECT_STREQ(vola_error_string(c.code), c.text) << c.code;
}

TEST(PrintError, WritesOneLineToStandardError) {
    struct Case { const char* prefix; int code; std::string line; };
    const Case cases[] = {
        {"P", -2, "P: Bad Open\n"},
        {nullptr, -8, "Invalid Header\n"},
        {"x", -3, "x: Undefined error code\n"},
    };
    for (const auto& c : cases) {
        vola_errno = 77;
        testing::internal::CaptureStderr();
        vola_print_error(c.prefix, c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(vola_errno, 77);
    }
}

TEST(ArrayToPointer, ReturnsItsArgument) {
    int x = 0;
    const intptr_t values[] = {0, -1, INTPTR_MAX, INTPTR_MIN, reinterpret_cast<intptr_t>(&x)};
    for (intptr_t v : values) EXPECT_EQ(array_to_pointer(v), v);
}

TEST(CloseAndReport, ClosesTheDescriptorAndStoresTheStatus) {
    vola::test::TempDir dir;
    vola::test::write_file(dir.file("f"), {1, 2, 3});
    vola::FdHandle fd = vola::open_for_reading(dir.file("f").c_str());
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    EXPECT_EQ(vola::close_and_report(-5, fd), -5);
    EXPECT_EQ(vola_errno, -5);
    EXPECT_FALSE(fd);
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // really closed
    EXPECT_EQ(vola::report(0), 0);
    EXPECT_EQ(vola_errno, 0);
}

TEST(GuardStatus, AllocationFailureBecomesMinusThree) {
    vola_errno = 0;
    const int s = vola::guard_status([]() -> int { throw std::bad_alloc(); });
    EXPECT_EQ(s, VOLA_NO_MEMORY);
    EXPECT_EQ(vola_errno, VOLA_NO_MEMORY);
}

// Readers and writers share the memory failure; any other exception is a
// read error in a reader and a write error in a writer.
TEST(GuardStatus, ForeignExceptionsBecomeTheFamilysIoError) {
    using Body = int (*)();
    const Body memory = []() -> int { throw std::bad_alloc(); };
    const Body foreign = []() -> int { throw std::runtime_error("x"); };
    const Body other = []() -> int { throw 7; };
    const Body fine = []() -> int { return vola::report(VOLA_OK); };
    struct Case { const char* name; bool writer; Body body; int expected; };
    const Case cases[] = {
        {"reader, bad_alloc", false, memory, VOLA_NO_MEMORY},
        {"reader, runtime_error", false, foreign, VOLA_READ_ERROR},
        {"reader, int", false, other, VOLA_READ_ERROR},
        {"reader, no exception", false, fine, VOLA_OK},
        {"writer, bad_alloc", true, memory, VOLA_NO_MEMORY},
        {"writer, runtime_error", true, foreign, VOLA_WRITE_ERROR},
        {"writer, int", true, other, VOLA_WRITE_ERROR},
        {"writer, no exception", true, fine, VOLA_OK},
    };
    for (const Case& c : cases) {
        vola_errno = 55;
        const int s = c.writer ? vola::guard_writer(c.body) : vola::guard_status(c.body);
        EXPECT_EQ(s, c.expected) << c.name;
        EXPECT_EQ(vola_errno, c.expected) << c.name;
    }
}

// 16-bit samples in caller buffers follow one rule in every format:
// little-endian, the host's order.
TEST(Samples, SixteenBitSamplesAreLittleEndian) {
    uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    vola::store_sample16(b + 1, 0x1234);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(b[2], 0x12);
    EXPECT_EQ(b[3], 0xEE);
    EXPECT_EQ(vola::load_sample16(b + 1), 0x1234);
    const uint16_t host = 0xABCD;
    EXPECT_EQ(vola::load_sample16(reinterpret_cast<const uint8_t*>(&host)), host);
    uint8_t w[8];
    vola::store_word<uint64_t>(w, 0x0807060504030201u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], i + 1);
    EXPECT_EQ(vola::load_word<uint32_t>(w + 4), 0x08070605u);
}

// The shared library exports exactly the public API: no internal helper,
// no C++ symbol, nothing missing.
TEST(Symbols, SharedLibraryExportsExactlyThePublicApi) {
    std::set<std::string> expected;
    std::ifstream list(VOLA_EXPORTED_SYMBOLS);
    ASSERT_TRUE(list) << VOLA_EXPORTED_SYMBOLS;
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#') expected.insert(line);

    const std::string cmd = std::string("nm -D --defined-only ") + VOLA_SHARED_LIBRARY;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> actual;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // "<address> <type> <name>"
        const auto sp = l.rfind(' ');
        if (sp == std::string::npos || sp < 2) continue;
        const char type = l[sp - 1];
        std::string name = l.substr(sp + 1);
        if (type == 'A' || type == 'w' || type == 'v') continue;  // version nodes, weak refs
        if (name.rfind("_init", 0) == 0 || name.rfind("_fini", 0) == 0) continue;
        // AddressSanitizer adds one-definition-rule indicators for exported data.
        if (name.rfind("__odr_asan", 0) == 0) continue;
        actual.insert(name);
    }
    ASSERT_EQ(pclose(p), 0) << cmd;

    for (const auto& s : expected) EXPECT_TRUE(actual.count(s)) << "missing export: " << s;
    for (const auto& s : actual) EXPECT_TRUE(expected.count(s)) << "unexpected export: " << s;
}

}  // namespace

// The narrowing of 16-bit samples for the picture layer's rgba: v * 255 /
// 65535 to the nearest value, for every 16-bit value.
TEST(Narrow16, RoundsEveryValue) {
    std::vector<uint16_t> all(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        ASSERT_EQ(vola::narrow16(v), (v * 255 + 32767) / 65535) << v;
        all[v] = uint16_t(v);
    }
    std::vector<uint8_t> row(all.size());
    vola::narrow16_samples(all.data(), row.data(), all.size());
    for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(row[v], (v * 255 + 32767) / 65535) << v;
}
