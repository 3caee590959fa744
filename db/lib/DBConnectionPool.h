// The process's pool of database connections. init() makes the pool (the
// one Instance() gives) and opens its first connections; checkout() hands
// out an idle connection or opens a new one while fewer than the maximum are
// open; checkin() takes a connection back (a broken one is discarded).
#ifndef QV_DBCONNECTIONPOOL_H
#define QV_DBCONNECTIONPOOL_H

#include <mutex>
#include <string>
#include <vector>

class DBConnection;

class DBConnectionPool {
public:
    // Makes the process's pool (ends one made before) with `initial`
    // connections opened at once and at most `maximum` open. The last two
    // arguments are reserved (null). False when the library is not
    // initialised; a database that cannot be reached shows as
    // availableCount() below 1.
    static bool init(const std::string& dsn, const std::string& user, const std::string& password,
                     const std::string& schema, int initial, int maximum, void* reserved1, void* reserved2);
    // The process's pool, null when none.
    static DBConnectionPool* Instance();
    // Ends the process's pool: every connection is closed.
    static void terminate();

    // Connections that checkout() can give now: the idle ones, or, when
    // none is idle, whether a new one can be opened (0 or 1).
    int availableCount();
    DBConnection* checkout();
    void checkin(DBConnection* c);
    // Discards a checked-out connection (it does not go back to the pool).
    void discard(DBConnection* c);

    const std::string& dsn() const { return dsn_; }
    const std::string& lastError() const { return last_error_; }

private:
    DBConnectionPool() {}
    DBConnection* open();
    void closeIdle();

    std::mutex mtx_;
    bool active_ = false;
    int generation_ = 0;  // connections of an earlier pool are discarded on checkin
    std::string dsn_, user_, password_, schema_;
    int maximum_ = 1;
    int open_ = 0;
    std::vector<DBConnection*> idle_;
    std::vector<std::pair<DBConnection*, int>> out_;  // checked out, with their generation
    std::string last_error_;
};

#endif
