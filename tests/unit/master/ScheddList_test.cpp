// The active schedd list's round-robin order and the fetch timer's intervals.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <vector>

#include "ScheddHostTimer.h"

TEST(ScheddList, PublicSchedsAreHandedOutInTurn) {
    struct {
        const char* name;
        std::vector<bool> flags;
        std::vector<std::vector<int>> answers;  // successive calls from cursor -1
        int cursor_after;
    } cases[] = {
        // A public, B not, C public: [A,C], [C,A], [A,C], [C,A].
        {"A, B (not public), C", {true, false, true}, {{0, 2}, {2, 0}, {0, 2}, {2, 0}}, 2},
        {"all public", {true, true, true}, {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}}, 0},
        {"none public", {false, false}, {{}, {}}, -1},
        {"empty list", {}, {{}}, -1},
        {"one public at the end", {false, false, true}, {{2}, {2}, {2}}, 2},
    };
    for (auto& c : cases) {
        int cursor = -1;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            std::vector<int> order;
            roundRobinOrder(c.flags, cursor, order);
            EXPECT_EQ(order, c.answers[i]) << c.name << ", call " << i + 1;
        }
        EXPECT_EQ(cursor, c.cursor_after) << c.name;
    }
}

TEST(ScheddList, FetchIntervalDoublesUpToTenMinutes) {
    std::vector<int> seen;
    int v = ScheddHostTimer::FIRST_INTERVAL;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(v);
        v = ScheddHostTimer::nextInterval(v);
    }
    EXPECT_EQ(seen, std::vector<int>({5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}));
}

TEST(ScheddList, ArmingStartsAtFiveSecondsAndOffStops) {
    ScheddHostTimer t;
    t.arm(1);
    EXPECT_EQ(t.getInterval(), 5000);
    t.update_interval(40000);
    t.arm(1);
    EXPECT_EQ(t.getInterval(), 5000);
    t.arm(0);
    EXPECT_EQ(t.getInterval(), 0);
}

TEST(ScheddList, AskingNowMakesTheFirstRequestDueAtOnce) {
    ScheddHostTimer t;
    t.askNow();
    // Read the due time before the clock: a request still waiting is due
    // no later than now; one already made has doubled the interval (and
    // re-armed the timer further on).
    struct timeval due = t.timer.tod;
    struct timeval now;
    gettimeofday(&now, nullptr);
    bool asked = t.getInterval() == 2 * ScheddHostTimer::FIRST_INTERVAL;
    EXPECT_TRUE(asked || !timercmp(&due, &now, >)) << due.tv_sec << "." << due.tv_usec << " > " << now.tv_sec;
    EXPECT_TRUE(asked || t.getInterval() == ScheddHostTimer::FIRST_INTERVAL);
    t.destroy();
}
