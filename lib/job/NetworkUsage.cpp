/*
 * Routes the record of a step's use of one network as attributes. One table ties each id to its
 * field and serves encode, decode and fetch; ids it lacks go to Context. The fast path is the same
 * attribute form closed by an end id, not a fixed row of values.
 */
#include "NetworkUsage.h"

#include "QvStream.h"

#define F(member) [](NetworkUsage* p) -> void* { return &p->member; }

const qv_job::Attr<NetworkUsage>* NetworkUsage::attrs(int& n) {
    using namespace qv_job;
    // A kind must match its member's type, as the void* hides it: the two long fields are K_LONG,
    // the int fields K_INT.
    static const Attr<NetworkUsage> table[] = {
        {QV_VarNetworkUsageNetworkId, K_LONG, F(_network_id)},
        {QV_VarNetworkUsageInstances, K_INT, F(_instances)},
        {QV_VarNetworkUsageProtocols, K_STRING, F(_protocols)},
        {QV_VarNetworkUsageUS, K_INT, F(_us)},
        {QV_VarNetworkUsageWindows, K_INT, F(_windows)},
        {QV_VarNetworkUsageAdapterMemory, K_LONG, F(_adapter_memory)},
        {QV_VarNetworkUsageImmSendBuffers, K_INT, F(_imm_send_buffers)},
        {QV_VarNetworkUsageCollectiveGroups, K_INT, F(_collective_groups)},
        {QV_VarNetworkUsageEndPoints, K_INT, F(_end_points)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef F

// The numbers get their zeros from the initializers in the class.
NetworkUsage::NetworkUsage() {}

NetworkUsage::~NetworkUsage() {
}

int NetworkUsage::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<NetworkUsage>* t = attrs(n);
    // With 2 instances, _us at 1 and nothing else set, just those two attributes are written here.
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    return Context::encode(s);
}

int NetworkUsage::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<NetworkUsage>* t = attrs(n);
    const qv_job::Attr<NetworkUsage>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int NetworkUsage::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        // The end id goes out only after encode succeeds, so a failed record is not closed as if
        // it were whole.
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    // A stream that is neither encoding nor decoding has nothing to route, which counts as
    // success.
    return 1;
}

Element* NetworkUsage::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<NetworkUsage>* t = attrs(n);
    const qv_job::Attr<NetworkUsage>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

