/*
 * Wraps one file descriptor that the object owns and closes on destruction unless release has
 * handed it out. A negative _fd marks an empty object, on which the transfer, seek, sync, lock and
 * wait calls fail with EBADF. Transfers interrupted by a signal are started again. write and send
 * loop until the whole buffer is out, while read, recvfrom and sendto return after one successful
 * call, so their counts may be short.
 */
#include "FileDesc.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FileDesc::FileDesc(int fd) : _fd(fd), kind_(0) {}

FileDesc::~FileDesc() {
    close();
}

// The caller owns the returned object; on null, errno holds the reason. O_CLOEXEC is added to
// whatever flags are passed, so the descriptor does not survive an exec.
FileDesc* FileDesc::open(const char* path, int flags, int mode) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return new FileDesc(fd);
}

int FileDesc::fileKind() {
    // The kind is looked up once and kept. 0 stands for not yet known, so a failed fstat is tried
    // again on the next call.
    if (kind_ == 0 && _fd >= 0) {
        struct stat st;
        if (::fstat(_fd, &st) == 0) kind_ = (int)(st.st_mode & S_IFMT);
    }
    return kind_;
}

bool FileDesc::isSocket() {
    return fileKind() == S_IFSOCK;
}

bool FileDesc::isRegularFile() {
    return fileKind() == S_IFREG;
}

ssize_t FileDesc::read(void* buffer, size_t length) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(_fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t FileDesc::write(const void* buffer, size_t length) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Sockets go through send for its MSG_NOSIGNAL: when the peer has closed, the call fails with
    // EPIPE instead of raising SIGPIPE.
    if (isSocket()) return send(buffer, length, 0);
    const char* p = static_cast<const char*>(buffer);
    size_t left = length;
    while (left > 0) {
        ssize_t n = ::write(_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Earlier rounds may already have written something: if 4096 of 10000 bytes went out
            // before the error, the result is still -1.
            return -1;
        }
        p += n;
        left -= (size_t)n;
    }
    return (ssize_t)length;
}

ssize_t FileDesc::send(const void* buffer, size_t length, int flags) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buffer);
    size_t left = length;
    // A length of 0 makes no system call and returns 0, so no empty datagram is sent.
    while (left > 0) {
        ssize_t n = ::send(_fd, p, left, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        left -= (size_t)n;
    }
    return (ssize_t)length;
}

ssize_t FileDesc::recvfrom(void* buffer, size_t length, int flags, struct sockaddr* from,
                           socklen_t* fromlen) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        n = ::recvfrom(_fd, buffer, length, flags, from, fromlen);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t FileDesc::sendto(const void* buffer, size_t length, int flags, const struct sockaddr* to,
                         socklen_t tolen) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        // There is no loop over a remainder, since on a datagram socket a second call would send a
        // separate message.
        n = ::sendto(_fd, buffer, length, flags | MSG_NOSIGNAL, to, tolen);
    } while (n < 0 && errno == EINTR);
    return n;
}

off_t FileDesc::lseek(off_t offset, int whence) {
    if (_fd < 0) {
        errno = EBADF;
        return (off_t)-1;
    }
    return ::lseek(_fd, offset, whence);
}

int FileDesc::sync() {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fsync(_fd);
}

int FileDesc::setLock(int cmd, short type, off_t start, off_t length) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    // By the rules of fcntl a length of 0 locks from start to the end of the file, however far it
    // grows.
    fl.l_len = length;
    fl.l_pid = ::getpid();
    int rc;
    do {
        rc = ::fcntl(_fd, cmd, &fl);
    } while (rc < 0 && errno == EINTR && cmd == F_SETLKW);
    return rc < 0 ? -1 : 0;
}

int FileDesc::wait(bool for_write, int timeout_ms) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p = {};
    p.fd = _fd;
    p.events = for_write ? POLLOUT : POLLIN;
    for (;;) {
        // Any negative time-out waits without limit. The result is 1 when ready, 0 when the time
        // has run out and -1 on error.
        int rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
        if (rc < 0 && errno == EINTR) continue;  // a signal: wait again (no time-out drift worth tracking)
        if (rc <= 0) return rc;
        // Hang-up and error count as ready: the next call reports them.
        return 1;
    }
}

int FileDesc::close() {
    if (_fd < 0) return 0;
    int fd = _fd;
    // Cleared before the system call, so that a later close or the destructor finds nothing left
    // to do, even if this close fails.
    _fd = -1;
    kind_ = 0;
    // close(2) is not retried after EINTR on Linux: the descriptor is gone either way.
    return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

// Passes ownership to the caller, who must now close the descriptor; the object is left empty.
int FileDesc::release() {
    int fd = _fd;
    _fd = -1;
    kind_ = 0;
    return fd;
}
