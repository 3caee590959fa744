// The master's transactions.
//
// Inbound (the master's command table):
//   71  ControlCommand           a control request (CtlParms); reply int 0 or -1
//   121 DisableSavelogCommandIn  a local daemon cannot write the save-log directory
//   (13, 79 and 224: MasterConfigService.h; the failover and the
//   notifications, 66-70, 189, 192-200: FailoverCommands.h)
//
// Outbound, to the daemons of this machine (stream transactions queued to the
// daemon's queue, which owns them):
//   45 DrainCommand, 46 ResumeCommand, 47 FlushCommand, 48 SuspendCommand,
//   170 DumplogsCommand, 229 DumplocksCommand   empty bodies
//   61 AcctEventCommand, 85 DrainClassCommand,
//   86 ResumeClassCommand                       the control parameters
//   111, 112, 113, 145 BinaryControlCommand     an on/off integer; reply int
#ifndef QV_MASTER_MASTERCOMMANDS_H
#define QV_MASTER_MASTERCOMMANDS_H

#include "AllCommands.h"
#include "CtlParms.h"
#include "TransAction.h"

class NetProcess;

class ControlCommand : public InboundTransAction {
public:
    ControlCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// A command whose body is only the end of the record.
class PlainMasterCommand : public OutboundTransAction {
public:
    explicit PlainMasterCommand(int code) : OutboundTransAction(code, SockStream) {}
    void do_command() override;
};

class DrainCommand : public PlainMasterCommand {
public:
    DrainCommand() : PlainMasterCommand(DrainCmd) {}
};
class ResumeCommand : public PlainMasterCommand {
public:
    ResumeCommand() : PlainMasterCommand(ResumeCmd) {}
};
class FlushCommand : public PlainMasterCommand {
public:
    FlushCommand() : PlainMasterCommand(FlushCmd) {}
};
class SuspendCommand : public PlainMasterCommand {
public:
    SuspendCommand() : PlainMasterCommand(SuspendCmd) {}
};
// Dump requests are not retried.
class DumplogsCommand : public PlainMasterCommand {
public:
    DumplogsCommand() : PlainMasterCommand(DumplogsCmd) {}
    int reInit(int) override { return DEQUEUE; }
};
class DumplocksCommand : public PlainMasterCommand {
public:
    DumplocksCommand() : PlainMasterCommand(DumplocksCmd) {}
    int reInit(int) override { return DEQUEUE; }
};

// A command that carries the control parameters (a counted reference).
class ParmsMasterCommand : public OutboundTransAction {
public:
    ParmsMasterCommand(int code, CtlParms* p);
    ~ParmsMasterCommand() override;
    void do_command() override;
    CtlParms* ctlparms;
};

class AcctEventCommand : public ParmsMasterCommand {
public:
    explicit AcctEventCommand(CtlParms* p) : ParmsMasterCommand(AcctEventCmd, p) {}
};
class DrainClassCommand : public ParmsMasterCommand {
public:
    explicit DrainClassCommand(CtlParms* p) : ParmsMasterCommand(DrainClassCmd, p) {}
};
class ResumeClassCommand : public ParmsMasterCommand {
public:
    explicit ResumeClassCommand(CtlParms* p) : ParmsMasterCommand(ResumeClassCmd, p) {}
};

// An on/off switch (111, 112, 113, 145): tried at most four times.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int code, int on_off) : OutboundTransAction(code, SockStream), _on_off(on_off), retries_left(3) {}
    void do_command() override;
    int reInit(int) override;
    // "ControlLogCmd", "ControlSavelogCmd", ... for the switch codes.
    static const char* transactionName(int code);
    int _on_off;
    int retries_left;
};

#endif
