#include "BulkAllocator.h"

#if !defined(QV_BULK_HEAP_ONLY) && defined(__linux__)
#include <sys/mman.h>
#define QV_BULK_MAPPED 1
#endif

namespace {

#ifdef QV_BULK_MAPPED
const size_t kHuge = size_t(2) << 20;
// Blocks from this size on are mapped on their own (rounded to small pages).
const size_t kMapFrom = size_t(1) << 20;

const size_t kPage = 4096;
// The block's length: whole huge pages, a last part of less than half a huge
// page in small pages (clearing a huge page costs less than a third as much
// per byte as faulting small pages in, but what is not used is waste).
size_t mapped_size(size_t bytes) {
    const size_t small = (bytes + kPage - 1) & ~(kPage - 1);
    const size_t huge = (small + kHuge / 2) & ~(kHuge - 1);
    return huge > small ? huge : small;
}
#endif

}  // namespace

namespace bulk {

void* allocate(size_t bytes) {
#ifdef QV_BULK_MAPPED
    if (bytes >= kMapFrom) {
        const size_t size = mapped_size(bytes);
        // Mapped one huge page larger, then trimmed to a block that begins
        // on a huge page.
        void* m = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t start = reinterpret_cast<uintptr_t>(m);
        const uintptr_t at = (start + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
        if (at > start) munmap(m, at - start);
        munmap(reinterpret_cast<void*>(at + size), start + kHuge - at);
        // Huge pages for the whole ones (a hint: small pages where refused).
        void* p = reinterpret_cast<void*>(at);
        if (size >= kHuge) madvise(p, size & ~(kHuge - 1), MADV_HUGEPAGE);
        return p;
    }
#endif
    return ::operator new(bytes);
}

void release(void* p, size_t bytes) {
    if (!p) return;
#ifdef QV_BULK_MAPPED
    if (bytes >= kMapFrom) {
        munmap(p, mapped_size(bytes));
        return;
    }
#endif
    ::operator delete(p);
}

}  // namespace bulk
