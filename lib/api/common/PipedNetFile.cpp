/*
 * Moves the bytes of one file over a stream in counted chunks. The body is the total size as a
 * long, then chunks of an int length followed by that many bytes, then an end mark of 0, or -1 if
 * the sender gives up. receiveFile and sendFile are the two ends of this format and must change
 * together. Failures are thrown as QvError, with one code for a broken stream and another for a
 * bad file or body.
 */
#include "PipedNetFile.h"

#include <errno.h>

#include <vector>

#include "FileDesc.h"
#include "PathText.h"
#include "QvError.h"
#include "QvStream.h"

namespace {

const int END_OF_BODY = 0;
const int SENDER_FAILED = -1;

[[noreturn]] void streamGone(const char* what, const string& name) {
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "The stream failed while %s file %s.\n", what, name.c_str());
    throw QvError(PipedNetFile::STREAM_GONE, text.c_str());
}

// The format must take the name first and then at most two long values.
[[noreturn]] void fileFailed(const char* format, const string& name, long a = 0, long b = 0) {
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER, format, name.c_str(), a, b);
    throw QvError(PipedNetFile::FILE_FAILED, text.c_str());
}

[[noreturn]] void fileErrno(const char* what, const string& name, int err) {
    char buf[128];
    qv_linux_strerror_r(err, buf, sizeof buf);
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "Cannot %s file %s, errno = %d (%s).\n", what, name.c_str(), err, buf);
    throw QvError(PipedNetFile::FILE_FAILED, text.c_str());
}

}  // namespace

PipedNetFile::PipedNetFile(FileDesc* file, const string& name, QvStream* input, QvStream* output)
    : file_(file), name_(name), input_(input), output_(output) {}

long PipedNetFile::receiveFile() {
    if (!input_) streamGone("receiving", name_);
    long size = 0;
    if (!input_->route(size)) streamGone("receiving", name_);
    if (size < 0) fileFailed("The body of file %s has a negative size %ld.\n", name_, size);
    std::vector<char> buf(MAX_CHUNK);
    long got = 0;
    bool write_failed = false;
    int write_errno = 0;
    for (;;) {
        int len = 0;
        if (!input_->route(len)) streamGone("receiving", name_);
        if (len == END_OF_BODY) break;
        if (len == SENDER_FAILED)
            fileFailed("The sender of file %s gave the body up after %ld of %ld bytes.\n", name_, got, size);
        // The total is checked before the chunk is read, so data beyond the announced size never
        // reaches the file: with size 10 and 6 bytes received, a chunk of 5 is refused.
        if (len < 0 || len > MAX_CHUNK || got + len > size)
            fileFailed("The body of file %s is malformed after %ld of %ld bytes.\n", name_, got, size);
        if (!input_->route_opaque(buf.data(), (unsigned)len)) streamGone("receiving", name_);
        got += len;
        // After a failed write the rest of the body is still read, so the
        // stream stays at a record boundary for what follows.
        if (write_failed) continue;
        const char* p = buf.data();
        int left = len;
        // A write may take only part of the chunk, so it is repeated from where it stopped. A
        // result of 0 counts as a full disk, which also keeps the loop from running forever.
        while (left > 0) {
            ssize_t w = file_ ? file_->write(p, (size_t)left) : -1;
            if (w <= 0) {
                write_failed = true;
                write_errno = w < 0 ? errno : ENOSPC;
                break;
            }
            p += w;
            left -= (int)w;
        }
    }
    if (write_failed) fileErrno("write", name_, write_errno);
    // An end mark can arrive early, so the sum of the chunks is compared with the announced size.
    if (got != size) fileFailed("The body of file %s was cut short: %ld of %ld bytes.\n", name_, got, size);
    return got;
}

long PipedNetFile::sendFile() {
    if (!output_) streamGone("sending", name_);
    if (!file_) fileErrno("read", name_, EBADF);
    // Only the part from the current position to the end is sent: at 100 in a file of 350 bytes
    // the size is 250. The position is then restored for reading.
    off_t here = file_->lseek(0, SEEK_CUR);
    off_t end = here >= 0 ? file_->lseek(0, SEEK_END) : -1;
    if (here < 0 || end < 0 || file_->lseek(here, SEEK_SET) < 0) fileErrno("seek in", name_, errno);
    long size = (long)(end - here);
    if (!output_->route(size)) streamGone("sending", name_);
    std::vector<char> buf(MAX_CHUNK);
    long sent = 0;
    while (sent < size) {
        long want = size - sent < MAX_CHUNK ? size - sent : MAX_CHUNK;
        ssize_t r = file_->read(buf.data(), (size_t)want);
        if (r <= 0) {
            // errno is saved before the stream is used again, because those calls can change it.
            int err = r < 0 ? errno : 0;
            int give_up = SENDER_FAILED;
            // The size has already been announced, so the receiver is told that the body ends here
            // before the error is thrown; otherwise it would wait for more chunks.
            if (!output_->route(give_up) || !output_->endofrecord(TRUE)) streamGone("sending", name_);
            if (r < 0) fileErrno("read", name_, err);
            fileFailed("File %s ended after %ld of %ld bytes.\n", name_, sent, size);
        }
        int len = (int)r;
        if (!output_->route(len) || !output_->route_opaque(buf.data(), (unsigned)len)) streamGone("sending", name_);
        sent += r;
    }
    int end_mark = END_OF_BODY;
    if (!output_->route(end_mark) || !output_->endofrecord(TRUE)) streamGone("sending", name_);
    return sent;
}
