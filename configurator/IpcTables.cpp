/*
 * Answers two questions from the text of the kernel's process file system: which shared-memory
 * segments exist, and which root process runs a given program. Both functions take the path to
 * read as a parameter, and unreadable entries are passed over.
 */
#include "IpcTables.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace IpcTables {

bool listSegments(std::vector<ShmEntry>& out, const char* table) {
    out.clear();
    std::ifstream in(table);
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream l(line);
        long long key = 0;
        int id = -1;
        // The key is read wider than key_t, so a signed or an unsigned spelling is taken:
        // 4294967295 and -1 give the same key.
        if (!(l >> key >> id)) continue;
        out.push_back(ShmEntry{(key_t)key, id});
    }
    return true;
}

namespace {

// The effective uid of the status file's "Uid:" line, -1 when none.
long effectiveUid(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream l(line.substr(4));
        long real = -1, effective = -1;
        if (l >> real >> effective) return effective;
        return -1;
    }
    return -1;
}

}  // namespace

pid_t findRootProcess(const std::string& program, const char* proc) {
    char resolved[PATH_MAX];
    std::string want = realpath(program.c_str(), resolved) ? std::string(resolved) : program;
    DIR* d = opendir(proc);
    if (!d) return 0;
    std::vector<pid_t> pids;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // "123" is kept; "self" yields 0 and "12ab" stops before its end, so both are dropped.
        if (pid > 0 && end && *end == '\0') pids.push_back((pid_t)pid);
    }
    closedir(d);
    // Directory order is not promised; sorting makes the lowest pid win.
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        std::string base = std::string(proc) + "/" + std::to_string((long)pid);
        char exe[PATH_MAX];
        // readlink adds no terminator, so one byte is kept for it.
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        // A replaced or removed program reads "<path> (deleted)": not the installed one.
        if (want != exe) continue;
        if (effectiveUid(base + "/status") == 0) return pid;
    }
    return 0;
}

}  // namespace IpcTables
