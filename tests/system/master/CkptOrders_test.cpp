// Checkpoint and migration orders on a simulated host (root only). host1
// runs the master; host2 is the step's schedd and startd machine, played by
// the test (stand-in daemons that record the updates they get). The helper
// programs are the stand-in of tests/support/vqsn, installed in the starter's
// directory, and run as the job's user: a user of the host's own passwd and
// group files, with a supplementary group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "CkptParms.h"
#include "CkptUpdateData.h"
#include "Credential.h"
#include "MasterHost.h"
#include "MigrateParms.h"
#include "MigrateUpdateData.h"
#include "PeerSim.h"
#include "QvSim.h"
#include "QvStream.h"
#include "Records.h"
#include "StandIn.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;
using mtest::waitFor;

const int kMasterPort = 9616;
// The job's user: a user of the host's own passwd and group files, with a
// supplementary group.
const qvtest::TestUser& kUser = qvtest::testUser(0);
const int kUid = kUser.uid;
const int kGid = kUser.gid;

template <class T>
bool decodeBody(const std::string& body, T& out) {
    qvtest::Bytes b(body.begin(), body.end());
    return qvtest::decodeRecord(b, [&](QvStream& s) {
               Element* e = &out;
               return Element::route_decode(s, e);
           }) == 1;
}

template <class T>
std::string encodeBody(T& obj) {
    qvtest::Bytes b = qvtest::encodeRecord([&](QvStream& s) {
        Element* e = &obj;
        return s.route(e);
    });
    return std::string(b.begin(), b.end());
}

class CkptOrders : public ::testing::Test {
protected:
    void SetUp() override {
        HarluneCkptParms::registerType();
        MigrateParms::registerType();
        CkptUpdateData::registerType();
        MigrateUpdateData::registerType();
        h_.reset(new MasterHost("", "", [](qvtest::NsCluster& c) { c.bindUsers(); }));
        if (!h_->ready()) GTEST_SKIP() << h_->why();
        bin_ = h_->file("bin");
        ::mkdir(bin_.c_str(), 0777);
        ::chmod(bin_.c_str(), 0777);
        ::symlink(QV_SIM_STARTER, (bin_ + "/qvsim_starter").c_str());
        std::string standin = qvtest::readFile(QV_SOURCE_DIR "/tests/support/vqsn/qv_vqsn-standin");
        for (const char* name : {"qv_vqsn-checkpoint", "qv_vqsn-migrate", "qv_vqsn-resume"}) {
            qvtest::writeFile(bin_ + "/" + name, standin);
            ::chmod((bin_ + "/" + name).c_str(), 0755);
        }
        h_->writeConfig("STARTER = " + bin_ + "/qvsim_starter\nMASTER_DEBUG = D_FULLDEBUG D_CKPT\n",
                        "host2: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n"
                        "host3: type = machine\n        machine_group = mg1\n        schedd_runs_here = false\n");
        host2_ = &h_->cluster().addHost("host2");
        host3_ = &h_->cluster().addHost("host3");
        // host2's schedd and startd: they answer each update with 1.
        schedd_ = qvtest::startOn<qvsim::PeerSim>(*host2_, host2_->address(), 9605, [](qvsim::PeerSim& p) {
            p.replyTo(93, 1);
            p.replyTo(239, 1);
        });
        startd_ = qvtest::startOn<qvsim::PeerSim>(*host2_, host2_->address(), 9611,
                                                  [](qvsim::PeerSim& p) { p.replyTo(93, 1); });
        ASSERT_TRUE(schedd_);
        ASSERT_TRUE(startd_);
        h_->startMaster();
        ASSERT_TRUE(waitFor([&] { return h_->masterLog().find("Notification received from local RESD") != std::string::npos; }))
            << h_->masterLog();
    }

    void TearDown() override {
        if (h_ && h_->ready()) h_->stopAll();
        schedd_.reset();
        startd_.reset();
    }

    void plan(const std::string& helper, const std::string& text) { qvtest::writeFile(bin_ + "/" + helper + ".plan", text); }
    std::string calls(const std::string& helper) { return qvtest::readFile(bin_ + "/" + helper + ".calls"); }

    static Credential* user(int uid = kUid) {
        return new Credential(kUser.name.c_str(), uid, kUser.group.c_str(), kGid);
    }

