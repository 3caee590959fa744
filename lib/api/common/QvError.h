// QvError: the error object the client interface hands to a command when a
// call fails. It keeps the finished message (the catalogue text of its
// message number, formatted when the error is made) and the client
// interface's return code; explain() prints the message.
#ifndef QV_QVERROR_H
#define QV_QVERROR_H

#include "Dprintf.h"
#include "QvString.h"

class QvError {
public:
    // A catalogue message: set, number and default text with its arguments.
    QvError(int code, int set, int number, const char* format, ...);
    // A plain text (no catalogue number), used as it is.
    QvError(int code, const char* text);
    virtual ~QvError() {}

    // Prints the message through the default printer with the flag word
    // `flags` (1: the command's normal output; D_SEVERE: its error printer).
    virtual void explain(DebugFlags flags);
    // Appends the message (and its cause) to `out`.
    void explain(string& out) const;

    // The client interface's code: 1 communication failure, 2 other errors
    // (for a file transfer its severity: 1 the stream is gone).
    int code() const { return code_; }
    int set() const { return set_; }
    int number() const { return number_; }
    const string& text() const { return text_; }
    // What lies behind the message, one line without its end (for a
    // communication failure: the socket or host and port tried and the
    // error); explain() prints it under the message. Empty when none.
    void setCause(const string& cause) { cause_ = cause; }
    const string& cause() const { return cause_; }

private:
    int code_;
    int set_;
    int number_;
    string text_;
    string cause_;
};

#endif
