#include <gtest/gtest.h>

#include "HostNameIndex.h"

// The index must find exactly what a walk with Machine::nameCompare finds.
TEST(HostNameIndex, FindsWhatAWalkWithNameCompareFinds) {
    const char* names[] = {"node01", "node02.example.com", "NODE03", "127.0.1.1", "127.0.1.2", "node01.other.org"};
    HostNameIndex index;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) index.add(names[i], i);

    const char* queries[] = {"node01",    "node01.example.com", "node02",    "NODE02.EXAMPLE.COM", "node02.other.org",
                             "node03",    "node03.x.y",         "127.0.1.1", "127.0.1.2",          "127",
                             "127.0.1.3", "",                   "node04",    "node01.other.org"};
    for (const char* q : queries) {
        long walk = -1;
        for (size_t i = 0; i < sizeof names / sizeof names[0] && walk < 0; ++i)
            if (Machine::nameCompare(names[i], q) == 0) walk = (long)i;
        EXPECT_EQ(index.find(q), walk) << q;
    }
}
