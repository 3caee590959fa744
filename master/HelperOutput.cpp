/*
 * Collects what a migration helper prints and turns it into the outcome the master acts on.
 * readHelperOutput() delivers raw pieces to the handlers; MigrateStatusScanner::feed() splits
 * standard output into progress text and, from the marker on, the status. After the end of output
 * finish() gives up any text still held back, and migrateStartOutcome() combines the status with
 * the way the helper ended. It relies on parseMigrateStatus() for the numbers and fills in the
 * update and the log lines.
 */
#include "HelperOutput.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <climits>

#include "Dprintf.h"
#include "MigrateUpdateData.h"

const char* const MigrateStatusScanner::kMarker = "$$qv_vqsn-migrate:";

void readHelperOutput(int out_fd, int err_fd, const HelperOutputHandlers& h) {
    int fds[2] = {out_fd, err_fd};
    char buf[8192];
    while (fds[0] >= 0 || fds[1] >= 0) {
        // select() overwrites the set it is given, so the set and the highest descriptor are
        // rebuilt on each pass.
        fd_set rd;
        FD_ZERO(&rd);
        int top = -1;
        for (int fd : fds)
            if (fd >= 0) {
                FD_SET(fd, &rd);
                if (fd > top) top = fd;
            }
        int rc = ::select(top + 1, &rd, nullptr, nullptr, nullptr);
        if (rc < 0) {
            int e = errno;
            // An interrupted wait is simply repeated without a report. Other errors are reported,
            // and only EBADF ends the reading.
            if (e != EINTR && h.on_select_error) h.on_select_error(rc, e);
            if (e == EBADF) return;  // nothing more can be read
            continue;
        }
        // Standard output first; standard error when output has nothing.
        int which = fds[0] >= 0 && FD_ISSET(fds[0], &rd) ? 0 : 1;
        // The default of 1 above may name a descriptor that has ended; the test for -1 comes first
        // because FD_ISSET must not be given a negative number.
        if (fds[which] < 0 || !FD_ISSET(fds[which], &rd)) continue;
        ssize_t n = ::read(fds[which], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (h.on_read_error) h.on_read_error(errno);
            fds[which] = -1;
            continue;
        }
        if (n == 0) {
            // A read of zero bytes means end of file. The descriptor is taken out of the loop but
            // not closed here.
            fds[which] = -1;
            continue;
        }
        const auto& cb = which == 0 ? h.on_stdout : h.on_stderr;
        if (cb) cb(buf, (size_t)n);
    }
}

// Once the marker has been found, all input goes to the status. Until then pending_ keeps just the
// text that may still turn out to be part of the marker.
std::string MigrateStatusScanner::feed(const char* data, size_t n) {
    if (seen_) {
        status_.append(data, n);
        return std::string();
    }
    pending_.append(data, n);
    const std::string marker(kMarker);
    size_t at = pending_.find(marker);
    if (at != std::string::npos) {
        std::string progress = pending_.substr(0, at);
        status_ = pending_.substr(at + 1);
        pending_.clear();
        seen_ = true;
        return progress;
    }
    // Hold back the longest end of the text that may begin the marker.
    size_t keep = 0;
    // For "50% $$qv" the last four characters match the start of the marker, so "50% " is returned
    // and "$$qv" waits. Trying the longest match first matters: after "a$$" a match of one
    // character would release the first "$", and the marker could no longer be found. The limit by
    // pending_.size() keeps the subtraction from wrapping.
    for (size_t k = std::min(marker.size() - 1, pending_.size()); k > 0; --k)
        if (pending_.compare(pending_.size() - k, k, marker, 0, k) == 0) {
            keep = k;
            break;
        }
    std::string progress = pending_.substr(0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return progress;
}

std::string MigrateStatusScanner::finish() {
    std::string rest;
    // The swap empties pending_, so a second call returns nothing.
    rest.swap(pending_);
    return rest;
}

namespace {

// One integer field (blanks and line ends around it allowed).
bool intField(const std::string& f, int& v) {
    const char* s = f.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    if (!*s) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success. The int limits are
    // checked as well because long may be wider.
    errno = 0;
    long x = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || x < INT_MIN || x > INT_MAX) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end) return false;
    v = (int)x;
    return true;
}

}  // namespace