    // One transaction to the master from `from` (host2 by default), from a
    // reserved port as a schedd sends it unless `reserved` is false; the
    // reply record when `reply`, else (for an ordinary port) until the
    // master closes the connection.
    std::string send(unsigned code, const std::string& body, bool reply = false, qvtest::NsHost* from = nullptr,
                     bool reserved = true) {
        std::string out;
        (from ? from : host2_)->inNetwork([&] {
            qvsim::Connection c;
            if (!c.connectTcp(h_->host().address(), kMasterPort, "", 10000, reserved)) return;
            if (!c.sendTransaction(qvsim::routeWord(2, 9, code), body)) return;
            if (reply)
                c.readRecord(out, 10000);
            else if (!reserved)
                c.waitClosed(15000);
        });
        return out;
    }

    void ckptOrder(const std::string& step, int type, int uid = kUid, qvtest::NsHost* from = nullptr,
                   bool soft_limit = false, const std::function<void(HarluneCkptParms&)>& edit = nullptr,
                   bool reserved = true) {
        HarluneCkptParms p;
        p.soft_limit = soft_limit ? 1 : 0;
        p.ckpt_time_limit.soft = 30;
        p.ckpt_time_limit.hard = 60;
        p.step_id = step.c_str();
        p.requesting_machine = "host2";
        p.job_manager = "host2";
        p.harlune_job_id = "hj-1";
        p.ckpt_dir = h_->file("ckptdir").c_str();
        p.ckpt_type = type;
        Credential* c = user(uid);
        p.credential(c);
        if (edit) edit(p);
        send(94, encodeBody(p), false, from, reserved);
    }

    void migrateOrder(const std::string& step, int type, const std::vector<std::string>& from_hosts,
                      int option = MIGRATE_MESSAGE_NONE, int uid = kUid,
                      const std::function<void(MigrateParms&)>& edit = nullptr, bool reserved = true) {
        MigrateParms p;
        p.step_id = step.c_str();
        p.migrate_type = type;
        p.harlune_job_id = "hj-2";
        p.job_manager = "host2";
        p.migate_message_option = option;
        for (const std::string& f : from_hosts) p.from_hosts.insert(string(f.c_str()));
        p.to_hosts.insert(string("host3"));
        p.credential(user(uid));
        if (edit) edit(p);
        send(238, encodeBody(p), false, nullptr, reserved);
    }

    int verify(const std::string& step) {
        MigrateUpdateData d;
        d.step_id = step.c_str();
        d.event = MIGRATE_VERIFY;
        std::string r = send(239, encodeBody(d), true);
        qvsim::XdrReader x(r);
        int32_t ack = -9;
        x.getInt(ack);
        return ack;
    }

    // The updates of code `code` a stand-in received, decoded.
    template <class T>
    std::vector<T*> updates(qvsim::PeerSim& peer, unsigned code) {
        std::vector<T*> out;
        for (const qvsim::Received& r : peer.received())
            if (r.t.code() == code) {
                T* d = new T;
                d->get_ref("test");
                if (decodeBody(r.t.body, *d))
                    out.push_back(d);
                else
                    d->rel_ref("test");
            }
        return out;
    }
    template <class T>
    static void release(std::vector<T*>& v) {
        for (T* d : v) d->rel_ref("test");
        v.clear();
    }

    std::unique_ptr<MasterHost> h_;
    qvtest::Running<qvsim::PeerSim> schedd_, startd_;
    qvtest::NsHost* host2_ = nullptr;
    qvtest::NsHost* host3_ = nullptr;
    std::string bin_;
};

}  // namespace

