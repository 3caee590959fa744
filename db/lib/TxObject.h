// A unit of work on one connection: reads, counts, deletes, inserts,
// updates and stored-procedure calls, committed or rolled back as a whole.
// Made on a connection (the caller keeps it) or on the pool (a connection
// is checked out and goes back when the object is deleted; connection() is
// null when none could be had). Work that was neither committed nor rolled
// back is rolled back when the object is deleted.
#ifndef QV_TXOBJECT_H
#define QV_TXOBJECT_H

#include <string>
#include <vector>

#include "DBLibrary.h"
#include "DBValue.h"

class DBConnection;
class DBConnectionPool;
class DBRow;
class DBSelection;

class TxObject {
public:
    explicit TxObject(DBConnection* connection);
    explicit TxObject(DBConnectionPool* pool);
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    DBConnection* connection() const { return conn_; }

    // 0 on success.
    int setAutoCommit(bool on);
    // Selects the columns of the row's column set from its table; with
    // `trace` the statement is traced. 0 = rows follow (fetch them).
    int query(DBRow& row, const DBSelection& selection, bool trace = false);
    int query(DBRow& row, bool trace = false);
    // 0 = a row was read into `row`, 100 = no more rows, other = error.
    int fetch(DBRow& row);
    // The number of matching rows of `table`; -1 on error.
    int count(const char* table, const DBSelection& selection);
    // Deletes the matching rows of the row's table. 0 = done (also when none matched).
    int del(DBRow& row, const DBSelection& selection);
    // Inserts the columns of the row's column set. 0 = done.
    int insert(DBRow& row);
    // Sets the columns of the row's column set in the matching rows. 0 = done.
    int update(DBRow& row, const DBSelection& selection);
    // Calls a stored procedure: 0 = success, else the SQL status.
    int call(const char* procedure, const std::vector<DBValue>& params);
    // Runs a statement with bound parameters (the schema's own statements). 0 = done.
    int execute(const std::string& sql, const std::vector<DBValue>& params = std::vector<DBValue>());
    // Rows changed by the last del/insert/update/execute.
    long long rowsAffected() const { return rows_; }

    int commit();
    int rollback();

    // The text of the last failure.
    const std::string& lastError() const { return last_error_; }

private:
    int run(const std::string& sql, const std::vector<DBValue>& params, bool keep_cursor, bool trace);
    void closeStatement();
    int fail(const char* what);

    DBConnection* conn_;
    DBConnectionPool* pool_;
    SQLHSTMT stmt_;
    bool cursor_open_;
    bool pending_;  // work not yet committed or rolled back
    long long rows_;
    std::vector<int> fetch_columns_;
    std::string last_error_;
};

#endif
