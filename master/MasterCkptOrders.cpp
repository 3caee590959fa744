/*
 * Carries out checkpoint, migration and resume orders by running helper programs as the job's user
 * and reporting how they went. A checkpoint or migrate order is decoded and checked in do_command,
 * which then hands the transaction, with one reference, to a thread of its own. That thread builds
 * the command line, starts the helper, collects its output, waits for its exit and queues update
 * transactions to the job manager's schedd; the startd hears only of the start or refusal of a
 * checkpoint. Running helpers stand in the master's user_process_list, where aborts, verification
 * requests and the shut-down find them by job step or walk them all, under user_process_list_lock.
 */
#include "MasterCkptOrders.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "CkptUpdateData.h"
#include "CkptUpdateOutboundTransaction.h"
#include "ConfigKeywords.h"
#include "Credential.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "HelperOutput.h"
#include "LockHold.h"
#include "Machine.h"
#include "Master.h"
#include "MasterUserProcess.h"
#include "QvStream.h"
#include "RefHold.h"
#include "Thread.h"

namespace {

const char* const kUserProcessLock = "user_process_list_lock";

// The directory part of the configured starter program.
string helperDirectory() {
    // Yields the path up to, but without, the last slash, so callers append "/" and a program
    // name: "/opt/q/bin/starter" gives "/opt/q/bin". A starter without a slash, or no master
    // object, gives an empty string.
    Master* m = Master::theMaster;
    if (!m) return string();
    std::string s = m->settings().starter.c_str();
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) return string();
    return string(s.substr(0, slash).c_str());
}

// The log directory for QV_VQSN_LOG, "" when the checkpoint trace is off.
string vqsnLogDirectory() {
    Master* m = Master::theMaster;
    if (!m || !dprintf_flag_is_set(D_CKPT)) return string();
    return m->LogDir;
}

// The lowest user id a helper may run as; 1000 stands in when there is no master object to ask for
// its settings.
int minUid() {
    Master* m = Master::theMaster;
    return m ? m->settings().ckpt_min_uid : 1000;
}

// Sends `sig` to `p` as root: the effective user becomes root for the call
// when it is not.
int signalAsRoot(MasterUserProcess* p, int sig) {
    // The switch is undone only when it was made here. If the process is root already, or cannot
    // become root, the signal is sent with the identity it has, and the result of kill is returned
    // either way.
    uid_t was = ::geteuid();
    bool switched = was != 0 && ::seteuid(0) == 0;
    int rc = p->kill(sig);
    if (switched && ::seteuid(was) != 0) dprintfx(D_ALWAYS, "Unable to return to effective user %d.\n", (int)was);
    return rc;
}

// Hands `t` to the queue of `kind` of `m` (which takes it over).
void queueOn(Machine* m, MachineQueueKind kind, OutboundTransAction* t) {
    if (!m) {
        // A hold taken and dropped at once: it disposes of a transaction nobody else refers to, so
        // the caller never has to clean up after a missing machine.
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return;
    }
    m->queueTransaction(kind, t);
}

// For log lines only: the words are separated by single blanks without quoting, so the text does
// not show where an argument containing blanks begins or ends.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The pointers lead into the strings of argv itself, which must therefore outlive the result and
// stay unchanged while it is used. The closing null pointer ends the list, as the exec family of
// calls requires.
std::vector<char*> argvOf(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (std::string& a : argv) out.push_back(&a[0]);
    out.push_back(nullptr);
    return out;
}

