/*
 * Moves a resource's name and amount over a QvStream: encode, decode and fetch all work from the
 * one table in attrs, and ids outside it go to Context.
 */
#include "ResourceReq.h"

#include "QvStream.h"

#define F(member) [](ResourceReq* p) -> void* { return &p->member; }

const qv_job::Attr<ResourceReq>* ResourceReq::attrs(int& n) {
    using namespace qv_job;
    // The kind must fit the member, since the field function yields a bare address: _amount is a
    // long and so takes K_LONG. With these two rows n becomes 2.
    static const Attr<ResourceReq> table[] = {
        {QV_VarResourceReqName, K_STRING, F(_name)},
        {QV_VarResourceReqAmount, K_LONG, F(_amount)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef F

ResourceReq::ResourceReq() {}

ResourceReq::~ResourceReq() {
}

int ResourceReq::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<ResourceReq>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    return Context::encode(s);
}

int ResourceReq::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<ResourceReq>* t = attrs(n);
    const qv_job::Attr<ResourceReq>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int ResourceReq::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        // The end id follows only a successful encode; a stream that is neither encoding nor
        // decoding is left alone and counts as success.
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* ResourceReq::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<ResourceReq>* t = attrs(n);
    const qv_job::Attr<ResourceReq>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

