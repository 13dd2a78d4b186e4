// Pixel buffers that are not zero-filled when sized: a reader fills them, and
// a huge picture's pages are only touched once its pixels are really there.
#ifndef VOLA_TOOLS_BUFFER_H
#define VOLA_TOOLS_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace vola::tool::legacy {

// An owning array of trivial elements, uninitialised when sized.
template <class T>
class Buffer {
    static_assert(std::is_trivial_v<T>, "Buffer holds trivial elements only");

public:
    Buffer() = default;
    explicit Buffer(size_t n) : data_(n ? new T[n] : nullptr), size_(n) {}
    template <class It>
    Buffer(It first, It last) : Buffer(size_t(std::distance(first, last))) {
        std::copy(first, last, data_.get());
    }
    Buffer(const Buffer& o) : Buffer(o.size_) {
        if (size_) std::memcpy(data_.get(), o.data_.get(), size_ * sizeof(T));
    }
    Buffer& operator=(const Buffer& o) {
        if (this != &o) *this = Buffer(o);
        return *this;
    }
    Buffer(Buffer&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        data_ = std::move(o.data_);
        size_ = std::exchange(o.size_, 0);
        return *this;
    }

    // Resizes, keeping the elements both sizes share; new ones are uninitialised.
    void resize(size_t n) {
        if (n == size_) return;
        Buffer grown(n);
        if (std::min(n, size_)) std::memcpy(grown.data(), data(), std::min(n, size_) * sizeof(T));
        *this = std::move(grown);
    }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
    size_t size_ = 0;
};

}  // namespace vola::tool::legacy

#endif
