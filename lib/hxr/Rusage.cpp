/*
 * Turns the system's usage record into a fixed array of 64-bit words and routes that array as a
 * single attribute. Encode and decode must agree on the order: id, array type, element type, then
 * the values.
 */
#include "Rusage.h"

#include <sys/resource.h>

#include "QvAttrRoute.h"
#include "QvStream.h"
#include "VectorRoute.h"

void Rusage::set(const struct rusage& r) {
    // The cast comes before the multiplication so the product is formed in 64 bits; 2 s and 500000
    // us give 2500000.
    _usage[0] = (int64_t)r.ru_utime.tv_sec * 1000000 + r.ru_utime.tv_usec;
    _usage[1] = (int64_t)r.ru_stime.tv_sec * 1000000 + r.ru_stime.tv_usec;
    _usage[2] = r.ru_maxrss;
    _usage[3] = r.ru_ixrss;
    _usage[4] = r.ru_idrss;
    _usage[5] = r.ru_isrss;
    _usage[6] = r.ru_minflt;
    _usage[7] = r.ru_majflt;
    _usage[8] = r.ru_nswap;
    _usage[9] = r.ru_inblock;
    _usage[10] = r.ru_oublock;
    _usage[11] = r.ru_msgsnd;
    _usage[12] = r.ru_msgrcv;
    _usage[13] = r.ru_nsignals;
    _usage[14] = r.ru_nvcsw;
    _usage[15] = r.ru_nivcsw;
    // The last two words take nothing from the record and are zeroed so no earlier value stays.
    _usage[16] = 0;
    _usage[17] = 0;
}

Rusage& Rusage::operator=(const Rusage& o) {
    for (int i = 0; i < WORDS; ++i) _usage[i] = o._usage[i];
    return *this;
}

int Rusage::encode(QvStream& s) {
    SimpleVector<long long> v(0, 5);
    for (int i = 0; i < WORDS; ++i) v.insert(_usage[i]);
    int id = QV_VarRusageWords, type = QV_ArrayType, et = QV_Int64Type;
    return s.route(id) && s.route(type) && s.route(et) && qv_route::route_vector(s, v) && Context::encode(s);
}

int Rusage::decode(QV_Specification id, QvStream& s) {
    if ((int)id != QV_VarRusageWords) return Context::decode(id, s);
    int type = 0, et = 0;
    if (!s.route(type) || !s.route(et) || type != QV_ArrayType || et != QV_Int64Type) return 0;
    SimpleVector<long long> v(0, 5);
    if (!qv_route::route_vector(s, v)) return 0;
    // Clearing waits until the array has been read, so a failed read keeps the old words. A
    // shorter array leaves the rest 0; words past WORDS are dropped.
    clearUsage();
    for (int i = 0; i < v.size() && i < WORDS; ++i) _usage[i] = v.rep[i];
    return 1;
}

int Rusage::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return Context::route(s);
    return 1;
}
