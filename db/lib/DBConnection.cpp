/*
 * Opens and closes ODBC connections and converts database values to text and numbers. The
 * argument-less connect copies the process-wide settings under a mutex and passes them to the full
 * connect, which builds a connection string, allocates a handle and logs in through the function
 * table of DBLibrary. DBLibrary must therefore be initialized first. A failed connect leaves its
 * reason in last_error_ and no handle behind, so the same object can try again.
 */
#include "DBConnection.h"

#include <string.h>

#include <atomic>

#include "DBValue.h"

namespace {

std::mutex info_mutex;
std::string info_dsn, info_user, info_password, info_schema;
std::atomic<int> login_timeout{10};
std::atomic<int> statement_timeout{60};

// A value of a connection string. A value with a character that would end
// it or start another attribute (';', '=', braces, blanks at its ends) is
// put in braces, so that those characters are data; a value that would need
// braces and holds '}' is refused. Plain values stay plain: not every
// driver takes braces.
bool braced(const std::string& v, std::string& out) {
    // Example: a;b becomes {a;b}, so a user of that name gives UID={a;b}; and not a second
    // attribute.
    bool special = v.find_first_of(";={}") != std::string::npos || (!v.empty() && (v.front() == ' ' || v.back() == ' '));
    if (!special) {
        out = v;
        return true;
    }
    if (v.find('}') != std::string::npos) return false;
    out = "{" + v + "}";
    return true;
}

}  // namespace

// Text comes out in single quotes, which tells the text '5' from the number 5. Doubles keep six
// significant digits here, whereas asText() keeps 17.
std::string DBValue::display() const {
    switch (kind) {
    case INT:
        return std::to_string(i);
    case DOUBLE: {
        char b[64];
        snprintf(b, sizeof b, "%g", d);
        return b;
    }
    case TEXT:
        return "'" + s + "'";
    default:
        return "NULL";
    }
}

long long DBValue::asInt() const {
    switch (kind) {
    case INT:
        return i;
    case DOUBLE:
        // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
        return (long long)d;
    case TEXT:
        // Parsing stops at the first character that is no digit: "12ab" gives 12, and text without
        // a leading number gives 0.
        return strtoll(s.c_str(), nullptr, 10);
    default:
        return 0;
    }
}

double DBValue::asDouble() const {
    switch (kind) {
    case INT:
        return (double)i;
    case DOUBLE:
        return d;
    case TEXT:
        return strtod(s.c_str(), nullptr);
    default:
        return 0.0;
    }
}

std::string DBValue::asText() const {
    switch (kind) {
    case INT:
        return std::to_string(i);
    case DOUBLE: {
        char b[64];
        // 17 significant digits let a double survive the way to text and back; 0.1 becomes
        // 0.10000000000000001.
        snprintf(b, sizeof b, "%.17g", d);
        return b;
    }
    case TEXT:
        return s;
    default:
        return std::string();
    }
}

DBConnection::DBConnection(const char* name, bool pooled, int trace)
    : name_(name ? name : ""), pooled_(pooled), trace_(trace), dbc_(SQL_NULL_HDBC), connected_(false),
      dialect_(DB_UNKNOWN_DIALECT) {}

DBConnection::~DBConnection() { disconnect(); }

void DBConnection::setDBinfo(const std::string& dsn, const std::string& user, const std::string& password,
                             const std::string& schema) {
    // One lock covers all four settings, so a concurrent connect() never mixes old and new ones.
    // Connections already open are unaffected.
    std::lock_guard<std::mutex> g(info_mutex);
    info_dsn = dsn;
    info_user = user;
    info_password = password;
    info_schema = schema;
}

int DBConnection::connect() {
    std::string d, u, p, s;
    {
        // The lock ends with this block; a slow login then does not hold up other threads.
        std::lock_guard<std::mutex> g(info_mutex);
        d = info_dsn;
        u = info_user;
        p = info_password;
        s = info_schema;
    }
    return connect(d, u, p, s);
}

bool DBConnection::validDataSourceName(const std::string& dsn) {
    if (dsn.empty() || dsn.size() > 255) return false;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
    // the test for control characters.
    for (unsigned char c : dsn)
        if (c < 0x20 || c == 0x7f || c == ';' || c == '=' || c == '{' || c == '}' || c == '[' || c == ']')
            return false;
    return true;
}