// Accepts entries that were never filled, since deleting a null pointer does nothing, and clears
// each one so that a second call is harmless.
void closePipes(FileDesc** pipes) {
    for (int i = 0; i < 3; ++i) {
        delete pipes[i];
        pipes[i] = nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------- the user-process list

void addUserProcess(MasterUserProcess* p) {
    Master* m = Master::theMaster;
    if (!m) return;
    // The list owns a reference of its own, taken before the process becomes visible to other
    // threads. removeUserProcess or removeUserProcessOfStep gives it back.
    p->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK_HOLD(list_hold, m->user_process_list_lock, kUserProcessLock);
    m->user_process_list.insert_last(p, m->user_process_cursor);
}

// Takes out this very object, where removeUserProcessOfStep goes by the step. The hold is declared
// outside the inner block, so if the list's reference is the last one, the object is destroyed
// after the write lock is free.
void removeUserProcess(MasterUserProcess* p) {
    Master* m = Master::theMaster;
    if (!m || !p) return;
    // The list's reference is given back once the lock is.
    RefHold<MasterUserProcess> gone;
    {
        WRITE_LOCK_HOLD(list_hold, m->user_process_list_lock, kUserProcessLock);
        gone = RefHold<MasterUserProcess>::adopt(m->user_process_list.delete_elem(p, m->user_process_cursor),
                                                 __PRETTY_FUNCTION__);
    }
}

namespace {

// The first checkpoint helper of `step`; the caller holds the list's lock.
MasterUserProcess* findOfStep(Master* m, const string& step) {
    // No reference is added for the caller, so the result may be used only while the lock is held.
    // The type test is what makes the cast to MasterUserVqsnCheckpointProcess in
    // signalUserProcessOfStep valid. Helpers of migrations and resumes are objects of that same
    // class.
    LOCK_HELD_SHARED(m->user_process_list_lock);
    for (auto it = m->user_process_list.begin(); it != m->user_process_list.end(); ++it) {
        MasterUserProcess* p = *it;
        if (p && p->type() == VQSN_CHECKPOINT && strcmp(p->_id.c_str(), step.c_str()) == 0) return p;
    }
    return nullptr;
}

}  // namespace

// Used where only the step id is at hand, as in the destructor of the outgoing migrate update. It
// removes at most one entry, the first match, and does nothing when the step has none.
void removeUserProcessOfStep(const string& step) {
    Master* m = Master::theMaster;
    if (!m) return;
    // The list's reference is given back once the lock is.
    RefHold<MasterUserProcess> gone;
    {
        WRITE_LOCK_HOLD(list_hold, m->user_process_list_lock, kUserProcessLock);
        MasterUserProcess* p = findOfStep(m, step);
        gone = RefHold<MasterUserProcess>::adopt(
            p ? m->user_process_list.delete_elem(p, m->user_process_cursor) : nullptr, __PRETTY_FUNCTION__);
    }
}

// Returns the helper's process id, or -1 when the step has no helper in the list; whether the
// signal could be delivered is not reported. The read hold is kept across the signal because
// removal needs the write hold, so the entry and its reference cannot go away meanwhile.
int signalUserProcessOfStep(const string& step, int sig, bool soft_limit) {
    Master* m = Master::theMaster;
    if (!m) return -1;
    READ_LOCK_HOLD(list_hold, m->user_process_list_lock, kUserProcessLock);
    MasterUserProcess* p = findOfStep(m, step);
    int pid = -1;
    if (p) {
        pid = p->getProcessId();
        // Set before the signal, so that runCkptProcess finds the flag once the helper has ended
        // because of it and can name the soft limit as the cause.
        if (soft_limit) static_cast<MasterUserVqsnCheckpointProcess*>(p)->soft_limit_exceeded = true;
        signalAsRoot(p, sig);
    }
    return pid;
}

// Answers for this moment only: the lock is given up on return and the helper may leave the list
// right after.
bool holdsUserProcessOfStep(const string& step) {
    Master* m = Master::theMaster;
    if (!m) return false;
    READ_LOCK_HOLD(list_hold, m->user_process_list_lock, kUserProcessLock);
    return findOfStep(m, step) != nullptr;
}

void Master::terminateUserProcesses() {
    // Only sends the signal; the entries stay in the list. A shared hold is enough for that, and
    // it keeps the entries from being removed during the walk.
    READ_LOCK_HOLD(list_hold, user_process_list_lock, kUserProcessLock);
    for (auto it = user_process_list.begin(); it != user_process_list.end(); ++it)
        if (*it) signalAsRoot(*it, SIGTERM);
}

// Decides whether a helper may run under the order's credential; on refusal the reason is left in
// why. With min_uid 1000, uid 1000 with gid 100 passes, while uid 999, or uid 1000 with gid 0, is
// refused.
bool orderCredentialAllowed(const Credential* cred, int min_uid, string& why) {
    if (!cred) {
        why = "The order carries no job credential.";
        return false;
    }
    if (cred->uid() < 0 || cred->gid() < 0) {
        why = "The job credential has no user or group id.";
        return false;
    }
    // Root is tested apart from the minimum, so a configured minimum of 0 still does not let uid 0
    // through.
    if (cred->uid() == 0 || cred->uid() < min_uid || cred->gid() == 0) {
        dprintfToBuf(why, D_ALWAYS, "The job user %s (uid %d, gid %d) is root or a system account (below %d).",
                     cred->userName().c_str(), cred->uid(), cred->gid(), min_uid);
        return false;
    }
    return true;
}

namespace {

// A letter or digit of ASCII, whatever the locale says.
bool asciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Accepts 1 to 255 characters, ASCII letters, digits and a few marks, with no leading hyphen,
// because the id becomes an argument of the helper. "node1.45" passes; "-k" and "a b" do not.
bool orderJobIdValid(const string& id) {
    const char* p = id.c_str();
    size_t n = (size_t)id.length();
    if (n == 0 || n > 255 || p[0] == '-') return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        // The zero byte needs its own test: strchr counts the terminator as part of the string it
        // searches and would report a match for it.
        if (!asciiAlnum(c) && (c == 0 || !strchr("._-+:@#", c))) return false;
    }
    return true;
}

bool orderHostNameValid(const string& host) {
    const char* p = host.c_str();
    size_t n = (size_t)host.length();
    if (n == 0 || n > 255 || p[0] == '-') return false;
    unsigned char addr[16];
    if (inet_pton(AF_INET6, p, addr) == 1) return true;
    // Counts the characters of the current label and starts again at each dot. A zero count at a
    // dot or at the end means an empty label, so "a..b", ".a" and "a." are refused.
    size_t label = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!asciiAlnum(c) && c != '-' && c != '_') return false;
        // The hyphen test at the top covers the first label only; this one covers the others, so
        // "a.-b" is refused while "a-b" passes.
        if (label == 0 && c == '-') return false;
        // The count is raised before it is compared: a label of 63 characters is accepted and the
        // 64th refuses the name.
        if (++label > 63) return false;
    }
    return label > 0;
}

