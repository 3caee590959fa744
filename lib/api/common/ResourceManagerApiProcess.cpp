/*
 * Turns the configuration into connected sockets for client programs. loadConfiguration fills the
 * candidate list, the ports and the socket directory, and the connect methods read them, so before
 * a successful load they work with the constructor's defaults. Both public roads for daemons end
 * in connectTcp, with a Unix-domain socket tried first where one applies, and both kinds of socket
 * are connected by connectWithin under the same time limit. A connection comes back as a new
 * FileDesc, a failure as null with its cause in `why`. The process object, the configuration
 * object and the name of the reached resource manager are shared by the whole process; only that
 * name is guarded by a mutex.
 */
#include "ResourceManagerApiProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "AdminPrivilege.h"
#include "CommandConfig.h"
#include "ConfigKeywords.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "MasterConfigData.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvPaths.h"
#include "QvTextUtil.h"
#include "ReservedPort.h"

const char* const resdName = "Quov_resource_mgr";
const char* const ResourceManagerService = "Quov_resource_mgr";
const char* const ResourceManagerUnixStreamFileName = "Quov_resource_mgr_stream";

ResourceManagerApiProcess* ResourceManagerApiProcess::theApiProcess = nullptr;
QvConfig* ResourceManagerApiProcess::theConfig = nullptr;

namespace {

// A static inside the function is built on first use, so callers that run during static
// initialization find it ready.
std::mutex& resdMutex() {
    static std::mutex m;
    return m;
}

// The string is never deleted, so it can still be used while other statics are destroyed at exit.
// Hold resdMutex() while using the reference.
string& resdReached() {
    static string* s = new string;
    return *s;
}

}  // namespace

ResourceManagerApiProcess::ResourceManagerApiProcess()
    : connect_timeout(30), resd_list(0, 5), resd_port(config_defaults().resource_mgr_port),
      startd_port(config_defaults().startd_stream_port), enforce_consumables(0), comm_dir("/tmp"), machine_list(0, 5),
      submit_only_list(0, 5), own_cluster(nullptr) {
    theApiProcess = this;
}

// The static pointers are cleared only if they still name this object, as a later one may have
// replaced it. Pointers taken from theConfig or settings() end here.
ResourceManagerApiProcess::~ResourceManagerApiProcess() {
    if (theApiProcess == this) theApiProcess = nullptr;
    if (NetProcess::theNetProcess == this) NetProcess::theNetProcess = nullptr;
    if (own_cluster) own_cluster->rel_ref("ResourceManagerApiProcess");
    own_cluster = nullptr;
    delete theConfig;
    theConfig = nullptr;
    delete settings_;
    settings_ = nullptr;
}

string ResourceManagerApiProcess::get_resource_manager() {
    std::lock_guard<std::mutex> g(resdMutex());
    return resdReached();
}

// The connect methods do not record their host; the name changes only through this call.
void ResourceManagerApiProcess::set_resource_manager(const string& host) {
    std::lock_guard<std::mutex> g(resdMutex());
    resdReached() = host;
}

string ResourceManagerApiProcess::primaryResourceManager() const {
    return resd_list.size() > 0 ? resd_list[0] : string();
}

int ResourceManagerApiProcess::isSubmitOnly(const string& machine) const {
    for (int i = 0; i < submit_only_list.size(); ++i)
        if (Machine::nameCompare(submit_only_list[i], machine) == 0) return 1;
    return 0;
}

// The loader's cluster wins whenever there is one. Otherwise an own cluster is made on the first
// call with the name known by then, so a later load does not rename it. No reference is added for
// the caller.
QvCluster* ResourceManagerApiProcess::cluster() {
    if (QvConfig::this_cluster) return QvConfig::this_cluster;
    if (!own_cluster) {
        own_cluster = new QvCluster(cluster_name);
        own_cluster->get_ref("ResourceManagerApiProcess");
    }
    return own_cluster;
}

// theConfig is dropped before the read, so after a failure it is null while the lists, ports and
// settings keep their former values.
int ResourceManagerApiProcess::loadConfiguration() {
    delete theConfig;
    theConfig = nullptr;
    std::unique_ptr<CommandConfig> source(CommandConfig::make());
    if (!source->read()) return 0;
    resd_list = source->resourceManagers();
    resd_port = source->resourceManagerPort();
    startd_port = source->startdPort();
    enforce_consumables = source->consumableResourcesEnforced();
    comm_dir = source->commDirectory();
    comm_directory = comm_dir;
    source->takeMachines(machine_list);
    submit_only_list = source->submitOnlyMachines();
    cluster_name = source->clusterName();
    // The settings are copied because `source` ends with this method. Pointers that settings()
    // gave out before a reload are no longer valid.
    delete settings_;
    settings_ = source->settings() ? new ConfigSettings(*source->settings()) : nullptr;
    theConfig = new QvConfig(cluster_name);
    theConfig->setMasterConfigData(source->takeMasterConfigData());
    return 1;
}

// The override is taken as a whole path. Otherwise a directory `/run/q` gives
// `/run/q/Quov_resource_mgr_stream`, and an empty one falls back to /tmp.
string ResourceManagerApiProcess::unixSocketPath() {
    if (!unix_path_override.empty()) return unix_path_override;
    string dir = comm_dir.empty() ? string("/tmp") : comm_dir;
    return dir + "/" + ResourceManagerUnixStreamFileName;
}

