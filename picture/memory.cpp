#include "../core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace vola::codec {
namespace {

constexpr size_t PAGE = 4096;
constexpr size_t HUGE_PAGE = size_t(2) << 20;

thread_local bool t_small_pages = false;

size_t round_up(size_t n, size_t to) { return (n + to - 1) & ~(to - 1); }

void ask_for_huge_pages(void* p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    // Advice only: where the kernel has no huge pages to give, the block
    // keeps small pages.
    madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace

void* allocate_zeroed(size_t bytes) noexcept {
    if (bytes < LARGE_BLOCK) return std::calloc(bytes ? bytes : 1, 1);
    const size_t len = round_up(bytes, PAGE);
    if (len < bytes || len > SIZE_MAX - HUGE_PAGE) return nullptr;
    // Map 2 MiB more than needed, then give back the parts before the first
    // 2 MiB boundary and after the block.
    void* m = mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t start = round_up(base, HUGE_PAGE);
    if (start > base) munmap(m, start - base);
    const uintptr_t end = base + len + HUGE_PAGE;
    if (end > start + len) munmap(reinterpret_cast<void*>(start + len), end - (start + len));
    void* p = reinterpret_cast<void*>(start);
    if (!t_small_pages) ask_for_huge_pages(p, len);
    return p;
}

SmallPages::SmallPages() noexcept : before_(t_small_pages) { t_small_pages = true; }
SmallPages::~SmallPages() { t_small_pages = before_; }

void release_zeroed(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < LARGE_BLOCK) {
        std::free(p);
        return;
    }
    munmap(p, round_up(bytes, PAGE));
}

void* allocate_for_caller(size_t bytes) noexcept {
    if (bytes < LARGE_BLOCK) return std::malloc(bytes ? bytes : 1);
    void* p = nullptr;
    if (posix_memalign(&p, HUGE_PAGE, bytes) != 0) return nullptr;
    ask_for_huge_pages(p, bytes & ~(PAGE - 1));
    return p;
}

}  // namespace vola::codec
