/*
 * Writes finished message texts to C streams and deletes each message afterwards, written or not.
 * The plain back ends guard their stream with an optional mutex; the log file back end passes 0
 * for it and uses fileLock_ instead. A log message goes through writeMessage, which stamps it,
 * rotates the file if it would grow too large, writes and flushes. Mind the names: writeLocked
 * takes the lock itself, while openLocked and rotateLocked need fileLock_ held by the caller, and
 * taking it again there would deadlock.
 */
#include "PrinterToFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// ------------------------------------------------------------ PrinterToFile

PrinterToFile::PrinterToFile(FILE* stream, const char* fileName_, int locked)
    : fileName(fileName_), fp(stream), lock(locked ? new std::mutex : 0), ownsStream(0), disabled(0) {}

PrinterToFile::~PrinterToFile() {
    delete lock;
    lock = 0;
    // A stream handed to the constructor belongs to someone else and stays open.
    if (ownsStream && fp) std::fclose(fp);
    fp = 0;
}

int PrinterToFile::open(char* path) {
    if (!path) return -1;
    // Opened before the old stream is touched, so on failure the printer goes on writing where it
    // did.
    FILE* f = std::fopen(path, "ae");
    if (!f) return -1;
    if (lock) lock->lock();
    if (ownsStream && fp) std::fclose(fp);
    fp = f;
    ownsStream = 1;
    fileName = path;
    if (lock) lock->unlock();
    return 0;
}

int PrinterToFile::writeLocked(const char* text) {
    int n = 0;
    if (lock) lock->lock();
    if (fp && !disabled) {
        // What a buffered standard output holds comes first.
        if (fp == stderr) std::fflush(stdout);
        // While printing is disabled this is skipped and the count stays 0; the caller still
        // deletes the message.
        size_t len = std::strlen(text);
        n = (int)std::fwrite(text, 1, len, fp);
        if (!buffered) std::fflush(fp);
    }
    if (lock) lock->unlock();
    return n;
}

void PrinterToFile::setBuffered(int on) {
    if (lock) lock->lock();
    buffered = on;
    if (!on && fp) std::fflush(fp);
    if (lock) lock->unlock();
}

int PrinterToFile::dprintfx(string* message) {
    if (!message) return 0;
    int n = writeLocked(message->c_str());
    delete message;
    return n;
}

int PrinterToFile::dcopy(char*) { return -1; }

const char* PrinterToFile::getName() { return name.c_str(); }

FILE* PrinterToFile::get_fp() { return fp; }

void PrinterToFile::disablePrint() {
    if (lock) lock->lock();
    disabled = 1;
    if (lock) lock->unlock();
}

void PrinterToFile::enablePrint() {
    if (lock) lock->lock();
    disabled = 0;
    if (lock) lock->unlock();
}

void PrinterToFile::flushPrint() {
    if (lock) lock->lock();
    if (fp) std::fflush(fp);
    if (lock) lock->unlock();
}

PrinterToStdout::PrinterToStdout(FILE* stream, const char* fileName_, int locked)
    : PrinterToFile(stream, fileName_, locked) {
    name = "stdout";
}

int PrinterToStdout::open(char*) { return 0; }

PrinterToStderr::PrinterToStderr(FILE* stream, const char* fileName_, int locked)
    : PrinterToFile(stream, fileName_, locked) {
    name = "stderr";
}

int PrinterToStderr::open(char*) { return 0; }

// --------------------------------------------------------- PrinterToLogFile

PrinterToLogFile::PrinterToLogFile(const char* path, long maxSize, int truncOnOpen)
    : PrinterToFile(NULL, path, 0), maxSize_(maxSize), truncOnOpen_(truncOnOpen) {
    name = path ? path : "";
    if (path) {
        std::lock_guard<std::mutex> g(fileLock_);
        openLocked(path, truncOnOpen_);
    }
}

