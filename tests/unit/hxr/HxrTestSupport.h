// Helpers of the data-model tests: a capture of the log lines written through
// the default printer, and memory round trips of data objects.
#ifndef QV_HXR_TEST_SUPPORT_H
#define QV_HXR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Datum.h"
#include "Dprintf.h"
#include "Element.h"
#include "Printer.h"
#include "QvStream.h"

namespace hxrtest {

class LogCapture {
public:
    // Installs a default printer with `mask` whose lines are kept here.
    explicit LogCapture(DebugFlags mask) { Printer::setDefPrinter(new Printer(new Back(this), mask)); }
    ~LogCapture() { Printer::setDefPrinter(0); }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mtx);
        return kept;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mtx);
        kept.clear();
    }
    // Lines that contain `text`.
    std::vector<std::string> grep(const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    class Back : public PrinterObj {
    public:
        explicit Back(LogCapture* o) : owner(o) {}
        int open(char*) override { return 0; }
        int dprintfx(string* message) override {
            int n = message->length();
            {
                std::lock_guard<std::mutex> g(owner->mtx);
                owner->kept.push_back(message->c_str());
            }
            delete message;
            return n;
        }
        int dcopy(char*) override { return -1; }
        const char* getName() override { return "capture"; }
        LogCapture* owner;
    };
    std::mutex mtx;
    std::vector<std::string> kept;
};

// One record written with a route word and read back.
class Wire {
public:
    explicit Wire(unsigned route_word = 0) : out(&buf, XDR_ENCODE) { out.setRouteFlag(route_word); }
    ~Wire() {
        in.reset();
        std::free(buf.dptr);
    }
    // Ends the record and opens the reading side with the same route word.
    QvStream& reader() {
        out.endofrecord(TRUE);
        in.reset(new QvStream(&buf, XDR_DECODE));
        in->setRouteFlag(out.routeFlag());
        return *in;
    }

    datum buf;
    QvStream out;
    std::unique_ptr<QvStream> in;
};

}  // namespace hxrtest

#endif
