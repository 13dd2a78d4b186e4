// Pixel buffers that are not zero-filled when sized: a reader fills them, and
// a huge picture's pages are only touched once its pixels are really there.
#ifndef VOLA_TOOLS_BUFFER_H
#define VOLA_TOOLS_BUFFER_H

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vola::tool {

// An allocator whose value-less construct leaves trivial elements uninitialised.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace vola::tool

#endif
