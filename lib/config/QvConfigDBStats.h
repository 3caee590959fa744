// QvConfigDBStats: the configuration statistics as a data object (type
// QV_ConfigDBStatsType), what a master answers to a configuration client
// asking what its configuration was made from (command 13): the master
// configuration file and its modification time, the cluster and the time
// its configuration last changed in the database.
#ifndef QV_QVCONFIGDBSTATS_H
#define QV_QVCONFIGDBSTATS_H

#include "Context.h"
#include "QvConfigStats.h"

class QvConfigDBStats : public Context {
public:
    QvConfigDBStats() {}
    explicit QvConfigDBStats(const QvConfigStats& s) : stats(s) {}
    QV_Type sub_type() override { return QV_ConfigDBStatsType; }
    using Context::type_name;
    const char* type_name() const override { return "QvConfigDBStats"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    QvConfigStats stats;
};

#endif
