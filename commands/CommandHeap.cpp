#include "CommandHeap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_HEAP_INSTRUMENTED 1
#endif

void prepareCommandHeap() {
#if defined(__GLIBC__) && !defined(QV_HEAP_INSTRUMENTED)
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    const size_t step = size_t(128) << 20;  // the heap's growth step
    const uintptr_t huge = uintptr_t(2) << 20;
    // Every block from the heap (none mapped on its own), the heap grown a
    // step at a time and never given back before exit.
    if (!mallopt(M_MMAP_THRESHOLD, 32 << 20) || !mallopt(M_TRIM_THRESHOLD, 1 << 30) ||
        !mallopt(M_TOP_PAD, (int)step))
        return;
    // One block larger than what is left at the heap's top makes it grow
    // by a step now; that step is then marked for huge pages.
    size_t top = mallinfo2().keepcost;
    void* probe = std::malloc(top + 4096);
    if (!probe) return;
    uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
    std::free(probe);
    if (end == uintptr_t(-1) || end < step) return;
    uintptr_t from = (end - step + huge - 1) & ~(huge - 1);
    uintptr_t to = end & ~(huge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}
