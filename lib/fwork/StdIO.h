// The standard descriptors as XDR record streams, for a helper program that a
// daemon or a schedd runs on two pipes (the configurator handing its raw
// buffers to a daemon, the user proxy serving a schedd): records are read from
// descriptor 0 and written to descriptor 1.
//
// Both streams take the block sizes of QV_XDR_SEND_BLOCKSIZE and
// QV_XDR_RECV_BLOCKSIZE (where the environment counts, see TrustedEnv.h;
// 4096 otherwise), the record-stream time-out (NetRecordStream::
// timeout_interval), start at a record boundary and treat the peer as
// protocol version 233. Neither closes its descriptor when it goes.
#ifndef QV_STDIO_H
#define QV_STDIO_H

#include <memory>

#include "FileDesc.h"
#include "QvStream.h"

struct StdIOStreams {
    StdIOStreams() = default;
    StdIOStreams(StdIOStreams&&) = default;
    StdIOStreams& operator=(StdIOStreams&&) = default;
    // Flushes nothing (a record is written when its end is marked); gives the
    // descriptors back without closing them.
    ~StdIOStreams();

    std::unique_ptr<FileDesc> in_fd;
    std::unique_ptr<FileDesc> out_fd;
    // Record streams that also route data objects.
    std::unique_ptr<QvStream> input;   // decoding, over in_fd
    std::unique_ptr<QvStream> output;  // encoding, over out_fd
};

// The two streams over descriptors `in` and `out` (0 and 1 by default).
StdIOStreams initStdIO(int in = 0, int out = 1);

#endif
