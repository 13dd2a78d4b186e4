// UpdateTIMposition: new frame-buffer positions for the blocks of a TIM file,
// written to a private copy that replaces the file only when it is complete.
#include "tim_format.h"

#include "../core/common.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vola::tim {
namespace {

constexpr const char* MSG_CANT_CREATE = "UpdateTIM: Sorry, can't create temporary file";
constexpr const char* MSG_WRONG_HEADER = "UpdateTIM: wrong header !!!";
constexpr const char* MSG_END_OF_FILE = "UpdateTIM: unexpected end of file";
constexpr const char* MSG_WRONG_LENGTH = "UpdateTIM: wrong block length";

// A block's length counts its own length and position fields; anything
// shorter cannot be a block.
constexpr uint32_t MIN_BLOCK_LENGTH = 8;
constexpr size_t COPY_CHUNK = 64 * 1024;

// The temporary copy: removed on destruction unless it has taken the
// file's place.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        stream.reset();
        if (!name.empty()) ::unlink(name.c_str());
    }
    // Creates a new file from the template path.XXXXXX, exclusively and
    // readable only by its owner, with a stream on it. False on failure.
    bool create(const char* path) {
        std::string tmpl = std::string(path) + ".XXXXXX";
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return false;
        name = std::move(tmpl);
        stream = StreamHandle(::fdopen(fd, "wb"));
        if (!stream) {
            ::close(fd);
            return false;
        }
        return true;
    }
    // Gives up the name once it names the replaced file.
    void keep() { name.clear(); }

    std::string name;
    StreamHandle stream;
};

// Copies state for one call: the first write error number, and the message
// for a failed read.
struct Copier {
    FILE* in;
    FILE* out;
    std::vector<uint8_t> buffer;
    int write_error = 0;

    void put(const void* data, size_t n) {
        if (write_error == 0 && std::fwrite(data, 1, n, out) != n) write_error = errno ? errno : EIO;
    }
    // Reads exactly n bytes into p; null on success.
    const char* get(void* p, size_t n) {
        switch (read_exact(in, p, n)) {
            case ReadResult::ok: return nullptr;
            case ReadResult::end_of_file: return MSG_END_OF_FILE;
            default: return system_message(errno);
        }
    }
    // Copies one block, its old position replaced by x and y. A length that
    // reaches past the end of the input stops the copy at the end.
    const char* copy_block(int x, int y) {
        uint8_t head[8];
        if (const char* m = get(head, sizeof head)) return m;
        const uint32_t length = load_u32le(head);
        if (length < MIN_BLOCK_LENGTH) return MSG_WRONG_LENGTH;
        store_u16le(head + 4, uint32_t(x) & 0xFFFF);
        store_u16le(head + 6, uint32_t(y) & 0xFFFF);
        put(head, sizeof head);
        for (size_t left = length - MIN_BLOCK_LENGTH; left != 0 && write_error == 0;) {
            const size_t n = std::min(left, buffer.size());
            if (const char* m = get(buffer.data(), n)) return m;
            put(buffer.data(), n);
            left -= n;
        }
        return nullptr;
    }
};

// The whole update; the file at path changes only when the result is null.
const char* update_position(const char* path, int x, int y, int clut_x, int clut_y) {
    if (!path) return std::strerror(EINVAL);
    StreamHandle in(std::fopen(path, "rb"));
    if (!in) return std::strerror(errno);
    struct stat st;
    if (::fstat(::fileno(in.get()), &st) != 0) return std::strerror(errno);
    // The copy is made beside the file itself and renamed over it, so a
    // symbolic link keeps naming the updated file instead of being replaced.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
    if (!real) return std::strerror(errno);

    TempFile temp;
    if (!temp.create(real.get())) return MSG_CANT_CREATE;
    if (TimGetLong(in.get()) != TIM_ID) return MSG_WRONG_HEADER;

    Copier c{in.get(), temp.stream.get(), std::vector<uint8_t>(COPY_CHUNK)};
    uint8_t head[8];
    store_u32le(head, TIM_ID);
    if (const char* m = c.get(head + 4, 4)) return m;
    c.put(head, sizeof head);
    if (load_u32le(head + 4) & FLAG_HAS_CLUT) {
        if (const char* m = c.copy_block(clut_x, clut_y)) return m;
    }
    if (const char* m = c.copy_block(x, y)) return m;
    // Whatever follows the pixel block is not part of the image and is dropped.

    if (c.write_error) return std::strerror(c.write_error);
    in.reset();
    // The copy keeps the permission bits of the file it replaces.
    if (::fchmod(::fileno(temp.stream.get()), st.st_mode & 0777) != 0) return std::strerror(errno);
    if (temp.stream.reset() != 0) return system_message(errno);
    if (std::rename(temp.name.c_str(), real.get()) != 0) return std::strerror(errno);
    temp.keep();
    return nullptr;
}

}  // namespace
}  // namespace vola::tim

extern "C" VOLA_API const char* UpdateTIMposition(const char* path, int x, int y, int clutX,
                                                  int clutY) {
    return vola::tim::guard_message(
        [&]() { return vola::tim::update_position(path, x, y, clutX, clutY); });
}
