/* Preloaded into a benchmark program (LD_PRELOAD) to time the library as it
 * would run without huge pages: madvise(MADV_HUGEPAGE) becomes a no-op that
 * succeeds, every other advice goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>

int madvise(void* addr, size_t len, int advice) {
    static int (*real)(void*, size_t, int);
#ifdef MADV_HUGEPAGE
    if (advice == MADV_HUGEPAGE) return 0;
#endif
    if (!real) real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "madvise");
    return real ? real(addr, len, advice) : -1;
}
