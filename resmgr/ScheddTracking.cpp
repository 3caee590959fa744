/*
 * Keeps the resource manager's picture of each schedd current and answers it. A schedd's report is
 * taken off the connection as raw bytes, queued on its machine and decoded there by scheddInfo,
 * which acts when the reported state and QVM_SCHEDD_UP disagree. Coming up goes through
 * schedd_reset, which queues the full list of scheduler registrations to that schedd. The handlers
 * for registrations, event queue notices, startd versions and spool moves work on the same
 * machines and registration table. Where the queue lock and a machine's lock are both needed, the
 * queue lock comes first.
 */
#include "ScheddTracking.h"

#include <errno.h>
#include <time.h>

#include <memory>

#include "BT_Path.h"
#include "CollectorCmd.h"
#include "ConfigReadHold.h"
#include "ConnectionStream.h"
#include "Dprintf.h"
#include "Job.h"
#include "LockHold.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RawBody.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "RmEvent.h"
#include "RmRegistrationParms.h"

namespace {

typedef ObjectReadHold<ResMgrMachine> MachineReadHold;
typedef ObjectWriteHold<ResMgrMachine> MachineWriteHold;

// The handlers log the peer before they know whether there is a machine object, so a null machine
// must still give a printable name.
const char* peerName(Machine* m) { return m ? m->getName().c_str() : "unknown"; }

// Every machine of the registry in name order, with a reference each.
void allMachines(std::vector<ResMgrMachine*>& out) {
    // The reference is taken inside the walk, so each machine outlives the walk and the list can
    // be used after it. The caller owes one rel_ref per entry, which releaseAll pays.
    static const char* const who = __PRETTY_FUNCTION__;
    forEachMachineOf<ResMgrMachine>([&out](ResMgrMachine* m) {
        m->get_ref(who);
        out.push_back(m);
    });
}

// Gives back one reference per entry and empties the list, so a second call on the same list
// releases nothing twice.
void releaseAll(std::vector<ResMgrMachine*>& l) {
    for (ResMgrMachine* m : l) m->rel_ref(__PRETTY_FUNCTION__);
    l.clear();
}

}  // namespace

const int kScheddReportAttributes[] = {QV_VarScheddState,     QV_VarScheddTotalJobs,     QV_VarScheddIdle,
                                       QV_VarScheddPending,   QV_VarScheddStarting,      QV_VarScheddRunning,
                                       QV_VarScheddUnexpanded, QV_VarScheddHeld,         QV_VarScheddRemoved,
                                       QV_VarScheddRemovePending, QV_VarScheddCompleted, QV_VarScheddSubmitOnly};
// Derived from the table, so an attribute added above is counted without a change here: twelve
// ints of 4 bytes make 48 / 4 = 12.
const int kScheddReportAttributeCount = (int)(sizeof kScheddReportAttributes / sizeof kScheddReportAttributes[0]);

// ---------------------------------------------------------------- active schedds

void get_active_schedds(std::vector<ResMgrMachine*>& mach_list, int schedd_host) {
    // Appends to mach_list and never clears it. A nonzero schedd_host selects by the QVM_SCHEDD_UP
    // flag, that is, by what this daemon has recorded; zero selects by configuration and by the
    // state the schedd last gave. The two can differ: a machine whose state is 0 but whose flag is
    // still clear is found only with zero, provided that it is current and a schedd host.
    static const char* const who = "void get_active_schedds(std::vector<ResMgrMachine*>&, int)";
    std::vector<ResMgrMachine*> all;
    allMachines(all);
    for (ResMgrMachine* m : all) {
        bool take;
        {
            dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, m->getName().c_str());
            // The read lock covers only the test. Each machine is locked and let go in turn, so no
            // two machine locks are held together, and the answer may be out of date once the
            // caller gets the list.
            MachineReadHold hold(*m, who);
            if (schedd_host) {
                take = (m->getFlags() & QVM_SCHEDD_UP) != 0;
                if (take)
                    dprintfx(D_FULLDEBUG, "%s, schedd daemon on machine %s is running\n", who, m->getName().c_str());
            } else {
                take = m->isCurrent() && m->get_schedd_host() && m->get_schedd_state() == 0;
            }
        }
        if (take) {
            // A second reference, for the caller's list. The one from allMachines ends at
            // releaseAll below, so without this one the caller would hold machines it has no claim
            // on.
            m->get_ref(who);
            mach_list.push_back(m);
        }
    }
    releaseAll(all);
}

// ---------------------------------------------------------------- the machine's schedd side

