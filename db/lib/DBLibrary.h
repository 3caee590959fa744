// The database library: ODBC through the unixODBC driver manager, which is
// loaded at run time (DBLibrary::init), so programs that never use a
// database do not need it installed.
//
// DBLibrary holds the driver manager and the table of ODBC entry points the
// other classes call. init() may be called more than once; release() undoes
// one init(). The driver manager stays loaded once it has been loaded
// (connections may still refer to it).
#ifndef QV_DBLIBRARY_H
#define QV_DBLIBRARY_H

#include <sql.h>
#include <sqlext.h>

#include <string>

struct DBOdbcApi {
    decltype(&SQLAllocHandle) AllocHandle = nullptr;
    decltype(&SQLFreeHandle) FreeHandle = nullptr;
    decltype(&SQLSetEnvAttr) SetEnvAttr = nullptr;
    decltype(&SQLSetConnectAttr) SetConnectAttr = nullptr;
    decltype(&SQLDriverConnect) DriverConnect = nullptr;
    decltype(&SQLDisconnect) Disconnect = nullptr;
    decltype(&SQLExecDirect) ExecDirect = nullptr;
    decltype(&SQLPrepare) Prepare = nullptr;
    decltype(&SQLExecute) Execute = nullptr;
    decltype(&SQLBindParameter) BindParameter = nullptr;
    decltype(&SQLFetch) Fetch = nullptr;
    decltype(&SQLGetData) GetData = nullptr;
    decltype(&SQLNumResultCols) NumResultCols = nullptr;
    decltype(&SQLRowCount) RowCount = nullptr;
    decltype(&SQLEndTran) EndTran = nullptr;
    decltype(&SQLGetDiagRec) GetDiagRec = nullptr;
    decltype(&SQLFreeStmt) FreeStmt = nullptr;
    decltype(&SQLCloseCursor) CloseCursor = nullptr;
    decltype(&SQLGetInfo) GetInfo = nullptr;
    decltype(&SQLMoreResults) MoreResults = nullptr;
    decltype(&SQLSetStmtAttr) SetStmtAttr = nullptr;
};

class DBLibrary {
public:
    // Loads the driver manager `name` ("libodbc.so"; when that development
    // link is not installed, its run-time name "libodbc.so.2" is tried).
    // False when it cannot be loaded or lacks an entry point.
    static bool init(const char* name = "libodbc.so");
    static void release();
    // True while an init() is in force.
    static bool isInitialized();
    // The entry points; valid once init() succeeded.
    static const DBOdbcApi& api();
    // The ODBC environment handle shared by all connections (made on first use).
    static SQLHENV environment();
    // The reason the last init() failed.
    static std::string lastError();

    // Database tracing: statements and their bound values (never passwords)
    // are handed to the trace function while tracing is on.
    typedef void (*TraceFunction)(const char* text);
    static void setTraceFunction(TraceFunction f);
    static void setTracing(int on);
    static void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// Turns database tracing on (1) or off (0).
void dbtrace_config(int on);

#endif
