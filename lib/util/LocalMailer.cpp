/*
 * Composes a plain-text mail in memory and hands it to an external mail program, by default
 * sendmail, over pipes. The message is started by initialize(), which discards earlier content,
 * and extended by append_line(); send() then renders it through message() and runs the program
 * with the recipients as arguments. feedMailProgram() does the exchange under a deadline, and
 * send() judges the result from that exchange together with the exit status. The program path and
 * the time limit are shared by all mailers in the process and guarded by one mutex.
 */
#include "LocalMailer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Dprintf.h"
#include "FileDesc.h"
#include "Process.h"

namespace {

std::mutex settings_mtx;
string mail_program("/usr/sbin/sendmail");
int mail_timeout = 120;

// A header text on one line: control characters become blanks, and the
// ends are trimmed.
string headerText(const char* text) {
    string out(text ? text : "");
    // Line breaks become blanks too, so a subject of "a\nBcc: b" stays the single header line "a
    // Bcc: b" and cannot add a header of its own.
    for (int i = 0; i < out.length(); ++i)
        if ((unsigned char)out[i] < 0x20 || out[i] == 0x7f) out[i] = ' ';
    out.strip();
    return out;
}

// Each recipient becomes a separate argument of the mail program, where a leading '-' would be
// read as an option. Bytes above 0x7f are accepted, since the cast compares them as unsigned.
bool usableRecipient(const string& r) {
    if (r.empty() || r[0] == '-') return false;
    for (int i = 0; i < r.length(); ++i)
        if ((unsigned char)r[i] <= 0x20 || r[i] == 0x7f) return false;
    return true;
}

// The monotonic clock keeps deadlines right when the system time is changed.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

LocalMailer::LocalMailer() : initialized(0) {}

LocalMailer::~LocalMailer() {}

void LocalMailer::setMailProgram(const char* path) {
    std::lock_guard<std::mutex> g(settings_mtx);
    // Null is stored as an empty path, which send() refuses with ENOENT.
    mail_program = path ? path : "";
}

string LocalMailer::getMailProgram() {
    std::lock_guard<std::mutex> g(settings_mtx);
    return mail_program;
}

void LocalMailer::setMailTimeout(int seconds) {
    std::lock_guard<std::mutex> g(settings_mtx);
    mail_timeout = seconds > 0 ? seconds : 120;
}

// Splits `to` at blanks, commas and line ends: "a@x, -b c@y" gives a@x and c@y, with -b logged and
// dropped. Returns 0 when at least one recipient remains, else -1.
int LocalMailer::initialize(const char* to, const char* from, const char* subj) {
    recipients.clear();
    body = "";
    sender = headerText(from);
    subject = headerText(subj);
    initialized = 1;
    const char* p = to ? to : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n' || *p == '\r') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n' && *p != '\r') ++p;
        // Only true after trailing separators, when p already stands on the final NUL and the
        // outer loop is about to end.
        if (p == start) continue;
        string word(start, (int)(p - start));
        if (usableRecipient(word))
            recipients.insert(word);
        else
            dprintfx(D_ALWAYS, "%s: The mail recipient \"%s\" is not valid and is left out.\n", dprintf_command(),
                     word.c_str());
    }
    return recipients.size() > 0 ? 0 : -1;
}

// Appends exactly the formatted text, without adding a newline, and returns the length of this
// piece rather than of the whole body.
int LocalMailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    string text;
    vformat_to_string(text, format, ap);
    va_end(ap);
    body += text;
    return text.length();
}

string LocalMailer::message() {
    string m("To: ");
    for (int i = 0; i < recipients.size(); ++i) {
        if (i) m += ", ";
        m += recipients[i];
    }
    m += "\n";
    if (!sender.empty()) m += "From: " + sender + "\n";
    // The empty line separates the headers from the body.
    m += "Subject: " + subject + "\n\n";
    m += body;
    if (body.length() > 0 && body[body.length() - 1] != '\n') m += "\n";
    return m;
}