int ResMgrMachine::scheddInfo(QvStream& stream) {
    // Decodes first, then checks the fence, then applies the figures under the write lock, and
    // last brings the up flag into line with the state. A return of 0 means that the report could
    // not be decoded; a fenced schedd's report is dropped but still returns the decoder's nonzero
    // result, so the transaction counts as done.
    static const char* const who = "int ResMgrMachine::scheddInfo(QvStream&)";
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", _name.c_str());
    stream.decode();
    // The report is decoded whole into a scratch machine; only the schedd's
    // own attributes (kScheddReportAttributes: its state, queue figures and
    // submit-only mark) are taken from it, and only when all of it decoded.
    // The report is the schedd's whole machine: a figure it leaves out
    // counts as 0.
    std::unique_ptr<QvMachine> scratch(new QvMachine);
    Element* e = scratch.get();
    int rc = stream.route(e);
    if (!rc || e != scratch.get()) {
        // The decoder may hand back another element than the scratch machine. That one is released
        // here and the report refused, while the scratch machine is freed by its unique_ptr on
        // every path.
        if (e && e != scratch.get()) Element::release_decoded(e);
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        return 0;
    }
    if (get_schedd_fenced()) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", _name.c_str());
        return rc;
    }
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // Taken only after the whole report has been decoded, so a slow or broken decode never keeps
    // others from the machine.
    writeLock(who);
    takeAttributes(*scratch, kScheddReportAttributes, kScheddReportAttributeCount);
    set_time_stamp((int)time(nullptr));
    set_connected(1);
    // State 0 means running. State 0 with the flag clear gives true != false, so a reset is due;
    // state 0 with the flag set gives true != true, so nothing is; a nonzero state with the flag
    // set means that the schedd has to be taken down.
    auto due = [this] {
        const bool up = (getFlags() & QVM_SCHEDD_UP) != 0;
        const bool running = get_schedd_state() == 0;
        return running != up;
    };
    if (due() && d) {
        // The queue lock must be taken before the machine lock, so the machine lock is given up
        // and taken again. Taking the queue lock on top of it could deadlock with
        // ScheddResetCommand, which locks in the other order.
        unlock(who);
        d->lockQueues("ScheddInfoCommand::do_command");
        writeLock(who);
        // Between the unlock and the second writeLock another thread may have changed the flag or
        // the state, so both are read again. If they agree by now, neither branch runs and the
        // schedd is not reset or taken down twice.
        const bool up = (getFlags() & QVM_SCHEDD_UP) != 0;
        const bool running = get_schedd_state() == 0;
        if (!running && up)
            schedd_down();
        else if (running && !up)
            schedd_reset(ScheddResetCmd);
        d->unlockQueues("ScheddInfoCommand::do_command");
    }
    // Ends whichever writeLock is in force: the first one if no change was due, the second one if
    // the queues had to be locked in between.
    unlock(who);
    return rc;
}

// Marks the schedd up and queues it the whole set of scheduler registrations, this daemon's own
// first and then those in the table, and tells the registered schedulers that the job manager is
// up. The caller must hold the machine's write lock; the callers here hold the queue lock as well,
// since a transaction is queued at the end.
void ResMgrMachine::schedd_reset(int cmd_code) {
    (void)cmd_code;
    LOCK_HELD_EXCLUSIVE(machineLock());
    static const char* const who = "void ResMgrMachine::schedd_reset(int)";
    // Has to come before setFlags: the clear bit is what tells a schedd that comes up from one
    // that resets while it is already up, and only the first is logged.
    if (!(getFlags() & QVM_SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", _name.c_str());
    set_schedd_state(0);
    setFlags(QVM_SCHEDD_UP);
    set_time_stamp((int)time(nullptr));
    // Bit 0x20 says a full list is on its way; it is cleared once the list
    // has been delivered or the schedd goes down. A schedd that resets again
    // meanwhile still gets the full list: it may have lost the first one.
    if (getFlags() & QVM_SEND_ALL)
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 _name.c_str());
    else
        setFlags(QVM_SEND_ALL);

    SchedulerRegistrationOutboundTransaction* t = new SchedulerRegistrationOutboundTransaction;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d) {
        RefHold<SchedulerRegistration> mine =
            RefHold<SchedulerRegistration>::adopt(d->getMySchedulerRegistration(), who);
        t->addSchedulerRegistration(mine.get());
        mine.reset();
        // Taken with the machine lock already held, so the order is machine, then registrations.
        // Code that holds this lock and then waits for a machine's write lock could deadlock with
        // a reset. It covers both the copy of the table and the queueing of the event, so no
        // registration can slip in between the two.
        WRITE_LOCK_HOLD(hold, d->_scheduler_registrations.lock, "scheduler_registrations");
        std::vector<SchedulerRegistration*> regs;
        d->_scheduler_registrations.registrations(regs);
        for (SchedulerRegistration* r : regs) {
            // Each entry from registrations() comes with a reference, which this hold takes over
            // and gives back at the end of the turn.
            RefHold<SchedulerRegistration> listed = RefHold<SchedulerRegistration>::adopt(r, who);
            t->addSchedulerRegistration(r);
        }
        dprintfx(D_FULLDEBUG, "Send QVR_JOB_MGR_UP_EVENT to all registered processes.\n");
        JobMgrUpRmEvent* ev = new JobMgrUpRmEvent;
        ev->machineName(_name);
        d->_scheduler_registrations.queueEvent(ev);
    }
    // REPLACE makes the receiver drop what it had, which fits a schedd that starts afresh. It also
    // marks this transaction as the one whose end clears QVM_SEND_ALL.
    t->_scheduler_registration_action = SCHEDULER_REGISTRATION_REPLACE;
    t->destination(QV_XactSchedd);
    // A list the queue does not take is not on its way.
    if (!queueSchedd(t)) clearFlags(QVM_SEND_ALL);
}

