// QvAggregateAdapter: an adapter made of member switch adapters (kind
// QV_AggregateAdapterType). It carries no heartbeats itself: its members do.
// Its members are routed with it and decoded into the members of the same
// name it already has.
#ifndef QV_QVAGGREGATEADAPTER_H
#define QV_QVAGGREGATEADAPTER_H

#include "QvAdapterManager.h"

class QvAggregateAdapter : public QvAdapter, public QvAdapterManager {
public:
    QvAggregateAdapter() {}
    explicit QvAggregateAdapter(const string& name) : QvAdapter(name) {}
    // Copies the aggregate and every member.
    QvAggregateAdapter(const QvAggregateAdapter& other);
    ~QvAggregateAdapter() override {}

    QV_Type sub_type() override { return QV_AggregateAdapterType; }
    const char* type_name() override { return "QvAggregateAdapter"; }
    const char* type_name() const override { return "QvAggregateAdapter"; }
    int isKindOf(QV_Type kind) override { return kind == QV_AggregateAdapterType || QvAdapter::isKindOf(kind); }
    QvAdapter* duplicate() override { return new QvAggregateAdapter(*this); }
    QvAdapterManager* adapterManager() override { return this; }

    // Ready when any member is ready.
    bool isReady() override;

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
};

#endif
