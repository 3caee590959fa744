/*
 * Answers workload statistics queries from a table of figures kept by step id. start() opens the
 * listener before the thread runs serve(), which takes a connection, reads one transaction, sends
 * what answer() builds and closes. set() may change figures meanwhile, since mtx_ guards the
 * table.
 */
#include "ZrcStartdSim.h"

namespace qvsim {

// The thread uses the listener, so it is joined before the listener closes. serve() looks at stop_
// only between connections, so the join waits for one in hand.
ZrcStartdSim::~ZrcStartdSim() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.close();
}

bool ZrcStartdSim::start(const std::string& address, int port) {
    if (!listener_.listenTcp(address, port)) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void ZrcStartdSim::set(const std::string& step_id, const ZrcFigures& f) {
    std::lock_guard<std::mutex> g(mtx_);
    figures_[step_id] = f;
}

std::string ZrcStartdSim::answer(const std::string& request) {
    XdrReader r(request);
    int32_t n = 0;
    XdrWriter w;
    std::string records;
    int count = 0;
    if (r.getInt(n) && n >= 0 && n <= 1024) {
        std::lock_guard<std::mutex> g(mtx_);
        for (int i = 0; i < n; ++i) {
            std::string id;
            if (!r.getString(id, 4096)) break;
            auto it = figures_.find(id);
            // A step without figures is left out, so the count written ahead of the records can be
            // below n.
            if (it == figures_.end()) continue;
            const ZrcFigures& f = it->second;
            XdrWriter one;
            one.putString(id)
                .putInt(f.cpu_snapshot)
                .putHyper(f.cpu_total)
                .putInt(f.real_snapshot)
                .putHyper(f.real_high_water)
                .putHyper(f.virtual_snapshot)
                .putHyper(f.virtual_high_water)
                .putInt(f.large_page_snapshot);
            records += one.bytes();
            ++count;
        }
    }
    w.putInt(count);
    w.putRaw(records);
    return w.bytes();
}

void ZrcStartdSim::serve() {
    while (!stop_) {
        Connection c;
        if (!listener_.accept(c, nullptr, 100)) continue;
        Transaction t;
        if (!c.readTransaction(t, 5000)) continue;
        if (t.code() != 265) continue;
        c.sendRecord(answer(t.body));
        ++served_;
    }
}

}  // namespace qvsim
