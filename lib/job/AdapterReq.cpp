/*
 * Routes an adapter requirement through one attribute table: encode walks it, while decode and
 * fetch look up an id in it and fall back to Context when it is not there. A new field needs a
 * table entry to take part in all three.
 */
#include "AdapterReq.h"

#include <string>

#include "QvStream.h"

// Gives a function that returns the member's address in a given object, so one table serves every
// requirement.
#define F(member) [](AdapterReq* p) -> void* { return &p->member; }

const qv_job::Attr<AdapterReq>* AdapterReq::attrs(int& n) {
    using namespace qv_job;
    // The field is reached through a void pointer, so each kind must match the member's real type:
    // K_INT for an int, K_STRING for a string.
    static const Attr<AdapterReq> table[] = {
        {QV_VarAdapterReqName, K_STRING, F(_name)},
        {QV_VarAdapterReqProtocol, K_STRING, F(_protocol)},
        {QV_VarAdapterReqSubsystem, K_INT, F(_subsystem)},
        {QV_VarAdapterReqSharing, K_INT, F(_sharing)},
        {QV_VarAdapterReqCommLevel, K_INT, F(_comm_level)},
        {QV_VarAdapterReqInstances, K_INT, F(_instances)},
        {QV_VarAdapterReqRcxtBlocks, K_INT, F(_rcxt_blocks)},
        {QV_VarAdapterReqRcxtExtra, K_INT, F(_rcxt_extra)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef F

AdapterReq::AdapterReq() {}

AdapterReq::~AdapterReq() {
}

int AdapterReq::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<AdapterReq>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    return Context::encode(s);
}

int AdapterReq::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<AdapterReq>* t = attrs(n);
    const qv_job::Attr<AdapterReq>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

// When encoding, the end mark must follow the attributes; a stream that is neither encoding nor
// decoding routes nothing and succeeds.
int AdapterReq::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* AdapterReq::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<AdapterReq>* t = attrs(n);
    const qv_job::Attr<AdapterReq>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

// A requirement named "en0" with protocol "mpi" and defaults otherwise gives
// "(en0,mpi,IP,shared,LOW,instances=1,rcxtblocks=0)".
string AdapterReq::format() const {
    static const char* const levels[] = {"LOW", "AVERAGE", "HIGH"};
    string t("(");
    t += _name;
    t += ",";
    t += _protocol;
    t += _subsystem == 1 ? ",US" : ",IP";
    t += _sharing == 1 ? ",not_shared" : ",shared";
    t += ",";
    // A level outside 0 to 2 leaves its place empty but keeps the commas.
    t += _comm_level >= 0 && _comm_level <= 2 ? levels[_comm_level] : "";
    t += ",instances=";
    t += string(std::to_string(_instances).c_str());
    t += ",rcxtblocks=";
    // Prints the counted blocks: 4 asked for with the extra setting at 1 shows 5.
    t += string(std::to_string(rcxtblks()).c_str());
    t += ")";
    return t;
}