// The length must stay below PATH_MAX because that limit includes the terminating zero. Control
// characters, the zero byte and DEL among them, are refused; bytes from 0x80 up are accepted.
bool orderDirectoryValid(const string& dir) {
    const char* p = dir.c_str();
    size_t n = (size_t)dir.length();
    if (n == 0 || n >= PATH_MAX || p[0] != '/') return false;
    for (size_t i = 0; i < n; ++i)
        if ((unsigned char)p[i] < 0x20 || p[i] == 0x7f) return false;
    return true;
}

// Looks at the two checkpoint files in a child process that has taken on the job user's identity,
// so the master's own identity never changes. The answer travels back as the exit status: 1 gives
// 1, and everything else, including a missing credential, a failed fork or a child killed by a
// signal, gives 0.
int ckptTagAsUser(Credential* cred, const string& dir) {
    if (!cred) return 0;
    // Everything the child needs is made here: between fork and exit it
    // only makes system calls.
    cred->lookupGroups();
    string f0 = dir + "/ckpt_0";
    string f1 = dir + "/ckpt_1";
    pid_t pid = ::fork();
    if (pid < 0) {
        dprintfx(D_ALWAYS, "CKPT: The tag of %s cannot be looked up: fork failed, errno = %d.\n", dir.c_str(), errno);
        return 0;
    }
    if (pid == 0) {
        // The groups come first, since a process that has given up root may no longer set them.
        // Status 2 marks a failed change of identity and reads as tag 0 in the parent. _exit is
        // used so that the child does not run the parent's exit handlers or flush its copied
        // output buffers.
        if (cred->setGroups() != 0 || cred->setProcessCredentials(0) != 0) ::_exit(2);
        ::_exit(harluneCkptTagOf(f0.c_str(), f1.c_str()));
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        // A signal arriving in this thread only interrupts the wait, so it is repeated; any other
        // error ends the lookup with 0.
        if (errno != EINTR) return 0;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------- 94 CkptOrder

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(QvStream& s, Machine* m)
    : QvUserCommand(s, m), _ckpt_start_time(0), _startd_machine(nullptr), _schedd_machine(nullptr) {}

// Gives back the references that find_machine took for orderRefusal. Either pointer is still null
// when the order was refused before that machine was looked up.
MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
    if (_startd_machine) _startd_machine->rel_ref(__PRETTY_FUNCTION__);
    if (_schedd_machine) _schedd_machine->rel_ref(__PRETTY_FUNCTION__);
}

void MasterCkptOrderInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ %s\n", "CkptOrder");
    HarluneCkptParms::registerType();
    RefHold<CkptUpdateData> update_hold(new CkptUpdateData, __PRETTY_FUNCTION__);
    CkptUpdateData* update = update_hold.get();
    update->event = CKPT_START;
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    // The worker thread starts without the configuration lock, so the values it needs from the
    // configuration are copied into members here.
    helper_dir_ = helperDirectory();
    vqsn_log_dir_ = vqsnLogDirectory();

    bool read = false;
    stream->decode();
    Element* e = &_ckpt_parms;
    if (Element::route_decode(*stream, e)) {
        read = true;
        stream->skiprecord();
    }
    // Declared here because orderRefusal may return a pointer into it, which has to remain valid
    // until refuseOrder has used it.
    string why;
    int line = 0;
    const char* reason = orderRefusal(read, why, line);
    if (reason)
        refuseOrder(update, read, reason, line);
    else
        startOrder(update);
}

