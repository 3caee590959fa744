// How the master knows its peers (root only): by their addresses first, as
// every daemon does, so a machine named by its address, or a name whose
// reverse is another name, is still itself. This machine's daemons are
// known by a reserved source port (or their uid on the Unix-domain socket),
// never by a loopback address alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CkptParms.h"
#include "Credential.h"
#include "MasterHost.h"
#include "QvSim.h"
#include "QvStream.h"
#include "Records.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;
using mtest::waitFor;

const int kMasterPort = 9616;
const char* const kRESDUp = "Notification received from local RESD";

std::string abortOrder(const std::string& host) {
    HarluneCkptParms::registerType();
    HarluneCkptParms p;
    p.step_id = (host + ".1.0").c_str();
    p.requesting_machine = host.c_str();
    p.job_manager = host.c_str();
    p.harlune_job_id = "hj-1";
    p.ckpt_dir = "/tmp";
    p.ckpt_type = CKPT_ABORT;
    p.credential(new Credential("nobody", 65534, "nogroup", 65534));
    qvtest::Bytes b = qvtest::encodeRecord([&](QvStream& s) {
        Element* e = &p;
        return s.route(e);
    });
    return std::string(b.begin(), b.end());
}

// One transaction from the host to the master at `to`, from a reserved
// port; true when it was sent.
bool sendFromHost(MasterHost& h, const std::string& to, unsigned origin, unsigned code, const std::string& body) {
    bool sent = false;
    h.host().inNetwork([&] {
        qvsim::Connection c;
        sent = c.connectTcp(to, kMasterPort, "", 10000, true) &&
               c.sendTransaction(qvsim::routeWord(origin, 9, code), body);
    });
    return sent;
}

// The master on a host whose configuration and /etc/hosts are `hosts`
// (rewritten after the harness wrote its own).
void startWithHosts(MasterHost& h, const std::string& hosts) {
    h.writeConfig("MASTER_DEBUG = D_FULLDEBUG D_CKPT\n");
    qvtest::writeFile(h.cluster().hostsFile(), hosts + h.cluster().testAddress() + "\tqvtest\n");
    h.startMaster();
    ASSERT_TRUE(waitFor([&] { return h.masterLog().find(kRESDUp) != std::string::npos; }, 30000)) << h.masterLog();
}

// The resource manager's announcement and a checkpoint order of this
// machine, a schedd machine, are heard: the sender is known by its address.
void expectOwnOrdersHeard(MasterHost& h, const std::string& to, const std::string& name) {
    ASSERT_TRUE(sendFromHost(h, to, 2, 94, abortOrder(name)));
    EXPECT_TRUE(waitFor([&] {
        return h.masterLog().find("CKPT: CkptOrder: step=" + name + ".1.0, startd=" + name) != std::string::npos;
    })) << h.masterLog();
    EXPECT_EQ(h.masterLog().find("(command 94) from"), std::string::npos) << h.masterLog();
}

TEST(MasterPeerIdentity, MachinesNamedByTheirAddressesWhoseReverseNameDiffers) {
    MasterHost h("", "", nullptr, "10.100.0.10");
    if (!h.ready()) GTEST_SKIP() << h.why();
    startWithHosts(h, "127.0.0.1\tlocalhost\n10.100.0.10\th10.site.example\n");
    expectOwnOrdersHeard(h, "10.100.0.10", "10.100.0.10");
    h.stopAll();
}

TEST(MasterPeerIdentity, ANameOfLoopbackWhoseReverseIsLocalhostAndAnUnprivilegedUsersAnnouncement) {
    MasterHost h("", "", nullptr, "vm");
    if (!h.ready()) GTEST_SKIP() << h.why();
    startWithHosts(h, "127.0.0.1\tlocalhost\n127.0.0.1\tvm\n");
    expectOwnOrdersHeard(h, "127.0.0.1", "vm");

    // A local user who is not root connects over loopback from an ordinary
    // port and claims to be the resource manager: refused, and logged.
    int status = -1;
    h.host().inNetwork([&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
            qvsim::Connection c;
            bool ok = c.connectTcp("127.0.0.1", kMasterPort, "", 10000) &&
                      c.sendTransaction(qvsim::routeWord(12, 9, 193), "") && c.waitClosed(15000);
            ::_exit(ok ? 0 : 1);
        }
        if (pid > 0) ::waitpid(pid, &status, 0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitFor([&] {
        return h.masterLog().find("RESDnotify (command 193) from vm (127.0.0.1) port ") != std::string::npos;
    })) << h.masterLog();
    EXPECT_NE(h.masterLog().find("is refused: only a privileged process of a master on a manager candidate or a "
                                 "daemon of this machine may send it."),
              std::string::npos)
        << h.masterLog();
    EXPECT_EQ(countOf(h.masterLog(), kRESDUp), 1) << h.masterLog();
    h.stopAll();
}

}  // namespace
