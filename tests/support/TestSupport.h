// Helpers shared by the tests: private temporary directories and free ports.
#ifndef QV_TEST_SUPPORT_H
#define QV_TEST_SUPPORT_H

#include <string>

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

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0 and closed).
int freePort();
// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort();

// Whole contents of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// True when the test runs as root (system tests skip otherwise).
bool isRoot();

}  // namespace qvtest

#endif
