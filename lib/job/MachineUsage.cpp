/*
 * Routes a node's usage of one machine and keeps the processor entries of its tasks. The entries
 * lie end to end in _cpus, and _cpu_counts holds their lengths, so the two lists must change
 * together. Encode, decode and fetch work from one attribute table, and the fast path reuses the
 * attribute form.
 */
#include "MachineUsage.h"

#include "QvStream.h"

#define F(member) [](MachineUsage* p) -> void* { return &p->member; }

const qv_job::Attr<MachineUsage>* MachineUsage::attrs(int& n) {
    using namespace qv_job;
    static const Attr<MachineUsage> table[] = {
        {QV_VarMachineUsageMachine, K_STRING, F(_machine_name)},
        {QV_VarMachineUsageVirtualAddr, K_STRING, F(_virtual_addr)},
        {QV_VarMachineUsageCpus, K_INTS, F(_cpus)},
        {QV_VarMachineUsageCpuCounts, K_INTS, F(_cpu_counts)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef F

MachineUsage::MachineUsage() {}

MachineUsage::~MachineUsage() {
}

int MachineUsage::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<MachineUsage>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    return Context::encode(s);
}

int MachineUsage::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<MachineUsage>* t = attrs(n);
    const qv_job::Attr<MachineUsage>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int MachineUsage::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        // Attributes with default values are left out, so their number varies and an end id has to
        // close them.
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* MachineUsage::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<MachineUsage>* t = attrs(n);
    const qv_job::Attr<MachineUsage>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

// Adding {0,1,2} and then {5} gives the processors 0 1 2 5 and the counts 3 1. An empty entry adds
// a count of 0 and so keeps its place.
void MachineUsage::addCpuUsage(const Vector<int>& cpus) {
    for (int i = 0; i < cpus.size(); ++i) _cpus.insert(cpus[i]);
    _cpu_counts.insert(cpus.size());
}

Vector<string> MachineUsage::cpuUsageTexts() const {
    Vector<string> out;
    int at = 0;
    for (int e = 0; e < _cpu_counts.size(); ++e) {
        int n = _cpu_counts[e];
        // Counts may come from a peer or a setter and need not fit the list. Comparing with what
        // remains avoids overflow in at + n. With 4 processors and counts 3 and 2, the second
        // entry needs 2 of the remaining 1, so the loop ends with one text; later entries go too,
        // as their start is unknown.
        if (n < 0 || n > _cpus.size() - at) break;
        Vector<int> one;
        for (int i = 0; i < n; ++i) one.insert(_cpus[at + i]);
        at += n;
        out.insert(qv_job::cpuRangesText(one));
    }
    return out;
}