// Called without the machine lock, since it takes the lock itself. Contact alone sets the
// heard-from and connected marks; the reset follows only if the schedd's state is 0.
void ResMgrMachine::schedd_up() {
    static const char* const who = "void ResMgrMachine::schedd_up()";
    writeLock(who);
    setFlags(QVM_HEARD_FROM);
    if (!(getFlags() & QVM_CONNECTED)) set_connected(1);
    if (get_schedd_state() == 0 && ResMgrDaemon::theResMgr) {
        // Same exchange of locks as in scheddInfo: queues first, then the machine, and the state
        // is read again because it may have changed while the machine was unlocked.
        unlock(who);
        ResMgrDaemon::theResMgr->lockQueues("schedd_up");
        writeLock(who);
        if (get_schedd_state() == 0) schedd_reset(ScheddResetCmd);
        ResMgrDaemon::theResMgr->unlockQueues("schedd_up");
    }
    unlock(who);
}

// Returns 1 if the schedd is marked up. Otherwise it returns 0 and also withdraws the mark of a
// full list on its way, which is why a mere check needs the write lock.
int ResMgrMachine::check_schedd() {
    static const char* const who = "int ResMgrMachine::check_schedd()";
    MachineWriteHold hold(*this, who);
    if (getFlags() & QVM_SCHEDD_UP) return 1;
    clearFlags(QVM_SEND_ALL);
    return 0;
}

// ---------------------------------------------------------------- 19

void ScheddInfoInboundTransaction::do_command() {
    // Only takes the bytes off the connection; the decoding is left to a
    // ScheddInfoLocalTransaction on the machine's local queue. The connection's thread therefore
    // does not wait for the machine lock or the queue lock that scheddInfo needs.
    stream->decode();
    std::unique_ptr<datum> d(new datum);
    d->dptr = nullptr;
    d->dsize = 0;
    unsigned was = stream->bytesLimit();
    // The report may use the smaller of its own bound and the limit already in force, so this can
    // tighten the stream's limit but never widen it. The old limit is put back right after the
    // read, before the result is looked at, so that it also returns on failure.
    stream->setBytesLimit(kMachineReportBound < was ? kMachineReportBound : was);
    int rc = stream->route(d.get());
    stream->setBytesLimit(was);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", peerName(machine));
        ok_flag = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ ScheddInfo machine %s\n", peerName(machine));
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    if (!m) {
        // With no machine to queue it on, the buffer has no further owner. RawBody::destroy is
        // used because the unique_ptr would delete only the datum, not the bytes that dptr points
        // to.
        RawBody::destroy(d.release());
        return;
    }
    // From release() on, the local transaction owns the buffer and destroys it in its destructor,
    // whether or not its do_command has run.
    m->queueLocal(new ScheddInfoLocalTransaction(m, d.release()));
}

// Takes ownership of d; the caller must not use or free it afterwards.
ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(ResMgrMachine* m, datum* d)
    : OutboundTransAction(ScheddInfoTransaction, SockStream), resd_machine(m), data(d) {}

ScheddInfoLocalTransaction::~ScheddInfoLocalTransaction() { RawBody::destroy(data); }

void ScheddInfoLocalTransaction::do_command() {
    if (!data || !resd_machine) return;
    // Decodes from memory instead of a connection: the stream reads the buffer that the inbound
    // transaction filled, and data has to stay in place until scheddInfo returns.
    QvStream s(data, XDR_DECODE);
    ok_flag = resd_machine->scheddInfo(s) ? 1 : 0;
}

