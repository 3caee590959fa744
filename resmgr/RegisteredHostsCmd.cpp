/*
 * Answers a peer's query with one list of host names, sent as a single record. The names from the
 * configuration database go in first, then the current machine group members not yet listed.
 * Without a configured database the command fails before anything is routed. ok_flag carries the
 * outcome, and becomes 1 only after the list has been routed.
 */
#include "RegisteredHostsCmd.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ResMgrDaemon.h"
#include "RoutableContainer.h"

void QueryRegisteredHostsInboundTransaction::do_command() {
    static const char* const who = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
    const char* peer = machine ? machine->getName().c_str() : "unknown";
    dprintfx(D_TRANSACTION, "@@@ QueryRegisteredHosts transaction received from %s\n", peer);
    // No request body is read here, so the stream is turned to sending straight away.
    stream->encode();
    QvConfig* cfg = ResMgrDaemon::theConfig;
    if (!cfg || !cfg->isDBConfigured()) {
        dprintfx(D_ALWAYS,
                 "%s: Configuration host %s queried registered machine list but config database is not in use\n", who,
                 peer);
        // No reply: the connection ends at once rather than at the peer's time-out.
        ok_flag = 0;
        return;
    }
    RoutableContainer<std::vector<string>, string> hosts;
    Vector<string> registered(0, 5);
    QvConfig::getRegisteredHostList(registered);
    // These names keep the order they were returned in and are not checked against each other.
    for (int i = 0; i < registered.size(); ++i) hosts.push_back(registered[i]);

    // The current members of the machine groups, in group-name order.
    std::vector<QvMachineGroup*> groups;
    QvMachineGroup::getMachineGroups(groups);
    std::sort(groups.begin(), groups.end(),
              [](QvMachineGroup* a, QvMachineGroup* b) { return a->get_name() < b->get_name(); });
    std::vector<QvMachine*> members;
    for (QvMachineGroup* g : groups) {
        // Takes over the reference that came with the group, so it is given back at the end of
        // each pass.
        RefHold<QvMachineGroup> group = RefHold<QvMachineGroup>::adopt(g, who);
        MachineListFunctor f;
        g->traverseMemberMachines(f, READ);
        std::vector<QvMachine*> these;
        while (QvMachine* m = f.machine_list.delete_first()) these.push_back(m);
        std::sort(these.begin(), these.end(), [](QvMachine* a, QvMachine* b) { return a->getName() < b->getName(); });
        // Sorting is per group: members follow group order, then name order within a group.
        members.insert(members.end(), these.begin(), these.end());
    }
    for (QvMachine* m : members) {
        // Adopted before the test below, so a skipped machine's reference is released too.
        RefHold<QvMachine> member = RefHold<QvMachine>::adopt(m, "void MachineListFunctor::operator()(QvMachine*)");
        // With a and b registered and current members b, c in one group and c, d in the next, the
        // result is a, b, c, d.
        if (m->isCurrent() && std::find(hosts.begin(), hosts.end(), m->getName()) == hosts.end()) {
            dprintfx((DebugFlags)0x80000ULL, "Merging configured host %s to registered hosts\n", m->getName().c_str());
            hosts.push_back(m->getName());
        }
    }
    dprintfx((DebugFlags)0x80000ULL, "Registered hostlist size =%d\n", (int)hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i)
        dprintfx((DebugFlags)0x80000ULL, "Found registered host[%d]=%s in list\n", (int)i, hosts[i].c_str());

    if (!hosts.route(*stream)) {
        dprintfx(D_ALWAYS,
                 "QuerySubmitOnlyInboundTransaction: Cannot receive machine context buffer from regional manager at "
                 "%s\n",
                 peer);
        ok_flag = 0;
        return;
    }
    ok_flag = 1;
    // A reply whose record cannot be closed counts as failed, even though the list was routed.
    if (ok_flag && !stream->endofrecord(TRUE)) {
        ok_flag = 0;
        dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", who);
    }
}
