#include "SpawnSSHDOutboundTransaction.h"

#include "AllCommands.h"
#include "Dprintf.h"
#include "QvStream.h"

SpawnSSHDOutboundTransaction::SpawnSSHDOutboundTransaction(int retry_max, const string& step, int* port)
    : OutboundTransAction(SpawnSSHDCmd, SockStream), retryCount(0), retryMax(retry_max), step_(step), port_(port) {
    *port_ = -2;
}

SpawnSSHDOutboundTransaction::~SpawnSSHDOutboundTransaction() {}

void SpawnSSHDOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream) return;
    stream->encode();
    if (!stream->route(step_) || !stream->endofrecord(TRUE)) return;
    delivered_ = true;
    stream->decode();
    int port = 0;
    if (!xdr_int(stream->stream, &port)) return;
    stream->skiprecord();
    *port_ = port;
    ok_flag = 1;
}

int SpawnSSHDOutboundTransaction::reInit(int) {
    ++retryCount;
    if (delivered_) {
        dprintfx(D_FULLDEBUG, "%s: The request reached the startd but no answer came; giving up.\n",
                 __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    dprintfx(D_FULLDEBUG, "%s: Transaction failed %d times.%s\n", __PRETTY_FUNCTION__, retryCount,
             retryCount <= retryMax ? " Retrying." : " Giving up.");
    return retryCount <= retryMax ? RETRY : DEQUEUE;
}
