// The objects of checkpoint and migration orders travel whole: what a
// schedd encodes is what the master decodes, the job's credential included,
// and the master's updates reach the schedd and startd as built.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CkptParms.h"
#include "CkptUpdateData.h"
#include "Credential.h"
#include "MigrateParms.h"
#include "MigrateUpdateData.h"
#include "QvStream.h"
#include "Records.h"
#include "TestSupport.h"

namespace {

// Encodes an order or update into a byte record, decodes it into a second object of the same type
// and compares the fields one by one. The two round-trip tests go through roundTrip, which returns
// the decoder's result; they expect 1 and assert it before reading any field. Each registers its
// types first. The last test works on files instead: it sets modification times in a temporary
// directory and checks which checkpoint file the tag names.
template <class T>
int roundTrip(T& out, T& in) {
    qvtest::Bytes body = qvtest::encodeRecord([&](QvStream& s) {
        Element* e = &out;
        return s.route(e);
    });
    return qvtest::decodeRecord(body, [&](QvStream& s) {
        // The pointer already refers to the caller's object, so the decoder fills that one; the
        // tests read their results from it.
        Element* e = &in;
        return Element::route_decode(s, e);
    });
}

}  // namespace

TEST(CkptParms, OrdersRoundTripWithAndWithoutCredential) {
    HarluneCkptParms::registerType();
    MigrateParms::registerType();
    for (bool with_cred : {true, false}) {
        HarluneCkptParms out;
        out.step_id = "h1.7.0";
        out.requesting_machine = "node02";
        out.ckpt_type = CKPT_AND_VACATE;
        out.harlune_job_id = "hj42";
        out.ckpt_dir = "/ckpt/dir";
        out.job_manager = "node01";
        out.soft_limit = 1;
        out.ckpt_time_limit.soft = 60;
        out.ckpt_time_limit.hard = 120;
        // Made in both passes but attached only in the first, so the second pass has to dispose of
        // it itself.
        Credential* c = new Credential("alice", 2001, "users", 100);
        if (with_cred) out.credential(c);
        HarluneCkptParms in;
        ASSERT_EQ(roundTrip(out, in), 1);
        EXPECT_STREQ(in.step_id.c_str(), "h1.7.0");
        EXPECT_STREQ(in.requesting_machine.c_str(), "node02");
        EXPECT_EQ(in.ckpt_type, CKPT_AND_VACATE);
        EXPECT_STREQ(in.harlune_job_id.c_str(), "hj42");
        EXPECT_STREQ(in.ckpt_dir.c_str(), "/ckpt/dir");
        EXPECT_STREQ(in.job_manager.c_str(), "node01");
        EXPECT_EQ(in.soft_limit, 1);
        EXPECT_EQ(in.ckpt_time_limit.soft, 60);
        EXPECT_EQ(in.ckpt_time_limit.hard, 120);
        if (with_cred) {
            ASSERT_NE(in.credential(), nullptr);
            EXPECT_STREQ(in.credential()->userName().c_str(), "alice");
            EXPECT_EQ(in.credential()->uid(), 2001);
            EXPECT_EQ(in.credential()->gid(), 100);
        } else {
            // A credential that was never set must arrive as null, not as an empty object.
            EXPECT_EQ(in.credential(), nullptr);
            // Nothing else holds c in this pass, so one reference is taken and given back to let
            // it go.
            c->get_ref("test");
            c->rel_ref("test");
        }

        MigrateParms mout;
        mout.step_id = "h1.7.0";
        mout.migrate_type = MIGRATE_RESUME;
        mout.harlune_job_id = "hj42";
        mout.job_manager = "node01";
        mout.migate_message_option = MIGRATE_MESSAGE_VERBOSE;
        mout.from_hosts.insert(string("a"));
        mout.from_hosts.insert(string("b"));
        mout.to_hosts.insert(string("c"));
        // The credential passed on here came out of a decoded order, so it must survive being
        // encoded a second time.
        if (with_cred) mout.credential(in.credential());
        MigrateParms min;
        ASSERT_EQ(roundTrip(mout, min), 1);
        EXPECT_EQ(min.migrate_type, MIGRATE_RESUME);
        EXPECT_EQ(min.migate_message_option, MIGRATE_MESSAGE_VERBOSE);
        ASSERT_EQ(min.from_hosts.size(), 2);
        // The hosts went in as a, then b, so index 1 shows that the order is kept as well as the
        // count.
        EXPECT_STREQ(min.from_hosts[1].c_str(), "b");
        ASSERT_EQ(min.to_hosts.size(), 1);
        EXPECT_EQ(min.credential() != nullptr, with_cred);
    }
}

