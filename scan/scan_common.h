// What the scan, extract and replace calls share: one call's failure and
// notes, the caller's records read to their struct_size, a file read into
// memory (whole, or the window a TIM at an offset can reach), and the TIM
// found at an offset of a disc's user data.
#ifndef VOLA_SCAN_COMMON_H
#define VOLA_SCAN_COMMON_H

#include "vola_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../core/common.h"
#include "../core/memory.h"
#include "../formats/cd/cd_format.h"
#include "../timIO/tim_scan.h"

namespace vola::scan {

using cd::Disc;
using tim::Found;

// A failure's status and words.
struct Failure {
    int status = VOLA_STATUS_OK;
    std::string text;
    std::string notes;  // handed back after success, one per line
    void note(const std::string& line) { notes += (notes.empty() ? "" : "\n") + line; }
    int fail(int s, std::string t) {
        if (status == VOLA_STATUS_OK) {
            status = s;
            text = std::move(t);
        }
        return s;
    }
};

inline void set_message(vola_message* msg, const std::string& text) {
    if (!msg) return;
    const size_t n = std::min(text.size(), sizeof msg->text - 1);
    std::memcpy(msg->text, text.data(), n);
    msg->text[n] = '\0';
}

// Runs an exported body; no exception leaves it.
template <class F>
int run(vola_message* msg, F&& body) noexcept {
    Failure f;
    int status;
    try {
        status = body(f);
    } catch (const std::bad_alloc&) {
        status = f.fail(VOLA_STATUS_NO_MEMORY, "out of memory");
    } catch (...) {
        status = f.fail(VOLA_STATUS_CORRUPT, "internal failure");
    }
    if (status == VOLA_STATUS_OK) f.text = f.notes;
    try {
        set_message(msg, f.text);
    } catch (...) {
    }
    return status;
}

// A caller's record read no further than its struct_size says.
template <class T>
T read_record(const T* given, void (*init)(T*)) {
    T r;
    init(&r);
    if (given && given->struct_size >= sizeof(uint32_t)) {
        const size_t n = std::min<size_t>(given->struct_size, sizeof(T));
        std::memcpy(&r, given, n);
    }
    r.struct_size = sizeof(T);
    return r;
}

inline std::string os_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err ? err : EIO);
}

// Where the disc's bytes lie in the file: a window of it starts at base, and
// the file holds size bytes in all.
struct Window {
    uint64_t base = 0;
    uint64_t size = 0;
};

// Reads up to n bytes at offset; the count read.
inline size_t pread_full(int fd, uint8_t* out, size_t n, uint64_t offset) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

// A whole file in memory, read rather than mapped: a mapped file that
// another process cuts short while it is scanned raises SIGBUS at the first
// page past the new end. A regular file is read into one buffer of its size
// (what it still holds, should it shrink meanwhile); a pipe or a device is
// read through, up to MAX_STREAM_BYTES.
constexpr uint64_t MAX_STREAM_BYTES = uint64_t(64) << 30;

