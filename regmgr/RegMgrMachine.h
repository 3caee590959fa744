// RegMgrMachine: the region manager's machine object. Every machine the core
// library creates in this daemon is one of these, through
// RegMgrDaemon::allocRegMgrMachine.
//
// The startd information time is the machine's time stamp: every startd
// report, shut-down notice and mark-down sets it. Flag word bits used: 0x4
// startd available, 0x200 heard from, 0x1000 startd update seen (both needed
// before the machine is relayed).
#ifndef QV_REGMGR_REGMGRMACHINE_H
#define QV_REGMGR_REGMGRMACHINE_H

#include "Datum.h"
#include "LockHold.h"
#include "QvMachine.h"
#include "QvString.h"

class QvStream;

class RegMgrMachine : public QvMachine {
public:
    RegMgrMachine() {}
    ~RegMgrMachine() override {}

    // Inside the relay to the resource manager (0xBC0000E4) only machines
    // with changes whose startd has reported are sent.
    int enableRoute() override;
    void heardFrom() override;

    // Applies one startd report read from `stream`; nonzero when taken.
    int startdInfo(QvStream& stream);
    // Decodes the machine group instance of a report and files the machine
    // under an instance of its group; the decoding result. The caller holds
    // the machine's lock for writing.
    int receive_machine_group_instance(QvStream& stream);
    // Marks the startd down (RAS record QV001001); the caller holds the lock
    // for writing.
    void startd_down();

    // Whether the report in `body` decodes whole (instance, then this
    // machine's object) into scratch objects; nothing of this machine changes.
    bool reportDecodes(datum* body);
    // Applies a machine object alone (120, 191) when it decodes whole; what
    // a startd may not change is kept. The caller holds the lock for writing.
    bool receiveMachineObject(datum* body);

};

// Holds of a region machine's own traced lock.
typedef ObjectReadHold<RegMgrMachine> MachineReadHold;
typedef ObjectWriteHold<RegMgrMachine> MachineWriteHold;

#endif