namespace {

// What came of handing a message to the mail program.
struct MailExchange {
    string errors;  // what it wrote to its standard error (the first 4 KiB)
    bool write_failed = false;
    bool timed_out = false;
    bool got_epipe = false;  // a write raised SIGPIPE (blocked meanwhile)
};

// Writes `text` to the program's standard input (pipes[0], non-blocking)
// while reading its output and error, until the program ends or closes
// both, or `deadline` passes. The input is closed at the end.
void feedMailProgram(Process& child, FileDesc* pipes[3], const string& text, long long deadline, MailExchange& x) {
    const char* out = text.c_str();
    size_t left = (size_t)text.length();
    bool open_out = true, open_err = true;
    // Writing and reading share one loop because a program blocked on a full output pipe would
    // stop reading its input, and both sides would then wait for each other.
    while ((pipes[0] || open_out || open_err) && !child.hasEnded()) {
        long long remain = deadline - nowMs();
        if (remain <= 0) {
            x.timed_out = true;
            break;
        }
        struct pollfd pfd[3];
        // The poll set holds only the pipes still open, so positions shift between passes; -1
        // marks a pipe that is not polled.
        int n = 0, in_at = -1, out_at = -1, err_at = -1;
        if (pipes[0]) {
            in_at = n;
            pfd[n].fd = pipes[0]->fd();
            pfd[n++].events = POLLOUT;
        }
        if (open_out) {
            out_at = n;
            pfd[n].fd = pipes[1]->fd();
            pfd[n++].events = POLLIN;
        }
        if (open_err) {
            err_at = n;
            pfd[n].fd = pipes[2]->fd();
            pfd[n++].events = POLLIN;
        }
        for (int i = 0; i < n; ++i) pfd[i].revents = 0;
        // A short wait: the program's end is noticed even when a descendant of
        // it keeps its output open.
        int rc = poll(pfd, (nfds_t)n, remain < 100 ? (int)remain : 100);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        // Any event counts, not just POLLOUT: when the reader has gone, the write has to be tried
        // to obtain its error.
        if (in_at >= 0 && pfd[in_at].revents) {
            // One plain write may take only part of the text: with 10000 bytes left and 4096
            // taken, 5904 wait for the next pass.
            ssize_t w = ::write(pipes[0]->fd(), out, left);
            if (w > 0) {
                out += w;
                left -= (size_t)w;
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                if (errno == EPIPE) x.got_epipe = true;
                x.write_failed = true;
            }
            if (left == 0 || x.write_failed) {
                // Deleting the FileDesc closes the pipe, which the program sees as end of file;
                // the null pointer keeps it out of later polls.
                delete pipes[0];  // end of the message
                pipes[0] = 0;
            }
        }
        char buf[1024];
        if (out_at >= 0 && pfd[out_at].revents) {
            // Standard output is read only to keep the pipe from filling; its content is dropped.
            ssize_t r = pipes[1]->read(buf, sizeof buf);
            if (r <= 0) open_out = false;
        }
        if (err_at >= 0 && pfd[err_at].revents) {
            ssize_t r = pipes[2]->read(buf, sizeof buf);
            if (r <= 0)
                open_err = false;
            else if (x.errors.length() < 4096)
                x.errors += string(buf, (int)r);
        }
    }
    if (pipes[0]) {
        // Text left over after a time-out or an early end of the program counts as a failed write.
        if (left > 0) x.write_failed = true;
        delete pipes[0];
        pipes[0] = 0;
    }
}

}  // namespace

int LocalMailer::send() {
    if (!initialized || recipients.size() == 0) {
        dprintfx(D_ALWAYS, "%s: Mail \"%s\" not sent: there is no valid recipient.\n", dprintf_command(),
                 subject.c_str());
        return -1;
    }
    string program = getMailProgram();
    int timeout_s;
    {
        std::lock_guard<std::mutex> g(settings_mtx);
        timeout_s = mail_timeout;
    }
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        // Saved before logging, which may change errno; an empty path never reached access() and
        // so has no errno of its own.
        int err = program.empty() ? ENOENT : errno;
        dprintfx(D_ALWAYS, "%s: Mail \"%s\" not sent: the mail program \"%s\" cannot be run, errno = %d (%s).\n",
                 dprintf_command(), subject.c_str(), program.c_str(), err, std::strerror(err));
        return -1;
    }

    std::vector<char*> argv;
    // The array borrows its pointers from `program` and `recipients`, so both must stay unchanged
    // until openv() returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    // With this sendmail option a line holding a single dot does not end the message.
    argv.push_back(const_cast<char*>("-oi"));
    for (int i = 0; i < recipients.size(); ++i) argv.push_back(const_cast<char*>(recipients[i].c_str()));
    argv.push_back(0);

    Process child;
    FileDesc* pipes[3] = {0, 0, 0};
    if (child.openv(0, pipes, program.c_str(), argv.data()) < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Mail \"%s\" not sent: cannot start the mail program \"%s\", errno = %d (%s).\n",
                 dprintf_command(), subject.c_str(), program.c_str(), err, std::strerror(err));
        return -1;
    }

    // Writes never block: the program's output is read in between.
    int fl = fcntl(pipes[0]->fd(), F_GETFL);
    if (fl >= 0) fcntl(pipes[0]->fd(), F_SETFL, fl | O_NONBLOCK);

    // A program that stops reading must not end this process with SIGPIPE.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    // Records whether a SIGPIPE was already waiting, so that one is not swallowed below.
    sigpending(&pending);
    bool pipe_pending_before = sigismember(&pending, SIGPIPE);

    MailExchange x;
    feedMailProgram(child, pipes, message(), nowMs() + (long long)timeout_s * 1000, x);
    if (x.timed_out) {
        dprintfx(D_ALWAYS, "%s: The mail program \"%s\" did not finish within %d seconds and is stopped.\n",
                 dprintf_command(), program.c_str(), timeout_s);
        // Killing comes before the wait, which could otherwise last as long as the stuck program.
        child.kill(SIGKILL);
    }
    int status = child.waitForExit();
    Process::reportStdErr(pipes[2], program.c_str(), 0, x.errors);
    delete pipes[1];
    delete pipes[2];

    // A SIGPIPE raised by our own write is still pending and must be consumed before the old mask
    // returns, or it would be delivered then. The zero time-out keeps this from waiting.
    if (x.got_epipe && !pipe_pending_before) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, 0, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, 0);

    x.errors.strip();
    // Exit status 0 alone is not enough: the whole message must also have been written in time.
    if (x.timed_out || x.write_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status))
            dprintfx(D_ALWAYS, "%s: Mail \"%s\" not sent: the mail program \"%s\" ended by signal %d. %s\n",
                     dprintf_command(), subject.c_str(), program.c_str(), WTERMSIG(status), x.errors.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Mail \"%s\" not sent: the mail program \"%s\" exited with status %d%s. %s\n",
                     dprintf_command(), subject.c_str(), program.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                     x.write_failed ? " before it read the whole message" : "", x.errors.c_str());
        return -1;
    }
    return 0;
}