TEST_F(CkptOrders, CheckpointRunsTheHelperAsTheJobUserAndReports) {
    // Continue: no "-k"; the helper's exit code and standard error are the
    // outcome. Vacate: "-k".
    plan("qv_vqsn-checkpoint", "echo saving\necho 'no space left' >&2\nexit 4\n");
    ckptOrder("host2.1.0", CKPT_AND_CONTINUE);
    ASSERT_TRUE(schedd_->waitFor(93, 1, 30000)) << h_->masterLog();
    ckptOrder("host2.1.0", CKPT_AND_VACATE);
    ASSERT_TRUE(schedd_->waitFor(93, 2, 30000)) << h_->masterLog();

    std::string c = calls("qv_vqsn-checkpoint");
    std::string dir = h_->file("ckptdir");
    EXPECT_EQ(countOf(c, "args: hj-1 " + dir + "/ckpt_1\n"), 1) << c;
    EXPECT_EQ(countOf(c, "args: hj-1 " + dir + "/ckpt_1 -k\n"), 1) << c;
    // As the job's user, with its groups; the checkpoint trace names a log.
    EXPECT_EQ(countOf(c, "uid: 2345 gid: 2345 groups: 2345 2346 "), 2) << c;
    EXPECT_EQ(countOf(c, "log: " + h_->file("log") + "/ckptlog."), 2) << c;

    std::vector<CkptUpdateData*> st = updates<CkptUpdateData>(*startd_, 93);
    ASSERT_EQ(st.size(), 2u);
    for (CkptUpdateData* u : st) {
        EXPECT_EQ(u->event, CKPT_START);
        EXPECT_STREQ(u->step_id.c_str(), "host2.1.0");
        EXPECT_GT(u->start_time, 0);
    }
    std::vector<CkptUpdateData*> sc = updates<CkptUpdateData>(*schedd_, 93);
    ASSERT_EQ(sc.size(), 2u);
    for (CkptUpdateData* u : sc) {
        EXPECT_EQ(u->event, CKPT_STATUS);
        EXPECT_EQ(u->rc, 4);
        EXPECT_STREQ(u->error_text.c_str(), "no space left\n");
        EXPECT_GT(u->start_time, 0);
        EXPECT_GE(u->end_time, u->start_time);
    }
    EXPECT_EQ(sc[0]->start_time, st[0]->start_time);
    release(st);
    release(sc);
    for (const qvsim::Received& r : schedd_->received()) EXPECT_EQ(r.t.route, qvsim::routeWord(9, 2, 93));
    for (const qvsim::Received& r : startd_->received()) EXPECT_EQ(r.t.route, qvsim::routeWord(9, 4, 93));
}

TEST_F(CkptOrders, AbortInterruptsTheHelperAndRootIsRefused) {
    plan("qv_vqsn-checkpoint", "echo started\nexec sleep 60\n");
    ckptOrder("host2.2.0", CKPT_AND_CONTINUE);
    // Its output has been read: the master holds it.
    ASSERT_TRUE(waitFor([&] { return h_->masterLog().find("/qv_vqsn-checkpoint stdout messages:\nstarted") != std::string::npos; }))
        << h_->masterLog();
    // An abort of another step finds nothing and sends nothing.
    ckptOrder("host2.9.0", CKPT_ABORT);
    ckptOrder("host2.2.0", CKPT_ABORT);
    ASSERT_TRUE(schedd_->waitFor(93, 1, 30000)) << h_->masterLog();
    std::vector<CkptUpdateData*> sc = updates<CkptUpdateData>(*schedd_, 93);
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(sc[0]->rc, -1);
    EXPECT_NE(std::string(sc[0]->error_text.c_str()).find("2512-841"), std::string::npos) << sc[0]->error_text.c_str();
    EXPECT_NE(std::string(sc[0]->error_text.c_str()).find("signal = 2"), std::string::npos);
    release(sc);
    EXPECT_NE(h_->masterLog().find("CKPT: ABORT checkpoint for step host2.2.0. Sending SIGINT to pid"), std::string::npos);

    // Root and system accounts: CKPT_START_FAIL to the startd, no helper.
    for (int uid : {0, 999}) ckptOrder("host2.3.0", CKPT_AND_CONTINUE, uid);
    ASSERT_TRUE(waitFor([&] { return startd_->count(93) == 3; })) << h_->masterLog();
    std::vector<CkptUpdateData*> st = updates<CkptUpdateData>(*startd_, 93);
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0]->event, CKPT_START);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(st[i]->event, CKPT_START_FAIL);
        EXPECT_STREQ(st[i]->step_id.c_str(), "host2.3.0");
        EXPECT_NE(std::string(st[i]->error_text.c_str()).find("2512-753 Checkpoint of job step host2.3.0 failed"),
                  std::string::npos)
            << st[i]->error_text.c_str();
    }
    release(st);
    EXPECT_EQ(countOf(calls("qv_vqsn-checkpoint"), "args:"), 1);

    // An order from a machine that runs no schedd is refused before it is read.
    ckptOrder("host2.4.0", CKPT_AND_CONTINUE, kUid, host3_);
    EXPECT_TRUE(waitFor([&] {
        return h_->masterLog().find("CkptOrder (command 94) from host3 (" + host3_->address() + ") is refused: only a configured schedd machine") !=
               std::string::npos;
    })) << h_->masterLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(startd_->count(93), 3);
}