// Returns null when the order may go ahead, else the text of the first failed check, with line set
// to the place of that check for the message. It also fills _step_id and the two machine pointers.
// The step and the startd come early in the order because refuseOrder can notify the startd only
// when both are known.
const char* MasterCkptOrderInboundTransaction::orderRefusal(bool read, string& why, int& line) {
    line = __LINE__;
    if (!read) return "Unable to receive CkptParms object.";
    line = __LINE__;
    if ((_step_id = _ckpt_parms.step_id).empty()) return "Unable to receive job step id.";
    line = __LINE__;
    if (!(_startd_machine = Machine::find_machine(_ckpt_parms.requesting_machine, 1)))
        return "Unable to receive requesting machine.";
    line = __LINE__;
    if (_ckpt_parms.harlune_job_id.empty()) return "Unable to receive HarLune jobid.";
    line = __LINE__;
    if (!(_schedd_machine = Machine::find_machine(_ckpt_parms.job_manager, 1)))
        return "Unable to receive name of job manager machine.";
    // An abort starts no helper, it only signals one, so the checks of the helper's arguments and
    // user do not apply to it.
    if (_ckpt_parms.ckpt_type == CKPT_ABORT) return nullptr;
    // The values below become the helper's arguments: none may pass for an
    // option.
    line = __LINE__;
    if (!orderJobIdValid(_ckpt_parms.harlune_job_id)) return "HarLune jobid is not a valid job id.";
    line = __LINE__;
    if (!orderDirectoryValid(_ckpt_parms.ckpt_dir)) return "Checkpoint directory is not an absolute directory.";
    // The helper would run as this user: never as root or a system account.
    line = __LINE__;
    if (!orderCredentialAllowed(_ckpt_parms.credential(), minUid(), why)) return why.c_str();
    return nullptr;
}

void MasterCkptOrderInboundTransaction::startOrder(CkptUpdateData* update) {
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s schedd=%s.\n", _step_id.c_str(),
             _startd_machine->getName().c_str(), _schedd_machine->getName().c_str());
    if (_ckpt_parms.ckpt_type == CKPT_ABORT) {
        // The abort sends no update of its own: the thread waiting for the signalled helper
        // reports the result when the helper ends. Without a helper in the list the order has no
        // effect.
        int pid = signalUserProcessOfStep(_step_id, SIGINT, _ckpt_parms.soft_limit != 0);
        if (pid > 0)
            dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", _step_id.c_str(), pid);
        return;
    }
    // Taken once and kept, so that the start update to the startd and the final update to the
    // schedd carry the same start time.
    _ckpt_start_time = time(nullptr);
    update->step_id = _step_id;
    update->start_time = _ckpt_start_time;
    CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(update);
    t->destination(QV_XactStartd);
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n", update->eventName(),
             _startd_machine->getName().c_str());
    queueOn(_startd_machine, QUEUE_STARTD, t);
    // The thread gives back the reference it is handed.
    RefHold<MasterCkptOrderInboundTransaction> self(this, __PRETTY_FUNCTION__);
    // The extra reference is taken before the start because the thread may run to its end before
    // this call returns. After a successful start it belongs to the thread and is released here
    // without being given back; on failure the hold returns it.
    int rc = Thread::start(Thread::default_attrs, &MasterCkptOrderInboundTransaction::ckptProcessThread, this,
                           NO_CONFIG_LOCK_AT_STARTUP, "MasterCkptOrderInboundTransaction::ckptProcessThread");
    if (rc < 0)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 __PRETTY_FUNCTION__, Thread::active_thread_count(), strerror(-rc));
    else
        self.release();
}

// Ends in one of three ways: a refused abort is only logged; so is an order whose step or startd
// is unknown, as there is nobody to tell; any other refusal goes to the startd as CKPT_START_FAIL
// with the message.
void MasterCkptOrderInboundTransaction::refuseOrder(CkptUpdateData* update, bool read, const char* reason, int line) {
    string msg;
    // The decoded fields are used only when the whole order was read; otherwise the message names
    // the step as unknown.
    const char* step = read && !_ckpt_parms.step_id.empty() ? _ckpt_parms.step_id.c_str() : "<unknown>";
    dprintfToBuf(msg, D_ALWAYS, 6, 44,
                 "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
                 "Line: %5$d).\n",
                 dprintf_command(), step, reason, __FILE__, line);
    if (read && _ckpt_parms.ckpt_type == CKPT_ABORT) {
        dprintfx(D_ALWAYS, "%s", msg.c_str());
        return;
    }
    if (_step_id.empty() || !_startd_machine) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", msg.c_str());
        return;
    }
    update->event = CKPT_START_FAIL;
    update->step_id = _step_id;
    update->ckptErrmsg(msg);
    dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
             update->eventName(), _startd_machine->getName().c_str(), msg.c_str());
    CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(update);
    t->destination(QV_XactStartd);
    queueOn(_startd_machine, QUEUE_STARTD, t);
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* self) {
    // Adopts the reference that startOrder left for the thread, so the transaction lives exactly
    // as long as this function needs it, even when the connection's side is done with it.
    RefHold<MasterCkptOrderInboundTransaction> t = RefHold<MasterCkptOrderInboundTransaction>::adopt(
        static_cast<MasterCkptOrderInboundTransaction*>(self), __PRETTY_FUNCTION__);
    t->runCkptProcess();
}

