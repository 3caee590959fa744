// QvAdapter: one network adapter of a machine: its name, the interface
// (device) with its address and netmask in each family, the network type,
// the configuration state the startd reported, the connection state, the
// heartbeat status the region manager keeps, and the node number. An adapter
// belongs to one machine (not referenced: the machine holds the adapter).
//
// Routing: the name first (so that a receiver decodes into the adapter of that
// name it already has), then the other attributes; a startd's stream carries
// no heartbeat status or connection state, which are the region manager's.
// Decoded values go through the setters, which mark the adapter's change bits
// when a value differs; the machine reads those marks to tell whether its
// adapter list changed.
#ifndef QV_QVADAPTER_H
#define QV_QVADAPTER_H

#include "ChangeBits.h"
#include "Context.h"
#include "HeartbeatStatus.h"
#include "QvConfigGeneration.h"
#include "QvString.h"
#include "SocketFamily.h"
#include "UiList.h"

class AdapterReq;
class QvAdapterManager;
class QvMachine;
class Step;

class QvAdapter : public Context, public QvConfigStamp {
public:
    // Fixed to int: a state a peer sends is kept as it came, whatever its value.
    typedef enum : int {
        ADAPTER_STATUS_GOOD = 0,
        ADAPTER_STATUS_NOT_CONNECTED = 1,
        ADAPTER_STATUS_NO_DYNAMIC_MACHINE = 2,
        ADAPTER_STATUS_NO_WZOK = 3,
        ADAPTER_STATUS_BAD_WZOK = 4,
        ADAPTER_STATUS_EADAPTER = 5,
        ADAPTER_STATUS_EINVAL = 6,
        ADAPTER_STATUS_EPERM = 7,
        ADAPTER_STATUS_VLMXAPI = 8,
        ADAPTER_STATUS_ESYSTEM = 9,
        ADAPTER_STATUS_EMEM = 10,
        ADAPTER_STATUS_EIO = 11,
        ADAPTER_STATUS_ELID = 12,
        ADAPTER_STATUS_EIOCTL = 13,
        ADAPTER_STATUS_EADAPTYPE = 14,
        ADAPTER_STATUS_BAD_WZOK_VERSION = 15,
        ADAPTER_STATUS_UNKNOWN = 16,
        ADAPTER_STATUS_NO_HJV = 17,
        ADAPTER_STATUS_BAD_HJV = 18,
        ADAPTER_STATUS_BAD_HJV_VERSION = 19,
        ADAPTER_STATUS_DOWN = 20,
        ADAPTER_STATUS_UNCONFIG = 21
    } AdapterStatus_t;

    // When a scheduling question is asked.
    enum _can_service_when { NOW = 0, IDEAL = 1, FUTURE = 2, SOMETIME = 3, PREEMPT = 4, RESUME = 5 };

    // The printed name of a configuration or connection state; 22 and above
    // (and any negative value) print "NOT READY".
    static const char* adapterStateName(int state);

