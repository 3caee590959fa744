// The record files of the last known managers: one file per manager role in
// the cluster's log directory ("cm_record", "resd_record",
// "regmgr_record"), holding the host name of the manager this master last
// switched to, followed by a new line. A file is written whole (a
// temporary file renamed over it) so that a reader never sees half a name.
// The master removes the files at every configuration and writes them at
// every switch; failures are logged and change nothing else.
#ifndef QV_MASTER_MANAGER_RECORDS_H
#define QV_MASTER_MANAGER_RECORDS_H

#include "QvString.h"

void remove_cm_rec(const string& dir);
void write_cm_rec(const string& dir, const string& host);
void remove_resd_rec(const string& dir);
void write_resd_rec(const string& dir, const string& host);
void remove_regmgr_rec(const string& dir);
void write_regmgr_rec(const string& dir, const string& host);

// The path of a role's record file in `dir` (0 central manager, 1 resource
// manager, 2 region manager).
string managerRecordPath(const string& dir, int role);

#endif
