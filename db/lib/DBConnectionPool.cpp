/*
 * Keeps one process-wide set of database connections, moved between an idle list and a list of
 * those handed out. Threads share it under two locks: instance_mutex guards the pointer to the
 * pool, mtx_ its contents. open_ counts idle and handed-out connections of the current generation,
 * and checkout() compares it with maximum_ before opening another. init() and terminate() raise
 * the generation, so a connection handed out earlier is deleted on its return instead of becoming
 * idle.
 */
#include "DBConnectionPool.h"

#include <algorithm>

#include "DBConnection.h"
#include "DBLibrary.h"

namespace {
DBConnectionPool* the_pool = nullptr;
std::mutex instance_mutex;
}  // namespace

bool DBConnectionPool::init(const std::string& dsn, const std::string& user, const std::string& password,
                            const std::string& schema, int initial, int maximum, void*, void*) {
    if (!DBLibrary::isInitialized()) return false;
    DBConnectionPool* p;
    {
        std::lock_guard<std::mutex> g(instance_mutex);
        if (!the_pool) the_pool = new DBConnectionPool;  // lives to process end
        p = the_pool;
    }
    std::lock_guard<std::mutex> g(p->mtx_);
    p->closeIdle();
    ++p->generation_;
    p->open_ = 0;
    p->out_.clear();  // connections still out belong to the earlier pool: discarded on checkin
    p->dsn_ = dsn;
    p->user_ = user;
    p->password_ = password;
    p->schema_ = schema;
    // The limit never falls below the initial count or 1: initial 5 with maximum 2 gives 5, and 0
    // with 0 gives 1.
    p->maximum_ = std::max(1, std::max(initial, maximum));
    p->active_ = true;
    p->last_error_.clear();
    for (int i = 0; i < initial; ++i) {
        DBConnection* c = p->open();
        // A failed connect ends the loop but not init(), which still returns true; the reason
        // stays in last_error_.
        if (!c) break;
        p->idle_.push_back(c);
    }
    return true;
}

DBConnectionPool* DBConnectionPool::Instance() {
    std::lock_guard<std::mutex> g(instance_mutex);
    if (!the_pool) return nullptr;
    // Takes mtx_ while holding instance_mutex, so code holding mtx_ must not ask for
    // instance_mutex, or the two could deadlock.
    std::lock_guard<std::mutex> g2(the_pool->mtx_);
    return the_pool->active_ ? the_pool : nullptr;
}

void DBConnectionPool::terminate() {
    DBConnectionPool* p;
    {
        std::lock_guard<std::mutex> g(instance_mutex);
        p = the_pool;
    }
    if (!p) return;
    std::lock_guard<std::mutex> g(p->mtx_);
    p->closeIdle();
    p->out_.clear();
    p->open_ = 0;
    ++p->generation_;
    // The object itself stays allocated; Instance() gives null until a later init() reuses it.
    p->active_ = false;
    std::fill(p->password_.begin(), p->password_.end(), '\0');
    p->password_.clear();
}

void DBConnectionPool::closeIdle() {
    for (DBConnection* c : idle_) delete c;
    idle_.clear();
}

// Called with mtx_ held.
DBConnection* DBConnectionPool::open() {
    DBConnection* c = new DBConnection("pool", true, 0);
    if (c->connect(dsn_, user_, password_, schema_) < 0) {
        last_error_ = c->lastError();
        delete c;
        return nullptr;
    }
    ++open_;
    return c;
}

int DBConnectionPool::availableCount() {
    std::lock_guard<std::mutex> g(mtx_);
    if (!active_) return 0;
    if (!idle_.empty()) return (int)idle_.size();
    if (open_ >= maximum_) return 0;
    // Tests the database by really connecting, then keeps the connection idle for the next
    // checkout().
    DBConnection* c = open();
    if (!c) return 0;
    idle_.push_back(c);
    return 1;
}

DBConnection* DBConnectionPool::checkout() {
    std::lock_guard<std::mutex> g(mtx_);
    if (!active_) return nullptr;
    DBConnection* c = nullptr;
    if (!idle_.empty()) {
        c = idle_.back();
        idle_.pop_back();
    } else if (open_ < maximum_) {
        c = open();
    }
    if (c) out_.push_back({c, generation_});
    return c;
}

void DBConnectionPool::checkin(DBConnection* c) {
    if (!c) return;
    std::lock_guard<std::mutex> g(mtx_);
    auto it = std::find_if(out_.begin(), out_.end(), [c](const std::pair<DBConnection*, int>& e) { return e.first == c; });
    // A connection missing from out_, or of an older generation, was not counted in open_, so it
    // is deleted without lowering the count.
    bool ours = it != out_.end() && it->second == generation_;
    if (it != out_.end()) out_.erase(it);
    if (!ours || !active_ || !c->isConnected()) {
        if (ours && open_ > 0) --open_;
        delete c;
        return;
    }
    idle_.push_back(c);
}

void DBConnectionPool::discard(DBConnection* c) {
    if (!c) return;
    std::lock_guard<std::mutex> g(mtx_);
    auto it = std::find_if(out_.begin(), out_.end(), [c](const std::pair<DBConnection*, int>& e) { return e.first == c; });
    if (it != out_.end()) {
        // Frees a place under maximum_ only for a connection that the present count includes.
        if (it->second == generation_ && open_ > 0) --open_;
        out_.erase(it);
    }
    delete c;
}
