// Whose orders the master carries out: a helper never runs as root or as a
// system account.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "Credential.h"
#include "MasterCkptOrders.h"

// Checks the gates an order passes before a helper runs: which credential may be used, which
// groups it brings, and which strings may become arguments. The first two tests build Credential
// objects and hold a reference around each use, while the third feeds one table of strings to
// three validators. The tests share no state, so their order does not matter.
TEST(CkptOrders, CredentialsBelowTheMinimumUidAreRefused) {
    // The minimum is inclusive: uid 1000 passes a min_uid of 1000 and 999 does not. Uid 0 is
    // refused even when min_uid is 0, and gid 0 is refused even for uid 2000.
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
        // A refusal must give a reason and an acceptance must leave why empty. The string is new
        // in each pass, so text from an earlier refusal cannot satisfy this.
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
    // Just the first entry is fixed, the primary gid 0; what follows depends on the group database
    // of the machine running the test.
    EXPECT_EQ(c->groups()[0], 0u);
    c->rel_ref("test");
}

TEST(CkptOrders, ValuesThatBecomeHelperArgumentsHaveTheirSyntax) {
    struct Case {
        const char* value;
        bool job_id, host, dir;
    } cases[] = {
        {"hj-1", true, true, false},
        {"host2.1.0", true, true, false},
        {"12345", true, true, false},
        {"node-01.example.com", true, true, false},
        {"10.0.0.7", true, true, false},
        {"fe80::1", true, true, false},
        {"/var/ckpt/job 1", false, false, true},
        {"/", false, false, true},
        // Option-shaped values are none of them.
        {"-k", false, false, false},
        {"-j", false, false, false},
        {"-T", false, false, false},
        {"-F", false, false, false},
        {"--help", false, false, false},
        {"", false, false, false},
        {"ckpt/dir", false, false, false},
        {"a b", false, false, false},
        {"host..name", true, false, false},
        {"host.-x", true, false, false},
        {"/dir\nline", false, false, false},
        {"id;rm", false, false, false},
    };
    for (const Case& c : cases) {
        string v(c.value);
        EXPECT_EQ(orderJobIdValid(v), c.job_id) << c.value;
        EXPECT_EQ(orderHostNameValid(v), c.host) << c.value;
        EXPECT_EQ(orderDirectoryValid(v), c.dir) << c.value;
    }
    EXPECT_FALSE(orderJobIdValid(string(std::string(256, '7').c_str())));
    // The whole name has only 66 characters, so it is the 64-character first label that makes it
    // invalid.
    EXPECT_FALSE(orderHostNameValid(string((std::string(64, 'a') + ".b").c_str())));
    EXPECT_FALSE(orderDirectoryValid(string(("/" + std::string(PATH_MAX, 'd')).c_str())));
}
