/*
 * Builds SQL from a row's column set and a selection, runs it through ODBC with the values bound
 * to '?' markers, and reads the results back. Statements go through run(), which holds one
 * statement handle at a time, so a new statement ends the rows of the query before it. query()
 * records which row columns it asked for, and fetch() relies on that record to put results in
 * place. run() marks the work as pending, commit() and rollback() clear the mark, and the
 * destructor rolls back what is still marked before a pooled connection is returned.
 */
#include "TxObject.h"

#include <string.h>

#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBRow.h"
#include "DBSchema.h"
#include "DBSelection.h"

// A connection object that is not connected counts as none: conn_ becomes null and statements
// fail. pool_ stays null, which tells the destructor that the connection belongs to the caller.
TxObject::TxObject(DBConnection* connection)
    : conn_(connection), pool_(nullptr), stmt_(SQL_NULL_HSTMT), cursor_open_(false), pending_(false), rows_(0) {
    if (conn_ && !conn_->isConnected()) conn_ = nullptr;
}

// pool_ is kept so that the destructor can check the connection in again. When checkout() yields
// null, nothing is checked in later either.
TxObject::TxObject(DBConnectionPool* pool)
    : conn_(nullptr), pool_(pool), stmt_(SQL_NULL_HSTMT), cursor_open_(false), pending_(false), rows_(0) {
    if (pool_) conn_ = pool_->checkout();
}

// The order matters: the statement is freed while its connection is still held, pending work is
// rolled back next, and only then may the pool hand the connection to another user.
TxObject::~TxObject() {
    closeStatement();
    if (conn_ && pending_) rollback();
    if (pool_ && conn_) pool_->checkin(conn_);
}

// Frees the handle and with it the cursor and the rows not yet read. The null test makes a
// repeated call harmless, so callers need not know whether a statement is open.
void TxObject::closeStatement() {
    if (stmt_ == SQL_NULL_HSTMT) return;
    DBLibrary::api().FreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    cursor_open_ = false;
}

// Must run while the failed statement is still allocated, because freeing the handle discards its
// diagnostics. The connection's diagnostics are used when the statement has none or no statement
// exists. The constant -1 lets callers end with "return fail(...)".
int TxObject::fail(const char* what) {
    std::string d = stmt_ != SQL_NULL_HSTMT ? DBConnection::diagnostics(SQL_HANDLE_STMT, stmt_) : std::string();
    if (d.empty() && conn_) d = DBConnection::diagnostics(SQL_HANDLE_DBC, conn_->handle());
    last_error_ = std::string(what) + (d.empty() ? "" : ": " + d);
    if (conn_) conn_->setLastError(last_error_);
    DBLibrary::trace("%s", last_error_.c_str());
    return -1;
}

