// LogThrottle: a rate limit for log lines that peers outside the cluster can
// trigger (a line per datagram or per connection), so that a flood cannot
// fill the log, roll it over and erase its history.
//
// In each interval at most `per_source` lines about one source are written,
// and at most `total` lines in all; the first call in the next interval
// writes one line counting those held back. Sources are tracked in a table
// of at most `sources` entries, emptied at each interval: sources beyond it
// count only against the total, so spoofed sources cannot grow the table.
#ifndef QV_LOGTHROTTLE_H
#define QV_LOGTHROTTLE_H

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class LogThrottle {
public:
    struct Settings {
        int per_source = 3;
        int total = 20;
        int interval_s = 10;
        size_t sources = 1024;
    };
    // `what` names the lines in the count line ("heartbeat datagrams from
    // unknown senders"). `now_s` is the clock in seconds (steady by default).
    explicit LogThrottle(const char* what);
    LogThrottle(const char* what, const Settings& s, std::function<long long()> now_s = nullptr);
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // Whether a line about `source` may be written now.
    bool due(const std::string& source);
    // Lines held back in the current interval.
    long heldBack();
    size_t sources();

private:
    void rollOver(long long now);

    std::mutex mtx_;
    std::string what_;
    Settings settings_;
    std::function<long long()> now_s_;
    long long start_ = -1;
    int written_ = 0;
    long held_ = 0;
    std::unordered_map<std::string, int> per_source_;
};

#endif
