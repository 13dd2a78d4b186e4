#include "../core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// The last large blocks released, kept for the next picture of the same
// size. A fresh block costs a fault per page (or per huge page, which on a
// virtual machine that hands free 2 MiB blocks back to its host sometimes
// takes 70 to 150 ms); a kept one costs a memset. Kept blocks are marked
// MADV_FREE, so the kernel takes their pages back under memory pressure
// (they then come back as zeros); at most KEEP_BYTES are kept.
constexpr int KEEP_SLOTS = 4;
constexpr size_t KEEP_BYTES = size_t(256) << 20;
struct Kept {
    void* p = nullptr;
    size_t len = 0;
};
std::mutex g_keep_mutex;
Kept g_kept[KEEP_SLOTS];

void* take_kept(size_t len) noexcept {
    std::lock_guard<std::mutex> lock(g_keep_mutex);
    for (Kept& k : g_kept)
        if (k.p && k.len == len) {
            void* p = k.p;
            k = Kept{};
            return p;
        }
    return nullptr;
}

// Keeps the block, or unmaps it (or the block it displaces).
void keep_or_unmap(void* p, size_t len) noexcept {
    void* drop = p;
    size_t drop_len = len;
    if (len <= KEEP_BYTES) {
#ifdef MADV_FREE
        madvise(p, len, MADV_FREE);
#endif
        std::lock_guard<std::mutex> lock(g_keep_mutex);
        size_t held = 0;
        for (const Kept& k : g_kept) held += k.len;
        Kept* slot = nullptr;
        for (Kept& k : g_kept)
            if (!k.p) slot = &k;
        // Room for it: an empty slot within the bound, else the oldest slot.
        if (slot && held + len <= KEEP_BYTES) {
            *slot = Kept{p, len};
            drop = nullptr;
        } else if (len + (held - g_kept[0].len) <= KEEP_BYTES && g_kept[0].p) {
            drop = g_kept[0].p;
            drop_len = g_kept[0].len;
            for (int i = 0; i + 1 < KEEP_SLOTS; ++i) g_kept[i] = g_kept[i + 1];
            g_kept[KEEP_SLOTS - 1] = Kept{p, len};
        }
    }
    if (drop) munmap(drop, drop_len);
}

}  // namespace

void* allocate_zeroed(size_t bytes) noexcept {
    if (bytes < LARGE_BLOCK) return std::calloc(bytes ? bytes : 1, 1);
    const size_t len = round_up(bytes, PAGE);
    if (len < bytes || len > SIZE_MAX - HUGE_PAGE) return nullptr;
    if (void* kept = take_kept(len)) {
        if (!t_will_overwrite) std::memset(kept, 0, len);
        return kept;
    }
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
    keep_or_unmap(p, round_up(bytes, PAGE));
}

void* allocate_for_caller(size_t bytes) noexcept {
    // Small pages: the block leaves the library, so it cannot be kept for
    // the next save, and fresh huge pages for it measured a slowest of 20
    // saves 3 to 10 times the median here (against 1.0 to 1.1 with small
    // pages), though the median was 1.3 to 4 times faster.
    return std::malloc(bytes ? bytes : 1);
}

}  // namespace vola::codec
