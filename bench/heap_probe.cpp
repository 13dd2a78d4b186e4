// Replacements of malloc and its family that forward to glibc's own
// allocator and count the usable size of every block. The programs are
// single-threaded, so plain counters do.
#include "heap_probe.h"

#include <malloc.h>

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

void* valloc(size_t n) { return memalign(4096, n); }

void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t(4095)); }

}  // extern "C"

#endif
