/*
 * Generates the database schema from the row classes and runs it through a transaction. install()
 * turns each entry of tables() into CREATE statements, adds the procedures on PostgreSQL and
 * records the version last, stopping at the first failure. Procedure texts are kept once in
 * procedures(): install() puts them into real procedures, while procedure() and
 * bindProcedureText() let the same statements run one by one with bound values.
 */
#include "DBSchema.h"

#include <ctype.h>
#include <strings.h>

#include <memory>

#include "DBConnection.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "TxObject.h"

namespace {

// Owns an instance of the row class, used just for its table name and columns. The key and index
// texts go into the SQL unchanged, so their names must match the row's columns.
struct TableSpec {
    std::unique_ptr<DBRow> row;
    const char* keys;     // PRIMARY KEY columns, null when none
    const char* index;    // columns of one more index, null when none
};

// The order here is the order of creation and of tableNames(). Each call builds new row objects.
std::vector<TableSpec> tables() {
    std::vector<TableSpec> t;
    t.push_back({std::unique_ptr<DBRow>(new TQV_SchemaVersion), nullptr, nullptr});
    t.push_back({std::unique_ptr<DBRow>(new TQV_Cluster), "clusterID", nullptr});
    t.push_back({std::unique_ptr<DBRow>(new TQV_ConfigKeyword), "clusterID, seq", nullptr});
    t.push_back({std::unique_ptr<DBRow>(new TQV_Stanza), "clusterID, seq", "clusterID, stanza_type, stanza_name"});
    t.push_back({std::unique_ptr<DBRow>(new TQV_StanzaKey), "clusterID, stanza_seq, seq", nullptr});
    t.push_back({std::unique_ptr<DBRow>(new TQV_RegisteredHost), "host_name", nullptr});
    t.push_back({std::unique_ptr<DBRow>(new TQVR_EnergyCoEfficients), "clusterID, frequency", nullptr});
    t.push_back({std::unique_ptr<DBRow>(new TQVR_EnergyPolicyTag), nullptr, "clusterID, userid, energy_tag_name"});
    return t;
}

std::string column_type(const DBColumn& c) {
    switch (c.type) {
    case DBCOL_INT:
        return "INTEGER";
    case DBCOL_BIGINT:
        return "BIGINT";
    case DBCOL_DOUBLE:
        return "DOUBLE PRECISION";
    case DBCOL_VARCHAR:
        return "VARCHAR(" + std::to_string(c.size) + ")";
    default:
        return "TEXT";
    }
}

// The static vector is built once and never changed, so the pointers procedure() returns stay
// valid. The parameter count must cover the highest $N in the statements.
const std::vector<DBProcedure>& procedures() {
    static const std::vector<DBProcedure> p = {
        {"SPQVR_RegisterHost",
         2,
         {"DELETE FROM TQV_RegisteredHost WHERE host_name = $1",
          "INSERT INTO TQV_RegisteredHost (host_name, config_server, registered_time) VALUES ($1, $2, "
          "CAST(CURRENT_TIMESTAMP AS VARCHAR(64)))"}},
        {"SPQVR_DeregisterHost", 1, {"DELETE FROM TQV_RegisteredHost WHERE host_name = $1"}},
    };
    return p;
}

}  // namespace

std::vector<std::string> DBSchema::tableNames() {
    std::vector<std::string> n;
    for (const TableSpec& t : tables()) n.push_back(t.row->tableName());
    return n;
}

