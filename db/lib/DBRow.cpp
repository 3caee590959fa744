/*
 * Describes each database table as a constant array of columns and ties it to a row class, so that
 * generic code can build SQL and move values without knowing the table. A column's place in its
 * array is also its index in values_, its bit in the column set and its enumerator in the class.
 * The arrays therefore have to keep the order of the enumerations in DBRow.h.
 */
#include "DBRow.h"

#include <strings.h>

// Keeps the pointers to the table name and columns without copying them, so both must outlive the
// row; the arrays below are static for that reason. A new row covers all its columns.
DBRow::DBRow(const char* table, const DBColumn* columns, int count)
    : table_(table), columns_(columns), count_(count), column_set_(0), values_(count) {
    column_set_ = allColumns();
}

// Searches in column order; the result can be used directly with value() or as a bit number. The
// name must not be null, as strcasecmp() needs a string.
int DBRow::columnIndex(const char* name) const {
    for (int i = 0; i < count_; ++i)
        if (strcasecmp(columns_[i].name, name) == 0) return i;
    return -1;
}

// Resets the values only; the column set stays as it was chosen.
void DBRow::clear() {
    for (DBValue& v : values_) v = DBValue();
}

namespace {

// The size counts only for VARCHAR columns and is 0 elsewhere.
const DBColumn cluster_columns[] = {
    {"clusterID", DBCOL_INT, 0, true},
    {"cluster_name", DBCOL_VARCHAR, 255, true},
    {"config_time", DBCOL_BIGINT, 0, false},
    {"master_file", DBCOL_VARCHAR, 4096, false},
};

const DBColumn tag_columns[] = {
    {"energy_tag_name", DBCOL_VARCHAR, 255, true},
    {"userid", DBCOL_INT, 0, true},
    {"username", DBCOL_VARCHAR, 255, false},
    {"clusterID", DBCOL_INT, 0, true},
    {"job_step_id", DBCOL_VARCHAR, 255, false},
    {"frequency", DBCOL_INT, 0, true},
    {"estimated_energy", DBCOL_DOUBLE, 0, false},
    {"energy_saving_percent", DBCOL_DOUBLE, 0, false},
    {"estimated_exec_time", DBCOL_INT, 0, false},
    {"perf_degradation_percent", DBCOL_DOUBLE, 0, false},
    {"last_used_time", DBCOL_BIGINT, 0, false},
};

// Frequency comes first here, although the primary key in DBSchema.cpp starts with clusterID;
// indexes follow this order, not the key's.
const DBColumn coeff_columns[] = {
    {"frequency", DBCOL_INT, 0, true},
    {"clusterID", DBCOL_INT, 0, true},
    {"power_factor_a", DBCOL_DOUBLE, 0, false},
    {"power_factor_b", DBCOL_DOUBLE, 0, false},
    {"power_factor_c", DBCOL_DOUBLE, 0, false},
    {"power_factor_d", DBCOL_DOUBLE, 0, false},
    {"power_factor_e", DBCOL_DOUBLE, 0, false},
    {"power_factor_f", DBCOL_DOUBLE, 0, false},
    {"last_update_time", DBCOL_BIGINT, 0, false},
};

const DBColumn keyword_columns[] = {
    {"clusterID", DBCOL_INT, 0, true},   {"seq", DBCOL_INT, 0, true},
    {"keyword", DBCOL_VARCHAR, 255, true}, {"value", DBCOL_TEXT, 0, false},
    {"source_file", DBCOL_VARCHAR, 4096, false}, {"source_line", DBCOL_INT, 0, false},
};

const DBColumn stanza_columns[] = {
    {"clusterID", DBCOL_INT, 0, true},        {"seq", DBCOL_INT, 0, true},
    {"stanza_type", DBCOL_VARCHAR, 32, true}, {"stanza_name", DBCOL_VARCHAR, 255, true},
    {"source_file", DBCOL_VARCHAR, 4096, false}, {"source_line", DBCOL_INT, 0, false},
};

// The primary key spans clusterID, stanza_seq and seq, so seq may start again in each stanza.
const DBColumn stanza_key_columns[] = {
    {"clusterID", DBCOL_INT, 0, true},     {"stanza_seq", DBCOL_INT, 0, true},
    {"seq", DBCOL_INT, 0, true},           {"key_name", DBCOL_VARCHAR, 255, true},
    {"value", DBCOL_TEXT, 0, false},       {"source_file", DBCOL_VARCHAR, 4096, false},
    {"source_line", DBCOL_INT, 0, false},
};

// The time is text because SPQVR_RegisterHost stores CURRENT_TIMESTAMP cast to VARCHAR(64), the
// width given here.
const DBColumn host_columns[] = {
    {"host_name", DBCOL_VARCHAR, 255, true},
    {"config_server", DBCOL_VARCHAR, 255, false},
    {"registered_time", DBCOL_VARCHAR, 64, false},
};

const DBColumn version_columns[] = {
    {"schema_version", DBCOL_INT, 0, true},
    {"installed_time", DBCOL_VARCHAR, 64, false},
};

}  // namespace

// COLUMNS, the last enumerator, equals the number before it, here 4. A column added to an array
// needs its enumerator at the same place, or the count and the later indexes no longer match.
TQV_Cluster::TQV_Cluster() : DBRow("TQV_Cluster", cluster_columns, COLUMNS) {}
TQVR_EnergyPolicyTag::TQVR_EnergyPolicyTag() : DBRow("TQVR_EnergyPolicyTag", tag_columns, COLUMNS) {}
TQVR_EnergyCoEfficients::TQVR_EnergyCoEfficients() : DBRow("TQVR_EnergyCoEfficients", coeff_columns, COLUMNS) {}
TQV_ConfigKeyword::TQV_ConfigKeyword() : DBRow("TQV_ConfigKeyword", keyword_columns, COLUMNS) {}
TQV_Stanza::TQV_Stanza() : DBRow("TQV_Stanza", stanza_columns, COLUMNS) {}
TQV_StanzaKey::TQV_StanzaKey() : DBRow("TQV_StanzaKey", stanza_key_columns, COLUMNS) {}
TQV_RegisteredHost::TQV_RegisteredHost() : DBRow("TQV_RegisteredHost", host_columns, COLUMNS) {}
TQV_SchemaVersion::TQV_SchemaVersion() : DBRow("TQV_SchemaVersion", version_columns, COLUMNS) {}