// ---------------------------------------------------------------- 22

void ScheddResetCommand::do_command() {
    // Answers a schedd that has started or lost its state. The order matters: first the
    // acknowledgement with the start of its job key range, then the reset that queues the
    // registrations, and last the versions of the running startds. If the range cannot be found or
    // sent, the machine is left as it was.
    static const char* const who = "virtual void ScheddResetCommand::do_command()";
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", peerName(machine));
    dprintfx(D_TRANSACTION, "@@@ ScheddReset machine %s\n", peerName(machine));
    stream->decode();
    stream->skiprecord();
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!m || !d) return;
    if (m->get_schedd_fenced()) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->getName().c_str());
        // No reply: the connection ends now, so the schedd does not wait for it.
        ok_flag = 0;
        return;
    }
    // The command code comes from the route flag, because this handler can be reached under more
    // than one code; only ScheddResetCmd marks the machine connected below.
    const int code = routeCommand(stream->routeFlag());
    int start = 0;
    {
        // The lock covers the lookup and the copy of the start value only. The acknowledgement
        // goes over the network after the block, so a slow schedd cannot hold up other users of
        // the key sets.
        WRITE_LOCK_HOLD(hold, d->_job_key_set_manager._lock, "job_key_set_manager");
        JobKeySet* set = d->_job_key_set_manager.getJobKeySet(m->getName());
        if (!set) {
            dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", m->getName().c_str());
            ok_flag = 0;
            return;
        }
        start = set->jobKeyRangeStart();
    }
    if (!send_ack(start)) {
        dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n",
                 m->getName().c_str(), errno);
        ok_flag = 0;
        return;
    }
    // schedd_reset checks for the machine's exclusive lock and does not take it itself, so both
    // locks are set up here, in the same order as in scheddInfo and schedd_up.
    d->lockQueues("ScheddResetCommand::do_command");
    m->writeLock(who);
    m->set_schedd_state(0);
    if (code == ScheddResetCmd) m->set_connected(1);
    m->schedd_reset(code);
    d->unlockQueues("ScheddResetCommand::do_command");
    m->unlock(who);
    // Runs after both locks are released, because the forward takes a read lock on each machine,
    // this one included. The 0 asks for all machines whose startd is up, not just those that
    // changed, as this schedd may know none of them.
    Vector<ResMgrMachine*> one(0, 5);
    one.insert(m);
    d->forwardStartdUpdateInfoToSchedd(one, 0);
}

// ---------------------------------------------------------------- 24

void ScheddShutdownCommand::do_command() {
    // The orderly counterpart of a reset. The connected mark goes in any case, but schedd_down
    // runs only if the schedd was marked up, so a repeated shutdown does not take it down again.
    static const char* const who = "virtual void ScheddShutdownCommand::do_command()";
    dprintfx((DebugFlags)(D_TRANSACTION | D_ALWAYS), "@@@ ScheddShutdown machine %s\n", peerName(machine));
    stream->decode();
    stream->skiprecord();
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!m || !d) return;
    d->lockQueues("ScheddShutdownCommand::do_command");
    m->writeLock(who);
    m->set_time_stamp((int)time(nullptr));
    m->set_connected(0);
    if (m->getFlags() & QVM_SCHEDD_UP) m->schedd_down();
    d->unlockQueues("ScheddShutdownCommand::do_command");
    m->unlock(who);
}

// ---------------------------------------------------------------- 14

void GetActiveScheddsInboundTransaction::do_command() {
    // Streams the names one by one and ends with an integer, which tells the client that no more
    // names follow; an empty list is just that integer. The 0 selects schedds by configuration and
    // state, not by the up flag.
    static const char* const who = "virtual void GetActiveScheddsInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ GetActiveScheddsCmd\n");
    stream->decode();
    stream->skiprecord();
    std::vector<ResMgrMachine*> list;
    get_active_schedds(list, 0);
    setReplyRoute(GetActiveScheddsCmd);
    stream->encode();
    for (ResMgrMachine* m : list) {
        string name;
        {
            // The name is copied under the lock and sent after it, so a client that reads slowly
            // does not keep the machine locked.
            MachineReadHold hold(*m, who);
            name = m->getName();
        }
        Element* e = Element::allocate_string(name);
        if (!stream->route(static_cast<Element* const&>(e)))
            dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", name.c_str());
        // Freed whether or not the send worked; a failed name is logged and the loop goes on to
        // the next one.
        e->deallocate();
    }
    releaseAll(list);
    send_ending_integer();
}

