// QvInfiniBandAdapter: an InfiniBand host channel adapter, a switch adapter
// (kind QV_InfiniBandAdapterType) that also carries the name of its device
// (as the startd's system names it, for example "mlx5_0"). A machine that has
// one keeps its "RDMA" resource out of the status listings: the adapter
// stands for it.
#ifndef QV_QVINFINIBANDADAPTER_H
#define QV_QVINFINIBANDADAPTER_H

#include "QvSwitchAdapter.h"

class QvInfiniBandAdapter : public QvSwitchAdapter {
public:
    QvInfiniBandAdapter() {}
    explicit QvInfiniBandAdapter(const string& name) : QvSwitchAdapter(name) {}
    QvInfiniBandAdapter(const QvInfiniBandAdapter& other)
        : QvSwitchAdapter(other), _device_name(other._device_name) {}
    ~QvInfiniBandAdapter() override {}

    QV_Type sub_type() override { return QV_InfiniBandAdapterType; }
    const char* type_name() override { return "QvInfiniBandAdapter"; }
    const char* type_name() const override { return "QvInfiniBandAdapter"; }
    int isKindOf(QV_Type kind) override {
        return kind == QV_InfiniBandAdapterType || QvSwitchAdapter::isKindOf(kind);
    }
    QvAdapter* duplicate() override { return new QvInfiniBandAdapter(*this); }

    const string& deviceName() const { return _device_name; }
    void setDeviceName(const string& v);

    Element* fetch(QV_Specification id) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    string _device_name;
};

#endif
