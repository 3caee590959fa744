// QvInfiniBandAdapterPort: one port of an InfiniBand adapter reported as an
// adapter of its own (kind QV_InfiniBandAdapterPortType): a switch adapter on
// the port's network, with the name of the device it belongs to and its port
// number on that device (counted from 1 as the device counts them; 0 when
// not reported). Like the InfiniBand adapter, it keeps the machine's "RDMA"
// resource out of the status listings.
#ifndef QV_QVINFINIBANDADAPTERPORT_H
#define QV_QVINFINIBANDADAPTERPORT_H

#include "QvSwitchAdapter.h"

class QvInfiniBandAdapterPort : public QvSwitchAdapter {
public:
    QvInfiniBandAdapterPort() : _port_number(0) {}
    explicit QvInfiniBandAdapterPort(const string& name) : QvSwitchAdapter(name), _port_number(0) {}
    QvInfiniBandAdapterPort(const QvInfiniBandAdapterPort& other)
        : QvSwitchAdapter(other), _device_name(other._device_name), _port_number(other._port_number) {}
    ~QvInfiniBandAdapterPort() override {}

    QV_Type sub_type() override { return QV_InfiniBandAdapterPortType; }
    const char* type_name() override { return "QvInfiniBandAdapterPort"; }
    const char* type_name() const override { return "QvInfiniBandAdapterPort"; }
    int isKindOf(QV_Type kind) override {
        return kind == QV_InfiniBandAdapterPortType || QvSwitchAdapter::isKindOf(kind);
    }
    QvAdapter* duplicate() override { return new QvInfiniBandAdapterPort(*this); }

    const string& deviceName() const { return _device_name; }
    int portNumber() const { return _port_number; }
    void setDeviceName(const string& v);
    void setPortNumber(int v);

    Element* fetch(QV_Specification id) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    string _device_name;
    int _port_number;
};

#endif
