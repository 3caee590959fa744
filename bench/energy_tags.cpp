// energy_tags: the resource manager's energy tag operations on a database
// of 10,000 tags of five rows each (or the count given), on an SQLite file
// and, when PostgreSQL is installed, on a server of its own.
//
//   energy_tags [-r ROUNDS] [-s STALE] [TAGS]
//
// It loads the rows (one transaction), then times, ROUNDS times each
// (default 5):
//   - read all:  every tag read and merged (readAllETagsFromDB, as the
//                energy tag query with QUERY_ALL and each stale run do);
//   - read one:  one user's tags of one job (readETagsFromDB);
//   - stale run: the stale-tag clean-up over every tag with none stale.
// Then one stale run in which STALE tags (default 1,000) are stale, each
// deleted in a transaction of its own. It prints the minimum and the median.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tests/unit/db/DbTestSupport.h"
#include "DBConnection.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSchema.h"
#include "EnergyDB.h"
#include "EnergyHost.h"
#include "Pexhold.h"
#include "TxObject.h"

namespace {

const int kRows = 5;
const int kCluster = 1;
const int kStaleDays = 7;

// The host of the operations: a database configuration, cluster 1,
// awareness on, stale after 7 days.
class BenchHost : public EnergyHost {
public:
    BenchHost() : db(*this) {}
    bool energyDatabaseConfigured() override { return true; }
    int energyClusterId() override { return kCluster; }
    int energyAwareEnabled() override { return 1; }
    int staleTagDays() override { return kStaleDays; }
    EnergyDB& energyDB() override { return db; }
    EnergyDB db;
};

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    printf("  %-10s min %8.1f ms   median %8.1f ms\n", what, t.front() * 1000, t[t.size() / 2] * 1000);
}

// Tags t00000... of users 0 and 1 (alternating), jobs of 10 tags each; the
// first `stale` tags last used 8 days ago, the others now.
bool load(const std::string& dsn, int tags, int stale, std::string& why) {
    DBConnection c;
    if (c.connect(dsn, "", "", "") < 0) {
        why = c.lastError();
        return false;
    }
    TxObject tx(&c);
    tx.setAutoCommit(false);
    if (DBSchema::install(tx) != 0 || tx.execute("DELETE FROM TQVR_EnergyPolicyTag") != 0) {
        why = tx.lastError();
        return false;
    }
    const long long now = (long long)time(nullptr);
    char name[32], job[48];
    for (int t = 0; t < tags; ++t) {
        snprintf(name, sizeof name, "t%05d", t);
        snprintf(job, sizeof job, "bench.%d.%d", t / 10, t % 10);
        for (int r = 0; r < kRows; ++r) {
            TQVR_EnergyPolicyTag row;
            row.setText(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME, name);
            row.setInt(TQVR_EnergyPolicyTag::USERID, t % 2);
            row.setText(TQVR_EnergyPolicyTag::USERNAME, t % 2 ? "daemon" : "root");
            row.setInt(TQVR_EnergyPolicyTag::CLUSTERID, kCluster);
            row.setText(TQVR_EnergyPolicyTag::JOB_STEP_ID, job);
            row.setInt(TQVR_EnergyPolicyTag::FREQUENCY, 1000 + 200 * r);
            row.setDouble(TQVR_EnergyPolicyTag::ESTIMATED_ENERGY, 100.0 + r);
            row.setDouble(TQVR_EnergyPolicyTag::ENERGY_SAVING_PERCENT, 5.0 * r);
            row.setInt(TQVR_EnergyPolicyTag::ESTIMATED_EXEC_TIME, 600 - 10 * r);
            row.setDouble(TQVR_EnergyPolicyTag::PERF_DEGRADATION_PERCENT, 2.0 * r);
            row.setInt(TQVR_EnergyPolicyTag::LAST_USED_TIME, t < stale ? now - 8 * 86400 : now);
            if (tx.insert(row) != 0) {
                why = tx.lastError();
                return false;
            }
        }
    }
    if (tx.commit() != 0) {
        why = tx.lastError();
        return false;
    }
    return true;
}

void run(const std::string& kind, const std::string& dsn, int tags, int stale, int rounds) {
    std::string why;
    double loaded = 0;
    bool ok = false;
    loaded = seconds([&] { ok = load(dsn, tags, 0, why); });
    if (!ok) {
        fprintf(stderr, "%s: the tags cannot be loaded: %s\n", kind.c_str(), why.c_str());
        return;
    }
    printf(" %s (%d rows loaded in %.1f ms)\n", kind.c_str(), tags * kRows, loaded * 1000);
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file("pexhold"), "type = " + kind + "\ndsn = " + dsn + "\n");
    get_pexholdData(dir.file("pexhold").c_str());
    BenchHost host;
    std::vector<double> all, one, scan;
    for (int r = 0; r < rounds; ++r) {
        Vector<QvEnergyTag*> got;
        all.push_back(seconds([&] { got = host.db.readAllETagsFromDB(); }));
        bool whole = got.size() == tags;
        for (int i = 0; whole && i < got.size(); ++i) whole = got[i]->rows() == kRows;
        if (!whole) fprintf(stderr, "%s: read %d tags, not %d of %d rows\n", kind.c_str(), got.size(), tags, kRows);
        EnergyDB::clear_etags(got);
        Vector<string> users(0, 5), names(0, 5), ids(0, 5);
        users.insert(string("daemon"));
        ids.insert(string("bench.7"));
        one.push_back(seconds([&] { got = host.db.readETagsFromDB(users, names, ids); }));
        EnergyDB::clear_etags(got);
        int removed = -1;
        scan.push_back(seconds([&] { removed = host.db.manage_stale_tag(); }));
        if (removed != 0) fprintf(stderr, "%s: a run without stale tags removed %d\n", kind.c_str(), removed);
    }
    report("read all", all);
    report("read one", one);
    report("stale run", scan);
    if (stale > 0 && load(dsn, tags, stale, why)) {
        int removed = 0;
        double t = seconds([&] { removed = host.db.manage_stale_tag(); });
        printf("  stale run with %d stale: %.1f ms (%d removed, %.2f ms per tag)\n", stale, t * 1000, removed,
               removed ? t * 1000 / removed : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, stale = 1000, tags = 10000;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-r") == 0 && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            stale = atoi(argv[++i]);
        else
            tags = atoi(argv[i]);
    }
    if (rounds < 1) rounds = 1;
    if (!DBLibrary::init("libodbc.so")) {
        fprintf(stderr, "energy_tags: the ODBC driver manager cannot be loaded\n");
        return 1;
    }
    qvtest::TempDir dir;
    qvtest::OdbcIni ini(dir.path());
    printf("%d tags of %d rows\n", tags, kRows);
    ini.add("bench_tags_sqlite", qvtest::sqliteDataSource(dir.file("tags.db")));
    run("sqlite", "bench_tags_sqlite", tags, stale, rounds);
    qvtest::PostgresServer pg;
    std::string why;
    if (pg.start(dir.path(), why)) {
        ini.add("bench_tags_pg", pg.dataSource());
        run("postgresql", "bench_tags_pg", tags, stale, rounds);
    } else {
        printf("PostgreSQL: skipped (%s)\n", why.c_str());
    }
    return 0;
}