    QvAdapter();
    explicit QvAdapter(const string& name);
    // Copies the adapter's own values (not its machine, stamp or change marks).
    QvAdapter(const QvAdapter& other);
    ~QvAdapter() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_AdapterType; }
    const char* type_name() override { return "QvAdapter"; }
    const char* type_name() const override { return "QvAdapter"; }
    // True for the adapter's own kind and the kinds it is made from.
    virtual int isKindOf(QV_Type kind) { return kind == QV_AdapterType; }

    // ---- identity and addresses ----
    virtual const string& adapterName() const { return _name; }
    virtual const string& interfaceName() const { return _interface_name; }
    virtual const string& interfaceAddressIpv4() const { return _address_ipv4; }
    virtual const string& interfaceAddressIpv6() const { return _address_ipv6; }
    virtual const string& interfaceNetmaskIpv4() const { return _netmask_ipv4; }
    virtual const string& interfaceNetmaskIpv6() const { return _netmask_ipv6; }
    virtual const string& networkType() const { return _network_type; }

    // AF_INET and AF_INET6 reach the per-family value; any other family an empty text.
    string interfaceAddress(SocketFamily family) const;
    string interfaceNetmask(SocketFamily family) const;
    // The requirement forms ignore the requirement.
    string interfaceAddress(const AdapterReq&, SocketFamily family) const { return interfaceAddress(family); }
    string interfaceAddressIpv4(const AdapterReq&) const { return interfaceAddressIpv4(); }
    string interfaceAddressIpv6(const AdapterReq&) const { return interfaceAddressIpv6(); }
    string interfaceNetmask(const AdapterReq&, SocketFamily family) const { return interfaceNetmask(family); }
    string interfaceNetmaskIpv4(const AdapterReq&) const { return interfaceNetmaskIpv4(); }
    string interfaceNetmaskIpv6(const AdapterReq&) const { return interfaceNetmaskIpv6(); }
    string interfaceName(const AdapterReq&) const { return interfaceName(); }

    string& formatIPName(string& s) const {
        s = interfaceName();
        return s;
    }
    string& formatIPAddress(string& s, SocketFamily family) const {
        s = interfaceAddress(family);
        return s;
    }
    bool ownsIPName(const string& n) const { return n == interfaceName(); }
    // True when the requirement names this adapter or its network type.
    bool forRequirement(const string& requirementName) const {
        return requirementName == adapterName() || requirementName == networkType();
    }

    // Setters: store and mark the attribute changed when the value differs.
    void setAdapterName(const string& v);
    void setInterfaceName(const string& v);
    void setInterfaceAddressIpv4(const string& v);
    void setInterfaceAddressIpv6(const string& v);
    void setInterfaceNetmaskIpv4(const string& v);
    void setInterfaceNetmaskIpv6(const string& v);
    void setNetworkType(const string& v);
    void setNodeNumber(int v);
    void setExclusive(int v);

    // ---- states ----
    // Each logs its value (state name) when debug flag 0x2000000 is on.
    virtual AdapterStatus_t adapterConfigStateValue();
    virtual AdapterStatus_t adapterConnectionStateValue();
    virtual HeartbeatStatus_t adapterHeartbeatStatusValue();
    // A changed status is logged, stored and followed by
    // evaluateAdapterConnectionStatus(); an equal one does nothing.
    virtual void setAdapterHeartbeatStatusValue(HeartbeatStatus_t s);
    // The base class keeps the connection state it evaluates itself.
    virtual void setAdapterConnectionStateValue(AdapterStatus_t) {}
    // The configuration state as the startd reports it.
    virtual void setAdapterConfigStateValue(AdapterStatus_t s);
    // Derives the connection state: a configuration state other than READY
    // is the connection state; else a heartbeat status of HB_DOWN gives
    // ErrDown and any other READY.
    virtual void evaluateAdapterConnectionStatus();
    // Readers of the plain values, without logging.
    AdapterStatus_t configState() const { return _config_state; }
    AdapterStatus_t connectionState() const { return _connection_state; }
    HeartbeatStatus_t heartbeatStatus() const { return _heartbeat_status; }

    virtual int nodeNumber() { return _node_number; }
    int exclusive() const { return _exclusive; }

    // ---- the owning machine ----
    QvMachine* getMachine() const { return _machine; }
    void setMachine(QvMachine* m) { _machine = m; }

    // ---- scheduling defaults ----
    virtual int default_is_initialized() { return 1; }
    virtual int reInit() { return 1; }
    virtual QvAdapter* proxy() { return this; }
    virtual bool isUsageOf(QvAdapter* a) { return a == this; }
    virtual int instances(AdapterReq&) { return 1; }
    virtual int allSwitchTablesRequired() { return 0; }
    virtual int clearPreemptedResources() { return 0; }
    virtual int preemptSwitchTable(Step*) { return 0; }
    virtual int consumeSwitchTable(Step*) { return 0; }
    virtual int freeSwitchTable(Step*) { return 0; }
    virtual int actSwitchTable(Step*) { return 0; }
    virtual bool isReady() { return _connection_state == ADAPTER_STATUS_GOOD; }
    virtual bool isReady(Step*) { return isReady(); }
    virtual bool isReady(AdapterReq&) { return isReady(); }
    virtual bool inService(_can_service_when w);
    virtual bool isExclusive(_can_service_when w);
    // The use counts of the current scheduling step (set by the scheduling model).
    void setInServiceUse(int n) { _in_service_use = n; }
    void setExclusiveUse(int n) { _exclusive_use = n; }

    // A new adapter copied from this one.
    virtual QvAdapter* duplicate() { return new QvAdapter(*this); }
    // An aggregate adapter manages member adapters; others have none.
    virtual QvAdapterManager* adapterManager() { return nullptr; }

    Element* fetch(const char* name) override { return Context::fetch(name); }
    Element* fetch(QV_Specification id) override;
    // Deleted here only while nobody holds a reference: a holder's rel_ref
    // deletes it otherwise (a decoder holds one while it files the adapter).
    void deallocate() override {
        if (display_ref() <= 0) delete this;
    }
    // Configuration default: the name; an adapter has no default stanza.
    virtual int init(const string& n) {
        _name = n;
        return 1;
    }

    // ---- lists ----
    virtual Element* key() { return Element::allocate_string(_name); }
    virtual bool matches(Element* k);
    virtual int enableRoute() { return 1; }

    // ---- routing ----
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;

    // One line of text: name, interface, addresses, type and states.
    virtual string& display(string& out);

    ChangeBits& changeBits() { return _changes; }

protected:
    ChangeBits _changes;

private:
    QvAdapter& operator=(const QvAdapter&) = delete;

    string _name;
    string _interface_name;
    string _address_ipv4;
    string _address_ipv6;
    string _netmask_ipv4;
    string _netmask_ipv6;
    string _network_type;
    AdapterStatus_t _config_state;
    AdapterStatus_t _connection_state;
    HeartbeatStatus_t _heartbeat_status;
    int _node_number;
    int _exclusive;
    int _in_service_use;
    int _exclusive_use;
    QvMachine* _machine;
};

// The adapter kinds a machine's list may hold, and those an aggregate
// adapter may manage (every kind but the aggregate itself).
bool isAdapterType(int type);
bool isMemberAdapterType(int type);

// The lists of adapters are routed as an array of adapter objects. Encoding
// writes the adapters whose enableRoute() is true. Decoding works in place:
// each received adapter is decoded into the adapter of the same name and kind
// that `list` holds (or into a new one made through the context factory), and
// the list becomes the received adapters in their order; adapters not
// received are dropped. The list holds one reference on each adapter.
// `owner` becomes the machine of every adapter. `changed` is set when the
// members or any adapter's values changed. A kind that `accept` refuses, or
// an object that is not an adapter of the list's class, fails the decoding
// (the list is left as it was). 1 on success.
template <class T>
int encodeAdapterArray(QvStream& s, int id, UiList<T>& list);
template <class T>
int decodeAdapterArray(QvStream& s, int id, UiList<T>& list, QvMachine* owner, bool& changed,
                       bool (*accept)(int type));
// Gives back the list's reference on every adapter and empties the list.
template <class T>
void releaseAdapterList(UiList<T>& list);

#include "QvAdapterArray.h"

#endif
