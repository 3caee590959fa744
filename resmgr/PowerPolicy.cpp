#include "PowerPolicy.h"

#include <stdlib.h>
#include <string.h>

#include "Dprintf.h"
#include "Machine.h"
#include "NetProcess.h"
#include "PowerHost.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RegistryWalk.h"

#include "EnergyCmd.h"

// ---------------------------------------------------------------- managers

PowerPolicyManager::PowerPolicyManager(const string& policy)
    : _lock(1, 0, SEM_DEFAULT),
      power_policy(policy),
      power_management_start_time(0),
      power_management_duration(0),
      power_flag(0),
      hasPendingStates(false),
      node_list(0, 5) {}

PowerPolicyManager::~PowerPolicyManager() {}

int PowerPolicyManager::removeNode(const string& node) {
    int i = node_list.locate(node);
    if (i < 0) return -1;
    node_list.remove(i);
    return 0;
}

void PowerPolicyManager::printPowerPolicyManager() {
    const DebugFlags f = 0x20002ULL;
    dprintfx(f, "=== Begin Dump the power policy manager object ===\n");
    dprintfx(f, "Power policy: %s\n", power_policy.c_str());
    dprintfx(f, "start time: %d, duration = %d\n", (int)power_management_start_time, power_management_duration);
    dprintfx(f, "\nTotal %d nodes in the object:\n", node_list.size());
    dprintfx(f, "----------------------------------\n");
    for (int i = 0; i < node_list.size(); ++i) dprintfx(f, "[%d] %s\n", i, node_list[i].c_str());
    dprintfx(f, "=== End dump policy manager object ===\n");
}

int PowerPolicyManagerList::count() {
    _policy_table_lock.pr();
    int n = _power_policies.size();
    _policy_table_lock.v();
    return n;
}

void PowerPolicyManagerList::printPolicyManagerList() {
    const DebugFlags f = 0x20002ULL;
    _policy_table_lock.pr();
    dprintfx(f, "\n=== Begin dump the power policy list ===\n");
    for (int i = 0; i < _power_policies.size(); ++i) {
        dprintfx(f, "\nPower policy %d, address %p:\n", i, (void*)_power_policies[i]);
        if (_power_policies[i]) _power_policies[i]->printPowerPolicyManager();
    }
    dprintfx(f, "=== End dump the power policy list ===\n\n");
    _policy_table_lock.v();
}

void PowerPolicyManagerList::clearPowerPolicyManagerList() {
    _policy_table_lock.p();
    for (int i = 0; i < _power_policies.size(); ++i) {
        if (_power_policies[i]) _power_policies[i]->rel_ref(__PRETTY_FUNCTION__);
        _power_policies[i] = nullptr;
    }
    _power_policies.clear();
    _policy_table_lock.v();
}

// ---------------------------------------------------------------- 259, 246

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 int state)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(0, 5), _retries(3) {
    for (int i = 0; i < _nodelist.size(); ++i) _statelist.insert(state);
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 const Vector<int>& states)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(states),
      _retries(3) {}

int ChgPowerStateRetCodeOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

namespace {

// Both ends must speak 230 or above: the stream's peer and, when known, the
// central manager.
bool powerGate(QvStream* s) {
    NetProcess* np = NetProcess::theNetProcess;
    Machine* cm = np ? np->getCmMachine() : nullptr;
    if (!cm || !s) return false;
    return cm->getLastKnownVersion() >= 230 && s->peerVersion() >= 230;
}

}  // namespace

void ChgPowerStateRetCodeOutboundTransaction::do_command() {
    static const char* const who = "virtual void ChgPowerStateRetCodeOutboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "%s: begin.\n", who);
    if (powerGate(stream)) {
        dprintfx(D_FULLDEBUG, "%s: Forwarding power state change to CM.\n", who);
        stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactCM, SendChgPowerStateRetCodeCmd));
        int n = _nodelist.size();
        if (!stream->route(n)) {
            dprintfx(D_ALWAYS, "%s: Error sending host list size. \n", who);
            ok_flag = 0;
        }
        for (int i = 0; ok_flag && i < n; ++i) {
            dprintfx(D_FULLDEBUG, "[EA]: node = %s, state = %d\n", _nodelist[i].c_str(),
                     i < _statelist.size() ? _statelist[i] : 0);
            if (!stream->route(_nodelist[i])) {
                dprintfx(D_ALWAYS, "%s: Error sending host list. \n", who);
                ok_flag = 0;
            }
        }
        for (int i = 0; ok_flag && i < n; ++i) {
            int st = i < _statelist.size() ? _statelist[i] : 0;
            if (!stream->route(st)) {
                dprintfx(D_ALWAYS, "%s: Error sending power state. \n", who);
                ok_flag = 0;
            }
        }
        if (ok_flag && !stream->endofrecord(TRUE)) ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: end.\n", who);
}

SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(QvCluster* cluster)
    : OutboundTransAction(SendEnergyAwareInfoTransaction, SockStream), _cluster(cluster), _retries(3) {}

int SendEnergyAwareInfoOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

void SendEnergyAwareInfoOutboundTransaction::do_command() {
    static const char* const who = "virtual void SendEnergyAwareInfoOutboundTransaction::do_command()";
    if (!powerGate(stream)) return;
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to CM\n", who);
    stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactCM, SendEnergyAwareInfoTransaction));
    if (!_cluster || !routeClusterEnergyCoeffs(*stream)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send cluster energy aware info to CM.\n", who);
        ok_flag = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send endofrecord.\n", who);
        ok_flag = 0;
    }
}

// ---------------------------------------------------------------- passes

void switchPowerState(void* hosts) {
    delete static_cast<Vector<string>*>(hosts);
    if (PowerHost* h = PowerHost::current()) h->powerLogOnce(1, "power policies");
}
