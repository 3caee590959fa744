// What a configuration was made from: the master configuration file (and
// its modification time) and, for the database source, the cluster and the
// time its configuration last changed in the database.
#ifndef QV_QVCONFIGSTATS_H
#define QV_QVCONFIGSTATS_H

#include <time.h>

#include "QvString.h"

class QvConfigStats {
public:
    string master_config_file;
    time_t master_file_mtime = 0;
    int cluster_id = -1;
    long long db_config_time = 0;  // 0 when the source is not the database

    // True when the master configuration file was changed (or removed) since.
    bool isMasterFileChanged() const;
    bool operator==(const QvConfigStats& o) const {
        return master_config_file == o.master_config_file && master_file_mtime == o.master_file_mtime &&
               cluster_id == o.cluster_id && db_config_time == o.db_config_time;
    }
    bool operator!=(const QvConfigStats& o) const { return !(*this == o); }
};

#endif
