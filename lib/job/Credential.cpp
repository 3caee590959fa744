#include "Credential.h"

#include "QvStream.h"

#define CRED_FIELD(member) [](Credential* c) -> void* { return &c->member; }

const qv_job::Attr<Credential>* Credential::attrs(int& n) {
    using namespace qv_job;
    static const Attr<Credential> table[] = {
        {QV_VarCredentialUserName, K_STRING, CRED_FIELD(_user_name)},
        {QV_VarCredentialUid, K_INT, CRED_FIELD(_uid)},
        {QV_VarCredentialGroupName, K_STRING, CRED_FIELD(_group_name)},
        {QV_VarCredentialGid, K_INT, CRED_FIELD(_gid)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef CRED_FIELD

Credential::Credential() : _uid(-1), _gid(-1) {}

Credential::Credential(const string& user, int uid, const string& group, int gid)
    : _user_name(user), _group_name(group), _uid(uid), _gid(gid) {}

Credential::~Credential() {}

int Credential::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<Credential>* t = attrs(n);
    return qv_job::encodeAttrs(s, this, t, n) && Context::encode(s);
}

int Credential::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<Credential>* t = attrs(n);
    const qv_job::Attr<Credential>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int Credential::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* Credential::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<Credential>* t = attrs(n);
    const qv_job::Attr<Credential>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}
