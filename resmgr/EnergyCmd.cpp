/*
 * Answers two energy requests arriving on a connection: one deletes energy tags, the other fetches
 * the cluster's coefficients. The delete path reads its four fields, checks the asker against the
 * user the connection vouches for, and hands the work to the installed EnergyHost's database
 * object, whose result goes back as the ack. The coefficient path picks up the object and the
 * energy-aware flag under the configuration read hold, then writes them after the hold has ended,
 * so a slow peer does not keep the configuration locked.
 */
#include "EnergyCmd.h"

#include "ConfigReadHold.h"
#include "ConnectionStream.h"
#include "Dprintf.h"
#include "EnergyDB.h"
#include "EnergyHost.h"
#include "LogThrottle.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "QvConfig.h"
#include "QvStream.h"
#include "RefHold.h"

namespace {

const char* peerName(Machine* m) { return m ? m->getName().c_str() : "unknown"; }

// The cluster's energy-aware flag and, when it is set, its coefficients
// object with a reference for the caller.
int clusterCoefficients(RefHold<Context>& coeffs) {
    static const char* const who = "int clusterCoefficients(RefHold<Context>&)";
    // Held only until this function returns; the reference in `coeffs` keeps the object usable
    // while the callers write it out.
    ConfigReadHold control;
    QvCluster* c = QvConfig::this_cluster;
    // With no cluster, `coeffs` is left as it came, empty for both callers.
    if (!c) return 0;
    coeffs = RefHold<Context>(c->get_energy_coeffs(), who);
    return c->get_energy_aware();
}

}  // namespace

int routeClusterEnergyCoeffs(QvStream& s) {
    RefHold<Context> coeffs;
    // The flag is ignored here: the object is routed even when the cluster is not energy-aware.
    clusterCoefficients(coeffs);
    Element* e = coeffs.get();
    return s.route(static_cast<Element* const&>(e));
}

// ---------------------------------------------------------------- 248

bool RmDeleteETagCmdInboundTransaction::mayDelete(const string& user) {
    static const char* const who = "bool RmDeleteETagCmdInboundTransaction::mayDelete(const string&)";
    NetProcess* p = NetProcess::theNetProcess;
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    string vouched = p && cs ? p->vouchedUser(cs, machine, user) : string();
    // A non-empty name can only come from the vouchedUser call, so `p` and `cs` are both non-null
    // in this block.
    if (!vouched.empty()) {
        // An empty `user` never matches here, so deleting the daemon user's tags takes an
        // administrator.
        if (!user.empty() && vouched == user) return true;
        // An administrator: one of the cluster's, or root on this machine.
        if (p->isAdministrator(vouched) || (cs->kind == CONN_UNIX && cs->peer_uid == 0)) return true;
    }
    // Any user can ask: the refusals are rate-limited per peer.
    static LogThrottle* throttle = new LogThrottle("refused energy tag deletions");
    // Peers without a machine share the key "unknown", and so one limit.
    if (throttle->due(peerName(machine)))
        dprintfx(D_ALWAYS, "%s: %s from %s may not delete the energy tags of %s; nothing is deleted.\n", who,
                 vouched.empty() ? "an unknown user" : vouched.c_str(), peerName(machine),
                 user.empty() ? "the resource manager's user" : user.c_str());
    return false;
}

void RmDeleteETagCmdInboundTransaction::do_command() {
    static const char* const who = "virtual void RmDeleteETagCmdInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: begin.\n");
    // An older peer is left with its body unread, no ack sent and ok_flag untouched.
    if (remoteVersion() < 230) {
        dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: end.\n");
        return;
    }
    stream->decode();
    string user, job, tag;
    long long deadline = 0;
    const char* failed = nullptr;
    if (!(ok_flag = stream->route(user)))
        failed = "%s: Error receiving user_name. \n";
    else if (!(ok_flag = stream->route(job)))
        failed = "%s: Error receiving job_id. \n";
    else if (!(ok_flag = stream->route(tag)))
        failed = "%s: Error receiving etag_name. \n";
    else if (!(ok_flag = stream->route(deadline)))
        failed = "%s: Error receiving deadline. \n";
    // Done after a failed field too, so the rest of the record is consumed either way.
    stream->skiprecord();
    if (failed) {
        dprintfx(D_ALWAYS, failed, who);
        ok_flag = 0;
        return;
    }
    // The ack is the number of distinct tag names deleted, -1 for a refusal or a failed delete,
    // and -2 when there is no host or energy awareness is off.
    int ack = -1;
    EnergyHost* host = EnergyHost::instance();
    if (!mayDelete(user)) {
        ack = -1;
    } else if (host && host->energyAwareEnabled()) {
        ack = host->energyDB().removeETagsFromDB(user, tag, job, deadline);
        dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: end.\n");
    } else {
        dprintfx(D_FULLDEBUG, "%s: Energy aware has been disabled for this cluster.\n", who);
        ack = -2;
    }
    // ok_flag tells whether the ack was sent, not whether anything was deleted: a refusal that
    // reaches the peer still gives 1.
    ok_flag = send_ack(ack) ? 1 : 0;
}

// ---------------------------------------------------------------- 249

void GetEnergyCoEfficientsCommand::do_command() {
    static const char* const who = "virtual void GetEnergyCoEfficientsCommand::do_command()";
    dprintfx(D_FULLDEBUG, "%s: Enter\n", who);
    dprintfx(D_FULLDEBUG, "ResMgr: get coefficients for machine %s!\n", peerName(machine));
    stream->decode();
    // No field of the request is used; its record is consumed before the stream turns to encoding.
    stream->skiprecord();
    stream->encode();
    RefHold<Context> coeffs;
    int has = clusterCoefficients(coeffs) ? 1 : 0;
    if (has) {
        if (dprintf_flag_is_set((DebugFlags)0x28000)) {
            dprintfx((DebugFlags)0x28000, "%s: energy function is enabled\n", who);
            dprintfx((DebugFlags)0x28000, "%s: dump the energy coeficients\n", who);
            if (QvCoEfficients* c = dynamic_cast<QvCoEfficients*>(coeffs.get()))
                for (const QvCoEfficients::Entry& e : c->entries())
                    dprintfx((DebugFlags)0x28000, "frequency = %g, A = %g, B = %g, C = %g, D = %g, E = %g, F = %g\n",
                             e.power_frequency, e.factor[0], e.factor[1], e.factor[2], e.factor[3], e.factor[4],
                             e.factor[5]);
        }
        // The flag goes first so that the reader knows whether an object can follow; after a 0
        // none does.
        ok_flag = stream->route(has);
        if (ok_flag && coeffs) {
            Element* e = coeffs.get();
            ok_flag = stream->route(static_cast<Element* const&>(e));
        }
    } else {
        dprintfx(D_FULLDEBUG, "%s: energy function is disabled\n", who);
        ok_flag = stream->route(has);
    }
    // The record is closed only if the routing worked, and the one message covers both failures.
    if (!ok_flag || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", who, peerName(machine));
        ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave\n", who);
}
