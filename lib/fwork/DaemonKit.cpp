/*
 * Shared building blocks for daemons: a numeric address test, the installation of the default RAS
 * module, and the ordered end of a process, whose optional hooks are skipped when unset.
 */
#include "DaemonKit.h"

#include <arpa/inet.h>

#include "Dprintf.h"
#include "NetProcess.h"
#include "Printer.h"
#include "QvPaths.h"
#include "RASModule.h"
#include "Thread.h"

bool isNumericAddress(const char* name) {
    if (!name) return false;
    unsigned char buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

void installRasModule(const string& ras_dir, const string& log_dir, const char* file_name) {
    string dir = ras_dir;
    if (dir.empty()) dir = log_dir;
    string path = dir + "/" + file_name;
    RASModule* old = RASModule::getDefRASModule();
    // The same path is not enough: a module that is no longer enabled is finalised and replaced.
    if (old && old->logPath() == path && old->isEnvEnabled()) return;
    if (old) old->finalize();
    RASModule* ras = new RASModule(path.c_str(), 10, 1000, QV_RASMRG_PATH, "python", "w");
    RASModule::setDefRASModule(ras);
    ras->setEnable(true);
}

void DaemonShutdown::run(NetProcess& process) const {
    // The qualified name calls NetProcess's own shutdown, bypassing any override in a derived
    // class.
    process.NetProcess::shutdown();
    if (afterFramework) afterFramework();
    process.wakeUpListenSockets();
    if (afterWake) afterWake();
    if (finalizeRas) {
        RASModule* ras = RASModule::getDefRASModule();
        if (ras) ras->finalize();
    }
    // Control goes back before the wait below, so this thread does not keep the configuration lock
    // while listener threads finish.
    if (QvNetProcess::theQvNetProcess && Thread::holdsControl()) {
        Thread::loseControl();
        if (traceWho)
            dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                     traceWho, NetProcess::config_lock.state(), NetProcess::config_lock.sharedCount());
    }
    process.waitForListenSockets();
    if (afterListeners) afterListeners();
    Printer* p = Printer::getDefPrinter();
    if (p) {
        if (dumpLogs && dumpLogs()) p->dumpLogsToFile();
        p->disablePrint();
    }
}