// ---------------------------------------------------------------- 210

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction()
    : OutboundTransAction(SchedulerRegistrationCmd, SockStream),
      _scheduler_registration_action(SCHEDULER_REGISTRATION_REPLACE) {
    _scheduler_registrations.notOwner();
    _scheduler_registrations.donotLocate();
}

SchedulerRegistrationOutboundTransaction::~SchedulerRegistrationOutboundTransaction() {
    _scheduler_registrations.clearList();
}

// Sends the list, the action and the end of record, in the order the receiver has to read them.
// The first step that fails leaves ok_flag at 0 and skips the rest, so QVM_SEND_ALL stays set
// while a retry is possible.
void SchedulerRegistrationOutboundTransaction::do_command() {
    static const char* const who = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
    stream->encode();
    // Every registration is sent whole: the receiver replaces or adds them.
    stream->setRefreshRoute(CLEAR_LIST);
    ok_flag = _scheduler_registrations.routeFastPath(*stream);
    if (!ok_flag) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the list of SchedulerRegistration objects\n", who);
        return;
    }
    ok_flag = stream->route(_scheduler_registration_action);
    if (!ok_flag) {
        dprintfx(D_FULLDEBUG, "%s: unable to send _scheduler_registration_action\n", who);
        return;
    }
    ok_flag = stream->endofrecord(TRUE);
    if (!ok_flag) {
        dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", who);
        return;
    }
    // The full list has arrived: a later reset may send the next one.
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    // Only the full list may clear the bit. An ADD or REMOVE sent after a registration request can
    // finish while a full list is still queued and must not mark that list as delivered.
    if (m && _scheduler_registration_action == SCHEDULER_REGISTRATION_REPLACE) {
        MachineWriteHold hold(*m, who);
        m->clearFlags(QVM_SEND_ALL);
    }
}

// Decides whether a failed send is tried again. With _retries at 3, the first two calls leave 2
// and 1 and return RETRY; the third leaves 0 and returns DEQUEUE. Giving up also clears
// QVM_SEND_ALL for a full list, or the machine would go on claiming that one is on its way.
int SchedulerRegistrationOutboundTransaction::reInit(int) {
    static const char* const who = "virtual int SchedulerRegistrationOutboundTransaction::reInit(int)";
    if (--_retries > 0) return RETRY;
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    if (m && _scheduler_registration_action == SCHEDULER_REGISTRATION_REPLACE) {
        MachineWriteHold hold(*m, who);
        m->clearFlags(QVM_SEND_ALL);
    }
    return DEQUEUE;
}

// ---------------------------------------------------------------- 228 to a schedd

StartdVersionsOutboundTransaction::StartdVersionsOutboundTransaction(const Vector<string>& names,
                                                                     const Vector<int>& versions)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), _mach_list(names), _protocol_list(versions) {}

void StartdVersionsOutboundTransaction::do_command() {
    // Only a schedd that said version 220 or above (in the header of its
    // own connections) takes the list.
    int version = machine ? machine->getLastKnownVersion() : stream->peerVersion();
    if (version > 0 && version <= 219) {
        // Leaving out the list is a success, not a failure: with version 219 nothing is sent and
        // ok_flag is 1, while 220 goes on to the send.
        ok_flag = 1;
        return;
    }
    stream->encode();
    if (!(ok_flag = _mach_list.route(*stream))) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _mach_list.\n");
        return;
    }
    if (!(ok_flag = _protocol_list.route(*stream))) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _protocol_list.\n");
        return;
    }
    if (!(ok_flag = stream->endofrecord(TRUE))) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
}