// Runs one checkpoint from start to end on its own thread. Whether the helper could not be
// started, was killed or exited by itself, the function reaches the end and queues one CKPT_STATUS
// update to the schedd.
void MasterCkptOrderInboundTransaction::runCkptProcess() {
    const string& dir = _ckpt_parms.ckpt_dir;
    // The directory is the order's: it is looked into as the job's user.
    std::string file =
        std::string(dir.c_str()) + "/ckpt_" + (ckptTagAsUser(_ckpt_parms.credential(), dir) == 0 ? "1" : "0");
    std::string program = std::string(helper_dir_.c_str()) + "/qv_vqsn-checkpoint";
    std::vector<std::string> argv = {program, _ckpt_parms.harlune_job_id.c_str(), file};
    // Every type except CKPT_NONE and CKPT_AND_CONTINUE gets the option. CKPT_ABORT cannot occur
    // here, since startOrder returns before it starts the thread.
    if (_ckpt_parms.ckpt_type != CKPT_NONE && _ckpt_parms.ckpt_type != CKPT_AND_CONTINUE) argv.push_back("-k");
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", joined(argv).c_str());

    RefHold<CkptUpdateData> update_hold(new CkptUpdateData, __PRETTY_FUNCTION__);
    CkptUpdateData* update = update_hold.get();
    update->event = CKPT_STATUS;
    update->step_id = _step_id;
    update->start_time = _ckpt_start_time;

    RefHold<MasterUserVqsnCheckpointProcess> p_hold(
        new MasterUserVqsnCheckpointProcess(_ckpt_parms.credential(), "qv_vqsn-checkpoint", _step_id),
        __PRETTY_FUNCTION__);
    MasterUserVqsnCheckpointProcess* p = p_hold.get();
    p->vqsn_log_dir = vqsn_log_dir_;
    // Filled by openv in the order of the standard streams: 0 is the helper's input, 1 its output,
    // 2 its error output.
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    std::vector<char*> args = argvOf(argv);
    int rc = p->openv(nullptr, pipes, program.c_str(), args.data());
    if (rc != 0) {
        // Saved at once, because the calls that follow may overwrite errno.
        int err = errno;
        update->rc = rc;
        update->end_time = time(nullptr);
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     dprintf_command(), "qv_vqsn-checkpoint", (long)err, strerror(err));
        update->ckptErrmsg(msg);
    } else {
        // From here until removeUserProcess an abort order or the shut-down can find and signal
        // the helper.
        addUserProcess(p);
        // The helper reads nothing: its input ends now.
        if (pipes[0]) pipes[0]->close();
        string err_text;
        const char* step = _step_id.c_str();
        HelperOutputHandlers h;
        h.on_stdout = [&](const char* d, size_t n) {
            std::string text(d, n);
            dprintfx(D_CKPT, "%s: %s stdout messages:\n%s", step, "/qv_vqsn-checkpoint", text.c_str());
        };
        h.on_stderr = [&](const char* d, size_t n) {
            std::string text(d, n);
            dprintfx(D_CKPT, "%s: %s stderr messages: %s", step, "/qv_vqsn-checkpoint", text.c_str());
            err_text += text.c_str();
        };
        h.on_select_error = [&](int r, int e) {
            dprintfx(D_ALWAYS, "%s: select for %s stdio returns %d, errno = %d\n", step, "/qv_vqsn-checkpoint", r, e);
        };
        h.on_read_error = [&](int e) { dprintfx(D_ALWAYS, "%s: An I/O error occured, errno = %d\n", step, e); };
        // The output is read before the wait: a helper blocked on a full pipe would never exit. A
        // missing pipe is passed as -1. The handlers capture local variables by reference, so they
        // are usable only within this call.
        readHelperOutput(pipes[1] ? pipes[1]->fd() : -1, pipes[2] ? pipes[2]->fd() : -1, h);
        p->waitForExit();

        // Another thread may have set the flag through signalUserProcessOfStep, hence the atomic
        // read.
        bool soft = p->soft_limit_exceeded.load();
        removeUserProcess(p);
        update->end_time = time(nullptr);
        dprintfx(D_CKPT, "CKPT: qv_vqsn-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", p->exitCode(),
                 p->termSignal(), p->coreDumped());
        string msg;
        // A death by signal is reported as rc -1, whatever the exit code. Otherwise rc is the exit
        // code, and the message is the helper's error output, except for exit code 1 after a
        // soft-limit abort, where the limits are named instead. Exit code 3, for example, gives rc
        // 3 with the collected error text.
        if (p->termSignal() != 0) {
            dprintfToBuf(msg, D_ALWAYS, 6, 16,
                         "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                         "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                         dprintf_command(), p->exitCode(), p->termSignal());
            update->ckptErrmsg(msg);
            update->rc = -1;
        } else {
            if (p->exitCode() == 1 && soft) {
                const QvLimit& l = _ckpt_parms.ckpt_time_limit;
                dprintfToBuf(msg, D_ALWAYS, 21, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                             dprintf_command(), l.label.c_str(), l.soft, l.hard);
                update->ckptErrmsg(msg);
            } else {
                update->ckptErrmsg(err_text);
            }
            update->rc = p->exitCode();
        }
    }
    closePipes(pipes);
    p_hold.reset();

    CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(update);
    t->destination(QV_XactSchedd);
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Schedd on %s.\n", update->eventName(),
             _schedd_machine->getName().c_str());
    queueOn(_schedd_machine, QUEUE_SCHEDD, t);
}

