// The picture layer's own workings, whatever the format: statuses and
// messages, option records of other sizes, names, argument checks and the
// temporary-file save.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "picture_test_util.h"
#include "test_util.h"
#include "vola_picture.h"

using vola::test::Bytes;
using vola::test::TempDir;

namespace {

// A format is found from the text after the last dot of the last path component, or from the whole
// text when it is a bare name, with case ignored. So "a/b.c/x.Tim" gives TIM, while "dir.png/file"
// gives unknown because its dot belongs to the directory.
TEST(PictureNames, FormatsFromNamesAndExtensions) {
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"tim", VOLA_FILE_TIM},        {"TIM", VOLA_FILE_TIM},      {"a/b.c/x.Tim", VOLA_FILE_TIM},
        {"x.bmp", VOLA_FILE_BMP},      {"x.rgb", VOLA_FILE_SGI},    {"sgi", VOLA_FILE_SGI},
        {"x.tif", VOLA_FILE_TIFF},     {"tiff", VOLA_FILE_TIFF},    {"x.lbm", VOLA_FILE_ILBM},
        {"x.iff", VOLA_FILE_ILBM},     {"x.tpx", VOLA_FILE_TPX},    {"x.png", VOLA_FILE_PNG},
        {"x.jpg", VOLA_FILE_JPEG},     {"jpeg", VOLA_FILE_JPEG},    {"x.gif", VOLA_FILE_UNKNOWN},
        {"dir.png/file", VOLA_FILE_UNKNOWN}, {"", VOLA_FILE_UNKNOWN},
    };
    for (const auto& c : cases) EXPECT_EQ(vola_format_from_name(c.name), c.format) << c.name;
    // Null is accepted here and means the same as a name nobody knows.
    EXPECT_EQ(vola_format_from_name(nullptr), VOLA_FILE_UNKNOWN);
    EXPECT_STREQ(vola_format_name(VOLA_FILE_ILBM), "ILBM");
    // Numbers outside the known range still give printable text, so callers can put the result
    // straight into a message.
    EXPECT_STREQ(vola_format_name(99), "unknown");
    EXPECT_STREQ(vola_status_text(VOLA_STATUS_CORRUPT), "corrupt data");
    EXPECT_STREQ(vola_status_text(-1), "unknown status");
}

