// SchedulerSim: a stand-in external scheduler and the schedd side of the
// resource manager's scheduler protocol.
//
// As a scheduler it registers with the resource manager (202, over the
// Unix-domain socket, where the connection vouches for the user, or over
// TCP), says that its event queue was switched off (225) and receives its
// events on its own port (each a 203 record: the int type id, then the
// event's fast path; docs/wire.md).
//
// As a schedd (ScheddSim's tracking side) it sends 22 (reset: the answer is
// the job key range start), 19 (a report carrying a schedd state), 24
// (shut-down) and asks 14 (the active public schedds); on the schedd port it
// receives 210 (registration lists) and 228 (startd versions).
#ifndef QVSIM_SCHEDULERSIM_H
#define QVSIM_SCHEDULERSIM_H

#include <string>
#include <vector>

#include "PeerSim.h"

namespace qvsim {

// One event as a scheduler received it.
struct SimEvent {
    int type = 0;                        // the object type id
    int kind = -1;                       // qvr_event_type
    std::string machine;                 // a machine event's machine or a job manager's name
    std::vector<std::string> machines;   // the all-machines event's machines
};

// Decoders of what the resource manager sends.
bool decodeEvent(const std::string& body, SimEvent& out);
// 210: the registration ids (host names too) in order and the action.
bool decodeRegistrationList(const std::string& body, std::vector<std::string>& ids,
                            std::vector<std::string>& hosts, int& action);
// 228 to a schedd: startd names and their protocol versions.
bool decodeStartdVersions(const std::string& body, std::vector<std::string>& names, std::vector<int>& versions);

class SchedulerSim {
public:
    // The resource manager's stream port on `rm_host` and its Unix-domain
    // socket path; the scheduler listens on `address` (a free port).
    SchedulerSim(const std::string& rm_host, int rm_port, const std::string& unix_path, const std::string& address);

    int port() const { return events_.port(); }
    const std::string& address() const { return address_; }

    // 202: the acknowledgement, -1 when none came. `user` is the name the
    // request carries; over the Unix-domain socket unless `tcp_source` is given.
    int registerScheduler(const std::string& id, const std::string& user, const std::string& tcp_source = "");
    int unregisterScheduler(const std::string& id, const std::string& user, const std::string& tcp_source = "");
    // REGISTER naming another port than the stand-in's own (a receiver of the caller's).
    int registerSchedulerAt(const std::string& id, const std::string& user, int port);
    // 225 from `source`, for the registration `id` stamped `time`.
    bool queueDisabled(const std::string& id, long time, const std::string& source);

    // The events received so far, in order; waits until `n` of `kind` came.
    std::vector<SimEvent> events();
    int count(int kind);
    bool waitFor(int kind, int n, int timeout_ms);

    const std::string& lastError() const { return error_; }

private:
    int registration(int op, const std::string& id, const std::string& user, const std::string& tcp_source,
                     int port = 0);

    std::string rm_host_;
    int rm_port_;
    std::string unix_path_;
    std::string address_;
    PeerSim events_;
    std::string error_;
};

}  // namespace qvsim

#endif