TEST_F(CkptOrders, OrdersFromAnOrdinaryPortAreRefusedBeforeTheyAreRead) {
    // Any user of the schedd machine can connect from an ordinary port: the
    // orders it sends run nothing and are logged at most five times.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ckptOrder("host2.20.0", CKPT_AND_CONTINUE, kUid, nullptr, false, nullptr, false);
        migrateOrder("host2.21.0", MIGRATE_START, {"hostA"}, MIGRATE_MESSAGE_NONE, kUid, nullptr, false);
    }
    const bool one_window = std::chrono::steady_clock::now() - start < std::chrono::seconds(9);
    const std::string refused = "is refused: only a privileged process of a configured schedd machine may send it.";
    ASSERT_TRUE(waitFor([&] { return countOf(h_->masterLog(), refused) >= 1; })) << h_->masterLog();
    std::string log = h_->masterLog();
    EXPECT_NE(log.find("CkptOrder (command 94) from host2 (" + host2_->address() + ") port "), std::string::npos) << log;
    EXPECT_NE(log.find("MigrateOrder (command 238) from host2 (" + host2_->address() + ") port "), std::string::npos)
        << log;
    // The rate limit of one peer's refusals (when the eight fell in one window).
    if (one_window) {
        EXPECT_EQ(countOf(log, refused), 5) << log;
    }
    EXPECT_EQ(calls("qv_vqsn-checkpoint"), "");
    EXPECT_EQ(calls("qv_vqsn-migrate"), "");
    EXPECT_EQ(schedd_->count(93) + schedd_->count(239) + startd_->count(93), 0);

    // The same order from a reserved port runs the helper.
    plan("qv_vqsn-checkpoint", "exit 0\n");
    ckptOrder("host2.20.0", CKPT_AND_CONTINUE);
    ASSERT_TRUE(schedd_->waitFor(93, 1, 30000)) << h_->masterLog();
    EXPECT_EQ(countOf(calls("qv_vqsn-checkpoint"), "args: hj-1 "), 1);
}

