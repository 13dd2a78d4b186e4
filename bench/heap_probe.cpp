// Replacements of malloc and its family that forward to glibc's own
// allocator and count the usable size of every block, and of mmap and munmap
// that count anonymous mappings (the library maps its large pixel buffers
// itself). glibc's allocator maps through its own internal calls, so its
// blocks are counted once. The programs are single-threaded, so plain
// counters do.
#include "heap_probe.h"

#include <malloc.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#ifdef VOLA_BENCH_NO_HEAP_PROBE

namespace vbench::heap {
bool active() { return false; }
size_t current() { return 0; }
size_t peak() { return 0; }
void reset_peak() {}
}  // namespace vbench::heap

#else

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

size_t g_current = 0;
size_t g_peak = 0;

void note_alloc(void* p) {
    if (!p) return;
    g_current += malloc_usable_size(p);
    if (g_current > g_peak) g_peak = g_current;
}

void note_free(void* p) {
    if (p) g_current -= malloc_usable_size(p);
}

// Anonymous mappings alive, as [start, end) ranges.
struct Range {
    uintptr_t start, end;
};
Range g_maps[256];
size_t g_map_count = 0;

void note_map(void* p, size_t len) {
    if (p == MAP_FAILED || g_map_count == sizeof g_maps / sizeof g_maps[0]) return;
    const uintptr_t s = reinterpret_cast<uintptr_t>(p);
    g_maps[g_map_count++] = {s, s + ((len + 4095) & ~size_t(4095))};
    g_current += g_maps[g_map_count - 1].end - s;
    if (g_current > g_peak) g_peak = g_current;
}

// Takes [s, e) out of the ranges, splitting one where needed.
void note_unmap(uintptr_t s, uintptr_t e) {
    for (size_t i = 0; i < g_map_count;) {
        Range& r = g_maps[i];
        const uintptr_t lo = std::max(r.start, s), hi = std::min(r.end, e);
        if (lo >= hi) {
            ++i;
            continue;
        }
        g_current -= hi - lo;
        if (lo > r.start && hi < r.end && g_map_count < sizeof g_maps / sizeof g_maps[0]) {
            g_maps[g_map_count++] = {hi, r.end};
            r.end = lo;
        } else if (lo > r.start) {
            r.end = lo;
        } else if (hi < r.end) {
            r.start = hi;
        } else {
            r = g_maps[--g_map_count];
            continue;
        }
        ++i;
    }
}

}  // namespace

namespace vbench::heap {
bool active() { return true; }
size_t current() { return g_current; }
size_t peak() { return g_peak; }
void reset_peak() { g_peak = g_current; }
}  // namespace vbench::heap

extern "C" {

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    note_alloc(p);
    return p;
}

void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    note_alloc(p);
    return p;
}

void* realloc(void* old, size_t n) {
    const size_t before = old ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p || n == 0) {
        g_current -= before;
        note_alloc(p);
    }
    return p;
}

void free(void* p) {
    note_free(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    note_alloc(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    void* p = reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
    if (reinterpret_cast<intptr_t>(p) < 0 && reinterpret_cast<intptr_t>(p) > -4096) {
        errno = int(-reinterpret_cast<intptr_t>(p));
        return MAP_FAILED;
    }
    if (flags & MAP_ANONYMOUS) note_map(p, len);
    return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
    const long r = syscall(SYS_munmap, addr, len);
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    const uintptr_t s = reinterpret_cast<uintptr_t>(addr);
    note_unmap(s, s + ((len + 4095) & ~size_t(4095)));
    return 0;
}

void* valloc(size_t n) { return memalign(4096, n); }

void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t(4095)); }

}  // extern "C"

#endif
