/*
 * Asks the masters on a list of server machines, over TCP, for raw configuration blocks or
 * configuration statistics, or tells one that this host is to be deregistered. The three requests
 * share one shape: connectTo opens the socket, a Request wraps it in a stream and sends a bare
 * header, and where a reply is due the stream is turned to decoding and the acknowledgement is
 * read first. A failed connection or exchange moves the loop on until the attempt limit. The two
 * requests that read a reply change a timeout shared by the streams and put it back at their end,
 * so their loops leave by break and not by return.
 */
#include "ConfigServerClient.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AllCommands.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "QvConfigDBStats.h"
#include "QvStream.h"
#include "RawConfigBuffers.h"
#include "RefHold.h"
#include "ReservedPort.h"
#include "TransAction.h"

namespace {

const int kMasterConfigPort = 9601;
const int kConnectSeconds = 30;
// A reply may take the server's database comparison: the stream waits long.
const int kReplySeconds = 120;

unsigned routeWordOf(int code) { return makeRouteWord(QV_XactConfigurator, QV_XactMaster, (unsigned)code); }

// A connected stream with the request (header only) sent.
struct Request {
    // Owned by the Request, whose destructor deletes it.
    FileDesc* fd = nullptr;
    std::unique_ptr<QvStream> s;
    ~Request() {
        // The stream was built over fd, so it must go before the descriptor object does.
        s.reset();
        delete fd;
    }
    // Call it once per object: a second call would overwrite fd while the first descriptor object
    // is still owned. The record ended here holds nothing but the routing header, which carries
    // the transaction code.
    bool send(int sock, int code) {
        fd = new FileDesc(sock);
        s.reset(new QvStream(fd, XDR_ENCODE));
        s->setRouteFlag(routeWordOf(code));
        return s->routeHeader() && s->endofrecord(TRUE);
    }
};

}  // namespace

// A limit of zero or less becomes 1, so one attempt is still made when there is a server.
ConfigServerClient::ConfigServerClient(const std::vector<std::string>& servers, int attempt_limit)
    : servers_(servers), attempt_limit_(attempt_limit > 0 ? attempt_limit : 1) {}

// The services entry holds the port in network byte order. On a little-endian machine 9601
// (0x2581) would read as 33061 (0x8125) without ntohs, and connectTo turns the result into decimal
// text.
int ConfigServerClient::servicePort() {
    struct servent* s = getservbyname("MasterConfigService", "tcp");
    return s ? ntohs((uint16_t)s->s_port) : kMasterConfigPort;
}

// Tries the addresses of the host in the resolver's order, IPv4 and IPv6 alike, until one
// connects. However many addresses are tried, the callers count one attempt. The descriptor
// returned belongs to the caller.
int ConfigServerClient::connectTo(const std::string& host) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string port = std::to_string(servicePort());
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0 || !res) {
        dprintfx(D_ALWAYS, "%s: Cannot resolve %s: %s.\n", dprintf_command(), host.c_str(), gai_strerror(gai));
        return -1;
    }
    int result = -1;
    for (struct addrinfo* a = res; a && result < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // The server's master believes only a privileged configurator.
        if (!bindReservedPort(fd, a->ai_family, nullptr))
            dprintfx(D_ALWAYS, "%s: No reserved source port could be bound; %s will refuse the request.\n",
                     dprintf_command(), host.c_str());
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) rc = 0;
        if (rc == 0) {
            result = fd;
            break;
        }
        dprintfx(D_ALWAYS, "%s: Cannot connect to %s port %s: %s.\n", dprintf_command(), host.c_str(), port.c_str(),
                 strerror(errno));
        // Closed after the message, since close may change the errno that the message prints.
        close(fd);
    }
    freeaddrinfo(res);
    return result;
}

