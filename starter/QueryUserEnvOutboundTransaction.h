// QueryUserEnvOutboundTransaction (242): asks a job step's starter, on the
// step's Unix-domain socket, for the step's user name and environment.
#ifndef QV_QUERYUSERENVOUTBOUNDTRANSACTION_H
#define QV_QUERYUSERENVOUTBOUNDTRANSACTION_H

#include "MachineQueue.h"
#include "QvString.h"
#include "TransAction.h"

class QueryUserEnvOutboundTransaction : public OutboundTransAction {
public:
    // `envp` and `uname` are the caller's: the reply's environment (a new
    // null-ended array) and user name go there; `envp` stays null until a
    // whole reply has been read.
    QueryUserEnvOutboundTransaction(char**& envp, string& uname);
    ~QueryUserEnvOutboundTransaction() override;

    void do_command() override;
    // Retries while at most retryMax attempts have failed (four in all).
    int reInit(int failures) override;

    int retryCount;
    int retryMax;

private:
    char**& envp;
    string& uname;
};

// The queue to a starter's socket. A reply is believed only from a starter
// running as root or as the product's user: a socket that anyone else made
// at that name counts as a failed attempt.
class StarterQueue : public MachineQueue {
public:
    StarterQueue(const string& path, long product_uid);

protected:
    FileDesc* connectStream(bool reserved_port = false) override;

private:
    long product_uid_;
};

#endif
