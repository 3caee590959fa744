// An allocator for the few large arrays a program fills once and reads many
// times (the stanzas of a configuration of thousands of machines). A block
// of a megabyte or more is mapped on its own, beginning on a 2 MiB boundary,
// with huge pages where they fit (a last part under 1 MiB in small pages),
// so that filling it costs the kernel a fault and one clearing per 2 MiB
// instead of a fault per 4 KiB page, and reading it costs few TLB entries;
// it goes back to the kernel when it is freed. Smaller blocks
// come from the ordinary heap. Where the kernel offers no huge pages the
// mapping simply holds small ones. Sanitizer builds take every block from
// the heap, which they check.
#ifndef QV_BULK_ALLOCATOR_H
#define QV_BULK_ALLOCATOR_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
#define QV_BULK_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_BULK_HEAP_ONLY 1
#endif
#endif

namespace bulk {
// `bytes` (rounded to 2 MiB when mapped); throws std::bad_alloc.
void* allocate(size_t bytes);
void release(void* p, size_t bytes);
}  // namespace bulk

template <class T>
struct BulkAllocator {
    typedef T value_type;
    BulkAllocator() noexcept {}
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(bulk::allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { bulk::release(p, n * sizeof(T)); }
    friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
    friend bool operator!=(const BulkAllocator&, const BulkAllocator&) { return false; }
};

// A std::vector whose buffer comes from the bulk allocator.
template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

#endif