int TxObject::setAutoCommit(bool on) {
    if (!conn_) return -1;
    SQLRETURN rc = DBLibrary::api().SetConnectAttr(conn_->handle(), SQL_ATTR_AUTOCOMMIT,
                                                   (SQLPOINTER)(intptr_t)(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    return SQL_SUCCEEDED(rc) ? 0 : fail("cannot set auto-commit");
}

// keep_cursor leaves the statement open for fetch() or count(). After a failure past the
// allocation the handle stays allocated until the next run(), commit(), rollback() or the
// destructor frees it.
int TxObject::run(const std::string& sql, const std::vector<DBValue>& params, bool keep_cursor, bool trace) {
    last_error_.clear();
    rows_ = 0;
    if (!conn_) {
        last_error_ = "no database connection";
        return -1;
    }
    closeStatement();
    const DBOdbcApi& odbc = DBLibrary::api();
    if (!SQL_SUCCEEDED(odbc.AllocHandle(SQL_HANDLE_STMT, conn_->handle(), &stmt_))) {
        stmt_ = SQL_NULL_HSTMT;
        return fail("cannot allocate a statement");
    }
    int st = DBConnection::statementTimeout();
    // ODBC takes an integer attribute in the pointer argument itself, hence the cast. A timeout of
    // zero or less leaves the driver's default in force.
    if (st > 0) odbc.SetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(intptr_t)st, 0);
    if (trace || conn_->traceLevel()) {
        std::string vals;
        for (const DBValue& v : params) vals += (vals.empty() ? "" : ", ") + v.display();
        DBLibrary::trace("%s [%s]", sql.c_str(), vals.c_str());
    }
    // Set before the statement is prepared, so that one failing partway also leads to a rollback
    // in the destructor.
    pending_ = true;
    if (!SQL_SUCCEEDED(odbc.Prepare(stmt_, (SQLCHAR*)sql.c_str(), SQL_NTS))) return fail("cannot prepare the statement");
    // Buffers that the bound parameters point to, alive until the statement ran.
    std::vector<long long> ints(params.size());
    // These vectors are sized once and must not grow: BindParameter keeps the addresses of their
    // elements and Execute reads through them, so a reallocation in between would leave the driver
    // with stale pointers.
    std::vector<double> reals(params.size());
    std::vector<SQLLEN> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const DBValue& v = params[i];
        SQLUSMALLINT n = (SQLUSMALLINT)(i + 1);
        SQLRETURN rc;
        switch (v.kind) {
        case DBValue::INT:
            ints[i] = v.i;
            lens[i] = 0;
            rc = odbc.BindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, &lens[i]);
            break;
        case DBValue::DOUBLE:
            reals[i] = v.d;
            lens[i] = 0;
            rc = odbc.BindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &reals[i], 0, &lens[i]);
            break;
        case DBValue::TEXT:
            // Text is bound in place, without a copy, so params must stay unchanged until Execute
            // returns. An empty text gets column size 1, as a character type needs a size above
            // zero, but length 0, so it goes out as an empty string and not as NULL.
            lens[i] = (SQLLEN)v.s.size();
            rc = odbc.BindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                    v.s.size() > 0 ? v.s.size() : 1, 0, (SQLPOINTER)v.s.data(),
                                    (SQLLEN)v.s.size(), &lens[i]);
            break;
        default:
            // The length indicator alone carries the NULL; the type and the size of 1 only
            // complete the call, and no buffer is needed.
            lens[i] = SQL_NULL_DATA;
            rc = odbc.BindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &lens[i]);
            break;
        }
        if (!SQL_SUCCEEDED(rc)) return fail("cannot bind a parameter");
    }
    SQLRETURN rc = odbc.Execute(stmt_);
    // ODBC reports an UPDATE or DELETE that matched no row this way, so it counts as success.
    if (rc == SQL_NO_DATA) {
        rows_ = 0;
    } else if (!SQL_SUCCEEDED(rc)) {
        std::string what = "the statement failed (return code " + std::to_string((int)rc) + ")";
        return fail(what.c_str());
    } else {
        SQLLEN n = 0;
        // When the driver gives no count, rows_ keeps the 0 set at the start and the statement
        // still succeeds.
        if (SQL_SUCCEEDED(odbc.RowCount(stmt_, &n))) rows_ = n;
    }
    if (keep_cursor) {
        cursor_open_ = true;
    } else {
        closeStatement();
    }
    return 0;
}

int TxObject::execute(const std::string& sql, const std::vector<DBValue>& params) {
    return run(sql, params, false, false);
}

int TxObject::query(DBRow& row, bool trace) { return query(row, DBSelection(), trace); }

int TxObject::query(DBRow& row, const DBSelection& selection, bool trace) {
    if (!selection.valid()) {
        last_error_ = "the selection names a column that is not a plain name";
        return -1;
    }
    // Maps result positions to row columns. With columns 1 and 4 in the set it becomes {1, 4}, and
    // fetch() stores the second result column in row column 4. The row given to fetch() must
    // therefore have the same column layout as this one.
    fetch_columns_.clear();
    std::string cols;
    for (int i = 0; i < row.columnCount(); ++i) {
        if (!row.inSet(i)) continue;
        if (!cols.empty()) cols += ", ";
        cols += row.column(i).name;
        fetch_columns_.push_back(i);
    }
    if (fetch_columns_.empty()) {
        last_error_ = "the column set selects no column";
        return -1;
    }
    std::vector<DBValue> params;
    std::string sql = "SELECT " + cols + " FROM " + row.tableName() + selection.whereClause(params) +
                      selection.orderClause();
    return run(sql, params, true, trace);
}