// With two hosts, "x|0|3|5" gives rc 0 and values 3 and 5. Too few values still count as success;
// the caller has to compare the sizes.
bool parseMigrateStatus(const std::string& status, int hosts, int& rc, std::vector<int>& values) {
    values.clear();
    size_t bar = status.find('|');
    if (bar == std::string::npos) return false;
    std::vector<std::string> fields;
    size_t from = bar + 1;
    for (;;) {
        size_t next = status.find('|', from);
        fields.push_back(status.substr(from, next == std::string::npos ? std::string::npos : next - from));
        if (next == std::string::npos) break;
        from = next + 1;
    }
    if (!intField(fields[0], rc)) return false;
    for (size_t i = 1; i < fields.size() && (int)values.size() < hosts; ++i) {
        int v = 0;
        // Stops at the first bad field instead of skipping it, so that later values do not move to
        // the wrong host.
        if (!intField(fields[i], v)) break;
        values.push_back(v);
    }
    return true;
}

void migrateStartOutcome(bool seen, const std::string& status, int exit_code, int term_sig, int hosts,
                         const string& step, const string& stderr_report, MigrateUpdateData& u,
                         std::vector<std::string>& log) {
    const char* me = dprintf_command();
    string text;
    // The order of the tests decides the result: a helper ended by signal 2 before any marker,
    // then exit code 3, and only then the status itself.
    if (!seen && term_sig == 2) {
        u.event = MIGRATE_END;
        u.migrate_ret_code = MIGRATE_FAILED;
        dprintfToBuf(text, D_ALWAYS, 6, 16,
                     "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                     "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                     me, exit_code, term_sig);
        u.migrateMsg(text);
        log.push_back(text.c_str());
        return;
    }
    if (exit_code == 3) {
        u.event = MIGRATE_END;
        u.migrate_ret_code = MIGRATE_FAILED;
        u.migrateMsg(stderr_report);
        return;
    }
    int rc = 0;
    std::vector<int> values;
    string line;
    // Prepared before parsing because two later branches log it: an unreadable status and a
    // missing host value.
    dprintfToBuf(line, D_ALWAYS, "%s: Status returned from qv_vqsn-migrate is not valid, status = %s\n", me,
                 status.c_str());
    if (!parseMigrateStatus(status, hosts, rc, values)) {
        u.event = MIGRATE_END;
        u.migrate_ret_code = MIGRATE_FAILED_VACATE_JOB;
        dprintfToBuf(text, D_ALWAYS, 6, 36,
                     "%1$s: 2512-768 Job step %2$s was vacated by Quovane because the job step could not be resumed "
                     "after migration.\n",
                     me, step.c_str());
        u.migrateMsg(text);
        log.push_back(line.c_str());
        return;
    }
    // Provisional: the loop below replaces event and return code if a host has no value. With
    // three hosts and values 7 and 9, hosts 0 and 1 are stored and host 2 turns the outcome into
    // MIGRATE_END.
    u.event = MIGRATE_PAUSED;
    u.migrate_ret_code = rc;
    u.host_values.clear();
    for (int i = 0; i < hosts; ++i) {
        if (i < (int)values.size()) {
            u.host_values[i] = values[(size_t)i];
            continue;
        }
        u.event = MIGRATE_END;
        u.migrate_ret_code = MIGRATE_FAILED_VACATE_JOB;
        // The catalogue holds the "Job step" form of this message under the
        // same number; this form is kept as it is.
        dprintfToBuf(text, D_ALWAYS,
                     "%1$s: 2512-768 Step %2$s was vacated by Quovane because the job step could not be resumed after "
                     "migration.\n",
                     me, step.c_str());
        u.migrateMsg(text);
        log.push_back(line.c_str());
    }
}
