/*
 * Keeps one small text file per manager role, the roles being numbered 0 to 2. The public
 * functions are fixed-role wrappers over removeRecord and writeRecord, which both take their path
 * from managerRecordPath. An empty directory makes either do nothing, and no caller gets a result
 * to test.
 */
#include "ManagerRecords.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Dprintf.h"

namespace {

// Indexed by the role number that the wrappers pass, so the order must stay in step with them.
const char* const kFiles[] = {"cm_record", "resd_record", "regmgr_record"};

void removeRecord(const string& dir, int role) {
    if (dir.empty()) return;
    string path = managerRecordPath(dir, role);
    // A record that is already gone counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Cannot remove the manager record %s: errno = %d (%s).\n", path.c_str(), errno,
                 strerror(errno));
}

void writeRecord(const string& dir, int role, const string& host) {
    if (dir.empty()) return;
    string path = managerRecordPath(dir, role);
    string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot write the manager record %s: errno = %d (%s).\n", tmp.c_str(), errno,
                 strerror(errno));
        return;
    }
    string line = host + "\n";
    bool ok = ::write(fd, line.c_str(), line.length()) == (ssize_t)line.length();
    // The file is closed even after a short write, and a failing close counts too, since a delayed
    // write error can surface there.
    ok = ::close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the manager record %s: errno = %d (%s).\n", path.c_str(), errno,
                 strerror(errno));
        unlink(tmp.c_str());
    }
}

}  // namespace

string managerRecordPath(const string& dir, int role) { return dir + "/" + kFiles[role]; }

void remove_cm_rec(const string& dir) { removeRecord(dir, 0); }
void write_cm_rec(const string& dir, const string& host) { writeRecord(dir, 0, host); }
void remove_resd_rec(const string& dir) { removeRecord(dir, 1); }
void write_resd_rec(const string& dir, const string& host) { writeRecord(dir, 1, host); }
void remove_regmgr_rec(const string& dir) { removeRecord(dir, 2); }
void write_regmgr_rec(const string& dir, const string& host) { writeRecord(dir, 2, host); }
