// The daemon framework end to end: a small daemon (qv_testdaemon) runs as a
// child process on loopback; a stand-in peer (libqvsim) talks to it over TCP,
// a Unix-domain socket and UDP; signals and a listener that cannot open end it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QvSim.h"
#include "TestSupport.h"

namespace {

using qvtest::countOf;

// Runs one daemon as a child process and reaps it. A positive pid_ means a child that has not been
// collected; waitReady and wait set it to -1 when they collect it and keep its status in status_.
// The destructor kills and reaps a child still there, so a test that stops at a failed ASSERT
// leaves no process behind. The TempDir is held by reference and must outlive this object.
class Daemon {
public:
    explicit Daemon(qvtest::TempDir& dir) : dir_(dir) {}
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    std::string log() const { return dir_.file("daemon.log"); }
    std::string logText() const { return qvtest::readFile(log()); }

    void start(std::vector<std::string> args) {
        // The log and ready file options go ahead of the test's own, and args[0] becomes the
        // program path that execv runs.
        args.insert(args.begin(), {QV_TESTDAEMON, "-l", log(), "-r", dir_.file("ready")});
        std::string out = dir_.file("daemon.out");
        pid_ = ::fork();
        // ASSERT macros return from the enclosing function, which must therefore be void. A failed
        // fork ends only start, not the test that called it.
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // execv wants a null-terminated array of writable char pointers. They point into the
            // strings of args, a copy that lives until the exec replaces the process. If execv
            // fails, _exit(127) ends the child without running the exit handlers or flushing the
            // stdio buffers it inherited from the test.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            FILE* f = std::freopen(out.c_str(), "w", stdout);
            // Both streams share one file, which the tests print when the daemon does not start.
            // Append mode puts each stderr write at the end of the file, not over what stdout has
            // already written.
            if (f) std::freopen(out.c_str(), "a", stderr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // True once the daemon says it is listening; false when it ended first.
    bool waitReady() {
        struct stat st;
        // 6000 polls 10 ms apart give the daemon about a minute.
        for (int i = 0; i < 6000; ++i) {
            if (::stat(dir_.file("ready").c_str(), &st) == 0) return true;
            int status;
            // A daemon that ended early is reaped here, so its status has to be kept: waitpid
            // cannot deliver it a second time, and a later wait() returns the saved value.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Out of time: also false, but the child still runs and pid_ stays set, so wait() or the
        // destructor still deals with it.
        return false;
    }
    // Reads the whole log again on each poll and succeeds at `times` or more occurrences. A test
    // that needs an exact number counts again after the daemon has ended.
    bool waitLog(const std::string& what, int times = 1) {
        for (int i = 0; i < 6000; ++i) {
            if (countOf(logText(), what) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    bool running() {
        if (pid_ <= 0) return false;
        int status;
        // With WNOHANG, waitpid gives 0 while the child exists and has not changed state.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // The exit status (waitpid form), after at most a minute.
    int wait() {
        // Already collected, for instance by waitReady: the saved status is returned at once.
        if (pid_ <= 0) return status_;
        for (int i = 0; i < 6000; ++i) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = status;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running after the last poll. pid_ is kept so that the destructor can kill the
        // child, and exitedWith reports this -1 as "did not end".
        return -1;
    }

private:
    qvtest::TempDir& dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

struct Echo {
    std::string name, user;
    int32_t version = 0, known = 0, in = 0, heard = 0, marker = 0;
    uint32_t route = 0;
};

// The gets follow the order of the fields in the reply, which is not that of the struct: user
// comes between route and in. The chain stops at the first field that cannot be read, leaving the
// later ones as they were, and atEnd makes surplus bytes an error.
bool readEcho(qvsim::Connection& c, Echo& e) {
    std::string rec;
    if (!c.readRecord(rec, 30000)) return false;
    qvsim::XdrReader r(rec);
    return r.getString(e.name) && r.getInt(e.version) && r.getInt(e.known) && r.getUInt(e.route) &&
           r.getString(e.user) && r.getInt(e.in) && r.getInt(e.heard) && r.getInt(e.marker) && r.atEnd();
}

// The request is a single integer that the daemon echoes, which ties a reply to its request.
std::string body(int32_t marker) {
    qvsim::XdrWriter w;
    w.putInt(marker);
    return w.bytes();
}

// Whether the wait status is an exit with `code`; the status said otherwise.
::testing::AssertionResult exitedWith(int status, int code) {
    // -1 is wait()'s own value for a timeout, not a wait status, so it is excluded before the W
    // macros look at it.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code) return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    if (status == -1) r << "did not end";
    else if (WIFSIGNALED(status)) r << "ended on signal " << WTERMSIG(status);
    else r << "exited with " << WEXITSTATUS(status);
    return r;
}

}  // namespace

TEST(Framework, TcpPeerReachesTheDriverWithItsMachineAndVersion) {
    qvtest::TempDir dir;
    Daemon d(dir);
    int port = qvtest::freePort();
    d.start({"-p", std::to_string(port), "-m", "node2=127.0.0.2"});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));

    qvsim::Connection c;
    ASSERT_TRUE(c.connectTcp("127.0.0.1", port, "127.0.0.2")) << c.error();
    // The low byte of the route word is the command: 0xE4 is 228.
    ASSERT_TRUE(c.sendTransaction(0xC30000E4u, body(17), 231));
    Echo e;
    ASSERT_TRUE(readEcho(c, e)) << c.error();
    EXPECT_EQ(e.name, "node2");
    EXPECT_EQ(e.version, 231);  // on the stream
    EXPECT_EQ(e.known, 231);    // and as the machine's last known version
    EXPECT_EQ(e.route, 0xC30000E4u);
    EXPECT_EQ(e.user, "");      // a TCP peer vouches for no user
    EXPECT_EQ(e.in, 1);
    EXPECT_EQ(e.heard, 1);      // a collector-family command marks the peer heard from
    EXPECT_EQ(e.marker, 17);

    // A second transaction on the same connection, with its own header.
    ASSERT_TRUE(c.sendTransaction(0xC30000E4u, body(18)));
    ASSERT_TRUE(readEcho(c, e)) << c.error();
    // The first header said 231 and this one 233, so the version is taken from each header and not
    // fixed when the connection opens.
    EXPECT_EQ(e.version, 233);
    EXPECT_EQ(e.in, 2);
    EXPECT_EQ(e.marker, 18);
    c.close();
    // The reply goes out before the transaction is released and traced: the
    // daemon is stopped only once it has logged the end of both.
    EXPECT_TRUE(d.waitLog("reference count decremented to 0", 2));
    // Two transactions with two reference traces each, one up and one down, make four lines.
    EXPECT_TRUE(d.waitLog("EchoTransaction]: Transaction[", 4));

    d.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.wait(), 0));
    std::string log = d.logText();
    EXPECT_EQ(countOf(log, "EchoTransaction ran for node2"), 2);
    EXPECT_EQ(countOf(log, "reference count incremented to 1"), 2);
    EXPECT_EQ(countOf(log, "reference count decremented to 0"), 2);
    EXPECT_EQ(countOf(log, "EchoTransaction]: Transaction["), 4);  // each trace names the class
}

TEST(Framework, UnixPeerIsTheLocalMachineWithItsUser) {
    qvtest::TempDir dir;
    Daemon d(dir);
    std::string path = dir.file("daemon.sock");
    d.start({"-u", path});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));

    qvsim::Connection c;
    ASSERT_TRUE(c.connectUnix(path)) << c.error();
    ASSERT_TRUE(c.sendTransaction(0x1C0000E4u, body(3)));
    Echo e;
    ASSERT_TRUE(readEcho(c, e)) << c.error();
    char host[256] = "";
    ::gethostname(host, sizeof host);
    EXPECT_EQ(e.name, host);
    // The connecting process is this test, so the user expected is the one it runs as.
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(e.user, pw->pw_name);
    c.close();

    d.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.wait(), 0));
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);  // the socket file is removed at shut-down
}