std::string DBConnection::diagnostics(SQLSMALLINT type, SQLHANDLE h) {
    std::string out;
    if (!DBLibrary::isInitialized() || h == SQL_NULL_HANDLE) return out;
    const DBOdbcApi& odbc = DBLibrary::api();
    // ODBC numbers diagnostic records from 1. At most nine are joined, and the first unsuccessful
    // call, normally "no more data", ends the loop.
    for (SQLSMALLINT i = 1; i < 10; ++i) {
        SQLCHAR state[8] = {0};
        SQLINTEGER native = 0;
        SQLCHAR text[1024] = {0};
        SQLSMALLINT len = 0;
        SQLRETURN rc = odbc.GetDiagRec(type, h, i, state, &native, text, sizeof text, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (!out.empty()) out += "; ";
        out += std::string((char*)state) + ": " + (char*)text;
    }
    return out;
}

int DBConnection::connect(const std::string& dsn, const std::string& user, const std::string& password,
                          const std::string&) {
    // Drops any earlier connection first, since dbc_ is about to be overwritten.
    disconnect();
    dsn_ = dsn;
    if (!DBLibrary::isInitialized()) {
        last_error_ = "the ODBC driver manager is not loaded";
        return -1;
    }
    if (!validDataSourceName(dsn)) {
        last_error_ = "\"" + dsn + "\" is not a valid data source name";
        return -1;
    }
    std::string conn = "DSN=" + dsn + ";";
    std::string v;
    if (!user.empty()) {
        if (!braced(user, v)) {
            last_error_ = "the database user name contains '}'";
            return -1;
        }
        conn += "UID=" + v + ";";
    }
    if (!password.empty()) {
        if (!braced(password, v)) {
            last_error_ = "the database password contains '}'";
            return -1;
        }
        conn += "PWD=" + v + ";";
    }
    const DBOdbcApi& odbc = DBLibrary::api();
    SQLHENV env = DBLibrary::environment();
    if (env == SQL_NULL_HENV) {
        last_error_ = "no ODBC environment";
        return -1;
    }
    if (!SQL_SUCCEEDED(odbc.AllocHandle(SQL_HANDLE_DBC, env, &dbc_))) {
        // Without this reset a later disconnect() could free a handle that was never allocated.
        dbc_ = SQL_NULL_HDBC;
        last_error_ = "no ODBC connection handle: " + diagnostics(SQL_HANDLE_ENV, env);
        return -1;
    }
    int lt = login_timeout.load();
    // Must be set before the login to have effect. The number itself travels in the pointer
    // argument; zero or less leaves the driver's default.
    if (lt > 0) odbc.SetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(intptr_t)lt, 0);
    DBLibrary::trace("connect to data source %s%s", dsn.c_str(), user.empty() ? "" : (" as " + user).c_str());
    SQLCHAR out[1024];
    SQLSMALLINT outlen = 0;
    SQLRETURN rc = odbc.DriverConnect(dbc_, nullptr, (SQLCHAR*)conn.c_str(), SQL_NTS, out, sizeof out, &outlen,
                                      SQL_DRIVER_NOPROMPT);
    // The connection string may hold the password: gone before anything else happens.
    memset(&conn[0], 0, conn.size());
    memset(out, 0, sizeof out);
    if (!SQL_SUCCEEDED(rc)) {
        // The diagnostics belong to the handle, so they are read before it is freed.
        last_error_ = diagnostics(SQL_HANDLE_DBC, dbc_);
        odbc.FreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = SQL_NULL_HDBC;
        return -1;
    }
    connected_ = true;
    SQLCHAR dbms[128] = {0};
    SQLSMALLINT dlen = 0;
    dialect_ = DB_UNKNOWN_DIALECT;
    if (SQL_SUCCEEDED(odbc.GetInfo(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &dlen))) {
        // Compares only the start, ignoring case, so "PostgreSQL" matches; other names stay
        // unknown.
        if (strncasecmp((char*)dbms, "sqlite", 6) == 0) dialect_ = DB_SQLITE;
        if (strncasecmp((char*)dbms, "postgres", 8) == 0) dialect_ = DB_POSTGRESQL;
    }
    // A success with information counts as connected and gives 1.
    return rc == SQL_SUCCESS ? 0 : 1;
}

void DBConnection::disconnect() {
    if (dbc_ == SQL_NULL_HDBC) return;
    if (DBLibrary::isInitialized() || DBLibrary::api().Disconnect) {
        const DBOdbcApi& odbc = DBLibrary::api();
        if (connected_) {
            // An open transaction would make the ODBC disconnect fail, so uncommitted work is
            // rolled back first.
            odbc.EndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
            odbc.Disconnect(dbc_);
        }
        odbc.FreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    dbc_ = SQL_NULL_HDBC;
    connected_ = false;
}

void DBConnection::setLoginTimeout(int seconds) { login_timeout.store(seconds); }
int DBConnection::loginTimeout() { return login_timeout.load(); }
void DBConnection::setStatementTimeout(int seconds) { statement_timeout.store(seconds); }
int DBConnection::statementTimeout() { return statement_timeout.load(); }
