// FileDesc: one open file descriptor (a file, a pipe or a socket) with the
// calls the streams and the spool-file keepers make on it. The object owns its
// descriptor: destroying it closes the descriptor unless release() gave it up.
// Interrupted calls are retried; writes to sockets never raise SIGPIPE.
#ifndef QV_FILEDESC_H
#define QV_FILEDESC_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
public:
    explicit FileDesc(int fd = -1);
    virtual ~FileDesc();

    // Opens `path` (open(2) flags and mode); null with errno set on failure.
    static FileDesc* open(const char* path, int flags, int mode = 0);

    int fd() const { return _fd; }
    bool isOpen() const { return _fd >= 0; }
    bool isSocket();
    bool isRegularFile();

    // One read: the count read, 0 at end of file, -1 on error.
    virtual ssize_t read(void* buffer, size_t length);
    // The whole buffer: `length`, or -1 on error (what was written before the
    // error is lost to the caller).
    virtual ssize_t write(const void* buffer, size_t length);
    // The whole buffer on a connected socket: `length` or -1.
    virtual ssize_t send(const void* buffer, size_t length, int flags);
    // One datagram (or one read on a stream socket).
    virtual ssize_t recvfrom(void* buffer, size_t length, int flags, struct sockaddr* from,
                             socklen_t* fromlen);
    virtual ssize_t sendto(const void* buffer, size_t length, int flags, const struct sockaddr* to,
                           socklen_t tolen);

    off_t lseek(off_t offset, int whence);
    // Forces the file to disk (fsync): 0 or -1.
    int sync();

    // Record locks through fcntl: `cmd` F_SETLK (fails at once when held
    // elsewhere) or F_SETLKW (waits), `type` F_RDLCK, F_WRLCK or F_UNLCK, over
    // [start, start+length) where length 0 means up to the end. 0 or -1.
    int setLock(int cmd, short type, off_t start = 0, off_t length = 0);
    // Whole-file lock without waiting, and its release.
    int lock(short type = F_WRLCK) { return setLock(F_SETLK, type); }
    int unlock() { return setLock(F_SETLK, F_UNLCK); }

    // Waits until the descriptor can be read (or written) for at most
    // `timeout_ms` milliseconds (negative: no limit): 1 ready, 0 time-out, -1 error.
    int wait(bool for_write, int timeout_ms);

    virtual int close();
    // Gives up the descriptor without closing it; returns it.
    int release();

protected:
    int _fd;

private:
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    int kind_;  // 0 unknown, else the S_IFMT bits of the descriptor
    int fileKind();
};

#endif
