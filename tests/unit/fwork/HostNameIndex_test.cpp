#include <gtest/gtest.h>

#include <string>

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

// Names given twice (in another case, or a full name and its short name)
// and many full names under one first label: the first position still wins,
// and growing the table keeps every name.
TEST(HostNameIndex, FirstPositionWinsOverRepeatsAndSharedLabels) {
    HostNameIndex index;
    const int many = 5000;
    for (int i = 0; i < many; ++i)
        index.add(("127.0." + std::to_string(i / 254) + "." + std::to_string(i % 254 + 1)).c_str(), (size_t)i);
    index.add("NODE1", many);
    index.add("node1", many + 1);
    index.add("node1.example.com", many + 2);
    index.add("node2.example.com", many + 3);
    index.add("node2", many + 4);
    struct Case {
        const char* query;
        long want;
    } cases[] = {
        {"127.0.0.1", 0},  {"127.0.19.174", 4999},     {"127", 0},
        {"127.0.19.175", -1}, {"node1", many},        {"Node1.example.com", many},
        {"node1.other.org", many}, {"node2", many + 3}, {"node2.example.com", many + 3},
        {"node3", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(index.find(c.query), c.want) << c.query;
    EXPECT_EQ(index.size(), (size_t)many + 5);
}

// findOrAdd is find, then add when nothing matched: over names that are
// twins of earlier ones (case, short and full names) both ways give the
// same answers and the same index.
TEST(HostNameIndex, FindOrAddIsFindThenAdd) {
    const char* names[] = {"node1",
                           "NODE1",
                           "node1.example.com",
                           "node2.example.com",
                           "node2",
                           "Node2.Other.Org",
                           "127.0.0.1",
                           "127.0.0.2",
                           "127",
                           "127.0.0.1",
                           "",
                           "node3.a",
                           "node3.b",
                           "NODE3"};
    HostNameIndex both, apart;
    size_t pos = 0;
    for (const char* n : names) {
        long was = apart.find(n);
        if (was < 0) apart.add(n, pos);
        EXPECT_EQ(both.findOrAdd(n, pos), was) << n;
        ++pos;
    }
    // Enough names that the tables grow while twins keep coming.
    for (int i = 0; i < 700; ++i) {
        std::string n = i % 3 == 0   ? "m" + std::to_string(i)
                        : i % 3 == 1 ? "M" + std::to_string(i - 1) + ".dom"
                                     : "x" + std::to_string(i) + ".dom";
        long was = apart.find(n.c_str());
        if (was < 0) apart.add(n.c_str(), pos);
        EXPECT_EQ(both.findOrAdd(n.c_str(), pos), was) << n;
        ++pos;
    }
    EXPECT_EQ(both.size(), apart.size());
    for (const char* q :
         {"node1", "node2.x", "node3", "node3.c", "127.0.0.2", "127.1", "node4", "", "m699", "M3", "x2", "x698.other"})
        EXPECT_EQ(both.find(q), apart.find(q)) << q;
}
