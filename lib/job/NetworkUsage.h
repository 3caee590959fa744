// NetworkUsage: what a running step uses of one network: the network id, the
// instances, the protocols, whether it uses user space (else IP), the windows,
// the adapter memory, and the immediate send buffers, collective groups and
// end points.
#ifndef QV_NETWORKUSAGE_H
#define QV_NETWORKUSAGE_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"


// Each number is a plain value with no tie to the others: setting the windows, for instance,
// leaves the instances and the adapter memory as they were.
class NetworkUsage : public Context {
public:
    NetworkUsage();
    ~NetworkUsage() override;

    QV_Type sub_type() override { return QV_NetworkUsageType; }
    const char* type_name() const override { return "NetworkUsage"; }

    long networkId() const { return _network_id; }
    void networkId(long v) { _network_id = v; }
    int instances() const { return _instances; }
    void instances(int v) { _instances = v; }
    // The reference points into this object, so copy the string if it must outlive the record or a
    // later change.
    const string& protocols() const { return _protocols; }
    void protocols(const string& v) { _protocols = v; }
    int us() const { return _us; }
    void us(int v) { _us = v; }
    int windows() const { return _windows; }
    void windows(int v) { _windows = v; }
    long adapterMemory() const { return _adapter_memory; }
    void adapterMemory(long v) { _adapter_memory = v; }
    int immediateSendBuffers() const { return _imm_send_buffers; }
    void immediateSendBuffers(int v) { _imm_send_buffers = v; }
    int collectiveGroups() const { return _collective_groups; }
    void collectiveGroups(int v) { _collective_groups = v; }
    int endPoints() const { return _end_points; }
    void endPoints(int v) { _end_points = v; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    // For an id in the table the result is a new value object, which the caller releases with
    // deallocate().
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new NetworkUsage; }
    // Returns the class's own type, as the maker passed to qv_job::decodeNew must; createNew()
    // returns a Context* and does not fit there.
    static NetworkUsage* make() { return new NetworkUsage; }

private:
    NetworkUsage(const NetworkUsage&) = delete;
    NetworkUsage& operator=(const NetworkUsage&) = delete;
    static const qv_job::Attr<NetworkUsage>* attrs(int& n);

    // These initial values are part of the attribute form: encoding omits a field that equals
    // them, and the receiver's new object supplies it. Both sides must therefore start from the
    // same values.
    long _network_id = 0;
    int _instances = 0;
    string _protocols;
    // Kept as an int because the table routes it as K_INT through an untyped pointer.
    int _us = 0;
    int _windows = 0;
    long _adapter_memory = 0;
    int _imm_send_buffers = 0;
    int _collective_groups = 0;
    int _end_points = 0;
};

#endif