// Every failure gives a status, a message and no picture.
TEST(PictureLoad, RefusalsComeWithAStatusAndAMessage) {
    TempDir dir;
    const std::string text = dir.file("notes.txt");
    vola::test::write_file(text, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string empty = dir.file("empty");
    vola::test::write_file(empty, Bytes{});
    const struct {
        const char* name;
        std::string path;
        int status;
        const char* message;
    } cases[] = {
        {"missing file", dir.file("none.png"), VOLA_STATUS_IO, "cannot open: No such file or directory"},
        {"directory", dir.path(), VOLA_STATUS_IO, "is a directory"},
        {"text", text, VOLA_STATUS_UNKNOWN_FORMAT, "not a picture format vola reads"},
        {"empty", empty, VOLA_STATUS_UNKNOWN_FORMAT, "the file is empty"},
    };
    for (const auto& c : cases) {
        // A probe and a full load must refuse the same input with the same status and the same
        // words, so each case runs through both.
        for (bool probe : {false, true}) {
            vola_picture* pic = reinterpret_cast<vola_picture*>(&dir);  // must be reset
            vola_message msg;
            const int st = probe ? vola_probe(c.path.c_str(), nullptr, &pic, &msg)
                                 : vola_load(c.path.c_str(), nullptr, &pic, &msg);
            EXPECT_EQ(st, c.status) << c.name;
            EXPECT_EQ(pic, nullptr) << c.name;
            EXPECT_STREQ(msg.text, c.message) << c.name;
        }
    }
    vola_picture* pic = nullptr;
    // This call also passes no message record, so a failure must be reportable by status alone.
    EXPECT_EQ(vola_load(nullptr, nullptr, &pic, nullptr), VOLA_STATUS_ARGUMENT);
    // The path is readable here, so only the missing place for the result can cause the refusal.
    EXPECT_EQ(vola_load(text.c_str(), nullptr, nullptr, nullptr), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(vola_load_memory(nullptr, 4, nullptr, &pic, nullptr), VOLA_STATUS_ARGUMENT);
    // A valid pointer with length zero is not an argument error: it counts as data of no known
    // format, as the empty file does above.
    EXPECT_EQ(vola_load_memory("", 0, nullptr, &pic, nullptr), VOLA_STATUS_UNKNOWN_FORMAT);
    // Freeing null must do nothing for both functions, so cleanup code needs no test of its own.
    vola_picture_free(nullptr);
    vola_free(nullptr);
}

TEST(PictureOptions, InitFillsDefaultsAndSizes) {
    vola_load_options lo;
    // The fill makes an untouched field show: a field that init skipped would hold 0xAB bytes
    // instead of the zero or default expected below.
    std::memset(&lo, 0xAB, sizeof lo);
    vola_load_options_init(&lo);
    EXPECT_EQ(lo.struct_size, sizeof lo);
    // The default limit is 268,435,456 pixels, which is for example 16384 x 16384.
    EXPECT_EQ(lo.max_pixels, uint64_t(1) << 28);
    EXPECT_EQ(lo.flags, 0u);
    EXPECT_EQ(lo.page, 0);
    vola_save_options so;
    std::memset(&so, 0xAB, sizeof so);
    vola_save_options_init(&so);
    EXPECT_EQ(so.struct_size, sizeof so);
    EXPECT_EQ(so.format, VOLA_FILE_UNKNOWN);
    EXPECT_EQ(so.flags, 0u);
}

// A caller's picture for the save tests: 4 x 2 RGBA.
struct Rgba4x2 {
    uint8_t px[4 * 2 * 4];
    vola_picture pic;
    Rgba4x2() {
        // The 32 bytes run from 0 to 217 without wrapping, so all differ and a swapped channel or
        // pixel changes the saved output. Alpha varies too: the first pixel's is 21.
        for (size_t i = 0; i < sizeof px; ++i) px[i] = uint8_t(i * 7);
        // Zeroing first leaves indices and palette null, so the picture is described by rgba
        // alone.
        std::memset(&pic, 0, sizeof pic);
        pic.struct_size = sizeof pic;
        pic.width = 4;
        pic.height = 2;
        // The picture points into this same object. A copy of the struct would still point at the
        // first one's px, so the tests build a fresh one each time.
        pic.rgba = px;
    }
};

TEST(PictureSave, RefusesPicturesAndRequestsItCannotServe) {
    Rgba4x2 good;
    vola_save_options opt;
    vola_save_options_init(&opt);
    // Both outputs start with values that a refusal must clear: a non-null pointer and a size of
    // 7. Without them the null and zero checks below would pass even if the call wrote nothing.
    void* data = reinterpret_cast<void*>(&opt);
    size_t size = 7;
    vola_message msg;

    // No format: a memory save has no extension to go by.
    EXPECT_EQ(vola_save_memory(&good.pic, &opt, &data, &size, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(std::strstr(msg.text, "no target format"), nullptr) << msg.text;

    // JPEG is a format the layer knows by name but does not write, so the status is UNSUPPORTED
    // rather than ARGUMENT.
    opt.format = VOLA_FILE_JPEG;
    EXPECT_EQ(vola_save_memory(&good.pic, &opt, &data, &size, &msg), VOLA_STATUS_UNSUPPORTED);
    EXPECT_STREQ(msg.text, "JPEG: vola does not write this format");

    // BMP can be written, so from here on a refusal comes from the spoiled picture and not from
    // the request.
    opt.format = VOLA_FILE_BMP;
    const struct {
        const char* name;
        // Each case changes one thing in an otherwise good picture. The lambdas capture nothing,
        // which is what lets them convert to a plain function pointer.
        void (*spoil)(vola_picture&);
    } cases[] = {
        {"zero width", [](vola_picture& p) { p.width = 0; }},
        {"negative height", [](vola_picture& p) { p.height = -2; }},
        {"no pixels", [](vola_picture& p) { p.rgba = nullptr; }},
        {"indices without palette", [](vola_picture& p) { p.indices = p.rgba; }},
        {"too small a record", [](vola_picture& p) { p.struct_size = 8; }},
    };
    for (const auto& c : cases) {
        // A new picture for each case keeps one case's damage out of the next.
        Rgba4x2 bad;
        c.spoil(bad.pic);
        const int st = vola_save_memory(&bad.pic, &opt, &data, &size, &msg);
        // Either status will do, since a bad record may be seen as a wrong argument or as corrupt
        // data; what matters is that it is refused with a message.
        EXPECT_TRUE(st == VOLA_STATUS_ARGUMENT || st == VOLA_STATUS_CORRUPT) << c.name << ": " << st;
        EXPECT_NE(msg.text[0], '\0') << c.name;
    }
    EXPECT_EQ(vola_save_memory(nullptr, &opt, &data, &size, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(vola_save(&good.pic, "", nullptr, &msg), VOLA_STATUS_ARGUMENT);
}

// The bytes, status and message of one memory save.
struct Saved {
    int status;
    std::vector<uint8_t> bytes;
    std::string message;
};

// Copies the result into a vector and gives the library's buffer back, so callers own nothing. A
// refused save leaves data null, which gives empty bytes, and the final free accepts that null.
Saved save_memory(const vola_picture& pic, const vola_save_options& opt) {
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    Saved s;
    s.status = vola_save_memory(&pic, &opt, &data, &size, &msg);
    const uint8_t* b = static_cast<const uint8_t*>(data);
    if (b) s.bytes.assign(b, b + size);
    s.message = msg.text;
    vola_free(data);
    return s;
}

// A picture given as indices alone saves as the same picture with its rgba
// given too (the indices through the first palette row, those past it
// opaque black), whether the saver keeps the indices, reduces them or needs
// the colours.
TEST(PictureSave, IndicesAloneSaveAsTheirColours) {
    const int w = 40, h = 6;  // wide enough for every depth's word packing
    const size_t n = size_t(w) * h;
    // Two rows of 20 entries; 23 indices in use, three of them past a row.
    std::vector<uint8_t> pal(2 * 20 * 4), idx(n), rgba(4 * n, 0);
    // Gives the entries varied colours; the next loop then overwrites every fourth byte, the
    // alpha.
    for (size_t e = 0; e < pal.size(); ++e) pal[e] = uint8_t(e * 53 + 7);
    // Entry 5 is fully transparent and the rest are opaque, so the comparison also covers
    // transparency that comes from the palette.
    for (size_t e = 0; e < 40; ++e) pal[4 * e + 3] = e == 5 ? 0 : 255;
    for (size_t i = 0; i < n; ++i) {
        // Since 7 and 23 share no factor, each 40-pixel row uses all the indices 0 to 22. Adding i
        // / w shifts the pattern from row to row: pixel 0 has index 0, and pixel 40 has (280 + 1)
        // % 23 = 5.
        idx[i] = uint8_t((i * 7 + i / w) % 23);
        // Builds the expected colours by hand. Index 5 copies its entry, alpha 0 included; indices
        // 20 to 22 lie past the row, so their colour stays zero and only alpha is set. That holds
        // even when a second palette row is given.
        if (idx[i] < 20) std::memcpy(&rgba[4 * i], &pal[4 * idx[i]], 4);
        else rgba[4 * i + 3] = 255;
    }
    // A TIM keeps indices that its depth holds, and refuses those past the palette.
    const int past = VOLA_STATUS_ARGUMENT;
    // Index 22 fits in 8 bits, so an 8-bit TIM would keep it and is refused. It does not fit in 4
    // bits, so there the picture is reduced from its colours and saves, as it does at 16 and 24
    // bits.
    const struct {
        int format, bits;
        int rows;  // palette rows given
        int status;
    } cases[] = {
        {VOLA_FILE_BMP, 0, 1, 0},  {VOLA_FILE_BMP, 8, 2, 0},  {VOLA_FILE_BMP, 4, 1, 0},  {VOLA_FILE_BMP, 1, 1, 0},
        {VOLA_FILE_BMP, 24, 1, 0}, {VOLA_FILE_TIM, 0, 2, past}, {VOLA_FILE_TIM, 8, 1, past}, {VOLA_FILE_TIM, 4, 1, 0},
        {VOLA_FILE_TIM, 16, 1, 0}, {VOLA_FILE_TIM, 24, 2, 0}, {VOLA_FILE_SGI, 0, 1, 0},  {VOLA_FILE_TPX, 0, 1, 0},
        {VOLA_FILE_ILBM, 0, 1, 0}, {VOLA_FILE_PNG, 0, 1, 0},  {VOLA_FILE_TIFF, 0, 1, 0},
    };
    for (const auto& c : cases) {
        vola_picture pic{};
        pic.struct_size = sizeof pic;
        pic.width = w;
        pic.height = h;
        pic.indices = idx.data();
        pic.palette = pal.data();
        // The size counts the entries of all rows together: 20 for one row, 40 for two.
        pic.palette_size = 20 * c.rows;
        pic.palette_rows = c.rows;
        vola_save_options opt;
        vola_save_options_init(&opt);
        opt.format = c.format;
        opt.bits_per_pixel = c.bits;
        // The first save runs while rgba is still null. Setting rgba is then the only change
        // before the second, so any difference in the results comes from that field.
        const Saved alone = save_memory(pic, opt);
        pic.rgba = rgba.data();
        const Saved both = save_memory(pic, opt);
        const std::string name = std::string(vola_format_name(c.format)) + " at " + std::to_string(c.bits);
        EXPECT_EQ(alone.status, c.status) << name << ": " << alone.message;
        EXPECT_EQ(alone.status, both.status) << name;
        EXPECT_EQ(alone.message, both.message) << name;
        EXPECT_TRUE(alone.bytes == both.bytes) << name;
        // A refusal must hand back no bytes, and a success must hand back some.
        EXPECT_EQ(alone.bytes.empty(), c.status != VOLA_STATUS_OK) << name;
    }
}

// A refused save leaves the target as it was and no temporary beside it.
TEST(PictureSave, AFailedSaveLeavesTheTargetAndNoTemporary) {
    TempDir dir;
    const std::string target = dir.file("keep.jpg");
    vola::test::write_file(target, Bytes{1, 2, 3});
    Rgba4x2 good;
    vola_message msg;
    // With no options given, the format comes from the path's extension: .jpg is known but not
    // written, while .unknown below names no format and is an argument error.
    EXPECT_EQ(vola_save(&good.pic, target.c_str(), nullptr, &msg), VOLA_STATUS_UNSUPPORTED);
    EXPECT_EQ(vola::test::read_file(target), (Bytes{1, 2, 3}));
    // The listing shows the target alone, so no temporary file was left beside it.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.jpg"});
    EXPECT_EQ(vola_save(&good.pic, dir.file("x.unknown").c_str(), nullptr, &msg), VOLA_STATUS_ARGUMENT);
    EXPECT_EQ(vola_save(&good.pic, dir.path().c_str(), nullptr, &msg), VOLA_STATUS_ARGUMENT);
}

// ---- Saving to a file: a new target is made whole, an old one replaced ----

// The bytes a picture saves to in the given format, through memory.
Bytes saved_bytes(const vola_picture& pic, int format) {
    vola_save_options opt;
    vola_save_options_init(&opt);
    opt.format = format;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    EXPECT_EQ(vola_save_memory(&pic, &opt, &data, &size, &msg), VOLA_STATUS_OK) << msg.text;
    Bytes out(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    vola_free(data);
    return out;
}

// Keeps the permission bits and drops the file type. A file that cannot be read gives 0, which
// matches none of the modes the tests expect. It follows symbolic links.
unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Sets the umask for as long as it lives.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

TEST(PictureSave, ANewTargetHasTheBytesAndTheModeOfANewFile) {
    Rgba4x2 pic;
    const Bytes want = saved_bytes(pic.pic, VOLA_FILE_BMP);
    // The modes expected for these masks are 0644, 0600, 0664 and 0666.
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002), mode_t(0)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        // Declared after the directory, so the directory is made under the process's own mask, and
        // that mask is back before the directory object is destroyed.
        const Umask um(mask);
        vola_message msg;
        ASSERT_EQ(vola_save(&pic.pic, dir.file("new.bmp").c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;
        EXPECT_EQ(vola::test::read_file(dir.file("new.bmp")), want);
        EXPECT_EQ(mode_of(dir.file("new.bmp")), 0666u & ~unsigned(mask));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"new.bmp"});
    }
}

TEST(PictureSave, AnExistingTargetIsReplacedWholeAndKeepsItsMode) {
    TempDir dir;
    Rgba4x2 pic;
    const Bytes want = saved_bytes(pic.pic, VOLA_FILE_BMP);
    const Bytes old{'o', 'l', 'd'};
    const std::string target = dir.file("old.bmp");
    vola::test::write_file(target, old);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A second name for the old file: replacing makes a new file, so the
    // old one is never written in place.
    ASSERT_EQ(::link(target.c_str(), dir.file("second").c_str()), 0);
    ASSERT_EQ(::symlink("old.bmp", dir.file("link.bmp").c_str()), 0);
    vola_message msg;
    ASSERT_EQ(vola_save(&pic.pic, target.c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;
    EXPECT_EQ(vola::test::read_file(target), want);
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(vola::test::read_file(dir.file("second")), old);
    // Through a link, the file it names is replaced and the link stays.
    Rgba4x2 other;
    other.px[0] ^= 0xFF;
    ASSERT_EQ(vola_save(&other.pic, dir.file("link.bmp").c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("link.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(vola::test::read_file(target), saved_bytes(other.pic, VOLA_FILE_BMP));
    EXPECT_EQ(mode_of(target), 0640u);
    // A link to a file that does not exist yet is followed too: the file it
    // names is made and the link stays, so that a link set up ahead of the
    // first save keeps pointing where its owner meant.
    ASSERT_EQ(::symlink("later.bmp", dir.file("dangling.bmp").c_str()), 0);
    ASSERT_EQ(vola_save(&pic.pic, dir.file("dangling.bmp").c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;
    ASSERT_EQ(::lstat(dir.file("dangling.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(vola::test::read_file(dir.file("later.bmp")), want);
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"dangling.bmp", "later.bmp", "link.bmp", "old.bmp", "second"}));
    // One whose directory is missing is refused, and the link is left alone.
    ASSERT_EQ(::symlink("nowhere/x.bmp", dir.file("lost.bmp").c_str()), 0);
    EXPECT_EQ(vola_save(&pic.pic, dir.file("lost.bmp").c_str(), nullptr, &msg), VOLA_STATUS_IO);
    ASSERT_EQ(::lstat(dir.file("lost.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Runs body in a child process, as the user nobody when the tests run as
// root (so that permissions apply), and gives its exit status: 0 when every
// check in it held, and what a signal would give otherwise.
template <class F>
int in_child(F body, bool as_nobody) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(PictureSave, AReadOnlyTargetIsRefusedAsTheToolRefusesIt) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("locked.bmp");
    const Bytes old{'o', 'l', 'd'};
    vola::test::write_file(target, old);
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    const int status = in_child([&] {
        Rgba4x2 pic;
        vola_message msg;
        return vola_save(&pic.pic, target.c_str(), nullptr, &msg) == VOLA_STATUS_IO &&
               std::string(msg.text) == "Permission denied (the existing file is not writable)";
    }, true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vola::test::read_file(target), old);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"locked.bmp"});
}

TEST(PictureSave, SetIdBitsGoWhenTheOwnerChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir dir;
    Rgba4x2 pic;
    vola_message msg;
    const struct {
        unsigned mode;
        bool other_owner;
        unsigned want;
    } cases[] = {
        {04755, true, 0755}, {06755, true, 0755}, {02775, true, 0775},
        {04755, false, 04755}, {0640, true, 0640},
    };
    for (const auto& c : cases) {
        const std::string target = dir.file("prog.bmp");
        vola::test::write_file(target, Bytes{'o'});
        if (c.other_owner) ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        ASSERT_EQ(vola_save(&pic.pic, target.c_str(), nullptr, &msg), VOLA_STATUS_OK) << msg.text;
        EXPECT_EQ(mode_of(target), c.want) << std::oct << c.mode;
        ::unlink(target.c_str());
    }
}

TEST(PictureSave, ReplacesAFileWhoseNameIsNearTheLimit) {
    TempDir dir;
    Rgba4x2 pic;
    vola_message msg;
    for (size_t length : {size_t(250), size_t(255)}) {
        const std::string target = dir.file(std::string(length - 4, 'n') + ".bmp");
        vola::test::write_file(target, Bytes{'o', 'l', 'd'});
        ASSERT_EQ(vola_save(&pic.pic, target.c_str(), nullptr, &msg), VOLA_STATUS_OK) << length << ": " << msg.text;
        EXPECT_EQ(vola::test::read_file(target), saved_bytes(pic.pic, VOLA_FILE_BMP));
        ::unlink(target.c_str());
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(PictureSave, WithoutFsyncTheFileIsTheSame) {
    TempDir dir;
    Rgba4x2 pic;
    vola_message msg;
    vola_save_options opt;
    vola_save_options_init(&opt);
    opt.flags |= VOLA_SAVE_NO_FSYNC;
    for (const char* name : {"new.bmp", "new.bmp"}) {  // made, then replaced
        ASSERT_EQ(vola_save(&pic.pic, dir.file(name).c_str(), &opt, &msg), VOLA_STATUS_OK) << msg.text;
        EXPECT_EQ(vola::test::read_file(dir.file(name)), saved_bytes(pic.pic, VOLA_FILE_BMP));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"new.bmp"});
}

TEST(PictureSave, LimitsRaisedForALoadAreTheSaveLimitsToo) {
    // Wider than the default limit of 2^28 pixels allows, without pixels to
    // encode: the limit is checked before anything is allocated.
    std::vector<uint8_t> px(16);  // the 4 x 1 picture below; the large one is refused unread
    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = 20000;
    pic.height = 14000;
    pic.rgba = px.data();
    vola_save_options opt;
    vola_save_options_init(&opt);
    opt.format = VOLA_FILE_TIM;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    EXPECT_EQ(vola_save_memory(&pic, &opt, &data, &size, &msg), VOLA_STATUS_LIMIT) << msg.text;
    // A smaller limit than the default is kept as well.
    vola_picture small = pic;
    small.width = 4;
    small.height = 1;
    opt.max_pixels = 3;
    EXPECT_EQ(vola_save_memory(&small, &opt, &data, &size, &msg), VOLA_STATUS_LIMIT) << msg.text;
    opt.max_pixels = 4;
    ASSERT_EQ(vola_save_memory(&small, &opt, &data, &size, &msg), VOLA_STATUS_OK) << msg.text;
    vola_free(data);
}

TEST(PictureLoad, AFileCutShortDuringALoadGivesAStatusNotASignal) {
    // A large file, cut to a fraction by another thread at a range of
    // moments while it loads: each load ends with the picture or with a
    // refusal. A load that died of SIGBUS would end the child by a signal.
    TempDir dir;
    const std::string path = dir.file("big.bmp");
    const int w = 2000, h = 2000;
    std::vector<uint8_t> px(size_t(w) * h * 4, 0x5A);
    vola_picture pic{};
    pic.struct_size = sizeof pic;
    pic.width = w;
    pic.height = h;
    pic.rgba = px.data();
    vola_save_options opt;
    vola_save_options_init(&opt);
    opt.bits_per_pixel = 24;
    opt.flags |= VOLA_SAVE_NO_FSYNC;
    vola_message msg;
    for (int delay_us : {0, 200, 500, 1000, 2000, 4000, 8000}) {
        ASSERT_EQ(vola_save(&pic, path.c_str(), &opt, &msg), VOLA_STATUS_OK) << msg.text;
        const int status = in_child([&] {
            std::thread cutter([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                (void)::truncate(path.c_str(), 1000000);
            });
            vola_picture* got = nullptr;
            vola_message m;
            const int st = vola_load(path.c_str(), nullptr, &got, &m);
            cutter.join();
            vola_picture_free(got);
            return st == VOLA_STATUS_OK || st == VOLA_STATUS_CORRUPT || st == VOLA_STATUS_IO;
        }, false);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "cut after " << delay_us << " us: " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "refused wrongly");
    }
}

TEST(PictureSave, A4BitTimOfABmpWithAnIndexPastItsPaletteShowsWhatTheBmpShows) {
    // An RLE8 BMP of 4 x 2 with 17 palette entries (0 red, 1 green, 16 blue),
    // a pixel of index 200 (shown as entry 0) and four skipped pixels
    // (transparent). At 4 bits its indices cannot be kept, and the TIM must
    // show what the BMP load shows, not what the indices would give.
    Bytes bmp = {'B', 'M'};
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp.push_back(uint8_t(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { bmp.push_back(uint8_t(v)); bmp.push_back(uint8_t(v >> 8)); };
    const Bytes rle = {2, 1, 1, 200, 0, 0,  // bottom row: green green red(200), one skipped
                       1, 16, 0, 1};        // top row: blue, then the end: three skipped
    const uint32_t offset = 14 + 40 + 17 * 4;
    u32(offset + uint32_t(rle.size())); u32(0); u32(offset);
    u32(40); u32(4); u32(2); u16(1); u16(8); u32(1); u32(uint32_t(rle.size())); u32(2835); u32(2835); u32(17); u32(0);
    for (int i = 0; i < 17; ++i) {
        const uint8_t bgr[3] = {uint8_t(i == 16 ? 255 : 0), uint8_t(i == 1 ? 255 : 0), uint8_t(i == 0 ? 255 : 0)};
        bmp.insert(bmp.end(), bgr, bgr + 3);
        bmp.push_back(0);
    }
    bmp.insert(bmp.end(), rle.begin(), rle.end());

    vola_picture* src = nullptr;
    vola_message msg;
    ASSERT_EQ(vola_load_memory(bmp.data(), bmp.size(), nullptr, &src, &msg), VOLA_STATUS_OK) << msg.text;
    const uint8_t shown[8][4] = {{0, 0, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
                                 {0, 255, 0, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 0}};
    for (int i = 0; i < 8; ++i)
        for (int k = shown[i][3] ? 0 : 3; k < 4; ++k) ASSERT_EQ(src->rgba[4 * i + k], shown[i][k]) << i;
    for (int bpp : {4, 8}) {
        vola_save_options opt;
        vola_save_options_init(&opt);
        opt.format = VOLA_FILE_TIM;
        opt.bits_per_pixel = bpp;
        void* data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vola_save_memory(src, &opt, &data, &size, &msg), VOLA_STATUS_OK) << bpp << ": " << msg.text;
        vola_picture* back = nullptr;
        ASSERT_EQ(vola_load_memory(data, size, nullptr, &back, &msg), VOLA_STATUS_OK) << msg.text;
        vola_free(data);
        EXPECT_EQ(back->bits_per_pixel, bpp);
        for (int i = 0; i < 8; ++i)
            for (int k = shown[i][3] ? 0 : 3; k < 4; ++k)
                EXPECT_EQ(back->rgba[4 * i + k], shown[i][k]) << bpp << " bits, pixel " << i << " sample " << k;
        vola_picture_free(back);
    }
    vola_picture_free(src);
}

TEST(PictureSave, AFailedWriteLeavesNoFileBehind) {
    TempDir dir;
    Rgba4x2 pic;
    const Bytes old{'o', 'l', 'd'};
    vola::test::write_file(dir.file("old.bmp"), old);
    vola_message msg;
    // No directory to make the file in: the message of a temporary file.
    EXPECT_EQ(vola_save(&pic.pic, dir.file("none/new.bmp").c_str(), nullptr, &msg), VOLA_STATUS_IO);
    EXPECT_EQ(std::string(msg.text), "cannot create a temporary file in " + dir.file("none") + ": No such file or directory");
    // Files may not grow past 16 bytes: every write of a picture fails, after
    // the file it goes into has been made.
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with an error
    // instead, which is the "File too large" expected below.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without special rights.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are kept and checked only after the limit is lifted, since it covers the whole
    // process, including test output sent to a file. The text is copied because the second save
    // writes to the same msg.
    const int new_status = vola_save(&pic.pic, dir.file("new.bmp").c_str(), nullptr, &msg);
    const std::string new_message = msg.text;
    const int old_status = vola_save(&pic.pic, dir.file("old.bmp").c_str(), nullptr, &msg);
    const std::string old_message = msg.text;
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // The old handler comes back after the old limit, so no write can meet the small limit while
    // the signal would end the process.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(new_status, VOLA_STATUS_IO);
    EXPECT_EQ(new_message, "cannot write: File too large");
    EXPECT_EQ(old_status, VOLA_STATUS_IO);
    EXPECT_EQ(old_message, "cannot write: File too large");
    // The old target keeps its three bytes, and the listing below shows neither new.bmp nor a
    // temporary.
    EXPECT_EQ(vola::test::read_file(dir.file("old.bmp")), old);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.bmp"});
}

TEST(PictureSave, SavesOnManyThreadsGiveEveryNewFileItsMode) {
    // The umask is read by setting it: saves at once must not see each
    // other's, nor leave it changed.
    TempDir dir;
    // Under mask 027 a new file gets 0666 & ~027 = 0640, the mode checked for every file at the
    // end.
    const Umask um(027);
    Rgba4x2 pic;
    constexpr int THREADS = 8, EACH = 40;
    // Each thread counts in its own element, so no lock is needed; the counts are read only after
    // all threads are joined.
    std::vector<int> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < EACH; ++k) {
                vola_message msg;
                // Thread and round make each name unique, such as t3_17.tim, so the 320 saves all
                // make new files in one directory.
                const std::string path = dir.file("t" + std::to_string(t) + "_" + std::to_string(k) + ".tim");
                if (vola_save(&pic.pic, path.c_str(), nullptr, &msg) != VOLA_STATUS_OK) ++failures[t];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    // Reads the mask by setting it to the value it should already have, so the check itself
    // changes nothing.
    EXPECT_EQ(::umask(027), mode_t(027));
    const std::vector<std::string> names = dir.entries();
    EXPECT_EQ(names.size(), size_t(THREADS * EACH));
    for (const std::string& name : names) EXPECT_EQ(mode_of(dir.file(name)), 0640u) << name;
}

// Files are read whole when small and mapped when large; either way the
// picture is the file's.
TEST(PictureLoad, SmallAndLargeFilesLoadAsTheirBytesDo) {
    TempDir dir;
    // The pixels take 64 bytes in the first round and 1,960,000 in the second, so the two files
    // fall on either side of the change from reading to mapping.
    for (const int side : {4, 700}) {
        SCOPED_TRACE(side);
        std::vector<uint8_t> px(size_t(side) * size_t(side) * 4);
        // i * 13 alone repeats every 256 bytes. Adding i / 4096 shifts the values from one
        // 4096-byte block to the next, so a block taken from the wrong place shows.
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 13 + i / 4096);
        // Every pixel is opaque, which keeps transparency out of this comparison.
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
        vola_picture pic = vola::test::rgba_picture(side, side, px.data());
        const Bytes bytes = saved_bytes(pic, VOLA_FILE_BMP);
        const std::string path = dir.file("p" + std::to_string(side) + ".bmp");
        vola::test::write_file(path, bytes);
        vola_picture* from_file = nullptr;
        vola_picture* from_memory = nullptr;
        vola_message msg;
        ASSERT_EQ(vola_load(path.c_str(), nullptr, &from_file, &msg), VOLA_STATUS_OK) << msg.text;
        ASSERT_EQ(vola_load_memory(bytes.data(), bytes.size(), nullptr, &from_memory, &msg), VOLA_STATUS_OK);
        // A picture of another width must stop the test here, before memcmp reads px.size() bytes
        // from it.
        ASSERT_EQ(from_file->width, side);
        EXPECT_EQ(std::memcmp(from_file->rgba, px.data(), px.size()), 0);
        EXPECT_EQ(std::memcmp(from_memory->rgba, px.data(), px.size()), 0);
        EXPECT_STREQ(from_file->detail, from_memory->detail);
        vola_picture_free(from_file);
        vola_picture_free(from_memory);
    }
}

}  // namespace

namespace {

// A probe reports an indexed file's palette size without reading its pixels.
TEST(PictureProbe, ReportsThePaletteSize) {
    std::vector<uint8_t> idx(16), pal(4 * 9);
    // The sixteen pixels use all nine entries, 0 to 8, so a saver has no unused colour to drop.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t(i % 9);
    // Both assignments are the loop's body, joined by the comma: red rises in steps of 20 and each
    // entry is opaque.
    for (size_t e = 0; e < 9; ++e) pal[4 * e] = uint8_t(e * 20), pal[4 * e + 3] = 255;
    vola_picture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.struct_size = sizeof pic;
    pic.width = 4;
    pic.height = 4;
    pic.indices = idx.data();
    pic.palette = pal.data();
    pic.palette_size = 9;
    pic.palette_rows = 1;
    // The count reported is the one the file stores, not always the nine given: an 8-bit TIM holds
    // 256 entries, and a TIFF colour map has one for every value of its depth, so 16 at 4 bits. A
    // bpp of 0 leaves the depth to the saver.
    const struct {
        int format, bpp, entries;
    } cases[] = {{VOLA_FILE_TIM, 8, 256}, {VOLA_FILE_BMP, 8, 9}, {VOLA_FILE_PNG, 0, 9}, {VOLA_FILE_ILBM, 4, 9}, {VOLA_FILE_TIFF, 0, 16}};
    for (const auto& c : cases) {
        vola_save_options o;
        vola_save_options_init(&o);
        o.format = c.format;
        o.bits_per_pixel = c.bpp;
        void* data = nullptr;
        size_t size = 0;
        vola_message msg;
        ASSERT_EQ(vola_save_memory(&pic, &o, &data, &size, &msg), VOLA_STATUS_OK) << msg.text;
        vola_picture* head = nullptr;
        ASSERT_EQ(vola_probe_memory(data, size, nullptr, &head, &msg), VOLA_STATUS_OK) << msg.text;
        EXPECT_EQ(head->palette_size, c.entries) << vola_format_name(c.format);
        // The size is known but no palette is handed out, so callers of a probe must not take a
        // nonzero palette_size as a sign that palette can be read.
        EXPECT_EQ(head->palette, nullptr);
        EXPECT_EQ(head->palette_rows, 1);
        // The two results have different release functions: pictures go to vola_picture_free,
        // saved bytes to vola_free.
        vola_picture_free(head);
        vola_free(data);
    }
}

}  // namespace
