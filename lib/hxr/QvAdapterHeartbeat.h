// QvAdapterHeartbeat: the heartbeat map a region manager sends one startd:
// the interval and UDP port of the heartbeats and the pairs (startd adapter
// address, region manager adapter address) that say from where to where the
// startd beats. Reference counted; the setters of interval and port take the
// map's own lock.
//
// Wire form (routeFastPath): int interval, int port, int pair count, then
// each pair's startd address and region manager address as XDR strings.
//
// getSubnet / matchSubnet: the network address of an interface (address AND
// netmask) in the given family, and whether two such are the same.
#ifndef QV_QVADAPTERHEARTBEAT_H
#define QV_QVADAPTERHEARTBEAT_H

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "QvString.h"
#include "SocketFamily.h"

class QvStream;

class QvAdapterHeartbeat {
public:
    QvAdapterHeartbeat();

    int get_ref(const char* label);
    int rel_ref(const char* label);

    void setInterval(int seconds);
    void setPort(int port);
    int interval();
    int port();

    // 1 when `out` holds the subnet of the address and netmask, 0 when a text
    // does not parse in the family, -1 for a family other than AfInet/AfInet6.
    static int getSubnet(const string& address, const string& netmask, in6_addr* out, SocketFamily family);
    // 1 when the two subnets are equal in the family, else 0.
    static int matchSubnet(const in6_addr* a, const in6_addr* b, SocketFamily family);
    // The subnet as text ("" when it does not convert).
    static string subnetText(const in6_addr* subnet, SocketFamily family);

    void insertHeartbeatPair(const string& startdAddress, const string& regmgrAddress);
    const std::vector<std::pair<string, string>>& pairs() const { return pairs_; }

    void dump(unsigned long long flags);
    // Encodes (or decodes, appending the pairs read) the whole map; 1 on success.
    int routeFastPath(QvStream& s);

private:
    ~QvAdapterHeartbeat() {}
    std::atomic<int> refs_;
    std::mutex lock_;
    int interval_;
    int port_;
    std::vector<std::pair<string, string>> pairs_;
};

#endif
