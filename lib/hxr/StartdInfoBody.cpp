/*
 * Writes the matching machine groups into a memory stream in name order, each as a name followed
 * by the object, and closes with "END". The first failure ends the walk and skips the end mark.
 */
#include "StartdInfoBody.h"

#include "Dprintf.h"
#include "LockHold.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "RegistryWalk.h"

int buildStartdInfoBody(datum* data, unsigned route_word, int peer_version, const string* region) {
    int built = 1;
    QvStream buf(data, XDR_ENCODE);
    buf.setRouteFlag(route_word);
    if (peer_version >= 0) buf.setPeerVersion(peer_version);
    forEachMachineGroup([&](QvMachineGroup* g) {
        // True passes over this group and goes on; false would end the walk.
        if (region && g->get_region() != *region) return true;
        // Held until the visitor returns, so the name and the group are encoded under one hold.
        READ_LOCK_HOLD(member_hold, g->memberMachinesLock, g->get_name());
        string name = g->get_name();
        if (!buf.route(name)) {
            dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
            built = 0;
        } else {
            dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Buffer machine group name %s success.\n", name.c_str());
            if (!buf.route(static_cast<Element* const&>(static_cast<Element*>(g)))) {
                dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer QvMachineGroup.\n");
                built = 0;
            }
        }
        return built != 0;
    });
    if (!built) return 0;
    string end("END");
    if (!buf.route(end)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer END.\n");
        return 0;
    }
    // Success also depends on the flush.
    return buf.xdrbuf_flush() ? 1 : 0;
}