TEST_F(CkptOrders, MigrationStatusAndVerification) {
    // The status marker arrives split across two writes; the progress text
    // before it is sent once as a message.
    plan("qv_vqsn-migrate", "printf 'moving pages\\n$$qv_vqsn-'\nsleep 0.3\nprintf 'migrate:x|0|5|7\\n'\nexit 0\n");
    migrateOrder("host2.5.0", MIGRATE_START, {"hostA", "hostB"}, MIGRATE_MESSAGE_VERBOSE);
    ASSERT_TRUE(waitFor([&] {
        for (const qvsim::Received& r : schedd_->received())
            if (r.t.code() == 239) {
                MigrateUpdateData d;
                if (decodeBody(r.t.body, d) && d.event == MIGRATE_PAUSED) return true;
            }
        return false;
    }, 30000)) << h_->masterLog();
    std::string c = calls("qv_vqsn-migrate");
    EXPECT_NE(c.find("args: -F hostA hostB -T host3 -j hj-2\n"), std::string::npos) << c;
    EXPECT_NE(c.find("uid: 2345 gid: 2345"), std::string::npos) << c;
    std::vector<MigrateUpdateData*> u = updates<MigrateUpdateData>(*schedd_, 239);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0]->event, MIGRATE_MESSAGE);
    EXPECT_STREQ(u[0]->message.c_str(), "moving pages\n");
    EXPECT_EQ(u[1]->event, MIGRATE_PAUSED);
    EXPECT_EQ(u[1]->migrate_ret_code, 0);
    ASSERT_EQ(u[1]->host_values.size(), 2);
    EXPECT_EQ(u[1]->host_values[0], 5);
    EXPECT_EQ(u[1]->host_values[1], 7);
    EXPECT_EQ(u[1]->update_origin, UPDATE_FROM_MASTER);
    EXPECT_STREQ(u[1]->step_id.c_str(), "host2.5.0");
    release(u);
    // Its final update was delivered: the helper is no longer held.
    EXPECT_TRUE(waitFor([&] { return verify("host2.5.0") == 0; }));

    // Fewer fields than hosts: vacated, one message per missing field.
    plan("qv_vqsn-migrate", "echo '$$qv_vqsn-migrate:x|0'\nexit 0\n");
    migrateOrder("host2.6.0", MIGRATE_START, {"hostA", "hostB"});
    ASSERT_TRUE(schedd_->waitFor(239, 3, 30000)) << h_->masterLog();
    u = updates<MigrateUpdateData>(*schedd_, 239);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[2]->event, MIGRATE_END);
    EXPECT_EQ(u[2]->migrate_ret_code, MIGRATE_FAILED_VACATE_JOB);
    EXPECT_EQ(countOf(u[2]->message.c_str(), "2512-768 Step host2.6.0 was vacated"), 2) << u[2]->message.c_str();
    release(u);

    // A helper still running is held (1); once aborted and its end
    // delivered, it is not (0).
    plan("qv_vqsn-migrate", "exec sleep 60\n");
    migrateOrder("host2.7.0", MIGRATE_START, {"hostA"});
    ASSERT_TRUE(waitFor([&] { return countOf(calls("qv_vqsn-migrate"), "args:") == 3; })) << h_->masterLog();
    EXPECT_EQ(verify("host2.7.0"), 1);
    EXPECT_EQ(verify("host2.8.0"), 0);
    migrateOrder("host2.7.0", MIGRATE_ABORT, {});
    ASSERT_TRUE(schedd_->waitFor(239, 4, 30000)) << h_->masterLog();
    u = updates<MigrateUpdateData>(*schedd_, 239);
    ASSERT_EQ(u.size(), 4u);
    EXPECT_EQ(u[3]->event, MIGRATE_END);
    EXPECT_EQ(u[3]->migrate_ret_code, MIGRATE_FAILED);
    EXPECT_NE(std::string(u[3]->message.c_str()).find("2512-841"), std::string::npos);
    release(u);
    EXPECT_TRUE(waitFor([&] { return verify("host2.7.0") == 0; }));

    // A migration for root is refused with a log line; nothing runs.
    migrateOrder("host2.9.0", MIGRATE_START, {"hostA"}, MIGRATE_MESSAGE_NONE, 0);
    EXPECT_TRUE(waitFor([&] { return h_->masterLog().find("order for step host2.9.0 from host2 refused") != std::string::npos; }))
        << h_->masterLog();
    EXPECT_EQ(countOf(calls("qv_vqsn-migrate"), "args:"), 3);
}

TEST_F(CkptOrders, SoftLimitAbortAndAHelperThatCannotStart) {
    // Aborted for the soft time limit, the helper ends with 1: the limit is
    // reported instead of its standard error.
    plan("qv_vqsn-checkpoint", "trap 'echo interrupted >&2; exit 1' INT\necho started\nwhile :; do sleep 0.1; done\n");
    ckptOrder("host2.11.0", CKPT_AND_CONTINUE);
    ASSERT_TRUE(waitFor([&] { return h_->masterLog().find("/qv_vqsn-checkpoint stdout messages:\nstarted") != std::string::npos; }))
        << h_->masterLog();
    ckptOrder("host2.11.0", CKPT_ABORT, kUid, nullptr, true);
    ASSERT_TRUE(schedd_->waitFor(93, 1, 30000)) << h_->masterLog();
    // The helper is gone: its file is removed, so the next order cannot start it.
    ::unlink((bin_ + "/qv_vqsn-checkpoint").c_str());
    ckptOrder("host2.12.0", CKPT_AND_CONTINUE);
    ASSERT_TRUE(schedd_->waitFor(93, 2, 30000)) << h_->masterLog();
    std::vector<CkptUpdateData*> sc = updates<CkptUpdateData>(*schedd_, 93);
    ASSERT_EQ(sc.size(), 2u);
    EXPECT_EQ(sc[0]->rc, 1);
    EXPECT_NE(std::string(sc[0]->error_text.c_str()).find("Soft ckpt_time limit exceeded. Soft limit 30, Hard limit 60"),
              std::string::npos)
        << sc[0]->error_text.c_str();
    EXPECT_EQ(std::string(sc[0]->error_text.c_str()).find("interrupted"), std::string::npos);
    EXPECT_STREQ(sc[1]->step_id.c_str(), "host2.12.0");
    EXPECT_EQ(sc[1]->event, CKPT_STATUS);
    EXPECT_EQ(sc[1]->rc, -1);
    EXPECT_NE(std::string(sc[1]->error_text.c_str()).find("2512-905 Cannot fork process for qv_vqsn-checkpoint. errno=2"),
              std::string::npos)
        << sc[1]->error_text.c_str();
    release(sc);
}