namespace {

// Compares names first, then looks for a loopback address. AI_NUMERICHOST keeps getaddrinfo from
// asking a name server, so a host name simply fails to parse here and is not local.
bool isLocalHost(const string& host, const string& me) {
    if (Machine::nameCompare(host, me) == 0) return true;
    if (stricmp(host.c_str(), "localhost") == 0) return true;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    bool local = false;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_family == AF_INET) {
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
            // The top byte of the address in host order decides, so the whole 127 network counts
            // as loopback.
            local = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (res->ai_family == AF_INET6) {
            const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
            local = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        }
        freeaddrinfo(res);
    }
    return local;
}

// Connects `fd` to `addr` within `seconds`; 0, or an errno value.
int connectWithin(int fd, const struct sockaddr* addr, socklen_t len, int seconds) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int rc = ::connect(fd, addr, len);
    if (rc != 0 && errno != EINPROGRESS) return errno;
    if (rc != 0) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        int n;
        // A signal is not a failure: the wait starts again with the full time.
        do {
            n = ::poll(&p, 1, seconds > 0 ? seconds * 1000 : -1);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return ETIMEDOUT;
        if (n < 0) return errno;
        // poll also reports a socket whose connection failed, so SO_ERROR must tell success from
        // failure.
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
        if (err != 0) return err;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return errno;
    return 0;
}

}  // namespace

FileDesc* ResourceManagerApiProcess::connectResourceManager(const string& host, string& why) {
    return connectDaemon(host, resd_port, unixSocketPath(), why);
}

int ResourceManagerApiProcess::isThisMachine(const string& host) { return isLocalHost(host, myHostName()) ? 1 : 0; }

// A failed Unix-domain connection is not final, as the stream port is tried next. `why` stays
// empty when that succeeds.
FileDesc* ResourceManagerApiProcess::connectDaemon(const string& host, int port, const string& path, string& why) {
    why = "";
    if (host.empty()) {
        why = "no host";
        return nullptr;
    }
    string unix_why;
    if (!path.empty() && isLocalHost(host, myHostName())) {
        struct stat st;
        // A missing path or one that is no socket leads straight to the stream port, without a
        // cause in `why`.
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            struct sockaddr_un sun;
            std::memset(&sun, 0, sizeof sun);
            sun.sun_family = AF_UNIX;
            // The comparison is strict because the terminating NUL must fit too: with a 108-byte
            // sun_path, 107 characters pass and 108 go to the stream port.
            if ((size_t)path.length() < sizeof sun.sun_path) {
                std::memcpy(sun.sun_path, path.c_str(), (size_t)path.length() + 1);
                int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0) {
                    int err = connectWithin(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun, connect_timeout);
                    if (err == 0) {
                        last_endpoint = path;
                        return new FileDesc(fd);
                    }
                    ::close(fd);
                    dprintfx(D_FULLDEBUG, "%s: Cannot connect to %s: %s.\n", dprintf_command(), path.c_str(),
                             std::strerror(err));
                    unix_why = path + ": " + std::strerror(err);
                }
            }
        }
    }

    FileDesc* fd = connectTcp(host, port, why);
    // Both roads are named when neither led anywhere.
    if (!fd && !unix_why.empty()) why = unix_why + "; " + why;
    return fd;
}

// The startd is reached by its stream port alone, even on this machine.
FileDesc* ResourceManagerApiProcess::connectStartd(const string& host, string& why) {
    why = "";
    if (host.empty()) {
        why = "no host";
        return nullptr;
    }
    return connectTcp(host, startd_port, why);
}

// Tries the resolved addresses in order and keeps the first that connects. When all fail, `why`
// gives the cause of the last one only.
FileDesc* ResourceManagerApiProcess::connectTcp(const string& host, int port_number, string& why) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    char port[16];
    std::snprintf(port, sizeof port, "%d", port_number);
    // The causes name where the connection was tried.
    string where = host + ":" + string(port_number);
    int gai = getaddrinfo(host.c_str(), port, &hints, &res);
    if (gai != 0 || !res) {
        why = where + ": " + gai_strerror(gai);
        return nullptr;
    }
    int last = ECONNREFUSED;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        // Each address gets its own socket, since the family may differ and a failed one is
        // closed.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        // A privileged command connects from a reserved port: the daemon
        // then believes the user it names (docs/trust.md).
        const char* src_text = a->ai_family == AF_INET ? source_address.c_str() : nullptr;
        int reserved;
        {
            // A set-user-id command is root only for the bind.
            AdminPrivilege::ReservedBindHold hold;
            reserved = bindReservedPort(fd, a->ai_family, src_text);
        }
        // Without a reserved port the configured source address is still used, for IPv4 only. The
        // port stays 0, so the system picks one; if the bind fails, the connection goes out from
        // the default address.
        if (!reserved && !source_address.empty() && a->ai_family == AF_INET) {
            struct sockaddr_in src;
            std::memset(&src, 0, sizeof src);
            src.sin_family = AF_INET;
            if (inet_pton(AF_INET, source_address.c_str(), &src.sin_addr) == 1)
                (void)::bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src);
        }
        int err = connectWithin(fd, a->ai_addr, a->ai_addrlen, connect_timeout);
        if (err == 0) {
            freeaddrinfo(res);
            last_endpoint = where;
            return new FileDesc(fd);
        }
        // The error was saved before close, which may change errno.
        last = err;
        ::close(fd);
    }
    freeaddrinfo(res);
    why = where + ": " + std::strerror(last);
    return nullptr;
}
