// Whose orders the master carries out: a helper never runs as root or as a
// system account.
#include <gtest/gtest.h>

#include "Credential.h"
#include "MasterCkptOrders.h"

TEST(CkptOrders, CredentialsBelowTheMinimumUidAreRefused) {
    struct Case {
        int uid, gid, min_uid;
        bool allowed;
    } cases[] = {{0, 0, 1000, false},   {0, 100, 0, false},     {999, 100, 1000, false}, {1000, 100, 1000, true},
                 {2000, 0, 1000, false}, {-1, 100, 1000, false}, {2000, -1, 1000, false}, {5, 5, 0, true}};
    for (const Case& c : cases) {
        Credential* cred = new Credential("user", c.uid, "group", c.gid);
        cred->get_ref("test");
        string why;
        EXPECT_EQ(orderCredentialAllowed(cred, c.min_uid, why), c.allowed) << c.uid << " " << c.min_uid;
        EXPECT_EQ(why.empty(), c.allowed) << why.c_str();
        cred->rel_ref("test");
    }
    string why;
    EXPECT_FALSE(orderCredentialAllowed(nullptr, 1000, why));
}

TEST(CkptOrders, GroupsComeOnlyWithTheUsersOwnName) {
    // "root" names uid 0 everywhere: a credential that carries the name
    // with another uid gets its primary group alone, never root's groups.
    Credential* c = new Credential("root", 2000, "g", 2000);
    c->get_ref("test");
    c->lookupGroups();
    EXPECT_EQ(c->groups(), std::vector<gid_t>({2000}));
    c->rel_ref("test");
    c = new Credential("root", 0, "root", 0);
    c->get_ref("test");
    c->lookupGroups();
    ASSERT_FALSE(c->groups().empty());
    EXPECT_EQ(c->groups()[0], 0u);
    c->rel_ref("test");
}
