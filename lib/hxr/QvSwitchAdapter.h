// QvSwitchAdapter: an adapter on a switch fabric, with its logical id and the
// id of the network it is on and the connection state of each of its ports
// (1 connected); the kind an aggregate adapter manages.
#ifndef QV_QVSWITCHADAPTER_H
#define QV_QVSWITCHADAPTER_H

#include "QvAdapter.h"
#include "Vector.h"

class QvSwitchAdapter : public QvAdapter {
public:
    QvSwitchAdapter() : _logical_id(0), _network_id(0) {}
    explicit QvSwitchAdapter(const string& name) : QvAdapter(name), _logical_id(0), _network_id(0) {}
    QvSwitchAdapter(const QvSwitchAdapter& other)
        : QvAdapter(other), _logical_id(other._logical_id), _network_id(other._network_id),
          _port_states(other._port_states) {}
    ~QvSwitchAdapter() override {}

    QV_Type sub_type() override { return QV_SwitchAdapterType; }
    const char* type_name() override { return "QvSwitchAdapter"; }
    const char* type_name() const override { return "QvSwitchAdapter"; }
    int isKindOf(QV_Type kind) override { return kind == QV_SwitchAdapterType || QvAdapter::isKindOf(kind); }
    QvAdapter* duplicate() override { return new QvSwitchAdapter(*this); }

    int logicalId() const { return _logical_id; }
    long long networkId() const { return _network_id; }
    void setLogicalId(int v);
    void setNetworkId(long long v);
    // The ports as the startd reports them. An adapter that reports no
    // ports has one, connected while the adapter's connection state is good.
    int portCount() const { return _port_states.size() > 0 ? _port_states.size() : 1; }
    int portConnectionState(int i);
    void setPortStates(const SimpleVector<int>& v);

    Element* fetch(QV_Specification id) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    int _logical_id;
    long long _network_id;
    Vector<int> _port_states;
};

#endif
