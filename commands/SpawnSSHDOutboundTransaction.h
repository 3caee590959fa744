// SpawnSSHDOutboundTransaction (241): asks a startd to start an sshd for a
// job step on its machine. The request names the step; the reply is one
// record holding one int, the port the sshd listens on or a negative code
// (docs/wire.md).
#ifndef QV_SPAWNSSHDOUTBOUNDTRANSACTION_H
#define QV_SPAWNSSHDOUTBOUNDTRANSACTION_H

#include "QvString.h"
#include "StartdStartTransaction.h"

class SpawnSSHDOutboundTransaction : public StartdStartTransaction {
public:
    // `port` is the caller's: -2 until a reply has been read, then the
    // startd's answer.
    SpawnSSHDOutboundTransaction(int retry_max, const string& step, int* port);
    ~SpawnSSHDOutboundTransaction() override;

    void do_command() override;
    // Retries while at most retryMax attempts have failed (six in all with
    // the limit 5), and only while the request has not reached the startd
    // whole: an sshd is never started twice.
    int reInit(int failures) override;

private:
    string step_;
    int* port_;
};

#endif