int DBSchema::install(TxObject& tx) {
    DBConnection* c = tx.connection();
    if (!c) return -1;
    for (const TableSpec& t : tables()) {
        // An existing table is left as it is, so a column added to a row class does not reach a
        // database that already has the table.
        std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + t.row->tableName() + " (";
        for (int i = 0; i < t.row->columnCount(); ++i) {
            const DBColumn& col = t.row->column(i);
            if (i) sql += ", ";
            sql += std::string(col.name) + " " + column_type(col) + (col.not_null ? " NOT NULL" : "");
        }
        if (t.keys) sql += std::string(", PRIMARY KEY (") + t.keys + ")";
        sql += ")";
        if (tx.execute(sql) != 0) return -1;
        if (t.index) {
            std::string idx = std::string("CREATE INDEX IF NOT EXISTS ") + t.row->tableName() + "_idx ON " +
                              t.row->tableName() + " (" + t.index + ")";
            if (tx.execute(idx) != 0) return -1;
        }
    }
    if (c->dialect() == DB_POSTGRESQL) {
        for (const DBProcedure& p : procedures()) {
            // For SPQVR_RegisterHost this gives "(p1 VARCHAR, p2 VARCHAR)" and both statements
            // joined by "; "; $1 and $2 in the body refer to these parameters by position.
            std::string sql = std::string("CREATE OR REPLACE PROCEDURE ") + p.name + "(";
            for (int i = 0; i < p.parameters; ++i) sql += (i ? ", p" : "p") + std::to_string(i + 1) + " VARCHAR";
            // The body stands between single quotes and is not escaped, so a procedure statement
            // must not contain a single quote.
            sql += ") LANGUAGE sql AS '";
            for (size_t i = 0; i < p.statements.size(); ++i) sql += (i ? "; " : "") + p.statements[i];
            sql += "'";
            if (tx.execute(sql) != 0) return -1;
        }
    }
    TQV_SchemaVersion v;
    // The table has no primary key, so old rows are deleted first; otherwise each install would
    // add another.
    if (tx.del(v, DBSelection()) != 0) return -1;
    v.setInt(TQV_SchemaVersion::SCHEMA_VERSION, VERSION);
    // Limits the insert to the version column; the update below then fills installed_time from the
    // database's own clock.
    v.setColumnSet(1ul << TQV_SchemaVersion::SCHEMA_VERSION);
    if (tx.insert(v) != 0) return -1;
    std::vector<DBValue> none;
    return tx.execute("UPDATE TQV_SchemaVersion SET installed_time = CAST(CURRENT_TIMESTAMP AS VARCHAR(64))", none);
}

int DBSchema::installedVersion(TxObject& tx) {
    TQV_SchemaVersion v;
    v.setColumnSet(1ul << TQV_SchemaVersion::SCHEMA_VERSION);
    if (tx.query(v, DBSelection()) != 0) return -1;
    // Takes the highest version among the rows; an empty table leaves -1, the same answer as a
    // failed query.
    int best = -1;
    while (tx.fetch(v) == 0) {
        int n = (int)v.intValue(TQV_SchemaVersion::SCHEMA_VERSION);
        if (n > best) best = n;
    }
    return best;
}

bool DBSchema::present(TxObject& tx) {
    TQV_Cluster row;
    // Set 1 is bit 0 alone, the clusterID column.
    row.setColumnSet(1);
    if (tx.query(row, DBSelection()) != 0) return false;
    // Reads the result to its end without using it; an empty table still counts as present, since
    // the query's success decides.
    while (tx.fetch(row) == 0) {
    }
    return true;
}

const DBProcedure* DBSchema::procedure(const char* name) {
    if (!name) return nullptr;
    for (const DBProcedure& p : procedures())
        if (strcasecmp(p.name, name) == 0) return &p;
    return nullptr;
}

// With params (a, b), "$2, $1, $1" becomes "?, ?, ?" and b, a, a are added to bound: a repeated
// parameter is bound once per marker. Values are appended, so bound should be empty at the start
// if it is to match this statement alone.
std::string DBSchema::bindProcedureText(const std::string& stmt, const std::vector<DBValue>& params,
                                        std::vector<DBValue>& bound) {
    std::string out;
    for (size_t i = 0; i < stmt.size(); ++i) {
        // A '$' without a digit after it is copied as plain text.
        if (stmt[i] == '$' && i + 1 < stmt.size() && isdigit((unsigned char)stmt[i + 1])) {
            size_t j = i + 1;
            // Reads all the digits, so $12 means parameter 12 and not $1 followed by 2.
            int n = 0;
            while (j < stmt.size() && isdigit((unsigned char)stmt[j])) n = n * 10 + (stmt[j++] - '0');
            out += "?";
            // A number out of range, such as $0 or $3 with two values, binds a default DBValue,
            // which keeps markers and values equal in number.
            bound.push_back(n >= 1 && n <= (int)params.size() ? params[n - 1] : DBValue());
            // Stops on the last digit because the loop's own increment moves past it.
            i = j - 1;
            continue;
        }
        out += stmt[i];
    }
    return out;
}

// Uses display() for the values and is not meant to be executed; without values it gives "name()".
std::string DBSchema::callText(const char* name, const std::vector<DBValue>& params) {
    std::string s = std::string(name ? name : "") + "(";
    for (size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + params[i].display();
    return s + ")";
}
