// The intake bound: a reader finding every slot taken waits until enough
// slots are given back, and is let go then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "IntakeBound.h"

namespace {

TEST(IntakeBoundTest, ReaderWaitsWhileFullAndGoesOnceAQuarterIsFree) {
    IntakeBound bound(8);
    for (int i = 0; i < 8; ++i) bound.acquire();
    EXPECT_EQ(8, bound.inFlight());

    std::atomic<bool> taken(false);
    std::thread reader([&] {
        bound.acquire();
        taken = true;
    });
    while (bound.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One slot back is room, but the waiter is let go only in batches.
    bound.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    bound.release();
    reader.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(7, bound.inFlight());
    for (int i = 0; i < 7; ++i) bound.release();
    // Releasing more than was taken never goes below zero.
    bound.release();
    EXPECT_EQ(0, bound.inFlight());
}

}  // namespace
