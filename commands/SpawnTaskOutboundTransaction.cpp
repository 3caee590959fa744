/*
 * Asks a startd to start a task and hands the caller the connection that carries its output.
 * do_command writes the request through the record stream, then takes the reply straight from the
 * descriptor in reads of exact length, so no output byte is lost. The result and descriptor
 * references must outlive the transaction.
 */
#include "SpawnTaskOutboundTransaction.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "AllCommands.h"
#include "Dprintf.h"
#include "QvStream.h"

namespace {

// The longest a reply may keep the caller waiting, as a receiver waits.
const int kReplyWaitMs = 300 * 1000;

bool readExactly(int fd, char* p, size_t n, int timeout_ms) {
    while (n > 0) {
        struct pollfd pf = {fd, POLLIN, 0};
        int r = ::poll(&pf, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

}  // namespace

int readIntRecord(int fd, int& value, int timeout_ms) {
    char body[4];
    size_t have = 0;
    for (;;) {
        uint32_t header = 0;
        if (!readExactly(fd, reinterpret_cast<char*>(&header), 4, timeout_ms)) return 0;
        header = ntohl(header);
        // The top bit marks the last fragment and the other 31 give its length: 0x80000004 is a
        // final fragment of four bytes.
        size_t length = header & 0x7FFFFFFFu;
        // have never exceeds 4, so the subtraction cannot wrap, and a fragment too long for body
        // is refused before it is read.
        if (length > sizeof body - have) return 0;
        if (!readExactly(fd, body + have, length, timeout_ms)) return 0;
        have += length;
        if (header & 0x80000000u) break;
    }
    if (have != sizeof body) return 0;
    uint32_t word;
    memcpy(&word, body, 4);
    value = (int)(int32_t)ntohl(word);
    return 1;
}

SpawnTaskOutboundTransaction::SpawnTaskOutboundTransaction(const string& step, const string& command, int stdio,
                                                           int& result, int& descriptor)
    : StartdStartTransaction(SpawnTaskCmd, 5),
      step_(step),
      command_(command),
      stdio_(stdio),
      result_(result),
      descriptor_(descriptor) {
    result_ = -2;
    descriptor_ = -1;
}

SpawnTaskOutboundTransaction::~SpawnTaskOutboundTransaction() {}

void SpawnTaskOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream) return;
    stream->encode();
    int stdio = stdio_;
    if (!stream->route(step_) || !stream->route(command_) || !xdr_int(stream->stream, &stdio) ||
        !stream->endofrecord(TRUE))
        return;
    delivered_ = true;
    // The reply is read off the descriptor itself: the record stream would
    // read ahead into the task's output.
    int fd = stream->get_fd();
    int code = 0;
    if (fd < 0 || !readIntRecord(fd, code, kReplyWaitMs)) return;
    if (code == 0) {
        // The copy stays open whatever the stream does with its own descriptor. If it cannot be
        // made, result_ stays -2.
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return;
        descriptor_ = copy;
    }
    result_ = code;
    ok_flag = 1;
}

int SpawnTaskOutboundTransaction::reInit(int) { return reInitFor(__PRETTY_FUNCTION__); }