int TxObject::fetch(DBRow& row) {
    // The end of the rows closes the statement, so a call after 100 gives -1 and not 100 again; a
    // reading loop has to stop at 100.
    if (!cursor_open_ || stmt_ == SQL_NULL_HSTMT) return -1;
    const DBOdbcApi& odbc = DBLibrary::api();
    SQLRETURN rc = odbc.Fetch(stmt_);
    if (rc == SQL_NO_DATA) {
        closeStatement();
        return 100;
    }
    if (!SQL_SUCCEEDED(rc)) return fail("cannot fetch a row");
    for (size_t k = 0; k < fetch_columns_.size(); ++k) {
        int i = fetch_columns_[k];
        SQLUSMALLINT n = (SQLUSMALLINT)(k + 1);
        SQLLEN ind = 0;
        // The column's declared type picks the C type to read into. NULL shows only in the
        // indicator, since v then just keeps its initial value.
        switch (row.column(i).type) {
        case DBCOL_INT:
        case DBCOL_BIGINT: {
            long long v = 0;
            rc = odbc.GetData(stmt_, n, SQL_C_SBIGINT, &v, 0, &ind);
            if (!SQL_SUCCEEDED(rc)) return fail("cannot read a column");
            row.set(i, ind == SQL_NULL_DATA ? DBValue() : DBValue::integer(v));
            break;
        }
        case DBCOL_DOUBLE: {
            double v = 0;
            rc = odbc.GetData(stmt_, n, SQL_C_DOUBLE, &v, 0, &ind);
            if (!SQL_SUCCEEDED(rc)) return fail("cannot read a column");
            row.set(i, ind == SQL_NULL_DATA ? DBValue() : DBValue::real(v));
            break;
        }
        default: {
            std::string text;
            char buf[4096];
            bool null = false;
            // Long text arrives in pieces of at most 4095 bytes plus a terminator, and ind tells
            // what was left before the call. For 5000 bytes the first call gives ind 5000, so 4095
            // bytes are taken; the second gives ind 905 and SQL_SUCCESS, which ends the loop.
            for (;;) {
                rc = odbc.GetData(stmt_, n, SQL_C_CHAR, buf, sizeof buf, &ind);
                if (rc == SQL_NO_DATA) break;
                if (!SQL_SUCCEEDED(rc)) return fail("cannot read a column");
                if (ind == SQL_NULL_DATA) {
                    null = true;
                    break;
                }
                size_t got = (ind == SQL_NO_TOTAL || ind >= (SQLLEN)sizeof buf) ? sizeof buf - 1 : (size_t)ind;
                text.append(buf, got);
                if (rc == SQL_SUCCESS) break;
            }
            row.set(i, null ? DBValue() : DBValue::text(text));
            break;
        }
        }
    }
    return 0;
}

int TxObject::count(const char* table, const DBSelection& selection) {
    // A marker cannot stand for a table name, so the name becomes part of the statement text and
    // has to pass the same check as a column name.
    if (!table || !DBSelection::plainName(table) || !selection.valid()) {
        last_error_ = "the table or a column is not a plain name";
        return -1;
    }
    std::vector<DBValue> params;
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table + selection.whereClause(params);
    // The cursor is kept so that the single result row can be read here directly, without a DBRow.
    if (run(sql, params, true, false) != 0) return -1;
    const DBOdbcApi& odbc = DBLibrary::api();
    long long n = -1;
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(odbc.Fetch(stmt_)) || !SQL_SUCCEEDED(odbc.GetData(stmt_, 1, SQL_C_SBIGINT, &n, 0, &ind))) {
        fail("cannot read the count");
        closeStatement();
        return -1;
    }
    closeStatement();
    return (int)n;
}

