// SpawnTaskOutboundTransaction (240): asks a startd to start a task of a job
// step on its machine. The request names the step, the command text and the
// stdio flag; the reply is one record holding one int (0 started, or a
// negative code), after which the task's output follows on the connection as
// plain bytes until the startd closes it (docs/wire.md).
#ifndef QV_SPAWNTASKOUTBOUNDTRANSACTION_H
#define QV_SPAWNTASKOUTBOUNDTRANSACTION_H

#include "QvString.h"
#include "StartdStartTransaction.h"

class SpawnTaskOutboundTransaction : public StartdStartTransaction {
public:
    // `result` is the caller's: -2 until a reply has been read, then the
    // startd's code; on 0 `descriptor` holds a descriptor of the connection
    // (above 2, close-on-exec), which carries the task's output.
    SpawnTaskOutboundTransaction(const string& step, const string& command, int stdio, int& result, int& descriptor);
    ~SpawnTaskOutboundTransaction() override;

    void do_command() override;
    // Retries while at most retryMax attempts have failed (six in all), and
    // only while the request has not reached the startd whole: a task is
    // never started twice.
    int reInit(int failures) override;

private:
    string step_;
    string command_;
    int stdio_;
    int& result_;
    int& descriptor_;
};

// Reads one record of exactly one int from `fd` without reading past it
// (plain bytes may follow the record); waits at most `timeout_ms` for each
// piece. 1 with the value, 0 otherwise.
int readIntRecord(int fd, int& value, int timeout_ms);

#endif
