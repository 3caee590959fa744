// QvStripedAdapter: an adapter that stripes its traffic over several switch
// adapters (kind QV_StripedAdapterType). It is a switch adapter itself (its
// network id and ports are what the startd reports of the striped device)
// and carries the names of the adapters it stripes over. The fabric
// connectivity of a machine leaves it out: the adapters it stripes over
// stand for their networks.
#ifndef QV_QVSTRIPEDADAPTER_H
#define QV_QVSTRIPEDADAPTER_H

#include "QvSwitchAdapter.h"
#include "Vector.h"

class QvStripedAdapter : public QvSwitchAdapter {
public:
    QvStripedAdapter() {}
    explicit QvStripedAdapter(const string& name) : QvSwitchAdapter(name) {}
    QvStripedAdapter(const QvStripedAdapter& other) : QvSwitchAdapter(other), _striped_over(other._striped_over) {}
    ~QvStripedAdapter() override {}

    QV_Type sub_type() override { return QV_StripedAdapterType; }
    const char* type_name() override { return "QvStripedAdapter"; }
    const char* type_name() const override { return "QvStripedAdapter"; }
    int isKindOf(QV_Type kind) override { return kind == QV_StripedAdapterType || QvSwitchAdapter::isKindOf(kind); }
    QvAdapter* duplicate() override { return new QvStripedAdapter(*this); }

    // The names of the adapters striped over, in the startd's order.
    const Vector<string>& stripedOver() const { return _striped_over; }
    void setStripedOver(const SimpleVector<string>& v);

    Element* fetch(QV_Specification id) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    Vector<string> _striped_over;
};

#endif
