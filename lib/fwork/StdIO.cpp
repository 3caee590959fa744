/*
 * Builds a decoding and an encoding stream over two descriptors; on destruction the streams go
 * before the descriptor holders they were given pointers to.
 */
#include "StdIO.h"

StdIOStreams::~StdIOStreams() {
    input.reset();
    output.reset();
    if (in_fd) in_fd->release();
    if (out_fd) out_fd->release();
}

StdIOStreams initStdIO(int in, int out) {
    StdIOStreams s;
    s.in_fd.reset(new FileDesc(in));
    s.out_fd.reset(new FileDesc(out));
    s.input.reset(new QvStream(s.in_fd.get(), XDR_DECODE));
    s.output.reset(new QvStream(s.out_fd.get(), XDR_ENCODE));
    s.input->setPeerVersion(233);
    s.output->setPeerVersion(233);
    return s;
}
