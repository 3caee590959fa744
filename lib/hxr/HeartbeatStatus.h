// The heartbeat state of an adapter or a machine, as the region manager sees it.
#ifndef QV_HEARTBEATSTATUS_H
#define QV_HEARTBEATSTATUS_H

// Fixed to int: a value read from the wire is kept as it came.
typedef enum : int {
    HB_UNKNOWN = 0,
    HB_UP = 1,
    HB_DOWN = 2,
    HB_REGION_DOWN = 3
} HeartbeatStatus_t;

// "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN"; any other value is "HB_UNKNOWN".
inline const char* heartbeatStatusName(int s) {
    switch (s) {
    case HB_UP: return "HB_UP";
    case HB_DOWN: return "HB_DOWN";
    case HB_REGION_DOWN: return "HB_REGION_DOWN";
    default: return "HB_UNKNOWN";
    }
}

#endif
