#include "SpoolFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

int SpoolFile::lockAttempts = 5;
int SpoolFile::lockPauseMs = 1000;

void SpoolFile::drop() {
    delete stream_;
    stream_ = nullptr;
    delete fd_;  // closing the descriptor drops the record lock
    fd_ = nullptr;
}

bool SpoolFile::open(const string& dir, const string& name, bool* isNew) {
    if (isNew) *isNew = false;
    if (stream_) return true;
    path_ = dir + "/" + name;
    // Never through a symbolic link: the spool directory is the daemon's, and
    // a link planted there must not make it write elsewhere.
    fd_ = FileDesc::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0660);
    if (!fd_ || !fd_->isOpen()) {
        dprintfx(D_ALWAYS, "Error opening file %s\n", path_.c_str());
        drop();
        return false;
    }
    if (!fd_->isRegularFile()) {
        dprintfx(D_ALWAYS, "Error opening file %s\n", path_.c_str());
        drop();
        return false;
    }
    bool locked = false;
    for (int attempt = 1; attempt <= lockAttempts; ++attempt) {
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Attempting to lock %s\n", who_, path_.c_str());
        if (fd_->lock(F_WRLCK) == 0) {
            dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Acquired lock on %s\n", who_, path_.c_str());
            locked = true;
            break;
        }
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n", who_, attempt,
                 lockAttempts, path_.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(lockPauseMs));
    }
    if (!locked) {
        dprintfx(D_ALWAYS, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n", who_,
                 path_.c_str(), lockAttempts);
        dprintfx(D_ALWAYS, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n", who_,
                 path_.c_str());
        drop();
        return false;
    }
    stream_ = new QvStream(fd_, XDR_DECODE, false);
    // Whether the file is new is decided under the lock: another daemon may
    // have created and filled it between our open and our lock.
    struct stat st;
    if (fstat(fd_->fd(), &st) == 0 && st.st_size == 0) {
        if (isNew) *isNew = true;
        dprintfx(D_FULLDEBUG, "%s", new_text_);
    }
    return true;
}

void SpoolFile::close() {
    if (!fd_) return;
    if (fd_->unlock() != 0)
        dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", who_, path_.c_str(),
                 strerror(errno));
    else
        dprintfx(D_FULLDEBUG, "%s::closeFile() LOCK: Released lock on %s\n", who_, path_.c_str());
    drop();
}
