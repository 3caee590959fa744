// Fuzz entry: the configuration reader. The input is a configuration file
// and, after the first NUL byte, its administration file (a small valid one
// when there is no NUL); both are read through the loader that puts a
// configuration in force, as a daemon reads them at start-up and on SIGHUP.
// The files live in anonymous memory files, so no file is left anywhere.
//
// Built by a fuzzing compiler as a stand-alone target (scripts/fuzz), or
// included by the corpus test, which replays the kept corpus.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "ConfigLoader.h"
#include "QvString.h"

#ifndef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace configfuzz {

// An anonymous file holding `text`; its descriptor.
inline int memoryFile(const std::string& text) {
    int fd = memfd_create("qvfuzz", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += (size_t)n;
    }
    return fd;
}

inline std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace configfuzz

extern "C" int QV_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    using namespace configfuzz;
    if (size > 64 * 1024) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string config = input.substr(0, nul);
    std::string admin = nul == std::string::npos ? "c: type = cluster\nmg: type = machine_group\n"
                                                   "node01: type = machine\n        machine_group = mg\n"
                                                 : input.substr(nul + 1);
    int adminFd = memoryFile(admin);
    // The administration file is the memory file whatever the input says,
    // so the reader never goes to a file of the machine.
    int configFd = memoryFile(config + "\nADMIN_FILE = " + fdPath(adminFd) + "\n");
    if (adminFd >= 0 && configFd >= 0) {
        ConfigDiagnostics diag;
        diag.quiet = 1;
        std::vector<string> files{string(fdPath(configFd).c_str())};
        ConfigLoader::load(files, diag);
        ConfigLoader::clear();
    }
    if (adminFd >= 0) ::close(adminFd);
    if (configFd >= 0) ::close(configFd);
    return 0;
}
