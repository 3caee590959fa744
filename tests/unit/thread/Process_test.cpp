/*
 * Starts real child processes and checks how their start, end, pipes, descriptors and environment
 * are handled. Children started with spawnl or open report their end through an Event, and a test
 * waits on it before it reads the exit code or the signal. A child started with plain spawnv is
 * left for the test to collect with waitpid. HookProcess shows which hooks ran and in what order,
 * through a file for the child's side and an atomic for the parent's.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "FileDesc.h"
#include "Process.h"
#include "ProcessMgr.h"
#include "QvString.h"
#include "TestSupport.h"
#include "Thread.h"

namespace {

// Records the hooks that ran; the child-side ones leave a mark in a file,
// since the child's memory is not the test's.
class HookProcess : public Process {
public:
    // An empty file name turns the marks off; the other hooks work as before.
    explicit HookProcess(std::string mark_file = "") : mark(mark_file) {}
    // Runs in the child before the program is executed, so a variable set here reaches the program
    // but not the test's own environment.
    void initialize() override {
        setenv("QV_TEST_INITIALIZED", "yes", 1);
        childMark("initialize\n");
    }
    void exec_failure() override {
        char buf[64];
        // errno is formatted before childMark runs, because its open and write could overwrite the
        // error of the failed exec.
        int n = snprintf(buf, sizeof buf, "exec_failure %d\n", errno);
        childMark(std::string(buf, (size_t)n));
    }
    // Stores what hasEnded() says from inside the hook: 1 means the end was already recorded at
    // that point, -1 that the hook has not run.
    void terminated() override { terminated_seen = hasEnded(); }
    std::atomic<int> terminated_seen{-1};

private:
    void childMark(const std::string& text) {
        if (mark.empty()) return;
        // Each mark opens the file anew, and O_APPEND puts it after the earlier ones, so the file
        // shows the order of the hooks.
        int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        ssize_t ignored = ::write(fd, text.data(), text.size());
        (void)ignored;
        ::close(fd);
    }
    std::string mark;
};

// Reads until end of file or an error. On a pipe, the end comes only when every write end is
// closed, so this blocks while the child still holds its end.
std::string readAll(FileDesc* fd) {
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = fd->read(buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Leaves no long-running child behind when a test stops early.
struct KillOnExit {
    // Declare the guard after the Process and its Event, so that it is destroyed while both still
    // exist.
    Process& p;
    ~KillOnExit() {
        // Waits only if the signal was sent. For a child that has already ended kill() fails, and
        // the destructor does nothing.
        if (p.kill(SIGKILL) == 0) p.waitForExit();
    }
};

}  // namespace

TEST(Process, ChildIsReapedAndItsExitEventCarriesTheStatus) {
    struct Case {
        const char* script;
        int exit_code;  // -1: ended by a signal
        int signal;
    } cases[] = {{"exit 0", 0, 0}, {"exit 7", 7, 0}, {"kill -TERM $$", -1, SIGTERM}};
    for (const Case& c : cases) {
        HookProcess p;
        Event done;
        // The list of arguments must end with a null of pointer type; a plain 0 would be passed as
        // an int. In the last case $$ is the shell's own process id, so the shell itself dies by
        // SIGTERM.
        int pid = p.spawnl(&done, -1, 0, "/bin/sh", "sh", "-c", c.script, (char*)0);
        ASSERT_GT(pid, 0) << c.script;
        EXPECT_EQ(p.getProcessId(), pid);
        EXPECT_EQ(done.wait(), 0);
        EXPECT_TRUE(p.hasEnded());
        EXPECT_EQ(p.terminated_seen.load(), 1) << "terminated() runs before the post";
        EXPECT_EQ(p.exitCode(), c.exit_code) << c.script;
        EXPECT_EQ(p.termSignal(), c.signal) << c.script;
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(p.getStatus()));
            EXPECT_EQ(WEXITSTATUS(p.getStatus()), c.exit_code);
        }
        // Reaped: no zombie is left for anyone else to wait for.
        errno = 0;
        EXPECT_EQ(waitpid(pid, 0, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        // After the end, kill() fails with ESRCH and no signal goes out to a process id that may
        // by then belong to another process.
        EXPECT_EQ(p.kill(SIGTERM), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(Process, KillEndsARunningChild) {
    Process p;
    Event done;
    ASSERT_GT(p.spawnl(&done, -1, 0, "/bin/sleep", "sleep", "600", (char*)0), 0);
    KillOnExit guard{p};
    EXPECT_EQ(p.kill(SIGKILL), 0);
    done.wait();
    EXPECT_EQ(p.termSignal(), SIGKILL);
}

// Many children ending together (their SIGCHLDs merge) are all posted.
TEST(Process, ManyChildrenEndingTogetherAreAllPosted) {
    const int n = 24;
    std::vector<std::unique_ptr<Process>> procs;
    std::vector<std::unique_ptr<Event>> events;
    for (int i = 0; i < n; ++i) {
        procs.emplace_back(new Process);
        events.emplace_back(new Event);
        // Each child has its own exit code, 0 to 23, so a status delivered to the wrong object
        // would be noticed.
        std::string code = "exit " + std::to_string(i);
        ASSERT_GT(procs[i]->spawnl(events[i].get(), -1, 0, "/bin/sh", "sh", "-c", code.c_str(), (char*)0), 0);
    }
    for (int i = 0; i < n; ++i) {
        // The children may end in any order. An Event posted before its turn stays posted, so
        // waiting by index misses none.
        events[i]->wait();
        EXPECT_EQ(procs[i]->exitCode(), i);
    }
}

TEST(Process, ProgramThatCannotStartReportsFailure) {
    qvtest::TempDir dir;
    std::string not_exec = dir.file("not-executable");
    qvtest::writeFile(not_exec, "#!/bin/sh\nexit 0\n");
    // Without an execute bit the exec fails with EACCES, even for root.
    chmod(not_exec.c_str(), 0644);
    struct Case {
        std::string path;
        int err;
    } cases[] = {{dir.file("no-such-program"), ENOENT}, {not_exec, EACCES}};
    for (const Case& c : cases) {
        std::string mark = dir.file("mark");
        // The marks are appended, so those of the previous case must go first or the comparison of
        // the file would fail.
        unlink(mark.c_str());
        HookProcess p(mark);
        Event done;
        errno = 0;
        // The error of the exec in the child comes back to the caller as -1 and errno. The caller
        // learns of the failure this way, and the Event is not posted.
        EXPECT_EQ(p.spawnl(&done, -1, 0, c.path.c_str(), "prog", (char*)0), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_FALSE(done.isPosted());
        EXPECT_TRUE(p.hasEnded());
        EXPECT_EQ(p.exitCode(), 127);
        // initialize() has already run when the exec fails. For the missing program, where ENOENT
        // is 2 on Linux, the file holds "initialize" and then "exec_failure 2".
        EXPECT_EQ(qvtest::readFile(mark), "initialize\nexec_failure " + std::to_string(c.err) + "\n");

        FileDesc* pipes[3] = {0, 0, 0};
        errno = 0;
        EXPECT_LT(p.open(&done, pipes, c.path.c_str(), "prog", (char*)0), 0);
        EXPECT_EQ(errno, c.err);
        // A failed open() hands out no pipes, so the caller has nothing to delete.
        EXPECT_EQ(pipes[0], nullptr);
        EXPECT_EQ(pipes[1], nullptr);
        EXPECT_EQ(pipes[2], nullptr);
    }
}

// open(): the three pipes, initialize() run in the child first, the exit event.
TEST(Process, OpenGivesThePipesAndRunsInitializeFirst) {
    HookProcess p;
    Event done;
    FileDesc* pipes[3] = {0, 0, 0};
    ASSERT_EQ(p.open(&done, pipes, "/bin/sh", "sh", "-c", "cat; echo \"init=$QV_TEST_INITIALIZED\"; echo oops >&2; exit 3",
                     (char*)0),
              0);
    ASSERT_NE(pipes[0], nullptr);
    ASSERT_NE(pipes[1], nullptr);
    ASSERT_NE(pipes[2], nullptr);
    const char input[] = "hello child\n";
    EXPECT_EQ(pipes[0]->write(input, sizeof input - 1), (ssize_t)(sizeof input - 1));
    // Closes the child's standard input. cat ends only at end of file, so without this the readAll
    // below would wait for ever.
    delete pipes[0];
    EXPECT_EQ(readAll(pipes[1]), "hello child\ninit=yes\n");
    string err;
    // The result is the number of bytes read: "oops" and its newline make 5.
    EXPECT_EQ(Process::reportStdErr(pipes[2], "sh", 1, err), 5);
    EXPECT_STREQ(err.c_str(), "oops\n");
    delete pipes[1];
    delete pipes[2];
    done.wait();
    EXPECT_EQ(p.exitCode(), 3);
    // Once the child has ended, waitForExit() gives the stored status again.
    EXPECT_EQ(p.waitForExit(), p.getStatus());
}

// The child sees no descriptor of the parent beyond 0, 1 and 2, even one
// without close-on-exec.
TEST(Process, ParentDescriptorsAreNotInherited) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
    // The script prints "open" and the number for each of the two descriptors it can see, so
    // output of "end" alone means neither was passed on.
    std::string script = "for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
                         "; do test -e /proc/self/fd/$fd && echo open$fd; done; echo end";
    Process p;
    Event done;
    FileDesc* pipes[3] = {0, 0, 0};
    ASSERT_EQ(p.open(&done, pipes, "/bin/sh", "sh", "-c", script.c_str(), (char*)0), 0);
    delete pipes[0];
    EXPECT_EQ(readAll(pipes[1]), "end\n");
    delete pipes[1];
    delete pipes[2];
    done.wait();
    // The pipe is closed only after the child has ended; closed earlier, it could not have been
    // inherited anyway and the test would prove nothing.
    close(fds[0]);
    close(fds[1]);
}

// Descriptors handed to spawnl become the child's 0, 1, 2.
TEST(Process, SpawnlHandsOverDescriptors) {
    qvtest::TempDir dir;
    std::string out = dir.file("out");
    FileDesc* file = FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_NE(file, nullptr);
    // Standard output and standard error get the same open file and share its offset, so "err"
    // lands after "out" instead of over it. The null entry makes read meet end of file at once,
    // which prints "eof".
    FileDesc* fds[3] = {0, file, file};
    Process p;
    Event done;
    ASSERT_GT(p.spawnl(&done, 3, fds, "/bin/sh", "sh", "-c", "echo out; echo err >&2; read x || echo eof", (char*)0), 0);
    done.wait();
    delete file;
    EXPECT_EQ(qvtest::readFile(out), "out\nerr\neof\n");  // a null entry is /dev/null
}

// Children get a clean environment (the parent counts as privileged here).
TEST(Process, CleanEnvironmentKeepsOnlyTheSystemsVariables) {
    // This is not undone here, so tests that run later in the same process should not expect their
    // own variables to reach a child.
    ProcessMgr::alwaysCleanEnvironment();
    setenv("QVTEST_SECRET", "1", 1);
    setenv("QV_TEST_KEPT", "1", 1);
    setenv("LD_LIBRARY_PATH", "/nowhere", 1);
    setenv("LC_ALL", "../../evil", 1);
    Process p;
    Event done;
    FileDesc* pipes[3] = {0, 0, 0};
    ASSERT_EQ(p.open(&done, pipes, "/usr/bin/env", "env", (char*)0), 0);
    delete pipes[0];
    std::string env = readAll(pipes[1]);
    delete pipes[1];
    delete pipes[2];
    done.wait();
    unsetenv("QVTEST_SECRET");
    unsetenv("QV_TEST_KEPT");
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("LC_ALL");
    // PATH is compared with a fixed list: the child does not get the parent's value.
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("QV_TEST_KEPT=1\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("QVTEST_SECRET"), std::string::npos) << env;
    EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos) << env;
    EXPECT_EQ(env.find("LC_ALL"), std::string::npos) << env;
}

// A child started with the plain spawnv is the caller's to wait for.
TEST(Process, PlainSpawnvLeavesTheChildToTheCaller) {
    Process p;
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)"exit 5", 0};
    int pid = p.spawnv("/bin/sh", argv);
    ASSERT_GT(pid, 0);
    int status = 0;
    // This succeeds only if the reaper has left the child alone; had it collected the status,
    // waitpid would fail with ECHILD.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 5);
    // The object does not track a child started this way, so it has no exit to wait for.
    EXPECT_EQ(p.waitForExit(), -1);
}

// The signal thread's road: dispatching SIGCHLD runs the registered handler,
// which wakes the reaper; registering happens once.
TEST(Process, SignalThreadDispatchReachesTheReaper) {
    ProcessMgr* mgr = ProcessMgr::manager();
    mgr->lock();
    // The second call finds the manager set up already, and initialized() stays at 1.
    mgr->lock();
    EXPECT_EQ(mgr->initialized(), 1);
    EXPECT_EQ(Thread::signal_handler(SIGCHLD), &Process::handle);

    // With SIGCHLD blocked here the reaper thread still takes it, and the
    // explicit dispatch works as well.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &old);
    Process p;
    Event done;
    ASSERT_GT(p.spawnl(&done, -1, 0, "/bin/sh", "sh", "-c", "exit 9", (char*)0), 0);
    // The child may end before or after this dispatch; the Event is posted in either case.
    EXPECT_EQ(Thread::dispatch_signal(SIGCHLD), 1);
    done.wait();
    pthread_sigmask(SIG_SETMASK, &old, 0);
    EXPECT_EQ(p.exitCode(), 9);
}

// A second start on an object whose child still runs is refused.
TEST(Process, OneChildPerObjectAtATime) {
    Process p;
    Event done;
    ASSERT_GT(p.spawnl(&done, -1, 0, "/bin/sleep", "sleep", "600", (char*)0), 0);
    // The guard refers to the object, not to one child, so it also covers the child started again
    // further down.
    KillOnExit guard{p};
    errno = 0;
    EXPECT_EQ(p.spawnl(0, -1, 0, "/bin/true", "true", (char*)0), -1);
    EXPECT_EQ(errno, EBUSY);
    p.kill(SIGKILL);
    // The object takes a new child only after the end of the old one has been recorded, so the
    // wait must come before the second start.
    done.wait();
    // Once ended, the object can start again (the master restarts daemons so).
    Event again;
    done.clear();
    ASSERT_GT(p.spawnl(&again, -1, 0, "/bin/sh", "sh", "-c", "exit 4", (char*)0), 0);
    again.wait();
    EXPECT_EQ(p.exitCode(), 4);
}
