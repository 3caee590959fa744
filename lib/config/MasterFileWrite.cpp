/*
 * Each entry point that touches the disk first resolves a symbolic link, then takes the lock
 * beside the result, and only then reads, writes or cleans up. A write goes through a synced
 * temporary and a rename, so whoever opens the file by name finds the old text or the new one,
 * save when a mount point is rewritten in place. The lock object lives until the entry point
 * returns, which makes an edit's read and write one step. The segment key function works on text
 * alone.
 */
#include "MasterFileWrite.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Dprintf.h"

namespace {

// The real file behind `path` (a symbolic link is followed).
std::string realFileOf(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat lsb;
    // Without this the rename would replace the link itself, and the lock and the temporary would
    // sit in the link's directory instead of the target's.
    if (lstat(path.c_str(), &lsb) == 0 && S_ISLNK(lsb.st_mode) && realpath(path.c_str(), resolved)) return resolved;
    return path;
}

// "/etc/Quov.cfg" gives "/etc" and "Quov.cfg", "/a" gives "/" and "a", and a bare "a" gives "."
// and "a", so dir is never empty.
void splitPath(const std::string& real, std::string& dir, std::string& base) {
    size_t slash = real.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : real.substr(0, slash));
    base = slash == std::string::npos ? real : real.substr(slash + 1);
}

// The fcntl write lock on the lock file beside the real file, held while
// the object lives.
class LockFile {
public:
    explicit LockFile(const std::string& real) {
        std::string dir, base;
        splitPath(real, dir, base);
        std::string name = dir + "/." + base + "-lock";
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        struct stat sb;
        if (fstat(fd_, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            close(fd_);
            fd_ = -1;
            errno = EINVAL;
            return;
        }
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // Waits until another holder lets go; a signal that interrupts the wait starts it again.
        // On any other error errno is saved across close, for the caller that finds held() false.
        while (fcntl(fd_, F_SETLKW, &fl) != 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd_);
            fd_ = -1;
            errno = e;
            return;
        }
    }
    // The lock file stays in place: were it unlinked, a waiting writer could get its lock on the
    // old file while a newcomer locked a new one.
    ~LockFile() {
        if (fd_ >= 0) close(fd_);  // closing gives the lock back
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The temporaries of a rewrite of `base` in `dir` are named
// ".<base>.<pid>.XXXXXX" after their writer. One whose writer is gone (a
// writer killed during its rewrite) is removed: only a regular file of this
// user whose pid no process has.
void remove_dead_writers_temporaries(const std::string& dir, const std::string& base) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    const std::string prefix = "." + base + ".";
    while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = n.substr(prefix.size());
        size_t dot = rest.find('.');
        // A rest of "1234.AbCdEf" passes: the dot is at 4 and 11 - 4 - 1 = 6 characters follow it.
        // At most nine digits are taken, which keeps the number within a 32-bit pid.
        if (dot == std::string::npos || dot == 0 || dot > 9 || rest.size() - dot - 1 != 6) continue;
        if (rest.find_first_not_of("0123456789") != dot) continue;
        long pid = strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        if (pid <= 0 || pid == (long)getpid()) continue;
        // Signal 0 only probes. Success or EPERM means that a process with this pid exists, so
        // only ESRCH lets the file be removed.
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        struct stat sb;
        if (fstatat(dfd, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid())
            continue;
        if (unlinkat(dfd, n.c_str(), 0) == 0)
            dprintfx(D_DATABASE, "DEBUG - %s/%s of a writer that is gone is removed.\n", dir.c_str(), n.c_str());
    }
    closedir(d);
}

void removeDeadTemporariesOf(const std::string& real) {
    std::string dir, base;
    splitPath(real, dir, base);
    remove_dead_writers_temporaries(dir, base);
}

bool writeAll(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// The rewrite itself; the caller holds the lock.
int writeLocked(const std::string& real, const std::string& text, mode_t mode) {
    struct stat sb;
    bool exists = stat(real.c_str(), &sb) == 0;
    std::string dir, base;
    splitPath(real, dir, base);
    remove_dead_writers_temporaries(dir, base);
    std::string tmp = dir + "/." + base + "." + std::to_string((long)getpid()) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return -1;
    bool ok = writeAll(fd, text);
    if (ok && fchmod(fd, mode & 07777) != 0) ok = false;
    // mkstemp made the file as this process's user, so owner and group are copied from the old
    // file. Only for root is a failure fatal; another user may not be allowed to give a file away,
    // and the rewrite then goes on.
    if (ok && exists && fchown(fd, sb.st_uid, sb.st_gid) != 0 && geteuid() == 0) ok = false;
    // The text must reach the disk before the rename, or a crash could leave the name pointing at
    // an incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(name.data(), real.c_str()) != 0) {
        if (errno == EBUSY && exists) {
            // The file is a mount point of its own (a file bound into a
            // container or namespace): it cannot be replaced, only rewritten.
            // The new text is complete on disk before the file is touched.
            unlink(name.data());
            int out = open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (out < 0) return -1;
            ok = writeAll(out, text);
            if (ok && fchmod(out, mode & 07777) != 0) ok = false;
            if (ok && fsync(out) != 0) ok = false;
            if (close(out) != 0) ok = false;
            return ok ? 0 : -1;
        }
        ok = false;
    }
    if (!ok) {
        int saved = errno;
        unlink(name.data());
        errno = saved;
        return -1;
    }
    return 0;
}

}  // namespace

int master_file_write(const std::string& path, const std::string& text, mode_t mode) {
    std::string real = realFileOf(path);
    LockFile lock(real);
    if (!lock.held()) return -1;
    return writeLocked(real, text, mode);
}

void master_file_tidy(const std::string& path) {
    std::string real = realFileOf(path);
    LockFile lock(real);
    if (lock.held()) removeDeadTemporariesOf(real);
}

int master_file_edit(const std::string& path, const std::function<std::string(const std::string&)>& edit) {
    std::string real = realFileOf(path);
    LockFile lock(real);
    if (!lock.held()) return -1;
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return 1;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return 1;
        }
        if (n == 0) break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    // fcntl locks belong to the process, so an edit callback must not itself write this path: it
    // would not be made to wait, and closing its lock descriptor would drop the lock held here.
    std::string next = edit(text);
    if (next == text) {
        // Nothing to write; the temporaries a killed writer left still go.
        removeDeadTemporariesOf(real);
        return 0;
    }
    return writeLocked(real, next, sb.st_mode & 07777);
}

// MasterConfigData::read takes the last valid assignment of this key, so the appended line wins
// over any that stay. With key 7, the lines "A = 1", "QuovConfigShmKey = 5" and "B = 2" become "A
// = 1", "B = 2" and "QuovConfigShmKey = 7".
std::string master_text_set_shmkey(const std::string& text, int key) {
    std::string out;
    size_t at = 0;
    bool removed = false;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        size_t b = line.find_first_not_of(" \t");
        if (!removed && b != std::string::npos && line.compare(b, 16, "QuovConfigShmKey") == 0) {
            removed = true;
        } else {
            out += line;
        }
        at = end;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + "QuovConfigShmKey = " + std::to_string(key) + "\n";
}
