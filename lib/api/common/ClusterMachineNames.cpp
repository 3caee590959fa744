/*
 * Collects host names for the commands from the resource manager, the configured machines or the
 * registered hosts, and asks the resolver for canonical names. The machine list prefers a live
 * answer and turns to the configuration only when the query gave none. Both list functions clear
 * their output before they fill it.
 */
#include "ClusterMachineNames.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "Dprintf.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvSpecification.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"

int getClusterMachineNamesFromResd(Vector<string>& names, Vector<string>& second, Vector<string>& third, int) {
    names.clear();
    second.clear();
    third.clear();
    QvrConnection* conn = nullptr;
    // Shared by the calls below: after each stage it is deleted and set to null again, so that no
    // error object is lost or deleted twice.
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_API_VERSION, &conn, &err) != QVR_API_OK) {
        delete err;
        return -1;
    }
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theApiProcess;
    int result = -1;
    QvrQuery* q = nullptr;
    void** objs = nullptr;
    if (qvr_query_set(conn, &q, QVR_MACHINES_QUERY, 0, nullptr, &err) == QVR_API_OK) {
        // The names only: one small attribute besides.
        static const int ids[] = {QV_VarStartdState};
        qvr_query_set_attributes(q, ids, 1);
        if (qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objs, &err) == QVR_API_OK) {
            for (int i = 0; objs && objs[i]; ++i) names.insert(static_cast<QvMachine*>(objs[i])->getName());
            // An answer without machines sets 0, not -1, so an empty but answering cluster does
            // not fall through to the configured list.
            result = names.size();
        }
    }
    delete err;
    err = nullptr;
    // The query's data goes only after the names were copied out of its machine objects, and
    // before the connection it was read through is freed.
    if (q) qvr_query_free_data(conn, &q, &err);
    delete err;
    err = nullptr;
    if (result < 0 && p && ResourceManagerApiProcess::theConfig) {
        dprintfx(D_FULLDEBUG, "%s: No resource manager answered; the configured machines are used.\n",
                 dprintf_command());
        const Vector<string>& configured = p->configuredMachines();
        for (int i = 0; i < configured.size(); ++i) names.insert(configured[i]);
        result = names.size();
    }
    qvr_free_resmgr(&conn, &err);
    delete err;
    return result;
}

int getRegisteredHostNames(Vector<string>& names) {
    names.clear();
    return QvConfig::getRegisteredHostList(names);
}

string formFullHostname(const string& host) {
    if (host.empty()) return host;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With this flag the resolver puts the canonical name in the first result, so the rest of the
    // list need not be walked.
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    string full = host;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        // A failed lookup or an empty canonical name leaves `full` as the name given.
        if (res->ai_canonname && *res->ai_canonname) full = res->ai_canonname;
        freeaddrinfo(res);
    }
    return full;
}
