// Helpers shared by the test files: a scratch directory per test and whole-file I/O.
#ifndef VOLA_TEST_UTIL_H
#define VOLA_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vola::test {

using Bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // The path of a file named name inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// Little-endian and big-endian appenders for building fixtures in code.
void put_u16le(Bytes& b, uint32_t v);
void put_u32le(Bytes& b, uint32_t v);
void put_u16be(Bytes& b, uint32_t v);
void put_u32be(Bytes& b, uint32_t v);
void put_text(Bytes& b, const std::string& s);

// A 16-bit sample as the picture layer's 8-bit rgba shows it: v * 255 / 65535
// to the nearest value.
inline unsigned rounded8(unsigned v) { return (v * 255 + 32767) / 65535; }

}  // namespace vola::test

#endif