PrinterToLogFile::~PrinterToLogFile() {
    std::lock_guard<std::mutex> g(fileLock_);
    if (fp) std::fclose(fp);
    // The base destructor runs next and would close the stream a second time if it were still set.
    fp = 0;
    ownsStream = 0;
}

int PrinterToLogFile::openLocked(const char* path, int truncate) {
    // The old stream is closed first, so after a failed open fp is null and messages are dropped
    // until a later open succeeds.
    if (fp) std::fclose(fp);
    fp = 0;
    ownsStream = 0;
    // Never through a symbolic link: a daemon may run privileged.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, "a");
    if (!f) {
        // close may overwrite errno, and callers are to see the error of fdopen.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    fp = f;
    ownsStream = 1;
    // When open is given null, path is the text of fileName itself; the string assignment handles
    // that overlap.
    fileName = path;
    return 0;
}

int PrinterToLogFile::open(char* path) {
    std::lock_guard<std::mutex> g(fileLock_);
    if (path) name = path;
    return openLocked(path ? path : fileName.c_str(), truncOnOpen_);
}

// Keeps one old generation, as rename replaces an earlier ".old" file. The reopen passes 0 for
// truncate whatever truncOnOpen_ says, because after a failed rename the path still holds the old
// messages.
int PrinterToLogFile::rotateLocked() {
    string old = fileName + ".old";
    string path = fileName;
    if (fp) std::fclose(fp);
    fp = 0;
    ownsStream = 0;
    int r = std::rename(path.c_str(), old.c_str());
    // When the rename fails the file is reopened as it is: no message is lost.
    if (openLocked(path.c_str(), 0) != 0) return -1;
    return r;
}

int PrinterToLogFile::writeMessage(int header, string* message) {
    if (!message) return 0;
    int n = 0;
    {
        std::lock_guard<std::mutex> g(fileLock_);
        if (fp && !disabled) {
            string text;
            if (header) {
                char stamp[32];
                time_t now = std::time(0);
                struct tm tmv;
                localtime_r(&now, &tmv);
                std::strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);
                text = stamp;
                text += prefix_;
                text += *message;
            } else {
                text = *message;
            }
            if (maxSize_ > 0) {
                struct stat st;
                // With a limit of 1000, a file of 980 bytes still takes a text of 20, but one of
                // 990 is rotated first. An empty file is not rotated, so a text longer than the
                // limit is written whole.
                if (fstat(fileno(fp), &st) == 0 && st.st_size > 0 && st.st_size + text.length() > maxSize_)
                    rotateLocked();
            }
            // Tested again because a rotation that could not reopen the file leaves fp null.
            if (fp) {
                n = (int)std::fwrite(text.c_str(), 1, (size_t)text.length(), fp);
                std::fflush(fp);
            }
        }
    }
    delete message;
    return n;
}

// No flag word arrives on this path, so the text gets the stamp and prefix.
int PrinterToLogFile::dprintfx(string* message) { return writeMessage(1, message); }

int PrinterToLogFile::printMessage(DebugFlags flags, string* message) {
    return writeMessage(!(flags & D_NOHEADER), message);
}

// The base version would lock nothing here, since its lock pointer is null.
void PrinterToLogFile::disablePrint() {
    std::lock_guard<std::mutex> g(fileLock_);
    disabled = 1;
}

void PrinterToLogFile::enablePrint() {
    std::lock_guard<std::mutex> g(fileLock_);
    disabled = 0;
}

void PrinterToLogFile::setMaxSize(long maxSize) {
    std::lock_guard<std::mutex> g(fileLock_);
    maxSize_ = maxSize;
}

long PrinterToLogFile::getMaxSize() {
    std::lock_guard<std::mutex> g(fileLock_);
    return maxSize_;
}

void PrinterToLogFile::setPrefix(const char* prefix) {
    std::lock_guard<std::mutex> g(fileLock_);
    prefix_ = prefix ? prefix : "";
}

int PrinterToLogFile::isOpen() {
    std::lock_guard<std::mutex> g(fileLock_);
    return fp != 0;
}
