/*
 * Pairs each change of a temporary file on disk with a change of the name list, so that one sweep
 * can clear what is left. create and linkAside draw a random name, claim it with a system call
 * that refuses an existing one, and record it; the other calls take names off through drop. The
 * public methods lock mutex_, which is not recursive, so none may call another; drop counts on the
 * lock being held.
 */
#include "ProxyTempFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Replaces the six X at the end of `name` by unpredictable letters.
bool fillName(char* name) {
    size_t n = strlen(name);
    if (n < 6 || strcmp(name + n - 6, "XXXXXX") != 0) return false;
    unsigned char r[6];
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t k = getrandom(r + got, sizeof r - got, 0);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += (size_t)k;
    }
    // sizeof counts the closing NUL, hence the minus one: the modulus is 62, and a byte of 65
    // picks index 3, the letter D.
    for (int i = 0; i < 6; ++i) name[n - 6 + i] = kLetters[r[i] % (sizeof kLetters - 1)];
    return true;
}

const int kTries = 100;

}  // namespace

void ProxyTempFiles::drop(const char* name) {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) {
            names_.erase(names_.begin() + (long)i);
            return;
        }
}

int ProxyTempFiles::create(const char* pattern, mode_t mode, char* name) {
    if (strlen(pattern) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    for (int i = 0; i < kTries; ++i) {
        // Copied afresh each round because fillName overwrote the X letters in the round before;
        // the length check above rules out truncation.
        snprintf(name, PATH_MAX, "%s", pattern);
        if (!fillName(name)) {
            errno = EINVAL;
            return -1;
        }
        int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        names_.push_back(name);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int ProxyTempFiles::linkAside(const char* existing, const char* pattern, char* name) {
    if (strlen(pattern) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    for (int i = 0; i < kTries; ++i) {
        snprintf(name, PATH_MAX, "%s", pattern);
        if (!fillName(name)) {
            errno = EINVAL;
            return -1;
        }
        if (::link(existing, name) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        names_.push_back(name);
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int ProxyTempFiles::renameTo(const char* name, const char* to) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (::rename(name, to) != 0) return -1;
    drop(name);
    return 0;
}

int ProxyTempFiles::remove(const char* name) {
    std::lock_guard<std::mutex> lk(mutex_);
    int rc = ::unlink(name);
    // The name is dropped even when unlink fails, and errno is kept aside because drop may disturb
    // it.
    int err = errno;
    drop(name);
    errno = err;
    return rc;
}

void ProxyTempFiles::forget(const char* name) {
    std::lock_guard<std::mutex> lk(mutex_);
    drop(name);
}

void ProxyTempFiles::removeAllAndHold() {
    mutex_.lock();  // never given back: the process ends holding it
    // An operation under way on another thread has finished its list change by now, so names_
    // matches the disk.
    for (const std::string& n : names_) ::unlink(n.c_str());
    names_.clear();
}
