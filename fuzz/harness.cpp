/*
 * Turns one fuzzer input into a real file and a fenced caller buffer, and aborts the process as
 * soon as a library call breaks a promise. split_input yields the file bytes and a selector;
 * TempFile writes the bytes to one fixed path per process, so only one TempFile can be in use at a
 * time. choose_rows and strided_call turn the selector into a caller layout and a byte count for
 * GuardedBuffer. After the call, check() looks for writes before the buffer, while check_status
 * and the mark_errno pair test vola_errno.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vola.h"

// Provided by the sanitizer runtimes when there is one.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace vola::fuzz {

Input split_input(const uint8_t* data, size_t size) {
    // Without this return, data[size - 1] would read outside the input. Five bytes give a
    // four-byte file and the fifth as selector.
    if (size == 0) return Input{data, 0, 0};
    return Input{data, size - 1, data[size - 1]};
}

namespace {

constexpr const char* FILE_NAME = "in";

std::string& private_dir() {
    static std::string dir;
    return dir;
}

// Removes the private directory and what is left in it when the process ends.
void remove_private_dir() {
    // rmdir removes only an empty directory, so the entries are unlinked first.
    const std::string& dir = private_dir();
    if (dir.empty()) return;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((dir + "/" + e->d_name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// The directory that holds this process's input file, made on first use.
const std::string& input_dir() {
    std::string& dir = private_dir();
    if (dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vola-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("vola fuzz: mkdtemp");
            std::abort();
        }
        dir = tmpl;
        // Registered after private_dir() has constructed its static string: exit runs handlers and
        // destructors in reverse order, so the string still exists when the handler reads it.
        std::atexit(remove_private_dir);
    }
    return dir;
}

}  // namespace

TempFile::TempFile(const uint8_t* data, size_t size) : path_(input_dir() + "/" + FILE_NAME) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("vola fuzz: open");
        std::abort();
    }
    // write may take fewer bytes than asked, so the loop advances until all are stored; an empty
    // input skips it and leaves an empty file.
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w <= 0) {
            std::perror("vola fuzz: write");
            std::abort();
        }
        data += w;
        size -= size_t(w);
    }
    ::close(fd);
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

std::vector<uint8_t> TempFile::contents() const {
    std::vector<uint8_t> out;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, for instance because a call removed it, reads as empty.
    if (fd < 0) return out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

std::vector<std::string> TempFile::strays() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(input_dir().c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                std::strcmp(e->d_name, FILE_NAME) != 0)
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

namespace {

constexpr uint8_t PATTERN = 0xA5;

size_t page_size() {
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

// Layout: one inaccessible page, the pages that hold the buffer, one
// inaccessible page; the buffer ends where the second inaccessible page begins.
GuardedBuffer::GuardedBuffer(size_t n) : size_(n) {
    const size_t page = page_size();
    // Rounds n up to whole pages. With 4096-byte pages and n = 5000, body is 8192 and map_size_
    // 16384.
    const size_t body = (n + page - 1) / page * page;
    map_size_ = body + 2 * page;
    // The whole range is reserved without access and only the middle is opened below, which leaves
    // the outer pages as fences.
    void* m = ::mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (m == MAP_FAILED) {
        map_ = nullptr;
        return;
    }
    map_ = static_cast<uint8_t*>(m);
    if (body != 0 && ::mprotect(map_ + page, body, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(map_, map_size_);
        map_ = nullptr;
        return;
    }
    // Continuing the example, data_ is map_ + 7288 and the 3192 bytes before it get the pattern.
    // When n is a multiple of the page size there is no such gap, and an underrun hits the first
    // fence directly.
    data_ = map_ + page + body - n;
    std::memset(map_ + page, PATTERN, size_t(data_ - (map_ + page)));
}

GuardedBuffer::~GuardedBuffer() {
    if (map_) ::munmap(map_, map_size_);
}

void GuardedBuffer::check() const {
    if (!map_) return;
    for (const uint8_t* p = map_ + page_size(); p < data_; ++p) {
        if (*p != PATTERN) {
            std::fprintf(stderr, "vola fuzz: %zu bytes before a caller buffer of %zu bytes written\n",
                         size_t(data_ - p), size_);
            std::abort();
        }
    }
}

bool caller_bytes(std::initializer_list<size_t> factors, size_t cap, size_t* out) {
    size_t total = 1;
    for (size_t f : factors) {
        // An overflow ends the product at once, so a later zero factor does not rescue it; *out is
        // written only on success.
        if (__builtin_mul_overflow(total, f, &total)) return false;
    }
    if (total > cap) return false;
    *out = total;
    return true;
}

bool strided_bytes(size_t rows, size_t stride, size_t last_row, size_t cap, size_t* out) {
    // Returns before rows - 1 could wrap around for zero rows.
    if (rows == 0 || last_row == 0) {
        *out = 0;
        return true;
    }
    size_t total;
    // Three rows 40 bytes apart with a last row of 36 need 2 * 40 + 36 = 116 bytes.
    if (__builtin_mul_overflow(rows - 1, stride, &total) ||
        __builtin_add_overflow(total, last_row, &total) || total > cap)
        return false;
    *out = total;
    return true;
}

void silence_stdout() {
    static bool done = false;
    if (done) return;
    done = true;
    if (std::getenv("VOLA_FUZZ_VERBOSE")) return;
    // Text still buffered must reach the old output before descriptor 1 is replaced.
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
}

void fail(const char* what) {
    std::fprintf(stderr, "vola fuzz: %s\n", what);
    // A fuzzer run closes the target's standard error; the sanitizer's
    // report stream stays open.
    if (__sanitizer_report_error_summary) __sanitizer_report_error_summary(what);
    std::abort();
}

void check_status(int status) {
    // Accepted codes run from VOLA_NO_SUPPORT, the lowest, up to 0.
    if (status > 0 || status < VOLA_NO_SUPPORT) fail("a status outside the library's codes");
    if (status != vola_errno) fail("the returned status differs from vola_errno");
}

namespace {
constexpr int ERRNO_MARK = 0x5EED;
}

void mark_errno() { vola_errno = ERRNO_MARK; }

void expect_errno_untouched() {
    if (vola_errno != ERRNO_MARK) fail("a function that must leave vola_errno alone changed it");
}

RowChoice choose_rows(uint32_t selector, int width) {
    static const int layouts[4][2] = {{1, 1}, {4, 1}, {1, 2}, {4, 2}};
    static const int extra[4] = {0, 1, 2, -1};
    const size_t w = width > 0 ? size_t(width) : 0;
    // The bound keeps width + 2 within int. Selector 13 with width 10 picks layout {4, 1} and
    // extra -1; converted to size_t, the -1 wraps in the sum and gives row 9.
    const int row_extra = w > 0 && w <= size_t(INT_MAX - 2) ? extra[(selector >> 2) % 4] : 0;
    return {layouts[selector % 4][0], layouts[selector % 4][1], w + size_t(row_extra)};
}

bool strided_call(uint32_t selector, const ImageInfo& info, StridedCall* out) {
    const RowChoice choice = choose_rows(selector, info.width);
    out->refused_layout = (selector & 16) != 0;
    out->samples_per_pixel = out->refused_layout ? 3 : choice.samples_per_pixel;
    out->bytes_per_sample = choice.bytes_per_sample;
    out->row = choice.row;
    out->bytes = 0;
    const size_t pixel = size_t(out->samples_per_pixel * out->bytes_per_sample);
    // The last row ends at the shorter of row and width. Selector 7, width 10 and height 3 give
    // 8-byte pixels and row 11, so 2 * 88 + 80 = 256 bytes.
    const size_t last_row = std::min(choice.row, size_t(info.width > 0 ? info.width : 0)) * pixel;
    // A refused layout skips the sizing and succeeds with bytes at 0. A negative height becomes a
    // huge size_t, which strided_bytes rejects unless last_row is 0.
    return out->refused_layout ||
           strided_bytes(size_t(info.height), choice.row * pixel, last_row, MAX_CALLER_BYTES, &out->bytes);
}

const ImageInfo* image_info_of(const TempFile& file, int format) {
    mark_errno();
    const ImageInfo* info = vola_get_image_info(file.path());
    // Checked before the format test, so calls that recognise nothing are covered too.
    expect_errno_untouched();
    return info && info->format == format ? info : nullptr;
}

}  // namespace vola::fuzz
