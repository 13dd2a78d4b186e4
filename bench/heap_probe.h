// Counts the heap bytes in use and their peak, through replacements of the C
// allocation functions linked into the benchmark programs. libstdc++'s
// operator new, stdio buffers and libtiff all allocate through them.
#ifndef VOLA_BENCH_HEAP_PROBE_H
#define VOLA_BENCH_HEAP_PROBE_H

#include <cstddef>

namespace vbench::heap {

// False when the probe is not linked in (sanitizer builds bring their own allocator).
bool active();
// Bytes allocated and not yet released.
size_t current();
// Largest value of current() since the last reset_peak().
size_t peak();
void reset_peak();

}  // namespace vbench::heap

#endif