// Builds one list of startd machines with their protocol versions and queues it to every target
// schedd. An empty schedd_list means all schedds marked up. A nonzero startd_flag sends only the
// machines waiting in forward_version_startd_list; zero sends every machine whose startd is up.
// With two schedds and three such startds, two transactions are queued, each with the same three
// names and versions.
void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedd_list, int startd_flag) {
    static const char* const who =
        "void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>&, int)";
    dprintfx(D_FULLDEBUG, "%s: Enter\n", who);
    dprintfx(D_FULLDEBUG, "schedd size: %d, startd_flag: %d\n", schedd_list.size(), startd_flag);
    Vector<string> names(0, 5);
    Vector<int> versions(0, 5);
    std::vector<ResMgrMachine*> schedds;
    for (int i = 0; i < schedd_list.size(); ++i) {
        // The caller's machines get a reference of their own, so that they and the ones from
        // get_active_schedds, which arrive with one, can be released alike at the end.
        schedd_list[i]->get_ref(who);
        schedds.push_back(schedd_list[i]);
    }
    // Names and versions are parallel: entry i of one belongs to entry i of the other, so both
    // must be inserted together. The function takes the machine's read lock, so it must be called
    // without that lock held.
    auto add = [&](ResMgrMachine* m) {
        MachineReadHold hold(*m, who);
        names.insert(m->getName());
        versions.insert(m->getLastKnownVersion());
        dprintfx((DebugFlags)0x10000ULL, "machine %s protocol version is %d.\n", m->getName().c_str(),
                 m->getLastKnownVersion());
    };
    if (startd_flag) {
        std::vector<ResMgrMachine*> copy;
        {
            // The waiting list is copied and emptied under one hold, so a startd added meanwhile
            // either is in this copy or stays for the next call. The machine locks are taken only
            // after this lock is released.
            WRITE_LOCK_HOLD(hold, forward_version_startd_list_lock, who);
            dprintfx(D_FULLDEBUG, "forward_version_startd_list size: %d\n", forward_version_startd_list.size());
            for (int i = 0; i < forward_version_startd_list.size(); ++i)
                copy.push_back(forward_version_startd_list[i]);
            forward_version_startd_list.clear();
        }
        if (copy.empty()) {
            dprintfx(D_FULLDEBUG, "Not need forwarding any startd version to schedd daemons (empty startd list).\n");
        } else {
            if (schedds.empty()) ::get_active_schedds(schedds, 1);
            if (schedds.empty())
                dprintfx(D_FULLDEBUG,
                         "Not need forwarding any startd version to schedd daemons (empty schedd list).\n");
            else
                for (ResMgrMachine* m : copy) add(m);
        }
    } else {
        if (schedds.empty()) ::get_active_schedds(schedds, 1);
        if (schedds.empty()) {
            dprintfx(D_FULLDEBUG, "Not need forwarding any startd version to schedd daemons (empty schedd list).\n");
        } else {
            std::vector<ResMgrMachine*> all;
            allMachines(all);
            for (ResMgrMachine* m : all) {
                bool up;
                {
                    MachineReadHold hold(*m, who);
                    up = (m->getFlags() & QVM_STARTD_UP) != 0;
                }
                if (up)
                    add(m);
                else
                    dprintfx(D_FULLDEBUG, "startd daemon on machine %s is not started.\n", m->getName().c_str());
            }
            releaseAll(all);
            if (names.size() == 0)
                dprintfx(D_FULLDEBUG,
                         "Not need forwarding any startd version to schedd daemons (empty startd list).\n");
        }
    }
    dprintfx(D_FULLDEBUG, "schedd size: %d, mach_list size: %d\n", (int)schedds.size(), names.size());
    if (names.size() > 0)
        for (ResMgrMachine* s : schedds) {
            dprintfx(D_FULLDEBUG, "Forwarding startd update info to schedd on machine %s.\n", s->getName().c_str());
            StartdVersionsOutboundTransaction* t = new StartdVersionsOutboundTransaction(names, versions);
            t->destination(QV_XactSchedd);
            s->queueSchedd(t);
        }
    releaseAll(schedds);
    dprintfx(D_FULLDEBUG, "%s: Leave\n", who);
}

// ---------------------------------------------------------------- 202

