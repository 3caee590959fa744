/*
 * Counts the holders of a processor record under a semaphore and routes its three data members.
 * The count and its lock are local to the process and are not routed, so a decoded record keeps
 * the count it already had.
 */
#include "CpuUsage.h"

#include "QvExcept.h"
#include "QvStream.h"

int CpuUsage::get_ref(const char*) {
    // The count is changed and copied to n under the lock, so two threads cannot get the same
    // result from one change. With a count of 1, get_ref returns 2.
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
}

int CpuUsage::rel_ref(const char*) {
    ref_lock.p();
    int n = --ref_count;
    // The lock is a member of this object, so it has to be released before delete this destroys
    // it.
    ref_lock.v();
    if (n < 0) qvexcept("CpuUsage reference count below 0", __FILE__, __LINE__);
    // Just one caller can see the step from 1 to 0, because n was taken under the lock. After the
    // delete the object is gone, and the return below uses the local n, not ref_count.
    if (n == 0) delete this;
    return n;
}

int CpuUsage::route(QvStream& s) {
    // The && chain stops at the first member that fails and the result is then 0. A failed decode
    // can therefore leave the earlier members already replaced. Both directions use this one
    // order, so changing it changes the stream layout.
    return _cpus.route(s) && s.route(_cpu_cnt) && _mcm_ids.route(s);
}
