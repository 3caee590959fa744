// QvSwitchAdapter: an adapter on a switch fabric, with its logical id and the
// id of the network it is on; the kind an aggregate adapter manages.
#ifndef QV_QVSWITCHADAPTER_H
#define QV_QVSWITCHADAPTER_H

#include "QvAdapter.h"

class QvSwitchAdapter : public QvAdapter {
public:
    QvSwitchAdapter() : _logical_id(0), _network_id(0) {}
    explicit QvSwitchAdapter(const string& name) : QvAdapter(name), _logical_id(0), _network_id(0) {}
    QvSwitchAdapter(const QvSwitchAdapter& other)
        : QvAdapter(other), _logical_id(other._logical_id), _network_id(other._network_id) {}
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

    Element* fetch(QV_Specification id) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    int _logical_id;
    long long _network_id;
};

#endif
