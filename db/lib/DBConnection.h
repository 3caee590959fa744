// One ODBC connection to the configuration database.
//
// The data source, user, password and schema come from setDBinfo() (the
// process-wide defaults) or from connect()'s arguments. The data source is
// the name of an ODBC data source (odbc.ini); a user and password, when
// given, are passed with it, else the data source's own settings apply.
// Connection attempts time out (loginTimeout(), 10 seconds by default), and
// every statement does too (statementTimeout(), 60 seconds), so a database
// that does not answer never blocks a program for good.
#ifndef QV_DBCONNECTION_H
#define QV_DBCONNECTION_H

#include <mutex>
#include <string>

#include "DBLibrary.h"

enum DBDialect { DB_UNKNOWN_DIALECT, DB_SQLITE, DB_POSTGRESQL };

class DBConnection {
public:
    explicit DBConnection(const char* name = nullptr, bool pooled = false, int trace = 0);
    // Deleting a connection disconnects it.
    ~DBConnection();
    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    static void setDBinfo(const std::string& dsn, const std::string& user, const std::string& password,
                          const std::string& schema);
    // 0 = connected, 1 = connected with warnings, negative = failure (lastError()).
    int connect();
    int connect(const std::string& dsn, const std::string& user, const std::string& password,
                const std::string& schema);
    void disconnect();
    bool isConnected() const { return dbc_ != SQL_NULL_HDBC && connected_; }

    SQLHDBC handle() const { return dbc_; }
    DBDialect dialect() const { return dialect_; }
    const std::string& name() const { return name_; }
    bool pooled() const { return pooled_; }
    int traceLevel() const { return trace_; }
    const std::string& dsn() const { return dsn_; }

    // The text of the last failure on this connection.
    const std::string& lastError() const { return last_error_; }
    void setLastError(const std::string& e) { last_error_ = e; }
    // Collects the diagnostics of a handle into a text.
    static std::string diagnostics(SQLSMALLINT type, SQLHANDLE h);

    static void setLoginTimeout(int seconds);
    static int loginTimeout();
    static void setStatementTimeout(int seconds);
    static int statementTimeout();

    // True when `dsn` can be a data source name: not empty, printable, and
    // without the characters that would change a connection string.
    static bool validDataSourceName(const std::string& dsn);

private:
    std::string name_;
    bool pooled_;
    int trace_;
    SQLHDBC dbc_;
    bool connected_;
    DBDialect dialect_;
    std::string dsn_;
    std::string last_error_;
};

#endif
