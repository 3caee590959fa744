/*
 * Connects a control command to the client interface and its configuration, and carries its
 * request to the master daemon on a given host. The constructor obtains the connection and
 * settings that the other methods depend on, and the destructor gives the connection back. Sending
 * is one exchange per connection: a routed header and the parameters go out as one record, then a
 * single integer is read as the answer.
 */
#include "ControlCommand.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdminPrivilege.h"
#include "AllCommands.h"
#include "ConfigKeywords.h"
#include "CtlParms.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvPaths.h"
#include "QvStream.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"
#include "TransAction.h"

ControlCommand::ControlCommand(const char* name)
    : theApiProcess(nullptr),
      ctlParms(nullptr),
      myName(name),
      configuratorExecutable(QV_CONFIGURATOR_PATH),
      transactionReturnCode(0),
      retry_max(1),
      connection(nullptr) {
    CtlParms::registerType();
    QvError* err = nullptr;
    // The client interface makes the client process object and reads the
    // configuration; the connection keeps the object for this command's life.
    if (qvr_init_resmgr(QVR_API_VERSION, &connection, &err) == QVR_API_OK)
        theApiProcess = ResourceManagerApiProcess::theApiProcess;
    delete err;
    config_file = MasterConfigData::fileToRead();
    // When the client interface or the configuration did not load, the constructor still completes
    // and masterExecutable keeps its default value.
    if (settings()) masterExecutable = settings()->master;
}

ControlCommand::~ControlCommand() {
    QvError* err = nullptr;
    if (connection) qvr_free_resmgr(&connection, &err);
    delete err;
}

// Null when initialisation failed or no configuration is loaded, so callers must test the result
// before using it.
const ConfigSettings* ControlCommand::settings() const {
    return theApiProcess && ResourceManagerApiProcess::theConfig ? theApiProcess->settings() : nullptr;
}

int ControlCommand::configFlags() const {
    QvConfig* c = ResourceManagerApiProcess::theConfig;
    MasterConfigData* m = c ? c->masterConfigData() : nullptr;
    return m ? m->_flags : 0;
}

// The file test comes first: -8 means the configuration file cannot be examined, and any other
// result is that of the administrator check.
int ControlCommand::verifyConfig() {
    struct stat st;
    if (::stat(config_file.c_str(), &st) != 0) return -8;
    return AdminPrivilege::localAdministratorCheck(settings());
}

// Returns 1 when the master answered, even if it refused; transactionReturnCode then tells 0 from
// -3. On a return of 0 that code is still 0, so the return value must be looked at first. The
// caller's parms are filled in with the user, time and protocol version.
int ControlCommand::sendTransaction(CtlParms* parms, int, const string& host) {
    transactionReturnCode = 0;
    const ConfigSettings* s = settings();
    if (!theApiProcess || !s || !parms) return 0;
    parms->name = AdminPrivilege::invokingUser();
    parms->uid = (int)::getuid();
    parms->timestamp = (int)::time(nullptr);
    parms->version = QV_PROTOCOL_VERSION;
    string unix_path = string(s->comm) + "/Quov_master_stream";
    // A retry_max of zero or less still gives one attempt. Each attempt opens a new connection and
    // sends the whole request again, without a pause between them.
    for (int attempt = 0; attempt < (retry_max > 0 ? retry_max : 1); ++attempt) {
        string why;
        FileDesc* fd = theApiProcess->connectDaemon(host, s->master_stream_port, unix_path, why);
        if (!fd) {
            dprintfx(D_FULLDEBUG, "%s: Cannot connect to the master on %s: %s.\n", myName.c_str(), host.c_str(),
                     why.c_str());
            continue;
        }
        QvStream stream(fd, XDR_ENCODE, true);
        stream.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactMaster, (unsigned)ControlCmd));
        stream.encode();
        if (!stream.routeHeader() || !stream.route(static_cast<Element&>(*parms)) || !stream.endofrecord(1)) {
            dprintfx(D_FULLDEBUG, "%s: The control request cannot be sent to %s.\n", myName.c_str(), host.c_str());
            continue;
        }
        stream.decode();
        int reply = 1;
        if (!stream.route(reply)) {
            dprintfx(D_FULLDEBUG, "%s: The master on %s sent no answer.\n", myName.c_str(), host.c_str());
            continue;
        }
        stream.skiprecord();
        // Any non-zero answer becomes -3, so a reply of 5 and a reply of 1 look the same to the
        // caller.
        transactionReturnCode = reply == 0 ? 0 : -3;
        return 1;
    }
    return 0;
}
