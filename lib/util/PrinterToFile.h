// Back ends that write to a C stream: PrinterToFile over a borrowed stream,
// PrinterToStdout and PrinterToStderr over the standard streams, and
// PrinterToLogFile, the daemons' log file with time-stamped lines and rotation.
#ifndef QV_PRINTER_TO_FILE_H
#define QV_PRINTER_TO_FILE_H

#include <cstdio>
#include <mutex>

#include "Printer.h"

class PrinterToFile : public PrinterObj {
public:
    // `stream` is borrowed (never closed); `fileName` is kept as the second
    // text (the file the stream writes to, when known); a nonzero `locked`
    // gives the back end its lock object, so each message is one whole write.
    PrinterToFile(FILE* stream, const char* fileName, int locked);
    ~PrinterToFile() override;

    int open(char* path) override;  // opens `path` for appending (the stream is then owned)
    int dprintfx(string* message) override;
    int dcopy(char* path) override;
    const char* getName() override;
    FILE* get_fp() override;
    void disablePrint() override;  // drops every later message
    void flushPrint() override;
    void enablePrint();
    // Buffered: messages stay in the stream's buffer until it fills,
    // flushPrint() is called, a message goes to standard error or the process
    // exits; unbuffered (the default): every message is flushed at once.
    void setBuffered(int on);

    string name;
    string fileName;

protected:
    // Writes the text under the lock; the caller keeps `text`.
    int writeLocked(const char* text);
    FILE* fp;
    std::mutex* lock;
    int ownsStream;
    int disabled;
    int buffered = 0;
};

class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout(FILE* stream = stdout, const char* fileName = NULL, int locked = 1);
    int open(char* path) override;  // the stream is open already: returns 0
};

class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr(FILE* stream = stderr, const char* fileName = NULL, int locked = 1);
    int open(char* path) override;  // the stream is open already: returns 0
};

// A daemon's log: opened by path for appending (never through a symbolic link,
// mode 0644, closed on exec), each message without D_NOHEADER preceded by
// "MM/DD HH:MM:SS " and the prefix; when a write would take the file past
// `maxSize` bytes (0: no limit) the file is first renamed to "<path>.old" and
// a new one begun.
class PrinterToLogFile : public PrinterToFile {
public:
    PrinterToLogFile(const char* path, long maxSize, int truncOnOpen = 0);
    ~PrinterToLogFile() override;

    int open(char* path) override;  // 0 on success, -1 with errno
    int dprintfx(string* message) override;
    int printMessage(DebugFlags flags, string* message) override;
    void disablePrint() override;
    void enablePrint();

    void setMaxSize(long maxSize);
    long getMaxSize();
    void setPrefix(const char* prefix);
    int isOpen();

private:
    int openLocked(const char* path, int truncate);
    int rotateLocked();
    int writeMessage(int header, string* message);

    std::mutex fileLock_;  // stream, size and rotation
    long maxSize_;
    int truncOnOpen_;
    string prefix_;
};

#endif
