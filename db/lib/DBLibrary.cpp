#include "DBLibrary.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex lib_mutex;
void* handle = nullptr;
int init_count = 0;
DBOdbcApi table;
SQLHENV env = SQL_NULL_HENV;
std::string last_error;
std::atomic<DBLibrary::TraceFunction> trace_fn{nullptr};
std::atomic<int> tracing{0};

template <typename T>
bool resolve(void* h, T& slot, const char* symbol) {
    slot = reinterpret_cast<T>(dlsym(h, symbol));
    if (!slot) last_error = std::string("the entry point ") + symbol + " is missing";
    return slot != nullptr;
}

}  // namespace

bool DBLibrary::init(const char* name) {
    std::lock_guard<std::mutex> g(lib_mutex);
    if (handle) {
        ++init_count;
        return true;
    }
    if (!name || !*name) name = "libodbc.so";
    void* h = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        const char* why = dlerror();
        last_error = why ? why : "cannot be loaded";
        std::string runtime = std::string(name) + ".2";
        h = dlopen(runtime.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!h) return false;
        last_error.clear();
    }
    DBOdbcApi t;
    bool ok = resolve(h, t.AllocHandle, "SQLAllocHandle") && resolve(h, t.FreeHandle, "SQLFreeHandle") &&
              resolve(h, t.SetEnvAttr, "SQLSetEnvAttr") && resolve(h, t.SetConnectAttr, "SQLSetConnectAttr") &&
              resolve(h, t.DriverConnect, "SQLDriverConnect") && resolve(h, t.Disconnect, "SQLDisconnect") &&
              resolve(h, t.ExecDirect, "SQLExecDirect") && resolve(h, t.Prepare, "SQLPrepare") &&
              resolve(h, t.Execute, "SQLExecute") && resolve(h, t.BindParameter, "SQLBindParameter") &&
              resolve(h, t.Fetch, "SQLFetch") && resolve(h, t.GetData, "SQLGetData") &&
              resolve(h, t.NumResultCols, "SQLNumResultCols") && resolve(h, t.RowCount, "SQLRowCount") &&
              resolve(h, t.EndTran, "SQLEndTran") && resolve(h, t.GetDiagRec, "SQLGetDiagRec") &&
              resolve(h, t.FreeStmt, "SQLFreeStmt") && resolve(h, t.CloseCursor, "SQLCloseCursor") &&
              resolve(h, t.GetInfo, "SQLGetInfo") && resolve(h, t.MoreResults, "SQLMoreResults") &&
              resolve(h, t.SetStmtAttr, "SQLSetStmtAttr");
    if (!ok) {
        dlclose(h);
        return false;
    }
    // The driver manager loads its installer library now and then and
    // unloads it again, keeping blocks it allocated there; kept loaded, the
    // leak checker of the sanitizer builds can name (and suppress) them.
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    table = t;
    handle = h;
    init_count = 1;
    // Drivers load the driver manager's installer library to read their data
    // source settings, and unload it again when they are done; it keeps its
    // parsed settings in memory. Holding it loaded here keeps that state
    // valid (and not re-read) across connections. Best effort: a driver
    // manager without it works as before.
    if (!dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE))
        dlopen("libodbcinst.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    return true;
}

void DBLibrary::release() {
    std::lock_guard<std::mutex> g(lib_mutex);
    if (init_count > 0) --init_count;
}

bool DBLibrary::isInitialized() {
    std::lock_guard<std::mutex> g(lib_mutex);
    return handle != nullptr && init_count > 0;
}

const DBOdbcApi& DBLibrary::api() { return table; }

SQLHENV DBLibrary::environment() {
    std::lock_guard<std::mutex> g(lib_mutex);
    if (!handle) return SQL_NULL_HENV;
    if (env == SQL_NULL_HENV) {
        SQLHENV e = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(table.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQL_NULL_HENV;
        table.SetEnvAttr(e, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
        // Connections of several threads share the environment.
        table.SetEnvAttr(e, SQL_ATTR_CONNECTION_POOLING, (SQLPOINTER)SQL_CP_OFF, 0);
        env = e;
    }
    return env;
}

std::string DBLibrary::lastError() {
    std::lock_guard<std::mutex> g(lib_mutex);
    return last_error;
}

void DBLibrary::setTraceFunction(TraceFunction f) { trace_fn.store(f); }
void DBLibrary::setTracing(int on) { tracing.store(on); }

void DBLibrary::trace(const char* format, ...) {
    TraceFunction f = trace_fn.load();
    if (!tracing.load() || !f) return;
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    f(buf);
}

void dbtrace_config(int on) { DBLibrary::setTracing(on); }
