// LocalMailer: one mail to local recipients, handed to the mail program
// (setMailProgram, default "/usr/sbin/sendmail"). The program runs from an
// argument vector, never through a shell: program, "-oi", then one entry per
// recipient; the message (To, From when given, Subject, a blank line, the
// body) goes to its standard input. Recipients are the blank- or
// comma-separated words of `to`; a word that starts with '-' or holds a
// control character is refused (logged and left out). Line ends and control
// characters in the header texts become blanks.
#ifndef QV_LOCAL_MAILER_H
#define QV_LOCAL_MAILER_H

#include <cstdarg>

#include "QvString.h"
#include "SimpleVector.h"

class LocalMailer {
public:
    LocalMailer();
    virtual ~LocalMailer();

    // Starts a new mail (an earlier body is dropped). 0, or -1 when no
    // recipient is usable.
    int initialize(const char* to, const char* from, const char* subject);
    int initialize(const string& to, const string& from, const string& subject) {
        return initialize(to.c_str(), from.c_str(), subject.c_str());
    }
    // Appends the formatted text to the body as it is (line ends are the
    // caller's). Returns the length appended.
    int append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Runs the mail program with the message. 0 when it took the mail (exit
    // status 0); -1 when there is no recipient, the program is missing or
    // cannot be started, or it failed (each logged).
    int send();

    // The message as it is written to the program (headers and body).
    string message();
    int recipientCount() { return recipients.size(); }

    // The mail program, process-wide.
    static void setMailProgram(const char* path);
    static string getMailProgram();
    // The longest the program may take before it is killed and the mail
    // counted as failed (seconds, default 120).
    static void setMailTimeout(int seconds);

private:
    LocalMailer(const LocalMailer&) = delete;
    LocalMailer& operator=(const LocalMailer&) = delete;

    SimpleVector<string> recipients;
    string sender;
    string subject;
    string body;
    int initialized;
};

#endif
