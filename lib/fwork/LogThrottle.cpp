/*
 * Counts log lines in fixed windows: due() first closes an elapsed window through rollOver(), then
 * tests the total and the source's own count, and books the line as written or held back. No timer
 * runs, so a window ends only at the next due() call, and heldBack() and sources() can describe
 * one whose time is already over.
 */
#include "LogThrottle.h"

#include <chrono>

#include "Dprintf.h"

namespace {

long long steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LogThrottle::LogThrottle(const char* what) : LogThrottle(what, Settings()) {}

LogThrottle::LogThrottle(const char* what, const Settings& s, std::function<long long()> now_s)
    : what_(what ? what : "lines"), settings_(s), now_s_(now_s ? now_s : &steadySeconds) {
    if (settings_.interval_s < 1) settings_.interval_s = 1;
    if (settings_.sources < 1) settings_.sources = 1;
}

// Runs with mtx_ held by due().
void LogThrottle::rollOver(long long now) {
    if (held_ > 0)
        dprintfx(D_ALWAYS, "%s: %ld further log lines about %s were not written in the last %d seconds.\n",
                 dprintf_command(), held_, what_.c_str(), settings_.interval_s);
    start_ = now;
    written_ = 0;
    held_ = 0;
    per_source_.clear();
}

bool LogThrottle::due(const std::string& source) {
    const long long now = now_s_();
    std::lock_guard<std::mutex> lk(mtx_);
    // A negative start_ means no window yet. With an interval of 10 and start_ at 100, second 109
    // still belongs to the window and 110 opens the next.
    if (start_ < 0 || now - start_ >= settings_.interval_s) rollOver(now);
    bool ok = written_ < settings_.total;
    if (ok) {
        auto it = per_source_.find(source);
        if (it != per_source_.end()) {
            ok = it->second < settings_.per_source;
            if (ok) ++it->second;
        } else if (settings_.per_source < 1) {
            ok = false;
        } else if (per_source_.size() < settings_.sources) {
            per_source_.emplace(source, 1);
        }
    }
    if (ok)
        ++written_;
    else
        ++held_;
    return ok;
}

long LogThrottle::heldBack() {
    std::lock_guard<std::mutex> lk(mtx_);
    return held_;
}

size_t LogThrottle::sources() {
    std::lock_guard<std::mutex> lk(mtx_);
    return per_source_.size();
}
