// The picture layer's memory in the WebAssembly build. The library maps
// large blocks on 2 MiB boundaries and gives back the ends of the mapping,
// but emscripten's mmap is an aligned malloc that cannot be unmapped in part
// (nor found again by an address inside it), and WebAssembly memory has no
// pages to fault in or give back: plain calloc and free do here what the
// mappings do natively.
#include "core/memory.h"

#include <cstdlib>

namespace vola::codec {

void* allocate_zeroed(size_t bytes) noexcept { return std::calloc(bytes ? bytes : 1, 1); }

void release_zeroed(void* p, size_t) noexcept { std::free(p); }

SmallPages::SmallPages() noexcept : before_(false) {}
SmallPages::~SmallPages() = default;

void* allocate_for_caller(size_t bytes) noexcept { return std::malloc(bytes ? bytes : 1); }

}  // namespace vola::codec
