// The hand-shake between a statistics request and the database
// configuration thread: an answer never waits without a limit.
#include <gtest/gtest.h>

#include <chrono>

#include "MasterConfigService.h"
#include "Semaphore.h"
#include "Thread.h"

TEST(MasterConfigService, ComparisonRequestsAreBoundedInTime) {
    MasterConfigService svc;
    // No thread: the request fails at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(svc.requestDBComparison(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    ASSERT_GE(svc.startGetConfigFromDBThread(), 0);
    EXPECT_TRUE(svc.requestDBComparison(20000));

    // A pass that cannot run (the configuration lock is held for writing)
    // fails the request after the time-out; once the lock is free the next
    // request is answered.
    Semaphore config_lock(1, 0, SEM_DEFAULT);
    Thread::setControlLock(&config_lock);
    config_lock.p();
    EXPECT_FALSE(svc.requestDBComparison(200));
    config_lock.v();
    EXPECT_TRUE(svc.requestDBComparison(20000));
    Thread::setControlLock(nullptr);
}
