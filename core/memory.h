// Memory for pictures and saved files. Fresh pages cost a fault each, and
// in a virtual machine a fault costs more than writing the page: a 64 MiB
// picture in 4 KiB pages takes about seven times as long to fault in as to
// copy. Large picture blocks are therefore mapped on 2 MiB boundaries with
// huge pages asked for, which turns 512 faults into one where the kernel
// grants them. A fresh huge page can be slow too (on a machine whose host
// takes free 2 MiB blocks back, one sometimes takes 70 to 150 ms), so the
// last few released picture blocks are kept and handed out again, zeroed,
// to the next picture of the same size: loads in a row fault nothing in.
// Saved files leave the library and keep small pages.
#ifndef VOLA_CORE_MEMORY_H
#define VOLA_CORE_MEMORY_H

#include <cstddef>

namespace vola::codec {

// Blocks of this many bytes or more are mapped; smaller ones come from malloc.
constexpr size_t LARGE_BLOCK = size_t(4) << 20;

// Zeroed memory of `bytes` bytes, or nullptr. Release it with
// release_zeroed and the same size (a large block may then be kept, marked
// MADV_FREE, for the next allocation of its size; at most 256 MiB are).
void* allocate_zeroed(size_t bytes) noexcept;
void release_zeroed(void* p, size_t bytes) noexcept;

// While one of these lives on a thread, the large blocks that thread
// allocates keep small pages. For decoders that fill a picture slowly (PNG),
// a huge page zeroed at once has left the caches by the time its rows are
// written, and the load measures slower than with pages faulted in as the
// rows reach them.
class SmallPages {
public:
    SmallPages() noexcept;
    ~SmallPages();
    SmallPages(const SmallPages&) = delete;
    SmallPages& operator=(const SmallPages&) = delete;

private:
    bool before_;
};

// While one of these lives on a thread, a kept block handed out by
// allocate_zeroed is not zeroed again: for a decoder that writes every byte
// of the picture it allocates (fresh blocks are zero anyway).
inline thread_local bool t_will_overwrite = false;
class WillOverwrite {
public:
    WillOverwrite() noexcept : before_(t_will_overwrite) { t_will_overwrite = true; }
    ~WillOverwrite() { t_will_overwrite = before_; }
    WillOverwrite(const WillOverwrite&) = delete;
    WillOverwrite& operator=(const WillOverwrite&) = delete;

private:
    bool before_;
};

// Memory of `bytes` bytes (not zeroed) that the caller releases with free(),
// as vola_free does, or nullptr.
void* allocate_for_caller(size_t bytes) noexcept;

}  // namespace vola::codec

#endif
