/*
 * Routes one record in a fixed field order that both ends must share, stopping at the first
 * failure.
 */
#include "ZrcStat.h"

#include "NetStream.h"

int ZrcStat::route(NetStream& s) {
    // The `long` copies are written back afterwards, so the same body serves reading and writing.
    long cpu = (long)cpu_total, rhw = (long)real_high_water, vs = (long)virtual_snapshot,
         vhw = (long)virtual_high_water;
    int ok = s.route(step_id) && s.route(cpu_snapshot) && s.route(cpu) && s.route(real_snapshot) && s.route(rhw) &&
             s.route(vs) && s.route(vhw) && s.route(large_page_snapshot);
    cpu_total = cpu;
    real_high_water = rhw;
    virtual_snapshot = vs;
    virtual_high_water = vhw;
    return ok ? 1 : 0;
}