void RmRegistrationInboundTransaction::do_command() {
    // Handles both registering and unregistering a scheduler. The checks run from the request's
    // form to the user, the administrator right and then the operation, and each sets its own ack,
    // which is sent on every path. Only an ack of RM_REGISTRATION_OK leads on to the notices to
    // the schedds.
    static const char* const who = "virtual void RmRegistrationInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "Got register for events command\n");
    dprintfx(D_TRANSACTION, "@@@ RmRegistrationCmd\n");
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    RmRegistrationParms::registerType();
    std::unique_ptr<RmRegistrationParms> parms(new RmRegistrationParms);
    RefHold<SchedulerRegistration> reg = RefHold<SchedulerRegistration>::adopt(new SchedulerRegistration, who);
    reg->get_ref(who);
    // Stays in force if either decode fails, so a request that cannot be read is still answered.
    int ack = RM_REGISTRATION_BAD_REQUEST;
    bool decoded = false;
    stream->decode();
    Element* e = parms.get();
    if (!Element::route_decode(*stream, e) || e != parms.get() || !parms->verify_content()) {
        if (e && e != parms.get()) Element::release_decoded(e);
        dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
    } else if (!reg->routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
    } else {
        decoded = true;
    }
    if (decoded) {
        // The user is the one the connection vouches for; a request that
        // names another user is not taken.
        CmdUser = vouchedUser(parms.get());
        const string& named = parms->name;
        if (CmdUser.empty() || (!named.empty() && named != CmdUser)) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", who, named.c_str(), parms->uid);
            ack = RM_REGISTRATION_USER_NOT_VALID;
        } else if (!d || !d->isAdministrator(CmdUser)) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not a Quovane administrator.\n", who, CmdUser.c_str(), parms->uid);
            ack = RM_REGISTRATION_NOT_ADMINISTRATOR;
        } else if (parms->op == REGISTER) {
            // This daemon's clock sets the time, whatever the request carried. The notice that
            // disables an event queue is later compared with it to tell this registration from an
            // earlier one.
            reg->registrationTime((long)time(nullptr));
            dprintfx(D_FULLDEBUG, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
                     reg->schedulerId().c_str(), reg->schedulerHostname().c_str(), reg->schedulerPort(),
                     (int)reg->registrationTime());
            int stored;
            {
                // Storing uses file_lock, and the hold ends before the other lock is taken further
                // down to queue the event, so the two are not held together here.
                WRITE_LOCK_HOLD(hold, d->_scheduler_registrations.file_lock, "scheduler_registrations_file");
                stored = d->_scheduler_registrations.addSchedulerRegistration(reg.get());
            }
            if (!stored) {
                dprintfx(D_ALWAYS, "%s Registration of scheduler \"%s\" could not be stored.\n", who,
                         reg->schedulerId().c_str());
                ack = RM_REGISTRATION_NOT_STORED;
            } else {
                dprintfx(D_FULLDEBUG, "%s Send QVR_ALL_MACHINES_EVENT.\n", who);
                AllMachinesRmEvent* all = new AllMachinesRmEvent;
                all->schedulerId(reg->schedulerId());
                std::vector<ResMgrMachine*> machines;
                allMachines(machines);
                // The event is filled before the registrations lock is taken, which keeps the walk
                // over all machines out of that hold.
                for (ResMgrMachine* m : machines) all->addMachine(m);
                releaseAll(machines);
                WRITE_LOCK_HOLD(hold, d->_scheduler_registrations.lock, "scheduler_registrations");
                d->_scheduler_registrations.queueEvent(all);
                ack = RM_REGISTRATION_OK;
            }
        } else {
            int rc;
            {
                WRITE_LOCK_HOLD(hold, d->_scheduler_registrations.file_lock, "scheduler_registrations_file");
                rc = d->_scheduler_registrations.removeSchedulerRegistration(reg->schedulerId());
            }
            // Above 0 the registration was removed, 0 means that the id was not registered, and
            // below 0 the removal could not be stored.
            if (rc > 0) {
                ack = RM_REGISTRATION_OK;
            } else if (rc == 0) {
                dprintfx(D_ALWAYS,
                         "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n", who,
                         reg->schedulerId().c_str());
                ack = RM_REGISTRATION_NOT_REGISTERED;
            } else {
                dprintfx(D_ALWAYS, "%s Removal of scheduler \"%s\" could not be stored.\n", who,
                         reg->schedulerId().c_str());
                ack = RM_REGISTRATION_NOT_STORED;
            }
        }
    }
    // A lost ack does not undo anything: the registration is already stored or removed, so the
    // schedds are told even if the requester did not get its answer.
    if (!send_ack(ack)) dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
    if (ack != RM_REGISTRATION_OK || !d) return;

    // Every connected schedd hears of the change.
    std::vector<ResMgrMachine*> machines;
    allMachines(machines);
    for (ResMgrMachine* m : machines) {
        bool tell;
        {
            MachineReadHold hold(*m, who);
            tell = m->isCurrent() && (m->getFlags() & QVM_CONNECTED);
        }
        if (!tell) continue;
        SchedulerRegistrationOutboundTransaction* t = new SchedulerRegistrationOutboundTransaction;
        t->addSchedulerRegistration(reg.get());
        t->_scheduler_registration_action =
            parms->op == REGISTER ? SCHEDULER_REGISTRATION_ADD : SCHEDULER_REGISTRATION_REMOVE;
        t->destination(QV_XactSchedd);
        m->queueSchedd(t);
    }
    releaseAll(machines);
}

// ---------------------------------------------------------------- 225

