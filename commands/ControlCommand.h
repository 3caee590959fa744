// ControlCommand: the client side of a daemon control request (command 71)
// for qvrctl. It reads the configuration through the client process object
// (ResourceManagerApiProcess, made by the client interface), checks that the
// command may go on (verifyConfig) and sends the request to a machine's
// master (sendTransaction): over the master's Unix-domain socket
// (COMM/Quov_master_stream) for this machine, where SO_PEERCRED names the
// user, else over TCP to its stream port from a reserved source port when
// the command runs as root or set-user-id root (AdminPrivilege.h).
//
// The master has an inbound class of the same name (master/MasterCommands.h);
// this one lives in the qvrctl library only (commands/CMakeLists.txt), so
// the two never meet in one link.
#ifndef QV_CTL_CONTROLCOMMAND_H
#define QV_CTL_CONTROLCOMMAND_H

#include "QvString.h"

class CtlParms;
class QvrConnection;
class ResourceManagerApiProcess;
struct ConfigSettings;

class ControlCommand {
public:
    explicit ControlCommand(const char* name);
    ~ControlCommand();

    // 0: the configuration is there and the caller may send; -1 the
    // configuration cannot be read; -2 it names no administrator
    // (QUOV_ADMIN); -3 the caller is not an administrator; -8 the master
    // configuration file is missing (configFileName() names it). The
    // caller is the user of the login name (LOGNAME, USER) or of the real
    // uid: a courtesy check only, the master checks the user the
    // connection vouches for.
    int verifyConfig();

    // Sends `parms` (with the real uid's user and uid filled in) to the
    // master on `host`. 1 when the master answered: transactionReturnCode
    // is then 0 (accepted) or -3 (refused); 0 when no answer could be had.
    int sendTransaction(CtlParms* parms, int daemon, const string& host);

    // The configuration read (null when verifyConfig found none).
    const ConfigSettings* settings() const;
    const string& configFileName() const { return config_file; }
    // The configuration source bits (Config_flags_t), 0 without one.
    int configFlags() const;

    ResourceManagerApiProcess* theApiProcess;
    CtlParms* ctlParms;
    string myName;
    string masterExecutable;
    string configuratorExecutable;
    int transactionReturnCode;
    int retry_max;

private:
    ControlCommand(const ControlCommand&) = delete;
    ControlCommand& operator=(const ControlCommand&) = delete;

    QvrConnection* connection;
    string config_file;
};

#endif
