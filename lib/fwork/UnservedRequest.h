// Handlers for requests a daemon registers but does not serve: each reads
// and drops its request and logs the first one of each kind (later ones with
// the routine trace flag). A daemon registers them so that a peer sending
// such a request is heard and answered by a closed connection rather than
// by silence.
#ifndef QV_UNSERVEDREQUEST_H
#define QV_UNSERVEDREQUEST_H

#include <atomic>

#include "TransAction.h"

// Reads and drops `t`'s request. `expects_reply`: the connection is closed
// afterwards, so that a requester waiting for an answer is not left hanging.
void dropUnservedRequest(InboundTransAction* t, const char* name, std::atomic<int>& logged, bool expects_reply);

// Defines the inbound transaction class `Class` (derived from `Base`) for an
// unserved request named `Name`.
#define QV_UNSERVED_REQUEST(Class, Base, Name, Reply)                                 \
    class Class : public Base {                                                      \
    public:                                                                          \
        Class(QvStream& s, Machine* m) : Base(s, m) {}                               \
        void do_command() override { dropUnservedRequest(this, Name, logged(), Reply); } \
        static std::atomic<int>& logged() {                                          \
            static std::atomic<int> n(0);                                            \
            return n;                                                                \
        }                                                                            \
    };

#endif