void EventQueueDisabledInboundTransaction::do_command() {
    // A scheduler's host reports that the event queue is no longer served. The notice is acted on
    // only if the registration is known, the sender is that scheduler's host, the notice is not
    // older than the stored registration and the queue is still enabled.
    static const char* const who = "virtual void EventQueueDisabledInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n",
             peerName(machine));
    stream->decode();
    ok_flag = _scheduler_registration.routeFastPath(*stream);
    if (!ok_flag) {
        dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", who);
        return;
    }
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    // Held to the end of the method, because stored points to the table's registration and is read
    // and changed down to the last log line.
    WRITE_LOCK_HOLD(hold, d->_scheduler_registrations.lock, "scheduler_registrations");
    SchedulerRegistration* stored =
        d->_scheduler_registrations.getSchedulerRegistration(_scheduler_registration.schedulerId());
    if (!stored) {
        if (!_scheduler_registration.schedulerId().empty())
            dprintfx(D_ALWAYS,
                     "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is not "
                     "found in RMD. Possibly, RMD spool is not on NFS.\n",
                     _scheduler_registration.schedulerId().c_str());
        return;
    }
    // Only the scheduler's own host may switch its queue off.
    RefHold<Machine> host =
        RefHold<Machine>::adopt(Machine::find_machine(stored->schedulerHostname(), 1), __PRETTY_FUNCTION__);
    // Compares machine objects, not names, so an alias that find_machine resolves to the same
    // object is accepted. A host that cannot be found refuses the notice.
    if (!host || host.get() != machine) {
        dprintfx(D_ALWAYS,
                 "%s: The event queue of scheduler %s (host %s) may be disabled only from its host; the notice from "
                 "%s is ignored.\n",
                 who, stored->schedulerId().c_str(), stored->schedulerHostname().c_str(), peerName(machine));
        return;
    }
    // A notice about an earlier registration must not stop the present queue: with a stored time
    // of 1000, a notice with 900 is ignored and one with 1000 counts. The queueEnabled test makes
    // a repeated notice do nothing while the queue is off.
    if (_scheduler_registration.registrationTime() >= stored->registrationTime() && stored->queueEnabled()) {
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to "
                 "re-establish contact.\n");
        // The queue loses what waits, then carries this one event.
        d->_scheduler_registrations.setQueueEnabled(stored, 0);
        ResourceManagerUpRmEvent* up = new ResourceManagerUpRmEvent;
        up->schedulerId(_scheduler_registration.schedulerId());
        RefHold<ResourceManagerUpRmEvent> up_hold(up, who);
        d->_scheduler_registrations.queueEventTo(stored, up);
        up_hold.reset();
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
                 "disabled.\n",
                 stored->schedulerId().c_str(), stored->schedulerHostname().c_str());
    }
}

// ---------------------------------------------------------------- 156

void MoveSpoolJobsInboundTransaction::do_command() {
    // Checks whether a job's spool may move from one schedd to another and answers with a number:
    // 1 if it may, 2 if the job is not found, 3 if the target has no machine object, 4 if the
    // source is not fenced, 5 if the target is fenced. If one of the three strings cannot be read,
    // no ack is sent.
    static const char* const who = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    dprintfx((DebugFlags)0x8000ULL, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peerName(machine));
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd machine %s\n", peerName(machine));
    stream->decode();
    string job_id, orig_schedd_host, schedd_host;
    if (!(ok_flag = stream->route(job_id))) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", who);
        return;
    }
    if (!(ok_flag = stream->route(orig_schedd_host))) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", who);
        return;
    }
    if (!(ok_flag = stream->route(schedd_host))) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", who);
        return;
    }
    int ack;
    {
        RefHold<Machine> src = RefHold<Machine>::adopt(Machine::find_machine(orig_schedd_host, 1), who);
        QvMachine* s = dynamic_cast<QvMachine*>(src.get());
        // Tested before the target, so 4 wins: with an unfenced source and a fenced target the
        // answer is 4, not 5.
        if (s && !s->get_schedd_fenced()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", who,
                     orig_schedd_host.c_str());
            dprintfx((DebugFlags)0x8000ULL, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", who, 4);
            send_ack(4);
            return;
        }
    }
    RefHold<Machine> dst = RefHold<Machine>::adopt(Machine::find_machine(schedd_host, 1), who);
    QvMachine* t = dynamic_cast<QvMachine*>(dst.get());
    if (!t) {
        dprintfx((DebugFlags)0x8000ULL, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 schedd_host.c_str());
        ack = 3;
    } else if (t->get_schedd_fenced()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", who, schedd_host.c_str());
        dprintfx((DebugFlags)0x8000ULL, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", who, 5);
        ack = 5;
    } else {
        ResMgrDaemon* d = ResMgrDaemon::theResMgr;
        // Without a daemon there is no registry to search; the null hold then gives the same
        // answer as an unknown job, 2.
        RefHold<Job> j = RefHold<Job>::adopt(d ? d->job_registry.findJob(job_id) : nullptr, who);
        if (j) {
            ack = 1;
        } else {
            dprintfx((DebugFlags)0x8000ULL, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
                     job_id.c_str());
            ack = 2;
        }
    }
    send_ack(ack);
}