// ---------------------------------------------------------------- 238 MigrateOrder

MasterMigrateOrderInboundTransaction::MasterMigrateOrderInboundTransaction(QvStream& s, Machine* m)
    : QvUserCommand(s, m) {}

void MasterMigrateOrderInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ %s\n", "MigrateOrder");
    MigrateParms::registerType();
    stream->decode();
    Element* e = &migrate_parms;
    // An order that cannot be decoded names no step or job manager to answer to, so it is only
    // marked as failed.
    if (!Element::route_decode(*stream, e)) {
        ok_flag = 0;
        return;
    }
    stream->skiprecord();
    helper_dir_ = helperDirectory();
    vqsn_log_dir_ = vqsnLogDirectory();
    dprintfx(D_CKPT, "Recieved %s order for %s.\n", MigrateParms::migrateTypeName(migrate_parms.migrate_type),
             migrate_parms.step_id.c_str());
    // Handled before the arguments are checked because no helper is started. The soft-limit flag
    // is false, as it is read only for checkpoints.
    if (migrate_parms.migrate_type == MIGRATE_ABORT) {
        int pid = signalUserProcessOfStep(migrate_parms.step_id, SIGINT, false);
        if (pid > 0)
            dprintfx(D_ALWAYS, "%s: received reuqest to abort migration. Sending SIGINT to pid %d.\n",
                     __PRETTY_FUNCTION__, pid);
        return;
    }
    // The values that become the helper's arguments: an order with one that
    // could pass for an option is dropped like one that cannot be read.
    const char* field = nullptr;
    if (!orderJobIdValid(migrate_parms.harlune_job_id)) field = "HarLune job id";
    // Both loops stop at the first bad value, and field then names the list it came from. They are
    // skipped for a resume, whose command line holds no hosts.
    for (int i = 0; !field && migrate_parms.migrate_type != MIGRATE_RESUME && i < migrate_parms.from_hosts.size(); ++i)
        if (!orderHostNameValid(migrate_parms.from_hosts[i])) field = "\"-F\" host list";
    for (int i = 0; !field && migrate_parms.migrate_type != MIGRATE_RESUME && i < migrate_parms.to_hosts.size(); ++i)
        if (!orderHostNameValid(migrate_parms.to_hosts[i])) field = "\"-T\" host list";
    if (field) {
        dprintfx(D_ALWAYS, "%s: %s order for step %s from %s dropped: its %s is not valid.\n", __PRETTY_FUNCTION__,
                 MigrateParms::migrateTypeName(migrate_parms.migrate_type), migrate_parms.step_id.c_str(),
                 machine ? machine->getName().c_str() : "", field);
        ok_flag = 0;
        return;
    }
    string why;
    if (!orderCredentialAllowed(migrate_parms.credential(), minUid(), why)) {
        // The helper would run as this user: never as root or a system account.
        dprintfx(D_ALWAYS, "%s: %s order for step %s from %s refused: %s\n", __PRETTY_FUNCTION__,
                 MigrateParms::migrateTypeName(migrate_parms.migrate_type), migrate_parms.step_id.c_str(),
                 machine ? machine->getName().c_str() : "", why.c_str());
        return;
    }
    // The thread gives back the reference it is handed.
    RefHold<MasterMigrateOrderInboundTransaction> self(this, __PRETTY_FUNCTION__);
    // Same passing of the reference as for a checkpoint order: the thread adopts it in
    // migrateProcessThread, or the hold gives it back when no thread could be started.
    int rc = Thread::start(Thread::default_attrs, &MasterMigrateOrderInboundTransaction::migrateProcessThread, this,
                           NO_CONFIG_LOCK_AT_STARTUP, "MasterMigrateOrderInboundTransaction::migrateProcessThread");
    if (rc < 0)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 __PRETTY_FUNCTION__, Thread::active_thread_count(), strerror(-rc));
    else
        self.release();
}

