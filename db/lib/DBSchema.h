// The schema of the configuration database, written once and installed on
// every database kind: the tables of the row classes (DBRow.h) with their
// keys, the stored procedures, and the schema version.
//
// Stored procedures: on PostgreSQL they are real procedures, called with
// CALL; on SQLite, which has none, TxObject::call runs the same statements
// itself, so both give the same calls. A procedure's statements name their
// parameters $1, $2, ... and are always run with the values bound.
#ifndef QV_DBSCHEMA_H
#define QV_DBSCHEMA_H

#include <string>
#include <vector>

#include "DBValue.h"

class TxObject;

struct DBProcedure {
    const char* name;
    int parameters;
    std::vector<std::string> statements;
};

class DBSchema {
public:
    // The version this library's schema carries.
    static constexpr int VERSION = 1;

    // Creates what is missing (tables, keys, procedures) and records the
    // version, in the transaction `tx` (the caller commits). 0 on success.
    static int install(TxObject& tx);
    // The installed version; -1 when none can be read (no schema).
    static int installedVersion(TxObject& tx);
    // True when the database holds the cluster table (a query on its first column succeeds).
    static bool present(TxObject& tx);

    // The procedure of that name (case ignored), null when none.
    static const DBProcedure* procedure(const char* name);
    // A statement of a procedure with $N replaced by '?', and the values in
    // the order the markers appear.
    static std::string bindProcedureText(const std::string& stmt, const std::vector<DBValue>& params,
                                         std::vector<DBValue>& bound);
    // The text of a call for log lines: name(value, ...).
    static std::string callText(const char* name, const std::vector<DBValue>& params);

    // The tables, in the order they are created.
    static std::vector<std::string> tableNames();
};

#endif
