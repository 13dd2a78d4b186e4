// The one reading of TIM headers and block extents that every TIM function
// goes through: the readers, GetTIMInfo, UpdateTIMposition, the picture
// layer's load and the scanner's check of a candidate (tim_scan.inl).
#include "tim_format.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace vola::tim {

StreamSource::StreamSource(FILE* f) : f_(f) {
    struct stat st;
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) size_ = uint64_t(st.st_size);
}

bool StreamSource::seek(uint64_t offset) {
    if (offset == pos_) return true;
    if (offset > uint64_t(INT64_MAX) || fseeko(f_, off_t(offset), SEEK_SET) != 0) {
        failed_ = true;
        return false;
    }
    pos_ = offset;
    return true;
}

size_t StreamSource::read_at(uint64_t offset, void* buf, size_t n) {
    if (n == 0) return 0;
    if (!seek(offset)) return 0;
    const size_t got = std::fread(buf, 1, n, f_);
    pos_ += got;
    if (got < n && std::ferror(f_)) failed_ = true;
    return got;
}

namespace {

// How well a pixel block at offset fits the file: 2 when the file holds its
// words and its length agrees with them, 1 when the file holds its words, 0
// when the file does not hold its header and words.
int fit(Source& src, uint64_t offset) {
    BlockHeader b;
    if (!read_block_header(src, offset, b) || b.end() > src.size()) return 0;
    return b.length_agrees() ? 2 : 1;
}

}  // namespace

uint64_t pixel_block_offset(Source& src, const BlockHeader& clut) {
    const uint64_t by_entries = clut.end();
    const uint64_t by_length = clut.offset + clut.length;
    if (by_length == by_entries) return by_entries;
    // A stream of unknown size cannot be judged, nor read out of order.
    if (src.size() == UNKNOWN_SIZE) return by_length;
    // A length shorter than the block's own header points into it.
    if (clut.length < BLOCK_HEADER_BYTES) return by_entries;
    const bool longer = clut.length > clut.natural_length();
    const uint64_t first = longer ? by_length : by_entries;
    const uint64_t second = longer ? by_entries : by_length;
    const int a = fit(src, first), b = fit(src, second);
    return b > a ? second : first;
}

uint64_t block_copy_end(const BlockHeader& b, uint64_t file_size) {
    const uint64_t stated = b.stated_end();
    if (stated <= file_size) return stated;
    return b.end() <= file_size ? file_size : 0;
}

}  // namespace vola::tim
