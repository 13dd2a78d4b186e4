// Whole-buffer reads and writes on unbuffered descriptors.
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_BINARY
// Zero adds no bits to the open flags where the platform has no such flag.
#define O_BINARY 0
#endif

namespace vola {

int FdHandle::reset() {
    int r = 0;
    // The exchange stores -1 before close runs, so a second reset returns 0 and cannot close a
    // number the system has since given to another file.
    if (fd_ >= 0) r = ::close(std::exchange(fd_, -1));
    return r;
}

FdHandle open_for_reading(const char* path) {
    if (!path) return FdHandle();
    return FdHandle(::open(path, O_RDONLY | O_BINARY | O_CLOEXEC));
}

FdHandle open_for_writing(const char* path) {
    if (!path) return FdHandle();
    return FdHandle(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_CLOEXEC, 0666));
}

// Returns the bytes actually read. A count below n means end of file or an error, and the result
// does not tell which.
size_t read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0) {
            // A signal arrived before any data moved, so the same read is tried again.
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return done;
}

// Repeats after partial writes, continuing at p + done; a result below n means the rest was not
// written.
size_t write_full(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return done;
}

uint64_t file_size_limit(int fd) {
    struct stat st;
    // Pipes, devices and failed queries have no usable size, so they report the largest value,
    // meaning no limit.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    return uint64_t(st.st_size);
}

bool seek_to(int fd, int64_t offset) {
    if (offset < 0) return false;
    return ::lseek(fd, off_t(offset), SEEK_SET) == off_t(offset);
}

// Moves relative to the current position; a negative delta goes back, and going before the start
// fails.
bool seek_by(int fd, int64_t delta) { return ::lseek(fd, off_t(delta), SEEK_CUR) >= 0; }

}  // namespace vola
