// What the configurator reads of the kernel's tables: the System V
// shared-memory segments (/proc/sysvipc/shm) and the running master daemon
// (/proc/<pid>/exe and the effective uid of /proc/<pid>/status). No program
// is run for either.
#ifndef QV_IPCTABLES_H
#define QV_IPCTABLES_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ShmEntry {
    key_t key;
    int shmid;
};

namespace IpcTables {

// Every segment of the machine's table (this IPC namespace), in table
// order; false when the table cannot be read.
bool listSegments(std::vector<ShmEntry>& out, const char* table = "/proc/sysvipc/shm");

// The first process (lowest pid) whose executable is `program` (compared
// after resolving links) and whose effective uid is 0; 0 when none.
pid_t findRootProcess(const std::string& program, const char* proc = "/proc");

}  // namespace IpcTables

#endif
