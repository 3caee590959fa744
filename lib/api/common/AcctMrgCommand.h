// AcctMrgCommand: the client of qvracctmrg. It reads the configuration
// through the client process object, checks that the caller may collect,
// names the global history file and fetches each schedd's job (or
// reservation) history into it with ScheddHistoryCmd (266, docs/wire.md),
// from a reserved source port where the command may bind one
// (AdminPrivilege.h), so the schedd believes the user it names.
#ifndef QV_ACCTMRGCOMMAND_H
#define QV_ACCTMRGCOMMAND_H

#include <stdint.h>

#include "QvString.h"

class QvrConnection;
class ResourceManagerApiProcess;
struct ConfigSettings;

class AcctMrgCommand {
public:
    // The results of one host (transactionReturnCode).
    enum {
        HISTORY_OK = 1,       // the history was added to the file (bytesXfer bytes)
        NO_CONNECTION = 0,    // the schedd could not be reached
        NOT_SENT = -1,        // the request could not be sent, or was not answered
        NO_SPACE = -2,        // the file system of the file has not the room
        EMPTY_HISTORY = -3,   // the schedd's history file is empty
        NO_HISTORY = -4,      // the schedd has no history file
        RECEIVE_FAILED = -5,  // the history broke off (or the file could not be written)
        REFUSED = -6          // the schedd refused the user
    };

    AcctMrgCommand(const char* name, bool reservation);
    ~AcctMrgCommand();

    // 0, or -1 (no configuration), -2 (QUOV_ADMIN names nobody), -3 (the
    // caller is no administrator): see AdminPrivilege::localAdministratorCheck.
    int verifyConfig();
    // Names the file: the directory, then "globalhist." (with -R
    // "reservation_globalhist.") and the local time as YYYYMMDDHHmm; the
    // file is made new (never through a symbolic link, never over an
    // existing file). 0, or -1 with errno when it cannot be made.
    int buildFileName();
    // Fetches the history of the schedd on `host` and appends it to the
    // file; the result is in transactionReturnCode (and returned).
    int sendTransaction(int daemon, const string& host);
    // Removes the file when no host added anything.
    void finish();

    const ConfigSettings* settings() const;

    ResourceManagerApiProcess* theApiProcess;
    string myName;
    string directory;
    string historyFile;
    uint64_t bytesXfer;
    int transactionReturnCode;
    int retry_max;
    bool reservation;

private:
    AcctMrgCommand(const AcctMrgCommand&) = delete;
    AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

    int fetch(const string& host);

    QvrConnection* connection;
    int file_fd;
    uint64_t written;
};

#endif
