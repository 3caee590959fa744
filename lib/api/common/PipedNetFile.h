// PipedNetFile: one file crossing a pair of record streams (a helper's
// standard input and output, see StdIO.h): receiveFile reads one file body
// from the input stream into the open file, sendFile writes the file's
// content to the output stream as one body and ends the record.
//
// The body (docs/wire.md, "File bodies"): the long byte count, then chunks,
// each an int length and that many bytes (XDR opaque, padded to four): a
// length from 1 to MAX_CHUNK is data, 0 ends the body, -1 says the sender
// could not read its file and gives the body up. The receiver checks that
// the data add up to the count, so a body cut short is always found.
//
// Failures raise a QvError whose code is the severity: STREAM_GONE (1)
// when the stream failed (the peer is gone: nothing more can be said to it),
// FILE_FAILED (2) for everything else (the file could not be read or
// written, the sender gave up, the body was malformed or short).
#ifndef QV_PIPEDNETFILE_H
#define QV_PIPEDNETFILE_H

#include "QvString.h"

class FileDesc;
class QvStream;

class PipedNetFile {
public:
    enum { STREAM_GONE = 1, FILE_FAILED = 2 };
    static constexpr int MAX_CHUNK = 64 * 1024;

    // `file` (not owned) is the open file, `name` its name for messages;
    // either stream may be null when the direction is not used.
    PipedNetFile(FileDesc* file, const string& name, QvStream* input, QvStream* output);

    // The bytes received (the file is written from its current position).
    long receiveFile();
    // The bytes sent (the file is read from its current position).
    long sendFile();

private:
    FileDesc* file_;
    string name_;
    QvStream* input_;
    QvStream* output_;
};

#endif