TEST(CkptParms, UpdatesRoundTrip) {
    CkptUpdateData::registerType();
    MigrateUpdateData::registerType();
    CkptUpdateData out;
    out.step_id = "h1.7.0";
    out.event = CKPT_STATUS;
    out.start_time = 1700000000;
    out.end_time = 1700000042;
    out.rc = 3;
    out.ckptErrmsg("first\n");
    // The second call appends: the text read back is both lines in call order, not the last one
    // alone.
    out.ckptErrmsg("second\n");
    CkptUpdateData in;
    ASSERT_EQ(roundTrip(out, in), 1);
    EXPECT_EQ(in.event, CKPT_STATUS);
    EXPECT_EQ(in.start_time, 1700000000);
    EXPECT_EQ(in.end_time, 1700000042);
    EXPECT_EQ(in.rc, 3);
    EXPECT_STREQ(in.error_text.c_str(), "first\nsecond\n");

    MigrateUpdateData mout;
    mout.step_id = "h1.7.0";
    mout.event = MIGRATE_PAUSED;
    mout.migrate_ret_code = MIGRATE_OK;
    mout.host_values.insert(5);
    mout.host_values.insert(7);
    mout.update_origin = UPDATE_FROM_MASTER;
    MigrateUpdateData min;
    ASSERT_EQ(roundTrip(mout, min), 1);
    EXPECT_EQ(min.event, MIGRATE_PAUSED);
    ASSERT_EQ(min.host_values.size(), 2);
    EXPECT_EQ(min.host_values[0], 5);
    EXPECT_EQ(min.host_values[1], 7);
    EXPECT_EQ(min.update_origin, UPDATE_FROM_MASTER);
}

TEST(CkptParms, CheckpointFilesAlternate) {
    qvtest::TempDir d;
    string dir(d.path().c_str());
    // No file yet: the first checkpoint goes to ckpt_1, the next to ckpt_0.
    EXPECT_EQ(getHarluneCkptTag(dir), 0);
    qvtest::writeFile(d.file("ckpt_1"), "one");
    EXPECT_EQ(getHarluneCkptTag(dir), 1);
    qvtest::writeFile(d.file("ckpt_0"), "zero");
    // The times are set by hand because two files written in quick succession could carry the same
    // one. With ckpt_1 at 1000 and ckpt_0 at 1500 the newer file is ckpt_0, so the tag is 0.
    struct timespec t[2] = {{1000, 0}, {1000, 0}};
    struct timespec t0[2] = {{1500, 0}, {1500, 0}};
    utimensat(AT_FDCWD, d.file("ckpt_1").c_str(), t, 0);
    utimensat(AT_FDCWD, d.file("ckpt_0").c_str(), t0, 0);
    EXPECT_EQ(getHarluneCkptTag(dir), 0);
    // Moving ckpt_1 to 2000 puts it ahead of ckpt_0 at 1500, and the tag goes back to 1.
    struct timespec later[2] = {{2000, 0}, {2000, 0}};
    utimensat(AT_FDCWD, d.file("ckpt_1").c_str(), later, 0);
    EXPECT_EQ(getHarluneCkptTag(dir), 1);
}
