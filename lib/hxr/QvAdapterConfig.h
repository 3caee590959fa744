// QvAdapterConfig: the local machine's own network interfaces, read from the
// kernel (getifaddrs). An interface that is up and has an address in the
// cluster's family becomes an adapter (name, interface name, address and
// netmask of that family); one without such an address is skipped.
//
// An interface is down when IFF_UP is cleared. The kernel drops an
// interface's IPv6 addresses when it goes down (and an IPv4 address may be
// removed with it), so the addresses each interface had when it was last seen
// up are remembered and reported for the down interface.
#ifndef QV_QVADAPTERCONFIG_H
#define QV_QVADAPTERCONFIG_H

#include <vector>

#include "QvString.h"
#include "SocketFamily.h"
#include "UiList.h"

class QvAdapter;

struct QvDownInterface {
    string name;
    string address;
    string netmask;
};

class QvAdapterConfig {
public:
    // Appends one new adapter (caller's reference) per up interface with an
    // address in `family`, loopback included. The number appended, or -1
    // when the interfaces could not be read.
    static int buildLocalAdapters(UiList<QvAdapter>& out, SocketFamily family);
    // The interfaces seen up before (by either call) that are down now, with
    // their last known address and netmask in `family`. The count, or -1
    // when the interfaces could not be read.
    static int getListOfDownInterfaces(std::vector<QvDownInterface>& out, SocketFamily family);
};

#endif
