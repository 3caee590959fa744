// RawBody: a raw record body read from a connection (a datum whose bytes come
// from malloc), owned: the bytes and the datum are freed when the holder goes
// out of scope, on every exit path, unless release() handed them on.
#ifndef QV_RAWBODY_H
#define QV_RAWBODY_H

#include <stdlib.h>

#include "Datum.h"

class RawBody {
public:
    RawBody() : body_(new datum) {}
    // Takes over `body` (null: empty).
    explicit RawBody(datum* body) : body_(body) {}
    ~RawBody() { reset(); }
    RawBody(const RawBody&) = delete;
    RawBody& operator=(const RawBody&) = delete;

    datum* get() const { return body_; }
    datum& operator*() const { return *body_; }
    datum* operator->() const { return body_; }
    explicit operator bool() const { return body_ != nullptr; }

    // Hands the body on; the receiver frees it (destroy()).
    datum* release() {
        datum* d = body_;
        body_ = nullptr;
        return d;
    }
    void reset() {
        destroy(body_);
        body_ = nullptr;
    }

    // Frees a body's bytes and leaves it empty.
    static void freeBytes(datum* d) {
        if (!d) return;
        ::free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
    }
    // Frees a body handed on by release(): its bytes and the datum.
    static void destroy(datum* d) {
        freeBytes(d);
        delete d;
    }

private:
    datum* body_;
};

#endif
