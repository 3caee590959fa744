// ZrcStartdSim: a stand-in startd that answers the workload statistics
// query of the client interface (command 265, docs/wire.md) with figures a
// test chooses. It listens on its own address and port and serves one
// connection after the other on a thread of its own until it is destroyed.
#ifndef QVSIM_ZRCSTARTDSIM_H
#define QVSIM_ZRCSTARTDSIM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "QvSim.h"

namespace qvsim {

struct ZrcFigures {
    int cpu_snapshot = 0;
    int64_t cpu_total = 0;
    int real_snapshot = 0;
    int64_t real_high_water = 0;
    int64_t virtual_snapshot = 0;
    int64_t virtual_high_water = 0;
    int large_page_snapshot = 0;
};

class ZrcStartdSim {
public:
    ZrcStartdSim() = default;
    ~ZrcStartdSim();
    ZrcStartdSim(const ZrcStartdSim&) = delete;
    ZrcStartdSim& operator=(const ZrcStartdSim&) = delete;

    // Starts listening on address:port; false when it cannot.
    bool start(const std::string& address, int port);
    // The figures answered for a step id (steps without figures get none).
    void set(const std::string& step_id, const ZrcFigures& f);
    long served() const { return served_.load(); }

    // The reply body for the request body `request`.
    std::string answer(const std::string& request);

private:
    void serve();

    Listener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> served_{0};
    std::mutex mtx_;
    std::map<std::string, ZrcFigures> figures_;
};

}  // namespace qvsim

#endif
