// Helpers of the data-model tests: a capture of the log lines written through
// the default printer, and memory round trips of data objects.
#ifndef QV_HXR_TEST_SUPPORT_H
#define QV_HXR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Datum.h"
#include "Dprintf.h"
#include "Element.h"
#include "LogCapture.h"
#include "QvStream.h"

namespace hxrtest {

// Installs a default printer with a mask and keeps the messages written
// through it: lines(), grep(text), clear().
using qvtest::LogCapture;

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
