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
    StreamSource& in;
    FILE* out;
    std::vector<uint8_t> buffer;
    int write_error = 0;

    void put(const void* data, size_t n) {
        if (write_error == 0 && std::fwrite(data, 1, n, out) != n) write_error = errno ? errno : EIO;
    }
    const char* short_read() const { return in.failed() ? system_message(errno) : MSG_END_OF_FILE; }
    // Copies the input from offset `from` up to `to` unchanged; null on success.
    const char* copy(uint64_t from, uint64_t to) {
        while (from < to && write_error == 0) {
            const size_t n = size_t(std::min<uint64_t>(to - from, buffer.size()));
            if (!in.read_all(from, buffer.data(), n)) return short_read();
            put(buffer.data(), n);
            from += n;
        }
        return nullptr;
    }
    // Writes the header of block b with its position replaced by x and y.
    void put_header(const BlockHeader& b, int x, int y) {
        uint8_t head[BLOCK_HEADER_BYTES];
        store_block_header(head, b.length, x, y, int(b.width), int(b.height));
        put(head, sizeof head);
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
    StreamSource src(in.get());
    const FileHeader file = read_file_header(src);
    if (file.id != TIM_ID) return MSG_WRONG_HEADER;
    if (file.held < 8) return MSG_END_OF_FILE;

    Copier c{src, temp.stream.get(), std::vector<uint8_t>(COPY_CHUNK)};
    uint8_t head[8];
    store_u32le(head, TIM_ID);
    store_u32le(head + 4, file.flags);
    c.put(head, sizeof head);
    // The blocks are found and measured as the readers find them, so a block
    // whose length disagrees with its words is copied whole, not cut.
    uint64_t at = CLUT_BLOCK_OFFSET;
    if (file.flags & FLAG_HAS_CLUT) {
        BlockHeader clut;
        if (!read_block_header(src, at, clut)) return c.short_read();
        at = pixel_block_offset(src, clut);
        c.put_header(clut, clut_x, clut_y);
        if (const char* m = c.copy(clut.data_offset(), at)) return m;
    }
    BlockHeader pixels;
    if (!read_block_header(src, at, pixels)) return c.short_read();
    const uint64_t end = block_copy_end(pixels, src.size());
    if (end == 0) return MSG_END_OF_FILE;
    c.put_header(pixels, x, y);
    if (const char* m = c.copy(pixels.data_offset(), end)) return m;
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
