// Helpers shared by the tests: private temporary directories and free ports.
#ifndef QV_TEST_SUPPORT_H
#define QV_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace qvtest {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A port for a daemon of this test process, free for TCP and UDP on every
// address. It is reserved for the life of the process: ports are taken from
// a range below the kernel's ephemeral ports (so no bind to port 0 and no
// outgoing connection of any program is given one), and each is claimed by
// an abstract Unix-domain socket named after it, which another test process
// of the suite cannot bind while this one lives; the kernel drops the claim
// when the process ends, so nothing is left behind. Two calls never return
// the same port.
int freePort();
// The same kind of port, for a daemon's datagram socket.
int freeUdpPort();

// How many times `what` occurs in `text`, occurrences not overlapping.
int countOf(const std::string& text, const std::string& what);

// Whole contents of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// True when the test runs as root (system tests skip otherwise).
bool isRoot();

// One run of a program: its exit status (128 + the signal when one ended it,
// -1 when it could not be started) and what it wrote.
struct ProgramRun {
    int rc = -1;
    std::string out;
    std::string err;  // only when standard error had a file of its own
};
// Runs `program` with `args` and exactly the environment `env`, standard
// output and standard error both into `out_file`, which is read and removed;
// with `err_file` standard error goes there (read into `err` and removed).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& out_file,
                      const std::string& err_file = "");
// This process's environment without the variables named in `names`.
std::vector<std::string> environmentWithout(const std::vector<std::string>& names);

}  // namespace qvtest

#endif
