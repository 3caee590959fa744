#include "BulkAllocator.h"

#if !defined(QV_BULK_HEAP_ONLY) && defined(__linux__)
#include <sys/mman.h>
#define QV_BULK_MAPPED 1
#endif

namespace {

#ifdef QV_BULK_MAPPED
const size_t kHuge = size_t(2) << 20;
// Blocks from this size on are mapped on their own.
const size_t kMapFrom = size_t(1) << 20;

size_t mapped_size(size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }
#endif

}  // namespace

namespace bulk {

void* allocate(size_t bytes) {
#ifdef QV_BULK_MAPPED
    if (bytes >= kMapFrom) {
        const size_t size = mapped_size(bytes);
        // Mapped one huge page larger, then trimmed to an aligned block.
        void* m = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t start = reinterpret_cast<uintptr_t>(m);
        const uintptr_t at = (start + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
        if (at > start) munmap(m, at - start);
        if (start + kHuge > at) munmap(reinterpret_cast<void*>(at + size), start + kHuge - at);
        void* p = reinterpret_cast<void*>(at);
        madvise(p, size, MADV_HUGEPAGE);  // a hint: small pages where refused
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
