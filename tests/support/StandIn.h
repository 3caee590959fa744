// Stand-in peers (the qvsim listeners: PeerSim and the like) serving on a
// stand-in host for as long as their handle lives: made, prepared and
// started in the host's network, so that they listen on the host's address
// and the programs of the cluster reach them there; stopped when the handle
// goes, also when the test fails midway.
//
//   qvtest::Running<qvsim::PeerSim> cm = qvtest::startOn<qvsim::PeerSim>(
//       cluster->host("cm"), "0.0.0.0", kCmPort, [](qvsim::PeerSim& p) { p.replyTo(206, 1); });
//   ASSERT_TRUE(cm);
//   ASSERT_TRUE(cm->waitFor(206, 1, 20000));
//
// `Sim` needs a default constructor, `bool start(address, port)` and `stop()`.
#ifndef QV_TEST_STAND_IN_H
#define QV_TEST_STAND_IN_H

#include <functional>
#include <memory>
#include <string>

#include "NsHarness.h"

namespace qvtest {

struct StopStandIn {
    template <class Sim>
    void operator()(Sim* sim) const {
        sim->stop();
        delete sim;
    }
};

// A stand-in that serves until its handle goes.
template <class Sim>
using Running = std::unique_ptr<Sim, StopStandIn>;

// A `Sim` listening on `address`:`port` in the network of `host`, after
// `prepare` (the answers it gives) ran on it; null when it could not listen.
template <class Sim>
Running<Sim> startOn(const NsHost& host, const std::string& address, int port,
                     const std::function<void(Sim&)>& prepare = nullptr) {
    Running<Sim> sim(new Sim);
    if (prepare) prepare(*sim);
    bool started = false;
    host.inNetwork([&] { started = sim->start(address, port); });
    if (!started) sim.reset();
    return sim;
}

}  // namespace qvtest

#endif