void MasterMigrateOrderInboundTransaction::migrateProcessThread(void* self) {
    RefHold<MasterMigrateOrderInboundTransaction> t = RefHold<MasterMigrateOrderInboundTransaction>::adopt(
        static_cast<MasterMigrateOrderInboundTransaction*>(self), __PRETTY_FUNCTION__);
    t->runMigrateProcess();
}

// Runs the migrate or the resume helper and reports to the schedd. Moving from hosts a and b to c
// and d gives the arguments "-F a b -T c d -j id"; a resume has only "-j id".
void MasterMigrateOrderInboundTransaction::runMigrateProcess() {
    const bool resume = migrate_parms.migrate_type == MIGRATE_RESUME;
    const char* name = resume ? "qv_vqsn-resume" : "qv_vqsn-migrate";
    std::string program = std::string(helper_dir_.c_str()) + "/" + name;
    std::vector<std::string> argv = {program};
    if (!resume) {
        argv.push_back("-F");
        for (int i = 0; i < migrate_parms.from_hosts.size(); ++i) argv.push_back(migrate_parms.from_hosts[i].c_str());
        argv.push_back("-T");
        for (int i = 0; i < migrate_parms.to_hosts.size(); ++i) argv.push_back(migrate_parms.to_hosts[i].c_str());
    }
    argv.push_back("-j");
    argv.push_back(migrate_parms.harlune_job_id.c_str());
    dprintfx(D_CKPT, "Starting command %s\n", joined(argv).c_str());

    const string& step = migrate_parms.step_id;
    RefHold<MasterUserVqsnCheckpointProcess> p_hold(
        new MasterUserVqsnCheckpointProcess(migrate_parms.credential(), name, step), __PRETTY_FUNCTION__);
    MasterUserVqsnCheckpointProcess* p = p_hold.get();
    p->vqsn_log_dir = vqsn_log_dir_;
    // Listed before the start. On most paths the entry is not removed here but by the destructor
    // of the update transaction that carries MIGRATE_END or MIGRATE_PAUSED, so the step still
    // counts as present until that update is done with.
    addUserProcess(p);
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    std::vector<char*> args = argvOf(argv);
    if (p->openv(nullptr, pipes, program.c_str(), args.data()) != 0) {
        int err = errno;
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     dprintf_command(), (std::string("/") + name).c_str(), (long)err, strerror(err));
        dprintfx(D_ALWAYS, "%s", msg.c_str());
        RefHold<MigrateUpdateData> u(new MigrateUpdateData, __PRETTY_FUNCTION__);
        u->event = MIGRATE_END;
        // The code tells the schedd which half failed: a resume that cannot start yields
        // MIGRATE_FAILED_VACATE_JOB, a migration MIGRATE_FAILED.
        u->migrate_ret_code = resume ? MIGRATE_FAILED_VACATE_JOB : MIGRATE_FAILED;
        u->migrateMsg(msg);
        sendMigrateUpdate(u.get());
        return;
    }
    if (pipes[0]) pipes[0]->close();

    const char* step_text = step.c_str();
    const std::string label = std::string("/") + name;
    MigrateStatusScanner scanner;
    std::string err_text;
    // Sends a piece of progress text as a MIGRATE_MESSAGE update, but only when the order asked
    // for verbose messages. This event leaves the helper in the list.
    auto progress = [&](const std::string& text) {
        if (text.empty() || migrate_parms.migate_message_option != MIGRATE_MESSAGE_VERBOSE) return;
        RefHold<MigrateUpdateData> u(new MigrateUpdateData, __PRETTY_FUNCTION__);
        u->event = MIGRATE_MESSAGE;
        u->migrateMsg(string(text.c_str()));
        sendMigrateUpdate(u.get());
    };
    HelperOutputHandlers h;
    h.on_stdout = [&](const char* d, size_t n) {
        std::string text(d, n);
        // The scanner is fed whether or not messages are sent, because the final outcome depends
        // on what it has seen.
        progress(scanner.feed(d, n));
        dprintfx(D_CKPT, "%s: %s messages:\n%s", step_text, label.c_str(), text.c_str());
    };
    h.on_stderr = [&](const char* d, size_t n) {
        std::string text(d, n);
        err_text += text;
        dprintfx(D_CKPT, "%s: %s stderr messages: %s", step_text, label.c_str(), text.c_str());
    };
    h.on_select_error = [&](int r, int e) {
        dprintfx(D_ALWAYS, "%s: select for %s stdio returns %d, errno = %d\n", step_text, label.c_str(), r, e);
    };
    h.on_read_error = [&](int e) { dprintfx(D_ALWAYS, "%s: An I/O error occured, errno = %d\n", step_text, e); };
    readHelperOutput(pipes[1] ? pipes[1]->fd() : -1, pipes[2] ? pipes[2]->fd() : -1, h);
    // Called only after all output has been read, so that text the scanner still holds back is
    // passed on and its status is final for migrateStartOutcome.
    progress(scanner.finish());
    p->waitForExit();
    dprintfx(D_ALWAYS, "%s: %s exits with rc=%d, termsig=%d, coredump=%d.\n", step_text, name, p->exitCode(),
             p->termSignal(), p->coreDumped());
    // What the helper wrote to its standard error is its report.
    string report(err_text.c_str());

    // A successful resume sends no update, so no transaction destructor would take the helper off
    // the list; it is removed directly. A failed one leaves that to its MIGRATE_END update.
    if (resume) {
        if (p->termSignal() != 0 || p->exitCode() != 0) {
            RefHold<MigrateUpdateData> u(new MigrateUpdateData, __PRETTY_FUNCTION__);
            u->event = MIGRATE_END;
            u->migrate_ret_code = MIGRATE_FAILED_VACATE_JOB;
            u->migrateMsg(report);
            sendMigrateUpdate(u.get());
        } else {
            removeUserProcess(p);
        }
    } else {
        RefHold<MigrateUpdateData> u(new MigrateUpdateData, __PRETTY_FUNCTION__);
        std::vector<std::string> log;
        // Turns the scanner's findings, the exit code, the signal and the number of source hosts
        // into the update's contents; the lines for the log come back separately and are written
        // here.
        migrateStartOutcome(scanner.seen(), scanner.status(), p->exitCode(), p->termSignal(),
                            migrate_parms.from_hosts.size(), step, report, *u, log);
        for (const std::string& l : log) dprintfx(D_ALWAYS, "%s", l.c_str());
        sendMigrateUpdate(u.get());
    }
    closePipes(pipes);
}