TEST(Framework, UnknownPeerIsRefusedBeforeDispatch) {
    qvtest::TempDir dir;
    Daemon d(dir);
    int port = qvtest::freePort();
    // This is the one test that passes -A; the refusal of an address outside the -m list is
    // checked with it on.
    d.start({"-p", std::to_string(port), "-m", "node2=127.0.0.2", "-A"});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));

    qvsim::Connection stranger;
    ASSERT_TRUE(stranger.connectTcp("127.0.0.1", port, "127.0.0.9")) << stranger.error();
    // The result is not checked, because the daemon may close the connection before the send is
    // complete.
    stranger.sendTransaction(0xC30000E4u, body(1));
    EXPECT_TRUE(stranger.waitClosed(30000));  // closed without a reply
    ASSERT_TRUE(d.waitLog("is refused: it is not a machine of this cluster"));

    qvsim::Connection member;
    ASSERT_TRUE(member.connectTcp("127.0.0.1", port, "127.0.0.2")) << member.error();
    ASSERT_TRUE(member.sendTransaction(0xC30000E4u, body(2)));
    Echo e;
    ASSERT_TRUE(readEcho(member, e)) << member.error();
    EXPECT_EQ(e.name, "node2");
    EXPECT_EQ(e.in, 1);  // the refused connection counted nothing
    member.close();

    d.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.wait(), 0));
    // Only the member's command ran. Counting after the exit means that no later line can be
    // missed.
    EXPECT_EQ(countOf(d.logText(), "EchoTransaction ran"), 1);
}

