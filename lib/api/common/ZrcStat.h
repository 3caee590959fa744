// ZrcStat: the workload statistics a startd keeps of one step on its
// machine (CPU, real, virtual and large-page memory), as the client
// interface returns them for a QVR_ZRCSTAT_QUERY asked of a startd
// (QVR_QUERY_STARTD). The wire form is in docs/wire.md (command 265).
#ifndef QV_ZRCSTAT_H
#define QV_ZRCSTAT_H

#include <cstdint>

#include "QvString.h"

class NetStream;

struct ZrcStat {
    string step_id;
    int cpu_snapshot = 0;
    int64_t cpu_total = 0;
    int real_snapshot = 0;
    int64_t real_high_water = 0;
    int64_t virtual_snapshot = 0;
    int64_t virtual_high_water = 0;
    int large_page_snapshot = 0;

    // Writes or reads the record on the stream's direction: 1, or 0 on failure.
    int route(NetStream& s);
};

#endif