// Completes the update with the step and its origin, then queues it to the job manager's schedd.
// The machine is looked up for each update, and its reference is given back on return.
void MasterMigrateOrderInboundTransaction::sendMigrateUpdate(MigrateUpdateData* data) {
    data->step_id = migrate_parms.step_id;
    data->update_origin = UPDATE_FROM_MASTER;
    MasterMigrateUpdateOutboundTransaction* t = new MasterMigrateUpdateOutboundTransaction(data);
    t->destination(QV_XactSchedd);
    RefHold<Machine> m =
        RefHold<Machine>::adopt(Machine::find_machine(migrate_parms.job_manager, 1), __PRETTY_FUNCTION__);
    if (!m) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
                 __PRETTY_FUNCTION__, migrate_parms.job_manager.c_str());
        // Dropping the transaction also runs its destructor, so a final update that cannot be sent
        // still takes the helper off the list.
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return;
    }
    m->queueSchedd(t);
}

MasterMigrateUpdateOutboundTransaction::MasterMigrateUpdateOutboundTransaction(MigrateUpdateData* d)
    : MigrateUpdateOutboundTransaction(d) {}

MasterMigrateUpdateOutboundTransaction::~MasterMigrateUpdateOutboundTransaction() {
    // Ties the list entry to the life of the final update: the step is forgotten only when the
    // transaction goes away, not when it is queued. Progress messages carry another event and
    // change nothing.
    if (data_ && (data_->event == MIGRATE_END || data_->event == MIGRATE_PAUSED)) removeUserProcessOfStep(data_->step_id);
}

// ---------------------------------------------------------------- 239 MigrateUpdate

void MasterMigrateUpdateInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ %s\n", "MigrateUpdate");
    RefHold<MasterMigrateUpdateData> d(new MasterMigrateUpdateData, __PRETTY_FUNCTION__);
    stream->decode();
    Element* e = d.get();
    if (Element::route_decode(*stream, e)) {
        stream->skiprecord();
        // No step object is passed; processMigrateVerify does not use one and goes by the step id
        // in the data.
        d->processData(nullptr);
    } else {
        ok_flag = 0;
    }
    // The answer is sent on both paths, so a sender whose data could not be decoded still receives
    // an ack record.
    stream->encode();
    int ack = d->ack;
    if (!stream->route(ack) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "Could not send ack after processing migrate update data, errno=%d.\n", errno);
}

// Clears ack when this master has no helper listed for the step; otherwise ack keeps the value it
// had. do_command sends it back as the answer.
int MasterMigrateUpdateData::processMigrateVerify(Step*) {
    if (!holdsUserProcessOfStep(step_id)) ack = 0;
    return 0;
}
