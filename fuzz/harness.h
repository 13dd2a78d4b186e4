// Shared fuzzing harness: the library takes paths, so each input is written
// to a temporary file; a few trailing bytes choose the caller's layout; caller
// buffers carry guard zones that are checked after every call.
#ifndef VOLA_FUZZ_HARNESS_H
#define VOLA_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vola::fuzz {

// Largest caller buffer a target allocates; bigger pictures are skipped, as a
// caller would refuse them, so the fuzzer explores parsing rather than memset.
constexpr size_t MAX_CALLER_BYTES = size_t(64) << 20;

// The input split into file bytes and the trailing selector bytes.
struct Input {
    const uint8_t* data;
    size_t size;
    uint32_t selector;  // up to four trailing bytes, little-endian
};

// Takes n (at most 4) trailing bytes as the selector; inputs shorter than n
// keep all their bytes as the file and a zero selector.
Input split_input(const uint8_t* data, size_t size, size_t n);

// A temporary file holding the given bytes, removed on destruction.
class TempFile {
public:
    TempFile(const uint8_t* data, size_t size);
    // An empty temporary path for a function that writes a file of its own.
    TempFile();
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }
    // Overwrites the file with new bytes.
    void rewrite(const uint8_t* data, size_t size);

private:
    std::string path_;
};

// A caller buffer of n bytes between two guard zones. check() aborts when a
// call wrote outside the n bytes.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n);
    uint8_t* data() { return bytes_.data() + GUARD; }
    size_t size() const { return size_; }
    void check() const;

private:
    static constexpr size_t GUARD = 64;
    static constexpr uint8_t PATTERN = 0xA5;
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// Sends the library's diagnostic lines (standard output and error) to
// /dev/null once per process, so long runs are not flooded.
void silence_diagnostics();

// a * b * c ... in bytes, or 0 when it overflows or exceeds MAX_CALLER_BYTES.
size_t caller_bytes(std::initializer_list<size_t> factors);

}  // namespace vola::fuzz

#endif
