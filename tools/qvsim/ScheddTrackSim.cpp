// The schedd-tracking side of the stand-in schedd: 22, 19, 24 and 14.
#include <unistd.h>

#include "AllCommands.h"
#include "Datum.h"
#include "Element.h"
#include "FileDesc.h"
#include "QvMachine.h"
#include "QvSim.h"
#include "QvStream.h"
#include "ScheddSim.h"
#include "TransAction.h"

namespace qvsim {

namespace {
unsigned trackRoute(unsigned code) { return makeRouteWord(QV_XactSchedd, QV_XactResd, code); }
}  // namespace

// Sends the command with an empty body and returns the first int of the answer. Since -1 also
// marks failure, lastError() tells the reason.
int ScheddSim::reset(int timeout_ms) {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return -1;
    }
    if (!c.sendTransaction(trackRoute(ScheddResetCmd), "")) {
        error_ = "the reset could not be sent";
        return -1;
    }
    std::string reply;
    if (!c.readRecord(reply, timeout_ms)) {
        error_ = "no job key range came: " + c.error();
        return -1;
    }
    XdrReader r(reply);
    int32_t start = -1;
    if (!r.getInt(start)) {
        error_ = "the answer holds no int";
        return -1;
    }
    return start;
}

// Encodes a temporary machine object into memory first, then sends those bytes as the body. True
// means the request was written; no answer is read.
bool ScheddSim::report(int schedd_state, const std::string& name, const SimScheddFigures& f) {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    // The machine object, routed into a record of its own, travels as one
    // counted block.
    QvMachine* m = new QvMachine((name.empty() ? source_ : name).c_str());
    m->get_ref("qvsim::ScheddSim::report");
    m->set_schedd_state(schedd_state);
    m->set_schedd_runs_here(1);
    m->set_schedd_total_jobs(f.total);
    m->set_schedd_idle(f.idle);
    m->set_schedd_pending(f.pending);
    m->set_schedd_starting(f.starting);
    m->set_schedd_running(f.running);
    m->set_schedd_unexpanded(f.unexpanded);
    m->set_schedd_held(f.held);
    m->set_schedd_removed(f.removed);
    m->set_schedd_remove_pending(f.remove_pending);
    m->set_schedd_completed(f.completed);
    m->set_submit_only(f.submit_only);
    // Starts empty; the stream fills it with a buffer that this method must free on both paths
    // below.
    datum d = {nullptr, 0};
    bool ok;
    {
        // The inner scope destroys the stream before d is read or freed, so the stream cannot
        // touch the buffer afterwards.
        QvStream s(&d, XDR_ENCODE);
        // route takes a reference to an Element pointer, so the machine needs a variable of the
        // base pointer type.
        Element* e = m;
        ok = s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE);
    }
    m->rel_ref("qvsim::ScheddSim::report");
    if (!ok) {
        free(d.dptr);
        error_ = "the machine could not be encoded";
        return false;
    }
    XdrWriter w;
    // The string copies the bytes, which lets the buffer go before the send.
    w.putOpaque(std::string(d.dptr, (size_t)d.dsize));
    free(d.dptr);
    return c.sendTransaction(trackRoute(ScheddInfoTransaction), w.bytes());
}

bool ScheddSim::shutdown() {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    return c.sendTransaction(trackRoute(ScheddShutdownCmd), "");
}

// Appends to names without clearing it. If reading fails partway, the names read so far stay in
// the vector although the result is false.
bool ScheddSim::activeSchedds(std::vector<std::string>& names) {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    int fd = ::dup(c.fd());
    if (fd < 0) return false;
    QvStream s(new FileDesc(fd), XDR_ENCODE, true);
    // This request goes out with the API as its origin, unlike the schedd route the other calls
    // here use.
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, GetActiveScheddsCmd));
    if (!s.routeHeader() || !s.endofrecord(TRUE)) {
        error_ = "the request could not be sent";
        return false;
    }
    s.decode();
    // String elements up to the ending integer.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            error_ = "the answer could not be read";
            return false;
        }
        string text;
        // The first element that is not a string ends the list: "a", "b" and then an integer give
        // two names and true.
        bool is_string = e->sub_type() == QV_StringType;
        if (is_string) {
            e->to_string(text);
            names.push_back(text.c_str());
        }
        // is_string was worked out beforehand because e must not be used after this call.
        Element::release_decoded(e);
        if (!is_string) return true;
    }
}

}  // namespace qvsim