TEST_F(CkptOrders, ResumeReportsOnlyAFailure) {
    plan("qv_vqsn-resume", "exit 0\n");
    migrateOrder("host2.13.0", MIGRATE_RESUME, {"hostA"});
    ASSERT_TRUE(waitFor([&] { return h_->masterLog().find("host2.13.0: qv_vqsn-resume exits with rc=0") != std::string::npos; }))
        << h_->masterLog();
    EXPECT_TRUE(waitFor([&] { return verify("host2.13.0") == 0; }));
    plan("qv_vqsn-resume", "echo 'cannot resume here' >&2\nexit 2\n");
    migrateOrder("host2.14.0", MIGRATE_RESUME, {"hostA"});
    ASSERT_TRUE(schedd_->waitFor(239, 1, 30000)) << h_->masterLog();
    std::vector<MigrateUpdateData*> u = updates<MigrateUpdateData>(*schedd_, 239);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_STREQ(u[0]->step_id.c_str(), "host2.14.0");
    EXPECT_EQ(u[0]->event, MIGRATE_END);
    EXPECT_EQ(u[0]->migrate_ret_code, MIGRATE_FAILED_VACATE_JOB);
    EXPECT_STREQ(u[0]->message.c_str(), "cannot resume here\n");
    release(u);
    EXPECT_NE(calls("qv_vqsn-resume").find("args: -j hj-2\n"), std::string::npos) << calls("qv_vqsn-resume");
    EXPECT_TRUE(waitFor([&] { return verify("host2.14.0") == 0; }));
}

TEST_F(CkptOrders, AFinalUpdateThatIsGivenUpReleasesTheHelper) {
    // The schedd cannot be reached: the final update is tried three times
    // and given up; until then the helper is held, afterwards it is not.
    schedd_->setRefusing(true);
    plan("qv_vqsn-migrate", "echo '$$qv_vqsn-migrate:x|0|1'\nexit 0\n");
    migrateOrder("host2.15.0", MIGRATE_START, {"hostA"});
    ASSERT_TRUE(waitFor([&] { return h_->masterLog().find("host2.15.0: qv_vqsn-migrate exits with rc=0") != std::string::npos; }))
        << h_->masterLog();
    int held = verify("host2.15.0");
    const std::string given_up = "MigrateUpdate(MIGRATE_PAUSED) for step host2.15.0 to host2 given up.";
    EXPECT_TRUE(held == 1 || h_->masterLog().find(given_up) != std::string::npos) << held;
    EXPECT_TRUE(waitFor([&] { return h_->masterLog().find(given_up) != std::string::npos; }, 30000)) << h_->masterLog();
    EXPECT_TRUE(waitFor([&] { return verify("host2.15.0") == 0; }));
    EXPECT_EQ(schedd_->count(239), 0);
}

