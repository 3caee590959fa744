/*
 * Turns the kernel's interface list into adapters for the interfaces that are up, and into a
 * report of those that have gone down. Both entry points take a fresh reading, merge it into a
 * shared memory under a lock, and then build their result. The up list comes from the fresh
 * reading, while the down list comes from the memory, since the kernel may no longer give an
 * address for a down interface. If the reading fails, the memory stays as it was.
 */
#include "QvAdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include "Dprintf.h"
#include "QvAdapter.h"

namespace {

// Used for a fresh reading and for the memory alike; in the memory, hasAddress stays true once
// set, even while the interface is down.
struct Seen {
    bool up = false;
    bool hasAddress = false;
    string address;
    string netmask;
};

// Guards memory. remember() does not lock by itself, so its callers must hold this, and
// getListOfDownInterfaces() keeps it while it walks the map.
std::mutex memoryLock;
// Per family, per interface name: the address from when it was last up.
std::map<int, std::map<std::string, Seen>> memory;

string addressText(const sockaddr* sa) {
    char buf[128];
    if (!sa) return string();
    if (sa->sa_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf)) return string();
    } else if (sa->sa_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf))
            return string();
    } else {
        return string();
    }
    return string(buf);
}

// Reads every interface: up flag and, when it has one, the first address of
// the family (IPv6 link-local addresses are used only when nothing else is).
int readInterfaces(SocketFamily family, std::map<std::string, Seen>& now) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    const int af = family == AfInet6 ? AF_INET6 : AF_INET;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        // The entry is made before the address is looked at, so an interface without one still
        // counts as present; getifaddrs can list the same name several times.
        Seen& s = now[i->ifa_name];
        if (i->ifa_flags & IFF_UP) s.up = true;
        if (!i->ifa_addr || i->ifa_addr->sa_family != af) continue;
        bool linkLocal = af == AF_INET6 &&
                         IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        // With a link-local address stored first, a later global one replaces it; after that,
        // further addresses of either sort are skipped.
        if (s.hasAddress && (linkLocal || s.address.find("fe80") != 0)) continue;
        string a = addressText(i->ifa_addr), m = addressText(i->ifa_netmask);
        if (a.empty() || m.empty()) continue;
        s.hasAddress = true;
        s.address = a;
        s.netmask = m;
    }
    freeifaddrs(list);
    return 0;
}

// Brings the memory up to date with what is read now.
void remember(SocketFamily family, const std::map<std::string, Seen>& now) {
    std::map<std::string, Seen>& mem = memory[(int)family];
    for (const auto& e : now) {
        Seen& m = mem[e.first];
        // The flag always follows the reading, but the address is overwritten only by an interface
        // that is up and has one, which preserves the last good address for the down report.
        m.up = e.second.up;
        if (e.second.up && e.second.hasAddress) {
            m.hasAddress = true;
            m.address = e.second.address;
            m.netmask = e.second.netmask;
        }
    }
    // An interface that vanished altogether is down.
    for (auto& e : mem)
        if (!now.count(e.first)) e.second.up = false;
}

}  // namespace

int QvAdapterConfig::buildLocalAdapters(UiList<QvAdapter>& out, SocketFamily family) {
    std::map<std::string, Seen> now;
    if (readInterfaces(family, now) < 0) return -1;
    std::lock_guard<std::mutex> g(memoryLock);
    remember(family, now);
    int n = 0;
    for (const auto& e : now) {
        if (!e.second.up || !e.second.hasAddress) continue;
        QvAdapter* a = new QvAdapter(string(e.first.c_str()));
        a->setInterfaceName(e.first.c_str());
        if (family == AfInet6) {
            a->setInterfaceAddressIpv6(e.second.address);
            a->setInterfaceNetmaskIpv6(e.second.netmask);
        } else {
            a->setInterfaceAddressIpv4(e.second.address);
            a->setInterfaceNetmaskIpv4(e.second.netmask);
        }
        // This is the reference that passes to the caller along with the list entry.
        a->get_ref("buildLocalAdapters");
        out.insert_last(a);
        ++n;
    }
    return n;
}

int QvAdapterConfig::getListOfDownInterfaces(std::vector<QvDownInterface>& out, SocketFamily family) {
    std::map<std::string, Seen> now;
    if (readInterfaces(family, now) < 0) return -1;
    std::lock_guard<std::mutex> g(memoryLock);
    remember(family, now);
    int n = 0;
    for (const auto& e : memory[(int)family]) {
        // An interface never seen up with an address in this family has nothing to report and is
        // left out.
        if (e.second.up || !e.second.hasAddress) continue;
        out.push_back(QvDownInterface{string(e.first.c_str()), e.second.address, e.second.netmask});
        ++n;
    }
    return n;
}
