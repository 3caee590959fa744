// Reading the output of a checkpoint or migration helper, and what the
// master makes of a migration helper's status.
//
// readHelperOutput waits on the helper's standard output and standard error
// together and reads whichever has data (standard output first), until both
// have ended: a descriptor that reaches its end or fails is taken out of the
// wait, so a helper that closes one of them early is still read to the end
// of the other.
//
// MigrateStatusScanner finds the status marker in the accumulated standard
// output, also when a read ends inside the marker: text that may be the
// start of the marker is held back until the next read shows what it is.
// Progress text before the marker is handed out once, as it becomes known.
#ifndef QV_MASTER_HELPEROUTPUT_H
#define QV_MASTER_HELPEROUTPUT_H

#include <functional>
#include <string>
#include <vector>

#include "QvString.h"

class MigrateUpdateData;

struct HelperOutputHandlers {
    std::function<void(const char* data, size_t n)> on_stdout;
    std::function<void(const char* data, size_t n)> on_stderr;
    // A failed wait (repeated afterwards), a failed read (that descriptor is done).
    std::function<void(int rc, int err)> on_select_error;
    std::function<void(int err)> on_read_error;
};

// Reads `out_fd` and `err_fd` (-1: none) until both have ended. Reads are at
// most 8192 bytes each.
void readHelperOutput(int out_fd, int err_fd, const HelperOutputHandlers& h);

class MigrateStatusScanner {
public:
    static const char* const kMarker;  // "$$qv_vqsn-migrate:"

    // Takes the next piece of standard output; returns the progress text
    // that is known now and was not returned before (empty when none).
    std::string feed(const char* data, size_t n);
    // At the end of standard output: the progress text still held back.
    std::string finish();

    bool seen() const { return seen_; }
    // What follows the first "$" of the marker, with all later output.
    const std::string& status() const { return status_; }

private:
    std::string pending_;  // standard output not yet handed out (no marker in it)
    std::string status_;
    bool seen_ = false;
};

// The fields of a status: the one before the first "|" is ignored, then the
// return code, then one integer per "from" host. Returns false when the
// status holds no "|" or no return code; `values` gets the integer fields
// that are there (at most `hosts`).
bool parseMigrateStatus(const std::string& status, int hosts, int& rc, std::vector<int>& values);

// The update of a finished migration start: `status` as the scanner found it
// (`seen`), the helper's end (exit code, -1 when ended by a signal, and the
// signal), the "from" host count, the step and the helper's standard-error
// report. Sets the event, return code, host values and message of `u`;
// `log` receives the lines to log.
void migrateStartOutcome(bool seen, const std::string& status, int exit_code, int term_sig, int hosts,
                         const string& step, const string& stderr_report, MigrateUpdateData& u,
                         std::vector<std::string>& log);

#endif
