// HeartbeatSim: the heartbeat side of stand-in startds. It takes the
// heartbeat maps (190) a region manager sends, through a PeerSim on the
// startd port (which answers 190 with an int), and beats "QV_HB\n" over UDP
// from each paired startd address to its region manager address at the
// map's interval. Beats can be stopped on one adapter address, or on several
// at the same second, and started again.
#ifndef QVSIM_HEARTBEATSIM_H
#define QVSIM_HEARTBEATSIM_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvsim {

struct HeartbeatMap {
    int interval = 0;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> pairs;  // startd address, region manager address
};

class HeartbeatSim {
public:
    HeartbeatSim();
    ~HeartbeatSim();

    // Parses a 190 body; false when it is not a whole map.
    static bool parseMap(const std::string& body, HeartbeatMap& out);

    // Replaces the pairs that start at the map's startd addresses.
    void apply(const HeartbeatMap& map);
    // Beats start (in a thread of their own) and stop.
    void start();
    void stop();
    // Stops (or resumes) the beats from these startd addresses, all at once.
    void silence(const std::vector<std::string>& addresses, bool silent = true);
    int beatsSent() const { return sent_.load(); }
    // Pairs in force.
    std::vector<std::pair<std::string, std::string>> pairs();

private:
    void run();
    bool beat(const std::string& from, const std::string& to, int port);

    std::mutex mtx_;
    std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, int> pairs_;  // pair -> port
    std::set<std::string> silent_;
    int interval_;
    bool running_;
    std::thread thread_;
    std::atomic<int> sent_;
};

}  // namespace qvsim

#endif