class FileBytes {
    struct Release {
        size_t bytes = 0;
        void operator()(uint8_t* p) const noexcept { codec::release_zeroed(p, bytes); }
    };

public:
    int open(const char* path, Failure& f) {
        if (!path) return f.fail(VOLA_STATUS_ARGUMENT, "no path was given");
        FdHandle fd = open_for_reading(path);
        if (!fd) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        if (S_ISDIR(st.st_mode)) return f.fail(VOLA_STATUS_IO, std::string(path) + " is a directory");
        mode_ = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            if (uint64_t(st.st_size) > SIZE_MAX / 2) return f.fail(VOLA_STATUS_LIMIT, "the file is too large to read");
            const size_t want = size_t(st.st_size);
            if (want == 0) return VOLA_STATUS_OK;
            // On huge pages where the kernel grants them: a fault per 4 KiB page
            // costs more than the scan.
            buffer_ = std::unique_ptr<uint8_t, Release>(static_cast<uint8_t*>(codec::allocate_zeroed(want)), Release{want});
            if (!buffer_) return f.fail(VOLA_STATUS_NO_MEMORY, "no memory for the " + std::to_string(want) + "-byte file");
            while (size_ < want) {
                const ssize_t r = ::read(fd.get(), buffer_.get() + size_, want - size_);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
                if (r == 0) break;
                size_ += size_t(r);
            }
            data_ = buffer_.get();
            return VOLA_STATUS_OK;
        }
        for (;;) {
            if (copy_.size() == size_) {
                if (copy_.size() >= MAX_STREAM_BYTES)
                    return f.fail(VOLA_STATUS_LIMIT, std::string(path) + " holds more than 64 GiB");
                copy_.resize(std::max<size_t>(1 << 16, copy_.size() * 2));
            }
            const ssize_t r = ::read(fd.get(), copy_.data() + size_, copy_.size() - size_);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
            if (r == 0) break;
            size_ += size_t(r);
        }
        data_ = copy_.data();
        return VOLA_STATUS_OK;
    }
    // Reads only the part of a regular file that a TIM starting at offset
    // can reach: from that byte (from its sector in a raw image) on, at most
    // the largest TIM's bytes in user data. Other files are read whole.
    // Fills the window's place in the file, and whether it is plain bytes.
    int open_window(const char* path, uint64_t offset, bool plain, Window& w, bool& plain_window, Failure& f) {
        if (!path) return f.fail(VOLA_STATUS_ARGUMENT, "no path was given");
        FdHandle fd = open_for_reading(path);
        if (!fd) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        if (!S_ISREG(st.st_mode)) return open(path, f);
        mode_ = st.st_mode;
        w.size = uint64_t(st.st_size);
        if (offset >= w.size) return VOLA_STATUS_OK;
        uint8_t head[cd::RAW_SECTOR];
        const size_t got = pread_full(fd.get(), head, sizeof head, 0);
        const bool raw = !plain && Disc(head, got, false).layout() == cd::Layout::raw2352;
        plain_window = !raw;
        w.base = raw ? offset / cd::RAW_SECTOR * cd::RAW_SECTOR : offset;
        const uint64_t reach = raw ? (tim::MAX_TIM_BYTES / cd::ISO_SECTOR + 2) * cd::RAW_SECTOR : tim::MAX_TIM_BYTES;
        const size_t want = size_t(std::min(w.size - w.base, reach));
        copy_.resize(want);
        size_ = pread_full(fd.get(), copy_.data(), want, w.base);
        data_ = copy_.data();
        if (raw && Disc(data_, size_, false).layout() != cd::Layout::raw2352)
            return f.fail(VOLA_STATUS_ARGUMENT, "offset " + std::to_string(offset) + " is in sector " +
                                                    std::to_string(offset / cd::RAW_SECTOR) +
                                                    ", which holds no user data (no sync pattern, or mode 0)");
        return VOLA_STATUS_OK;
    }
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    mode_t mode() const { return mode_; }
    bool regular() const { return S_ISREG(mode_); }

private:
    std::unique_ptr<uint8_t, Release> buffer_{nullptr, Release{}};
    std::vector<uint8_t> copy_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    mode_t mode_ = 0;
};


// Whether a TIM starts at stream offset at of the disc; its facts in f.
bool tim_in_stream(const Disc& disc, uint64_t at, Found& f);

// The TIM whose first byte is at the image offset: its stream offset and
// facts. offset is in the disc's bytes; messages name it in the file's.
int tim_at_offset(const Disc& disc, uint64_t offset, Found& f, Failure& fail, Window w = {});

// The TIM's bytes; normal sets both lengths to the geometry and leaves a
// trailing pad word out.
std::vector<uint8_t> gather(const Disc& disc, const Found& f, bool normal);

}  // namespace vola::scan

#endif
