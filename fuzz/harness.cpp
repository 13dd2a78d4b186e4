#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vola::fuzz {

Input split_input(const uint8_t* data, size_t size, size_t n) {
    Input in{data, size, 0};
    if (n > 4 || size < n) return in;
    for (size_t i = 0; i < n; ++i) in.selector |= uint32_t(data[size - n + i]) << (8 * i);
    in.size = size - n;
    return in;
}

namespace {

std::string make_temp(int* fd_out) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vola-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    *fd_out = fd;
    return buf.data();
}

void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w <= 0) {
            std::perror("write");
            std::abort();
        }
        data += w;
        size -= size_t(w);
    }
}

}  // namespace

TempFile::TempFile(const uint8_t* data, size_t size) {
    int fd;
    path_ = make_temp(&fd);
    write_all(fd, data, size);
    ::close(fd);
}

TempFile::TempFile() {
    int fd;
    path_ = make_temp(&fd);
    ::close(fd);
    ::unlink(path_.c_str());
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

void TempFile::rewrite(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

GuardedBuffer::GuardedBuffer(size_t n) : size_(n), bytes_(n + 2 * GUARD, PATTERN) {}

void GuardedBuffer::check() const {
    for (size_t i = 0; i < GUARD; ++i) {
        if (bytes_[i] != PATTERN || bytes_[GUARD + size_ + i] != PATTERN) {
            std::fprintf(stderr, "guard zone overwritten (%s, buffer of %zu bytes)\n",
                         bytes_[i] != PATTERN ? "before" : "after", size_);
            std::abort();
        }
    }
}

void silence_diagnostics() {
    static bool done = false;
    if (done || std::getenv("VOLA_FUZZ_VERBOSE")) return;
    done = true;
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
}

size_t caller_bytes(std::initializer_list<size_t> factors) {
    size_t total = 1;
    for (size_t f : factors) {
        if (__builtin_mul_overflow(total, f, &total)) return 0;
    }
    return total <= MAX_CALLER_BYTES ? total : 0;
}

}  // namespace vola::fuzz
