/*
 * Checks how a region traces its lock, marks change bits and hands over its pending table of
 * startds, and how a cluster shares regions and marks its own attributes. The locking tests open a
 * log capture with D_LOCKING and compare the text that the region's accessors write while it is
 * open. The other tests follow reference counts by hand: what a getter hands out must be given
 * back with rel_ref.
 */
#include <gtest/gtest.h>

#include <string>

#include "HxrTestSupport.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvRegion.h"

TEST(QvRegion, SetActiveRegMgrMarksItsBitUnderTheTracedLock) {
    QvRegion r("east");
    hxrtest::LogCapture log(D_ALWAYS | D_LOCKING);
    r.set_activeRegMgr("node01");
    std::vector<std::string> lines = log.lines();
    const std::string fn = "void QvRegion::set_activeRegMgr(string)";
    // One setter call writes three lines: attempt, grant and release. The assertion is fatal
    // because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    // rfind from position 0 matches only at the start of the line, so the text must be its prefix;
    // whatever follows the comma is left open.
    EXPECT_EQ(lines[0].rfind("LOCK: (" + fn + ", ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(") Attempting to lock " + fn +
                            " for write.  Current state is Unlocked, 0 shared locks\n"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(fn + ", ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" : Got " + fn + " write lock.  state = Locked Exclusive, 0 shared locks\n"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("LOCK: (" + fn + ", ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(") Releasing lock on " + fn + ".  state = Locked Exclusive, 0 shared locks\n"),
              std::string::npos)
        << lines[2];

    EXPECT_TRUE(r.isChanged(QV_VarRegionActiveRegionMgr));
    EXPECT_TRUE(r.getChangeBits().bitvector().test(1));
    EXPECT_EQ(r.getChangeBits().bitvector().count(), 1);
    string active;
    r.get_activeRegMgr(active);
    EXPECT_EQ(std::string(active.c_str()), "node01");
}

TEST(QvRegion, ReadersTakeTheLockShared) {
    QvRegion r("east");
    r.set_adapterHeartbeatInterval(45);
    r.set_adapterHeartbeatRetries(4);
    // Opened after the setters, so their write lock lines stay out of the counts below.
    hxrtest::LogCapture log(D_ALWAYS | D_LOCKING);
    EXPECT_EQ(r.get_adapterHeartbeatInterval(), 45);
    EXPECT_EQ(r.get_adapterHeartbeatRetries(), 4);
    std::vector<std::string> got = log.grep("int QvRegion::get_adapterHeartbeatInterval() for read.");
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(log.grep("Got int QvRegion::get_adapterHeartbeatRetries() read lock.  state = Shared Lock, 1 shared locks").size(),
              1u);
    // Settings outside the region's change-bit range mark nothing.
    EXPECT_FALSE(r.getChangeBits().isChanged());
}

TEST(QvRegion, StartdVerificationBatchesMergeUntilTaken) {
    QvRegion r("east");
    QvHostTable* a = new QvHostTable;
    // The test's own reference, beside the one the region holds; this is why two are released at
    // the end.
    a->get_ref("test");
    a->insert("node01", "node01");
    r.addStartdListToVerify(a);
    QvHostTable* b = new QvHostTable;
    b->get_ref("test");
    b->insert("node02", "node02");
    r.addStartdListToVerify(b);
    b->rel_ref("test");
    QvHostTable* taken = r.getStartdsToVerify();
    ASSERT_EQ(taken, a);
    EXPECT_EQ(taken->size(), 2u);
    EXPECT_EQ(r.getStartdsToVerify(), nullptr);
    taken->rel_ref("test");  // the region's reference, now the caller's
    a->rel_ref("test");
}

TEST(QvCluster, GetRegionHandsOutAReference) {
    QvCluster c("c1");
    QvRegion* r = new QvRegion("east");
    ASSERT_EQ(c.addRegion(r), 1);
    QvRegion* twin = new QvRegion("east");
    EXPECT_EQ(c.addRegion(twin), 0) << "a second region of the same name is refused";
    // A refused region stays with the caller, who must delete it.
    delete twin;
    EXPECT_EQ(c.getRegion("west"), nullptr);
    QvRegion* got = c.getRegion("east");
    ASSERT_EQ(got, r);
    // Two references: the cluster's and the one getRegion added for this caller.
    EXPECT_EQ(got->display_ref(), 2);
    got->rel_ref("test");
    EXPECT_EQ(c.regionCount(), 1);
}

TEST(QvCluster, ResourceManagerMarksItsBit) {
    QvCluster c("c1");
    c.set_resource_manager("rm01");
    EXPECT_TRUE(c.getChangeBits().isChanged(QV_VarQvClusterResourceManager));
    Vector<string> admins;
    admins.insert("root");
    c.set_administrators(admins);
    EXPECT_TRUE(c.isAdministrator("root"));
    EXPECT_FALSE(c.isAdministrator("nobody"));
}
