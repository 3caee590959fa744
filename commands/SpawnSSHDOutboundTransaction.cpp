/*
 * Makes one request-and-reply exchange with a startd: do_command sends the step and reads back a
 * port, and reInit leaves the retry decision to the base class.
 */
#include "SpawnSSHDOutboundTransaction.h"

#include "AllCommands.h"
#include "Dprintf.h"
#include "QvStream.h"

SpawnSSHDOutboundTransaction::SpawnSSHDOutboundTransaction(int retry_max, const string& step, int* port)
    : StartdStartTransaction(SpawnSSHDCmd, retry_max), step_(step), port_(port) {
    *port_ = -2;
}

SpawnSSHDOutboundTransaction::~SpawnSSHDOutboundTransaction() {}

void SpawnSSHDOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream) return;
    stream->encode();
    if (!stream->route(step_) || !stream->endofrecord(TRUE)) return;
    // Set before the reply is awaited, so a lost answer does not cause a retry.
    delivered_ = true;
    stream->decode();
    int port = 0;
    if (!xdr_int(stream->stream, &port)) return;
    stream->skiprecord();
    *port_ = port;
    ok_flag = 1;
}

int SpawnSSHDOutboundTransaction::reInit(int) { return reInitFor(__PRETTY_FUNCTION__); }
