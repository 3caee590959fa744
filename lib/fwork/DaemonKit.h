// The pieces every daemon (resource manager, region manager, master) is built
// from, so that none writes them again. Each is composed where the daemon
// needs it; none is a base class.
//
//   isNumericAddress(name)          whether a host name is an IPv4 or IPv6
//                                   address in the form connections take
//   installRasModule(dir, log, f)   the daemon's RAS file <dir>/<f> (dir
//                                   RAS_DIR, else LOG) as the default module
//   DaemonShutdown                  the order in which a daemon ends
//
// The configuration read hold is ConfigReadHold.h; the master configuration
// file and the configuration it names are read by MasterFileLoad (lib/config).
#ifndef QV_DAEMONKIT_H
#define QV_DAEMONKIT_H

#include <functional>

#include "QvString.h"

class NetProcess;

// Whether `name` is a numeric address (inet_pton AF_INET or AF_INET6): such a
// host is known by that address and is neither resolved nor cut at a dot.
bool isNumericAddress(const char* name);
inline bool isNumericAddress(const string& name) { return isNumericAddress(name.c_str()); }

// Makes <ras_dir>/<file_name> (<log_dir>/<file_name> when `ras_dir` is empty)
// the default RAS module. A module already writing that file is kept, so that
// records queued to it are not lost and the file is not opened twice; one
// writing another file is finalised first.
void installRasModule(const string& ras_dir, const string& log_dir, const char* file_name);

// The order in which a daemon ends, after its own first steps (its timers,
// the events that announce the end):
//   1. the framework stops (QvNetProcess::shutdown: queues, listeners)
//   2. afterFramework            (the daemon's: waiting readers give up, ...)
//   3. the listener threads are woken
//   4. afterWake
//   5. the RAS module is finalised (when finalizeRas)
//   6. the calling thread gives back thread control when it has it (signal
//      handlers run without it); traced under D_LOCKING when traceWho is set
//   7. the listener threads are waited for
//   8. afterListeners            (threads of the daemon's own)
//   9. the log printer stops printing, after dumping its buffered logs when
//      dumpLogs (asked here, after afterListeners) says so
// The daemon exits after run() with its status.
struct DaemonShutdown {
    std::function<void()> afterFramework;
    std::function<void()> afterWake;
    std::function<void()> afterListeners;
    bool finalizeRas = true;
    std::function<bool()> dumpLogs;
    const char* traceWho = nullptr;

    void run(NetProcess& process) const;
};

#endif
