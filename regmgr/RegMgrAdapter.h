// RegMgrAdapter: an adapter watched through its heartbeat datagrams. The
// adapter status path (pairing, heartbeat reception, interface monitoring)
// is not part of this daemon yet: no adapter is watched, so the operations
// the resource manager link calls have nothing to act on and only log.
#ifndef QV_REGMGR_REGMGRADAPTER_H
#define QV_REGMGR_REGMGRADAPTER_H

class Machine;

class RegMgrAdapter {
public:
    // A new resource manager starts the heartbeat picture afresh.
    static void resetAllAdaptersHeartbeatStatus();
    // The machine no longer wants to be watched.
    static void removeAllAdaptersOfMachine(Machine* m);
};

#endif