int ConfigServerClient::fetchRawBuffers(std::vector<datum>& out) {
    static const char* const who = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
    // From here on out changes only by the swap of a complete set, so a failed fetch hands over no
    // partial one.
    RawConfigBuffers::release(out);
    dprintfx(D_FULLDEBUG, "There are %d machine(s).\n", (int)servers_.size());
    int saved_timeout = NetRecordStream::timeout_interval;
    NetRecordStream::timeout_interval = kReplySeconds;
    int attempts = 0;
    int result = -1;
    // The index wraps around, unlike in the other two requests: two servers and a limit of 5 are
    // asked in the order 0, 1, 0, 1, 0.
    for (size_t i = 0; attempts < attempt_limit_ && !servers_.empty(); ++i) {
        const std::string& host = servers_[i % servers_.size()];
        ++attempts;
        int sock = connectTo(host);
        if (sock < 0) continue;
        // Made anew for each attempt, so that a continue or break disposes of the stream and its
        // descriptor object.
        Request r;
        if (!r.send(sock, RawCfgCmd)) {
            dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", who, host.c_str());
            continue;
        }
        dprintfx(D_FULLDEBUG, "%s: ConfigStats transaction sent.\n", who);
        r.s->decode();
        int ack = 0;
        if (!r.s->route(ack)) {
            dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", who, host.c_str());
            continue;
        }
        dprintfx(D_FULLDEBUG, "%s: ConfigStats acknowledgement, %d, received.\n", who, ack);
        if (ack == -1) {
            dprintfx(D_ALWAYS, "%s Quovane on %s is not configured to use a database.\n", who, host.c_str());
            result = 1;
            break;
        }
        // The one acknowledgement that does not end the search. When no later server does better,
        // the result stays -1, as if none had been reached.
        if (ack == -2) {
            dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n", who,
                     host.c_str());
            continue;
        }
        if (ack != 0) {
            result = 1;
            break;
        }
        int count = 0;
        if (!r.s->route(count)) {
            dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", who, host.c_str());
            continue;
        }
        dprintfx(D_FULLDEBUG, "%s Receiving count of raw buffers = %d from %s.\n", who, count, host.c_str());
        // Checked before a block is read, because got has exactly this many slots and the loop
        // below runs to the count received.
        if (count != RAW_CONFIG_BUFFER_COUNT) {
            dprintfx(D_ALWAYS, "%s: %d raw configuration buffers came from %s where %d are expected.\n", who, count,
                     host.c_str(), (int)RAW_CONFIG_BUFFER_COUNT);
            result = 1;
            break;
        }
        // Blocks collect here first: if the fourth fails, the three before it are released and the
        // next server starts with an empty set.
        std::vector<datum> got(RAW_CONFIG_BUFFER_COUNT);
        bool ok = true;
        for (int b = 0; b < count && ok; ++b) {
            ok = r.s->route(&got[b]) != 0;
            if (ok)
                dprintfx(D_FULLDEBUG, "%s: Received raw buffer from %s.\n", who, host.c_str());
            else
                dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", who, host.c_str());
        }
        if (!ok) {
            RawConfigBuffers::release(got);
            continue;
        }
        out.swap(got);
        result = 0;
        break;
    }
    NetRecordStream::timeout_interval = saved_timeout;
    if (result < 0)
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", dprintf_command());
    return result;
}

// Makes one pass over the list at most. A header sent ends it, as there is no reply to wait for.
// The number returned does not tell success: one unreachable server gives 1, and so does one that
// took the request.
int ConfigServerClient::deregister() {
    static const char* const who = "virtual void DeregisterHostTx::do_command()";
    int attempts = 0;
    for (size_t i = 0; attempts < attempt_limit_ && i < servers_.size(); ++i) {
        ++attempts;
        int sock = connectTo(servers_[i]);
        if (sock < 0) continue;
        Request r;
        if (r.send(sock, DeregisterHostCmd)) {
            dprintfx(0x80000, "%s: DeregisterHostTx transaction sent to %s.\n", who, servers_[i].c_str());
            break;
        }
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", who, servers_[i].c_str());
    }
    return attempts;
}

// out is written only on success. An acknowledgement other than 0 ends the search with false,
// while a broken exchange goes on to the next server.
bool ConfigServerClient::configStats(QvConfigStats& out) {
    static const char* const who = "ConfigServerClient::configStats";
    int saved_timeout = NetRecordStream::timeout_interval;
    NetRecordStream::timeout_interval = kReplySeconds;
    bool got = false;
    int attempts = 0;
    for (size_t i = 0; attempts < attempt_limit_ && i < servers_.size() && !got; ++i) {
        ++attempts;
        int sock = connectTo(servers_[i]);
        if (sock < 0) continue;
        Request r;
        if (!r.send(sock, ConfigStatsCmd)) continue;
        r.s->decode();
        int ack = 0;
        if (!r.s->route(ack)) continue;
        if (ack != 0) break;
        RefHold<QvConfigDBStats> stats(new QvConfigDBStats, who);
        Element* e = stats.get();
        // Accepted only when the decoder filled the very object it was given, since the copy below
        // is taken from that one.
        if (Element::route_decode(*r.s, e) && e == stats.get()) {
            out = stats->stats;
            got = true;
        }
    }
    NetRecordStream::timeout_interval = saved_timeout;
    return got;
}
