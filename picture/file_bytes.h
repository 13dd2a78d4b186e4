// Reading a whole input file for a load: a regular file, a pipe or a device.
#ifndef VOLA_PICTURE_FILE_BYTES_H
#define VOLA_PICTURE_FILE_BYTES_H

#include "layer.h"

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

namespace vola::picture {

// A whole file in memory, read rather than mapped: a mapped file that
// another process cuts short while it is decoded raises SIGBUS at the first
// page past the new end, which would kill the caller. A regular file is read
// in one buffer of its size (what it still holds, should it shrink
// meanwhile, which the decoders then refuse as cut short); a pipe or a
// device is read through, up to the caller's allocation limit.
class FileBytes {
public:
    // Opens and reads path; a status and message in ctx on failure.
    int open(const char* path, Context& ctx) {
        FdHandle fd = open_for_reading(path);
        if (!fd) return ctx.fail(VOLA_STATUS_IO, std::string("cannot open: ") + std::strerror(errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return ctx.fail(VOLA_STATUS_IO, std::string("cannot examine: ") + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) return ctx.fail(VOLA_STATUS_IO, "is a directory");
        if (S_ISREG(st.st_mode)) {
            if (st.st_size == 0) return VOLA_STATUS_OK;
            if (uint64_t(st.st_size) > SIZE_MAX / 2)
                return ctx.fail(VOLA_STATUS_LIMIT, "the file is too large to read");
            return read_regular(fd.get(), size_t(st.st_size), ctx);
        }
        // A pipe or a device: read it through, up to the caller's allocation limit.
        const uint64_t limit = ctx.options().max_bytes;
        size_t used = 0;
        for (;;) {
            if (used == data_.size()) {
                if (data_.size() >= limit)
                    return ctx.fail(VOLA_STATUS_LIMIT, "the input is larger than the allocation limit");
                data_.resize(size_t(std::min<uint64_t>(limit, std::max<size_t>(65536, data_.size() * 2))));
            }
            const ssize_t r = ::read(fd.get(), data_.data() + used, data_.size() - used);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return ctx.fail(VOLA_STATUS_IO, std::string("cannot read: ") + std::strerror(errno));
            if (r == 0) break;
            used += size_t(r);
        }
        data_.resize(used);
        return VOLA_STATUS_OK;
    }
    Bytes bytes() const {
        if (small_) return {small_.get(), size_};
        return {data_.data(), data_.size()};
    }

private:
    // Reads a regular file of size bytes whole (what it holds, should it
    // have been cut short meanwhile) into a buffer of its own.
    int read_regular(int fd, size_t size, Context& ctx) {
        small_ = std::make_unique_for_overwrite<uint8_t[]>(size);
        size_t used = 0;
        while (used < size) {
            const ssize_t r = ::read(fd, small_.get() + used, size - used);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return ctx.fail(VOLA_STATUS_IO, std::string("cannot read: ") + std::strerror(errno));
            if (r == 0) break;
            used += size_t(r);
        }
        size_ = used;
        return VOLA_STATUS_OK;
    }

    size_t size_ = 0;
    std::unique_ptr<uint8_t[]> small_;
    std::vector<uint8_t> data_;
};

}  // namespace vola::picture

#endif
