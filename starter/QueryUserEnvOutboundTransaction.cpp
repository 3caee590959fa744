/*
 * Fetches a user name and an environment over a stream and hands them to the caller only once the
 * whole reply has been read. StarterQueue::connectStream first checks who serves the socket.
 * do_command then sends the request and reads the reply, leaving ok_flag at 0 on each early
 * return. reInit counts the failed attempts and chooses between another try and giving up.
 */
#include "QueryUserEnvOutboundTransaction.h"

#include <stdlib.h>
#include <sys/socket.h>

#include "AllCommands.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "QvStream.h"
#include "XdrStringArray.h"

// Both references are kept, so the caller's variables must outlive the transaction.
QueryUserEnvOutboundTransaction::QueryUserEnvOutboundTransaction(char**& e, string& u)
    : OutboundTransAction(QueryUserEnvCmd, SockStream), retryCount(0), retryMax(3), envp(e), uname(u) {}

QueryUserEnvOutboundTransaction::~QueryUserEnvOutboundTransaction() {}

void QueryUserEnvOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream) return;
    // The request: the header only, then the end of the record.
    stream->encode();
    if (!stream->endofrecord(TRUE)) return;
    stream->decode();
    string user;
    if (!stream->route(user)) return;
    char** strings = nullptr;
    int count = 0;
    if (!xdr_stringarray(stream->stream, &strings, &count)) return;
    stream->skiprecord();
    // The values may hold tokens and passwords: only the names are traced.
    for (int i = 0; i < count; ++i) {
        // "PATH=/bin" is traced as PATH; a string without '=' is traced whole.
        const char* eq = strchr(strings[i], '=');
        string name = eq ? string(strings[i]).substr(0, (int)(eq - strings[i])) : string(strings[i]);
        dprintfx(0x20002, "%s: %s.\n", __PRETTY_FUNCTION__, name.c_str());
    }
    uname = user;
    envp = strings;
    ok_flag = 1;
}

int QueryUserEnvOutboundTransaction::reInit(int) {
    ++retryCount;
    dprintfx(0x20002, "%s: Tranaction failed %d times. ", __PRETTY_FUNCTION__, retryCount);
    // With retryMax 3, failures 1 to 3 give RETRY and the fourth gives DEQUEUE.
    if (retryCount <= retryMax) {
        dprintfx(0x20002 | D_NOHEADER, "%s Retrying.\n", __PRETTY_FUNCTION__);
        return RETRY;
    }
    dprintfx(0x20002 | D_NOHEADER, "%s Giving up.\n", __PRETTY_FUNCTION__);
    return DEQUEUE;
}

StarterQueue::StarterQueue(const string& path, long product_uid)
    : MachineQueue(path, QV_XactStartd), product_uid_(product_uid) {
    endConnectionsWithEot(true);
}

FileDesc* StarterQueue::connectStream(bool reserved_port) {
    FileDesc* fd = MachineQueue::connectStream(reserved_port);
    if (!fd) return nullptr;
    struct ucred cred;
    socklen_t len = sizeof cred;
    // With product uid 500, a peer of uid 0 or 500 passes; with a negative product uid only root
    // does.
    if (::getsockopt(fd->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && (product_uid_ < 0 || (long)cred.uid != product_uid_))) {
        dprintfx(D_ALWAYS,
                 "%s: The socket %s is served by uid %d, neither root nor the product's user; it is not "
                 "believed.\n",
                 dprintf_command(), describe().c_str(), len == sizeof cred ? (int)cred.uid : -1);
        delete fd;
        return nullptr;
    }
    return fd;
}
