// The bytes of a file being saved: one block from allocate_for_caller that
// is handed to the caller as it is, or a growing vector copied out at the end.
#include "layer.h"

#include <algorithm>
#include <cstring>

namespace vola::codec {

namespace {

// A block whose file leaves more than this share unused (a saver that
// asked for a bound) is cut to the file's size before it is handed over.
constexpr size_t SLACK_DIVISOR = 8;
constexpr size_t SLACK_KEPT = size_t(64) << 10;

}  // namespace

void Output::reset() noexcept {
    std::free(block_);
    block_ = nullptr;
    capacity_ = size_ = 0;
    vector_ = {};
}

uint8_t* Output::allocate(size_t bytes) { return allocate_bound(bytes, bytes); }

uint8_t* Output::allocate_bound(size_t bound, size_t least) {
    // A bound far above the file may be more than the system grants at
    // once; a smaller block then grows as the file does.
    for (size_t bytes = bound;; bytes = std::max(least, bytes / 2)) {
        reset();
        if (void* p = allocate_for_caller(bytes)) {
            block_ = static_cast<uint8_t*>(p);
            capacity_ = size_ = bytes;
            return block_;
        }
        if (bytes == least) throw std::bad_alloc();
    }
}

uint8_t* Output::grow(size_t bytes) {
    if (bytes <= capacity_) return block_;
    size_t want = std::max(bytes, capacity_ + capacity_ / 2);
    void* p = std::realloc(block_, want);
    if (!p) p = std::realloc(block_, want = bytes);
    if (!p) throw std::bad_alloc();
    block_ = static_cast<uint8_t*>(p);
    capacity_ = size_ = want;
    return block_;
}

uint8_t* Output::allocate_zeroed(size_t bytes) {
    uint8_t* p = allocate(bytes);
    std::memset(p, 0, bytes);
    return p;
}

void Output::adopt(void* block, size_t bytes) noexcept {
    reset();
    block_ = static_cast<uint8_t*>(block);
    capacity_ = size_ = bytes;
}

std::vector<uint8_t>& Output::growing() {
    std::free(block_);
    block_ = nullptr;
    capacity_ = size_ = 0;
    return vector_;
}

void* Output::release(size_t& bytes) noexcept {
    bytes = size();
    if (block_) {
        void* p = block_;
        const size_t slack = capacity_ - size_;
        if (slack > SLACK_KEPT && slack > capacity_ / SLACK_DIVISOR) {
            // Shrinking keeps the bytes where they are: the allocator gives
            // back the tail (a mapped block is remapped, not copied).
            if (void* q = std::realloc(p, size_ ? size_ : 1)) p = q;
        }
        block_ = nullptr;
        capacity_ = size_ = 0;
        return p;
    }
    void* p = allocate_for_caller(vector_.size());
    if (!p) return nullptr;
    if (!vector_.empty()) std::memcpy(p, vector_.data(), vector_.size());
    vector_ = {};
    return p;
}

}  // namespace vola::codec
