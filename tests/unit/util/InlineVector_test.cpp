#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BulkAllocator.h"
#include "InlineVector.h"
#include "QvString.h"

namespace {

// Texts long enough to live on the heap, so that a lost, doubled or freed
// element shows (under the sanitizers as well).
string text(int i) { return string("an-element-with-a-text-on-the-heap-") + string(i); }

std::vector<std::string> texts(const InlineVector<string, 1>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    return out;
}

std::vector<std::string> expected(std::initializer_list<int> ids) {
    std::vector<std::string> out;
    for (int i : ids) out.push_back(text(i).c_str());
    return out;
}

}  // namespace

// Copies, moves and erasures with the elements inline (one) and on the heap
// (several), each compared with what a std::vector holds after the same steps.
TEST(InlineVector, CopiesMovesAndErasesInlineAndOnTheHeap) {
    for (int n : {0, 1, 2, 5}) {
        InlineVector<string, 1> v;
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) {
            v.push_back(text(i));
            ids.push_back(i);
        }
        EXPECT_EQ(v.size(), (size_t)n);
        EXPECT_EQ(v.capacity() > 1, n > 1) << n;

        InlineVector<string, 1> copy(v);
        InlineVector<string, 1> moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        EXPECT_TRUE(moved == v) << n;
        InlineVector<string, 1> assigned;
        assigned.push_back(text(99));
        assigned = moved;
        EXPECT_TRUE(assigned == v) << n;
        assigned = std::move(moved);
        EXPECT_TRUE(assigned == v) << n;
        EXPECT_TRUE(moved.empty());

        if (n > 0) {
            assigned.erase(assigned.begin());
            ids.erase(ids.begin());
        }
        std::vector<std::string> want;
        for (int i : ids) want.push_back(text(i).c_str());
        EXPECT_EQ(texts(assigned), want) << n;
    }
    // Appending an element of the vector itself while it grows.
    InlineVector<string, 1> self;
    self.push_back(text(7));
    self.push_back(self[0]);
    self.push_back(self[1]);
    EXPECT_EQ(texts(self), expected({7, 7, 7}));
    self.clear();
    EXPECT_TRUE(self.empty());
}

// A large block begins on a huge page (where it is mapped on its own) and
// holds what is written to it to its last byte; small blocks come from the heap.
TEST(BulkAllocator, LargeBlocksAreAlignedAndWhole) {
    for (size_t bytes : {size_t(4) << 10, size_t(1) << 20, (size_t(5) << 20) + 12345}) {
        BulkVector<unsigned char> v(bytes);
        for (size_t i = 0; i < bytes; i += 4093) v[i] = (unsigned char)i;
        v.back() = 0xAB;
#ifndef QV_BULK_HEAP_ONLY
        if (bytes >= (size_t(1) << 20)) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (size_t(2) << 20), 0u) << bytes;
        }
#endif
        for (size_t i = 0; i + 1 < bytes; i += 4093) ASSERT_EQ(v[i], (unsigned char)i) << bytes;
        EXPECT_EQ(v.back(), 0xAB);
        // Growing moves the elements to a new block.
        v.resize(bytes * 2, 0xCD);
        EXPECT_EQ(v[bytes - 1], 0xAB);
        EXPECT_EQ(v[2 * bytes - 1], 0xCD);
    }
}
