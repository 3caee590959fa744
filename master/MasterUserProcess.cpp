/*
 * Prepares a child process to run a program as the user of a credential. The constructor looks up
 * the groups in the parent; initialize then runs in the child, sets its process group and
 * environment and switches to the user, ending the child on failure. exec_failure reports a
 * program that could not be started. The object counts its references and deletes itself with the
 * last one.
 */
#include "MasterUserProcess.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Credential.h"
#include "Dprintf.h"
#include "ProcessMgr.h"
#include "TrustedEnv.h"

MasterUserProcess::MasterUserProcess(Credential* cred, const string& cmd, const string& id)
    : _credential(cred), cmdName(cmd), _id(id), ref_lock(1, 0), ref_count(0) {
    _initial_code = ProcessMgr::manager()->initial_code();
    if (_credential) {
        _credential->get_ref(__PRETTY_FUNCTION__);
        // The group database is read here, in the parent: the child only
        // makes system calls before the program starts.
        _credential->lookupGroups();
    }
}

MasterUserProcess::~MasterUserProcess() {
    if (_credential) _credential->rel_ref(__PRETTY_FUNCTION__);
}

namespace {

// write may take only part of the text: if 4 of 10 bytes go out, the loop sends the other 6.
void writeAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        text += w;
        n -= (size_t)w;
    }
}

}  // namespace

void MasterUserProcess::initialize() {
    ::setpgid(0, ::getpid());
    // A trace file the master's environment names is kept only where that
    // environment counts.
    if (!TrustedEnv::counts()) ::unsetenv("QV_VQSN_LOG");
    if (type() == VQSN_CHECKPOINT && !vqsn_log_dir.empty()) {
        char value[4096];
        snprintf(value, sizeof value, "%s/ckptlog.%d", vqsn_log_dir.c_str(), (int)::getpid());
        ::setenv("QV_VQSN_LOG", value, 0);
    }
    // Without a credential rc starts as a failure, so the child ends instead of running as the
    // master's user. Groups come first, because a process that has given up root cannot set them.
    int rc = _credential ? _credential->setGroups() : Credential::CRED_UID_FAILED;
    if (rc == 0) rc = _credential->setProcessCredentials(0);
    if (rc == 0) return;
    string text;
    if (_credential)
        _credential->errorMsg(rc, cmdName, text);
    else
        text = cmdName + ": No user to run as.\n";
    writeAll(2, text.c_str(), (size_t)text.length());
    ::_exit(1);
}

void MasterUserProcess::exec_failure() {
    int e = errno;
    char text[1024];
    int n = snprintf(text, sizeof text, "%s: Unable to exec. errno=%d [%s].\n", cmdName.c_str(), e, strerror(e));
    // snprintf returns the untruncated length, so 1500 is cut to 1023.
    if (n > 0) writeAll(2, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

int MasterUserProcess::get_ref(const char*) {
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
}

int MasterUserProcess::rel_ref(const char*) {
    ref_lock.p();
    // The copy is used after unlocking, since the delete below destroys ref_lock too.
    int n = --ref_count;
    ref_lock.v();
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int MasterUserProcess::display_ref() { return ref_count; }
