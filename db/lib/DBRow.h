// Rows of the configuration database. A row class names its table and its
// columns, in the order that column sets count them: bit n of a column set
// stands for the column n (counted from 0), so the set 253 covers the first
// eight columns but the second. A read fills the columns of the row's
// column set; an insert writes them.
#ifndef QV_DBROW_H
#define QV_DBROW_H

#include <string>
#include <vector>

#include "DBValue.h"

enum DBColumnType { DBCOL_INT, DBCOL_BIGINT, DBCOL_DOUBLE, DBCOL_VARCHAR, DBCOL_TEXT };

struct DBColumn {
    const char* name;
    DBColumnType type;
    int size;         // characters of a VARCHAR
    bool not_null;
};

class DBRow {
public:
    DBRow(const char* table, const DBColumn* columns, int count);
    virtual ~DBRow() {}

    const char* tableName() const { return table_; }
    int columnCount() const { return count_; }
    const DBColumn& column(int i) const { return columns_[i]; }
    // The position of a column of this name (case ignored), -1 when none.
    int columnIndex(const char* name) const;

    // Every column.
    unsigned long allColumns() const { return count_ >= 64 ? ~0ul : ((1ul << count_) - 1); }
    void setColumnSet(unsigned long set) { column_set_ = set & allColumns(); }
    unsigned long columnSet() const { return column_set_; }
    bool inSet(int i) const { return (column_set_ >> i) & 1ul; }

    DBValue& value(int i) { return values_[i]; }
    const DBValue& value(int i) const { return values_[i]; }
    void set(int i, const DBValue& v) { values_[i] = v; }
    void setInt(int i, long long v) { values_[i] = DBValue::integer(v); }
    void setDouble(int i, double v) { values_[i] = DBValue::real(v); }
    void setText(int i, const std::string& v) { values_[i] = DBValue::text(v); }
    long long intValue(int i) const { return values_[i].asInt(); }
    double doubleValue(int i) const { return values_[i].asDouble(); }
    std::string text(int i) const { return values_[i].asText(); }
    // Empties every column.
    void clear();

private:
    const char* table_;
    const DBColumn* columns_;
    int count_;
    unsigned long column_set_;
    std::vector<DBValue> values_;
};

// The tables. Each class lists its columns as an enumeration in column order.

// One row per cluster whose configuration the database holds.
class TQV_Cluster : public DBRow {
public:
    enum { CLUSTERID, CLUSTER_NAME, CONFIG_TIME, MASTER_FILE, COLUMNS };
    TQV_Cluster();
};

// Energy policy tags: one row per tag and CPU frequency.
class TQVR_EnergyPolicyTag : public DBRow {
public:
    enum {
        ENERGY_TAG_NAME,
        USERID,
        USERNAME,
        CLUSTERID,
        JOB_STEP_ID,
        FREQUENCY,
        ESTIMATED_ENERGY,
        ENERGY_SAVING_PERCENT,
        ESTIMATED_EXEC_TIME,
        PERF_DEGRADATION_PERCENT,
        LAST_USED_TIME,
        COLUMNS
    };
    TQVR_EnergyPolicyTag();
};

// Energy coefficients: one row per cluster and CPU frequency.
class TQVR_EnergyCoEfficients : public DBRow {
public:
    enum {
        FREQUENCY,
        CLUSTERID,
        POWER_FACTOR_A,
        POWER_FACTOR_B,
        POWER_FACTOR_C,
        POWER_FACTOR_D,
        POWER_FACTOR_E,
        POWER_FACTOR_F,
        LAST_UPDATE_TIME,
        COLUMNS
    };
    TQVR_EnergyCoEfficients();
};

// The keywords of the configuration file, in file order.
class TQV_ConfigKeyword : public DBRow {
public:
    enum { CLUSTERID, SEQ, KEYWORD, VALUE, SOURCE_FILE, SOURCE_LINE, COLUMNS };
    TQV_ConfigKeyword();
};

// The stanzas of the administration file, in file order.
class TQV_Stanza : public DBRow {
public:
    enum { CLUSTERID, SEQ, STANZA_TYPE, STANZA_NAME, SOURCE_FILE, SOURCE_LINE, COLUMNS };
    TQV_Stanza();
};

// The keys of the stanzas, in the order of each stanza.
class TQV_StanzaKey : public DBRow {
public:
    enum { CLUSTERID, STANZA_SEQ, SEQ, KEY_NAME, VALUE, SOURCE_FILE, SOURCE_LINE, COLUMNS };
    TQV_StanzaKey();
};

// Hosts whose configurators took their configuration from a configuration server.
class TQV_RegisteredHost : public DBRow {
public:
    enum { HOST_NAME, CONFIG_SERVER, REGISTERED_TIME, COLUMNS };
    TQV_RegisteredHost();
};

// The version of the installed schema.
class TQV_SchemaVersion : public DBRow {
public:
    enum { SCHEMA_VERSION, INSTALLED_TIME, COLUMNS };
    TQV_SchemaVersion();
};

#endif