// An empty selection is valid and adds no WHERE, so it deletes every row of the table.
int TxObject::del(DBRow& row, const DBSelection& selection) {
    if (!selection.valid()) {
        last_error_ = "the selection names a column that is not a plain name";
        return -1;
    }
    std::vector<DBValue> params;
    std::string sql = std::string("DELETE FROM ") + row.tableName() + selection.whereClause(params);
    return run(sql, params, false, false);
}

// cols, marks and params grow in step, so the n-th marker belongs to the n-th column: two columns
// a and b give "(a, b) VALUES (?, ?)".
int TxObject::insert(DBRow& row) {
    std::string cols, marks;
    std::vector<DBValue> params;
    for (int i = 0; i < row.columnCount(); ++i) {
        if (!row.inSet(i)) continue;
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += row.column(i).name;
        marks += "?";
        params.push_back(row.value(i));
    }
    if (params.empty()) {
        last_error_ = "the column set selects no column";
        return -1;
    }
    return run(std::string("INSERT INTO ") + row.tableName() + " (" + cols + ") VALUES (" + marks + ")", params,
               false, false);
}

int TxObject::update(DBRow& row, const DBSelection& selection) {
    if (!selection.valid()) {
        last_error_ = "the selection names a column that is not a plain name";
        return -1;
    }
    std::string sets;
    std::vector<DBValue> params;
    for (int i = 0; i < row.columnCount(); ++i) {
        if (!row.inSet(i)) continue;
        if (!sets.empty()) sets += ", ";
        sets += std::string(row.column(i).name) + " = ?";
        params.push_back(row.value(i));
    }
    if (params.empty()) {
        last_error_ = "the column set selects no column";
        return -1;
    }
    // Markers are matched by position, so the SET values must be in params before whereClause()
    // appends its own. With two columns and one condition, markers 1 and 2 are the columns and 3
    // is the condition. An empty selection updates every row.
    std::string sql = std::string("UPDATE ") + row.tableName() + " SET " + sets + selection.whereClause(params);
    return run(sql, params, false, false);
}

int TxObject::call(const char* procedure, const std::vector<DBValue>& params) {
    const DBProcedure* p = DBSchema::procedure(procedure);
    if (!p || (int)params.size() != p->parameters) {
        last_error_ = std::string("no stored procedure ") + (procedure ? procedure : "") + " with " +
                      std::to_string(params.size()) + " parameters";
        return -1;
    }
    // Here the server runs the procedure itself, with one marker per parameter: two parameters
    // give "CALL name(?, ?)".
    if (conn_ && conn_->dialect() == DB_POSTGRESQL) {
        std::string marks;
        for (size_t i = 0; i < params.size(); ++i) marks += i ? ", ?" : "?";
        int rc = run(std::string("CALL ") + p->name + "(" + marks + ")", params, false, false);
        return rc;
    }
    // Databases without stored procedures: the procedure's statements, in order.
    for (const std::string& stmt : p->statements) {
        std::vector<DBValue> bound;
        std::string sql = DBSchema::bindProcedureText(stmt, params, bound);
        // The first failure stops the sequence, and the statements before it are not undone here;
        // that is left to the caller's rollback(). rowsAffected() afterwards tells only about the
        // last statement run.
        int rc = run(sql, bound, false, false);
        if (rc != 0) return rc;
    }
    return 0;
}

// Closing the statement ends an open query, so wanted rows must be fetched before. With no
// statement left, fail() takes its text from the connection, which is where EndTran reports.
int TxObject::commit() {
    if (!conn_) return -1;
    closeStatement();
    SQLRETURN rc = DBLibrary::api().EndTran(SQL_HANDLE_DBC, conn_->handle(), SQL_COMMIT);
    pending_ = false;
    return SQL_SUCCEEDED(rc) ? 0 : fail("the commit failed");
}

// The destructor ignores the result, so a failure there reaches only the connection's last error
// and the trace.
int TxObject::rollback() {
    if (!conn_) return -1;
    closeStatement();
    SQLRETURN rc = DBLibrary::api().EndTran(SQL_HANDLE_DBC, conn_->handle(), SQL_ROLLBACK);
    pending_ = false;
    return SQL_SUCCEEDED(rc) ? 0 : fail("the rollback failed");
}
