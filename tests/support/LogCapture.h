// A capture of the log for tests: while a LogCapture lives, the messages
// written through the default printer are kept in memory.
#ifndef QV_TEST_LOG_CAPTURE_H
#define QV_TEST_LOG_CAPTURE_H

#include <memory>
#include <string>
#include <vector>

#include "Dprintf.h"

class Printer;

namespace qvtest {

// A mask that lets every message through.
const DebugFlags ALL_FLAGS = ~0ULL;

// Installs, for its lifetime, a default printer with the flag mask `mask`
// whose messages are kept here, one entry per message as it was written (a
// message is normally one line, its newline included). The default printer
// in place before (or none, when output was off) is put back on destruction.
// Messages may arrive from any thread; one written after the capture ended,
// by a thread that still held its printer, goes nowhere (safely).
class LogCapture {
public:
    explicit LogCapture(DebugFlags mask);
    // The printer also opens the message catalogue `catalogue`, as the
    // program `command` would, before it is installed.
    LogCapture(DebugFlags mask, const char* catalogue, const char* command = "qvtest");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The installed printer, for its mask, catalogue or prefix; valid while
    // the capture lives.
    Printer* printer() const { return printer_; }

    // Every message kept, in order, as one text.
    std::string text() const;
    // The messages kept, one entry each.
    std::vector<std::string> lines() const;
    // The messages that contain `part`.
    std::vector<std::string> grep(const std::string& part) const;
    // How many messages contain `part`.
    int count(const std::string& part) const;
    // Whether text() contains `part`.
    bool contains(const std::string& part) const;
    // Forgets the messages kept so far.
    void clear();

private:
    struct Store;
    class BackEnd;

    std::shared_ptr<Store> store_;  // shared with the back end, which may outlive the capture
    Printer* printer_;              // one reference held
    Printer* previous_;             // one reference held; null when output was off
};

}  // namespace qvtest

#endif
