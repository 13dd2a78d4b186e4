// Private helpers shared by every part of the library: byte order, checked
// sizes, whole-buffer descriptor I/O, RAII handles and the status exit step.
#ifndef VOLA_CORE_COMMON_H
#define VOLA_CORE_COMMON_H

#include "vola.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Callers exchange 16-bit samples in the host's order, and on every host vola
// supports (x86-64, aarch64, ...) that is little-endian, the order the
// converters and the sample helpers below assume. One rule for every format
// keeps the formats' sample code free of host-order branches that no
// supported host would ever run or test.
static_assert(std::endian::native == std::endian::little, "vola supports little-endian hosts only");

namespace vola {

// ---- Byte order: explicit loads and stores, never casts of file bytes ----

inline uint16_t load_u16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t load_u16be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void store_u16le(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_u32le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void store_u16be(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void store_u32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// ---- Samples and words of caller buffers ----

// A little-endian unsigned word of type T at p, which carries no alignment
// promise: one plain load on the (little-endian) host, so the vectoriser sees
// whole samples or words rather than bytes.
template <class T>
inline T load_word(const uint8_t* p) {
    static_assert(std::is_unsigned_v<T>);
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Stores v as a little-endian unsigned word of type T at p.
template <class T>
inline void store_word(uint8_t* p, T v) {
    static_assert(std::is_unsigned_v<T>);
    std::memcpy(p, &v, sizeof v);
}

// The one rule for 16-bit samples in caller buffers, in every format: the
// host's order, which is little-endian.
inline uint16_t load_sample16(const uint8_t* p) { return load_word<uint16_t>(p); }
inline void store_sample16(uint8_t* p, uint16_t v) { store_word<uint16_t>(p, v); }

// ---- Checked size arithmetic: false on overflow, *out untouched then ----

inline bool mul_size(size_t a, size_t b, size_t* out) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}
inline bool mul_size(size_t a, size_t b, size_t c, size_t* out) {
    size_t ab;
    return mul_size(a, b, &ab) && mul_size(ab, c, out);
}
inline bool add_size(size_t a, size_t b, size_t* out) {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

// Largest single work buffer the library allocates on the word of a header.
// Larger requests are refused as memory failures instead of being attempted.
constexpr size_t MAX_WORK_BUFFER = size_t(1) << 31;

// ---- Unbuffered descriptors ----

// Owns a file descriptor; closes it on destruction unless released.
class FdHandle {
public:
    FdHandle() = default;
    explicit FdHandle(int fd) : fd_(fd) {}
    FdHandle(const FdHandle&) = delete;
    FdHandle& operator=(const FdHandle&) = delete;
    FdHandle(FdHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FdHandle& operator=(FdHandle&& o) noexcept {
        if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
        return *this;
    }
    ~FdHandle() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor; returns the result of close() (0 when none was open).
    int reset();

private:
    int fd_ = -1;
};

// Opens path read-only in binary mode; the handle is empty on failure.
FdHandle open_for_reading(const char* path);
// Creates or truncates path for writing (mode 0666 before the umask).
FdHandle open_for_writing(const char* path);

// Reads exactly n bytes unless the file ends or fails first; returns the count read.
size_t read_full(int fd, void* buf, size_t n);
// Writes all n bytes unless a write fails; returns the count written.
size_t write_full(int fd, const void* buf, size_t n);
// The size of a regular file, or UINT64_MAX when the descriptor is something
// else (a pipe, a device): then only the reads themselves bound what it holds.
// Readers compare what a header promises against it before allocating.
uint64_t file_size_limit(int fd);
// Absolute seek; false on failure.
bool seek_to(int fd, int64_t offset);
// Relative seek; false on failure.
bool seek_by(int fd, int64_t delta);

// ---- Buffered streams ----

// Owns a FILE*; closes it on destruction unless released.
class StreamHandle {
public:
    StreamHandle() = default;
    explicit StreamHandle(FILE* f) : f_(f) {}
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    StreamHandle(StreamHandle&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    StreamHandle& operator=(StreamHandle&& o) noexcept {
        if (this != &o) { reset(); f_ = std::exchange(o.f_, nullptr); }
        return *this;
    }
    ~StreamHandle() { reset(); }
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() { return std::exchange(f_, nullptr); }
    // Closes the stream; returns the result of fclose() (0 when none was open).
    int reset() {
        int r = 0;
        if (f_) r = std::fclose(std::exchange(f_, nullptr));
        return r;
    }

private:
    FILE* f_ = nullptr;
};

// ---- Status reporting ----

// Stores status in vola_errno and returns it: the exit step for failures
// found before any file is open.
inline int report(int status) {
    vola_errno = status;
    return status;
}

// Closes the descriptor, stores status in vola_errno and returns it.
int close_and_report(int status, int fd);
// The same for a descriptor held by a handle; the handle is empty afterwards.
int close_and_report(int status, FdHandle& fd);

// Runs an exported status-style body; an allocation failure that escapes it
// becomes -3 and any other exception `foreign`, so no exception crosses the
// C interface.
template <class F>
int guard_status_as(int foreign, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report(VOLA_NO_MEMORY);
    } catch (...) {
        return report(foreign);
    }
}

// The backstop of the exported readers: any exception but an allocation
// failure is a read error (-5).
template <class F>
int guard_status(F&& body) noexcept {
    return guard_status_as(VOLA_READ_ERROR, std::forward<F>(body));
}

// The backstop of the exported writers: any exception but an allocation
// failure is a write error (-6).
template <class F>
int guard_writer(F&& body) noexcept {
    return guard_status_as(VOLA_WRITE_ERROR, std::forward<F>(body));
}

// Runs an exported body that returns a value; any exception yields fallback.
template <class T, class F>
T guard_value(T fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// Runs an exported body that returns nothing; exceptions are swallowed.
template <class F>
void guard_void(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// ---- The process-wide image-information record ----

// Returns the record behind file_desc, allocating it on first use; null only
// when that first allocation fails.
ImageInfo* acquire_info_record();

}  // namespace vola

#endif