TEST_F(CkptOrders, OptionShapedFieldsNeverReachTheHelpers) {
    // A checkpoint whose job id or directory could pass for an option (or
    // is no absolute directory): CKPT_START_FAIL to the startd, no helper.
    struct Bad {
        const char* step;
        std::function<void(HarluneCkptParms&)> edit;
        const char* reason;
    } bad[] = {
        {"host2.20.0", [](HarluneCkptParms& p) { p.harlune_job_id = "-k"; }, "HarLune jobid is not a valid job id."},
        {"host2.21.0", [](HarluneCkptParms& p) { p.ckpt_dir = "-k"; }, "Checkpoint directory is not an absolute directory."},
        {"host2.22.0", [](HarluneCkptParms& p) { p.ckpt_dir = ""; }, "Checkpoint directory is not an absolute directory."},
    };
    for (const Bad& b : bad) ckptOrder(b.step, CKPT_AND_VACATE, kUid, nullptr, false, b.edit);
    ASSERT_TRUE(waitFor([&] { return startd_->count(93) == 3; })) << h_->masterLog();
    std::vector<CkptUpdateData*> st = updates<CkptUpdateData>(*startd_, 93);
    ASSERT_EQ(st.size(), 3u);
    // They may arrive in any order: each is matched by its step.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.step);
        CkptUpdateData* u = nullptr;
        for (CkptUpdateData* x : st)
            if (std::string(x->step_id.c_str()) == b.step) u = x;
        ASSERT_NE(u, nullptr);
        std::string text = u->error_text.c_str();
        EXPECT_EQ(u->event, CKPT_START_FAIL);
        EXPECT_NE(text.find(std::string("2512-753 Checkpoint of job step ") + b.step +
                            " failed due to an internal error (\"" + b.reason + "\""),
                  std::string::npos)
            << text;
    }
    release(st);

    // Migrations with an option for a host or the job id are dropped, each
    // with a line naming the field; nothing is reported.
    migrateOrder("host2.23.0", MIGRATE_START, {"-j"});
    migrateOrder("host2.24.0", MIGRATE_START, {"hostA"}, MIGRATE_MESSAGE_NONE, kUid,
                 [](MigrateParms& p) { p.to_hosts.insert(string("-T")); });
    migrateOrder("host2.25.0", MIGRATE_START, {"hostA"}, MIGRATE_MESSAGE_NONE, kUid,
                 [](MigrateParms& p) { p.harlune_job_id = "-F"; });
    migrateOrder("host2.26.0", MIGRATE_RESUME, {}, MIGRATE_MESSAGE_NONE, kUid,
                 [](MigrateParms& p) { p.harlune_job_id = "-F"; });
    for (const char* line : {"MIGRATE_START order for step host2.23.0 from host2 dropped: its \"-F\" host list is not valid.",
                             "MIGRATE_START order for step host2.24.0 from host2 dropped: its \"-T\" host list is not valid.",
                             "MIGRATE_START order for step host2.25.0 from host2 dropped: its HarLune job id is not valid.",
                             "MIGRATE_RESUME order for step host2.26.0 from host2 dropped: its HarLune job id is not valid."})
        EXPECT_TRUE(waitFor([&] { return h_->masterLog().find(line) != std::string::npos; })) << line << "\n" << h_->masterLog();

    // A well-formed order after them runs: the dropped ones ran nothing.
    ckptOrder("host2.27.0", CKPT_AND_CONTINUE);
    ASSERT_TRUE(schedd_->waitFor(93, 1, 30000)) << h_->masterLog();
    migrateOrder("host2.28.0", MIGRATE_RESUME, {});
    ASSERT_TRUE(waitFor([&] { return h_->masterLog().find("host2.28.0: qv_vqsn-resume exits with rc=0") != std::string::npos; }))
        << h_->masterLog();
    EXPECT_EQ(countOf(calls("qv_vqsn-checkpoint"), "args:"), 1) << calls("qv_vqsn-checkpoint");
    EXPECT_EQ(countOf(calls("qv_vqsn-migrate"), "args:"), 0) << calls("qv_vqsn-migrate");
    EXPECT_EQ(countOf(calls("qv_vqsn-resume"), "args:"), 1) << calls("qv_vqsn-resume");
    EXPECT_EQ(schedd_->count(239), 0);
}

TEST_F(CkptOrders, TheCheckpointTagIsLookedUpAsTheJobUser) {
    // Each directory holds only ckpt_1: the next checkpoint goes to ckpt_0.
    // The job's user cannot look into the root-only one, so there the tag
    // is what the user would find (none) and the helper is given ckpt_1.
    const std::string open_dir = h_->file("userdir"), root_dir = h_->file("rootdir");
    for (const std::string& d : {open_dir, root_dir}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        qvtest::writeFile(d + "/ckpt_1", "one");
    }
    ASSERT_EQ(::chmod(root_dir.c_str(), 0700), 0);
    ckptOrder("host2.30.0", CKPT_AND_CONTINUE, kUid, nullptr, false,
              [&](HarluneCkptParms& p) { p.ckpt_dir = string(open_dir.c_str()); });
    ASSERT_TRUE(schedd_->waitFor(93, 1, 30000)) << h_->masterLog();
    ckptOrder("host2.31.0", CKPT_AND_CONTINUE, kUid, nullptr, false,
              [&](HarluneCkptParms& p) { p.ckpt_dir = string(root_dir.c_str()); });
    ASSERT_TRUE(schedd_->waitFor(93, 2, 30000)) << h_->masterLog();
    std::string c = calls("qv_vqsn-checkpoint");
    EXPECT_EQ(countOf(c, "args: hj-1 " + open_dir + "/ckpt_0\n"), 1) << c;
    EXPECT_EQ(countOf(c, "args: hj-1 " + root_dir + "/ckpt_1\n"), 1) << c;
}
