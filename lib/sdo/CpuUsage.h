// CpuUsage: a record of the processors in use (a bit per processor, their
// number and the multi-chip module ids), shared by reference count: the
// creator takes the first reference, the rel_ref that reaches 0 deletes it,
// a count below 0 aborts. Routed as the bit array, the count and the ids.
#ifndef QV_CPUUSAGE_H
#define QV_CPUUSAGE_H

#include "BitArray.h"
#include "Semaphore.h"
#include "Vector.h"

class QvStream;

class CpuUsage {
public:
    CpuUsage() : _cpu_cnt(0), _mcm_ids(0, 5), ref_count(0), ref_lock(1, 0, SEM_DEFAULT) {}
    virtual ~CpuUsage() {}

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return ref_count; }
    virtual int route(QvStream& s);

    BitArray _cpus;
    int _cpu_cnt;
    Vector<int> _mcm_ids;
    int ref_count;
    Semaphore ref_lock;

private:
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;
};

#endif
