/*
 * Carries configuration statistics over a QvStream: encode writes each value under its own tag and
 * then the base class's part, while decode stores the value of the one tag it is given and leaves
 * unknown tags to Context.
 */
#include "QvConfigDBStats.h"

#include "QvAttrRoute.h"

int QvConfigDBStats::encode(QvStream& s) {
    using namespace qv_attr;
    // The && chain stops at the first put that fails, so nothing after it is written.
    return putString(s, QV_VarConfigDBStatsMasterFile, stats.master_config_file) &&
           putInt64(s, QV_VarConfigDBStatsMasterFileTime, (long long)stats.master_file_mtime) &&
           putInt(s, QV_VarConfigDBStatsClusterId, stats.cluster_id) &&
           putInt64(s, QV_VarConfigDBStatsConfigTime, stats.db_config_time) && Context::encode(s);
}

int QvConfigDBStats::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    long long v = 0;
    switch ((int)id) {
    case QV_VarConfigDBStatsMasterFile: return getString(s, id, stats.master_config_file);
    case QV_VarConfigDBStatsMasterFileTime:
        // Goes through a long long since time_t may differ in type; a failed read leaves the
        // stored time untouched.
        if (!getInt64(s, id, v)) return 0;
        stats.master_file_mtime = (time_t)v;
        return 1;
    case QV_VarConfigDBStatsClusterId: return getInt(s, id, stats.cluster_id);
    case QV_VarConfigDBStatsConfigTime: return getInt64(s, id, stats.db_config_time);
    default: return Context::decode(id, s);
    }
}