TEST(Framework, FilterThatRefusesLogsAndRunsNothing) {
    qvtest::TempDir dir;
    Daemon d(dir);
    int port = qvtest::freePort();
    d.start({"-p", std::to_string(port), "-m", "node2=127.0.0.2"});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));

    qvsim::Connection c;
    ASSERT_TRUE(c.connectTcp("127.0.0.1", port, "127.0.0.2")) << c.error();
    // Command 229 is the one the daemon's filter refuses; 228, sent next, is the echo.
    ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(12, 12, 229), ""));
    // The filtered command keeps the connection: the next one is answered.
    ASSERT_TRUE(c.sendTransaction(0xC30000E4u, body(5)));
    Echo e;
    ASSERT_TRUE(readEcho(c, e)) << c.error();
    EXPECT_EQ(e.in, 2);  // both were received
    c.close();

    d.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.wait(), 0)) << qvtest::readFile(dir.file("daemon.out"));
    std::string log = d.logText();
    EXPECT_EQ(countOf(log, "qv_testdaemon: Filter prevented transaction from executing."), 1);
    EXPECT_EQ(countOf(log, "RefusedTransaction ran"), 0);
}

TEST(Framework, DatagramReachesItsCommand) {
    qvtest::TempDir dir;
    Daemon d(dir);
    int port = qvtest::freeUdpPort();
    d.start({"-d", std::to_string(port), "-m", "node2=127.0.0.2"});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));

    qvsim::DatagramSocket s;
    // Port 0 lets the system choose the sending port; the address alone has to match node2.
    ASSERT_TRUE(s.bind("127.0.0.2", 0));
    ASSERT_TRUE(s.sendTransaction("127.0.0.1", port, qvsim::routeWord(11, 12, 206), body(5), 230));
    // No reply is read for a datagram, so the log is the evidence. Waiting for the line before
    // SIGTERM keeps the shut-down from overtaking the command.
    EXPECT_TRUE(d.waitLog("DatagramTransaction from node2, version 230, value 5"));
    d.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.wait(), 0));
}

TEST(Framework, ListenerThatCannotOpenEndsTheDaemonNonZero) {
    qvtest::TempDir dir;
    qvsim::Listener taken;
    // The listener keeps its port until the test ends, so the daemon cannot take it at any moment
    // in between.
    ASSERT_TRUE(taken.listenTcp("", 0));
    Daemon d(dir);
    d.start({"-p", std::to_string(taken.port())});
    EXPECT_FALSE(d.waitReady());
    // waitReady has already reaped the daemon, so this returns the status it saved.
    int status = d.wait();
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    // The message may be in the redirected output or in the log, so both are searched.
    std::string text = qvtest::readFile(dir.file("daemon.out")) + d.logText();
    EXPECT_NE(text.find("Unable to open the stream listener on port " + std::to_string(taken.port())),
              std::string::npos)
        << text;
}

TEST(Framework, SighupReconfiguresAndSigtermEndsWithZero) {
    qvtest::TempDir dir;
    Daemon d(dir);
    int port = qvtest::freePort();
    d.start({"-p", std::to_string(port)});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));

    d.signal(SIGHUP);
    // The second SIGHUP is sent only after the first has been handled: pending signals of one kind
    // do not queue, and two in quick succession could count as one.
    ASSERT_TRUE(d.waitLog("Reconfiguration 1 done"));
    EXPECT_TRUE(d.running());
    d.signal(SIGHUP);
    ASSERT_TRUE(d.waitLog("Reconfiguration 2 done"));
    EXPECT_TRUE(d.running());

    d.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.wait(), 0));
    EXPECT_EQ(countOf(d.logText(), "Killed by SIGTERM"), 1);
}

TEST(Framework, UnregisteredSignalsGetTheDaemonDefaults) {
    qvtest::TempDir dir;
    Daemon d(dir);
    d.start({"-p", std::to_string(qvtest::freePort()), "-S"});
    ASSERT_TRUE(d.waitReady()) << qvtest::readFile(dir.file("daemon.out"));
    d.signal(SIGHUP);  // still the reconfiguration hook
    ASSERT_TRUE(d.waitLog("Reconfiguration 1 done"));
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);  // a clean end, not death by the signal
    EXPECT_TRUE(exitedWith(d.wait(), 0));
    // With -S the daemon's handler that logs "Killed by SIGTERM" is not in use. The default logs
    // the signal's number, 15 for SIGTERM, and still exits with 0.
    EXPECT_EQ(countOf(d.logText(), "Killed by SIGTERM"), 0);
    EXPECT_EQ(countOf(d.logText(), "Ending on signal 15"), 1);
}
