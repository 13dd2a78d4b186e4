// Shared fuzzing harness. The library takes paths, so each input is written
// to a temporary file; a trailing byte chooses the caller's layout; caller
// buffers end right at an inaccessible page, so a single byte written or
// read past the end faults at once, and a pattern before the start is
// checked after every call.
#ifndef VOLA_FUZZ_HARNESS_H
#define VOLA_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "vola.h"

namespace vola::fuzz {

// Largest caller buffer a target maps; the only limit for the readers that
// write no more than the file's own bytes drive (TIM, BMP, TPX). The buffer
// is address space committed page by page as the reader touches it, so a
// header that promises gigabytes costs nothing unless the reader believes it.
constexpr size_t MAX_CALLER_BYTES = size_t(1) << 37;

// Largest picture, in pixels, for readers that may legitimately fill any
// picture from a small file: SGI run-length rows that share bytes, TIFF
// strips, ILBM bodies that end early (the rest reads as colour 0). Their
// work follows the picture, not the file, so bigger pictures are skipped to
// keep each input well inside the one-second budget of an instrumented build.
constexpr size_t MAX_EXPANDED_PIXELS = size_t(1) << 21;

// The input split into file bytes and the trailing selector byte.
struct Input {
    const uint8_t* data;
    size_t size;
    unsigned selector;  // 0 for an empty input
};

// Takes the last byte as the selector; an empty input is an empty file.
Input split_input(const uint8_t* data, size_t size);

// The temporary file for one input: always the same path in a directory of
// this process's own, so that a function writing beside it can be checked
// for leftovers. The file is removed on destruction.
class TempFile {
public:
    TempFile(const uint8_t* data, size_t size);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }
    // The bytes the file holds now.
    std::vector<uint8_t> contents() const;
    // Names of the entries in the directory besides the file itself.
    std::vector<std::string> strays() const;

private:
    std::string path_;
};

// A caller buffer of exactly n bytes that ends at a page the process cannot
// touch. Pages are committed on first touch, so huge buffers are cheap until
// written. ok() is false when the address space cannot be had.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    bool ok() const { return map_ != nullptr; }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // Aborts when a call wrote into the bytes between the page start and the
    // buffer (an underrun the end page cannot catch).
    void check() const;

private:
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The caller layout that selector bits 0-1 pick (1 x 1, 4 x 1, 1 x 2, 4 x 2)
// and the buffer row, in pixels, that bits 2-3 pick: the width, one or two
// pixels more, or one pixel less (which the readers must refuse). An empty
// or nearly INT_MAX-wide picture keeps its width.
struct RowChoice {
    int samples_per_pixel;
    int bytes_per_sample;
    size_t row;
};
RowChoice choose_rows(uint32_t selector, int width);

// The product of the factors in bytes; false when it overflows or exceeds cap.
bool caller_bytes(std::initializer_list<size_t> factors, size_t cap, size_t* out);

// Bytes of a buffer of rows stride bytes apart whose last row needs only
// last_row bytes: (rows - 1) x stride + last_row, 0 without rows or width.
bool strided_bytes(size_t rows, size_t stride, size_t last_row, size_t cap, size_t* out);

// A call of a reader that fills rows of a strided caller buffer: the
// layout and row of choose_rows, with selector bit 4 swapping in three
// samples per pixel, a layout the readers must refuse; and the buffer's
// bytes, (height - 1) x row + min(row, width) pixels, none for the refused
// layout. False when that buffer would pass MAX_CALLER_BYTES.
struct StridedCall {
    int samples_per_pixel;
    int bytes_per_sample;
    size_t row;
    bool refused_layout;
    size_t bytes;
};
bool strided_call(uint32_t selector, const ImageInfo& info, StridedCall* out);

// Sends the library's standard output to /dev/null once per process, so long
// runs are not flooded (VOLA_FUZZ_VERBOSE keeps it). Standard error stays:
// sanitizer reports go there.
void silence_stdout();

// Aborts with a message naming what failed; for properties beyond memory
// safety that a target checks.
[[noreturn]] void fail(const char* what);

// A status-style result must be a status code of the library, and the same
// value must be in vola_errno.
void check_status(int status);

// Puts a value no function stores into vola_errno; expect_errno_untouched()
// aborts when a call that must leave vola_errno alone changed it.
void mark_errno();
void expect_errno_untouched();

// Calls vola_get_image_info on the file, checking that it leaves vola_errno
// alone; null unless it recognised the file as the given format.
const ImageInfo* image_info_of(const TempFile& file, int format);

}  // namespace vola::fuzz

#endif
